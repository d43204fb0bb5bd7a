#pragma once
// Runs one test of this test program again in a child process.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace zevo::testing {

// Starts this test program again as a child running one test (its filter),
// with `name=value` added to the environment. Everything is prepared before
// fork, so the child only calls exec.
inline pid_t start_child_test(const std::string& filter, const std::string& name, const std::string& value) {
    std::vector<std::string> env_text{name + "=" + value};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = "child", arg1 = "--gtest_filter=" + filter;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        ::execve("/proc/self/exe", argv, envp.data());
        ::_exit(127);
    }
    return child;
}

// Waits for the child; its exit status and peak resident memory in KiB.
inline std::pair<int, long> wait_child(pid_t child) {
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    return {status, usage.ru_maxrss};
}

}  // namespace zevo::testing
