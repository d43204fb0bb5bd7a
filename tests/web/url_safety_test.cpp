/*
 * Tables of inputs and expected results for the URL code: encoding, parsing, the check that
 * refuses internal hosts, and the small text helpers used on fetched pages. The host check works
 * on what the parser makes of a URL, so odd spellings of an address must first come out in their
 * normal form. Names are resolved through a function in the settings, which one test replaces and
 * later resets. A new rule is best covered by a new row in the matching table.
 */
#include <gtest/gtest.h>

#include "web/settings.hpp"
#include "web/url.hpp"
#include "web/url_safety.hpp"

namespace zevo::web {
namespace {

// This is the form style, where a space becomes a plus; other characters are escaped byte by byte
// in UTF-8, so ü gives two escapes.
TEST(UrlEncode, FormStyle) {
    EXPECT_EQ(url_encode("a b&c"), "a+b%26c");
    EXPECT_EQ(url_encode("~._-"), "~._-");
    EXPECT_EQ(url_encode("ü"), "%C3%BC");
    EXPECT_EQ(url_encode("/"), "%2F");
    EXPECT_EQ(url_encode(""), "");
    EXPECT_EQ(url_encode("  rust  "), "++rust++");
}

struct SafetyCase {
    const char* url;
    const char* error;  // nullptr: safe
};

// Literal hosts only (no resolution), so the table runs without a network.
TEST(UrlIsSafe, UrlFormsAndAddressRanges) {
    const char* ssrf = SSRF_REFUSED;
    // Three outcomes are told apart: a wrong scheme, a URL that does not parse, and a host that is
    // refused. Which message appears matters, since the comparison is exact.
    const SafetyCase cases[] = {
        {"ftp://8.8.8.8/x", "Yalnız http(s) şeması"},
        {"file:///etc/passwd", "Yalnız http(s) şeması"},
        {"javascript:alert(1)", "Yalnız http(s) şeması"},
        {"not a url", "Geçersiz URL"},
        {"http://", "Geçersiz URL"},
        {"http://256.1.1.1/", "Geçersiz URL"},
        {"http://1.2.3.4.5/", "Geçersiz URL"},
        {"HTTP://8.8.8.8/", nullptr},
        {"https://8.8.8.8:8443/path?q=1#f", nullptr},
        {"http://localhost/", ssrf},
        {"http://localhost./", ssrf},
        {"http://LOCALHOST/", ssrf},
        {"http://Metadata/", ssrf},
        {"http://metadata.google.internal/computeMetadata/v1/", ssrf},
        {"http://METADATA.GOOGLE.INTERNAL./", ssrf},
        {"http://127.0.0.1/", ssrf},
        {"http://127.0.0.1:8080/", ssrf},
        {"http://127.0.0.1./", ssrf},
        {"http://10.1.2.3/", ssrf},
        {"http://100.64.0.1/", ssrf},
        {"http://169.254.169.254/latest/meta-data/", ssrf},
        {"http://172.16.0.1/", ssrf},
        {"http://192.168.1.1/", ssrf},
        {"http://0.0.0.0/", ssrf},
        {"http://255.255.255.255/", ssrf},
        {"http://100.128.0.1/", nullptr},
        {"http://192.0.0.1/", nullptr},
        {"http://224.0.0.1/", nullptr},
        // Numeric IPv4 forms the URL parser reads as 127.0.0.1 or 10.0.0.1.
        {"http://2130706433/", ssrf},
        {"http://0x7f.1/", ssrf},
        {"http://127.1/", ssrf},
        {"http://0177.0.0.1/", ssrf},
        {"http://0x7f000001/", ssrf},
        {"http://012.1/", ssrf},
        {"http://%31%32%37.0.0.1/", ssrf},
        {"http://１２７.０.０.１/", ssrf},  // full-width digits map to ASCII
        // IPv6 literals: bracketed hosts never pass.
        {"http://[::1]/", ssrf},
        {"http://[::ffff:127.0.0.1]/", ssrf},
        {"http://[2001:4860:4860::8888]/", ssrf},
        // Userinfo and backslash tricks: the host is what follows the last '@'.
        {"http://good@127.0.0.1/", ssrf},
        {"http://8.8.8.8@127.0.0.1/", ssrf},
        {"http://user:pw@10.0.0.1:80/", ssrf},
        {"http://127.0.0.1@8.8.8.8/", nullptr},
        {"http://127.0.0.1\\@8.8.8.8/", ssrf},
        {"http:\\\\127.0.0.1/", ssrf},
        {"http:/127.0.0.1/", ssrf},
        {" http://127.0.0.1/ ", ssrf},
        {"http://127.0.0.1%09/", "Geçersiz URL"},
        {"http://loc\talhost/", ssrf},
    };
    for (const auto& c : cases) {
        auto r = url_is_safe(c.url);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << c.url << " -> " << (r.ok() ? "" : r.error());
        } else {
            // The assertion ends the test here, because the next line reads an error that exists
            // only on failure.
            ASSERT_FALSE(r.ok()) << c.url;
            EXPECT_EQ(r.error(), c.error) << c.url;
        }
    }
}

TEST(IpIsBlocked, Ranges) {
    struct Case {
        const char* ip;
        bool blocked;
    };
    const Case cases[] = {
        {"172.15.0.1", false},    {"172.16.0.1", true},       {"172.31.255.255", true},  {"172.32.0.1", false},
        {"100.63.255.255", false}, {"100.127.255.255", true}, {"100.128.0.0", false},   {"169.254.0.1", true},
        {"192.0.2.7", true},      {"198.51.100.1", true},     {"203.0.113.9", true},     {"198.18.0.1", false},
        {"240.0.0.1", false},     {"8.8.8.8", false},         {"::", true},              {"::1", true},
        {"::2", true} /* ::0.0.0.2 */,           {"fc00::1", true},          {"fdff::1", true},         {"fe80::1", true},
        {"febf::1", true},        {"fec0::1", false},         {"ff02::1", false},        {"2001:db8::1", false},
        {"::ffff:192.168.1.1", true}, {"::ffff:127.0.0.1", true}, {"::10.0.0.1", true}, {"::ffff:8.8.8.8", false},
        {"::8.8.8.8", false},     {"::1:0:0:1", false},       {"0:0:0:0:1:ffff:7f00:1", false},
    };
    for (const auto& c : cases) {
        auto blocked = ip_text_is_blocked(c.ip);
        // An empty result would mean that the text was not read as an address, which is kept apart
        // from "not blocked".
        ASSERT_TRUE(blocked.has_value()) << c.ip;
        EXPECT_EQ(*blocked, c.blocked) << c.ip;
    }
}

TEST(HostIsSafe, LiteralsNamesAndResolution) {
    WebSettings s;
    // Each name stands for one kind of lookup: a public address, public and private mixed, private
    // IPv6, a lookup that gives no addresses, and a lookup that fails.
    s.resolver = [](const std::string& host) -> std::optional<std::vector<std::string>> {
        if (host == "public.test") return std::vector<std::string>{"93.184.216.34"};
        if (host == "mixed.test") return std::vector<std::string>{"93.184.216.34", "10.0.0.5"};
        if (host == "v6private.test") return std::vector<std::string>{"fd00::1"};
        if (host == "empty.test") return std::vector<std::string>{};
        return std::nullopt;
    };
    set_web_settings(s);
    EXPECT_TRUE(host_is_safe("public.test"));
    // Case and one trailing dot make no difference to the name that is looked up.
    EXPECT_TRUE(host_is_safe("PUBLIC.TEST."));
    // One blocked address among several is enough to refuse the host, since a connection could end
    // up at any of them.
    EXPECT_FALSE(host_is_safe("mixed.test"));
    EXPECT_FALSE(host_is_safe("v6private.test"));
    // A lookup without addresses is refused just like a failed one, so the check does not pass for
    // lack of evidence.
    EXPECT_FALSE(host_is_safe("empty.test"));
    EXPECT_FALSE(host_is_safe("nowhere.test"));
    EXPECT_FALSE(host_is_safe("[::1]"));
    // The brackets alone lead to refusal, while a bare IPv6 literal, as in the public one two
    // lines down, is judged by its range.
    EXPECT_FALSE(host_is_safe("[2001:db8::1]"));
    EXPECT_FALSE(host_is_safe("::ffff:127.0.0.1"));
    EXPECT_TRUE(host_is_safe("2001:4860:4860::8888"));
    EXPECT_FALSE(host_is_safe("2130706433"));
    EXPECT_FALSE(host_is_safe("0x7f.1"));
    EXPECT_FALSE(host_is_safe("127.1."));
    EXPECT_FALSE(host_is_safe("localhost.."));
    EXPECT_FALSE(host_is_safe(""));
    EXPECT_FALSE(host_is_safe("..."));
    EXPECT_TRUE(url_is_safe("http://public.test/").ok());
    EXPECT_EQ(url_is_safe("http://mixed.test/").error(), SSRF_REFUSED);
    EXPECT_EQ(url_is_safe("http://nowhere.test/").error(), SSRF_REFUSED);
    // The resolver is process-wide and would otherwise stay in place for later tests.
    reset_web_settings();
}

TEST(StripBlocks, Cases) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A block runs from the opening tag to the first exact closing tag, so nesting is not tracked:
    // the third row leaves "3</script>4". The opening tag matches by prefix, which takes <scripts>
    // as well, and "</script >" with a blank does not close. An unclosed block removes the rest.
    const Case cases[] = {
        {"a<SCRIPT>x</Script>b", "ab"},
        {"a<script>x", "a"},
        {"<script>1<script>2</script>3</script>4", "3</script>4"},
        {"a<scripts>x</script>b", "ab"},
        {"a<script>x</script >b</script>c", "ac"},
        {"", ""},
        {"plain", "plain"},
        {"<script></script>", ""},
        {"ü<script>ç</script>ö", "üö"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_blocks(c.in, "script"), c.out) << c.in;
    EXPECT_EQ(strip_blocks("a<STYLE>p{}</style>b<style>", "style"), "ab");
}

TEST(ExtractRealUrl, Cases) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The target is the uddg value up to the next ampersand, with a plus read as a space. Broken
    // escapes such as %zz, %4 or a lone % stay as written, and so does %FF, which would not give
    // valid UTF-8. Without uddg, a link starting with two slashes gets https in front.
    const Case cases[] = {
        {"//l/?uddg=%2Fpath%3Fa%3D1&rut=x", "/path?a=1"},
        {"//x/y", "https://x/y"},
        {"https://example.org/page", "https://example.org/page"},
        {"?uddg=a+b%zz", "a b%zz"},
        {"?uddg=%FF", "%FF"},
        {"?uddg=&x", ""},
        {"?uddg=%4", "%4"},
        {"?uddg=100%", "100%"},
        {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2F%C3%BC&rut=abc", "https://example.com/ü"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_real_url(c.in), c.out) << c.in;
}

TEST(UrlParser, SerializesAndResolvesLikeBrowsers) {
    struct Case {
        const char* in;
        const char* href;
    };
    const Case cases[] = {
        {"HTTP://EXAMPLE.com:80/a/./b/../c?x=1 2#f g", "http://example.com/a/c?x=1%202#f%20g"},
        {"https://example.com:443", "https://example.com/"},
        {"http://example.com:8080/%2e%2E/x", "http://example.com:8080/x"},
        {"http://ex\\ample.com/", "http://ex/ample.com/"},
        {"http://a@b@c/", "http://a%40b@c/"},
        {"http://[0:0::1]/", "http://[::1]/"},
        {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://BÜCHER.example/", "http://xn--bcher-kva.example/"},
        {"http://example.com/ü?ü", "http://example.com/%C3%BC?%C3%BC"},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.in);
        ASSERT_TRUE(u.ok()) << c.in << ": " << u.error();
        EXPECT_EQ(u->href(), c.href) << c.in;
    }
    auto base = parse_url("https://site.test/dir/page?q#f").value();
    // A backslash counts as a slash, so the fifth row names a new host like the fourth. "?n" keeps
    // the path, "#g" keeps path and query, and "https:rel" is relative because its scheme equals
    // that of the base.
    const Case relative[] = {
        {"other", "https://site.test/dir/other"},
        {"../up", "https://site.test/up"},
        {"/abs", "https://site.test/abs"},
        {"//host.test/p", "https://host.test/p"},
        {"\\\\host.test\\p", "https://host.test/p"},
        {"?n", "https://site.test/dir/page?n"},
        {"#g", "https://site.test/dir/page?q#g"},
        {"http://10.0.0.1/", "http://10.0.0.1/"},
        {"https:rel", "https://site.test/dir/rel"},
    };
    for (const auto& c : relative) {
        auto u = parse_url(c.in, &base);
        ASSERT_TRUE(u.ok()) << c.in << ": " << u.error();
        EXPECT_EQ(u->href(), c.href) << c.in;
    }
    // In order: a space in the host, a port above 65535, a letter in the port, a host without
    // scheme or base, and a bracket left open.
    for (const char* bad : {"http://exa mple.com/", "http://example.com:99999/", "http://example.com:8a/", "//x", "http://[::1/"})
        EXPECT_FALSE(parse_url(bad).ok()) << bad;
}

}  // namespace
}  // namespace zevo::web
