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
#include "p2p/behaviour.hpp"
#include "shards/expert_stubs.hpp"
#include "shards/vip_credential.hpp"
#include "shards/weights.hpp"
#include "swarm/ledger.hpp"
#include "swarm/wire.hpp"

namespace zevo::swarm {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---- cells ----

bool NodeCells::set_peer_id(std::string peer_id) {
    std::lock_guard lock(mutex_);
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
    if (std::find(listen_addresses_.begin(), listen_addresses_.end(), address) == listen_addresses_.end())
        listen_addresses_.push_back(address);
}

void NodeCells::remove_listen_address(const std::string& address) {
    std::lock_guard lock(mutex_);
    std::erase(listen_addresses_, address);
}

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

NodeCells& process_cells() {
    static NodeCells cells;
    return cells;
}

namespace {
std::shared_ptr<NodeCells> process_cells_handle() {
    // Not owned: the process cells live for the whole run.
    return std::shared_ptr<NodeCells>(&process_cells(), [](NodeCells*) {});
}
}  // namespace

std::optional<std::string> local_peer_id() { return process_cells().peer_id(); }
std::vector<std::string> get_listen_addresses() { return process_cells().listen_addresses(); }
std::vector<std::string> get_joined_topics() { return process_cells().joined_topics(); }

Bytes shard_record_key(std::string_view model, std::uint32_t shard_id) {
    std::string text = "zevo-shard/" + std::string(model) + "/" + std::to_string(shard_id);
    return Bytes(text.begin(), text.end());
}

// ---- seams ----

namespace {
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

namespace {
IpfsBootstrap ipfs_bootstrap() {
    std::lock_guard lock(seam_mutex());
    return ipfs_slot();
}
}  // namespace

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
    if (auto v = env::get("ZEVO_SWARM_LISTEN"); v && !v->empty()) c.listen_address = *v;
    if (auto v = env::get("ZEVO_SWARM_MDNS_GROUP"); v && !v->empty()) c.mdns_group = *v;
    if (auto v = env::get("ZEVO_SWARM_MDNS_INTERFACE"); v && !v->empty()) c.mdns_interface = *v;
    if (auto v = env::get("ZEVO_SWARM_MDNS_PORT")) {
        char* end = nullptr;
        unsigned long port = std::strtoul(v->c_str(), &end, 10);
        if (end && *end == '\0' && port > 0 && port < 65536) c.mdns_port = static_cast<std::uint16_t>(port);
        else log::warn("[Swarm Engine] ZEVO_SWARM_MDNS_PORT is not a port number: " + *v + "; using 5353");
    }
    return c;
}

namespace {

void fill_defaults(EngineContext& c) {
    if (!c.cells) c.cells = std::make_shared<NodeCells>();
    if (!c.is_vip) c.is_vip = [] { return shards::is_local_vip(); };
    if (c.weights_dir.empty()) c.weights_dir = shards::weights_dir();
    if (!c.clock) c.clock = [] { return Clock::now(); };
    if (c.tick_interval.count() <= 0) c.tick_interval = std::chrono::seconds(10);
    if (!c.sandbox) c.sandbox = [](const std::string& m, std::chrono::milliseconds l) { return sandbox_runner()(m, l); };
    if (!c.agent_name) c.agent_name = [] { return core::get_agent_name(); };
    if (!c.bundle_signer) c.bundle_signer = [] { return crypto::SignerIdentity::generate(); };
    if (!c.admit_bundle_key) c.admit_bundle_key = [](const auto& key) { return shards::bundle_key_admitted(key); };
    if (!c.store_remote_skill)
        c.store_remote_skill = [](const memory::SharedSkill& s) { return memory::shared_memory_store_remote_skill(s); };
}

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
std::string publish_error_name(const std::string& error) {
    if (error.find("no peers to publish to") != std::string::npos) return "InsufficientPeers";
    if (error.find("duplicate message") != std::string::npos) return "Duplicate";
    if (error.find("outbound queues of all peers are full") != std::string::npos) return "AllQueuesFull";
    if (error.find("gossipsub: message of") != std::string::npos) return "MessageTooLarge";
    return error;
}

// The weight files of a folder (names holding "expert", "safetensors" or
// "gguf"; regular files only), in listing order.
std::vector<std::string> weight_files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::error_code fec;
        if (!e.is_regular_file(fec) || e.is_symlink(fec)) continue;
        std::string name = e.path().filename().string();
        if (name.find("expert") != std::string::npos || name.find("safetensors") != std::string::npos ||
            name.find("gguf") != std::string::npos)
            out.push_back(std::move(name));
        if (out.size() >= 100'000) break;
    }
    return out;
}

std::string bracketed(const std::vector<std::uint32_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size() && i < kMaxUiShardIds; ++i) {
        if (i) out += ", ";
        out += std::to_string(ids[i]);
    }
    if (ids.size() > kMaxUiShardIds) out += ", … (" + std::to_string(ids.size()) + " ids)";
    return out + "]";
}

