// Compiled as C++17 (see CMake): the interpreter's headers need it.
#include "builder/wasm_engine.hpp"

#ifdef ZEVO_HAVE_WABT

#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/error-formatter.h"
#include "wabt/feature.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"
#include "wabt/ir.h"
#include "wabt/stream.h"
#include "wabt/validator.h"
#include "wabt/wast-lexer.h"
#include "wabt/wast-parser.h"

namespace zevo::builder::wasm {
namespace {

using namespace wabt::interp;
using wabt::Type;
using Clock = std::chrono::steady_clock;

// The interpreter only offers a call that runs to its end. To run a call in
// slices of instructions we set it up the way the interpreter's own call does,
// through its two private steps, reached with the explicit-instantiation rule
// that lets a template argument name a private member.
template <typename Tag, typename Tag::type Member>
struct Expose {
    // Instantiating Expose defines this friend function, and the matching declaration inside the
    // tag lets argument-dependent lookup find it. Runner::call can then write
    // member_of(PushValuesTag{}) and receive the pointer to the private member.
    friend typename Tag::type member_of(Tag) { return Member; }
};
// The member type has to match the interpreter's private signature exactly; otherwise the explicit
// instantiation below does not compile.
struct PushValuesTag {
    using type = void (Thread::*)(const ValueTypes&, const Values&);
    friend type member_of(PushValuesTag);
};
struct PushCallTag {
    using type = RunResult (Thread::*)(const DefinedFunc&, Trap::Ptr*);
    friend type member_of(PushCallTag);
};
template struct Expose<PushValuesTag, &Thread::PushValues>;
template struct Expose<PushCallTag, &Thread::PushCall>;

// Runner::call lets at most this many instructions (65536) run between two checks of the budget
// and the deadline. A larger slice makes the deadline coarser, a smaller one adds more checks.
constexpr std::uint64_t kSlice = 1 << 16;
constexpr const char* kSuccess = "Execution successful inside WASI sandbox.";
// Message of the trap that proc_exit raises to unwind the module. The exit itself is recognised by
// RunState::exited, not by this text.
constexpr const char* kExitMarker = "\x01zevo-proc-exit";

// WASI preview 1 error numbers used here.
enum : std::uint32_t {
    kOk = 0,
    kEbadf = 8,
    kEfault = 21,
    kEinval = 28,
    kEnosys = 52,
    kEnotdir = 54,
    kEnotsock = 57,
    kEnotsup = 58,
    kEspipe = 70,
};
constexpr std::uint8_t kCharacterDevice = 2;
// The bit positions are those of the WASI preview 1 rights flags.
constexpr std::uint64_t kRightFdRead = 1ull << 1;
constexpr std::uint64_t kRightFdWrite = 1ull << 6;
constexpr std::uint64_t kRightPollReadWrite = 1ull << 27;

// State of one run, shared by the host functions, the Runner and run_module. The imports hold a
// plain pointer to it, so it must live as long as module code can run.
struct RunState {
    const EngineLimits* limits = nullptr;
    const std::function<void(std::string_view)>* write_out = nullptr;
    // Null until instantiation has finished, and for a module without a memory. Mem::ok then
    // fails, so handlers that go through it answer EFAULT.
    Memory* memory = nullptr;
    // Counts bytes passed on from descriptor 1; bytes for descriptor 2 are not added.
    std::size_t written = 0;
    bool exited = false;
    std::uint32_t exit_code = 0;
    bool output_full = false;
    // Fixed once at the start of run_module, so start functions and _start share the same time
    // allowance.
    Clock::time_point deadline;
};

bool is_stdio(std::uint32_t fd) { return fd <= 2; }

// Bounds-checked access to the module's linear memory.
struct Mem {
    RunState& st;
    bool ok(std::uint64_t off, std::uint64_t len) const {
        // The first comparison catches a sum that wraps around 64 bits, the second the end of
        // memory. With 65536 bytes, offset 65532 and length 4 pass, while offset 65533 and length
        // 4 fail.
        return st.memory && off + len >= off && off + len <= st.memory->ByteSize();
    }
    // The base address is fetched anew on each access, because growing the memory may move it.
    // Call ok for the range first; this does no check of its own.
    std::uint8_t* at(std::uint64_t off) const { return st.memory->UnsafeData() + off; }
    template <typename T>
    bool put(std::uint64_t off, T v) const {
        if (!ok(off, sizeof(T))) return false;
        std::memcpy(at(off), &v, sizeof(T));  // little-endian host, like the module
        return true;
    }
    template <typename T>
    bool get(std::uint64_t off, T* v) const {
        if (!ok(off, sizeof(T))) return false;
        std::memcpy(v, at(off), sizeof(T));
        return true;
    }
    bool zero(std::uint64_t off, std::uint64_t len) const {
        if (!ok(off, len)) return false;
        std::memset(at(off), 0, len);
        return true;
    }
};

using Handler = std::function<std::uint32_t(RunState&, const Values&, Thread&, Trap::Ptr*)>;

// One importable function. params and returns_errno give the exact signature that type_of builds
// and run_module demands from the module, so they must agree with the arguments fn reads by index.
struct HostDef {
    const char* name;
    const char* params;   // one letter per value: i = i32, I = i64
    bool returns_errno;   // every function but proc_exit returns an i32 error number
    Handler fn;
};

std::uint32_t u32_at(const Values& p, std::size_t i) { return p[i].Get<u32>(); }
std::uint64_t u64_at(const Values& p, std::size_t i) { return p[i].Get<u64>(); }

// Sums an iovec list after checking that every buffer lies in memory.
bool iovec_total(const Mem& m, std::uint32_t iovs, std::uint32_t count, std::uint64_t* total) {
    *total = 0;
    // Each entry takes 8 bytes, a 32-bit address followed by a 32-bit length, so entry 2 of a list
    // at 100 is read from 116 and 120.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t base = 0, len = 0;
        if (!m.get<std::uint32_t>(std::uint64_t(iovs) + 8ull * i, &base) ||
            !m.get<std::uint32_t>(std::uint64_t(iovs) + 8ull * i + 4, &len) || !m.ok(base, len))
            return false;
        *total += len;
    }
    return true;
}

// Everything is checked before the first byte leaves, so a bad buffer late in the list causes no
// partial output. Descriptor 2 is accepted and reported as fully written, but its bytes are
// dropped.
std::uint32_t fd_write(RunState& st, const Values& p, Thread& thread, Trap::Ptr* trap) {
    const Mem m{st};
    const std::uint32_t fd = u32_at(p, 0), iovs = u32_at(p, 1), count = u32_at(p, 2), out = u32_at(p, 3);
    if (fd != 1 && fd != 2) return kEbadf;
    std::uint64_t total = 0;
    if (!iovec_total(m, iovs, count, &total) || !m.ok(out, 4)) return kEfault;
    if (fd == 1) {
        // The call is refused as a whole. With a limit of 100 and 90 bytes written, a call with 20
        // more passes nothing on and ends the run with a trap.
        if (st.written + total > st.limits->max_output_bytes) {
            st.output_full = true;
            *trap = Trap::New(thread.store(), "output limit of " + std::to_string(st.limits->max_output_bytes) +
                                                  " bytes reached");
            return kOk;
        }
        // iovec_total has already checked these same entries, which is why the results of get are
        // ignored.
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t base = 0, len = 0;
            m.get<std::uint32_t>(std::uint64_t(iovs) + 8ull * i, &base);
            m.get<std::uint32_t>(std::uint64_t(iovs) + 8ull * i + 4, &len);
            if (len) (*st.write_out)(std::string_view(reinterpret_cast<const char*>(m.at(base)), len));
        }
        st.written += total;
    }
    m.put<std::uint32_t>(out, static_cast<std::uint32_t>(total));
    return kOk;
}

