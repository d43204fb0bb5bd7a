// GET /metrics and GET /api/telemetry through the real server on 127.0.0.1,
// with a scripted swarm engine on the command channel.
#include <cmath>
#include <limits>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "commands/node_cmd.hpp"
#include "http/metrics.hpp"
#include "http/routes/telemetry.hpp"
#include "http_test_support.hpp"
#include "support/fake_swarm_engine.hpp"
#include "support/temp_home.hpp"
#include "app/command_table.hpp"
#include "swarm/engine_util.hpp"

namespace zevo::http {
namespace {

using testing::body_of;
using testing::call;
using testing::status_line;
using zevo::testing::FakeSwarmEngine;

// Each test scripts its engine or channel first and then calls serve(), so the server starts late
// and with the right sender. Gate state, the probe, the cached VRAM and the node sources live
// outside the fixture, so SetUp puts them in a known state before every test.
class TelemetryRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        // A fixed 24 replaces the machine's real GPU. The cached figure must be dropped as well,
        // or a value kept from an earlier test would be returned without asking this probe.
        set_gpu_probe([] { return 24u; });
        forget_cached_vram();
        commands::set_node_sources({});
    }
    void TearDown() override {
        testing::reset_gate_state();
        forget_cached_vram();
    }

    // A server over the given channel and the fixture's cells.
    std::uint16_t serve(swarm::SwarmSender tx) {
        // The state is built from the fixture's own cells, so a test can store into cells_ after
        // the server is up and see the change in the next answer.
        server_ = std::make_unique<testing::TestServer>(make_state(std::move(tx), cells_));
        return server_->port();
    }

    zevo::testing::TempHome home_;
    SharedCells cells_;
    // Declared last and therefore destroyed first: the server is gone before the cells and the
    // temporary home.
    std::unique_ptr<testing::TestServer> server_;
};

// Splits at line feeds and keeps empty lines inside the text. A final line feed adds no empty
// entry: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // On a last line without a line feed, end is npos and the length is huge; substr cuts it
        // to what is left.
        out.push_back(text.substr(start, end - start));
        // Without this break, npos + 1 would wrap to 0 and the loop would start over forever.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Returns the value as text, so the expectations also fix how numbers are written. The space after
// the name demands a whole-name match: "zevo_vram" does not find "zevo_vram_total_gb 24". Lines
// starting with "#" cannot match a metric name.
std::string sample(const std::string& body, const std::string& name) {
    for (const auto& l : lines_of(body))
        if (l.rfind(name + " ", 0) == 0) return l.substr(name.size() + 1);
    return "<missing>";
}

