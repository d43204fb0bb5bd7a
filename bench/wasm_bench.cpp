// Sandbox speed: instructions per second of run_wasi_sandbox on a counted
// loop (worker start included) beside Debian's wasm-interp running the same
// loop (its build has no WASI, so that module imports nothing). Goal: >= 0.8x.
// The largest loop stays well inside the sandbox's 10 s wall-time limit.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_goals.hpp"
#include "timing.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "builder/wasm_sandbox.hpp"

namespace {

namespace fs = std::filesystem;

// Eight instructions per iteration: get, const, add, set, get, const, ne, br_if.
std::string counted_loop(const char* export_name, long iterations) {
    return std::string("(module (func (export \"") + export_name +
           "\") (local i32) (loop (local.set 0 (i32.add (local.get 0) (i32.const 1)))"
           " (br_if 0 (i32.ne (local.get 0) (i32.const " +
           std::to_string(iterations) + "))))))";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zevo;
    bench::Goals goals(argc, argv);
    const fs::path dir = fs::temp_directory_path() / "zevo-wasm-bench";
    fs::create_directories(dir);
    std::printf("%12s %14s %14s %8s\n", "iterations", "ours Minstr/s", "interp Minstr/s", "ratio");
    for (long n : {5'000'000L, 20'000'000L, 40'000'000L}) {
        const double instructions = 8.0 * static_cast<double>(n);
        std::ofstream(dir / "loop.wat") << counted_loop("run", n);
        base::ProcessSpec compile;
        compile.argv = {"wat2wasm", (dir / "loop.wat").string(), "-o", (dir / "loop.wasm").string()};
        auto c = base::run_process(compile);
        if (!c || !c->success()) {
            std::printf("wat2wasm failed: %s\n", c ? c->err.c_str() : c.error().c_str());
            return 1;
        }
        const std::string ours_module = counted_loop("_start", n);
        // A failed run ends the row: its time would say nothing.
        bool ok = true;
        const double ours = bench::best_seconds([&] { ok = ok && builder::run_wasi_sandbox(ours_module).ok(); }, 3);
        base::ProcessSpec interp;
        interp.argv = {"wasm-interp", "--run-all-exports", (dir / "loop.wasm").string()};
        interp.timeout = std::chrono::minutes(5);
        const double theirs =
            ok ? bench::best_seconds([&] { ok = ok && base::run_process(interp).ok(); }, 3) : 0;
        if (!ok) {
            std::printf("%12ld  a run failed\n", n);
            goals.goal("every sandbox run of " + std::to_string(n) + " iterations succeeds", false);
            continue;
        }
        std::printf("%12ld %14.1f %14.1f %7.2fx\n", n, instructions / ours / 1e6, instructions / theirs / 1e6,
                    theirs / ours);
        goals.goal("sandbox at >= 0.8x wasm-interp on " + std::to_string(n) + " iterations", theirs / ours >= 0.8);
    }
    fs::remove_all(dir);
    return goals.exit_code();
}
