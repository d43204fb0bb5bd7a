/*
 * Tests mDNS discovery at two levels: the DNS packet codec on bytes held in memory, and live nodes
 * that find each other by multicast. Codec tests build packets by hand from a header and a body,
 * or take them from the response builder, and pass them to dns::decode. The live test collects
 * events from the Mdns threads in a small recorder and waits on it. It is skipped where loopback
 * multicast does not work.
 */
#include "mdns_util.hpp"
#include "p2p/mdns.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <random>

using namespace zevo::p2p;
using namespace std::chrono_literals;

namespace {

// Writes the 12 byte DNS header: id 0, flags and four counts, high byte first, so a count of 1
// becomes 0, 1. The counts are not checked against the body, which lets tests claim more than they
// send. The first name after it starts at offset 12, the value the compression pointers below rely
// on.
Bytes header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ns, std::uint16_t ar) {
    Bytes b;
    for (std::uint16_t v : {std::uint16_t(0), flags, qd, an, ns, ar}) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    }
    return b;
}
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Collects mDNS events of one node and lets the test wait for them.
class Events {
public:
    // The listener holds a plain pointer to this object, so the recorder must outlive the Mdns it
    // is given to.
    Mdns::Listener listener() {
        return [this](const MdnsEvent& e) {
            std::lock_guard lock(m_);
            events_.push_back(e);
            cv_.notify_all();
        };
    }
    // T picks the event type, discovered or expired. The search covers everything recorded so far,
    // so an event that came before the call counts; on timeout the result is false.
    template <class T>
    bool wait_for(const PeerId& peer, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_)
                if (auto* x = std::get_if<T>(&e))
                    for (const auto& [p, a] : x->peers)
                        if (p == peer) return true;
            return false;
        });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<MdnsEvent> events_;
};

}  // namespace

TEST(P2pMdnsCodec, ResponseRoundTripsWithDnsaddrRecords) {
    auto key = Keypair::generate();
    std::vector<Multiaddr> addrs = {Multiaddr::tcp("192.168.1.20", 4001), Multiaddr::tcp("127.0.0.1", 4001),
                                    Multiaddr::parse("/ip6/::1/tcp/4001").value()};
    // Three addresses go in, and the IPv6 one is left out, which is why two TXT records are
    // expected below.
    auto packets = mdns_response_packets("abcdefghijabcdefghijabcdefghij12", key.peer_id(), addrs, 360);
    ASSERT_EQ(packets.size(), 1u);
    auto m = dns::decode(packets[0]);
    ASSERT_TRUE(m) << m.error();
    EXPECT_TRUE(m->is_response());
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(m->answers[0].type, dns::TYPE_PTR);
    EXPECT_EQ(m->answers[0].name, "_p2p._udp.local");
    EXPECT_EQ(m->answers[0].ptr, "abcdefghijabcdefghijabcdefghij12._p2p._udp.local");
    ASSERT_EQ(m->additionals.size(), 2u);  // IPv4 addresses only
    EXPECT_EQ(m->additionals[0].ttl, 360u);
    ASSERT_EQ(m->additionals[0].txt.size(), 1u);
    EXPECT_EQ(m->additionals[0].txt[0], "dnsaddr=/ip4/192.168.1.20/tcp/4001/p2p/" + key.peer_id().to_string());

    // Many addresses are split over several self-contained packets.
    std::vector<Multiaddr> many;
    for (int i = 0; i < 40; ++i) many.push_back(Multiaddr::tcp("10.0.0." + std::to_string(i), 4001));
    auto split = mdns_response_packets("peername", key.peer_id(), many, 360);
    EXPECT_GT(split.size(), 1u);
    std::size_t txt = 0;
    for (const auto& p : split) {
        // 1500 bytes is the usual Ethernet payload limit.
        EXPECT_LE(p.size(), 1500u);
        auto d = dns::decode(p);
        ASSERT_TRUE(d);
        // Each packet repeats the PTR answer, so a receiver can use it without the others.
        EXPECT_EQ(d->answers.size(), 1u);
        txt += d->additionals.size();
    }
    // The sum over all packets equals the input: no address was lost or sent twice in the split.
    EXPECT_EQ(txt, 40u);

    auto q = dns::decode(mdns_query_packet());
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->is_response());
    ASSERT_EQ(q->questions.size(), 1u);
    EXPECT_EQ(q->questions[0].name, "_p2p._udp.local");
    EXPECT_EQ(q->questions[0].type, dns::TYPE_PTR);
}