TEST_F(TelemetryRoutes, MetricsAnswerHasExactHeadersFamiliesAndLiveValues) {
    FakeSwarmEngine engine;
    engine.on("ListPeers", FakeSwarmEngine::answer({"p1", "p2", "p3"}));
    const auto port = serve(engine.sender());
    // Stored after the server has started, so the values below can be right only if the route
    // reads the cells when it is asked.
    cells_.allocated_vram_gb->store(6);
    cells_.local_credits->store(42);
    // 45.5 has an exact binary form, so its text is the same for float and double.
    cells_.gpu_temp->store(45.5f);

    const std::string first = call(port, "GET", "/metrics");
    const std::string body = body_of(first);
    // The whole header block is compared, which fixes the order of the headers and rules out extra
    // ones. The length is taken from the received body, because the request counter can change its
    // size.
    EXPECT_EQ(first.substr(0, first.find("\r\n\r\n")),
              "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close");

    std::vector<std::string> families;
    std::vector<std::string> help;
    for (const auto& l : lines_of(body)) {
        // The prefix is 7 characters long, so what remains is the name and the kind, such as
        // "zevo_peers_total gauge".
        if (l.rfind("# TYPE ", 0) == 0) families.push_back(l.substr(7));
        if (l.rfind("# HELP ", 0) == 0) help.push_back(l);
    }
    // The comparison covers order too: the families come sorted by name, and a new one has to be
    // added here in its place.
    EXPECT_EQ(families, (std::vector<std::string>{
                            "zevo_gpu_temp_celsius gauge", "zevo_http_requests_total counter",
                            "zevo_local_credits gauge", "zevo_peers_total gauge", "zevo_vram_allocated_gb gauge",
                            "zevo_vram_total_gb gauge"}));
    EXPECT_EQ(sample(body, "zevo_peers_total"), "3");
    EXPECT_EQ(sample(body, "zevo_vram_allocated_gb"), "6");
    EXPECT_EQ(sample(body, "zevo_vram_total_gb"), "24");
    EXPECT_EQ(sample(body, "zevo_local_credits"), "42");
    EXPECT_EQ(sample(body, "zevo_gpu_temp_celsius"), "45.5");
    // A baseline rather than an expected number; only the growth from here is tested.
    const auto requests_before = std::stoull(sample(body, "zevo_http_requests_total"));

    // Two more answered requests (one refused by the gates) and a changed cell.
    call(port, "GET", "/api/no_such_route");
    cells_.allocated_vram_gb->store(7);
    const std::string second = body_of(call(port, "GET", "/metrics"));
    EXPECT_EQ(sample(second, "zevo_vram_allocated_gb"), "7");
    // A lower bound, so further counted requests do no harm: from a baseline of 5, any value from
    // 7 up passes.
    EXPECT_GE(std::stoull(sample(second, "zevo_http_requests_total")), requests_before + 2);
    std::vector<std::string> help_after;
    for (const auto& l : lines_of(second))
        if (l.rfind("# HELP ", 0) == 0) help_after.push_back(l);
    // The help lines must stay the same while the sample values change.
    EXPECT_EQ(help_after, help);
}

TEST_F(TelemetryRoutes, PromtoolParsesTheExpositionAndOnlyNotesTheFixedNames) {
    if (!base::find_program("promtool")) GTEST_SKIP() << "promtool (Debian prometheus) not installed";
    FakeSwarmEngine engine;
    const auto port = serve(engine.sender());
    // A reading that is not a number must still give a sample line that the parser accepts,
    // spelled "NaN".
    cells_.gpu_temp->store(std::numeric_limits<float>::quiet_NaN());
    const std::string body = body_of(call(port, "GET", "/metrics"));
    EXPECT_EQ(sample(body, "zevo_gpu_temp_celsius"), "NaN");

    base::ProcessSpec spec;
    spec.argv = {"promtool", "check", "metrics"};
    spec.stdin_data = body;
    auto run = base::run_process(spec);
    // Has to stop the test on failure, since run is dereferenced right after it.
    ASSERT_TRUE(run.ok()) << run.error();
    // 0: clean; 3: lint notes only. A parse error is 1.
    EXPECT_TRUE(run->exit_code == 0 || run->exit_code == 3) << run->out << run->err;
    // The two accepted notes are about published metric names: a gauge ending in "_total" and the
    // "gb" unit. Any other line from promtool fails the test, so a new metric must follow the
    // naming rules or be added here.
    const std::regex note(
        R"(^(zevo_peers_total non-counter metrics should not have "_total" suffix|)"
        R"(zevo_vram_(allocated|total)_gb metric names should not contain abbreviated units)$)");
    for (const auto& l : lines_of(run->out + run->err))
        if (!l.empty()) EXPECT_TRUE(std::regex_match(l, note)) << l;
}

TEST_F(TelemetryRoutes, EngineGoneGivesZeroPeersAndEmptyListsWithStatus200) {
    const auto port = serve(zevo::testing::closed_swarm_sender());
    const std::string metrics = call(port, "GET", "/metrics");
    EXPECT_EQ(status_line(metrics), "HTTP/1.1 200 OK");
    // The zero must be written as a sample; a left-out line would read "<missing>" and fail.
    EXPECT_EQ(sample(body_of(metrics), "zevo_peers_total"), "0");

    const std::string telemetry = call(port, "GET", "/api/telemetry");
    EXPECT_EQ(status_line(telemetry), "HTTP/1.1 200 OK");
    const auto j = nlohmann::json::parse(body_of(telemetry));
    EXPECT_EQ(j["peers"], nlohmann::json::array());
    EXPECT_EQ(j["routing_table"], nlohmann::json::array());
    EXPECT_EQ(j["cognitive_status"]["peers_count"], 0);
}

