/*
 * Turns URL text into Url records, resolves references against a base and writes records back out
 * as text. parse_url cleans the input and looks for a scheme, then passes the rest to
 * parse_authority_and_rest or, for a reference, to resolve_relative. Query and fragment are cut
 * off before the path is split into segments, where dot segments are resolved. Hosts go through
 * parse_host, which settles on an IPv6, IPv4, domain or opaque form. The scheme has to be set on
 * the Url first, because it decides which characters are slashes, which bytes get encoded and
 * which port is the default.
 */
#include "web/url.hpp"

#include <unicode/uidna.h>

#include <cctype>
#include <vector>

#include "web/text.hpp"

namespace zevo::web {
namespace {

constexpr const char* kHex = "0123456789ABCDEF";

// An empty result means the scheme has no default port. parse_authority_and_rest then keeps
// whatever port was given, and port_or_default falls back to 0.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Special schemes also accept a backslash as a slash, need a host (except "file") and get domain
// processing for it. The scheme must already be lower case, which parse_url ensures.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// The sets name what must be escaped in each URL part. They are not strictly nested: Query escapes
// '#' but not '`', Fragment the reverse.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Controls, 0x7F and all non-ASCII bytes are escaped in every set, so encoded output is printable
// ASCII. '%' is in no set, so escapes already present in the input survive and are not encoded
// twice.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0: return false;
        case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case EncodeSet::Path:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
                   c == '}';
        case EncodeSet::Userinfo:
            return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
    }
    return false;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" (C3 A9) turns
// into "%C3%A9".
std::string encode(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (in_set(c, set)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '%' without two hex digits after it is copied as it stands, so malformed escapes do not fail
// here; in a domain the leftover '%' is refused later by forbidden_domain_code_point.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// --- IPv4 -------------------------------------------------------------

std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    // The prefix picks the radix: "0x7f" is hexadecimal 127, "010" is octal 8, and a lone "0"
    // stays decimal. Digits outside the radix give no value, so "09" is an error and not 9.
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // Only a bare "0x" gets here, since the octal branch needs at least two characters; it counts
    // as zero.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int d = hex_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        value = value * radix + d;
        // The cap is above 2^32, the largest limit parse_ipv4_host applies, so a capped value is
        // still refused there while the multiplication can never overflow 64 bits.
        if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // saturate: too large either way
    }
    return value;
}

// The host's dot-separated labels, empty ones included.
std::vector<std::string_view> split_labels(std::string_view host) {
    // The result holds at least one label, even for an empty host, so callers may use back() at
    // once. The labels are views into the host and must not outlive it.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides whether a host is to be read as IPv4 at all, by its last label only. One trailing dot is
// ignored, so "1.2.3.4." qualifies. "a.5" qualifies too and then fails as an address instead of
// passing as a domain.
bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts = split_labels(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        // An empty remainder passes the loop, so a last label of "0x" counts as a number, in line
        // with parse_ipv4_number reading it as zero.
        for (char c : last.substr(2))
            if (hex_value(c) < 0) return false;
        return true;
    }
    return false;
}

// --- hosts ------------------------------------------------------------

bool forbidden_domain_code_point(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    switch (c) {
        case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\': case ']':
        case '^': case '|': case '%':
            return true;
        default:
            return false;
    }
}

// Returns the lower-cased ASCII form of a domain, going through ICU only when needed.
Result<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (unsigned char c : domain)
        if (c >= 0x80) ascii = false;
    std::string lowered = domain;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Plain ASCII needs nothing but lower-casing. A label with "xn--" still goes to ICU, because
    // its Punycode has to be validated.
    if (ascii && lowered.find("xn--") == std::string::npos) return lowered;

    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    if (U_FAILURE(status)) return Result<std::string>::fail("IDNA unavailable");
    // The buffer size is an estimate with room to spare. If the result did not fit, ICU would set
    // a failure status, which is reported below as an invalid domain.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    // Closed before the status is examined, so the handle is released on the failure paths as
    // well.
    uidna_close(idna);
    // Hyphen placement and DNS lengths are not checked by the URL standard.
    const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                             UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return Result<std::string>::fail("invalid domain");
    out.resize(static_cast<std::size_t>(n));
    if (out.empty()) return Result<std::string>::fail("empty domain");
    return out;
}

