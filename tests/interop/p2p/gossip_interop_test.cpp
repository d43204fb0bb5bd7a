// Our gossipsub router against js-libp2p's (gossip_peer.mjs).
#include "support/strict.hpp"
#include "../../p2p/gossip_util.hpp"
#include "base/hex.hpp"
#include "js_peer.hpp"

#include <gtest/gtest.h>

using namespace zevo::p2p;
using namespace zevo::p2p::test_support;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string hex_of(std::string_view s) { return zevo::base::hex_encode(s); }

// A constructor cannot use gtest's fatal checks, so a peer that does not start leaves the id
// empty. Each test therefore checks js.id.empty() before it relies on the peer.
struct Js {
    Js() : peer("gossip_peer.mjs") {
        auto ready = peer.wait_event("ready", "", 30s);
        if (!ready) return;
        id = PeerId::parse((*ready)["peer"].get<std::string>()).value();
        addr = Multiaddr::parse((*ready)["addrs"][0].get<std::string>()).value();
    }
    // Records a failure with the full answer and also returns the outcome, so that a caller can
    // wrap it in ASSERT_TRUE and stop the test there.
    bool ok(const json& cmd) {
        auto r = peer.request(cmd);
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        return r.value("ok", false);
    }
    // True once the js router counts this node among the topic's subscribers. An answer without a
    // peer list reads as an empty array and gives false, so this can be polled with eventually.
    bool sees(const Node& n, const std::string& topic = TOPIC) {
        auto r = peer.request({{"cmd", "subscribers"}, {"topic", topic}});
        for (const auto& p : r.value("peers", json::array()))
            if (p == n.host.peer_id().to_string()) return true;
        return false;
    }
    // Asks for the mesh, not the subscribers. A node can be known as a subscriber for some time
    // before it is grafted, so this may turn true later than sees.
    bool meshes(const Node& n) {
        auto r = peer.request({{"cmd", "mesh"}, {"topic", TOPIC}});
        for (const auto& p : r.value("peers", json::array()))
            if (p == n.host.peer_id().to_string()) return true;
        return false;
    }
    // Messages received with this payload.
    std::vector<json> got(std::string_view data) {
        // The predicate sees every line, maybe more than once: keyed by line.
        std::map<const json*, json> found;
        std::string h = hex_of(data);
        // wait_for serves as a plain scan here: the predicate never accepts a line and the timeout
        // is zero, so the lines kept so far are visited and nothing is waited for. The address
        // works as a key because the peer appends to a deque and removes nothing, which keeps
        // elements in place. Two separate lines with the same payload count as two, and a line
        // visited twice counts once. The result follows address order, which need not be arrival
        // order.
        peer.wait_for([&](const json& j) {
            if (j.value("event", "") == "message" && j.value("data", "") == h) found[&j] = j;
            return false;
        }, 0ms);
        std::vector<json> out;
        for (auto& [_, j] : found) out.push_back(j);
        return out;
    }
    JsPeer peer;
    PeerId id;
    Multiaddr addr;
};

// Belongs before the first Js in a test, whose constructor would otherwise try to start the script
// without its modules.
#define REQUIRE_JS()                                                       \
    if (!JsPeer::available()) ZEVO_SKIP_MISSING() << "node_modules missing: run scripts/install-deps.sh"

}  // namespace

