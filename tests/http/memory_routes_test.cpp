// Memory and conversation routes over real HTTP on 127.0.0.1 with a temporary HOME.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include "http/routes/memory.hpp"
#include "http_test_support.hpp"
#include "memory/stores.hpp"
#include "platform/volumes.hpp"
#include "support/temp_home.hpp"

namespace zevo::http {
namespace {

using nlohmann::json;
using testing::body_of;
using testing::status_line;
namespace fs = std::filesystem;

// Fixture for the memory routes, with both stores created in a fresh HOME for each test. Admin is
// the default for call(), so tests pass false where they want to show that an end user may use a
// route, or may not.
class MemoryRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        platform::set_volume_roots(std::vector<fs::path>{});
        // The stores live under HOME, which the home member has already moved to a temporary
        // directory by the time SetUp runs. Creating them here gives each test empty tables.
        ASSERT_TRUE(memory::init_local_memory().ok());
        ASSERT_TRUE(memory::init_shared_memory().ok());
        set_god_session(std::string(64, 'e'));
    }
    void TearDown() override {
        testing::reset_gate_state();
        platform::set_volume_roots(std::nullopt);
    }
    // Sends one request and returns the raw answer. The header is built from the same 64
    // characters that SetUp gives the gate, so the two must be changed together.
    std::string call(const std::string& method, const std::string& target, const std::string& body = "",
                     bool admin = true) {
        const std::string who = admin ? "x-zevo-god: " + std::string(64, 'e') + "\r\n" : "";
        return testing::call(srv.port(), method, target, body, who);
    }
    zevo::testing::TempHome home;
    testing::TestServer srv;
};

TEST_F(MemoryRoutes, LocalNotes) {
    EXPECT_EQ(body_of(call("POST", "/api/memory/store_local", R"({"key":"a b","value":"v1"})")), R"({"status":"success"})");
    // The stored key holds a space. A plus sign and %20 must both decode to it, or the lookup
    // would answer null as it does for an unknown key.
    EXPECT_EQ(body_of(call("GET", "/api/memory/get_local?key=a+b")), R"({"value":"v1"})");
    EXPECT_EQ(body_of(call("GET", "/api/memory/get_local?key=a%20b")), R"({"value":"v1"})");
    EXPECT_EQ(body_of(call("GET", "/api/memory/get_local?key=nope")), R"({"value":null})");
    // An empty key counts as a missing one and gets 400, whereas a key that is merely unknown gets
    // a null value.
    const std::string missing = call("GET", "/api/memory/get_local?key=");
    EXPECT_EQ(status_line(missing), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body_of(missing), R"({"error":"Missing key parameter"})");
    EXPECT_EQ(status_line(call("GET", "/api/memory/get_local?key=a+b", "", false)), "HTTP/1.1 403 Forbidden");
    // Listing is open to end users although reading a single note is not. The note was stored
    // without a category, so finding it under general shows the default.
    const json listed = json::parse(body_of(call("GET", "/api/memory/list_local?category=general", "", false)));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["category"], "general");
    const std::string bad = call("POST", "/api/memory/store_local", R"({"key":"k"})");
    // The column is where the object ends: {"key":"k"} is 11 characters long.
    EXPECT_EQ(body_of(bad), R"({"error":"Invalid JSON: missing field `value` at line 1 column 11"})");
    EXPECT_EQ(body_of(call("POST", "/api/memory/delete_local", R"({"key":"a b"})")), R"({"status":"success"})");
    EXPECT_EQ(body_of(call("GET", "/api/memory/get_local?key=a+b")), R"({"value":null})");
}

