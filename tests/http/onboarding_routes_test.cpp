// Onboarding and identity routes over real HTTP on 127.0.0.1: the answers
// and refusals of each row, with and without the admin session.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "builder/workspace_fs.hpp"
#include "core/agent_identity.hpp"
#include "core/onboarding.hpp"
#include "http/static_files.hpp"
#include "http_test_support.hpp"
#include "support/fake_installation.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace zevo::http {
namespace {

using nlohmann::json;
using testing::body_of;
using testing::status_line;

// Sends the same kinds of request with and without the admin session, and checks both the answer
// and what it left on disk. SetUp clears the gate and then stores kSession as the admin session;
// call sends that value back in a header only when a test asks for it. Whether the node counts as
// set up decides who may choose the workspace, so the tests begin in the first-run state and one
// of them writes the marker file part way through.
const std::string kSession(64, 'c');

class OnboardingRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        core::reset_setup_state_for_tests();
        // The identity is cached for the whole process, so without this a name set under an
        // earlier temporary HOME could appear in this test.
        core::reset_identity_cache_for_tests();
        // Must follow reset_gate_state, which would otherwise wipe the session just stored.
        set_god_session(kSession);
    }
    void TearDown() override {
        testing::reset_gate_state();
        core::reset_identity_cache_for_tests();
    }
    std::string call(const std::string& method, const std::string& target, const std::string& body = "",
                     bool admin = false) {
        // The header line carries its own line end because it is placed as it is among the
        // request's headers. For a caller who is not the admin the string is empty and no header
        // is sent.
        const std::string who = admin ? "x-zevo-god: " + kSession + "\r\n" : "";
        return testing::call(srv.port(), method, target, body, who);
    }
    // Declared before the server so that it is destroyed after it: the folder outlives the server
    // that uses it.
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
    // The workspace rows need no session because this is still the first run. For the agent routes
    // the session is checked before the name is: "x" is a good name and still gets the 403. A
    // blank name from the admin passes the gate and the parser and is refused further in, which is
    // why it answers 500 and not 400. In the last row the 5 is the ninth character of the body,
    // hence column 9.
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

// The wizard sets the workspace for whoever runs it; after the first run
// only the admin changes it. Whenever it is set, the node's own tree, the
// folders it serves files or runs programs from and what the rule keeps out
// are refused. The node here runs from its checkout under home; its UI folder
// comes from the setting.
TEST_F(OnboardingRoutes, WhoSetsTheWorkspaceAndWhere) {
    namespace fs = std::filesystem;
    const fs::path checkout = home.path() / "zevo";
    zevo::testing::FakeInstallation installation(checkout);
    // Makes the checkout the running folder too, so the paths under ~/zevo are refused as the
    // node's own files, while ~/zevo-engine is a sibling and is refused for another reason.
    installation.run_from(checkout);
    // Creates the nested css folder as well, so a later row can ask for a folder inside the served
    // one that really exists.
    fs::create_directories(home.path() / "ui" / "css");
    zevo::testing::ScopedEnv ui("ZEVO_CLIENT_DIR", (home.path() / "ui").string());
    // The protected folders are process-wide. A destructor clears them even when the ASSERT in the
    // loop returns early, and because this object is declared last it runs before the environment
    // and the installation are undone.
    struct Restore {
        ~Restore() { builder::set_protected_folders({}); }
    } restore;
    // Called only after the folders and ZEVO_CLIENT_DIR are in place, since the choice is made
    // from them.
    choose_static_folders();

    const std::string gate = "{\"error\":\"forbidden\",\"message\":\"Bu işlem God yetkisi gerektirir — son kullanıcı "
                             "paneli erişemez.\"}";
    const std::string served = "workspace folder refused: it overlaps a folder the node serves files or runs programs from";
    const std::string own =
        "workspace folder refused: it overlaps the node's own files (its installation or the folder it runs from)";
    const std::string hidden =
        "workspace folder refused: no folder on its path below the home folder may start with \".\"";
    struct Case {
        bool set_up;
        const char* path;
        bool admin;
        const char* status;
        std::string error;  // for a 400
    };
    // Rows with set_up false must come first: the marker is written at the first row that needs it
    // and is not removed again. The first row must succeed, because the rows after it compare the
    // stored workspace with the last accepted one.
    const Case cases[] = {
        {false, "~/First", false, "200", ""},
        {false, "~/.ssh", false, "400", hidden},
        {false, "~/ui", false, "400", served},  // the UI folder
        {false, "~/zevo", false, "400", own},
        {false, "~/zevo/client", false, "400", own},
        {false, "~/zevo/dist", false, "400", own},  // not made yet
        {false, "~/zevo-engine", false, "400", served},
        {false, "~/client", false, "200", ""},  // `../client` of the working folder serves nothing
        {true, "~/Desktop", false, "403", ""},
        {true, "~/zevo-engine", true, "400", served},
        {true, "~/zevo-engine/models", true, "400", served},
        {true, "~/ui/css", true, "400", served},
        {true, "~/zevo/tools", true, "400", own},
        {true, "~/Desktop", true, "200", ""},
    };
    fs::path root;
    for (const auto& c : cases) {
        // Writing the marker file is what ends the first run. Later rows find it there and skip
        // the write.
        if (c.set_up && core::first_run()) zevo::testing::write_text(core::onboarding_marker_path(), "1");
        ASSERT_EQ(core::first_run(), !c.set_up);
        const std::string asked = c.path;
        // Drops the two characters "~/", so "~/ui/css" becomes ui/css below the temporary HOME.
        const fs::path folder = home.path() / asked.substr(2);
        // Noted before the request because some refused folders exist already, such as ~/ui, and
        // others do not, such as ~/zevo/dist. A refusal must leave either kind as it was.
        const bool existed = fs::exists(folder);
        const std::string a = call("POST", "/api/onboarding/workspace", json({{"path", asked}}).dump(), c.admin);
        EXPECT_EQ(status_line(a).substr(9, 3), c.status) << asked;
        if (std::string(c.status) == "200") {
            // The reply gives the expanded path, not the "~/" form that was sent.
            EXPECT_EQ(body_of(a), json({{"ok", true}, {"path", folder.string()}}).dump());
            root = folder;
        } else {
            EXPECT_EQ(body_of(a), std::string(c.status) == "403" ? gate : json({{"error", c.error}, {"ok", false}}).dump())
                << asked;
            EXPECT_EQ(fs::exists(folder), existed) << asked;  // a refused folder is not made
        }
        // Asked after refusals too: once ~/First is accepted and ~/.ssh is refused, the route must
        // still name ~/First.
        EXPECT_EQ(json::parse(body_of(call("GET", "/api/onboarding/workspace")))["path"], root.string()) << asked;
    }
    // An absolute path outside the home folder is refused even for the admin.
    EXPECT_EQ(status_line(call("POST", "/api/onboarding/workspace", R"({"path":"/etc"})", true)),
              "HTTP/1.1 400 Bad Request");
}