TEST(P2pGossipInterop, SignedMessagesBothWays) {
    REQUIRE_JS();
    Node ours;
    Js js;
    ASSERT_FALSE(js.id.empty());
    ASSERT_TRUE(ours.gs->subscribe(TOPIC));
    ASSERT_TRUE(js.ok({{"cmd", "subscribe"}, {"topic", TOPIC}}));
    ASSERT_TRUE(js.ok({{"cmd", "dial"}, {"addr", ours.addr.to_string()}}));
    // Each side must have learnt of the other's subscription before anything is published, or the
    // publisher could find no peer to send to.
    ASSERT_TRUE(eventually([&] { return js.sees(ours) && ours.gs->topic_peers(TOPIC).size() == 1; }, 20s));

    auto id = ours.gs->publish(TOPIC, text("from ours"));
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(eventually([&] { return js.got("from ours").size() == 1; }, 20s));
    auto m = js.got("from ours").front();
    EXPECT_EQ(m["type"], "signed");
    EXPECT_EQ(m["from"], ours.host.peer_id().to_string());
    // With a single hop the author and the peer that forwarded the message are the same node, so
    // both fields hold our id.
    EXPECT_EQ(m["propagationSource"], ours.host.peer_id().to_string());

    ASSERT_TRUE(js.ok({{"cmd", "publish"}, {"topic", TOPIC}, {"data", hex_of("from js")}}));
    ASSERT_TRUE(eventually([&] { return ours.count_data(text("from js")) == 1; }, 20s));
    auto back = ours.messages().front();
    EXPECT_EQ(back.source, js.id);
    EXPECT_EQ(back.propagation_source, js.id);
    // The expected message id is the author's peer id bytes followed by the sequence number. The
    // payload plays no part in it, so equal payloads with different sequence numbers remain
    // distinct messages.
    Bytes want_id = js.id.bytes();
    append(want_id, back.seqno);
    EXPECT_EQ(back.id, want_id);
    // Both meshes form on the heartbeats.
    EXPECT_TRUE(eventually([&] { return js.meshes(ours); }));
    EXPECT_TRUE(eventually([&] {
        auto mp = ours.gs->mesh_peers(TOPIC);
        return mp.size() == 1 && mp[0] == js.id;
    }));
}

TEST(P2pGossipInterop, UnsignedMessagesRefusedByBoth) {
    REQUIRE_JS();
    Node ours;
    // Two js peers keep the roles apart: sender delivers the unsigned message and takes the score
    // penalty, while js keeps its standing and delivers the signed one.
    Js js, sender;
    ASSERT_FALSE(js.id.empty());
    ASSERT_FALSE(sender.id.empty());
    ASSERT_TRUE(ours.gs->subscribe(TOPIC));
    ASSERT_TRUE(js.ok({{"cmd", "subscribe"}, {"topic", TOPIC}}));
    ASSERT_TRUE(js.ok({{"cmd", "dial"}, {"addr", ours.addr.to_string()}}));
    ASSERT_TRUE(eventually([&] { return js.sees(ours) && ours.gs->topic_peers(TOPIC).size() == 1; }, 20s));

    // js -> ours: an unsigned message on a hand-written RPC stream is dropped
    // and costs its sender; a signed message afterwards gets through.
    ASSERT_TRUE(sender.ok({{"cmd", "dial"}, {"addr", ours.addr.to_string()}}));
    ASSERT_TRUE(sender.ok({{"cmd", "raw_unsigned"}, {"peer", ours.host.peer_id().to_string()},
                           {"topic", TOPIC}, {"data", hex_of("unsigned from js")}}));
    // The negative score shows that the unsigned message has arrived and been judged. Without this
    // wait the zero count further down could pass just because the message was still on its way.
    ASSERT_TRUE(eventually([&] { return ours.gs->peer_score(sender.id) < 0; }, 20s));
    ASSERT_TRUE(js.ok({{"cmd", "publish"}, {"topic", TOPIC}, {"data", hex_of("signed from js")}}));
    ASSERT_TRUE(eventually([&] { return ours.count_data(text("signed from js")) == 1; }, 20s));
    EXPECT_EQ(ours.count_data(text("unsigned from js")), 0u);

    // ours -> js: the same over our own hand-driven stream.
    RawPeer raw;
    Multiaddr to = js.addr;
    ASSERT_TRUE(raw.host.run<zevo::Result<PeerId>>([&]() { return raw.host.dial(to); }));
    PeerId target = js.id;
    auto s = raw.host.run<zevo::Result<std::shared_ptr<yamux::Stream>>>(
        [&]() { return raw.host.new_stream(target, {std::string(MESHSUB_V11)}); });
    ASSERT_TRUE(s) << s.error();
    raw.out = *s;
    ASSERT_TRUE(raw.subscribe(TOPIC));
    // The message is built and signed correctly and then loses its signature, so that is its only
    // flaw. The sequence numbers 1 and 2 differ, so the signed message cannot be taken for a
    // repeat of the first.
    auto unsigned_msg = pubsub::make_signed(raw.host.keypair(), TOPIC, text("unsigned from ours"), 1);
    unsigned_msg.signature.clear();
    ASSERT_TRUE(raw.publish(unsigned_msg));
    ASSERT_TRUE(raw.publish(pubsub::make_signed(raw.host.keypair(), TOPIC, text("signed from ours"), 2)));
    // Both messages went out on one ordered stream, the unsigned one first. Once the signed one
    // has arrived, the other has already been read, which gives the emptiness check below its
    // meaning.
    ASSERT_TRUE(eventually([&] { return js.got("signed from ours").size() == 1; }, 20s));
    EXPECT_TRUE(js.got("unsigned from ours").empty());
}

