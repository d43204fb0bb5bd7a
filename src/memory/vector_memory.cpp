#include "memory/vector_memory.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "memory/envelope.hpp"
#include "memory/stores.hpp"
#include "memory/text_limits.hpp"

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

namespace {

// Bumped by every write through our own operations; a copy made under an
// older value is not used again.
std::atomic<std::uint64_t> store_generation{0};

// The decoded rows of one store file, in scan order. Values of all rows sit
// in one array; each row keeps its squared magnitude, summed exactly as the
// full scan sums it.
struct RowCopy {
    std::uint64_t generation = 0;
    StoreVersion version;
    std::vector<std::int64_t> rowids;
    std::vector<std::size_t> offsets;
    std::vector<std::uint32_t> lengths;
    std::vector<double> squared;
    std::vector<float> values;
    std::vector<std::uint16_t> rounded;  // the values rounded to 16 bits, for the first pass
};

std::mutex copies_mutex;
std::vector<std::pair<std::string, std::shared_ptr<const RowCopy>>> copies;  // newest last, a few store files

std::shared_ptr<const RowCopy> find_copy(const std::string& path) {
    std::lock_guard lock(copies_mutex);
    for (const auto& [p, copy] : copies)
        if (p == path) return copy;
    return nullptr;
}

void keep_copy(const std::string& path, std::shared_ptr<const RowCopy> copy) {
    std::lock_guard lock(copies_mutex);
    std::erase_if(copies, [&](const auto& entry) { return entry.first == path; });
    if (copies.size() >= 4) copies.erase(copies.begin());
    copies.emplace_back(path, std::move(copy));
}

// A row found by a search: its id and similarity; its text is read last.
struct Ranked {
    std::int64_t rowid;
    double similarity;
};

// Best first, ties in row-id (scan) order, cut to the limit.
void rank(std::vector<Ranked>& kept, std::uint64_t limit) {
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Ranked& a, const Ranked& b) { return a.similarity > b.similarity; });
    if (kept.size() > limit) kept.resize(static_cast<std::size_t>(limit));
}

// The texts of the ranked rows, as far as they fit the answer budget. A row
// gone meanwhile (or no longer text) is left out.
Result<std::vector<VectorSearchResult>> with_texts(const Db& db, const std::vector<Ranked>& ranked) {
    using R = Result<std::vector<VectorSearchResult>>;
    std::vector<VectorSearchResult> out;
    if (ranked.empty()) return out;
    Stmt stmt(db, "SELECT content FROM vector_memory WHERE rowid = ?1");
    if (!stmt.ok()) return R::fail(stmt.error());
    AnswerBudget budget;
    for (const auto& r : ranked) {
        stmt.reset();
        stmt.bind_int64(1, r.rowid);
        const int rc = stmt.step();
        if (rc == SQLITE_DONE) continue;
        if (rc != SQLITE_ROW) return R::fail(stmt.error());
        if (stmt.column_type(0) != SQLITE_TEXT) continue;
        // The size first: a text past the budget is never copied out.
        if (static_cast<std::size_t>(sqlite3_column_bytes(stmt.raw(), 0)) > budget.left()) break;
        auto text = stmt.text(0);
        if (!text) continue;
        if (!budget.take({*text})) break;
        out.push_back({std::move(text).value(), r.similarity});
    }
    return out;
}

constexpr const char* kScanRows =
    "SELECT rowid, typeof(content) = 'text', embedding FROM vector_memory";

double sequential_dot(const float* q, const float* s, std::size_t n) {
    double dot = 0;
    for (std::size_t i = 0; i < n; ++i) dot += static_cast<double>(q[i] * s[i]);
    return dot;
}

// A value rounded to its top 16 bits (sign, exponent, 7 bits of mantissa),
// to the nearest: off by at most 2^-8 of itself. Infinity and NaN stay so.
std::uint16_t round_to_half_float(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, 4);
    if ((bits & 0x7f800000u) == 0x7f800000u) return static_cast<std::uint16_t>(bits >> 16 | ((bits & 0xffff) ? 0x40 : 0));
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return static_cast<std::uint16_t>(bits >> 16);
}

// The dot product of the query with a row of rounded values, in float
// lanes (AVX2 where the CPU has it). Reading half the bytes of the row, it
// is off from the exact dot by at most 2^-8 + (n + 2) * 2^-24 of |q| |s|
// (each rounded value is off by 2^-8 of itself; the float sums add the
// rest), as long as no partial sum overflows or falls below 2^-126.
using Floats8 = float __attribute__((vector_size(32), aligned(4)));
using Halves8 = std::uint16_t __attribute__((vector_size(16), aligned(2)));
using Words8 = std::uint32_t __attribute__((vector_size(32)));

