// Swarm catalog routes over real HTTP on 127.0.0.1 with a temporary HOME,
// a working folder of the test's own and a fake Python in the data folder's
// environment.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <fstream>
#include <thread>

#include "http/routes/swarm_shards.hpp"
#include "http_test_support.hpp"
#include "shards/catalog.hpp"
#include "shards/download.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_programs.hpp"
#include "support/fake_installation.hpp"
#include "support/temp_home.hpp"

namespace zevo::http {
namespace {

using nlohmann::json;
using testing::body_of;
using testing::status_line;
namespace fs = std::filesystem;

// Runs the routes inside a throwaway home. The routes work relative to the process's current
// folder, so SetUp moves there and TearDown moves back. The download record, the tool time limit
// and the gate state are also process-wide and are put back by hand.
class SwarmRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        fs::create_directories(work);
        // The current folder is shared by all threads, so the server already running in `srv` sees
        // the change. The manifests folder is made below it.
        fs::current_path(work);
        fs::create_directories(venv_bin);
        // The download worker runs on its own thread and shares this record, so it is touched only
        // under the lock. Clearing it gives the status route its starting answer.
        std::lock_guard lock(shards::SWARM_DL.mutex);
        shards::SWARM_DL.state.reset();
    }
    void TearDown() override {
        // Done before the members are destroyed, so the process is not left standing in a folder
        // that is about to be deleted.
        fs::current_path(old_cwd);
        // One test shortens the limit to 800 ms, and a later one must not inherit that.
        set_shard_tool_limit(std::chrono::minutes(10));
        testing::reset_gate_state();
    }
    std::string call(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& headers = "") {
        return testing::call(srv.port(), method, path, body, headers);
    }
    static std::string as_admin() { return testing::as_admin(); }
    // The fake interpreter: records its arguments, then runs `then`.
    void fake_python(const std::string& then) {
        // Each argument goes on a line of its own, and `>` replaces the file, so it shows only the
        // latest run. Streaming an `fs::path` puts double quotes around it, which also serves as
        // the quoting for the shell. The stream is closed before the script is run, as Linux
        // refuses to execute a file that is open for writing.
        const fs::path py = venv_bin / "python";
        std::ofstream(py) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << (home.path() / "argv.txt")
                          << "\n" << then << "\n";
        fs::permissions(py, fs::perms::owner_all);
    }
    // Gives an empty string when the file does not exist, which is how a test can tell that the
    // interpreter was not started.
    std::string argv_seen() {
        std::ifstream in(home.path() / "argv.txt");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    json registry() { return shards::load_registry(); }
    fs::path shards_dir() const { return home.zevo_dir() / "shards"; }

    // Declared first because the other paths are built from it. Members are destroyed in reverse
    // order, so the server stops before the home folder goes.
    zevo::testing::TempHome home;
    // Taken while the fixture is constructed, before SetUp changes the folder.
    fs::path old_cwd = fs::current_path();
    zevo::testing::FakeInstallation installation{home.path() / "zevo"};
    fs::path work = home.path() / "work";
    fs::path venv_bin = home.zevo_dir() / "hfvenv" / "bin";
    testing::TestServer srv;
};

TEST_F(SwarmRoutes, ModelAddRunsTheToolWithExactArgumentsAndRegisters) {
    fake_python("exit 0");
    // A complete, valid body, so the missing session is the only reason left to refuse it.
    EXPECT_EQ(status_line(call("POST", "/api/swarm/model/add", R"({"repo":"r","model_id":"m"})")),
              "HTTP/1.1 403 Forbidden");
    const std::string admin = as_admin();
    auto missing = call("POST", "/api/swarm/model/add", R"({"repo":"r"})", admin);
    EXPECT_EQ(status_line(missing), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(body_of(missing).find("missing field `model_id`"), std::string::npos) << body_of(missing);

    // The installation's tool runs, never one of the working folder.
    zevo::testing::write_text(work / "tools" / "zevo_shard.py", "planted");
    auto added = call("POST", "/api/swarm/model/add", R"({"repo":"r","model_id":"m"})", admin);
    EXPECT_EQ(status_line(added), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(added), R"({"model_id":"m","ok":true,"optional":true,"shard_mb":500})");
    // The order matters, since the tool reads its arguments by position. The script path is
    // canonical and lies in the installation, the output folder lies in the working folder, and
    // 500 is the size used when the request names none.
    EXPECT_EQ(argv_seen(), (fs::canonical(installation.root()) / "tools" / "zevo_shard.py").string() + "\nhf-manifest\nr\nm\n--out\n" +
                               (work / "manifests").string() + "\n--shard-mb\n500\n");
    EXPECT_TRUE(fs::is_directory(work / "manifests"));
    // The registry stores the opposite of the request's `optional`, which defaults to true, so the
    // model is saved with `mandatory` false.
    EXPECT_EQ(registry()["m"]["mandatory"], false);

    // Adding the same id again replaces its entry: the flag turns over, and the given size of 7 is
    // used instead of 500.
    auto mandatory = call("POST", "/api/swarm/model/add", R"({"repo":"r","model_id":"m","optional":false,"shard_mb":7})", admin);
    EXPECT_EQ(body_of(mandatory), R"({"model_id":"m","ok":true,"optional":false,"shard_mb":7})");
    EXPECT_EQ(registry()["m"]["mandatory"], true);
}

TEST_F(SwarmRoutes, ModelAddRefusesPathIdsAndReportsToolFailures) {
    fake_python("exit 0");
    const std::string admin = as_admin();
    // The id becomes a file name in the manifests folder, so separators, `..` and an empty name
    // are refused. `_registry` is refused because `_registry.json` in that folder is the registry
    // itself.
    for (const char* id : {"a/b", "../x", "..", "_registry", ""}) {
        auto r = call("POST", "/api/swarm/model/add", json{{"repo", "r"}, {"model_id", id}}.dump(), admin);
        EXPECT_EQ(status_line(r), "HTTP/1.1 403 Forbidden") << id;
        EXPECT_EQ(body_of(r), R"({"error":"Invalid path"})") << id;
    }
    EXPECT_EQ(argv_seen(), "") << "the tool never ran";

    std::string long_error;
    // The letter takes two bytes in UTF-8, giving 2000 bytes in all. The error text must be cut
    // between characters, as half a letter would make the answer invalid JSON.
    for (int i = 0; i < 1000; ++i) long_error += "ş";
    fake_python("printf '%s' '" + long_error + "' >&2; exit 1");
    auto failed = call("POST", "/api/swarm/model/add", R"({"repo":"r","model_id":"m"})", admin);
    EXPECT_EQ(status_line(failed), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(json::parse(body_of(failed))["error"], long_error.substr(0, 800));  // 400 characters of 2 bytes
    // A model is registered only once its tool run has succeeded.
    EXPECT_FALSE(registry().contains("m"));

    // A tool that hangs is stopped with everything it started.
    set_shard_tool_limit(std::chrono::milliseconds(800));
    // The script starts a child that would sleep for a minute, notes its process id and waits.
    // Killing the script alone would leave that child running.
    fake_python("sleep 60 & echo $! > " + (home.path() / "grandchild").string() + "; wait");
    const auto began = std::chrono::steady_clock::now();
    auto hung = call("POST", "/api/swarm/model/add", R"({"repo":"r","model_id":"m"})", admin);
    // Ten seconds lies well above the 800 ms limit and well below the child's sixty, so passing
    // means the limit ended the run.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_EQ(status_line(hung), "HTTP/1.1 500 Internal Server Error");
    std::ifstream pid_file(home.path() / "grandchild");
    pid_t grandchild = 0;
    pid_file >> grandchild;
    ASSERT_GT(grandchild, 0);
    // Gone, or a zombie nobody has reaped yet.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    // The file begins with the process id, the name in brackets and the state letter. The name
    // `(sleep)` has no space, so three plain reads are enough.
    std::string pid_text, comm, state;
    stat >> pid_text >> comm >> state;
    // `!stat` covers the case where the process is gone and the file could not be opened or read.
    EXPECT_TRUE(!stat || state == "Z") << "the tool's own child was killed too: " << state;

    // Starting from a new file keeps the hanging script out of the next case.
    fs::remove(venv_bin / "python");
    fake_python("");  // recreated below without execute permission: cannot start
    // Taken away afterwards, because `fake_python` itself sets the execute permission.
    fs::permissions(venv_bin / "python", fs::perms::owner_read);
    auto unstartable = call("POST", "/api/swarm/model/add", R"({"repo":"r","model_id":"m"})", admin);
    EXPECT_EQ(body_of(unstartable), R"x({"error":"manifest üretilemedi (python/venv?)"})x");

    // No tool in the installation: nothing runs, whatever the working folder holds.
    fs::remove(installation.root() / "tools" / "zevo_shard.py");
    // A copy in the working folder must not stand in for the missing one, so the answer has to be
    // the error below.
    zevo::testing::write_text(work / "tools" / "zevo_shard.py", "planted");
    auto no_tool = call("POST", "/api/swarm/model/add", R"({"repo":"r","model_id":"m"})", admin);
    EXPECT_EQ(status_line(no_tool), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(body_of(no_tool), R"({"error":"shard tool not found: tools/zevo_shard.py of the node's installation"})");
}

// The removal is tried without a session, with an id that leads out of the folder, with a real id,
// with an unknown id and with none.
TEST_F(SwarmRoutes, ModelRemoveDeletesOnlyTheNamedManifest) {
    fs::create_directories(work / "manifests");
    std::ofstream(work / "manifests" / "m.json") << "{}";
    std::ofstream(work / "x") << "keep";
    EXPECT_EQ(status_line(call("POST", "/api/swarm/model/remove", R"({"model_id":"m"})")), "HTTP/1.1 403 Forbidden");
    const std::string admin = as_admin();
    auto refused = call("POST", "/api/swarm/model/remove", R"({"model_id":"../x"})", admin);
    EXPECT_EQ(body_of(refused), R"({"error":"Invalid path"})");
    EXPECT_TRUE(fs::exists(work / "x"));
    EXPECT_EQ(body_of(call("POST", "/api/swarm/model/remove", R"({"model_id":"m"})", admin)),
              R"({"ok":true,"removed":"m"})");
    EXPECT_FALSE(fs::exists(work / "manifests" / "m.json"));
    // Removing a model that is not there also succeeds, so a repeated request does no harm.
    EXPECT_EQ(body_of(call("POST", "/api/swarm/model/remove", R"({"model_id":"unknown"})", admin)),
              R"({"ok":true,"removed":"unknown"})");
    EXPECT_EQ(status_line(call("POST", "/api/swarm/model/remove", "{}", admin)), "HTTP/1.1 400 Bad Request");
}

// Calls the parser directly. Digits are read up to the first other character, so `12abc` gives 12.
// A missing value, one that is not a number, or one too large for 64 bits gives 1, while an
// explicit 0 is kept.
TEST_F(SwarmRoutes, QueryPartCount) {
    const std::pair<std::string, std::uint64_t> cases[] = {
        {"n=7", 7}, {"n=x", 1}, {"", 1}, {"n=0", 0}, {"min=3", 3}, {"optional=1&n=12abc", 12},
        {"n=99999999999999999999999", 1}, {"n=", 1}};
    for (const auto& [query, count] : cases) EXPECT_EQ(query_part_count(query), count) << query;
}

TEST_F(SwarmRoutes, CatalogAssignmentHeldAndDownloadStatus) {
    fs::create_directories(work / "manifests");
    json parts = json::array();
    for (int i = 0; i < 10; ++i)
        parts.push_back({{"shard_id", "p#" + std::to_string(i)}, {"file", "f.gguf"}, {"url", "http://127.0.0.1:9/"},
                         {"start", i}, {"end", i}, {"bytes", 1}});
    // Both manifests have the same ten parts, so the two models differ only in what the registry
    // says.
    for (const char* id : {"coder-a", "opt"})
        std::ofstream(work / "manifests" / (std::string(id) + ".json"))
            << json{{"model_id", id}, {"total_parts", 10}, {"total_bytes", 250000000}, {"parts", parts}}.dump();
    // Only `opt` is listed. A manifest with no registry entry, here `coder-a`, counts as
    // mandatory, as the assignment below shows.
    std::ofstream(work / "manifests" / "_registry.json") << R"({"opt":{"added_ts":5,"mandatory":false}})";

    json catalog = json::parse(body_of(call("GET", "/api/swarm/catalog")));
    EXPECT_EQ(catalog["model_count"], 2);
    // 250,000,000 bytes are 0.25 GB, shown with one decimal as 0.3. Comparing the written text
    // avoids an inexact match of floating-point values.
    EXPECT_EQ(catalog["models"][0]["total_gb"].dump(), "0.3");
    EXPECT_EQ(catalog["models"][1]["optional"], true);

    // With `n=7` the node is given seven of the ten parts of each model that takes part.
    json a = json::parse(body_of(call("GET", "/api/swarm/assignment?n=7")));
    EXPECT_EQ(a["per_model"], 7);
    ASSERT_EQ(a["models"].size(), 1u) << "mandatory models only";
    EXPECT_EQ(a["models"][0]["assigned_shards"].size(), 7u);
    EXPECT_EQ(json::parse(body_of(call("GET", "/api/swarm/assignment?optional=1&n=2")))["models"].size(), 2u);

    // SetUp cleared the record, and the route answers with these idle values instead of an error.
    EXPECT_EQ(body_of(call("GET", "/api/swarm/download/status")), R"({"done":false,"running":false,"total_shards":0})");
    // Held: a part other than the one this node is assigned below (the node
    // id, and so the assignment, is random), so that the download has work.
    const std::string assigned =
        json::parse(body_of(call("GET", "/api/swarm/assignment?n=1")))["models"][0]["assigned_shards"][0]["shard_id"];
    // The part `p#1` is stored under the file name `p_p1`. If the node is assigned `p#0` the other
    // file is created, and the reverse, so the assigned part is always missing.
    const std::string other = assigned == "p#0" ? "p_p1" : "p_p0";
    fs::create_directories(shards_dir() / "coder-a");
    std::ofstream(shards_dir() / "coder-a" / other) << "x";
    json held = json::parse(body_of(call("GET", "/api/swarm/held")));
    EXPECT_EQ(held["count"], 1);
    EXPECT_EQ(held["held"][0], (json{{"bytes", 1}, {"file", other}, {"model", "coder-a"}}));

    // The worker runs in the background: its parts' address is dead here.
    EXPECT_EQ(body_of(call("POST", "/api/swarm/download/start?n=1")), R"({"started":true})");
    json status;
    // Waits at most 200 times 50 ms, ten seconds. The idle answer also has `running` false, so the
    // `shards` field is needed to recognise the record of a finished run.
    for (int i = 0; i < 200; ++i) {
        status = json::parse(body_of(call("GET", "/api/swarm/download/status")));
        if (status.contains("running") && status["running"] == false && status.contains("shards")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status["total_shards"], 1);
    // A run that could not fetch its part stops with an error text and is not reported as done.
    EXPECT_EQ(status["done"], false);
    EXPECT_TRUE(status["error"].is_string());
}

TEST_F(SwarmRoutes, ShardBytesAreServedOnlyFromInsideTheShardsFolder) {
    fs::create_directories(shards_dir() / "m");
    // Ten bytes, which is the Content-Length expected below.
    std::ofstream(shards_dir() / "m" / "part-0001") << "held bytes";
    std::ofstream(home.path() / "secret") << "secret";
    // The link's own name lies inside the folder, so only following it to its target shows that it
    // leads out.
    fs::create_symlink(home.path() / "secret", shards_dir() / "m" / "link");
    auto served = call("GET", "/api/swarm/shard/m/part-0001");
    EXPECT_EQ(status_line(served), "HTTP/1.1 200 OK");
    EXPECT_TRUE(testing::has_header(served, "Content-Type: application/octet-stream"));
    EXPECT_TRUE(testing::has_header(served, "Content-Length: 10"));
    EXPECT_EQ(body_of(served), "held bytes");
    // Names are percent-decoded, `%2D` being a hyphen. The encoded `..` and slash below are
    // therefore judged after decoding.
    EXPECT_EQ(body_of(call("GET", "/api/swarm/shard/m/part%2D0001")), "held bytes");
    // Wrong number of segments, climbing in plain and encoded form, a link leading out and a
    // missing part all get the same answer, which does not show whether something exists at the
    // path.
    for (const char* path : {"/api/swarm/shard/m/../x", "/api/swarm/shard/../x/y", "/api/swarm/shard/m/a/b",
                             "/api/swarm/shard/m", "/api/swarm/shard/m/%2e%2e", "/api/swarm/shard/%2e%2e/m",
                             "/api/swarm/shard/m/link", "/api/swarm/shard/m/missing", "/api/swarm/shard/m/%2fetc"}) {
        auto r = call("GET", path);
        EXPECT_EQ(status_line(r), "HTTP/1.1 404 Not Found") << path;
        EXPECT_EQ(body_of(r), R"({"error":"shard not held"})") << path;
    }
}

TEST_F(SwarmRoutes, LargePartsStreamAndAtMostEightAreSentAtOnce) {
    // One MiB, written 64 times, makes a part of 67,108,864 bytes. That is more than the socket
    // buffers are expected to hold, so an answer nobody reads stays unfinished.
    const std::string piece(1 << 20, 'q');
    fs::create_directories(shards_dir() / "m");
    {
        std::ofstream out(shards_dir() / "m" / "big", std::ios::binary);
        for (int i = 0; i < 64; ++i) out << piece;
    }
    const std::string request = "GET /api/swarm/shard/m/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    {
        // Eight readers that do not read keep their answers in flight.
        std::vector<std::unique_ptr<testing::Client>> stuck;
        // The clients are kept in the vector because destroying one would close its connection and
        // free its slot.
        for (int i = 0; i < kMaxShardAnswers; ++i) {
            stuck.push_back(std::make_unique<testing::Client>(srv.port()));
            ASSERT_TRUE(stuck.back()->send(request));
        }
        std::string busy;
        // Gives the server time to take up all these requests, since sending one does not mean
        // that its answer has begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        // If a slot was still free the call gets the complete part and is tried again, up to
        // twenty times.
        for (int i = 0; i < 20; ++i) {
            busy = call("GET", "/api/swarm/shard/m/big");
            if (status_line(busy) != "HTTP/1.1 200 OK") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(status_line(busy), "HTTP/1.1 503 Service Unavailable");
        EXPECT_EQ(body_of(busy), R"({"error":"busy"})");
    }
    // The slots come back when those connections are gone.
    std::string whole;
    // The server notices a closed connection only after a while, so early tries may still be told
    // that it is busy.
    for (int i = 0; i < 100; ++i) {
        testing::Client c(srv.port());
        ASSERT_TRUE(c.send(request));
        // A read that gives no result becomes an empty string, which has no 200 status and so
        // counts as one more failed try.
        whole = c.read_all(std::chrono::seconds(20)).value_or("");
        if (status_line(whole) == "HTTP/1.1 200 OK") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(status_line(whole), "HTTP/1.1 200 OK");
    EXPECT_TRUE(testing::has_header(whole, "Content-Length: 67108864"));
    const std::string body = body_of(whole);
    // 64 shifted left by 20 is 67,108,864, the same number as in the header.
    EXPECT_EQ(body.size(), 64u << 20);
    // Looks at every byte, so a piece that was lost, repeated or mixed with other text while
    // streaming would show up here or in the size.
    EXPECT_EQ(body.find_first_not_of('q'), std::string::npos);
}

}  // namespace
}  // namespace zevo::http
