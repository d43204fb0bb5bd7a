// The HTTP transport over real sockets on 127.0.0.1: header and body limits,
// framing, exact bodies, the preflight, cross-origin headers, time limits,
// the connection cap, the body budget and the minimum upload rate.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http_test_support.hpp"

namespace zevo::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::TestServer;
using testing::body_of;
using testing::exchange;
using testing::status_line;

// Echoes what the route sees: method, path, query and body.
ServerOptions echo_options() {
    ServerOptions o;
    o.handler = [](const Request& req) {
        return text_response("200 OK", req.method + "|" + req.path + "|" + req.query + "|" + get_clean_body(req));
    };
    return o;
}

TEST(HttpTransport, HeaderBlockLimit) {
    TestServer srv(echo_options());
    auto request_with_head = [](std::size_t head_size) {
        std::string head = "GET /x HTTP/1.1\r\nX-Pad: ";
        head.append(head_size - head.size(), 'a');
        return head + "\r\n\r\n";
    };
    // 16,000 bytes: served; 16,384 exactly: served; 16,385: closed unanswered.
    EXPECT_EQ(status_line(exchange(srv.port(), request_with_head(16000))), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(exchange(srv.port(), request_with_head(16384))), "HTTP/1.1 200 OK");
    EXPECT_EQ(exchange(srv.port(), request_with_head(16385)), "");
    // Never a blank line: closed once the limit is passed, without waiting for the time limit.
    Client c(srv.port());
    c.send(std::string(20000, 'a'));
    EXPECT_EQ(c.read_all(3s), "");
}

// Framing on a raw socket: what the route sees, or the refusal; every
// answer ends with the server closing the connection.
TEST(HttpTransport, ContentLengthForms) {
    struct Case {
        const char* lines;          // header lines between the request line and the blank line
        const char* status;         // the answer's status line
        const char* expected_body;  // the body the route sees (200 only)
    };
    const Case cases[] = {
        {"Content-Length: 5", "HTTP/1.1 200 OK", "hello"},
        {"CONTENT-LENGTH:5", "HTTP/1.1 200 OK", "hello"},
        {"content-length:    3   ", "HTTP/1.1 200 OK", "hel"},
        {"Content-Length: 0004", "HTTP/1.1 200 OK", "hell"},
        {"X-Content-Length: 3", "HTTP/1.1 200 OK", ""},
        {"Content-Length: +4", "HTTP/1.1 400 Bad Request", nullptr},
        {"Content-Length: -1", "HTTP/1.1 400 Bad Request", nullptr},
        {"Content-Length: 5x", "HTTP/1.1 400 Bad Request", nullptr},
        {"Content-Length: 12:34", "HTTP/1.1 400 Bad Request", nullptr},
        {"Content-Length:", "HTTP/1.1 400 Bad Request", nullptr},
        {"Content-Length: 99999999999999999999999", "HTTP/1.1 400 Bad Request", nullptr},  // past 64 bits
        {"Content-Length : 5", "HTTP/1.1 400 Bad Request", nullptr},  // blank before the colon
        {"Content-Length: 2\r\nContent-Length: 4", "HTTP/1.1 400 Bad Request", nullptr},
        {"Content-Length: 4\r\nContent-Length: 4", "HTTP/1.1 400 Bad Request", nullptr},
        {"Content-Length: 4\r\nContent-Length: nope", "HTTP/1.1 400 Bad Request", nullptr},
        {"Transfer-Encoding: chunked", "HTTP/1.1 411 Length Required", nullptr},
        {"Transfer-Encoding: gzip", "HTTP/1.1 501 Not Implemented", nullptr},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5", "HTTP/1.1 400 Bad Request", nullptr},
        {"Content-Length: 5\r\ntransfer-encoding: identity", "HTTP/1.1 400 Bad Request", nullptr},
        {"Host: 127.0.0.1\r\nHost: evil.example", "HTTP/1.1 400 Bad Request", nullptr},
        {"Origin: http://localhost\r\norigin: http://evil.example", "HTTP/1.1 400 Bad Request", nullptr},
        {"Not a header line", "HTTP/1.1 400 Bad Request", nullptr},
        {"X-A: 1\r\n folded: 2", "HTTP/1.1 400 Bad Request", nullptr},
        {"X-A: 1\nContent-Length: 5", "HTTP/1.1 400 Bad Request", nullptr},  // a bare LF inside the block
    };
    TestServer srv(echo_options());
    for (const auto& c : cases) {
        const std::string answer =
            exchange(srv.port(), std::string("POST /p HTTP/1.1\r\n") + c.lines + "\r\n\r\nhello", 3s);
        EXPECT_EQ(status_line(answer), c.status) << c.lines;
        if (c.expected_body) EXPECT_EQ(body_of(answer), std::string("POST|/p||") + c.expected_body) << c.lines;
    }
    // After all of them, a well-formed request on a new connection is served.
    EXPECT_EQ(body_of(exchange(srv.port(), "POST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nok")), "POST|/p||ok");
}

