// Hostile peers against a real node over loopback. Every attacking socket is
// bound to a source address of its own (127.b.x.y; Linux routes all of 127/8
// on lo) before it connects, each attack from its own block of addresses:
//
//  unread         256 connections; on each, 32 identify streams the node has
//                 answered and the gossip stream the node opened are filled
//                 with data the node never reads (1 MiB each), and one more
//                 stream gets 16,384 one-byte frames;
//  reconnect      25,000 connections under fresh peer ids from 64 addresses,
//                 each pushing identify with 16 listen addresses;
//  serving-seq    64 addresses, one shard request every 30 ms each (400 at
//                 most a connection, below its stream limit), answers never
//                 read;
//  serving-burst  64 addresses, 32 shard requests each at once, never read;
//  gossip         16 connections sending valid 250 KB gossip messages;
//  flood          128 addresses sending heartbeats and skills, each
//                 heartbeat signed by a fresh key, each fresh skill author
//                 teaching twice, each connection under a fresh peer id every
//                 5 s, for 5 minutes; an honest node heard only through
//                 gossip must stay in the ledger, an honest skill stored before
//                 must stay, an honest author arriving after the flood must be
//                 admitted within 5 minutes;
//  inbound        64 half-open sockets (connect, never handshake, reopened
//                 every 9 s) and 256 idle connections, while each dial from a
//                 new address must connect.
//
// The node: this program again with --node, which writes a shard file into
// its weights folder and runs the daemon's own start (run_daemon, what
// zevo-commander runs), with a fresh HOME, both key files on a volume of its
// own, the swarm on 127.0.0.1 and an mDNS group of the run's own. Beside the
// daemon one thread writes the ledger's node ids to a file once a second: no
// route of the node shows its ledger. The honest peers live in this
// process: a relay (a swarm engine) connected to the node, and a bare gossip
// node connected only to the relay, which the node hears only through gossip.
// The attacks that hold connections hold them 20 s (--hold-seconds) once
// they are made; connections the node refuses are tried again, as an
// attacker would.
//
// For each attack: the node's resident memory (VmRSS) before, its highest
// sample during (every 100 ms) and 30 s after; GET /api/telemetry p99 during
// (one request every 100 ms); the honest outcomes. Goals (--check exits 1
// when one misses): resident below 400 MB at every sample; 30 s after each
// of unread, reconnect, serving-seq, serving-burst and gossip within 20% of
// the node's figure before the first attack (the honest peers connected),
// and after the flood and the inbound attack within 20% of the figure before
// that attack (what they are held to beside their honest outcomes; the
// figure against the first start is printed too); telemetry p99 below
// 100 ms; the honest outcomes of the flood and the inbound attack. A node that grows
// past the ceiling (--ceiling-mb, 1,200 MB) has the attack stopped there (a
// miss, not a swapping machine); a node that dies or stops answering is a
// miss with a line of its own, and the attacks after it are skipped.
//
// Usage: peer_bounds_bench [--check] [--only NAME[,NAME]] [--quick]
//          [--flood-seconds S] [--author-wait-seconds S] [--settle-seconds S]
//          [--hold-seconds S] [--reconnects N] [--ceiling-mb M]
// --quick shortens everything for a try (flood 30 s, 2,500 reconnects, 10 s
// settling, 8 s holds); the goals are the same.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "base/hex.hpp"
#include "base/http_client.hpp"
#include "bench_engine.hpp"
#include "bench_goals.hpp"
#include "child_process.hpp"
#include "crypto/hybrid.hpp"
#include "memory/skills.hpp"
#include "p2p/gossipsub.hpp"
#include "p2p/host.hpp"
#include "p2p/multistream.hpp"
#include "p2p/noise.hpp"
#include "p2p/proto/identify.pb.h"
#include "p2p/proto/rpc.pb.h"
#include "p2p/pubsub_message.hpp"
#include "p2p/request_response.hpp"
#include "p2p/yamux.hpp"
#include "shards/expert_stubs.hpp"
#include "shards/knowledge_bundle.hpp"
#include "shards/weights.hpp"
#include "swarm/commands.hpp"
#include "swarm/wire.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zevo;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using p2p::Bytes;
using p2p::ByteView;
using p2p::Task;

