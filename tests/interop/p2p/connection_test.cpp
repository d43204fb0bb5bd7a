// Our host against js-libp2p: dial both ways, identify, ping and many
// concurrent Yamux streams carrying 1 MiB each in both directions.
#include "support/strict.hpp"
#include "../../p2p/host_util.hpp"
#include "js_peer.hpp"
#include "p2p/multistream.hpp"

#include <gtest/gtest.h>

using namespace zevo::p2p;
using namespace std::chrono_literals;
using test_support::EventLog;
using test_support::ECHO_PROTOCOL;
using test_support::install_echo;
using test_support::pattern;
using test_support::JsPeer;
using zevo::Result;
using zevo::Status;

namespace {

constexpr int STREAMS = 100;
constexpr std::size_t STREAM_BYTES = 1 << 20;

// The seed goes into the payload pattern and into the error texts, so a failure names the stream
// it belongs to. Failures come back as a Status instead of a gtest check, since this coroutine
// runs on the host's executor and its caller collects the result through a future.
Task<Status> echo_check(Host& h, PeerId peer, std::uint32_t seed) {
    std::vector<std::string> offer(1, ECHO_PROTOCOL);
    auto s = co_await h.new_stream(peer, offer);
    if (!s) co_return Status::fail(s.error());
    auto stream = *s;
    Bytes data = pattern(STREAM_BYTES, seed);
    // Writing runs in its own coroutine while this one reads. The peer echoes as data arrives, so
    // sending the full 1 MiB before reading anything could fill the flow-control windows in both
    // directions and stall. The stream and the data are parameters, not captures: parameters are
    // copied into the coroutine frame, while captures would die with the temporary lambda.
    asio::co_spawn(h.executor(), [](std::shared_ptr<yamux::Stream> st, Bytes d) -> Task<void> {
        (void)co_await st->write(d);
        (void)co_await st->close_write();
    }(stream, data), asio::detached);
    // The limit is 2 MiB for the 1 MiB sent, so an echo that is somewhat too long still reaches
    // the comparison below.
    auto back = co_await read_to_end(*stream, 2 * STREAM_BYTES);
    if (!back) co_return Status::fail("stream " + std::to_string(seed) + ": " + back.error());
    if (*back != data) co_return Status::fail("stream " + std::to_string(seed) + ": echo differs");
    co_return Status::success();
}

// A stream whose data goes out behind its protocol proposal, before the
// answer: what comes back, or the refusal read in place of the answer.
Task<Result<Bytes>> lazy_echo(Host& h, PeerId peer, std::string protocol, Bytes data) {
    auto s = co_await h.new_stream_lazy(peer, protocol, data);
    if (!s) co_return Result<Bytes>::fail(s.error());
    (void)co_await (*s)->close_write();
    // The answer to the proposal comes ahead of the echoed bytes on the same stream. It has to be
    // taken off here, or read_to_end would return it as part of the echo.
    if (auto st = co_await multistream::confirm(**s, protocol); !st) {
        (*s)->reset();
        co_return Result<Bytes>::fail(st.error());
    }
    co_return co_await read_to_end(**s, 2 * data.size());
}

// A missing JSON field reads as null, which iterates as an empty list, so an absent protocol list
// gives false and a failed check.
bool has(const nlohmann::json& list, const std::string& item) {
    for (const auto& x : list)
        if (x == item) return true;
    return false;
}

class P2pInterop : public ::testing::Test {
protected:
    // A skip or a failed ASSERT in here keeps the test body from running, so the tests can use js,
    // js_id and js_addr without checking them.
    void SetUp() override {
        if (!JsPeer::available()) ZEVO_SKIP_MISSING() << "js-libp2p not installed (scripts/install-deps.sh)";
        js = std::make_unique<JsPeer>();
        auto ready = js->wait_event("ready");
        ASSERT_TRUE(ready) << "js peer did not start";
        js_id = PeerId::parse((*ready)["peer"].get<std::string>()).value();
        js_addr = Multiaddr::parse((*ready)["addrs"][0].get<std::string>()).value();
        // The event log and the echo handler are in place before the host listens, so a connection
        // that arrives as soon as the port opens is already recorded and served.
        events.attach(host);
        install_echo(host);
        our_addr = test_support::loopback_listen(host);
    }

    // Needs a live connection to the js peer. Each side identifies the other on its own, so both
    // events are awaited separately, and neither implies the other.
    void check_identified_both_ways() {
        auto ours = events.wait_kind(HostEvent::Kind::Identified, js_id);
        ASSERT_TRUE(ours) << "our host did not identify the js peer";
        // rfind with start position 0 can match only at the beginning, so this is a prefix test:
        // "js-libp2p/3.5.2 extra" gives 0 and passes, while the same text further in gives npos.
        EXPECT_EQ(ours->info.agent_version.rfind("js-libp2p/3.5.2", 0), 0u) << ours->info.agent_version;
        const auto& ps = ours->info.protocols;
        for (const char* p : {"/ipfs/ping/1.0.0", "/ipfs/id/1.0.0", ECHO_PROTOCOL})
            EXPECT_NE(std::find(ps.begin(), ps.end(), p), ps.end()) << p;
        EXPECT_FALSE(ours->info.listen_addrs.empty());

        auto theirs = js->wait_event("identified", host.peer_id().to_string());
        ASSERT_TRUE(theirs) << "the js peer did not identify us";
        EXPECT_EQ((*theirs)["protocolVersion"], "/zevo/3.0.0");
        EXPECT_EQ((*theirs)["agentVersion"], "zevo/" + std::string(zevo::base::kBuildVersion));
        EXPECT_TRUE(has((*theirs)["protocols"], ECHO_PROTOCOL));
        EXPECT_TRUE(has((*theirs)["protocols"], "/ipfs/ping/1.0.0"));
        EXPECT_TRUE(has((*theirs)["protocols"], "/ipfs/id/1.0.0"));
    }

