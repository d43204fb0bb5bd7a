/*
 * Fetches pages from a local server and checks the text that the scraper takes out of them. On the
 * way it covers the refusal of hosts, the handling of redirects, character sets and the size
 * limit. The settings are shared by the whole process, so the fixture installs its own before each
 * test and restores the defaults afterwards. Host names go through the fixture's resolver, which
 * makes the outcome independent of real DNS.
 */
#include <gtest/gtest.h>

#include "web/crawler.hpp"
#include "web/url_safety.hpp"
#include "web_test_support.hpp"

namespace zevo::web {
namespace {

using zevo::testing::FakeAnswer;

// Pages are served from 127.0.0.1 under names that only the test resolver
// knows, so the connection works only through the pinned address.
class Scrape : public ::testing::Test {
protected:
    void SetUp() override {
        WebSettings s;
        // Loopback addresses are normally refused; this exempts exactly one of them so that the
        // local server can be reached.
        s.allowed_test_addresses = {"127.0.0.1"};
        // Two names lead to the local server and one to a private address. Any other name gives no
        // result, which stands for a failed lookup.
        s.resolver = [](const std::string& host) -> std::optional<std::vector<std::string>> {
            if (host == "site.test" || host == "other.test") return std::vector<std::string>{"127.0.0.1"};
            if (host == "private.test") return std::vector<std::string>{"10.0.0.7"};
            return std::nullopt;
        };
        set_web_settings(s);
    }
    void TearDown() override { reset_web_settings(); }
    // The server's port is only known at run time, so each URL has to be built from it.
    std::string url(const std::string& host, const std::string& path) {
        return "http://" + host + ":" + std::to_string(server.port()) + path;
    }
    zevo::testing::FakeHttpServer server;
};

TEST_F(Scrape, VisibleTextThroughPinnedAddress) {
    server.on("GET", "/page", FakeAnswer::text(
        "<html><head><title>Title</title><script>alert(1)</script></head>"
        "<body><p>Hello <b>world</b></p><style>p{}</style><noscript>no</noscript></body></html>",
        200, "text/html"));
    auto text = scrape_first_url(url("site.test", "/page"));
    ASSERT_TRUE(text.ok()) << text.error();
    // Title, script, style and noscript contents are all dropped, and the inline tag does not
    // split the words around it.
    EXPECT_EQ(*text, "Hello world");
    auto req = server.requests().at(0);
    EXPECT_EQ(req.header("user-agent"), "Mozilla/5.0 ZEVO-OS/7.0 (compatible; autonomous-agent)");
    // The Host header carries the name and port from the URL, even though the connection goes to
    // 127.0.0.1.
    EXPECT_EQ(req.header("host"), "site.test:" + std::to_string(server.port()));
}

TEST_F(Scrape, ErrorsBeforeAnyRequest) {
    // Blanks alone count as an empty URL. The scheme is looked at before the host: site.test would
    // resolve, yet the ftp form fails with the scheme message.
    EXPECT_EQ(scrape_first_url("  \t").error(), "Empty URL");
    EXPECT_EQ(scrape_first_url("ftp://site.test/").error(), "Yalnız http(s) şeması");
    EXPECT_EQ(scrape_first_url("http://private.test/").error(), SSRF_REFUSED);
    EXPECT_EQ(scrape_first_url("http://unknown.test/").error(), SSRF_REFUSED);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Scrape, StatusAndRedirectRules) {
    server.on("GET", "/missing", FakeAnswer::text("nope", 404));
    EXPECT_EQ(scrape_first_url(url("site.test", "/missing")).error(), "HTTP error: status 404 Not Found");

    // Redirects to refused hosts stop there: the 3xx is the answer.
    server.on("GET", "/to-private", FakeAnswer::redirect("http://private.test/admin"));
    EXPECT_EQ(scrape_first_url(url("site.test", "/to-private")).error(), "HTTP error: status 302 Found");
    server.on("GET", "/to-loopback", FakeAnswer::redirect("http://127.0.0.2/", 301));
    EXPECT_EQ(scrape_first_url(url("site.test", "/to-loopback")).error(), "HTTP error: status 301 Moved Permanently");
    server.on("GET", "/to-meta", FakeAnswer::redirect("http://169.254.169.254/latest", 307));
    EXPECT_EQ(scrape_first_url(url("site.test", "/to-meta")).error(), "HTTP error: status 307 Temporary Redirect");

    // A followed redirect to another scheme fails the request.
    server.on("GET", "/to-ftp", FakeAnswer::redirect("ftp://other.test/x"));
    EXPECT_EQ(scrape_first_url(url("site.test", "/to-ftp")).error().rfind("Network error: ", 0), 0u);
}

TEST_F(Scrape, FourRedirectsFollowedFifthFails) {
    // The hops alternate between the two names, so the chain crosses hosts at each step and the
    // new name has to be resolved again.
    for (int i = 1; i <= 5; ++i)
        server.on("GET", "/r" + std::to_string(i),
                  FakeAnswer::redirect(url(i % 2 ? "other.test" : "site.test", "/r" + std::to_string(i + 1))));
    // This replaces the fifth redirect from the loop with a final page.
    server.on("GET", "/r5", FakeAnswer::text("<p>end</p>", 200, "text/html"));
    server.on("GET", "/r6", FakeAnswer::text("<p>too far</p>", 200, "text/html"));
    auto four = scrape_first_url(url("site.test", "/r1"));  // r1..r4 redirect, r5 answers
    ASSERT_TRUE(four.ok()) << four.error();
    EXPECT_EQ(*four, "end");
    server.on("GET", "/r0", FakeAnswer::redirect(url("site.test", "/r1")));
    // With /r5 redirecting again, the chain from /r1 needs a fifth hop. The page at /r6 exists, so
    // only the limit can cause the error.
    server.on("GET", "/r5", FakeAnswer::redirect(url("site.test", "/r6")));
    EXPECT_EQ(scrape_first_url(url("site.test", "/r1")).error(), "Network error: too many redirects");
}

TEST_F(Scrape, RelativeRedirectAndCut) {
    std::string body = "<body>a";
    // The text is 1 + 1600 × 2 = 3201 bytes long. A cut at 3000 would split a two-byte é, so it
    // moves back to a character border: 1 + 1499 × 2 = 2999.
    for (int i = 0; i < 1600; ++i) body += "é";
    body += "</body>";
    server.on("GET", "/long", FakeAnswer::text(body, 200, "text/html; charset=utf-8"));
    // Relative to /dir/start, "../long" means /long.
    server.on("GET", "/dir/start", FakeAnswer::redirect("../long"));
    auto text = scrape_first_url(url("site.test", "/dir/start"));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text->size(), 2999u);
}

TEST_F(Scrape, CharsetAndBodyCap) {
    // Byte E9 is é in ISO 8859-1 but not valid UTF-8 on its own, so the result shows that the
    // declared charset is used.
    server.on("GET", "/latin", FakeAnswer::text("<p>caf\xe9</p>", 200, "text/html; charset=iso-8859-1"));
    EXPECT_EQ(scrape_first_url(url("site.test", "/latin")).value(), "café");
    // With no charset declared, the byte that is invalid in UTF-8 turns into the replacement
    // character instead of failing the page.
    server.on("GET", "/bad", FakeAnswer::text("<p>ok\xff</p>", 200, "text/html"));
    EXPECT_EQ(scrape_first_url(url("site.test", "/bad")).value(), "ok\uFFFD");

    WebSettings s = web_settings();
    // The 5000-byte page goes over this limit and fails as a whole; no shortened text is returned.
    s.max_body_bytes = 1000;
    set_web_settings(s);
    server.on("GET", "/huge", FakeAnswer::text(std::string(5000, 'x'), 200, "text/html"));
    auto huge = scrape_first_url(url("site.test", "/huge"));
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().rfind("Network error: ", 0), 0u);
}

}  // namespace
}  // namespace zevo::web
