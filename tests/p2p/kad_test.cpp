/*
 * Runs Kademlia nodes against each other over loopback and checks lookups, bucket limits, refusal
 * of bad requests, provider caps, record expiry and time limits. Calls into a node's DHT go
 * through on_host, so they run on the host's own thread. A lookup hands back an id at once; its
 * outcome comes later as a QueryFinished event, which the test picks out of the node's log by that
 * id. For messages a node would not produce, a plain host opens a stream and writes the frames
 * itself, then sends a PING as a barrier before the test reads the server's state.
 */
#include "host_util.hpp"
#include "kad_util.hpp"
#include "p2p/proto/kad.pb.h"

#include <gtest/gtest.h>

#include <condition_variable>

using namespace zevo::p2p;
using zevo::Result;
using namespace std::chrono_literals;
namespace pb = zevo::p2p::kad::pb;
using test_support::KadLog;
using test_support::on_host;
using Node = test_support::KadNode;

namespace {

bool has_peer(const std::vector<KadProvider>& list, const PeerId& p) {
    return std::any_of(list.begin(), list.end(), [&](const KadProvider& x) { return x.peer == p; });
}
bool has_peer(const std::vector<PeerId>& list, const PeerId& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
}

Bytes key_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A raw client of the protocol, to send what our own node never would.
struct RawClient {
    // Borrowed, so the host has to outlive this client.
    Host& host;
    // Null until open() succeeds; the send and receive calls dereference it unchecked, so tests
    // assert on open() first.
    std::shared_ptr<yamux::Stream> stream;

    Result<void> open(const PeerId& peer) {
        // Offers the DHT protocol alone, so a successful open means the server speaks it.
        auto s = host.run<Result<std::shared_ptr<yamux::Stream>>>(
            [&]() { return host.new_stream(peer, std::vector<std::string>(1, std::string(KAD_PROTOCOL))); });
        if (!s) return Result<void>::fail(s.error());
        stream = *s;
        return {};
    }
    // Adds no length prefix: the caller supplies the whole frame and can therefore make it
    // oversized or undecodable.
    Result<void> send_raw(Bytes framed) {
        return host.run<Result<void>>([&]() -> Task<Result<void>> { co_return co_await stream->write(framed); });
    }
    Result<void> send(const pb::Message& m) {
        std::string body = m.SerializeAsString();
        // The stream write refers to body, which stays alive here because run hands back the
        // finished result.
        return host.run<Result<void>>([&]() { return write_length_prefixed(*stream, as_bytes(body)); });
    }
    Result<pb::Message> receive() {
        // Reads one frame of at most 1 MiB. A stream that ends or fails gives an error here, and
        // so does a body that does not parse, so callers see both as "no valid answer".
        auto r = host.run<Result<Bytes>>([&]() { return read_length_prefixed(*stream, 1 << 20); });
        if (!r) return Result<pb::Message>::fail(r.error());
        pb::Message m;
        if (!m.ParseFromArray(r->data(), static_cast<int>(r->size()))) return Result<pb::Message>::fail("undecodable");
        return m;
    }
    // A PING round trip: everything sent before it has been handled.
    bool ping() {
        // This works because messages on one stream are handled in order and ADD_PROVIDER has no
        // reply in the protocol: the first frame to come back is the PING answer. Call it after a
        // batch of announcements and before looking at the server's store.
        pb::Message m;
        m.set_type(pb::Message::PING);
        return send(m).ok() && receive().ok();
    }
};

// The provider is a separate argument from the sending client, so a test can announce a record in
// another peer's name. The key travels as raw bytes and matches key_of() of the same text.
pb::Message add_provider(const std::string& key, const PeerId& provider, const Multiaddr& addr) {
    pb::Message m;
    m.set_type(pb::Message::ADD_PROVIDER);
    m.set_key(key);
    auto* p = m.add_providerpeers();
    p->set_id(to_string(provider.bytes()));
    p->add_addrs(to_string(addr.to_bytes()));
    return m;
}

}  // namespace

