/*
 * Runs a peer-to-peer node as one loop that takes timer ticks, network events and queued commands
 * one at a time, and keeps the small process-wide state the rest of the program reads.
 * Construction fills the gaps in the settings, then the start step makes the identity, builds the
 * network behaviour, joins the topics and listens, and only then does the loop begin. Network
 * events are sorted by type into handlers that update pending lookups, the published addresses or
 * the UI log. Ticks expire what waited too long and regularly announce the weight files on disk. A
 * stop request sets a flag and wakes the loop, which closes the command channel before it lets the
 * network node go.
 */
#include "swarm/engine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/allocator.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/agent_identity.hpp"
#include "memory/skills.hpp"
#include "memory/store_connections.hpp"
#include "p2p/behaviour.hpp"
#include "shards/expert_stubs.hpp"
#include "shards/vip_credential.hpp"
#include "shards/weights.hpp"
#include "swarm/engine_impl.hpp"
#include "swarm/ledger.hpp"
#include "swarm/wire.hpp"

namespace zevo::swarm {

// ---- cells ----

bool NodeCells::set_peer_id(std::string peer_id) {
    std::lock_guard lock(mutex_);
    // The first id wins. Engines that share the process cells each generate their own identity, so
    // after a second start these cells still name the first one.
    if (peer_id_) return false;
    peer_id_ = std::move(peer_id);
    return true;
}

std::optional<std::string> NodeCells::peer_id() const {
    std::lock_guard lock(mutex_);
    return peer_id_;
}

void NodeCells::add_listen_address(const std::string& address) {
    std::lock_guard lock(mutex_);
    // Duplicates are found by exact text, so two spellings of one address would both be kept. The
    // order of arrival is preserved.
    if (std::find(listen_addresses_.begin(), listen_addresses_.end(), address) == listen_addresses_.end())
        listen_addresses_.push_back(address);
}

// Removing an address that is not listed does nothing. The text must equal the one that was added;
// both event handlers get it from the address's own to_string().
void NodeCells::remove_listen_address(const std::string& address) {
    std::lock_guard lock(mutex_);
    std::erase(listen_addresses_, address);
}

// Returns a copy made under the lock, so callers can walk it while the engine adds or removes
// addresses.
std::vector<std::string> NodeCells::listen_addresses() const {
    std::lock_guard lock(mutex_);
    return listen_addresses_;
}

void NodeCells::add_joined_topic(const std::string& topic) {
    std::lock_guard lock(mutex_);
    if (std::find(joined_topics_.begin(), joined_topics_.end(), topic) == joined_topics_.end())
        joined_topics_.push_back(topic);
}

std::vector<std::string> NodeCells::joined_topics() const {
    std::lock_guard lock(mutex_);
    return joined_topics_;
}

// Built on first use, which the language makes thread-safe, so it can be reached during start-up
// regardless of the order in which other statics are set up.
NodeCells& process_cells() {
    static NodeCells cells;
    return cells;
}

namespace {
// Gives the static cells the same shared_ptr type as cells owned by a single engine. The deleter
// must stay empty, because deleting a static object would be undefined behaviour.
std::shared_ptr<NodeCells> process_cells_handle() {
    // Not owned: the process cells live for the whole run.
    return std::shared_ptr<NodeCells>(&process_cells(), [](NodeCells*) {});
}
}  // namespace

// Reads the process cells only. It is empty until an engine using them has started, and an engine
// given its own cells does not show up here.
std::optional<std::string> local_peer_id() { return process_cells().peer_id(); }
std::vector<std::string> get_listen_addresses() { return process_cells().listen_addresses(); }
std::vector<std::string> get_joined_topics() { return process_cells().joined_topics(); }

// The key is plain text as bytes: model "deepseek-v4" with shard 7 gives
// "zevo-shard/deepseek-v4/7". Nodes find each other's shards by this exact form, so changing it
// hides the records from nodes that use the old one.
Bytes shard_record_key(std::string_view model, std::uint32_t shard_id) {
    std::string text = "zevo-shard/" + std::string(model) + "/" + std::to_string(shard_id);
    return Bytes(text.begin(), text.end());
}

// ---- seams ----

namespace {
// One mutex guards both slots below; they may only be touched while it is held.
std::mutex& seam_mutex() {
    static std::mutex m;
    return m;
}
SandboxRunner& sandbox_slot() {
    static SandboxRunner r;
    return r;
}
IpfsBootstrap& ipfs_slot() {
    static IpfsBootstrap b;
    return b;
}
}  // namespace

void set_sandbox_runner(SandboxRunner runner) {
    std::lock_guard lock(seam_mutex());
    sandbox_slot() = std::move(runner);
}

// Hands out a copy, so the runner itself executes after the lock is released and a long run does
// not block the setters.
SandboxRunner sandbox_runner() {
    std::lock_guard lock(seam_mutex());
    if (sandbox_slot()) return sandbox_slot();
    return [](const std::string&, std::chrono::milliseconds) -> std::optional<SandboxFailure> {
        return SandboxFailure{SandboxStage::Linker, "no WebAssembly sandbox is installed"};
    };
}

void set_ipfs_bootstrap(IpfsBootstrap bootstrap) {
    std::lock_guard lock(seam_mutex());
    ipfs_slot() = std::move(bootstrap);
}

// May be empty when nothing was installed, so the caller has to test it before calling.
IpfsBootstrap ipfs_bootstrap() {
    std::lock_guard lock(seam_mutex());
    return ipfs_slot();
}

// WebAssembly text whose _start holds only comments, so running it computes nothing. The id is a
// number, so it cannot end the comment line it is written into.
std::string inbound_expert_module(std::uint16_t expert_id) {
    return "(module\n  (func (export \"_start\")\n    ;; Simulated Expert weight multiplication\n    ;; Expert #" +
           std::to_string(expert_id) + " performing float vector processing\n  )\n)\n";
}

std::string standalone_expert_module(std::uint16_t expert_id) {
    return "(module\n  (func (export \"_start\")\n    ;; Simulated Local Expert weight multiplication\n    ;; Expert #" +
           std::to_string(expert_id) + " performing local float vector processing\n  )\n)\n";
}

// ---- settings ----

EngineContext EngineContext::from_env() {
    EngineContext c;
    c.cells = process_cells_handle();
    // An empty variable counts as unset here and in the next two lines, leaving the context's own
    // default in place.
    if (auto v = env::get("ZEVO_SWARM_LISTEN"); v && !v->empty()) c.listen_address = *v;
    if (auto v = env::get("ZEVO_SWARM_MDNS_GROUP"); v && !v->empty()) c.mdns_group = *v;
    if (auto v = env::get("ZEVO_SWARM_MDNS_INTERFACE"); v && !v->empty()) c.mdns_interface = *v;
    if (auto v = env::get("ZEVO_SWARM_MDNS_PORT")) {
        char* end = nullptr;
        unsigned long port = std::strtoul(v->c_str(), &end, 10);
        // The whole text must be a number from 1 to 65535. "5353x" stops at the x and is refused;
        // an empty value parses as 0 and is refused as well. In both cases the default port stays
        // and a warning is logged.
        if (end && *end == '\0' && port > 0 && port < 65536) c.mdns_port = static_cast<std::uint16_t>(port);
        else log::warn("[Swarm Engine] ZEVO_SWARM_MDNS_PORT is not a port number: " + *v + "; using 5353");
    }
    return c;
}

namespace {

// Fills only what is still empty, so whatever the caller supplied is kept. After this the engine
// can call every hook set here without testing it first.
void fill_defaults(EngineContext& c) {
    // Private cells, not the process-wide ones: an engine built from a hand-made context does not
    // change what local_peer_id() and its siblings report.
    if (!c.cells) c.cells = std::make_shared<NodeCells>();
    if (!c.is_vip) c.is_vip = [] { return shards::is_local_vip(); };
    if (c.weights_dir.empty()) c.weights_dir = shards::weights_dir();
    if (!c.clock) c.clock = [] { return Clock::now(); };
    // A zero or negative interval would make each tick due again at once and keep the loop
    // spinning.
    if (c.tick_interval.count() <= 0) c.tick_interval = std::chrono::seconds(10);
    // Looks the runner up at each call, so one installed after the engine was built is still used.
    if (!c.sandbox) c.sandbox = [](const std::string& m, std::chrono::milliseconds l) { return sandbox_runner()(m, l); };
    if (!c.agent_name) c.agent_name = [] { return core::get_agent_name(); };
    if (!c.bundle_signer) c.bundle_signer = [] { return crypto::SignerIdentity::generate(); };
    if (!c.admit_bundle_key) c.admit_bundle_key = [](const auto& key) { return shards::bundle_key_admitted(key); };
    if (!c.verify_bundle) c.verify_bundle = [](const auto& bundle, const auto& key) { return shards::verify(bundle, key); };
    if (!c.store_remote_skill)
        c.store_remote_skill = [](const memory::SharedSkill& s, bool established) {
            return memory::shared_memory_store_remote_skill(s, established);
        };
}

// Why a file cannot be read, or nothing when it can. A folder opens like a
// file, so it is named here rather than read as empty.
std::optional<std::string> unreadable_file(const fs::path& path) {
    std::error_code ec;
    // An error from this check is ignored on purpose: a missing path is not a directory, and the
    // read below then supplies the reason.
    if (fs::is_directory(path, ec)) return path.string() + ": " + base::os_error_text(EISDIR);
    auto content = base::read_file(path);
    if (!content) return content.error();
    return std::nullopt;
}

}  // namespace

// Maps failure texts to short names by searching for fragments of them. It depends on the wording
// of the publish errors: if a text changes there, it falls through and is returned whole.
std::string publish_error_name(const std::string& error) {
    if (error.find("no peers to publish to") != std::string::npos) return "InsufficientPeers";
    if (error.find("duplicate message") != std::string::npos) return "Duplicate";
    if (error.find("outbound queues of all peers are full") != std::string::npos) return "AllQueuesFull";
    if (error.find("gossipsub: message of") != std::string::npos) return "MessageTooLarge";
    return error;
}

std::vector<std::string> weight_files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // Looks at the top level only. With the error code given, a folder that is missing or cannot
    // be opened yields no entries, so the result is empty instead of an exception.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::error_code fec;
        // The symlink test is needed separately because is_regular_file follows links and would
        // accept a link to a file.
        if (!e.is_regular_file(fec) || e.is_symlink(fec)) continue;
        std::string name = e.path().filename().string();
        // The match is case-sensitive and may sit anywhere in the name: "model.gguf" counts,
        // "MODEL.GGUF" does not.
        if (name.find("expert") != std::string::npos || name.find("safetensors") != std::string::npos ||
            name.find("gguf") != std::string::npos)
            out.push_back(std::move(name));
        if (out.size() >= 100'000) break;
    }
    return out;
}

