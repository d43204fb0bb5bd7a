// Chat routes over real HTTP on 127.0.0.1: a temporary HOME with a complete
// catalog model and a fake engine script, the memory stores, and recorders in
// place of the project builder and the media generators.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "builder/pipeline.hpp"
#include "commander/fake_engine.hpp"
#include "commander/seams.hpp"
#include "http/routes/orchestra.hpp"
#include "http_test_support.hpp"
#include "memory/conversations.hpp"
#include "memory/memory_fixture.hpp"
#include "memory/notes.hpp"
#include "models/zevo_engine.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace zevo::http {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::body_of;
using testing::status_line;

// Follows chat prompts into the branch they take: the text engine, the project builder, the music
// page or the image and video generators. Besides the reply, the tests look at what a turn leaves
// behind: the entries stored under kavu-main, read back here, the prompts the fake engine received
// and the shared pipeline record. The builder and media functions are process-wide hooks that
// tests replace and the fixture puts back. A history that cannot be read counts as empty.
std::vector<memory::ConversationEntry> main_chat() {
    return memory::get_conversation_history("kavu-main", -1).value_or(std::vector<memory::ConversationEntry>{});
}

class ChatRoutes : public zevo::testing::MemoryTest {
protected:
    void SetUp() override {
        // The base fixture is set up first and torn down last, so the steps in between run with
        // its stores in place.
        MemoryTest::SetUp();
        testing::reset_gate_state();
        // The pipeline record is shared by the whole process. Emptying it lets a test tell "no
        // record opened" from one left by an earlier turn.
        builder::with_pipeline([](std::optional<builder::Pipeline>& p) { p.reset(); });
    }
    void TearDown() override {
        // Puts back the hooks saved when the fixture was built, so recorders that refer to a
        // test's local objects do not stay installed.
        commander::install_builder_ops(saved_builder);
        commander::install_media_ops(saved_media);
        testing::reset_gate_state();
        MemoryTest::TearDown();
    }
    // The limit of 20 seconds leaves room for turns that wait in line for the engine. The length
    // is counted in bytes, which matters for the Turkish prompts.
    std::string post(const std::string& path, const std::string& body,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return testing::exchange(srv.port(), "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                                 std::to_string(body.size()) + "\r\n\r\n" + body,
                                 limit);
    }
    // Parses without exceptions: a body that is not JSON gives a discarded value at this point,
    // after the status check has already printed the whole response.
    json ask(const std::string& prompt) {
        const auto a = post("/api/orchestra/ask", json{{"prompt", prompt}}.dump());
        EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK") << a;
        return json::parse(body_of(a), nullptr, false);
    }
    fs::path engine_dir() const { return engine.home() / "zevo-engine"; }

    // Initialised when the fixture is constructed, before a test body can install its own hooks,
    // so these hold what was there before.
    commander::BuilderOps saved_builder = commander::builder_ops();
    commander::MediaOps saved_media = commander::media_ops();
    commander::testing::FakeEngine engine;
    testing::TestServer srv;
};

