/*
 * Runs the Wikipedia, GitHub and Reddit lookups against a local fake server and checks both
 * directions: the exact request target and headers sent, and the JSON or error text handed back.
 * Most tests go through the command functions, while some call the web layer directly to reach its
 * error texts. Each source has a process-wide "last success" time in milliseconds; tests set it to
 * zero first, so that a later non-zero value can only come from the call under test. Routes are
 * registered before the call that needs them, and registering the same route again replaces its
 * answer.
 */
#include <gtest/gtest.h>

#include "commands/github.hpp"
#include "commands/search.hpp"
#include "web/ext_health.hpp"
#include "web/github.hpp"
#include "web/reddit.hpp"
#include "web/text.hpp"
#include "web/wikipedia.hpp"
#include "web_test_support.hpp"

namespace zevo::web {
namespace {

using testing::FakeSources;
using testing::fixture;
using zevo::testing::FakeAnswer;

// ---- Wikipedia -------------------------------------------------------

TEST(Wikipedia, SearchAsksTheEditionAndBuildsLinks) {
    FakeSources fake;
    // The wildcard path answers each edition, so the checks below can look at the path that was
    // really asked.
    fake.server.on("GET", "*", FakeAnswer::json(fixture("wikipedia_search.json")));
    LAST_WIKIPEDIA_MS = 0;
    auto json = commands::wikipedia_search("a b/c", std::nullopt, std::nullopt);
    ASSERT_TRUE(json.ok()) << json.error();
    const std::string base = fake.server.url();
    // Spaces in the title show up as underscores in the link and parentheses are percent-encoded.
    // A page without a description keeps the key with null, and keys come out in alphabetical
    // order.
    EXPECT_EQ(json->dump(), R"j([{"description":"General-purpose programming language","title":"Python (programming language)","url":")j" +
                                base + R"j(/en/wiki/Python_%28programming_language%29"},{"description":null,"title":"Monty Python","url":")j" +
                                base + R"j(/en/wiki/Monty_Python"}])j");
    EXPECT_GT(LAST_WIKIPEDIA_MS.load(), 0u);
    auto req = fake.server.requests().at(0);
    // The query uses %20 for a space, not the plus sign of form encoding, and the slash is
    // escaped. With no edition and no count given, the defaults are "en" and 5.
    EXPECT_EQ(req.target, "/en/api/rest_v1/page/search/title?q=a%20b%2Fc&limit=5");
    EXPECT_EQ(req.header("user-agent"), "ZEVO-OS/8.0 (wikipedia-integration; contact: ops@example.org)");

    // A count of 50 is cut to 20, the upper limit.
    ASSERT_TRUE(commands::wikipedia_search("ç", std::string("de"), 50).ok());
    EXPECT_EQ(fake.server.requests().at(1).target, "/de/api/rest_v1/page/search/title?q=%C3%A7&limit=20");
    // There is no lower limit: 0 is sent as it is, and an empty query still goes out instead of
    // being refused.
    ASSERT_TRUE(commands::wikipedia_search("", std::string("tr"), 0).ok());
    EXPECT_EQ(fake.server.requests().at(2).target, "/tr/api/rest_v1/page/search/title?q=&limit=0");
}

