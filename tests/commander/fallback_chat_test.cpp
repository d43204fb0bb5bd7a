/*
 * Checks the chat fallback that talks to an Ollama server: the choice of model, the exact request
 * body, the text given for each failure, the live data added to the system prompt and the
 * extraction of a schedule. Fake HTTP servers play Ollama and the web sources, and OLLAMA_BASE_URL
 * leads the code to them. A call reads the model list from /api/tags and, if it finds a model,
 * posts to /api/chat, so tests register the answers first and then inspect the result or the
 * recorded requests. The preferred model, the last weather city and the time limits outlive a
 * call, so the fixture sets them anew.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commander/fallback_chat.hpp"
#include "core/preferences.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "web/weather.hpp"
#include "web/web_test_support.hpp"
#include "commander_test_support.hpp"

using namespace zevo::commander;
using zevo::testing::FakeAnswer;
using zevo::testing::FakeHttpServer;
using zevo::testing::ScopedEnv;
using nlohmann::json;

namespace {

// Builds the body of a model list: tags({"m"}) gives {"models":[{"name":"m"}]}.
std::string tags(const std::vector<std::string>& names) {
    json models = json::array();
    for (const auto& n : names) models.push_back({{"name", n}});
    return json{{"models", models}}.dump();
}

// The message goes in as given, so a case can leave out "content" or make it a number to test the
// parsing.
std::string chat_reply(const json& message) { return json{{"model", "m"}, {"message", message}, {"done", true}}.dump(); }

// A fake Ollama server, the web sources on another fake, short limits.
class FallbackCalls : public ::testing::Test {
protected:
    void SetUp() override {
        // A preference or city left by an earlier test in this process would change the model
        // chosen or the city used.
        zevo::core::reset_preferred_llm_model_for_tests();
        zevo::web::set_last_weather_city("");
        SynthesisLimits l;
        // Well below the 2,000 ms delay of the "slow" case, so that case runs into the limit
        // without a long wait.
        l.chat = std::chrono::milliseconds(800);
        l.extraction = std::chrono::milliseconds(800);
        set_synthesis_limits(l);
        web.server.on("GET", "/v1/search", FakeAnswer::json(zevo::web::testing::fixture("geocoding_ankara.json")));
        web.server.on("GET", "/v1/forecast", FakeAnswer::json(zevo::web::testing::fixture("forecast.json")));
    }
    void TearDown() override {
        // Hands over default limits, so the 800 ms do not reach tests outside this fixture.
        set_synthesis_limits({});
        zevo::web::set_last_weather_city("");
    }
    // Leaves out the /api/tags requests, so index 0 is the first chat and not the model lookup
    // before it.
    std::vector<zevo::testing::FakeRequest> chats() const {
        std::vector<zevo::testing::FakeRequest> out;
        for (const auto& r : ollama.requests())
            if (r.path == "/api/chat") out.push_back(r);
        return out;
    }
    // Reads the first chat recorded since the last clear_requests(). A test making several calls
    // must clear in between, or it sees the old prompt again; with no chat recorded, at(0) throws
    // and the test fails.
    std::string system_sent() const { return json::parse(chats().at(0).body)["messages"][0]["content"]; }

    zevo::testing::TempHome home;
    FakeHttpServer ollama;
    // Must stay below `ollama`, whose url() it uses: members are built in the order of
    // declaration. They are destroyed in reverse, so the variable's scope ends before the server
    // does.
    ScopedEnv base{"OLLAMA_BASE_URL", ollama.url()};
    zevo::web::testing::FakeSources web;
};

}  // namespace

// A preferred model wins even for a code question, and is matched without regard to case but
// returned in the server's spelling. Without one, a code question takes the coder model; other
// questions take a gemma or 2507 model ahead of deepseek, and deepseek ahead of phi3. The list of
// names in a case must not be empty, because its first name labels a failure.
TEST(FallbackModelChoice, RulesInOrder) {
    struct Case {
        std::vector<std::string> names;
        bool code;
        std::optional<std::string> preferred;
        const char* expected;
    };
    const std::vector<std::string> three = {"llama3:8b", "qwen2.5-coder:7b", "gemma3:12b"};
    for (const auto& c : std::vector<Case>{
             {three, true, std::nullopt, "qwen2.5-coder:7b"},
             {three, false, std::nullopt, "gemma3:12b"},
             {three, true, "llama3:8b", "llama3:8b"},
             {three, false, "llama3:8b", "llama3:8b"},
             {{"gemma3:12b"}, false, "Gemma3:12B", "gemma3:12b"},
             {{"phi3:mini"}, true, std::nullopt, "phi3:mini"},
             {{"deepseek-r1:8b", "Gemma2:2b"}, false, std::nullopt, "Gemma2:2b"},
             {{"deepseek-r1:8b", "qwen3:30b-a3b-instruct-2507", "gemma3:1b"}, false, std::nullopt,
              "qwen3:30b-a3b-instruct-2507"},
             {{"phi3", "deepseek-r1:8b"}, false, std::nullopt, "deepseek-r1:8b"},
             {{"phi3", "deepseek-coder"}, false, std::nullopt, "deepseek-coder"},
         })
        EXPECT_EQ(choose_fallback_model(c.names, c.code, c.preferred), c.expected) << c.names.front();
}

// Only the known labels change; figures, the city and the weekly heading pass through. In Turkish,
// km/s means kilometres per hour (saat), so 9.5 stays 9.5 and only the unit's name is rewritten.
TEST(FallbackWeather, LabelsRewritten) {
    EXPECT_EQ(rewrite_weather_labels("[CANLI HAVA DURUMU] LONDON için anlık sıcaklık: 12.0°C, Rüzgar hızı: 9.5 km/s. "),
              "[NOW] LONDON temp: 12.0°C, wind: 9.5 km/h. ");
    EXPECT_EQ(rewrite_weather_labels(
                  "[YARIN HAVA DURUMU] Yarınki sıcaklık aralığı: en yüksek 15.2°C, en düşük 8.1°C. [HAFTALIK TAHMİN]"),
              "[TOMORROW] temp range: max 15.2°C, min 8.1°C. [HAFTALIK TAHMİN]");
}

TEST_F(FallbackCalls, ServerStatesGiveTheirTexts) {
    const std::string no_model =
        "Ollama'da yüklü model bulunamadı. `ollama pull gemma3:12b` komutuyla model yükleyin.";
    struct Case {
        const char* name;
        FakeAnswer tags;
        FakeAnswer chat;
        std::optional<std::string> answer;  // else the error's leading text
        std::string error_prefix;
    };
    const auto one = FakeAnswer::json(tags({"gemma3:12b"}));
    // The connection drops after 10 bytes of the body. This must be reported as a failed chat
    // call, not as an answer that could not be parsed.
    FakeAnswer cut = FakeAnswer::json(chat_reply({{"role", "assistant"}, {"content", "Merhaba dünya"}}));
    cut.drop_after_body_bytes = 10;
    FakeAnswer slow = FakeAnswer::json(chat_reply({{"content", "late"}}));
    slow.delay = std::chrono::milliseconds(2000);
    // The content alone is 8,388,618 bytes, 10 more than 8 MiB. Unlike the cut answer, this one is
    // expected to end in the parse error.
    FakeAnswer huge = FakeAnswer::json(chat_reply({{"content", std::string((8u << 20) + 10, 'a')}}));
    // "thinking" stands in only when "content" is present but blank; when "content" is missing,
    // the answer is an error even if "thinking" has text. The HTTP status does not change the
    // message: an error object gives the same text with 500 as with 200. Cases that fail at the
    // model list leave the chat answer at its default.
    const std::vector<Case> cases = {
        {"answer", one, FakeAnswer::json(chat_reply({{"content", "<think>x</think>Merhaba"}})), "Merhaba", ""},
        {"thinking", one, FakeAnswer::json(chat_reply({{"content", "  \n"}, {"thinking", "Merhaba"}})), "Merhaba", ""},
        {"both empty", one, FakeAnswer::json(chat_reply({{"content", ""}})), "", ""},
        {"no content", one, FakeAnswer::json(chat_reply({{"thinking", "x"}})), std::nullopt,
         "Ollama chat yanıtı ayrıştırma hatası: "},
        {"error answer", one, FakeAnswer::json(R"({"error":"model 'x' not found"})", 500), std::nullopt,
         "Ollama chat yanıtı ayrıştırma hatası: "},
        {"error with 200", one, FakeAnswer::json(R"({"error":"x"})"), std::nullopt,
         "Ollama chat yanıtı ayrıştırma hatası: "},
        {"html 404", one, FakeAnswer::text("<html>404</html>", 404, "text/html"), std::nullopt,
         "Ollama chat yanıtı ayrıştırma hatası: "},
        {"over cap", one, huge, std::nullopt, "Ollama chat yanıtı ayrıştırma hatası: "},
        {"cut short", one, cut, std::nullopt, "Ollama chat hatası: "},
        {"slow", one, slow, std::nullopt, "Ollama chat hatası: "},
        {"empty list", FakeAnswer::json(R"({"models":[]})"), {}, std::nullopt, no_model},
        {"missing models", FakeAnswer::json(R"({"x":[]})"), {}, std::nullopt, "Ollama yanıt ayrıştırma hatası: "},
        {"tags 404", FakeAnswer::text("<html>", 404, "text/html"), {}, std::nullopt,
         "Ollama yanıt ayrıştırma hatası: "},
    };
    for (const auto& c : cases) {
        FakeHttpServer server;
        server.on("GET", "/api/tags", c.tags);
        server.on("POST", "/api/chat", c.chat);
        ScopedEnv url("OLLAMA_BASE_URL", server.url());
        auto r = fallback_ollama_chat("SYS", "selam", false, std::nullopt);
        // Tests whether an answer is expected, not whether it has text: "both empty" wants a
        // success that holds an empty string.
        if (c.answer) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(*r, *c.answer) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            // rfind with position 0 matches only at the start. The rest of the message is left
            // open and printed on failure.
            EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error();
        }
    }
    // The loop's own servers and URL settings have ended with their scopes, so the variable points
    // to the fixture's server again. Stopping that server gives the case of a refused connection.
    ollama.stop();
    auto refused = fallback_ollama_chat("SYS", "selam", false, std::nullopt);
    EXPECT_EQ(refused.error().rfind("Ollama bağlantı hatası: ", 0), 0u) << refused.error();
}

TEST_F(FallbackCalls, RequestBodySentWhole) {
    ollama.on("GET", "/api/tags", FakeAnswer::json(tags({"llama3:8b", "gemma3:12b"})));
    ollama.on("POST", "/api/chat", FakeAnswer::json(chat_reply({{"content", "ok"}})));
    ASSERT_TRUE(fallback_ollama_chat("SYS", "selam \"dünya\"", false, std::nullopt));
    const auto sent = chats().at(0);
    // An exact comparison works because nlohmann::json writes object keys in alphabetical order.
    // It also covers the escaped quotes in the question and the choice of gemma3 over the llama3
    // listed before it.
    EXPECT_EQ(sent.body,
              R"({"messages":[{"content":"SYS","role":"system"},{"content":"selam \"dünya\"","role":"user"}],)"
              R"("model":"gemma3:12b","options":{"num_ctx":8192,"num_predict":1024,"temperature":0.7,"top_p":0.9},)"
              R"("stream":false})");
    EXPECT_EQ(sent.header("user-agent"), std::nullopt);
}

TEST_F(FallbackCalls, LiveBlocks) {
    ollama.on("GET", "/api/tags", FakeAnswer::json(tags({"gemma3:12b"})));
    ollama.on("POST", "/api/chat", FakeAnswer::json(chat_reply({{"content", "ok"}})));
    // A weather question without a city: the remembered one, else Istanbul.
    ASSERT_TRUE(fallback_ollama_chat("SYS", "hava nasıl", false, std::string()));
    // The city fallen back on is also stored, so a later question without a city would find it.
    EXPECT_EQ(zevo::web::last_weather_city(), "Istanbul");
    const std::string weather = system_sent();
    // The block must follow the caller's own prompt, which stays at the very start.
    EXPECT_EQ(weather.rfind("SYS\n\n--- LIVE WEATHER DATA for Istanbul (REAL — use these numbers, NEVER invent) ---\n", 0),
              0u)
        << weather;
    EXPECT_NE(weather.find("[NOW]"), std::string::npos);
    // A weather question with web words gets only the weather block.
    ollama.clear_requests();
    // The web requests of the first question are dropped as well, so the loop below judges only
    // the second.
    web.server.clear_requests();
    ASSERT_TRUE(fallback_ollama_chat("SYS", "izmir hava durumu, son dakika haber", false, std::string("Izmir")));
    EXPECT_EQ(zevo::web::last_weather_city(), "Izmir");
    EXPECT_EQ(system_sent().find("LIVE WEB SEARCH"), std::string::npos);
    // Looks at the requests made and not just at the prompt: the search must not run at all,
    // rather than run and be left out.
    for (const auto& r : web.server.requests()) EXPECT_NE(r.path, "/w/api.php");
    // A web word: the report, cut to 1,500 characters.
    const std::string title = zevo::commander::testing::repeat("ş", 3000);
    web.server.on("GET", "/w/api.php", FakeAnswer::json(json{{"query", {{"search", json::array({{{"title", title}, {"snippet", "s"}}})}}}}.dump()));
    web.server.on("GET", "/rss/search", FakeAnswer::text("<rss/>", 200, "application/rss+xml"));
    ollama.clear_requests();
    ASSERT_TRUE(fallback_ollama_chat("SYS", "google'da dolar kaç para", false, std::nullopt));
    const std::string head = "SYS\n\n--- LIVE WEB SEARCH RESULTS (REAL — base your answer on these, do not invent) ---\n";
    const std::string tail = "\nSummarize the answer for the user in THE USER'S LANGUAGE only, short and accurate.\n";
    const std::string sys = system_sent();
    ASSERT_EQ(sys.rfind(head, 0), 0u) << sys.substr(0, 300);
    // Keeps the subtraction below from wrapping around, as the sizes are unsigned, and makes sure
    // there is a block between head and tail.
    ASSERT_GT(sys.size(), head.size() + tail.size());
    const std::string block = sys.substr(head.size(), sys.size() - head.size() - tail.size());
    std::size_t chars = 0;
    // Counts characters by skipping UTF-8 continuation bytes, which have the form 10xxxxxx. "ş" is
    // C5 9F: C5 counts, 9F does not, so it adds one.
    for (unsigned char ch : block) chars += (ch & 0xC0) != 0x80;
    EXPECT_EQ(chars, 1500u);
}

TEST_F(FallbackCalls, ScheduleExtraction) {
    struct Case {
        const char* name;
        FakeAnswer tags;
        FakeAnswer chat;
        std::optional<std::string> model;   // the model asked, when a chat is made
        std::optional<std::string> result;
    };
    // The code fence, the think tag and the trailing space are there to show that the reply is
    // returned unchanged; making JSON of it is left to the caller.
    const std::string raw = "```json\n{\"type\": \"email\"}\n``` <think>x</think> ";
    const auto ok = FakeAnswer::json(chat_reply({{"content", raw}}));
    // A name with 2507 is taken wherever it stands in the list; otherwise only the first entry
    // counts. So {"x":1} followed by "a-2507" works, while {"x":1} followed by "b" gives no model
    // and no chat. Failures come back as nullopt, without an error text.
    const std::vector<Case> cases = {
        {"2507 wins", FakeAnswer::json(tags({"gemma3:12b", "qwen3:30b-a3b-instruct-2507"})), ok,
         "qwen3:30b-a3b-instruct-2507", raw},
        {"first name", FakeAnswer::json(tags({"gemma3:12b"})), ok, "gemma3:12b", raw},
        {"first without name", FakeAnswer::json(R"({"models":[{"x":1},{"name":"a-2507"}]})"), ok, "a-2507", raw},
        {"no usable name", FakeAnswer::json(R"({"models":[{"x":1},{"name":"b"}]})"), ok, std::nullopt, std::nullopt},
        {"empty list", FakeAnswer::json(R"({"models":[]})"), ok, std::nullopt, std::nullopt},
        {"content not text", FakeAnswer::json(tags({"m"})), FakeAnswer::json(chat_reply({{"content", 3}})), "m",
         std::nullopt},
        {"error answer", FakeAnswer::json(tags({"m"})), FakeAnswer::json(R"({"error":"x"})", 500), "m", std::nullopt},
    };
    for (const auto& c : cases) {
        FakeHttpServer server;
        server.on("GET", "/api/tags", c.tags);
        server.on("POST", "/api/chat", c.chat);
        ScopedEnv url("OLLAMA_BASE_URL", server.url());
        EXPECT_EQ(extract_schedule_json("PROMPT"), c.result) << c.name;
        std::vector<std::string> bodies;
        for (const auto& r : server.requests())
            if (r.path == "/api/chat") bodies.push_back(r.body);
        // No expected model means the function must give up after the model list, before any chat
        // is sent.
        if (!c.model) {
            EXPECT_TRUE(bodies.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(bodies.size(), 1u) << c.name;
        // The prompt goes out as a single user message with no system message, and with a lower
        // token limit and temperature than the chat request: 300 against 1024, and 0.1 against
        // 0.7.
        EXPECT_EQ(bodies[0], R"({"messages":[{"content":"PROMPT","role":"user"}],"model":")" + *c.model +
                                 R"(","options":{"num_predict":300,"temperature":0.1},"stream":false})")
            << c.name;
    }
}
