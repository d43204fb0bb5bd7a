/*
 * Keeps one JSON file per model that maps each part's file name, under "parts", to its hash, size
 * and source. Nothing is cached: each lookup or change reads the whole file again under one mutex,
 * and changes go through update, which reads, modifies and writes back. Missing or malformed
 * content counts as empty, and a failed write is only logged.
 */
#include "shards/part_records.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"

namespace zevo::shards {

using nlohmann::json;

namespace {

// One lock for every model's record file: the download worker writes it
// once per part, rare next to the bytes it moves.
std::mutex& records_mutex() {
    // This excludes threads of this process only; it does not lock the file against other
    // processes.
    static std::mutex m;
    return m;
}

// The model id becomes part of a path, so callers test it with is_safe_component first.
fs::path record_path(const ShardPaths& paths, std::string_view model_id) {
    return paths.meta() / (std::string(model_id) + ".json");
}

json read_records(const ShardPaths& paths, std::string_view model_id) {
    auto text = base::read_file(record_path(paths, model_id));
    if (!text) return json::object();
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so ends as an empty one.
    json j = json::parse(*text, nullptr, false);
    return j.is_object() ? j : json::object();
}

void write_records(const ShardPaths& paths, std::string_view model_id, const json& records) {
    if (auto st = base::ensure_private_dir(paths.meta()); !st) {
        log::warn("[swarm_shards] " + st.error());
        return;
    }
    if (auto st = base::write_file_atomic(record_path(paths, model_id), records.dump()); !st)
        log::warn("[swarm_shards] " + st.error());
}

// The result points into records, so it is valid only while that object lives unchanged. A group
// or entry of the wrong type counts as absent.
const json* entry(const json& records, const char* group, std::string_view name) {
    auto g = records.find(group);
    if (g == records.end() || !g->is_object()) return nullptr;
    auto it = g->find(std::string(name));
    return it == g->end() || !it->is_object() ? nullptr : &*it;
}

// A field of the wrong type is treated like a missing one: "bytes" stored as the text "12" gives
// the fallback 0.
template <class T>
T value_or(const json& obj, const char* key, T fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    try {
        return it->get<T>();
    } catch (const json::exception&) {
        return fallback;
    }
}

template <class Change>
void update(const ShardPaths& paths, std::string_view model_id, Change&& change) {
    if (!is_safe_component(model_id)) return;
    // Held from the read to the write; otherwise two updates could start from the same content and
    // the later write would drop the earlier change.
    std::lock_guard lock(records_mutex());
    json records = read_records(paths, model_id);
    change(records);
    write_records(paths, model_id, records);
}

}  // namespace

std::optional<PartRecord> part_record(const ShardPaths& paths, std::string_view model_id, std::string_view part_file) {
    if (!is_safe_component(model_id)) return std::nullopt;
    std::lock_guard lock(records_mutex());
    const json records = read_records(paths, model_id);
    const json* e = entry(records, "parts", part_file);
    if (!e) return std::nullopt;
    // An entry with missing fields still yields a record, with empty strings and 0 in their place.
    return PartRecord{value_or<std::string>(*e, "blake3", ""), value_or<std::uint64_t>(*e, "bytes", 0),
                      value_or<std::string>(*e, "source", "")};
}

void set_part_record(const ShardPaths& paths, std::string_view model_id, std::string_view part_file,
                     const PartRecord& record) {
    update(paths, model_id, [&](json& records) {
        // Indexing creates "parts" when it is absent, and an existing entry for this part is
        // replaced whole.
        records["parts"][std::string(part_file)] =
            json{{"blake3", record.blake3}, {"bytes", record.bytes}, {"source", record.source}};
    });
}

void drop_part_record(const ShardPaths& paths, std::string_view model_id, std::string_view part_file) {
    update(paths, model_id, [&](json& records) {
        // An unknown part or a missing group leaves the records as they were, though the file is
        // still written again.
        if (auto g = records.find("parts"); g != records.end() && g->is_object()) g->erase(std::string(part_file));
    });
}

// Changes only ASCII A to Z, independent of the locale: "AbF0" becomes "abf0".
std::string lower_hex(std::string_view hex) {
    std::string out(hex);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string digest_hex(const unsigned char* digest, std::size_t size) {
    return base::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace zevo::shards
