/*
 * These tests drive the swarm command senders over a real channel, with a thread on the receiving
 * end standing in for the engine. A request travels as a kind, JSON arguments and an optional
 * reply slot, and the caller either reads the answer or gets an error worded by where the exchange
 * broke. The tests keep a failed send apart from a dropped reply, and to do so they join the
 * engine thread before relying on the receiver being gone. Argument parsing and the time limit on
 * a full channel are checked without an engine.
 */
#include <gtest/gtest.h>

#include <thread>

#include "swarm/commands.hpp"

using namespace zevo;

TEST(SwarmRequest, ChannelFailuresAndAnswers) {
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
    std::thread engine([rx = std::move(rx)]() mutable {
        // Three rounds match the three requests below. The thread then ends and takes the receiver
        // with it, which the fourth request depends on.
        for (int i = 0; i < 3; ++i) {
            auto cmd = rx.recv();
            if (!cmd) return;
            if (cmd->kind == "answer") cmd->reply->set_value(nlohmann::json{{"peers", 2}});
            if (cmd->kind == "refuse") cmd->reply->set_value(Result<nlohmann::json>::fail("no such shard"));
            // "drop": the reply slot goes away unanswered.
        }
    });
    auto answered = swarm::request(tx, "answer", {});
    ASSERT_TRUE(answered.ok());
    EXPECT_EQ(answered.value()["peers"], 2);
    auto refused = swarm::request(tx, "refuse", {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "no such shard");
    // The command is destroyed at the end of its loop round with its reply slot unfilled, which
    // wakes the caller with an error instead of leaving it waiting.
    auto dropped = swarm::request(tx, "drop", {});
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error(), "swarm reply dropped: channel closed");
    engine.join();  // the receiver is gone now
    // The channel's own text is the same as for the dropped reply, so just the prefix tells that
    // this command was never delivered.
    auto closed = swarm::request(tx, "answer", {});
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), "swarm channel closed: channel closed");
}

namespace {

using json = nlohmann::json;

// Takes one command, records it and answers `answer` (or nothing for kinds
// without a reply slot).
struct OneShotEngine {
    // The thread starts in the constructor body, after the members it writes to have been
    // initialised. It waits at most five seconds, so a sender that puts nothing on the channel
    // fails the test instead of hanging the join.
    explicit OneShotEngine(Result<json> answer) {
        auto [t, r] = base::make_channel<swarm::SwarmCommand>(4);
        tx = t;
        thread = std::thread([this, rx = std::move(r), answer = std::move(answer)]() mutable {
            auto cmd = rx.recv_for(std::chrono::seconds(5));
            if (!cmd) return;
            kind = cmd->kind;
            args = cmd->args;
            had_reply = cmd->reply != nullptr;
            if (cmd->reply) cmd->reply->set_value(answer);
        });
    }
    // Joins unconditionally, so thread must still be joinable here; a test that joins earlier has
    // to put another thread in its place.
    ~OneShotEngine() { thread.join(); }
    swarm::SwarmSender tx;
    std::thread thread;
    // The engine thread writes kind, args and had_reply without a lock, so read them only after
    // joining it.
    std::string kind;
    json args;
    bool had_reply = false;
};

// Turns a result into one comparable string, so that senders with different return types fit in a
// single table. The void case has to be settled at compile time, since such a result has no value
// to convert; an empty optional becomes "none".
template <class T>
std::string shown(const Result<T>& r) {
    if (!r) return "error: " + r.error();
    if constexpr (std::is_void_v<T>) return "ok";
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) return r.value() ? *r.value() : "none";
    else if constexpr (std::is_same_v<T, std::map<std::string, std::vector<std::uint32_t>>>) return json(r.value()).dump();
    else if constexpr (std::is_same_v<T, swarm::Bytes>) return json(r.value()).dump();
    else return json(r.value()).dump();
}

}  // namespace

