// Synthesis routes over real HTTP on 127.0.0.1 against a fake model server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commander/fake_engine.hpp"
#include "commander/limits.hpp"
#include "core/agent_identity.hpp"
#include "http_test_support.hpp"
#include "memory/conversations.hpp"
#include "memory/memory_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace zevo::http {
namespace {

using nlohmann::json;
using testing::body_of;
using testing::has_header;
using testing::status_line;
using zevo::testing::FakeAnswer;
using zevo::testing::FakeRequest;

// Drives the three admin synthesis routes through a running server whose model calls go to the
// fake server `ollama`. The fake lists one model and echoes the user message, so a test can read
// the prompt a route built straight from the reply body.
class SynthesisRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        core::reset_identity_cache_for_tests();
        // Only the chat limit is shortened, so a chat that hangs ends after 5 seconds. TearDown
        // puts back default-constructed limits, because the setting outlives the fixture object.
        commander::SynthesisLimits fast;
        fast.chat = std::chrono::seconds(5);
        commander::set_synthesis_limits(fast);
        ollama.on("GET", "/api/tags", FakeAnswer::json(R"({"models":[{"name":"gemma3:12b"}]})"));
        // Every role answers with the text it was given.
        ollama.on("POST", "/api/chat", [](const FakeRequest& r) {
            // Index 1 is the user message; index 0 holds the system prompt, which
            // `last_system_prompt` below reads.
            const std::string user = json::parse(r.body)["messages"][1]["content"];
            return FakeAnswer::json(json{{"message", {{"role", "assistant"}, {"content", user}}}, {"done", true}}.dump());
        });
    }
    void TearDown() override {
        commander::set_synthesis_limits({});
        testing::reset_gate_state();
    }
    // With `admin` false the request goes out without the admin header, which is how the 403
    // checks are made.
    std::string post(const std::string& path, const std::string& body, bool admin = true) {
        return testing::call(srv.port(), "POST", path, body, admin ? testing::as_admin() : "");
    }

    zevo::testing::TempHome home;
    zevo::testing::FakeHttpServer ollama;
    // Declaration order matters here: `ollama` must exist before its URL is put into the
    // environment, and `srv` comes last so that it starts with the variable set and is destroyed
    // before the server it calls.
    zevo::testing::ScopedEnv base{"OLLAMA_BASE_URL", ollama.url()};
    testing::TestServer srv;
};

