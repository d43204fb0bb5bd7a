#pragma once
// The worker program: untrusted input (WebAssembly modules, uploaded
// documents) is compiled, run or parsed in a short-lived child process with
// its own memory and CPU limits, so a parser bug, a stack overflow or a
// runaway module ends that child, never the node.
//
// Protocol: the input arrives on standard input; what the job produces (the
// module's output, the document's text) leaves on standard output; the
// worker's own report goes to standard error as lines "@stage N" while it
// works and one final "@ok\n" or "@err\n" followed by the message. Libraries
// that would write to standard error inside the worker are silenced.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace zevo::builder {

// The worker's entry (its main function calls this).
int worker_main(int argc, char** argv);

// The worker program: ZEVO_WORKER_BIN, else "zevo-worker" beside the running
// program or one folder above it, else on PATH.
std::filesystem::path worker_program();

struct WorkerAnswer {
    bool ok = false;
    std::string message;   // the worker's final message; for a crash, what ended it
    std::string out;       // what the job wrote to standard output
    std::optional<int> last_stage;  // the last stage the worker reported
    bool crashed = false;  // ended by a signal, by the time limit or without a report
};

// Runs one job. Fails only when the worker cannot be started.
Result<WorkerAnswer> run_worker(const std::vector<std::string>& args, std::string input,
                                std::chrono::milliseconds timeout, std::size_t max_output_bytes);

}  // namespace zevo::builder