// Chain of three nodes with b in the middle. Whatever a and c learn about each other must have
// passed through b, so the order matters: a joins and announces before c asks.
TEST(P2pKad, ProvidersAndPeersFoundThroughAThirdNode) {
    Node a, b, c;
    // a and c know only b.
    ASSERT_TRUE(on_host(a.host, [&] { return a.kad.add_address(b.host.peer_id(), b.addr); }));
    ASSERT_TRUE(on_host(c.host, [&] { return c.kad.add_address(b.host.peer_id(), b.addr); }));
    EXPECT_EQ(on_host(a.host, [&] { return a.kad.routing_table_size(); }), 1u);
    // The log is searched from its beginning, so it does not matter that this event may have been
    // recorded before the wait starts.
    auto added = a.log.wait_for([&](const KadEvent& e) {
        return e.kind == KadEvent::Kind::RoutingUpdated && e.peer == b.host.peer_id() && e.new_peer;
    });
    ASSERT_TRUE(added);
    // The table keeps the bare transport address: the peer id suffix that b.addr carries is
    // stripped when it is stored.
    EXPECT_EQ(added->addresses, std::vector<Multiaddr>{b.addr.without_peer_id()});

    // Two results to check: the call itself fails when there is nobody to ask, while the lookup's
    // own outcome arrives in the finished event.
    auto boot_a = on_host(a.host, [&] { return a.kad.bootstrap(); });
    ASSERT_TRUE(boot_a) << boot_a.error();
    auto fa = a.log.finished(*boot_a);
    ASSERT_TRUE(fa);
    EXPECT_EQ(fa->error, "");
    EXPECT_EQ(fa->query_kind, KadQueryKind::Bootstrap);
    // b put a into its table when a identified with the protocol.
    ASSERT_TRUE(b.log.wait_for([&](const KadEvent& e) {
        return e.kind == KadEvent::Kind::RoutingUpdated && e.peer == a.host.peer_id();
    }));

    Bytes key = key_of("zevo-shard/deepseek-v4/7");
    auto prov = on_host(a.host, [&] { return a.kad.start_providing(key); });
    ASSERT_TRUE(prov) << prov.error();
    auto fp = a.log.finished(*prov);
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->error, "");
    EXPECT_TRUE(has_peer(fp->closest, b.host.peer_id()));
    EXPECT_TRUE(has_peer(on_host(b.host, [&] { return b.kad.local_providers(key); }), a.host.peer_id()));

    auto q = on_host(c.host, [&] { return c.kad.get_providers(key); });
    // Providers are reported in an event of their own, and the finished event below lists them
    // again; matching on the query id keeps other lookups out.
    auto found = c.log.wait_for([&](const KadEvent& e) { return e.kind == KadEvent::Kind::ProvidersFound && e.query == q; });
    ASSERT_TRUE(found);
    ASSERT_TRUE(has_peer(found->providers, a.host.peer_id()));
    for (const auto& p : found->providers)
        if (p.peer == a.host.peer_id()) EXPECT_FALSE(p.addresses.empty());
    auto fq = c.log.finished(q);
    ASSERT_TRUE(fq);
    EXPECT_EQ(fq->query_kind, KadQueryKind::GetProviders);
    EXPECT_TRUE(has_peer(fq->providers, a.host.peer_id()));
    // The provider's address came with it: c can reach a directly.
    EXPECT_TRUE(on_host(c.host, [&] { return !c.host.addresses_of(a.host.peer_id()).empty(); }));

    // FIND_NODE through b: c learns a.
    auto fn = on_host(c.host, [&] { return c.kad.find_node(a.host.peer_id()); });
    // c started with b as its one known peer, so finding a both in the result and in c's routing
    // table shows that peers named in answers are taken in.
    auto ff = c.log.finished(fn);
    ASSERT_TRUE(ff);
    EXPECT_TRUE(has_peer(ff->closest, a.host.peer_id()));
    EXPECT_TRUE(has_peer(on_host(c.host, [&] { return c.kad.routing_table_peers(); }), a.host.peer_id()));

    // A key nobody provides: the lookup ends with no providers.
    auto none = on_host(c.host, [&] { return c.kad.get_providers(key_of("zevo-shard/deepseek-v4/8")); });
    // Finding no provider is a normal outcome: the list is empty and so is the error, unlike a
    // lookup in which no peer answered.
    auto fn2 = c.log.finished(none);
    ASSERT_TRUE(fn2);
    EXPECT_TRUE(fn2->providers.empty());
    EXPECT_EQ(fn2->error, "");
}

