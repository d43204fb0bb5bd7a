#include "base/log.hpp"
#include "gossip_util.hpp"

#include <gtest/gtest.h>

using namespace zevo::p2p;
using namespace std::chrono_literals;
using zevo::Result;
using zevo::Status;
using namespace zevo::p2p::test_support;

TEST(P2pGossipsub, TwoNodesExchangeSignedMessages) {
    Node a, b;
    ASSERT_TRUE(a.gs->subscribe(TOPIC));
    EXPECT_FALSE(a.gs->subscribe(TOPIC));
    ASSERT_TRUE(b.gs->subscribe(TOPIC));
    a.connect(b);
    ASSERT_TRUE(eventually([&] { return a.sees_subscribed(b) && b.sees_subscribed(a); }));

    auto id = a.gs->publish(TOPIC, text("from a"));
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(eventually([&] { return b.count_data(text("from a")) == 1; }));
    auto got = b.messages().front();
    EXPECT_EQ(got.topic, TOPIC);
    EXPECT_EQ(got.source, a.host.peer_id());
    EXPECT_EQ(got.propagation_source, a.host.peer_id());
    EXPECT_EQ(got.id, *id);
    Bytes want_id = a.host.peer_id().bytes();
    append(want_id, got.seqno);
    EXPECT_EQ(got.id, want_id);

    ASSERT_TRUE(b.gs->publish(TOPIC, text("from b")));
    ASSERT_TRUE(eventually([&] { return a.count_data(text("from b")) == 1; }));
    // Nobody sees its own message; the mesh forms on the heartbeat.
    EXPECT_EQ(a.count_data(text("from a")), 0u);
    EXPECT_TRUE(eventually([&] { return a.in_mesh(b) && b.in_mesh(a); }));
    EXPECT_GE(a.gs->peer_score(b.host.peer_id()), 0.0);

    // A topic nobody else joined has nobody to publish to.
    auto none = a.gs->publish("zevo-agent-prompts", text("x"));
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("no peers"), std::string::npos);
    // A message over the transmit size is refused before it is sent.
    EXPECT_FALSE(a.gs->publish(TOPIC, Bytes(pubsub::MAX_TRANSMIT_SIZE, 1)));

    // Unsubscribing is heard by the other side.
    ASSERT_TRUE(b.gs->unsubscribe(TOPIC));
    EXPECT_FALSE(b.gs->unsubscribe(TOPIC));
    EXPECT_TRUE(eventually([&] { return !a.sees_subscribed(b) && !a.in_mesh(b); }));
}

TEST(P2pGossipsub, RouterStartedAfterTheConnection) {
    Node a;
    ASSERT_TRUE(a.gs->subscribe(TOPIC));
    // b's host meets a before b's router exists: a first finds no gossipsub there.
    Host b_host;
    Multiaddr to = a.addr;
    ASSERT_TRUE(b_host.run<Result<PeerId>>([&]() { return b_host.dial(to); }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(a.m);
        for (const auto& e : a.events)
            if (e.kind == GossipEvent::Kind::GossipsubNotSupported && e.peer == b_host.peer_id()) return true;
        return false;
    }));
    auto b = Gossipsub::create(b_host).value();
    ASSERT_TRUE(b->subscribe(TOPIC));
    ASSERT_TRUE(eventually([&] {
        auto ps = b->topic_peers(TOPIC);
        return ps.size() == 1 && a.gs->topic_peers(TOPIC).size() == 1;
    }));
    ASSERT_TRUE(b->publish(TOPIC, text("late")));
    EXPECT_TRUE(eventually([&] { return a.count_data(text("late")) == 1; }));
    std::atomic<int> got{0};
    b->on_event([&](const GossipEvent& e) {
        if (e.kind == GossipEvent::Kind::Message) ++got;
    });
    ASSERT_TRUE(a.gs->publish(TOPIC, text("back again")));
    EXPECT_TRUE(eventually([&] { return got >= 1; }));
    b.reset();
}