TEST(P2pMdnsCodec, CompressedNamesResolve) {
    // Question "a.local", then an answer whose name points at offset 12 and
    // whose PTR data is the label "x" followed by a pointer to that name.
    Bytes p = header(dns::FLAG_RESPONSE, 1, 1, 0, 0);
    // The name takes 9 bytes, from offset 12 to 20: length 1, "a", length 5, "local", and the
    // ending zero. Type 12 (PTR) and class 1 follow.
    p = cat(p, {1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1});
    // 0xC0, 12 is a pointer to offset 12. The data length 4 covers 1, "x" and the two pointer
    // bytes, not the expanded name.
    p = cat(p, {0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 60, 0, 4, 1, 'x', 0xC0, 12});
    auto m = dns::decode(p);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->answers[0].name, "a.local");
    EXPECT_EQ(m->answers[0].ptr, "x.a.local");
}

TEST(P2pMdnsCodec, MalformedPacketsAreRefused) {
    // Five labels of 63 bytes with their length bytes make 320. Each label is within its own
    // limit, so only the total is too long.
    Bytes long_name = header(0, 1, 0, 0, 0);
    for (int i = 0; i < 5; ++i) {
        long_name.push_back(63);
        for (int j = 0; j < 63; ++j) long_name.push_back('a');
    }
    long_name = cat(long_name, {0, 0, 12, 0, 1});

    struct Case {
        const char* what;
        Bytes packet;
    };
    // Offsets count from the packet start, so the body begins at 12. In "pointer loop through a
    // label" the first question fills 12 to 18, the second name starts at 19, and its pointer
    // leads back to 19. "TXT string past its record" has data length 3 but a string length of 9;
    // the spare bytes after it must not be borrowed. "PTR name past its record" has length 2,
    // enough for 1 and "a" but not for the ending zero.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"short header", {0, 0, 0x84, 0}},
        {"huge question count", header(0, 0xffff, 0, 0, 0)},
        {"huge record counts", cat(header(dns::FLAG_RESPONSE, 0, 0xffff, 0xffff, 0xffff), Bytes(64, 0))},
        {"truncated question", cat(header(0, 1, 0, 0, 0), {4, '_', 'p', '2', 'p', 0, 0})},
        {"label past the end", cat(header(0, 1, 0, 0, 0), {60, 'a', 'b', 0, 0, 12, 0, 1})},
        {"pointer to itself", cat(header(0, 1, 0, 0, 0), {0xC0, 12, 0, 12, 0, 1})},
        {"pointer forwards", cat(header(0, 1, 0, 0, 0), {0xC0, 14, 1, 'a', 0, 0, 12, 0, 1})},
        {"pointer loop through a label", cat(header(0, 2, 0, 0, 0), {1, 'a', 0, 0, 1, 0, 1, 1, 'b', 0xC0, 19, 0, 1, 0, 1})},
        {"pointer back into its own name", cat(header(0, 1, 0, 0, 0), {1, 'a', 0xC0, 12, 0, 1, 0, 1})},
        {"truncated pointer", cat(header(0, 1, 0, 0, 0), {1, 'a', 1, 'b', 0xC0})},
        {"reserved label type", cat(header(0, 1, 0, 0, 0), {0x40, 'a', 0, 0, 1, 0, 1})},
        {"name over 255 bytes", long_name},
        {"record data past the end",
         cat(header(dns::FLAG_RESPONSE, 0, 1, 0, 0), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0xff, 0xff, 3, 'a', 'b', 'c'})},
        {"TXT string past its record",
         cat(header(dns::FLAG_RESPONSE, 0, 1, 0, 0), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 9, 'a', 'b', 0, 0})},
        {"PTR name past its record",
         cat(header(dns::FLAG_RESPONSE, 0, 1, 0, 0), {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 1, 'a', 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        auto m = dns::decode(c.packet);
        EXPECT_FALSE(m) << c.what;
    }

    // Mutations of a valid answer: decoding never crashes or hangs.
    auto valid = mdns_response_packets("abcdefghijabcdefghijabcdefghij12", Keypair::generate().peer_id(),
                                       {Multiaddr::tcp("10.0.0.1", 4001), Multiaddr::tcp("10.0.0.2", 4001)}, 360)[0];
    // The fixed seed gives the same random draws on each run, though the key in the packet
    // differs.
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        Bytes b = valid;
        // Overwrites one to four bytes; about a quarter of the packets are then also cut to a
        // shorter length, possibly zero. Some results may still decode, so the outcome is ignored.
        for (int k = 0, n = 1 + rng() % 4; k < n; ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        if (rng() % 4 == 0) b.resize(rng() % b.size());
        (void)dns::decode(b);
    }
}

TEST(P2pMdns, SocketFailuresAreErrors) {
    Host host;
    MdnsConfig not_group;
    not_group.group = "10.1.2.3";
    auto a = Mdns::create(host, not_group, {});
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().find("multicast group"), std::string::npos) << a.error();

    MdnsConfig foreign_interface;
    // Port 0 lets the system choose, so a port already in use cannot be the cause of the failure.
    foreign_interface.port = 0;
    foreign_interface.interface = "203.0.113.77";  // not an address of this machine
    auto b = Mdns::create(host, foreign_interface, {});
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().find("cannot create the multicast socket"), std::string::npos) << b.error();
}