// Covers a table with no peers, then one with a full bucket, then adding and removing single
// addresses.
TEST(P2pKad, RoutingTableBucketsAndEmptyTable) {
    Node n;
    // With an empty table bootstrap fails in the call itself, whereas get_providers still hands
    // out an id and reports the same text through its finished event.
    auto boot = on_host(n.host, [&] { return n.kad.bootstrap(); });
    ASSERT_FALSE(boot);
    EXPECT_EQ(boot.error(), "No known peers.");
    auto q = on_host(n.host, [&] { return n.kad.get_providers(key_of("k")); });
    auto f = n.log.finished(q);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->error, "No known peers.");

    // Random peers: half of them fall in the farthest bucket, which holds k.
    std::size_t accepted = 0, refused = 0;
    // Only accepted peers are kept here, so the address checks further down start from a peer that
    // is in the table.
    std::vector<PeerId> peers;
    for (int i = 0; i < 80; ++i) {
        PeerId p = Keypair::generate().peer_id();
        // Each peer gets its own port, 1000 to 1079, so no two entries share an address.
        Multiaddr a = Multiaddr::tcp("127.0.0.1", static_cast<std::uint16_t>(1000 + i));
        bool ok = on_host(n.host, [&] { return n.kad.add_address(p, a); });
        (ok ? accepted : refused)++;
        if (ok) peers.push_back(p);
    }
    // Equality also shows that accepting a peer never pushed out an earlier one: otherwise the
    // table would be smaller than the count.
    EXPECT_EQ(on_host(n.host, [&] { return n.kad.routing_table_size(); }), accepted);
    EXPECT_GT(refused, 0u);  // 80 random ids put more than 20 in the farthest bucket
    EXPECT_FALSE(on_host(n.host, [&] { return n.kad.add_address(n.host.peer_id(), n.addr); }));

    // A second address is kept; removing both takes the peer out.
    PeerId p = peers.front();
    Multiaddr extra = Multiaddr::tcp("127.0.0.2", 4001);
    // p is already in the table, so this needs no free place and succeeds even when its bucket is
    // full.
    EXPECT_TRUE(on_host(n.host, [&] { return n.kad.add_address(p, extra); }));
    EXPECT_EQ(on_host(n.host, [&] { return n.kad.addresses_in_table(p).size(); }), 2u);
    on_host(n.host, [&] { n.kad.remove_address(p, extra); });
    EXPECT_EQ(on_host(n.host, [&] { return n.kad.addresses_in_table(p).size(); }), 1u);
    // Reads the last address and removes it within one call on the host thread, so the table
    // cannot change in between.
    on_host(n.host, [&] { n.kad.remove_address(p, n.kad.addresses_in_table(p).front()); });
    EXPECT_FALSE(has_peer(on_host(n.host, [&] { return n.kad.routing_table_peers(); }), p));
    // An address that is not TCP is refused.
    auto udp = Multiaddr::parse("/ip4/127.0.0.1/udp/4001").value();
    EXPECT_FALSE(on_host(n.host, [&] { return n.kad.add_address(Keypair::generate().peer_id(), udp); }));
}

