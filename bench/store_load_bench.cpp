// The data routes under load, beside the HTTP road's own speed, and the
// node's memory after the burst.
//
// The node: this program with --serve, in a process of its own with a fresh
// data folder (a throw-away HOME) and both USB key files on a volume of its
// own (ZEVO_VOLUME_ROOTS), unlocked, its stores made as at start-up.
//
// Load: wrk, 200 connections, one request per connection (the node closes
// each after its answer), in the same run:
//   - GET /api/lock_status, the road's own speed;
//   - the mix of end-user routes: 25% POST /api/memory/conversation/save,
//     15% GET /api/memory/conversation/history, 10% POST /api/tasks/create,
//     10% GET /api/tasks, 10% GET /api/memory/list_local, 10% GET
//     /api/telemetry, 10% GET /metrics, 10% GET /api/swarm/catalog (32
//     sessions, 64 task ids written over and over).
// Resident memory of the node: before the load, at the end of the mix and
// 10 s later. "Before" is the idle figure after a warm-up (one request of each
// route, then 2 s of the mix at full concurrency, then a few quiet seconds):
// the threads, connections and allocator arenas a node has once it served a
// burst are there, so the figure after says whether a burst leaves memory
// behind.
//
// Goals: no non-2xx answer and no socket error in either load; the mix at
// least 0.25 times the lock-status rate; the mix's p99 under 100 ms;
// resident memory 10 s after within 20% of the figure before.
//
// --large-texts: instead, 8 clients (unless --clients says otherwise) send
// the largest texts the stores take and read what they fill, in slots of
// ten: 3 saves of a message of exactly 1 MiB in one of 4 sessions, 2 history
// reads of one of them (each answer up to 4 MiB of JSON), a search and a
// commander prompt of exactly 1 MiB (both logged and kept sealed), an agent
// of three 1 MiB texts, the agents list and the memory graph (each up to
// 4 MiB of JSON). Goals: no non-2xx answer, no socket error, and the node's
// peak resident memory (VmHWM, warm-up included) under 300 MB.
//
// Usage: store_load_bench [--check] [--seconds S] [--clients N] [--large-texts]
// --check exits 1 when a goal is missed (or wrk is missing). Run it on a
// quiet machine: the figures are the machine's as much as the node's.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/http_client.hpp"
#include "base/process.hpp"
#include "bench_goals.hpp"
#include "child_process.hpp"
#include "core/state.hpp"
#include "http/gates.hpp"
#include "http/god_auth.hpp"
#include "http/server.hpp"
#include "load_table.hpp"
#include "memory/audit.hpp"
#include "memory/stores.hpp"
#include "timing.hpp"
#include "wrk.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zevo;

namespace {

constexpr double kRatioGoal = 0.25;
constexpr double kMixP99GoalMs = 100.0;
constexpr double kMemoryGoal = 1.20;
constexpr auto kSettle = 10s;
constexpr int kNameWidth = 36;

// Makes the requests of the mix: 20 slots in the shares above, taken with a
// stride so that reads and writes interleave.
constexpr const char* kMixScript = R"lua(
local slots = {"save", "save", "save", "save", "save", "history", "history", "history", "create", "create",
               "tasks", "tasks", "local", "local", "telemetry", "telemetry", "metrics", "metrics",
               "catalog", "catalog"}
local json = {["Content-Type"] = "application/json"}
local n = 0
request = function()
  n = n + 1
  local kind = slots[(n * 7) % 20 + 1]
  local session = "bench-" .. (n % 32)
  if kind == "save" then
    return wrk.format("POST", "/api/memory/conversation/save", json,
      '{"role":"user","content":"message ' .. n .. ' of a busy client","agent_name":"Kavu","session_id":"' ..
      session .. '"}')
  elseif kind == "history" then
    return wrk.format("GET", "/api/memory/conversation/history?session_id=" .. session .. "&limit=50")
  elseif kind == "create" then
    return wrk.format("POST", "/api/tasks/create", json,
      '{"id":"bench-task-' .. (n % 64) .. '","name":"bench task","task_type":"reminder","target":"self",' ..
      '"payload":"{}","status":"paused"}')
  elseif kind == "tasks" then
    return wrk.format("GET", "/api/tasks")
  elseif kind == "local" then
    return wrk.format("GET", "/api/memory/list_local")
  elseif kind == "telemetry" then
    return wrk.format("GET", "/api/telemetry")
  elseif kind == "metrics" then
    return wrk.format("GET", "/metrics")
  end
  return wrk.format("GET", "/api/swarm/catalog")
end
)lua";

