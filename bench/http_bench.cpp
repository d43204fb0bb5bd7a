// The HTTP road, side by side with nginx on the same machine, and the
// node's memory after large request bodies.
//
// Load: 50 concurrent clients, a new connection per request (the node answers
// one request per connection), against the node's server in a process of its
// own and against nginx with one worker, keep-alive off, serving static files:
//   - GET /api/lock_status beside nginx serving the same JSON as a file;
//   - GET of a 4 KiB file under /app/ beside nginx serving the same file.
// Each target runs several times; the best rate and the best p99 of the runs
// are reported (the machine may be shared: the best run is the least
// disturbed one).
//
// Bodies: 50 request bodies of 30 MB (five senders, half of them valid JSON
// answered 200, half not JSON and answered 400) to a fresh node process; its
// resident memory before, at the peak and 10 s after the last answer.
//
// Usage: http_bench [--check] [--seconds S] [--clients N] [--runs R]
//                   [--no-load] [--no-bodies]
// --check exits 1 when a goal is missed (or nginx is missing).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "child_process.hpp"
#include "load_table.hpp"
#include "http/gates.hpp"
#include "http/server.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr double kStatusRateGoal = 1.0;
constexpr double kStatusP99GoalMs = 5.0;
constexpr double kStaticRateGoal = 0.8;
constexpr double kMemoryGoalMb = 100.0;
constexpr std::size_t kBodies = 50;
constexpr std::size_t kBodyBytes = 30'000'000;
constexpr std::size_t kBodySenders = 5;

const std::string kStatusBody = R"({"locked":false,"usb_keys_present":true})";

using RunResult = zevo::bench::LoadFigures;

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One request on a new connection; the answer's status line ("" on failure).
std::string one_request(std::uint16_t port, std::string_view head, std::string_view body = {}) {
    const int fd = connect_to(port);
    if (fd < 0) return "";
    std::string answer;
    if (send_all(fd, head) && send_all(fd, body)) {
        char buf[16384];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (answer.size() < 256) answer.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Close with a reset so that neither side piles up TIME_WAIT sockets
    // during the run (the same for both servers).
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

std::string get_request(std::uint16_t port, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

RunResult run_load(std::uint16_t port, const std::string& path, int clients, double seconds) {
    const std::string request = get_request(port, path);
    for (int i = 0; i < 50; ++i) one_request(port, request);  // warm-up
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<std::size_t> errors{0};
    std::atomic<bool> go{false};
    const auto length = std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    Clock::time_point start;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (!go) std::this_thread::yield();
            auto& mine = latencies[static_cast<std::size_t>(c)];
            mine.reserve(200000);
            while (Clock::now() - start < length) {
                const auto t0 = Clock::now();
                const bool ok = one_request(port, request) == "HTTP/1.1 200 OK";
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (ok) mine.push_back(ms);
                else ++errors;
            }
        });
    }
    start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    RunResult r;
    r.errors = errors;
    r.rps = static_cast<double>(all.size()) / elapsed;
    if (!all.empty()) {
        r.p50_ms = all[all.size() / 2];
        r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        r.max_ms = all.back();
    }
    return r;
}

// The best of several runs (see keep_best).
RunResult best_of(std::uint16_t port, const std::string& path, int clients, double seconds, int runs) {
    RunResult best;
    for (int i = 0; i < runs; ++i) zevo::bench::keep_best(best, run_load(port, path, clients, seconds), i == 0);
    return best;
}

using zevo::bench::Child;

// The node's server in a process of its own: this program with --serve,
// a throw-away home and the UI folder. It prints its port on stdout.
struct Node {
    Child child;
    std::uint16_t port = 0;
};

bool start_node(Node& node, const fs::path& home, const fs::path& ui) {
    std::string line;
    if (!zevo::bench::start_self(node.child, {"--serve"}, {{"HOME", home.string()}, {"ZEVO_CLIENT_DIR", ui.string()}},
                                 {"ZEVO_LOG"}, line))
        return false;
    node.port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    return node.port != 0;
}

