/*
 * Holds both ends of the worker protocol: the child's side, entered through worker_main, and the
 * parent's side in run_worker. In the child, a job sets its own limits, reads all of its input,
 * does the work and closes with finish, whose return value becomes the exit status. In the parent,
 * run_worker finds the program, runs it with the input and turns the report, a signal or a timeout
 * into one WorkerAnswer. The two sides share only the text markers and the argument order, so a
 * change to either must be made on both.
 */
#include "builder/isolated_worker.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/env.hpp"
#include "base/process.hpp"
#include "builder/documents.hpp"
#include "builder/wasm_engine.hpp"

namespace zevo::builder {

namespace fs = std::filesystem;

namespace {

// Standard error until worker_main replaces it with a duplicate, which must happen before a job
// points descriptor 2 elsewhere or reports.
int g_report_fd = 2;

// write may take only part of the data, so the rest is offered again until none is left. An
// interrupted call is repeated; another error drops the remainder silently.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void report(std::string_view line) { write_all(g_report_fd, line); }

// The marker comes first because run_worker takes everything after it as the message, line breaks
// included.
int finish(bool ok, const std::string& message) {
    report(ok ? "@ok\n" : "@err\n");
    report(message);
    return ok ? 0 : 1;
}

// Soft and hard limit get the same value, so an unprivileged process cannot raise it again later.
void set_limit(int resource, rlim_t value) {
    const rlimit r{value, value};
    ::setrlimit(resource, &r);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;  // reserves terabytes of address space for its shadow
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Address space, CPU seconds and no core files, before any input is read.
// An AddressSanitizer build keeps the jobs' own size limits but cannot run
// under an address-space limit: its first allocation would fail.
void limit_self(rlim_t address_space, rlim_t cpu_seconds) {
    if (!kAddressSanitizer) set_limit(RLIMIT_AS, address_space);
    set_limit(RLIMIT_CPU, cpu_seconds);
    set_limit(RLIMIT_CORE, 0);
}

// Reads until end of input. A read error other than an interruption also ends the loop and returns
// what has arrived so far.
std::string read_stdin() {
    std::string data;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

// The whole text must be a number: "12" gives 12, while "12x", an empty string or a value too
// large for 64 bits gives nothing. errno is cleared first because strtoull sets it on overflow but
// does not reset it.
std::optional<std::uint64_t> parse_u64(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || !end || *end || end == text) return std::nullopt;
    return v;
}

// wasm INSTRUCTION_BUDGET WALL_MS MEMORY_PAGES OUTPUT_BYTES (each optional)
int wasm_job(int argc, char** argv) {
    // Arguments are positional, and one that does not parse leaves its default in place.
    wasm::EngineLimits limits;
    if (argc >= 3) if (auto v = parse_u64(argv[2])) limits.instruction_budget = *v;
    if (argc >= 4) if (auto v = parse_u64(argv[3])) limits.wall_time = std::chrono::milliseconds(*v);
    // 65536 pages of 64 KiB are 4 GiB, all that a 32-bit WebAssembly memory can address; a larger
    // value is ignored.
    if (argc >= 5) if (auto v = parse_u64(argv[4]); v && *v <= 65536) limits.max_memory_pages = static_cast<std::uint32_t>(*v);
    if (argc >= 6) if (auto v = parse_u64(argv[5])) limits.max_output_bytes = static_cast<std::size_t>(*v);
    // 1 GiB of address space. Whole seconds of the wall time plus 5 bound the CPU, so 2500 ms
    // gives 7 seconds, above the wall limit handed to the engine.
    limit_self(rlim_t(1) << 30, static_cast<rlim_t>(limits.wall_time.count() / 1000 + 5));
    const std::string code = read_stdin();
    const auto result = wasm::run_module(
        code, limits, [](std::string_view out) { write_all(1, out); },
        [](wasm::Stage stage) { report("@stage " + std::to_string(static_cast<int>(stage)) + "\n"); });
    return finish(result.ok, result.message);
}

// document KIND TEMP_FOLDER [TEXT_BYTES ENTRY_BYTES TOTAL_BYTES ENTRIES]
int document_job(int argc, char** argv) {
    if (argc < 4) return finish(false, "usage: document KIND TEMP_FOLDER");
    DocumentLimits limits = document_limits();
    // The four sizes count only together: if one fails to parse, all defaults stay.
    if (argc >= 8) {
        auto text = parse_u64(argv[4]), entry = parse_u64(argv[5]), total = parse_u64(argv[6]), entries = parse_u64(argv[7]);
        if (text && entry && total && entries) {
            limits.max_text_bytes = static_cast<std::size_t>(*text);
            limits.max_zip_entry_bytes = static_cast<std::size_t>(*entry);
            limits.max_zip_total_bytes = static_cast<std::size_t>(*total);
            limits.max_zip_entries = static_cast<std::size_t>(*entries);
            // read_document takes no limits argument, so they are set for the process before it is
            // called.
            set_document_limits(limits);
        }
    }
    // 1.5 GiB of address space. The CPU limit is the time limit in seconds plus 10, which makes 70
    // for the default 60,000 ms.
    limit_self(rlim_t(3) << 29, static_cast<rlim_t>(limits.time_limit.count() / 1000 + 10));
    const std::string bytes = read_stdin();
    // Sent once the input is complete, so a crash with no stage reported happened before parsing
    // began.
    report("@stage 0\n");
    auto text = read_document(argv[2], bytes, argv[3]);
    if (!text) return finish(false, text.error());
    write_all(1, text.value());
    return finish(true, "");
}

// Signal 11 reads "worker ended by signal 11 (SIGSEGV)"; a number without a known abbreviation is
// given alone.
std::string signal_text(int sig) {
    const char* abbrev = ::sigabbrev_np(sig);
    return "worker ended by signal " + std::to_string(sig) + (abbrev ? std::string(" (SIG") + abbrev + ")" : "");
}

}  // namespace

int worker_main(int argc, char** argv) {
    // Our report keeps the real standard error; libraries get /dev/null.
    g_report_fd = ::dup(2);
    // No report can be sent without this descriptor, so the parent sees only exit status 2.
    if (g_report_fd < 0) return 2;
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, 2);
        ::close(null_fd);
    }
    const std::string job = argc >= 2 ? argv[1] : "";
    if (job == "wasm") return wasm_job(argc, argv);
    if (job == "document") return document_job(argc, argv);
    return finish(false, "unknown job: " + job);
}

