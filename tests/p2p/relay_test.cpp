// The relay client and hole punching between our own hosts, through a small
// relay of the test's own on 127.0.0.1.
#include "host_util.hpp"
#include "p2p/dcutr.hpp"
#include "p2p/pb_stream.hpp"
#include "p2p/proto/circuit.pb.h"
#include "p2p/relay.hpp"

#include <gtest/gtest.h>

using namespace zevo::p2p;
using zevo::Result;
using namespace std::chrono_literals;
using test_support::install_echo;
using test_support::loopback_listen;
using test_support::Recorder;
namespace cpb = pb::circuit;

namespace {

// Carries one direction of a circuit in chunks of up to 16384 bytes until the source ends or
// either side fails. It then closes only the write half of the destination, so the pump running
// the other way can still finish.
Task<void> pump(std::shared_ptr<yamux::Stream> from, std::shared_ptr<yamux::Stream> to) {
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
        auto n = co_await from->read_some(buf);
        if (!n || *n == 0) break;
        if (!(co_await to->write(std::span<const std::uint8_t>(buf.data(), *n)))) break;
    }
    (void)co_await to->close_write();
}

// Grants reservations and splices CONNECT requests onto STOP streams.
class TestRelay {
public:
    explicit TestRelay(std::uint64_t ttl_seconds = 3600) : ttl_(ttl_seconds) {
        addr = loopback_listen(host);
        host.handle(std::string(RELAY_HOP_PROTOCOL), [this](std::shared_ptr<yamux::Stream> s, const PeerId& peer) {
            asio::co_spawn(host.executor(), serve(s, peer), asio::detached);
        });
    }
    // Builds the address a source dials: the relay first, then the circuit marker, then the
    // target's peer id.
    Multiaddr circuit_to(const PeerId& target) const {
        return Multiaddr::parse(addr.to_string() + "/p2p-circuit/p2p/" + target.to_string()).value();
    }
    Host host;
    Multiaddr addr;
    std::atomic<int> reservations{0};

private:
    // Handles one HOP request per stream. The stream and peer id are taken by value because this
    // coroutine is spawned detached and outlives the handler call that passed the peer by
    // reference.
    Task<void> serve(std::shared_ptr<yamux::Stream> s, PeerId peer) {
        auto req = co_await read_pb<cpb::HopMessage>(*s, MAX_RELAY_MESSAGE, "hop");
        if (!req) co_return;
        cpb::HopMessage answer;
        answer.set_type(cpb::HopMessage::STATUS);
        if (req->type() == cpb::HopMessage::RESERVE) {
            ++reservations;
            answer.set_status(cpb::OK);
            auto now = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
            // The expiry is an absolute Unix time in seconds, not a duration: with a ttl of 2 and
            // a clock at 1000, the client is told 1002.
            answer.mutable_reservation()->set_expire(static_cast<std::uint64_t>(now) + ttl_);
            Bytes b = addr.without_peer_id().to_bytes();
            answer.mutable_reservation()->add_addrs(b.data(), b.size());
            (void)co_await write_pb(*s, answer);
            (void)co_await s->close_write();
            co_return;
        }
        // Any request that is not RESERVE is treated as CONNECT. Here the message's peer field
        // names the target; in the STOP message built below it names the source instead.
        auto target = PeerId::from_bytes(as_bytes(req->peer().id())).value();
        auto stop = co_await host.new_stream(target, std::vector<std::string>(1, std::string(RELAY_STOP_PROTOCOL)));
        cpb::StopMessage ask;
        ask.set_type(cpb::StopMessage::CONNECT);
        ask.mutable_peer()->set_id(peer.bytes().data(), peer.bytes().size());
        // Starts out as a failure, so a STOP stream that cannot be opened and a reply that cannot
        // be read both end as CONNECTION_FAILED. A status the target did send is passed on to the
        // source unchanged.
        Result<cpb::StopMessage> reply = Result<cpb::StopMessage>::fail("no stop stream");
        if (stop) {
            (void)co_await write_pb(**stop, ask);
            reply = co_await read_pb<cpb::StopMessage>(**stop, MAX_RELAY_MESSAGE, "stop");
        }
        answer.set_status(reply ? reply->status() : cpb::CONNECTION_FAILED);
        (void)co_await write_pb(*s, answer);
        if (answer.status() != cpb::OK) {
            (void)co_await s->close_write();
            co_return;
        }
        // The pumps start only after the OK has been written, so the source reads the status
        // before any relayed bytes. Their shared pointers keep both streams alive once serve
        // returns.
        asio::co_spawn(host.executor(), pump(s, *stop), asio::detached);
        asio::co_spawn(host.executor(), pump(*stop, s), asio::detached);
    }
    std::uint64_t ttl_;
};

