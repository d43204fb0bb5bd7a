// The agent routes over real HTTP on 127.0.0.1.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "http_test_support.hpp"
#include "support/temp_home.hpp"

namespace zevo::http {
namespace {

using nlohmann::json;
using testing::body_of;
using testing::status_line;

class AgentRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        std::filesystem::create_directories(home.zevo_dir());
    }
    void TearDown() override { testing::reset_gate_state(); }
    std::string call(const std::string& method, const std::string& target, const std::string& body = "",
                     bool admin = true) {
        return testing::call(srv.port(), method, target, body, admin ? testing::as_admin() : "");
    }
    zevo::testing::TempHome home;
    testing::TestServer srv;
};

TEST_F(AgentRoutes, CreateListLogsDelete) {
    const auto made = call("POST", "/api/agents/create", R"({"name":"A","agent_type":"Coder","goal":"g"})");
    ASSERT_EQ(status_line(made), "HTTP/1.1 200 OK") << made;
    const json agent = json::parse(body_of(made));
    const std::string id = agent["agent_id"];
    EXPECT_EQ(agent["status"], "pending");

    const auto list = call("GET", "/api/agents/list", "", false);
    EXPECT_EQ(status_line(list), "HTTP/1.1 200 OK");
    EXPECT_EQ(json::parse(body_of(list))[0]["agent_type"], "Coder");

    struct Case { std::string method, target, body, status; };
    for (const auto& c : {Case{"GET", "/api/agents/logs?agent_id=" + id, "", "200 OK"},
                          Case{"POST", "/api/agents/logs", R"({"agent_id":")" + id + "\"}", "200 OK"},
                          Case{"POST", "/api/agents/logs?agent_id=", R"({"agent_id":")" + id + "\"}", "200 OK"},
                          Case{"GET", "/api/agents/logs", "", "400 Bad Request"},
                          Case{"POST", "/api/agents/logs", R"({"agent_id":""})", "400 Bad Request"},
                          Case{"GET", "/api/agents/logs?agent_id=yok", "", "500 Internal Server Error"}}) {
        const auto answer = call(c.method, c.target, c.body, false);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 " + c.status) << c.target << " " << answer;
        if (c.status == "200 OK") EXPECT_EQ(json::parse(body_of(answer)).size(), 1u);
        if (c.status == "400 Bad Request") EXPECT_EQ(body_of(answer), R"({"error":"Missing agent_id"})");
    }

    const auto gone = call("POST", "/api/agents/delete", R"({"agent_id":")" + id + "\"}");
    EXPECT_EQ(body_of(gone), R"({"status":"success"})");
    EXPECT_EQ(body_of(call("GET", "/api/agents/list")), "[]");
}

TEST_F(AgentRoutes, BadBodiesAndTheAdminSession) {
    for (const char* body : {"", "{", R"({"name":"A","goal":"g"})"}) {
        const auto answer = call("POST", "/api/agents/create", body);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << body;
        EXPECT_EQ(json::parse(body_of(answer))["error"].get<std::string>().rfind("Invalid JSON: ", 0), 0u);
    }
    EXPECT_EQ(status_line(call("POST", "/api/agents/delete", "{}")), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(status_line(call("POST", "/api/agents/create", R"({"name":"A","agent_type":"c","goal":"g"})", false)),
              "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(status_line(call("POST", "/api/agents/delete", R"({"agent_id":"x"})", false)), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(body_of(call("GET", "/api/agents/list")), "[]");
}

}  // namespace
}  // namespace zevo::http

namespace zevo::http {
namespace {

TEST_F(AgentRoutes, WorkflowsCreateListDelete) {
    struct Case { std::string body, status; };
    for (const auto& c : {Case{R"({"name":"w","steps":[]})", "400 Bad Request"},
                          Case{R"({"name":"w","steps":[{"kind":"x"}],"interval_secs":null})", "400 Bad Request"},
                          Case{R"({"name":"w","steps":[{"kind":"x"}],"interval_secs":-1})", "400 Bad Request"},
                          Case{R"({"steps":[{"kind":"x"}]})", "400 Bad Request"}}) {
        const auto answer = call("POST", "/api/workflow/create", c.body);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 " + c.status) << c.body;
    }
    EXPECT_EQ(body_of(call("POST", "/api/workflow/create", R"({"name":"w","steps":[]})")),
              R"({"error":"en az 1 adım gerekli"})");
    EXPECT_EQ(body_of(call("GET", "/api/workflow/list")), R"({"workflows":[]})");

    const auto made = call("POST", "/api/workflow/create", R"({"name":"","steps":[{"kind":"search","query":"q"}]})");
    ASSERT_EQ(status_line(made), "HTTP/1.1 200 OK") << made;
    const std::string id = json::parse(body_of(made))["id"];
    const json list = json::parse(body_of(call("GET", "/api/workflow/list")))["workflows"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], id);

    EXPECT_EQ(body_of(call("POST", "/api/workflow/delete", R"({"id":")" + id + "\"}")), R"({"ok":true})");
    EXPECT_EQ(body_of(call("POST", "/api/workflow/delete", R"({"id":")" + id + "\"}")), R"({"ok":false})");
    EXPECT_EQ(status_line(call("POST", "/api/workflow/delete", "{}")), "HTTP/1.1 400 Bad Request");
    for (const char* target : {"/api/workflow/list", "/api/workflow/create", "/api/workflow/delete"})
        EXPECT_EQ(status_line(call(std::string(target).ends_with("list") ? "GET" : "POST", target, "{}", false)),
                  "HTTP/1.1 403 Forbidden")
            << target;
}

}  // namespace
}  // namespace zevo::http