void answer(const Reply& reply, Result<json> value) {
    // Commands without an answer may come without a slot, so handlers can call this in either
    // case.
    if (!reply) return;
    try {
        reply->set_value(std::move(value));
    } catch (const std::future_error&) {
        // Already answered: never twice.
    }
}

// ---- the engine ----

Status ZevoSwarmEngine::Impl::start() {
    // Shard answers are blocks of up to 10 MiB made and freed on any thread.
    base::fix_allocator_thresholds();
    // 1. A new identity every start.
    p2p::Keypair key = p2p::Keypair::generate();
    // 2. Name resolution for /dns addresses.
    if (auto why = unreadable_file(ctx.resolver_config)) {
        // Not fatal: the node still starts and can use numeric addresses.
        resolver_ok = false;
        log::warn("[Swarm Engine] resolver configuration cannot be read (" + *why +
                  "); /dns addresses will not be dialled");
    }
    // 3.-4. The behaviour and its host.
    p2p::ZevoBehaviourConfig config;
    config.host.key = key;
    config.mdns.group = ctx.mdns_group;
    config.mdns.port = ctx.mdns_port;
    config.mdns.interface = ctx.mdns_interface;
    config.autonat.allow_loopback = ctx.autonat_admit_loopback;
    auto created = p2p::ZevoBehaviour::create(std::move(config));
    if (!created) return Status::fail(created.error());
    // Shared ownership lets tasks posted to the network side keep the node alive after the loop
    // has dropped its own pointer.
    behaviour = std::shared_ptr<p2p::ZevoBehaviour>(std::move(*created));
    // A full ledger evicts the nodes connected to this one last.
    // (It holds no copy of the network node, which goes with the loop.)
    hub.set_direct_nodes([this] {
        std::set<std::string> ids;
        // The hub keeps this callback after run() has reset the pointer, so the test is needed;
        // the answer is then an empty set.
        if (behaviour)
            for (const auto& p : behaviour->connected_peers_snapshot()) ids.insert(p.to_string());
        return ids;
    });
    // 5.
    peer_id = behaviour->local_peer_id().to_string();
    ctx.cells->set_peer_id(peer_id);
    log_to_ui("🟢 ZEVO Node Init: " + peer_id);
    // 6. Topics.
    auto join = [&](std::string_view topic) -> Status {
        // A topic goes into the cells only once the subscription succeeded, so joined_topics()
        // does not list failed ones. Any failure ends the start.
        auto r = behaviour->subscribe(std::string(topic));
        if (!r) return Status::fail("subscribe " + std::string(topic) + ": " + r.error());
        ctx.cells->add_joined_topic(std::string(topic));
        return Status::success();
    };
    if (auto st = join(TOPIC_INFERENCE); !st) return st;
    if (auto st = join(TOPIC_HEARTBEATS); !st) return st;
    // Asked once per start. A change in the hardware answer takes effect only when the engine
    // starts again.
    is_vip = ctx.is_vip();
    if (is_vip) {
        if (auto st = join(TOPIC_VIP_MULTIMODAL); !st) return st;
        log_to_ui("👑 VIP donanım algılandı — zevo-vip-multimodal topic'e subscribe olundu.");
    }
    if (auto st = join(TOPIC_FEDERATED_KNOWLEDGE); !st) return st;
    log_to_ui("📚 zevo-federated-knowledge topic'e subscribe olundu.");
    if (auto st = join(TOPIC_AGENT_PROMPTS); !st) return st;
    log_to_ui("💌 zevo-agent-prompts topic'e subscribe olundu.");
    // 7. Listening.
    auto addr = p2p::Multiaddr::parse(ctx.listen_address);
    if (!addr) return Status::fail("listen address " + ctx.listen_address + ": " + addr.error());
    // Listening comes last, so a peer that connects finds the topic subscriptions already in
    // place.
    if (auto l = behaviour->listen(*addr); !l)
        return Status::fail("listen on " + ctx.listen_address + ": " + l.error());
    return Status::success();
}

