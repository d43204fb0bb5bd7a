#pragma once
// The shard catalog: manifests of the models that nodes share in byte-range
// parts, the registry beside them (when a model was added, whether every
// node must hold it), the role of a model and the catalog listing.
//
// Nothing here reports an error: an unreadable or unparsable file, or a
// failed write, gives an empty list, an empty registry, 0 or false.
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
    // BLAKE3 of the part's bytes (hex) when the manifest tool gave one.
    std::string blake3;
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

struct Role {
    std::string label;
    std::string task;
    std::string icon;
};

// Where one node keeps its catalog and shard files. The functions without a
// ShardPaths argument use standard(): the data folder under HOME and the
// manifests folder of manifests_dir().
struct ShardPaths {
    fs::path data;       // the data folder
    fs::path manifests;  // the manifests folder with "_registry.json"

    static ShardPaths standard();
    fs::path shards() const { return data / "shards"; }           // one folder per model id
    fs::path meta() const { return data / "shards.meta"; }        // digests and sources of fetched parts
    fs::path partial() const { return data / "shards.partial"; }  // parts being fetched
    fs::path models() const { return data / "models"; }           // assembled model files
    fs::path registry() const { return manifests / "_registry.json"; }
};

// Largest manifest and registry files that are read at all.
inline constexpr std::uint64_t kMaxManifestBytes = 16u << 20;
inline constexpr std::uint64_t kMaxRegistryBytes = 1u << 20;

// True when the text can name one folder or file directly inside another:
// not empty, not ".", and free of "/", "\\", NUL and "..".
bool is_safe_component(std::string_view name);

// Reads one manifest from its JSON text (an object, or an array holding the
// fields in declared order). Unknown keys are ignored, repeated ones refused.
Result<Manifest> parse_manifest(std::string_view text);
// The same through the strict JSON reader alone; parse_manifest takes a
// faster road for the plain form our tools write and gives the same answers.
Result<Manifest> parse_manifest_general(std::string_view text);
// Why a parsed manifest cannot be used on disk (its model id or a part's file
// name would leave its folder), or nothing when it can.
std::optional<std::string> unsafe_manifest_reason(const Manifest& manifest);

// "manifests" in the working folder, else beside the executable, else the
// working folder's (never created).
fs::path manifests_dir();
// The manifests folder to write into: manifests_dir(), created in the working
// folder when neither place has one. Empty when it cannot be created.
fs::path manifests_dir_for_writing();
// The folder beside the running executable, or empty.
fs::path executable_dir();

// Every usable *.json manifest of the manifests folder, in file-name order.
// Files that do not parse, are too large or name unsafe paths are skipped
// with a warning; unchanged files are not parsed twice.
std::vector<Manifest> load_all();
std::vector<Manifest> load_all(const ShardPaths& paths);
std::vector<std::shared_ptr<const Manifest>> load_all_shared();
std::vector<std::shared_ptr<const Manifest>> load_all_shared(const ShardPaths& paths);
// The first manifest with this id, in load_all order.
std::shared_ptr<const Manifest> find_manifest(const ShardPaths& paths, std::string_view model_id);

// The parsed "_registry.json", or an empty object.
nlohmann::json load_registry();
nlohmann::json load_registry(const ShardPaths& paths);
// Replaces "_registry.json" atomically (two-space indent, sorted keys, no
// final newline); a value that cannot be written leaves the file as it was.
void save_registry(const nlohmann::json& registry);
void save_registry(const ShardPaths& paths, const nlohmann::json& registry);
// Sets the model's entry: "added_ts" now, "mandatory" = !optional.
void register_model(std::string_view model_id, bool optional);
void register_model(const ShardPaths& paths, std::string_view model_id, bool optional);
// Removes the model's entry and its "{model_id}.json" manifest.
void unregister_model(std::string_view model_id);
void unregister_model(const ShardPaths& paths, std::string_view model_id);
// The registry's "added_ts" of the model, else 0.
std::uint64_t model_added_ts(std::string_view model_id);
std::uint64_t model_added_ts(const ShardPaths& paths, std::string_view model_id);
// The registry's "mandatory" of the model when it is a boolean, else true.
bool is_mandatory(const nlohmann::json& registry, std::string_view model_id);

// (label, task kind, icon) from the model id's prefix.
Role role_of(std::string_view model_id);
// "/" → "_", then "#" → "_p".
std::string safe_name(std::string_view text);
// {"model_count", "models"}: one summary per manifest, with role and registry.
nlohmann::json catalog_json();
nlohmann::json catalog_json(const ShardPaths& paths);
// total_bytes in decimal gigabytes, one decimal, halves away from zero.
double total_gb(std::uint64_t total_bytes);

}  // namespace zevo::shards
