// The router's preamble and gates: presence, lock, origin, access, dispatch.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <tuple>

#include "base/time_fmt.hpp"
#include "http/gates.hpp"
#include "http/god_auth.hpp"
#include "http/router.hpp"
#include "http/routes/table.hpp"
#include "http/static_files.hpp"
#include "http_test_support.hpp"
#include "support/temp_home.hpp"
#include "web/web_test_support.hpp"

namespace zevo::http {
namespace {

// 64 characters long. The tests cut one off or add one to show that only the complete token is
// accepted.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Hands a request straight to the router without a socket, so the gates can be tested with
// hand-written headers. The default Host is a loopback one, which passes the origin gate; tests
// that replace the headers must supply their own.
std::string route(std::string_view request_line, std::string_view headers = "Host: 127.0.0.1:5318\r\n",
                  std::string_view body = "") {
    std::string head = std::string(request_line) + " HTTP/1.1\r\n" + std::string(headers);
    // make_request takes the head without its final line break. With no headers, "GET / HTTP/1.1"
    // plus CRLF loses those two characters and only the request line remains.
    if (!head.empty() && head.back() == '\n') head.resize(head.size() - 2);
    return handle_http_request(make_request(head, body));
}

std::string status(const std::string& a) { return testing::status_line(a); }
std::string body(const std::string& a) { return testing::body_of(a); }

// Clears what the gates read from outside the request: the shared gate state, the client-mode
// variable and the clock. The temporary home keeps a marker file on the real machine from
// switching client mode on.
class Gates : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        unsetenv("ZEVO_CLIENT_MODE");
    }
    void TearDown() override {
        testing::reset_gate_state();
        unsetenv("ZEVO_CLIENT_MODE");
        // Back to the real clock. The functions installed by the presence test refer to its local
        // variables, so they must not survive it.
        base::set_clock({});
    }
    zevo::testing::TempHome home;
};

