// POST /api/connect_external_peer and POST /api/publish_inference_data
// through the real server, over a scripted swarm engine.
#include <nlohmann/json.hpp>

#include "http_test_support.hpp"
#include "support/fake_swarm_engine.hpp"

namespace zevo::http {
namespace {

using nlohmann::json;
using testing::body_of;
using testing::call;
using testing::status_line;
using zevo::testing::FakeSwarmEngine;

// The gate state is shared by the process, so it is reset on both sides of each test: before,
// against leftovers, and after, so the admin session made by `post` does not remain.
class SwarmPeerRoutes : public ::testing::Test {
protected:
    void SetUp() override { testing::reset_gate_state(); }
    void TearDown() override { testing::reset_gate_state(); }
};

struct Outcome {
    std::string status;
    json body;
};
// Parses the body with exceptions turned off: an answer that is not JSON becomes a discarded value
// and fails the comparison in the test instead of ending it. With `admin` false no session header
// is sent.
Outcome post(std::uint16_t port, const std::string& path, const std::string& body, bool admin = true) {
    const std::string answer = call(port, "POST", path, body, admin ? testing::as_admin() : "");
    Outcome out{status_line(answer), json::parse(body_of(answer), nullptr, false)};
    return out;
}

TEST_F(SwarmPeerRoutes, ConnectExternalPeer) {
    FakeSwarmEngine engine;
    // The server is given the engine's sender, so commands from the routes arrive at the scripted
    // engine.
    testing::TestServer server(make_state(engine.sender(), SharedCells{}));
    // The text is not checked as an address by the route. The answer only says that the attempt
    // began.
    auto ok = post(server.port(), "/api/connect_external_peer", R"({"multiaddr":"not even an address"})");
    EXPECT_EQ(ok.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(ok.body, json({{"status", "Bootstrap initiated for: not even an address"}}));

    auto bad = post(server.port(), "/api/connect_external_peer", R"({"multiaddr":5})");
    EXPECT_EQ(bad.status, "HTTP/1.1 400 Bad Request");
    // Only the prefix is compared, as the rest is the parser's own wording.
    EXPECT_EQ(bad.body["error"].get<std::string>().rfind("Invalid JSON: ", 0), 0u);

    EXPECT_EQ(post(server.port(), "/api/connect_external_peer", R"({"multiaddr":"x"})", false).status,
              "HTTP/1.1 403 Forbidden");

    // A second server whose command channel is already closed, which is how a stopped engine looks
    // to the route.
    testing::TestServer gone(make_state(zevo::testing::closed_swarm_sender(), SharedCells{}));
    auto failed = post(gone.port(), "/api/connect_external_peer", R"({"multiaddr":"x"})");
    EXPECT_EQ(failed.status, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(failed.body, json({{"error", "Bootstrap command failed: channel closed"}}));
}

TEST_F(SwarmPeerRoutes, PublishInferenceData) {
    FakeSwarmEngine engine;
    testing::TestServer server(make_state(engine.sender(), SharedCells{}));
    auto ok = post(server.port(), "/api/publish_inference_data", R"({"topic":"t","payload":[0,7,255]})");
    EXPECT_EQ(ok.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(ok.body, json({{"status", "success"}}));
    ASSERT_EQ(engine.taken().size(), 1u);
    // The JSON numbers must arrive as raw bytes, so the expected value is a binary one and not an
    // array.
    EXPECT_EQ(engine.taken()[0].args, json({{"topic", "t"}, {"payload", json::binary({0, 7, 255})}}));

    // Empties the record so that the check for no commands below covers only the refused requests.
    engine.clear_taken();
    // In turn: 256 does not fit a byte, the payload is missing, the JSON is cut off, and the topic
    // is missing.
    for (const char* body : {R"({"topic":"t","payload":[256]})", R"({"topic":"t"})", "{", R"({"payload":[1]})"}) {
        auto bad = post(server.port(), "/api/publish_inference_data", body);
        EXPECT_EQ(bad.status, "HTTP/1.1 400 Bad Request") << body;
        EXPECT_EQ(bad.body["error"].get<std::string>().rfind("Invalid JSON: ", 0), 0u) << body;
    }
    // This body is well-formed JSON, so it passes parsing and gets a 500 instead of a 400. The
    // check below shows that it was stopped before the engine.
    auto long_topic = post(server.port(), "/api/publish_inference_data",
                           json({{"topic", std::string(1025, 'x')}, {"payload", json::array()}}).dump());
    EXPECT_EQ(long_topic.status, "HTTP/1.1 500 Internal Server Error");
    EXPECT_TRUE(engine.taken().empty());

    // From here the engine turns down each publish, and its reason must reach the client
    // unchanged.
    engine.on("PublishInference", FakeSwarmEngine::refuse("Duplicate"));
    auto refused = post(server.port(), "/api/publish_inference_data", R"({"topic":"t","payload":[]})");
    EXPECT_EQ(refused.status, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(refused.body, json({{"error", "Duplicate"}}));

    // The engine would still answer with a refusal here, so a 403 instead of a 500 shows that the
    // session is checked first.
    EXPECT_EQ(post(server.port(), "/api/publish_inference_data", R"({"topic":"t","payload":[]})", false).status,
              "HTTP/1.1 403 Forbidden");

    testing::TestServer gone(make_state(zevo::testing::closed_swarm_sender(), SharedCells{}));
    auto failed = post(gone.port(), "/api/publish_inference_data", R"({"topic":"t","payload":[1]})");
    EXPECT_EQ(failed.status, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(failed.body, json({{"error", "Inference publish command failed: channel closed"}}));
}

}  // namespace
}  // namespace zevo::http