Status ZevoSwarmEngine::Impl::run() {
    if (auto st = start(); !st) {
        // A failed start cleans up as a normal end does, so that senders learn the engine is gone
        // and do not queue work nobody will take.
        commands.close();
        behaviour.reset();
        return st;
    }
    // The callbacks hold their own copy of the waker, so they do not depend on this object when
    // they fire from another thread.
    auto w = waker;
    behaviour->set_event_waker([w] { w->wake(); });
    commands.set_on_item([w] { w->wake(); });
    // 8. The first tick completes at once.
    Clock::time_point next_tick = Clock::now();
    tick_counter = 0;
    while (!stopping.load()) {
        bool commands_open = !commands.senders_gone();
        // A random starting point keeps one busy source from starving the others. With first = 2
        // the order is command, tick, event. Only one item is handled per round, so the stop flag
        // is checked between items.
        const int first = static_cast<int>(rng() % 3);
        bool handled = false;
        for (int i = 0; i < 3 && !handled; ++i) {
            switch ((first + i) % 3) {
                case 0:
                    if (Clock::now() >= next_tick) {
                        // Keeps the rhythm but drops missed ticks. With a 10 s interval, a tick
                        // due at 100 and handled at 103 sets the next to 110; handled at 125 it
                        // sets 125, so one more follows at once instead of one for each tick
                        // missed.
                        next_tick = std::max(next_tick + ctx.tick_interval, Clock::now());
                        on_tick();
                        handled = true;
                    }
                    break;
                case 1:
                    if (auto e = behaviour->try_next_event()) {
                        on_event(std::move(*e));
                        handled = true;
                    }
                    break;
                case 2:
                    // Once all senders are gone, ticks and events carry on; the loop ends only
                    // through the stop flag.
                    if (!commands_open) break;
                    if (auto cmd = commands.try_recv()) {
                        on_command(std::move(*cmd));
                        handled = true;
                    }
                    break;
            }
        }
        // Sleeps only when all three sources had nothing. A network event, a queued command or
        // stop() ends the wait early, otherwise the next tick does.
        if (!handled) waker->wait_until(next_tick);
    }
    commands.close();
    // The waker is removed before the pointer is dropped, because running tasks may keep the node
    // alive beyond this point.
    behaviour->set_event_waker(nullptr);
    behaviour.reset();  // the network node goes with the loop (tasks still running keep their copy)
    return Status::success();
}