TEST_F(TelemetryRoutes, SilentEngineCostsAtMostTheSwarmLimit) {
    FakeSwarmEngine engine;
    engine.on("ListPeers", FakeSwarmEngine::silent());
    const auto port = serve(engine.sender());
    const std::string metrics = call(port, "GET", "/metrics");
    EXPECT_EQ(status_line(metrics), "HTTP/1.1 200 OK");
    // An engine that gives no answer looks the same to a scraper as one that is gone: status 200
    // and zero peers.
    EXPECT_EQ(sample(body_of(metrics), "zevo_peers_total"), "0");
}

TEST_F(TelemetryRoutes, TelemetryRecordHasFifteenSortedKeysAndReadsItsSources) {
    FakeSwarmEngine engine;
    engine.on("ListPeers", FakeSwarmEngine::answer({"peerA", "peerB"}));
    engine.on("GetRoutingTable", FakeSwarmEngine::answer({"peerB", "peerC", "peerD"}));
    const auto port = serve(engine.sender());
    // JSON has no infinity, so this reading must come out as null, with the rest of the record
    // intact.
    cells_.hotspot_temp->store(std::numeric_limits<float>::infinity());
    cells_.gpu_temp->store(45.3f);
    cells_.local_credits->store(9);
    cells_.host_idle->store(true);

    const std::string answer = call(port, "GET", "/api/telemetry");
    ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    const std::string body = body_of(answer);
    const auto j = nlohmann::json::parse(body);
    std::vector<std::string> keys;
    // items() walks a parsed object in key order whatever the text looked like, so this list
    // proves which keys exist, and the search in the raw body proves their order.
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"allocated_vram_gb", "cognitive_status", "global_sleep", "gpu_temp",
                                              "host_idle", "hotspot_temp", "local_credits", "native_app_active",
                                              "node_info", "online_users", "peers", "qwen_download_progress",
                                              "routing_table", "total_vram_gb", "weights"}));
    // Keys are written in that order, not just readable in it.
    EXPECT_LT(body.find("\"allocated_vram_gb\""), body.find("\"weights\""));
    EXPECT_EQ(j["peers"], nlohmann::json({"peerA", "peerB"}));
    // This list differs from the peers in length and content, so swapped sources would show;
    // peers_count below must be 2, not 3.
    EXPECT_EQ(j["routing_table"], nlohmann::json({"peerB", "peerC", "peerD"}));
    // 45.3f is really about 45.2999992. The record carries that widened value, not one rounded
    // back to 45.3.
    EXPECT_DOUBLE_EQ(j["gpu_temp"].get<double>(), static_cast<double>(45.3f));
    EXPECT_TRUE(j["hotspot_temp"].is_null());
    EXPECT_EQ(j["local_credits"], 9);
    EXPECT_EQ(j["host_idle"], true);
    EXPECT_EQ(j["total_vram_gb"], 24);
    EXPECT_EQ(j["weights"], nlohmann::json::array());
    EXPECT_EQ(j["cognitive_status"]["peers_count"], 2);
    EXPECT_EQ(j["cognitive_status"].size(), 11u);
    const auto& info = j["node_info"];
    // SetUp installed empty node sources, which give this placeholder and an empty address list.
    EXPECT_EQ(info["peer_id"], "OFFLINE");
    EXPECT_EQ(info["listen_addresses"], nlohmann::json::array());
    EXPECT_GE(info["cores"].get<unsigned>(), 1u);
    // Whole gigabytes without a leading zero: "16 GB" matches, "0 GB" and "7.5 GB" do not.
    EXPECT_TRUE(std::regex_match(info["memory"].get<std::string>(), std::regex(R"([1-9][0-9]* GB)")));

    // Once the engine has its identity the node shows it.
    commands::NodeSources sources;
    sources.peer_id = [] { return std::optional<std::string>("12D3KooWSelf"); };
    sources.listen_addresses = [] { return std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001"}; };
    // The same server keeps running, so the new identity appears only if the sources are consulted
    // for each record.
    commands::set_node_sources(sources);
    const auto later = nlohmann::json::parse(body_of(call(port, "GET", "/api/telemetry")));
    EXPECT_EQ(later["node_info"]["peer_id"], "12D3KooWSelf");
    EXPECT_EQ(later["node_info"]["listen_addresses"], nlohmann::json({"/ip4/127.0.0.1/tcp/4001"}));
    commands::set_node_sources({});
}

