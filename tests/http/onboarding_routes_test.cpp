// Onboarding and identity routes over real HTTP on 127.0.0.1: the answers
// and refusals of each row, with and without the admin session.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/agent_identity.hpp"
#include "core/onboarding.hpp"
#include "http_test_support.hpp"
#include "support/temp_home.hpp"

namespace zevo::http {
namespace {

using nlohmann::json;
using testing::body_of;
using testing::status_line;

const std::string kSession(64, 'c');

class OnboardingRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        core::reset_setup_state_for_tests();
        core::reset_identity_cache_for_tests();
        set_god_session(kSession);
    }
    void TearDown() override {
        testing::reset_gate_state();
        core::reset_identity_cache_for_tests();
    }
    std::string call(const std::string& method, const std::string& target, const std::string& body = "",
                     bool admin = false) {
        const std::string who = admin ? "x-zevo-god: " + kSession + "\r\n" : "";
        return testing::call(srv.port(), method, target, body, who);
    }
    zevo::testing::TempHome home;
    testing::TestServer srv;
};

TEST_F(OnboardingRoutes, Refusals) {
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        bool admin;
        const char* status;
        const char* answer;
    };
    const std::string gate = "{\"error\":\"forbidden\",\"message\":\"Bu işlem God yetkisi gerektirir — son kullanıcı "
                             "paneli erişemez.\"}";
    const Case cases[] = {
        {"POST", "/api/onboarding/workspace", R"({"path":"  "})", false, "400", R"({"error":"empty path","ok":false})"},
        {"POST", "/api/onboarding/workspace", "nope", false, "400",
         R"({"error":"expected ident at line 1 column 2"})"},
        {"POST", "/api/agent/set_name", R"({"name":"x"})", false, "403", gate.c_str()},
        {"POST", "/api/agent/update_identity", "{}", false, "403", gate.c_str()},
        {"POST", "/api/agent/set_name", "nope", true, "400", R"({"error":"Invalid JSON: expected ident at line 1 column 2"})"},
        {"POST", "/api/agent/set_name", R"({"name":"  "})", true, "500", R"({"error":"Ajan adı boş olamaz."})"},
        {"POST", "/api/agent/update_identity", R"({"name":5})", true, "400",
         R"({"error":"Invalid JSON: invalid type: integer `5`, expected a string at line 1 column 9"})"},
    };
    for (const auto& c : cases) {
        const std::string a = call(c.method, c.path, c.body, c.admin);
        EXPECT_EQ(status_line(a).substr(9, 3), c.status) << c.path << " " << c.body;
        EXPECT_EQ(body_of(a), c.answer) << c.path << " " << c.body;
    }
}

TEST_F(OnboardingRoutes, EndUsersChooseTheWorkspaceWithinTheRule) {
    for (const bool set_up : {false, true}) {
        if (set_up) {
            std::filesystem::create_directories(core::onboarding_marker_path().parent_path());
            zevo::testing::write_text(core::onboarding_marker_path(), "1");
        }
        ASSERT_EQ(core::first_run(), !set_up);
        const std::string folder = set_up ? "Later" : "First";
        const std::string chosen = call("POST", "/api/onboarding/workspace", json({{"path", "~/" + folder}}).dump());
        EXPECT_EQ(status_line(chosen), "HTTP/1.1 200 OK");
        EXPECT_EQ(body_of(chosen), json({{"ok", true}, {"path", (home.path() / folder).string()}}).dump());
        EXPECT_EQ(json::parse(body_of(call("GET", "/api/onboarding/workspace")))["path"], (home.path() / folder).string());

        const std::string refused = call("POST", "/api/onboarding/workspace", R"({"path":"~/.ssh"})");
        EXPECT_EQ(status_line(refused), "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(body_of(refused),
                  R"({"error":"workspace folder refused: no folder on its path below the home folder may start with \".\"","ok":false})");
        EXPECT_FALSE(std::filesystem::exists(home.path() / ".ssh"));
        EXPECT_EQ(status_line(call("POST", "/api/onboarding/workspace", R"({"path":"/etc"})")),
                  "HTTP/1.1 400 Bad Request");
    }
}

TEST_F(OnboardingRoutes, IdentityAndGreeting) {
    const std::string identity = call("GET", "/api/agent/identity");
    const json j = json::parse(body_of(identity));
    EXPECT_EQ(body_of(identity).rfind("{\"name\":", 0), 0u);  // declared field order
    const std::string greeting = call("GET", "/api/agent/greeting");
    EXPECT_TRUE(testing::has_header(greeting, "Content-Type: text/plain; charset=utf-8"));
    EXPECT_NE(body_of(greeting).find(j["name"].get<std::string>()), std::string::npos);

    const json renamed = json::parse(body_of(call("POST", "/api/agent/set_name", R"({"name":"Nova"})", true)));
    EXPECT_EQ(renamed["name"], "Nova");
    const json kept = json::parse(body_of(
        call("POST", "/api/agent/update_identity", R"({"language":"fr","avatar_emoji":null,"personality":"calm"})", true)));
    EXPECT_EQ(kept["language"], j["language"]);  // an unknown language is ignored
    EXPECT_EQ(kept["personality"], "calm");
    EXPECT_EQ(kept["avatar_emoji"], j["avatar_emoji"]);
    EXPECT_EQ(json::parse(body_of(call("GET", "/api/agent/identity")))["name"], "Nova");
}

}  // namespace
}  // namespace zevo::http
