// The node's telemetry under load, beside Debian's prometheus-node-exporter
// on the same machine in the same run.
//
// The node: this program with --serve, in a process of its own (a throw-away
// HOME): its HTTP server on 127.0.0.1 over a real swarm engine, as the daemon
// wires them. Ten swarm engines in this process connect to the node's engine
// and keep publishing agent prompts (a steady gossip load that the node takes
// in and relays to its mesh) for the whole measurement.
//
// Load: wrk with 50 connections (4 threads) against
//   - GET /metrics of the node,
//   - GET /api/telemetry of the node,
//   - GET /metrics of prometheus-node-exporter (its default collectors, no cap
//     on parallel scrapes) started on a free port of 127.0.0.1.
// wrk asks for keep-alive; the node answers one request per connection and
// node-exporter keeps its connections, so the reference runs on its best
// footing. The targets take turns, several rounds; the best rate and the
// best p99 of the rounds are reported (the machine may be shared: the best
// round is the least disturbed one).
//
// Goals: node /metrics requests/s >= node-exporter's; /api/telemetry p99 under
// 50 ms; no failed request on the node; the gossip load ran throughout.
//
// Usage: telemetry_bench [--check] [--seconds S] [--runs R] [--clients N]
//                        [--gossip-rate M]   (prompts/s per gossip peer)
// --check exits 1 when a goal is missed (or wrk or node-exporter is missing).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/http_client.hpp"
#include "base/process.hpp"
#include "bench_engine.hpp"
#include "bench_goals.hpp"
#include "child_process.hpp"
#include "load_table.hpp"
#include "commands/node_cmd.hpp"
#include "core/state.hpp"
#include "http/gates.hpp"
#include "http/server.hpp"
#include "swarm/engine.hpp"
#include "timing.hpp"
#include "wrk.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace zevo;
using zevo::bench::BenchEngine;
using zevo::bench::Child;
using zevo::bench::ChildSpec;
using zevo::bench::WrkResult;
using zevo::bench::keep_best;
using zevo::bench::run_wrk;

namespace {

constexpr int kGossipPeers = 10;
constexpr double kTelemetryP99GoalMs = 50.0;
const std::string kCiphertext(512, 'c');  // 256 bytes of prompt as hex

// ---- the node (the --serve process) ----

int serve() {
    base::ignore_sigpipe();
    // The sources the daemon installs at start-up: its engine's peer id,
    // addresses and topics.
    commands::NodeSources sources;
    sources.peer_id = [] { return swarm::local_peer_id(); };
    sources.listen_addresses = [] { return swarm::get_listen_addresses(); };
    sources.joined_topics = [] { return swarm::get_joined_topics(); };
    commands::set_node_sources(std::move(sources));

    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(256);
    auto [ui_tx, ui_rx] = base::make_channel<std::string>(256);
    swarm::EngineContext ctx = swarm::EngineContext::from_env();
    ctx.listen_address = "/ip4/127.0.0.1/tcp/0";
    ctx.mdns_group = bench::random_mdns_group();  // nobody else's: the peers dial in
    ctx.mdns_interface = "127.0.0.1";
    ctx.is_vip = [] { return false; };
    auto engine = std::make_shared<swarm::ZevoSwarmEngine>(std::move(rx), ui_tx, tx, std::move(ctx));
    std::thread([engine] {
        auto st = engine->run();
        if (!st) std::fprintf(stderr, "the node's swarm engine ended: %s\n", st.error().c_str());
    }).detach();
    // The window's side of the line channel: read and dropped.
    std::thread([rx = std::move(ui_rx)]() mutable {
        while (rx.recv()) {
        }
    }).detach();
    if (!bench::wait_until([] { return swarm::local_peer_id() && !swarm::get_listen_addresses().empty(); }, 30s,
                           10ms)) {
        std::fprintf(stderr, "the node's swarm engine did not start\n");
        return 1;
    }

    http::lock_flag().store(false);
    SharedCells cells;
    cells.gpu_temp->store(45.3f);
    cells.local_credits->store(12);
    http::ServerOptions options;
    options.port = 0;
    auto server = http::HttpServer::start(options, make_state(tx, cells));
    if (!server) {
        std::fprintf(stderr, "could not start the node's server: %s\n", server.error().c_str());
        return 1;
    }
    std::printf("%u %s/p2p/%s\n", static_cast<unsigned>((*server)->port()), swarm::get_listen_addresses().front().c_str(),
                swarm::local_peer_id()->c_str());
    std::fflush(stdout);
    for (;;) ::pause();  // until the benchmark ends it
}

// ---- prometheus-node-exporter ----

bool start_node_exporter(Child& child, const fs::path& binary, const fs::path& dir, std::uint16_t port) {
    ChildSpec spec;
    spec.argv = {binary.string(), "--web.listen-address=127.0.0.1:" + std::to_string(port), "--web.max-requests=0",
                 "--log.level=warn"};
    spec.output = dir / "node-exporter.log";
    if (!child.start(spec)) return false;
    return bench::wait_until(
        [&] {
            base::HttpRequest req;
            req.url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
            req.resolve = {"127.0.0.1:" + std::to_string(port) + ":127.0.0.1"};
            req.timeout = 5s;
            auto r = base::http_request(req);
            return r && r->status == 200;
        },
        30s, 100ms);
}

// ---- the gossip load ----

class GossipLoad {
public:
    GossipLoad(const std::string& node_address, const std::string& node_id, double rate_per_peer)
        : node_id_(node_id), rate_(rate_per_peer) {
        const std::string group = bench::random_mdns_group();
        for (int i = 0; i < kGossipPeers; ++i)
            peers_.push_back(std::make_unique<BenchEngine>(group, [this](const std::string& line) {
                // A prompt handled (not the publisher's own line): it came through the node.
                if (line.find("[AgentPrompt]") != std::string::npos && line.find("(conv: ") != std::string::npos)
                    ++received_;
            }));
        for (auto& p : peers_)
            if (!p->started()) {
                failure_ = "a gossip peer did not start";
                return;
            }
        for (auto& p : peers_) (void)swarm::dial_or_bootstrap(p->tx, node_address).result();
    }
    ~GossipLoad() {
        stop_ = true;
        for (auto& t : publishers_) t.join();
        peers_.clear();
    }
    const std::string& failure() const { return failure_; }

