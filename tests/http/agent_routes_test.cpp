// The agent routes over real HTTP on 127.0.0.1.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <thread>
#include <future>
#include <mutex>

#include "automation/n8n_bridge.hpp"
#include "automation/workflows.hpp"
#include "commands/agent_cmd.hpp"
#include "http/routes/agents.hpp"
#include "http_test_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_programs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "web/settings.hpp"

namespace zevo::http {
namespace {

using nlohmann::json;
using testing::body_of;
using testing::status_line;

// Common ground for the tests below: a temporary home, a live server on a loopback port and a
// freshly reset gate state for each test. The tests speak to the routes through call() and use the
// automation functions directly where HTTP would be slow or could not show the state they need.
class AgentRoutes : public ::testing::Test {
protected:
    // The gate state is process-wide, so it is reset on both sides of a test: before, so that an
    // earlier test leaves no session behind, and after, so that this one doesn't either. The data
    // folder is made here because the temporary home is not relied on to contain it.
    void SetUp() override {
        testing::reset_gate_state();
        std::filesystem::create_directories(home.zevo_dir());
    }
    void TearDown() override { testing::reset_gate_state(); }
    // Sends the administrator's header lines unless the last argument is false. Tests that want an
    // end user must therefore say so explicitly, or the access gate is not exercised at all.
    std::string call(const std::string& method, const std::string& target, const std::string& body = "",
                     bool admin = true) {
        return testing::call(srv.port(), method, target, body, admin ? testing::as_admin() : "");
    }
    // Declared before the server on purpose: members are built in order and destroyed in reverse,
    // so the server starts after the temporary home is in place and is gone before that home is
    // removed.
    zevo::testing::TempHome home;
    testing::TestServer srv;
};

TEST_F(AgentRoutes, CreateListLogsDelete) {
    const auto made = call("POST", "/api/agents/create", R"({"name":"A","agent_type":"Coder","goal":"g"})");
    // ASSERT rather than EXPECT, because the next lines parse the body and read agent_id from it;
    // on an error answer they would throw instead of reporting the status.
    ASSERT_EQ(status_line(made), "HTTP/1.1 200 OK") << made;
    const json agent = json::parse(body_of(made));
    const std::string id = agent["agent_id"];
    EXPECT_EQ(agent["status"], "pending");

    // Asked without the admin session, as are the log requests below: end users may read agents,
    // while creating and deleting them needs the session.
    const auto list = call("GET", "/api/agents/list", "", false);
    EXPECT_EQ(status_line(list), "HTTP/1.1 200 OK");
    EXPECT_EQ(json::parse(body_of(list))[0]["agent_type"], "Coder");

    struct Case { std::string method, target, body, status; };
    // The id may come from the query or from the JSON body. The third row has an empty agent_id in
    // the query and a real one in the body and still succeeds, so an empty query value falls
    // through to the body. An absent or empty id in both places is a 400, whereas an id that names
    // no agent is a 500.
    for (const auto& c : {Case{"GET", "/api/agents/logs?agent_id=" + id, "", "200 OK"},
                          Case{"POST", "/api/agents/logs", R"({"agent_id":")" + id + "\"}", "200 OK"},
                          Case{"POST", "/api/agents/logs?agent_id=", R"({"agent_id":")" + id + "\"}", "200 OK"},
                          Case{"GET", "/api/agents/logs", "", "400 Bad Request"},
                          Case{"POST", "/api/agents/logs", R"({"agent_id":""})", "400 Bad Request"},
                          Case{"GET", "/api/agents/logs?agent_id=yok", "", "500 Internal Server Error"}}) {
        const auto answer = call(c.method, c.target, c.body, false);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 " + c.status) << c.target << " " << answer;
        // A new agent already has one log entry, so a successful answer parses to exactly one
        // element whichever way the id was passed.
        if (c.status == "200 OK") EXPECT_EQ(json::parse(body_of(answer)).size(), 1u);
        if (c.status == "400 Bad Request") EXPECT_EQ(body_of(answer), R"({"error":"Missing agent_id"})");
    }

    // Deletion is checked twice: by its own answer and by the list, which must be back to an empty
    // array.
    const auto gone = call("POST", "/api/agents/delete", R"({"agent_id":")" + id + "\"}");
    EXPECT_EQ(body_of(gone), R"({"status":"success"})");
    EXPECT_EQ(body_of(call("GET", "/api/agents/list")), "[]");
}

