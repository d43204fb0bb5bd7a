// The commander routes through the real server: plain-text answers, body
// errors, the admin gate, and what an end user may run through /api/search.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "commander/fake_engine.hpp"
#include "commander/intent.hpp"
#include "commander/seams.hpp"
#include "commands/commander_cmd.hpp"
#include "http_test_support.hpp"
#include "memory/envelope.hpp"
#include "memory/sqlite_db.hpp"
#include "memory/stores.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace zevo::http {
namespace {

namespace fs = std::filesystem;
using commander::Intent;
using commander::IntentResult;
using zevo::testing::FakeAnswer;
using zevo::testing::FakeHttpServer;
using zevo::testing::ScopedEnv;

// Prefix that a successful /api/commander answer carries before the model's text.
const std::string kHead = "[ZEVO-KAVU AUTONOMOUS SYSTEM REPORT]:\n";
// Checked on failures as well as successes: once a command has been classified the answer is plain
// text, while body errors are JSON.
const std::string kText = "Content-Type: text/plain; charset=utf-8";

// Goes through the JSON library so that quotes, line breaks and Turkish letters in a prompt cannot
// break the body.
std::string prompt_body(const std::string& prompt) { return nlohmann::json{{"prompt", prompt}}.dump(); }

// Runs the real server with a fake engine in place of the models. Tests choose the intent either
// through a fake classifier function or a fake model server, then judge a request by three traces:
// its answer, the lines in logged and the rows in the privacy table.
struct CommanderRoutes : ::testing::Test {
    commander::testing::FakeEngine engine;
    testing::TestServer server;
    std::vector<std::string> logged;
    // The engine member already exists here and supplies the home, so the memory databases are
    // created under it. The privacy table must exist before the first request, because
    // privacy_rows() reads it.
    void SetUp() override {
        testing::reset_gate_state();
        ASSERT_TRUE(memory::init_local_memory());
        ASSERT_TRUE(memory::init_shared_memory());
        app::create_privacy_table();
        commander::AutomationOps a;
        // The execution log is the single automation operation supplied. It records into logged,
        // so a test can count what was run; an intent that needs another operation is answered
        // with kNoAutomation.
        a.append_kavu_execution_log = [this](const std::string& action, const std::string& path) {
            logged.push_back(action + " | " + path);
        };
        commander::install_automation_ops(a);
    }
    // The installed log function holds a pointer to this fixture and test classifiers may refer to
    // local variables, so both are removed before those objects are gone.
    void TearDown() override {
        commands::set_commander_classifier({});
        commander::install_automation_ops({});
        testing::reset_gate_state();
    }
    // Sends no session unless asked, so the default caller here is an end user.
    std::string post(const std::string& path, const std::string& body, bool admin = false) {
        return testing::call(server.port(), "POST", path, body, admin ? testing::as_admin() : "");
    }
    // Reads the database file directly instead of asking the server, and counts by stepping
    // through the rows. It also checks that each stored user_key starts with "enc:v", so a prompt
    // kept as plain text fails whichever test calls this.
    std::size_t privacy_rows() const {
        auto db = memory::Db::open(engine.home() / ".zevo" / "memory" / "memory.db");
        memory::Stmt stmt(*db, "SELECT user_key FROM personal_privacy_synapse");
        std::size_t n = 0;
        while (stmt.ok() && stmt.step() == SQLITE_ROW) {
            EXPECT_EQ(stmt.text(0).value().rfind("enc:v", 0), 0u);
            ++n;
        }
        return n;
    }
    void classify_as(IntentResult r) {
        // The result is captured by value, since the classifier is called later from a request.
        // The prompt itself is ignored: the test decides the intent.
        commands::set_commander_classifier([r](std::string_view) { return r; });
    }
};

TEST_F(CommanderRoutes, AnUndecidedRequestIsClassifiedByTheModelAndAnsweredByTheOrchestra) {
    FakeHttpServer classifier;
    classifier.on("GET", "/api/tags", FakeAnswer::json(R"({"models":[{"name":"gemma3:4b"}]})"));
    // The model's reply is JSON inside a JSON string, so the intent has to be decoded twice: first
    // the chat message, then its content.
    classifier.on("POST", "/api/chat",
                  FakeAnswer::json(R"({"message":{"role":"assistant","content":"{\"intent\":\"GeneralQuery\"}"},"done":true})"));
    FakeHttpServer ollama;
    ollama.on("GET", "/api/tags", FakeAnswer::json(R"({"models":[{"name":"gemma3:1b"}]})"));
    // Separate addresses for the classifying model and the general one make it visible which
    // server gets the classification.
    ScopedEnv intent_url("ZEVO_INTENT_OLLAMA_URL", classifier.url());
    ScopedEnv ollama_url("OLLAMA_BASE_URL", ollama.url());
    // Model state outlives a request. It is cleared here so that the new address is used, and
    // again after the call so that later tests do not rely on a server that no longer exists.
    commander::reset_intent_model_state();
    // The answer includes a thinking section, which must be gone from the body checked below.
    engine.answers({{"", "<think>düşünüyorum</think>Evren yaklaşık 13,8 milyar yaşında."}});

    const auto answer = post("/api/commander", prompt_body("Evrenin yaşından bahset"), true);
    commander::reset_intent_model_state();
    EXPECT_EQ(testing::status_line(answer), "HTTP/1.1 200 OK") << answer;
    EXPECT_TRUE(testing::has_header(answer, kText)) << answer;
    EXPECT_EQ(testing::body_of(answer), kHead + "Evren yaklaşık 13,8 milyar yaşında.");
    std::size_t chats = 0;
    // A true comparison adds 1, so this counts chat requests and leaves out the tag listing. One
    // prompt must cost exactly one classification.
    for (const auto& r : classifier.requests()) chats += r.path == "/api/chat";
    EXPECT_EQ(chats, 1u);
    // The engine must get the prompt once and unchanged, without the report prefix or any
    // classifier wording.
    EXPECT_EQ(engine.prompts(), std::vector<std::string>{"Evrenin yaşından bahset"});
    EXPECT_EQ(privacy_rows(), 1u);
    EXPECT_EQ(logged.size(), 1u);
}

TEST_F(CommanderRoutes, BodiesAreCheckedAndAnswersArePlainText) {
    struct Case {
        std::string path;
        std::string body;
        std::string error;
    };
    // Missing, null and wrongly typed fields are told apart in the message. session_id may be left
    // out, but if it is given it must be a string. For the broken body "[" only the prefix is
    // listed, because the parser's own detail follows it.
    const std::vector<Case> cases = {
        {"/api/commander", "{}", "Invalid JSON: missing field `prompt`"},
        {"/api/commander", R"({"prompt":null})", "Invalid JSON: invalid type: null, expected a string"},
        {"/api/commander", "[", "Invalid JSON: "},
        {"/api/search", R"({"session_id":"s"})", "Invalid JSON: missing field `prompt`"},
        {"/api/search", R"({"prompt":"x","session_id":3})", "Invalid JSON: invalid type: integer `3`, expected a string"},
    };
    for (const auto& c : cases) {
        // Sent with the session, so that the access gate cannot answer before the body is checked.
        const auto answer = post(c.path, c.body, true);
        EXPECT_EQ(testing::status_line(answer), "HTTP/1.1 400 Bad Request") << c.path << " " << c.body;
        const auto error = nlohmann::json::parse(testing::body_of(answer)).at("error").get<std::string>();
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
    // A well-formed request whose command cannot be carried out: a 500 in plain text, not the JSON
    // error form used for bad bodies.
    classify_as(IntentResult{Intent::ReadFile, {}, {}, {}, {}});
    const auto failed = post("/api/commander", prompt_body("oku"), true);
    EXPECT_EQ(testing::status_line(failed), "HTTP/1.1 500 Internal Server Error");
    EXPECT_TRUE(testing::has_header(failed, kText));
    EXPECT_EQ(testing::body_of(failed), commander::kNoAutomation);
    EXPECT_EQ(testing::status_line(post("/api/commander", prompt_body("kavu"))), "HTTP/1.1 403 Forbidden");
}

// A prompt over the stored-text cap is refused before it is classified,
// logged or kept: the data folder stays as it was.
TEST_F(CommanderRoutes, APromptOverTheCapIsRefusedBeforeAnythingRunsOrIsKept) {
    // Counts classifier calls; it has to stay at zero, which shows that the size is checked before
    // the prompt is classified.
    std::size_t classified = 0;
    commands::set_commander_classifier([&](std::string_view) {
        ++classified;
        return IntentResult{Intent::GeneralQuery, {}, {}, {}, {}};
    });
    // Adds up the size of the regular files under the data folder, so growth is noticed in
    // whichever file it happens.
    const auto folder_bytes = [&] {
        std::uintmax_t total = 0;
        for (const auto& e : fs::recursive_directory_iterator(engine.home() / ".zevo"))
            if (e.is_regular_file()) total += e.file_size();
        return total;
    };
    // Taken after SetUp has created the databases, so their initial size is not counted as growth.
    const std::uintmax_t before = folder_bytes();
    // 30 << 20 is 31457280 bytes, far over the cap. The last case below is 1048577 bytes, one
    // over, and pins the exact limit.
    const std::string huge(30u << 20, 'x');
    const struct {
        const char* path;
        std::string prompt;
        bool admin;
    } cases[] = {{"/api/search", huge, false}, {"/api/commander", huge, true}, {"/api/search", std::string(1048577, 'y'), false}};
    for (const auto& c : cases) {
        const auto answer = post(c.path, prompt_body(c.prompt), c.admin);
        EXPECT_EQ(testing::status_line(answer), "HTTP/1.1 413 Payload Too Large") << c.path;
        EXPECT_EQ(testing::body_of(answer), R"({"error":"prompt too large: at most 1048576 bytes"})") << c.path;
    }
    EXPECT_EQ(classified, 0u);
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(privacy_rows(), 0u);
    // Some growth is allowed, but less than 1 MiB. The smallest prompt tried is 1048577 bytes, so
    // keeping even that one as it is would exceed the allowance.
    EXPECT_LT(folder_bytes(), before + (1u << 20));
}

TEST_F(CommanderRoutes, EndUsersReachOnlyQuestionsAndWritingThroughSearch) {
    struct Case {
        Intent intent;
        bool admin;
        std::string status;
    };
    // Questions and creative writing are open to end users; the six intents listed with 403 are
    // not. The last row repeats CreateFolder with the session, showing that the refusal depends on
    // the caller and not on the route.
    const std::vector<Case> cases = {
        {Intent::GeneralQuery, false, "200 OK"},         {Intent::CreativeContent, false, "200 OK"},
        {Intent::CreateFolder, false, "403 Forbidden"},  {Intent::CreateFile, false, "403 Forbidden"},
        {Intent::ReadFile, false, "403 Forbidden"},      {Intent::SendEmail, false, "403 Forbidden"},
        {Intent::BuildSite, false, "403 Forbidden"},     {Intent::GenerateGraphic, false, "403 Forbidden"},
        {Intent::CreateFolder, true, "200 OK"},
    };
    engine.answers({{"", "Bir şiir."}});
    // The table and the log are not cleared between cases, so the expected count is cumulative. A
    // refused request must leave it unchanged; it ends at 3 for two end-user requests and one by
    // the administrator.
    std::size_t done = 0;
    for (const auto& c : cases) {
        // Folder, file and address are all filled in, so a refusal cannot be due to a missing
        // argument.
        classify_as(IntentResult{c.intent, "arama_klasoru", "arama.txt", "ali@example.com", {}});
        const auto answer = post("/api/search", R"({"prompt":"kavu","session_id":"s1"})", c.admin);
        EXPECT_EQ(testing::status_line(answer), "HTTP/1.1 " + c.status) << static_cast<int>(c.intent);
        EXPECT_TRUE(testing::has_header(answer, kText)) << answer;
        if (c.status == "403 Forbidden") {
            EXPECT_EQ(testing::body_of(answer), "Bu işlem yönetici oturumu gerektirir.");
        } else {
            ++done;
        }
        EXPECT_EQ(privacy_rows(), done);
        EXPECT_EQ(logged.size(), done);
    }
    EXPECT_TRUE(fs::is_directory("arama_klasoru"));  // by the admin, the last case
    // The file name was passed with all the cases, CreateFile among them, and still no such file
    // may exist.
    EXPECT_FALSE(fs::exists("arama.txt"));
    // The session id changes nothing.
    classify_as(IntentResult{Intent::GeneralQuery, {}, {}, {}, {}});
    // Leaves session_id out of one request and sends it in the other; the bodies must be
    // identical.
    EXPECT_EQ(testing::body_of(post("/api/search", R"({"prompt":"kavu"})")),
              testing::body_of(post("/api/search", R"({"prompt":"kavu","session_id":"x"})")));
}

}  // namespace
}  // namespace zevo::http
