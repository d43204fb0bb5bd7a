#pragma once
// Child processes of the benchmark programs. Each runs in a process group of
// its own and is ended with the whole group (SIGTERM, then SIGKILL after a
// grace) and reaped when its owner goes; the system kills it when the
// benchmark itself dies, so an interrupted run leaves nothing behind. Also: a
// free port on 127.0.0.1, and this very program started again with other
// options (how a benchmark puts the node's server in a process of its own).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace zevo::bench {

// A port on 127.0.0.1 that nothing listens on right now.
inline std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

struct ChildSpec {
    std::vector<std::string> argv;  // argv[0] is a path
    std::vector<std::pair<std::string, std::string>> env_set;
    std::vector<std::string> env_unset;
    // Standard output and error appended to this file (else standard output
    // goes to /dev/null and standard error is this program's).
    std::optional<std::filesystem::path> output;
    // Standard output to a pipe instead, read with `read_line`.
    bool pipe_stdout = false;
};

class Child {
public:
    Child() = default;
    explicit Child(const ChildSpec& spec) { start(spec); }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts `spec` (ending the child this object held before); false when it could not.
    bool start(const ChildSpec& spec) {
        stop();
        launch(spec);
        return started();
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // One line of the pipe (without its newline); "" when none came within `limit`.
    std::string read_line(std::chrono::milliseconds limit) {
        std::string line;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (out_ >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char c;
            if (::read(out_, &c, 1) != 1) return "";
            if (c == '\n') return line;
            line += c;
        }
        return "";
    }

    // Waits for the child to end by itself; its exit code (-1 for a signal),
    // or nothing when it still runs after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || r < 0) {
                pid_ = -1;
                close_pipe();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    // Ends the child's process group: SIGTERM, SIGKILL after `grace`; reaped.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
        if (pid_ > 0) {
            const pid_t pid = pid_;
            ::kill(-pid, SIGTERM);
            if (!wait(grace)) {
                ::kill(-pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                pid_ = -1;
            }
            ::kill(-pid, SIGKILL);  // whatever of its group is left
        }
        close_pipe();
    }

private:
    void close_pipe() {
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

    void launch(const ChildSpec& spec) {
        // Everything the child needs is made before the fork: after it only
        // async-signal-safe calls are allowed.
        std::vector<std::string> env_store;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool drop = false;
            for (const auto& n : spec.env_unset) drop |= n == name;
            for (const auto& [n, v] : spec.env_set) drop |= n == name;
            if (!drop) env_store.push_back(entry);
        }
        for (const auto& [n, v] : spec.env_set) env_store.push_back(n + "=" + v);
        std::vector<char*> envp, argv;
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_store = spec.argv;
        for (auto& a : argv_store) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (argv_store.empty()) return;

        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = spec.output ? ::open(spec.output->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
                                    : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const bool own_stderr = spec.output.has_value();
        int pipe_fds[2] = {-1, -1};
        if (spec.pipe_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0) pipe_fds[0] = pipe_fds[1] = -1;
        const pid_t parent = ::getpid();
        const pid_t pid = in >= 0 && out >= 0 ? ::fork() : -1;
        if (pid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);  // the benchmark ended before the line above
            ::dup2(in, STDIN_FILENO);
            ::dup2(pipe_fds[1] >= 0 ? pipe_fds[1] : out, STDOUT_FILENO);
            if (own_stderr) ::dup2(out, STDERR_FILENO);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
        if (pid < 0) {
            if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
            return;
        }
        ::setpgid(pid, pid);  // also from this side, so a kill right after the fork reaches the group
        pid_ = pid;
        out_ = pipe_fds[0];
    }

    pid_t pid_ = -1;
    int out_ = -1;
};

// Resident memory of a process in MB (VmRSS, or VmHWM for the peak); 0 when unknown.
inline double memory_mb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
    return 0;
}

// This program again with `args` (e.g. "--serve"), stdout to a pipe; the
// first line it prints (its port, say) is returned in `first_line` ("" when
// it printed none within `limit`).
inline bool start_self(Child& child, std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> unset,
                       std::string& first_line, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    ChildSpec spec;
    spec.argv = {std::filesystem::read_symlink("/proc/self/exe").string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env_set = std::move(env);
    spec.env_unset = std::move(unset);
    spec.pipe_stdout = true;
    first_line = child.start(spec) ? child.read_line(limit) : "";
    return !first_line.empty();
}

}  // namespace zevo::bench