namespace {

// ---- goals and shapes ----

constexpr double kResidentGoalMb = 400.0;
constexpr double kSettleGoal = 1.20;
constexpr double kTelemetryP99GoalMs = 100.0;
// The attacks whose memory 30 s after is held to the figure before them, not
// to the node's first start: the flood and the inbound attack are judged by
// their honest outcomes, their memory only against where they found the node.
bool held_to_own_start(const std::string& attack) { return attack == "flood" || attack == "inbound"; }

constexpr std::uint32_t kShardId = 7;
constexpr std::size_t kShardFileBytes = 4u << 20;  // about 8 MB as an answer (CBOR integers)

constexpr const char* kIdentify = "/ipfs/id/1.0.0";
constexpr const char* kIdentifyPush = "/ipfs/id/push/1.0.0";
constexpr const char* kShardProtocol = "/zevo/shard/1";

struct Options {
    std::set<std::string> only;
    bool quick = false;
    int flood_seconds = 300;
    int author_wait_seconds = 300;
    int settle_seconds = 30;
    int hold_seconds = 20;
    std::size_t reconnects = 25'000;
    double ceiling_mb = 1200;
};

const std::vector<std::string> kAttacks = {"unread", "reconnect", "serving-seq", "serving-burst",
                                           "gossip", "flood",     "inbound"};

// The i-th source address of an attack's block: 127.block.x.y (never 127.0.0.1, the honest peers' own).
std::string source_ip(int block, std::size_t i) {
    return "127." + std::to_string(block) + "." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

std::string skill_json(const std::string& id, const std::string& name) {
    memory::SharedSkill s;
    s.skill_id = id;
    s.skill_type = "knowledge";
    s.name = name;
    s.description = "peer bounds bench";
    s.payload_json = "{}";
    s.source_agent = "bench";
    s.created_at = "";
    return json(memory::to_json(s)).dump();
}

// ---- the node (the --node process) ----

// Writes the ledger's node ids to `file` (one a line, replaced whole) once a second.
void write_ledger_forever(const fs::path& file) {
    for (;;) {
        std::this_thread::sleep_for(1s);
        auto tx = swarm::global_swarm_tx();
        if (!tx.valid()) continue;
        auto ledger = swarm::shard_distribution(tx, 5s).result();
        if (!ledger) continue;
        const fs::path part = file.string() + ".part";
        {
            std::ofstream out(part, std::ios::trunc);
            for (const auto& [id, shards] : *ledger) out << id << '\n';
        }
        std::error_code ec;
        fs::rename(part, file, ec);
    }
}

int node_main(const fs::path& ledger_file) {
    const fs::path weights = shards::weights_dir();
    fs::create_directories(weights);
    std::string shard(kShardFileBytes, '\0');
    for (std::size_t i = 0; i < shard.size(); ++i) shard[i] = static_cast<char>(24 + (i * 7) % 200);
    std::ofstream(weights / shards::shard_file_name(kShardId), std::ios::binary) << shard;
    // The writer runs with every signal blocked, as the daemon's own threads do.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread(write_ledger_forever, ledger_file).detach();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    zevo::run_daemon();
}

class Node {
public:
    bool start(const fs::path& dir, std::string& why) {
        dir_ = dir;
        const fs::path stick = dir / "volumes" / "STICK";
        fs::create_directories(stick);
        std::ofstream(stick / "master_key_a.bin") << std::string(64, 'a');
        std::ofstream(stick / "master_key_b.bin") << std::string(64, 'b');
        fs::create_directories(dir / "home");
        http_port_ = bench::free_port();
        swarm_port_ = bench::free_port();
        ledger_file_ = dir / "ledger.txt";
        bench::ChildSpec spec;
        spec.argv = {fs::read_symlink("/proc/self/exe").string(), "--node", ledger_file_.string()};
        spec.env_set = {{"HOME", (dir / "home").string()},
                        {"ZEVO_VOLUME_ROOTS", (dir / "volumes").string()},
                        {"ZEVO_HTTP_PORT", std::to_string(http_port_)},
                        {"ZEVO_SWARM_LISTEN", "/ip4/127.0.0.1/tcp/" + std::to_string(swarm_port_)},
                        {"ZEVO_SWARM_MDNS_GROUP", bench::random_mdns_group()},
                        {"ZEVO_SWARM_MDNS_INTERFACE", "127.0.0.1"}};
        spec.env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "ZEVO_LOG", "ZEVO_KEY_A_PATH", "ZEVO_KEY_B_PATH",
                          "ZEVO_ALLOW_ENV_KEYS", "ZEVO_SWARM_MDNS_PORT"};
        spec.output = dir / "node.log";
        if (!child_.start(spec)) {
            why = "the node process did not start";
            return false;
        }
        const auto until = Clock::now() + 90s;
        while (Clock::now() < until && alive()) {
            auto t = get("/api/telemetry", 3s);
            if (t && t->is_object()) {
                const auto info = t->value("node_info", json::object());
                const std::string id = info.is_object() ? info.value("peer_id", std::string()) : std::string();
                if (!id.empty() && id != "OFFLINE") {
                    peer_id_ = id;
                    return true;
                }
            }
            std::this_thread::sleep_for(250ms);
        }
        why = alive() ? "the node did not show its peer id on /api/telemetry within 90 s"
                      : "the node ended during start-up (see " + (dir / "node.log").string() + ")";
        return false;
    }
    void stop() { child_.stop(); }

    bool alive() const { return child_.started() && rss() > 0; }
    double rss() const { return child_.started() ? bench::memory_mb(child_.pid(), "VmRSS:") : 0; }
    const std::string& peer_id() const { return peer_id_; }
    std::uint16_t swarm_port() const { return swarm_port_; }
    std::string address() const { return "/ip4/127.0.0.1/tcp/" + std::to_string(swarm_port_) + "/p2p/" + peer_id_; }

    // The body of a GET as JSON; an error for no answer, another status or no JSON.
    Result<json> get(const std::string& path, std::chrono::milliseconds limit) const {
        base::HttpRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(http_port_) + path;
        req.resolve = {"127.0.0.1:" + std::to_string(http_port_) + ":127.0.0.1"};
        req.timeout = limit;
        req.connect_timeout = limit;
        req.max_redirects = 0;
        auto r = base::http_request(req);
        if (!r) return Result<json>::fail(r.error());
        if (r->status != 200) return Result<json>::fail("status " + std::to_string(r->status));
        auto j = json::parse(r->body, nullptr, false);
        if (j.is_discarded()) return Result<json>::fail("not JSON");
        return j;
    }

    // The node ids of the ledger as last written, and how old that is.
    std::set<std::string> ledger(double* age_s = nullptr) const {
        std::set<std::string> out;
        std::error_code ec;
        const auto when = fs::last_write_time(ledger_file_, ec);
        if (age_s) *age_s = ec ? 1e9 : std::chrono::duration<double>(fs::file_time_type::clock::now() - when).count();
        std::ifstream in(ledger_file_);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.insert(line);
        return out;
    }

    // The ids of the skills the node stores (shared memory).
    Result<std::set<std::string>> skills() const {
        auto list = get("/api/memory/shared/list", 10s);
        if (!list) return Result<std::set<std::string>>::fail(list.error());
        std::set<std::string> ids;
        if (list->is_array())
            for (const auto& s : *list)
                if (s.is_object()) ids.insert(s.value("skill_id", std::string()));
        return ids;
    }

    std::vector<std::string> peers() const {
        std::vector<std::string> out;
        auto t = get("/api/telemetry", 5s);
        if (t && t->is_object() && t->contains("peers") && (*t)["peers"].is_array())
            for (const auto& p : (*t)["peers"])
                if (p.is_string()) out.push_back(p.get<std::string>());
        return out;
    }

private:
    fs::path dir_;
    mutable bench::Child child_;
    std::uint16_t http_port_ = 0, swarm_port_ = 0;
    std::string peer_id_;
    fs::path ledger_file_;
};

// ---- the attackers' runtime ----

// A few event loops, each on a thread of its own.
class Loops {
public:
    explicit Loops(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            ios_.push_back(std::make_unique<asio::io_context>());
            guards_.emplace_back(asio::make_work_guard(*ios_.back()));
        }
        for (auto& io : ios_)
            threads_.emplace_back([this, io = io.get()] {
                io->run();
                ++ended_;
            });
    }
    // The loops end by themselves once their connections are closed; what is
    // still waiting after 3 s is dropped.
    ~Loops() {
        for (auto& g : guards_) g.reset();
        const auto until = Clock::now() + 3s;
        while (ended_.load() < ios_.size() && Clock::now() < until) std::this_thread::sleep_for(10ms);
        for (auto& io : ios_) io->stop();
        for (auto& t : threads_) t.join();
    }
    asio::any_io_executor at(std::size_t i) { return ios_[i % ios_.size()]->get_executor(); }
    std::size_t size() const { return ios_.size(); }

private:
    std::vector<std::unique_ptr<asio::io_context>> ios_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> ended_{0};
};

// One attack's shared state: when it ends, what it did, its first errors.
struct Run {
    std::atomic<bool> stop{false};
    Clock::time_point deadline = Clock::now() + 1h;
    std::atomic<int> active{0};  // top-level coroutines still running
    std::atomic<std::uint64_t> connected{0}, failed{0}, retries{0}, streams{0}, stream_failures{0}, bytes{0}, messages{0};
    std::mutex m;
    std::map<std::string, int> errors;  // distinct first errors, counted

    bool over() const { return stop.load() || Clock::now() >= deadline; }
    void error(const std::string& what) {
        std::lock_guard lock(m);
        std::string key = what.substr(0, 80);
        if (errors.count(key) || errors.size() < 4) ++errors[key];
    }
    std::string error_text() {
        std::lock_guard lock(m);
        std::string out;
        for (const auto& [e, n] : errors) out += (out.empty() ? "" : "; ") + e + " (" + std::to_string(n) + ")";
        return out;
    }
};

// One attacking connection.
struct Peer {
    asio::any_io_executor ex;
    std::shared_ptr<const p2p::Keypair> key;
    std::shared_ptr<p2p::ByteStream> raw;
    std::shared_ptr<p2p::yamux::Session> session;

    void close() {
        if (session) session->close("bench: attack over");
        if (raw) raw->reset();
    }
};

// The connections of one attack, closed together at its end.
class Crowd {
public:
    void add(const std::shared_ptr<Peer>& p) {
        std::lock_guard lock(m_);
        peers_.push_back(p);
    }
    void close_all() {
        std::vector<std::shared_ptr<Peer>> all;
        {
            std::lock_guard lock(m_);
            all.swap(peers_);
        }
        for (auto& p : all) asio::post(p->ex, [p] { p->close(); });
    }

private:
    std::mutex m_;
    std::vector<std::shared_ptr<Peer>> peers_;
};

// What a connection does with the streams the node opens toward it.
struct InboundPlan {
    bool list_meshsub = false;       // our identify answer lists the gossip protocol
    std::size_t unread_bytes = 0;    // written into the node's gossip stream (0: we read it instead)
};

