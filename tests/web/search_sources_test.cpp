/*
 * Covers the health times kept for the four external sources and the DuckDuckGo search that feeds
 * one of them. A search fetches the HTML result page from the fake server, picks out the hits and
 * stamps the time once a page was answered, even if it held no hits. The times are global, so
 * tests clear them before relying on their value.
 */
#include <gtest/gtest.h>

#include "commands/search.hpp"
#include "web/ext_health.hpp"
#include "web/web_search.hpp"
#include "web_test_support.hpp"

namespace zevo::web {
namespace {

using testing::FakeSources;
using testing::fixture;
using zevo::testing::FakeAnswer;

TEST(Health, StartsAtZeroAndStampsReplace) {
    for (auto* cell : {&LAST_DUCKDUCKGO_MS, &LAST_GITHUB_MS, &LAST_REDDIT_MS, &LAST_WIKIPEDIA_MS}) *cell = 0;
    EXPECT_EQ(health_json().dump(), R"({"duckduckgo":0,"github":0,"reddit":0,"wikipedia":0})");
    record_reddit();
    // The bound is a present-day time in milliseconds since 1970. A value in seconds, or one
    // counted from program start, would fall far below it.
    EXPECT_GT(health_json()["reddit"].get<std::uint64_t>(), 1700000000000u);
    EXPECT_EQ(health_json()["github"], 0);
}

TEST(DuckDuckGo, ResultPageGivesTheFirstFiveUsableHits) {
    FakeSources fake;
    fake.server.on("GET", "/html/", FakeAnswer::text(fixture("duckduckgo_results.html"), 200, "text/html; charset=utf-8"));
    LAST_DUCKDUCKGO_MS = 0;
    auto json = commands::debug_web_search("  rust  ");
    ASSERT_TRUE(json.ok()) << json.error();
    // A hit without a link is kept with an empty URL, and a missing snippet becomes empty text.
    // Redirect links are already unpacked to their targets.
    const char* expected = R"([)"
        R"({"title":"Rust Programming Language","url":"https://www.rust-lang.org/","snippet":"A language empowering everyone to build reliable and efficient software."},)"
        R"({"title":"Title without href","url":"","snippet":""},)"
        R"({"title":"foobar","url":"https://doc.rust-lang.org/book/","snippet":"The Rust book"},)"
        R"({"title":"Four","url":"https://r4.example/","snippet":""},)"
        R"({"title":"Five","url":"https://r5.example/ç","snippet":""}])";
    EXPECT_EQ(json->dump(), expected);
    EXPECT_GT(LAST_DUCKDUCKGO_MS.load(), 0u);
    auto req = fake.server.requests().at(0);
    // The query is form-encoded with a plus for each space, and the outer spaces are sent along,
    // not trimmed.
    EXPECT_EQ(req.target, "/html/?q=++rust++");
    EXPECT_EQ(req.header("user-agent"), "Mozilla/5.0 ZEVO-OS/7.0 (compatible; autonomous-agent)");
}

TEST(DuckDuckGo, ErrorsLeaveTheStampAlone) {
    FakeSources fake;
    LAST_DUCKDUCKGO_MS = 0;
    // U+3000, the wide space of East Asian text, counts as blank too, so the query is refused as
    // empty.
    EXPECT_EQ(duckduckgo_search(" \t\u3000", 5).error(), "Empty query");
    fake.server.on("GET", "/html/", FakeAnswer::text("busy", 503));
    EXPECT_EQ(duckduckgo_search("rust", 5).error(), "DuckDuckGo HTTP error: status 503 Service Unavailable");
    // Neither the refused query nor the 503 answer may count as contact with the source.
    EXPECT_EQ(LAST_DUCKDUCKGO_MS.load(), 0u);
    // An unexpected layout gives no hits but counts as an answer.
    fake.server.on("GET", "/html/", FakeAnswer::text("<html><body><p>new layout</p></body></html>", 200, "text/html"));
    auto hits = duckduckgo_search("rust", 5);
    ASSERT_TRUE(hits.ok());
    EXPECT_TRUE(hits->empty());
    EXPECT_GT(LAST_DUCKDUCKGO_MS.load(), 0u);
}

TEST(DuckDuckGo, NetworkFailureIsReported) {
    FakeSources fake;
    // The server closes the connection without an answer, so there is no HTTP status to report.
    fake.server.on("GET", "/html/", FakeAnswer{.drop = true});
    auto r = duckduckgo_search("rust", 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Network error: ", 0), 0u);
}

}  // namespace
}  // namespace zevo::web