TEST_F(Gates, LockGate) {
    lock_flag().store(true);
    // The lock status stays reachable while locked. The second request uses another method and a
    // foreign Origin and gets the same answer, so this path is served ahead of the origin gate.
    EXPECT_EQ(body(route("GET /api/lock_status")), R"({"locked":true,"usb_keys_present":false})");
    EXPECT_EQ(body(route("POST /api/lock_status", "Origin: http://evil.example\r\n")),
              R"({"locked":true,"usb_keys_present":false})");
    // While locked, an API path gets a 503 in JSON, but a page gets the lock page with 200 so that
    // a browser can show it.
    const std::string api = route("GET /api/tasks");
    EXPECT_EQ(status(api), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(body(api), "{\"locked\":true,\"error\":\"SYSTEM_LOCKED\",\"message\":\"ZEVO-OS kilitli — USB 1 ve USB 2 "
                         "güvenlik anahtarlarını takın.\"}");
    const std::string page = route("GET /app/");
    EXPECT_EQ(status(page), "HTTP/1.1 200 OK");
    EXPECT_EQ(body(page), lock_page());
    // Fixes the page's length in bytes; any edit to the page has to update this number as well.
    EXPECT_EQ(lock_page().size(), 1229u);
    lock_flag().store(false);
    // usb_keys_present is the opposite of locked in both states.
    EXPECT_EQ(body(route("GET /api/lock_status")), R"({"locked":false,"usb_keys_present":true})");
}

TEST_F(Gates, OriginAndHost) {
    struct Case {
        const char* headers;
        bool passes;
    };
    // Hosts are compared as a whole, so a loopback name that merely begins a longer domain is
    // refused. For this read the port does not matter: an Origin on port 9000 passes with a Host
    // that has no port. "null" is refused although it names no site.
    const Case cases[] = {
        {"Host: 127.0.0.1:5318\r\n", true},
        {"", true},  // no Host line: not a browser
        {"Host: localhost:5318\r\nOrigin: http://localhost:5318\r\n", true},
        {"Host: 127.0.0.1\r\nOrigin: https://127.0.0.1:9000\r\n", true},
        {"Host: [::1]:5318\r\n", true},
        {"Host: 127.0.0.1:5318\r\nOrigin: null\r\n", false},
        {"Host: 127.0.0.1:5318\r\nOrigin: http://evil.example\r\n", false},
        // A rebinding page: its Host and Origin agree, but neither is loopback.
        {"Host: evil.example:5318\r\nOrigin: http://evil.example:5318\r\n", false},
        {"Host: evil.example:5318\r\n", false},
        {"Host: 127.0.0.1.evil.example\r\n", false},
        {"Host: localhost.evil.example:5318\r\n", false},
    };
    for (const auto& c : cases) {
        const std::string a = route("GET /api/tasks", c.headers);
        // The refusal is recognised by its body and not by the status, because the access gate
        // also answers 403.
        const bool refused = body(a) == R"({"error":"forbidden_origin","message":"Cross-origin requests are not allowed."})";
        EXPECT_EQ(!refused, c.passes) << c.headers;
        if (refused) EXPECT_EQ(status(a), "HTTP/1.1 403 Forbidden");
    }
    // Outside /api/ there is no origin check.
    EXPECT_NE(status(route("GET /metrics", "Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n")),
              "HTTP/1.1 403 Forbidden");
}

// Admin paths, and every change through an end-user path, take a browser
// Origin only from the node's own origin: a page on another local port must
// not post with the session cookie, nor set the workspace or store tasks.
// End-user reads keep the loopback rule; no Origin (a local program) passes.
TEST_F(Gates, ChangesTakeOnlyTheNodesOwnOrigin) {
    set_god_session(kToken);
    const std::string session = std::string("x-zevo-god: ") + kToken + "\r\n";
    struct Case {
        const char* headers;
        bool admin_passes;
    };
    // Loopback names are interchangeable, but scheme and port must agree. Ports are compared as
    // numbers, so 05318 equals 5318, and a missing port means 80 for http. That is why the Origin
    // without a port fails against a Host on 5318, while localhost:80 matches a Host without one.
    const Case cases[] = {
        {"Host: 127.0.0.1:5318\r\n", true},
        {"Host: 127.0.0.1:5318\r\nOrigin: http://127.0.0.1:5318\r\n", true},
        {"Host: 127.0.0.1:5318\r\nOrigin: http://localhost:05318\r\n", true},
        {"Host: [::1]:5318\r\nOrigin: http://[::1]:5318\r\n", true},
        {"Host: 127.0.0.1\r\nOrigin: http://localhost:80\r\n", true},
        {"Host: 127.0.0.1:5318\r\nOrigin: http://127.0.0.1:3000\r\n", false},
        {"Host: 127.0.0.1:5318\r\nOrigin: http://127.0.0.1\r\n", false},
        {"Host: 127.0.0.1:5318\r\nOrigin: https://127.0.0.1:5318\r\n", false},
        {"Origin: http://127.0.0.1:5318\r\n", false},  // no Host: the port cannot be told
    };
    for (const auto& c : cases) {
        // Past the gate the commander refuses the empty body: nothing runs.
        const std::string admin = route("POST /api/commander", c.headers + session);
        // A 400 counts as passing here: it is the commander's complaint about the empty body,
        // which can be reached only after the gates.
        EXPECT_EQ(status(admin), c.admin_passes ? "HTTP/1.1 400 Bad Request" : "HTTP/1.1 403 Forbidden")
            << c.headers;
        if (!c.admin_passes)
            EXPECT_EQ(body(admin), R"({"error":"forbidden_origin","message":"Cross-origin requests are not allowed."})");
        // The same headers on an end-user read are not refused, even with port 3000 or https,
        // because each Origin in the table is a loopback one.
        EXPECT_NE(status(route("GET /api/tasks", c.headers)), "HTTP/1.1 403 Forbidden") << c.headers;
        // An end-user change without the session: past the gate the empty body is refused.
        const std::string change = route("POST /api/onboarding/workspace", c.headers);
        EXPECT_EQ(status(change), c.admin_passes ? "HTTP/1.1 400 Bad Request" : "HTTP/1.1 403 Forbidden")
            << c.headers;
        if (!c.admin_passes)
            EXPECT_EQ(body(change), R"({"error":"forbidden_origin","message":"Cross-origin requests are not allowed."})");
    }
}

TEST_F(Gates, AccessGateAndSessionForms) {
    set_god_session(kToken);
    const std::string tok = kToken;
    struct Case {
        std::string headers;
        bool admin;
    };
    // The header name is matched in any case and its value is trimmed. The cookie name is
    // case-sensitive, and the cookie is found among others and in a second Cookie line. A token
    // one character short or long is refused, so neither a prefix nor an extension is enough.
    const Case cases[] = {
        {"Host: 127.0.0.1\r\n", false},
        {"Host: 127.0.0.1\r\nx-zevo-god: " + tok + "\r\n", true},
        {"Host: 127.0.0.1\r\nX-Zevo-God:   " + tok + "  \r\n", true},
        {"Host: 127.0.0.1\r\nCookie: zevo_god=" + tok + "\r\n", true},
        {"Host: 127.0.0.1\r\nCookie: a=1;  zevo_god=" + tok + " ; b=2\r\n", true},
        {"Host: 127.0.0.1\r\nCookie: a=1\r\nCookie: zevo_god=" + tok + "\r\n", true},
        {"Host: 127.0.0.1\r\nCookie: ZEVO_GOD=" + tok + "\r\n", false},
        {"Host: 127.0.0.1\r\nCookie: zevo_god=" + tok.substr(0, 63) + "\r\n", false},
        {"Host: 127.0.0.1\r\nx-zevo-god: " + tok + "0\r\n", false},
        {"Host: 127.0.0.1\r\nx-zevo-god: \r\n", false},
    };
    for (const auto& c : cases) {
        const std::string a = route("POST /api/commander", c.headers);
        if (c.admin) {
            EXPECT_EQ(status(a), "HTTP/1.1 400 Bad Request") << c.headers;
        } else {
            EXPECT_EQ(status(a), "HTTP/1.1 403 Forbidden") << c.headers;
            EXPECT_EQ(body(a), "{\"error\":\"forbidden\",\"message\":\"Bu işlem God yetkisi gerektirir — son kullanıcı "
                               "paneli erişemez.\"}");
        }
    }
    // A session header in the body is not a header.
    EXPECT_EQ(status(route("POST /api/commander", "Host: 127.0.0.1\r\nContent-Length: 80\r\n",
                           "x-zevo-god: " + tok)),
              "HTTP/1.1 403 Forbidden");
    // No session at all: nothing matches, not even an empty token.
    set_god_session("");
    // The stored session and the cookie are both empty here. A plain comparison would find them
    // equal, so an unset session has to be rejected before tokens are compared.
    EXPECT_EQ(status(route("POST /api/commander", "Host: 127.0.0.1\r\nCookie: zevo_god=\r\n")), "HTTP/1.1 403 Forbidden");
}

TEST_F(Gates, PathsAreExact) {
    web::testing::FakeSources weather;  // the weather rows ask a fake forecast service
    const std::string admin = std::string("Host: 127.0.0.1\r\nx-zevo-god: ") + kToken + "\r\n";
    set_god_session(kToken);
    struct Case {
        const char* line;
        const char* user_status;
        const char* admin_status;
    };
    // Each row gives the status for an end user and then for an administrator. "403" with "404" is
    // a path missing from the allow list: the end user is stopped before routing, and the
    // administrator learns that there is no such route. Equal values mean that access does not
    // decide the outcome.
    const Case cases[] = {
        {"GET /api/tasks/", "403", "404"},
        {"GET /api/Tasks", "403", "404"},
        {"GET /API/tasks", "404", "404"},  // outside /api/: no gate, then the /api prefix 404
        {"get /api/tasks", "501", "501"},  // method case: allow-listed path, unknown method... see below
        {"GET /api/orchestra/ask", "404", "404"},  // wrong method: 404, not 405
        {"POST /api/orchestra/ask", "400", "400"},  // reached: the empty body does not decode
        {"GET /apix", "404", "404"},
        {"GET /api/swarm/shard/m/f.bin", "404", "404"},  // prefix route, open to end users (part not held)
        {"GET /api/weather?city=x", "200", "200"},
        {"GET /api/weatherstation", "403", "200"},  // prefix route; end users need the exact path
        {"PUT /api/agents/logs", "400", "400"},     // any method (no agent id given)
        {"DELETE /api/llm/model", "404", "404"},    // two methods only
    };
    for (const auto& c : cases) {
        std::string expected_user = c.user_status, expected_admin = c.admin_status;
        // Methods are case-sensitive: "get" matches no route, so both callers get a 404 although
        // the path itself is allowed.
        if (std::string(c.line) == "get /api/tasks") expected_user = expected_admin = "404";
        // "HTTP/1.1 " takes nine characters, so the three from position 9 are the status code.
        EXPECT_EQ(status(route(c.line)).substr(9, 3), expected_user) << c.line;
        EXPECT_EQ(status(route(c.line, admin)).substr(9, 3), expected_admin) << c.line << " (admin)";
    }
    EXPECT_EQ(body(route("GET /api/orchestra/ask")), R"({"error":"Not Found"})");
}

TEST_F(Gates, ClientMode) {
    set_god_session(kToken);
    const std::string admin = std::string("Host: 127.0.0.1\r\nx-zevo-god: ") + kToken + "\r\n";
    // The value "true" does not switch client mode on, whereas "1" does. The commander request
    // shows the effect: 400 means the session was honoured, 403 that it was not.
    setenv("ZEVO_CLIENT_MODE", "true", 1);
    EXPECT_FALSE(client_mode());
    EXPECT_EQ(status(route("POST /api/commander", admin)), "HTTP/1.1 400 Bad Request");
    setenv("ZEVO_CLIENT_MODE", "1", 1);
    EXPECT_TRUE(client_mode());
    // The session is still valid; client mode overrides it.
    EXPECT_EQ(status(route("POST /api/commander", admin)), "HTTP/1.1 403 Forbidden");
    // In client mode the sign-in paths are closed too, whatever the method, so a session cannot be
    // obtained on such a device. They have their own message, distinct from the access gate's.
    for (const char* line : {"POST /api/verify_auth", "GET /api/verify_auth", "POST /api/god_auth/challenge",
                             "PUT /api/god_auth/verify"}) {
        const std::string a = route(line);
        EXPECT_EQ(status(a), "HTTP/1.1 403 Forbidden") << line;
        EXPECT_EQ(body(a), R"({"error":"god mode disabled on this device"})") << line;
    }
    // Only /app and /site are served as static files.
    EXPECT_EQ(route("GET /"), kRedirectPanel);
    // Removed so that the marker file is the only thing that can turn the mode on below.
    unsetenv("ZEVO_CLIENT_MODE");
    // The marker file in the data folder turns it on as well.
    std::filesystem::create_directories(home.zevo_dir());
    // The file is empty: its existence is what counts, not its content.
    std::ofstream(home.zevo_dir() / "client_mode.flag") << "";
    EXPECT_TRUE(client_mode());
}

TEST_F(Gates, PresenceIsRecordedBeforeAnyGate) {
    lock_flag().store(true);
    // This request and the next two are turned away in turn by the lock, the origin gate and the
    // access gate. Their client ids must be recorded all the same.
    route("GET /api/tasks", "Host: 127.0.0.1\r\nX-Zevo-Client: locked-one\r\n");
    lock_flag().store(false);
    route("GET /api/tasks", "Host: 127.0.0.1\r\nOrigin: http://evil.example\r\nx-zevo-client: origin-one\r\n");
    route("POST /api/commander", "Host: 127.0.0.1\r\nx-zevo-client: access-one\r\n");
    // Client ids may have up to 80 characters. The one with 81 is dropped, not shortened, which
    // the set comparison below would reveal.
    route("GET /", std::string("x-zevo-client: ") + std::string(81, 'x') + "\r\n");
    route("GET /", std::string("x-zevo-client: ") + std::string(80, 'y') + "\r\n");
    std::set<std::string> ids;
    for (const auto& [id, seen] : online_clients_snapshot()) ids.insert(id);
    EXPECT_EQ(ids, (std::set<std::string>{"locked-one", "origin-one", "access-one", std::string(80, 'y')}));
}

TEST_F(Gates, PresenceWindow) {
    auto t0 = base::now();
    // A fixed clock, moved by installing a new function, makes the window exact without any
    // sleeping.
    base::set_clock([&] { return t0; });
    route("GET /", "x-zevo-client: a\r\n");
    // The window is 120 seconds inclusive. Client a, seen at t0, counts at 120 and no longer at
    // 121; b, seen at 120, is then one second old and is the one counted.
    base::set_clock([&] { return t0 + std::chrono::seconds(120); });
    EXPECT_EQ(online_users_count(), 1u);  // 120 s ago still counts
    route("GET /", "x-zevo-client: b\r\n");
    base::set_clock([&] { return t0 + std::chrono::seconds(121); });
    EXPECT_EQ(online_users_count(), 1u);  // a is 121 s old
    route("GET /", "x-zevo-client: c\r\n");
    // Holds b and c. The expired a must not appear in the snapshot either.
    EXPECT_EQ(online_clients_snapshot().size(), 2u);
}

TEST_F(Gates, PresenceMapIsBounded) {
    // Sends 50 distinct ids more than the map may hold. The count must stop at the limit, so
    // clients inventing ids cannot make it grow without end.
    for (std::size_t i = 0; i < kMaxPresenceEntries + 50; ++i)
        route("GET /", "x-zevo-client: id-" + std::to_string(i) + "\r\n");
    EXPECT_EQ(online_users_count(), kMaxPresenceEntries);
}

TEST_F(Gates, VipNeedsTwentyGigabytes) {
    const Request req = make_request("GET / HTTP/1.1", "");
    // The probe is replaced, so the result does not depend on the graphics card of the machine. 19
    // is refused and 20 accepted, which makes the threshold inclusive.
    set_gpu_probe([] { return 19u; });
    EXPECT_FALSE(request_is_vip(req));
    set_gpu_probe([] { return 20u; });
    EXPECT_TRUE(request_is_vip(req));
}

TEST(RouteTable, AllowListMatchesTheTable) {
    const auto& allow = enduser_allow_list();
    EXPECT_EQ(allow.size(), 56u);
    // A set drops repeats, so an equal size means that no path is listed twice.
    EXPECT_EQ(std::set<std::string_view>(allow.begin(), allow.end()).size(), 56u);
    std::set<std::string_view> user_paths;
    std::set<std::tuple<std::string_view, std::string_view, bool>> seen;
    for (const auto& r : route_table()) {
        // insert() reports false for a triple it already holds, so the same methods, path and
        // prefix flag cannot be registered twice.
        EXPECT_TRUE(seen.insert({r.methods, r.path, r.prefix}).second) << r.path;
        // Prefix routes and paths outside /api/ are not compared with the list. The shard prefix
        // is checked separately below.
        if (r.prefix || r.path.substr(0, 5) != "/api/") continue;
        const bool allowed = endpoint_allowed_for_enduser(r.path);
        // Checks one direction: a route is on the allow list exactly when its access is not Admin.
        // The loop after this one checks the other, that no listed path lacks a route.
        EXPECT_EQ(allowed, r.access != Access::Admin) << r.path;
        if (r.access != Access::Admin) user_paths.insert(r.path);
    }
    for (auto p : allow) EXPECT_TRUE(user_paths.count(p)) << p << " has no route";
    // The prefix includes its final slash: something below it is open to end users, the bare path
    // is not.
    EXPECT_TRUE(endpoint_allowed_for_enduser("/api/swarm/shard/x"));
    EXPECT_FALSE(endpoint_allowed_for_enduser("/api/swarm/shard"));
}

TEST(RouteTable, UnbuiltRoutesAnswer501) {
    testing::reset_gate_state();
    const auto& table = route_table();
    // Looks for a route without a handler that can be requested as it stands: an exact path, open
    // without a session, and a single method, since a comma list or "*" could not be put into a
    // request line.
    const auto unbuilt = std::find_if(table.begin(), table.end(), [](const Route& r) {
        return !r.handler && !r.prefix && r.access != Access::Admin && r.methods.find(',') == std::string_view::npos &&
               r.methods != "*";
    });
    // With no such route there is nothing to test, so the test reports a skip and does not pass
    // silently.
    if (unbuilt == table.end()) GTEST_SKIP() << "every end-user route is built";
    const std::string path(unbuilt->path);
    const std::string a = route(std::string(unbuilt->methods) + " " + path);
    EXPECT_EQ(status(a), "HTTP/1.1 501 Not Implemented");
    // The path is repeated in the answer and the message names the route's subsystem, both taken
    // from the table, so the test holds for whichever route was found.
    EXPECT_EQ(body(a), (nlohmann::json{{"error", "not_built"},
                                       {"message", std::string(unbuilt->subsystem) + " is not built into this node yet."},
                                       {"path", path}})
                           .dump());
}

}  // namespace
}  // namespace zevo::http
