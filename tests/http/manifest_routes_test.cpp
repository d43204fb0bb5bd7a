// Manifest, local weight and memory graph routes over real HTTP on 127.0.0.1
// with a temporary HOME, behind the admin gate.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <thread>

#include "http/routes/manifests.hpp"
#include "http/routes/memory_graph.hpp"
#include "http_test_support.hpp"
#include "memory/stores.hpp"
#include "models/model_fetcher.hpp"
#include "platform/volumes.hpp"
#include "shards/signed_manifest.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

namespace zevo::http {
namespace {

using nlohmann::json;
using testing::body_of;
using testing::status_line;
namespace fs = std::filesystem;

// Fixture for routes behind the admin gate. GoogleTest builds a new object per test, so each test
// has its own HOME directory and server. Members are constructed before SetUp runs and destroyed
// in reverse order: home is declared before srv, so the server is gone before the temporary
// directory is removed. Keep that order when adding members.
class ManifestRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        // An empty list is still a set value and so differs from the nullopt in TearDown, which
        // holds no list. With it the tests do not depend on the volumes of the machine they run
        // on.
        platform::set_volume_roots(std::vector<fs::path>{});
        // This session must stay equal to the x-zevo-god header that call() builds. If the two
        // differ, the requests meant as admin ones are answered as if they came from an end user.
        set_god_session(std::string(64, 'e'));
    }
    void TearDown() override {
        testing::reset_gate_state();
        platform::set_volume_roots(std::nullopt);
        // Environment variables belong to the whole process and would outlive the test. They are
        // cleared here and not at the end of a test body, because a failed ASSERT leaves the body
        // early while TearDown still runs.
        unsetenv("IPFS_API_URL");
        unsetenv("ZEVO_MODEL_HUB_URL");
    }
    // Sends one request and returns the whole raw answer, which body_of and status_line then take
    // apart. The admin header is sent unless admin is false. The text in extra is joined directly
    // after it, so a header line passed there must bring its own \r\n.
    std::string call(const std::string& method, const std::string& target, const std::string& body = "",
                     bool admin = true, const std::string& extra = "") {
        const std::string who = admin ? "x-zevo-god: " + std::string(64, 'e') + "\r\n" : "";
        return testing::call(srv.port(), method, target, body, who + extra);
    }
    zevo::testing::TempHome home;
    testing::TestServer srv;
};

TEST_F(ManifestRoutes, EveryRouteNeedsTheAdminSession) {
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/api/shard/manifest"},          {"GET", "/api/shard/manifests"},
        {"GET", "/api/manifest/signed"},         {"POST", "/api/manifest/publish"},
        {"POST", "/api/purge_local_weights"},    {"POST", "/api/allocate_local_weight"},
        {"GET", "/api/memory/graph"},
    };
    for (const auto& [method, path] : routes) {
        SCOPED_TRACE(path);
        // "HTTP/1.1 " is nine characters long, so substr(9, 3) is the status code alone. The body
        // is one the allocate route could read, which leaves the missing session as the reason for
        // the refusal.
        EXPECT_EQ(status_line(call(method, path, R"({"expertId":1})", false)).substr(9, 3), "403");
    }
    // A 403 alone would not show that the handler stayed idle. Expert 1 would have become shard
    // file 0001, and signing a manifest could have left a key file, so the absence of both shows
    // that the refusal came before any work on disk.
    EXPECT_FALSE(fs::exists(home.zevo_dir() / "weights" / "deepseek-v4-shard-0001.safetensors"));
    EXPECT_FALSE(fs::exists(home.zevo_dir() / "manifest_signing_key.bin"));
}

