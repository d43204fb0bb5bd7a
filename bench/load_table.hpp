#pragma once
// The figures of an HTTP load run and the table the benchmarks print them in.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

namespace zevo::bench {

struct LoadFigures {
    double rps = 0;  // answered requests per second
    double p50_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
    std::size_t errors = 0;  // failed requests
};

// Folds one round into the best so far: highest rate, lowest p50/p99/max
// (the least disturbed round on a shared machine), errors of all rounds.
inline void keep_best(LoadFigures& best, const LoadFigures& round, bool first) {
    best.rps = std::max(best.rps, round.rps);
    best.p50_ms = first ? round.p50_ms : std::min(best.p50_ms, round.p50_ms);
    best.p99_ms = first ? round.p99_ms : std::min(best.p99_ms, round.p99_ms);
    best.max_ms = first ? round.max_ms : std::min(best.max_ms, round.max_ms);
    best.errors += round.errors;
}

inline void print_load_header(int name_width) {
    std::printf("| %-*s | %10s | %8s | %8s | %8s | %7s |\n", name_width, "target", "req/s", "p50 ms", "p99 ms",
                "max ms", "errors");
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(static_cast<std::size_t>(name_width) + 2, '-').c_str(),
                std::string(12, '-').c_str(), std::string(10, '-').c_str(), std::string(10, '-').c_str(),
                std::string(10, '-').c_str(), std::string(9, '-').c_str());
}

inline void print_load_row(int name_width, const char* name, const LoadFigures& r) {
    std::printf("| %-*s | %10.0f | %8.2f | %8.2f | %8.2f | %7zu |\n", name_width, name, r.rps, r.p50_ms, r.p99_ms,
                r.max_ms, r.errors);
}

}  // namespace zevo::bench
