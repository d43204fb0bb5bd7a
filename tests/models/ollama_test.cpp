/*
 * Checks how the list of installed models is read, how a model is picked for each purpose, and how
 * chat answers are cleaned and failures sorted. Most tests feed plain strings and name lists to
 * the functions; the chat exchange talks to a fake server on the local machine. The pickers take a
 * list of names and an optional preference, and estimate sizes from the names alone. Tests that
 * set environment variables clear them again, because those belong to the whole process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/preferences.hpp"
#include "models/ollama.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

using namespace zevo::models;
using Names = std::vector<std::string>;

// The default address applies only when the variable is unset. A variable set to an empty string
// is returned as an empty address, and a trailing slash is kept.
TEST(Ollama, BaseUrlFromEnvironmentUnchanged) {
    unsetenv("OLLAMA_BASE_URL");
    EXPECT_EQ(ollama_base_url(), "http://127.0.0.1:11434");
    setenv("OLLAMA_BASE_URL", "http://h:1/", 1);
    EXPECT_EQ(ollama_base_url(), "http://h:1/");
    setenv("OLLAMA_BASE_URL", "", 1);
    EXPECT_EQ(ollama_base_url(), "");
    unsetenv("OLLAMA_BASE_URL");
}

TEST(Ollama, TagsReplyParsing) {
    EXPECT_EQ(parse_ollama_tags(R"({"models":[{"name":"a","size":1},{"name":"b"}]})"), Names({"a", "b"}));
    EXPECT_FALSE(parse_ollama_tags(R"({"models":[{"model":"a"}]})"));
    EXPECT_FALSE(parse_ollama_tags("{}"));
    EXPECT_FALSE(parse_ollama_tags("<html>502</html>"));
    // One bad entry rejects the whole reply, not just that entry.
    EXPECT_FALSE(parse_ollama_tags(R"({"models":[{"name":"a"},{"name":3}]})"));
}

// A size is a number followed by b or B. Without a usable one the result is 7: "mini" has no
// number, 0 is refused, 1.2.3 is not a number, and "model7" has no b. With two sizes, as in
// "a:3b-q4:8b", the later one counts.
TEST(Ollama, ModelSizeFromName) {
    struct Case { const char* name; float size; };
    for (auto c : {Case{"qwen2.5:7b", 7}, Case{"llama3.1:70b-instruct", 70}, Case{"deepseek-r1:1.5b", 1.5f},
                   Case{"phi3:mini", 7}, Case{"qwen3:0b", 7}, Case{"X:13B", 13}, Case{"v1.2.3b", 7},
                   Case{"a:3b-q4:8b", 8}, Case{"model7", 7}, Case{"2b", 2}})
        EXPECT_FLOAT_EQ(model_size_b(c.name), c.size) << c.name;
}

TEST(Ollama, PickersWithoutPreference) {
    std::optional<std::string> none;
    // The Gemma name wins although it is not first in the list and qwen3 is there too.
    EXPECT_EQ(pick_llm_model_with({"llama3:8b", "gemma2:9b", "qwen3:4b"}, none), "gemma2:9b");
    EXPECT_EQ(pick_llm_model_with({"llama3:8b", "qwen3:4b", "gemma3:1b", "gemma:2b"}, none), "gemma3:1b");
    EXPECT_EQ(pick_llm_model_with({"Gemma3:4b"}, none), "Gemma3:4b");
    EXPECT_EQ(pick_llm_model_with({}, none), std::nullopt);
    // "b" has no size and counts as 7, so the sizes are 7, 7 and 3 and the smallest wins.
    EXPECT_EQ(pick_fast_model_with({"a:7b", "b", "c:3b"}, none), "c:3b");
    // Both count as 7. On a tie the fast picker takes the first name and the quality picker the
    // last, so the order of the list matters.
    EXPECT_EQ(pick_fast_model_with({"a", "b"}, none), "a");
    EXPECT_EQ(pick_fast_model_with({}, none), std::nullopt);
    EXPECT_EQ(pick_quality_model_with({"a", "b"}, none), "b");
    // The DeepSeek-R1 name beats a model ten times its size, and its case does not matter.
    EXPECT_EQ(pick_quality_model_with({"llama3:70b", "DeepSeek-R1:7b"}, none), "DeepSeek-R1:7b");
    EXPECT_EQ(pick_quality_model_with({"a:3b", "b:70b", "c:8b"}, none), "b:70b");
    EXPECT_EQ(pick_code_model({"qwen2.5-Coder:7b"}), "qwen2.5-Coder:7b");
    EXPECT_EQ(pick_code_model({}), std::nullopt);
}

TEST(Ollama, PickersWithPreference) {
    std::optional<std::string> p = "qwen3";
    // An exact match wins over an earlier name that merely starts with the preference.
    EXPECT_EQ(pick_llm_model_with({"qwen3:4b", "qwen3"}, p), "qwen3");
    EXPECT_EQ(pick_llm_model_with({"x", "qwen3:4b"}, p), "qwen3:4b");
    // The preferred model is not in the list. This picker falls back to what is installed, while
    // the fast and quality pickers return the preference as it stands, even for an empty list.
    EXPECT_EQ(pick_llm_model_with({"llama3:8b"}, p), "llama3:8b");
    EXPECT_EQ(pick_fast_model_with({"llama3:8b"}, p), "qwen3");
    EXPECT_EQ(pick_quality_model_with({"llama3:8b"}, p), "qwen3");
    EXPECT_EQ(pick_fast_model_with({}, p), "qwen3");
}

TEST(Ollama, PickersReadPreferredModelFile) {
    zevo::testing::TempHome home;
    // The variable takes precedence over the stored preference, so it must be cleared before the
    // file can be tested.
    unsetenv("ZEVO_LLM_MODEL");
    zevo::core::set_preferred_llm_model("  llama3 ");
    EXPECT_EQ(pick_fast_model({"a:1b", "llama3:8b"}), "llama3:8b");
    setenv("ZEVO_LLM_MODEL", " qwen3:4b ", 1);
    // The variable wins over the stored "llama3". Its spaces are trimmed.
    EXPECT_EQ(pick_quality_model({}), "qwen3:4b");
    unsetenv("ZEVO_LLM_MODEL");
    // Storing only blanks amounts to having no preference.
    zevo::core::set_preferred_llm_model("   ");
    EXPECT_EQ(zevo::core::preferred_llm_model(), std::nullopt);
}

// A block runs from an opening tag to the next closing tag, so a second opening tag inside it is
// just text. An unfinished block is cut to the end, and a lone closing tag stays. Tags are
// case-sensitive, and trimming includes the no-break and the ideographic space.
TEST(Ollama, StripThink) {
    struct Case { const char* in; const char* out; };
    for (auto c : {Case{"<think>plan</think>  Answer ", "Answer"}, Case{"A<think>x</think>B<think>y</think>C", "ABC"},
                   Case{"Answer <think>unfinished", "Answer"}, Case{"a</think>b", "a</think>b"},
                   Case{"<think>a<think>b</think>c", "c"}, Case{"\u00a0 x \u3000", "x"}, Case{"<THINK>x</THINK>", "<THINK>x</THINK>"}})
        EXPECT_EQ(strip_think(c.in), c.out) << c.in;
}

TEST(Ollama, CatalogRows) {
    auto rows = model_catalog();
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[0].id, "qwen3-4b");
    EXPECT_EQ(rows[9].id, "image-gen-none");
    // Rows 0, 4 and 7 carry an Ollama name; for the rest it must be empty.
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(!rows[i].ollama_name.empty(), i == 0 || i == 4 || i == 7) << i;
    auto j = to_json(rows[4]);
    EXPECT_EQ(j.begin().key(), "id");
    EXPECT_EQ(j["ollama_name"], "deepseek-coder-v2:16b");
    EXPECT_NEAR(j["size_gb"].get<double>(), 8.9, 1e-5);
}

// Blank content falls back to the thinking text, and to an empty string if there is none. No value
// at all means the body has no message object, which callers can tell apart from an empty answer.
TEST(Ollama, ChatAnswerText) {
    struct Case { const char* body; std::optional<std::string> text; };
    for (const auto& c : {Case{R"({"message":{"content":"hi","thinking":"t"}})", "hi"},
                          Case{R"({"message":{"content":" \n","thinking":"t"}})", "t"},
                          Case{R"({"message":{"content":" "}})", ""}, Case{R"({"message":{"content":5}})", ""},
                          Case{R"({"error":"no model"})", std::nullopt}, Case{R"({"message":"x"})", std::nullopt},
                          Case{"<html>", std::nullopt}})
        EXPECT_EQ(chat_answer_text(c.body), c.text) << c.body;
}

TEST(Ollama, ChatExchangeFailureKindsAndCancel) {
    zevo::testing::FakeHttpServer server;
    ChatCall call;
    call.base_url = server.url();
    call.model = "m";
    call.messages = {{"user", "hi"}};
    // Each run replaces the answer of the route. The kind starts as Exchange, so a result of Reply
    // must have been set by the call.
    auto run = [&](zevo::testing::FakeAnswer answer) {
        server.on("POST", "/api/chat", answer);
        ChatFailure kind = ChatFailure::Exchange;
        auto r = ollama_chat(call, &kind);
        return std::make_pair(r ? std::optional<std::string>(*r) : std::nullopt, kind);
    };
    // The status counts only when the caller asks for it.
    auto failed = zevo::testing::FakeAnswer::json(R"({"message":{"content":"x"}})", 503);
    EXPECT_EQ(run(failed).first, "x");
    call.check_status = true;
    EXPECT_EQ(run(failed), std::make_pair(std::optional<std::string>(), ChatFailure::Exchange));
    call.check_status = false;
    call.content_required = true;
    // With content required, the thinking text no longer stands in for it, and the failure is
    // about the reply rather than the exchange.
    EXPECT_EQ(run(zevo::testing::FakeAnswer::json(R"({"message":{"thinking":"t"}})")).second, ChatFailure::Reply);
    // The next body is 126 bytes long: 100 letters and 26 bytes of JSON around them.
    call.max_body_bytes = 64;
    EXPECT_EQ(run(zevo::testing::FakeAnswer::json(R"({"message":{"content":")" + std::string(100, 'a') + "\"}}")),
              std::make_pair(std::optional<std::string>(), ChatFailure::Reply));

    // A cancel ends a held answer within about a second.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    call.cancel = cancel;
    zevo::testing::FakeAnswer held = zevo::testing::FakeAnswer::json(R"({"message":{"content":"late"}})");
    // Without the cancel, the answer would be held for 20 seconds.
    held.delay = std::chrono::seconds(20);
    server.on("POST", "/api/chat", held);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    // Starts with the other value, so that Exchange below can only come from the cancelled call.
    ChatFailure kind = ChatFailure::Reply;
    EXPECT_FALSE(ollama_chat(call, &kind));
    // The thread uses locals by reference and must be joined before they go; destroying a joinable
    // thread ends the program.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(kind, ChatFailure::Exchange);
}