TEST_F(ManifestRoutes, SummariesByQueryModel) {
    struct Case {
        std::string target;
        std::string status;
        std::string model_or_error;
    };
    // The rows fix how the query is read: no model means deepseek-v4, the first of two model
    // values wins, and a plus sign becomes a space. Percent escapes are not decoded here, so
    // flux1%2Ddev is looked up and echoed as written.
    const Case cases[] = {
        {"/api/shard/manifest", "200 OK", "deepseek-v4"},
        {"/api/shard/manifest?model=flux1-dev", "200 OK", "flux1-dev"},
        {"/api/shard/manifest?x=1&model=hunyuan-video&model=flux1-dev", "200 OK", "hunyuan-video"},
        {"/api/shard/manifest?model=a+b", "404 Not Found", "bilinmeyen model: a b"},
        {"/api/shard/manifest?model=x", "404 Not Found", "bilinmeyen model: x"},
        {"/api/shard/manifest?model=flux1%2Ddev", "404 Not Found", "bilinmeyen model: flux1%2Ddev"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string answer = call("GET", c.target);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 " + c.status);
        const json body = json::parse(body_of(answer));
        // A success is checked by its model field alone, while a failure must equal the whole
        // object, so an extra field beside the error would fail the test.
        if (c.status == "200 OK") EXPECT_EQ(body["model"], c.model_or_error);
        else EXPECT_EQ(body, json({{"error", c.model_or_error}}));
    }
    const std::string summary = body_of(call("GET", "/api/shard/manifest?model=qwen25-vl-7b"));
    // This compares raw text because nlohmann::json sorts object keys when it parses. The order of
    // the fields as sent can be seen only before parsing.
    EXPECT_TRUE(summary.starts_with(R"({"model":"qwen25-vl-7b","version":"stub-2026.05","total_shards":35,)")) << summary;
    const json all = json::parse(body_of(call("GET", "/api/shard/manifests")));
    // The size is asserted first because indexing a const array past its end is undefined in
    // nlohmann::json. If it is wrong, the test stops before reading all[1].
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1]["model"], "qwen25-vl-7b");
}

TEST_F(ManifestRoutes, SignedManifestAndPublish) {
    const std::string answer = call("GET", "/api/manifest/signed?model=flux1-dev");
    ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    auto record = shards::signed_manifest_from_json(body_of(answer));
    // The record is dereferenced below, both for the signature check and for the cid expected from
    // the publish route, so a failed parse has to end the test here.
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_TRUE(body_of(answer).starts_with(R"({"model":"flux1-dev","cid":"bafkrei)"));
    // Parsing proves the shape only. This step checks the signature of the record after its trip
    // through JSON text, so a value changed in serialising would show up here.
    EXPECT_TRUE(shards::verify_signed_manifest(*record).ok());
    const std::string unknown = call("GET", "/api/manifest/signed?model=nope");
    EXPECT_EQ(status_line(unknown), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(body_of(unknown), R"({"error":"unknown model: nope"})");

    zevo::testing::FakeHttpServer ipfs;
    // The fake daemon answers the publish attempt with 503. The route still answers 200 and
    // reports the failure inside the body, as published false with the daemon's status in detail.
    ipfs.enqueue(zevo::testing::FakeAnswer::text("down", 503));
    setenv("IPFS_API_URL", ipfs.url().c_str(), 1);
    // The body is not JSON and yet the request succeeds, because the model is taken from the query
    // string.
    const std::string published = call("POST", "/api/manifest/publish?model=flux1-dev", "ignored");
    ASSERT_EQ(status_line(published), "HTTP/1.1 200 OK");
    // The expected cid comes from the signed manifest fetched earlier, so both routes must derive
    // the same id for the same model. It appears twice, as cid and as content_id.
    EXPECT_EQ(body_of(published), R"({"model":"flux1-dev","cid":")" + record->cid + R"(","published":false,"content_id":")" +
                                      record->cid + R"(","detail":"IPFS daemon hata döndü: 503 Service Unavailable"})");
}