TEST_F(MemoryRoutes, ListNeverShowsStoredCredentials) {
    call("POST", "/api/memory/store_local",
         json{{"key", "smtp_config"}, {"value", R"({"host":"h","password":"hunter2"})"}, {"category", "integration"}}.dump());
    // An empty token tests the other side of the flag: the field is there, but the integration
    // does not count as configured.
    call("POST", "/api/memory/store_local",
         json{{"key", "twilio_config"}, {"value", R"({"auth_token":""})"}, {"category", "integration"}}.dump());
    const std::string text = body_of(call("GET", "/api/memory/list_local", "", false));
    // Searches the raw answer before any parsing, so the password would be found in whatever field
    // it turned up.
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    for (const auto& row : json::parse(text)) {
        const json v = json::parse(row["value"].get<std::string>());
        // The secret field is removed and a configured flag takes its place, while harmless fields
        // such as host stay readable.
        if (row["key"] == "smtp_config") EXPECT_EQ(v, json::parse(R"({"configured":true,"host":"h"})"));
        if (row["key"] == "twilio_config") EXPECT_EQ(v, json::parse(R"({"configured":false})"));
    }
    // Called directly for two inputs it must hand back unchanged: a key that is not an
    // integration's, even with a password field in it, and a value that is JSON but not an object.
    EXPECT_EQ(mask_integration_value("other", R"({"password":"x"})"), R"({"password":"x"})");
    EXPECT_EQ(mask_integration_value("smtp_config", "[1]"), "[1]");
}

TEST_F(MemoryRoutes, Conversations) {
    // No session_id is sent, so the message belongs to the session named default, as the history
    // read below confirms.
    const json saved = json::parse(body_of(call("POST", "/api/memory/conversation/save", R"({"role":"user","content":"hi"})", false)));
    ASSERT_TRUE(saved.contains("id"));
    for (int i = 0; i < 6; ++i)
        call("POST", "/api/memory/conversation/save", json{{"role", "user"}, {"content", "m" + std::to_string(i)}, {"session_id", "s"}}.dump(), false);
    const json history = json::parse(body_of(call("GET", "/api/memory/conversation/history", "", false)));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["session_id"], "default");
    EXPECT_EQ(history[0]["content"], "hi");
    // A limit written with a plus sign is read as 5. It keeps the newest five of m0 to m5 but
    // returns them oldest first, so the first row is m1.
    const json five = json::parse(body_of(call("GET", "/api/memory/conversation/history?session_id=s&limit=+5", "", false)));
    ASSERT_EQ(five.size(), 5u);
    EXPECT_EQ(five[0]["content"], "m1");
    // A limit that is not a number is not an error: a default applies, large enough for all six
    // messages.
    EXPECT_EQ(json::parse(body_of(call("GET", "/api/memory/conversation/history?session_id=s&limit=abc", "", false))).size(), 6u);
    // An empty session_id is not replaced by default. It names a session without messages, so the
    // answer is empty although default holds one.
    EXPECT_EQ(body_of(call("GET", "/api/memory/conversation/history?session_id=", "", false)), "[]");
    // Ordered by the latest message (second resolution): compare as a set.
    auto sessions = json::parse(body_of(call("GET", "/api/memory/conversation/sessions"))).get<std::vector<std::string>>();
    std::sort(sessions.begin(), sessions.end());
    EXPECT_EQ(sessions, (std::vector<std::string>{"default", "s"}));
    EXPECT_EQ(body_of(call("POST", "/api/memory/conversation/delete_session", R"({"session_id":"s"})", false)),
              R"({"status":"success"})");
    EXPECT_EQ(body_of(call("GET", "/api/memory/conversation/history?session_id=s", "", false)), "[]");
}

TEST_F(MemoryRoutes, SharedSkills) {
    // The body has no executor field, so the knowledge value found below is filled in by the store
    // or the route.
    const std::string skill =
        R"({"skill_id":"s1","skill_type":"tip","name":"Kettle","description":"boil water","payload_json":"{}","version":2,"source_agent":"a","created_at":""})";
    EXPECT_EQ(body_of(call("POST", "/api/memory/shared/store", skill)), R"({"status":"success"})");
    // The query may come in the address, here on a POST, or in a JSON body, as on the GET below.
    // The match ignores case, since kettle finds Kettle, and it covers the description as well as
    // the name.
    const json found = json::parse(body_of(call("POST", "/api/memory/shared/search?query=kettle")));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["executor"], "knowledge");
    EXPECT_EQ(json::parse(body_of(call("GET", "/api/memory/shared/search", R"({"query":"boil"})"))).size(), 1u);
    EXPECT_EQ(body_of(call("POST", "/api/memory/shared/search", R"({"query":""})")), R"({"error":"Missing query parameter"})");
    EXPECT_EQ(json::parse(body_of(call("GET", "/api/memory/shared/list?skill_type=tip", "", false))).size(), 1u);
    EXPECT_EQ(body_of(call("POST", "/api/memory/shared/delete", R"({"skill_id":"s1"})")), R"({"status":"success"})");
    EXPECT_EQ(body_of(call("GET", "/api/memory/shared/list", "", false)), "[]");
}

