#pragma once
// Vector memory: texts with caller-supplied embeddings (big-endian f32 BLOBs)
// found by cosine similarity. A failed row step ends the call with the error,
// never with a silently shortened list.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "memory/text_limits.hpp"

namespace zevo::memory {

// The kept copy of the decoded vectors holds at most this many values
// (6 bytes each: 48 MiB, some 10,900 rows of 768 values); a store holding
// more is searched by the full scan.
inline constexpr std::size_t kMaxVectorCopyValues = 8u << 20;

struct VectorSearchResult {
    std::string content;
    double similarity = 0.0;
};
nlohmann::ordered_json to_json(const VectorSearchResult& result);

using GraphEntry = std::pair<std::int64_t, std::string>;

// 4 big-endian bytes per value; decoding ignores 1-3 trailing bytes.
std::vector<std::uint8_t> encode_embedding(const std::vector<float>& values);
std::vector<float> decode_embedding(const std::vector<std::uint8_t>& blob);
// Cosine similarity with double-precision sums; nullopt when a magnitude is zero
// or the lengths differ or the query is empty.
std::optional<double> cosine_similarity(const std::vector<float>& q, const std::vector<float>& s);

// "Vektör bellek kayıt hatası: {}" on a failed insert; a content over the
// stored-text cap or an embedding of more than MAX_EMBEDDING_VALUES values is
// refused (text_limits.hpp).
Status save_vector_memory(const std::string& content, const std::vector<float>& embedding);
// "embedding too large: at most 768 values"
std::string embedding_too_large_text();
// Rows with similarity above 0.1, best first (ties in row-id order), cut to
// `limit` and to the answer budget (the list ends before the first row whose
// text no longer fits). Only the returned rows' texts are read.
// Served from an in-memory copy of the decoded vectors of the store file
// (row ids and values, no texts; kept only while it holds at most
// kMaxVectorCopyValues values), kept while neither our own writes nor the
// store's version say it moved on; the answer is the one of the full scan
// below, value for value.
Result<std::vector<VectorSearchResult>> search_vector_memory(const std::vector<float>& query, std::uint64_t limit);
// The same search reading and decoding every row of the store.
Result<std::vector<VectorSearchResult>> search_vector_memory_full_scan(const std::vector<float>& query,
                                                                       std::uint64_t limit);
// The newest rows (negative limit: all), text passed through mem_decrypt,
// ending before the row whose text would take the read past `max_bytes`.
Result<std::vector<GraphEntry>> graph_vector_memory(std::int64_t limit, std::size_t max_bytes = MAX_ANSWER_TEXT_BYTES);

}  // namespace zevo::memory