// Chooses the host form: brackets mean IPv6, a non-special scheme gives an opaque host, and the
// rest is a domain that may turn out to be IPv4. IP addresses come back in canonical text, so
// different spellings of one address compare equal.
Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        // A lone "[" fails here too, as its last character is the same bracket. Past this line the
        // input has at least two characters, so size() - 2 cannot wrap around.
        if (input.back() != ']') return Result<std::string>::fail("unclosed IPv6 literal");
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return Result<std::string>::fail("bad IPv6 literal");
        return "[" + ipv6_to_string(*v6) + "]";
    }
    if (!special) {
        for (unsigned char c : input)
            if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
                c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
                c == '|')
                return Result<std::string>::fail("forbidden host code point");
        // Opaque hosts are neither decoded nor lower-cased, and number-like ones are not read as
        // IPv4.
        return encode(input, EncodeSet::C0);
    }
    std::string domain = utf8_lossy(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    for (unsigned char c : *ascii)
        if (forbidden_domain_code_point(c)) return Result<std::string>::fail("forbidden domain code point");
    if (auto v4 = parse_ipv4_host(*ascii)) {
        if (!*v4) return Result<std::string>::fail(v4->error());
        return ipv4_to_string(v4->value());
    }
    return ascii;
}

// --- paths ------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Matches ".." with either dot, or both, written as "%2e" in any case. The buffer it gets is
// already encoded, which leaves these escapes untouched.
bool double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    if (s.size() == 4) {
        std::string l(s);
        for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return l == ".%2e" || l == "%2e.";
    }
    if (s.size() == 6) {
        std::string l(s);
        for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return l == "%2e%2e";
    }
    return false;
}

// Runs the path state over `text` (the part after the leading slash).
void parse_path_into(std::vector<std::string>& segments, std::string_view text, bool special) {
    // Appends to the segments already there, which is how resolve_relative lets ".." climb out of
    // the base's directory. At the root a further ".." has no effect.
    std::string buffer;
    for (std::size_t i = 0;; ++i) {
        // The end of the text closes the last segment just as a slash would, so the loop runs one
        // step past the last character. Empty text therefore adds one empty segment, which
        // join_path writes as "/".
        bool at_end = i == text.size();
        if (at_end || is_slash(text[i], special)) {
            if (double_dot(buffer)) {
                if (!segments.empty()) segments.pop_back();
                // A dot segment at the end leaves a directory, so an empty segment keeps the
                // trailing slash: "a/b/.." gives "/a/", while "a/../b" gives "/b".
                if (at_end) segments.emplace_back();
            } else if (single_dot(buffer)) {
                if (at_end) segments.emplace_back();
            } else {
                segments.push_back(buffer);
            }
            buffer.clear();
            if (at_end) break;
        } else {
            buffer += encode(text.substr(i, 1), EncodeSet::Path);
        }
    }
}

// Reverses split_path: no segments give an empty path, one empty segment gives "/".
std::string join_path(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& s : segments) {
        out += '/';
        out += s;
    }
    return out;
}

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    if (path.empty()) return segments;
    // Skips the first character, taken to be the leading slash. "/a/b" gives "a" and "b", and "/"
    // gives one empty segment.
    std::size_t start = 1;
    while (true) {
        auto slash = path.find('/', start);
        segments.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

// Splits "path?query#fragment" and fills the URL's query and fragment.
std::string_view take_query_fragment(Url& url, std::string_view rest) {
    // The fragment is cut first because a '?' after '#' belongs to it: "/p#a?b" has the fragment
    // "a?b" and no query. Both fields are overwritten or reset, so values copied from a base
    // beforehand are lost. A bare "?" leaves an empty but present query, which href writes out
    // again.
    auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = encode(rest.substr(hash + 1), EncodeSet::Fragment);
        rest = rest.substr(0, hash);
    } else {
        url.fragment.reset();
    }
    auto q = rest.find('?');
    if (q != std::string_view::npos) {
        url.query = encode(rest.substr(q + 1), url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        rest = rest.substr(0, q);
    } else {
        url.query.reset();
    }
    return rest;
}

// Parses "userinfo@host:port" and what follows (path, query, fragment).
Result<Url> parse_authority_and_rest(Url url, std::string_view rest) {
    // Takes the Url by value with its scheme set, and fills in the remaining parts. The authority
    // ends at the first slash, '?' or '#', or at the end of the text.
    bool special = url.special();
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end], special) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    // The last '@' separates the credentials, so earlier ones belong to them and are encoded as
    // "%40". Within the credentials the first ':' ends the user name: "u:p:q@h" has the password
    // "p%3Aq".
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        auto colon = userinfo.find(':');
        url.username = encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
        authority.remove_prefix(at + 1);
        if (authority.empty()) return Result<Url>::fail("credentials without host");
    }

    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    // Colons inside brackets belong to an IPv6 literal, so "[::1]:80" splits only at the colon
    // after the bracket.
    bool inside = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') inside = true;
        if (authority[i] == ']') inside = false;
        if (authority[i] == ':' && !inside) {
            host_text = authority.substr(0, i);
            port_text = authority.substr(i + 1);
            has_port = true;
            break;
        }
    }
    if (host_text.empty()) {
        if (special || has_port || !url.username.empty()) return Result<Url>::fail("empty host");
        url.host = std::string();
    } else {
        auto host = parse_host(host_text, special);
        if (!host) return Result<Url>::fail(host.error());
        url.host = *host;
    }
    url.port.reset();
    if (has_port && !port_text.empty()) {
        std::uint32_t value = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return Result<Url>::fail("bad port");
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Tested after each digit, so the value never grows far enough to overflow, however
            // long the text is.
            if (value > 65535) return Result<Url>::fail("port out of range");
        }
        if (default_port(url.scheme) != static_cast<std::uint16_t>(value)) url.port = static_cast<std::uint16_t>(value);
    }

    std::string_view path = take_query_fragment(url, rest);
    std::vector<std::string> segments;
    if (!path.empty()) {
        parse_path_into(segments, path.substr(1), special);
    } else if (special) {
        // A special URL has at least the path "/", while other schemes may keep an empty one.
        segments.emplace_back();
    }
    url.path = join_path(segments);
    return url;
}

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