__attribute__((target_clones("avx2", "default"))) float rounded_dot(const float* q, const std::uint16_t* s,
                                                                     std::size_t n) {
    Floats8 acc[4] = {};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (std::size_t k = 0; k < 4; ++k) {
            Floats8 qk;
            Halves8 sk;
            std::memcpy(&qk, q + i + 8 * k, 32);
            std::memcpy(&sk, s + i + 8 * k, 16);
            const Words8 wide = __builtin_convertvector(sk, Words8) << 16;
            Floats8 sf;
            std::memcpy(&sf, &wide, 32);
            acc[k] += qk * sf;
        }
    const Floats8 sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    float total = ((sum[0] + sum[1]) + (sum[2] + sum[3])) + ((sum[4] + sum[5]) + (sum[6] + sum[7]));
    for (; i < n; ++i) {
        const std::uint32_t wide = std::uint32_t{s[i]} << 16;
        float sf;
        std::memcpy(&sf, &wide, 4);
        total += q[i] * sf;
    }
    return total;
}

// The full scan's answer from the copy. Every row is first scored from its
// rounded values; only rows whose score lies within the rounding margin of
// the cut (0.1) or of the limit-th best are scored again the full scan's way,
// and those exact values are what is sorted and returned.
std::vector<Ranked> search_copy(const RowCopy& copy, const std::vector<float>& query, std::uint64_t limit) {
    std::vector<Ranked> kept;
    const double qq = squared_norm(query);
    if (query.empty() || qq == 0.0 || limit == 0) return kept;
    const std::size_t n = query.size();
    const double margin = 0x1p-7 + static_cast<double>(n + 2) * 0x1p-23;
    const double qnorm = std::sqrt(qq);
    std::vector<std::pair<std::size_t, double>> scored;  // row, approximate similarity (NaN: unknown)
    for (std::size_t r = 0; r < copy.lengths.size(); ++r) {
        if (copy.lengths[r] != n || copy.squared[r] == 0.0) continue;
        const double norms = qnorm * std::sqrt(copy.squared[r]);
        double approx = rounded_dot(query.data(), copy.rounded.data() + copy.offsets[r], n) / norms;
        // Where the float sums may have left their range the score says nothing.
        if (!std::isfinite(approx) || !(norms > 0x1p-60) || !(norms < 0x1p100))
            approx = std::numeric_limits<double>::quiet_NaN();
        if (!(approx <= 0.1 - margin)) scored.emplace_back(r, approx);  // NaN stays: scored exactly below
    }
    double floor = -std::numeric_limits<double>::infinity();
    if (scored.size() > limit) {
        std::vector<double> finite;
        for (const auto& [r, approx] : scored)
            if (std::isfinite(approx)) finite.push_back(approx);
        if (finite.size() >= limit) {
            auto nth = finite.begin() + static_cast<std::ptrdiff_t>(limit - 1);
            std::nth_element(finite.begin(), nth, finite.end(), std::greater<>());
            floor = *nth - 2 * margin;
        }
    }
    for (const auto& [r, approx] : scored) {
        if (approx < floor) continue;  // false for NaN
        const double dot = sequential_dot(query.data(), copy.values.data() + copy.offsets[r], n);
        const double sim = dot / (std::sqrt(qq) * std::sqrt(copy.squared[r]));
        if (sim > 0.1) kept.push_back({copy.rowids[r], sim});
    }
    rank(kept, limit);
    return kept;
}

// Adds the statement's current row (kScanRows) to the copy (rows the scan skips are skipped).
void copy_row(const Stmt& stmt, RowCopy& copy, std::vector<float>& scratch) {
    if (sqlite3_column_int(stmt.raw(), 1) == 0 || stmt.column_type(2) != SQLITE_BLOB) return;
    const auto count = static_cast<std::size_t>(sqlite3_column_bytes(stmt.raw(), 2)) / 4;
    decode_into(static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.raw(), 2)), count, scratch);
    copy.rowids.push_back(sqlite3_column_int64(stmt.raw(), 0));
    copy.offsets.push_back(copy.values.size());
    copy.lengths.push_back(static_cast<std::uint32_t>(count));
    copy.squared.push_back(squared_norm(scratch));
    copy.values.insert(copy.values.end(), scratch.begin(), scratch.end());
    for (float x : scratch) copy.rounded.push_back(round_to_half_float(x));
}

}  // namespace

std::string embedding_too_large_text() {
    return "embedding too large: at most " + std::to_string(MAX_EMBEDDING_VALUES) + " values";
}