// The buffers are checked although nothing is stored in them, so a bad address yields EFAULT
// instead of passing as an end of input.
std::uint32_t fd_read(RunState& st, const Values& p, Thread&, Trap::Ptr*) {
    const Mem m{st};
    const std::uint32_t fd = u32_at(p, 0), out = u32_at(p, 3);
    if (fd != 0) return kEbadf;
    std::uint64_t total = 0;
    if (!iovec_total(m, u32_at(p, 1), u32_at(p, 2), &total)) return kEfault;
    return m.put<std::uint32_t>(out, 0) ? kOk : kEfault;  // standard input is at its end
}

std::uint32_t fd_fdstat_get(RunState& st, const Values& p, Thread&, Trap::Ptr*) {
    const Mem m{st};
    const std::uint32_t fd = u32_at(p, 0), out = u32_at(p, 1);
    if (!is_stdio(fd)) return kEbadf;
    // The result struct is 24 bytes: file type at 0, flags at 2, base rights at 8, inheriting
    // rights at 16. Clearing it first leaves the flags and inheriting rights at zero and keeps
    // stale module memory out of the padding.
    if (!m.zero(out, 24)) return kEfault;
    // Descriptor 0 may read, 1 and 2 may write, and all three may be polled.
    const std::uint64_t rights = (fd == 0 ? kRightFdRead : kRightFdWrite) | kRightPollReadWrite;
    m.put<std::uint8_t>(out, kCharacterDevice);
    m.put<std::uint64_t>(out + 8ull, rights);
    return kOk;
}

std::uint32_t fd_filestat_get(RunState& st, const Values& p, Thread&, Trap::Ptr*) {
    const Mem m{st};
    const std::uint32_t fd = u32_at(p, 0), out = u32_at(p, 1);
    if (!is_stdio(fd)) return kEbadf;
    // The file status is 64 bytes with the type at offset 16; size, times and the other fields
    // stay zero.
    if (!m.zero(out, 64)) return kEfault;
    m.put<std::uint8_t>(out + 16ull, kCharacterDevice);
    return kOk;
}

