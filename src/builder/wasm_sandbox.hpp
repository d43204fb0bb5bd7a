#pragma once
// The WebAssembly sandbox: runs a module's `_start` once with WASI preview 1
// whose only outside channel is the node's standard output. The module is
// compiled and run in the worker program under an instruction budget, a
// wall-clock limit and memory caps; a crash there is reported, never shared.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zevo::builder {

inline constexpr const char* kSandboxSuccess = "Execution successful inside WASI sandbox.";

struct SandboxSettings {
    std::uint64_t instruction_budget = 2'000'000'000ull;  // ZEVO_WASM_INSTRUCTION_BUDGET
    std::chrono::milliseconds wall_time{10'000};
    std::size_t max_module_bytes = 8u << 20;
    std::size_t max_output_bytes = 1u << 20;
    std::uint32_t max_memory_pages = 4096;  // 256 MiB
};

SandboxSettings sandbox_settings();
void set_sandbox_settings(SandboxSettings settings);
void reset_sandbox_settings();

// A module given as JSON text: text format, or, when it starts with "\0asm",
// a binary module written one byte per character (U+0000 to U+00FF).
Result<std::string> run_wasi_sandbox(std::string_view module_text);
// A module given as raw bytes (binary or text format).
Result<std::string> run_wasi_sandbox_bytes(std::string_view module_bytes);
// The same under the given limits instead of the process's settings.
Result<std::string> run_wasi_sandbox_bytes(std::string_view module_bytes, const SandboxSettings& settings);

}  // namespace zevo::builder
