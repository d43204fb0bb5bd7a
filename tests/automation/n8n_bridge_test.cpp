// The n8n bridge against a fake n8n on 127.0.0.1 and fake n8n, npm and which
// programs (PATH holds nothing else).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "automation/agents_store.hpp"
#include "automation/n8n_bridge.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "memory/sqlite_db.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_programs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace zevo::automation {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAnswer;
using testing::ScopedEnv;

// Waits (up to 10 s) until `done` holds.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 400; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // One more look after the last sleep, so a condition that came true during those 25 ms still
    // counts.
    return done();
}

// Signal 0 delivers nothing and only asks whether the process can be signalled. An exited process
// that has not been reaped still counts as alive, so checks for an end have to poll. A pid of 0
// would mean the caller's own group.
bool alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Reads raw bytes, so line breaks are kept for exact comparisons. A missing file gives an empty
// string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes only the first number, which also suits n8n.pid with its second field. A missing or still
// empty file gives 0.
long read_pid(const fs::path& path) {
    long pid = 0;
    std::ifstream(path) >> pid;
    return pid;
}

class N8nBridge : public ::testing::Test {
protected:
    void SetUp() override {
        progs.isolate(false);
        progs.add_simple("which", "", 1);
        fs::create_directories(home.zevo_dir());
    }
    // Also ends a server left behind by a test that stopped halfway. The result is dropped, since
    // often nothing is running, and the short grace period keeps the teardown quick.
    void TearDown() override {
        (void)stop_n8n(std::chrono::milliseconds(500));
        log::set_sink({});
    }
    // This answer is what makes n8n count as running; with a 503 on the same path the bridge
    // treats it as down.
    void healthy() { n8n.on("GET", "/healthz", FakeAnswer::json(R"({"status":"ok"})")); }
    // A fake n8n program: prints a version, and on "start" writes its
    // environment, starts a child and waits (so stop has a group to end).
    void add_n8n(const std::string& on_start = "") {
        // The order matters to the tests: child.pid is written last, so once it holds a pid,
        // starts and env.txt are complete. on_start runs before the child is forked, so a signal
        // ignored there is ignored by the child too.
        progs.add("n8n",
                  "if [ \"$1\" = --version ]; then echo ' 1.70.0'; exit 0; fi\n"
                  "echo start >> \"$N8N_USER_FOLDER/starts\"\n"
                  "/usr/bin/env > \"$N8N_USER_FOLDER/env.txt\"\n" +
                      on_start +
                      "/bin/sleep 60 &\n"
                      "echo $! > \"$N8N_USER_FOLDER/child.pid\"\n"
                      "wait\n");
    }
    fs::path dir() const { return n8n_data_dir(); }

    testing::TempHome home;
    testing::FakePrograms progs;
    testing::FakeHttpServer n8n;
    // Has to be declared after n8n, because its initialiser asks the running fake server for its
    // address.
    ScopedEnv url{"ZEVO_N8N_URL", n8n.url()};
    // Removes any key set in the developer's own environment, so tests that expect no key header
    // behave the same everywhere.
    ScopedEnv no_key{"ZEVO_N8N_API_KEY", std::nullopt};
};

TEST_F(N8nBridge, StatusNotInstalledAsksNothing) {
    const auto s = get_n8n_status();
    EXPECT_EQ(to_json(s).dump(), json::parse(R"({"installed":false,"running":false,"url":")" + n8n.url() +
                                             R"(","version":null})")
                                     .dump());
    // With nothing installed, the running state is settled without a health probe.
    EXPECT_EQ(n8n.request_count(), 0u);
    EXPECT_EQ(n8n_port(), n8n.port());
}

TEST_F(N8nBridge, StatusInstalledStoppedAndRunning) {
    add_n8n();
    auto s = get_n8n_status();
    EXPECT_TRUE(s.installed);
    EXPECT_FALSE(s.running);
    // The fake prints " 1.70.0" with a leading space and a line break, so the version has to be
    // trimmed.
    EXPECT_EQ(s.version, "1.70.0");
    healthy();
    EXPECT_TRUE(get_n8n_status().running);
    // An install under the data folder counts before PATH.
    progs.remove("n8n");
    // The removal is noticed at once, so the earlier positive result must not be remembered.
    EXPECT_FALSE(check_n8n_installed());
    const fs::path local = n8n_install_prefix() / "node_modules" / ".bin" / "n8n";
    fs::create_directories(local.parent_path());
    testing::write_text(local, "#!/bin/sh\necho 2.0.0\n");
    fs::permissions(local, fs::perms::owner_all);
    EXPECT_EQ(get_n8n_status().version, "2.0.0");
}

