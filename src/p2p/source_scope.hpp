#pragma once
// The network source a connection comes from, as one key that every bound
// on what peers may make the node hold is counted under: an IPv4 address
// alone, an IPv6 address by its /64 (one host commonly holds a whole /64),
// "relay" for circuits (their real source is unknown here), "other" for
// anything without an IP component.
#include "p2p/multiaddr.hpp"

#include <string>

namespace zevo::p2p {

std::string source_scope(const Multiaddr& remote);
// The same from an IP address in text ("127.0.0.7", "::1").
std::string source_scope_of_ip(const std::string& ip);

}  // namespace zevo::p2p
