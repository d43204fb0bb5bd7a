#pragma once
// The best wall-clock time of a few runs, shared by the benchmark programs.
#include <algorithm>
#include <chrono>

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

}  // namespace zevo::bench
