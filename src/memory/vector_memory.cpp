#include "memory/vector_memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "memory/envelope.hpp"
#include "memory/stores.hpp"

namespace zevo::memory {

nlohmann::ordered_json to_json(const VectorSearchResult& r) {
    return {{"content", r.content}, {"similarity", r.similarity}};
}

std::vector<std::uint8_t> encode_embedding(const std::vector<float>& values) {
    std::vector<std::uint8_t> out(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &values[i], 4);
        out[4 * i] = static_cast<std::uint8_t>(bits >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(bits >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(bits >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(bits);
    }
    return out;
}

namespace {
void decode_into(const std::uint8_t* p, std::size_t count, std::vector<float>& out) {
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t bits = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
                                   (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
        std::memcpy(&out[i], &bits, 4);
    }
}
}  // namespace

std::vector<float> decode_embedding(const std::vector<std::uint8_t>& blob) {
    std::vector<float> out;
    decode_into(blob.data(), blob.size() / 4, out);
    return out;
}

namespace {
double squared_norm(const std::vector<float>& v) {
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x * x);
    return sum;
}

// The similarity for a query whose squared magnitude `qq` is already known.
std::optional<double> similarity_with(const std::vector<float>& q, double qq, const std::vector<float>& s) {
    if (q.empty() || q.size() != s.size()) return std::nullopt;
    double dot = 0, ss = 0;
    for (std::size_t i = 0; i < q.size(); ++i) {
        dot += static_cast<double>(q[i] * s[i]);
        ss += static_cast<double>(s[i] * s[i]);
    }
    if (qq == 0.0 || ss == 0.0) return std::nullopt;
    return dot / (std::sqrt(qq) * std::sqrt(ss));
}
}  // namespace

std::optional<double> cosine_similarity(const std::vector<float>& q, const std::vector<float>& s) {
    return similarity_with(q, squared_norm(q), s);
}

Status save_vector_memory(const std::string& content, const std::vector<float>& embedding) {
    auto db = open_local_store();
    if (!db) return std::move(db).take_error();
    const auto blob = encode_embedding(embedding);
    Stmt stmt(*db, "INSERT INTO vector_memory (content, embedding) VALUES (?1, ?2)");
    if (!stmt.ok()) return Status::fail("Vektör bellek kayıt hatası: " + stmt.error());
    stmt.bind_text(1, content);
    stmt.bind_blob(2, blob.data(), blob.size());
    if (auto st = stmt.run(); !st) return Status::fail("Vektör bellek kayıt hatası: " + st.error());
    return Status::success();
}

Result<std::vector<VectorSearchResult>> search_vector_memory(const std::vector<float>& query, std::uint64_t limit) {
    using R = Result<std::vector<VectorSearchResult>>;
    auto db = open_local_store();
    if (!db) return std::move(db).take_error();
    Stmt stmt(*db, "SELECT content, embedding FROM vector_memory");
    if (!stmt.ok()) return R::fail(stmt.error());
    std::vector<VectorSearchResult> kept;
    std::vector<float> stored;
    const double qq = squared_norm(query);
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_BLOB) continue;
        // Decode in place: the size check comes first so rows of another length cost nothing.
        const int bytes = sqlite3_column_bytes(stmt.raw(), 1);
        if (query.empty() || static_cast<std::size_t>(bytes) / 4 != query.size()) continue;
        decode_into(static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.raw(), 1)), query.size(), stored);
        const auto sim = similarity_with(query, qq, stored);
        if (!sim || !(*sim > 0.1)) continue;
        kept.push_back({*stmt.text(0), *sim});
    }
    if (rc != SQLITE_DONE) return R::fail(stmt.error());
    std::stable_sort(kept.begin(), kept.end(),
                     [](const VectorSearchResult& a, const VectorSearchResult& b) { return a.similarity > b.similarity; });
    if (kept.size() > limit) kept.resize(static_cast<std::size_t>(limit));
    return kept;
}

Result<std::vector<GraphEntry>> graph_vector_memory(std::int64_t limit) {
    using R = Result<std::vector<GraphEntry>>;
    auto db = Db::open(local_memory_path());
    if (!db) return R::fail(db.error());
    Stmt stmt(*db, "SELECT rowid, content FROM vector_memory ORDER BY rowid DESC LIMIT ?1");
    if (!stmt.ok()) return R::fail(stmt.error());
    stmt.bind_int64(1, limit);
    std::vector<GraphEntry> out;
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        auto id = stmt.int64(0);
        auto text = stmt.text(1);
        if (!id || !text) continue;
        out.emplace_back(*id, mem_decrypt(*text));
    }
    if (rc != SQLITE_DONE) return R::fail(stmt.error());
    return out;
}

}  // namespace zevo::memory
