// Load on the HTTP API: requests per second and latency of GET
// /api/lock_status with 50 concurrent clients, side by side with nginx
// serving a static file of the same size on the same machine (when nginx is
// installed). Every request is a new connection on both servers (the node
// answers one request per connection; nginx runs with keep-alive off).
// The load generator is our own: one thread per client, blocking sockets.
//
// Usage: http_bench [seconds per run, default 5] [clients, default 50]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/runtime.hpp"
#include "http/gates.hpp"
#include "http/server.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct RunResult {
    double rps = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
    std::size_t ok = 0;
    std::size_t errors = 0;
};

// One request on a new connection; true when a 200 answer arrived in full.
bool one_request(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::string answer;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
        }
        ok = answer.rfind("HTTP/1.1 200", 0) == 0;
    }
    // Close with a reset so that neither side piles up TIME_WAIT sockets
    // during the run (the same for both servers).
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    return ok;
}

RunResult run_load(std::uint16_t port, const std::string& path, int clients, double seconds) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 50; ++i) one_request(port, request);  // warm-up
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<std::size_t> errors{0};
    std::atomic<bool> go{false};
    const auto stop_at_offset = std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    Clock::time_point start;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (!go) std::this_thread::yield();
            auto& mine = latencies[static_cast<std::size_t>(c)];
            while (Clock::now() - start < stop_at_offset) {
                const auto t0 = Clock::now();
                const bool ok = one_request(port, request);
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
    r.ok = all.size();
    r.errors = errors;
    r.rps = static_cast<double>(all.size()) / elapsed;
    if (!all.empty()) {
        r.p50_ms = all[all.size() / 2];
        r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        r.max_ms = all.back();
    }
    return r;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// nginx serving `body` as /lock_status.json from a temporary prefix; the pid, or -1.
int start_nginx(const fs::path& dir, std::uint16_t port, const std::string& body) {
    const auto nginx = zevo::base::find_program("nginx");
    const fs::path binary = nginx ? *nginx : fs::path("/usr/sbin/nginx");
    if (!fs::exists(binary)) return -1;
    fs::create_directories(dir / "www");
    fs::create_directories(dir / "logs");
    std::ofstream(dir / "www/lock_status.json") << body;
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::ofstream(dir / "nginx.conf")
        << "worker_processes " << workers << ";\n"
        << "pid " << (dir / "nginx.pid").string() << ";\n"
        << "error_log " << (dir / "logs/error.log").string() << ";\n"
        << "daemon off;\nevents { worker_connections 4096; }\n"
        << "http {\n  access_log off;\n  keepalive_timeout 0;\n"
        << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << (dir / "www").string() << ";\n"
        << "    default_type application/json;\n  }\n}\n";
    zevo::base::ProcessSpec spec;
    spec.argv = {binary.string(), "-p", dir.string(), "-c", (dir / "nginx.conf").string()};
    auto pid = zevo::base::spawn_detached(spec, dir / "logs/stdout.log");
    if (!pid) return -1;
    // Ready when it answers.
    const std::string probe = "GET /lock_status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 100; ++i) {
        if (one_request(port, probe)) return *pid;
        std::this_thread::sleep_for(50ms);
    }
    ::kill(-*pid, SIGTERM);
    return -1;
}