TEST(P2pGossipInterop, ThreeNodeMeshDeliversEachMessageOnce) {
    REQUIRE_JS();
    Node a, b;
    Js js;
    ASSERT_FALSE(js.id.empty());
    ASSERT_TRUE(js.ok({{"cmd", "quiet"}, {"on", true}}));
    for (Node* n : {&a, &b}) ASSERT_TRUE(n->gs->subscribe(TOPIC));
    ASSERT_TRUE(js.ok({{"cmd", "subscribe"}, {"topic", TOPIC}}));
    a.connect(b);
    ASSERT_TRUE(js.ok({{"cmd", "dial"}, {"addr", a.addr.to_string()}}));
    ASSERT_TRUE(js.ok({{"cmd", "dial"}, {"addr", b.addr.to_string()}}));
    // Waits for the full triangle, in which each node has the other two in its mesh. A message can
    // then reach a node directly and again through the third one, so the checks below depend on
    // duplicates being suppressed.
    ASSERT_TRUE(eventually([&] {
        auto am = a.gs->mesh_peers(TOPIC), bm = b.gs->mesh_peers(TOPIC);
        return am.size() == 2 && bm.size() == 2 && js.meshes(a) && js.meshes(b);
    }, 30s));

    constexpr int PER_NODE = 5;
    for (int i = 0; i < PER_NODE; ++i) {
        ASSERT_TRUE(a.gs->publish(TOPIC, text("a" + std::to_string(i))));
        ASSERT_TRUE(b.gs->publish(TOPIC, text("b" + std::to_string(i))));
        ASSERT_TRUE(js.ok({{"cmd", "publish"}, {"topic", TOPIC}, {"data", hex_of("j" + std::to_string(i))}}));
    }
    // A failed answer counts as -1, which can satisfy neither the wait nor the final comparison.
    auto js_count = [&] { return js.peer.request({{"cmd", "count"}, {"topic", TOPIC}}).value("count", -1); };
    // Each node expects 10 messages, five from each of the other two; its own are not counted. The
    // wait uses >= so that an extra delivery does not turn into a timeout but shows up in the
    // exact checks that follow.
    ASSERT_TRUE(eventually([&] {
        return a.messages().size() >= 2 * PER_NODE && b.messages().size() >= 2 * PER_NODE && js_count() >= 2 * PER_NODE;
    }, 30s));
    // Gossip keeps flowing for a few heartbeats: nothing may arrive twice.
    std::this_thread::sleep_for(2500ms);
    // Counting each payload catches what a total would hide: one message lost and another
    // delivered twice would still add up to 10.
    for (int i = 0; i < PER_NODE; ++i) {
        std::string n = std::to_string(i);
        EXPECT_EQ(a.count_data(text("b" + n)), 1u);
        EXPECT_EQ(a.count_data(text("j" + n)), 1u);
        EXPECT_EQ(b.count_data(text("a" + n)), 1u);
        EXPECT_EQ(b.count_data(text("j" + n)), 1u);
    }
    EXPECT_EQ(a.messages().size(), 2u * PER_NODE);
    EXPECT_EQ(b.messages().size(), 2u * PER_NODE);
    auto d = js.peer.request({{"cmd", "duplicates"}});
    EXPECT_EQ(d.value("duplicates", -1), 0);
    EXPECT_EQ(d.value("distinct", -1), 2 * PER_NODE);
    EXPECT_EQ(js_count(), 2 * PER_NODE);
}