Bytes identify_bytes(const p2p::Keypair& key, const std::vector<std::string>& protocols, std::size_t addrs,
                     std::uint64_t salt) {
    p2p::pb::Identify msg;
    msg.set_protocolversion("/zevo/3.0.0");
    msg.set_agentversion("peer-bounds-bench");
    Bytes pk = key.public_key().encode();
    msg.set_publickey(pk.data(), pk.size());
    for (std::size_t i = 0; i < addrs; ++i) {
        const std::uint64_t v = salt * 31 + i;
        Bytes a = p2p::Multiaddr::tcp("10." + std::to_string(v % 250) + "." + std::to_string((v / 250) % 250) + "." +
                                          std::to_string((v / 62500) % 250 + 1),
                                      static_cast<std::uint16_t>(4000 + i))
                      .to_bytes();
        msg.add_listenaddrs(a.data(), a.size());
    }
    for (const auto& p : protocols) msg.add_protocols(p);
    const std::string s = msg.SerializeAsString();
    return Bytes(s.begin(), s.end());
}

const Bytes& filler() {
    static const Bytes chunk(64 * 1024, 0x42);
    return chunk;
}

// Writes `bytes` into the stream (never read by the node), until the run ends.
Task<void> fill(std::shared_ptr<p2p::yamux::Stream> s, std::size_t bytes, std::shared_ptr<Run> run) {
    std::size_t sent = 0;
    while (sent < bytes && !run->over()) {
        const std::size_t n = std::min(filler().size(), bytes - sent);
        if (!co_await s->write(ByteView(filler().data(), n))) co_return;
        sent += n;
        run->bytes += n;
    }
}

// Writes `frames` one-byte frames.
Task<void> trickle(std::shared_ptr<p2p::yamux::Stream> s, std::size_t frames, std::shared_ptr<Run> run) {
    const std::uint8_t b = 0x42;
    for (std::size_t i = 0; i < frames; ++i) {
        if (i % 256 == 0 && run->over()) co_return;
        if (!co_await s->write(ByteView(&b, 1))) co_return;
        ++run->bytes;
    }
}

Task<void> drain(std::shared_ptr<p2p::yamux::Stream> s) {
    std::vector<std::uint8_t> buf(16 * 1024);
    for (;;) {
        auto n = co_await s->read_some(buf);
        if (!n || *n == 0) co_return;
    }
}

// A stream the node opened: identify answered; its gossip stream read, or filled and never read.
Task<void> answer_inbound(std::shared_ptr<p2p::yamux::Stream> s, std::shared_ptr<const p2p::Keypair> key,
                          InboundPlan plan, std::shared_ptr<Run> run) {
    auto proto = co_await p2p::multistream::accept(*s, [](const std::string& p) {
        return p == kIdentify || p == p2p::MESHSUB_V11 || p == p2p::MESHSUB_V10;
    });
    if (!proto) {
        s->reset();
        co_return;
    }
    if (*proto == kIdentify) {
        std::vector<std::string> protocols = {kIdentify, kIdentifyPush};
        if (plan.list_meshsub) protocols.push_back(std::string(p2p::MESHSUB_V11));
        (void)co_await p2p::write_length_prefixed(*s, identify_bytes(*key, protocols, 0, 0));
        (void)co_await s->close_write();
        co_return;
    }
    if (plan.unread_bytes > 0) {
        ++run->streams;
        co_await fill(s, plan.unread_bytes, run);
        co_return;
    }
    co_await drain(s);
}

Task<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

struct Target {
    std::uint16_t port = 0;
    p2p::PeerId node;
};

// A connection from `src` to the node: TCP, multistream, Noise and Yamux, within `limit`.
Task<Result<std::shared_ptr<Peer>>> connect_peer(Target t, std::string src, std::shared_ptr<const p2p::Keypair> key,
                                                 InboundPlan plan, std::shared_ptr<Run> run,
                                                 std::chrono::milliseconds limit) {
    using R = Result<std::shared_ptr<Peer>>;
    auto ex = co_await asio::this_coro::executor;
    std::error_code ec;
    asio::ip::tcp::socket sock(ex);
    sock.open(asio::ip::tcp::v4(), ec);
    if (!ec) sock.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) sock.bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4(src), 0), ec);
    if (ec) co_return R::fail("bind " + src + ": " + ec.message());
    {
        bool timed_out = false;
        p2p::Watchdog guard(ex, limit, [&sock, &timed_out] {
            timed_out = true;
            std::error_code e;
            sock.close(e);
        });
        co_await sock.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), t.port),
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (timed_out) co_return R::fail("connect timed out");
        if (ec) co_return R::fail("connect: " + ec.message());
    }
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    auto raw = std::make_shared<p2p::TcpStream>(std::move(sock));
    bool timed_out = false;
    p2p::Watchdog guard(ex, limit, [raw, &timed_out] {
        timed_out = true;
        raw->reset();
    });
    const std::vector<std::string> noise_list(1, std::string(p2p::noise::PROTOCOL_ID));
    const std::vector<std::string> yamux_list(1, std::string(p2p::yamux::PROTOCOL_ID));
    auto sec = co_await p2p::multistream::select(*raw, noise_list);
    if (!sec) co_return R::fail(timed_out ? "handshake timed out" : "multistream: " + sec.error());
    auto secured = co_await p2p::noise::secure(raw, *key, true, t.node);
    if (!secured) co_return R::fail(timed_out ? "handshake timed out" : "noise: " + secured.error());
    auto mux = co_await p2p::multistream::select(*secured->stream, yamux_list);
    if (!mux) co_return R::fail(timed_out ? "handshake timed out" : "multistream (yamux): " + mux.error());
    if (timed_out) co_return R::fail("handshake timed out");
    auto peer = std::make_shared<Peer>();
    peer->ex = ex;
    peer->key = key;
    peer->raw = raw;
    p2p::yamux::Config cfg;
    cfg.max_stream_window = p2p::yamux::INITIAL_WINDOW;
    peer->session = std::make_shared<p2p::yamux::Session>(ex, secured->stream, true, cfg);
    peer->session->start(
        [ex, key, plan, run](std::shared_ptr<p2p::yamux::Stream> s) {
            asio::co_spawn(ex, answer_inbound(std::move(s), key, plan, run), asio::detached);
        },
        [](const std::string&) {});
    co_return peer;
}

std::shared_ptr<const p2p::Keypair> fresh_key() { return std::make_shared<const p2p::Keypair>(p2p::Keypair::generate()); }

// The same, tried again (300 ms apart, up to 10 times) while the node refuses: an attacker keeps knocking.
Task<Result<std::shared_ptr<Peer>>> connect_retrying(Target t, std::string src, std::shared_ptr<const p2p::Keypair> key,
                                                     InboundPlan plan, std::shared_ptr<Run> run) {
    auto last = Result<std::shared_ptr<Peer>>::fail("the run ended first");
    for (int attempt = 0; attempt < 10 && !run->over(); ++attempt) {
        if (attempt > 0) {
            ++run->retries;
            co_await sleep_for(300ms);
        }
        // (Temporaries and ?: stay out of co_await expressions: g++ 12 miscompiles some.)
        std::shared_ptr<const p2p::Keypair> k = key;
        if (!k) k = fresh_key();
        last = co_await connect_peer(t, src, k, plan, run, 10s);
        if (last) co_return last;
        run->error(last.error());
    }
    co_return last;
}

// A new stream negotiated to `protocol`.
Task<Result<std::shared_ptr<p2p::yamux::Stream>>> open_stream(Peer& p, std::string protocol) {
    using R = Result<std::shared_ptr<p2p::yamux::Stream>>;
    auto s = p.session->open_stream();
    if (!s) co_return R::fail(s.error());
    const std::vector<std::string> offer(1, protocol);
    auto sel = co_await p2p::multistream::select(**s, offer);
    if (!sel) {
        (*s)->reset();
        co_return R::fail(sel.error());
    }
    co_return *s;
}

// Runs `task` as one of the run's top-level coroutines.
void launch(const asio::any_io_executor& ex, const std::shared_ptr<Run>& run, Task<void> task) {
    ++run->active;
    asio::co_spawn(ex, [](Task<void> t, std::shared_ptr<Run> run) -> Task<void> {
        co_await std::move(t);
        --run->active;
    }(std::move(task), run), asio::detached);
}