TEST(P2pMdns, TwoNodesDiscoverEachOtherAndEntriesExpire) {
    std::unique_ptr<test_support::PrivateNetwork> ns;  // outlives the hosts below
    auto net = test_support::test_multicast(ns);
    if (!net) GTEST_SKIP() << "no working loopback multicast: " << net.error();

    Host a, b;
    // Both hosts listen before their Mdns is created, so there is an address to announce.
    auto a_addr = test_support::loopback_listen(a);
    test_support::loopback_listen(b);
    // Declared before the Mdns objects and so destroyed after them, as their listeners point here.
    Events a_events, b_events;

    // Both configurations copy the same network settings, so the nodes share one group and port;
    // only a's lifetime differs.
    MdnsConfig ca = *net;
    ca.ttl = 2s;  // b forgets a soon after a stops answering
    MdnsConfig cb = *net;
    auto ma = Mdns::create(a, ca, a_events.listener());
    ASSERT_TRUE(ma) << ma.error();
    auto mb = Mdns::create(b, cb, b_events.listener());
    ASSERT_TRUE(mb) << mb.error();

    ASSERT_TRUE(b_events.wait_for<MdnsDiscovered>(a.peer_id()));
    ASSERT_TRUE(a_events.wait_for<MdnsDiscovered>(b.peer_id()));
    auto seen = (*mb)->discovered();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, a.peer_id());
    // The discovered address has the peer id split off, so the suffix is removed before comparing.
    EXPECT_EQ(seen[0].second, a_addr.without_peer_id());
    for (const auto& [peer, addr] : seen) EXPECT_NE(peer, b.peer_id());  // own records are ignored

    // a's records carry a 2 s lifetime and nobody asks again within it.
    ma->reset();
    EXPECT_TRUE(b_events.wait_for<MdnsExpired>(a.peer_id(), 8s));
    EXPECT_TRUE((*mb)->discovered().empty());
}