    // Both pings address the other side by peer id alone, so a connection has to exist already.
    void ping_both_ways() {
        auto rtt = host.run<Result<std::chrono::microseconds>>([&]() { return host.ping(js_id); });
        EXPECT_TRUE(rtt) << rtt.error();
        auto js_ping = js->request({{"cmd", "ping"}, {"peer", host.peer_id().to_string()}});
        EXPECT_TRUE(js_ping["ok"].get<bool>()) << js_ping.dump();
    }

    // 100 concurrent streams opened by us, then 100 opened by the js peer;
    // each carries 1 MiB out and the same 1 MiB back.
    void streams_both_ways() {
        std::vector<std::future<Status>> ours;
        // Every stream is started before the first get() below, so the 100 echoes overlap and
        // share one connection's flow control. The futures are then drained in start order, which
        // costs nothing, as the streams finish independently.
        for (int i = 0; i < STREAMS; ++i) ours.push_back(spawn_future(host.executor(), echo_check(host, js_id, i)));
        for (auto& f : ours) {
            auto st = f.get();
            EXPECT_TRUE(st) << st.error();
        }
        // One command starts the whole batch on the js side, and its single answer stands for all
        // of its streams. It is sent after our own streams have finished, so the two batches do
        // not overlap.
        auto r = js->request({{"cmd", "echo_streams"},
                              {"peer", host.peer_id().to_string()},
                              {"count", STREAMS},
                              {"size", STREAM_BYTES}});
        EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    }

    Host host;
    EventLog events;
    // Declared after the host and the event log, so it is destroyed before them: the child process
    // has ended by the time the host it talks to goes away.
    std::unique_ptr<JsPeer> js;
    PeerId js_id;
    Multiaddr js_addr, our_addr;
};

}  // namespace

TEST_F(P2pInterop, OurNodeDialsTheJsPeer) {
    auto d = host.run<Result<PeerId>>([&]() { return host.dial(js_addr); });
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, js_id);
    check_identified_both_ways();
    ping_both_ways();
    streams_both_ways();
}

TEST_F(P2pInterop, TheJsPeerDialsOurNode) {
    auto r = js->request({{"cmd", "dial"}, {"addr", our_addr.to_string()}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["peer"], host.peer_id().to_string());
    auto c = events.wait_kind(HostEvent::Kind::Connected, js_id);
    ASSERT_TRUE(c);
    // The direction is seen from our side: the js peer dialled, so the connection is inbound here.
    EXPECT_EQ(c->direction, Direction::Inbound);
    check_identified_both_ways();
    ping_both_ways();
    streams_both_ways();
}

TEST_F(P2pInterop, WrongPeerIdInTheDialledAddressIsRefused) {
    // The address still leads to the running js peer; just the expected identity is replaced by
    // that of a fresh key. The dial therefore gets as far as learning who answers, and has to fail
    // on the comparison.
    Multiaddr wrong = js_addr.with_peer_id(Keypair::generate().peer_id());
    auto d = host.run<Result<PeerId>>([&]() { return host.dial(wrong); });
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().find("peer id mismatch"), std::string::npos) << d.error();
}

TEST_F(P2pInterop, DisconnectIsSeenByBothSides) {
    ASSERT_TRUE(host.run<Result<PeerId>>([&]() { return host.dial(js_addr); }));
    // Our dial returning does not show that the js side has registered the connection yet. Without
    // this wait the hangup could be asked for before there is anything to close.
    ASSERT_TRUE(js->wait_event("connected", host.peer_id().to_string()));
    auto r = js->request({{"cmd", "hangup"}, {"peer", host.peer_id().to_string()}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_TRUE(events.wait_kind(HostEvent::Kind::Disconnected, js_id));
}

TEST_F(P2pInterop, DataBehindAProposalBeforeItsAnswer) {
    ASSERT_TRUE(host.run<Result<PeerId>>([&]() { return host.dial(js_addr); }));
    // One byte covers the smallest payload. 1 MiB exceeds Yamux's initial window of 256 KiB, so it
    // cannot all go out until the peer grants more.
    for (std::size_t size : {std::size_t{1}, STREAM_BYTES}) {
        Bytes data = pattern(size, 3);
        auto back = host.run<Result<Bytes>>([&]() { return lazy_echo(host, js_id, ECHO_PROTOCOL, data); });
        ASSERT_TRUE(back) << back.error();
        EXPECT_TRUE(*back == data) << size;
    }
    auto refused = host.run<Result<Bytes>>([&]() { return lazy_echo(host, js_id, "/zevo-test/absent/1", pattern(64, 1)); });
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("not supported"), std::string::npos) << refused.error();
    // The connection outlives the refused stream.
    auto again = host.run<Result<Bytes>>([&]() { return lazy_echo(host, js_id, ECHO_PROTOCOL, pattern(100, 2)); });
    // Only success is checked here, as the loop above has already compared echoed contents.
    EXPECT_TRUE(again) << again.error();
}