TEST(HttpTransport, BareLineFeedsAnsweredAtOnce) {
    TestServer srv(echo_options());
    for (const char* request : {"GET / HTTP/1.1\nHost: 127.0.0.1\n\n", "GET / HTTP/1.1\r\nHost: x\n\r\n"}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(status_line(exchange(srv.port(), request, 2s)), "HTTP/1.1 400 Bad Request") << request;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
}

TEST(HttpTransport, ReadFraming) {
    EXPECT_EQ(read_framing("POST / HTTP/1.1\r\nContent-Length: 33554432").content_length, 33554432u);
    EXPECT_EQ(read_framing("POST / HTTP/1.1\r\nContent-Length: 18446744073709551615").content_length,
              UINT64_MAX);
    EXPECT_FALSE(read_framing("POST / HTTP/1.1\r\nContent-Length: 18446744073709551616").refusal.empty());
    const Framing none = read_framing("POST / HTTP/1.1");
    EXPECT_EQ(none.content_length, 0u);
    EXPECT_TRUE(none.refusal.empty());
}

TEST(HttpTransport, BodyLimitAnsweredBeforeAnyBodyIsRead) {
    TestServer srv(echo_options());
    const std::string too_large = exchange(srv.port(), "POST /x HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n");
    EXPECT_EQ(too_large, kPayloadTooLarge);
    EXPECT_EQ(too_large.size(), 105u);  // with its X-Content-Type-Options line
    // Exactly 32 MiB is accepted: the server waits for the body (here it gets
    // none and closes when the client stops sending).
    Client c(srv.port());
    c.send("POST /x HTTP/1.1\r\nContent-Length: 33554432\r\n\r\nabc");
    c.shutdown_send();
    EXPECT_EQ(c.read_all(3s), "");
}

TEST(HttpTransport, BodyIsExactlyContentLength) {
    TestServer srv(echo_options());
    // A body holding a blank line and NUL bytes reaches the route whole.
    std::string body = "{\"a\":1}\r\n\r\nsecond part\0\0";
    body.append(std::string("\0\0", 2));
    const std::string req = "POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(body_of(exchange(srv.port(), req)), "POST|/p||" + body);
    // Bytes beyond Content-Length are not part of the body.
    EXPECT_EQ(body_of(exchange(srv.port(), "POST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcdef")), "POST|/p||ab");
    // A short body closes the connection unanswered.
    Client c(srv.port());
    c.send("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    c.shutdown_send();
    EXPECT_EQ(c.read_all(3s), "");
}

TEST(HttpTransport, BodyArrivingInPieces) {
    TestServer srv(echo_options());
    Client c(srv.port());
    c.send("POST /p HTTP/1.1\r\nContent-Length: 200000\r\n\r\n");
    std::string body(200000, 'z');
    for (std::size_t off = 0; off < body.size(); off += 50000) {
        c.send(std::string_view(body).substr(off, 50000));
        std::this_thread::sleep_for(10ms);
    }
    auto answer = c.read_all();
    ASSERT_TRUE(answer);
    EXPECT_EQ(body_of(*answer), "POST|/p||" + body);
}

TEST(HttpTransport, HeadersComeFromTheHeaderBlockOnly) {
    auto req = make_request("POST /api/x HTTP/1.1\r\nHost: 127.0.0.1", "origin: http://evil.example\r\nx-zevo-god: t");
    EXPECT_FALSE(header_value(req, "origin:").has_value());
    EXPECT_FALSE(header_value(req, "x-zevo-god:").has_value());
    EXPECT_EQ(header_value(req, "host:"), "127.0.0.1");
}

TEST(HttpTransport, RequestLineAndTarget) {
    auto req = make_request("GET   /api/file?path=a%2Fb+c?x   HTTP/1.1\r\nHost: x", "");
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/api/file");
    EXPECT_EQ(req.query, "path=a%2Fb+c");
    EXPECT_EQ(url_decode(*query_param(req.query, "path")), "a/b c");
    TestServer srv(echo_options());
    // Fewer than two words: closed unanswered. A lower-case "options" is an ordinary method.
    EXPECT_EQ(exchange(srv.port(), "GET\r\n\r\n"), "");
    EXPECT_EQ(body_of(exchange(srv.port(), "options /z HTTP/1.1\r\n\r\n")), "options|/z||");
}

TEST(HttpTransport, QueryParam) {
    EXPECT_EQ(query_param("a=1&b=2=3&b=4", "b"), "2");
    EXPECT_EQ(query_param("ab=1&a=", "a"), "");
    EXPECT_EQ(query_param("ab=1", "a"), std::nullopt);
}

TEST(HttpTransport, UrlDecode) {
    EXPECT_EQ(url_decode("%C3%BC"), "\xC3\xBC");
    EXPECT_EQ(url_decode("a+b%20c"), "a b c");
    EXPECT_EQ(url_decode("x%4"), "x@");        // missing digit counts as "0"
    EXPECT_EQ(url_decode("x%zzy"), "xy");      // unparsable pair dropped with its "%"
    EXPECT_EQ(url_decode("%+9"), "\t");        // the number parser accepts a sign
    EXPECT_EQ(url_decode("%FF"), "\xEF\xBF\xBD");  // invalid UTF-8 replaced
    EXPECT_EQ(url_decode("%"), std::string(1, '\0'));
}

TEST(HttpTransport, CleanBody) {
    EXPECT_EQ(get_clean_body("GET / HTTP/1.1\r\nHost: x"), "");
    EXPECT_EQ(get_clean_body("GET / HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(get_clean_body("POST / HTTP/1.1\r\n\r\na\r\n\r\nb"), "a\r\n\r\nb");
}

TEST(HttpTransport, PreflightAndCrossOriginHeaders) {
    TestServer srv(echo_options());
    const std::string pre = exchange(srv.port(), "OPTIONS /anything HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n");
    EXPECT_EQ(pre, kPreflight);
    EXPECT_EQ(pre.find("Content-Length"), std::string::npos);
    EXPECT_EQ(pre.find("Access-Control-Allow-Origin"), std::string::npos);
    const std::string local = exchange(srv.port(), "OPTIONS / HTTP/1.1\r\nOrigin: http://localhost:5173\r\n\r\n");
    EXPECT_TRUE(testing::has_header(local, "Access-Control-Allow-Origin: http://localhost:5173"));

    struct Case {
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"http://127.0.0.1", true},           {"http://127.0.0.1:5318", true},
        {"https://localhost:8443", true},      {"http://LOCALHOST:3000", true},
        {"http://[::1]:80", true},             {"null", false},
        {"http://evil.example", false},        {"http://127.0.0.1.evil.example", false},
        {"http://localhost:80@evil.example", false}, {"http://localhost:x", false},
        {"ftp://localhost", false},
    };
    for (const auto& c : cases) {
        const std::string a = exchange(srv.port(), std::string("GET / HTTP/1.1\r\nOrigin: ") + c.origin + "\r\n\r\n");
        EXPECT_EQ(a.find("Access-Control-Allow-Origin: *"), std::string::npos);
        EXPECT_EQ(a.find("Access-Control-Allow-Origin") != std::string::npos, c.allowed) << c.origin;
    }
}

TEST(HttpTransport, PortSetting) {
    EXPECT_EQ(*parse_port(std::nullopt), 5318);
    EXPECT_EQ(*parse_port("0"), 0);
    EXPECT_EQ(*parse_port("8080"), 8080);
    EXPECT_EQ(*parse_port("65535"), 65535);
    for (const char* bad : {"", "65536", "80a", " 80", "+80", "-1", "123456", "0x50"})
        EXPECT_FALSE(parse_port(std::string(bad)).ok()) << bad;
}

TEST(HttpTransport, BindFailureIsReported) {
    TestServer first;
    ServerOptions o;
    o.port = first.port();
    auto second = HttpServer::start(o, ZevoState{});
    EXPECT_FALSE(second.ok());
}

TEST(HttpTransport, HeaderTimeLimitClosesSlowClient) {
    ServerOptions o = echo_options();
    o.header_timeout = 500ms;
    TestServer srv(o);
    Client c(srv.port());
    c.send("GET / HTTP/1.1\r\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.read_all(5s), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(HttpTransport, BodyIdleLimitClosesStalledUpload) {
    ServerOptions o = echo_options();
    o.idle_timeout = 500ms;
    TestServer srv(o);
    Client c(srv.port());
    c.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nab");
    EXPECT_EQ(c.read_all(5s), "");
}

// A slow client and a flood of idle connections do not stop the lock-status
// probe from answering: the flood is larger than the connection cap, so the
// oldest idle connections are closed to make room.
TEST(HttpTransport, SlowClientAndIdleFloodDoNotBlockLockStatus) {
    testing::reset_gate_state();
    ServerOptions o;
    o.max_connections = 64;
    TestServer srv(o);
    std::atomic<bool> stop{false};
    std::thread slow([&] {
        Client c(srv.port());
        const std::string req = "GET /api/lock_status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (std::size_t i = 0; i < req.size() && !stop; ++i) {
            c.send(req.substr(i, 1));
            std::this_thread::sleep_for(1s);
        }
    });
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<Client>(srv.port()));
        idle.back()->send("GET /api/lock_status HTTP/1.1\r\n");
    }
    for (int i = 0; i < 20; ++i) {
        const std::string answer =
            exchange(srv.port(), "GET /api/lock_status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2s);
        ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK") << "attempt " << i;
        EXPECT_EQ(body_of(answer), R"({"locked":false,"usb_keys_present":true})");
    }
    EXPECT_LE(srv.server->open_connections(), 64u + 2);
    stop = true;
    slow.join();
}

// The budget counts bytes received: a large body that would pass it is
// answered 503, small bodies have an allowance of their own on top.
TEST(HttpTransport, BodyMemoryCap) {
    ServerOptions o = echo_options();
    o.max_body_bytes_in_flight = 3000;
    o.small_body_bytes = 1000;
    o.small_body_allowance = 1000;
    TestServer srv(o);
    auto post = [](std::size_t announced, std::size_t sent) {
        return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n" +
               std::string(sent, 'x');
    };
    Client holder(srv.port());
    holder.send(post(2800, 2500));  // holds 2,500 bytes of a large body
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(srv.server->body_bytes_in_flight(), 2500u);
    EXPECT_EQ(status_line(exchange(srv.port(), post(100000, 1000))), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(status_line(exchange(srv.port(), post(900, 900))), "HTTP/1.1 200 OK");
    // An announced length alone holds nothing.
    Client announcer(srv.port());
    announcer.send(post(100000, 0));
    EXPECT_EQ(status_line(exchange(srv.port(), post(400, 400))), "HTTP/1.1 200 OK");
    holder.send(std::string(300, 'y'));
    auto answer = holder.read_all();
    ASSERT_TRUE(answer);
    EXPECT_EQ(status_line(*answer), "HTTP/1.1 200 OK");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(srv.server->body_bytes_in_flight(), 0u);
}

// Uploads that announce the largest body and trickle it hold no budget and
// are closed once they fall below the minimum rate; small POSTs meanwhile
// are answered at once.
TEST(HttpTransport, TricklingUploadsDoNotStarveOthers) {
    ServerOptions o = echo_options();
    o.body_rate_grace = 1500ms;
    TestServer srv(o);
    constexpr int kTricklers = 8;
    std::vector<std::chrono::steady_clock::duration> closed_after(kTricklers);
    std::atomic<int> started{0};
    std::vector<std::thread> tricklers;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kTricklers; ++i) {
        tricklers.emplace_back([&, i] {
            Client c(srv.port());
            c.send("POST /upload HTTP/1.1\r\nContent-Length: 33554432\r\n\r\n");
            ++started;
            for (int tick = 0; tick < 50; ++tick) {  // 10 s at most
                c.send("x");
                if (auto closed = c.read_all(200ms)) {
                    EXPECT_EQ(*closed, "");
                    break;
                }
            }
            closed_after[static_cast<std::size_t>(i)] = std::chrono::steady_clock::now() - begin;
        });
    }
    while (started < kTricklers) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    for (std::size_t size : {std::size_t{16}, std::size_t{64} << 10, std::size_t{1} << 20}) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string answer = exchange(
            srv.port(), "POST /small HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                            std::string(size, 's'),
            2s);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << size;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << size;
    }
    for (auto& t : tricklers) t.join();
    for (const auto& after : closed_after) {
        EXPECT_GE(after, 1400ms);  // not before the grace time
        EXPECT_LT(after, 4s);      // well before the idle limit
    }
    // The closed connections give their bytes back as they end.
    for (int i = 0; i < 100 && srv.server->body_bytes_in_flight() != 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(srv.server->body_bytes_in_flight(), 0u);
}

}  // namespace
}  // namespace zevo::http
