#pragma once
// The node's expert weights: the "weights" folder of the data folder, the
// placeholder shard files written into it, and what a shard reclaim needs
// (the transport interface, the peer choice, staging and the reclaim error).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace zevo::shards {

namespace fs = std::filesystem;

// Largest shard a node serves or accepts from a peer.
inline constexpr std::uint64_t kMaxShardAnswerBytes = 10'485'760;

// `.zevo/weights` under HOME, else under the working folder. Creates nothing.
// Used by the reclaim and by the shard server.
fs::path weights_dir();
// `.zevo/weights` under HOME, else USERPROFILE, else the working folder.
// Used by the list, allocate and purge operations.
fs::path local_weights_dir();

// The weight files held (names holding "expert", "safetensors" or "gguf"),
// regular files only, in listing order. Creates the folder when missing.
std::vector<std::string> get_local_weights_internal();
// Writes the placeholder content as deepseek-v4 shard `shard_id`.
Status allocate_local_weight(std::uint32_t shard_id);
// Empties the folder (removes and makes it again).
Status purge_local_weights();

// The lexicographically smallest provider, or nothing.
std::optional<std::string> pick_peer(const std::vector<std::string>& providers);

struct ReclaimError {
    enum class Kind { ShardNotInManifest, NoPeers, Transport, HashMismatch, Io };
    Kind kind;
    std::uint32_t shard_id = 0;
    std::string text;      // Transport: the transport's text; Io: the system's message
    std::string expected;  // HashMismatch
    std::string got;       // HashMismatch

    static ReclaimError not_in_manifest(std::uint32_t id) { return {Kind::ShardNotInManifest, id, {}, {}, {}}; }
    static ReclaimError no_peers(std::uint32_t id) { return {Kind::NoPeers, id, {}, {}, {}}; }
    static ReclaimError transport(std::string t) { return {Kind::Transport, 0, std::move(t), {}, {}}; }
    static ReclaimError hash_mismatch(std::string e, std::string g) {
        return {Kind::HashMismatch, 0, {}, std::move(e), std::move(g)};
    }
    static ReclaimError io(std::string message) { return {Kind::Io, 0, std::move(message), {}, {}}; }

    std::string display() const;
};

// Fetches shards of one model from named peers. Blocking; safe to call from
// several threads at once.
class ShardTransport {
public:
    virtual ~ShardTransport() = default;
    // The shard's bytes, or an error text.
    virtual Result<std::string> fetch_shard(const std::string& peer_id, std::uint32_t shard_id) = 0;
};

// Stores fetched bytes as shard `shard_id` of `model` in `dir`: they are
// written to a private temporary file beside `dir`, hashed from that file and
// compared with the shard's content digest, and only then renamed into place.
// Nothing is left behind on failure. Returns the stored file's path.
struct StoredShard {
    fs::path path;
    std::string digest;
};
std::variant<StoredShard, ReclaimError> store_fetched_shard(const fs::path& dir, std::string_view model,
                                                           std::uint32_t shard_id, std::string_view bytes);

// The bytes of a local shard file for a peer's request: only a regular file
// (not a link) directly in `dir`, at most kMaxShardAnswerBytes (a larger file
// is refused without being read), for a model name that cannot leave `dir`.
enum class ServeRefusal { BadModel, Missing, TooLarge, Unreadable };
std::variant<std::string, ServeRefusal> read_shard_for_peer(const fs::path& dir, std::string_view model,
                                                            std::uint32_t shard_id);

}  // namespace zevo::shards