// Each bad request must end without a decodable answer, and the server must go on serving the same
// client afterwards.
TEST(P2pKad, BadAndOversizedRequestsAreRefused) {
    Node server;
    Host client;
    // The client is a host without a DHT of its own, so it has to be told where the server
    // listens.
    client.add_addresses(server.host.peer_id(), {server.addr});
    // Opens a new stream for each case, so a stream the server dropped in one case cannot make the
    // next one pass. The send results are ignored because the server may drop the stream while the
    // client is still writing.
    auto refused = [&](const std::function<void(RawClient&)>& send) {
        RawClient rc{client, nullptr};
        EXPECT_TRUE(rc.open(server.host.peer_id()));
        send(rc);
        return !rc.receive().ok();
    };
    struct Case {
        const char* name;
        std::function<void(RawClient&)> send;
    };
    std::vector<Case> cases = {
        {"over the size cap", [](RawClient& rc) {
             // The prefix is honest: it announces 65536 bytes and 65536 follow, so the size is the
             // reason for refusal and not a truncated frame.
             Bytes framed = varint_encode(64 * 1024);
             framed.resize(framed.size() + 64 * 1024, 0x08);
             (void)rc.send_raw(framed);
         }},
        {"not a message", [](RawClient& rc) {
             // The length 5 matches the five bytes after it, so framing succeeds. Every 0xff has
             // the varint continuation bit set, so the first field tag never ends and parsing
             // fails.
             Bytes framed = {5, 0xff, 0xff, 0xff, 0xff, 0xff};
             (void)rc.send_raw(framed);
         }},
        {"PUT_VALUE", [](RawClient& rc) {
             // Well formed, with key and value both set, so the refusal comes from the request
             // type.
             pb::Message m;
             m.set_type(pb::Message::PUT_VALUE);
             m.set_key("k");
             m.mutable_record()->set_value("v");
             (void)rc.send(m);
         }},
        {"FIND_NODE without key", [](RawClient& rc) {
             pb::Message m;
             m.set_type(pb::Message::FIND_NODE);
             (void)rc.send(m);
         }},
        {"key over the cap", [](RawClient& rc) {
             pb::Message m;
             m.set_type(pb::Message::GET_PROVIDERS);
             m.set_key(std::string(1000, 'k'));
             (void)rc.send(m);
         }},
    };
    for (const auto& c : cases) EXPECT_TRUE(refused(c.send)) << c.name;

    // The server still answers a proper request, several on one stream.
    RawClient rc{client, nullptr};
    ASSERT_TRUE(rc.open(server.host.peer_id()));
    // The second round shows that the server keeps the stream open after answering.
    for (int i = 0; i < 2; ++i) {
        pb::Message m;
        m.set_type(pb::Message::FIND_NODE);
        m.set_key(to_string(client.peer_id().bytes()));
        ASSERT_TRUE(rc.send(m));
        auto ans = rc.receive();
        ASSERT_TRUE(ans) << ans.error();
        EXPECT_EQ(ans->type(), pb::Message::FIND_NODE);
    }
}