TEST_F(AgentRoutes, BadBodiesAndTheAdminSession) {
    // Three ways to fail decoding: no body, a truncated object, and a well-formed object without
    // agent_type. They share one error prefix, so a missing field is reported the same way as
    // broken syntax.
    for (const char* body : {"", "{", R"({"name":"A","goal":"g"})"}) {
        const auto answer = call("POST", "/api/agents/create", body);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << body;
        // rfind with position 0 is a prefix test. The text after the prefix depends on the kind of
        // error and is deliberately left open.
        EXPECT_EQ(json::parse(body_of(answer))["error"].get<std::string>().rfind("Invalid JSON: ", 0), 0u);
    }
    EXPECT_EQ(status_line(call("POST", "/api/agents/delete", "{}")), "HTTP/1.1 400 Bad Request");
    // This body is complete and would be accepted from an administrator, so the 403 can come only
    // from the missing session.
    EXPECT_EQ(status_line(call("POST", "/api/agents/create", R"({"name":"A","agent_type":"c","goal":"g"})", false)),
              "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(status_line(call("POST", "/api/agents/delete", R"({"agent_id":"x"})", false)), "HTTP/1.1 403 Forbidden");
    // Nothing that was refused above may have left an agent behind.
    EXPECT_EQ(body_of(call("GET", "/api/agents/list")), "[]");
}

}  // namespace
}  // namespace zevo::http

namespace zevo::http {
namespace {

TEST_F(AgentRoutes, WorkflowsCreateListDelete) {
    struct Case { std::string body, status; };
    // One defect per row: no steps, a null interval, a negative interval, and no name. The
    // interval may be left out altogether, as the successful create further down does, but a null
    // is not treated as absent.
    for (const auto& c : {Case{R"({"name":"w","steps":[]})", "400 Bad Request"},
                          Case{R"({"name":"w","steps":[{"kind":"x"}],"interval_secs":null})", "400 Bad Request"},
                          Case{R"({"name":"w","steps":[{"kind":"x"}],"interval_secs":-1})", "400 Bad Request"},
                          Case{R"({"steps":[{"kind":"x"}]})", "400 Bad Request"}}) {
        const auto answer = call("POST", "/api/workflow/create", c.body);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 " + c.status) << c.body;
    }
    // Pins the exact message for an empty step list, which says that at least one step is
    // required.
    EXPECT_EQ(body_of(call("POST", "/api/workflow/create", R"({"name":"w","steps":[]})")),
              R"({"error":"en az 1 adım gerekli"})");
    // The store must still be empty after the five refused requests; a workflow is kept only once
    // its whole body has been accepted.
    EXPECT_EQ(body_of(call("GET", "/api/workflow/list")), R"({"workflows":[]})");

    // An empty name is accepted although a missing one was refused above: the field has to be
    // present, not filled.
    const auto made = call("POST", "/api/workflow/create", R"({"name":"","steps":[{"kind":"search","query":"q"}]})");
    ASSERT_EQ(status_line(made), "HTTP/1.1 200 OK") << made;
    const std::string id = json::parse(body_of(made))["id"];
    const json list = json::parse(body_of(call("GET", "/api/workflow/list")))["workflows"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], id);

    // Deleting is answered with ok true the first time and ok false the second, so a caller can
    // tell a removed workflow from one that was already gone. A body without an id is a 400
    // instead.
    EXPECT_EQ(body_of(call("POST", "/api/workflow/delete", R"({"id":")" + id + "\"}")), R"({"ok":true})");
    EXPECT_EQ(body_of(call("POST", "/api/workflow/delete", R"({"id":")" + id + "\"}")), R"({"ok":false})");
    EXPECT_EQ(status_line(call("POST", "/api/workflow/delete", "{}")), "HTTP/1.1 400 Bad Request");
    // The list route is read with GET and the other two with POST, chosen by the end of the path.
    // For create and delete the body "{}" would earn an administrator a 400, so the 403 also shows
    // that access is decided before the body is looked at.
    for (const char* target : {"/api/workflow/list", "/api/workflow/create", "/api/workflow/delete"})
        EXPECT_EQ(status_line(call(std::string(target).ends_with("list") ? "GET" : "POST", target, "{}", false)),
                  "HTTP/1.1 403 Forbidden")
            << target;
}