TEST_F(SynthesisRoutes, BodiesThatDoNotDecode) {
    // The expected texts include the column where decoding stopped. In `{"query":5}` the key fills
    // columns 2 to 8, the colon is 9 and the integer is 10. For `not json` the first letter could
    // begin `null`, so the error falls on column 2. Deep synthesis reports the bare message, while
    // the other two routes put `Invalid JSON: ` before it.
    struct Case {
        const char* path;
        const char* body;
        const char* error;
    } cases[] = {
        {"/api/deep_synthesis", "{}", "missing field `query` at line 1 column 2"},
        {"/api/deep_synthesis", R"({"query":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {"/api/verify_synthesis", "{}", "Invalid JSON: missing field `query` at line 1 column 2"},
        {"/api/verify_synthesis", R"({"query":"q"})", "Invalid JSON: missing field `answer` at line 1 column 13"},
        {"/api/parallel_synthesis", R"({"query":"q","context":null})",
         "Invalid JSON: invalid type: null, expected a string at line 1 column 27"},
        {"/api/parallel_synthesis", "not json", "Invalid JSON: expected ident at line 1 column 2"},
    };
    for (const auto& c : cases) {
        const auto a = post(c.path, c.body);
        EXPECT_EQ(status_line(a), "HTTP/1.1 400 Bad Request") << c.path << " " << c.body;
        EXPECT_EQ(body_of(a), (json{{"error", c.error}}.dump())) << c.path << " " << c.body;
    }
    // Not even the model list was asked for, so a body is decoded before the model server is
    // contacted.
    EXPECT_TRUE(ollama.requests().empty());
}

TEST_F(SynthesisRoutes, AnswersArePlainTextWithTheDefaults) {
    // Deep synthesis with a query alone: mode "parallel", an empty context.
    auto a = post("/api/deep_synthesis", R"({"query":"Neden?"})");
    EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
    EXPECT_TRUE(has_header(a, "Content-Type: text/plain; charset=utf-8")) << a;
    // The echoed prompts are only part of the answer, so the test searches for fragments instead
    // of comparing the whole body.
    EXPECT_NE(body_of(a).find("Mod: parallel\nSoru: Neden?"), std::string::npos) << body_of(a);
    EXPECT_NE(body_of(a).find("Konu: Neden?\nEk Bağlam: \n"), std::string::npos) << body_of(a);
    // A null optional field of deep synthesis counts as absent.
    a = post("/api/deep_synthesis", R"({"query":"Neden?","mode":null,"context":"bağlam"})");
    EXPECT_NE(body_of(a).find("Mod: parallel\n"), std::string::npos);
    EXPECT_NE(body_of(a).find("Ek Bağlam: bağlam"), std::string::npos);

    a = post("/api/parallel_synthesis", R"({"query":"Ne?"})");
    EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
    // Parallel synthesis also takes a missing context as empty, although the test above shows that
    // it refuses an explicit null.
    EXPECT_NE(body_of(a).find("Konu: Ne?\nEk Bağlam: \n"), std::string::npos) << body_of(a);

    a = post("/api/verify_synthesis", R"({"query":"Başkent?","answer":"Paris"})");
    EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
    EXPECT_TRUE(has_header(a, "Content-Type: text/plain; charset=utf-8"));
    EXPECT_NE(body_of(a).find("Soru: Başkent?\n\nCevap: Paris"), std::string::npos);
}

TEST_F(SynthesisRoutes, FailuresAndAccess) {
    // Takes the place of the answer registered in SetUp: the model server still responds but lists
    // no models, which makes the routes fail without a connection error.
    ollama.on("GET", "/api/tags", FakeAnswer::json(R"({"models":[]})"));
    for (const char* path : {"/api/deep_synthesis", "/api/parallel_synthesis"}) {
        const auto a = post(path, R"({"query":"q"})");
        EXPECT_EQ(status_line(a), "HTTP/1.1 500 Internal Server Error") << path;
        EXPECT_TRUE(has_header(a, "Content-Type: text/plain; charset=utf-8")) << path;
        EXPECT_EQ(body_of(a), "Ollama bulunamadı — `ollama pull gemma3:12b` çalıştırın") << path;
    }
    // Verification never fails: without a model the answer comes back unchanged.
    EXPECT_EQ(body_of(post("/api/verify_synthesis", R"({"query":"q","answer":"Paris"})")), "Paris");

    // Puts the gate back to the state SetUp leaves, so the admin calls above have no influence on
    // the refusals below.
    testing::reset_gate_state();
    // This body carries the required fields of all three routes, so a refusal can only come from
    // the access check and not from decoding.
    for (const char* path : {"/api/deep_synthesis", "/api/parallel_synthesis", "/api/verify_synthesis"})
        EXPECT_EQ(status_line(post(path, R"({"query":"q","answer":"a"})", false)), "HTTP/1.1 403 Forbidden") << path;
}

// The chat answer route: the memory stores, a complete model (the turn's
// engine gate) and a fake model server that records what it was sent.
class ChatSynthesisRoute : public zevo::testing::MemoryTest {
protected:
    // The base class prepares the memory stores first, and TearDown runs in the reverse order. The
    // model server gives one fixed reply here instead of an echo, so the stored agent row can be
    // compared exactly.
    void SetUp() override {
        MemoryTest::SetUp();
        testing::reset_gate_state();
        core::reset_identity_cache_for_tests();
        engine.answers({});  // the engine only has to be there
        ollama.on("GET", "/api/tags", FakeAnswer::json(R"({"models":[{"name":"gemma3:12b"}]})"));
        ollama.on("POST", "/api/chat", FakeAnswer::json(json{{"message", {{"role", "assistant"}, {"content", "Güller kırmızı."}}},
                                                             {"done", true}}
                                                            .dump()));
    }
    void TearDown() override {
        testing::reset_gate_state();
        MemoryTest::TearDown();
    }
    // Sends the request without an admin header, unlike the other fixture's helper. Content-Length
    // comes from `size()`, which counts bytes as HTTP requires; a letter such as `ş` counts as two
    // in UTF-8.
    std::string post(const std::string& body) {
        return testing::exchange(srv.port(), "POST /api/synthesis HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                                 std::to_string(body.size()) + "\r\n\r\n" + body,
                                 std::chrono::seconds(20));
    }
    // The system prompt of the last chat request the model server got.
    std::string last_system_prompt() {
        // The list also holds the model list lookups, so it is searched from the newest entry back
        // to the first chat request. If there is none, the placeholder text makes the failing
        // expectation readable.
        const auto requests = ollama.requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
            if (it->path == "/api/chat") return json::parse(it->body)["messages"][0]["content"];
        return "<no chat request>";
    }

    commander::testing::FakeEngine engine;
    zevo::testing::FakeHttpServer ollama;
    // As in the fixture above, the fake server comes before the variable that names it, and the
    // route server comes after both.
    zevo::testing::ScopedEnv base{"OLLAMA_BASE_URL", ollama.url()};
    testing::TestServer srv;
};

TEST_F(ChatSynthesisRoute, AnswersWithTheStoredConversationAsMemory) {
    // This row is saved under the session whose history is read back below; the route has to find
    // it there, since the request itself carries only `selam` as history.
    ASSERT_TRUE(memory::save_conversation("user", "Dünkü konumuz kuantum fiziğiydi", "Kavu", "kavu-main").ok());
    const auto a = post(R"({"query":"Bana kısa bir şiir yaz","history":["user: selam"]})");
    ASSERT_EQ(status_line(a), "HTTP/1.1 200 OK");
    EXPECT_TRUE(has_header(a, "Content-Type: text/plain; charset=utf-8"));
    EXPECT_NE(body_of(a).find("Güller kırmızı."), std::string::npos) << body_of(a);
    EXPECT_NE(last_system_prompt().find("--- PREVIOUS CONVERSATION (memory) ---\nuser: Dünkü konumuz kuantum fiziğiydi\n"),
              std::string::npos)
        << last_system_prompt();
    // One saved row plus the query and the reply of this turn makes 3, oldest first. The failed
    // count stops the test before the rows are indexed.
    const auto rows = memory::get_conversation_history("kavu-main", -1).value();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].content, "Bana kısa bir şiir yaz");
    EXPECT_EQ(rows[2].role, "agent");
    EXPECT_EQ(rows[2].content, "Güller kırmızı.");

    // Every field may be absent.
    EXPECT_EQ(status_line(post("{}")), "HTTP/1.1 200 OK");
}