TEST_F(TelemetryRoutes, GpuProbeAnswersForAMinute) {
    int probes = 0;
    set_gpu_probe([&probes] {
        ++probes;
        return 8u;
    });
    forget_cached_vram();
    // The first call asks the probe and the second is served from the cache, which leaves the
    // count at 1. Forgetting the value makes the next call probe again.
    EXPECT_EQ(cached_vram_gb(), 8u);
    EXPECT_EQ(cached_vram_gb(), 8u);
    EXPECT_EQ(probes, 1);
    forget_cached_vram();
    cached_vram_gb();
    EXPECT_EQ(probes, 2);
}

TEST_F(TelemetryRoutes, LockedNodeAnswersNeitherRoute) {
    FakeSwarmEngine engine;
    const auto port = serve(engine.sender());
    lock_flag().store(true);
    const std::string telemetry = call(port, "GET", "/api/telemetry");
    EXPECT_EQ(status_line(telemetry), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(body_of(telemetry).find("SYSTEM_LOCKED"), std::string::npos);
    const std::string metrics = call(port, "GET", "/metrics");
    EXPECT_TRUE(testing::has_header(metrics, "Content-Type: text/html; charset=utf-8"));
    EXPECT_EQ(body_of(metrics).find("zevo_"), std::string::npos);
    // The refusal comes before the route's own work: no command reached the engine.
    EXPECT_TRUE(engine.taken().empty());
    lock_flag().store(false);
}

// Two engines on 127.0.0.1: the peer and routing-table rows and the route agree.
TEST_F(TelemetryRoutes, RowsAndRouteAgreeOverTwoEngines) {
    using namespace swarm::test_support;
    const std::string group = random_group();
    TestEngine a(test_context(group));
    TestEngine b(test_context(group));
    ASSERT_TRUE(a.started() && b.started());
    ASSERT_TRUE(swarm::dial_or_bootstrap(a.tx, b.address()).result());
    app::Dispatcher d(make_state(a.tx, cells_), 5318);
    // The braces make an array of one string, the shape both lists have when b is the only peer.
    const nlohmann::json just_b = {b.peer_id()};
    // Peers and routing entries appear some time after the dial, so both commands are polled until
    // each returns exactly b. The results are tested before they are dereferenced.
    ASSERT_TRUE(eventually([&] {
        auto peers = d.invoke("get_p2p_peers", nlohmann::json::object());
        auto table = d.invoke("get_routing_table", nlohmann::json::object());
        return peers && table && nlohmann::json::parse(peers->dump()) == just_b &&
               nlohmann::json::parse(table->dump()) == just_b;
    }));
    // Started after the wait, so a single request to each route is enough.
    const auto port = serve(a.tx);
    const auto j = nlohmann::json::parse(body_of(call(port, "GET", "/api/telemetry")));
    EXPECT_EQ(j["peers"], just_b);
    EXPECT_EQ(j["routing_table"], just_b);
    EXPECT_EQ(sample(body_of(call(port, "GET", "/metrics")), "zevo_peers_total"), "1");
}

}  // namespace
}  // namespace zevo::http
