// Verification, deep and parallel synthesis against a fake model server on loopback.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "app/command_table.hpp"
#include "base/channel.hpp"
#include "commander/limits.hpp"
#include "commands/synthesis_cmd.hpp"
#include "core/agent_identity.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "swarm/commands.hpp"

namespace zevo::commands {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeRequest;

// Synthesis commands run here against a local HTTP server that plays the model host. The fixture
// points OLLAMA_BASE_URL at it, serves a model list and shortens the chat limit, and each test
// then decides how chat requests are answered. answer_roles recognises a role by a word in its
// system prompt, so the combined output shows which role's reply landed where. Requests recorded
// by the server are parsed again to check what was sent, and stopping the server or raising a
// cancel flag covers the failure paths.
std::string chat_reply(const std::string& content, const std::string& thinking = "") {
    json msg = {{"role", "assistant"}, {"content", content}};
    if (!thinking.empty()) msg["thinking"] = thinking;
    return json{{"message", msg}, {"done", true}}.dump();
}

// The system prompt of a recorded chat request.
std::string system_of(const FakeRequest& r) { return json::parse(r.body)["messages"][0]["content"]; }
// Index 1 is the user's question only when no history is sent; with history, an earlier turn takes
// that place.
std::string user_of(const FakeRequest& r) { return json::parse(r.body)["messages"][1]["content"]; }

class Synthesis : public ::testing::Test {
protected:
    void SetUp() override {
        // The agent name is cached for the whole process, and a name cached under an earlier home
        // would be wrong for this one.
        core::reset_identity_cache_for_tests();
        server.on("GET", "/api/tags", FakeAnswer::json(R"({"models":[{"name":"llama3:8b"},{"name":"gemma3:12b"}]})"));
        commander::SynthesisLimits fast;
        // Five seconds is more than the longest delay used below, so a slow answer alone does not
        // hit the limit.
        fast.chat = std::chrono::seconds(5);
        commander::set_synthesis_limits(fast);
    }
    void TearDown() override { commander::set_synthesis_limits({}); }
    // Answers each role by a word of its system prompt.
    void answer_roles(std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                      const std::string& failing = "") {
        // The handler captures this and reads verify_reply on each request, so a test may change
        // the reply.
        server.on("POST", "/api/chat", [this, delay, failing](const FakeRequest& r) {
            const std::string sys = system_of(r);
            std::string out = "?";
            // There is no break, so the last matching word wins; a prompt matching none of them
            // gets "?".
            for (const auto& [word, text] : std::vector<std::pair<std::string, std::string>>{
                     {"planlayıcısısın", "PLAN"}, {"araştırmacısın", "RESEARCH"}, {"eleştirmensin", "CRITIC"},
                     {"nedensellik", "CAUSAL"}, {"karar destek", "DECIDE"}, {"KAVU", "SYNTH Nuvra"},
                     {"kalite kontrol", verify_reply}})
                if (sys.find(word) != std::string::npos) out = text;
            // The size test is needed because find("") succeeds on any prompt and would make every
            // role fail.
            FakeAnswer a = failing.size() && sys.find(failing) != std::string::npos
                               ? FakeAnswer::json(R"({"error":"model crashed"})", 500)
                               : FakeAnswer::json(chat_reply(out));
            a.delay = delay;
            return a;
        });
    }
    testing::TempHome home;
    testing::FakeHttpServer server;
    // Declared after server because its initialiser calls server.url(); members are built in the
    // order they are declared.
    testing::ScopedEnv base{"OLLAMA_BASE_URL", server.url()};
    std::string verify_reply = "ONAYLANDI: Paris";
};

// The cases rank gemma3 over gemma2, gemma2 over qwen3 and qwen3 over llama3, wherever they stand
// in the list. "Gemma3:4b" is passed over for its capital letter, and an empty list gives no
// model.
TEST(SynthesisModel, PickedCaseSensitivelyInListOrder) {
    struct Case {
        std::vector<std::string> names;
        std::optional<std::string> pick;
    } cases[] = {
        {{"llama3:8b", "qwen3:8b", "gemma2:9b"}, "gemma2:9b"},
        {{"llama3:8b", "qwen3:8b"}, "qwen3:8b"},
        {{"llama3:8b"}, "llama3:8b"},
        {{"llama3:8b", "Gemma3:4b"}, "llama3:8b"},
        {{"gemma2:9b", "gemma3:12b"}, "gemma3:12b"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_synthesis_model(c.names), c.pick);
}

TEST_F(Synthesis, VerificationOutcomes) {
    struct Case {
        std::string content, thinking, expected;
    } cases[] = {
        {"ONAYLANDI: Paris", "", "Paris ✅"},
        {"", "ONAYLANDI: x", "Paris ✅"},
        {" ONAYLANDI: Paris", "", " ONAYLANDI: Paris\n\n*[🔄 Öz-doğrulama geçti: cevap iyileştirildi]*"},
        {"Onaylandı: Paris", "", "Onaylandı: Paris\n\n*[🔄 Öz-doğrulama geçti: cevap iyileştirildi]*"},
        {"ONAYLANDI", "", "ONAYLANDI\n\n*[🔄 Öz-doğrulama geçti: cevap iyileştirildi]*"},
        {"  ", "", "Paris"},
    };
    // Approval needs "ONAYLANDI: " at the very start, and then the original answer comes back with
    // a tick. A leading space, other letter case or a missing colon makes the reply count as an
    // improved answer, returned untrimmed with the note. An empty content falls back to thinking,
    // while one of only spaces leaves the answer as it was.
    for (const auto& c : cases) {
        server.on("POST", "/api/chat", FakeAnswer::json(chat_reply(c.content, c.thinking)));
        EXPECT_EQ(verify_synthesis("Başkent?", "Paris"), c.expected) << c.content;
    }
    // Exactly what is sent: the picked model, two messages, no top_p.
    const auto sent = json::parse(server.requests().back().body);
    // gemma3:12b is second in the fixture's list, so this also shows that the model is picked by
    // preference and not by position.
    EXPECT_EQ(sent["model"], "gemma3:12b");
    EXPECT_EQ(sent["stream"], false);
    EXPECT_EQ(sent["options"], (json{{"num_ctx", 8192}, {"num_predict", 3000}, {"temperature", 0.1}}));
    EXPECT_EQ(user_of(server.requests().back()).rfind("Soru: Başkent?\n\nCevap: Paris\n\n", 0), 0u);

    // Server errors, broken bodies, a message without a text "content" (even one that
    // approves in "thinking") and a dead server give the answer back unchanged.
    for (auto answer : {FakeAnswer::json(R"({"error":"x"})", 500), FakeAnswer::text("<html>404</html>", 404),
                        FakeAnswer::json(R"({"message":{"content":"ONAY)"),
                        FakeAnswer::json(R"({"message":{"role":"assistant","thinking":"ONAYLANDI: x"},"done":true})"),
                        FakeAnswer::json(R"({"message":{"role":"assistant","content":null,"thinking":"Lyon"}})"),
                        FakeAnswer::json(R"({"message":{"role":"assistant","content":7}})")}) {
        server.on("POST", "/api/chat", answer);
        EXPECT_EQ(verify_synthesis("q", "Paris"), "Paris");
    }
    server.on("GET", "/api/tags", FakeAnswer::json(R"({"models":[]})"));
    EXPECT_EQ(verify_synthesis("q", "Paris"), "Paris");
    // Stopping comes last, since no later step could get an answer from this server.
    server.stop();
    EXPECT_EQ(verify_synthesis("q", "Paris"), "Paris");
}

TEST_F(Synthesis, DeepSynthesisRunsItsRolesTogether) {
    answer_roles(std::chrono::milliseconds(1000));
    // "ğ" takes two bytes in UTF-8, at offsets 499 and 500. Cutting at 500 bytes would keep half
    // of it, so the researcher's prompt is expected to end after the 499 letters c.
    const std::string context = std::string(499, 'c') + "ğ" + "tail";  // byte 500 falls inside "ğ"
    const auto start = std::chrono::steady_clock::now();
    auto out = run_deep_synthesis("Neden?", context, "causal");
    // One after another, the five calls would need at least five seconds. Run together, the roles
    // take about one and the combining call another, which leaves room below the limit of four.
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(out) << out.error();
    // Four roles of a second each, then the combining call: together, not one after another.
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    // The scripted reply says "Nuvra", yet the output must carry the agent's current name in that
    // place.
    const std::string name = core::get_agent_name();
    EXPECT_EQ(*out, "🧠 **[DERİN SENTEZ]** *4 Uzman Ajan — Mod: causal*\n\nSYNTH " + name +
                        "\n\n---\n📋 **Plan:** PLAN\n🔍 **Araştırma:** RESEARCH\n⚔️ **Eleştiri:** CRITIC\n⚡ "
                        "**Uygulama:** CAUSAL");
    for (const auto& r : server.requests()) {
        // Fetching the model list is recorded too, and it has no chat body to parse.
        if (r.path != "/api/chat") continue;
        const auto sent = json::parse(r.body);
        EXPECT_EQ(sent["options"], (json{{"num_ctx", 8192}, {"num_predict", 3000}, {"temperature", 0.7}, {"top_p", 0.9}}));
        if (system_of(r).find("araştırmacısın") != std::string::npos)
            EXPECT_EQ(user_of(r), "Konu: Neden?\nEk Bağlam: " + std::string(499, 'c'));
        if (system_of(r).find("KAVU") != std::string::npos)
            EXPECT_EQ(user_of(r).rfind("Soru: Neden?\n\n[PLANLAYICI]:\nPLAN\n\n[ARAŞTIRMACI]:\nRESEARCH\n\n", 0), 0u);
    }
}

TEST_F(Synthesis, DeepAndParallelEdges) {
    // Only the critic fails, with a 500. The deep run must still succeed and leave that section
    // empty.
    answer_roles(std::chrono::milliseconds(0), "eleştirmensin");
    auto deep = run_deep_synthesis("q", "", "");
    ASSERT_TRUE(deep);
    EXPECT_NE(deep->find("Mod: *\n\n"), std::string::npos) << *deep;
    EXPECT_NE(deep->find("⚔️ **Eleştiri:** \n"), std::string::npos) << *deep;
    // An empty mode uses the decision-support role for the last section, where "causal" used the
    // causality role.
    EXPECT_NE(deep->find("**Uygulama:** DECIDE"), std::string::npos);
    // The parallel run has no critic, so the failing role does not touch it.
    auto parallel = run_parallel_synthesis("q", "ctx");
    ASSERT_TRUE(parallel);
    EXPECT_EQ(*parallel, "⚡ **[ÇOKLU AJAN SENTEZİ]** *Planlayıcı + Araştırmacı + Sentezleyici paralel çalıştı*\n\nSYNTH " +
                             core::get_agent_name() + "\n\n---\n📋 **Plan:** PLAN\n🔍 **Araştırma:** RESEARCH");
    // With the server gone no model list can be read, and both runs report that there is no model.
    server.stop();
    EXPECT_EQ(run_deep_synthesis("q", "", "").error(), kNoOllamaModel);
    EXPECT_EQ(run_parallel_synthesis("q", "").error(), kNoOllamaModel);
}

TEST_F(Synthesis, ManyDeepRunsFromPoolThreadsAllFinish) {
    answer_roles(std::chrono::milliseconds(50));
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
    app::Dispatcher d(make_state(tx, SharedCells{}), 5318);
    std::vector<std::future<app::InvokeResult>> runs;
    // Each run starts several role calls of its own. If runs held the threads their roles are
    // waiting for, twenty at once would block each other, and the bounded wait below would catch
    // that.
    for (int i = 0; i < 20; ++i)
        runs.push_back(std::async(std::launch::async, [&] {
            return d.invoke("run_deep_synthesis", json{{"query", "q"}, {"context", ""}, {"mode", "x"}});
        }));
    for (auto& r : runs) {
        ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(r.get());
    }
    EXPECT_EQ(d.invoke("verify_synthesis", json{{"query", "q"}}).error(),
              "invalid args `answer` for command `verify_synthesis`: command verify_synthesis missing required key answer");
    EXPECT_EQ(d.invoke("verify_synthesis", json{{"query", "q"}, {"answer", "Paris"}}).value(), "Paris ✅");
}

TEST_F(Synthesis, CancelEndsHeldRoles) {
    // An uncancelled run would return this correction, so getting plain "Paris" back shows that
    // the cancel took effect.
    verify_reply = "Düzeltilmiş: Lyon";
    answer_roles(std::chrono::seconds(4));  // within the 5 s limit: only the cancel stops them
    // Shared ownership keeps the flag alive for the cancelling thread as well as for the calls
    // that watch it.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller([flag] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        flag->store(true);
    });
    EXPECT_EQ(verify_synthesis("q", "Paris", flag), "Paris");
    canceller.join();
    auto deep = run_deep_synthesis("q", "", "x", flag);  // already cancelled: no model list
    EXPECT_EQ(deep.error(), kNoOllamaModel);
}

