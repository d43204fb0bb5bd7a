// Relay, hole punching and NAT detection against js-libp2p (nat_peer.mjs).
#include "base/log.hpp"
#include "support/log_capture.hpp"
#include "support/strict.hpp"
#include "../../p2p/host_util.hpp"
#include "js_peer.hpp"
#include "p2p/autonat.hpp"
#include "p2p/dcutr.hpp"
#include "p2p/relay.hpp"

#include <gtest/gtest.h>

using namespace zevo::p2p;
using namespace std::chrono_literals;
using test_support::JsPeer;
using test_support::Recorder;
using zevo::Result;
using zevo::testing::LogCapture;

namespace {

// Keeps no peers itself: each test starts as many as it needs and gives each its role, such as
// relay server or client, through the options of the start command.
class NatInterop : public ::testing::Test {
protected:
    // Starts a js peer with the given services; its id and first address.
    std::unique_ptr<JsPeer> start_js(nlohmann::json options, PeerId& id, Multiaddr& addr) {
        // This script is set up by a command, so its id and addresses come in the answer to start
        // and not in a ready event.
        auto js = std::make_unique<JsPeer>("nat_peer.mjs");
        options["cmd"] = "start";
        auto ready = js->request(options);
        EXPECT_TRUE(ready.value("ok", false)) << ready.dump();
        // On failure the id and address stay empty and the peer is still returned. The failure is
        // already recorded, and the caller stops at its next fatal check.
        if (!ready.value("ok", false)) return js;
        id = PeerId::parse(ready["peer"].get<std::string>()).value();
        addr = Multiaddr::parse(ready["addrs"][0].get<std::string>()).value();
        return js;
    }
    void SetUp() override {
        if (!JsPeer::available()) ZEVO_SKIP_MISSING() << "js-libp2p not installed (scripts/install-deps.sh)";
    }
};

AutonatConfig manual_probes() {
    AutonatConfig c;
    // An hour's delay keeps the automatic probe out of a test's lifetime, so a probe happens only
    // when a test asks for one.
    c.boot_delay = 3600s;
    c.timeout = 10s;
    return c;
}

}  // namespace

TEST_F(NatInterop, OurAutonatServerAnswersJsClient) {
    Host host;
    test_support::loopback_listen(host);
    auto config = manual_probes();
    config.allow_loopback = true;
    Autonat server(host, config, nullptr);
    PeerId js_id;
    Multiaddr js_addr;
    auto js = start_js({}, js_id, js_addr);
    ASSERT_TRUE(host.run<Result<PeerId>>([&] { return host.dial(js_addr); }));
    auto port = std::to_string(js_addr.tcp_target()->port);
    // js-libp2p counts loopback as private and only asks about other
    // addresses: a name for it, which the server never resolves but reads as
    // the IP the request came from.
    auto answer = js->request({{"cmd", "autonat_ask"}, {"peer", host.peer_id().to_string()},
                               {"addrs", {"/dns4/ip6-localhost/tcp/" + port}}});
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    EXPECT_EQ(answer["status"], "OK") << answer.dump();
    EXPECT_EQ(answer["addr"], "/ip4/127.0.0.1/tcp/" + port);
    // An address at another IP is never dialled.
    answer = js->request({{"cmd", "autonat_ask"}, {"peer", host.peer_id().to_string()},
                          {"addrs", {"/ip4/8.8.8.8/tcp/" + port}}});
    EXPECT_EQ(answer["status"], "E_DIAL_REFUSED") << answer.dump();
}