void ZevoSwarmEngine::Impl::on_tick() {
    hub.run_failover_sweep(std::chrono::seconds(5), std::chrono::seconds(30));
    expire_pending();
    report_dropped_runs();
    release_memory_after_burst();
    // Two is added per tick and four is the threshold, so every second tick announces. With a 10 s
    // interval the first announcement comes about 10 s after the start, then one every 20 s.
    tick_counter += 2;
    if (tick_counter < 4) return;
    tick_counter = 0;
    announce();
}

void ZevoSwarmEngine::Impl::release_memory_after_burst() {
    const auto now = Clock::now();
    // Reads the count and sets it to zero in one step, so each tick sees only the messages since
    // the one before.
    const std::size_t messages = std::exchange(gossip_since_tick, 0);
    const std::uint64_t opened = behaviour->host().resources().connections_opened();
    // The host reports a running total, so the last total is subtracted: 150 now against 120
    // before means 30 new connections.
    const std::uint64_t connections = opened - std::exchange(connections_at_tick, opened);
    if (messages >= kGossipBurstPerTick || connections >= kConnectionBurstPerTick) {
        last_busy_tick = now;
        // Nothing is released while a burst is still going on; the time noted above starts the
        // quiet period afresh.
        return;
    }
    // Without a burst there is nothing to give back. After one, each quiet tick releases memory
    // until the window has passed.
    if (!last_busy_tick || now - *last_busy_tick > kReleaseAfterBurst) return;
    // Runs on a blocking worker, so the engine loop does not wait for it.
    base::shared_runtime().spawn_blocking([] { memory::release_idle_store_memory(); });
}