TEST_F(AgentRoutes, WorkflowLimitsAreTheCallersFault) {
    json many = json::array();
    // 101 steps, one more than the limit of 100 named in the expected message.
    for (int i = 0; i < 101; ++i) many.push_back({{"kind", "search"}, {"query", "q"}});
    std::vector<automation::Workflow> full(automation::kMaxWorkflows);
    // Fills the store to its limit with ids wf_0, wf_1 and so on. These are written through
    // persist() further down, which avoids a thousand create requests.
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = {"wf_" + std::to_string(i), "w", 0, 0, {{"search", "q", ""}}};
    const std::string one = R"([{"kind":"search","query":"q"}])";
    struct Case {
        std::string body;
        std::string error;
    };
    // One character over the text limit. It is tried once as the workflow's name and once as a
    // step's text, since both count against the same limit.
    const std::string big(automation::kMaxWorkflowText + 1, 'a');
    for (const auto& c : {Case{json{{"name", "w"}, {"steps", many}}.dump(), "en fazla 100 adım"},
                          Case{json{{"name", big}, {"steps", json::parse(one)}}.dump(), "metin 64 KiB sınırını aşıyor"},
                          Case{json{{"name", "w"}, {"steps", json::array({json{{"kind", "llm"}, {"text", big}}})}}.dump(),
                               "metin 64 KiB sınırını aşıyor"}}) {
        const auto answer = call("POST", "/api/workflow/create", c.body);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << c.error;
        // The expected body is built and dumped by the JSON library, so the Turkish letters are
        // encoded by the same rules as in a dumped answer.
        EXPECT_EQ(body_of(answer), json({{"error", c.error}}).dump());
    }
    // The store is filled only after the other limits have been tried. In the opposite order those
    // requests could be refused for the full store, and their own messages would never be reached.
    ASSERT_TRUE(automation::persist(full).ok());
    // This request is valid in itself; it fails because it would be one workflow beyond the limit.
    // The answer is a 400, not a server error, as with the other limits.
    const auto answer = call("POST", "/api/workflow/create", R"({"name":"w","steps":)" + one + "}");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body_of(answer), R"({"error":"en fazla 1000 iş akışı"})");
}

TEST_F(AgentRoutes, AgentKinds) {
    const auto answer = call("GET", "/api/agents/types", "", false);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    // The route must pass on the command's own JSON unchanged, and end users may read it. The
    // count on the next line catches a kind being added or dropped, which comparing the two
    // outputs alone would miss.
    EXPECT_EQ(body_of(answer), commands::agent_types().dump());
    EXPECT_EQ(json::parse(body_of(answer)).size(), 6u);
}

