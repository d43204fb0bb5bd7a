/*
 * Runs real child processes and checks what comes back: output, exit code or signal, time limit,
 * environment and working folder. Most cases write a small shell script, run it to its end and
 * compare the captured streams. The detached cases get just a process id back, so they poll a log
 * file or the process itself for up to two seconds. The last test puts fake programs on PATH and
 * looks them up by name.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.hpp"
#include "support/temp_home.hpp"

using namespace zevo::base;
using namespace std::chrono_literals;

namespace {
// The script is a single argument to the shell, so quotes, redirections and variables in it are
// read by sh and not by the process code.
ProcessSpec sh(std::string script) { return ProcessSpec{{"/bin/sh", "-c", std::move(script)}}; }
}  // namespace

TEST(Process, MissingProgramIsNamed) {
    auto r = run_process(ProcessSpec{{"zevo-no-such-program-xyz", "a"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "program not found: zevo-no-such-program-xyz");
    auto abs = run_process(ProcessSpec{{"/nonexistent/tool"}});
    ASSERT_FALSE(abs.ok());
    EXPECT_EQ(abs.error(), "program not found: /nonexistent/tool");
    EXPECT_FALSE(find_program("zevo-no-such-program-xyz"));
    // The folder of sh differs between systems, so just the file name is compared.
    EXPECT_EQ(find_program("sh").value().filename(), "sh");
}

TEST(Process, ArgumentsArriveIntact) {
    const std::vector<std::string> args = {"it's \"quoted\"", "$HOME `id` $(id)", "a; rm -rf /tmp/x", "line1\nline2",
                                           "", "*", "  spaced  "};
    // printf repeats its format for each remaining argument and ends each with a zero byte. An
    // argument cannot contain that byte, so the boundaries stay clear even for the empty one and
    // the one with a line break.
    ProcessSpec spec{{"printf", "%s\\0"}};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    auto r = run_process(spec);
    ASSERT_TRUE(r.ok()) << r.error();
    std::string expected;
    // The count form is needed: appending "\0" as a literal would add nothing, because it ends at
    // the zero.
    for (const auto& a : args) expected += a + std::string(1, '\0');
    EXPECT_EQ(r->out, expected);
    EXPECT_TRUE(r->success());
}

TEST(Process, ExitCodesAndSignals) {
    auto r = run_process(sh("echo out; echo err >&2; exit 3"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_FALSE(r->success());

    // $$ is the shell's own id, so the direct child dies by the signal. It then has no exit code,
    // which is shown as -1.
    auto s = run_process(sh("kill -TERM $$"));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->exit_code, -1);
    EXPECT_EQ(s->term_signal, SIGTERM);
    EXPECT_FALSE(s->timed_out);
}

TEST(Process, BothLargeStreamsDrainedTogether) {
    // 4 MiB on each stream, interleaved: a reader that drains one pipe at a
    // time deadlocks once the other fills.
    auto r = run_process(sh("i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; "
                            "i=$((i+1)); done"));
    ASSERT_TRUE(r.ok());
    // 64 rounds of 65536 bytes make 4194304, which is 4 << 20.
    EXPECT_EQ(r->out.size(), 4u << 20);
    EXPECT_EQ(r->err.size(), 4u << 20);
    EXPECT_FALSE(r->timed_out);
}

TEST(Process, OutputCapKeepsReading) {
    ProcessSpec spec = sh("head -c 1000000 /dev/zero; echo done >&2");
    // The cap limits what is kept, not what is read. If reading stopped at 1000 bytes with the
    // pipe still open, head would block on a full pipe and the echo after it would never run. The
    // error stream is still kept after the output has hit its cap.
    spec.max_output_bytes = 1000;
    auto r = run_process(spec);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out.size(), 1000u);
    EXPECT_EQ(r->err, "done\n");
    EXPECT_TRUE(r->success());
}

TEST(Process, StdinIsWrittenAndClosed) {
    ProcessSpec spec{{"cat"}};
    spec.stdin_data = std::string(1 << 20, 'x') + "end";  // larger than a pipe's buffer
    auto r = run_process(spec);
    ASSERT_TRUE(r.ok());
    // cat writes while it reads, so input and output must be served together or both sides block
    // on full pipes. It ends at end of file, so this also needs stdin to be closed after the last
    // byte.
    EXPECT_EQ(r->out, spec.stdin_data);

    // A child that never reads its input still ends normally.
    ProcessSpec ignore = sh("exit 0");
    // A megabyte does not fit in the pipe, so the writer meets a closed reader. That must neither
    // count as a failed run nor end the test program with SIGPIPE.
    ignore.stdin_data = std::string(1 << 20, 'y');
    auto q = run_process(ignore);
    ASSERT_TRUE(q.ok());
    EXPECT_TRUE(q->success());

    // No data: stdin is at end of file at once.
    auto e = run_process(ProcessSpec{{"cat"}});
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->out, "");
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
    auto dir = zevo::testing::make_temp_dir();
    auto marker = dir / "grandchild-alive";
    // The background subshell shares the shell's process group and its output pipe. Killing just
    // the shell would leave it alive to create the marker, and waiting for the pipe to close would
    // take longer.
    ProcessSpec spec = sh("(sleep 1; touch '" + marker.string() + "') & echo started; sleep 30");
    spec.timeout = 300ms;
    auto begin = std::chrono::steady_clock::now();
    auto r = run_process(spec);
    auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->term_signal, SIGKILL);
    EXPECT_EQ(r->out, "started\n");
    EXPECT_LT(took, 10s);
    // The marker would appear one second after the start. With the 300 ms limit this wait ends at
    // 1.8 seconds or later, so a surviving child would have been seen.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the background child outlived the time limit";
    std::filesystem::remove_all(dir);
}

TEST(Process, EnvironmentAndWorkingFolder) {
    auto dir = zevo::testing::make_temp_dir();
    // ${NAME-unset} prints the word when the variable is missing but not when it is empty, so HOME
    // must be truly removed.
    ProcessSpec spec = sh("pwd; echo \"${ZEVO_A-unset}\"; echo \"${HOME-unset}\"");
    spec.cwd = dir;
    spec.env_set = {{"ZEVO_A", "value with spaces"}};
    spec.env_unset = {"HOME"};
    auto r = run_process(spec);
    ASSERT_TRUE(r.ok());
    // The temp folder may be reached through a symbolic link, so its resolved path is compared.
    EXPECT_EQ(r->out, std::filesystem::canonical(dir).string() + "\nvalue with spaces\nunset\n");

    spec.cwd = dir / "missing";
    auto m = run_process(spec);
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().find("does not exist"), std::string::npos) << m.error();
    std::filesystem::remove_all(dir);
}

TEST(Process, SpawnDetachedWritesItsLog) {
    auto dir = zevo::testing::make_temp_dir();
    auto log = dir / "out.log";
    auto pid = spawn_detached(sh("echo hello; echo oops >&2"), log);
    ASSERT_TRUE(pid.ok()) << pid.error();
    EXPECT_GT(*pid, 0);
    std::string text;
    // The call returns before the script has finished, so the file may still be absent or half
    // written. An absent file reads as empty text and the loop tries again.
    for (int i = 0; i < 200 && text != "hello\noops\n"; ++i) {
        std::this_thread::sleep_for(10ms);
        std::ifstream in(log);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(text, "hello\noops\n");
    EXPECT_FALSE(spawn_detached(ProcessSpec{{"zevo-no-such-program-xyz"}}).ok());

    auto sleeper = spawn_detached(sh("sleep 30"));
    ASSERT_TRUE(sleeper.ok());
    // Signal 0 delivers nothing and just tests that the process exists.
    EXPECT_EQ(::kill(*sleeper, 0), 0);
    ::kill(-*sleeper, SIGKILL);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        std::this_thread::sleep_for(10ms);
        // A killed child that nobody has waited for still answers signal 0, so failure here means
        // it was reaped as well as dead.
        gone = ::kill(*sleeper, 0) != 0;
    }
    EXPECT_TRUE(gone) << "the detached child was not reaped";
    std::filesystem::remove_all(dir);
}

TEST(Process, ChildrenInheritNoDescriptorOfOurs) {
    // A descriptor without close-on-exec, like an accepted connection.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The probe asks for the write end by its number in this process. Both ends stay open here
    // until the test is over, so there is a descriptor to leak in both runs.
    const std::string probe = "[ -e /proc/self/fd/" + std::to_string(fds[1]) + " ] && echo leaked || echo clean";
    auto out = run_process(sh(probe));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->out, "clean\n");

    auto dir = zevo::testing::make_temp_dir();
    auto pid = spawn_detached(sh(probe), dir / "out.log");
    ASSERT_TRUE(pid.ok()) << pid.error();
    std::string text;
    for (int i = 0; i < 200 && text.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        std::ifstream in(dir / "out.log");
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(text, "clean\n");
    ::close(fds[0]);
    ::close(fds[1]);
    std::filesystem::remove_all(dir);
}

#include "support/fake_programs.hpp"

TEST(Process, FakeProgramsOnPath) {
    // The value is copied, since the text behind getenv's pointer may change when PATH is set.
    std::string before = getenv("PATH");
    {
        // The block sets the lifetime: PATH must be back to its old value once the object is gone,
        // which the checks after the block rely on.
        zevo::testing::FakePrograms fakes;
        fakes.add_simple("zevo-fake-tool", "it's fine\n", 4, "warn\n");
        fakes.add_recording("zevo-rec", "ok");
        EXPECT_EQ(find_program("zevo-fake-tool"), fakes.bin() / "zevo-fake-tool");
        auto r = run_process(ProcessSpec{{"zevo-fake-tool"}});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->out, "it's fine\n");
        EXPECT_EQ(r->err, "warn\n");
        EXPECT_EQ(r->exit_code, 4);
        auto rec = run_process(ProcessSpec{{"zevo-rec", "a b", "$x'"}});
        ASSERT_TRUE(rec.ok());
        EXPECT_EQ(rec->out, "ok");
        // The record holds one argument per line and "--" after the call, so the space in "a b"
        // and the quote in "$x'" show that nothing was split or expanded.
        EXPECT_EQ(fakes.calls("zevo-rec"), "a b\n$x'\n--\n");
    }
    EXPECT_EQ(before, getenv("PATH"));
    EXPECT_FALSE(find_program("zevo-fake-tool"));
}
