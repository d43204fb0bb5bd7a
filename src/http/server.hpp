#pragma once
// The HTTP/1.1 server of the local API: one listener on the loopback
// address, one task per connection, exactly one request and one answer per
// connection ("Connection: close"), no keep-alive, chunked bodies or TLS.
// Bodies are delimited by exactly one Content-Length; see read_framing.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/state.hpp"
#include "http/request.hpp"

namespace zevo::http {

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 5318;  // 0: the operating system picks one (see HttpServer::port)
    // With the host 127.0.0.1: also listen on [::1] at the same port where
    // the machine has IPv6 loopback, so that "localhost" at that port leads
    // only here and no other program can hold it. Where that bind fails, the
    // server runs on 127.0.0.1 alone and says so (see HttpServer::own_names).
    bool ipv6_loopback = true;
    // The whole header block must arrive within this time.
    std::chrono::milliseconds header_timeout{10000};
    // Longest pause while the body arrives or the answer is written.
    std::chrono::milliseconds idle_timeout{30000};
    // Open connections at most; at the cap the oldest connection that is
    // still sending its request is closed to make room.
    std::size_t max_connections = 512;
    // Bytes of request bodies held at once, counted as they arrive (an
    // announced length costs nothing until its bytes come). A body that would
    // pass the budget is answered 503.
    std::uint64_t max_body_bytes_in_flight = 256ull << 20;
    // Bodies up to this size may use a further allowance on top of the
    // budget, so that large uploads never hold back small requests.
    std::uint64_t small_body_bytes = 1ull << 20;
    std::uint64_t small_body_allowance = 64ull << 20;
    // Once a body has been arriving for the grace time it must keep this
    // average rate (bytes per second, counted from the end of the grace
    // time) or the connection is closed.
    std::uint64_t min_body_rate = 64ull << 10;
    std::chrono::milliseconds body_rate_grace{10000};
    // Replaces the router (tests of the transport); runs on the route pool.
    std::function<std::string(const Request&)> handler;
};

class Connection;

class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    // Binds and starts accepting. Connections are served by the server's
    // own threads (one event loop each); route work that may block runs on
    // the route pool. Fails with the bind error's text.
    static Result<std::shared_ptr<HttpServer>> start(const ServerOptions& options, ZevoState state);
    HttpServer(const ServerOptions& options, ZevoState state);
    ~HttpServer();

    // The bound port (the chosen one when the options asked for 0).
    std::uint16_t port() const { return port_; }
    // Whether [::1] at the port is held too, and which names of the port lead
    // only here; every request carries the latter.
    bool holds_ipv6_loopback() const { return own_.ipv6_loopback; }
    Request::OwnNames own_names() const { return own_; }
    // Why [::1] is not held (empty when it is, or was not asked for).
    const std::string& ipv6_loopback_note() const { return ipv6_note_; }
    // Stops accepting; open connections finish on their own.
    void stop();
    std::size_t open_connections() const { return open_.load(); }
    std::uint64_t body_bytes_in_flight() const { return body_bytes_.load(); }

    // Connection bookkeeping (used by the connection tasks).
    const ServerOptions& options() const { return options_; }
    const ZevoState& state() const { return state_; }
    // Counts `bytes` more of a body against the budget (the allowance too
    // for a small body); false when they do not fit.
    bool reserve_body(std::uint64_t bytes, bool small);
    void release_body(std::uint64_t bytes);
    void reading_done(Connection* conn);
    void connection_closed(Connection* conn);

private:
    // Binds 127.0.0.1 (or the host) and, when asked, [::1] at the same port.
    std::error_code bind_all();
    asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor);
    void admit(asio::ip::tcp::socket socket);

    ServerOptions options_;
    ZevoState state_;
    void trim_when_quiet();

    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::acceptor acceptor6_;  // [::1] at the same port, when held
    asio::steady_timer quiet_timer_;
    std::uint16_t port_ = 0;
    Request::OwnNames own_{false, false};
    std::string ipv6_note_;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::uint64_t> body_bytes_{0};
    std::mutex mutex_;
    // Connections still reading their request, oldest first.
    std::list<std::weak_ptr<Connection>> reading_;
};

// ZEVO_HTTP_PORT: unset means 5318; otherwise 1 to 5 decimal digits with a
// value up to 65535 (0 lets the system choose). Anything else is refused.
Result<std::uint16_t> parse_port(const std::optional<std::string>& text);

// The listener of the running node: reads ZEVO_HTTP_PORT, binds
// 127.0.0.1 and [::1] (where the machine has it) and serves on the shared
// runtime for the rest of the process.
void start_telemetry_http_server(ZevoState state);

}  // namespace zevo::http