// Maps the four WASI clock ids to the host's clocks. Other ids give EINVAL and leave *ns
// untouched, so callers check the result before using it.
std::uint32_t clock_ns(std::uint32_t id, std::uint64_t* ns) {
    clockid_t c;
    switch (id) {
        case 0: c = CLOCK_REALTIME; break;
        case 1: c = CLOCK_MONOTONIC; break;
        case 2: c = CLOCK_PROCESS_CPUTIME_ID; break;
        case 3: c = CLOCK_THREAD_CPUTIME_ID; break;
        default: return kEinval;
    }
    timespec ts{};
    clock_gettime(c, &ts);
    *ns = std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
    return kOk;
}

// Waits for the earliest clock subscription (never past the run's deadline)
// and reports it; standard input is always ready (at its end), output too.
std::uint32_t poll_oneoff(RunState& st, const Values& p, Thread&, Trap::Ptr*) {
    const Mem m{st};
    const std::uint32_t in = u32_at(p, 0), out = u32_at(p, 1), n = u32_at(p, 2), nevents = u32_at(p, 3);
    if (n == 0) return kEinval;
    // A subscription takes 48 bytes and an event 32. Checking both arrays in full here lets the
    // loop ignore the results of get, put and zero, and since count stays at or below n, each
    // event fits.
    if (!m.ok(in, 48ull * n) || !m.ok(out, 32ull * n) || !m.ok(nevents, 4)) return kEfault;
    std::uint32_t count = 0;
    // -1 means that no usable clock subscription has been seen yet.
    std::int64_t soonest = -1;
    std::uint32_t soonest_index = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Layout of a subscription: user data at 0, kind at 8, and from 16 on either the clock id
        // with its timeout at 24 and flags at 40, or a descriptor. The sum is done in 64 bits and
        // so cannot wrap.
        const std::uint64_t s = in + 48ull * i;
        std::uint64_t userdata = 0;
        std::uint8_t tag = 0;
        m.get(s, &userdata);
        m.get(s + 8, &tag);
        if (tag == 0) {
            std::uint32_t id = 0;
            std::uint64_t timeout = 0, now = 0;
            std::uint16_t flags = 0;
            m.get(s + 16, &id);
            m.get(s + 24, &timeout);
            m.get(s + 40, &flags);
            if (clock_ns(id, &now) != kOk) continue;
            // Bit 0 of flags marks an absolute time. With now at 3 s, an absolute timeout of 5 s
            // waits 2 s and one of 1 s waits 0, while a relative timeout of 5 s waits 5 s.
            const std::uint64_t wait = (flags & 1) ? (timeout > now ? timeout - now : 0) : timeout;
            if (soonest < 0 || wait < std::uint64_t(soonest)) {
                // Capped because std::chrono::nanoseconds is signed; a huge unsigned timeout would
                // otherwise turn negative. On equal waits the earlier subscription is kept.
                soonest = static_cast<std::int64_t>(std::min<std::uint64_t>(wait, INT64_MAX));
                soonest_index = i;
            }
            continue;
        }
        // Descriptor subscriptions are answered at once, and count moves on so that events lie
        // packed from the start of out. An event has user data at 0, error at 8, kind at 10 and
        // flags at 24.
        const std::uint64_t e = out + 32ull * count++;
        std::uint32_t fd = 0;
        m.get(s + 16, &fd);
        m.zero(e, 32);
        m.put(e, userdata);
        m.put<std::uint8_t>(e + 10, tag);
        const bool ready = (tag == 1 && fd == 0) || (tag == 2 && (fd == 1 || fd == 2));
        m.put<std::uint16_t>(e + 8, static_cast<std::uint16_t>(ready ? kOk : kEbadf));
        if (tag == 1 && fd == 0) m.put<std::uint16_t>(e + 24, 1);  // hang-up: end of input
    }
    // Sleeps just when no descriptor event was produced, since one of those already lets the call
    // return.
    if (count == 0 && soonest >= 0) {
        const auto left = st.deadline - Clock::now();
        const auto wait = std::chrono::nanoseconds(soonest);
        // A deadline already passed gives a negative rest, which is raised to zero. If the module
        // asks for 10 s and 2 s are left, it sleeps 2 s, and the Runner stops it at its next
        // check. Without this cap a sleeping host call would outlast the deadline, as nothing
        // interrupts it.
        std::this_thread::sleep_for(std::min<Clock::duration>(wait, std::max<Clock::duration>(left, {})));
        const std::uint64_t s = in + 48ull * soonest_index;
        std::uint64_t userdata = 0;
        m.get(s, &userdata);
        m.zero(out, 32);
        m.put(out, userdata);
        // Kind 0 is the clock; error and the other fields were zeroed above and mean success.
        m.put<std::uint8_t>(out + 10, 0);
        count = 1;
    }
    m.put(nevents, count);
    return kOk;
}