TEST_F(ChatRoutes, ChatTurnWithMemoryAsBackground) {
    // The raw output has a thinking part and a space in front of the text. Neither may reach the
    // reply or the stored turn.
    engine.answers({{"", "<think>plan the poem</think>\n Güller kırmızı."}});
    ASSERT_TRUE(memory::save_conversation("user", "Dünkü konumuz kuantum fiziğiydi", "Kavu", "kavu-main").ok());
    ASSERT_TRUE(memory::memory_store_local("favorite_color", "lacivert", "fact").ok());
    // This note holds a password. It is stored like the favourite colour, but must be kept out of
    // the prompt, which is checked further down.
    ASSERT_TRUE(memory::memory_store_local("smtp_config", R"({"password":"hunter2"})", "preference").ok());

    // The session_id is "x", yet both turns are expected in the main chat: it does not choose
    // where they are stored.
    const auto a = post("/api/orchestra/ask", R"({"prompt":"Bana kısa bir şiir yaz","session_id":"x"})");
    ASSERT_EQ(status_line(a), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(a).rfind(R"({"agents":)", 0), 0u);  // keys in sorted order
    const json reply = json::parse(body_of(a));
    EXPECT_EQ(reply["answer"], "Güller kırmızı.");
    EXPECT_EQ(reply["engine"], "ombral-llama.cpp");
    EXPECT_EQ(reply["bridge_api"], false);
    EXPECT_EQ(reply["task"], "general");
    for (const char* key : {"role", "icon", "model_id", "hf_repo", "available", "executor", "orchestrator"})
        EXPECT_TRUE(reply.contains(key)) << key;
    EXPECT_FALSE(reply.contains("media_b64"));

    const auto prompts = engine.prompts();
    // Must hold before prompts[0] is read, and also shows that one turn costs one engine run.
    ASSERT_EQ(prompts.size(), 1u);
    const std::string& prompt = prompts[0];
    EXPECT_NE(prompt.find("User: Dünkü konumuz kuantum fiziğiydi"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("- favorite_color: lacivert"), std::string::npos) << prompt;
    // The new message has to come after the remembered context and be marked as new, followed by
    // the instruction to use that context silently.
    EXPECT_NE(prompt.find("\n\nKullanıcının yeni mesajı: Bana kısa bir şiir yaz\n\nYukarıdaki bağlamı (hafıza + canlı "
                          "veri) SESSİZ arka plan olarak kullan;"),
              std::string::npos)
        << prompt;
    EXPECT_EQ(prompt.find("hunter2"), std::string::npos);

    const auto rows = main_chat();
    // One entry stored above, plus the user's message and the reply.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].role, "user");
    EXPECT_EQ(rows[1].content, "Bana kısa bir şiir yaz");
    EXPECT_EQ(rows[2].role, "agent");
    EXPECT_EQ(rows[2].content, "Güller kırmızı.");
    EXPECT_EQ(rows[2].agent_name, "Kavu");

    const auto pipeline = builder::pipeline_snapshot();
    ASSERT_TRUE(pipeline);
    EXPECT_TRUE(pipeline->done);
    EXPECT_EQ(pipeline->current, "Completed ✓");
}

TEST_F(ChatRoutes, EngineFailureGivesTheOfflineNoticeAndStillStores) {
    // An answer of nullopt makes the engine run fail. The request itself still succeeds with 200,
    // which ask checks.
    engine.answers({{"", std::nullopt}});
    const json reply = ask("Bana kısa bir şiir yaz");
    EXPECT_EQ(reply["engine"], "offline-waiting-model");
    EXPECT_EQ(reply["answer"], models::NO_MODEL_NOTICE);
    EXPECT_EQ(reply["bridge_api"], false);
    // Nothing stored before: the bare message, no template.
    EXPECT_EQ(engine.prompts(), std::vector<std::string>{"Bana kısa bir şiir yaz"});
    const auto rows = main_chat();
    ASSERT_EQ(rows.size(), 2u);
    // The notice is stored as the reply, so the chat shows a complete turn even when no model
    // answered.
    EXPECT_EQ(rows[1].content, models::NO_MODEL_NOTICE);
    EXPECT_TRUE(builder::pipeline_snapshot()->done);
}

// A message the chat could not keep as a turn is refused before any branch
// runs: no engine run, no turn stored, no pipeline record opened.
TEST_F(ChatRoutes, AMessageOverTheCapIsRefusedBeforeAnythingRuns) {
    // The cap is 1048576 bytes, so the first prompt is one byte over. The second starts with words
    // that ask for a site, to show that the size is checked before the build branch can take it.
    for (const std::string& prompt : {std::string(1048577, 'x'), "bana bir site yap " + std::string(1048576, 'x')}) {
        const auto a = post("/api/orchestra/ask", json{{"prompt", prompt}}.dump());
        EXPECT_EQ(status_line(a), "HTTP/1.1 413 Payload Too Large");
        EXPECT_EQ(body_of(a), R"({"error":"prompt too large: at most 1048576 bytes"})");
    }
    EXPECT_TRUE(engine.prompts().empty());
    EXPECT_TRUE(main_chat().empty());
    EXPECT_FALSE(builder::pipeline_snapshot().has_value());
}

TEST_F(ChatRoutes, BodiesThatDoNotDecodeAndThePlanAlone) {
    // The columns count characters from 1: in the first body the 5 is the eleventh. The empty
    // object is only found to lack the field at its closing brace, column 2.
    for (auto [body, error] : {std::pair{R"({"prompt":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
                               std::pair{"{}", "missing field `prompt` at line 1 column 2"}}) {
        for (const char* path : {"/api/orchestra/ask", "/api/orchestra/route"}) {
            const auto a = post(path, body);
            EXPECT_EQ(status_line(a), "HTTP/1.1 400 Bad Request") << path;
            EXPECT_EQ(body_of(a), json({{"error", error}}).dump()) << path;
        }
    }
    EXPECT_TRUE(main_chat().empty());

    // This route only plans: the task is chosen, but there is no answer and the engine is not run.
    const auto a = post("/api/orchestra/route", R"({"prompt":"kodumu debug et"})");
    ASSERT_EQ(status_line(a), "HTTP/1.1 200 OK");
    const json plan = json::parse(body_of(a));
    EXPECT_EQ(plan["task"], "code");
    EXPECT_FALSE(plan.contains("answer"));
    // Planning opens a pipeline record and leaves it open, unlike a full turn, which ends with
    // done set.
    EXPECT_FALSE(builder::pipeline_snapshot()->done);
    EXPECT_TRUE(engine.prompts().empty());
}

// Records what the builder was asked to start.
struct BuilderRecorder {
    // Guards calls, since the hooks are run by the server and not by the test's own thread.
    std::mutex lock;
    std::vector<std::string> calls;
    bool has_last_project = false;
    // Counts how often the intent check is asked, so a test can tell "asked and refused" from "not
    // asked at all".
    int fix_checks = 0;
    void record(std::string what) {
        std::lock_guard g(lock);
        calls.push_back(std::move(what));
    }
    // The returned hooks hold a pointer to this recorder, so it must outlive every request made
    // while they are installed.
    commander::BuilderOps ops() {
        commander::BuilderOps o;
        o.last_project_dir = [this]() -> std::optional<fs::path> {
            return has_last_project ? std::optional<fs::path>("/p") : std::nullopt;
        };
        // Says yes to every message. Whether a fix starts therefore depends on the route's own
        // order of checks and on has_last_project.
        o.fix_project_intent = [this](std::string_view) {
            ++fix_checks;
            return true;
        };
        o.spawn_build = [this](std::string r) { record("build: " + r); };
        o.spawn_fix = [this](std::string r) { record("fix: " + r); };
        return o;
    }
};

TEST_F(ChatRoutes, BuildBranchStartsABuildOrAFix) {
    BuilderRecorder rec;
    commander::install_builder_ops(rec.ops());
    struct Case {
        const char* message;
        bool has_last_project;
        const char* started;
        bool fix;
        // The expected number of intent checks shows the order of the decisions. A request for a
        // new site is settled before the check, so it gives 0 even with an earlier project.
        // Without an earlier project there is nothing to fix and the check is skipped as well.
        int fix_checks;
    } cases[] = {
        {"Bana yeni site yap", true, "build: Bana yeni site yap", false, 0},  // a new site wins over a fix
        {"web sitesi yap, rengi mavi olsun", true, "fix: web sitesi yap, rengi mavi olsun", true, 1},
        {"web sitesi yap, rengi mavi olsun", false, "build: web sitesi yap, rengi mavi olsun", false, 0},
        {"play music on my website", false, "build: play music on my website", false, 0},  // build before music
    };
    for (const auto& c : cases) {
        // One recorder serves all rows, so what the row before left is cleared first.
        rec.calls.clear();
        rec.fix_checks = 0;
        rec.has_last_project = c.has_last_project;
        const json reply = ask(c.message);
        // Compares the whole object, so an extra key in the reply would fail too.
        EXPECT_EQ(reply, (json{{"answer", build_ack_msg(c.message, c.fix)}, {"building", true},
                               {"engine", "project_agent"}}))
            << c.message;
        EXPECT_EQ(rec.calls, std::vector<std::string>{c.started}) << c.message;
        EXPECT_EQ(rec.fix_checks, c.fix_checks) << c.message;
        EXPECT_EQ(main_chat().back().content, c.message);
    }
    // Four rows, four entries: the acknowledgement is sent to the user but not stored as a turn.
    EXPECT_EQ(main_chat().size(), 4u);  // the user's messages only

    // No builder on this node: the message says so and nothing is acknowledged.
    commander::install_builder_ops({});
    EXPECT_EQ(ask("Bana web sitesi yap"),
              (json{{"answer", commander::kNoBuilder}, {"building", false}, {"engine", "project_agent"}}));
    EXPECT_TRUE(engine.prompts().empty());
}

TEST(BuildAcknowledgement, LanguageOfTheMessage) {
    struct Case {
        const char* message;
        const char* start;
    } cases[] = {
        {"Mach mir eine Webseite für meine Firma", "🛠️ Alles klar — ich baue"},
        {"Bana bir web sitesi yap", "🛠️ Tamam — projeni İNŞA EDİYORUM."},
        {"build a website please", "🛠️ Got it — I'm building your project."},
        {"homepage yap", "🛠️ Tamam"},  // one German and one Turkish word: Turkish
    };
    // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
    // the text is left open.
    for (const auto& c : cases) EXPECT_EQ(build_ack_msg(c.message, false).rfind(c.start, 0), 0u) << c.message;
    // The second argument picks the text for a change to an existing project over the one for a
    // new build, and the language is chosen the same way for both.
    EXPECT_EQ(build_ack_msg("Mach mir eine Webseite", true).rfind("🔧 Alles klar — ich übernehme", 0), 0u);
    // The quotation marks follow the language as well: the German text has low and high ones, the
    // Turkish text plain ones.
    EXPECT_NE(build_ack_msg("Mach mir eine Webseite", false).find("„was ist passiert?“"), std::string::npos);
    EXPECT_NE(build_ack_msg("bana site yap", true).find("\"ne oldu?\" diye sor."), std::string::npos);
    EXPECT_EQ(build_ack_msg("fix it", true).rfind("🔧 Got it — I'm applying this change", 0), 0u);
}

TEST_F(ChatRoutes, MusicBranchGivesTheWatchPageOrTheSearch) {
    zevo::testing::FakeHttpServer site;
    // The fake results page holds one link with an eleven-character id that includes an underscore
    // and a hyphen, so both must be accepted as part of an id.
    site.on("GET", "/results", zevo::testing::FakeAnswer::text("<a href=\"/watch?v=Ab3_dE-9xYz\">"));
    zevo::testing::ScopedEnv base("ZEVO_VIDEO_SITE_URL", site.url());
    json reply = ask("play some jazz");
    EXPECT_EQ(reply, (json{{"answer", "🎶 Opening music for you (in a new tab)…"}, {"engine", "music"},
                           {"open_url", site.url() + "/watch?v=Ab3_dE-9xYz"}}));
    // The % breaks the id after three characters. The route must not open a cut-off link, so it
    // falls back to the search page, with the spaces of the prompt written as +.
    site.on("GET", "/results", zevo::testing::FakeAnswer::text("/watch?v=Ab3%dE-9xYz"));
    EXPECT_EQ(ask("play some jazz")["open_url"], site.url() + "/results?search_query=play+some+jazz");
    // With the site gone the lookup fails, but the search address needs no lookup and is given all
    // the same.
    site.stop();
    EXPECT_EQ(ask("play some jazz")["open_url"], site.url() + "/results?search_query=play+some+jazz");
    const auto rows = main_chat();
    // Three requests, three entries: music stores the user's message and no reply.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].role, "user");
    EXPECT_TRUE(engine.prompts().empty());
}

TEST_F(ChatRoutes, ImageAndVideoTasks) {
    const fs::path small = engine.home() / "out.png";
    const fs::path large = engine.home() / "large.mp4";
    std::ofstream(small) << "PNGDATA";
    std::ofstream(large) << "";
    // Extends the empty file to one byte over the inline cap without writing its contents. The
    // file has to exist first, which is why it is created empty above.
    fs::resize_file(large, kMaxInlineMediaBytes + 1);
    struct Case {
        std::string prompt;
        std::function<Result<fs::path>(std::string_view, std::uint32_t)> generator;
        json expected;  // answer, engine and media keys
    };
    // The rows cover a finished image, a generator that reports failure, one that throws, one that
    // names a file that does not exist, and a video over the cap. The seven bytes of PNGDATA make
    // two full base64 groups and one single byte, hence the "==" at the end. When the file is
    // missing or too large the answer still says it was made, but no media keys are sent.
    const std::vector<Case> cases = {
        {"resim yap: bir kedi", [&](std::string_view, std::uint32_t) { return Result<fs::path>(small); },
         {{"answer", "🎨 Görsel üretildi (dorvan difüzyon motoru)."}, {"engine", "image_engine"},
          {"media_b64", "UE5HREFUQQ=="}, {"media_kind", "image/png"}}},
        {"resim yap: bir kedi", [](std::string_view, std::uint32_t) { return Result<fs::path>::fail("sd yok"); },
         {{"answer", "⚠️ Görsel üretim motoru/modeli henüz hazır değil (sd yok). Difüzyon modeli bir node'a inince "
                     "otomatik çalışır."},
          {"engine", "bridge"}}},
        {"resim yap: bir kedi",
         [](std::string_view, std::uint32_t) -> Result<fs::path> { throw std::runtime_error("crashed"); },
         {{"answer", "⚠️ Görsel üretim görevi başlatılamadı."}, {"engine", "bridge"}}},
        {"resim yap: bir kedi",
         [&](std::string_view, std::uint32_t) { return Result<fs::path>(engine.home() / "gone.png"); },
         {{"answer", "🎨 Görsel üretildi (dorvan difüzyon motoru)."}, {"engine", "image_engine"}}},
        // Over the inline cap: made, but not put in the reply.
        {"make a video of a cat", [&](std::string_view, std::uint32_t) { return Result<fs::path>(large); },
         {{"answer", "🎬 Video üretildi (dorvan video motoru)."}, {"engine", "video_engine"}}},
    };
    std::vector<std::pair<std::string, std::uint32_t>> asked;
    for (const auto& c : cases) {
        // Notes the arguments and then passes them to this row's generator. It refers to the
        // loop's own variables, so it is installed again for each row before the request is sent.
        auto record = [&](std::string_view p, std::uint32_t n) {
            asked.emplace_back(std::string(p), n);
            return c.generator(p, n);
        };
        // The same function serves as image and video generator, so the reply's engine name and
        // the recorded number show which of the two was called.
        commander::install_media_ops({record, record});
        json reply = ask(c.prompt);
        EXPECT_EQ(reply["bridge_api"], false);
        // Copies only the keys that are present. A reply without media then equals an expected
        // object without media, and an unexpected media key shows up as a difference.
        json got;
        for (const char* key : {"answer", "engine", "media_b64", "media_kind"})
            if (reply.contains(key)) got[key] = reply[key];
        EXPECT_EQ(got, c.expected) << c.prompt;
    }
    // The prompt is passed on unchanged, with 28 as the number for an image and 4 for a video.
    EXPECT_EQ(asked.front(), (std::pair<std::string, std::uint32_t>{"resim yap: bir kedi", 28}));
    EXPECT_EQ(asked.back(), (std::pair<std::string, std::uint32_t>{"make a video of a cat", 4}));
    // Each row stores the user's message and the reply, even when generation failed or threw: five
    // rows make ten entries.
    EXPECT_EQ(main_chat().size(), 2 * cases.size());
    EXPECT_TRUE(engine.prompts().empty());
}

// The most runs alive at once in a log of "start" and "end" lines.
int most_alive(const std::string& log) {
    // Keeps a running count. The lines start, start, end, start give 1, 2, 1, 2, so the result is
    // 2. A line other than "start" counts as an end.
    int alive = 0, most = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        alive += line == "start" ? 1 : -1;
        most = std::max(most, alive);
    }
    return most;
}

TEST_F(ChatRoutes, SlowTurnsShareTwoEngineRuns) {
    const fs::path log = engine_dir() / "runs.log";
    // Replaces the fake engine's script with one that logs when a run begins and ends. The pause
    // of 0.7 seconds makes runs overlap if they are allowed to, and "fine" is the answer each turn
    // gets.
    std::ofstream(engine_dir() / "infer.sh") << "echo start >> '" << log.string() << "'\nsleep 0.7\necho end >> '"
                                            << log.string() << "'\necho fine\n";
    std::vector<std::thread> turns;
    std::atomic<int> answered = 0;
    // Six turns at two runs at a time need about three rounds of 0.7 seconds, well inside the
    // limit of post.
    for (int i = 0; i < 6; ++i)
        turns.emplace_back([&] {
            const auto a = post("/api/orchestra/ask", R"({"prompt":"Bana kısa bir şiir yaz"})");
            if (json::parse(body_of(a), nullptr, false).value("engine", "") == "ombral-llama.cpp") ++answered;
        });
    while (base::read_file(log).value_or("").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The node keeps answering while the turns wait for the engine.
    const auto status = testing::call(srv.port(), "GET", "/api/lock_status");
    // Read after the status answer has arrived. Six runs write twelve lines in all, so fewer than
    // twelve means that some turn was still waiting or running at that moment.
    const std::string during = base::read_file(log).value_or("");
    EXPECT_EQ(status_line(status), "HTTP/1.1 200 OK");
    EXPECT_LT(std::count(during.begin(), during.end(), '\n'), 12) << "all turns ended before the status answered";
    // All turns must be over before the count and the complete log are read.
    for (auto& t : turns) t.join();
    EXPECT_EQ(answered, 6);
    const std::string all = base::read_file(log).value_or("");
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 12);
    // Exactly 2, not at most 2: the turns must really run side by side, and a third run must not
    // start until one of them has ended.
    EXPECT_EQ(most_alive(all), 2) << all;
}

}  // namespace
}  // namespace zevo::http