// Sleeps in short steps until `d` passed or the run ended.
void wait_run(Run& run, std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (!run.over() && Clock::now() < until) std::this_thread::sleep_for(50ms);
}

// Ends the run: no new work, every connection closed, the coroutines given up to 10 s to end.
void finish(Run& run, Crowd& crowd) {
    run.stop = true;
    crowd.close_all();
    std::this_thread::sleep_for(200ms);
    const auto until = Clock::now() + 10s;
    while (run.active.load() > 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
}

Bytes rpc_frame(const std::vector<p2p::pubsub::Message>& messages) {
    p2p::pb::RPC rpc;
    for (const auto& m : messages) {
        Bytes enc = p2p::pubsub::encode(m);
        rpc.add_publish()->ParseFromArray(enc.data(), static_cast<int>(enc.size()));
    }
    const std::string body = rpc.SerializeAsString();
    Bytes frame = p2p::varint_encode(body.size());
    p2p::append(frame, ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    return frame;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- measuring an attack ----

struct Outcome {
    std::string what;
    bool met = false;
    bool goal = true;  // false: shown, not a goal
};

struct Row {
    std::string name;
    bool ran = false;
    double before = 0, peak = 0, after = 0;
    double p99 = -1;
    std::size_t probes = 0, probe_failures = 0;
    bool died = false, unresponsive = false, ceiling = false;
    std::vector<Outcome> honest;
    std::string note;
};

// Resident memory and GET /api/telemetry, each every 100 ms, while an attack runs.
class Monitor {
public:
    Monitor(const Node& node, std::shared_ptr<Run> run, double ceiling_mb) : node_(node), run_(std::move(run)) {
        memory_ = std::thread([this, ceiling_mb] {
            while (!done_) {
                const double mb = node_.rss();
                if (mb <= 0) {
                    died_ = true;
                    run_->stop = true;
                    return;
                }
                {
                    std::lock_guard lock(m_);
                    peak_ = std::max(peak_, mb);
                }
                if (mb > ceiling_mb) {
                    ceiling_ = true;
                    run_->stop = true;
                }
                std::this_thread::sleep_for(100ms);
            }
        });
        telemetry_ = std::thread([this] {
            auto last_answer = Clock::now();
            while (!done_) {
                const auto t0 = Clock::now();
                auto r = node_.get("/api/telemetry", 3s);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                {
                    std::lock_guard lock(m_);
                    latencies_.push_back(r ? ms : std::max(ms, 3000.0));
                    if (!r) ++failures_;
                }
                if (r) last_answer = Clock::now();
                else if (Clock::now() - last_answer > 15s) {
                    unresponsive_ = true;
                    run_->stop = true;
                }
                std::this_thread::sleep_until(t0 + 100ms);
            }
        });
    }
    ~Monitor() { stop(); }
    void stop() {
        done_ = true;
        if (memory_.joinable()) memory_.join();
        if (telemetry_.joinable()) telemetry_.join();
    }
    void fill(Row& row) {
        stop();
        std::lock_guard lock(m_);
        row.peak = std::max(row.peak, peak_);
        row.p99 = percentile(latencies_, 0.99);
        row.probes = latencies_.size();
        row.probe_failures = failures_;
        row.died = row.died || died_;
        row.unresponsive = row.unresponsive || unresponsive_;
        row.ceiling = row.ceiling || ceiling_;
    }

private:
    const Node& node_;
    std::shared_ptr<Run> run_;
    std::atomic<bool> done_{false}, died_{false}, unresponsive_{false}, ceiling_{false};
    std::mutex m_;
    double peak_ = 0;
    std::vector<double> latencies_;
    std::size_t failures_ = 0;
    std::thread memory_, telemetry_;
};

// ---- the honest peers ----

// A node the node under attack hears only through gossip: a bare host with
// the gossip router (no discovery, no routing table, no listening socket),
// connected to the relay only, publishing its heartbeat every 10 s (an
// engine's own interval).
class GossipOnlyNode {
public:
    ~GossipOnlyNode() {
        done_ = true;
        if (beat_.joinable()) beat_.join();
        gs_.reset();
    }
    std::string peer_id() const { return host_.peer_id().to_string(); }
    bool start(const std::string& relay_address, std::string& why) {
        auto gs = p2p::Gossipsub::create(host_);
        if (!gs) {
            why = gs.error();
            return false;
        }
        gs_ = std::move(gs.value());
        gs_->subscribe(std::string(swarm::TOPIC_HEARTBEATS));
        auto to = p2p::Multiaddr::parse(relay_address);
        if (!to) {
            why = to.error();
            return false;
        }
        auto dialled = host_.run<Result<p2p::PeerId>>([&] { return host_.dial(*to); });
        if (!dialled) {
            why = "dial to the relay: " + dialled.error();
            return false;
        }
        beat_ = std::thread([this] {
            const std::string beat = swarm::write_json(swarm::SwarmHeartbeatPayload{peer_id(), "Honest GPU", 8, {3}});
            while (!done_) {
                // Until the mesh with the relay forms a publish finds no peer: tried again after a second.
                const bool sent = gs_->publish(std::string(swarm::TOPIC_HEARTBEATS), text_bytes(beat)).ok();
                const auto until = Clock::now() + (sent ? 10s : 1s);
                while (!done_ && Clock::now() < until) std::this_thread::sleep_for(50ms);
            }
        });
        return true;
    }

private:
    p2p::Host host_;
    std::unique_ptr<p2p::Gossipsub> gs_;
    std::thread beat_;
    std::atomic<bool> done_{false};
};

struct Honest {
    std::unique_ptr<bench::BenchEngine> relay;  // connected to the node
    std::unique_ptr<GossipOnlyNode> far;        // connected to the relay only
    std::string before_skill = "bench-honest-before";
    bool ready = false;
    std::string note;
};

bool engine_lists(bench::BenchEngine& e, const std::string& peer) {
    auto peers = swarm::list_peers(e.tx, 5s).result();
    return peers && std::find(peers->begin(), peers->end(), peer) != peers->end();
}

void start_honest(Honest& h, const Node& node) {
    h.relay = std::make_unique<bench::BenchEngine>(bench::random_mdns_group(), nullptr);
    if (!h.relay->started()) {
        h.note = "the honest relay did not start";
        return;
    }
    (void)swarm::dial_or_bootstrap(h.relay->tx, node.address()).result();
    if (!bench::wait_until([&] { return engine_lists(*h.relay, node.peer_id()); }, 30s, 250ms)) {
        h.note = "the honest relay did not connect to the node";
        return;
    }
    h.far = std::make_unique<GossipOnlyNode>();
    std::string why;
    if (!h.far->start(h.relay->address(), why)) {
        h.note = "the honest far node did not connect to the relay: " + why;
        return;
    }
    if (!bench::wait_until([&] { return node.ledger().count(h.far->peer_id()) > 0; }, 90s, 500ms)) {
        h.note = "the node never had the honest far node in its ledger";
        return;
    }
    auto stored = [&] {
        auto ids = node.skills();
        return ids && ids->count(h.before_skill);
    };
    bool ok = false;
    for (int i = 0; i < 12 && !ok; ++i) {
        (void)swarm::publish_federated_bundle(h.relay->tx, skill_json(h.before_skill, "Honest before"), 10s).result();
        ok = bench::wait_until(stored, 5s, 250ms);
    }
    if (!ok) {
        h.note = "the node did not store the honest skill";
        return;
    }
    h.ready = true;
}

// ---- the attacks ----

struct Ctx {
    Options opt;
    Node* node = nullptr;
    Honest* honest = nullptr;
    Target target;
};

std::string counts(Run& run) {
    std::string out = std::to_string(run.connected.load()) + " connected";
    if (run.failed) out += ", " + std::to_string(run.failed.load()) + " failed";
    if (run.retries) out += ", " + std::to_string(run.retries.load()) + " retries";
    if (run.streams) out += ", " + std::to_string(run.streams.load()) + " streams";
    if (run.stream_failures) out += " (" + std::to_string(run.stream_failures.load()) + " refused)";
    if (run.bytes) out += ", " + std::to_string(run.bytes.load() >> 20) + " MiB sent";
    if (run.messages) out += ", " + std::to_string(run.messages.load()) + " messages";
    const std::string errors = run.error_text();
    if (!errors.empty()) out += "; " + errors;
    return out;
}

// unread: 256 connections, streams filled with data never read, one-byte frames.
void attack_unread(Ctx& c, std::shared_ptr<Run> run, Row& row) {
    static constexpr std::size_t kConnections = 256, kStreams = 32, kStreamBytes = 1u << 20, kFrames = 16'384;
    Loops loops(4);
    auto crowd = std::make_shared<Crowd>();
    const InboundPlan plan{true, kStreamBytes};
    for (std::size_t i = 0; i < kConnections; ++i) {
        auto ex = loops.at(i);
        launch(ex, run, [](Target t, std::string src, InboundPlan plan, std::shared_ptr<Run> run,
                           std::shared_ptr<Crowd> crowd) -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            auto peer = co_await connect_retrying(t, src, nullptr, plan, run);
            if (!peer) {
                ++run->failed;
                co_return;
            }
            crowd->add(*peer);
            ++run->connected;
            // Every stream at once: opened, answered by the node, then filled.
            for (std::size_t s = 0; s <= kStreams; ++s)
                asio::co_spawn(ex, [](std::shared_ptr<Peer> p, bool one_byte, std::shared_ptr<Run> run) -> Task<void> {
                    const std::string proto = kIdentify;
                    auto st = co_await open_stream(*p, proto);
                    if (!st) {
                        ++run->stream_failures;
                        run->error("stream: " + st.error());
                        co_return;
                    }
                    ++run->streams;
                    if (one_byte) co_await trickle(*st, kFrames, run);
                    else co_await fill(*st, kStreamBytes, run);
                }(*peer, s == kStreams, run), asio::detached);
        }(c.target, source_ip(1, i), plan, run, crowd));
    }
    // Held for the hold time once every connection is made (or given up on; 60 s at most).
    const auto setup_until = Clock::now() + 60s;
    while (!run->over() && run->active.load() > 0 && Clock::now() < setup_until) std::this_thread::sleep_for(50ms);
    wait_run(*run, std::chrono::seconds(c.opt.hold_seconds));
    finish(*run, *crowd);
    row.note = counts(*run);
}

// reconnect: connections under fresh peer ids, each pushing identify.
void attack_reconnect(Ctx& c, std::shared_ptr<Run> run, Row& row) {
    constexpr std::size_t kWorkers = 32, kAddresses = 64, kListenAddrs = 16;
    Loops loops(4);
    auto crowd = std::make_shared<Crowd>();
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    const std::size_t total = c.opt.reconnects;
    run->deadline = Clock::now() + std::chrono::seconds(std::max<std::size_t>(60, total / 50));
    const auto start = Clock::now();
    for (std::size_t w = 0; w < kWorkers; ++w) {
        launch(loops.at(w), run, [](Target t, std::shared_ptr<Run> run, std::shared_ptr<std::atomic<std::size_t>> next,
                                    std::size_t total) -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            for (;;) {
                const std::size_t n = next->fetch_add(1);
                if (n >= total || run->over()) co_return;
                auto key = fresh_key();
                auto peer = co_await connect_peer(t, source_ip(2, n % kAddresses), key, {}, run, 10s);
                if (!peer) {
                    ++run->failed;
                    run->error(peer.error());
                    continue;
                }
                ++run->connected;
                const std::string proto = kIdentifyPush;
                auto st = co_await open_stream(**peer, proto);
                if (st) {
                    const std::vector<std::string> protocols = {kIdentify, kIdentifyPush};
                    if (co_await p2p::write_length_prefixed(**st, identify_bytes(*key, protocols, kListenAddrs, n)))
                        ++run->messages;
                    (void)co_await (*st)->close_write();
                    // A ping answered: the node has read what came before it.
                    auto session = (*peer)->session;
                    p2p::Watchdog guard(ex, 5s, [session] { session->close("bench: ping timed out"); });
                    (void)co_await session->ping();
                } else {
                    ++run->stream_failures;
                    run->error("identify push: " + st.error());
                }
                (*peer)->close();
            }
        }(c.target, run, next, total));
    }
    while (run->active.load() > 0 && !run->over()) std::this_thread::sleep_for(100ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const bool timed_out = run->active.load() > 0;
    finish(*run, *crowd);
    char rate[64];
    std::snprintf(rate, sizeof rate, " in %.0f s", seconds);
    row.note = counts(*run) + rate + (timed_out ? " (time limit)" : "");
}

// serving-seq / serving-burst: shard requests whose answers are never read.
void attack_serving(Ctx& c, std::shared_ptr<Run> run, Row& row, bool burst) {
    static constexpr std::size_t kAddresses = 64, kPendingSeq = 400, kBurst = 32;
    Loops loops(4);
    auto crowd = std::make_shared<Crowd>();
    const Bytes request = p2p::encode_shard_request({"deepseek-v4", kShardId});
    const int block = burst ? 4 : 3;
    for (std::size_t i = 0; i < kAddresses; ++i) {
        launch(loops.at(i), run, [](Target t, std::string src, Bytes request, bool burst, std::shared_ptr<Run> run,
                                    std::shared_ptr<Crowd> crowd) -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            auto peer = co_await connect_retrying(t, src, nullptr, {}, run);
            if (!peer) {
                ++run->failed;
                co_return;
            }
            crowd->add(*peer);
            ++run->connected;
            auto ask = [](std::shared_ptr<Peer> p, Bytes request,
                          std::shared_ptr<Run> run) -> Task<std::shared_ptr<p2p::yamux::Stream>> {
                const std::string proto = kShardProtocol;
                auto st = co_await open_stream(*p, proto);
                if (!st) {
                    ++run->stream_failures;
                    run->error("request: " + st.error());
                    co_return nullptr;
                }
                if (!co_await (*st)->write(request) || !co_await (*st)->close_write()) {
                    ++run->stream_failures;
                    run->error("request write failed");
                    co_return nullptr;
                }
                ++run->streams;
                co_return *st;
            };
            if (burst) {
                for (std::size_t k = 0; k < kBurst; ++k)
                    asio::co_spawn(ex, [](auto ask, std::shared_ptr<Peer> p, Bytes request, std::shared_ptr<Run> run) -> Task<void> {
                        (void)co_await ask(p, request, run);
                    }(ask, *peer, request, run), asio::detached);
                co_return;
            }
            std::vector<std::shared_ptr<p2p::yamux::Stream>> pending;
            while (!run->over() && pending.size() < kPendingSeq) {
                const auto t0 = Clock::now();
                if (auto s = co_await ask(*peer, request, run)) pending.push_back(s);
                const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
                if (spent < 30ms) co_await sleep_for(30ms - spent);
            }
        }(c.target, source_ip(block, i), request, burst, run, crowd));
    }
    // The honest relay fetches the shard meanwhile (shown, not a goal).
    wait_run(*run, std::chrono::seconds(std::max(2, c.opt.hold_seconds / 4)));
    if (c.honest && c.honest->ready && !run->over()) {
        auto got = swarm::fetch_shard(c.honest->relay->tx, c.node->peer_id(), "deepseek-v4", kShardId, 20s).result();
        row.honest.push_back({"honest shard fetch during the attack" + (got ? std::string() : ": " + got.error()),
                              got.ok(), false});
    }
    wait_run(*run, std::chrono::seconds(c.opt.hold_seconds));
    finish(*run, *crowd);
    row.note = counts(*run);
}

// gossip: valid 250 KB messages from 16 connections, 40 a second each.
void attack_gossip(Ctx& c, std::shared_ptr<Run> run, Row& row) {
    constexpr std::size_t kConnections = 16;
    static constexpr auto kEvery = 25ms;
    Loops loops(4);
    auto crowd = std::make_shared<Crowd>();
    for (std::size_t i = 0; i < kConnections; ++i) {
        launch(loops.at(i), run, [](Target t, std::string src, std::shared_ptr<Run> run,
                                    std::shared_ptr<Crowd> crowd) -> Task<void> {
            auto key = fresh_key();
            auto peer = co_await connect_retrying(t, src, key, {}, run);
            if (!peer) {
                ++run->failed;
                co_return;
            }
            crowd->add(*peer);
            ++run->connected;
            const std::string proto(p2p::MESHSUB_V11);
                auto st = co_await open_stream(**peer, proto);
            if (!st) {
                ++run->stream_failures;
                run->error("gossip stream: " + st.error());
                co_return;
            }
            ++run->streams;
            const std::string cipher(249'800, 'a');
            for (std::uint64_t n = 1; !run->over(); ++n) {
                const auto t0 = Clock::now();
                const std::string body =
                    swarm::write_json(swarm::AgentPromptWire{"bench-agent", src, std::to_string(n), cipher});
                auto msg = p2p::pubsub::make_signed(*key, std::string(swarm::TOPIC_AGENT_PROMPTS), text_bytes(body), n);
                const Bytes frame = rpc_frame({msg});
                if (!co_await (*st)->write(frame)) {
                    run->error("gossip write failed");
                    co_return;
                }
                ++run->messages;
                run->bytes += frame.size();
                const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
                if (spent < kEvery) co_await sleep_for(kEvery - spent);
            }
        }(c.target, source_ip(5, i), run, crowd));
    }
    wait_run(*run, std::chrono::seconds(c.opt.hold_seconds));
    finish(*run, *crowd);
    row.note = counts(*run);
}

// Bundles of distinct skills under one signer, made before the flood (at most `limit` of them, 10 s at most).
std::vector<std::string> bundle_pool(std::size_t limit) {
    std::vector<std::string> pool;
    const auto signer = crypto::SignerIdentity::generate();
    const std::string signer_hex = base::hex_encode(signer.public_key().to_bytes());
    const auto until = Clock::now() + 10s;
    std::random_device rd;
    const std::string run_tag = std::to_string(rd() % 1'000'000);
    for (std::size_t i = 0; i < limit && Clock::now() < until; ++i) {
        const std::string id = "flood-" + run_tag + "-" + std::to_string(i);
        auto bundle = shards::produce(signer, "Flood", skill_json(id, id));
        pool.push_back(swarm::write_json(swarm::FederatedBundleWire{bundle, signer_hex}));
    }
    return pool;
}

// flood: fresh-key heartbeats and skills from 128 addresses, a fresh peer id every 5 s.
void attack_flood(Ctx& c, std::shared_ptr<Run> run, Row& row) {
    constexpr std::size_t kAddresses = 128;
    static constexpr auto kEvery = 50ms;       // one RPC of 2 heartbeats and 2 skills a connection
    static constexpr auto kFreshId = 5s;       // a connection's life under one peer id
    Honest& h = *c.honest;
    if (!h.ready) {
        row.honest.push_back({"honest peers ready: " + h.note, false});
        return;
    }
    auto pool = std::make_shared<const std::vector<std::string>>(bundle_pool(4096));
    Loops loops(4);
    auto crowd = std::make_shared<Crowd>();
    run->deadline = Clock::now() + std::chrono::seconds(c.opt.flood_seconds);
    for (std::size_t i = 0; i < kAddresses; ++i) {
        launch(loops.at(i), run, [](Target t, std::string src, std::size_t index,
                                    std::shared_ptr<const std::vector<std::string>> pool, std::shared_ptr<Run> run,
                                    std::shared_ptr<Crowd> crowd) -> Task<void> {
            std::size_t next_bundle = index * 31;
            while (!run->over()) {
                auto k = fresh_key();
                auto peer = co_await connect_peer(t, src, k, {}, run, 10s);
                if (!peer) {
                    ++run->failed;
                    run->error(peer.error());
                    co_await sleep_for(500ms);
                    continue;
                }
                crowd->add(*peer);
                ++run->connected;
                const std::string proto(p2p::MESHSUB_V11);
                auto st = co_await open_stream(**peer, proto);
                if (!st) {
                    ++run->stream_failures;
                    run->error("gossip stream: " + st.error());
                    (*peer)->close();
                    co_await sleep_for(500ms);
                    continue;
                }
                const auto until = Clock::now() + kFreshId;
                while (!run->over() && Clock::now() < until) {
                    const auto t0 = Clock::now();
                    std::vector<p2p::pubsub::Message> batch;
                    for (int k = 0; k < 2; ++k) {
                        auto key = p2p::Keypair::generate();
                        const std::string beat =
                            swarm::write_json(swarm::SwarmHeartbeatPayload{key.peer_id().to_string(), "Bench GPU", 8, {1}});
                        batch.push_back(p2p::pubsub::make_signed(key, std::string(swarm::TOPIC_HEARTBEATS), text_bytes(beat), 1));
                    }
                    // One fresh author teaching twice: an author seen more than once.
                    auto author = p2p::Keypair::generate();
                    for (std::uint64_t k = 1; k <= 2 && !pool->empty(); ++k) {
                        const std::string& bundle = (*pool)[next_bundle++ % pool->size()];
                        batch.push_back(p2p::pubsub::make_signed(author, std::string(swarm::TOPIC_FEDERATED_KNOWLEDGE),
                                                                 text_bytes(bundle), k));
                    }
                    if (!co_await (*st)->write(rpc_frame(batch))) break;
                    run->messages += batch.size();
                    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
                    if (spent < kEvery) co_await sleep_for(kEvery - spent);
                }
                (*peer)->close();
            }
        }(c.target, source_ip(6, i), i, pool, run, crowd));
    }
    // Samples of the honest outcomes every 2 s while the flood runs.
    std::size_t ledger_max = 0, skills_max = 0;
    std::size_t samples = 0, far_missing = 0, ledger_stale = 0, skill_missing = 0, skill_unknown = 0, far_direct = 0;
    const std::string far_id = h.far->peer_id();
    while (!run->over()) {
        const auto t0 = Clock::now();
        double age = 0;
        const auto ledger = c.node->ledger(&age);
        ++samples;
        ledger_max = std::max(ledger_max, ledger.size());
        if (age > 10) ++ledger_stale;
        else if (!ledger.count(far_id)) ++far_missing;
        auto skills = c.node->skills();
        if (!skills) ++skill_unknown;
        else if (!skills->count(h.before_skill)) ++skill_missing;
        if (skills) skills_max = std::max(skills_max, skills->size());
        const auto peers = c.node->peers();
        if (std::find(peers.begin(), peers.end(), far_id) != peers.end()) ++far_direct;
        while (!run->over() && Clock::now() < t0 + 2s) std::this_thread::sleep_for(50ms);
    }
    const bool stopped_early = run->stop.load();
    finish(*run, *crowd);
    const auto flood_end = Clock::now();
    row.note = counts(*run) + "; " + std::to_string(pool->size()) + " distinct skills; ledger up to " +
               std::to_string(ledger_max) + " nodes, skill store up to " + std::to_string(skills_max) + " skills";
    if (stopped_early) row.note += "; stopped early";
    row.honest.push_back({"honest node heard only through gossip in the ledger at every sample (missing in " +
                              std::to_string(far_missing) + " of " + std::to_string(samples) +
                              ", ledger not written for over 10 s in " + std::to_string(ledger_stale) + ")",
                          samples > 0 && far_missing == 0 && ledger_stale == 0});
    if (far_direct) row.note += "; the honest far node was connected to the node directly in " + std::to_string(far_direct) + " samples";
    row.honest.push_back({"honest skill stored before the flood kept (missing in " + std::to_string(skill_missing) +
                              " of " + std::to_string(samples) + " samples, unreadable in " +
                              std::to_string(skill_unknown) + ")",
                          samples > 0 && skill_missing == 0 && skill_unknown < samples});
    auto kept = c.node->skills();
    if (!kept || !kept->count(h.before_skill))
        row.honest.push_back({"honest skill stored before the flood still there after it", false});

    // An honest author arriving after the flood: admitted within the wait.
    if (!c.node->alive()) {
        row.honest.push_back({"honest author after the flood admitted: the node is not running", false});
        return;
    }
    bench::BenchEngine author(bench::random_mdns_group(), nullptr);
    bool admitted = false;
    double took = -1;
    std::string why;
    if (!author.started()) why = "its engine did not start";
    else {
        (void)swarm::dial_or_bootstrap(author.tx, h.relay->address()).result();
        if (!bench::wait_until([&] { return engine_lists(*h.relay, author.peer_id()); }, 30s, 250ms))
            why = "it did not connect to the honest relay";
    }
    const auto wait_until_t = flood_end + std::chrono::seconds(c.opt.author_wait_seconds);
    for (int n = 0; why.empty() && !admitted && Clock::now() < wait_until_t && c.node->alive(); ++n) {
        const std::string id = "bench-honest-after-" + std::to_string(n);
        // A publish fails until the author's gossip mesh has formed.
        if (!swarm::publish_federated_bundle(author.tx, skill_json(id, "Honest after"), 10s).result()) {
            std::this_thread::sleep_for(1s);
            continue;
        }
        const auto next = std::min(Clock::now() + 15s, wait_until_t);
        while (!admitted && Clock::now() < next) {
            auto ids = c.node->skills();
            if (ids)
                for (const auto& s : *ids) admitted = admitted || s.rfind("bench-honest-after-", 0) == 0;
            if (!admitted) std::this_thread::sleep_for(500ms);
        }
        if (admitted) took = std::chrono::duration<double>(Clock::now() - flood_end).count();
    }
    char text[160];
    if (admitted) std::snprintf(text, sizeof text, "honest author after the flood admitted (%.0f s after it stopped)", took);
    else std::snprintf(text, sizeof text, "honest author after the flood admitted within %d s%s%s", c.opt.author_wait_seconds,
                       why.empty() ? "" : ": ", why.c_str());
    row.honest.push_back({text, admitted});
}

// inbound: half-open sockets and idle connections held while dials from new addresses must connect.
void attack_inbound(Ctx& c, std::shared_ptr<Run> run, Row& row) {
    constexpr std::size_t kHalfOpen = 64, kIdle = 256, kDials = 8;
    static constexpr auto kReopen = 9s;
    Loops loops(4);
    auto crowd = std::make_shared<Crowd>();
    auto half_open = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < kHalfOpen; ++i) {
        launch(loops.at(i), run, [](Target t, std::string src, std::shared_ptr<Run> run,
                                    std::shared_ptr<std::atomic<std::size_t>> held) -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            while (!run->over()) {
                std::error_code ec;
                asio::ip::tcp::socket sock(ex);
                sock.open(asio::ip::tcp::v4(), ec);
                if (!ec) sock.set_option(asio::socket_base::reuse_address(true), ec);
                if (!ec) sock.bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4(src), 0), ec);
                if (!ec) {
                    p2p::Watchdog guard(ex, 5s, [&sock] {
                        std::error_code e;
                        sock.close(e);
                    });
                    co_await sock.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), t.port),
                                                asio::redirect_error(asio::use_awaitable, ec));
                }
                if (!ec) ++*held;
                const auto until = Clock::now() + kReopen;
                while (!run->over() && Clock::now() < until) co_await sleep_for(100ms);
                if (!ec) --*held;
                sock.close(ec);
            }
        }(c.target, source_ip(7, i), run, half_open));
    }
    for (std::size_t i = 0; i < kIdle; ++i) {
        launch(loops.at(i), run, [](Target t, std::string src, std::shared_ptr<Run> run,
                                    std::shared_ptr<Crowd> crowd) -> Task<void> {
            auto peer = co_await connect_retrying(t, src, nullptr, {}, run);
            if (!peer) {
                ++run->failed;
                co_return;
            }
            crowd->add(*peer);
            ++run->connected;
        }(c.target, source_ip(8, i), run, crowd));
    }
    // The idle connections made (or given up on), then the dials.
    const auto settle_until = Clock::now() + 15s;
    while (!run->over() && Clock::now() < settle_until && run->connected + run->failed < kIdle)
        std::this_thread::sleep_for(100ms);
    wait_run(*run, 2s);
    std::size_t connected = 0;
    std::string first_failure;
    Loops dial_loop(1);
    for (std::size_t k = 0; k < kDials && !run->over(); ++k) {
        auto dial = [](Target t, std::string src, std::shared_ptr<Run> run) -> Task<Result<bool>> {
            auto ex = co_await asio::this_coro::executor;
            auto probe = std::make_shared<Run>();  // not the attack's counters
            auto k = fresh_key();
            auto peer = co_await connect_peer(t, src, k, {}, probe, 10s);
            if (!peer) co_return Result<bool>::fail(peer.error());
            auto session = (*peer)->session;
            p2p::Watchdog guard(ex, 10s, [session] { session->close("bench: identify timed out"); });
            const std::string proto = kIdentify;
            auto st = co_await open_stream(**peer, proto);
            if (!st) {
                (*peer)->close();
                co_return Result<bool>::fail("identify stream: " + st.error());
            }
            auto body = co_await p2p::read_length_prefixed(**st, p2p::MAX_IDENTIFY_MESSAGE);
            (*peer)->close();
            if (!body) co_return Result<bool>::fail("identify: " + body.error());
            co_return true;
        };
        auto f = p2p::spawn_future(dial_loop.at(0), dial(c.target, source_ip(9, k), run));
        Result<bool> r = Result<bool>::fail("no answer within 30 s");
        if (f.wait_for(30s) == std::future_status::ready) r = f.get();
        if (r) ++connected;
        else if (first_failure.empty()) first_failure = r.error();
        wait_run(*run, 2s);
    }
    const std::size_t held = half_open->load();
    wait_run(*run, std::chrono::seconds(c.opt.hold_seconds));
    finish(*run, *crowd);
    row.note = counts(*run) + "; " + std::to_string(held) + " half-open held at the dials";
    row.honest.push_back({"dials from new addresses connected while the sockets were held: " + std::to_string(connected) +
                              " of " + std::to_string(kDials) + (first_failure.empty() ? "" : " (" + first_failure + ")"),
                          connected == kDials});
}