// A page of another loopback port may read end-user routes, but changes
// nothing: only the node's own origin (or a program sending none) may.
TEST_F(OnboardingRoutes, AnotherLocalPortCannotChangeTheWorkspace) {
    const std::string port = std::to_string(srv.port());
    // Takes the next port number, except that 65535 has no next one, so 1 is used. Nothing has to
    // listen there, as the number only appears in the Origin header.
    const std::string other = std::to_string(srv.port() == 65535 ? 1 : srv.port() + 1);
    auto ask = [&](const std::string& method, const std::string& origin, const std::string& body) {
        return testing::exchange(srv.port(), method + " /api/onboarding/workspace HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                                 "\r\nOrigin: " + origin + "\r\nContent-Length: " +
                                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    const std::string refused = ask("POST", "http://127.0.0.1:" + other, R"({"path":"~/Other"})");
    EXPECT_EQ(status_line(refused), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(body_of(refused), R"({"error":"forbidden_origin","message":"Cross-origin requests are not allowed."})");
    // The refusal comes before any work on the path, so the folder was not created.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Other"));
    EXPECT_EQ(status_line(ask("GET", "http://localhost:" + other, "")), "HTTP/1.1 200 OK");
    const std::string own = ask("POST", "http://localhost:" + port, R"({"path":"~/Own"})");
    EXPECT_EQ(status_line(own), "HTTP/1.1 200 OK");
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / "Own"));
}

TEST_F(OnboardingRoutes, IdentityAndGreeting) {
    const std::string identity = call("GET", "/api/agent/identity");
    const json j = json::parse(body_of(identity));
    // Checked on the raw text because json sorts object keys when it parses, which would hide the
    // order they were sent in.
    EXPECT_EQ(body_of(identity).rfind("{\"name\":", 0), 0u);  // declared field order
    const std::string greeting = call("GET", "/api/agent/greeting");
    EXPECT_TRUE(testing::has_header(greeting, "Content-Type: text/plain; charset=utf-8"));
    EXPECT_NE(body_of(greeting).find(j["name"].get<std::string>()), std::string::npos);

    const json renamed = json::parse(body_of(call("POST", "/api/agent/set_name", R"({"name":"Nova"})", true)));
    EXPECT_EQ(renamed["name"], "Nova");
    // A partial update: name is left out, avatar_emoji is null and language is not accepted, so
    // only personality may change. The old values in j are what the others are compared with.
    const json kept = json::parse(body_of(
        call("POST", "/api/agent/update_identity", R"({"language":"fr","avatar_emoji":null,"personality":"calm"})", true)));
    EXPECT_EQ(kept["language"], j["language"]);  // an unknown language is ignored
    EXPECT_EQ(kept["personality"], "calm");
    EXPECT_EQ(kept["avatar_emoji"], j["avatar_emoji"]);
    // Read back in a new request, so this shows that the rename was kept and that the partial
    // update did not undo it.
    EXPECT_EQ(json::parse(body_of(call("GET", "/api/agent/identity")))["name"], "Nova");
}

}  // namespace
}  // namespace zevo::http