// The large-text load: saves of the largest message the store takes and
// reads of the histories they fill.
constexpr const char* kLargeTextScript = R"lua(
local json = {["Content-Type"] = "application/json"}
local admin = {["Content-Type"] = "application/json", ["x-zevo-god"] = string.rep("f", 64)}
local largest = string.rep("x", 1048576)
local slots = {"save", "history", "search", "save", "agent", "history", "commander", "save", "agents", "graph"}
local n = 0
request = function()
  n = n + 1
  local kind = slots[n % 10 + 1]
  local session = "large-" .. (n % 4)
  if kind == "save" then
    return wrk.format("POST", "/api/memory/conversation/save", json,
      '{"role":"user","content":"' .. largest .. '","session_id":"' .. session .. '"}')
  elseif kind == "search" then
    return wrk.format("POST", "/api/search", json, '{"prompt":"' .. largest .. '"}')
  elseif kind == "commander" then
    return wrk.format("POST", "/api/commander", admin, '{"prompt":"' .. largest .. '"}')
  elseif kind == "agent" then
    return wrk.format("POST", "/api/agents/create", admin,
      '{"name":"' .. largest .. '","agent_type":"' .. largest .. '","goal":"' .. largest .. '"}')
  elseif kind == "agents" then
    return wrk.format("GET", "/api/agents/list")
  elseif kind == "graph" then
    return wrk.format("GET", "/api/memory/graph", admin)
  end
  return wrk.format("GET", "/api/memory/conversation/history?session_id=" .. session .. "&limit=50")
end
)lua";

constexpr double kLargeTextPeakGoalMb = 300.0;

// ---- the node (the --serve process) ----