TEST_F(MemoryRoutes, BackupAndRestoreCheckTheirPaths) {
    const fs::path existing = home.path() / "existing.db";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // backup is asked to write to the same path.
    std::ofstream(existing) << "keep me";
    const std::string refused = call("POST", "/api/memory/secure/backup", json{{"dest_path", existing.string()}}.dump());
    EXPECT_EQ(status_line(refused), "HTTP/1.1 500 Internal Server Error");
    std::ifstream in(existing);
    // The status alone would not show that the file survived. Reading it back proves that the
    // refused backup neither replaced nor truncated it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    const std::string missing = call("POST", "/api/memory/secure/restore",
                                     json{{"backup_path", (home.path() / "none.db").string()}}.dump());
    EXPECT_EQ(status_line(missing), "HTTP/1.1 500 Internal Server Error");
    EXPECT_NE(body_of(missing).find("DB error: restore copy failed: "), std::string::npos);
    // A body without backup_path is a faulty request and gets 400, in contrast to the 500 for a
    // well-formed path that cannot be copied.
    EXPECT_EQ(status_line(call("POST", "/api/memory/secure/restore", "{}")), "HTTP/1.1 400 Bad Request");
}

TEST_F(MemoryRoutes, CorrectionsAndEmbeddings) {
    const std::string wrong(250, 'w');
    EXPECT_EQ(body_of(call("POST", "/api/memory/store_correction",
                           json{{"wrong_answer", wrong}, {"correction", "ü"}}.dump(), false)),
              R"({"status":"stored"})");
    const json notes = json::parse(body_of(call("GET", "/api/memory/list_local?category=correction", "", false)));
    ASSERT_EQ(notes.size(), 1u);
    // The wrong answer is cut from 250 to 200 characters before both texts are joined into one
    // note. The note is then found in the ordinary list under the correction category.
    EXPECT_EQ(notes[0]["value"], "YANLIŞ: " + std::string(200, 'w') + " | DOĞRUSU: ü");
    EXPECT_EQ(notes[0]["key"].get<std::string>().rfind("correction_", 0), 0u);
    // Not JSON: the decoder's message alone, still a valid JSON body.
    const std::string bad = call("POST", "/api/memory/store_correction", R"({"wrong_answer":"x")", false);
    EXPECT_EQ(status_line(bad), "HTTP/1.1 400 Bad Request");
    // The text breaks off before its closing brace, after 19 characters, hence column 19. Unlike
    // the store_local route, this one adds no "Invalid JSON" prefix.
    EXPECT_EQ(json::parse(body_of(bad))["error"], "EOF while parsing an object at line 1 column 19");
    // No embedding model on this node: the operation's error, never 400.
    const std::string embed = call("POST", "/api/generate_local_embeddings", R"({"prompt":""})");
    EXPECT_EQ(status_line(embed), "HTTP/1.1 500 Internal Server Error");
}