std::uint16_t Url::port_or_default() const {
    if (port) return *port;
    return default_port(scheme).value_or(0);
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// No value means the host is not an address at all; a failed result means it ends in a number but
// is not a valid one.
std::optional<Result<Ipv4>> parse_ipv4_host(std::string_view host) {
    if (!ends_in_number(host)) return std::nullopt;
    std::vector<std::string_view> parts = split_labels(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return Result<Ipv4>::fail("IPv4 address with too many parts");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return Result<Ipv4>::fail("bad IPv4 number");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return Result<Ipv4>::fail("IPv4 part out of range");
    // The last part fills all bytes the earlier ones leave, here 5 - n of them, with n between 1
    // and 4. In "1.2.3" the last part may be up to 65535, and the address is 1.2.0.3.
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return Result<Ipv4>::fail("IPv4 address out of range");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return Result<Ipv4>(static_cast<Ipv4>(address));
}

// Takes the text without brackets. `piece` is the group to fill next, and `compress` is the index
// just after the "::", or -1 while none has been seen.
std::optional<Ipv6> parse_ipv6(std::string_view s) {
    Ipv6 address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    // Yields -1 past the end, so the lookahead needs no bounds checks and a NUL byte is not
    // mistaken for the end.
    auto at = [&](std::size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        // Guards every write to address[piece] below, as a ninth group would land outside the
        // array.
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" is refused, since the number of zeros each stands for would be
            // ambiguous.
            if (compress != -1) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        int value = 0, length = 0;
        while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + hex_value(static_cast<char>(at(p)));
            ++p;
            ++length;
        }
        // A dot shows that the digits just read were the start of a dotted IPv4 tail. The position
        // goes back to read them again as decimal, and two groups must still be free for the tail.
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int v4piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (at(p) < '0' || at(p) > '9') return std::nullopt;
                while (at(p) >= '0' && at(p) <= '9') {
                    int number = at(p) - '0';
                    if (v4piece == -1)
                        v4piece = number;
                    else if (v4piece == 0)
                        return std::nullopt;
                    else
                        v4piece = v4piece * 10 + number;
                    if (v4piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share one group: "1.2" becomes 1 * 0x100 + 2 = 0x0102. The
                // group index therefore moves on after the second and the fourth number.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon at the end is an error; the "::" ending is handled at the top of the
            // loop.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // The groups read after "::" move to the end, last one first, and zeros take their place.
        // In "1::2" the 2 sits at index 2 with compress 2 and piece 3, so a single swap takes it
        // to index 7.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string ipv4_to_string(Ipv4 a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

std::string ipv6_to_string(const Ipv6& a) {
    // Starting the length at 1 means only runs of two or more zeros are shortened. The strict
    // comparison below keeps the first of equally long runs.
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            // After an earlier group a colon has already been written, so one more makes "::"; at
            // the start both are needed.
            out += (i == 0) ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        std::snprintf(buf, sizeof buf, "%x", a[i]);
        out += buf;
        if (i != 7) out += ':';
    }
    return out;
}

namespace {
// Declared ahead because parse_url calls it; the definition follows below.
Result<Url> resolve_relative(std::string_view input, const Url& base);
}

Result<Url> parse_url(std::string_view raw, const Url* base) {
    // Leading and trailing C0 controls and blanks go; tabs and newlines anywhere go.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    std::string_view input = cleaned;

    Url url;
    std::optional<std::string> scheme;
    // A scheme counts only if a ':' follows it directly. Otherwise the input stays whole and is
    // treated as a reference, as with "foo/bar". "localhost:80" does parse as the scheme
    // "localhost".
    if (!input.empty() && std::isalpha(static_cast<unsigned char>(input[0]))) {
        std::size_t i = 1;
        while (i < input.size() && (std::isalnum(static_cast<unsigned char>(input[i])) || input[i] == '+' ||
                                    input[i] == '-' || input[i] == '.'))
            ++i;
        if (i < input.size() && input[i] == ':') {
            std::string s(input.substr(0, i));
            for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            scheme = s;
            input.remove_prefix(i + 1);
        }
    }

    if (scheme) {
        url.scheme = *scheme;
        bool special = url.special();
        if (url.scheme == "file") {
            // Kept simple: file URLs are never fetched.
            std::string_view rest = input;
            std::size_t slashes = 0;
            while (slashes < rest.size() && slashes < 2 && is_slash(rest[slashes], true)) ++slashes;
            url.host = std::string();
            if (slashes == 2) {
                rest.remove_prefix(2);
                auto end = rest.find_first_of("/\\?#");
                std::string_view h = rest.substr(0, end);
                if (!h.empty() && h != "localhost") {
                    auto host = parse_host(h, true);
                    if (!host) return Result<Url>::fail(host.error());
                    url.host = *host;
                }
                rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
            }
            std::string_view path = take_query_fragment(url, rest);
            std::vector<std::string> segments;
            parse_path_into(segments, path.empty() ? path : (is_slash(path[0], true) ? path.substr(1) : path), true);
            url.path = join_path(segments);
            return url;
        }
        if (special) {
            bool base_same = base && base->scheme == url.scheme;
            if (base_same && !(input.size() >= 2 && input[0] == '/' && input[1] == '/')) {
                // "http:foo" against an http base is relative to it.
                return resolve_relative(input, *base);
            }
            while (!input.empty() && is_slash(input.front(), true)) input.remove_prefix(1);
            return parse_authority_and_rest(url, input);
        }
        if (input.size() >= 2 && input[0] == '/' && input[1] == '/') return parse_authority_and_rest(url, input.substr(2));
        std::string_view path = take_query_fragment(url, input);
        if (!path.empty() && path[0] == '/') {
            std::vector<std::string> segments;
            parse_path_into(segments, path.substr(1), false);
            url.path = join_path(segments);
        } else {
            // A path without a leading slash, as in "mailto:a@b", is kept as one string, and its
            // dot segments are not resolved.
            url.path = encode(path, EncodeSet::C0);  // opaque path
        }
        return url;
    }

    // No scheme: a reference relative to the base.
    if (!base) return Result<Url>::fail("relative URL without a base");
    return resolve_relative(input, *base);
}

namespace {

Result<Url> resolve_relative(std::string_view input, const Url& base_url) {
    const Url* base = &base_url;
    Url url;
    bool special = base->special();
    // A base with neither a host nor a rooted path has no hierarchy to resolve in, so only a
    // fragment can be replaced.
    if (!base->host && (base->path.empty() || base->path[0] != '/')) {
        if (!input.empty() && input[0] == '#') {
            url = *base;
            url.fragment = encode(input.substr(1), EncodeSet::Fragment);
            return url;
        }
        return Result<Url>::fail("relative URL against an opaque base");
    }
    url.scheme = base->scheme;
    // A reference starting with two slashes brings its own authority, so only the scheme is taken
    // from the base.
    if (input.size() >= 2 && is_slash(input[0], special) && is_slash(input[1], special)) {
        input.remove_prefix(2);
        if (special)
            while (!input.empty() && is_slash(input.front(), true)) input.remove_prefix(1);
        return parse_authority_and_rest(url, input);
    }
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
    if (!input.empty() && is_slash(input[0], special)) {
        std::string_view path = take_query_fragment(url, input);
        std::vector<std::string> segments;
        parse_path_into(segments, path.substr(1), special);
        url.path = join_path(segments);
        return url;
    }
    // An empty reference means the base itself without its fragment.
    if (input.empty()) {
        url.path = base->path;
        url.query = base->query;
        return url;
    }
    if (input[0] == '?' || input[0] == '#') {
        url.path = base->path;
        url.query = base->query;
        take_query_fragment(url, input);
        // take_query_fragment has just reset the query, as a lone fragment contains none, so the
        // base's is put back. A reference starting with '?' keeps its new one.
        if (input[0] == '#') url.query = base->query;
        return url;
    }
    std::string_view path = take_query_fragment(url, input);
    std::vector<std::string> segments = split_path(base->path);
    // The base's last segment is its file name and gives way to the reference: "c" against "/a/b"
    // gives "/a/c", and "../c" against "/a/b/d" also gives "/a/c".
    if (!segments.empty()) segments.pop_back();
    parse_path_into(segments, path, special);
    url.path = join_path(segments);
    return url;
}

}  // namespace

}  // namespace zevo::web