// One peer with an echo service, a relay client and hole punching. Members are destroyed in
// reverse order, so dcutr and relay go before the recorders and the host they were built on.
struct Node {
    Node() {
        loopback_listen(host);
        install_echo(host);
        RelayClientConfig rc;
        rc.min_renewal = 500ms;
        relay = std::make_unique<RelayClient>(host, rc, relay_events.sink());
        DcutrConfig dc;
        dc.timeout = 5s;
        dcutr = std::make_unique<Dcutr>(host, dc, dcutr_events.sink());
    }
    std::shared_ptr<Connection> connection(const PeerId& p) {
        return host.run<std::shared_ptr<Connection>>([&]() -> Task<std::shared_ptr<Connection>> {
            co_return host.connection(p);
        });
    }
    Result<PeerId> dial(const Multiaddr& a) {
        return host.run<Result<PeerId>>([&] { return host.dial(a); });
    }
    // Waits for an event of the kind T and returns its value, or nullopt when none matches within
    // the timeout.
    template <class T>
    std::optional<T> wait_relay(std::chrono::milliseconds timeout = 10s) {
        auto e = relay_events.wait_for([](const RelayClientEvent& e) { return std::holds_alternative<T>(e); },
                                       timeout);
        if (!e) return std::nullopt;
        return std::get<T>(*e);
    }
    Host host;
    Recorder<RelayClientEvent> relay_events;
    Recorder<DcutrEvent> dcutr_events;
    std::unique_ptr<RelayClient> relay;
    std::unique_ptr<Dcutr> dcutr;
};

