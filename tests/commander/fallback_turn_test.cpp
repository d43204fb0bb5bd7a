/*
 * Runs whole fallback turns against a loopback fake Ollama server, fresh memory stores and a
 * frozen clock, then checks the reply together with what was saved, scheduled or requested. Two
 * table tests call the language and run-time helpers. The fixtures come as a pair: the base one
 * leaves the engine gate shut and the derived one opens it. Behind an open gate a message becomes
 * a scheduled task, a builder job or a chat answer, and the recorded requests and captured hook
 * calls show which. Clock, limits and hooks outlive a test, so set-up and tear-down must match.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time_fmt.hpp"
#include "commander/fallback_turn.hpp"
#include "commander/seams.hpp"
#include "core/preferences.hpp"
#include "memory/agent_tasks.hpp"
#include "memory/conversations.hpp"
#include "memory/memory_fixture.hpp"
#include "memory/notes.hpp"
#include "memory/skills.hpp"
#include "models/zevo_engine.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "web/weather.hpp"
#include "web/web_test_support.hpp"
#include "commander_test_support.hpp"
#include "fake_engine.hpp"

using namespace zevo;
using namespace zevo::commander;
using zevo::testing::FakeAnswer;
using zevo::testing::FakeHttpServer;
using zevo::testing::FakeRequest;
using zevo::testing::ScopedEnv;
using nlohmann::json;

namespace {

using commander::testing::golden;
// Epoch seconds that read as exactly noon in UTC; the one-minute-around-now rows and the time
// quoted in the extraction prompt depend on that.
constexpr std::int64_t kNow = commander::testing::kFixedNow;

// Builds a non-streamed chat answer. dump() escapes the content, so a model reply that is itself
// JSON or spans several lines arrives as one string.
std::string chat_reply(const std::string& content) {
    return json{{"model", "m"}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}}.dump();
}

// A fixed clock and time zone, fresh stores, short limits, no builder.
class TurnBase : public zevo::testing::MemoryTest {
protected:
    void SetUp() override {
        MemoryTest::SetUp();
        // The tz member put UTC in the environment when the fixture was constructed, before SetUp;
        // tzset makes the C library pick it up.
        tzset();
        base::set_clock([] { return base::TimePoint{} + std::chrono::seconds(kNow); });
        // The preferred model is process state, so a choice left by an earlier test would
        // otherwise decide which model is asked.
        core::reset_preferred_llm_model_for_tests();
        web::set_last_weather_city("");
        SynthesisLimits l;
        // Three seconds for both calls, so a stalled request ends as a failure instead of holding
        // up the test run.
        l.chat = l.extraction = std::chrono::milliseconds(3000);
        set_synthesis_limits(l);
        install_builder_ops({});
        // Default model list with one usable entry. Tests rely on a later on() for the same route
        // taking its place.
        ollama.on("GET", "/api/tags", FakeAnswer::json(R"({"models":[{"name":"gemma3:12b"}]})"));
    }
    void TearDown() override {
        install_builder_ops(saved_builder_);
        set_synthesis_limits({});
        base::set_clock({});
        MemoryTest::TearDown();
        tzset();
    }
    // Runs one turn to its end on the calling thread, without a cancel flag. The query argument
    // overwrites whatever in.query held.
    static Result<std::string> turn(const std::string& query, TurnInput in = {}) {
        in.query = query;
        return run_local_synthesis_fallback(in, 0);
    }
    // Reads just the kavu-main session, the one the turn writes to. A failed read comes back as an
    // empty list.
    static std::vector<memory::ConversationEntry> saved() {
        auto rows = memory::get_conversation_history("kavu-main", -1);
        return rows ? *rows : std::vector<memory::ConversationEntry>{};
    }
    static std::vector<memory::AgentTask> tasks() {
        auto rows = memory::list_agent_tasks();
        return rows ? *rows : std::vector<memory::AgentTask>{};
    }
    // Keeps the order of the recorded requests: when a turn extracts first and then chats, the
    // extraction is at the front and the chat at the back.
    std::vector<FakeRequest> chats() const {
        std::vector<FakeRequest> out;
        for (const auto& r : ollama.requests())
            if (r.path == "/api/chat") out.push_back(r);
        return out;
    }

    ScopedEnv tz{"TZ", "UTC"};
    // Must stay declared before base_url, whose initializer asks it for its address. Members are
    // destroyed in reverse, so the variable is restored before the server goes away.
    FakeHttpServer ollama;
    ScopedEnv base_url{"OLLAMA_BASE_URL", ollama.url()};
    web::testing::FakeSources web;  // no outside host, whatever the message asks

private:
    // Filled while the fixture is constructed, before SetUp installs the empty hooks; reading it
    // any later would save the empty set.
    BuilderOps saved_builder_ = builder_ops();
};

// The same with the self-hosted engine ready, so the gate opens.
class Turn : public TurnBase {
protected:
    void SetUp() override {
        TurnBase::SetUp();
        engine.answers({});
        // A fatal failure in SetUp keeps the test body from running. With the gate shut, each turn
        // would give just the no-model notice and the later failures would mislead.
        ASSERT_TRUE(models::ombral_ready("general"));
    }
    // /api/chat: the scheduling extraction (no system message) answers
    // `extraction`, the chat answers `answer`.
    void models_answer(std::optional<std::string> extraction, std::string answer) {
        // Captures by value because the server keeps the handler after this function returns. A
        // missing extraction becomes an HTTP 500, which is a different failure from a 200 whose
        // text holds no JSON.
        ollama.on("POST", "/api/chat", [=](const FakeRequest& r) {
            const bool extract = json::parse(r.body)["messages"][0]["role"] == "user";
            if (extract) return extraction ? FakeAnswer::json(chat_reply(*extraction)) : FakeAnswer::json("{}", 500);
            return FakeAnswer::json(chat_reply(answer));
        });
    }

    commander::testing::FakeEngine engine;
};

}  // namespace

// The rows follow the order of the decision: script, then telling letters, then word scores.
// «Işık» needs no known word because its letters settle it, while «merhaba, danke» scores one word
// each for Turkish and German. Text with no evidence gives no label, and the prompt then leaves
// out its language section.
TEST(ReplyLanguage, ScriptsLettersAndWordScores) {
    struct Case { std::string text; std::optional<std::string> label; };
    for (const auto& c : std::vector<Case>{
             {"Привет", "Russian (Русский)"},
             {"hello 你好", "Chinese (中文)"},          // the script decides before any word
             {"çok güzel Γειά", "Greek (Ελληνικά)"},  // letters outside the ranges are passed over
             {"مرحبا", "Arabic (العربية)"},
             {"こんにちは", "Japanese (日本語)"},
             {"안녕", "Korean (한국어)"},
             {"Işık", "Turkish (Türkçe)"},
             {"İyi", std::nullopt},  // İ lower-cases to i and a combining dot
             {"hallo, wie geht es dir?", "German (Deutsch)"},
             {"merhaba, danke", "Turkish (Türkçe)"},  // a tie keeps the earlier language
             {"how are you today", "English"},
             {"bonjour, comment vas-tu", "French (Français)"},
             {"ok", std::nullopt},
             {"", std::nullopt}})
        EXPECT_EQ(reply_language(c.text), c.label) << c.text;
}

// The first 16 bytes have to form a date, a T or a space, and hours with minutes; the seconds come
// out as 00 whatever follows. In «10:0ş» the two-byte letter fills bytes 16 and 17, so the minutes
// lack a digit and the text is refused. An impossible day is refused, not rolled into the next
// month, and a time equal to now is already too late.
TEST(ScheduleRunTime, OnlyRealFutureLocalTimes) {
    ScopedEnv tz("TZ", "UTC");
    tzset();
    struct Case { std::string text; std::optional<std::string> run; };
    for (const auto& c : std::vector<Case>{
             {"2030-03-02T10:00", "2030-03-02 10:00:00"},
             {"2030-03-02 10:00", "2030-03-02 10:00:00"},
             {"2030-03-02 10:00:59 extra", "2030-03-02 10:00:00"},
             {"2030-03-02 10:00ş", "2030-03-02 10:00:00"},  // a character after the 16 bytes is not read
             {"2030-03-02 10:0ş", std::nullopt},              // … one inside them is
             {"yarın 10:00", std::nullopt},
             {"2030-02-30 10:00", std::nullopt},
             {"2030-03-02 24:00", std::nullopt},
             {"2030-03-02x10:00", std::nullopt},
             {"2026-12-17 11:59", std::nullopt},  // past
             {"2026-12-17 12:00", std::nullopt},  // now
             {"2026-12-17 12:01", "2026-12-17 12:01:00"},
             {"", std::nullopt}})
        EXPECT_EQ(schedule_run_time(c.text, kNow), c.run) << c.text;
    // tzset reads the environment at the moment of the call, so TZ has to go first or the C
    // library would hold on to UTC.
    unsetenv("TZ");
    tzset();
}

// With the gate open, these three messages would go to the scheduler, the builder and the chat.
// Here they must all stop earlier: the request count covers the model list too, so not even a
// probe may go out.
TEST_F(TurnBase, ClosedGateAnswersTheNoticeAndTouchesNothing) {
    ASSERT_FALSE(models::ombral_ready("general"));
    for (const char* q : {"yarın saat 9 mail gönder", "bana bir web sitesi yap", "merhaba"})
        EXPECT_EQ(turn(q).value(), models::NO_MODEL_NOTICE) << q;
    EXPECT_EQ(ollama.request_count(), 0u);
    EXPECT_TRUE(saved().empty());
    EXPECT_TRUE(tasks().empty());
}

TEST_F(Turn, SystemPromptGolden) {
    ASSERT_TRUE(memory::save_conversation("user", "dünkü soru", "Kavu", "kavu-main").ok());
    ASSERT_TRUE(memory::save_conversation("agent", "dünkü cevap", "Kavu", "kavu-main").ok());
    // Saved under another session than the two rows above, so the golden text also fixes how the
    // prompt treats other sessions.
    ASSERT_TRUE(memory::save_conversation("user", "başka oturum", "Kavu", "default").ok());
    ASSERT_TRUE(memory::memory_store_local("smtp_config", R"({"password":"hunter2"})", "preference").ok());
    // Each é takes two bytes, so this is 2100 characters but 4200 bytes; a limit counted in bytes
    // would cut it elsewhere than one counted in characters.
    ASSERT_TRUE(memory::memory_store_local("long", commander::testing::repeat("é", 2100), "fact").ok());
    memory::SharedSkill s;
    s.skill_id = "s1";
    s.skill_type = "knowledge";
    s.name = "çay";
    s.description = "demlenir";
    s.payload_json = "{}";
    ASSERT_TRUE(memory::shared_memory_store_skill(s).ok());

    TurnInput in;
    in.query = "hallo, wie geht es dir?";
    in.context = "Kur: 1 USD = 35 TRY";
    in.workspace = "  int main() {}\n";
    in.active_file = "main.cpp";
    // The lines are numbered so that the golden text shows which of them the prompt keeps and in
    // what order.
    for (int i = 1; i <= 7; ++i) in.history.push_back("user: line " + std::to_string(i));
    const std::string full = fallback_system_prompt(in, 3);
    // Checked apart from the golden file: if that file were regenerated with the stored password
    // in it, the comparison below would pass but this line would not.
    EXPECT_EQ(full.find("hunter2"), std::string::npos);
    EXPECT_EQ(full, golden("fallback_prompt_full.txt"));

    // Blank workspace, empty context and history, no language: their sections go.
    TurnInput bare;
    bare.query = "ok";
    bare.workspace = " \t\n";
    // A file name without workspace text must not bring the workspace section back.
    bare.active_file = "x.txt";
    const std::string prompt = fallback_system_prompt(bare, 0);
    // The text from the marker on depends on the rows stored above, so the comparison stops there.
    // If the marker were gone, find would return npos and the whole prompt would be compared.
    EXPECT_EQ(prompt.substr(0, prompt.find("\n--- PREVIOUS")), golden("fallback_prompt_bare.txt"));
}

// An extraction has three outcomes: an object with a usable time stores a task and confirms it, an
// object without one gives the no-time reply and stores nothing, and text holding no valid object
// lets the turn go on as a chat.
TEST_F(Turn, SchedulingRequests) {
    const std::string q = "yarın saat 10'da ahmet'e mesaj gönder";
    struct Case {
        std::optional<std::string> extraction;  // nothing: the extraction call fails
        std::string reply;
        std::optional<memory::AgentTask> task;
    };
    // Builds the row the turn should store. The id is the frozen clock in milliseconds, and the
    // description is the user's whole message, not the extracted text.
    const auto task = [&](std::string type, std::string name, std::string target, std::string payload,
                          std::string run) {
        memory::AgentTask t;
        t.id = "kavu-" + std::to_string(kNow * 1000);
        t.name = std::move(name);
        t.description = q;
        t.task_type = std::move(type);
        t.target = std::move(target);
        t.payload = std::move(payload);
        t.next_run = std::move(run);
        t.status = "pending";
        return t;
    };
    const std::string no_time(kTurnNoTimeReply);
    // A missing type counts as note, and a note is stored as a script task whose target is a
    // reminder file named after the clock. The reply and the task name still show the extracted
    // recipient, or a dash when there is none. In «ok}{» the closing brace comes before the
    // opening one, so no object lies between them.
    const std::vector<Case> cases = {
        {"Tamam:\n```json\n{\"type\":\"whatsapp\",\"target\":\"ahmet\",\"message\":\"selam\",\"datetime\":"
         "\"2030-03-02T10:00\"}\n```",
         "✅ Otonom görev oluşturuldu — zamanı gelince çalışacak:\n• Ne zaman: 2030-03-02 10:00:00\n• Tür: whatsapp\n"
         "• Hedef: ahmet\n• Mesaj: selam",
         task("whatsapp", "Otonom: whatsapp → ahmet", "ahmet", "selam", "2030-03-02 10:00:00")},
        {R"({"type":"note","message":"ilaç","datetime":"2030-03-02 08:15ş"})",
         "✅ Otonom görev oluşturuldu — zamanı gelince çalışacak:\n• Ne zaman: 2030-03-02 08:15:00\n• Tür: note\n"
         "• Hedef: —\n• Mesaj: ilaç",
         task("script", "Otonom: note → —", "/tmp/zevo_reminder_" + std::to_string(kNow) + ".txt", "ilaç",
              "2030-03-02 08:15:00")},
        {R"({"target":"a@b.c","datetime":"2030-03-02 09:00"})",
         "✅ Otonom görev oluşturuldu — zamanı gelince çalışacak:\n• Ne zaman: 2030-03-02 09:00:00\n• Tür: note\n"
         "• Hedef: a@b.c\n• Mesaj: ",
         task("script", "Otonom: note → a@b.c", "/tmp/zevo_reminder_" + std::to_string(kNow) + ".txt", "",
              "2030-03-02 09:00:00")},
        {R"({"type":"email","target":"a@b.c","message":"m","datetime":"yarın 10:00"})", no_time, std::nullopt},
        {R"({"type":"email","target":"a@b.c","message":"m","datetime":"2030-03-02 10:0ş"})", no_time, std::nullopt},
        {R"({"type":"email","target":"a@b.c","message":"m","datetime":"2020-03-02 10:00"})", no_time, std::nullopt},
        {R"({"type":"email","target":"a@b.c","message":"m"})", no_time, std::nullopt},
        // Not a task: the turn answers as a chat.
        {"ok}{", "sohbet cevabı", std::nullopt},
        {"{\"type\": oops}", "sohbet cevabı", std::nullopt},
        {"no braces", "sohbet cevabı", std::nullopt},
        {std::nullopt, "sohbet cevabı", std::nullopt},
    };
    for (const auto& c : cases) {
        // The frozen clock gives each case the same task id, so a row left by the case before
        // would clash with the new one or be counted as it.
        for (const auto& t : tasks()) ASSERT_TRUE(memory::delete_agent_task(t.id).ok());
        models_answer(c.extraction, "sohbet cevabı");
        ollama.clear_requests();
        EXPECT_EQ(turn(q).value(), c.reply) << c.extraction.value_or("<none>");
        const auto stored = tasks();
        if (c.task) {
            ASSERT_EQ(stored.size(), 1u);
            // Compared as JSON, so a mismatch prints both tasks field by field.
            EXPECT_EQ(memory::to_json(stored[0]), memory::to_json(*c.task));
        } else {
            EXPECT_TRUE(stored.empty());
        }
    }
    // The extraction request: one user message with the fixed prompt.
    ollama.clear_requests();
    models_answer("{}", "x");
    (void)turn(q);
    const json body = json::parse(chats().at(0).body);
    // Comparing the whole array also proves that no system message is sent, which is the mark
    // models_answer uses to tell an extraction from a chat.
    EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":"Convert this scheduling request into ONE JSON object, output JSON ONLY:\n{\"type\":\"email|whatsapp|note\",\"target\":\"recipient email/phone/name or empty\",\"message\":\"message text\",\"datetime\":\"YYYY-MM-DD HH:MM\"}\nCurrent datetime: 2026-12-17 12:00:00. Convert relative time (yarın/tomorrow/morgen, saat 12, etc.) to absolute FUTURE datetime.\nRequest: yarın saat 10'da ahmet'e mesaj gönder"}])"));

    // A message without an action word never asks for an extraction.
    ollama.clear_requests();
    EXPECT_EQ(turn("yarın ne yapalım").value(), "x");
    // A failed or refused extraction before the chat would make this two.
    EXPECT_EQ(chats().size(), 1u);
}

TEST_F(Turn, BuildAndFixGoToTheBuilder) {
    models_answer(std::nullopt, "sohbet cevabı");
    // No builder on this node: nothing starts, nothing is saved.
    EXPECT_EQ(turn("bana bir web sitesi yap").value(), kNoBuilder);
    EXPECT_TRUE(saved().empty());

    // The hooks below hold references to these two locals. TearDown replaces the hooks after the
    // locals are gone, and no turn runs in between.
    std::vector<std::string> calls;
    std::optional<std::filesystem::path> last;
    BuilderOps ops;
    ops.last_project_dir = [&] { return last; };
    ops.spawn_build = [&](std::string r) { calls.push_back("build:" + r); };
    ops.spawn_fix = [&](std::string r) { calls.push_back("fix:" + r); };
    install_builder_ops(ops);

    struct Case { bool has_last; std::string query; std::string call; std::string reply; };
    // A change request is a fix only when a last project exists: «menü rengini değiştir» goes to
    // the fix hook with one and to the chat without. A request for a new site starts a build even
    // when a project exists and the message also mentions a menu. The hook receives the message
    // unchanged.
    for (const auto& c : std::vector<Case>{
             {true, "menü rengini değiştir", "fix:", std::string(kTurnFixReply)},
             {true, "blog yazısı için fikir ver", "fix:", std::string(kTurnFixReply)},  // "log" inside «blog»
             {true, "yeni bir site yap, menü olsun", "build:", std::string(kTurnBuildReply)},
             {false, "menü rengini değiştir", "", "sohbet cevabı"},
             {false, "Erstelle mir eine Homepage", "build:", std::string(kTurnBuildReply)},
             {true, "merhaba", "", "sohbet cevabı"}}) {
        calls.clear();
        last = c.has_last ? std::optional<std::filesystem::path>("/tmp/p") : std::nullopt;
        EXPECT_EQ(turn(c.query).value(), c.reply) << c.query;
        EXPECT_EQ(calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call + c.query})
            << c.query;
        const auto rows = saved();
        ASSERT_FALSE(rows.empty());
        // Rows pile up over the cases, so just the newest is checked. After a builder job that is
        // the user's message, as the canned reply is not saved; after a chat it is the answer.
        EXPECT_EQ(rows.back().content, c.call.empty() ? "sohbet cevabı" : c.query);
        EXPECT_EQ(rows.back().session_id, "kavu-main");
    }
}

TEST_F(Turn, AnswerSavesBothTurnsAndAFailureNothing) {
    // The thinking block must be gone from both the returned reply and the saved row.
    models_answer(std::nullopt, "<think>hmm</think>Merhaba efendim");
    EXPECT_EQ(turn("selam").value(), "Merhaba efendim");
    auto rows = saved();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].role, "user");
    EXPECT_EQ(rows[0].content, "selam");
    EXPECT_EQ(rows[1].role, "agent");
    EXPECT_EQ(rows[1].content, "Merhaba efendim");
    EXPECT_EQ(rows[1].agent_name, "Kavu");
    const json body = json::parse(chats().back().body);
    EXPECT_EQ(body["messages"][1], json({{"role", "user"}, {"content", "selam"}}));
    // rfind with position 0 can match only at the start, so this checks that the language rule
    // opens the system prompt.
    EXPECT_EQ(body["messages"][0]["content"].get<std::string>().rfind("### CRITICAL LANGUAGE RULE", 0), 0u);

    // An empty answer is saved and returned as it is.
    models_answer(std::nullopt, "<think>only</think>");
    EXPECT_EQ(turn("selam").value(), "");
    // Two rows from the first turn and two from this one: an empty answer still counts as a
    // success.
    EXPECT_EQ(saved().size(), 4u);

    const std::string head = "⚠️ Efendim, Kavu AI motoru (Ollama) şu an yanıt vermiyor: ";
    const std::string tail =
        ". Lütfen terminalde `ollama serve` komutunu çalıştırın ve `ollama list` ile yüklü modeli doğrulayın. 🔌";
    ollama.on("GET", "/api/tags", FakeAnswer::json(R"({"models":[]})"));
    EXPECT_EQ(turn("selam").value(),
              head + "Ollama'da yüklü model bulunamadı. `ollama pull gemma3:12b` komutuyla model yükleyin." + tail);
    {
        // Nothing is expected to listen on port 1, so the connection itself fails. The variable
        // goes back to the fake server at the end of the block. Only the start of the reply is
        // compared because the rest carries the system's own error text.
        ScopedEnv dead("OLLAMA_BASE_URL", "http://127.0.0.1:1");
        const std::string reply = turn("selam").value();
        EXPECT_EQ(reply.rfind(head + "Ollama bağlantı hatası: ", 0), 0u) << reply;
    }
    // Still four: a failed turn does not save even the user's message.
    EXPECT_EQ(saved().size(), 4u);
}

TEST_F(Turn, CancelEndsAHeldAnswer) {
    SynthesisLimits l;
    // SetUp's three-second limit would end the call before the four-second answer, and a timeout
    // could then pass for a cancel. With 20 seconds, an error reply has to come from the flag
    // raised after 300 ms.
    l.chat = std::chrono::seconds(20);  // the answer would come, late
    set_synthesis_limits(l);
    ollama.on("POST", "/api/chat", FakeAnswer{.body = chat_reply("late"), .delay = std::chrono::seconds(4)});
    // Shared ownership keeps the flag alive for both the canceller thread and the running turn.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller([flag] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        flag->store(true);
    });
    TurnInput in;
    in.query = "selam";
    const std::string reply = run_local_synthesis_fallback(in, 0, flag).value();
    // Destroying a thread that is still joinable ends the process, so it is joined before leaving
    // the scope.
    canceller.join();
    EXPECT_EQ(reply.rfind("⚠️ Efendim, Kavu AI motoru (Ollama) şu an yanıt vermiyor: Ollama chat hatası: ", 0), 0u)
        << reply;
    EXPECT_TRUE(saved().empty());
}
