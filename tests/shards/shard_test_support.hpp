#pragma once
// One node's shard folders under a temporary folder, and manifests built
// from byte contents, for the shard tests.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "crypto/blake3.hpp"
#include "shards/catalog.hpp"
#include "shards/part_records.hpp"
#include "support/child_test.hpp"

namespace zevo::shards::testing {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string blake3_hex(std::string_view bytes) {
    auto d = crypto::blake3_hash(bytes);
    return digest_hex(d.data(), d.size());
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A model file cut into parts: shard ids "{file}#{n}", byte ranges of `part_bytes`.
struct ModelFile {
    std::string file;
    std::string content;
    std::size_t part_bytes;
    std::string url = "http://127.0.0.1:9/none";
    std::string sha256;  // file_sha256 to put in the manifest, "" for none
};

inline json part_entry(const ModelFile& f, std::size_t n) {
    const std::size_t start = n * f.part_bytes;
    const std::size_t bytes = std::min(f.part_bytes, f.content.size() - start);
    json p{{"shard_id", f.file + "#" + std::to_string(n)}, {"file", f.file}, {"url", f.url},
           {"start", start}, {"end", start + bytes - 1}, {"bytes", bytes}};
    if (!f.sha256.empty()) p["file_sha256"] = f.sha256;
    return p;
}

inline std::size_t part_count(const ModelFile& f) { return (f.content.size() + f.part_bytes - 1) / f.part_bytes; }

inline json manifest_of(const std::string& id, const std::vector<ModelFile>& files) {
    json parts = json::array();
    std::uint64_t total = 0;
    for (const auto& f : files) {
        for (std::size_t n = 0; n < part_count(f); ++n) parts.push_back(part_entry(f, n));
        total += f.content.size();
    }
    return json{{"model_id", id}, {"hf_repo", "org/" + id}, {"total_parts", parts.size()},
                {"total_bytes", total}, {"parts", parts}};
}

// The folders of one node: data folder and manifests folder under root.
struct ShardNode {
    ShardPaths paths;
    explicit ShardNode(const fs::path& root) : paths{root / ".zevo", root / "manifests"} {
        fs::create_directories(paths.manifests);
    }
    void add_manifest(const json& m, const std::string& file_name = "") const {
        std::ofstream(paths.manifests / (file_name.empty() ? m["model_id"].get<std::string>() + ".json" : file_name))
            << m.dump();
    }
    fs::path part_path(const std::string& model, const std::string& shard_id) const {
        return paths.shards() / model / safe_name(shard_id);
    }
    // Holds a part as the download worker leaves it: the file and its record.
    void hold(const std::string& model, const std::string& shard_id, std::string_view bytes,
              const std::string& source = "url") const {
        write_bytes(part_path(model, shard_id), bytes);
        set_part_record(paths, model, safe_name(shard_id), PartRecord{blake3_hex(bytes), bytes.size(), source});
    }
    void hold_all(const std::string& model, const ModelFile& f, const std::string& source = "url") const {
        for (std::size_t n = 0; n < part_count(f); ++n) {
            const std::size_t start = n * f.part_bytes;
            hold(model, f.file + "#" + std::to_string(n), std::string_view(f.content).substr(start, f.part_bytes),
                 source);
        }
    }
};

using zevo::testing::start_child_test;
using zevo::testing::wait_child;

}  // namespace zevo::shards::testing
