// Model routes over real HTTP on 127.0.0.1 with a temporary HOME and a fake Ollama.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/preferences.hpp"
#include "http_test_support.hpp"
#include "models/orchestra.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

namespace zevo::http {
namespace {

using nlohmann::json;
using testing::body_of;
using testing::status_line;

// Drives the chat model, catalog, install and upgrade routes through a real server whose model
// list comes from a fake Ollama. The fixture's members are built before SetUp runs, so the server
// already exists when OLLAMA_BASE_URL is pointed at the fake, and the tests rely on the address
// being read later than that. The preferred model, the gate state and the environment belong to
// the whole process, so they are reset both before and after a test. Members are destroyed in
// reverse order: the server goes first, then the fake, and the temporary HOME last.
class ModelRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        core::reset_preferred_llm_model_for_tests();
        // A value left in the environment of whoever runs the tests would show up as an override,
        // so it is cleared here too.
        unsetenv("ZEVO_LLM_MODEL");
        setenv("OLLAMA_BASE_URL", ollama.url().c_str(), 1);
        // The order of the names matters: "gemma" is contained in both gemma3:12b and gemma:2b,
        // and the first one listed is expected to win.
        ollama.on("GET", "/api/tags",
                  zevo::testing::FakeAnswer::json(
                      R"({"models":[{"name":"gemma3:12b"},{"name":"gemma:2b"},{"name":"qwen3:4b"}]})"));
    }
    void TearDown() override {
        unsetenv("OLLAMA_BASE_URL");
        unsetenv("ZEVO_LLM_MODEL");
        core::reset_preferred_llm_model_for_tests();
        testing::reset_gate_state();
    }
    std::string call(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& headers = "") {
        return testing::call(srv.port(), method, path, body, headers);
    }
    static std::string as_admin() { return testing::as_admin(); }
    zevo::testing::TempHome home;
    zevo::testing::FakeHttpServer ollama;
    testing::TestServer srv;
};

