#pragma once
// The best wall-clock time of a few runs, shared by the benchmark programs.
#include <algorithm>
#include <chrono>
#include <thread>

namespace zevo::bench {

template <class F>
double best_seconds(F&& f, int runs) {
    double best = 1e18;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// The best times of two programs measured side by side: their runs take
// turns, so a burst of load on the machine falls on both alike.
struct BestPair {
    double first = 1e18;
    double second = 1e18;
};

template <class F, class G>
BestPair best_seconds_interleaved(F&& f, G&& g, int runs) {
    BestPair best;
    for (int i = 0; i < runs; ++i) {
        best.first = std::min(best.first, best_seconds(f, 1));
        best.second = std::min(best.second, best_seconds(g, 1));
    }
    return best;
}

// Polls `pred` until it holds or `limit` passes; its last answer.
template <class Pred>
bool wait_until(Pred pred, std::chrono::steady_clock::duration limit,
                std::chrono::steady_clock::duration poll = std::chrono::microseconds(50)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(poll);
    }
    return pred();
}

}  // namespace zevo::bench