// The same load through wrk (event-driven, 2 threads), when installed.
std::optional<RunResult> run_wrk(std::uint16_t port, const std::string& path, int clients, double seconds) {
    const auto wrk = zevo::base::find_program("wrk");
    if (!wrk) return std::nullopt;
    zevo::base::ProcessSpec spec;
    spec.argv = {wrk->string(), "-t2", "-c" + std::to_string(clients),
                 "-d" + std::to_string(static_cast<int>(seconds)) + "s", "--latency", "-H", "Connection: close",
                 "http://127.0.0.1:" + std::to_string(port) + path};
    spec.timeout = std::chrono::seconds(static_cast<int>(seconds) + 30);
    auto out = zevo::base::run_process(spec);
    if (!out || !out->success()) return std::nullopt;
    RunResult r;
    auto number_after = [&](const std::string& key) -> std::optional<std::string> {
        const auto pos = out->out.find(key);
        if (pos == std::string::npos) return std::nullopt;
        std::size_t i = pos + key.size();
        while (i < out->out.size() && out->out[i] == ' ') ++i;
        std::size_t j = i;
        while (j < out->out.size() && out->out[j] != ' ' && out->out[j] != '\n') ++j;
        return out->out.substr(i, j - i);
    };
    auto ms = [](const std::string& t) {
        const double v = std::atof(t.c_str());
        if (t.find("us") != std::string::npos) return v / 1000.0;
        if (t.find("ms") != std::string::npos) return v;
        if (t.find('s') != std::string::npos) return v * 1000.0;
        return v;
    };
    if (auto v = number_after("Requests/sec:")) r.rps = std::atof(v->c_str());
    if (auto v = number_after(" 50%")) r.p50_ms = ms(*v);
    if (auto v = number_after(" 99%")) r.p99_ms = ms(*v);
    if (auto pos = out->out.find("Socket errors:"); pos != std::string::npos) r.errors = 1;
    if (auto v = number_after("Non-2xx or 3xx responses:")) r.errors += static_cast<std::size_t>(std::atol(v->c_str()));
    return r;
}

void print_row(const char* name, const RunResult& r) {
    std::printf("| %-34s | %10.0f | %8.2f | %8.2f | %8.2f | %7zu |\n", name, r.rps, r.p50_ms, r.p99_ms, r.max_ms,
                r.errors);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 50;
    signal(SIGPIPE, SIG_IGN);
    zevo::http::lock_flag().store(false);

    zevo::http::ServerOptions options;
    options.port = 0;
    auto server = zevo::http::HttpServer::start(options, zevo::ZevoState{}, zevo::base::shared_runtime().io());
    if (!server) {
        std::fprintf(stderr, "could not start the node's server: %s\n", server.error().c_str());
        return 1;
    }
    const std::string body = R"({"locked":false,"usb_keys_present":true})";

    std::printf("HTTP load: %d clients, %.1f s per run, a new connection per request, %u cores\n\n", clients,
                seconds, std::thread::hardware_concurrency());
    std::printf("| %-34s | %10s | %8s | %8s | %8s | %7s |\n", "target", "req/s", "p50 ms", "p99 ms", "max ms",
                "errors");
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(12, '-').c_str(),
                std::string(10, '-').c_str(), std::string(10, '-').c_str(), std::string(10, '-').c_str(),
                std::string(9, '-').c_str());
    const RunResult ours = run_load((*server)->port(), "/api/lock_status", clients, seconds);
    print_row("node GET /api/lock_status", ours);
    const auto ours_wrk = run_wrk((*server)->port(), "/api/lock_status", clients, seconds);
    if (ours_wrk) print_row("node GET /api/lock_status (wrk)", *ours_wrk);

    const fs::path dir = fs::temp_directory_path() / ("zevo-http-bench-" + std::to_string(::getpid()));
    const std::uint16_t nginx_port = free_port();
    const int nginx = start_nginx(dir, nginx_port, body);
    if (nginx > 0) {
        const RunResult ref = run_load(nginx_port, "/lock_status.json", clients, seconds);
        print_row("nginx static file (keep-alive off)", ref);
        const auto ref_wrk = run_wrk(nginx_port, "/lock_status.json", clients, seconds);
        if (ref_wrk) print_row("nginx static file (wrk)", *ref_wrk);
        if (ours_wrk && ref_wrk)
            std::printf("\nwrk: node / nginx rate: %.2f (goal >= 0.50); node p99 %.2f ms (goal < 10 ms)",
                        ref_wrk->rps > 0 ? ours_wrk->rps / ref_wrk->rps : 0.0, ours_wrk->p99_ms);
        ::kill(-nginx, SIGTERM);
        ::waitpid(nginx, nullptr, 0);
        std::printf("\nown generator: node / nginx rate: %.2f (goal >= 0.50); node p99 %.2f ms (goal < 10 ms)\n",
                    ref.rps > 0 ? ours.rps / ref.rps : 0.0, ours.p99_ms);
    } else {
        std::printf("\nnginx not available: no reference row (install nginx-light)\n");
        std::printf("node p99 %.2f ms (goal < 10 ms)\n", ours.p99_ms);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    (*server)->stop();
    return 0;
}