TEST(P2pGossipsub, DuplicatesOnceForgedAndUnsignedRefused) {
    GossipsubConfig no_decay;
    no_decay.score_params.decay_interval = 3600s;  // the penalty is read back exactly
    Node a(no_decay);
    ASSERT_TRUE(a.gs->subscribe(TOPIC));
    RawPeer r;
    r.open(a);
    ASSERT_TRUE(r.subscribe(TOPIC));
    Keypair author = Keypair::generate();

    auto genuine = pubsub::make_signed(author, TOPIC, text("genuine"), 7);
    // A forged copy (same id, other data) first: refused, and it must not shadow the real one.
    auto forged = genuine;
    forged.data = text("forged");
    auto unsigned_msg = pubsub::make_signed(author, TOPIC, text("unsigned"), 8);
    unsigned_msg.signature.clear();
    ASSERT_TRUE(r.publish(forged));
    ASSERT_TRUE(r.publish(unsigned_msg));
    ASSERT_TRUE(r.publish(genuine, 2));
    ASSERT_TRUE(r.publish(genuine));
    ASSERT_TRUE(eventually([&] { return a.count_data(text("genuine")) == 1; }));
    // A later message from the same stream proves the earlier ones were all handled.
    ASSERT_TRUE(r.publish(pubsub::make_signed(author, TOPIC, text("marker"), 9)));
    ASSERT_TRUE(eventually([&] { return a.count_data(text("marker")) == 1; }));
    EXPECT_EQ(a.count_data(text("genuine")), 1u);
    EXPECT_EQ(a.count_data(text("forged")), 0u);
    EXPECT_EQ(a.count_data(text("unsigned")), 0u);
    auto got = a.messages().front();
    EXPECT_EQ(got.source, author.peer_id());
    EXPECT_EQ(got.propagation_source, r.host.peer_id());
    // Two refused messages: a behaviour penalty of 2 is (2 - 0)^2 * -10.
    EXPECT_DOUBLE_EQ(a.gs->peer_score(r.host.peer_id()), -40.0);
}

TEST(P2pGossipsub, OversizedRpcResetsTheStreamAndPenalises) {
    Node a;
    ASSERT_TRUE(a.gs->subscribe(TOPIC));
    RawPeer r;
    r.open(a);
    ASSERT_TRUE(r.subscribe(TOPIC));
    ASSERT_TRUE(eventually([&] { return a.gs->topic_peers(TOPIC).size() == 1; }));
    // Announces a 1 GiB RPC: refused on the length prefix, nothing is buffered.
    ASSERT_TRUE(r.send_raw(varint_encode(1ull << 30)));
    EXPECT_TRUE(r.stream_closed());
    EXPECT_TRUE(eventually([&] { return a.gs->peer_score(r.host.peer_id()) < 0; }));
    // Just over the cap is refused as well.
    RawPeer r2;
    r2.open(a);
    Bytes frame = varint_encode(pubsub::MAX_TRANSMIT_SIZE + 1);
    frame.resize(frame.size() + pubsub::MAX_TRANSMIT_SIZE + 1, 0);
    (void)r2.send_raw(frame);
    EXPECT_TRUE(r2.stream_closed());
    EXPECT_TRUE(eventually([&] { return a.gs->peer_score(r2.host.peer_id()) < 0; }));
}

