/*
 * Runs ZevoBehaviour nodes inside the test process, over loopback TCP, and checks the events,
 * counters and snapshots they give back. Tests that start nodes shorten their timers through one
 * shared config, then either read a node's events through a Pump or poll a value until it settles.
 * The longest test is a chain: discovery or a hand-given address leads to a connection, and shard
 * requests, gossip and the provider lookup build on it. That is why early steps use ASSERT, which
 * ends the test, while side checks use EXPECT.
 */
#include "base/log.hpp"
#include "mdns_util.hpp"
#include "p2p/behaviour.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

using namespace zevo::p2p;
using namespace std::chrono_literals;

namespace {

// Reads a behaviour's events the way the engine does and keeps them, so a
// test can wait for one.
class Pump {
public:
    // The behaviour is held by reference and must outlive the pump. Events read by one pump are
    // kept in that pump, so each node gets a single one.
    explicit Pump(ZevoBehaviour& b) : b_(b) {}
    // Looks through the kept events, oldest first, and reads another from the behaviour only when
    // none matches, so events may arrive in a different order from the waits. A match is removed,
    // so two waits with the same predicate need two events. The predicate sees an unmatched event
    // again on each pass, so any side effect in it must bear repeating. At the deadline the result
    // is nullopt, but the kept events are searched before that check.
    template <class Pred>
    std::optional<ZevoBehaviourEvent> wait(Pred pred, std::chrono::milliseconds timeout = 15s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto it = seen_.begin(); it != seen_.end(); ++it)
                if (pred(*it)) {
                    // Copied out first, because erase invalidates the iterator and destroys or
                    // overwrites the element.
                    auto e = *it;
                    seen_.erase(it);
                    return e;
                }
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return std::nullopt;
            // Asks for the smaller of the time left and 200 ms: 200 ms with 15 s to go, 50 ms with
            // 50 ms to go. The cast rounds down, so under a millisecond becomes zero.
            auto e = b_.next_event(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min<std::chrono::steady_clock::duration>(deadline - now, 200ms)));
            if (e) seen_.push_back(std::move(*e));
        }
    }

private:
    ZevoBehaviour& b_;
    // Events in arrival order that no wait has claimed yet.
    std::vector<ZevoBehaviourEvent> seen_;
};

// Returns null when the event holds another alternative. The pointer leads into e, so it is valid
// only while that event lives.
template <class T>
const T* as(const ZevoBehaviourEvent& e) {
    return std::get_if<T>(&e);
}
// Request-response events are a variant nested inside the event variant, so both levels must
// match; a miss at either one gives null.
template <class T>
const T* rr_as(const ZevoBehaviourEvent& e) {
    auto* r = std::get_if<RequestResponseEvent>(&e);
    return r ? std::get_if<T>(r) : nullptr;
}

// Shortens the timers so the tests finish soon: gossip heartbeats start after 50 ms and repeat
// each 200 ms, and a request without an answer fails after 3 s, well inside the waits used below.
ZevoBehaviourConfig config_for(const MdnsConfig& mdns) {
    ZevoBehaviourConfig c;
    c.mdns = mdns;
    c.gossipsub.heartbeat_initial_delay = 50ms;
    c.gossipsub.heartbeat_interval = 200ms;
    c.request_response.timeout = 3s;
    return c;
}

}  // namespace

// A failure in either part must come back from create as an error whose text names that part.
TEST(P2pBehaviour, StartUpFailuresAreErrors) {
    ZevoBehaviourConfig bad_mdns;
    bad_mdns.mdns.group = "10.9.8.7";
    auto a = ZevoBehaviour::create(bad_mdns);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().find("mdns"), std::string::npos) << a.error();

    ZevoBehaviourConfig bad_gossip;
    // Usable mDNS settings, so that the mesh bounds are what create refuses.
    bad_gossip.mdns.interface = "127.0.0.1";
    bad_gossip.mdns.port = 0;
    bad_gossip.gossipsub.mesh_n_low = 20;  // above mesh_n: refused
    auto b = ZevoBehaviour::create(bad_gossip);
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().find("mesh"), std::string::npos) << b.error();
}