TEST_F(AgentRoutes, WorkflowRun) {
    // The search step's sources wait until released, so runs stay open.
    zevo::testing::FakeHttpServer sources;
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m and read in the handler's wait predicate. While it is false, searches hang in
    // the fake source and their runs keep occupying run slots.
    bool released = false;
    sources.on("GET", "*", [&](const zevo::testing::FakeRequest&) {
        std::unique_lock lock(m);
        // The wait is capped at three seconds so that a failed assertion, which leaves the test
        // before released is set, cannot hang the handler forever.
        cv.wait_for(lock, std::chrono::seconds(3), [&] { return released; });
        return zevo::testing::FakeAnswer::text("");
    });
    // Points the wiki and news bases at the fake server, so that the search step reaches the
    // blocking handler and not the network. These settings are global, hence the reset at the end
    // of the test.
    auto settings = web::web_settings();
    settings.live_wiki_base = settings.news_rss_base = sources.url();
    web::set_web_settings(settings);

    EXPECT_EQ(status_line(call("POST", "/api/workflow/run", "{}")), "HTTP/1.1 400 Bad Request");
    // An id that is not in the store gives a 503 with ok false, unlike the 400 for a body with no
    // id at all. Without the session the same request stops at the access gate.
    const auto unknown = call("POST", "/api/workflow/run", R"({"id":"wf_0"})");
    EXPECT_EQ(status_line(unknown), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(body_of(unknown), R"({"error":"iş akışı bulunamadı","ok":false})");
    EXPECT_EQ(status_line(call("POST", "/api/workflow/run", R"({"id":"wf_0"})", false)), "HTTP/1.1 403 Forbidden");

    // A step of an unknown kind is logged as failed; the run goes on.
    const auto made = call("POST", "/api/workflow/create", R"({"name":"n","steps":[{"kind":"yok"}]})");
    const std::string plain = json::parse(body_of(made))["id"];
    // Step kinds are not checked on creation, so the bad kind shows up here. The request still
    // succeeds with 200 and an empty result; the failure is found in the step's log entry, whose
    // error names the kind.
    const auto report = call("POST", "/api/workflow/run", R"({"id":")" + plain + "\"}");
    ASSERT_EQ(status_line(report), "HTTP/1.1 200 OK") << report;
    const json r = json::parse(body_of(report));
    EXPECT_EQ(r["id"], plain);
    EXPECT_EQ(r["name"], "n");
    EXPECT_EQ(r["result"], "");
    ASSERT_EQ(r["log"].size(), 1u);
    EXPECT_EQ(r["log"][0]["ok"], false);
    EXPECT_NE(r["log"][0]["error"].get<std::string>().find("yok"), std::string::npos);

    std::vector<std::string> ids;
    // One workflow more than may run at once. The spare one, ids.back(), is used later to ask for
    // a run when no slot is left.
    for (int i = 0; i < http::kMaxHttpRuns + 1; ++i) {
        const auto w = call("POST", "/api/workflow/create", R"({"name":"s","steps":[{"kind":"search","query":"q"}]})");
        ids.push_back(json::parse(body_of(w))["id"]);
    }
    // Fetched once on the test thread and copied into the tasks, so the concurrent requests do not
    // call as_admin() themselves.
    const std::string admin = testing::as_admin();
    auto run = [&](const std::string& id) {
        // std::launch::async is required: a deferred task would not send its request until get()
        // was called, and no run would be open when the refusals are tested. The id and header
        // lines are captured by value because the task outlives this call.
        return std::async(std::launch::async, [this, id, admin] {
            const std::string body = R"({"id":")" + id + "\"}";
            // Written as a raw request so that the wait can be set to 30 seconds; these runs stay
            // unanswered until the sources are released. Content-Length must match the body built
            // above.
            return testing::exchange(srv.port(),
                                     "POST /api/workflow/run HTTP/1.1\r\nHost: 127.0.0.1\r\n" + admin +
                                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                     std::chrono::seconds(30));
        });
    };
    std::vector<std::future<std::string>> open;
    open.push_back(run(ids[0]));
    // Waiting until the source has been asked proves that the first run has really started.
    // Without it the duplicate below might arrive first and be the one accepted.
    ASSERT_TRUE(sources.wait_for_requests(1));
    // The same workflow again while its run is open: a 409, kept apart from the 503 that a lack of
    // slots gives.
    const auto twice = call("POST", "/api/workflow/run", R"({"id":")" + ids[0] + "\"}");
    EXPECT_EQ(status_line(twice), "HTTP/1.1 409 Conflict");
    EXPECT_EQ(body_of(twice), R"({"error":"iş akışı zaten çalışıyor","ok":false})");
    // Starts at 1 because ids[0] is already running and holds one of the slots.
    for (int i = 1; i < http::kMaxHttpRuns; ++i) open.push_back(run(ids[i]));
    ASSERT_TRUE(sources.wait_for_requests(http::kMaxHttpRuns));
    // Uses the spare workflow, which is not running, so this refusal is about capacity and cannot
    // be mistaken for the duplicate case.
    const auto busy = call("POST", "/api/workflow/run", R"({"id":")" + ids.back() + "\"}");
    EXPECT_EQ(status_line(busy), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(body_of(busy), R"({"error":"meşgul","ok":false})");
    {
        // The flag changes under the mutex, so a handler cannot check it, find it false and then
        // miss the notification. notify_all is needed because several handlers may be waiting.
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
    // get() also waits for each request to finish, so the settings are restored only after the
    // runs are over. The sources answer with empty text, and the runs still end in 200.
    for (auto& f : open) EXPECT_EQ(status_line(f.get()), "HTTP/1.1 200 OK");
    web::reset_web_settings();
}

// The n8n routes against a fake n8n on loopback and fake programs.
TEST_F(AgentRoutes, N8n) {
    zevo::testing::FakePrograms progs;
    progs.isolate(false);
    // A `which` that fails makes the programs look absent, whatever the machine running the tests
    // has installed.
    progs.add_simple("which", "", 1);
    zevo::testing::FakeHttpServer n8n;
    // Sends the bridge to the fake server instead of a real n8n. Nothing is registered on it yet,
    // which is why the first status answer says running is false.
    zevo::testing::ScopedEnv url("ZEVO_N8N_URL", n8n.url());

    struct Case { std::string method, target, status, body; };
    // Only install reports an error when nothing is there, since it needs npm. Start answers
    // "initiated" without saying whether the daemon came up, stop succeeds with nothing to stop,
    // and the workflow list is empty instead of failing.
    const std::vector<Case> nothing_installed = {
        {"POST", "/api/n8n/install", "500 Internal Server Error", R"({"error":"npm bulunamadı: n8n kurulamaz"})"},
        {"POST", "/api/n8n/start", "200 OK", R"({"status":"initiated","message":"n8n daemon starting..."})"},
        {"POST", "/api/n8n/stop", "200 OK", R"({"status":"success"})"},
        {"GET", "/api/n8n/status", "200 OK",
         R"({"installed":false,"running":false,"url":")" + n8n.url() + R"(","version":null})"},
        {"GET", "/api/n8n/workflows", "200 OK", "[]"}};
    for (const auto& c : nothing_installed) {
        // Each route is first asked without the session, status and workflows included: unlike the
        // agent list, none of the n8n routes is open to end users.
        EXPECT_EQ(status_line(call(c.method, c.target, "", false)), "HTTP/1.1 403 Forbidden") << c.target;
        const auto answer = call(c.method, c.target);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 " + c.status) << c.target;
        EXPECT_EQ(body_of(answer), c.body) << c.target;
    }

    // The fake program answers --version at once and otherwise stays alive for 60 seconds. exec
    // replaces the shell with sleep, so stopping the started process leaves no sleeping child
    // behind.
    progs.add("n8n", "if [ \"$1\" = --version ]; then echo 1.70.0; exit 0; fi\nexec /bin/sleep 60\n");
    progs.add_simple("npm", "");
    const auto started = call("POST", "/api/n8n/start");
    EXPECT_EQ(body_of(started), R"({"status":"initiated","message":"n8n daemon starting..."})");
    // The answer text was the same when n8n was absent, so only this check shows that a process
    // was started.
    EXPECT_TRUE(automation::our_n8n_running());
    EXPECT_EQ(body_of(call("POST", "/api/n8n/stop")), R"({"status":"success"})");
    // Checked straight after the answer, so stop must have dealt with the process before replying.
    EXPECT_FALSE(automation::our_n8n_running());
    // The answer comes before the installation is done. The loop below waits for it to end so that
    // the background work does not run on into the later steps or past the fake programs'
    // lifetime.
    EXPECT_EQ(body_of(call("POST", "/api/n8n/install")),
              R"({"status":"initiated","message":"n8n installation started in the background"})");
    while (automation::n8n_install_running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    n8n.on("GET", "/healthz", zevo::testing::FakeAnswer::json("{}"));
    // n8n wraps its list in "data". The route is expected to unwrap it and hand back a plain array
    // with the id and name.
    n8n.on("GET", "/api/v1/workflows", zevo::testing::FakeAnswer::json(R"({"data":[{"name":"w","id":"1"}]})"));
    EXPECT_EQ(body_of(call("GET", "/api/n8n/workflows")), R"([{"id":"1","name":"w"}])");
    EXPECT_EQ(json::parse(body_of(call("GET", "/api/n8n/status")))["version"], "1.70.0");
    // Registering the same method and path again replaces the earlier answer. A reply that is not
    // JSON becomes a 500 with a decoding error, whereas an unreachable n8n gave an empty list
    // above.
    n8n.on("GET", "/api/v1/workflows", zevo::testing::FakeAnswer::text("nope", 502));
    const auto broken = call("GET", "/api/n8n/workflows");
    EXPECT_EQ(status_line(broken), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(body_of(broken), R"({"error":"error decoding response body: expected JSON"})");
}

}  // namespace
}  // namespace zevo::http