TEST_F(Synthesis, LocalSynthesisRowThroughTheDispatcher) {
    server.on("POST", "/api/chat", FakeAnswer::json(chat_reply("Rayleigh")));
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
    rx.close();  // the engine has gone: tier L0, no label
    app::Dispatcher d(make_state(tx, SharedCells{}), 5318);
    const json args = {{"context", ""}, {"query", "Gökyüzü neden mavi?"}, {"history", json::array({"user: selam"})},
                       {"workspace", ""}, {"activeFile", ""}};
    EXPECT_EQ(d.invoke("run_local_synthesis", args).value(), "Rayleigh");
    // The first request fetches the model list and the second is the chat, hence index 1 below.
    ASSERT_EQ(server.request_count(), 2u);
    // The history entry "user: selam" is split at its prefix into a role and a content.
    EXPECT_EQ(json::parse(server.requests()[1].body)["messages"][1], json({{"role", "user"}, {"content", "selam"}}));

    // Clears the two requests from the successful call, so the zero count at the end covers just
    // the two refused ones.
    server.clear_requests();
    json missing = args;
    missing.erase("activeFile");
    EXPECT_EQ(d.invoke("run_local_synthesis", missing).error(),
              "invalid args `activeFile` for command `run_local_synthesis`: command run_local_synthesis missing "
              "required key activeFile");
    json wrong = args;
    wrong["history"] = "selam";
    EXPECT_EQ(d.invoke("run_local_synthesis", wrong).error(),
              "invalid args `history` for command `run_local_synthesis`: invalid type: string \"selam\", expected a "
              "sequence");
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace zevo::commands