bool safe_model_name(std::string_view model) {
    if (model.empty() || model.size() > 128) return false;
    if (model.find('/') != std::string_view::npos || model.find('\\') != std::string_view::npos ||
        model.find("..") != std::string_view::npos)
        return false;
    for (unsigned char c : model)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

using Reply = std::shared_ptr<std::promise<Result<json>>>;

void answer(const Reply& reply, Result<json> value) {
    if (!reply) return;
    try {
        reply->set_value(std::move(value));
    } catch (const std::future_error&) {
        // Already answered: never twice.
    }
}

// Why a file cannot be read, or nothing when it can. A folder opens like a
// file, so it is named here rather than read as empty.
std::optional<std::string> unreadable_file(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return path.string() + ": " + base::os_error_text(EISDIR);
    auto content = base::read_file(path);
    if (!content) return content.error();
    return std::nullopt;
}

json u32_list(const std::vector<std::uint32_t>& ids) {
    json a = json::array();
    for (auto id : ids) a.push_back(id);
    return a;
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// ---- the engine ----

struct ZevoSwarmEngine::Impl {
    Impl(SwarmReceiver rx, UiLogSender ui, SwarmSender self, EngineContext c)
        : commands(std::move(rx)), ui_log(std::move(ui)), command_tx(std::move(self)), ctx(std::move(c)),
          signer(std::make_unique<crypto::SignerIdentity>(ctx.bundle_signer())), hub(ctx.clock) {}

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
    std::shared_ptr<std::atomic<std::size_t>> serving = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<std::atomic<bool>> inbound_run_busy = std::make_shared<std::atomic<bool>>(false);
    Clock::time_point last_inbound_run{};
    std::size_t inbound_runs_dropped = 0;
    Clock::time_point dropped_reported_at = Clock::now();

    struct AuthorWindow {
        Clock::time_point start;
        std::size_t count = 0;
    };
    std::unordered_map<std::string, AuthorWindow> skill_authors;

    void log_to_ui(const std::string& line) {
        log::info("[swarm] " + line);
        (void)ui_log.try_send(line);
    }

    // ---- start-up ----

    Status start() {
        // Shard answers are blocks of up to 10 MiB made and freed on any thread.
        base::fix_allocator_thresholds();
        // 1. A new identity every start.
        p2p::Keypair key = p2p::Keypair::generate();
        // 2. Name resolution for /dns addresses.
        if (auto why = unreadable_file(ctx.resolver_config)) {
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
        behaviour = std::shared_ptr<p2p::ZevoBehaviour>(std::move(*created));
        // 5.
        peer_id = behaviour->local_peer_id().to_string();
        ctx.cells->set_peer_id(peer_id);
        log_to_ui("🟢 ZEVO Node Init: " + peer_id);
        // 6. Topics.
        auto join = [&](std::string_view topic) -> Status {
            auto r = behaviour->subscribe(std::string(topic));
            if (!r) return Status::fail("subscribe " + std::string(topic) + ": " + r.error());
            ctx.cells->add_joined_topic(std::string(topic));
            return Status::success();
        };
        if (auto st = join(TOPIC_INFERENCE); !st) return st;
        if (auto st = join(TOPIC_HEARTBEATS); !st) return st;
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
        if (auto l = behaviour->listen(*addr); !l)
            return Status::fail("listen on " + ctx.listen_address + ": " + l.error());
        return Status::success();
    }

    // ---- the loop ----

    Status run() {
        if (auto st = start(); !st) {
            commands.close();
            behaviour.reset();
            return st;
        }
        auto w = waker;
        behaviour->set_event_waker([w] { w->wake(); });
        commands.set_on_item([w] { w->wake(); });
        // 8. The first tick completes at once.
        Clock::time_point next_tick = Clock::now();
        tick_counter = 0;
        while (!stopping.load()) {
            bool commands_open = !commands.senders_gone();
            const int first = static_cast<int>(rng() % 3);
            bool handled = false;
            for (int i = 0; i < 3 && !handled; ++i) {
                switch ((first + i) % 3) {
                    case 0:
                        if (Clock::now() >= next_tick) {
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
                        if (!commands_open) break;
                        if (auto cmd = commands.try_recv()) {
                            on_command(std::move(*cmd));
                            handled = true;
                        }
                        break;
                }
            }
            if (!handled) waker->wait_until(next_tick);
        }
        commands.close();
        behaviour->set_event_waker(nullptr);
        behaviour.reset();  // the network node goes with the loop (tasks still running keep their copy)
        return Status::success();
    }

    // ---- tick ----

    void on_tick() {
        hub.run_failover_sweep(std::chrono::seconds(5), std::chrono::seconds(30));
        expire_pending();
        report_dropped_runs();
        tick_counter += 2;
        if (tick_counter < 4) return;
        tick_counter = 0;
        announce();
    }

    void expire_pending() {
        const auto now = Clock::now();
        for (auto it = lookups.begin(); it != lookups.end();) {
            if (now < it->second.deadline) {
                ++it;
                continue;
            }
            answer(it->second.reply, json(std::vector<std::string>(it->second.providers.begin(),
                                                                   it->second.providers.end())));
            it = lookups.erase(it);
        }
        for (auto it = fetches.begin(); it != fetches.end();) {
            if (now < it->second.deadline) {
                ++it;
                continue;
            }
            answer(it->second.reply, Result<json>::fail("shard fetch failed: timed out"));
            it = fetches.erase(it);
        }
    }

    void report_dropped_runs() {
        const auto now = Clock::now();
        if (now - dropped_reported_at < std::chrono::minutes(1)) return;
        if (inbound_runs_dropped > 0)
            log::info("[Swarm Engine] " + std::to_string(inbound_runs_dropped) +
                      " inbound expert runs dropped in the last minute (at most one a second)");
        inbound_runs_dropped = 0;
        dropped_reported_at = now;
    }

    void announce() {
        std::vector<std::uint32_t> shard_ids;
        std::set<Bytes> wanted;
        std::set<std::uint32_t> seen_ids;
        for (const auto& name : weight_files(ctx.weights_dir)) {
            if (auto id = shards::parse_shard_id_for("deepseek-v4", name); id && seen_ids.insert(*id).second)
                shard_ids.push_back(*id);
            for (const auto& spec : shards::MODEL_SPECS) {
                auto id = shards::parse_shard_id_for(spec.model, name);
                if (!id) continue;
                Bytes key = shard_record_key(spec.model, *id);
                if (!wanted.insert(key).second || provided.count(key)) continue;
                auto started = behaviour->start_providing(key);
                if (started) {
                    provided.insert(key);
                } else if (provided.size() >= behaviour->kademlia().config().max_provided_keys) {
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
            if (wanted.count(*it)) {
                ++it;
                continue;
            }
            auto b = behaviour;
            b->host().post([b, key = *it] { b->kademlia().stop_providing(key); });
            it = provided.erase(it);
        }
        SwarmHeartbeatPayload beat{peer_id, std::string(kHeartbeatGpuModel), kHeartbeatGpuVramGb, shard_ids};
        std::string text = write_json(beat);
        auto sent = behaviour->publish(std::string(TOPIC_HEARTBEATS), Bytes(text.begin(), text.end()));
        if (!sent) log::warn("[Swarm Engine] Heartbeat yayını başarısız: " + publish_error_name(sent.error()));
    }

    // ---- events ----

    void on_event(p2p::ZevoBehaviourEvent event) {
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

    void on_nat(const p2p::AutonatEvent& e) {
        std::string now;
        switch (e.new_status) {
            case p2p::NatStatus::Public:
                now = "🌐 NAT: Public — " + (e.public_address ? e.public_address->to_string() : std::string("?"));
                break;
            case p2p::NatStatus::Private: now = "🔒 NAT: Private (relay/DCUtR aktif)"; break;
            case p2p::NatStatus::Unknown: now = "❓ NAT: Bilinmiyor (probe devam ediyor)"; break;
        }
        log_to_ui("[AutoNAT] " + now + " (eski: " + std::string(p2p::nat_status_name(e.old_status)) + ")");
    }

    void on_kad(const p2p::KadEvent& e) {
        switch (e.kind) {
            case p2p::KadEvent::Kind::RoutingUpdated:
                log_to_ui("🗂️ Kademlia Yönlendirme Güncellendi: " + e.peer.to_string());
                return;
            case p2p::KadEvent::Kind::ProvidersFound: {
                auto it = lookups.find(e.query);
                if (it == lookups.end()) return;
                for (const auto& p : e.providers) {
                    if (it->second.providers.size() >= kMaxProvidersPerLookup) break;
                    it->second.providers.insert(p.peer.to_string());
                }
                return;
            }
            case p2p::KadEvent::Kind::QueryFinished: {
                if (e.query_kind != p2p::KadQueryKind::GetProviders) return;
                auto it = lookups.find(e.query);
                if (it == lookups.end()) return;
                for (const auto& p : e.providers) {
                    if (it->second.providers.size() >= kMaxProvidersPerLookup) break;
                    it->second.providers.insert(p.peer.to_string());
                }
                answer(it->second.reply,
                       json(std::vector<std::string>(it->second.providers.begin(), it->second.providers.end())));
                lookups.erase(it);
                return;
            }
        }
    }

    void on_mdns(const p2p::MdnsEvent& e) {
        std::visit(Overloaded{
                       [&](const p2p::MdnsDiscovered& d) {
                           for (const auto& [peer, addr] : d.peers) {
                               log_to_ui("✨ Yerel Akran Keşfedildi: " + peer.to_string() + " (" +
                                         shown_peer_text(addr.to_string()) + ")");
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

    // ---- gossip ----

    void on_gossip(const p2p::GossipEvent& e) {
        if (e.kind != p2p::GossipEvent::Kind::Message) return;
        const p2p::GossipMessage& m = e.message;
        std::string_view data(reinterpret_cast<const char*>(m.data.data()), m.data.size());
        if (m.topic == TOPIC_FEDERATED_KNOWLEDGE) on_bundle(m, data);
        else if (m.topic == TOPIC_AGENT_PROMPTS) on_agent_prompt(data);
        else if (m.topic == TOPIC_VIP_MULTIMODAL) on_vip(m, data);
        else if (m.topic == TOPIC_HEARTBEATS) on_heartbeat(m, data);
        else if (m.topic == TOPIC_INFERENCE) on_inference(m, data);
    }

    void on_bundle(const p2p::GossipMessage& m, std::string_view data) {
        auto wire = read_federated_bundle(data);
        if (!wire) {
            log_to_ui("⚠️ [Federated] Wire deserialize hatası: " + shown_peer_text(wire.error()));
            return;
        }
        auto key_bytes = base::hex_decode_checked(wire->signer_pk_hex);
        if (!key_bytes) {
            log_to_ui("⚠️ [Federated] Pubkey hex decode hatası: " + shown_peer_text(key_bytes.error()));
            return;
        }
        auto key = crypto::SignerPublicKey::from_bytes(*key_bytes);
        if (!key) {
            log_to_ui("⚠️ [Federated] Signer pubkey parse hatası.");
            return;
        }
        const shards::SignedKnowledgeBundle& bundle = wire->bundle;
        if (auto bad = shards::verify(bundle, *key)) {
            log_to_ui("⛔ [Federated] Bundle doğrulama başarısız, mesaj düşürüldü: " + shown_peer_text(bad->display()));
            return;
        }
        log_to_ui("📚 [Federated] Doğrulandı: " + shown_peer_text(bundle.source_label) + " (hash: " +
                  shown_peer_text(bundle.content_hash_hex.substr(0, 12)) + "...)");
        auto skill = memory::shared_skill_from_json(bundle.payload_json);
        if (!skill) return;
        if (auto untrusted = ctx.admit_bundle_key(*key)) {
            log_to_ui("⛔ [Federated] Güvenilmeyen imzacı, skill saklanmadı: " + shown_peer_text(untrusted->display()));
            return;
        }
        const std::string author = m.source.to_string();
        if (!admit_skill_from(author)) {
            log::warn("[Swarm Engine] skill from " + author + " dropped: more than " +
                      std::to_string(kMaxRemoteSkillsPerAuthorHour) + " in an hour");
            return;
        }
        skill->source_agent = "swarm:" + author;
        if (auto st = ctx.store_remote_skill(*skill); st) log_to_ui("💾 [Federated] Skill ingest edildi: " + shown_peer_text(skill->name));
        else log_to_ui("⚠️ [Federated] Skill ingest hatası: " + shown_peer_text(st.error()));
    }

    bool admit_skill_from(const std::string& author) {
        const auto now = Clock::now();
        if (skill_authors.size() >= 4096 && !skill_authors.count(author)) {
            for (auto it = skill_authors.begin(); it != skill_authors.end();)
                it = now - it->second.start >= std::chrono::hours(1) ? skill_authors.erase(it) : std::next(it);
            if (skill_authors.size() >= 4096) return false;
        }
        auto& w = skill_authors[author];
        if (w.count == 0 || now - w.start >= std::chrono::hours(1)) {
            w.start = now;
            w.count = 0;
        }
        if (w.count >= kMaxRemoteSkillsPerAuthorHour) return false;
        ++w.count;
        return true;
    }

    void on_agent_prompt(std::string_view data) {
        auto p = read_agent_prompt(data);
        if (!p) {
            log_to_ui("⚠️ [AgentPrompt] Wire deserialize hatası: " + shown_peer_text(p.error()));
            return;
        }
        log_to_ui("💌 [AgentPrompt] " + shown_peer_text(p->from) + " → " + shown_peer_text(p->to) + " (conv: " +
                  shown_peer_text(p->conversation_id) + ", " + std::to_string(p->ciphertext_hex.size() / 2) + " byte)");
    }

    void on_vip(const p2p::GossipMessage& m, std::string_view data) {
        auto env = read_vip_envelope(data);
        if (!env) {
            log_to_ui("⚠️ [VIP-Multimodal] Mesaj zarfı çözülemedi: " + shown_peer_text(env.error()));
            return;
        }
        if (auto bad = shards::verify_credential_for_peer(env->credential, m.source.to_string())) {
            log_to_ui("⛔ [VIP-Multimodal] Geçersiz credential, mesaj düşürüldü: " + shown_peer_text(bad->display()));
            return;
        }
        log_to_ui("🎨 [VIP-Multimodal] Doğrulanmış istek (peer: " + shown_peer_text(env->credential.peer_id) +
                  ", gpu: " + shown_peer_text(env->credential.gpu_model) + ")");
    }

    void on_heartbeat(const p2p::GossipMessage& m, std::string_view data) {
        auto beat = read_heartbeat(data);
        if (!beat) return;
        // Only the signed author speaks for itself; a forwarder does not count as one.
        if (auto st = hub.record_heartbeat(m.source.to_string(), *beat); !st) {
            log::warn("[Swarm Engine] " + st.error());
            return;
        }
        log_to_ui("💓 [Swarm Heartbeat] Düğüm: " + shown_peer_text(beat->peer_id) + " | GPU: " + shown_peer_text(beat->gpu_model) +
                  " | VRAM: " + std::to_string(beat->gpu_vram_gb) + "GB | Shards: " + bracketed(beat->shard_ids));
    }

    void on_inference(const p2p::GossipMessage& m, std::string_view data) {
        log_to_ui("🧠 Alınan Blind-Inference Mesajı ID: " + base::hex_encode(m.id) +
                  " | Gönderen: " + m.propagation_source.to_string());
        auto payload = read_inference_payload(data);
        if (!payload) return;
        const auto now = Clock::now();
        if (now - last_inbound_run < std::chrono::seconds(1) || inbound_run_busy->load()) {
            ++inbound_runs_dropped;
            return;
        }
        last_inbound_run = now;
        const std::uint16_t expert = payload->expert_id;
        log_to_ui("⚡ [MoE Expert Engine] Active Expert: #" + std::to_string(expert) +
                  " | Vector Size: " + std::to_string(payload->prompt_vector.size()) +
                  " | Token Index: " + std::to_string(payload->token_index));
        log_to_ui("🔒 WASI İzole Sandbox ortamı başlatılıyor...");
        inbound_run_busy->store(true);
        auto busy = inbound_run_busy;
        auto sandbox = ctx.sandbox;
        UiLogSender ui = ui_log;
        base::shared_runtime().spawn_blocking([busy, sandbox, ui, expert]() mutable {
            auto say = [&ui](const std::string& line) {
                log::info("[swarm] " + line);
                (void)ui.try_send(line);
            };
            auto failed = sandbox(inbound_expert_module(expert), kExpertRunLimit);
            if (failed && failed->stage == SandboxStage::Linker) say("❌ WASI Linker error: " + failed->reason);
            else if (failed && failed->stage == SandboxStage::Compile) say("❌ WASM derleme hatası: " + failed->reason);
            else if (!failed || failed->stage == SandboxStage::Execute)
                say("✅ WASM Expert #" + std::to_string(expert) + " izole sandbox içinde çalıştırıldı.");
            busy->store(false);
        });
    }

    // ---- shard requests ----

    void on_request_response(p2p::RequestResponseEvent& e) {
        std::visit(Overloaded{
                       [&](p2p::ShardRequestReceived& r) { serve(r); },
                       [&](p2p::ShardResponseReceived& r) {
                           auto it = fetches.find(r.request_id);
                           if (it == fetches.end()) return;
                           if (r.response.found) answer(it->second.reply, binary_value(std::move(r.response.data)));
                           else answer(it->second.reply, Result<json>::fail("peer does not host the requested shard"));
                           fetches.erase(it);
                       },
                       [&](p2p::ShardRequestFailed& r) {
                           auto it = fetches.find(r.request_id);
                           if (it == fetches.end()) return;
                           answer(it->second.reply, Result<json>::fail("shard fetch failed: " + r.error));
                           fetches.erase(it);
                       },
                   },
                   e);
    }

    void serve(const p2p::ShardRequestReceived& r) {
        auto b = behaviour;
        if (!safe_model_name(r.request.model)) {
            (void)b->send_shard_response(r.channel, p2p::ShardResponse{false, {}});
            return;
        }
        if (serving->load() >= kMaxServingAtOnce) {
            // Busy, which is not "not held": the stream is reset without an
            // answer, so the requester's fetch fails and it asks another peer.
            (void)b->reset_shard_request(r.channel);
            return;
        }
        ++*serving;
        auto count = serving;
        base::shared_runtime().spawn_blocking([b, count, dir = ctx.weights_dir, req = r.request, channel = r.channel,
                                               peer = r.peer.to_string()] {
            auto read = shards::read_shard_for_peer(dir, req.model, req.shard_id);
            if (auto* bytes = std::get_if<std::string>(&read)) {
                (void)b->send_shard_response(channel, p2p::ShardResponse{true, Bytes(bytes->begin(), bytes->end())});
            } else if (std::get<shards::ServeRefusal>(read) == shards::ServeRefusal::TooLarge) {
                // Never read: the requester's stream is reset at once.
                (void)b->reset_shard_request(channel);
                std::error_code ec;
                auto size = fs::file_size(dir / shards::shard_file_name_for(req.model, req.shard_id), ec);
                log::warn("[Swarm Engine] shard " + req.model + "/" + std::to_string(req.shard_id) + " for " + peer +
                          " not served: " + std::to_string(size) + " bytes is over the " +
                          std::to_string(shards::kMaxShardAnswerBytes) + "-byte limit");
            } else {
                (void)b->send_shard_response(channel, p2p::ShardResponse{false, {}});
            }
            --*count;
        });
    }

    // ---- commands ----

    void on_command(SwarmCommand cmd) {
        auto kind = kind_from_name(cmd.kind);
        if (!kind) {
            answer(cmd.reply, Result<json>::fail("unknown swarm command: " + shown_peer_text(cmd.kind)));
            return;
        }
        CommandArgs args(cmd.kind, cmd.args);
        Result<json> out = handle(*kind, args, cmd.reply);
        // Kinds answered later leave their reply in a pending table (a null reply here).
        if (cmd.reply) answer(cmd.reply, std::move(out));
    }

    // The answer, or (for lookups and fetches that wait for the network) the
    // reply moved into a pending table and `reply` reset.
    Result<json> handle(SwarmKind kind, const CommandArgs& a, Reply& reply) {
        using R = Result<json>;
#define ZEVO_ARG(var, expr)                          \
    auto var##_r = (expr);                           \
    if (!var##_r) return R::fail(var##_r.error());   \
    auto var = std::move(*var##_r)
        switch (kind) {
            case SwarmKind::DialOrBootstrap: {
                ZEVO_ARG(address, a.str("address"));
                dial_or_bootstrap(address);
                return json(nullptr);
            }
            case SwarmKind::PublishInference: {
                ZEVO_ARG(topic, a.str("topic"));
                ZEVO_ARG(payload, a.bytes("payload"));
                return publish_inference(topic, std::move(payload), reply);
            }
            case SwarmKind::ListPeers: {
                std::vector<std::string> peers;
                for (const auto& p : behaviour->connected_peers()) peers.push_back(p.to_string());
                return json(peers);
            }
            case SwarmKind::GetRoutingTable: {
                std::vector<std::string> peers;
                for (const auto& p : behaviour->routing_table()) peers.push_back(p.to_string());
                return json(peers);
            }
            case SwarmKind::PushPackage: {
                ZEVO_ARG(obj, a.object("package"));
                ZEVO_ARG(package, package_from_value("PushPackage", obj));
                if (auto st = hub.push_package(std::move(package)); !st) return R::fail(st.error());
                return json(nullptr);
            }
            case SwarmKind::PullPackage: {
                ZEVO_ARG(package_id, a.str("package_id"));
                ZEVO_ARG(node_id, a.str("node_id"));
                ZEVO_ARG(take, a.boolean("take"));
                auto p = hub.pull_package(package_id, node_id, take);
                return p ? package_value(*p) : json(nullptr);
            }
            case SwarmKind::UpdateHeartbeat: {
                ZEVO_ARG(node_id, a.str("node_id"));
                ZEVO_ARG(ids, a.u32_list("shard_ids"));
                hub.update_heartbeat(node_id, ids);
                return json(nullptr);
            }
            case SwarmKind::GetCredits: {
                ZEVO_ARG(node_id, a.str("node_id"));
                return json(hub.credits_of(node_id));
            }
            case SwarmKind::AwardCredit: {
                ZEVO_ARG(node_id, a.str("node_id"));
                ZEVO_ARG(amount, a.u64("amount"));
                hub.award_credit(node_id, amount);
                return json(nullptr);
            }
            case SwarmKind::VerifyTwinPackets: {
                ZEVO_ARG(package_id, a.str("package_id"));
                ZEVO_ARG(packet_a, a.str("packet_a"));
                ZEVO_ARG(node_a, a.str("node_a"));
                ZEVO_ARG(packet_b, a.str("packet_b"));
                ZEVO_ARG(node_b, a.str("node_b"));
                return json(hub.verify_twin_packets(package_id, packet_a, node_a, packet_b, node_b));
            }
            case SwarmKind::PeerForExpert: {
                ZEVO_ARG(expert_id, a.u16("expert_id"));
                auto peer = hub.get_deterministic_peer_for_expert(expert_id);
                return peer ? json(*peer) : json(nullptr);
            }
            case SwarmKind::LocalShardIds: {
                std::vector<std::uint32_t> ids;
                for (const auto& name : weight_files(ctx.weights_dir))
                    if (auto id = shards::parse_shard_id_for("deepseek-v4", name)) ids.push_back(*id);
                return u32_list(ids);
            }
            case SwarmKind::PublishVipMultimodal: {
                ZEVO_ARG(cred_json, a.object("credential"));
                ZEVO_ARG(request_json, a.str("request_json"));
                auto cred = shards::vip_credential_from_value(cred_json);
                if (!cred) return R::fail(a.bad("credential", cred.error()));
                return publish_vip(*cred, request_json);
            }
            case SwarmKind::FindShardHosts: {
                ZEVO_ARG(shard_id, a.u32("shard_id"));
                return json(hub.shard_hosts(shard_id));
            }
            case SwarmKind::FindShardProviders: {
                ZEVO_ARG(model, a.str("model"));
                ZEVO_ARG(shard_id, a.u32("shard_id"));
                if (lookups.size() >= kMaxLookupsInFlight) return json::array();
                auto query = behaviour->find_providers(shard_record_key(model, shard_id));
                lookups[query] = Lookup{std::move(reply), {},
                                        Clock::now() + behaviour->kademlia().config().query_timeout + kPendingGrace};
                return json(nullptr);
            }
            case SwarmKind::FetchShard: {
                ZEVO_ARG(peer_text, a.str("peer_id"));
                ZEVO_ARG(model, a.str("model"));
                ZEVO_ARG(shard_id, a.u32("shard_id"));
                auto peer = p2p::PeerId::parse(peer_text);
                if (!peer) return R::fail("invalid peer id " + shown_peer_text(peer_text) + ": " + peer.error());
                if (fetches.size() >= kMaxFetchesInFlight) return R::fail("shard fetch failed: too many fetches in flight");
                auto id = behaviour->send_shard_request(*peer, p2p::ShardRequest{model, shard_id});
                fetches[id] = Fetch{std::move(reply), Clock::now() + std::chrono::seconds(10) + kPendingGrace};
                return json(nullptr);
            }
            case SwarmKind::ShardDistribution: {
                json out = json::object();
                for (const auto& [node, ids] : hub.shard_distribution()) out[node] = u32_list(ids);
                return out;
            }
            case SwarmKind::PublishFederatedBundle: {
                ZEVO_ARG(payload_json, a.str("payload_json"));
                return publish_bundle(payload_json);
            }
            case SwarmKind::PublishAgentPrompt: {
                ZEVO_ARG(to, a.str("to"));
                ZEVO_ARG(from, a.str("from"));
                ZEVO_ARG(conversation_id, a.str("conversation_id"));
                ZEVO_ARG(ciphertext_hex, a.str("ciphertext_hex"));
                AgentPromptWire wire{to, from, conversation_id, ciphertext_hex};
                std::string body = write_json(wire);
                if (auto st = publish(TOPIC_AGENT_PROMPTS, body); !st) return R::fail(st.error());
                log_to_ui("💌 [AgentPrompt] Yayınlandı: " + shown_peer_text(from) + " → " + shown_peer_text(to) + " (" +
                          shown_peer_text(conversation_id) + ")");
                return json(nullptr);
            }
        }
#undef ZEVO_ARG
        return R::fail("unknown swarm command");
    }

    Status publish(std::string_view topic, const std::string& body) {
        auto sent = behaviour->publish(std::string(topic), Bytes(body.begin(), body.end()));
        if (!sent) return Status::fail(publish_error_name(sent.error()));
        return Status::success();
    }

    void dial_or_bootstrap(const std::string& address) {
        auto addr = p2p::Multiaddr::parse(address);
        if (!addr) {
            log_to_ui("🌐 CID algılandı, IPFS gateway'lerinden bootstrap düğümleri çekiliyor: " + shown_peer_text(address));
            if (auto boot = ipfs_bootstrap()) boot(address, command_tx, ui_log);
            else log::info("[Swarm Engine] no IPFS gateway bootstrap is installed; " + address + " is not looked up");
            return;
        }
        auto peer = addr->peer_id();
        if (!peer) return;
        if (auto t = addr->tcp_target(); t && t->is_dns && !resolver_ok) {
            log_to_ui("❌ " + shown_peer_text(address) + ": DNS adları çözülemiyor (" + ctx.resolver_config.string() +
                      " okunamadı)");
            return;
        }
        behaviour->add_peer_address(*peer, *addr);
        auto boot = behaviour->bootstrap();
        if (!boot) log_to_ui("❌ DHT Bootstrap Hatası: " + boot.error());
        else log_to_ui("🚀 Kademlia DHT bootstrap başlatıldı.");
    }

    Result<json> publish_inference(const std::string& topic, Bytes payload, Reply& reply) {
        std::string error;
        if (behaviour->connected_peers().empty()) {
            error = "InsufficientPeers";
        } else {
            auto sent = behaviour->publish(topic, payload);
            if (sent) return json(nullptr);
            error = publish_error_name(sent.error());
        }
        if (error.find("InsufficientPeers") == std::string::npos) return Result<json>::fail(error);
        // Nobody to hand the expert to: run it here, off the engine task, and
        // answer once it has run.
        std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
        auto parsed = read_inference_payload(text);
        if (!parsed) return json(nullptr);
        const std::uint16_t expert = parsed->expert_id;
        log_to_ui("⚠️ [MoE] P2P Swarm Offline: Standalone Mode activated. Auto-routing Expert #" +
                  std::to_string(expert) + " to local WASI Sandbox...");
        auto sandbox = ctx.sandbox;
        UiLogSender ui = ui_log;
        base::shared_runtime().spawn_blocking([sandbox, ui, expert, reply = std::move(reply)]() mutable {
            auto failed = sandbox(standalone_expert_module(expert), kExpertRunLimit);
            if (!failed || failed->stage == SandboxStage::Execute) {
                std::string line = "🔒 [WASI] Standalone execution of Expert #" + std::to_string(expert) +
                                   " completed successfully.";
                log::info("[swarm] " + line);
                (void)ui.try_send(line);
            }
            answer(reply, json(nullptr));
        });
        return json(nullptr);
    }

    Result<json> publish_vip(const shards::VipCredential& cred, const std::string& request_json) {
        using R = Result<json>;
        if (auto bad = shards::verify_credential(cred)) return R::fail("VIP credential rejected: " + bad->display());
        if (cred.peer_id != peer_id)
            return R::fail("VIP credential rejected: issued for " + shown_peer_text(cred.peer_id) + ", this node is " + peer_id);
        if (!is_vip) return R::fail("local node is not VIP — cannot publish on zevo-vip-multimodal");
        std::string body;
        try {
            body = write_json(make_vip_envelope(cred, request_json));
        } catch (const std::exception& e) {
            return R::fail(std::string("envelope serialize: ") + e.what());
        }
        if (auto st = publish(TOPIC_VIP_MULTIMODAL, body); !st) return R::fail(st.error());
        return json(nullptr);
    }

    Result<json> publish_bundle(const std::string& payload_json) {
        using R = Result<json>;
        const std::string persona = ctx.agent_name();
        shards::SignedKnowledgeBundle bundle = shards::produce(*signer, persona, payload_json);
        FederatedBundleWire wire{bundle, base::hex_encode(signer->public_key().to_bytes())};
        std::string body;
        try {
            body = write_json(wire);
        } catch (const std::exception& e) {
            return R::fail(std::string("serialize: ") + e.what());
        }
        if (auto st = publish(TOPIC_FEDERATED_KNOWLEDGE, body); !st) return R::fail(st.error());
        log_to_ui("📡 [Federated] Bundle yayınlandı: " + shown_peer_text(persona) + " (hash: " +
                  bundle.content_hash_hex.substr(0, 12) + "...)");
        return json(nullptr);
    }
};

ZevoSwarmEngine::ZevoSwarmEngine(SwarmReceiver commands, UiLogSender ui_log, SwarmSender self_tx)
    : ZevoSwarmEngine(std::move(commands), std::move(ui_log), std::move(self_tx), EngineContext::from_env()) {}

ZevoSwarmEngine::ZevoSwarmEngine(SwarmReceiver commands, UiLogSender ui_log, SwarmSender self_tx,
                                 EngineContext context) {
    fill_defaults(context);
    impl_ = std::make_unique<Impl>(std::move(commands), std::move(ui_log), std::move(self_tx), std::move(context));
}

ZevoSwarmEngine::~ZevoSwarmEngine() = default;

Status ZevoSwarmEngine::run() { return impl_->run(); }

void ZevoSwarmEngine::stop() {
    impl_->stopping.store(true);
    impl_->waker->wake();
}

void ZevoSwarmEngine::log_to_ui(const std::string& line) { impl_->log_to_ui(line); }

}  // namespace zevo::swarm