// Hits the three caps one after the other. The steps build on each other: later checks count on
// the keys left by the earlier floods.
TEST(P2pKad, ProviderFloodStaysBoundedAndForeignRecordsAreRefused) {
    KademliaConfig cfg;
    // The share of one peer, 30, is below the total of 40, so a single flooder meets its own cap
    // first and leaves room for 10 more keys.
    cfg.max_provider_keys = 40;
    cfg.max_keys_per_provider = 30;
    cfg.max_providers_per_key = 2;
    Node server(cfg);
    std::vector<std::unique_ptr<Host>> flooders;
    for (int i = 0; i < 3; ++i) {
        flooders.push_back(std::make_unique<Host>());
        flooders.back()->add_addresses(server.host.peer_id(), {server.addr});
    }
    Multiaddr somewhere = Multiaddr::tcp("127.0.0.1", 4001);

    // One peer floods 200 keys: it keeps at most its share.
    {
        RawClient rc{*flooders[0], nullptr};
        ASSERT_TRUE(rc.open(server.host.peer_id()));
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(rc.send(add_provider("flood/" + std::to_string(i), flooders[0]->peer_id(), somewhere)));
        // Without this barrier the count below could be read while announcements are still being
        // handled.
        ASSERT_TRUE(rc.ping());
    }
    EXPECT_EQ(on_host(server.host, [&] { return server.kad.stored_provider_keys(); }), 30u);
    // A second flooder fills the store up to the total cap and no further.
    {
        RawClient rc{*flooders[1], nullptr};
        ASSERT_TRUE(rc.open(server.host.peer_id()));
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(rc.send(add_provider("other/" + std::to_string(i), flooders[1]->peer_id(), somewhere)));
        ASSERT_TRUE(rc.ping());
    }
    // The second flooder may hold 30 keys but only 10 places were left: 30 + 10 = 40. Entries
    // equal keys because the two used different key names.
    EXPECT_EQ(on_host(server.host, [&] { return server.kad.stored_provider_keys(); }), 40u);
    EXPECT_EQ(on_host(server.host, [&] { return server.kad.stored_provider_entries(); }), 40u);

    // Per key: all three announce "flood/0"; the list holds two.
    for (int i = 1; i < 3; ++i) {
        // "flood/0" is already stored, so the full key store does not stand in the way. With
        // flooder 0 in the list, flooder 1 makes two and flooder 2 would be a third.
        RawClient rc{*flooders[static_cast<std::size_t>(i)], nullptr};
        ASSERT_TRUE(rc.open(server.host.peer_id()));
        ASSERT_TRUE(rc.send(add_provider("flood/0", flooders[static_cast<std::size_t>(i)]->peer_id(), somewhere)));
        ASSERT_TRUE(rc.ping());
    }
    EXPECT_EQ(on_host(server.host, [&] { return server.kad.local_providers(key_of("flood/0")).size(); }), 2u);

    // A record naming another peer as provider is refused.
    {
        RawClient rc{*flooders[2], nullptr};
        ASSERT_TRUE(rc.open(server.host.peer_id()));
        // flooder 2 sends both records, one naming flooder 0 and one naming a random peer.
        // "flood/1" has one provider and room for a second, so a list that still holds one entry
        // shows refusal and not the per-key cap.
        ASSERT_TRUE(rc.send(add_provider("flood/1", flooders[0]->peer_id(), somewhere)));
        ASSERT_TRUE(rc.send(add_provider("flood/1", Keypair::generate().peer_id(), somewhere)));
        ASSERT_TRUE(rc.ping());
    }
    auto list = on_host(server.host, [&] { return server.kad.local_providers(key_of("flood/1")); });
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].peer, flooders[0]->peer_id());
    EXPECT_EQ(list[0].addresses, std::vector<Multiaddr>{somewhere});
}

TEST(P2pKad, ProviderRecordsExpire) {
    KademliaConfig cfg;
    // A record lives one second and the sweep runs every second, so it should be gone after about
    // two. The 2.5 s sleep leaves some slack for that.
    cfg.provider_record_ttl = std::chrono::seconds(1);
    cfg.sweep_interval = std::chrono::seconds(1);
    Node server(cfg);
    Host client;
    client.add_addresses(server.host.peer_id(), {server.addr});
    RawClient rc{client, nullptr};
    ASSERT_TRUE(rc.open(server.host.peer_id()));
    ASSERT_TRUE(rc.send(add_provider("k", client.peer_id(), Multiaddr::tcp("127.0.0.1", 4001))));
    ASSERT_TRUE(rc.ping());
    // Has to run within the one second lifetime, straight after the ping.
    EXPECT_EQ(on_host(server.host, [&] { return server.kad.local_providers(key_of("k")).size(); }), 1u);
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(on_host(server.host, [&] { return server.kad.local_providers(key_of("k")).empty(); }));
    // Checks the store itself: the key is gone too, not merely left out of the answer.
    EXPECT_EQ(on_host(server.host, [&] { return server.kad.stored_provider_keys(); }), 0u);
}