Status save_vector_memory(const std::string& content, const std::vector<float>& embedding) {
    constexpr std::string_view kFail = "Vektör bellek kayıt hatası: ";
    if (auto st = check_stored_texts({{"content", content}}); !st) return st;
    if (embedding.size() > MAX_EMBEDDING_VALUES) return Status::fail(embedding_too_large_text());
    const auto blob = encode_embedding(embedding);
    auto written = write_local_store(kFail, [&](Db& db) {
        Stmt stmt(db, "INSERT INTO vector_memory (content, embedding) VALUES (?1, ?2)");
        if (!stmt.ok()) return Status::fail(std::string(kFail) + stmt.error());
        stmt.bind_text(1, content);
        stmt.bind_blob(2, blob.data(), blob.size());
        if (auto st = stmt.run(); !st) return Status::fail(std::string(kFail) + st.error());
        return Status::success();
    });
    ++store_generation;
    return written;
}

Result<std::vector<VectorSearchResult>> search_vector_memory(const std::vector<float>& query, std::uint64_t limit) {
    using R = Result<std::vector<VectorSearchResult>>;
    const std::string path = local_memory_path().string();
    const std::uint64_t generation = store_generation.load();
    auto before = local_store_version();
    if (!before) return std::move(before).take_error();
    auto db = open_local_store();
    if (!db) return std::move(db).take_error();
    Stmt stmt(*db, kScanRows);
    if (!stmt.ok()) return R::fail(stmt.error());
    // The first step fixes the snapshot this statement reads (and fails as
    // the full scan would). A version still equal to the copy's after it
    // means no commit landed since the copy was made, so the copy holds
    // exactly the rows of this snapshot.
    int rc = stmt.step();
    if (rc == SQLITE_DONE) return std::vector<VectorSearchResult>{};
    if (rc != SQLITE_ROW) return R::fail(stmt.error());
    if (auto copy = find_copy(path); copy && copy->generation == generation) {
        auto now = local_store_version();
        // The statement still holds the snapshot the copy was made of while the texts are read.
        if (now && copy->version == *now) return with_texts(*db, search_copy(*copy, query, limit));
    }
    auto copy = std::make_shared<RowCopy>();
    copy->generation = generation;
    copy->version = *before;
    std::vector<float> scratch;
    do {
        copy_row(stmt, *copy, scratch);
        if (copy->values.size() > kMaxVectorCopyValues) {
            stmt.reset();
            return search_vector_memory_full_scan(query, limit);
        }
    } while ((rc = stmt.step()) == SQLITE_ROW);
    if (rc != SQLITE_DONE) return R::fail(stmt.error());
    // Kept only when nothing was committed between the first version and the
    // end of the scan: then the snapshot read is the one of that version.
    if (auto after = local_store_version(); store_generation.load() == generation && after && *after == *before)
        keep_copy(path, copy);
    return with_texts(*db, search_copy(*copy, query, limit));
}

Result<std::vector<VectorSearchResult>> search_vector_memory_full_scan(const std::vector<float>& query,
                                                                       std::uint64_t limit) {
    using R = Result<std::vector<VectorSearchResult>>;
    auto db = open_local_store();
    if (!db) return std::move(db).take_error();
    Stmt stmt(*db, kScanRows);
    if (!stmt.ok()) return R::fail(stmt.error());
    std::vector<Ranked> kept;
    std::vector<float> stored;
    const double qq = squared_norm(query);
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        if (sqlite3_column_int(stmt.raw(), 1) == 0 || stmt.column_type(2) != SQLITE_BLOB) continue;
        // Decode in place: the size check comes first so rows of another length cost nothing.
        const int bytes = sqlite3_column_bytes(stmt.raw(), 2);
        if (query.empty() || static_cast<std::size_t>(bytes) / 4 != query.size()) continue;
        decode_into(static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.raw(), 2)), query.size(), stored);
        const auto sim = similarity_with(query, qq, stored);
        if (!sim || !(*sim > 0.1)) continue;
        kept.push_back({sqlite3_column_int64(stmt.raw(), 0), *sim});
    }
    if (rc != SQLITE_DONE) return R::fail(stmt.error());
    rank(kept, limit);
    return with_texts(*db, kept);
}

Result<std::vector<GraphEntry>> graph_vector_memory(std::int64_t limit, std::size_t max_bytes) {
    using R = Result<std::vector<GraphEntry>>;
    auto file = store_file(local_memory_path());
    if (!file) return R::fail(file.error());
    auto db = (*file)->reader();
    if (!db) return R::fail(db.error());
    Stmt stmt(*db, "SELECT rowid, content FROM vector_memory ORDER BY rowid DESC LIMIT ?1");
    if (!stmt.ok()) return R::fail(stmt.error());
    stmt.bind_int64(1, limit);
    std::vector<GraphEntry> out;
    RecordOpener opener;
    std::size_t bytes = 0;
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        // The size first: a text past the budget is never copied out.
        if ((bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt.raw(), 1))) > max_bytes) break;
        auto id = stmt.int64(0);
        auto text = stmt.text(1);
        if (!id || !text) continue;
        out.emplace_back(*id, opener.open(*text));
    }
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return R::fail(stmt.error());
    return out;
}

}  // namespace zevo::memory