    // Starts the publishers: each peer publishes `rate` prompts a second to the node.
    void start() {
        for (int i = 0; i < kGossipPeers; ++i) {
            publishers_.emplace_back([this, i] {
                BenchEngine& peer = *peers_[static_cast<std::size_t>(i)];
                const std::string from = peer.peer_id();
                const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_));
                auto next = Clock::now();
                for (std::uint64_t n = 0; !stop_; ++n) {
                    auto sent = swarm::publish_agent_prompt(peer.tx, node_id_, from,
                                                            std::to_string(i) + "-" + std::to_string(n), kCiphertext,
                                                            5s)
                                    .result();
                    ++(sent ? published_ : failed_);
                    next += period;
                    const auto now = Clock::now();
                    if (next < now) next = now;  // behind: no burst to catch up
                    std::this_thread::sleep_until(next);
                }
            });
        }
    }
    // Prompts published by the peers, refused on publishing, handled by a peer.
    std::uint64_t published() const { return published_; }
    std::uint64_t failed() const { return failed_; }
    std::uint64_t received() const { return received_; }

private:
    std::string node_id_;
    double rate_;
    std::vector<std::unique_ptr<BenchEngine>> peers_;
    std::vector<std::thread> publishers_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> published_{0}, failed_{0}, received_{0};
    std::string failure_;
};