std::uint32_t random_get(RunState& st, const Values& p, Thread&, Trap::Ptr*) {
    const Mem m{st};
    const std::uint32_t buf = u32_at(p, 0), len = u32_at(p, 1);
    if (!m.ok(buf, len)) return kEfault;
    for (std::uint32_t done = 0; done < len;) {
        // getrandom may fill less than asked for, so the loop goes on from done until the buffer
        // is full.
        const ssize_t n = getrandom(m.at(buf + done), len - done, 0);
        if (n <= 0) return 29;  // EIO
        done += static_cast<std::uint32_t>(n);
    }
    return kOk;
}

// Zero counts for arguments and environment (the module gets neither).
std::uint32_t zero_sizes(RunState& st, const Values& p, Thread&, Trap::Ptr*) {
    const Mem m{st};
    return m.put<std::uint32_t>(u32_at(p, 0), 0) && m.put<std::uint32_t>(u32_at(p, 1), 0) ? kOk : kEfault;
}

// Builds a handler that ignores its arguments and gives one answer, for functions whose result
// does not depend on a descriptor.
Handler fixed(std::uint32_t err) {
    return [err](RunState&, const Values&, Thread&, Trap::Ptr*) { return err; };
}
// Standard streams answer `on_stdio`, every other descriptor EBADF.
Handler on_fd(std::uint32_t on_stdio) {
    return [on_stdio](RunState&, const Values& p, Thread&, Trap::Ptr*) {
        return is_stdio(u32_at(p, 0)) ? on_stdio : std::uint32_t(kEbadf);
    };
}

const std::vector<HostDef>& preview1() {
    // Built once and then shared; run_module keeps pointers into it while resolving imports. The
    // handlers hold no state of a run themselves and get it through RunState, so one table serves
    // all runs.
    static const std::vector<HostDef> defs = {
        {"args_get", "ii", true, fixed(kOk)},
        {"args_sizes_get", "ii", true, zero_sizes},
        {"environ_get", "ii", true, fixed(kOk)},
        {"environ_sizes_get", "ii", true, zero_sizes},
        {"clock_res_get", "ii", true,
         [](RunState& st, const Values& p, Thread&, Trap::Ptr*) -> std::uint32_t {
             std::uint64_t ignored = 0;
             if (clock_ns(u32_at(p, 0), &ignored) != kOk) return kEinval;
             // Reports a resolution of 1 ns for each known clock, without asking the host for the
             // real one.
             return Mem{st}.put<std::uint64_t>(u32_at(p, 1), 1) ? kOk : kEfault;
         }},
        {"clock_time_get", "iIi", true,
         [](RunState& st, const Values& p, Thread&, Trap::Ptr*) -> std::uint32_t {
             std::uint64_t ns = 0;
             if (clock_ns(u32_at(p, 0), &ns) != kOk) return kEinval;
             return Mem{st}.put<std::uint64_t>(u32_at(p, 2), ns) ? kOk : kEfault;
         }},
        {"fd_advise", "iIIi", true, on_fd(kEspipe)},
        {"fd_allocate", "iII", true, on_fd(kEspipe)},
        {"fd_close", "i", true, on_fd(kOk)},
        {"fd_datasync", "i", true, on_fd(kEinval)},
        {"fd_fdstat_get", "ii", true, fd_fdstat_get},
        {"fd_fdstat_set_flags", "ii", true, on_fd(kEnotsup)},
        {"fd_fdstat_set_rights", "iII", true, on_fd(kEnotsup)},
        {"fd_filestat_get", "ii", true, fd_filestat_get},
        {"fd_filestat_set_size", "iI", true, on_fd(kEinval)},
        {"fd_filestat_set_times", "iIIi", true, on_fd(kEnotsup)},
        {"fd_pread", "iiiIi", true, on_fd(kEspipe)},
        {"fd_prestat_get", "ii", true, fixed(kEbadf)},
        {"fd_prestat_dir_name", "iii", true, fixed(kEbadf)},
        {"fd_pwrite", "iiiIi", true, on_fd(kEspipe)},
        {"fd_read", "iiii", true, fd_read},
        {"fd_readdir", "iiiIi", true, on_fd(kEnotdir)},
        {"fd_renumber", "ii", true,
         [](RunState&, const Values& p, Thread&, Trap::Ptr*) -> std::uint32_t {
             return is_stdio(u32_at(p, 0)) && is_stdio(u32_at(p, 1)) ? kEnotsup : kEbadf;
         }},
        {"fd_seek", "iIii", true, on_fd(kEspipe)},
        {"fd_sync", "i", true, on_fd(kEinval)},
        {"fd_tell", "ii", true, on_fd(kEspipe)},
        {"fd_write", "iiii", true, fd_write},
        {"path_create_directory", "iii", true, on_fd(kEnotdir)},
        {"path_filestat_get", "iiiii", true, on_fd(kEnotdir)},
        {"path_filestat_set_times", "iiiiIIi", true, on_fd(kEnotdir)},
        {"path_link", "iiiiiii", true, on_fd(kEnotdir)},
        {"path_open", "iiiiiIIii", true, on_fd(kEnotdir)},
        {"path_readlink", "iiiiii", true, on_fd(kEnotdir)},
        {"path_remove_directory", "iii", true, on_fd(kEnotdir)},
        {"path_rename", "iiiiii", true, on_fd(kEnotdir)},
        {"path_symlink", "iiiii", true,
         [](RunState&, const Values& p, Thread&, Trap::Ptr*) -> std::uint32_t {
             return is_stdio(u32_at(p, 2)) ? kEnotdir : kEbadf;  // the folder is the third argument
         }},
        {"path_unlink_file", "iii", true, on_fd(kEnotdir)},
        {"poll_oneoff", "iiii", true, poll_oneoff},
        {"proc_exit", "i", false,
         [](RunState& st, const Values& p, Thread& thread, Trap::Ptr* trap) -> std::uint32_t {
             // Recorded before the trap unwinds the module, because the trap is the only way to
             // leave the call from here. finish_run reads these fields afterwards and turns status
             // 0 into success.
             st.exited = true;
             st.exit_code = u32_at(p, 0);
             *trap = Trap::New(thread.store(), kExitMarker);
             return 0;
         }},
        {"proc_raise", "i", true, fixed(kEnosys)},
        {"sched_yield", "", true, fixed(kOk)},
        {"random_get", "ii", true, random_get},
        {"sock_accept", "iii", true, on_fd(kEnotsock)},
        {"sock_recv", "iiiiii", true, on_fd(kEnotsock)},
        {"sock_send", "iiiii", true, on_fd(kEnotsock)},
        {"sock_shutdown", "ii", true, on_fd(kEnotsock)},
    };
    return defs;
}