void ZevoSwarmEngine::Impl::expire_pending() {
    const auto now = Clock::now();
    for (auto it = lookups.begin(); it != lookups.end();) {
        if (now < it->second.deadline) {
            ++it;
            continue;
        }
        // An expired lookup is still a success: it answers with the providers found so far,
        // possibly none. Later events for the same query find no entry and are ignored.
        answer(it->second.reply, json(std::vector<std::string>(it->second.providers.begin(),
                                                               it->second.providers.end())));
        it = lookups.erase(it);
    }
    for (auto it = fetches.begin(); it != fetches.end();) {
        if (now < it->second.deadline) {
            ++it;
            continue;
        }
        // Unlike a lookup, a fetch has no useful partial result, so running out of time is a
        // failure.
        answer(it->second.reply, Result<json>::fail("shard fetch failed: timed out"));
        it = fetches.erase(it);
    }
}

void ZevoSwarmEngine::Impl::report_dropped_runs() {
    const auto now = Clock::now();
    // Checked on ticks only, so a period can run somewhat over a minute. The counts gather until
    // then.
    if (now - dropped_reported_at < std::chrono::minutes(1)) return;
    if (inbound_runs_dropped > 0)
        log::info("[Swarm Engine] " + std::to_string(inbound_runs_dropped) +
                  " inbound expert runs dropped in the last minute (at most one a second)");
    if (drops.total() > 0)
        log::warn("[Swarm Engine] gossip dropped over quota in the last minute: skills " +
                  std::to_string(drops.skills_source) + " (source budget " + std::to_string(kRelaySkillsPerMinute) +
                  "/min, new authors " + std::to_string(kRelayNewAuthorsPerMinute) + "/min), " +
                  std::to_string(drops.skills_node) + " (node budget " + std::to_string(kNodeSkillsPerMinute) +
                  "/min, new authors " + std::to_string(kNodeNewAuthorsPerMinute) + "/min), " +
                  std::to_string(drops.author_hour) + " (author over " + std::to_string(kMaxRemoteSkillsPerAuthorHour) +
                  "/h); new nodes " + std::to_string(drops.nodes_source) + " (source budget " +
                  std::to_string(kRelayNewNodesPerMinute) + "/min), " + std::to_string(drops.nodes_node) +
                  " (node budget " + std::to_string(kNodeNewNodesPerMinute) + "/min)");
    inbound_runs_dropped = 0;
    drops = {};
    // Moves forward even when nothing was logged, so each report covers only its own period.
    dropped_reported_at = now;
}

