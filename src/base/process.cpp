/*
 * Runs child programs, either to completion with captured output and a time limit, or detached
 * with output going to a log file or nowhere. Both ways go through start, which finds the program,
 * builds its environment and spawns it as the leader of a new process group. run_process then
 * feeds input and drains both output pipes in a single poll loop, since serving them one after
 * another could leave parent and child blocked on each other. Once the pipes are closed it
 * collects the exit status, killing the whole group if the deadline passes.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/env.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"

extern char** environ;

namespace zevo::base {

namespace {

namespace fs = std::filesystem;

struct Pipe {
    Fd read;
    Fd write;
};

// Both ends are close-on-exec from creation, so a program spawned at the same moment by another
// thread can't inherit them.
Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Result<Pipe>::fail("cannot create a pipe: " + os_error_text(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

bool is_executable_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> search_path(const std::string& name, const std::string& path_value) {
    if (name.empty()) return std::nullopt;
    // A name containing a slash is taken as a path and is not looked up in the search list, as a
    // shell does.
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return fs::path(name);
        return std::nullopt;
    }
    std::size_t start = 0;
    // The <= lets a trailing colon yield its empty last entry. With "/bin:" (size 5) the first
    // pass sets start to 5, the second reads an empty entry, and start becomes 6, which ends the
    // loop.
    while (start <= path_value.size()) {
        std::size_t end = path_value.find(':', start);
        if (end == std::string::npos) end = path_value.size();
        std::string dir = path_value.substr(start, end - start);
        if (dir.empty()) dir = ".";  // an empty entry means the current folder
        fs::path candidate = fs::path(dir) / name;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// The child's environment: the inherited one with the spec's changes applied.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
    std::vector<std::string> out;
    auto overridden = [&](std::string_view key) {
        for (const auto& u : spec.env_unset)
            if (u == key) return true;
        for (const auto& [k, v] : spec.env_set)
            if (k == key) return true;
        return false;
    };
    // Inherited entries that are unset or replaced are dropped first, so a replaced key does not
    // appear twice, with the old value found first.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        std::string_view key = eq == std::string_view::npos ? entry : entry.substr(0, eq);
        if (!overridden(key)) out.emplace_back(entry);
    }
    // Added after the filtering, so a key that is both unset and set ends up set.
    for (const auto& [k, v] : spec.env_set) out.push_back(k + "=" + v);
    return out;
}

// Gives the PATH used to find the program, following the spec's changes rather than only our own
// environment. Set values are checked before unset ones, in step with child_environment, and the
// last PATH set wins.
std::string effective_path(const ProcessSpec& spec) {
    for (auto it = spec.env_set.rbegin(); it != spec.env_set.rend(); ++it)
        if (it->first == "PATH") return it->second;
    // The child gets no PATH in this case, but a bare program name still has to be found
    // somewhere, so standard folders are searched.
    for (const auto& u : spec.env_unset)
        if (u == "PATH") return "/usr/local/bin:/usr/bin:/bin";
    return env::get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
}

// The pointers refer into the strings of items, which must stay alive and unchanged until the
// spawn call returns. The closing null is the terminator that argv and envp require.
std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Where the child's three standard descriptors come from.
struct ChildIo {
    int in = -1;
    int out = -1;
    int err = -1;
};

// Starts the program in a process group of its own with default signal
// handling, whatever the calling thread blocks or ignores.
Result<pid_t> start(const ProcessSpec& spec, const ChildIo& io) {
    if (spec.argv.empty() || spec.argv[0].empty()) return Result<pid_t>::fail("no program given");
    const std::string& name = spec.argv[0];
    // Resolved here because posix_spawn takes a path and does no PATH search of its own.
    auto program = search_path(name, effective_path(spec));
    if (!program) return Result<pid_t>::fail("program not found: " + name);

    // Copies are needed because the spawn call wants mutable char pointers, while the spec is
    // const.
    std::vector<std::string> argv_store = spec.argv;
    std::vector<std::string> env_store = child_environment(spec);
    auto argv = c_strings(argv_store);
    auto envp = c_strings(env_store);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order added. The three copies must come before
    // everything from 3 up is closed, because their sources usually lie in that range.
    posix_spawn_file_actions_adddup2(&actions, io.in, 0);
    posix_spawn_file_actions_adddup2(&actions, io.out, 1);
    posix_spawn_file_actions_adddup2(&actions, io.err, 2);
    // Nothing else of ours reaches the child: a long-lived program would
    // otherwise keep client connections and listening sockets open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty_mask, defaults;
    sigemptyset(&empty_mask);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    // A signal mask survives exec, so without this the child would inherit the SIGPIPE block that
    // run_process holds at this point.
    posix_spawnattr_setsigmask(&attr, &empty_mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group whose id is the child's own pid; the later kill(-pid) calls depend
    // on that.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // ENOENT can come from the folder change as well as from the program, so the folder is checked
    // to name the right cause.
    if (rc == ENOENT && spec.cwd && !fs::is_directory(*spec.cwd))
        return Result<pid_t>::fail("cannot start " + name + ": working folder " + spec.cwd->string() +
                                   " does not exist");
    if (rc == ENOENT) return Result<pid_t>::fail("program not found: " + name);
    if (rc != 0) return Result<pid_t>::fail("cannot start " + name + ": " + os_error_text(rc));
    return pid;
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writing to a pipe whose reader has gone raises SIGPIPE; this keeps it
// from ending the process by blocking it on the calling thread and taking
// away any that became pending.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SigpipeGuard() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        // If the caller had SIGPIPE blocked already, a pending one may be the caller's own and is
        // left alone.
        if (!sigismember(&old_, SIGPIPE)) {
            timespec zero{0, 0};
            // The zero timeout makes this a poll: it takes a pending signal and fails at once when
            // there is none. It must run before the old mask returns, or the pending signal would
            // be delivered then.
            while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
};

// One captured stream: the read end it owns, the borrowed string it fills and the most bytes that
// string may hold.
struct Sink {
    Fd fd;
    std::string* text;
    std::size_t cap;
};

// Reads what is available; false at end of stream.
bool drain_once(Sink& sink) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(sink.fd.get(), buf, sizeof buf);
        if (n > 0) {
            // Output past the cap is still read but dropped, so the child never stalls on a full
            // pipe. With a cap of 100, 90 bytes held and 50 read, room is 10 and the other 40 are
            // discarded.
            std::size_t room = sink.text->size() < sink.cap ? sink.cap - sink.text->size() : 0;
            sink.text->append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        // Nothing more for now, but the stream is still open. This is the exit that needs a
        // non-blocking descriptor; otherwise the loop would block in read.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;
    }
}

// Exactly one of the two fields tells how the child ended: a signal death gives exit code -1 and
// the signal's number, a normal exit gives signal 0.
void fill_status(ProcessOutput& out, int status) {
    if (WIFEXITED(status)) {
        out.exit_code = WEXITSTATUS(status);
        out.term_signal = 0;
    } else if (WIFSIGNALED(status)) {
        out.exit_code = -1;
        out.term_signal = WTERMSIG(status);
    }
}

// A descriptor that becomes readable when the child ends (close-on-exec by
// nature); not valid where the kernel has no pidfd_open.
Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return Fd();
#endif
}

// Retries when a signal interrupts the wait. With WNOHANG a result of 0 means the child is still
// running, and a negative result means it can't be waited for.
pid_t wait_child(pid_t pid, int* status, int flags) {
    for (;;) {
        pid_t r = ::waitpid(pid, status, flags);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

}  // namespace

Result<ProcessOutput> run_process(const ProcessSpec& spec) {
    auto in_pipe = make_pipe();
    if (!in_pipe) return std::move(in_pipe).take_error();
    auto out_pipe = make_pipe();
    if (!out_pipe) return std::move(out_pipe).take_error();
    auto err_pipe = make_pipe();
    if (!err_pipe) return std::move(err_pipe).take_error();

    // Must be in place before the first write to the child's input, and stays until return.
    SigpipeGuard sigpipe_guard;
    const auto started = std::chrono::steady_clock::now();
    auto pid = start(spec, ChildIo{in_pipe->read.get(), out_pipe->write.get(), err_pipe->write.get()});
    if (!pid) return std::move(pid).take_error();
    // Our copies of the child's ends must go. While we held a write end, the output pipes would
    // never report end of stream; while we held the read end, a child closing its input would go
    // unnoticed.
    in_pipe->read.reset();
    out_pipe->write.reset();
    err_pipe->write.reset();

    ProcessOutput result;
    Fd stdin_fd = std::move(in_pipe->write);
    std::size_t written = 0;
    // With no input to send, closing at once lets a child that reads its input see the end
    // immediately.
    if (spec.stdin_data.empty()) stdin_fd.reset();
    else set_nonblocking(stdin_fd.get());

    Sink sinks[2] = {{std::move(out_pipe->read), &result.out, spec.max_output_bytes},
                     {std::move(err_pipe->read), &result.err, spec.max_output_bytes}};
    // Affects only our ends; the child's ends are separate open files and keep blocking as
    // programs expect.
    for (auto& s : sinks) set_nonblocking(s.fd.get());

    const auto deadline = started + spec.timeout;
    bool killed = false;
    bool reaped = false;
    int status = 0;
    // After the kill, whatever still holds the pipes (a child that left the
    // group) gets a short grace before we stop reading.
    auto read_deadline = deadline;

    while (sinks[0].fd.valid() || sinks[1].fd.valid() || stdin_fd.valid()) {
        pollfd fds[3];
        int n = 0;
        // Maps each poll slot back to its stream: 0 output, 1 errors, 2 input. Closed streams get
        // no slot, so slot numbers shift between rounds.
        int which[3];
        for (int i = 0; i < 2; ++i)
            if (sinks[i].fd.valid()) {
                fds[n] = {sinks[i].fd.get(), POLLIN, 0};
                which[n++] = i;
            }
        if (stdin_fd.valid()) {
            fds[n] = {stdin_fd.get(), POLLOUT, 0};
            which[n++] = 2;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= read_deadline) {
            // Second expiry: the grace after the kill is over, so whatever was read so far is
            // kept.
            if (killed) break;
            // The time limit: the program may already have ended with a
            // descendant holding its pipes, which is not a time-out.
            if (wait_child(*pid, &status, WNOHANG) == *pid) reaped = true;
            else result.timed_out = true;
            ::kill(-*pid, SIGKILL);
            killed = true;
            stdin_fd.reset();
            read_deadline = now + std::chrono::milliseconds(500);
            continue;
        }
        auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(read_deadline - now).count();
        // The cast rounds down, so one is added: with 0.4 ms left, poll waits 1 ms instead of
        // spinning on 0. The upper clamp keeps the value within int, and a longer wait just goes
        // round the loop again.
        int rc = ::poll(fds, n, static_cast<int>(std::clamp<long long>(wait_ms + 1, 1, 60000)));
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < n; ++k) {
            if (fds[k].revents == 0) continue;
            if (which[k] == 2) {
                // On the write end these flags mean the reader has gone, so the rest of the input
                // is abandoned without counting as a failure.
                if (fds[k].revents & (POLLERR | POLLHUP)) {
                    stdin_fd.reset();
                    continue;
                }
                ssize_t w = ::write(stdin_fd.get(), spec.stdin_data.data() + written, spec.stdin_data.size() - written);
                // A write may take only part of the data; the offset resumes there next round.
                if (w > 0) written += static_cast<std::size_t>(w);
                else if (w < 0 && errno != EAGAIN && errno != EINTR) stdin_fd.reset();  // the child closed its input
                // Closing after the last byte is what tells the child its input is complete.
                if (written >= spec.stdin_data.size()) stdin_fd.reset();
            } else {
                Sink& sink = sinks[which[k]];
                // Also reached on a bare hang-up: data still buffered is read first, then the end
                // of stream closes the sink.
                if (!drain_once(sink)) sink.fd.reset();
            }
        }
    }
    sinks[0].fd.reset();
    sinks[1].fd.reset();
    stdin_fd.reset();

    if (!reaped) {
        // A child may close its output and keep running, so the time limit still has to be
        // enforced here.
        if (!killed) {
            // The pipes are closed; the program ends now or at its time limit.
            // Its end usually follows the pipes' by microseconds: a pidfd wakes
            // us the moment it comes, and without one (an older kernel) short
            // naps that grow keep the wait from adding whole milliseconds.
            Fd exit_fd = open_pidfd(*pid);
            auto nap = std::chrono::microseconds(20);
            while (!reaped) {
                // Checked before each sleep, so a child that has already ended is collected
                // without any waiting.
                pid_t r = wait_child(*pid, &status, WNOHANG);
                if (r == *pid) {
                    reaped = true;
                    break;
                }
                if (r < 0) break;
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) {
                    result.timed_out = true;
                    ::kill(-*pid, SIGKILL);
                    killed = true;
                    break;
                }
                if (exit_fd.valid()) {
                    pollfd p{exit_fd.get(), POLLIN, 0};
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
                    ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left + 1, 1, 60000)));
                } else {
                    std::this_thread::sleep_for(nap);
                    // Naps double from 20 microseconds to 40, 80 and so on up to 1280, then stay
                    // at 2000.
                    nap = std::min<std::chrono::microseconds>(nap * 2, std::chrono::milliseconds(2));
                }
            }
        }
        // Reached with a live pid mostly after a kill, where the blocking wait is short; it also
        // removes the zombie.
        if (!reaped && wait_child(*pid, &status, 0) == *pid) reaped = true;
    } else {
        ::kill(-*pid, SIGKILL);  // what is left of the group keeps nothing of ours open
    }
    // Without a collected child, status holds nothing meaningful and the result keeps its initial
    // values.
    if (reaped) fill_status(result, status);
    return result;
}

// Returns the pid without waiting for the program. Success means it was started, and says nothing
// about how it later ends.
Result<int> spawn_detached(const ProcessSpec& spec, const std::optional<std::filesystem::path>& log_file) {
    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in.valid()) return Result<int>::fail("cannot open /dev/null: " + os_error_text(errno));
    Fd out;
    if (log_file) {
        // Append mode keeps what earlier runs logged and puts each write at the end of the file; a
        // newly created log is accessible to its owner only.
        out = Fd(::open(log_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        if (!out.valid())
            return Result<int>::fail("cannot open log file " + log_file->string() + ": " + os_error_text(errno));
    } else {
        out = Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (!out.valid()) return Result<int>::fail("cannot open /dev/null: " + os_error_text(errno));
    }
    // Output and errors share one descriptor, so they land in the log in the order they were
    // written.
    auto pid = start(spec, ChildIo{null_in.get(), out.get(), out.get()});
    if (!pid) return std::move(pid).take_error();
    // Reaped in the background so that it never lingers as a zombie.
    std::thread([p = *pid] {
        int status = 0;
        wait_child(p, &status, 0);
    }).detach();
    return static_cast<int>(*pid);
}

// Searches our own PATH, so the answer can differ from what start finds for a spec that changes
// PATH.
std::optional<std::filesystem::path> find_program(const std::string& name) {
    return search_path(name, env::get("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
}

}  // namespace zevo::base
