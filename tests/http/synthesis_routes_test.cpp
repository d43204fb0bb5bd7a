// Synthesis routes over real HTTP on 127.0.0.1 against a fake model server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commander/limits.hpp"
#include "core/agent_identity.hpp"
#include "http_test_support.hpp"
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

class SynthesisRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        core::reset_identity_cache_for_tests();
        commander::SynthesisLimits fast;
        fast.chat = std::chrono::seconds(5);
        fast.model_list = std::chrono::seconds(2);
        commander::set_synthesis_limits(fast);
        ollama.on("GET", "/api/tags", FakeAnswer::json(R"({"models":[{"name":"gemma3:12b"}]})"));
        // Every role answers with the text it was given.
        ollama.on("POST", "/api/chat", [](const FakeRequest& r) {
            const std::string user = json::parse(r.body)["messages"][1]["content"];
            return FakeAnswer::json(json{{"message", {{"role", "assistant"}, {"content", user}}}, {"done", true}}.dump());
        });
    }
    void TearDown() override {
        commander::set_synthesis_limits({});
        testing::reset_gate_state();
    }
    std::string post(const std::string& path, const std::string& body, bool admin = true) {
        return testing::call(srv.port(), "POST", path, body, admin ? testing::as_admin() : "");
    }

    zevo::testing::TempHome home;
    zevo::testing::FakeHttpServer ollama;
    zevo::testing::ScopedEnv base{"OLLAMA_BASE_URL", ollama.url()};
    testing::TestServer srv;
};

TEST_F(SynthesisRoutes, BodiesThatDoNotDecode) {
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
    EXPECT_TRUE(ollama.requests().empty());
}

TEST_F(SynthesisRoutes, AnswersArePlainTextWithTheDefaults) {
    // Deep synthesis with a query alone: mode "parallel", an empty context.
    auto a = post("/api/deep_synthesis", R"({"query":"Neden?"})");
    EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
    EXPECT_TRUE(has_header(a, "Content-Type: text/plain; charset=utf-8")) << a;
    EXPECT_NE(body_of(a).find("Mod: parallel\nSoru: Neden?"), std::string::npos) << body_of(a);
    EXPECT_NE(body_of(a).find("Konu: Neden?\nEk Bağlam: \n"), std::string::npos) << body_of(a);
    // A null optional field of deep synthesis counts as absent.
    a = post("/api/deep_synthesis", R"({"query":"Neden?","mode":null,"context":"bağlam"})");
    EXPECT_NE(body_of(a).find("Mod: parallel\n"), std::string::npos);
    EXPECT_NE(body_of(a).find("Ek Bağlam: bağlam"), std::string::npos);

    a = post("/api/parallel_synthesis", R"({"query":"Ne?"})");
    EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
    EXPECT_NE(body_of(a).find("Konu: Ne?\nEk Bağlam: \n"), std::string::npos) << body_of(a);

    a = post("/api/verify_synthesis", R"({"query":"Başkent?","answer":"Paris"})");
    EXPECT_EQ(status_line(a), "HTTP/1.1 200 OK");
    EXPECT_TRUE(has_header(a, "Content-Type: text/plain; charset=utf-8"));
    EXPECT_NE(body_of(a).find("Soru: Başkent?\n\nCevap: Paris"), std::string::npos);
}

TEST_F(SynthesisRoutes, FailuresAndAccess) {
    ollama.on("GET", "/api/tags", FakeAnswer::json(R"({"models":[]})"));
    for (const char* path : {"/api/deep_synthesis", "/api/parallel_synthesis"}) {
        const auto a = post(path, R"({"query":"q"})");
        EXPECT_EQ(status_line(a), "HTTP/1.1 500 Internal Server Error") << path;
        EXPECT_TRUE(has_header(a, "Content-Type: text/plain; charset=utf-8")) << path;
        EXPECT_EQ(body_of(a), "Ollama bulunamadı — `ollama pull gemma3:12b` çalıştırın") << path;
    }
    // Verification never fails: without a model the answer comes back unchanged.
    EXPECT_EQ(body_of(post("/api/verify_synthesis", R"({"query":"q","answer":"Paris"})")), "Paris");

    testing::reset_gate_state();
    for (const char* path : {"/api/deep_synthesis", "/api/parallel_synthesis", "/api/verify_synthesis"})
        EXPECT_EQ(status_line(post(path, R"({"query":"q","answer":"a"})", false)), "HTTP/1.1 403 Forbidden") << path;
}

}  // namespace
}  // namespace zevo::http
