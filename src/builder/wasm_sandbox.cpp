/*
 * Runs a WebAssembly module in a separate worker and turns the worker's answer into a success text
 * or an error prefixed with the stage it failed in. Text input is first turned into raw bytes if
 * it carries a binary module, and every entry point ends in the overload that takes explicit
 * limits. The limits come from process-wide settings, built from the environment on first use and
 * guarded by one mutex.
 */
#include "builder/wasm_sandbox.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/env.hpp"
#include "builder/wasm_engine.hpp"
#include "builder/isolated_worker.hpp"

namespace zevo::builder {
namespace {

SandboxSettings default_settings() {
    SandboxSettings s;
    if (auto v = env::get("ZEVO_WASM_INSTRUCTION_BUDGET"); v && !v->empty()) {
        // The whole value must be a positive decimal number: "5000" is taken, while "5000x" leaves
        // `end` at the x and keeps the default, as does "0".
        char* end = nullptr;
        const unsigned long long n = std::strtoull(v->c_str(), &end, 10);
        if (end && *end == '\0' && n > 0) s.instruction_budget = n;
    }
    return s;
}

std::mutex& settings_mutex() {
    static std::mutex m;
    return m;
}

// Hold settings_mutex() while using the returned reference. Empty means no one has read or set the
// settings yet.
std::optional<SandboxSettings>& current() {
    static std::optional<SandboxSettings> s;
    return s;
}

std::string compile_error(const std::string& why) {
    return std::string(wasm::stage_prefix(wasm::Stage::Compile)) + why;
}

// A binary module carried in JSON text: each character U+0000..U+00FF is one byte.
Result<std::string> binary_from_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            // Joins the two low bits of the lead byte with six from the next: C3 BF gives (3 << 6)
            // | 0x3F = 0xFF. A lead byte of C4 or above would pass U+00FF and is refused.
            out.push_back(static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
            i += 2;
        } else {
            return Result<std::string>::fail(
                compile_error("a binary module in text may only hold characters U+0000 to U+00FF"));
        }
    }
    return out;
}

void pass_to_stdout(std::string_view out) {
    while (!out.empty()) {
        const ssize_t n = ::write(1, out.data(), out.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        out.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

SandboxSettings sandbox_settings() {
    std::lock_guard lock(settings_mutex());
    if (!current()) current() = default_settings();
    return *current();
}

void set_sandbox_settings(SandboxSettings settings) {
    std::lock_guard lock(settings_mutex());
    current() = std::move(settings);
}

void reset_sandbox_settings() {
    std::lock_guard lock(settings_mutex());
    current() = default_settings();
}

Result<std::string> run_wasi_sandbox(std::string_view module_text) {
    // The explicit length is needed because the literal starts with a NUL, which would otherwise
    // end it at once.
    if (module_text.starts_with(std::string_view("\0asm", 4))) {
        auto bytes = binary_from_text(module_text);
        if (!bytes) return bytes;
        return run_wasi_sandbox_bytes(bytes.value());
    }
    return run_wasi_sandbox_bytes(module_text);
}

Result<std::string> run_wasi_sandbox_bytes(std::string_view module_bytes) {
    return run_wasi_sandbox_bytes(module_bytes, sandbox_settings());
}

Result<std::string> run_wasi_sandbox_bytes(std::string_view module_bytes, const SandboxSettings& s) {
    using R = Result<std::string>;
    if (module_bytes.size() > s.max_module_bytes)
        return R::fail(compile_error("module of " + std::to_string(module_bytes.size()) +
                                     " bytes exceeds the limit of " + std::to_string(s.max_module_bytes)));
    // The outer limits are looser than those handed to the worker, by default 15 s against 10 s,
    // so the engine can reach its own limit first and answer with a reason.
    auto ran = run_worker({"wasm", std::to_string(s.instruction_budget), std::to_string(s.wall_time.count()),
                           std::to_string(s.max_memory_pages), std::to_string(s.max_output_bytes)},
                          std::string(module_bytes), s.wall_time + std::chrono::seconds(5),
                          s.max_output_bytes + 4096);
    if (!ran) return R::fail(std::string(wasm::stage_prefix(wasm::Stage::Configure)) + ran.error());
    WorkerAnswer& a = ran.value();
    // Output is forwarded before the result is examined, so a failed run still shows what it
    // printed.
    pass_to_stdout(a.out);
    if (a.ok) return std::string(kSandboxSuccess);
    if (!a.crashed) return R::fail(a.message);
    // A crash before any stage was reported counts as Configure, the enum's zero value.
    const auto stage = static_cast<wasm::Stage>(a.last_stage.value_or(0));
    return R::fail(std::string(wasm::stage_prefix(stage)) + a.message);
}

}  // namespace zevo::builder
