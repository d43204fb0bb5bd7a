#pragma once
// The swarm engine's inside, shared by the files that hold its parts: start-up,
// the loop, the tick and the network's events (engine.cpp), the gossip
// handlers (engine_gossip.cpp), shard serving (engine_serving.cpp) and the
// commands of the channel (engine_commands.cpp). Only those files include it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "p2p/behaviour.hpp"
#include "swarm/commands.hpp"
#include "swarm/engine.hpp"
#include "swarm/ledger.hpp"
#include "swarm/relay_quota.hpp"
#include "swarm/serving_queue.hpp"
#include "swarm/wire.hpp"

namespace zevo::shards {
struct VipCredential;
}

namespace zevo::swarm {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Wakes the loop when an event or a command arrives (or on stop).
struct Waker {
    std::mutex mutex;
    std::condition_variable cv;
    bool pending = false;
    void wake() {
        {
            std::lock_guard lock(mutex);
            pending = true;
        }
        cv.notify_one();
    }
    void wait_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex);
        cv.wait_until(lock, deadline, [&] { return pending; });
        pending = false;
    }
};

// The name under which the gossip layer's publish failures are reported.
std::string publish_error_name(const std::string& error);

// The weight files of a folder (names holding "expert", "safetensors" or
// "gguf"; regular files only), in listing order.
std::vector<std::string> weight_files(const fs::path& dir);

using Reply = std::shared_ptr<std::promise<Result<json>>>;

// Fills the reply once; a second answer, or none wanted, is dropped.
void answer(const Reply& reply, Result<json> value);

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The IPFS gateway bootstrap installed at start-up, if any.
IpfsBootstrap ipfs_bootstrap();

struct ZevoSwarmEngine::Impl {
    Impl(SwarmReceiver rx, UiLogSender ui, SwarmSender self, EngineContext c)
        : commands(std::move(rx)), ui_log(std::move(ui)), command_tx(std::move(self)), ctx(std::move(c)),
          signer(std::make_unique<crypto::SignerIdentity>(ctx.bundle_signer())), hub(ctx.clock),
          skill_authors(ctx.clock), relay_quotas(ctx.clock) {}

    // ---- state (engine task only, unless said otherwise) ----
    SwarmReceiver commands;
    UiLogSender ui_log;
    SwarmSender command_tx;
    EngineContext ctx;
    std::unique_ptr<crypto::SignerIdentity> signer;
    TransitHub hub;
    std::shared_ptr<p2p::ZevoBehaviour> behaviour;
    std::string peer_id;
    bool is_vip = false;
    bool resolver_ok = true;
    std::uint32_t tick_counter = 0;
    std::shared_ptr<Waker> waker = std::make_shared<Waker>();
    std::atomic<bool> stopping{false};
    std::mt19937 rng{std::random_device{}()};

    struct Lookup {
        Reply reply;
        std::set<std::string> providers;
        Clock::time_point deadline;
    };
    std::map<p2p::KadQueryId, Lookup> lookups;
    struct Fetch {
        Reply reply;
        Clock::time_point deadline;
    };
    std::map<p2p::OutboundRequestId, Fetch> fetches;

    std::set<Bytes> provided;  // record keys announced once
    bool provide_cap_warned = false;

    // Serving and expert runs, shared with the blocking pool.
    std::shared_ptr<ServingQueue> serving =
        std::make_shared<ServingQueue>(kMaxServingAtOnce, kMaxServingWaiting, kServingWaitLimit);
    std::shared_ptr<std::atomic<bool>> inbound_run_busy = std::make_shared<std::atomic<bool>>(false);
    Clock::time_point last_inbound_run{};
    std::size_t inbound_runs_dropped = 0;
    Clock::time_point dropped_reported_at = Clock::now();

    SkillAuthors skill_authors;
    // What each source address and the whole node may bring per minute
    // (skills, their authors, ledger nodes).
    RelayQuotas relay_quotas;
    // Gossip dropped since the last report (one log line a minute at most).
    struct Drops {
        std::size_t skills_source = 0, skills_node = 0, author_hour = 0, nodes_source = 0, nodes_node = 0;
        std::size_t total() const { return skills_source + skills_node + author_hour + nodes_source + nodes_node; }
    };
    Drops drops;
    // Gossip messages since the last tick, connections opened by then, and
    // when a tick last saw many of either: for a few minutes after a burst,
    // free heap memory is handed back on every quiet tick (the gossip layer
    // and the host let go of what the burst left over that time).
    std::size_t gossip_since_tick = 0;
    std::uint64_t connections_at_tick = 0;
    std::optional<Clock::time_point> last_busy_tick;
    void release_memory_after_burst();

    void log_to_ui(const std::string& line) {
        log::info("[swarm] " + line);
        (void)ui_log.try_send(line);
    }

    // ---- start-up ----
    Status start();

    // ---- the loop ----
    Status run();

    // ---- tick ----
    void on_tick();
    void expire_pending();
    // Logs what was dropped in the last minute, once a minute at most.
    void report_dropped_runs();
    void announce();

    // ---- events ----
    void on_event(p2p::ZevoBehaviourEvent event);
    void on_nat(const p2p::AutonatEvent& e);
    void on_kad(const p2p::KadEvent& e);
    void on_mdns(const p2p::MdnsEvent& e);

    // ---- gossip ----
    void on_gossip(const p2p::GossipEvent& e);
    void on_bundle(const p2p::GossipMessage& m, std::string_view data);
    // Whether a skill signed by `author` that came in from `source` (a
    // source address key) is taken further: within the source's and the
    // node's budgets and the author's hourly limit.
    bool admit_skill_from(const std::string& source, const std::string& author);
    void on_agent_prompt(std::string_view data);
    void on_vip(const p2p::GossipMessage& m, std::string_view data);
    void on_heartbeat(const p2p::GossipMessage& m, std::string_view data);
    void on_inference(const p2p::GossipMessage& m, std::string_view data);

    // ---- shard requests ----
    void on_request_response(p2p::RequestResponseEvent& e);
    void serve(const p2p::ShardRequestReceived& r);

    // ---- commands ----
    void on_command(SwarmCommand cmd);

    // The answer, or (for lookups and fetches that wait for the network) the
    // reply moved into a pending table and `reply` reset.
    Result<json> handle(SwarmKind kind, const CommandArgs& a, Reply& reply);
    Status publish(std::string_view topic, const std::string& body);
    void dial_or_bootstrap(const std::string& address);
    Result<json> publish_inference(const std::string& topic, Bytes payload, Reply& reply);
    Result<json> publish_vip(const shards::VipCredential& cred, const std::string& request_json);
    Result<json> publish_bundle(const std::string& payload_json);
};

}  // namespace zevo::swarm
