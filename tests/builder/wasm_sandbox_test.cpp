/*
 * Runs small WebAssembly modules through the sandbox and checks the answer text, the bytes that
 * reach the process's standard output, and the limits on instructions, memory, output, time and
 * module size. Most modules are WebAssembly text put together by the string helpers below, which
 * turn the result of a WASI call into the exit status so that the host can see it. Output is
 * observed by pointing descriptor 1 at a temporary file for the length of a test. The sandbox
 * settings are shared by the process, so the fixture resets them around each test. Two tests call
 * outside tools, wat2wasm and clang-14.
 */
#include "builder/wasm_sandbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "base/files.hpp"
#include "base/process.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_home.hpp"

namespace zevo::builder {
namespace {

namespace fs = std::filesystem;

// What the process writes to its standard output while the object lives.
class StdoutCapture {
public:
    // Redirects descriptor 1 itself rather than a C++ stream, so raw writes and the output of a
    // child that inherits the descriptor are caught too.
    StdoutCapture() : path_(testing::make_temp_dir("zevo-stdout-") / "out") {
        // Text still buffered from before would otherwise be flushed into the capture file later
        // and counted as the module's output.
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~StdoutCapture() {
        restore();
        fs::remove_all(path_.parent_path());
    }
    // Reading ends the capture: standard output is put back first, so anything printed after this
    // call is no longer collected.
    std::string text() {
        restore();
        auto r = base::read_file(path_);
        return r ? r.value() : "";
    }

private:
    void restore() {
        // A value of -1 means already restored. The destructor runs after text(), and without this
        // check it would use the closed descriptor number again.
        if (saved_ < 0) return;
        // Flushing has to come before the switch back, so that buffered text from the captured
        // time still goes to the file.
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }
    fs::path path_;
    int saved_ = -1;
};

// The sandbox compares import types as well as names, so this signature has to stay exactly that
// of preview 1.
const std::string kFdWrite =
    R"((import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32))))";
const std::string kProcExit = R"((import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32))))";

// A module that writes `text` (ASCII) to descriptor `fd` and exits with the
// error number fd_write answered.
std::string writer(const std::string& text, int fd = 1, const std::string& iov_base = "16") {
    // Memory layout: the iovec sits at address 0 (base) and 4 (length), fd_write stores its byte
    // count at 8, and the text starts at 16. For "hi" the iovec is 16 and 2. A successful write
    // answers 0, which makes the exit status 0 as well.
    return "(module " + kFdWrite + kProcExit + R"( (memory (export "memory") 1) (data (i32.const 16) ")" + text +
           R"(")
  (func (export "_start")
    (i32.store (i32.const 0) (i32.const )" + iov_base + R"())
    (i32.store (i32.const 4) (i32.const )" + std::to_string(text.size()) + R"())
    (call $exit (call $fd_write (i32.const )" + std::to_string(fd) + R"() (i32.const 0) (i32.const 1) (i32.const 8))))))";
}

// Wraps instructions into a _start function with both imports and one page of memory, so a test
// case needs to spell out only the body.
std::string start_body(const std::string& body, const std::string& extra = "") {
    return "(module " + kFdWrite + kProcExit + extra + R"( (memory (export "memory") 1) (func (export "_start") )" +
           body + "))";
}