// The node's telemetry (null when it does not answer 200).
nlohmann::json node_telemetry(std::uint16_t port) {
    base::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/telemetry";
    req.resolve = {"127.0.0.1:" + std::to_string(port) + ":127.0.0.1"};
    req.timeout = 10s;
    auto r = base::http_request(req);
    if (!r || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
}

constexpr int kNameWidth = 40;

void print_row(const char* name, const WrkResult& r) {
    if (r.rps == 0 && !r.failure.empty())
        std::printf("| %-*s | %10s | %8s | %8s | %8s | %7s |\n", kNameWidth, name, "failed", "-", "-", "-", "-");
    else
        bench::print_load_row(kNameWidth, name, r);
}

// Ctrl-C or a kill ends the run cleanly: the temporary folders (ours and the
// gossip peers') are removed; the children end with this process. Called
// before any thread starts, so that every thread keeps these signals blocked
// and only the waiting thread takes them.
void clean_up_on_signal(const fs::path& dir) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, dir] {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) return;
        std::error_code ec;
        fs::remove_all(dir, ec);
        const std::string peers = "zevo-bench-engine-" + std::to_string(::getpid()) + "-";
        for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec))
            if (e.path().filename().string().rfind(peers, 0) == 0) fs::remove_all(e.path(), ec);
        std::printf("\nended by signal %d\n", sig);
        std::fflush(stdout);
        std::_Exit(128 + sig);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return serve();
    bench::Goals goals(argc, argv);
    double seconds = 5.0, gossip_rate = 20.0;
    int clients = 50, runs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::max(1.0, std::atof(argv[++i]));
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--clients" && i + 1 < argc) clients = std::max(1, std::atoi(argv[++i]));
        else if (a == "--gossip-rate" && i + 1 < argc) gossip_rate = std::max(0.1, std::atof(argv[++i]));
        else {
            std::fprintf(stderr, "usage: telemetry_bench [--check] [--seconds S] [--runs R] [--clients N] "
                                 "[--gossip-rate M]\n");
            return 2;
        }
    }
    const auto wrk = base::find_program("wrk");
    if (!wrk) {
        std::printf("wrk not found (Debian package wrk; run scripts/install-deps.sh)\n");
        goals.goal("wrk is installed", false);
        return goals.exit_code();
    }
    const auto exporter = base::find_program("prometheus-node-exporter");

    const fs::path dir = fs::temp_directory_path() / ("zevo-telemetry-bench-" + std::to_string(::getpid()));
    clean_up_on_signal(dir);
    fs::create_directories(dir / "node-home");
    fs::create_directories(dir / "home");
    // The gossip peers of this process keep their files here too.
    ::setenv("HOME", (dir / "home").c_str(), 1);
    {
        Child node;
        std::string line;
        if (!bench::start_self(node, {"--serve"}, {{"HOME", (dir / "node-home").string()}}, {"ZEVO_LOG"}, line)) {
            std::printf("the node did not start\n");
            goals.goal("the node started", false);
            fs::remove_all(dir);
            return goals.exit_code();
        }
        const auto space = line.find(' ');
        const std::uint16_t port = static_cast<std::uint16_t>(std::atoi(line.substr(0, space).c_str()));
        const std::string node_address = line.substr(space + 1);
        const std::string node_id = node_address.substr(node_address.rfind('/') + 1);

        GossipLoad gossip(node_address, node_id, gossip_rate);
        std::size_t peers_seen = 0;
        const bool connected = gossip.failure().empty() && bench::wait_until(
                                                               [&] {
                                                                   const auto t = node_telemetry(port);
                                                                   if (t.is_object() && t["peers"].is_array())
                                                                       peers_seen = t["peers"].size();
                                                                   return peers_seen >= kGossipPeers;
                                                               },
                                                               60s, 200ms);
        if (!connected) {
            std::printf("the gossip peers did not connect to the node (%zu of %d seen): %s\n", peers_seen,
                        kGossipPeers, gossip.failure().c_str());
            goals.goal("the gossip peers connected", false);
            fs::remove_all(dir);
            return goals.exit_code();
        }
        gossip.start();
        // Warm-up: the gossip mesh forms on the peers' first heartbeats.
        bench::wait_until([&] { return gossip.received() > 0; }, 30s, 50ms);
        const std::uint64_t published0 = gossip.published(), received0 = gossip.received(),
                            failed0 = gossip.failed();
        const auto load_start = Clock::now();

        Child node_exporter;
        const std::uint16_t exporter_port = bench::free_port();
        const bool have_exporter = exporter && start_node_exporter(node_exporter, *exporter, dir, exporter_port);

        std::printf("Telemetry under load: wrk, %d connections, %d rounds of %.0f s per target (best round shown); "
                    "%d gossip peers publishing %.0f prompts/s each to the node; %u cores\n\n",
                    clients, runs, seconds, kGossipPeers, gossip_rate, std::thread::hardware_concurrency());
        WrkResult metrics, telemetry, reference;
        bool first_metrics = true, first_telemetry = true, first_reference = true;
        for (int r = 0; r < runs; ++r) {
            keep_best(metrics, run_wrk(*wrk, dir, port, "/metrics", clients, seconds), first_metrics);
            keep_best(telemetry, run_wrk(*wrk, dir, port, "/api/telemetry", clients, seconds), first_telemetry);
            if (have_exporter)
                keep_best(reference, run_wrk(*wrk, dir, exporter_port, "/metrics", clients, seconds), first_reference);
        }
        const double load_seconds = std::chrono::duration<double>(Clock::now() - load_start).count();
        const std::uint64_t published = gossip.published() - published0, received = gossip.received() - received0,
                            failed = gossip.failed() - failed0;
        const bool node_alive = !node.wait(0ms).has_value();
        node_exporter.stop();

        bench::print_load_header(kNameWidth);
        print_row("node GET /metrics", metrics);
        print_row("node GET /api/telemetry", telemetry);
        if (have_exporter) print_row("prometheus-node-exporter GET /metrics", reference);
        std::printf("\nGossip during the load: %.0f prompts/s published by the peers, %.0f/s handled by peers "
                    "(relayed by the node), %llu refused\n",
                    static_cast<double>(published) / load_seconds, static_cast<double>(received) / load_seconds,
                    static_cast<unsigned long long>(failed));
        for (const auto* r : {&metrics, &telemetry, &reference})
            if (!r->failure.empty()) std::printf("\n%s\n", r->failure.c_str());
        if (!have_exporter)
            std::printf("\nprometheus-node-exporter %s: no reference row (Debian package prometheus-node-exporter)\n",
                        exporter ? "did not start" : "not found");

        std::printf("\nGoals:\n");
        char text[200];
        std::snprintf(text, sizeof text, "node /metrics %.0f req/s >= node-exporter /metrics %.0f req/s", metrics.rps,
                      reference.rps);
        goals.goal(text, have_exporter && metrics.failure.empty() && reference.failure.empty() &&
                             metrics.rps >= reference.rps);
        std::snprintf(text, sizeof text, "node /api/telemetry p99 %.2f ms < %.0f ms", telemetry.p99_ms,
                      kTelemetryP99GoalMs);
        goals.goal(text, telemetry.failure.empty() && telemetry.rps > 0 && telemetry.p99_ms < kTelemetryP99GoalMs);
        goals.goal("no failed request on the node", metrics.errors + telemetry.errors == 0 && node_alive);
        goals.goal("the gossip load ran throughout (prompts published and relayed, none refused)",
                   published > 0 && received > 0 && failed == 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return goals.exit_code();
}
