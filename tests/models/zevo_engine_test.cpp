/*
 * Drives the engine calls of models/zevo_engine.hpp against a temporary HOME whose infer.sh is a
 * few lines of shell, so no real model runs. A case picks a script body, makes a call, then checks
 * the returned text or error, the arguments left in args.bin, or the captured log. The script is
 * read anew at every run, so cases overwrite infer.sh midway to change how the engine behaves.
 * Environment variables and the working folder belong to the whole process, so cases that change
 * them put them back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "models/zevo_engine.hpp"
#include "shards/assignment.hpp"
#include "shards/catalog.hpp"
#include "support/gguf_writer.hpp"
#include "support/log_capture.hpp"
#include "support/nul_fields.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

using namespace zevo::models;
namespace fs = std::filesystem;

namespace {

// A temporary HOME with an engine folder whose infer.sh runs the given body.
struct Engine {
    // Has to stay the first member: dir and model are built from it, in declaration order.
    zevo::testing::TempHome home;
    fs::path dir = home.path() / "zevo-engine";
    fs::path model = home.path() / "model.gguf";
    explicit Engine(const std::string& body, bool with_default_model = false) {
        fs::create_directories(dir / "llama.cpp" / "build" / "bin");
        // An empty file is enough, because the scripts used here never call it.
        std::ofstream(dir / "llama.cpp" / "build" / "bin" / "llama-completion") << "";
        std::ofstream(dir / "infer.sh") << body;
        std::ofstream(model) << "gguf";
        // Only the case that expects run_distributed_blocking to succeed asks for this file; that
        // call is given no model path.
        if (with_default_model) {
            fs::create_directories(dir / "models");
            std::ofstream(dir / "models" / "olmoe-1b-7b-q4_k_m.gguf") << "";
        }
    }
    // infer.sh that records each argument NUL-terminated in args.bin.
    static std::string recorder(const std::string& out) {
        // An argument can't contain a NUL, so the terminator keeps prompts with newlines or quotes
        // apart without doubt. The output goes inside single quotes, so it must not hold one
        // itself. Each run truncates args.bin, which therefore shows the latest run only.
        return "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$(dirname \"$0\")/args.bin\"\nprintf '%s' '" + out +
               "'\n";
    }
    std::vector<std::string> args() const { return zevo::testing::read_nul_fields(dir / "args.bin"); }
};

}  // namespace

TEST(ZevoEngine, MissingEngineMessages) {
    zevo::testing::TempHome home;
    EXPECT_FALSE(llama_bin_ready());
    EXPECT_FALSE(engine_available());
    // The model file is missing too, yet the error names the engine: that check comes first.
    auto r = run_model_blocking(home.path() / "x.gguf", "hi", 5);
    EXPECT_EQ(r.error(), "Dorvan motor (llama.cpp) kurulu değil (~/zevo-engine).");
    EXPECT_EQ(run_distributed_blocking("hi", 5).error(),
              "Dağıtık motor kurulu değil (~/zevo-engine). PoC: run_distributed_poc.sh.");
    EXPECT_EQ(run_ombral_if_ready("general", "hi", 5), std::nullopt);
    EXPECT_EQ(quick_ollama_chat("hi", "").error(), NO_MODEL_NOTICE);
}

TEST(ZevoEngine, ArgumentsArriveIntact) {
    // The blanks and newlines around the answer are there to be trimmed; the caller gets just
    // "Hello".
    Engine e(Engine::recorder("  \n Hello \n"), true);
    // Quotes, a variable, a command substitution and a trailing newline would all change if the
    // prompt passed through a shell unquoted.
    const std::string prompt = "say \"hi\" 'x' $HOME; rm -rf / `id` \n second line\n";
    auto r = run_model_blocking(e.model, prompt, 0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Hello");
    // The script gets the prompt, the token count and the model path, in that order. The 0 asked
    // for is raised to 1.
    EXPECT_EQ(e.args(), (std::vector<std::string>{prompt, "1", e.model.string()}));
    ASSERT_TRUE(run_model_blocking(e.model, prompt, 5000));
    // With no clamp given, 5000 comes down to 1024.
    EXPECT_EQ(e.args()[1], "1024");
    // A caller with a larger clamp (the project builder) gets up to it.
    const std::pair<std::uint32_t, const char*> builder_limits[] = {{0, "1"}, {3000, "3000"}, {10000, "4096"}};
    for (const auto& [asked, ran] : builder_limits) {
        ASSERT_TRUE(run_model_blocking(e.model, prompt, asked, 4096));
        EXPECT_EQ(e.args()[1], ran) << asked;
    }
    ASSERT_TRUE(run_distributed_blocking(prompt, 5000));
    // The distributed run passes no model path and has its own cap: 5000 becomes 512, while 300
    // below goes through unchanged.
    EXPECT_EQ(e.args(), (std::vector<std::string>{prompt, "512"}));
    ASSERT_TRUE(run_distributed_blocking(prompt, 300));
    EXPECT_EQ(e.args()[1], "300");
    EXPECT_EQ(run_model_blocking(e.home.path() / "missing.gguf", "p", 1).error(),
              "Model dosyası yok: " + (e.home.path() / "missing.gguf").string());
}

TEST(ZevoEngine, FailuresAndEmptyOutput) {
    // 1000 two-byte characters on stderr: the message keeps 300 characters, none split.
    Engine e("echo answer; for i in $(seq 1000); do printf 'ş' >&2; done; exit 1");
    // The non-zero exit decides: the "answer" on stdout is dropped and stderr becomes the message.
    // Its limit counts characters, so 300 of them here are 600 bytes.
    auto r = run_model_blocking(e.model, "p", 1);
    std::string expected = "motor hata: ";
    for (int i = 0; i < 300; ++i) expected += "ş";
    EXPECT_EQ(r.error(), expected);

    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before the next run starts.
    std::ofstream(e.dir / "infer.sh") << "printf '  \\n\\t '";
    EXPECT_EQ(run_model_blocking(e.model, "p", 1).error(), "motor boş çıktı verdi");

    std::ofstream(e.dir / "infer.sh") << "printf '\\377bad'";
    // Octal 377 is the byte 0xFF, which is never valid UTF-8 and comes back as U+FFFD. The literal
    // is split because "bad" consists of hex digits and would otherwise extend the \xBD escape.
    EXPECT_EQ(*run_model_blocking(e.model, "p", 1), "\xEF\xBF\xBD" "bad");
}

TEST(ZevoEngine, TimeLimitEndsTheRun) {
    Engine e("sleep 20");
    setenv("ZEVO_ENGINE_TIMEOUT_SECS", "1", 1);
    auto r = run_model_blocking(e.model, "p", 1);
    // Unset before the first ASSERT, which returns from the test on failure and would leave the
    // limit on for later cases.
    unsetenv("ZEVO_ENGINE_TIMEOUT_SECS");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("motor hata: zaman aşımı", 0), 0u) << r.error();
}

namespace {

// The most runs alive at once in a log of "start" and "end" lines.
int most_alive(const std::string& log) {
    int alive = 0, most = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // Any line that doesn't begin with "start" counts as an end. For start, start, end, start,
        // end, end the count goes 1, 2, 1, 2, 1, 0, so the result is 2.
        alive += line.rfind("start", 0) == 0 ? 1 : -1;
        most = std::max(most, alive);
    }
    return most;
}

}  // namespace

TEST(ZevoEngine, RunsWaitForAFreeSlot) {
    // The pause between the two log lines makes runs overlap long enough to be seen; the log is
    // appended to, as all six callers share it.
    Engine e("d=\"$(dirname \"$0\")\"; echo start >> \"$d/runs.log\"; sleep 0.4; echo end >> \"$d/runs.log\"; echo ok");
    std::vector<std::thread> callers;
    std::atomic<int> answered = 0;
    for (int i = 0; i < 6; ++i)
        callers.emplace_back([&] { answered += run_model_blocking(e.model, "p", 1).ok() ? 1 : 0; });
    for (auto& t : callers) t.join();
    EXPECT_EQ(answered, 6);
    const auto log = zevo::base::read_file(e.dir / "runs.log").value_or("");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 12);
    // Exactly 2 shows both that runs go in parallel and that a third has to wait.
    EXPECT_EQ(most_alive(log), 2) << log;

    // One slot held by a long run: the next run's wait ends with its time limit, before it starts.
    zevo::testing::ScopedEnv one("ZEVO_ENGINE_MAX_PARALLEL", "1");
    std::ofstream(e.dir / "infer.sh") << "echo start >> \"$(dirname \"$0\")/slow.log\"; sleep 2";
    std::thread slow([&] { (void)run_model_blocking(e.model, "p", 1); });
    while (!fs::exists(e.dir / "slow.log")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Set only once slow.log exists, when the long run already holds the only slot. Its two
    // seconds outlast the one second the next run may wait.
    zevo::testing::ScopedEnv limit("ZEVO_ENGINE_TIMEOUT_SECS", "1");
    auto waited = run_model_blocking(e.model, "p", 1);
    slow.join();
    EXPECT_EQ(waited.error(), "motor hata: zaman aşımı (1 sn)");
    // A second "start" would mean that the run which timed out had launched the script after all.
    EXPECT_EQ(zevo::base::read_file(e.dir / "slow.log").value_or(""), "start\n");
}

TEST(ZevoEngine, ErrorLineOfTheEngineOutput) {
    struct Case {
        const char* name;
        std::string err;
        std::string line;
    };
    // Two bytes per character. In the last case "E " uses 2 of the 300 characters, which leaves
    // 298 of these, or 298 * 2 bytes.
    std::string long_line;
    for (int i = 0; i < 1000; ++i) long_line += "ş";
    const Case cases[] = {
        {"llama.cpp's error level after its time stamp",
         "0.00.026.075 I llama_completion: llama backend init\n0.00.070.952 I cmn init: n_threads = 1\n"
         "0.00.074.244 E llama_completion: prompt is too long (720 tokens, max 508)\n0.00.080.000 I llama_perf: done\n",
         "0.00.074.244 E llama_completion: prompt is too long (720 tokens, max 508)"},
        {"the first of several errors",
         "I loading\nE llama_model_load: error loading model: missing tensor\nE main: unable to load model\n",
         "E llama_model_load: error loading model: missing tensor"},
        {"a line that says error", "warming up\nfatal Error: out of memory\nbye\n", "fatal Error: out of memory"},
        {"the script's own message", "infer.sh: no model file at /m.gguf\n", "infer.sh: no model file at /m.gguf"},
        {"else the last line with text", "first\r\nsecond\r\n \n\t\n", "second"},
        {"nothing", "", ""},
        {"a long line keeps 300 characters", "E " + long_line, "E " + long_line.substr(0, 298 * 2)},
    };
    // A line counts as an error by its E level or by the word in either case, and the first one
    // wins. Without one, the last line that isn't blank is taken, less its carriage return.
    for (const auto& c : cases) EXPECT_EQ(engine_error_line(c.err), c.line) << c.name;
}

TEST(ZevoEngine, AFailedRunLeavesItsErrorLineInTheLog) {
    struct Case {
        const char* name;
        const char* script;
        const char* logged;
    };
    // Control bytes from the engine are logged as visible text: the escape byte, octal 033,
    // appears as the four characters \x1b, so output can't recolour a terminal showing the log. A
    // script that kills itself has no exit status, so its signal is reported instead.
    const Case cases[] = {
        {"non-zero exit", "echo 'I loading' >&2; printf 'E bad \\033[31mred\\001\\n' >&2; echo 'I done' >&2; exit 3",
         "[ENGINE] infer.sh failed (exit status 3): E bad \\x1b[31mred\\x01"},
        {"no answer", "echo 'warn: nothing to say' >&2; printf '  '",
         "[ENGINE] infer.sh gave no answer (exit status 0): warn: nothing to say"},
        {"a signal", "kill -9 $$", "[ENGINE] infer.sh failed (ended by signal 9): no error output"},
    };
    for (const auto& c : cases) {
        // A fresh home for each case, so no script or file carries over.
        Engine e(c.script);
        zevo::testing::LogCapture log;
        EXPECT_FALSE(run_model_blocking(e.model, "p", 1)) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << (log.lines.empty() ? "" : log.lines.back());
    }
}

namespace {

// A catalog of one model, "brain-t", whose single part this node holds: the
// given GGUF bytes. The working folder is the catalog's while it lives.
struct HeldModel {
    // Initialised before the constructor body runs, hence before the folder changes.
    fs::path old_cwd = fs::current_path();
    HeldModel(const fs::path& work, const std::string& gguf) {
        fs::create_directories(work / "manifests");
        // "end" is the last byte's offset, not one past it: 100 bytes give 0 to 99. The GGUF must
        // not be empty, or size() - 1 wraps around.
        nlohmann::json part{{"shard_id", "brain-t#0"}, {"file", "t.gguf"}, {"url", "u"}, {"start", 0},
                            {"end", gguf.size() - 1}, {"bytes", gguf.size()}};
        nlohmann::json m{{"model_id", "brain-t"}, {"hf_repo", "org/brain-t"}, {"total_parts", 1},
                         {"total_bytes", gguf.size()}, {"parts", {part}}};
        std::ofstream(work / "manifests" / "brain-t.json") << m.dump();
        fs::create_directories(zevo::shards::shards_dir() / "brain-t");
        // The name comes from the same shard id as in the manifest; the two must match for the
        // part to count as held.
        std::ofstream(zevo::shards::shards_dir() / "brain-t" / zevo::shards::safe_name("brain-t#0"), std::ios::binary)
            << gguf;
        fs::current_path(work);
    }
    ~HeldModel() { fs::current_path(old_cwd); }
};

}  // namespace

TEST(ZevoEngine, TheChatPromptFitsTheModelsContext) {
    Engine e(Engine::recorder("An answer"));
    const std::string gguf =
        zevo::testing::GgufWriter().str("general.architecture", "qwen2").u32("qwen2.context_length", 1024).bytes();
    // Declared after the engine, so it is destroyed first and the process leaves the work folder
    // before the temporary home goes.
    HeldModel held(e.home.path() / "work", gguf);
    ChatMemory memory;
    memory.turns.heading = "\n[TURNS]\n";
    // Oldest first, the end from which turns are cut.
    for (int i = 1; i <= 8; ++i) memory.turns.lines.push_back("User: turn " + std::to_string(i) + "\n");
    memory.notes = {"\n[NOTES]\n", {"- name: " + std::string(200, 'a') + "\n"}, true};

    auto run = run_ombral_chat("general", memory, "", "Hello", 512);
    ASSERT_EQ(run.outcome, ChatRun::Outcome::Answered) << run.text;
    EXPECT_EQ(run.text, "An answer");
    const auto args = e.args();
    ASSERT_EQ(args.size(), 3u);
    // 1024 tokens of context: 512 for the answer, 504 bytes of prompt, the
    // oldest turns cut.
    EXPECT_EQ(args[1], "512");
    EXPECT_LE(args[0].size(), 504u);
    // The lower bound catches trimming that goes too far: turns should go only until the prompt
    // fits.
    EXPECT_GT(args[0].size(), 400u);
    EXPECT_NE(args[0].find("turn 8\n"), std::string::npos) << args[0];
    EXPECT_EQ(args[0].find("turn 1\n"), std::string::npos) << args[0];
    // The 209-byte note line survives although it is longer than the turns that were cut.
    EXPECT_NE(args[0].find("- name: aaa"), std::string::npos) << args[0];
    EXPECT_NE(args[0].find("Hello"), std::string::npos);

    // A message that alone does not fit never reaches the engine.
    fs::remove(e.dir / "args.bin");
    // 600 bytes exceed the 504 available even with all memory dropped. Since args.bin was removed
    // just before, its absence below proves the script didn't run.
    auto refused = run_ombral_chat("general", memory, "", std::string(600, 'x'), 512);
    EXPECT_EQ(refused.outcome, ChatRun::Outcome::TooLong);
    EXPECT_EQ(refused.text.rfind("message too long for the model: at most 504 bytes fit", 0), 0u) << refused.text;
    EXPECT_FALSE(fs::exists(e.dir / "args.bin"));

    // A failing engine is offline for the chat, and says why in the log.
    std::ofstream(e.dir / "infer.sh") << "echo 'E prompt is too long (800 tokens, max 508)' >&2; exit 1";
    zevo::testing::LogCapture log;
    EXPECT_EQ(run_ombral_chat("general", memory, "", "Hello", 512).outcome, ChatRun::Outcome::Offline);
    EXPECT_TRUE(log.contains("infer.sh failed (exit status 1): E prompt is too long (800 tokens, max 508)"));
}
