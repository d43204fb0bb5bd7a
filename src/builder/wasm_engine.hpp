#pragma once
// The WebAssembly engine of the sandbox worker: compiles a module (binary or
// text format), links it against our WASI preview 1 layer and runs `_start`
// under an instruction budget, a wall-clock limit and memory caps.
//
// This header stays plain C++17: the one source file that includes the
// interpreter's headers is compiled in that mode.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zevo::builder::wasm {

struct EngineLimits {
    std::uint64_t instruction_budget = 2'000'000'000ull;
    std::chrono::milliseconds wall_time{10'000};
    std::uint32_t max_memory_pages = 4096;     // 256 MiB of linear memory
    std::uint32_t max_table_elements = 1u << 20;
    std::size_t max_output_bytes = 1u << 20;   // written to descriptor 1 in one run
};

// Where the run is, for a caller that must name the stage of a crash.
enum class Stage { Configure, Compile, Instantiate, Entry, Execute };
const char* stage_prefix(Stage stage);

struct EngineResult {
    bool ok = false;
    std::string message;  // the success text, or the stage's prefix and the reason
    std::uint64_t instructions = 0;
};

// Runs the module once. `write_out` receives what the module writes to its
// standard output; `on_stage` is told each stage as it starts.
EngineResult run_module(std::string_view code, const EngineLimits& limits,
                        const std::function<void(std::string_view)>& write_out,
                        const std::function<void(Stage)>& on_stage);

}  // namespace zevo::builder::wasm