void ZevoSwarmEngine::Impl::announce() {
    std::vector<std::uint32_t> shard_ids;
    std::set<Bytes> wanted;
    std::set<std::uint32_t> seen_ids;
    for (const auto& name : weight_files(ctx.weights_dir)) {
        // The heartbeat carries the ids of this one model. Several files can belong to the same
        // shard, and seen_ids keeps its id from being listed twice.
        if (auto id = shards::parse_shard_id_for("deepseek-v4", name); id && seen_ids.insert(*id).second)
            shard_ids.push_back(*id);
        // Each name is tried against every known model, since the provider records cover them all,
        // not just the one in the heartbeat.
        for (const auto& spec : shards::MODEL_SPECS) {
            auto id = shards::parse_shard_id_for(spec.model, name);
            if (!id) continue;
            Bytes key = shard_record_key(spec.model, *id);
            // The insert must come first. If the provided test short-circuited it, a key already
            // announced would be missing from wanted and the cleanup below would withdraw it.
            if (!wanted.insert(key).second || provided.count(key)) continue;
            auto started = behaviour->start_providing(key);
            if (started) {
                // Recorded only on success, so a key that failed is tried again at the next
                // announcement.
                provided.insert(key);
            } else if (provided.size() >= behaviour->kademlia().config().max_provided_keys) {
                // The flag limits this warning to one per engine; otherwise it would repeat for
                // each surplus key at every announcement.
                if (!provide_cap_warned)
                    log::warn("[Swarm Engine] more shard records than the " +
                              std::to_string(behaviour->kademlia().config().max_provided_keys) +
                              " this node provides; the rest are not announced");
                provide_cap_warned = true;
            } else {
                log::warn("[Swarm Engine] start_providing başarısız (" + std::string(spec.model) + " shard " +
                          std::to_string(*id) + "): " + started.error());
            }
        }
    }
    // Files that went away: stop announcing them.
    for (auto it = provided.begin(); it != provided.end();) {
        // If the weights folder is empty or cannot be opened, wanted is empty and every record is
        // withdrawn.
        if (wanted.count(*it)) {
            ++it;
            continue;
        }
        auto b = behaviour;
        // The task runs later on the host, so it takes copies: the pointer keeps the node alive,
        // and the key must outlast the set entry erased on the next line.
        b->host().post([b, key = *it] { b->kademlia().stop_providing(key); });
        it = provided.erase(it);
    }
    SwarmHeartbeatPayload beat{peer_id, std::string(kHeartbeatGpuModel), kHeartbeatGpuVramGb, shard_ids};
    std::string text = write_json(beat);
    auto sent = behaviour->publish(std::string(TOPIC_HEARTBEATS), Bytes(text.begin(), text.end()));
    // Only logged, with no retry here; the next announcement sends a fresh heartbeat.
    if (!sent) log::warn("[Swarm Engine] Heartbeat yayını başarısız: " + publish_error_name(sent.error()));
}