// Polls up to 100 times, 20 ms apart, so about two seconds, because a finished dial does not mean
// the identify data is already there.
bool identified(Node& n, const PeerId& p) {
    for (int i = 0; i < 100; ++i) {
        auto c = n.connection(p);
        if (c && c->identify) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

TEST(RelayClient, PrivateNodeReservesRenewsAndReleases) {
    TestRelay relay(2);  // two-second reservations: renewed after 1.5 s
    Node a;
    ASSERT_TRUE(a.dial(relay.addr));
    ASSERT_TRUE(identified(a, relay.host.peer_id()));
    // No relay is named here, unlike the reserve calls in the later tests: the client has to
    // choose one itself, and the test relay is the only peer this node has dialled.
    a.relay->set_private(true);
    auto got = a.wait_relay<ReservationAccepted>();
    ASSERT_TRUE(got);
    // The relay sends its address with the peer id stripped, yet the circuit address is expected
    // to begin with the whole of relay.addr.
    auto expected = Multiaddr::parse(relay.addr.to_string() + "/p2p-circuit").value();
    ASSERT_EQ(got->circuit_addresses.size(), 1u);
    EXPECT_EQ(got->circuit_addresses[0], expected);
    auto listed = a.host.listen_addresses();
    EXPECT_NE(std::find(listed.begin(), listed.end(), expected), listed.end());
    EXPECT_TRUE(a.relay_events.wait_for([](const RelayClientEvent& e) {
        auto* r = std::get_if<ReservationAccepted>(&e);
        return r && r->renewal;
    }));
    a.relay->set_private(false);
    EXPECT_TRUE(a.wait_relay<ReservationEnded>());
    // The ended event may arrive before the address list is emptied, so this allows up to 50 polls
    // of 20 ms, one second, before checking.
    for (int i = 0; i < 50 && !a.relay->circuit_addresses().empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(a.relay->circuit_addresses().empty());
    listed = a.host.listen_addresses();
    EXPECT_EQ(std::find(listed.begin(), listed.end(), expected), listed.end());
}

TEST(RelayClient, RelayedConnectionIsLimitedBothWays) {
    TestRelay relay;
    Node target, source;
    target.dcutr.reset();  // keep the connection relayed
    ASSERT_TRUE(target.dial(relay.addr));
    target.relay->reserve(relay.host.peer_id());
    ASSERT_TRUE(target.wait_relay<ReservationAccepted>());

    auto dialled = source.dial(relay.circuit_to(target.host.peer_id()));
    ASSERT_TRUE(dialled) << dialled.error();
    auto in = target.wait_relay<InboundCircuitEstablished>();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->source, source.host.peer_id());
    auto out = source.connection(target.host.peer_id());
    ASSERT_TRUE(out && out->limited);
    auto back = target.connection(source.host.peer_id());
    ASSERT_TRUE(back && back->limited);
    EXPECT_EQ(back->direction, Direction::Inbound);
    EXPECT_TRUE(source.host.run<Result<std::chrono::microseconds>>([&] { return source.host.ping(target.host.peer_id()); }));
    EXPECT_TRUE(target.host.run<Result<std::chrono::microseconds>>([&] { return target.host.ping(source.host.peer_id()); }));
    // Both nodes installed the echo handler, so a refused echo stream comes from the limit on the
    // relayed connection and not from a missing protocol. The pings above show that the same
    // connection does carry traffic.
    for (Node* n : {&source, &target}) {
        PeerId other = n == &source ? target.host.peer_id() : source.host.peer_id();
        auto s = n->host.run<Result<std::shared_ptr<yamux::Stream>>>([&] {
            return n->host.new_stream(other, std::vector<std::string>(1, test_support::ECHO_PROTOCOL));
        });
        EXPECT_FALSE(s);
    }
}

TEST(RelayClient, StopWithoutReservationIsRefused) {
    TestRelay relay;
    Node target, source;
    ASSERT_TRUE(target.dial(relay.addr));  // connected, but no reservation
    auto dialled = source.dial(relay.circuit_to(target.host.peer_id()));
    ASSERT_FALSE(dialled);
    // The target's refusal travels back as the STOP status, which the relay copies into its HOP
    // answer, and so surfaces in the source's dial error.
    EXPECT_NE(dialled.error().find("permission denied"), std::string::npos) << dialled.error();
    EXPECT_TRUE(target.wait_relay<InboundCircuitRefused>());
}

TEST(Dcutr, RelayedConnectionIsReplacedByDirectOne) {
    TestRelay relay;
    // Both nodes keep their dcutr, unlike the target in the limited-connection test, so the
    // relayed connection can be upgraded.
    Node b, a;  // b behind the relay, a dials through it
    ASSERT_TRUE(b.dial(relay.addr));
    b.relay->reserve(relay.host.peer_id());
    ASSERT_TRUE(b.wait_relay<ReservationAccepted>());
    ASSERT_TRUE(a.dial(relay.circuit_to(b.host.peer_id())));
    for (Node* n : {&a, &b}) {
        // Any event ends the wait, so a failed punch is reported with its error at once instead of
        // running out the 20 s, which leaves ample room over the 5 s dcutr timeout.
        auto e = n->dcutr_events.wait_for([](const DcutrEvent&) { return true; }, 20s);
        ASSERT_TRUE(e);
        ASSERT_TRUE(std::holds_alternative<DcutrSucceeded>(*e)) << std::get<DcutrFailed>(*e).error;
    }
    EXPECT_EQ(std::get<DcutrSucceeded>(a.dcutr_events.all().front()).peer, b.host.peer_id());
    EXPECT_EQ(std::get<DcutrSucceeded>(b.dcutr_events.all().front()).peer, a.host.peer_id());
    // Looked up only after both sides have reported success, so each lookup should now give the
    // direct connection in place of the limited one.
    auto ab = a.connection(b.host.peer_id());
    auto ba = b.connection(a.host.peer_id());
    ASSERT_TRUE(ab && ba);
    EXPECT_FALSE(ab->limited);
    EXPECT_FALSE(ba->limited);
    // Everything runs on the direct connection.
    auto s = a.host.run<Result<std::shared_ptr<yamux::Stream>>>([&] {
        // This is the same echo request that a limited connection refuses, so its success confirms
        // that new streams use the direct connection.
        return a.host.new_stream(b.host.peer_id(), std::vector<std::string>(1, test_support::ECHO_PROTOCOL));
    });
    EXPECT_TRUE(s);
}