// While n8n is down, listing gives an empty success but creating, deleting and triggering give
// errors, so a caller cannot tell "down" from "no workflows" by the list alone.
TEST_F(N8nBridge, CallsWhileDown) {
    n8n.on("GET", "/healthz", FakeAnswer::text("down", 503));
    auto list = n8n_list_workflows();
    ASSERT_TRUE(list) << list.error();
    EXPECT_TRUE(list->empty());
    EXPECT_EQ(n8n_create_workflow("w", "Coder").error(), "n8n çalışmıyor. Önce n8n başlatın.");
    EXPECT_EQ(n8n_delete_workflow("1").error(), "n8n çalışmıyor.");
    EXPECT_EQ(n8n_trigger_workflow("1", json::object()).error(), "n8n çalışmıyor.");
    // Each call must stop at the probe; a request on another path would mean it went on despite
    // the 503.
    for (const auto& r : n8n.requests()) EXPECT_EQ(r.path, "/healthz");
}

TEST_F(N8nBridge, RestAnswers) {
    healthy();
    n8n.on("GET", "/api/v1/workflows", FakeAnswer::json(R"({"data":[{"id":"1","b":2,"a":1}]})"));
    auto list = n8n_list_workflows();
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().dump(), R"({"a":1,"b":2,"id":"1"})");

    struct Case {
        FakeAnswer create;
        std::string expected;  // id, or the error
    };
    // Only a string id is taken over: the number 7 and an answer that is not an object both give
    // "unknown" and still count as success. A refusal carries the status and the body, and a 200
    // that is not JSON is an error.
    for (const auto& c : {Case{FakeAnswer::json(R"({"id":"abc"})"), "abc"},
                          Case{FakeAnswer::json(R"({"id":7})"), "unknown"},
                          Case{FakeAnswer::json(R"([])"), "unknown"},
                          Case{FakeAnswer::text("no key", 401), "n8n workflow oluşturma hatası 401 Unauthorized: no key"},
                          Case{FakeAnswer::text("<html>", 200), "error decoding response body: expected JSON"}}) {
        n8n.on("POST", "/api/v1/workflows", c.create);
        auto id = n8n_create_workflow("w", "Coder");
        EXPECT_EQ(id ? *id : id.error(), c.expected);
    }

    // The slash in the id is sent as %2F and so stays inside one path segment. The 500 does not
    // make the call fail: a JSON answer is handed back whatever its status.
    n8n.on("POST", "/api/v1/workflows/a%2Fb/execute", FakeAnswer::json(R"({"z":1,"a":{"y":2,"x":3}})", 500));
    auto out = n8n_trigger_workflow("a/b", json{{"goal", "g"}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, R"({"a":{"x":3,"y":2},"z":1})");
    EXPECT_EQ(n8n.requests().back().body, R"({"goal":"g"})");
    EXPECT_EQ(n8n.requests().back().header("content-type"), "application/json");

    n8n.on("DELETE", "/api/v1/workflows/9", FakeAnswer::text("", 404));
    EXPECT_EQ(n8n_delete_workflow("9").error(), "n8n workflow silinemedi: 404 Not Found");
    n8n.on("DELETE", "/api/v1/workflows/8", FakeAnswer::text("", 200));
    EXPECT_TRUE(n8n_delete_workflow("8"));

    // A list refused with an error body, and a list answer that is not JSON.
    n8n.on("GET", "/api/v1/workflows", FakeAnswer::json(R"({"message":"unauthorized"})", 401));
    // The body decides here, not the status: a 401 with JSON but no data array gives an empty
    // list, while the 502 with plain text fails to decode.
    EXPECT_TRUE(n8n_list_workflows()->empty());
    n8n.on("GET", "/api/v1/workflows", FakeAnswer::text("nope", 502));
    EXPECT_EQ(n8n_list_workflows().error(), "error decoding response body: expected JSON");
    for (const auto& r : n8n.requests()) EXPECT_FALSE(r.header("x-n8n-api-key")) << r.path;
}