// Turns the letters into a signature: "iIi" becomes (i32, i64, i32), with one i32 result unless
// returns_errno is false.
FuncType type_of(const HostDef& def) {
    ValueTypes params;
    for (const char* c = def.params; *c; ++c) params.push_back(*c == 'I' ? Type::I64 : Type::I32);
    return FuncType(params, def.returns_errno ? ValueTypes{Type::I32} : ValueTypes{});
}

std::string trim_end(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The length 4 is spelled out because the magic starts with a zero byte, at which a plain C string
// would end.
bool is_binary(std::string_view code) { return code.size() >= 4 && code.substr(0, 4) == std::string_view("\0asm", 4); }

// The deepest nesting of a text module: parentheses, and the flat block
// instructions (block, loop, if, try ... end); comments and strings skipped.
// The text parser recurses per level, so deep text is refused before it runs.
std::size_t nesting_depth(std::string_view code) {
    // Returns the maximum, not the final depth: (func block loop end end) climbs 1, 2, 3 and falls
    // back to 0, so the answer is 3.
    std::size_t depth = 0, deepest = 0;
    auto up = [&] { deepest = std::max(deepest, ++depth); };
    // Stops at zero, so a surplus closing parenthesis cannot wrap the unsigned counter round to a
    // huge depth.
    auto down = [&] { depth -= depth > 0 ? 1 : 0; };
    // True right after an opening parenthesis. The folded form (block ...) was already counted by
    // its parenthesis and has no matching end, so the word itself must not count again.
    bool after_paren = false;
    for (std::size_t i = 0; i < code.size();) {
        const char c = code[i];
        if (c == ';' && i + 1 < code.size() && code[i + 1] == ';') {
            // Leaves i on the line break, which the next round passes over as white space.
            i = code.find('\n', i);
            if (i == std::string_view::npos) break;
            continue;
        }
        if (c == '(' && i + 1 < code.size() && code[i + 1] == ';') {
            std::size_t level = 0;
            // Block comments nest in the text format, so the scan ends when level returns to 0: (;
            // a (; b ;) c ;) goes 1, 2, 1, 0. An unclosed comment runs to the end of the text.
            for (; i + 1 < code.size(); ++i) {
                if (code[i] == '(' && code[i + 1] == ';') ++level, ++i;
                else if (code[i] == ';' && code[i + 1] == ')' && --level == 0) break;
            }
            i += 2;
            continue;
        }
        if (c == '"') {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string, and parentheses inside a string are not counted.
            for (++i; i < code.size() && code[i] != '"'; ++i)
                if (code[i] == '\\') ++i;
            ++i;
            after_paren = false;
            continue;
        }
        if (c == '(') {
            up();
            after_paren = true;
            ++i;
            continue;
        }
        if (c == ')') {
            down();
            after_paren = false;
            ++i;
            continue;
        }
        if (std::isalpha(static_cast<unsigned char>(c))) {
            std::size_t j = i;
            // Takes the whole word, dots and digits included, so that br_if or i32.const is
            // compared as one word and a part of it is not mistaken for a block keyword.
            while (j < code.size() && (std::isalnum(static_cast<unsigned char>(code[j])) || code[j] == '_' || code[j] == '.'))
                ++j;
            const std::string_view word = code.substr(i, j - i);
            if (!after_paren && (word == "block" || word == "loop" || word == "if" || word == "try")) up();
            else if (word == "end") down();
            after_paren = false;
            i = j;
            continue;
        }
        if (!std::isspace(static_cast<unsigned char>(c))) after_paren = false;
        ++i;
    }
    return deepest;
}

constexpr std::size_t kMaxTextNesting = 1000;

// Text format to binary, through the parser and validator.
bool text_to_binary(std::string_view code, const wabt::Features& features, std::vector<std::uint8_t>* out,
                    std::string* error) {
    // Depth 1000 is still read and 1001 is refused. The scan itself is a loop, so deep text costs
    // it no stack.
    if (const std::size_t depth = nesting_depth(code); depth > kMaxTextNesting) {
        *error = "text nested " + std::to_string(depth) + " levels deep; at most " + std::to_string(kMaxTextNesting) +
                 " are read";
        return false;
    }
    wabt::Errors errors;
    auto lexer = wabt::WastLexer::CreateBufferLexer("module.wat", code.data(), code.size(), &errors);
    std::unique_ptr<wabt::Module> module;
    wabt::WastParseOptions parse_options(features);
    wabt::Result r = wabt::ParseWatModule(lexer.get(), &module, &errors, &parse_options);
    if (wabt::Succeeded(r)) {
        // Validation runs just on a parsed module, and both steps report into errors, so the text
        // below covers either failure.
        wabt::ValidateOptions validate_options(features);
        r = wabt::ValidateModule(module.get(), &errors, validate_options);
    }
    if (wabt::Failed(r)) {
        // Looks up source lines through the lexer, so the message can show the place in the text.
        auto finder = lexer->MakeLineFinder();
        *error = trim_end(wabt::FormatErrorsToString(errors, wabt::Location::Type::Text, finder.get()));
        if (error->empty()) *error = "invalid module";
        return false;
    }
    wabt::MemoryStream stream;
    wabt::WriteBinaryOptions write_options(features, false, false, false);
    if (wabt::Failed(wabt::WriteBinaryModule(&stream, module.get(), write_options))) {
        *error = "the module could not be encoded";
        return false;
    }
    *out = std::move(stream.output_buffer().data);
    return true;
}

// Executes module functions in slices and adds up what they use. run_module employs one Runner for
// the start functions and _start, so executed carries over and the budget covers them together.
struct Runner {
    Store& store;
    RunState& st;
    std::uint64_t executed = 0;

    // Runs one function without arguments to its end, a trap, the budget or the deadline.
    bool call(const DefinedFunc& func, std::string* error) {
        // A new thread for each call, so nothing a start function left on the stack reaches
        // _start.
        Thread thread(store);
        Trap::Ptr trap;
        (thread.*member_of(PushValuesTag{}))(func.type().params, Values{});
        // Sets up the call frame without running the body; Ok means there is something to run, so
        // the loop below starts.
        RunResult r = (thread.*member_of(PushCallTag{}))(func, &trap);
        while (r == RunResult::Ok) {
            // Both limits are checked before each slice, including the first, so a budget used up
            // by a start function stops _start before its first instruction.
            if (executed >= st.limits->instruction_budget) {
                *error = "instruction budget exhausted";
                return false;
            }
            if (Clock::now() >= st.deadline) {
                *error = "wall-clock limit of " + std::to_string(st.limits->wall_time.count()) + " ms reached";
                return false;
            }
            // The last slice is cut to what is left: a budget of 100000 runs as 65536 and then
            // 34464.
            const std::uint64_t slice = std::min<std::uint64_t>(kSlice, st.limits->instruction_budget - executed);
            r = thread.Run(static_cast<int>(slice), &trap);
            // A slice is charged in full even when the function returned early in it, so a tiny
            // function still counts as 65536, given a budget at least that large.
            executed += slice;
        }
        // Ok has been ruled out by the loop; what remains is a normal return, an uncaught
        // exception or a trap, which includes the one raised by proc_exit.
        if (r == RunResult::Return) return true;
        if (r == RunResult::Exception) {
            *error = "uncaught exception";
            return false;
        }
        *error = trap ? trap->message() : std::string("trap");
        return false;
    }
};

}  // namespace