TEST(Wikipedia, RefusedLanguageAndBadAnswers) {
    FakeSources fake;
    // The language ends up in the request URL as its edition part, so a value holding a slash,
    // dot, hash or space, or no text at all, is refused. Both functions report this under their
    // usual "request failed" prefix.
    for (const char* lang : {"d/e", "en.evil", "e#", "", "de "}) {
        auto r = wikipedia::search("x", std::string(lang), std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("Wikipedia search request failed: ", 0), 0u) << lang;
        EXPECT_EQ(wikipedia::summary("x", std::string(lang)).error().rfind("Wikipedia summary request failed: ", 0), 0u);
    }
    // The refusal comes before any connection is made.
    EXPECT_EQ(fake.server.request_count(), 0u);

    LAST_WIKIPEDIA_MS = 0;
    // A page entry without its key fails the whole search instead of being skipped.
    fake.server.on("GET", "/en/api/rest_v1/page/search/title", FakeAnswer::json(R"({"pages":[{"title":"No key"}]})"));
    auto r = wikipedia::search("x", std::nullopt, std::nullopt);
    EXPECT_EQ(r.error().rfind("Wikipedia search JSON parse: ", 0), 0u) << r.error();
    // The extract is required, so a body with only a title is a parse error.
    fake.server.on("GET", "/en/api/rest_v1/page/summary/*", FakeAnswer::json(R"({"title":"T"})"));
    EXPECT_EQ(wikipedia::summary("T", std::nullopt).error().rfind("Wikipedia summary JSON parse: ", 0), 0u);
    // A repeated key is an error too; neither value is silently taken.
    fake.server.on("GET", "/en/api/rest_v1/page/summary/*", FakeAnswer::json(R"({"title":"T","extract":"e","extract":"twice"})"));
    EXPECT_EQ(wikipedia::summary("T", std::nullopt).error().rfind("Wikipedia summary JSON parse: ", 0), 0u);
    fake.server.on("GET", "/en/api/rest_v1/page/summary/*", FakeAnswer::json(R"({"detail":"Not found."})", 404));
    // The status error names the full URL, with the title already encoded, and leaves out the
    // answer's body.
    EXPECT_EQ(wikipedia::summary("No Such", std::nullopt).error(),
              "Wikipedia summary HTTP 404 Not Found: " + fake.server.url("/en/api/rest_v1/page/summary/No%20Such"));
    // None of the failures above may move the time of the last success.
    EXPECT_EQ(LAST_WIKIPEDIA_MS.load(), 0u);
}

TEST(Wikipedia, Summary) {
    FakeSources fake;
    fake.server.on("GET", "/en/api/rest_v1/page/summary/*", FakeAnswer::json(fixture("wikipedia_summary.json")));
    auto json = commands::wikipedia_summary("Ada Lovelace", std::nullopt);
    ASSERT_TRUE(json.ok()) << json.error();
    // The display title keeps its HTML markup, so whoever shows it has to deal with the tags. Keys
    // are again alphabetical.
    EXPECT_EQ(json->dump(),
              R"j({"content_url":"https://en.wikipedia.org/wiki/Ada_Lovelace","description":"English mathematician (1815–1852)",)j"
              R"j("display_title":"<span class=\"mw-page-title-main\">Ada Lovelace</span>",)j"
              R"j("extract":"Augusta Ada King, Countess of Lovelace was an English mathematician and writer.",)j"
              R"("thumbnail_url":"https://upload.example/ada.jpg","title":"Ada Lovelace"})");
    EXPECT_EQ(fake.server.requests().at(0).target, "/en/api/rest_v1/page/summary/Ada%20Lovelace");

    // Without content_urls (or without desktop.page) the link is built from the requested title.
    for (const char* body : {R"({"title":"T","extract":"e"})", R"({"title":"T","extract":"e","content_urls":{"mobile":{}}})",
                             R"({"title":"T","extract":"e","content_urls":{"desktop":{}}})"}) {
        fake.server.on("GET", "/en/api/rest_v1/page/summary/*", FakeAnswer::json(body));
        auto s = wikipedia::summary("İki kelime", std::nullopt);
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(s->content_url, fake.server.url("/en/wiki/%C4%B0ki%20kelime")) << body;
        EXPECT_FALSE(s->thumbnail_url.has_value());
    }
}

// ---- GitHub ----------------------------------------------------------

