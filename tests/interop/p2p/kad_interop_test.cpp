// Our Kademlia DHT against js-libp2p's (server mode): provider records
// announced on either side are found from the other, FIND_NODE both ways.
#include "support/strict.hpp"
#include "../../p2p/host_util.hpp"
#include "../../p2p/kad_util.hpp"
#include "base/hex.hpp"
#include "js_peer.hpp"

#include <gtest/gtest.h>

using namespace zevo::p2p;
using namespace std::chrono_literals;
using test_support::JsPeer;
using test_support::KadLog;
using test_support::on_host;
using OurNode = test_support::KadNode;

namespace {

// The js DHT takes provider keys as content identifiers: use a SHA-256 multihash.
Bytes multihash_key(const std::string& text) { return multihash_encode(MULTIHASH_SHA2_256, sha256(as_bytes(text))); }

// A null list, as a missing field reads, iterates as empty and gives false.
bool has(const nlohmann::json& list, const std::string& item) {
    for (const auto& x : list)
        if (x == item) return true;
    return false;
}

// Holds only the js peer. The tests create their own nodes and link them by joining through it, so
// what the nodes know of each other comes by way of that peer.
class KadInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!JsPeer::available()) ZEVO_SKIP_MISSING() << "js-libp2p not installed (scripts/install-deps.sh)";
        js = std::make_unique<JsPeer>("kad_peer.mjs");
        auto ready = js->wait_event("ready");
        ASSERT_TRUE(ready) << "js peer did not start";
        js_id = PeerId::parse((*ready)["peer"].get<std::string>()).value();
        js_addr = Multiaddr::parse((*ready)["addrs"][0].get<std::string>()).value();
    }
    void TearDown() override {
        // TearDown runs even when SetUp skipped, and then there is no peer to stop. The shorter
        // limit keeps a silent peer from holding up the run for the default minute.
        if (js) js->request({{"cmd", "stop"}}, 10s);
    }
    // Puts the js peer into `n`'s table and runs a bootstrap through it.
    void join(OurNode& n) {
        ASSERT_TRUE(on_host(n.host, [&] { return n.kad.add_address(js_id, js_addr); }));
        // bootstrap only hands back a query id; the outcome arrives later in the node's log, where
        // it is looked up by that id.
        auto boot = on_host(n.host, [&] { return n.kad.bootstrap(); });
        ASSERT_TRUE(boot) << boot.error();
        auto done = n.log.finished(*boot);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->error, "");
        EXPECT_TRUE(std::find(done->closest.begin(), done->closest.end(), js_id) != done->closest.end());
    }
    // Waits until the js table holds `count` peers.
    nlohmann::json js_table(int count) {
        // The count and the time limit are handled by the peer. The answer may still hold fewer
        // peers than asked for, so callers check its contents.
        return js->request({{"cmd", "routing_table"}, {"count", count}, {"timeout_ms", 15000}})["peers"];
    }

    std::unique_ptr<JsPeer> js;
    PeerId js_id;
    Multiaddr js_addr;
};

}  // namespace

TEST_F(KadInterop, ProvidersAnnouncedOnEitherSideAreFound) {
    OurNode a;
    join(a);
    // Our node has to be in the js table before the js peer announces anything, since it picks the
    // receivers of its record from the peers it knows.
    ASSERT_TRUE(has(js_table(1), a.host.peer_id().to_string())) << "js did not add our node to its table";

    // js announces; our node finds it.
    Bytes js_key = multihash_key("zevo-shard/deepseek-v4/7");
    auto provided = js->request({{"cmd", "provide"}, {"key", zevo::base::hex_encode(js_key)}});
    ASSERT_TRUE(provided["ok"].get<bool>()) << provided.dump();
    EXPECT_TRUE(has(provided["to"], a.host.peer_id().to_string())) << provided.dump();
    // Reads our own store first, which shows that the js announcement was accepted here. The query
    // that follows checks the same record through the lookup path.
    auto stored = on_host(a.host, [&] { return a.kad.local_providers(js_key); });
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].peer, js_id);
    EXPECT_FALSE(stored[0].addresses.empty());

    auto q = on_host(a.host, [&] { return a.kad.get_providers(js_key); });
    auto fq = a.log.finished(q);
    ASSERT_TRUE(fq);
    EXPECT_EQ(fq->error, "");
    EXPECT_TRUE(std::any_of(fq->providers.begin(), fq->providers.end(),
                            [&](const KadProvider& p) { return p.peer == js_id; }));

    // Our node announces; js finds it with our address.
    Bytes our_key = multihash_key("zevo-shard/deepseek-v4/8");
    auto prov = on_host(a.host, [&] { return a.kad.start_providing(our_key); });
    ASSERT_TRUE(prov) << prov.error();
    // The announcement is complete only when its query finishes. Asking the js peer earlier could
    // miss the record; its presence in closest shows that it was among the peers found for this
    // key.
    auto fp = a.log.finished(*prov);
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->error, "");
    EXPECT_TRUE(std::find(fp->closest.begin(), fp->closest.end(), js_id) != fp->closest.end());
    auto found = js->request({{"cmd", "find_providers"}, {"key", zevo::base::hex_encode(our_key)}, {"stop_at_first", true}});
    ASSERT_TRUE(found["ok"].get<bool>()) << found.dump();
    bool seen = false;
    for (const auto& p : found["providers"])
        if (p["peer"] == a.host.peer_id().to_string()) {
            seen = true;
            // The peer id travels in its own field, so the address is compared without its id
            // suffix.
            EXPECT_TRUE(has(p["addrs"], a.addr.without_peer_id().to_string())) << found.dump();
        }
    EXPECT_TRUE(seen) << found.dump();
}

TEST_F(KadInterop, FindNodeAnsweredBothWays) {
    OurNode a, b;
    // The order matters: b must be in the js table before a joins, or the js peer would have
    // nobody to tell a about.
    join(b);
    ASSERT_TRUE(has(js_table(1), b.host.peer_id().to_string()));
    // a's bootstrap learns b from the js peer's FIND_NODE answer.
    join(a);
    // The test never gives a the address of b, so finding b in this table means that it was learnt
    // through the js peer.
    EXPECT_TRUE(on_host(a.host, [&] {
        auto peers = a.kad.routing_table_peers();
        return std::find(peers.begin(), peers.end(), b.host.peer_id()) != peers.end();
    }));
    auto fn = on_host(a.host, [&] { return a.kad.find_node(b.host.peer_id()); });
    auto ff = a.log.finished(fn);
    ASSERT_TRUE(ff);
    EXPECT_TRUE(std::find(ff->closest.begin(), ff->closest.end(), b.host.peer_id()) != ff->closest.end());

    // js asks our nodes: both answer and end up among its closest peers.
    ASSERT_EQ(js_table(2).size(), 2u);
    // The table check above ensures that the js peer knows both nodes before it starts this
    // lookup. The target b is expected in the result as well, not just the nodes near it.
    auto closest = js->request({{"cmd", "closest"}, {"peer", b.host.peer_id().to_string()}});
    ASSERT_TRUE(closest["ok"].get<bool>()) << closest.dump();
    EXPECT_TRUE(has(closest["peers"], a.host.peer_id().to_string())) << closest.dump();
    EXPECT_TRUE(has(closest["peers"], b.host.peer_id().to_string())) << closest.dump();
}