int serve() {
    signal(SIGPIPE, SIG_IGN);
    zevo::http::lock_flag().store(false);
    zevo::http::ServerOptions options;
    options.port = 0;
    auto server = zevo::http::HttpServer::start(options, zevo::ZevoState{});
    if (!server) {
        std::fprintf(stderr, "could not start the node's server: %s\n", server.error().c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>((*server)->port()));
    std::fflush(stdout);
    for (;;) ::pause();
}

// nginx with one worker serving `www`; false when it did not start.
bool start_nginx(Child& nginx, const fs::path& dir, std::uint16_t port) {
    const auto found = zevo::base::find_program("nginx");
    const fs::path binary = found ? *found : fs::path("/usr/sbin/nginx");
    if (!fs::exists(binary)) return false;
    fs::create_directories(dir / "logs");
    std::ofstream(dir / "nginx.conf")
        << "worker_processes 1;\n"
        << "pid " << (dir / "nginx.pid").string() << ";\n"
        << "error_log " << (dir / "logs/error.log").string() << ";\n"
        << "daemon off;\nevents { worker_connections 4096; }\n"
        << "http {\n  access_log off;\n  keepalive_timeout 0;\n  sendfile on;\n"
        << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << (dir / "www").string() << ";\n"
        << "    default_type application/json;\n  }\n}\n";
    zevo::bench::ChildSpec spec;
    spec.argv = {binary.string(), "-p", dir.string(), "-c", (dir / "nginx.conf").string()};
    spec.output = dir / "logs/stdout.log";
    if (!nginx.start(spec)) return false;
    const std::string probe = get_request(port, "/lock_status.json");
    for (int i = 0; i < 100; ++i) {
        if (one_request(port, probe) == "HTTP/1.1 200 OK") return true;
        std::this_thread::sleep_for(50ms);
    }
    nginx.stop();
    return false;
}

constexpr int kNameWidth = 36;
void print_row(const char* name, const RunResult& r) { zevo::bench::print_load_row(kNameWidth, name, r); }
void print_header() { zevo::bench::print_load_header(kNameWidth); }

// Goal lines: "ok" or "MISSED"; false when missed.
bool goal(bool met, const char* text) {
    std::printf("  %-7s %s\n", met ? "ok" : "MISSED", text);
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return serve();
    bool check = false, load = true, bodies = true;
    double seconds = 5.0;
    int clients = 50, runs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--check") check = true;
        else if (a == "--no-load") load = false;
        else if (a == "--no-bodies") bodies = false;
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--clients" && i + 1 < argc) clients = std::atoi(argv[++i]);
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr,
                         "usage: http_bench [--check] [--seconds S] [--clients N] [--runs R] [--no-load] "
                         "[--no-bodies]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);

    const fs::path dir = fs::temp_directory_path() / ("zevo-http-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "www/app");
    // The same files for both servers: the status JSON and a 4 KiB asset.
    std::ofstream(dir / "www/lock_status.json") << kStatusBody;
    std::string asset;
    for (std::size_t i = 0; asset.size() < 4096; ++i) asset += "line " + std::to_string(i) + " of the asset\n";
    asset.resize(4096);
    std::ofstream(dir / "www/app/asset.txt") << asset;

    bool met = true;
    if (load) {
        Node node;
        if (!start_node(node, dir / "home", dir / "www/app")) {
            std::fprintf(stderr, "the node's server did not start\n");
            return 1;
        }
        std::printf("HTTP load: %d clients, %d runs of %.1f s per target (best run shown), a new connection per "
                    "request, %u cores\n\n",
                    clients, runs, seconds, std::thread::hardware_concurrency());
        print_header();
        const RunResult status = best_of(node.port, "/api/lock_status", clients, seconds, runs);
        print_row("node GET /api/lock_status", status);
        const RunResult asset_run = best_of(node.port, "/app/asset.txt", clients, seconds, runs);
        print_row("node GET /app/asset.txt (4 KiB)", asset_run);

        const std::uint16_t nginx_port = zevo::bench::free_port();
        Child nginx;
        if (start_nginx(nginx, dir, nginx_port)) {
            const RunResult ref_status = best_of(nginx_port, "/lock_status.json", clients, seconds, runs);
            print_row("nginx 1 worker /lock_status.json", ref_status);
            const RunResult ref_asset = best_of(nginx_port, "/app/asset.txt", clients, seconds, runs);
            print_row("nginx 1 worker /app/asset.txt", ref_asset);
            nginx.stop();
            const double status_ratio = ref_status.rps > 0 ? status.rps / ref_status.rps : 0;
            const double asset_ratio = ref_asset.rps > 0 ? asset_run.rps / ref_asset.rps : 0;
            char text[160];
            std::printf("\nGoals:\n");
            std::snprintf(text, sizeof text, "lock_status: node / nginx %.2f (goal >= %.2f)", status_ratio,
                          kStatusRateGoal);
            met &= goal(status_ratio >= kStatusRateGoal, text);
            std::snprintf(text, sizeof text, "lock_status: node p99 %.2f ms (goal < %.1f ms)", status.p99_ms,
                          kStatusP99GoalMs);
            met &= goal(status.p99_ms < kStatusP99GoalMs, text);
            std::snprintf(text, sizeof text, "4 KiB file: node / nginx %.2f (goal >= %.2f)", asset_ratio,
                          kStaticRateGoal);
            met &= goal(asset_ratio >= kStaticRateGoal, text);
            met &= goal(status.errors + asset_run.errors == 0, "no failed requests on the node");
        } else {
            std::printf("\nnginx not available: no reference rows (install nginx-light)\n");
            met = false;
        }
        std::printf("\n");
    }

    if (bodies) {
        Node node;
        if (!start_node(node, dir / "home", dir / "www/app")) {
            std::fprintf(stderr, "the node's server did not start\n");
            return 1;
        }
        std::this_thread::sleep_for(1s);
        const double before = zevo::bench::memory_mb(node.child.pid(), "VmRSS:");
        // Valid JSON (a 30 MB key, answered 200) and not JSON (answered 400).
        std::string valid = R"({"key":")";
        valid.append(kBodyBytes - valid.size() - 15, 'k');
        valid += R"(","tier":"user"})";
        const std::string invalid(kBodyBytes, '{');
        std::atomic<std::size_t> next{0}, ok{0}, refused{0}, failed{0};
        std::vector<std::thread> senders;
        const auto t0 = Clock::now();
        for (std::size_t s = 0; s < kBodySenders; ++s) {
            senders.emplace_back([&] {
                for (std::size_t i; (i = next++) < kBodies;) {
                    const std::string& body = i % 2 ? invalid : valid;
                    const std::string head = "POST /api/verify_auth HTTP/1.1\r\nHost: 127.0.0.1:" +
                                             std::to_string(node.port) +
                                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
                    const std::string status = one_request(node.port, head, body);
                    if (status == "HTTP/1.1 200 OK") ++ok;
                    else if (status == "HTTP/1.1 400 Bad Request") ++refused;
                    else ++failed;
                }
            });
        }
        for (auto& t : senders) t.join();
        const double sending = std::chrono::duration<double>(Clock::now() - t0).count();
        const double peak = zevo::bench::memory_mb(node.child.pid(), "VmHWM:");
        std::this_thread::sleep_for(10s);
        const double after = zevo::bench::memory_mb(node.child.pid(), "VmRSS:");
        std::printf("Large bodies: %zu bodies of %zu bytes, %zu senders, %.1f s (%zu answered 200, %zu answered 400, "
                    "%zu failed)\n\n",
                    kBodies, kBodyBytes, kBodySenders, sending, ok.load(), refused.load(), failed.load());
        std::printf("| %-28s | %10s |\n|%s|%s|\n", "node resident memory", "MB", std::string(30, '-').c_str(),
                    std::string(12, '-').c_str());
        std::printf("| %-28s | %10.1f |\n| %-28s | %10.1f |\n| %-28s | %10.1f |\n", "before", before, "peak", peak,
                    "10 s after the last answer", after);
        char text[160];
        std::printf("\nGoals:\n");
        std::snprintf(text, sizeof text, "memory 10 s after: %.1f MB above before (goal <= %.0f MB)", after - before,
                      kMemoryGoalMb);
        met &= goal(after - before <= kMemoryGoalMb, text);
        met &= goal(failed == 0 && ok + refused == kBodies, "every body answered 200 or 400");
    }

    std::error_code ec;
    fs::remove_all(dir, ec);
    if (check && !met) {
        std::printf("\n--check: a goal was missed\n");
        return 1;
    }
    return 0;
}