TEST_F(N8nBridge, KeyIsSentButNeverShown) {
    const std::string key = "k3y-s3cr3t-value";
    std::vector<std::string> logged;
    log::set_sink([&](log::Level, std::string_view line) { logged.emplace_back(line); });
    healthy();
    // n8n echoes the key back in its answers.
    n8n.on("POST", "/api/v1/workflows", FakeAnswer::text("bad key " + key, 401));
    n8n.on("POST", "/api/v1/workflows/1/execute", FakeAnswer::json(R"({"echo":")" + key + "\"}"));

    for (bool from_file : {false, true}) {
        // Lives outside the if, so the variable stays set for the whole round and is restored at
        // its end. The second round therefore finds only the key file.
        std::optional<ScopedEnv> env;
        // The added line break must be stripped, since the header is later compared with the bare
        // key.
        if (from_file) testing::write_text(home.zevo_dir() / "n8n_api_key.txt", key + "\n");
        else env.emplace("ZEVO_N8N_API_KEY", key);
        // Makes front() the probe of this round and back() the trigger call.
        n8n.clear_requests();
        const auto made = n8n_create_workflow("w", "Coder");
        ASSERT_FALSE(made);
        // The server's answer is text from outside, so the key has to be masked there too. The
        // mask is eight characters for a key of sixteen and so does not show its length.
        EXPECT_EQ(made.error(), "n8n workflow oluşturma hatası 401 Unauthorized: bad key ********");
        EXPECT_EQ(*n8n_trigger_workflow("1", nullptr), R"({"echo":"********"})");
        const auto reqs = n8n.requests();
        EXPECT_EQ(reqs.back().header("x-n8n-api-key"), key);
        EXPECT_FALSE(reqs.front().header("x-n8n-api-key"));  // the probe carries none
    }
    for (const auto& line : logged) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

TEST_F(N8nBridge, AgentWorkflowBody) {
    healthy();
    n8n.on("POST", "/api/v1/workflows", FakeAnswer::json(R"({"id":"w1"})"));
    ASSERT_EQ(*n8n_create_workflow("ZEVO-Coder-1234abcd", "Coder"), "w1");
    // jsonBody is a string that itself holds JSON, hence the escaped quotes. Its {{$json.goal}} is
    // left as it is for n8n to fill in when the workflow runs.
    const std::string golden =
        R"({"active":true,"connections":{"Start":{"main":[[{"index":0,"node":"agent_task","type":"main"}]]}},)"
        R"("name":"ZEVO-Coder-1234abcd","nodes":[{"id":"start","name":"Start","parameters":{},"position":[100,200],)"
        R"("type":"n8n-nodes-base.manualTrigger"},{"id":"agent_task","name":"Coder Agent Task","parameters":)"
        R"({"bodyContentType":"json","jsonBody":"{\"agent_type\": \"Coder\", \"goal\": \"{{$json.goal}}\", )"
        R"(\"description\": \"Kod yazar, hata ayıklar ve refactor eder\"}","method":"POST","sendBody":true,)"
        R"("url":"http://localhost:1420/api/agent/execute"},"position":[300,200],"type":"n8n-nodes-base.httpRequest"}],)"
        R"("settings":{"executionOrder":"v1"},"tags":["Coder","zevo-agent"]})";
    EXPECT_EQ(n8n.requests().back().body, golden);

    // A quote in the kind text stays inside its JSON string.
    ASSERT_TRUE(n8n_create_workflow("w", "a\"b"));
    const json sent = json::parse(n8n.requests().back().body);
    // Parsed a second time because the body is nested. An unescaped quote from the kind a"b would
    // end the inner string early and make this parse throw.
    const json inner = json::parse(sent["nodes"][1]["parameters"]["jsonBody"].get<std::string>());
    EXPECT_EQ(inner["agent_type"], "a\"b");
    EXPECT_EQ(inner["description"], "Kullanıcı tanımlı özel ajan");

    // An n8n expression in the kind text is refused before anything is sent.
    n8n.clear_requests();
    // Either half of the braces is enough for a refusal. The request count of zero below shows
    // that the check comes even before the health probe.
    for (const char* kind : {"{{$env.X}}", "a}}", "{{"})
        EXPECT_EQ(n8n_create_workflow("w", kind).error(), "Geçersiz ajan türü") << kind;
    EXPECT_EQ(n8n.request_count(), 0u);
}

