#pragma once
// The shard catalog: manifests of the models that nodes share in byte-range
// parts, the registry beside them, the role of a model, and the questions the
// model choice asks (is a model complete, where is its assembled file).
//
// This is the catalog's reading side in its smallest form; the shard
// subsystem extends these functions in place (same names and signatures).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::shards {

namespace fs = std::filesystem;

struct Aux {
    std::string name;
    std::string url;
    std::uint64_t bytes = 0;
    std::string sha256;
};

struct Part {
    std::string shard_id;
    std::string file;
    std::string url;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t bytes = 0;
    std::string file_sha256;
    std::uint64_t file_bytes = 0;
};

struct Manifest {
    std::string model_id;
    std::string hf_repo;
    std::string base_url;
    std::uint64_t shard_size_bytes = 0;
    std::uint32_t total_parts = 0;
    std::uint64_t total_bytes = 0;
    std::vector<Aux> aux_files;
    std::vector<Part> parts;
};

// Where one node keeps its shard files. The free functions without a
// ShardPaths argument use standard(): the data folder under HOME and the
// manifests folder of manifests_dir().
struct ShardPaths {
    fs::path data;       // the data folder
    fs::path manifests;  // the manifests folder with "_registry.json"

    static ShardPaths standard();
    fs::path shards() const { return data / "shards"; }            // one folder per model id
    fs::path meta() const { return data / "shards.meta"; }         // digests and sources of held parts
    fs::path partial() const { return data / "shards.partial"; }   // parts and files being written
    fs::path models() const { return data / "models"; }            // assembled model files
};

// True when the text can name one folder or file directly inside another:
// not empty, not ".", and free of "/", "\\", NUL and "..".
bool is_safe_component(std::string_view name);

struct Role {
    std::string label;
    std::string task;
    std::string icon;
};

// Reads one manifest from its JSON text.
Result<Manifest> parse_manifest(std::string_view text);
// The same through the general JSON parse alone; parse_manifest takes a
// faster road for the plain form our tools write and gives the same answers.
Result<Manifest> parse_manifest_general(std::string_view text);

// "manifests" in the working folder, else beside the executable, else the working folder's.
fs::path manifests_dir();
// Every *.json manifest of the manifests folder that parses, in path order.
std::vector<Manifest> load_all();
// The same list as shared, read-only records (unchanged files are not parsed again).
std::vector<std::shared_ptr<const Manifest>> load_all_shared();
// The parsed "_registry.json", or an empty object.
nlohmann::json load_registry();
// (label, task kind, icon) from the model id's prefix.
Role role_of(std::string_view model_id);
// "/" → "_", then "#" → "_p".
std::string safe_name(std::string_view text);
// True when the first manifest with this id has all its parts held with their sizes.
bool model_complete(std::string_view model_id);
// The model reassembled into one file under the data folder's "models", or nothing.
std::optional<fs::path> assembled_model_path(std::string_view model_id);

}  // namespace zevo::shards