TEST(P2pGossipsub, NewInboundStreamLeavesTheOlderOneReadable) {
    // The peer opens a second RPC stream while half an RPC sits on its first
    // one: the rest, written afterwards, is still read and delivered.
    Node a;
    ASSERT_TRUE(a.gs->subscribe(TOPIC));
    RawPeer r;
    r.open(a);
    ASSERT_TRUE(r.subscribe(TOPIC));
    ASSERT_TRUE(eventually([&] { return a.gs->topic_peers(TOPIC).size() == 1; }));
    pb::RPC rpc;
    Bytes enc = pubsub::encode(pubsub::make_signed(r.host.keypair(), TOPIC, text("split"), 1));
    rpc.add_publish()->ParseFromArray(enc.data(), static_cast<int>(enc.size()));
    std::string body = rpc.SerializeAsString();
    Bytes frame = varint_encode(body.size());
    append(frame, as_bytes(body));
    auto half = static_cast<std::ptrdiff_t>(frame.size() / 2);
    ASSERT_TRUE(r.send_raw(Bytes(frame.begin(), frame.begin() + half)));

    auto first = r.out;
    PeerId target = a.host.peer_id();
    auto second = r.host.run<zevo::Result<std::shared_ptr<yamux::Stream>>>(
        [&]() { return r.host.new_stream(target, {std::string(MESHSUB_V11)}); });
    ASSERT_TRUE(second) << second.error();
    r.out = *second;
    // Its unsubscription shows the router has taken the second stream.
    pb::RPC leave;
    auto* sub = leave.add_subscriptions();
    sub->set_subscribe(false);
    sub->set_topic_id(TOPIC);
    ASSERT_TRUE(r.send(leave));
    ASSERT_TRUE(eventually([&] { return a.gs->topic_peers(TOPIC).empty(); }));

    r.out = first;
    ASSERT_TRUE(r.send_raw(Bytes(frame.begin() + half, frame.end())));
    EXPECT_TRUE(eventually([&] { return a.count_data(text("split")) == 1; }));
}