TEST(GitHub, RecordCommandsSendTokenAndDecode) {
    FakeSources fake;
    fake.server.on("GET", "/user", FakeAnswer::json(fixture("github_profile.json")));
    fake.server.on("GET", "/repos/octocat/Hello-World/commits", FakeAnswer::json(fixture("github_commits.json")));
    fake.server.on("GET", "/repos/octocat/Hello-World/issues", FakeAnswer::json(fixture("github_issues.json")));
    fake.server.on("GET", "/users/octocat/repos", FakeAnswer::json(fixture("github_repos.json")));
    // The token owner's list has its own path, separate from the list of a named user.
    fake.server.on("GET", "/user/repos", FakeAnswer::json("[]"));

    auto profile = commands::github_get_profile("tok");
    ASSERT_TRUE(profile.ok()) << profile.error();
    // Unlike the Wikipedia output, these records keep a fixed field order instead of sorting, and
    // absent texts stay as null. Comparing the dump pins both.
    EXPECT_EQ(profile->dump(),
              R"({"login":"octocat","name":null,"avatar_url":"https://avatars.example/u/1?v=4","public_repos":8,"followers":20000,"following":9,"bio":null})");
    auto req = fake.server.requests().at(0);
    EXPECT_EQ(req.header("authorization"), "Bearer tok");
    EXPECT_EQ(req.header("accept"), "application/vnd.github+json");
    EXPECT_EQ(req.header("user-agent"), "ZEVO-OS/8.0");

    auto commits = commands::github_get_commits("tok", "octocat", "Hello-World");
    ASSERT_TRUE(commits.ok()) << commits.error();
    // Only the fields listed here are passed on, with the nesting of commit and author kept.
    EXPECT_EQ((*commits)[0].dump(),
              R"({"sha":"7fd1a60b01f91b314f59955a4e4d4e80d8edf11d","commit":{"message":"Merge pull request #6 from Spaceghost/patch-1\n\nNew line at end of file.","author":{"name":"The Octocat","date":"2012-03-06T23:06:50Z"}},"html_url":"https://github.com/octocat/Hello-World/commit/7fd1a60b01f91b314f59955a4e4d4e80d8edf11d"})");
    EXPECT_EQ(fake.server.requests().at(1).target, "/repos/octocat/Hello-World/commits?per_page=20");

    auto issues = commands::github_get_issues("tok", "octocat", "Hello-World");
    ASSERT_TRUE(issues.ok()) << issues.error();
    EXPECT_EQ((*issues)[0]["user"].dump(), R"({"login":"octocat","avatar_url":"https://avatars.example/u/1?v=4"})");
    EXPECT_EQ(fake.server.requests().at(2).target, "/repos/octocat/Hello-World/issues?state=open&per_page=20");

    auto repos = commands::github_list_repos("tok", "octocat");
    ASSERT_TRUE(repos.ok()) << repos.error();
    // The second entry is the one with null description and language, which the record commands
    // pass on unchanged.
    EXPECT_EQ((*repos)[1].dump(),
              R"({"name":"empty","full_name":"octocat/empty","description":null,"html_url":"https://github.com/octocat/empty","stargazers_count":0,"forks_count":0,"language":null,"updated_at":"2024-02-01T00:00:00Z","private":true})");
    EXPECT_EQ(fake.server.requests().at(3).target, "/users/octocat/repos?sort=updated&per_page=30");

    // An empty username lists the token's own; an empty token still sends "Bearer ".
    ASSERT_TRUE(commands::github_list_repos("", "").ok());
    req = fake.server.requests().at(4);
    EXPECT_EQ(req.target, "/user/repos?sort=updated&per_page=30");
    // HTTP parsing may trim the blank at the end of a header value, so both forms are accepted.
    auto auth = req.header("authorization").value_or("none");
    EXPECT_TRUE(auth == "Bearer " || auth == "Bearer") << auth;
    EXPECT_EQ(LAST_GITHUB_MS.load(), 0u);  // only the repository search stamps
}

TEST(GitHub, NamesStayOneSegmentAndTokensStayInTheirHeader) {
    FakeSources fake;
    fake.server.on("GET", "*", FakeAnswer::json("[]"));
    // Without escaping, the slash would add a path segment, and the question mark or hash would
    // end the path early. Encoded, each name stays a single segment.
    ASSERT_TRUE(commands::github_get_commits("tok", "a/b", "c?d#e").ok());
    EXPECT_EQ(fake.server.requests().at(0).target, "/repos/a%2Fb/c%3Fd%23e/commits?per_page=20");
    // Two spaces are not an empty username: the name is not trimmed, so the call goes to the path
    // for a named user.
    ASSERT_TRUE(commands::github_list_repos("tok", "  ").ok());
    EXPECT_EQ(fake.server.requests().at(1).target, "/users/%20%20/repos?sort=updated&per_page=30");
    // Encoding cannot rescue "." and "..", because URL parsing folds dot segments even when
    // written as %2e. Such names would change the path, so they are refused.
    for (auto [owner, repo] : {std::pair{"..", "x"}, std::pair{"x", "."}}) {
        auto r = commands::github_get_issues("tok", owner, repo);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("GitHub API request failed: ", 0), 0u);
    }
    EXPECT_EQ(commands::github_list_repos("tok", "..").error().rfind("GitHub API request failed: ", 0), 0u);
    // A CR LF inside the token would end the header and start a new one, so the request is not
    // sent. The error must not repeat the token, which could otherwise end up in a log or on
    // screen.
    auto bad_token = commands::github_get_profile("s3cr3t\r\nX-Injected: 1");
    ASSERT_FALSE(bad_token.ok());
    EXPECT_EQ(bad_token.error().rfind("GitHub API request failed: ", 0), 0u);
    EXPECT_EQ(bad_token.error().find("s3cr3t"), std::string::npos);
    // Only the two successful calls reached the server.
    EXPECT_EQ(fake.server.request_count(), 2u);
}

TEST(GitHub, ErrorsOfTheRecordCommands) {
    FakeSources fake;
    const std::string not_found = R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest"})";
    fake.server.on("GET", "/user", FakeAnswer::json(not_found, 404));
    // The answer's body follows the status in this error, so GitHub's own message reaches the
    // caller.
    EXPECT_EQ(commands::github_get_profile("t").error(), "GitHub API error 404 Not Found: " + not_found);
    fake.server.on("GET", "/user", FakeAnswer::json(R"({"message":"Bad credentials"})", 401));
    EXPECT_EQ(commands::github_get_profile("").error(), R"(GitHub API error 401 Unauthorized: {"message":"Bad credentials"})");

    // Each entry breaks one rule: null for a required boolean, a negative count, a fraction,
    // 18446744073709551616 (one more than a 64-bit unsigned integer can hold), a repeated key, an
    // object in place of the list, and text that is not JSON.
    const char* bad_repo_lists[] = {
        R"([{"name":"n","full_name":"f","html_url":"h","stargazers_count":1,"forks_count":1,"updated_at":"u","private":null}])",
        R"([{"name":"n","full_name":"f","html_url":"h","stargazers_count":-1,"forks_count":1,"updated_at":"u","private":false}])",
        R"([{"name":"n","full_name":"f","html_url":"h","stargazers_count":1.5,"forks_count":1,"updated_at":"u","private":false}])",
        R"([{"name":"n","full_name":"f","html_url":"h","stargazers_count":18446744073709551616,"forks_count":1,"updated_at":"u","private":false}])",
        R"([{"name":"n","name":"twice","full_name":"f","html_url":"h","stargazers_count":1,"forks_count":1,"updated_at":"u","private":false}])",
        R"({"not":"a list"})",
        "not json",
    };
    for (const char* body : bad_repo_lists) {
        fake.server.on("GET", "/users/x/repos", FakeAnswer::json(body));
        auto r = commands::github_list_repos("t", "x");
        ASSERT_FALSE(r.ok()) << body;
        EXPECT_EQ(r.error().rfind("JSON parse error: ", 0), 0u) << body;
    }

    // A server that never answers is cut off by the time limit.
    fake.server.on("GET", "/user", FakeAnswer{.body = "{}", .delay = std::chrono::seconds(6)});
    // Starting from the current settings keeps the fake server's addresses; only the time limit
    // changes.
    WebSettings s = web_settings();
    s.github_timeout = std::chrono::milliseconds(300);
    set_web_settings(s);
    auto slow = commands::github_get_profile("t");
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error().rfind("GitHub API request failed: ", 0), 0u);
    fake.server.stop();
}

TEST(GitHub, SearchTopAndRepositorySearch) {
    FakeSources fake;
    // Both searches share one path, so the handler tells them apart by the text "stars:", which
    // the top list sends with its colon unescaped.
    fake.server.on("GET", "/search/repositories", [](const zevo::testing::FakeRequest& r) {
        if (r.query.find("stars:") != std::string::npos)
            return FakeAnswer::json(R"({"total_count":1,"items":)" + fixture("github_repos.json") + "}");
        return FakeAnswer::json(fixture("github_search.json"));
    });
    auto top = commands::github_search_top();
    ASSERT_TRUE(top.ok()) << top.error();
    EXPECT_EQ(top->size(), 2u);
    auto req = fake.server.requests().at(0);
    EXPECT_EQ(req.target, "/search/repositories?q=stars:%3E10000&sort=stars&order=desc&per_page=100");
    // The top list goes out without any token.
    EXPECT_FALSE(req.header("authorization").has_value());

    LAST_GITHUB_MS = 0;
    auto hits = commands::search_github_repos("c++ tips", std::nullopt);
    ASSERT_TRUE(hits.ok()) << hits.error();
    // The search is lenient where the record commands are strict: missing details become empty
    // text, "unknown" or 0, and even a hit with nothing usable still gives a row.
    EXPECT_EQ(hits->dump(),
              R"([{"description":"Empowering everyone to build reliable and efficient software.","full_name":"rust-lang/rust","language":"Rust","stars":99000,"url":"https://github.com/rust-lang/rust"},)"
              R"({"description":"","full_name":"someone/nolang","language":"unknown","stars":0,"url":"https://github.com/someone/nolang"},)"
              R"({"description":"","full_name":"","language":"unknown","stars":0,"url":""}])");
    EXPECT_GT(LAST_GITHUB_MS.load(), 0u);
    req = fake.server.requests().at(1);
    // Without a count, 5 results are asked for, and the plus signs are escaped so they are not
    // read as spaces.
    EXPECT_EQ(req.target, "/search/repositories?q=c%2B%2B%20tips&sort=stars&order=desc&per_page=5");
    EXPECT_EQ(req.header("user-agent"), "ZEVO-OS/8.0 (ombral AI; github.com)");
    // The header may be absent or hold some other value, but not the media type used by the record
    // commands.
    EXPECT_FALSE(req.header("accept").has_value() && *req.header("accept") == "application/vnd.github+json");

    // A count of 3 passes through, 25 is cut to 10, and 0 is sent unchanged.
    for (auto [count, sent] : {std::pair{3, "3"}, std::pair{25, "10"}, std::pair{0, "0"}}) {
        ASSERT_TRUE(commands::search_github_repos("q", count).ok());
        EXPECT_EQ(fake.server.requests().back().query_param("per_page"), sent);
    }
}

TEST(GitHub, RepositorySearchErrors) {
    FakeSources fake;
    LAST_GITHUB_MS = 0;
    fake.server.on("GET", "/search/repositories", FakeAnswer::json(R"({"message":"Validation Failed"})", 422));
    // Here the error holds only the status, without the body that the record commands add.
    EXPECT_EQ(commands::search_github_repos("", std::nullopt).error(), "GitHub API HTTP 422 Unprocessable Entity");
    EXPECT_EQ(fake.server.requests().at(0).query_param("q"), "");
    fake.server.on("GET", "/search/repositories", FakeAnswer::json("{}", 403));
    EXPECT_EQ(commands::search_github_repos("x", std::nullopt).error(), "GitHub API HTTP 403 Forbidden");
    // No items key, items that are not an array, and a top level that is not an object all lead to
    // the same message.
    for (const char* body : {R"({"total_count":0})", R"({"items":{}})", "[]"}) {
        fake.server.on("GET", "/search/repositories", FakeAnswer::json(body));
        EXPECT_EQ(commands::search_github_repos("x", std::nullopt).error(), "GitHub API: items field missing") << body;
    }
    EXPECT_EQ(LAST_GITHUB_MS.load(), 0u);
    fake.server.on("GET", "/search/repositories", FakeAnswer::json(R"({"items":[]})"));
    // An empty list is a real answer: it gives an empty result and moves the success time, which
    // stayed at zero through the errors above.
    EXPECT_EQ(commands::search_github_repos("x", std::nullopt).value().dump(), "[]");
    EXPECT_GT(LAST_GITHUB_MS.load(), 0u);
}

// ---- Reddit ----------------------------------------------------------

TEST(Reddit, PostsFromARecordedAnswer) {
    FakeSources fake;
    std::string long_text;
    // One-byte and two-byte characters alternate, so the first 200 characters take 300 bytes. A
    // preview cut by bytes would come out different.
    for (int i = 0; i < 500; ++i) long_text += (i % 2 ? "ş" : "a");
    std::string body = fixture("reddit_search.json");
    // SELFTEXT is a marker of 8 bytes in the fixture, replaced by the long text before the body is
    // served.
    body.replace(body.find("SELFTEXT"), 8, long_text);
    fake.server.on("GET", "/search.json", FakeAnswer::json(body));
    LAST_REDDIT_MS = 0;
    auto json = commands::search_reddit_posts("c++ tips", std::nullopt);
    ASSERT_TRUE(json.ok()) << json.error();
    ASSERT_EQ(json->size(), 4u);
    EXPECT_EQ((*json)[0]["preview"], first_chars(long_text, 200));
    EXPECT_EQ(char_count((*json)[0]["preview"].get<std::string>()), 200u);
    // The link joins the configured public Reddit address with the post's path, not with the fake
    // server's address.
    EXPECT_EQ((*json)[0]["url"], "https://reddit.test/r/rust/comments/abc/tips/");
    EXPECT_EQ((*json)[0]["subreddit"], "r/rust");
    EXPECT_EQ((*json)[0]["score"], 1234);
    // Negative scores are kept, not raised to zero.
    EXPECT_EQ((*json)[1].dump(),
              R"({"preview":"","score":-3,"subreddit":"r/cpp","title":"Negative","url":"https://reddit.test/r/cpp/comments/def/neg/"})");
    EXPECT_EQ((*json)[2]["score"], 0);
    // A post without usable fields still gives a row; its link is then the bare site address.
    EXPECT_EQ((*json)[3].dump(), R"({"preview":"","score":0,"subreddit":"","title":"","url":"https://reddit.test"})");
    EXPECT_GT(LAST_REDDIT_MS.load(), 0u);
    auto req = fake.server.requests().at(0);
    EXPECT_EQ(req.target, "/search.json?q=c%2B%2B%20tips&limit=5&sort=relevance");
    EXPECT_EQ(req.header("user-agent"), "ZEVO-OS/8.0 (ombral AI; reddit search)");
    // The count is capped at 10 as in the GitHub search, and 0 is passed on.
    for (auto [count, sent] : {std::pair{25, "10"}, std::pair{0, "0"}}) {
        ASSERT_TRUE(commands::search_reddit_posts("q", count).ok());
        EXPECT_EQ(fake.server.requests().back().query_param("limit"), sent);
    }
}

TEST(Reddit, Errors) {
    FakeSources fake;
    LAST_REDDIT_MS = 0;
    fake.server.on("GET", "/search.json", FakeAnswer::json("{}", 429));
    EXPECT_EQ(search_reddit("x", 5).error(), "Reddit API HTTP 429 Too Many Requests");
    fake.server.on("GET", "/search.json", FakeAnswer::json(R"({"data":{}})"));
    EXPECT_EQ(search_reddit("x", 5).error(), "Reddit: data.children missing");
    // A web page sent with status 200 must still fail, because the body is not JSON.
    fake.server.on("GET", "/search.json", FakeAnswer::text("<html>", 200, "text/html"));
    EXPECT_FALSE(search_reddit("x", 5).ok());
    // The three failures leave the success time alone; the empty but well-formed list below moves
    // it.
    EXPECT_EQ(LAST_REDDIT_MS.load(), 0u);
    fake.server.on("GET", "/search.json", FakeAnswer::json(R"({"data":{"children":[]}})"));
    EXPECT_TRUE(search_reddit("x", 5).value().empty());
    EXPECT_GT(LAST_REDDIT_MS.load(), 0u);
}

}  // namespace
}  // namespace zevo::web