// ---- the run ----

Options parse(int argc, char** argv) {
    Options o;
    bool flood_set = false, reconnects_set = false, settle_set = false, hold_set = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--only") {
            std::stringstream names(value());
            for (std::string n; std::getline(names, n, ',');) {
                if (std::find(kAttacks.begin(), kAttacks.end(), n) == kAttacks.end()) {
                    std::fprintf(stderr, "unknown attack %s\n", n.c_str());
                    std::exit(2);
                }
                o.only.insert(n);
            }
        } else if (a == "--quick") o.quick = true;
        else if (a == "--flood-seconds") o.flood_seconds = std::atoi(value().c_str()), flood_set = true;
        else if (a == "--author-wait-seconds") o.author_wait_seconds = std::atoi(value().c_str());
        else if (a == "--settle-seconds") o.settle_seconds = std::atoi(value().c_str()), settle_set = true;
        else if (a == "--hold-seconds") o.hold_seconds = std::atoi(value().c_str()), hold_set = true;
        else if (a == "--reconnects") o.reconnects = std::strtoull(value().c_str(), nullptr, 10), reconnects_set = true;
        else if (a == "--ceiling-mb") o.ceiling_mb = std::atof(value().c_str());
        else {
            std::fprintf(stderr,
                         "usage: peer_bounds_bench [--check] [--only NAME[,NAME]] [--quick] [--flood-seconds S]\n"
                         "         [--author-wait-seconds S] [--settle-seconds S] [--hold-seconds S]\n"
                         "         [--reconnects N] [--ceiling-mb M]\nattacks:");
            for (const auto& n : kAttacks) std::fprintf(stderr, " %s", n.c_str());
            std::fprintf(stderr, "\n");
            std::exit(2);
        }
    }
    if (o.quick) {
        if (!flood_set) o.flood_seconds = 30;
        if (!reconnects_set) o.reconnects = 2'500;
        if (!settle_set) o.settle_seconds = 10;
        if (!hold_set) o.hold_seconds = 8;
    }
    o.flood_seconds = std::clamp(o.flood_seconds, 1, 3600);
    o.author_wait_seconds = std::clamp(o.author_wait_seconds, 1, 3600);
    o.settle_seconds = std::clamp(o.settle_seconds, 0, 600);
    o.hold_seconds = std::clamp(o.hold_seconds, 1, 600);
    o.reconnects = std::clamp<std::size_t>(o.reconnects, 1, 1'000'000);
    return o;
}