TEST(P2pGossipsub, IhaveFloodIsCapped) {
    GossipsubConfig cfg;
    // No heartbeat during the test: the per-heartbeat caps are what is measured.
    cfg.heartbeat_initial_delay = 600s;
    cfg.heartbeat_interval = 600s;
    Node a(cfg);
    ASSERT_TRUE(a.gs->subscribe(TOPIC));
    RawPeer r;
    r.open(a);
    ASSERT_TRUE(r.subscribe(TOPIC));
    Keypair author = Keypair::generate();
    std::uint64_t seq = 1000;
    for (int i = 0; i < 30; ++i) {
        pb::RPC rpc;
        auto* ih = rpc.mutable_control()->add_ihave();
        ih->set_topic_id(TOPIC);
        for (int k = 0; k < 1000; ++k) {
            auto m = pubsub::make_signed(author, TOPIC, {}, ++seq);
            Bytes id = pubsub::message_id(m);
            ih->add_message_ids(id.data(), id.size());
        }
        ASSERT_TRUE(r.send(rpc));
    }
    ASSERT_TRUE(r.publish(pubsub::make_signed(author, TOPIC, text("marker"), 1)));
    ASSERT_TRUE(eventually([&] { return a.count_data(text("marker")) == 1; }));
    std::size_t rpcs = 0;
    EXPECT_TRUE(eventually([&] { return r.iwant_ids() >= a.gs->config().max_ihave_length; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(r.iwant_ids(&rpcs), a.gs->config().max_ihave_length);
    EXPECT_LE(rpcs, a.gs->config().max_ihave_messages);
}

TEST(P2pGossipsub, SubscriptionFloodIsCapped) {
    GossipsubConfig cfg;
    cfg.max_topics_per_peer = 50;
    Node a(cfg);
    RawPeer r;
    r.open(a);
    pb::RPC rpc;
    for (int i = 0; i < 200; ++i) {
        auto* sub = rpc.add_subscriptions();
        sub->set_subscribe(true);
        sub->set_topic_id("flood-" + std::to_string(i));
    }
    auto* longest = rpc.add_subscriptions();
    longest->set_subscribe(true);
    longest->set_topic_id(std::string(cfg.max_topic_bytes + 1, 't'));
    ASSERT_TRUE(r.send(rpc));
    ASSERT_TRUE(eventually([&] { return a.gs->topic_peers("flood-49").size() == 1; }));
    EXPECT_TRUE(a.gs->topic_peers("flood-50").empty());
    EXPECT_TRUE(a.gs->topic_peers(std::string(cfg.max_topic_bytes + 1, 't')).empty());
    // Leaving a topic makes room for another.
    pb::RPC swap;
    auto* leave = swap.add_subscriptions();
    leave->set_subscribe(false);
    leave->set_topic_id("flood-0");
    auto* join = swap.add_subscriptions();
    join->set_subscribe(true);
    join->set_topic_id(TOPIC);
    ASSERT_TRUE(r.send(swap));
    EXPECT_TRUE(eventually([&] { return a.gs->topic_peers(TOPIC).size() == 1; }));
    EXPECT_TRUE(a.gs->topic_peers("flood-0").empty());
}

TEST(P2pGossipsub, PeerExchangeOnlyFromPeersInGoodStanding) {
    GossipsubConfig no_decay;
    no_decay.score_params.decay_interval = 3600s;
    Node a(no_decay), c, d;
    ASSERT_TRUE(a.gs->subscribe(TOPIC));
    // a knows where c and d are but is connected to neither.
    a.host.add_addresses(c.host.peer_id(), {c.addr});
    a.host.add_addresses(d.host.peer_id(), {d.addr});
    auto prune_offering = [](const Node& n) {
        pb::RPC rpc;
        auto* pr = rpc.mutable_control()->add_prune();
        pr->set_topic_id(TOPIC);
        pr->set_backoff(60);
        const Bytes& id = n.host.peer_id().bytes();
        pr->add_peers()->set_peer_id(id.data(), id.size());
        return rpc;
    };
    auto connected = [&](const Node& n) { return a.host.run<bool>([&]() -> Task<bool> { co_return a.host.connection(n.host.peer_id()) != nullptr; }); };

    RawPeer good;
    good.open(a);
    ASSERT_TRUE(good.send(prune_offering(c)));
    EXPECT_TRUE(eventually([&] { return connected(c); }));

    // A peer with a negative score (one forged message) is not listened to.
    RawPeer bad;
    bad.open(a);
    ASSERT_TRUE(bad.subscribe(TOPIC));
    auto forged = pubsub::make_signed(bad.host.keypair(), TOPIC, text("x"), 1);
    forged.data = text("y");
    ASSERT_TRUE(bad.publish(forged));
    ASSERT_TRUE(eventually([&] { return a.gs->peer_score(bad.host.peer_id()) < 0; }));
    ASSERT_TRUE(bad.send(prune_offering(d)));
    ASSERT_TRUE(bad.publish(pubsub::make_signed(bad.host.keypair(), TOPIC, text("marker"), 2)));
    ASSERT_TRUE(eventually([&] { return a.count_data(text("marker")) == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(connected(d));
}

TEST(P2pGossipsub, MeshFormsAndHeals) {
    Node a, b;
    auto c = std::make_unique<Node>();
    for (Node* n : {&a, &b, c.get()}) ASSERT_TRUE(n->gs->subscribe(TOPIC));
    a.connect(b);
    a.connect(*c);
    b.connect(*c);
    ASSERT_TRUE(eventually([&] { return a.in_mesh(b) && a.in_mesh(*c) && b.in_mesh(a) && c->in_mesh(a); }));

    // Every node gets each message exactly once, also through the mesh.
    ASSERT_TRUE(a.gs->publish(TOPIC, text("one")));
    ASSERT_TRUE(eventually([&] { return b.count_data(text("one")) == 1 && c->count_data(text("one")) == 1; }));

    // c goes away: it leaves the mesh; a newcomer is grafted on the heartbeat.
    PeerId gone = c->host.peer_id();
    c.reset();
    ASSERT_TRUE(eventually([&] {
        auto m = a.gs->mesh_peers(TOPIC);
        return std::find(m.begin(), m.end(), gone) == m.end();
    }));
    Node d;
    ASSERT_TRUE(d.gs->subscribe(TOPIC));
    d.connect(a);
    ASSERT_TRUE(eventually([&] { return a.in_mesh(d) && d.in_mesh(a); }));
    ASSERT_TRUE(b.gs->publish(TOPIC, text("two")));
    ASSERT_TRUE(eventually([&] { return d.count_data(text("two")) == 1 && a.count_data(text("two")) == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(d.count_data(text("two")), 1u);
}

TEST(P2pGossipsub, MeshIsTrimmedToItsBounds) {
    GossipsubConfig small;
    small.mesh_n = 2;
    small.mesh_n_low = 1;
    small.mesh_n_high = 3;
    small.mesh_outbound_min = 1;
    small.retain_scores = 1;
    Node hub(small);
    std::vector<std::unique_ptr<Node>> leaves;
    ASSERT_TRUE(hub.gs->subscribe(TOPIC));
    for (int i = 0; i < 6; ++i) {
        leaves.push_back(std::make_unique<Node>(small));
        ASSERT_TRUE(leaves.back()->gs->subscribe(TOPIC));
        hub.connect(*leaves.back());
    }
    // Every leaf grafts the hub, which takes them all (they are its outbound
    // peers) and trims its mesh back to D on the heartbeat once over D_hi; the
    // pruned leaves drop the hub from their own mesh.
    auto settled = [&] {
        auto n = hub.gs->mesh_peers(TOPIC).size();
        if (n < 2 || n > 3) return false;
        for (auto& l : leaves)
            if (l->in_mesh(hub) != hub.in_mesh(*l)) return false;
        return true;
    };
    EXPECT_TRUE(eventually(settled, 15s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(settled());
    // Every leaf still gets a message from the hub (mesh or gossip).
    ASSERT_TRUE(hub.gs->publish(TOPIC, text("to all")));
    for (auto& l : leaves)
        EXPECT_TRUE(eventually([&] { return l->count_data(text("to all")) == 1; }));
}

TEST(P2pGossipsub, ConfigurationAndScoring) {
    GossipsubConfig bad;
    bad.mesh_n_low = 7;
    Host h;
    auto refused = Gossipsub::create(h, bad);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("D_lo"), std::string::npos) << refused.error();

    struct Case {
        const char* name;
        std::function<void(GossipsubConfig&)> change;
        const char* reason;
    };
    const Case cases[] = {
        {"decay to zero", [](GossipsubConfig& c) { c.score_params.decay_to_zero = 2; }, "decay_to_zero"},
        {"positive colocation", [](GossipsubConfig& c) { c.score_params.ip_colocation_factor_weight = 1; }, "ip_colocation"},
        {"publish above gossip", [](GossipsubConfig& c) { c.score_thresholds.publish_threshold = -1; }, "publish threshold"},
        {"negative accept px", [](GossipsubConfig& c) { c.score_thresholds.accept_px_threshold = -1; }, "PX"},
    };
    for (const auto& tc : cases) {
        std::mutex lm;
        std::vector<std::string> lines;
        zevo::log::set_sink([&](zevo::log::Level level, std::string_view line) {
            if (level != zevo::log::Level::Warn) return;
            std::lock_guard lock(lm);
            lines.emplace_back(line);
        });
        GossipsubConfig cfg;
        tc.change(cfg);
        auto r = Gossipsub::create(h, cfg);
        zevo::log::set_sink(nullptr);
        ASSERT_TRUE(r) << tc.name;
        EXPECT_FALSE((*r)->scoring_enabled()) << tc.name;
        ASSERT_FALSE(lines.empty()) << tc.name;
        EXPECT_EQ(lines.back().rfind("Gossipsub peer scoring init failed: ", 0), 0u) << lines.back();
        EXPECT_NE(lines.back().find(tc.reason), std::string::npos) << lines.back();
    }

    auto ok = Gossipsub::create(h);
    ASSERT_TRUE(ok);
    EXPECT_TRUE((*ok)->scoring_enabled());
    PeerId someone = Keypair::generate().peer_id();
    EXPECT_EQ((*ok)->peer_score(someone), 0.0);
    (*ok)->set_app_score(someone, 2.5);
    EXPECT_DOUBLE_EQ((*ok)->peer_score(someone), 25.0);
}

namespace {

// A peer that opens its RPC stream and subscribes, and never reads what it is sent.
struct SilentPeer {
    SilentPeer() {
        host.handle(std::string(MESHSUB_V11), [this](std::shared_ptr<yamux::Stream> s, const PeerId&) {
            std::lock_guard lock(m);
            if (!closing) held.push_back(std::move(s));
        });
    }
    // The streams hold timers of the host's loop: they go on its thread, before the host.
    ~SilentPeer() {
        host.invoke([this] {
            std::lock_guard lock(m);
            closing = true;
            held.clear();
            out.reset();
        });
    }
    void open(Node& node) {
        Multiaddr to = node.addr;
        ASSERT_TRUE(host.run<zevo::Result<PeerId>>([&]() { return host.dial(to); }));
        PeerId target = node.host.peer_id();
        auto s = host.run<zevo::Result<std::shared_ptr<yamux::Stream>>>(
            [&]() { return host.new_stream(target, {std::string(MESHSUB_V11)}); });
        ASSERT_TRUE(s) << s.error();
        out = *s;
        pb::RPC rpc;
        auto* sub = rpc.add_subscriptions();
        sub->set_subscribe(true);
        sub->set_topic_id(TOPIC);
        std::string body = rpc.SerializeAsString();
        Bytes frame = varint_encode(body.size());
        append(frame, as_bytes(body));
        ASSERT_TRUE(host.run<Status>([&]() -> Task<Status> { co_return co_await out->write(frame); }));
    }
    std::mutex m;
    bool closing = false;
    std::vector<std::shared_ptr<yamux::Stream>> held;
    Host host;
    std::shared_ptr<yamux::Stream> out;
};

Bytes large(std::size_t n, std::uint8_t fill) { return Bytes(n, fill); }

}  // namespace

// Peers sending valid large messages faster than the listeners let go of
// them (the node's listener keeps every event): what is handed over, cached
// and remembered stays within its byte limits per peer and in all, the
// messages past them are dropped before their signature is checked, and once
// the listener lets go, gossip flows again.
TEST(P2pGossipsub, LargeMessagesAreHeldWithinByteLimits) {
    GossipsubConfig cfg;
    cfg.max_delivering_bytes_per_peer = 1u << 20;
    cfg.max_delivering_bytes = 2u << 20;
    cfg.max_cache_bytes_per_peer = 512u << 10;
    cfg.max_cache_bytes = 1u << 20;
    cfg.max_seen_bytes = 4096;
    Node a(cfg);
    ASSERT_TRUE(a.gs->subscribe(TOPIC));
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        peers.back()->open(a);
        ASSERT_TRUE(peers.back()->subscribe(TOPIC));
    }
    constexpr std::size_t kEach = 20, kSize = 200u << 10;
    for (std::size_t i = 0; i < kEach; ++i)
        for (std::size_t p = 0; p < peers.size(); ++p) {
            Keypair author = Keypair::generate();
            ASSERT_TRUE(peers[p]->publish(pubsub::make_signed(author, TOPIC, large(kSize, static_cast<std::uint8_t>(p)), i + 1)));
        }
    const std::size_t total = kEach * peers.size();
    ASSERT_TRUE(eventually([&] { return a.messages().size() + a.gs->memory_use().dropped_messages == total; }));
    const auto use = a.gs->memory_use();
    const std::size_t delivered = a.messages().size();
    EXPECT_LE(use.delivering_bytes, cfg.max_delivering_bytes);
    EXPECT_GE(delivered, 3u);                           // each peer got some through
    EXPECT_LE(delivered, cfg.max_delivering_bytes / kSize);
    EXPECT_EQ(use.signature_checks, delivered);         // none checked for the dropped ones
    EXPECT_LE(use.cache_bytes, cfg.max_cache_bytes);
    EXPECT_GT(use.uncached_messages, 0u);
    EXPECT_LE(use.seen_bytes, cfg.max_seen_bytes);
    for (std::size_t p = 0; p < peers.size(); ++p) {
        std::size_t from_peer = 0;
        for (const auto& m : a.messages()) from_peer += m.propagation_source == peers[p]->host.peer_id();
        EXPECT_LE(from_peer * kSize, cfg.max_delivering_bytes_per_peer) << p;
    }

    // All of it is reserved in the host's resource account too.
    EXPECT_GE(a.host.resources().system_usage().memory, use.delivering_bytes + use.cache_bytes);

    // The listener lets go: the bytes are released and a new message is delivered.
    {
        std::lock_guard lock(a.m);
        a.events.clear();
    }
    EXPECT_EQ(a.gs->memory_use().delivering_bytes, 0u);
    ASSERT_TRUE(peers[0]->publish(pubsub::make_signed(Keypair::generate(), TOPIC, text("after"), 1)));
    EXPECT_TRUE(eventually([&] { return a.count_data(text("after")) == 1; }));
}

// Peers that never read what they are sent: each outbound queue stops at its
// byte limit and all of them together at theirs; what does not fit is dropped
// and counted.
TEST(P2pGossipsub, OutboundQueuesAreBoundedPerPeerAndInAll) {
    GossipsubConfig cfg;
    cfg.max_queued_bytes = 512u << 10;
    cfg.max_total_queued_bytes = 768u << 10;
    cfg.heartbeat_interval = 100ms;
    Node a(cfg);
    ASSERT_TRUE(a.gs->subscribe(TOPIC));
    SilentPeer s1, s2;
    s1.open(a);
    s2.open(a);
    ASSERT_TRUE(eventually([&] { return a.gs->mesh_peers(TOPIC).size() == 2; }));
    RawPeer r;
    r.open(a);
    ASSERT_TRUE(r.subscribe(TOPIC));
    constexpr std::size_t kCount = 40, kSize = 100u << 10;
    for (std::size_t i = 0; i < kCount; ++i)
        ASSERT_TRUE(r.publish(pubsub::make_signed(Keypair::generate(), TOPIC, large(kSize, 1), i + 1)));
    ASSERT_TRUE(eventually([&] { return a.messages().size() == kCount; }));
    const auto use = a.gs->memory_use();
    EXPECT_LE(use.queued_bytes, cfg.max_total_queued_bytes + 3 * cfg.max_transmit_size);
    EXPECT_GT(use.dropped_rpcs, 0u);
    // Our own message still reaches the peer that reads.
    ASSERT_TRUE(a.gs->publish(TOPIC, text("own")).ok());
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(r.m);
        for (const auto& rpc : r.received)
            for (const auto& m : rpc.publish())
                if (m.data() == "own") return true;
        return false;
    }));
}

// Seen ids past their time are forgotten on the heartbeat, with no message
// arriving after them: what a burst left in the seen cache goes when it stops.
TEST(P2pGossipsub, SeenIdsExpireWithoutNewMessages) {
    GossipsubConfig cfg;
    cfg.seen_ttl = 1s;
    Node a(cfg);
    ASSERT_TRUE(a.gs->subscribe(TOPIC));
    RawPeer r;
    r.open(a);
    ASSERT_TRUE(r.subscribe(TOPIC));
    std::vector<pubsub::Message> sent;
    for (int i = 0; i < 20; ++i) {
        sent.push_back(pubsub::make_signed(Keypair::generate(), TOPIC, text("s" + std::to_string(i)), 1));
        ASSERT_TRUE(r.publish(sent.back()));
    }
    ASSERT_TRUE(eventually([&] { return a.messages().size() == 20; }));
    EXPECT_GT(a.gs->memory_use().seen_bytes, 0u);
    EXPECT_TRUE(eventually([&] { return a.gs->memory_use().seen_bytes == 0; }));
    // Forgotten, an id is new again.
    ASSERT_TRUE(r.publish(sent.front()));
    EXPECT_TRUE(eventually([&] { return a.count_data(sent.front().data) == 2; }));
}

// The node's rate is shared among the addresses sending: one address alone
// keeps its own burst and rate, many share the node's equally (each keeps a
// floor), an address quiet for the window stops counting, and an honest
// address among flooding ones still brings its few messages.
TEST(P2pGossipsub, SourceRatesShareTheNodesRateAmongActiveAddresses) {
    GossipsubConfig cfg;
    cfg.max_messages_per_source_burst = 100;
    cfg.max_messages_per_source_per_second = 50;
    cfg.max_messages_burst = 400;
    cfg.max_messages_per_second = 200;
    const auto t0 = SourceRates::Clock::now();
    auto taken = [](SourceRates& r, const std::string& src, int n, SourceRates::Clock::time_point at) {
        int ok = 0;
        for (int i = 0; i < n; ++i) ok += r.take(src, at) ? 1 : 0;
        return ok;
    };
    {
        SourceRates alone(cfg);
        EXPECT_EQ(taken(alone, "a", 1000, t0), 100);  // its own burst, not the node's
        EXPECT_EQ(taken(alone, "a", 1000, t0 + 1s), 50);  // its own rate
    }
    struct Case {
        int sources;
        double burst, rate;  // each source's share
    };
    for (const Case& c : {Case{4, 100, 50}, Case{8, 50, 25}, Case{40, 10, 5}, Case{100, 8, 2}, Case{1000, 8, 1}}) {
        SourceRates r(cfg);
        for (int s = 0; s < c.sources; ++s) r.take("s" + std::to_string(s), t0);
        EXPECT_EQ(r.active(t0 + 1s), static_cast<std::size_t>(c.sources)) << c.sources;
        EXPECT_DOUBLE_EQ(r.burst_share(t0 + 1s), c.burst) << c.sources;
        EXPECT_DOUBLE_EQ(r.rate_share(t0 + 1s), c.rate) << c.sources;
    }
    // 40 flooding addresses and one honest one: the honest one's few a second get through.
    SourceRates r(cfg);
    int honest = 0;
    for (int sec = 0; sec < 30; ++sec) {
        const auto now = t0 + std::chrono::seconds(sec);
        for (int s = 0; s < 40; ++s) taken(r, "flood" + std::to_string(s), 100, now);
        honest += taken(r, "honest", 2, now);
    }
    EXPECT_EQ(honest, 60);
    // The flood stops: after the window the honest address is alone again.
    const auto later = t0 + 30s + SourceRates::kActiveSourceWindow + 2s;
    EXPECT_EQ(r.active(later), 1u);
    EXPECT_GE(taken(r, "honest", 1000, later), 50);
}

// New messages from one source address are taken at a burst and then a
// steady rate, counted before any signature is checked; a peer reconnecting
// under a fresh peer id from the same address shares the budget. Messages
// past it are not marked as seen.
TEST(P2pGossipsub, NewMessagesFromOneAddressAreRateLimitedBeforeTheirSignatures) {
    GossipsubConfig cfg;
    cfg.max_messages_per_source_burst = 10;
    cfg.max_messages_per_source_per_second = 1;
    Node a(cfg);
    ASSERT_TRUE(a.gs->subscribe(TOPIC));
    std::vector<pubsub::Message> sent;
    {
        RawPeer r;
        r.open(a);
        ASSERT_TRUE(r.subscribe(TOPIC));
        for (int i = 0; i < 30; ++i) {
            sent.push_back(pubsub::make_signed(Keypair::generate(), TOPIC, text("m" + std::to_string(i)), 1));
            ASSERT_TRUE(r.publish(sent.back()));
        }
        ASSERT_TRUE(eventually([&] { return a.messages().size() + a.gs->memory_use().rate_limited_messages == 30; }));
    }
    const std::size_t first = a.messages().size();
    EXPECT_GE(first, 10u);
    EXPECT_LE(first, 12u);
    RawPeer again;  // a fresh peer id, the same address
    again.open(a);
    ASSERT_TRUE(again.subscribe(TOPIC));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(again.publish(pubsub::make_signed(Keypair::generate(), TOPIC, text("x"), 1)));
    ASSERT_TRUE(eventually([&] { return a.messages().size() + a.gs->memory_use().rate_limited_messages == 40; }));
    EXPECT_LE(a.messages().size() - first, 3u);
    EXPECT_EQ(a.gs->memory_use().signature_checks, a.messages().size());
    // A message dropped for the rate was not marked as seen: sent again later, it gets in.
    auto dropped = std::find_if(sent.begin(), sent.end(), [&](const auto& m) { return a.count_data(m.data) == 0; });
    ASSERT_NE(dropped, sent.end());
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(again.publish(*dropped));
    EXPECT_TRUE(eventually([&] { return a.count_data(dropped->data) == 1; }));
}