TEST(P2pBehaviour, TwoNodesDiscoverConnectExchangeAndFindProviders) {
    std::unique_ptr<test_support::PrivateNetwork> ns;  // outlives the behaviours below
    // Decides how a learns of b: with a multicast network both nodes use mDNS, otherwise a is
    // handed b's address.
    auto net = test_support::test_multicast(ns);
    MdnsConfig mdns;
    if (net) {
        mdns = *net;
    } else {
        mdns.interface = "127.0.0.1";  // the socket works, datagrams may not arrive: dial by hand below
        mdns.port = 0;
    }
    auto ra = ZevoBehaviour::create(config_for(mdns));
    ASSERT_TRUE(ra) << ra.error();
    auto rb = ZevoBehaviour::create(config_for(mdns));
    ASSERT_TRUE(rb) << rb.error();
    auto& a = **ra;
    auto& b = **rb;
    Pump pa(a), pb(b);
    // Port 0 lets the system pick a free port; the address returned by listen is the one to dial.
    ASSERT_TRUE(a.listen(Multiaddr::tcp("127.0.0.1", 0)));
    auto b_addr = b.listen(Multiaddr::tcp("127.0.0.1", 0));
    ASSERT_TRUE(b_addr);
    EXPECT_TRUE(pb.wait([](const auto& e) { return as<NewListenAddress>(e) != nullptr; }));

    // mDNS discovery -> routing table -> connection, as the engine does it.
    if (net) {
        // This predicate acts as well as matches: it adds each discovered peer, then succeeds only
        // if b is among them. An event without b stays in the pump and is added again on later
        // passes.
        auto found = pa.wait([&](const auto& e) {
            auto* m = as<MdnsEvent>(e);
            auto* d = m ? std::get_if<MdnsDiscovered>(m) : nullptr;
            if (!d) return false;
            for (const auto& [peer, addr] : d->peers) a.add_peer_address(peer, addr);
            for (const auto& [peer, addr] : d->peers)
                if (peer == b.local_peer_id()) return true;
            return false;
        });
        ASSERT_TRUE(found) << "b was not discovered over mDNS";
    } else {
        std::printf("multicast on loopback refused (%s): dialling by hand\n", net.error().c_str());
        a.add_peer_address(b.local_peer_id(), *b_addr);
    }
    // Nothing here calls dial. In both branches, adding the address must be enough to bring the
    // connection about.
    ASSERT_TRUE(pa.wait([&](const auto& e) {
        auto* c = as<ConnectionEstablished>(e);
        return c && c->peer == b.local_peer_id();
    }));
    EXPECT_TRUE(pa.wait([&](const auto& e) {
        auto* i = as<IdentifyEvent>(e);
        return i && i->info.peer == b.local_peer_id() && i->info.protocol_version == "/zevo/3.0.0";
    }));

    // Shard request and its answer; a request to nobody fails.
    auto id = a.send_shard_request(b.local_peer_id(), {"deepseek-v4", 7});
    auto req = pb.wait([](const auto& e) { return rr_as<ShardRequestReceived>(e) != nullptr; });
    ASSERT_TRUE(req);
    // This points into *req, so req has to stay alive until the channel has been used.
    auto* in = rr_as<ShardRequestReceived>(*req);
    EXPECT_EQ(in->request.model, "deepseek-v4");
    EXPECT_EQ(in->request.shard_id, 7u);
    EXPECT_EQ(in->peer, a.local_peer_id());
    Bytes data = test_support::pattern(100'000, 3);
    ASSERT_TRUE(b.send_shard_response(in->channel, {true, data}));
    EXPECT_FALSE(b.send_shard_response(in->channel, {true, data})) << "answered twice";
    // Matched by request id, so the answer to some other request cannot pass for this one.
    auto resp = pa.wait([&](const auto& e) {
        auto* r = rr_as<ShardResponseReceived>(e);
        return r && r->request_id == id;
    });
    ASSERT_TRUE(resp);
    EXPECT_TRUE(rr_as<ShardResponseReceived>(*resp)->response.found);
    EXPECT_EQ(rr_as<ShardResponseReceived>(*resp)->response.data, data);

    // A freshly generated identity that no node runs. The send still returns an id, and the
    // failure arrives later as an event carrying it.
    auto nobody = Keypair::generate().peer_id();
    auto lost = a.send_shard_request(nobody, {"deepseek-v4", 1});
    EXPECT_TRUE(pa.wait([&](const auto& e) {
        auto* f = rr_as<ShardRequestFailed>(e);
        return f && f->request_id == lost && !f->error.empty();
    }));

    // An inbound request the engine never answers ends on its time limit.
    auto unanswered = a.send_shard_request(b.local_peer_id(), {"deepseek-v4", 9});
    // Taking the event is not answering it: its channel is left alone, so the 3 s limit from
    // config_for has to end the request within the 10 s allowed below.
    ASSERT_TRUE(pb.wait([](const auto& e) { return rr_as<ShardRequestReceived>(e) != nullptr; }));
    EXPECT_TRUE(pa.wait([&](const auto& e) {
        auto* f = rr_as<ShardRequestFailed>(e);
        return f && f->request_id == unanswered;
    }, 10s));

    // Gossip: both join, a publishes until b receives.
    const std::string topic = "zevo-swarm-heartbeats";
    ASSERT_TRUE(a.subscribe(topic));
    ASSERT_TRUE(b.subscribe(topic));
    // The assertions above only show that the calls succeeded. The bool inside the result tells a
    // new join from a repeated one.
    EXPECT_FALSE(*a.subscribe(topic)) << "second join reports false";
    bool delivered = false;
    // A publish may fail or reach nobody until the two sides know of each other's subscription, so
    // its result is ignored and it is repeated, up to 50 times with 300 ms of waiting each, about
    // 15 s. The counter in the payload makes each message's data different.
    for (int i = 0; i < 50 && !delivered; ++i) {
        (void)a.publish(topic, Bytes{'h', 'i', static_cast<std::uint8_t>(i)});
        delivered = pb.wait([&](const auto& e) {
            auto* g = as<GossipEvent>(e);
            return g && g->kind == GossipEvent::Kind::Message && g->message.topic == topic &&
                   g->message.source == a.local_peer_id();
        }, 300ms).has_value();
    }
    EXPECT_TRUE(delivered) << "no gossip message arrived";

    // Providers: b provides a key, a finds b.
    Bytes key(as_bytes("zevo-shard/deepseek-v4/7").begin(), as_bytes("zevo-shard/deepseek-v4/7").end());
    // Gives b an address for a before it announces the key. The list has a first element because a
    // began listening above.
    b.add_peer_address(a.local_peer_id(), a.listen_addresses().front());
    ASSERT_TRUE(b.start_providing(key));
    bool found_b = false;
    // The announcement may not have reached a when the first query ends, so up to five queries are
    // made, 300 ms apart. Each waits for the finish event bearing its own query id.
    for (int attempt = 0; attempt < 5 && !found_b; ++attempt) {
        auto q = a.find_providers(key);
        auto done = pa.wait([&](const auto& e) {
            auto* k = as<KadEvent>(e);
            return k && k->query == q && k->kind == KadEvent::Kind::QueryFinished;
        });
        ASSERT_TRUE(done);
        for (const auto& p : as<KadEvent>(*done)->providers) found_b |= p.peer == b.local_peer_id();
        if (!found_b) std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(found_b);
    EXPECT_FALSE(a.routing_table().empty());
}

// Addresses announced beside the sockets (relay circuits) come and go as
// events: the expiry of one is passed up too.
TEST(P2pBehaviour, ExternalAddressesComeAndExpireAsEvents) {
    MdnsConfig mdns;
    mdns.interface = "127.0.0.1";
    mdns.port = 0;
    auto rb = ZevoBehaviour::create(config_for(mdns));
    ASSERT_TRUE(rb) << rb.error();
    auto& b = **rb;
    Pump pump(b);
    const auto circuit = Multiaddr::parse("/ip4/127.0.0.1/tcp/4001/p2p/" + Keypair::generate().peer_id().to_string() +
                                          "/p2p-circuit").value();
    b.host().add_external_address(circuit);
    // b never listens on a socket in this test, so the first new address reported has to be the
    // circuit.
    auto added = pump.wait([](const auto& e) { return as<NewListenAddress>(e) != nullptr; });
    ASSERT_TRUE(added);
    EXPECT_EQ(as<NewListenAddress>(*added)->address, circuit);
    b.host().remove_external_address(circuit);
    auto gone = pump.wait([](const auto& e) { return as<ExpiredListenAddress>(e) != nullptr; });
    ASSERT_TRUE(gone);
    EXPECT_EQ(as<ExpiredListenAddress>(*gone)->address, circuit);
}

// Events past the queue's capacity are dropped, counted, and logged one line
// a minute at most, with the count, however many are dropped.
TEST(P2pBehaviour, DroppedEventsAreCountedAndLoggedOnceAMinute) {
    // Log lines may come from the nodes' threads, hence the mutex. It and the counter are declared
    // before the nodes, so they are destroyed after them.
    std::mutex m;
    std::size_t full_lines = 0;
    zevo::log::set_sink([&](zevo::log::Level, std::string_view line) {
        std::lock_guard lock(m);
        if (line.find("event queue is full") != std::string_view::npos) ++full_lines;
    });
    MdnsConfig mdns;
    mdns.interface = "127.0.0.1";
    mdns.port = 0;
    auto cfg = config_for(mdns);
    cfg.event_queue_capacity = 1;  // never read: all but the first event are dropped
    auto ra = ZevoBehaviour::create(cfg);
    ASSERT_TRUE(ra) << ra.error();
    auto rb = ZevoBehaviour::create(config_for(mdns));
    ASSERT_TRUE(rb) << rb.error();
    auto& a = **ra;
    auto& b = **rb;
    auto a_addr = a.listen(Multiaddr::tcp("127.0.0.1", 0));
    ASSERT_TRUE(a_addr);
    // The subscriptions and the connection serve to produce events at a. With one event kept,
    // three drops take at least four.
    for (const char* topic : {"t1", "t2", "t3"}) ASSERT_TRUE(b.subscribe(topic));
    ASSERT_TRUE(b.dial(a_addr->with_peer_id(a.local_peer_id())));
    // Polls for up to 10 s (500 times 20 ms).
    for (int i = 0; i < 500 && a.dropped_events() < 3; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_GE(a.dropped_events(), 3u);
    // Taken out before the counter is read without the lock, and before the locals it refers to go
    // away.
    zevo::log::set_sink({});
    EXPECT_EQ(full_lines, 1u);
}

// The connected peers and the routing table are shown from snapshots the
// host thread keeps: they follow connections and the table, and are read
// while the host thread is held up (a busy network loop does not hold up
// whoever only shows them).
TEST(P2pBehaviour, PeerAndTableSnapshotsAreReadWhileTheHostThreadIsBusy) {
    MdnsConfig mdns;
    mdns.interface = "127.0.0.1";
    mdns.port = 0;
    auto ra = ZevoBehaviour::create(config_for(mdns));
    ASSERT_TRUE(ra) << ra.error();
    auto rb = ZevoBehaviour::create(config_for(mdns));
    ASSERT_TRUE(rb) << rb.error();
    auto& a = **ra;
    auto& b = **rb;
    Pump pa(a), pb(b);
    auto b_addr = b.listen(Multiaddr::tcp("127.0.0.1", 0));
    ASSERT_TRUE(b_addr);
    const PeerId bp = b.local_peer_id();
    const std::vector<PeerId> just_b(1, bp);
    EXPECT_TRUE(a.connected_peers_snapshot().empty());
    ASSERT_TRUE(a.add_peer_address(bp, *b_addr));
    // Polls for up to about 5 s (500 times 10 ms), then returns a last evaluation, so a condition
    // that turns true during the final sleep still counts.
    auto until = [](const std::function<bool()>& pred) {
        for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
        return pred();
    };
    // Compared with a whole vector: b must be there once, with nobody else beside it.
    EXPECT_TRUE(until([&] { return a.connected_peers_snapshot() == just_b; }));
    EXPECT_TRUE(until([&] { return a.routing_table_snapshot() == just_b; }));
    EXPECT_EQ(a.connected_peers(), a.connected_peers_snapshot());
    EXPECT_EQ(a.routing_table(), a.routing_table_snapshot());

    // The host thread waits for the test's word: the snapshots still answer.
    std::promise<void> release;
    auto released = release.get_future().share();
    // From here until release is set the host thread is stuck in this task, so any call that needs
    // that thread would block.
    a.host().post([released] { released.wait(); });
    // Read on another thread, so that a snapshot which does block shows up as a timeout and not as
    // a hung test.
    auto read = std::async(std::launch::async, [&] {
        return std::make_pair(a.connected_peers_snapshot(), a.routing_table_snapshot());
    });
    const bool answered = read.wait_for(5s) == std::future_status::ready;
    // Must come before the ASSERT. A failed ASSERT returns from the test, and the destructor of a
    // future from std::async waits for its task, which could itself be waiting for the host
    // thread.
    release.set_value();
    ASSERT_TRUE(answered) << "a snapshot waited for the host thread";
    EXPECT_EQ(read.get(), std::make_pair(just_b, just_b));

    // A closed connection leaves the peers; the table keeps the peer.
    a.host().invoke([&] { a.host().disconnect(bp); });
    EXPECT_TRUE(until([&] { return a.connected_peers_snapshot().empty(); }));
    EXPECT_EQ(a.routing_table_snapshot(), just_b);
}