EngineResult run_module(std::string_view code, const EngineLimits& limits,
                        const std::function<void(std::string_view)>& write_out,
                        const std::function<void(Stage)>& on_stage) {
    EngineResult result;
    // Puts the prefix of the stage in front of the reason and returns the result; instructions is
    // left as it was.
    auto fail = [&](Stage stage, const std::string& why) {
        result.ok = false;
        result.message = std::string(stage_prefix(stage)) + why;
        return result;
    };
    // Declared before the store, so it is destroyed after it and the host functions' pointer to it
    // stays valid while the store exists.
    RunState st;
    st.limits = &limits;
    st.write_out = &write_out;
    // The clock starts before compilation, so time spent parsing counts against the limit, though
    // the check itself happens in Runner::call.
    st.deadline = Clock::now() + limits.wall_time;

    on_stage(Stage::Configure);
    // The same feature set goes to the store, the parser, the validator and both binary steps, so
    // they agree on which instructions exist.
    wabt::Features features;
    Store store(features);
    const auto& defs = preview1();

    on_stage(Stage::Compile);
    std::vector<std::uint8_t> binary;
    std::string error;
    if (is_binary(code)) {
        binary.assign(code.begin(), code.end());
    } else if (!text_to_binary(code, features, &binary, &error)) {
        return fail(Stage::Compile, error);
    }
    ModuleDesc desc;
    wabt::Errors errors;
    wabt::ReadBinaryOptions read_options(features, nullptr, false, true, true);
    // Text modules pass through here too, after their conversion to bytes, so both forms end in
    // the same description.
    if (wabt::Failed(ReadBinaryInterp("module.wasm", binary.data(), binary.size(), read_options, &errors, &desc))) {
        std::string why = trim_end(wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary));
        return fail(Stage::Compile, why.empty() ? "invalid module" : why);
    }

    on_stage(Stage::Instantiate);
    // Memory and table maximums are clamped before anything is allocated.
    for (auto& m : desc.memories) {
        auto& l = m.type.limits;
        // A module that needs more than the limit at the start is refused, while a larger declared
        // maximum is just lowered. With a limit of 256 pages, an initial 300 fails; an initial 2
        // with a maximum of 1000 or none gets 256.
        if (l.initial > limits.max_memory_pages)
            return fail(Stage::Instantiate, "memory of " + std::to_string(l.initial) + " pages exceeds the limit of " +
                                                std::to_string(limits.max_memory_pages) + " pages (64 KiB each)");
        l.max = l.has_max ? std::min<std::uint64_t>(l.max, limits.max_memory_pages) : limits.max_memory_pages;
        // Without this flag the maximum is ignored and memory.grow would not be held to the limit.
        l.has_max = true;
    }
    for (auto& t : desc.tables) {
        auto& l = t.type.limits;
        // Same rule as for memories, counted in elements.
        if (l.initial > limits.max_table_elements)
            return fail(Stage::Instantiate, "table of " + std::to_string(l.initial) + " elements exceeds the limit of " +
                                                std::to_string(limits.max_table_elements));
        l.max = l.has_max ? std::min<std::uint64_t>(l.max, limits.max_table_elements) : limits.max_table_elements;
        l.has_max = true;
    }
    // Start functions run below under the same budget as `_start`.
    const std::vector<StartDesc> starts = std::move(desc.starts);
    // Emptied explicitly, because a moved-from vector has no guaranteed content. Any start
    // function left in desc would be run by Instantiate itself, outside the slices and before
    // st.memory is set.
    desc.starts.clear();
    Module::Ptr module = Module::New(store, std::move(desc));

    RefVec imports;
    // Imports are matched to the list by position, so one entry is added for each import in the
    // module's own order.
    for (const ImportType& import : module->import_types()) {
        const HostDef* def = nullptr;
        if (import.module == "wasi_snapshot_preview1") {
            for (const auto& d : defs)
                if (import.name == d.name) def = &d;
        }
        if (!def)
            return fail(Stage::Instantiate, "unknown import: " + import.module + "::" + import.name +
                                                " is not a WASI preview 1 function");
        const FuncType want = type_of(*def);
        // Gives null for an imported memory, table or global, which is then refused like a wrong
        // signature. Memory and tables therefore come from the module itself, where the limits
        // above apply.
        const auto* got = wabt::dyn_cast<FuncType>(import.type.get());
        std::string why;
        if (!got || wabt::Failed(Match(want, *got, &why)))
            return fail(Stage::Instantiate, "import " + import.module + "::" + import.name +
                                                " has the wrong type" + (why.empty() ? "" : ": " + why));
        Handler fn = def->fn;
        const bool returns = def->returns_errno;
        // The lambda copies the handler and keeps the address of st, so each call sees the current
        // state, including the memory set after instantiation.
        RunState* state = &st;
        imports.push_back(HostFunc::New(store, want,
                                        [fn, returns, state](Thread& thread, const Values& params, Values& results,
                                                             Trap::Ptr* trap) -> wabt::Result {
                                            const std::uint32_t err = fn(*state, params, thread, trap);
                                            // Tested first, since the number returned next to a
                                            // trap has no meaning.
                                            if (*trap) return wabt::Result::Error;
                                            // proc_exit has no result slot, so writing to
                                            // results[0] is tied to the signature.
                                            if (returns) results[0] = Value::Make(err);
                                            return wabt::Result::Ok;
                                        })
                              .ref());
    }
    Trap::Ptr trap;
    // Can trap even without start functions, for instance when a data segment does not fit into
    // the memory.
    Instance::Ptr instance = Instance::Instantiate(store, module.ref(), imports, &trap);
    if (!instance) return fail(Stage::Instantiate, trap ? trap->message() : "instantiation failed");
    // Set before any module code runs, so host calls made from a start function can already reach
    // the memory.
    if (!instance->memories().empty()) st.memory = store.UnsafeGet<Memory>(instance->memories()[0]).get();

    Runner runner{store, st};
    // Interprets a call that did not return normally. proc_exit also arrives here as a trap, so
    // exited is asked first: status 0 is success, status 3 becomes "exit status 3", and otherwise
    // the reason from the Runner is used.
    auto finish_run = [&](Stage stage, const std::string& why) {
        if (st.exited) {
            if (st.exit_code == 0) {
                result.ok = true;
                result.message = kSuccess;
                result.instructions = runner.executed;
                return result;
            }
            return fail(stage, "exit status " + std::to_string(st.exit_code));
        }
        return fail(stage, why);
    };
    // If a start function calls proc_exit with 0, the run ends here as a success and _start is not
    // run.
    for (const StartDesc& s : starts) {
        // The index may refer to an import, and a host function cannot be run by the Runner, which
        // needs a DefinedFunc.
        if (!store.Is<DefinedFunc>(instance->funcs()[s.func_index]))
            return fail(Stage::Instantiate, "the start function is not defined in the module");
        auto func = store.UnsafeGet<DefinedFunc>(instance->funcs()[s.func_index]);
        if (!runner.call(*func, &error)) return finish_run(Stage::Instantiate, error);
    }

    on_stage(Stage::Entry);
    DefinedFunc::Ptr entry;
    const auto& exports = module->export_types();
    // The export list of the module and that of the instance run in parallel, so index i gives
    // both the name and the function.
    for (std::size_t i = 0; i < exports.size(); ++i) {
        if (exports[i].name != "_start") continue;
        if (exports[i].type->kind != wabt::ExternalKind::Func)
            return fail(Stage::Entry, "the export _start is not a function");
        const auto& type = *wabt::cast<FuncType>(exports[i].type.get());
        // Runner::call pushes no arguments and reads no results, so any other signature would not
        // fit the stack it sets up.
        if (!type.params.empty() || !type.results.empty())
            return fail(Stage::Entry, "_start must take no parameters and return nothing");
        if (!store.Is<DefinedFunc>(instance->exports()[i]))
            return fail(Stage::Entry, "_start is a re-exported host function");
        entry = store.UnsafeGet<DefinedFunc>(instance->exports()[i]);
    }
    if (!entry) return fail(Stage::Entry, "the module exports no function named _start");

    on_stage(Stage::Execute);
    // Returning from _start and leaving through proc_exit with 0 lead to the same success message.
    if (!runner.call(*entry, &error)) return finish_run(Stage::Execute, error);
    result.ok = true;
    result.message = kSuccess;
    result.instructions = runner.executed;
    return result;
}

}  // namespace zevo::builder::wasm

#else  // without the interpreter library

namespace zevo::builder::wasm {

EngineResult run_module(std::string_view, const EngineLimits&, const std::function<void(std::string_view)>&,
                        const std::function<void(Stage)>& on_stage) {
    // Reports the first stage and fails in it, so a caller gets a stage and a message in the same
    // form as from the real engine.
    on_stage(Stage::Configure);
    return EngineResult{false, std::string(stage_prefix(Stage::Configure)) + "built without the WebAssembly runtime", 0};
}

}  // namespace zevo::builder::wasm

#endif

namespace zevo::builder::wasm {

const char* stage_prefix(Stage stage) {
    switch (stage) {
        case Stage::Configure: return "Failed to configure WASI linker: ";
        case Stage::Compile: return "WASM compilation failed: ";
        case Stage::Instantiate: return "WASM instantiation failed: ";
        case Stage::Entry: return "WASI entrypoint _start not found: ";
        case Stage::Execute: return "WASM execution error: ";
    }
    // Reached just for a value outside the enumeration, so that each path returns a valid string.
    return "";
}

}  // namespace zevo::builder::wasm
