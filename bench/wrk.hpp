#pragma once
// Load from wrk (one process per run) and the figures of its report.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

#include "child_process.hpp"
#include "load_table.hpp"

namespace zevo::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr int kWrkThreads = 4;

struct WrkResult : LoadFigures {
    std::size_t non_2xx = 0;        // answers outside 2xx and 3xx
    std::size_t socket_errors = 0;  // connect, read, write and time-out errors
    std::string failure;            // wrk did not run or its report was not understood
};

// "635.00us", "2.11ms", "1.02s", "1.00m" in milliseconds; negative when not a time.
inline double wrk_ms(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return -1;
    const std::string unit = end;
    if (unit == "us") return v / 1000.0;
    if (unit == "ms") return v;
    if (unit == "s") return v * 1000.0;
    if (unit == "m") return v * 60'000.0;
    if (unit == "h") return v * 3'600'000.0;
    return -1;
}

inline WrkResult parse_wrk(const std::string& report) {
    WrkResult r;
    std::smatch m;
    const auto number = [&](const char* pattern) -> std::optional<std::string> {
        if (std::regex_search(report, m, std::regex(pattern))) return m[1].str();
        return std::nullopt;
    };
    const auto rps = number(R"(Requests/sec:\s+([0-9.]+))");
    const auto p50 = number(R"(\n\s+50%\s+(\S+))");
    const auto p99 = number(R"(\n\s+99%\s+(\S+))");
    const auto max = number(R"(Latency\s+\S+\s+\S+\s+(\S+))");
    const auto total = number(R"((\d+) requests in )");
    if (!rps || !p50 || !p99 || !max || !total) {
        r.failure = "wrk's report was not understood:\n" + report;
        return r;
    }
    std::size_t bad_answers = 0;
    if (auto n = number(R"(Non-2xx or 3xx responses:\s+(\d+))")) bad_answers = std::stoull(*n);
    std::size_t socket_errors = 0;
    if (std::regex_search(report, m,
                          std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
        for (int i = 1; i <= 4; ++i) socket_errors += std::stoull(m[i].str());
    const double requests = std::stod(*total);
    r.rps = requests > 0 ? std::stod(*rps) * (requests - static_cast<double>(bad_answers)) / requests : 0;
    r.p50_ms = wrk_ms(*p50);
    r.p99_ms = wrk_ms(*p99);
    r.max_ms = wrk_ms(*max);
    r.non_2xx = bad_answers;
    r.socket_errors = socket_errors;
    r.errors = bad_answers + socket_errors;
    if (r.p50_ms < 0 || r.p99_ms < 0 || r.max_ms < 0) r.failure = "wrk's latencies were not understood:\n" + report;
    return r;
}

// wrk with `clients` connections for `seconds` against `path`; `script`, when
// given, is a Lua file of wrk's that makes the requests.
inline WrkResult run_wrk(const fs::path& wrk, const fs::path& dir, std::uint16_t port, const std::string& path,
                         int clients, double seconds, const fs::path& script = {}) {
    const fs::path out = dir / "wrk.txt";
    std::error_code ec;
    fs::remove(out, ec);
    ChildSpec spec;
    // A request slower than wrk's 2 s default would leave the latency
    // figures (it counts as a time-out): the limit is far above any goal.
    spec.argv = {wrk.string(),
                 "-t" + std::to_string(std::min(kWrkThreads, clients)),
                 "-c" + std::to_string(clients),
                 "-d" + std::to_string(std::max(1, static_cast<int>(seconds + 0.5))) + "s",
                 "--timeout",
                 "30s",
                 "--latency"};
    if (!script.empty()) spec.argv.insert(spec.argv.end(), {"-s", script.string()});
    spec.argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    spec.output = out;
    Child child(spec);
    WrkResult r;
    if (!child.started()) {
        r.failure = "wrk did not start";
        return r;
    }
    const auto code = child.wait(std::chrono::milliseconds(static_cast<long>(seconds * 1000)) + 60s);
    std::ifstream in(out);
    const std::string report((std::istreambuf_iterator<char>(in)), {});
    if (!code) {
        r.failure = "wrk did not end in time";
        return r;
    }
    if (*code != 0) {
        r.failure = "wrk exited with " + std::to_string(*code) + ":\n" + report;
        return r;
    }
    return parse_wrk(report);
}

// Folds a round into the best so far; a failed round only leaves its text.
inline void keep_best(WrkResult& best, const WrkResult& round, bool& first) {
    if (!round.failure.empty()) {
        if (best.failure.empty()) best.failure = round.failure;
        return;
    }
    const std::size_t non_2xx = best.non_2xx, socket_errors = best.socket_errors;
    bench::keep_best(static_cast<LoadFigures&>(best), static_cast<const LoadFigures&>(round), first);
    best.non_2xx = non_2xx + round.non_2xx;
    best.socket_errors = socket_errors + round.socket_errors;
    first = false;
}

}  // namespace zevo::bench