// JSON-text form of a binary module: one character per byte.
std::string as_binary_text(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Bytes from 0x80 up become the two-byte UTF-8 form of the character with the same
            // number: 0xE8 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x28 = 0xA8.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

class Sandbox : public ::testing::Test {
protected:
    void SetUp() override {
        reset_sandbox_settings();
        auto s = sandbox_settings();
        // Small enough that the endless loops in the table end quickly, and far more than the
        // other modules there need.
        s.instruction_budget = 20'000'000;
        set_sandbox_settings(s);
    }
    void TearDown() override { reset_sandbox_settings(); }

    // Compiles text with Debian's wat2wasm (small, valid inputs only).
    std::string wat2wasm(const std::string& wat) {
        const fs::path dir = testing::make_temp_dir("zevo-wat-");
        std::ofstream(dir / "m.wat") << wat;
        base::ProcessSpec spec;
        spec.argv = {"wat2wasm", (dir / "m.wat").string(), "-o", (dir / "m.wasm").string()};
        spec.timeout = std::chrono::seconds(20);
        auto ran = base::run_process(spec);
        // A failed conversion is recorded here, but the helper goes on and returns an empty
        // string, so the caller has to check for that.
        EXPECT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
        auto bytes = base::read_file(dir / "m.wasm");
        fs::remove_all(dir);
        return bytes ? bytes.value() : "";
    }
};

TEST_F(Sandbox, OutcomeTable) {
    struct Case {
        std::string name;
        std::string module;
        std::string want;  // exact result, or the error's beginning
        bool ok;
    };
    // The memory rows rest on pages of 65536 bytes. Base 65535 plus 2 bytes ends at 65537, past a
    // single page. Growing by 64 from 1 page stops at 1 + 63 * 64 = 4033, since the next step
    // would give 4097. In the exact-cap row growing by 4096 must fail and growing by 4095 must
    // work; either one going wrong sets the exit status to 1. The binary rows pass a length
    // because their text contains zero bytes.
    const std::vector<Case> cases = {
        {"writes hi", writer("hi"), kSandboxSuccess, true},
        {"descriptor 2 is dropped", writer("lost", 2), kSandboxSuccess, true},
        {"an unknown descriptor is EBADF", writer("x", 7), "WASM execution error: exit status 8", false},
        {"an iovec past the memory end is EFAULT", writer("xy", 1, "65535"), "WASM execution error: exit status 21",
         false},
        {"end without proc_exit", start_body("nop"), kSandboxSuccess, true},
        {"proc_exit 3", start_body("(call $exit (i32.const 3))"), "WASM execution error: exit status 3", false},
        {"no _start", "(module (func (export \"main\")))", "WASI entrypoint _start not found: ", false},
        {"_start with a parameter", "(module (func (export \"_start\") (param i32)))",
         "WASI entrypoint _start not found: ", false},
        {"_start is a memory", "(module (memory (export \"_start\") 1))", "WASI entrypoint _start not found: ",
         false},
        {"import outside preview 1", "(module (import \"env\" \"f\" (func)) (func (export \"_start\")))",
         "WASM instantiation failed: unknown import: env::f", false},
        {"preview 1 name, wrong signature",
         "(module (import \"wasi_snapshot_preview1\" \"fd_write\" (func (param i32))) (func (export \"_start\")))",
         "WASM instantiation failed: import wasi_snapshot_preview1::fd_write has the wrong type", false},
        {"unreachable", start_body("unreachable"), "WASM execution error: unreachable", false},
        {"not a module", "this is no module", "WASM compilation failed: ", false},
        {"broken binary", std::string("\0asm\x01\0\0\0\x05", 9), "WASM compilation failed: ", false},
        {"binary text above U+00FF", std::string("\0asm", 4) + "\xC4\xB1", "WASM compilation failed: ", false},
        {"endless loop", start_body("(loop (br 0))"), "WASM execution error: instruction budget exhausted", false},
        {"endless loop in a start function", "(module (func $s (loop (br 0))) (start $s) (func (export \"_start\")))",
         "WASM instantiation failed: instruction budget exhausted", false},
        {"initial memory above the cap", "(module (memory 5000) (func (export \"_start\")))",
         "WASM instantiation failed: memory of 5000 pages exceeds the limit of 4096", false},
        {"a memory.grow loop ends at the cap",
         start_body("(loop (br_if 0 (i32.ne (memory.grow (i32.const 64)) (i32.const -1))))"
                    "(call $exit (i32.gt_u (memory.size) (i32.const 4096)))"),
         kSandboxSuccess, true},
        {"the cap is exactly 4096 pages",
         start_body("(call $exit (i32.or (i32.ne (memory.grow (i32.const 4096)) (i32.const -1))"
                    " (i32.eq (memory.grow (i32.const 4095)) (i32.const -1))))"),
         kSandboxSuccess, true},
        {"deep recursion", "(module (func $f (call $f)) (func (export \"_start\") (call $f)))",
         "WASM execution error: ", false},
    };
    for (const auto& c : cases) {
        // The trace names the row, since many rows share the same expected text.
        SCOPED_TRACE(c.name);
        auto r = run_wasi_sandbox(c.module);
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r.value() : r.error());
        const std::string got = r.ok() ? r.value() : r.error();
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    }
}

TEST_F(Sandbox, OutputReachesTheNodesStandardOutputOnlyFromDescriptorOne) {
    StdoutCapture capture;
    ASSERT_TRUE(run_wasi_sandbox(writer("hi")).ok());
    // The run succeeds although nothing appears: the module is told its write to descriptor 2
    // worked.
    ASSERT_TRUE(run_wasi_sandbox(writer("not shown", 2)).ok());
    EXPECT_EQ(capture.text(), "hi");
}

