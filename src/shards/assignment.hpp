#pragma once
// The held-part side of the shard catalog: this node's identifier, which
// parts of each catalog model it should hold (decided without coordination
// from the identifier and the model id), the folder of held parts (one
// folder per model id, one file per part) and the questions asked about it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shards/catalog.hpp"

namespace zevo::shards {

// SipHash-1-3 with the key (0, 0), the hasher the assignment is defined by.
std::uint64_t siphash13(std::string_view bytes);

// The data folder's "shards" folder (not created).
fs::path shards_dir();

// "node_id.txt" of the data folder (trimmed), else a new "node-" + 16 hex
// digits identifier, written there when possible.
std::string node_id();
std::string node_id(const ShardPaths& paths);

// The identifier made from a time (nanoseconds since 1970) and a process id.
std::string node_id_for(std::uint64_t unix_nanos, std::uint32_t pid);

// Indices (below part_count) of the parts a node asks of one model, in the
// order chosen: at most min(part_count, wanted) of them after at most
// 64 × wanted rounds, wanted being clamp_per_model(per_model).
std::vector<std::size_t> choose_parts(std::string_view node, std::string_view model_id, std::uint32_t total_parts,
                                      std::size_t part_count, std::uint64_t per_model);

// The parts one model asks of this node: indices into its manifest's
// parts, in the order chosen.
struct ModelAssignment {
    std::shared_ptr<const Manifest> manifest;
    std::vector<std::size_t> chosen;
};
// Clamps a wanted per-model count to 1..50.
std::uint32_t clamp_per_model(std::uint64_t per_model);
std::vector<ModelAssignment> assign(const ShardPaths& paths, std::string_view node, std::uint64_t per_model,
                                    bool mandatory_only);
// {"models", "node_id", "per_model"} with each model's "assigned_shards".
nlohmann::json assignment_json(std::uint64_t per_model, bool mandatory_only);
nlohmann::json assignment_json(const ShardPaths& paths, std::uint64_t per_model, bool mandatory_only);

// True when the model's folder under "shards" holds at least one regular
// file (a link to one counts). False for a model id that cannot name a
// folder of its own, a missing or unreadable folder, or one holding only
// sub-folders.
bool holds_any_shard(std::string_view model_id);
bool holds_any_shard(const ShardPaths& paths, std::string_view model_id);

// {"count", "held", "node_id"}: every entry of every model folder.
nlohmann::json held_shards_json();
nlohmann::json held_shards_json(const ShardPaths& paths);

// A held part opened for reading: the descriptor is closed with the object.
class HeldFile {
public:
    HeldFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~HeldFile();
    HeldFile(HeldFile&& other) noexcept;
    HeldFile& operator=(HeldFile&& other) noexcept;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    // Hands the descriptor over; the object no longer closes it.
    int release();

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// The regular file shards/{model}/{file}, opened, when both names are single
// components and the file (after links) lies inside the "shards" folder.
std::optional<HeldFile> open_held_shard(const ShardPaths& paths, std::string_view model, std::string_view file);
// The whole content of that file, or nothing.
std::optional<std::string> read_held_shard(std::string_view model, std::string_view file);
std::optional<std::string> read_held_shard(const ShardPaths& paths, std::string_view model, std::string_view file);

// True when the first manifest with this id has parts and every part is held
// as a regular file of its size.
bool model_complete(std::string_view model_id);
bool model_complete(const ShardPaths& paths, std::string_view model_id);
bool model_complete(const ShardPaths& paths, const Manifest& manifest);

}  // namespace zevo::shards
