/*
 * Checks the text key that groups peer addresses by origin: an IPv4 host keeps its full address,
 * an IPv6 host is cut to its first 64 bits, and anything else shares the key "other".
 */
#include "p2p/source_scope.hpp"

#include <gtest/gtest.h>

using namespace zevo::p2p;

TEST(SourceScope, KeysAddressesByHostAndIpv6ByPrefix) {
    struct Case { const char* addr; const char* key; };
    const Case cases[] = {
        {"/ip4/127.0.0.7/tcp/4001", "ip4/127.0.0.7"},
        {"/ip4/127.0.0.7/tcp/5000/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN", "ip4/127.0.0.7"},
        {"/ip6/2001:db8:1:2:3:4:5:6/tcp/1", "ip6/2001:db8:1:2::/64"},
        {"/ip6/2001:db8:1:2:ffff::9/tcp/2", "ip6/2001:db8:1:2::/64"},
        {"/ip6/::ffff:10.1.2.3/tcp/2", "ip4/10.1.2.3"},
        {"/ip6/::1/tcp/2", "ip6/::/64"},
        {"/dns4/example.test/tcp/1", "other"},
    };
    for (const auto& c : cases) {
        auto a = Multiaddr::parse(c.addr);
        ASSERT_TRUE(a.ok()) << c.addr;
        EXPECT_EQ(source_scope(a.value()), c.key) << c.addr;
    }
    // A bare address gives the same key as its multiaddr, and text that is no address gives
    // "other" instead of an error.
    EXPECT_EQ(source_scope_of_ip("127.0.0.9"), "ip4/127.0.0.9");
    EXPECT_EQ(source_scope_of_ip("2001:db8:1:2::5"), "ip6/2001:db8:1:2::/64");
    EXPECT_EQ(source_scope_of_ip("not an address"), "other");
}
