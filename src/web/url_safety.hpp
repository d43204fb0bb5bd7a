#pragma once
// The URL-safety rule that keeps fetches of caller-given addresses away from
// the local machine, private networks and cloud metadata endpoints, and the
// small helpers of the HTML web search (query encoding, result-link decoding,
// the search-hit record).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "web/url.hpp"

namespace zevo::web {

// One result of the HTML web search; `url` is the decoded target.
struct SearchHit {
    std::string title;
    std::string url;
    std::string snippet;
};
nlohmann::ordered_json to_json(const SearchHit& hit);  // {"title","url","snippet"} in this order

inline constexpr const char* SSRF_REFUSED = "İç/özel ağ adresine erişim engellendi (SSRF koruması)";

// Form-style percent encoding: letters, digits and "-._~" stay, a blank is "+".
std::string url_encode(std::string_view text);

// Whether the URL may be fetched: parses, http(s) only, a host that passes host_is_safe.
Status url_is_safe(std::string_view url);

// Whether the host (a name or a literal address as the URL parser gives it)
// may be contacted. Names are resolved; any refused address refuses the host.
bool host_is_safe(std::string_view host);

// The addresses a host may be connected to (after the same checks as
// host_is_safe), for pinning the connection; nullopt when refused.
std::optional<std::vector<std::string>> checked_addresses(std::string_view host);

// Whether an address lies in a refused range (private, loopback, link-local,
// documentation, shared, broadcast; IPv6 unique-local, link-local, and the
// IPv4-mapped and IPv4-compatible forms of refused IPv4 addresses).
bool ip_is_blocked(Ipv4 address);
bool ip_is_blocked(const Ipv6& address);
// Reads a literal address in its standard textual form (no brackets); nullopt for anything else.
std::optional<bool> ip_text_is_blocked(std::string_view text);

// Removes every block of the element `tag` (given in lower case) from the
// opening "<tag" to the next "</tag>", ASCII case-insensitively.
std::string strip_blocks(std::string_view html, std::string_view tag);

// Decodes the "uddg" target of a search-result link ("//…?uddg=…&rut=…").
std::string extract_real_url(std::string_view href);

}  // namespace zevo::web
