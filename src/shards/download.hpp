#pragma once
// The shard download worker: fetches the parts assigned to this node, first
// from the other nodes listed in "peers.txt" (their GET
// /api/swarm/shard/{model}/{file}), else from the part's own address with a
// byte range. A part whose file in "shards" already has the part's size is
// "cached" without any request. Every part fetched is staged in
// "shards.partial", checked as it streams in, flushed and renamed into
// "shards"; its digest and source go to the model's record. Progress lives
// in the process-wide SWARM_DL, read by download_status_json.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shards/catalog.hpp"

namespace zevo::shards {

struct DlShard {
    std::string model;
    std::string shard_id;
    std::uint64_t bytes = 0;
    std::uint64_t done_bytes = 0;
    std::string status;  // "pending", "downloading", "cached", "done", "error"
};

struct DlState {
    bool running = false;
    bool done = false;
    std::uint64_t total_shards = 0;
    std::uint64_t completed = 0;
    std::string current_model;
    std::uint64_t bytes_total = 0;
    std::uint64_t bytes_done = 0;
    std::vector<DlShard> shards;
    std::optional<std::string> error;
};

struct SwarmDl {
    std::mutex mutex;
    std::optional<DlState> state;
};
extern SwarmDl SWARM_DL;

// The changes the worker makes to the state; i is the part's position in `shards`.
namespace dl {
struct Start {
    std::vector<DlShard> shards;
    std::uint64_t total = 0;
};
struct CurrentModel {
    std::string model;
};
struct Cached {
    std::size_t i;
    std::uint64_t size, running_total;
};
struct Downloading {
    std::size_t i;
};
struct Progress {
    std::size_t i;
    std::uint64_t fetched, bytes_done;
};
struct Done {
    std::size_t i;
    std::uint64_t size, running_total;
};
struct Failed {
    std::size_t i;
    std::string shard_id, error;
};
struct SizeMismatch {
    std::size_t i;
    std::string shard_id;
    std::uint64_t fetched, expected;
};
struct Finish {};
}  // namespace dl
using DlChange = std::variant<dl::Start, dl::CurrentModel, dl::Cached, dl::Downloading, dl::Progress, dl::Done,
                              dl::Failed, dl::SizeMismatch, dl::Finish>;

// Applies one change under the lock (installing a default state first).
void dl_set(const DlChange& change);
// The last download's state, or {"done":false,"running":false,"total_shards":0}.
nlohmann::json download_status_json();
nlohmann::json to_json(const DlState& state);

// The http(s) origins of "peers.txt", trimmed, without trailing "/".
std::vector<std::string> peer_origins();
std::vector<std::string> peer_origins(const ShardPaths& paths);

struct DownloadLimits {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // A transfer slower than low_speed_bytes per second for low_speed_time is given up.
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{60};
    std::chrono::milliseconds total_timeout{std::chrono::hours(6)};
};

// Fetches this node's share (per_model parts per model, mandatory models
// only when asked). Returns at once when a download is already running.
// Blocking: run it on the blocking pool.
void run_download(std::uint64_t per_model, bool mandatory_only);
void run_download(const ShardPaths& paths, std::uint64_t per_model, bool mandatory_only,
                  const DownloadLimits& limits = {});
// Starts run_download on the shared runtime's blocking pool without waiting.
void start_download(std::uint64_t per_model, bool mandatory_only);

}  // namespace zevo::shards