// Every text a store keeps from one request is at most 1 MiB: over that the
// route answers 413 naming the limit and nothing is stored.
TEST_F(MemoryRoutes, TextsOverTheCapAreRefusedWhole) {
    // One byte over the limit of 1048576, the smallest size that must be refused.
    const std::string over(1048577, 'x');
    const std::string two_mib(2 * 1048576, 'x');
    struct Case {
        const char* name;
        const char* path;
        json body;
        const char* error;
        const char* read_back;  // what lists the store's rows for this case
        bool admin;
    };
    // Each row oversizes one field and keeps the others valid, so the name in the error can only
    // come from that field. The admin flag applies to the write; reading back is done as admin
    // throughout.
    const std::vector<Case> cases = {
        {"2 MiB conversation message", "/api/memory/conversation/save", json{{"role", "user"}, {"content", two_mib}},
         "content too large: at most 1048576 bytes", "/api/memory/conversation/history", false},
        {"session id", "/api/memory/conversation/save",
         json{{"role", "user"}, {"content", "hi"}, {"session_id", over}}, "session_id too large: at most 1048576 bytes",
         "/api/memory/conversation/sessions", true},
        {"note value", "/api/memory/store_local", json{{"key", "k"}, {"value", over}},
         "value too large: at most 1048576 bytes", "/api/memory/list_local", true},
        {"skill payload", "/api/memory/shared/store",
         json{{"skill_id", "s"}, {"skill_type", "t"}, {"name", "n"}, {"description", "d"}, {"payload_json", over},
              {"version", 1}, {"source_agent", "a"}, {"created_at", ""}},
         "payload_json too large: at most 1048576 bytes", "/api/memory/shared/list", true},
        {"correction", "/api/memory/store_correction", json{{"wrong_answer", "w"}, {"correction", over}},
         "correction too large: at most 1048576 bytes", "/api/memory/list_local", false},
        {"agent goal", "/api/agents/create", json{{"name", "n"}, {"agent_type", "research"}, {"goal", over}},
         "goal too large: at most 1048576 bytes", "/api/agents/list", true},
    };
    for (const auto& c : cases) {
        const std::string answer = call("POST", c.path, c.body.dump(), c.admin);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large") << c.name;
        EXPECT_EQ(json::parse(body_of(answer)), (json{{"error", c.error}})) << c.name;
        // The store must be empty after each refusal. Rows that share a list, such as the note and
        // the correction, depend on the earlier ones having left nothing behind.
        EXPECT_EQ(body_of(call("GET", c.read_back)), "[]") << c.name;
    }
    // Exactly at the cap is kept.
    const std::string at_cap(1048576, 'y');
    const std::string saved = call("POST", "/api/memory/conversation/save", json{{"role", "user"}, {"content", at_cap}}.dump(), false);
    EXPECT_EQ(status_line(saved), "HTTP/1.1 200 OK");
    const json history = json::parse(body_of(call("GET", "/api/memory/conversation/history", "", false)));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["content"], at_cap);
}

// One history answer holds only the newest messages that fit in 4 MiB of
// text, still oldest first, however many large messages the session holds.
TEST_F(MemoryRoutes, HistoryOfLargeMessagesHoldsTheNewestThatFit) {
    // Four messages take 4 x 1047576 = 4190304 bytes, which leaves 4000 of the 4194304 allowed,
    // far too little for a fifth.
    const std::size_t size = 1048576 - 1000;  // just under the cap: four fit, a fifth does not
    for (int i = 0; i < 7; ++i) {
        const std::string saved = call("POST", "/api/memory/conversation/save",
                                       json{{"role", "user"}, {"content", std::string(size, static_cast<char>('a' + i))}}.dump(), false);
        ASSERT_EQ(status_line(saved), "HTTP/1.1 200 OK") << i;
    }
    const std::string answer = call("GET", "/api/memory/conversation/history?limit=50", "", false);
    // The limit counts message text, so the extra 4096 bytes leave room for the field names and
    // punctuation around it.
    EXPECT_LT(body_of(answer).size(), 4u * 1048576 + 4096);
    const json history = json::parse(body_of(answer));
    std::string fills;
    for (const auto& m : history) fills += m["content"].get<std::string>().front();
    // The messages were filled with a to g in order. The oldest three are left out and the rest
    // stay oldest first; the requested limit of 50 played no part in the cut.
    EXPECT_EQ(fills, "defg");
}

TEST_F(MemoryRoutes, StalePaths) {
    EXPECT_EQ(status_line(call("GET", "/api/memory/audit/stale_paths")), "HTTP/1.1 200 OK");
    // The same request without the admin header is refused, so this audit is not open to end users
    // as the lists are.
    EXPECT_EQ(status_line(call("GET", "/api/memory/audit/stale_paths", "", false)), "HTTP/1.1 403 Forbidden");
}

}  // namespace
}  // namespace zevo::http
