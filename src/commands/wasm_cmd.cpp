/*
 * Registers one synchronous command whose handler passes a WebAssembly module to the builder's
 * sandbox and wraps the outcome as a command result.
 */
#include "commands/wasm_cmd.hpp"

#include "builder/wasm_sandbox.hpp"

namespace zevo::commands {
namespace {

InvokeResult run_wasi_sandbox(Ctx& ctx) {
    // Payload bytes take precedence; wasmCode is then not read.
    if (auto bytes = ctx.args.payload_bytes()) return from_result(builder::run_wasi_sandbox_bytes(*bytes));
    ARG(code, ctx.args.str("wasmCode"));
    return from_result(builder::run_wasi_sandbox(code));
}

}  // namespace

const std::vector<Row>& wasm_rows() {
    static const std::vector<Row> rows = {
        {"run_wasi_sandbox", Mode::Sync, run_wasi_sandbox, kComputeLimit, "wasmCode"},
    };
    return rows;
}

}  // namespace zevo::commands
