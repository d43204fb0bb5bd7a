#pragma once
// A node's HTTP server on 127.0.0.1 (port 0) and a raw-socket client for tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "http/gates.hpp"
#include "http/god_auth.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"

namespace zevo::http::testing {

struct TestServer {
    std::shared_ptr<HttpServer> server;
    explicit TestServer(ServerOptions options = {}) : TestServer(ZevoState{}, options) {}
    // A server whose routes see `state` (its swarm channel and cells).
    explicit TestServer(ZevoState state, ServerOptions options = {}) {
        options.port = 0;
        choose_static_folders();  // as the node's start does, from the settings in place now
        auto started = HttpServer::start(options, std::move(state));
        EXPECT_TRUE(started.ok());
        if (started) server = *started;
    }
    ~TestServer() {
        if (server) server->stop();
    }
    std::uint16_t port() const { return server ? server->port() : 0; }
};

// A connected socket to 127.0.0.1:port (closed when destroyed).
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
    // Everything until the server closes, or nullopt when the time runs out first.
    std::optional<std::string> read_all(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return out;  // closed (or reset): what arrived so far
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// One request, the whole answer ("" when the server closed without one).
inline std::string exchange(std::uint16_t port, std::string_view request,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    Client c(port);
    if (!c.connected() || !c.send(request)) return "<no connection>";
    return c.read_all(limit).value_or("<timeout>");
}

// One request with a Content-Length, its extra header lines ("Name: value\r\n" each) before it.
inline std::string call(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& headers = "") {
    return testing::exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Opens an admin session and returns the header line that presents it.
inline std::string as_admin() {
    set_god_session(std::string(64, 'f'));
    return "x-zevo-god: " + std::string(64, 'f') + "\r\n";
}

inline std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
inline std::string body_of(const std::string& answer) {
    const auto pos = answer.find("\r\n\r\n");
    return pos == std::string::npos ? "" : answer.substr(pos + 4);
}
inline bool has_header(const std::string& answer, std::string_view line) {
    const auto head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
}

// Gate state every test starts from: unlocked, no session, no lockout, no presence.
inline void reset_gate_state() {
    lock_flag().store(false);
    set_god_session("");
    god_auth_reset();
    clear_active_clients();
    set_gpu_probe({});
}

}  // namespace zevo::http::testing