TEST(P2pKad, LookupsEndOnSilentAndDeadPeers) {
    // A peer that takes requests and never answers.
    Host silent;
    silent.handle(std::string(KAD_PROTOCOL), [&](std::shared_ptr<yamux::Stream> s, const PeerId&) {
        // The stream is passed as a parameter, not captured: the lambda object is gone after this
        // call, while the parameter lives in the coroutine's frame until it ends.
        asio::co_spawn(silent.executor(), [](std::shared_ptr<yamux::Stream> s) -> Task<void> {
            (void)co_await read_to_end(*s, 1 << 20);  // reads whatever comes, answers nothing
        }(s), asio::detached);
    });
    Multiaddr silent_addr = test_support::loopback_listen(silent);

    struct Case {
        const char* name;
        std::chrono::milliseconds query_timeout, request_timeout;
        const char* error;
    };
    // In each case one limit is far shorter than the other, so the error text tells which of them
    // ended the lookup. Both short limits lie well inside the 15 s the log waits.
    for (const Case& c : {Case{"lookup time limit", 1000ms, 10000ms, "timed out"},
                          Case{"request time limit", 10000ms, 500ms, "no peer answered"}}) {
        KademliaConfig cfg;
        cfg.query_timeout = c.query_timeout;
        cfg.request_timeout = c.request_timeout;
        Node n(cfg);
        ASSERT_TRUE(on_host(n.host, [&] { return n.kad.add_address(silent.peer_id(), silent_addr); }));
        auto q = on_host(n.host, [&] { return n.kad.get_providers(key_of("k")); });
        auto f = n.log.finished(q);
        ASSERT_TRUE(f) << c.name;
        EXPECT_EQ(f->error, c.error) << c.name;
    }

    // A full bucket of dead peers: after a lookup fails on them, a new peer may take a place.
    Node n;
    Bytes self_key = sha256(n.host.peer_id().bytes());
    // Distance is the XOR of the SHA-256 hashes of two peer ids; a set top bit means the farthest
    // bucket. For example, first bytes 0x9c and 0x1c give 0x80, which is far, while 0x9c and 0x8c
    // give 0x10, which is not.
    auto far_bucket = [&](const PeerId& p) { return ((sha256(p.bytes())[0] ^ self_key[0]) & 0x80) != 0; };
    Multiaddr dead = Multiaddr::tcp("127.0.0.1", 1);
    int added = 0;
    // About half of all random ids qualify, so filling the 20 places takes around 40 keys.
    while (added < 20) {
        PeerId p = Keypair::generate().peer_id();
        if (!far_bucket(p)) continue;
        ASSERT_TRUE(on_host(n.host, [&] { return n.kad.add_address(p, dead); }));
        ++added;
    }
    PeerId newcomer;
    do newcomer = Keypair::generate().peer_id();
    while (!far_bucket(newcomer));
    Multiaddr live = Multiaddr::tcp("127.0.0.1", 2);
    // The bucket is full and none of its peers has failed yet, so the newcomer is turned away. The
    // same call succeeds after the lookup.
    EXPECT_FALSE(on_host(n.host, [&] { return n.kad.add_address(newcomer, live); }));
    auto q = on_host(n.host, [&] { return n.kad.get_providers(key_of("k")); });
    auto f = n.log.finished(q);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->error, "no peer answered");
    EXPECT_TRUE(on_host(n.host, [&] { return n.kad.add_address(newcomer, live); }));
    // Still 20: the newcomer replaced a failed peer and did not enlarge the bucket.
    EXPECT_EQ(on_host(n.host, [&] { return n.kad.routing_table_size(); }), 20u);
}

// The test never calls bootstrap() itself, so the finished event must come from the one second
// timer.
TEST(P2pKad, PeriodicBootstrapRunsOnceAPeerIsKnown) {
    KademliaConfig cfg;
    cfg.bootstrap_interval = std::chrono::seconds(1);
    Node a(cfg), b;
    ASSERT_TRUE(on_host(a.host, [&] { return a.kad.add_address(b.host.peer_id(), b.addr); }));
    auto boot = a.log.wait_for([](const KadEvent& e) {
        return e.kind == KadEvent::Kind::QueryFinished && e.query_kind == KadQueryKind::Bootstrap;
    });
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->error, "");
    // b met a through that lookup.
    EXPECT_TRUE(b.log.wait_for([&](const KadEvent& e) {
        return e.kind == KadEvent::Kind::RoutingUpdated && e.peer == a.host.peer_id();
    }));
}