// Every checked sender: the kind and arguments it puts on the channel, and how
// it reads the engine's answer back (bytes as binary values both ways).
TEST(SwarmSenders, KindsArgumentsAndAnswers) {
    using swarm::Bytes;
    // One row per call: the kind and args expected on the channel, the answer the engine gives,
    // the sender to run and the text that shown should make of its result.
    struct Case {
        std::string kind;
        json args;
        Result<json> answer;
        std::function<std::string(const swarm::SwarmSender&)> call;
        std::string expected;
        // False for senders that attach no reply slot. They report "ok" once the command is sent,
        // and the row's answer is then never used.
        bool replies = true;
    };
    // A JSON binary value is not equal to an array of the same numbers, so the payload rows fail
    // if a sender encodes bytes as a list. The two FetchShard rows check the other direction:
    // binary 1, 2, 3 is accepted, while the array [1,2,3] is refused.
    auto bin = [](Bytes b) { return json::binary(std::move(b)); };
    std::vector<Case> cases = {
        {"DialOrBootstrap", {{"address", "/ip4/1.2.3.4/tcp/1"}}, json(nullptr),
         [](auto& tx) { return shown(swarm::dial_or_bootstrap(tx, "/ip4/1.2.3.4/tcp/1").result()); }, "ok", false},
        {"PublishInference", {{"topic", "t"}, {"payload", bin({0, 255})}}, json(nullptr),
         [](auto& tx) { return shown(swarm::publish_inference(tx, "t", {0, 255}).result()); }, "ok"},
        {"ListPeers", json::object(), json{"a", "b"},
         [](auto& tx) { return shown(swarm::list_peers(tx).result()); }, R"(["a","b"])"},
        {"GetRoutingTable", json::object(), json::array(),
         [](auto& tx) { return shown(swarm::get_routing_table(tx).result()); }, "[]"},
        {"UpdateHeartbeat", {{"node_id", "n"}, {"shard_ids", {1, 2}}}, json(nullptr),
         [](auto& tx) { return shown(swarm::update_heartbeat(tx, "n", {1, 2}).result()); }, "ok", false},
        {"GetCredits", {{"node_id", "n"}}, json(5),
         [](auto& tx) { return shown(swarm::get_credits(tx, "n").result()); }, "5"},
        {"AwardCredit", {{"node_id", "n"}, {"amount", 3}}, json(nullptr),
         [](auto& tx) { return shown(swarm::award_credit(tx, "n", 3).result()); }, "ok", false},
        {"VerifyTwinPackets",
         {{"package_id", "p"}, {"packet_a", "x"}, {"node_a", "a"}, {"packet_b", "y"}, {"node_b", "b"}}, json(false),
         [](auto& tx) { return shown(swarm::verify_twin_packets(tx, "p", "x", "a", "y", "b").result()); }, "false"},
        {"PeerForExpert", {{"expert_id", 65535}}, json(nullptr),
         [](auto& tx) { return shown(swarm::peer_for_expert(tx, 65535).result()); }, "none"},
        {"LocalShardIds", json::object(), json{7, 9},
         [](auto& tx) { return shown(swarm::local_shard_ids(tx).result()); }, "[7,9]"},
        {"FindShardHosts", {{"shard_id", 4294967295u}}, json{"n"},
         [](auto& tx) { return shown(swarm::find_shard_hosts(tx, 4294967295u).result()); }, R"(["n"])"},
        {"FindShardProviders", {{"model", "m"}, {"shard_id", 7}}, json::array(),
         [](auto& tx) { return shown(swarm::find_shard_providers(tx, "m", 7).result()); }, "[]"},
        {"FetchShard", {{"peer_id", "p"}, {"model", "m"}, {"shard_id", 7}}, bin({1, 2, 3}),
         [](auto& tx) { return shown(swarm::fetch_shard(tx, "p", "m", 7).result()); }, "[1,2,3]"},
        {"FetchShard", {{"peer_id", "p"}, {"model", "m"}, {"shard_id", 7}}, json{1, 2, 3},
         [](auto& tx) { return shown(swarm::fetch_shard(tx, "p", "m", 7).result()); },
         "error: swarm answer for FetchShard: expected bytes, got array"},
        {"ShardDistribution", json::object(), json{{"n", {1}}},
         [](auto& tx) { return shown(swarm::shard_distribution(tx).result()); }, R"({"n":[1]})"},
        {"PublishFederatedBundle", {{"payload_json", "{}"}}, Result<json>::fail("InsufficientPeers"),
         [](auto& tx) { return shown(swarm::publish_federated_bundle(tx, "{}").result()); },
         "error: InsufficientPeers"},
        {"PublishAgentPrompt", {{"to", "t"}, {"from", "f"}, {"conversation_id", "c"}, {"ciphertext_hex", "00"}},
         json(nullptr),
         [](auto& tx) { return shown(swarm::publish_agent_prompt(tx, "t", "f", "c", "00").result()); }, "ok"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // A fresh channel and engine for each row, so that no command or answer carries over to
        // the next one.
        OneShotEngine engine(c.answer);
        EXPECT_EQ(c.call(engine.tx), c.expected);
        // A sender without a reply slot can return before the engine has taken the command, so the
        // join must come before the recorded fields are read.
        engine.thread.join();
        // An empty thread keeps the destructor's join valid; joining the finished one a second
        // time would throw.
        engine.thread = std::thread([] {});
        EXPECT_EQ(engine.kind, c.kind);
        EXPECT_EQ(engine.args, c.args);
        EXPECT_EQ(engine.had_reply, c.replies);
    }
}

TEST(SwarmSenders, CallersWordChannelFailures) {
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
    // Takes one command and lets it go unanswered, then ends and destroys the receiver.
    std::thread dropper([rx = std::move(rx)]() mutable { auto cmd = rx.recv(); });
    auto dropped = swarm::list_peers(tx).worded("Get active peers failed: ", "Channel response error: ");
    // Makes sure the receiver is gone before the next send. Otherwise that command could still be
    // queued and fail as a dropped reply, giving the second wording instead of the first.
    dropper.join();
    EXPECT_EQ(dropped.error(), "Channel response error: channel closed");
    auto closed = swarm::list_peers(tx).worded("Get active peers failed: ", "Channel response error: ");
    EXPECT_EQ(closed.error(), "Get active peers failed: channel closed");
    // A sender without a reply slot still reports a failed send, here in the default wording that
    // result() gives.
    EXPECT_EQ(swarm::dial_or_bootstrap(tx, "x").result().error(), "swarm channel closed: channel closed");
}

TEST(SwarmCommandArgs, RefusalsNameTheArgument) {
    // Each value breaks one rule: a string, a negative, a fraction, a number one above the 16-bit
    // limit, a list with one negative entry, and a plain array where bytes are wanted.
    json args{{"s", "x"}, {"neg", -1}, {"big", 65536}, {"list", {1, -2}}, {"arr", {1, 2}}, {"f", 1.5}};
    swarm::CommandArgs a("PeerForExpert", args);
    EXPECT_EQ(a.str("missing").error(), "bad argument missing for PeerForExpert: missing");
    EXPECT_EQ(a.u16("s").error(), "bad argument s for PeerForExpert: expected a whole number of at least 0");
    EXPECT_EQ(a.u16("neg").error(), "bad argument neg for PeerForExpert: expected a whole number of at least 0");
    EXPECT_EQ(a.u16("f").error(), "bad argument f for PeerForExpert: expected a whole number of at least 0");
    EXPECT_EQ(a.u16("big").error(), "bad argument big for PeerForExpert: above 65535");
    // The same 65536 that u16 refuses fits in 32 bits, so the limit belongs to the accessor and
    // not to the argument.
    EXPECT_EQ(a.u32("big").value(), 65536u);
    // The single entry -2 is enough to refuse the whole list; the valid 1 is not returned alone.
    EXPECT_FALSE(a.u32_list("list").ok());
    EXPECT_EQ(a.bytes("arr").error(), "bad argument arr for PeerForExpert: expected bytes");
    EXPECT_EQ(swarm::CommandArgs("ListPeers", json("x")).str("a").error(),
              "bad argument a for ListPeers: the arguments are not an object");
    EXPECT_EQ(swarm::kind_from_name("PublishAgentPrompt"), swarm::SwarmKind::PublishAgentPrompt);
    // Names match by exact case.
    EXPECT_FALSE(swarm::kind_from_name("publishagentprompt"));
}

// A full channel that nobody reads: the wait for room counts against the
// time limit, so the request ends at it instead of waiting for ever.
TEST(SwarmRequest, NoRoomInTheChannelEndsAtTheTimeLimit) {
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(1);
    // The filler takes the only place in the channel. rx stays alive but is never read, so the
    // channel is full rather than closed.
    ASSERT_EQ(swarm::SwarmSender(tx).send(swarm::SwarmCommand{"filler", {}, nullptr}), base::SendStatus::Sent);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = swarm::request_outcome(tx, "get_peers", {}, std::chrono::milliseconds(200));
    // The bound is far above the 200 ms limit so that a slow machine does not fail the test, yet a
    // wait without end is still told apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(outcome.failure, swarm::RequestFailure::SendFailed);
    EXPECT_EQ(outcome.channel_error, "timed out");
    // request puts its usual send-failure prefix before the channel's text, so a time-out while
    // waiting for room also reads as "swarm channel closed".
    EXPECT_EQ(swarm::request(tx, "get_peers", {}, std::chrono::milliseconds(50)).error(), "swarm channel closed: timed out");
}
