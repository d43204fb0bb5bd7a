#include "p2p/resource_manager.hpp"
#include "p2p/yamux.hpp"

#include <gtest/gtest.h>

using namespace zevo::p2p;

namespace {

constexpr std::size_t BIG = std::size_t(1) << 40;

// Limits that nothing reaches, except `figure` for one scope and resource.
ResourceLimits only(ScopeKind kind, Resource r, std::size_t figure) {
    ResourceLimits l;
    for (auto k : ALL_SCOPE_KINDS)
        for (auto res : ALL_RESOURCES) l.of(k).at(res) = BIG;
    l.of(kind).at(r) = figure;
    return l;
}

PeerId peer_n(int n) {
    static std::vector<PeerId> peers;
    while (static_cast<int>(peers.size()) <= n) peers.push_back(Keypair::generate().peer_id());
    return peers[static_cast<std::size_t>(n)];
}

// Takes one more unit of `r` under the scope of `kind`, holding it in `held`;
// the grant. Everything taken for one case shares a source, a peer and a protocol
// where the scope under test is one of those.
struct Filler {
    ResourceManager& rm;
    ScopeKind kind;
    std::vector<std::shared_ptr<ConnectionScope>> conns;
    std::vector<std::shared_ptr<StreamScope>> streams;
    std::vector<MemoryReservation> memory;
    int n = 0;

    std::string source() { return kind == ScopeKind::Source ? "ip4/10.0.0.1" : "ip4/10.0.1." + std::to_string(n); }
    PeerId peer() { return kind == ScopeKind::Peer ? peer_n(0) : peer_n(n + 1); }

    std::shared_ptr<ConnectionScope> connection(Direction dir) {
        auto c = rm.open_connection(dir, "ip4/10.0.0.1");
        EXPECT_TRUE(c);
        EXPECT_TRUE(c->established(peer_n(0)));
        conns.push_back(c);
        return c;
    }
    std::shared_ptr<StreamScope> stream(Direction dir) {
        auto base = conns.empty() ? connection(Direction::Inbound) : conns.front();
        auto s = base->open_stream(dir);
        EXPECT_TRUE(s);
        EXPECT_TRUE(s->set_protocol("/test/1"));
        streams.push_back(s);
        return s;
    }

    Grant take(Resource r) {
        ++n;
        Grant g;
        switch (r) {
            case Resource::PendingIn: {
                auto c = rm.open_connection(Direction::Inbound, source(), &g);
                if (c) conns.push_back(c);
                return c ? Grant{} : g;
            }
            case Resource::ConnsIn:
            case Resource::ConnsOut: {
                auto dir = r == Resource::ConnsIn ? Direction::Inbound : Direction::Outbound;
                auto c = rm.open_connection(dir, source());
                g = c->established(peer());
                if (g) conns.push_back(c);
                return g;
            }
            case Resource::StreamsIn:
            case Resource::StreamsOut: {
                auto dir = r == Resource::StreamsIn ? Direction::Inbound : Direction::Outbound;
                if (conns.empty()) connection(Direction::Inbound);
                auto s = conns.front()->open_stream(dir, &g);
                if (!s) return g;
                g = s->set_protocol("/test/1");
                if (g) streams.push_back(s);
                return g;
            }
            case Resource::Memory: {
                // Memory of a stream, which passes every scope.
                if (streams.empty()) stream(Direction::Inbound);
                MemoryReservation m(streams.front());
                g = m.grow(1000);
                if (g) memory.push_back(std::move(m));
                return g;
            }
        }
        return g;
    }
};

}  // namespace

