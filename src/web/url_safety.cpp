/*
 * Decides whether an address may be fetched, and holds a few text helpers for the HTML search.
 * url_is_safe parses the URL, insists on http or https and passes the parser's host to
 * host_is_safe, which asks whether checked_addresses returns a list. That function turns the host
 * into addresses, from a literal, a numeric form or a name lookup, and refuses the host if an
 * address lies in a range of ip_is_blocked and is not listed as a test address. Callers that pin
 * their connection to the returned list connect to the very addresses that were judged. The string
 * helpers at the end share no state with this.
 */
#include "web/url_safety.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "web/settings.hpp"
#include "web/text.hpp"

namespace zevo::web {
namespace {

bool in_v4(Ipv4 a, Ipv4 net, int prefix) {
    Ipv4 mask = prefix == 0 ? 0 : ~Ipv4{0} << (32 - prefix);
    return (a & mask) == (net & mask);
}

constexpr Ipv4 v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// Takes just the four-part dotted form inet_pton knows. "127.1" gives nullopt here and is left to
// parse_ipv4_host. The result is in host byte order, as v4() builds it.
std::optional<Ipv4> parse_v4_standard(std::string_view text) {
    std::string s(text);
    in_addr addr{};
    if (inet_pton(AF_INET, s.c_str(), &addr) != 1) return std::nullopt;
    return ntohl(addr.s_addr);
}

std::optional<Ipv6> parse_v6_standard(std::string_view text) {
    std::string s(text);
    in6_addr addr{};
    if (inet_pton(AF_INET6, s.c_str(), &addr) != 1) return std::nullopt;
    Ipv6 out{};
    // s6_addr is in network order, so the first byte of each pair is the high one: 0xFE, 0x80
    // becomes 0xFE80.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint16_t>((addr.s6_addr[2 * i] << 8) | addr.s6_addr[2 * i + 1]);
    return out;
}

std::optional<std::vector<std::string>> system_resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list each address once per type; the search before
    // emplace_back drops the duplicates that remain.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
    std::vector<std::string> out;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (ai->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
        } else if (ai->ai_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
        } else {
            continue;
        }
        if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
    }
    freeaddrinfo(list);
    return out;
}

// Compares the text exactly, so an entry must be spelled as ipv4_to_string, ipv6_to_string or the
// resolver writes the address.
bool allowed_for_tests(const WebSettings& s, const std::string& address) {
    return std::find(s.allowed_test_addresses.begin(), s.allowed_test_addresses.end(), address) !=
           s.allowed_test_addresses.end();
}

}  // namespace

nlohmann::ordered_json to_json(const SearchHit& hit) {
    nlohmann::ordered_json j;
    j["title"] = hit.title;
    j["url"] = hit.url;
    j["snippet"] = hit.snippet;
    return j;
}

std::string url_encode(std::string_view text) { return percent_encode_all(text, true); }

// The host check comes last because it may need a name lookup, which the scheme and empty-host
// tests can spare.
Status url_is_safe(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return Status::fail("Geçersiz URL");
    if (parsed->scheme != "http" && parsed->scheme != "https") return Status::fail("Yalnız http(s) şeması");
    if (!parsed->host || parsed->host->empty()) return Status::fail("URL host içermiyor");
    if (!host_is_safe(*parsed->host)) return Status::fail(SSRF_REFUSED);
    return Status::success();
}

bool ip_is_blocked(Ipv4 a) {
    return in_v4(a, v4(0, 0, 0, 0), 8) || in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(100, 64, 0, 0), 10) ||
           in_v4(a, v4(127, 0, 0, 0), 8) || in_v4(a, v4(169, 254, 0, 0), 16) || in_v4(a, v4(172, 16, 0, 0), 12) ||
           in_v4(a, v4(192, 0, 2, 0), 24) || in_v4(a, v4(192, 168, 0, 0), 16) ||
           in_v4(a, v4(198, 51, 100, 0), 24) || in_v4(a, v4(203, 0, 113, 0), 24) || a == 0xFFFFFFFFu;
}

bool ip_is_blocked(const Ipv6& a) {
    bool first96_zero = true;
    for (int i = 0; i < 6; ++i) first96_zero = first96_zero && a[i] == 0;
    if (first96_zero && a[6] == 0 && (a[7] == 0 || a[7] == 1)) return true;  // :: and ::1
    // The mask keeps the top seven bits, so groups starting with fc and fd both match; the ten-bit
    // mask below covers fe80 to febf.
    if ((a[0] & 0xFE00) == 0xFC00) return true;                            // fc00::/7
    if ((a[0] & 0xFFC0) == 0xFE80) return true;                            // fe80::/10
    bool first80_zero = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0;
    if (first80_zero && (a[5] == 0 || a[5] == 0xFFFF)) {
        // IPv4-compatible (::a.b.c.d) and IPv4-mapped (::ffff:a.b.c.d).
        return ip_is_blocked(static_cast<Ipv4>((static_cast<Ipv4>(a[6]) << 16) | a[7]));
    }
    return false;
}