int serve() {
    base::ignore_sigpipe();
    if (auto st = memory::init_local_memory(); !st) {
        std::fprintf(stderr, "%s\n", st.error().c_str());
        return 1;
    }
    if (auto st = memory::init_shared_memory(); !st) {
        std::fprintf(stderr, "%s\n", st.error().c_str());
        return 1;
    }
    memory::init_audit_db();
    http::lock_flag().store(false);
    http::set_god_session(std::string(64, 'f'));  // the large-text load's admin routes
    http::ServerOptions options;
    options.port = 0;
    auto server = http::HttpServer::start(options, ZevoState{});
    if (!server) {
        std::fprintf(stderr, "could not start the node's server: %s\n", server.error().c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>((*server)->port()));
    std::fflush(stdout);
    for (;;) ::pause();  // until the benchmark ends it
}

// ---- the benchmark ----

struct Node {
    bench::Child child;
    std::uint16_t port = 0;
};

bool start_node(Node& node, const fs::path& dir) {
    const fs::path stick = dir / "volumes" / "STICK";
    fs::create_directories(stick);
    std::ofstream(stick / "master_key_a.bin") << std::string(64, 'a');
    std::ofstream(stick / "master_key_b.bin") << std::string(64, 'b');
    fs::create_directories(dir / "home");
    std::string line;
    if (!bench::start_self(node.child, {"--serve"},
                           {{"HOME", (dir / "home").string()}, {"ZEVO_VOLUME_ROOTS", (dir / "volumes").string()}},
                           {"ZEVO_LOG", "ZEVO_KEY_A_PATH", "ZEVO_KEY_B_PATH", "ZEVO_ALLOW_ENV_KEYS"}, line))
        return false;
    node.port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    return node.port != 0;
}

// One request of each route of the mix, each answered 2xx; false otherwise.
bool warm_up(std::uint16_t port) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    struct Call {
        const char* method;
        const char* path;
        const char* body;
    };
    const Call calls[] = {
        {"POST", "/api/memory/conversation/save", R"({"role":"user","content":"hello","session_id":"bench-0"})"},
        {"GET", "/api/memory/conversation/history?session_id=bench-0&limit=50", nullptr},
        {"POST", "/api/tasks/create",
         R"({"id":"bench-task-0","name":"bench task","task_type":"reminder","target":"self","payload":"{}","status":"paused"})"},
        {"GET", "/api/tasks", nullptr},
        {"GET", "/api/memory/list_local", nullptr},
        {"GET", "/api/telemetry", nullptr},
        {"GET", "/metrics", nullptr},
        {"GET", "/api/swarm/catalog", nullptr},
        {"GET", "/api/lock_status", nullptr},
    };
    for (int round = 0; round < 5; ++round)
        for (const auto& call : calls) {
            base::HttpRequest req;
            req.method = call.method;
            req.url = base + call.path;
            req.resolve = {"127.0.0.1:" + std::to_string(port) + ":127.0.0.1"};
            req.timeout = 30s;
            if (call.body) {
                req.body = call.body;
                req.headers = {{"Content-Type", "application/json"}};
            }
            auto r = base::http_request(req);
            if (!r || r->status < 200 || r->status > 299) {
                std::fprintf(stderr, "warm-up: %s %s answered %s\n", call.method, call.path,
                             r ? (std::to_string(r->status) + " " + r->body).c_str() : r.error().c_str());
                return false;
            }
        }
    return true;
}

void print_row(const char* name, const bench::WrkResult& r);

int run_large_texts(const fs::path& wrk, const fs::path& dir, const Node& node, int clients, double seconds,
                    bench::Goals& goals) {
    const fs::path script = dir / "large.lua";
    std::ofstream(script) << kLargeTextScript;
    std::printf("Largest texts: %d clients, %.0f s, 1 MiB saves, prompts and agents; history, agents and graph reads, "
                "%u cores\n\n",
                clients, seconds,
                std::thread::hardware_concurrency());
    const auto load = bench::run_wrk(wrk, dir, node.port, "/", clients, seconds, script);
    print_row("1 MiB texts + their reads", load);
    const double peak = bench::memory_mb(node.child.pid(), "VmHWM:");
    const double now = bench::memory_mb(node.child.pid(), "VmRSS:");
    std::printf("\nresident memory: peak %.1f MB, %.1f MB at the end\n\n", peak, now);
    const bool ran = load.failure.empty();
    goals.goal("the load ran", ran);
    goals.goal("0 non-2xx and 0 socket errors", ran && load.non_2xx == 0 && load.socket_errors == 0);
    char text[160];
    std::snprintf(text, sizeof text, "peak resident memory < %.0f MB (%.1f MB)", kLargeTextPeakGoalMb, peak);
    goals.goal(text, peak > 0 && peak < kLargeTextPeakGoalMb);
    return goals.exit_code();
}