void ZevoSwarmEngine::Impl::on_event(p2p::ZevoBehaviourEvent event) {
    // Every event type needs a branch: std::visit does not compile if one is missing. A type that
    // needs no action gets an empty one, as Identify does.
    std::visit(Overloaded{
                   [&](p2p::KadEvent& e) { on_kad(e); },
                   [&](p2p::MdnsEvent& e) { on_mdns(e); },
                   [&](p2p::GossipEvent& e) { on_gossip(e); },
                   [&](p2p::IdentifyEvent&) {},
                   [&](p2p::RelayClientEvent& e) { log_to_ui("🔗 Relay client event: " + p2p::describe(e)); },
                   [&](p2p::DcutrEvent& e) {
                       std::visit(Overloaded{
                                      [&](p2p::DcutrSucceeded& s) {
                                          log_to_ui("🕳️ DCUtR hole-punch başarılı — peer: " + s.peer.to_string());
                                      },
                                      [&](p2p::DcutrFailed& f) {
                                          log_to_ui("⚠️ DCUtR hole-punch başarısız (" + shown_peer_text(f.error) +
                                                    ") — relay üzerinden devam.");
                                      },
                                  },
                                  e);
                   },
                   [&](p2p::AutonatEvent& e) { on_nat(e); },
                   [&](p2p::RequestResponseEvent& e) { on_request_response(e); },
                   [&](p2p::NewListenAddress& e) {
                       // The same text goes to the log and into the cells, where expiry later
                       // looks it up to remove it.
                       std::string a = e.address.to_string();
                       log_to_ui("📡 Düğüm dinlemede: " + a);
                       ctx.cells->add_listen_address(a);
                   },
                   [&](p2p::ExpiredListenAddress& e) {
                       // A relay circuit whose reservation ended: no longer offered to anyone.
                       std::string a = e.address.to_string();
                       log::info("[Swarm Engine] listen address expired: " + a);
                       ctx.cells->remove_listen_address(a);
                   },
                   [&](p2p::ConnectionEstablished& e) { log_to_ui("🤝 Bağlantı kuruldu: " + e.peer.to_string()); },
                   [&](p2p::ConnectionClosed& e) { log_to_ui("🔌 Bağlantı koptu: " + e.peer.to_string()); },
               },
               event);
}

void ZevoSwarmEngine::Impl::on_nat(const p2p::AutonatEvent& e) {
    std::string now;
    switch (e.new_status) {
        case p2p::NatStatus::Public:
            // A public status can arrive without an address, which is then shown as "?".
            now = "🌐 NAT: Public — " + (e.public_address ? e.public_address->to_string() : std::string("?"));
            break;
        case p2p::NatStatus::Private: now = "🔒 NAT: Private (relay/DCUtR aktif)"; break;
        case p2p::NatStatus::Unknown: now = "❓ NAT: Bilinmiyor (probe devam ediyor)"; break;
    }
    log_to_ui("[AutoNAT] " + now + " (eski: " + std::string(p2p::nat_status_name(e.old_status)) + ")");
}