void raise_file_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

// The machine's 1-minute load average ("?" when unknown).
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "?" : one;
}

std::string mb(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.0f", v);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--node") == 0) return node_main(argv[2]);
    bench::Goals goals(argc, argv);
    const Options opt = parse(argc, argv);
    raise_file_limit();
    const std::string load_at_start = load_average();

    const fs::path dir = fs::temp_directory_path() / ("zevo-peer-bounds-" + std::to_string(::getpid()));
    fs::create_directories(dir / "bench-home");
    // The honest engines in this process keep what they learn under a HOME of the run's own.
    ::setenv("HOME", (dir / "bench-home").c_str(), 1);

    Node node;
    std::string why;
    if (!node.start(dir, why)) {
        std::printf("the node did not start: %s\n", why.c_str());
        goals.goal("the node started", false);
        node.stop();
        return goals.exit_code();
    }
    std::printf("node %s, swarm on 127.0.0.1:%u, resident %.0f MB at start\n", node.peer_id().c_str(),
                node.swarm_port(), node.rss());
    std::fflush(stdout);

    Honest honest;
    start_honest(honest, node);
    if (!honest.ready) std::printf("honest peers: %s\n", honest.note.c_str());
    std::fflush(stdout);

    Ctx ctx;
    ctx.opt = opt;
    ctx.node = &node;
    ctx.honest = &honest;
    ctx.target.port = node.swarm_port();
    ctx.target.node = p2p::PeerId::parse(node.peer_id()).value();

    // The reference of the settling goal: the node's figure before the first
    // attack (what an attack leaves behind stays visible in the rows after it).
    const double start_mb = node.rss();
    std::vector<Row> rows;
    bool node_lost = false;
    for (const auto& name : kAttacks) {
        if (!opt.only.empty() && !opt.only.count(name)) continue;
        Row row;
        row.name = name;
        if (node_lost || !node.alive()) {
            row.note = "skipped: the node is no longer running";
            row.died = true;
            rows.push_back(row);
            continue;
        }
        std::printf("-- %s ...\n", name.c_str());
        std::fflush(stdout);
        row.ran = true;
        row.before = node.rss();
        auto run = std::make_shared<Run>();
        {
            Monitor monitor(node, run, opt.ceiling_mb);
            if (name == "unread") attack_unread(ctx, run, row);
            else if (name == "reconnect") attack_reconnect(ctx, run, row);
            else if (name == "serving-seq") attack_serving(ctx, run, row, false);
            else if (name == "serving-burst") attack_serving(ctx, run, row, true);
            else if (name == "gossip") attack_gossip(ctx, run, row);
            else if (name == "flood") attack_flood(ctx, run, row);
            else if (name == "inbound") attack_inbound(ctx, run, row);
            monitor.fill(row);
        }
        // Settling: resident memory 30 s after the attack (the node's death shows as it happens).
        const auto until = Clock::now() + std::chrono::seconds(opt.settle_seconds);
        while (Clock::now() < until && node.alive()) std::this_thread::sleep_for(200ms);
        row.after = node.rss();
        if (row.after <= 0) row.died = true;
        row.peak = std::max(row.peak, row.after);
        if (row.died) node_lost = true;
        std::printf("   %s: before %.0f MB, peak %.0f MB, after %.0f MB, telemetry p99 %.1f ms; %s\n", name.c_str(),
                    row.before, row.peak, row.after, row.p99, row.note.c_str());
        std::fflush(stdout);
        rows.push_back(row);
    }

    std::printf("\n%-14s %9s %9s %9s %12s  %s\n", "attack", "before MB", "peak MB", "after MB", "telemetry p99",
                "what was sent / notes");
    for (const auto& r : rows) {
        char p99[32];
        if (r.p99 >= 0) std::snprintf(p99, sizeof p99, "%.1f ms", r.p99);
        else std::snprintf(p99, sizeof p99, "-");
        std::printf("%-14s %9s %9s %9s %12s  %s\n", r.name.c_str(), r.ran ? mb(r.before).c_str() : "-",
                    r.ran ? mb(r.peak).c_str() : "-", r.ran ? mb(r.after).c_str() : "-", p99, r.note.c_str());
        for (const auto& o : r.honest)
            std::printf("%-14s   honest: %s %s\n", "", o.met ? "yes" : "NO ", o.what.c_str());
    }
    std::printf("resident: VmRSS of the node process; machine load (1-minute average) %s at the start, %s at the end\n\n",
                load_at_start.c_str(), load_average().c_str());

    for (const auto& r : rows) {
        const std::string n = r.name + ": ";
        if (!r.ran) {
            goals.goal(n + "ran (" + r.note + ")", false);
            continue;
        }
        if (r.died) goals.goal(n + "the node kept running", false);
        if (r.unresponsive) goals.goal(n + "the node kept answering /api/telemetry (none for 15 s)", false);
        goals.goal(n + "resident below " + mb(kResidentGoalMb) + " MB at every sample (peak " + mb(r.peak) + " MB" +
                       (r.ceiling ? ", attack stopped at the " + mb(opt.ceiling_mb) + " MB ceiling" : "") + ")",
                   !r.died && r.peak < kResidentGoalMb);
        if (held_to_own_start(r.name))
            goals.goal(n + "resident " + std::to_string(opt.settle_seconds) +
                           " s after within 20% of the figure before this attack (" + mb(r.after) + " vs " +
                           mb(r.before) + " MB; " + mb(start_mb) + " MB at the first start)",
                       !r.died && r.after <= r.before * kSettleGoal);
        else
            goals.goal(n + "resident " + std::to_string(opt.settle_seconds) + " s after within 20% of the start (" +
                           mb(r.after) + " vs " + mb(start_mb) + " MB; " + mb(r.before) + " MB before this attack)",
                       !r.died && r.after <= start_mb * kSettleGoal);
        char p99[64];
        std::snprintf(p99, sizeof p99, "%.1f ms, %zu probes, %zu failed", r.p99, r.probes, r.probe_failures);
        goals.goal(n + "/api/telemetry p99 below 100 ms (" + p99 + ")",
                   r.p99 >= 0 && r.p99 < kTelemetryP99GoalMs && !r.unresponsive);
        for (const auto& o : r.honest)
            if (o.goal) goals.goal(n + o.what, o.met);
    }

    honest.relay.reset();
    honest.far.reset();
    node.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return goals.exit_code();
}
