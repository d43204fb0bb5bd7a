// The node's address is its own: it holds [::1] at its port beside
// 127.0.0.1 (so "localhost" there leads only to it), trusts no origin naming
// an address it could not hold, and admin routes take nothing a browser
// marks as sent from another site or port.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "http_test_support.hpp"
#include "support/temp_home.hpp"

namespace zevo::http {
namespace {

namespace fs = std::filesystem;
using testing::body_of;
using testing::status_line;

constexpr std::string_view kForbiddenOrigin =
    R"({"error":"forbidden_origin","message":"Cross-origin requests are not allowed."})";

// What another program gets when it asks to listen on an IPv6 address at
// `port`: 0 when it listens, else the errno. The socket is closed again.
int try_listen_v6(const in6_addr& address, std::uint16_t port, bool reuse_port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = address;
    addr.sin6_port = htons(port);
    int result = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) result = errno;
    ::close(fd);
    return result;
}

// A socket of "another program" listening on [::1] (port 0: one the system
// picks); closed when the object goes.
struct Ipv6Squatter {
    int fd = -1;
    std::uint16_t port = 0;
    Ipv6Squatter() {
        fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port = ntohs(addr.sin6_port);
    }
    ~Ipv6Squatter() {
        if (fd >= 0) ::close(fd);
    }
};

// One request to [::1]:port, the whole answer.
std::string exchange_v6(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(port);
    std::string out;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    return out;
}

class OwnAddress : public ::testing::Test {
protected:
    void SetUp() override { testing::reset_gate_state(); }
    void TearDown() override { testing::reset_gate_state(); }
    zevo::testing::TempHome home;
};

TEST_F(OwnAddress, NobodyElseListensOnTheIpv6LoopbackAtTheNodesPort) {
    {
        Ipv6Squatter probe;
        if (probe.port == 0) GTEST_SKIP() << "this machine has no IPv6 loopback: nobody can listen on [::1] here";
    }
    testing::TestServer srv;
    ASSERT_TRUE(srv.server->holds_ipv6_loopback()) << srv.server->ipv6_loopback_note();
    for (const bool reuse_port : {false, true}) {
        EXPECT_EQ(try_listen_v6(in6addr_loopback, srv.port(), reuse_port), EADDRINUSE) << reuse_port;
        EXPECT_EQ(try_listen_v6(in6addr_any, srv.port(), reuse_port), EADDRINUSE) << reuse_port;
    }
    // The node answers there itself.
    EXPECT_EQ(body_of(exchange_v6(srv.port(), "GET /api/lock_status HTTP/1.1\r\nHost: [::1]\r\n\r\n")),
              R"({"locked":false,"usb_keys_present":true})");
    srv.server->stop();
}

// Where another program already holds [::1] at the port, the node serves on
// 127.0.0.1 alone, and a page of localhost or [::1] (which may be that
// program's) changes nothing; its own 127.0.0.1 origin still does.
TEST_F(OwnAddress, OriginsNamingAnAddressTheNodeDoesNotHoldChangeNothing) {
    Ipv6Squatter squatter;
    if (squatter.port == 0) GTEST_SKIP() << "this machine has no IPv6 loopback: nobody else can hold [::1] here";
    ServerOptions options;
    options.port = squatter.port;
    auto started = HttpServer::start(options, ZevoState{});
    if (!started) GTEST_SKIP() << "127.0.0.1:" << squatter.port << " is taken: " << started.error();
    auto server = *started;
    EXPECT_FALSE(server->holds_ipv6_loopback());
    EXPECT_FALSE(server->own_names().localhost);
    EXPECT_NE(server->ipv6_loopback_note().find("[::1]:" + std::to_string(squatter.port)), std::string::npos);
    const std::string port = std::to_string(squatter.port);
    auto set_workspace = [&](const std::string& origin, const std::string& folder) {
        const std::string body = R"({"path":"~/)" + folder + R"("})";
        return testing::exchange(squatter.port, "POST /api/onboarding/workspace HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                                    "\r\nOrigin: " + origin + "\r\nContent-Length: " +
                                                    std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    for (const std::string origin : {"http://localhost:" + port, "http://[::1]:" + port}) {
        const std::string a = set_workspace(origin, "Planted");
        EXPECT_EQ(status_line(a), "HTTP/1.1 403 Forbidden") << origin;
        EXPECT_EQ(body_of(a), kForbiddenOrigin) << origin;
    }
    EXPECT_FALSE(fs::exists(home.path() / "Planted"));
    EXPECT_EQ(status_line(set_workspace("http://127.0.0.1:" + port, "Own")), "HTTP/1.1 200 OK");
    EXPECT_TRUE(fs::is_directory(home.path() / "Own"));
    server->stop();
}

// An image tag on another port's page sends the owner's cookie along (ports
// do not make another site): admin routes refuse what the browser marks so,
// whatever the method, and make nothing.
TEST_F(OwnAddress, AdminRoutesRefuseWhatABrowserMarksAsSentFromElsewhere) {
    testing::TestServer srv;
    const std::string token(64, 'd');
    set_god_session(token);
    const fs::path key = home.zevo_dir() / "manifest_signing_key.bin";
    auto get_signed = [&](const std::string& marks) {
        return testing::call(srv.port(), "GET", "/api/manifest/signed?model=flux1-dev", "",
                             "Cookie: zevo_god=" + token + "\r\n" + marks);
    };
    for (const std::string site : {"same-site", "cross-site", "Same-Site", "nonsense"}) {
        const std::string a = get_signed("Sec-Fetch-Site: " + site + "\r\nSec-Fetch-Dest: image\r\n");
        EXPECT_EQ(status_line(a), "HTTP/1.1 403 Forbidden") << site;
        EXPECT_EQ(body_of(a), kForbiddenOrigin) << site;
        EXPECT_FALSE(fs::exists(key)) << site;
    }
    const std::string change = testing::call(srv.port(), "POST", "/api/integration/save", R"({"key":"x"})",
                                             "x-zevo-god: " + token + "\r\nSec-Fetch-Site: same-site\r\n");
    EXPECT_EQ(body_of(change), kForbiddenOrigin);
    // Such a request is no admin on end-user routes either: after the first
    // run only the admin may change the workspace.
    zevo::testing::write_text(home.zevo_dir() / ".onboarding_done", "1");
    const std::string ws = testing::call(srv.port(), "POST", "/api/onboarding/workspace", R"({"path":"~/Other"})",
                                         "Cookie: zevo_god=" + token + "\r\nSec-Fetch-Site: same-site\r\n");
    EXPECT_EQ(status_line(ws), "HTTP/1.1 403 Forbidden");
    EXPECT_FALSE(fs::exists(home.path() / "Other"));

    // The node's own page, a typed address and a local program pass.
    for (const std::string marks : {"Sec-Fetch-Site: same-origin\r\n", "Sec-Fetch-Site: none\r\n", ""})
        EXPECT_EQ(status_line(get_signed(marks)), "HTTP/1.1 200 OK") << marks;
    EXPECT_TRUE(fs::exists(key));
}

}  // namespace
}  // namespace zevo::http