TEST_F(ChatSynthesisRoute, FieldsAndTheirAliases) {
    // Uses the camel case spelling; the file name and the workspace text must both arrive in the
    // system prompt.
    ASSERT_EQ(status_line(post(R"({"query":"q","activeFile":"main.rs","workspace":"fn main() {}"})")), "HTTP/1.1 200 OK");
    EXPECT_NE(last_system_prompt().find("(main.rs) ---\nfn main() {}"), std::string::npos) << last_system_prompt();

    // Baseline taken after the successful request, so that the final comparison shows the refused
    // bodies caused no model traffic.
    const std::size_t asked = ollama.requests().size();
    struct Case {
        const char* body;
        const char* error;
    } cases[] = {
        {R"({"query":null})", "Invalid JSON: invalid type: null, expected a string at line 1 column 13"},
        {R"({"active_file":"a","activeFile":"b"})", "Invalid JSON: duplicate field `active_file` at line 1 column 31"},
        {R"({"history":null})", "Invalid JSON: invalid type: null, expected a sequence at line 1 column 15"},
        {R"({"history":["a",1]})", "Invalid JSON: invalid type: integer `1`, expected a string at line 1 column 17"},
    };
    for (const auto& c : cases) {
        const auto a = post(c.body);
        EXPECT_EQ(status_line(a), "HTTP/1.1 400 Bad Request") << c.body;
        EXPECT_EQ(body_of(a), (json{{"error", c.error}}.dump())) << c.body;
    }
    EXPECT_EQ(ollama.requests().size(), asked);
}

}  // namespace
}  // namespace zevo::http