std::optional<bool> ip_text_is_blocked(std::string_view text) {
    if (auto a = parse_v4_standard(text)) return ip_is_blocked(*a);
    if (auto a = parse_v6_standard(text)) return ip_is_blocked(*a);
    return std::nullopt;
}

std::optional<std::vector<std::string>> checked_addresses(std::string_view raw_host) {
    const WebSettings settings = web_settings();
    std::string_view trimmed = raw_host;
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    // Trailing dots are gone by now, so "LOCALHOST." is compared as "localhost" below.
    std::string host = to_lower(trimmed);
    if (host.empty()) return std::nullopt;
    if (host == "localhost" || host == "metadata" || host == to_lower(settings.metadata_host)) return std::nullopt;

    // A literal needs no lookup. The list holds its normalized text, and that text is also what
    // the test addresses are compared with.
    auto literal = [&](const std::string& text, bool blocked) -> std::optional<std::vector<std::string>> {
        if (blocked && !allowed_for_tests(settings, text)) return std::nullopt;
        return std::vector<std::string>{text};
    };
    if (auto a = parse_v4_standard(host)) return literal(ipv4_to_string(*a), ip_is_blocked(*a));
    if (auto a = parse_v6_standard(host)) return literal(ipv6_to_string(*a), ip_is_blocked(*a));
    // Numeric forms the system resolver would also read as an address
    // ("2130706433", "0x7f.1", "127.1"): judged as the address they denote.
    if (auto a = parse_ipv4_host(host)) {
        // The host ends in a number but is no address, so it is refused here instead of being
        // offered to the resolver.
        if (!*a) return std::nullopt;
        return literal(ipv4_to_string(a->value()), ip_is_blocked(a->value()));
    }
    // A bracketed literal or anything else that is no name resolves to nothing.
    if (host.find_first_of("[]/\\@ ") != std::string::npos) return std::nullopt;

    auto addresses = settings.resolver ? settings.resolver(host) : system_resolve(host);
    if (!addresses || addresses->empty()) return std::nullopt;
    for (const auto& address : *addresses) {
        auto blocked = ip_text_is_blocked(address);
        if (!blocked) return std::nullopt;
        if (*blocked && !allowed_for_tests(settings, address)) return std::nullopt;
    }
    return addresses;
}

bool host_is_safe(std::string_view host) { return checked_addresses(host).has_value(); }

namespace {

// The first position at or after `from` where `needle` (lower case) starts,
// ASCII letters compared without case; npos when there is none.
std::size_t find_nocase(std::string_view text, std::string_view needle, std::size_t from) {
    // The first byte is searched as it stands, without folding case. That suffices because
    // strip_blocks passes needles starting with '<'. An empty needle is not allowed, as needle[0]
    // is read.
    while (from < text.size()) {
        const void* hit = std::memchr(text.data() + from, needle[0], text.size() - from);
        if (hit == nullptr) return std::string_view::npos;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        // Too few bytes are left for the needle here, and later positions have fewer still.
        if (text.size() - at < needle.size()) return std::string_view::npos;
        std::size_t i = 1;
        for (; i < needle.size(); ++i) {
            char c = text[at + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != needle[i]) break;
        }
        if (i == needle.size()) return at;
        from = at + 1;
    }
    return std::string_view::npos;
}

}  // namespace

std::string strip_blocks(std::string_view html, std::string_view tag) {
    const std::string open = "<" + std::string(tag);
    const std::string close = "</" + std::string(tag) + ">";
    std::string out;
    out.reserve(html.size());
    std::size_t pos = 0;
    while (pos < html.size()) {
        auto p = find_nocase(html, open, pos);
        if (p == std::string_view::npos) {
            out.append(html.substr(pos));
            break;
        }
        out.append(html.substr(pos, p - pos));
        auto q = find_nocase(html, close, p);
        // A block that is not closed takes the rest of the page with it.
        if (q == std::string_view::npos) break;
        pos = q + close.size();
    }
    return out;
}

std::string extract_real_url(std::string_view href) {
    std::string working = href.substr(0, 2) == "//" ? "https://" + std::string(href.substr(2)) : std::string(href);
    auto at = working.find("uddg=");
    if (at == std::string::npos) return working;
    // Skips the five characters of "uddg="; the value ends at the next '&' or at the end of the
    // link.
    std::size_t start = at + 5;
    auto amp = working.find('&', start);
    std::string value = working.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string decoded;
    decoded.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, a slash. A '%' without two hex digits after it is kept
            // as written.
            decoded += static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2]));
            i += 2;
        } else {
            decoded += c;
        }
    }
    // If decoding yields broken UTF-8, the still-encoded value is returned instead.
    return is_valid_utf8(decoded) ? decoded : value;
}

}  // namespace zevo::web