TEST_F(N8nBridge, AgentsMakeAndRemoveTheirWorkflow) {
    // Connects agent creation and deletion to the n8n calls; the hooks are cleared at the end so
    // that they do not stay active for later tests.
    connect_agent_workflows();
    healthy();
    n8n.on("POST", "/api/v1/workflows", FakeAnswer::json(R"({"id":"w7"})"));
    n8n.on("DELETE", "/api/v1/workflows/w7", FakeAnswer::text("", 200));
    auto agent = create_autonomous_agent("A", "Coder", "g");
    ASSERT_TRUE(agent) << agent.error();
    EXPECT_EQ(agent->workflow_id, "w7");
    ASSERT_TRUE(delete_autonomous_agent(agent->agent_id));
    EXPECT_EQ(n8n.requests().back().method, "DELETE");

    // A failed insert takes the new workflow back.
    auto db = memory::Db::open(agents_db_path());
    ASSERT_TRUE(db);
    // Makes the insert fail inside SQLite after the workflow already exists in n8n, which is the
    // one point where creation has something to undo.
    ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON autonomous_agents BEGIN SELECT RAISE(ABORT, 'x'); END"));
    n8n.clear_requests();
    EXPECT_FALSE(create_autonomous_agent("B", "Coder", "g"));
    EXPECT_EQ(n8n.requests().back().method, "DELETE");
    EXPECT_EQ(n8n.requests().back().path, "/api/v1/workflows/w7");
    set_agent_workflow_hooks({});
}