TEST_F(ModelRoutes, ChooseTheChatModel) {
    struct Case {
        std::string name;
        std::string status;
        std::string answer;
    };
    // The rows run in order against one process-wide preference. The blank name comes last because
    // it clears the choice made by the rows before it, which the check after the loop depends on.
    const Case cases[] = {
        {"gemma", "200", R"({"status":"Aktif model ayarlandı: gemma3:12b"})"},  // first containing, Ollama's order
        {"gemma:2b", "200", R"({"status":"Aktif model ayarlandı: gemma:2b"})"},  // exact beats containing
        {" qwen3:4b ", "200", R"({"status":"Aktif model ayarlandı: qwen3:4b"})"},
        {"llama", "400", R"({"error":"'llama' Ollama'da bulunamadı. Mevcut: gemma3:12b, gemma:2b, qwen3:4b"})"},
        {"  ", "200", R"({"status":"Otomatik model seçimine dönüldü."})"},
    };
    for (const auto& c : cases) {
        const std::string a = call("POST", "/api/llm/model", json{{"name", c.name}}.dump());
        // "HTTP/1.1 " is nine characters long, so the three digits of the status code start at
        // index 9.
        EXPECT_EQ(status_line(a).substr(9, 3), c.status) << c.name;
        EXPECT_EQ(body_of(a), c.answer) << c.name;
    }
    // The blank name left no preference behind, and the refused "llama" did not set one either.
    EXPECT_EQ(core::preferred_llm_model(), std::nullopt);
    const std::string bad = call("POST", "/api/llm/model", "{}");
    EXPECT_EQ(status_line(bad), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body_of(bad), R"({"error":"Invalid JSON: missing field `name` at line 1 column 2"})");
}

TEST_F(ModelRoutes, OllamaDown) {
    // The address stays set but nothing answers there any more. The routes must treat this as an
    // empty model list, not as a failure of their own.
    ollama.stop();
    EXPECT_EQ(body_of(call("POST", "/api/llm/model", R"({"name":"x"})")),
              R"j({"error":"'x' Ollama'da bulunamadı. Mevcut: (yok)"})j");
    EXPECT_EQ(body_of(call("GET", "/api/llm/models")), "[]");
    for (const auto& row : json::parse(body_of(call("GET", "/api/models/catalog")))) EXPECT_FALSE(row["installed"]);
}

TEST_F(ModelRoutes, ReportTheChatModel) {
    // The spaces are deliberate: env_override must report the variable exactly as it was set,
    // while a name posted to the route is trimmed.
    setenv("ZEVO_LLM_MODEL", " qwen3:4b ", 1);
    // Stands in for a finished chat turn, so last_path and last_model have something to report
    // without running a model.
    models::set_last_orchestra("general", "brain");
    const json j = json::parse(body_of(call("GET", "/api/llm/model")));
    EXPECT_EQ(j["env_override"], " qwen3:4b ");
    EXPECT_EQ(j["available"], json({"gemma3:12b", "gemma:2b", "qwen3:4b"}));
    EXPECT_EQ(j["last_path"], "general");
    EXPECT_EQ(j["last_model"], "brain");
    EXPECT_EQ(body_of(call("GET", "/api/llm/models")), R"(["gemma3:12b","gemma:2b","qwen3:4b"])");
}

TEST_F(ModelRoutes, CatalogAndInstall) {
    const json rows = json::parse(body_of(call("GET", "/api/models/catalog")));
    ASSERT_EQ(rows.size(), 10u);
    for (const auto& row : rows) {
        // The && also guards the lookup: row is const, and operator[] on a const json object must
        // not be given a missing key, so ollama_name is read only for rows of the ollama engine.
        const bool expect = row["engine"] == "ollama" && (row["ollama_name"] == "qwen3:4b" || row["ollama_name"] == "gemma3:12b");
        EXPECT_EQ(row["installed"].get<bool>(), expect) << row["id"];
    }
    // Searches the raw text because the spelling of the number is what counts: 8.899999618530273
    // is the float 8.9 widened to double.
    EXPECT_NE(body_of(call("GET", "/api/models/catalog")).find("\"size_gb\":8.899999618530273"), std::string::npos);

    // Installing is for the admin; a row without an Ollama model is refused.
    EXPECT_EQ(status_line(call("POST", "/api/models/install", R"({"id":"qwen3-4b"})")), "HTTP/1.1 403 Forbidden");
    const std::string admin = as_admin();
    const std::string missing = call("POST", "/api/models/install", R"({"id":"nope"})", admin);
    EXPECT_EQ(status_line(missing), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(body_of(missing), R"({"error":"bilinmeyen model: nope"})");
    // A known row that needs an external engine is not an error like the unknown id: the reply is
    // an object with started false and a status that gives the reason.
    const json external = json::parse(body_of(call("POST", "/api/models/install", R"({"id":"deepseek-v3"})", admin)));
    EXPECT_FALSE(external["started"]);
    EXPECT_NE(external["status"].get<std::string>().find("harici motor gerektirir"), std::string::npos);
    EXPECT_EQ(status_line(call("POST", "/api/models/install", "nope", admin)), "HTTP/1.1 400 Bad Request");
}

TEST_F(ModelRoutes, LocalModelRoutes) {
    const json version = json::parse(body_of(call("GET", "/api/model/version")));
    EXPECT_EQ(version["latest_version"], "qwen2.5-1.5b-v1.0");
    EXPECT_FALSE(version["upgrade_available"]);
    // The version route above answers without a session, while the list of quantizations needs the
    // admin headers.
    EXPECT_EQ(status_line(call("GET", "/api/model/quantizations")), "HTTP/1.1 403 Forbidden");
    const json quants = json::parse(body_of(call("GET", "/api/model/quantizations", "", as_admin())));
    ASSERT_EQ(quants.size(), 4u);
    EXPECT_EQ(quants[1]["id"], "Q4_K_M");
    EXPECT_FALSE(quants[1]["downloaded"]);
    EXPECT_EQ(quants[0].size(), 6u);
}

// A second upgrade of the same file while one runs would overwrite the kept
// copy with a half-fetched file: it is refused until the first has ended.
TEST_F(ModelRoutes, OneUpgradeAtATimePerModel) {
    zevo::testing::FakeHttpServer hub;
    // The delay of 800 ms holds the first upgrade open long enough for the second request to meet
    // it, and the 404 then makes it fail, so nothing real is downloaded.
    hub.on("GET", "/Qwen/Qwen2.5-1.5B-Instruct/resolve/main/tokenizer.json",
           zevo::testing::FakeAnswer{.status = 404, .delay = std::chrono::milliseconds(800)});
    setenv("ZEVO_MODEL_HUB_URL", hub.url().c_str(), 1);
    const std::string admin = as_admin();
    auto upgrade = [&](const char* quant) {
        return call("POST", "/api/model/upgrade", json{{"quantization", quant}}.dump(), admin);
    };
    EXPECT_EQ(body_of(upgrade("Q8_0")), R"({"status":"upgrade_started"})");
    const std::string second = upgrade("Q8_0");
    EXPECT_EQ(status_line(second), "HTTP/1.1 409 Conflict");
    EXPECT_EQ(json::parse(body_of(second))["status"], "upgrade_running");
    // Once the first has failed and ended, the same model can be upgraded again.
    std::string again;
    // Polls for up to 100 rounds of 100 ms, about ten seconds. Requests get the refusal until the
    // first run has ended, and the one that gets a 200 starts a new run and ends the loop.
    for (int i = 0; i < 100 && status_line(again) != "HTTP/1.1 200 OK"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        again = upgrade("Q8_0");
    }
    EXPECT_EQ(body_of(again), R"({"status":"upgrade_started"})");
    // The run started by the last request meets the same 800 ms answer, so 1500 ms covers it while
    // the hub, a local of this test, is still up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the last run ends before HOME goes
    unsetenv("ZEVO_MODEL_HUB_URL");
}

}  // namespace
}  // namespace zevo::http