void print_row(const char* name, const bench::WrkResult& r) {
    if (!r.failure.empty()) {
        std::printf("| %-*s | %s\n", kNameWidth, name, r.failure.c_str());
        return;
    }
    std::printf("| %-*s | %10.0f | %8.2f | %8.2f | %8zu | %8zu |\n", kNameWidth, name, r.rps, r.p50_ms, r.p99_ms,
                r.non_2xx, r.socket_errors);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return serve();
    bench::Goals goals(argc, argv);
    double seconds = 20.0;
    int clients = 0;
    bool large_texts = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::max(1.0, std::atof(argv[++i]));
        else if (a == "--clients" && i + 1 < argc) clients = std::max(1, std::atoi(argv[++i]));
        else if (a == "--large-texts") large_texts = true;
        else {
            std::fprintf(stderr, "usage: store_load_bench [--check] [--seconds S] [--clients N] [--large-texts]\n");
            return 2;
        }
    }
    if (clients == 0) clients = large_texts ? 8 : 200;
    const auto wrk = base::find_program("wrk");
    if (!wrk) {
        std::printf("wrk not found (install it with scripts/apt)\n");
        goals.goal("wrk is available", false);
        return goals.exit_code();
    }
    const fs::path dir = fs::temp_directory_path() / ("zevo-store-load-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path script = dir / "mix.lua";
    std::ofstream(script) << kMixScript;

    Node node;
    if (!start_node(node, dir)) {
        std::fprintf(stderr, "the node did not start\n");
        return 1;
    }
    if (!warm_up(node.port)) return 1;
    if (large_texts) {
        const int code = run_large_texts(*wrk, dir, node, clients, seconds, goals);
        node.child.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
        return code;
    }
    (void)bench::run_wrk(*wrk, dir, node.port, "/", clients, 2, script);
    std::this_thread::sleep_for(kSettle / 2);
    const double rss_before = bench::memory_mb(node.child.pid(), "VmRSS:");

    std::printf("Store load: %d clients, %.0f s per load, one request per connection, %u cores\n\n", clients, seconds,
                std::thread::hardware_concurrency());
    std::printf("| %-*s | %10s | %8s | %8s | %8s | %8s |\n", kNameWidth, "load", "req/s", "p50 ms", "p99 ms",
                "non-2xx", "sockets");
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(kNameWidth + 2, '-').c_str(), std::string(12, '-').c_str(),
                std::string(10, '-').c_str(), std::string(10, '-').c_str(), std::string(10, '-').c_str(),
                std::string(10, '-').c_str());
    const auto status = bench::run_wrk(*wrk, dir, node.port, "/api/lock_status", clients, seconds);
    print_row("GET /api/lock_status", status);
    const auto mix = bench::run_wrk(*wrk, dir, node.port, "/", clients, seconds, script);
    print_row("mix of end-user routes", mix);
    const double rss_end = bench::memory_mb(node.child.pid(), "VmRSS:");
    std::this_thread::sleep_for(kSettle);
    const double rss_after = bench::memory_mb(node.child.pid(), "VmRSS:");
    node.child.stop();

    const double ratio = status.rps > 0 ? mix.rps / status.rps : 0;
    std::printf("\nmix / lock_status: %.3f\n", ratio);
    std::printf("resident memory: %.1f MB before, %.1f MB at the end, %.1f MB %lld s after\n\n", rss_before, rss_end,
                rss_after, static_cast<long long>(kSettle.count()));

    const bool ran = status.failure.empty() && mix.failure.empty();
    goals.goal("both loads ran", ran);
    goals.goal("lock_status: 0 non-2xx and 0 socket errors",
               ran && status.non_2xx == 0 && status.socket_errors == 0);
    goals.goal("mix: 0 non-2xx and 0 socket errors", ran && mix.non_2xx == 0 && mix.socket_errors == 0);
    char text[160];
    std::snprintf(text, sizeof text, "mix rate >= %.2f x lock_status rate (%.3f)", kRatioGoal, ratio);
    goals.goal(text, ran && ratio >= kRatioGoal);
    std::snprintf(text, sizeof text, "mix p99 < %.0f ms (%.2f ms)", kMixP99GoalMs, mix.p99_ms);
    goals.goal(text, ran && mix.p99_ms < kMixP99GoalMs);
    std::snprintf(text, sizeof text, "resident memory %lld s after within 20%% of before (%.1f / %.1f MB)",
                  static_cast<long long>(kSettle.count()), rss_after, rss_before);
    goals.goal(text, rss_before > 0 && rss_after <= rss_before * kMemoryGoal);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return goals.exit_code();
}
