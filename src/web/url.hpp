#pragma once
// A URL parser that follows the WHATWG URL Standard for the special schemes
// (http, https, ws, wss, ftp): IDNA host mapping, every numeric IPv4 form
// ("2130706433", "0x7f.1", "127.1"), IPv6 literals, dot segments, default
// ports, percent-encoding sets and relative references against a base.
// Other schemes are kept with an opaque host and path. The serialized form
// (`href`) is what is handed to the HTTP client, so both agree on the host.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zevo::web {

struct Url {
    std::string scheme;  // lower-case, without ':'
    std::string username;
    std::string password;
    // Serialized host: an ASCII domain, a dotted IPv4 address or "[v6]";
    // absent when the URL has no authority, possibly empty for "file".
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;  // absent when default or not given
    std::string path;                   // serialized ("/a/b" or an opaque path)
    std::optional<std::string> query;   // without '?'
    std::optional<std::string> fragment;  // without '#'

    bool special() const;
    // The port to connect to: the explicit one, else the scheme's default (0 if none).
    std::uint16_t port_or_default() const;
    std::string href() const;
};

// Parses `input`, relative to `base` when given. Fails for what the standard
// calls a failure (no scheme without a base, bad host, bad port, ...).
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

using Ipv4 = std::uint32_t;
using Ipv6 = std::array<std::uint16_t, 8>;

// The WHATWG IPv4 parser over a host text: decimal, octal ("0177") and hex
// ("0x7f") parts, one to four of them. nullopt when the host does not end in
// a number (a domain); an error when it ends in a number but is no address.
std::optional<Result<Ipv4>> parse_ipv4_host(std::string_view host);
// The WHATWG IPv6 parser (text without brackets).
std::optional<Ipv6> parse_ipv6(std::string_view text);

std::string ipv4_to_string(Ipv4 address);
std::string ipv6_to_string(const Ipv6& address);  // compressed, lower-case, no brackets

}  // namespace zevo::web