void ZevoSwarmEngine::Impl::on_kad(const p2p::KadEvent& e) {
    switch (e.kind) {
        case p2p::KadEvent::Kind::RoutingUpdated:
            log_to_ui("🗂️ Kademlia Yönlendirme Güncellendi: " + e.peer.to_string());
            return;
        case p2p::KadEvent::Kind::ProvidersFound: {
            auto it = lookups.find(e.query);
            // The query may have expired already or may not be a client's lookup, so an unknown id
            // is ignored.
            if (it == lookups.end()) return;
            for (const auto& p : e.providers) {
                // Tested before each insert, so the set cannot grow past the limit however many
                // providers the network reports. As a set it also merges peers reported more than
                // once.
                if (it->second.providers.size() >= kMaxProvidersPerLookup) break;
                it->second.providers.insert(p.peer.to_string());
            }
            return;
        }
        case p2p::KadEvent::Kind::QueryFinished: {
            // Other kinds of query finish here too, and no reply slot in lookups waits for them.
            if (e.query_kind != p2p::KadQueryKind::GetProviders) return;
            auto it = lookups.find(e.query);
            if (it == lookups.end()) return;
            // The final event can name providers too, so they are merged under the same limit
            // before answering.
            for (const auto& p : e.providers) {
                if (it->second.providers.size() >= kMaxProvidersPerLookup) break;
                it->second.providers.insert(p.peer.to_string());
            }
            answer(it->second.reply,
                   json(std::vector<std::string>(it->second.providers.begin(), it->second.providers.end())));
            // Erased only after the answer, which still reads the entry through the iterator.
            lookups.erase(it);
            return;
        }
    }
}

void ZevoSwarmEngine::Impl::on_mdns(const p2p::MdnsEvent& e) {
    std::visit(Overloaded{
                   [&](const p2p::MdnsDiscovered& d) {
                       for (const auto& [peer, addr] : d.peers) {
                           log_to_ui("✨ Yerel Akran Keşfedildi: " + peer.to_string() + " (" +
                                     shown_peer_text(addr.to_string()) + ")");
                           // Hands the address to the network behaviour, which can then use it for
                           // this peer; the expiry branch takes back exactly the same pair.
                           behaviour->add_peer_address(peer, addr);
                       }
                   },
                   [&](const p2p::MdnsExpired& x) {
                       for (const auto& [peer, addr] : x.peers) {
                           log_to_ui("⏳ Akran Süresi Doldu: " + peer.to_string() + " (" +
                                     shown_peer_text(addr.to_string()) + ")");
                           behaviour->remove_peer_address(peer, addr);
                       }
                   },
               },
               e);
}

// Takes its settings from the environment, and with them the process-wide cells.
ZevoSwarmEngine::ZevoSwarmEngine(SwarmReceiver commands, UiLogSender ui_log, SwarmSender self_tx)
    : ZevoSwarmEngine(std::move(commands), std::move(ui_log), std::move(self_tx), EngineContext::from_env()) {}

ZevoSwarmEngine::ZevoSwarmEngine(SwarmReceiver commands, UiLogSender ui_log, SwarmSender self_tx,
                                 EngineContext context) {
    // Must come before Impl is built, because the context is moved into it.
    fill_defaults(context);
    impl_ = std::make_unique<Impl>(std::move(commands), std::move(ui_log), std::move(self_tx), std::move(context));
}

// Defined here, where Impl is a complete type, as the unique_ptr needs in order to delete it.
ZevoSwarmEngine::~ZevoSwarmEngine() = default;

// Blocks the calling thread until stop() is called, or returns the error at once if the start
// fails.
Status ZevoSwarmEngine::run() { return impl_->run(); }

void ZevoSwarmEngine::stop() {
    // The flag is set before the wake. The other way round, the loop could wake, see it still
    // unset and sleep until the next tick. A stop before run() is kept: the start is still carried
    // out, then the loop ends without a round.
    impl_->stopping.store(true);
    impl_->waker->wake();
}

void ZevoSwarmEngine::log_to_ui(const std::string& line) { impl_->log_to_ui(line); }

}  // namespace zevo::swarm