// Covers the order of effects in the allocate route: an unreadable body starts nothing, but once
// the body is read the base model download starts even if the shard write then fails. Purging at
// the end removes what the last case wrote.
TEST_F(ManifestRoutes, AllocateStartsTheDownloadWhetherOrNotTheWriteSucceedsAndPurgeEmpties) {
    zevo::testing::FakeHttpServer hub;
    setenv("ZEVO_MODEL_HUB_URL", hub.url().c_str(), 1);
    // Each download fails at the fake hub; let it end before the next one.
    const auto download_ended = [] {
        // Polls up to 400 times with 50 ms between checks, about 20 seconds in all. The flag is
        // read once more at the end, so the caller gets false if the download is still running
        // after that time.
        for (int i = 0; i < 400 && models::DOWNLOADING.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !models::DOWNLOADING.load();
    };
    const fs::path weights = home.zevo_dir() / "weights";

    const std::string bad = call("POST", "/api/allocate_local_weight", R"({"quantization":"Q8_0"})");
    EXPECT_EQ(status_line(bad), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(body_of(bad).find("Invalid JSON: missing field `expertId`"), std::string::npos) << body_of(bad);
    // The download runs apart from the answer, so a request to the hub could arrive after the 400.
    // Without this pause the zero count below could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(hub.request_count(), 0u);  // an unreadable request starts nothing

    struct Case {
        std::string name;
        std::string body;
        std::function<void()> prepare;
        std::string status;
        std::string error_start;  // "" for success
    };
    // The first row is refused by the range check. The second puts a directory with something in
    // it where the shard file belongs, so the write cannot replace it. The third clears that
    // obstacle and succeeds, so the order of the rows matters for the files checked after the
    // loop.
    const Case cases[] = {
        {"shard out of range", R"({"expertId": 999999})", [] {}, "500 Internal Server Error",
         "shard id 999999 out of range (manifest has 2000)"},
        {"weight cannot be written", R"({"expertId": 3})",
         [&] {
             fs::remove_all(weights);
             fs::create_directories(weights / "deepseek-v4-shard-0003.safetensors" / "inside");
         },
         "500 Internal Server Error", "Failed to allocate weight: "},
        {"written", R"({"expertId": 7, "quantization": "Q8_0"})", [&] { fs::remove_all(weights); }, "200 OK", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // Forgets the requests of the previous case. Otherwise wait_for_requests(1) below could be
        // met by an old request and prove nothing about this one.
        hub.clear_requests();
        const std::string answer = call("POST", "/api/allocate_local_weight", c.body);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 " + c.status);
        if (c.error_start.empty()) {
            EXPECT_EQ(body_of(answer), R"({"message":"download_started","status":"success"})");
        } else {
            const json body = json::parse(body_of(answer));
            EXPECT_EQ(body.size(), 1u);
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // tail of the write error is left open because it is not fixed by the test.
            EXPECT_EQ(body["error"].get<std::string>().rfind(c.error_start, 0), 0u) << body;
        }
        EXPECT_TRUE(hub.wait_for_requests(1));  // the base model download started in either case
        // This has to be an ASSERT: going on with a download still running would let it overlap
        // the next case, whose own start could then not be told apart.
        ASSERT_TRUE(download_ended());
    }
    // Expert id 7 becomes a file name padded to four digits, the same pattern the blocked shard 3
    // uses above.
    EXPECT_TRUE(fs::exists(weights / "deepseek-v4-shard-0007.safetensors"));

    const std::string purged = call("POST", "/api/purge_local_weights");
    EXPECT_EQ(body_of(purged), R"({"status":"success"})");
    // fs::is_empty throws if the path does not exist, so this also requires that purging empties
    // the weights directory and leaves the directory itself in place.
    EXPECT_TRUE(fs::is_empty(home.zevo_dir() / "weights"));
}

// Adds the two SQLite stores to the admin fixture. Tests fill them with direct SQL or through the
// routes, then read the graph over HTTP and compare nodes and edges by position, since the order
// of both is part of what is checked.
class MemoryGraph : public ManifestRoutes {
protected:
    void SetUp() override {
        // The base setup runs first so that the gate and volume state are in place before the
        // stores are created. If either ASSERT below fails, GoogleTest skips the test body.
        ManifestRoutes::SetUp();
        ASSERT_TRUE(memory::init_local_memory().ok());
        ASSERT_TRUE(memory::init_shared_memory().ok());
    }
    // Runs one statement on a connection of its own, which closes on return. An ASSERT inside a
    // helper leaves only the helper: the failure is recorded, but the calling test carries on.
    static void sql(const fs::path& db_path, const std::string& statement) {
        auto db = memory::Db::open(db_path);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->exec(statement.c_str()).ok()) << statement;
    }
    // Skills s0..s{n-1}, s0 the newest.
    void skills(int n) {
        for (int i = 0; i < n; ++i)
            sql(memory::shared_memory_path(),
                "INSERT INTO shared_skills (skill_id, skill_type, name, payload_json, created_at) VALUES ('s" +
                    std::to_string(i) + "', 'knowledge', 'Skill " + std::to_string(i) + "', '{}', '" +
                    std::to_string(900000 - i) + "')");
    }
    json graph(const std::string& extra = "") { return json::parse(body_of(call("GET", "/api/memory/graph", "", true, extra))); }
    static json edge(const std::string& from, const std::string& to) { return json{{"from", from}, {"to", to}}; }
};

TEST_F(MemoryGraph, EmptyStoresGiveTheCoreAlone) {
    // The whole body is compared as text, so key order and the absence of a user node are checked
    // too. No client header is sent, and the core is there without any stored row.
    EXPECT_EQ(body_of(call("GET", "/api/memory/graph")),
              R"({"edges":[],"nodes":[{"color":"#f5c518","id":"core","label":"ZEVO CORE","size":16,"type":"core"}]})");
}

// Works out the expected edges independently of the route's own helper, so a change to the seed,
// the step or the drawing of links shows up as a difference. For 20 skills that makes 39 edges: 1
// first link, 19 chain links, 16 chords, 2 links to s0 and 1 to the core.
TEST_F(MemoryGraph, SkillChordsFollowTheSeededSequence) {
    skills(20);
    const json g = graph();
    // The expected links, from the seed and the update rule alone.
    json expected = json::array();
    std::uint64_t state = 2654435761ull;
    for (int n = 0; n < 20; ++n) {
        // The state moves on for each skill, including the first four, which take no chord.
        // Skipping those steps would shift the later chords. The unsigned 64-bit product wraps,
        // which is part of the sequence.
        state = state * 1103515245ull + 12345ull;
        const std::uint32_t r = static_cast<std::uint32_t>((state >> 8) & 0x7FFFFFFF);
        const std::string id = "skill:s" + std::to_string(n);
        if (n == 0) {
            expected.push_back(edge("core", id));
            continue;
        }
        expected.push_back(edge("skill:s" + std::to_string(n - 1), id));
        // The remainder lies between 0 and n - 1, so a chord leads to an earlier skill and never
        // to the skill itself. It may repeat the chain link when it comes out as n - 1, and the
        // repeat is kept.
        if (n > 3) expected.push_back(edge("skill:s" + std::to_string(r % n), id));
        if (n % 7 == 0) expected.push_back(edge("skill:s0", id));
        if (n % 13 == 0) expected.push_back(edge("core", id));
    }
    // Array equality is ordered: for one skill the chain link comes first, then the chord, the
    // link to s0 and the link to the core.
    EXPECT_EQ(g["edges"], expected);
    ASSERT_EQ(g["nodes"].size(), 21u);
    EXPECT_EQ(g["nodes"][1], json({{"color", "#9aa7b8"}, {"id", "skill:s0"}, {"label", "Skill 0"}, {"size", 6}, {"type", "skill"}}));
}

TEST_F(MemoryGraph, AgentsVectorsUsersAndCaps) {
    // Agents made through their route, as the web UI makes them.
    for (int i = 0; i < 11; ++i) {
        const std::string made = call("POST", "/api/agents/create",
                                      json{{"name", "Agent " + std::to_string(i)}, {"agent_type", "planner"},
                                           {"goal", "g"}}.dump());
        ASSERT_EQ(status_line(made), "HTTP/1.1 200 OK") << made;
    }
    // The list route supplies the expected ids and names, so the graph is held to the same order
    // as the list without this test building that order itself.
    const json listed = json::parse(body_of(call("GET", "/api/agents/list")));
    ASSERT_EQ(listed.size(), 11u);
    const fs::path local = memory::local_memory_path();
    // Three rows for three label rules: blank content, content longer than the limit, and content
    // with letters of two bytes. They come back newest first, so ids 3, 2 and 1 become nodes 12,
    // 13 and 14.
    sql(local, "INSERT INTO vector_memory (id, content, embedding) VALUES (1, '   ', x'00'), (2, '" +
                   std::string(40, 'v') + "', x'00'), (3, 'çok güzel bir bilgi parçası burada duruyor', x'00')");
    const json g = graph("x-zevo-client: alice\r\n");
    const json& nodes = g["nodes"];
    // Every agent, in the store's order (newest first), hung on the core.
    for (std::size_t i = 0; i < 11; ++i) {
        // Node 0 is the core, hence the shift by one. Edges have no such shift, because the core
        // brings none of its own.
        const std::string id = "agent:" + listed[i]["agent_id"].get<std::string>();
        EXPECT_EQ(nodes[1 + i]["id"], id) << i;
        EXPECT_EQ(nodes[1 + i]["label"], listed[i]["name"]) << i;
        EXPECT_EQ(nodes[1 + i]["type"], "agent") << i;
        EXPECT_EQ(nodes[1 + i]["size"], 12) << i;
        EXPECT_EQ(g["edges"][i], edge("core", id)) << i;
    }
    EXPECT_EQ(nodes[1]["color"], "#00e5ff");
    EXPECT_EQ(nodes[2]["color"], "#22c55e");
    EXPECT_EQ(nodes[11]["color"], "#00e5ff");  // the eleventh agent wraps the palette
    // The cut counts characters and not bytes: these 26 characters take 29 bytes in UTF-8. A cut
    // at byte 26 would give a shorter label.
    EXPECT_EQ(nodes[12]["label"], "çok güzel bir bilgi parças");  // 26 characters, newest first
    EXPECT_EQ(nodes[13]["label"], std::string(26, 'v'));
    // Content of spaces alone gives no usable label, so the row id is used in its place.
    EXPECT_EQ(nodes[14]["label"], "bilgi #1");
    // Position 15 follows from 1 core, 11 agents and 3 vectors before it.
    EXPECT_EQ(nodes[15]["id"], "user:alice");
    EXPECT_EQ(nodes[15]["label"], "Online user 1");
    const json& edges = g["edges"];
    EXPECT_EQ(edges[edges.size() - 2], edge("core", "user:alice"));
    EXPECT_EQ(edges.back(), edge("user:alice", "vec:3"));  // no notes: the vector hub only
}

TEST_F(MemoryGraph, AFailingSkillsStoreLeavesTheSequenceAtItsSeed) {
    // With the table gone the skills query fails, and the graph is still answered. No skill has
    // drawn from the sequence, so the notes begin at the seed itself.
    sql(memory::shared_memory_path(), "DROP TABLE shared_skills");
    std::string notes = "INSERT INTO local_kv (key, value, updated_at) VALUES ";
    for (int i = 0; i < 6; ++i) notes += std::string(i ? "," : "") + "('k" + std::to_string(i) + "', 'v', '" + std::to_string(900000 - i) + "')";
    sql(memory::local_memory_path(), notes);
    const json g = graph("x-zevo-client: bob\r\n");
    // The fifth note (n = 4) is the first to take a chord: the fifth value from the seed.
    std::uint64_t state = kGraphSeed;
    std::uint32_t r = 0;
    // A value is drawn for each note, so note n uses draw n + 1, and the value for n = 4 is the
    // fifth.
    for (int i = 0; i < 5; ++i) r = graph_link_value(state);
    const json& edges = g["edges"];
    ASSERT_EQ(edges.size(), 1u + 1 + 1 + 1 + 2 + 2 + 2);  // notes, then core and hub edges of the user
    // Notes 0 to 3 give edges 0 to 3, and note 4 gives its chain link at 4 and its chord at 5.
    EXPECT_EQ(edges[5], edge("mem:k" + std::to_string(r % 4), "mem:k4"));
    EXPECT_EQ(edges[edges.size() - 2], edge("core", "user:bob"));
    EXPECT_EQ(edges.back(), edge("user:bob", "mem:k0"));  // the memory hub; no vectors, no skills
}

TEST_F(MemoryGraph, AUserWithNothingStoredHangsOnTheCoreOnly) {
    const json g = graph("x-zevo-client: carol\r\n");
    // The client header alone creates the user. With no vectors, notes or skills there is no hub
    // to join, which leaves the single edge from the core.
    EXPECT_EQ(g["edges"], json::array({edge("core", "user:carol")}));
}

TEST_F(MemoryGraph, StoresAreCutAtTheirCaps) {
    skills(160);
    sql(memory::local_memory_path(), [] {
        std::string s = "INSERT INTO local_kv (key, value, updated_at) VALUES ";
        for (int i = 0; i < 90; ++i) s += std::string(i ? "," : "") + "('k" + std::to_string(i) + "', 'v', '" + std::to_string(900000 - i) + "')";
        return s;
    }());
    const json g = graph();
    int skill_nodes = 0, memory_nodes = 0;
    for (const auto& n : g["nodes"]) {
        // The comparison yields a bool that is added as 0 or 1, so these lines count nodes by
        // type.
        skill_nodes += n["type"] == "skill";
        memory_nodes += n["type"] == "memory";
    }
    EXPECT_EQ(skill_nodes, 150);
    EXPECT_EQ(memory_nodes, 80);
    // Skill i sits at node 1 + i after the core, so node 150 is s149, and s150 to s159 were
    // dropped as the oldest.
    EXPECT_EQ(g["nodes"][150]["id"], "skill:s149");  // the newest 150
}

// Filled stores give a graph of at most 4 MiB of JSON as sent: ids and
// labels of up to 1 MiB each (control characters count six bytes), and the
// edges that repeat them, end each kind of node at its first that no longer
// fits; the next kind takes what is left.
TEST_F(MemoryGraph, FilledStoresStayWithinTheAnswerBudget) {
    for (int i = 0; i < 40; ++i) {  // an end user's tasks with 1 MiB ids
        // Each id is exactly 1 MiB: 1048574 letters, one digit and a final t. The letter repeats
        // after 26 tasks, but tasks 26 apart end in different digits, so the 40 ids stay distinct.
        json task{{"id", std::string(1048576 - 2, 'a' + i % 26) + std::to_string(i % 10) + "t"},
                  {"name", "n"}, {"task_type", "note"}, {"target", "t"}, {"payload", "p"}, {"status", "paused"}};
        ASSERT_EQ(status_line(call("POST", "/api/tasks/create", task.dump(), false)), "HTTP/1.1 200 OK") << i;
    }
    for (int i = 0; i < 6; ++i) {  // notes whose keys are control characters
        // The key is 1048001 bytes as stored, under the 1 MiB limit, but each control character is
        // written as six bytes in JSON. One key alone then takes about 6.3 million bytes, more
        // than the whole answer may hold.
        json note{{"key", std::to_string(i) + std::string(1048000, '\x01')}, {"value", "v"}};
        ASSERT_EQ(status_line(call("POST", "/api/memory/store_local", note.dump())), "HTTP/1.1 200 OK") << i;
    }
    for (int i = 0; i < 6; ++i) {
        json agent{{"name", std::string(1048576, 'n')}, {"agent_type", std::string(1048576, 't')},
                   {"goal", std::string(1048576, 'g')}};
        ASSERT_EQ(status_line(call("POST", "/api/agents/create", agent.dump())), "HTTP/1.1 200 OK") << i;
    }
    const std::string answer = body_of(call("GET", "/api/memory/graph"));
    EXPECT_LE(answer.size(), 4u << 20);
    const json g = json::parse(answer);
    // The core, the one agent the agents list holds, no note (each key is
    // 6 MiB as JSON), and tasks of 1 MiB ids (each in its node and its edges)
    // while they fit.
    std::vector<std::string> types;
    for (const auto& n : g["nodes"]) types.push_back(n["type"]);
    // A task id is repeated in its node and in at least one edge, so one task costs 2 MiB or more.
    // Two tasks plus the core would already pass 4 MiB, so the second does not fit.
    EXPECT_EQ(types, (std::vector<std::string>{"core", "agent", "task"}));
    // The agents list holds the newest agents that fit its own budget.
    const std::string agents = body_of(call("GET", "/api/agents/list", "", false));
    EXPECT_LE(agents.size(), 4u << 20);
    EXPECT_EQ(json::parse(agents).size(), 1u);  // three 1 MiB texts each: one fits
}

}  // namespace
}  // namespace zevo::http
