/*
 * Runs http_request against local FakeHttpServer instances and checks both sides of each exchange:
 * the result the caller gets, and the requests the server recorded. A test registers its answers
 * first, then sends, then reads the record. An HTTP status such as 404 still counts as success;
 * ok() is false when the transfer itself fails, a limit is passed or a callback stops it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/base64.hpp"
#include "base/http_client.hpp"
#include "support/fake_http_server.hpp"

using namespace zevo::base;
using zevo::testing::FakeAnswer;
using zevo::testing::FakeHttpServer;
using zevo::testing::FakeRequest;
using namespace std::chrono_literals;

namespace {
// The 5 s limit keeps a stuck transfer from hanging the run. Tests that need a tighter limit
// overwrite it on the returned request.
HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    r.timeout = 5s;
    return r;
}
}  // namespace

TEST(HttpClient, SendsHeadersAndReadsTheAnswer) {
    FakeHttpServer server;
    FakeAnswer answer = FakeAnswer::json(R"({"ok":true})", 201);
    // The spaces around the value must be trimmed on receipt, so the caller sees "value 1".
    answer.headers.emplace_back("X-Custom-Thing", "  value 1 ");
    answer.headers.emplace_back("Set-Cookie", "a=1");
    answer.headers.emplace_back("Set-Cookie", "b=2");
    server.on("GET", "/info", answer);

    auto req = get(server.url("/info?q=1"));
    req.user_agent = "zevo-test/1.0";
    req.headers = {{"X-Token", "abc"}, {"Accept", "application/json"}};
    auto r = http_request(req);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, R"({"ok":true})");
    EXPECT_EQ(r->header("x-custom-thing"), "value 1");
    EXPECT_EQ(r->header("X-CUSTOM-THING"), "value 1");
    EXPECT_EQ(r->header("content-type"), "application/json");
    int cookies = 0;
    // Names are stored in lower case, while header() accepts either case. Repeated headers stay
    // separate entries, so the two Set-Cookie lines must not be merged or overwritten.
    for (const auto& [k, v] : r->headers) {
        for (char c : k) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << k;
        if (k == "set-cookie") ++cookies;
    }
    EXPECT_EQ(cookies, 2);
    EXPECT_EQ(r->final_url, server.url("/info?q=1"));

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/info?q=1");
    EXPECT_EQ(seen[0].header("user-agent"), "zevo-test/1.0");
    EXPECT_EQ(seen[0].header("x-token"), "abc");
    EXPECT_FALSE(seen[0].header("expect"));

    // Any HTTP status is an answer, not an error.
    auto missing = http_request(get(server.url("/nothing")));
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404);
}

// The chain is /a (301) to /b (302) to /c?x=1 (200). One Location is relative and the other
// absolute, so both forms get resolved.
TEST(HttpClient, FollowsRedirectsOneHopAtATime) {
    FakeHttpServer server;
    server.on("GET", "/a", FakeAnswer::redirect("/b", 301));
    server.on("GET", "/b", FakeAnswer::redirect(server.url("/c?x=1"), 302));
    server.on("GET", "/c", FakeAnswer::text("final"));

    std::vector<std::pair<std::string, int>> seen;
    auto req = get(server.url("/a"));
    // The policy is asked before each hop is taken. It receives the full URL, even where the
    // server sent just "/b", and a hop number that starts at 1.
    req.redirect_policy = [&](const std::string& next, int hop) {
        seen.emplace_back(next, hop);
        return true;
    };
    auto r = http_request(req);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "final");
    EXPECT_EQ(r->final_url, server.url("/c?x=1"));
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{server.url("/b"), 1}, {server.url("/c?x=1"), 2}}));
    EXPECT_FALSE(r->header("location"));  // headers are those of the last hop

    // Refused at the second hop: the 302 itself comes back.
    req.redirect_policy = [](const std::string&, int hop) { return hop < 2; };
    // Hop 1 passes and hop 2 does not, so final_url stays at /b, the address that gave the 302.
    auto refused = http_request(req);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, 302);
    EXPECT_EQ(refused->header("location"), server.url("/c?x=1"));
    EXPECT_EQ(refused->final_url, server.url("/b"));

    // Never follow.
    auto never = get(server.url("/a"));
    // A limit of 0 hands back the first redirect as a normal answer, unlike a higher limit, which
    // turns into an error once it is exceeded.
    never.max_redirects = 0;
    auto n = http_request(never);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->status, 301);

    // One more than allowed.
    auto limited = get(server.url("/a"));
    limited.max_redirects = 1;
    // Going from /a to /b uses up the single allowed redirect; the one from /b to /c is the second
    // and fails the whole request.
    auto l = http_request(limited);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error(), "too many redirects (more than 1)");

    // Other schemes are refused.
    server.on("GET", "/file", FakeAnswer::redirect("file:///etc/passwd"));
    EXPECT_FALSE(http_request(get(server.url("/file"))).ok());
}

// Two rules for redirects: a 303 after a POST continues as a GET without body or content type, and
// credentials follow a redirect only within the same origin. The second server provides the
// foreign origin.
TEST(HttpClient, SeeOtherTurnsPostIntoGetAndCredentialsStayAtHome) {
    FakeHttpServer server;
    FakeHttpServer other;
    server.on("POST", "/submit", FakeAnswer::redirect("/done", 303));
    server.on("GET", "/done", FakeAnswer::text("done"));
    server.on("GET", "/away", FakeAnswer::redirect(other.url("/elsewhere"), 307));
    other.on("GET", "/elsewhere", FakeAnswer::text("there"));

    auto post = json_post(server.url("/submit"), {{"a", 1}});
    // The password holds a colon itself. The pair is joined as "user:p:ss", where the first colon
    // ends the user name.
    post.basic_auth = std::make_pair("user", "p:ss");
    auto r = http_request(post);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "done");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("authorization"), "Basic " + base64_encode("user:p:ss"));
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].body, "");
    EXPECT_FALSE(seen[1].header("content-type"));
    EXPECT_EQ(seen[1].header("authorization"), "Basic " + base64_encode("user:p:ss"));  // same origin

    auto away = get(server.url("/away"));
    away.basic_auth = std::make_pair("user", "secret");
    // Credentials are given in both ways here, as basic_auth and as a plain header. Neither may
    // reach the other server, while unrelated headers such as X-Other still travel.
    away.headers = {{"Authorization", "Bearer t"}, {"X-Other", "kept"}};
    auto a = http_request(away);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->body, "there");
    auto there = other.requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_FALSE(there[0].header("authorization"));
    EXPECT_EQ(there[0].header("x-other"), "kept");
}

TEST(HttpClient, SendsByteRanges) {
    FakeHttpServer server;
    // Copies the Range header it received into the answer, so the test can read it from the
    // response.
    server.on("GET", "/blob", [](const FakeRequest& r) {
        FakeAnswer a = FakeAnswer::text("part", 206);
        a.headers.emplace_back("X-Range-Seen", r.header("range").value_or("none"));
        return a;
    });
    auto req = get(server.url("/blob"));
    // Both ends are inclusive, so 10 to 19 asks for ten bytes. Without an end the range runs to
    // the end of the resource, sent as "bytes=5-".
    req.range = ByteRange{10, 19};
    auto r = http_request(req);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->header("x-range-seen"), "bytes=10-19");
    req.range = ByteRange{5, std::nullopt};
    EXPECT_EQ(http_request(req)->header("x-range-seen"), "bytes=5-");
}

TEST(HttpClient, BodyCap) {
    FakeHttpServer server;
    server.on("GET", "/big", FakeAnswer::text(std::string(5000, 'a')));
    FakeAnswer unsized = FakeAnswer::text("");
    unsized.framing = FakeAnswer::Framing::Chunked;
    // The first chunk fits under 4096 and the second brings the total to 6000. A chunked answer
    // announces no length, so the cap must hold against the bytes that actually arrive.
    unsized.chunks = {std::string(3000, 'b'), std::string(3000, 'c')};
    server.on("GET", "/chunked", unsized);

    for (const char* path : {"/big", "/chunked"}) {
        auto req = get(server.url(path));
        req.max_body_bytes = 4096;
        auto r = http_request(req);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error(), "response body over 4096 bytes") << path;
        // Exactly 6000 bytes pass under a cap of 6000: the cap is the largest size allowed, not
        // the first one refused.
        req.max_body_bytes = 6000;
        auto ok = http_request(req);
        ASSERT_TRUE(ok.ok()) << path << ": " << ok.error();
    }
}

// Each route breaks or delays the answer in its own way, and the error text must tell the cases
// apart: a timeout, a connection closed before any reply, and a body cut short.
TEST(HttpClient, TimeLimitsAndBrokenAnswers) {
    FakeHttpServer server;
    FakeAnswer slow = FakeAnswer::text("late");
    slow.delay = 3s;
    server.on("GET", "/slow", slow);
    FakeAnswer dropped;
    dropped.drop = true;
    server.on("GET", "/drop", dropped);
    FakeAnswer cut = FakeAnswer::text(std::string(1000, 'x'));
    // Closes after 100 of 1000 bytes. The caller must get an error, not a short body that looks
    // complete.
    cut.drop_after_body_bytes = 100;
    server.on("GET", "/cut", cut);
    FakeAnswer unframed = FakeAnswer::text("until the end");
    // With no length and no chunks, the closing of the connection marks the end of the body, so
    // here it counts as success.
    unframed.framing = FakeAnswer::Framing::UntilClose;
    server.on("GET", "/unframed", unframed);

    auto req = get(server.url("/slow"));
    req.timeout = 300ms;
    auto begin = std::chrono::steady_clock::now();
    auto r = http_request(req);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
    // The server answers after 3 s, so returning within 2.5 s shows that the 300 ms limit ended
    // the call.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);

    auto d = http_request(get(server.url("/drop")));
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().find("Empty reply"), std::string::npos) << d.error();

    auto c = http_request(get(server.url("/cut")));
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().find("transfer closed"), std::string::npos) << c.error();

    auto u = http_request(get(server.url("/unframed")));
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(u->body, "until the end");
    EXPECT_FALSE(u->header("content-length"));

    // The inner block destroys the server but keeps its URL, which leaves an address where the
    // server no longer listens. The test asks only for some error text, not a particular wording.
    std::string gone_url;
    {
        FakeHttpServer gone;
        gone_url = gone.url("/x");
    }
    auto refused = http_request(get(gone_url));
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error().empty());
}

TEST(HttpClient, LowSpeedLimit) {
    FakeHttpServer server;
    FakeAnswer trickle = FakeAnswer::text("");
    trickle.framing = FakeAnswer::Framing::Chunked;
    trickle.chunks = std::vector<std::string>(20, "x");
    trickle.chunk_delay = 400ms;
    server.on("GET", "/trickle", trickle);
    auto req = get(server.url("/trickle"));
    // One byte every 400 ms is about 2.5 bytes per second, far below 1000. The whole body would
    // take around 8 s, so the 1 s speed window has to fire before the 5 s timeout from get(), and
    // the error must say so.
    req.low_speed_bytes = 1000;
    req.low_speed_time = 1s;
    auto r = http_request(req);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("too slow"), std::string::npos) << r.error();
}

TEST(HttpClient, StreamsAndReportsProgress) {
    FakeHttpServer server;
    FakeAnswer stream = FakeAnswer::text("");
    stream.framing = FakeAnswer::Framing::Chunked;
    stream.chunks = {"{\"a\":1}\n", "{\"b\":2}\n", "{\"c\":3}\n"};
    stream.chunk_delay = 20ms;
    server.on("GET", "/stream", stream);
    server.on("GET", "/sized", FakeAnswer::text(std::string(100000, 'z')));

    auto req = get(server.url("/stream"));
    std::string got;
    int calls = 0;
    // With on_data set, the pieces go to the callback and the result's body stays empty. Returning
    // true keeps the transfer going.
    req.on_data = [&](std::string_view chunk) {
        got += chunk;
        ++calls;
        return true;
    };
    auto r = http_request(req);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(got, "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
    // The pauses between chunks should make them arrive separately; a client that gathered the
    // whole body first would call back fewer times.
    EXPECT_GE(calls, 3);
    EXPECT_EQ(r->body, "");

    req.on_data = [](std::string_view) { return false; };
    auto aborted = http_request(req);
    ASSERT_FALSE(aborted.ok());
    EXPECT_EQ(aborted.error(), "transfer aborted by the caller");

    auto sized = get(server.url("/sized"));
    std::uint64_t last_done = 0;
    std::optional<std::uint64_t> last_total;
    // Keeps just the latest report, so the checks below see the final one: done must have reached
    // the full 100000 bytes. The total is optional because a server need not announce a length.
    sized.on_progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
        last_done = done;
        last_total = total;
        return true;
    };
    auto s = http_request(sized);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(last_done, 100000u);
    EXPECT_EQ(last_total, 100000u);
    sized.on_progress = [](std::uint64_t, std::optional<std::uint64_t>) { return false; };
    EXPECT_FALSE(http_request(sized).ok());
}

// A proxy resolves names itself, so a pinned request must never use one,
// whichever of the proxy variables is set.
TEST(HttpClient, ResolvePinsTheAddressAndSkipsProxies) {
    FakeHttpServer server;
    FakeHttpServer proxy;
    server.on("GET", "/pinned", FakeAnswer::text("pinned"));
    // If a request did go through the proxy, it would get this body instead of "pinned" and leave
    // a record there.
    proxy.enqueue(FakeAnswer::text("via proxy"));
    const std::string port = std::to_string(server.port());
    // The empty entry is the plain run with no proxy variable set by the test; the other two each
    // set one.
    for (const char* variable : {"", "http_proxy", "ALL_PROXY"}) {
        if (*variable) setenv(variable, proxy.url().c_str(), 1);
        // Names under .invalid are reserved and never resolve, so reaching the server proves that
        // the pinned address was used.
        auto req = get("http://zevo-pinned.invalid:" + port + "/pinned");
        req.resolve = {"zevo-pinned.invalid:" + port + ":127.0.0.1"};
        auto r = http_request(req);
        // Unset before the assertions, because a failing ASSERT_TRUE returns from the test at once
        // and would leave the variable set for the tests that follow in this process.
        if (*variable) unsetenv(variable);
        ASSERT_TRUE(r.ok()) << variable << ": " << r.error();
        EXPECT_EQ(r->body, "pinned") << variable;
        // Pinning changes where the connection goes, not the Host header, which still carries the
        // name and port from the URL.
        EXPECT_EQ(server.requests().back().header("host"), "zevo-pinned.invalid:" + port);
    }
    EXPECT_TRUE(proxy.requests().empty());
}

TEST(HttpClient, Encoders) {
    // Works byte by byte: é is two bytes in UTF-8 and becomes %C3%A9. A space becomes %20 here but
    // + in form_encode, which also keeps * and escapes ~, the reverse of how ~ is treated here.
    EXPECT_EQ(percent_encode("aZ09-._~ /?&=+%é"), "aZ09-._~%20%2F%3F%26%3D%2B%25%C3%A9");
    EXPECT_EQ(form_encode({{"q", "a b&c=d"}, {"empty", ""}, {"sym", "*~!"}}), "q=a+b%26c%3Dd&empty=&sym=*%7E%21");
    EXPECT_EQ(form_encode({}), "");

    // json_post just builds the request. Nothing is sent, so no server is needed at this address.
    auto req = json_post("http://127.0.0.1:1/x", {{"k", "v"}, {"n", 2}});
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, R"({"k":"v","n":2})");
    ASSERT_EQ(req.headers.size(), 1u);
    EXPECT_EQ(req.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
}

TEST(HttpClient, ManyThreadsAtOnce) {
    FakeHttpServer server;
    server.on("GET", "/n", FakeAnswer::text("n"));
    std::vector<std::thread> threads;
    // Atomic because all eight threads add to it. Eight threads with five requests each make the
    // 40 expected below.
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 5; ++j)
                if (auto r = http_request(get(server.url("/n"))); r.ok() && r->body == "n") ++ok;
        });
    // The threads use server and ok by reference, so they must finish before the count is read and
    // the server is destroyed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 40);
}

// Tests the fake server itself, on which the tests above depend. A matching route wins over the
// queue, queued answers go out in order to requests without a route, and after that the reply is
// 404.
TEST(FakeHttpServer, RoutesQueueAndRecords) {
    FakeHttpServer server;
    server.on("*", "/api/*", [](const FakeRequest& r) { return FakeAnswer::text(r.method + " " + r.path); });
    server.enqueue(FakeAnswer::text("first", 503));
    server.enqueue(FakeAnswer::text("second"));

    // Two answers are already queued, yet this request gets the route's text and leaves the queue
    // untouched. r.path excludes the query, as the POST below shows.
    EXPECT_EQ(http_request(get(server.url("/api/tags")))->body, "GET /api/tags");
    auto post = json_post(server.url("/api/chat?stream=false&q=a+b%21"), {{"m", "x"}});
    EXPECT_EQ(http_request(post)->body, "POST /api/chat");
    auto first = http_request(get(server.url("/other")));
    EXPECT_EQ(first->status, 503);
    EXPECT_EQ(first->body, "first");
    EXPECT_EQ(http_request(get(server.url("/other")))->body, "second");
    EXPECT_EQ(http_request(get(server.url("/other")))->status, 404);

    HttpRequest head = get(server.url("/api/head"));
    head.method = "HEAD";
    auto h = http_request(head);
    ASSERT_TRUE(h.ok()) << h.error();
    // The route does return text for HEAD, but the client must report an empty body and not wait
    // for one.
    EXPECT_EQ(h->body, "");

    // Six requests were sent: tags, chat, three to /other, and the HEAD. So index 1 is the chat
    // POST and index 5 the HEAD.
    ASSERT_TRUE(server.wait_for_requests(6));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[1].query, "stream=false&q=a+b%21");
    // query keeps the raw text, while query_param decodes it: + becomes a space and %21 becomes an
    // exclamation mark. A missing name gives no value rather than an empty string.
    EXPECT_EQ(seen[1].query_param("q"), "a b!");
    EXPECT_EQ(seen[1].query_param("stream"), "false");
    EXPECT_FALSE(seen[1].query_param("missing"));
    EXPECT_EQ(seen[1].body, R"({"m":"x"})");
    EXPECT_EQ(seen[5].method, "HEAD");
    server.clear_requests();
    EXPECT_EQ(server.request_count(), 0u);
}
