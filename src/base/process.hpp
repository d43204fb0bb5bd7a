#pragma once
// Child processes with an explicit argv (never a shell string), both output
// pipes drained together, a time limit on every run, and a clear message when
// the program is missing.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace zevo::base {

struct ProcessSpec {
    std::vector<std::string> argv;                          // argv[0] is looked up on PATH unless it holds a '/'
    std::optional<std::filesystem::path> cwd;
    std::vector<std::pair<std::string, std::string>> env_set;  // added to (or replacing in) the inherited environment
    std::vector<std::string> env_unset;
    std::string stdin_data;                                 // written to the child's stdin, which is then closed
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    std::size_t max_output_bytes = 64u << 20;               // per stream; the rest is read and dropped
};

struct ProcessOutput {
    int exit_code = -1;      // -1 when ended by a signal
    int term_signal = 0;     // the signal that ended it, or 0
    bool timed_out = false;  // killed (SIGKILL to its process group) at the time limit
    std::string out;
    std::string err;
    bool success() const { return !timed_out && term_signal == 0 && exit_code == 0; }
};

// Runs the program to its end (or its time limit). Fails only when it cannot
// be started: "program not found: {name}" or the operating system's reason.
Result<ProcessOutput> run_process(const ProcessSpec& spec);

// Starts a long-lived program in its own process group without waiting;
// its output goes to /dev/null (or to log_file when given, appended, created
// 0600). Returns the pid. A background thread reaps it when it ends, so
// callers never wait for it themselves; `kill(pid, 0)` tells whether it runs.
Result<int> spawn_detached(const ProcessSpec& spec, const std::optional<std::filesystem::path>& log_file = {});

// Full path of a program found on PATH, like `which`.
std::optional<std::filesystem::path> find_program(const std::string& name);

}  // namespace zevo::base