fs::path worker_program() {
    if (auto v = env::get("ZEVO_WORKER_BIN"); v && !v->empty()) return *v;
    std::error_code ec;
    // On Linux this link names the running executable, so the search does not depend on the
    // current folder.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (const fs::path& dir : {self.parent_path(), self.parent_path().parent_path()}) {
            const fs::path candidate = dir / "zevo-worker";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    if (auto found = base::find_program("zevo-worker")) return *found;
    // The bare name is returned even when nothing was found; a missing worker then shows up when
    // run_worker tries to start it.
    return "zevo-worker";
}

Result<WorkerAnswer> run_worker(const std::vector<std::string>& args, std::string input,
                                std::chrono::milliseconds timeout, std::size_t max_output_bytes) {
    base::ProcessSpec spec;
    spec.argv.push_back(worker_program().string());
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdin_data = std::move(input);
    spec.timeout = timeout;
    spec.max_output_bytes = max_output_bytes;
    auto ran = base::run_process(spec);
    if (!ran) return Result<WorkerAnswer>::fail("worker could not be started: " + ran.error());
    auto& p = ran.value();

    WorkerAnswer answer;
    answer.out = std::move(p.out);
    std::string_view report = p.err;
    std::size_t pos = 0;
    bool finished = false;
    // Scans line by line up to the first final marker. Unknown lines are passed over, and a last
    // line without a line break is still examined.
    while (pos < report.size()) {
        const std::size_t end = report.find('\n', pos);
        const std::string_view line = report.substr(pos, end == std::string_view::npos ? report.npos : end - pos);
        if (line == "@ok" || line == "@err") {
            finished = true;
            answer.ok = line == "@ok";
            answer.message = std::string(end == std::string_view::npos ? "" : report.substr(end + 1));
            break;
        }
        if (line.starts_with("@stage ")) {
            // Later stages replace earlier ones, so after a crash this tells how far the job came.
            if (auto n = parse_u64(std::string(line.substr(7)).c_str())) answer.last_stage = static_cast<int>(*n);
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    // Checked before the signal, since stopping a process on timeout may also leave one. Both
    // cases override an "@ok" already read, but keep the output and the last stage.
    if (p.timed_out) {
        answer = WorkerAnswer{false, "worker stopped at its time limit", std::move(answer.out), answer.last_stage, true};
    } else if (p.term_signal) {
        answer = WorkerAnswer{false, signal_text(p.term_signal), std::move(answer.out), answer.last_stage, true};
    } else if (!finished) {
        // The exit status is used only here; when a marker was read, the marker alone decides
        // `ok`.
        answer.ok = false;
        answer.crashed = true;
        answer.message = "worker ended without a report (exit status " + std::to_string(p.exit_code) + ")";
    }
    return answer;
}

}  // namespace zevo::builder