TEST_F(NatInterop, JsServerRefusalLeavesUsUnknown) {
    // Created before the host and the client so that it also covers their lines. The log is how
    // this test learns that the probe has ended, because a refusal raises no event.
    LogCapture logs;
    Host host;
    test_support::loopback_listen(host);
    Recorder<AutonatEvent> events;
    Autonat client(host, manual_probes(), events.sink());
    PeerId js_id;
    Multiaddr js_addr;
    auto js = start_js({{"autonat", true}}, js_id, js_addr);
    ASSERT_TRUE(host.run<Result<PeerId>>([&] { return host.dial(js_addr); }));
    ASSERT_TRUE(js->wait_event("identified", host.peer_id().to_string()));
    std::this_thread::sleep_for(500ms);  // our side of identify
    client.probe_now();
    // Polls up to 100 times with 100 ms between, about 10 seconds, which matches the probe timeout
    // set in manual_probes.
    for (int i = 0; i < 100 && !logs.contains("did not dial back"); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(logs.contains("did not dial back (101"));
    // A server declining to dial back says nothing about whether we can be reached, so the status
    // must not change to private and no event may be sent.
    EXPECT_EQ(client.status(), NatStatus::Unknown);
    EXPECT_TRUE(events.all().empty());
}

namespace {

// Our node: a behaviour-like set of members on one host.
struct OurNode {
    explicit OurNode(std::uint16_t port = 0, bool announce_name = false) {
        // Listening comes first because port 0 lets the system choose, and the announced name
        // below needs the port that was actually bound.
        auto addr = host.listen(Multiaddr::tcp("127.0.0.1", port)).value();
        DcutrConfig dc;
        dc.timeout = 5s;
        // js-libp2p skips loopback addresses when punching holes: a name for it.
        if (announce_name) dc.announce = {Multiaddr::parse("/dns4/localhost/tcp/" +
                                                           std::to_string(addr.tcp_target()->port)).value()};
        relay = std::make_unique<RelayClient>(host, RelayClientConfig{}, relay_events.sink());
        dcutr = std::make_unique<Dcutr>(host, dc, dcutr_events.sink());
    }
    std::shared_ptr<Connection> connection(const PeerId& p) {
        // The lookup runs as a coroutine on the host, not directly on the test's thread. The
        // result is empty when there is no connection, which is why callers check it first.
        return host.run<std::shared_ptr<Connection>>([&]() -> Task<std::shared_ptr<Connection>> {
            co_return host.connection(p);
        });
    }
    Result<PeerId> dial(const Multiaddr& a) {
        return host.run<Result<PeerId>>([&] { return host.dial(a); });
    }
    // Reserves on `relay` (dialled at `addr`) and answers our circuit address.
    std::optional<Multiaddr> reserve(const PeerId& relay_id, const Multiaddr& addr) {
        // Reserving needs a connection to the relay, so the dial comes first. The wait then ends
        // on either outcome, so a refused reservation gives an empty result at once and does not
        // run into the time limit.
        if (!dial(addr)) return std::nullopt;
        relay->reserve(relay_id);
        auto e = relay_events.wait_for([](const RelayClientEvent& e) {
            return std::holds_alternative<ReservationAccepted>(e) || std::holds_alternative<ReservationFailed>(e);
        });
        if (!e || !std::holds_alternative<ReservationAccepted>(*e)) return std::nullopt;
        // Our peer id is appended because the circuit address alone names only the relay; a caller
        // needs the id to say whom it wants to reach.
        return std::get<ReservationAccepted>(*e).circuit_addresses.front().with_peer_id(host.peer_id());
    }
    Host host;
    // The recorders are declared before relay and dcutr, which report into them through their
    // sinks, so they are built earlier and destroyed later than both.
    Recorder<RelayClientEvent> relay_events;
    Recorder<DcutrEvent> dcutr_events;
    std::unique_ptr<RelayClient> relay;
    std::unique_ptr<Dcutr> dcutr;
};

Multiaddr through(const Multiaddr& relay_addr, const PeerId& relay, const PeerId& target) {
    return Multiaddr::parse(relay_addr.with_peer_id(relay).to_string() + "/p2p-circuit/p2p/" + target.to_string())
        .value();
}

// Waits for an open connection of the wanted kind as the js peer sees it, with up to 100 requests
// 100 ms apart. Matching on the limited flag matters because a relayed and a direct connection to
// the same peer can exist side by side.
std::optional<nlohmann::json> js_connection(JsPeer& js, const PeerId& peer, bool limited) {
    for (int i = 0; i < 100; ++i) {
        auto list = js.request({{"cmd", "connections"}, {"peer", peer.to_string()}});
        for (const auto& c : list.value("connections", nlohmann::json::array()))
            if (c["limited"] == limited && c["status"] == "open") return c;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

}  // namespace

TEST_F(NatInterop, WeDialAndAreDialledThroughJsRelay) {
    PeerId relay_id, target_id;
    Multiaddr relay_addr, target_addr;
    auto relay = start_js({{"relayServer", true}}, relay_id, relay_addr);
    auto target = start_js({{"relayClient", true}}, target_id, target_addr);
    ASSERT_TRUE(target->request({{"cmd", "dial"}, {"addr", relay_addr.to_string()}}).value("ok", false));
    // A relay passes connections on only to peers that hold a reservation with it. A circuit
    // address among the target's own addresses shows that it has one, so dialling before this
    // point could be refused.
    ASSERT_TRUE(target->wait_for([](const nlohmann::json& j) {
        if (j.value("event", "") != "addresses") return false;
        for (const auto& a : j["addrs"])
            if (a.get<std::string>().find("p2p-circuit") != std::string::npos) return true;
        return false;
    })) << "the js peer got no reservation";

    OurNode us;
    // Dialling: HOP CONNECT, then Noise and Yamux over the relayed stream.
    auto dialled = us.dial(through(relay_addr, relay_id, target_id));
    ASSERT_TRUE(dialled) << dialled.error();
    EXPECT_EQ(*dialled, target_id);
    auto c = us.connection(target_id);
    ASSERT_TRUE(c);
    // The limited flag is what tells a relayed connection from a direct one here.
    EXPECT_TRUE(c->limited);
    auto rtt = us.host.run<Result<std::chrono::microseconds>>([&] { return us.host.ping(target_id); });
    EXPECT_TRUE(rtt) << rtt.error();
    // Only identify, ping and hole punching run on a relayed connection.
    auto echo = us.host.run<Result<std::shared_ptr<yamux::Stream>>>([&] {
        return us.host.new_stream(target_id, std::vector<std::string>(1, "/zevo-test/echo/1"));
    });
    ASSERT_FALSE(echo);
    EXPECT_NE(echo.error().find("limited"), std::string::npos) << echo.error();

    // Being dialled: a reservation on the relay, then the relay's STOP.
    auto circuit = us.reserve(relay_id, relay_addr);
    ASSERT_TRUE(circuit);
    // An accepted reservation also makes the circuit address one of our listen addresses. It is
    // listed without our peer id, so the suffix added by reserve is removed for the comparison.
    auto listed = us.host.listen_addresses();
    EXPECT_NE(std::find(listed.begin(), listed.end(), circuit->without_peer_id()), listed.end());
    PeerId caller_id;
    Multiaddr caller_addr;
    auto caller = start_js({{"relayClient", true}}, caller_id, caller_addr);
    auto r = caller->request({{"cmd", "dial"}, {"addr", circuit->to_string()}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    // The address the js peer reports for its connection still contains the circuit part, which
    // shows that it came through the relay and not directly.
    EXPECT_NE(r["addr"].get<std::string>().find("/p2p-circuit"), std::string::npos) << r.dump();
    EXPECT_TRUE(us.relay_events.wait_for([&](const RelayClientEvent& e) {
        auto* in = std::get_if<InboundCircuitEstablished>(&e);
        return in && in->source == caller_id && in->relay == relay_id;
    }));
    auto inbound = us.connection(caller_id);
    ASSERT_TRUE(inbound);
    EXPECT_TRUE(inbound->limited);
    EXPECT_EQ(inbound->direction, Direction::Inbound);
    EXPECT_TRUE(caller->request({{"cmd", "ping"}, {"peer", us.host.peer_id().to_string()}}).value("ok", false));
}

TEST_F(NatInterop, HolePunchGoesDirectWhenWeDial) {
    // We are the dialling side (A); the js peer behind the relay (B) starts the upgrade.
    PeerId relay_id, b_id;
    Multiaddr relay_addr, b_addr;
    auto relay = start_js({{"relayServer", true}}, relay_id, relay_addr);
    auto b = start_js({{"relayClient", true}, {"dcutr", true}, {"announceLocalhost", true}}, b_id, b_addr);
    ASSERT_TRUE(b->request({{"cmd", "dial"}, {"addr", relay_addr.to_string()}}).value("ok", false));
    // The same reservation wait as for a plain relayed dial: b can be reached through the relay
    // only once it has a circuit address.
    ASSERT_TRUE(b->wait_for([](const nlohmann::json& j) {
        if (j.value("event", "") != "addresses") return false;
        for (const auto& a : j["addrs"])
            if (a.get<std::string>().find("p2p-circuit") != std::string::npos) return true;
        return false;
    }));
    OurNode us(0, true);
    auto dialled = us.dial(through(relay_addr, relay_id, b_id));
    ASSERT_TRUE(dialled) << dialled.error();
    // The first event of either kind ends the wait, so a failed upgrade shows up at once. The
    // failure's text is read only when the check below fails, so std::get is not evaluated on a
    // success.
    auto e = us.dcutr_events.wait_for([](const DcutrEvent&) { return true; }, 30s);
    ASSERT_TRUE(e);
    ASSERT_TRUE(std::holds_alternative<DcutrSucceeded>(*e)) << std::get<DcutrFailed>(*e).error;
    EXPECT_EQ(std::get<DcutrSucceeded>(*e).peer, b_id);
    auto c = us.connection(b_id);
    ASSERT_TRUE(c);
    // After the upgrade the lookup by peer id must give the direct connection, not the relayed one
    // it started from. The last check confirms the same from the js side, which may register it a
    // little later and is therefore polled.
    EXPECT_FALSE(c->limited);
    EXPECT_TRUE(js_connection(*b, us.host.peer_id(), false));
}

TEST_F(NatInterop, HolePunchGoesDirectWhenDialled) {
    // The js peer dials us through the relay (it is A); we start the upgrade (B).
    PeerId relay_id, a_id;
    Multiaddr relay_addr, a_addr;
    auto relay = start_js({{"relayServer", true}}, relay_id, relay_addr);
    OurNode us(0, true);
    // We reserve before the js peer starts, because the circuit address obtained here is what it
    // is told to dial.
    auto circuit = us.reserve(relay_id, relay_addr);
    ASSERT_TRUE(circuit);
    auto a = start_js({{"relayClient", true}, {"dcutr", true}, {"announceLocalhost", true}}, a_id, a_addr);
    auto r = a->request({{"cmd", "dial"}, {"addr", circuit->to_string()}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    auto e = us.dcutr_events.wait_for([](const DcutrEvent&) { return true; }, 30s);
    ASSERT_TRUE(e);
    ASSERT_TRUE(std::holds_alternative<DcutrSucceeded>(*e)) << std::get<DcutrFailed>(*e).error;
    EXPECT_EQ(std::get<DcutrSucceeded>(*e).peer, a_id);
    auto c = us.connection(a_id);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->limited);
    // Our success event covers our side only; this waits until the js peer holds an open direct
    // connection as well.
    EXPECT_TRUE(js_connection(*a, us.host.peer_id(), false));
}
