/*
 * Turns an address, parsed or as text, into a counting key: the outer functions pick the address
 * family and the two helpers format the raw 4 or 16 bytes, so both ways in give one key for one
 * plain IP.
 */
#include "p2p/source_scope.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace zevo::p2p {

namespace {

std::string ip4_key(const std::uint8_t* b) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, b, text, sizeof text);
    return std::string("ip4/") + text;
}

std::string ip6_key(const std::uint8_t* b) {
    // An IPv4-mapped address is the IPv4 host it maps.
    static constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped.begin(), mapped.end(), b)) return ip4_key(b + 12);
    std::array<std::uint8_t, 16> prefix{};
    // The last 8 bytes stay zero, so 2001:db8:1:2::5 and 2001:db8:1:2::9 both give
    // ip6/2001:db8:1:2::/64.
    std::copy(b, b + 8, prefix.begin());
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, prefix.data(), text, sizeof text);
    return std::string("ip6/") + text + "/64";
}

}  // namespace

std::string source_scope(const Multiaddr& remote) {
    // Tested first, because the IP in a circuit address is the relay's.
    if (remote.is_circuit()) return "relay";
    for (const auto& c : remote.components()) {
        if (c.code == proto_code::IP4 && c.value.size() == 4) return ip4_key(c.value.data());
        if (c.code == proto_code::IP6 && c.value.size() == 16) return ip6_key(c.value.data());
    }
    return "other";
}

std::string source_scope_of_ip(const std::string& ip) {
    std::array<std::uint8_t, 16> b{};
    if (inet_pton(AF_INET, ip.c_str(), b.data()) == 1) return ip4_key(b.data());
    if (inet_pton(AF_INET6, ip.c_str(), b.data()) == 1) return ip6_key(b.data());
    return "other";
}

}  // namespace zevo::p2p
