#pragma once
// Shared by the benchmark programs: SIGPIPE ignored (a reference peer or
// child that exits early makes a write fail instead of ending the run), and
// the goals of the run, which `--check` turns into the exit status.
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstring>
#include <string>

#include "base/signals.hpp"

namespace zevo::bench {

// Runs `op` once to warm up, then until at least `seconds` have passed;
// returns operations per second.
inline double rate(const std::function<void()>& op, double seconds = 1.5) {
    using Clock = std::chrono::steady_clock;
    op();
    std::size_t n = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        op();
        ++n;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return static_cast<double>(n) / elapsed;
}

class Goals {
public:
    // Takes `--check` out of argv (argc shrinks), so the program's own options stay as they were.
    Goals(int& argc, char** argv) {
        zevo::base::ignore_sigpipe();
        int kept = 1;
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--check") == 0)
                check_ = true;
            else
                argv[kept++] = argv[i];
        }
        argc = kept;
        argv[argc] = nullptr;
    }

    // Records one goal of the run and prints its verdict.
    void goal(const std::string& what, bool met) {
        std::printf("goal %-4s %s\n", met ? "met" : "MISSED", what.c_str());
        if (!met) missed_ = true;
    }

    // 1 under --check when a goal was missed, else 0.
    int exit_code() const {
        if (check_ && missed_) std::printf("--check: a goal was missed\n");
        return check_ && missed_ ? 1 : 0;
    }

private:
    bool check_ = false;
    bool missed_ = false;
};

}  // namespace zevo::bench