TEST_F(N8nBridge, Install) {
    EXPECT_EQ(install_n8n_background().error(), "npm bulunamadı: n8n kurulamaz");
    const fs::path release = home.path() / "release";
    // Writes each argument on its own line, prints to both output streams, then waits for the
    // release file. The install is thus surely still running while the test checks that a second
    // one is refused. It ends with status 1.
    progs.add("npm", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + testing::sh_quote((home.path() / "npm.calls").string()) +
                         "; done\n"
                         "echo installing; echo warned >&2\n"
                         "while [ ! -f " + testing::sh_quote(release.string()) + " ]; do /bin/sleep 0.05; done\n"
                         "exit 1\n");
    ASSERT_TRUE(install_n8n_background());
    EXPECT_TRUE(n8n_install_running());
    EXPECT_EQ(install_n8n_background().error(), "n8n kurulumu zaten sürüyor");
    testing::write_text(release, "");
    // The running flag has to clear after a failed install too, or no further attempt could start.
    ASSERT_TRUE(eventually([] { return !n8n_install_running(); }));
    EXPECT_EQ(slurp(home.path() / "npm.calls"), "install\n--prefix\n" + n8n_install_prefix().string() + "\nn8n\n");
    // Standard output and standard error share one log.
    EXPECT_EQ(slurp(dir() / "install.log"), "installing\nwarned\n");
    EXPECT_EQ(fs::status(dir() / "install.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The release file still exists, so this second run ends without waiting.
    ASSERT_TRUE(install_n8n_background());  // the next install may start
    ASSERT_TRUE(eventually([] { return !n8n_install_running(); }));
}

TEST_F(N8nBridge, StartEnvironmentAndOneServer) {
    // Not being installed is a normal result rather than an error, and it must leave no pid file
    // behind.
    EXPECT_EQ(*start_n8n_background(), N8nStart::NotInstalled);
    EXPECT_FALSE(fs::exists(dir() / "n8n.pid"));
    add_n8n();
    // Set in this process only to show that it is not inherited: no ZEVO_ variable, the bridge's
    // own settings included, may reach the server.
    ScopedEnv ours("ZEVO_SECRET_TEST", "x");
    auto started = start_n8n_background();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, N8nStart::Started);
    ASSERT_TRUE(eventually([&] { return fs::exists(dir() / "child.pid"); }));
    const std::string env = slurp(dir() / "env.txt");
    for (const std::string& line : std::vector<std::string>{"N8N_PORT=" + std::to_string(n8n.port()), "N8N_USER_FOLDER=" + dir().string(), "N8N_PROTOCOL=http",
          "N8N_HOST=localhost", "N8N_LISTEN_ADDRESS=127.0.0.1", "N8N_LOG_LEVEL=warn",
          "N8N_BASIC_AUTH_ACTIVE=false", "N8N_BLOCK_ENV_ACCESS_IN_NODE=true"})
        EXPECT_NE(env.find(line + "\n"), std::string::npos) << line;
    EXPECT_EQ(env.find("ZEVO_"), std::string::npos);
    EXPECT_EQ(fs::status(dir() / "n8n.pid").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(our_n8n_running());

    // Recognised here by our own recorded process, as the fake health path does not answer yet;
    // further down it is the health answer alone that decides.
    EXPECT_EQ(*start_n8n_background(), N8nStart::AlreadyRunning);
    ASSERT_TRUE(stop_n8n());
    // Another server already answering on the base address is left alone.
    healthy();
    EXPECT_EQ(*start_n8n_background(), N8nStart::AlreadyRunning);
    // A single line after three start calls on an installed n8n shows that just one of them
    // launched a server. Version queries exit before this line is written.
    EXPECT_EQ(slurp(dir() / "starts"), "start\n");
}

TEST_F(N8nBridge, StopEndsOurGroupOnly) {
    EXPECT_TRUE(stop_n8n());  // nothing of ours runs
    add_n8n();
    // The user's own process whose command line holds "n8n".
    progs.add("n8n-notes-editor", "exec /bin/sleep 60\n");
    base::ProcessSpec decoy_spec;
    decoy_spec.argv = {(progs.bin() / "n8n-notes-editor").string(), "n8n-notes.txt"};
    auto decoy = base::spawn_detached(decoy_spec);
    ASSERT_TRUE(decoy);

    ASSERT_TRUE(start_n8n_background());
    // The file exists for a moment before the pid is in it, so existence alone could yield 0.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir() / "child.pid") && read_pid(dir() / "child.pid") > 0; }));
    const long child = read_pid(dir() / "child.pid");
    const long leader = read_pid(dir() / "n8n.pid");
    ASSERT_TRUE(stop_n8n());
    // Only the leader is recorded, so the child ends only if the whole process group is signalled.
    // Polling allows time for both to disappear.
    EXPECT_TRUE(eventually([&] { return !alive(leader) && !alive(child); }));
    EXPECT_FALSE(fs::exists(dir() / "n8n.pid"));
    EXPECT_TRUE(alive(*decoy));

    // A pid file whose pid now belongs to another process (a different start
    // time): that process is not signalled.
    testing::write_text(dir() / "n8n.pid", std::to_string(*decoy) + " 1\n");
    EXPECT_FALSE(our_n8n_running());
    ASSERT_TRUE(stop_n8n());
    // Gives a wrongly sent signal time to act; checked at once, the decoy might still look alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(alive(*decoy));
    EXPECT_FALSE(fs::exists(dir() / "n8n.pid"));
    ::kill(-*decoy, SIGKILL);
}

TEST_F(N8nBridge, StopAfterARestartAndAServerIgnoringTerm) {
    // An ignored signal is inherited, so the shell and its sleep both withstand TERM. Stopping
    // them takes a stronger signal once the 300 ms grace period is over.
    add_n8n("trap '' TERM\n");
    ASSERT_TRUE(start_n8n_background());
    // A pid in this file also proves that the trap is in place, as it is set before the child
    // starts.
    ASSERT_TRUE(eventually([&] { return read_pid(dir() / "child.pid") > 0; }));
    const long leader = read_pid(dir() / "n8n.pid");
    // A node started later knows the server only from the pid file.
    const std::string record = slurp(dir() / "n8n.pid");
    // Without the file the live server is no longer recognised, and putting the same record back
    // restores it. The answer thus rests on the file and not on anything kept in memory since the
    // start.
    fs::remove(dir() / "n8n.pid");
    EXPECT_FALSE(our_n8n_running());
    testing::write_text(dir() / "n8n.pid", record);
    EXPECT_TRUE(our_n8n_running());
    ASSERT_TRUE(stop_n8n(std::chrono::milliseconds(300)));
    EXPECT_TRUE(eventually([&] { return !alive(leader); }));
}

}  // namespace
}  // namespace zevo::automation
