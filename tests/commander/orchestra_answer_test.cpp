/*
 * Runs orchestrate_answer against a scripted engine and a fake model server, then checks the
 * prompts sent, their order and the recorded label and model. A light task is one call; a heavy
 * one goes through planner, executor and critic, with the plan feeding the executor and the draft
 * feeding the critic. The server's /api/tags list decides which model names are available, while
 * the generated text comes from FakeEngine, which picks a reply by a phrase found in the prompt.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commander/fake_engine.hpp"
#include "commander/orchestra_answer.hpp"
#include "models/orchestra.hpp"
#include "models/zevo_engine.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

using namespace zevo::commander;
using zevo::commander::testing::FakeEngine;
using zevo::testing::FakeAnswer;
using zevo::testing::FakeHttpServer;
using zevo::testing::ScopedEnv;

namespace {

// These phrases occur word for word in the planner and critic prompts and route the scripted
// replies. Rewording either prompt means changing its key too.
const std::string kPlanKey = "çözüm planına böl";
const std::string kCriticKey = "cevabı gözden geçir";
// Three question marks are enough for the heavy route, whatever models are installed.
const std::string kHeavy = "Nedir? Nasıl? Neden?";

// Starting from an explicit array keeps an empty list as [] where a default json value would print
// null.
std::string tags(const std::vector<std::string>& names) {
    nlohmann::json models = nlohmann::json::array();
    for (const auto& n : names) models.push_back({{"name", n}});
    return nlohmann::json{{"models", models}}.dump();
}

struct Orchestra : ::testing::Test {
    FakeEngine engine;
    FakeHttpServer ollama;
    // Declared after the server because its initializer needs the server's address; members are
    // built in declaration order.
    ScopedEnv base{"OLLAMA_BASE_URL", ollama.url()};
    void installed(const std::vector<std::string>& names) { ollama.on("GET", "/api/tags", FakeAnswer::json(tags(names))); }
};

}  // namespace

TEST_F(Orchestra, NoModelListedMakesNoCall) {
    for (auto answer : {FakeAnswer::json(R"({"models":[]})"), FakeAnswer::text("<html>", 404),
                        FakeAnswer::json(R"({"error":"x"})", 500)}) {
        FakeHttpServer server;
        server.on("GET", "/api/tags", answer);
        ScopedEnv url("OLLAMA_BASE_URL", server.url());
        // A reply is ready on purpose: the empty prompt log at the end then proves that no call
        // was attempted.
        engine.answers({{"", "hi"}});
        auto r = orchestrate_answer("merhaba", "");
        EXPECT_EQ(r.error(), "Ollama modeli bulunamadı");
    }
    EXPECT_TRUE(engine.prompts().empty());
}

// The bigger model is listed first, yet the light task records gemma3:1b, so list order does not
// decide. The think block and the blank after it are removed from the reply.
TEST_F(Orchestra, LightTaskIsOneCallWithLiveTextFirst) {
    installed({"qwen3:14b", "gemma3:1b"});
    engine.answers({{"", "<think>x</think> Merhaba!"}});
    auto r = orchestrate_answer("merhaba", "[CANLI] hava güzel");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Merhaba!");
    EXPECT_EQ(engine.prompts(), std::vector<std::string>{"[CANLI] hava güzel\n\nmerhaba"});
    EXPECT_EQ(zevo::models::last_orchestra(), std::make_pair(std::string("hafif"), std::string("gemma3:1b")));
}

TEST_F(Orchestra, HeavyTaskRunsPlannerExecutorCriticInOrder) {
    installed({"gemma3:1b", "qwen3:14b"});
    engine.answers({{kPlanKey, "1. a\n2. b"}, {kCriticKey, "final"}, {"", "draft"}});
    auto r = orchestrate_answer(kHeavy, "live");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "final");
    const auto p = engine.prompts();
    ASSERT_EQ(p.size(), 3u);
    // The planner sees the bare task. Live text is put in front of the executor and critic prompts
    // only.
    EXPECT_EQ(p[0], "Aşağıdaki görevi 2-4 kısa adımlık bir çözüm planına böl. SADECE numaralı adımları yaz, başka "
                    "açıklama yazma.\nGörev: " + kHeavy);
    EXPECT_EQ(p[1], "live\n\nAşağıdaki planı izleyerek görevi eksiksiz, doğru ve net biçimde çöz/cevapla.\n[PLAN]\n"
                    "1. a\n2. b\n\n[GÖREV]\n" + kHeavy);
    EXPECT_EQ(p[2], "live\n\nAşağıdaki cevabı gözden geçir. Açık hata, eksik veya belirsizlik varsa düzelt; yoksa "
                    "olduğu gibi bırak. SADECE nihai cevabı yaz — 'şu düzeltildi' gibi meta-yorum yazma.\n[SORU]\n" +
                        kHeavy + "\n\n[CEVAP]\ndraft");
    EXPECT_EQ(zevo::models::last_orchestra(), std::make_pair(std::string("ağır"), std::string("qwen3:14b")));
}

TEST_F(Orchestra, CodeLabelFollowsTheExecutorModel) {
    struct Case {
        std::vector<std::string> names;
        const char* label;
        const char* model;
    };
    // A coder model displaces the larger general one for a code task. The third row shows that
    // "coder" in the name is not enough for the "·kod" label.
    for (const auto& c : {Case{{"gemma3:1b", "qwen3:14b", "qwen2.5-coder:7b"}, "ağır·kod", "qwen2.5-coder:7b"},
                          Case{{"gemma3:1b", "qwen3:14b"}, "ağır", "qwen3:14b"},
                          Case{{"gemma3:1b", "deepseek-coder:6.7b"}, "ağır", "deepseek-coder:6.7b"}}) {
        installed(c.names);
        engine.answers({{"", "ok"}});
        ASSERT_TRUE(orchestrate_answer("Write PYTHON code", ""));
        EXPECT_EQ(zevo::models::last_orchestra(), std::make_pair(std::string(c.label), std::string(c.model)))
            << c.names.back();
    }
}

// The prompt log runs on across answers() calls. Each heavy run adds three prompts, so the
// executor's are at index 1 in the first run and index 4 in the second.
TEST_F(Orchestra, PlannerAndCriticFailuresAndBlanks) {
    installed({"gemma3:1b"});
    // A blank plan: the executor gets the task itself.
    engine.answers({{kPlanKey, "<think>plan</think>  "}, {kCriticKey, "final"}, {"", "draft"}});
    ASSERT_TRUE(orchestrate_answer(kHeavy, ""));
    EXPECT_EQ(engine.prompts().at(1), kHeavy);
    // A failed planner likewise; a failed critic keeps the executor's answer.
    engine.answers({{kPlanKey, std::nullopt}, {kCriticKey, std::nullopt}, {"", "draft"}});
    auto kept = orchestrate_answer(kHeavy, "");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, "draft");
    EXPECT_EQ(engine.prompts().at(4), kHeavy);
    // A critic answering nothing empties the answer.
    engine.answers({{kCriticKey, "<think>hmm</think>"}, {"", "draft"}});
    // With no planner entry, the planner prompt falls to the empty key, and "draft" serves as the
    // plan as well as the executor's answer.
    auto blank = orchestrate_answer(kHeavy, "");
    ASSERT_TRUE(blank);
    EXPECT_EQ(*blank, "");
    // A failed executor is the orchestra's error.
    engine.answers({{kPlanKey, "1. a"}, {kCriticKey, "final"}});
    // Without an empty key nothing matches the executor's prompt, so that stage fails and the
    // critic's reply is never used.
    EXPECT_EQ(orchestrate_answer(kHeavy, "").error(), zevo::models::NO_MODEL_NOTICE);
}