// Every limit of every scope: what it allows is granted, one more is refused
// by that scope (nothing else changes), and closing gives it all back.
TEST(ResourceManager, EveryScopeLimitRefusesPastItsFigureAndReleasesOnClose) {
    for (auto kind : ALL_SCOPE_KINDS) {
        for (auto r : ALL_RESOURCES) {
            if (!scope_counts(kind, r)) continue;
            const std::string name = std::string(scope_name(kind)) + " " + std::string(resource_name(r));
            const std::size_t figure = r == Resource::Memory ? 5000 : 3;
            const std::size_t units = r == Resource::Memory ? 5 : 3;  // memory goes in steps of 1000
            ResourceManager rm(only(kind, r, figure));
            {
                Filler f{rm, kind};
                for (std::size_t i = 0; i < units; ++i) ASSERT_TRUE(f.take(r)) << name << ": unit " << i;
                auto before = rm.system_usage();
                auto refused = f.take(r);
                ASSERT_FALSE(refused) << name;
                EXPECT_EQ(refused.scope, kind) << name << ": " << refused.message();
                EXPECT_EQ(refused.resource, r) << name;
                EXPECT_EQ(refused.limit, figure) << name;
                EXPECT_EQ(rm.system_usage(), before) << name << ": a refusal holds nothing";
                // Letting one go makes room for one.
                if (r == Resource::Memory) f.memory.pop_back();
                else if (r == Resource::StreamsIn || r == Resource::StreamsOut) f.streams.pop_back();
                else f.conns.pop_back();
                EXPECT_TRUE(f.take(r)) << name << ": released unit not reusable";
            }
            EXPECT_EQ(rm.system_usage(), ScopeUsage{}) << name << ": not all given back";
            EXPECT_EQ(rm.tracked_sources() + rm.tracked_peers() + rm.tracked_protocols(), 0u) << name;
        }
    }
}

TEST(ResourceManager, ReservationsGrowShrinkAndFollowTheirConnectionState) {
    ResourceLimits l;
    l.connection.memory = 10'000;
    ResourceManager rm(l);
    auto c = rm.open_connection(Direction::Inbound, "ip4/10.0.0.9");
    EXPECT_EQ(rm.system_usage().pending_in, 1u);
    ASSERT_TRUE(c->established(peer_n(0)));
    EXPECT_EQ(rm.system_usage().pending_in, 0u);
    EXPECT_EQ(rm.peer_usage(peer_n(0)).conns_in, 1u);
    auto s = c->open_stream(Direction::Outbound);
    ASSERT_TRUE(s);
    {
        MemoryReservation m(s);
        EXPECT_TRUE(m.resize(8000));
        EXPECT_FALSE(m.grow(2001)) << "the connection's 10,000 bytes";
        EXPECT_EQ(m.size(), 8000u);
        m.shrink(5000);
        EXPECT_TRUE(m.grow(7000));
        EXPECT_EQ(rm.source_usage("ip4/10.0.0.9").memory, 10'000u);
        MemoryReservation moved = std::move(m);
        EXPECT_EQ(moved.size(), 10'000u);
    }
    EXPECT_EQ(rm.system_usage().memory, 0u);
    // A closed connection gives its slot back at once, while a stream still holds the scope.
    c->closed();
    EXPECT_EQ(rm.system_usage().conns_in, 0u);
    EXPECT_EQ(rm.system_usage().streams_out, 1u);
    s.reset();
    c.reset();
    EXPECT_EQ(rm.system_usage(), ScopeUsage{});
    EXPECT_EQ(rm.tracked_peers(), 0u);
}

// The defaults never stop an honest stream: a full receive window in frames
// of 1 KiB fits one stream's allowance.
TEST(ResourceManager, DefaultsHoldAFullWindowOfHonestFrames) {
    ResourceLimits l;
    yamux::Config y;
    const std::size_t frames = y.max_stream_window / 1024;
    EXPECT_GE(l.stream.memory, y.max_stream_window + frames * l.frame_overhead);
    EXPECT_GE(l.connection.memory, 8 * l.stream.memory) << "several shard transfers at once on one connection";
    EXPECT_LE(l.inbound_low_water, l.inbound_high_water);
    EXPECT_LE(l.inbound_high_water, l.system.conns_in);
    for (auto k : ALL_SCOPE_KINDS)
        for (auto r : ALL_RESOURCES)
            if (scope_counts(k, r)) EXPECT_GT(l.of(k).get(r), 0u) << scope_name(k) << " " << resource_name(r);
}