TEST_F(Sandbox, BinaryModulesAsTextAndAsBytesRunLikeTheirTextForm) {
    std::string wat = writer("hi");
    // In the binary form 1000 is encoded as the bytes E8 07. Without a byte above 0x7F the test
    // would not reach the two-byte branch of as_binary_text. The global itself is not used by the
    // module.
    wat.insert(wat.find("(memory"), "(global i32 (i32.const 1000)) ");  // a byte above 0x7F in the binary
    const std::string wasm = wat2wasm(wat);
    ASSERT_FALSE(wasm.empty());
    // The text form really carries characters above U+007F.
    ASSERT_TRUE(std::any_of(wasm.begin(), wasm.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
    StdoutCapture capture;
    EXPECT_EQ(run_wasi_sandbox(as_binary_text(wasm)).value(), kSandboxSuccess);
    EXPECT_EQ(run_wasi_sandbox_bytes(wasm).value(), kSandboxSuccess);
    // One "hi" from each of the two runs; a form that was accepted but not executed would leave a
    // single one.
    EXPECT_EQ(capture.text(), "hihi");
}

TEST_F(Sandbox, HostileModulesEndWithAClearErrorAndTheNextRunWorks) {
    auto s = sandbox_settings();
    s.max_output_bytes = 64 * 1024;
    set_sandbox_settings(s);
    // The 200000 blocks plus the enclosing module and func make the 200002 levels named in the
    // error. The text is balanced, so depth is the reason for the refusal and not a missing
    // parenthesis.
    std::string deep = "(module (func (export \"_start\")";
    for (int i = 0; i < 200000; ++i) deep += " (block";
    deep += std::string(200000, ')') + "))";
    // Each pass writes 4096 bytes from address 0, so 16 passes fill the 65536 allowed. The output
    // up to the limit is still delivered, which the size check below confirms.
    const std::string flood = start_body("(i32.store (i32.const 0) (i32.const 0)) (i32.store (i32.const 4) (i32.const 4096))"
                                         "(loop (drop (call $fd_write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8))) (br 0))");
    {
        StdoutCapture capture;
        EXPECT_EQ(run_wasi_sandbox(flood).error(), "WASM execution error: output limit of 65536 bytes reached");
        EXPECT_EQ(capture.text().size(), 64u * 1024);
    }
    EXPECT_EQ(run_wasi_sandbox(deep).error(),
              "WASM compilation failed: text nested 200002 levels deep; at most 1000 are read");

    // The budget is raised far beyond what half a second can use up, so the clock and not the
    // instruction count has to stop the loop.
    s.instruction_budget = 1ull << 40;
    s.wall_time = std::chrono::milliseconds(500);
    set_sandbox_settings(s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_wasi_sandbox(start_body("(loop (br 0))")).error(), "WASM execution error: wall-clock limit of 500 ms reached");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // An ordinary module right after the aborted ones shows that they left nothing behind that
    // hinders the next run.
    EXPECT_EQ(run_wasi_sandbox(writer("")).value(), kSandboxSuccess);
    s.max_module_bytes = 100;
    set_sandbox_settings(s);
    // One byte over the limit. Blanks are no module either, so the wording shows that the size is
    // checked before the text is parsed.
    EXPECT_EQ(run_wasi_sandbox(std::string(101, ' ')).error(),
              "WASM compilation failed: module of 101 bytes exceeds the limit of 100");
}

TEST_F(Sandbox, AWorkerCrashGivesTheStagesErrorNamingTheSignal) {
    testing::FakePrograms programs;
    const auto worker = programs.add("crashing-worker", "cat > /dev/null; printf '@stage 3\\n' >&2; kill -SEGV $$");
    setenv("ZEVO_WORKER_BIN", worker.c_str(), 1);
    const auto r = run_wasi_sandbox("(module)");
    // Unset before the check, so later tests use the usual worker again whatever the result is.
    unsetenv("ZEVO_WORKER_BIN");
    EXPECT_EQ(r.error(), "WASI entrypoint _start not found: worker ended by signal 11 (SIGSEGV)");
}

TEST_F(Sandbox, ACProgramBuiltForWasiPrintsThroughTheNode) {
    if (!base::find_program("clang-14")) GTEST_SKIP() << "clang-14 is not installed";
    const fs::path dir = testing::make_temp_dir("zevo-wasi-c-");
    // The C library buffers this printf and flushes it when main returns, so the test also covers
    // the regular exit path of a compiled program.
    std::ofstream(dir / "hi.c") << "#include <stdio.h>\nint main(void) { printf(\"hi\\n\"); return 0; }\n";
    base::ProcessSpec spec;
    spec.argv = {"clang-14", "--target=wasm32-wasi", "-O1", (dir / "hi.c").string(), "-o",
                 (dir / "hi.wasm").string()};
    spec.timeout = std::chrono::seconds(60);
    auto built = base::run_process(spec);
    ASSERT_TRUE(built && built->success()) << (built ? built->err : built.error());
    auto wasm = base::read_file(dir / "hi.wasm");
    fs::remove_all(dir);
    ASSERT_TRUE(wasm);
    StdoutCapture capture;
    EXPECT_EQ(run_wasi_sandbox_bytes(wasm.value()).value(), kSandboxSuccess);
    EXPECT_EQ(capture.text(), "hi\n");
}

}  // namespace
}  // namespace zevo::builder
