#include "http/server.hpp"

#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdio>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include "base/allocator.hpp"
#include "base/log.hpp"
#include "base/env.hpp"
#include "base/stack_scrub.hpp"
#include "http/god_auth.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/metrics.hpp"
#include "http/router.hpp"
#include "memory/store_connections.hpp"

namespace zevo::http {

using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kHeaderReadSize = 4096;
constexpr std::size_t kBodyReadSize = 65536;
constexpr std::size_t kWriteChunk = 262144;
constexpr std::size_t kRouteThreads = 64;
constexpr std::size_t kLightThreads = 8;
// Once no connection has been open for this long after a burst, free heap
// memory and idle store connections are given back.
constexpr auto kQuietBeforeTrim = 500ms;
// After the answer: how long and how much unread input is drained so that
// closing does not reset the connection before the client read the answer.
constexpr auto kLingerTime = 1s;
constexpr std::size_t kLingerBytes = 262144;

constexpr std::string_view kBusyBody = "{\"error\":\"busy\",\"message\":\"Too many large requests at once; try again.\"}";
constexpr std::string_view kInternalErrorBody = "{\"error\":\"internal error\"}";

constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// Route handlers may block; they run here, never on the I/O threads.
asio::thread_pool& route_pool() {
    static asio::thread_pool* pool = new asio::thread_pool(kRouteThreads);
    return *pool;
}

// Quick handlers that touch no store (metrics, telemetry, the catalog): a
// pool of their own, so a queue of store work never delays them.
asio::thread_pool& light_pool() {
    static asio::thread_pool* pool = new asio::thread_pool(kLightThreads);
    return *pool;
}

// A route that opened or sealed a record leaves nothing of the record keys on
// the pool thread's stack once it is done.
asio::awaitable<Answer> run_work(std::function<Answer()> work) {
    Answer answer = work();
    base::scrub_stack_if_marked();
    co_return answer;
}

// The connection threads: each runs an event loop of its own, so that one
// connection's reads, time limits and writes all happen on one thread,
// without strands or hand-offs between threads. Shared by every server of
// the process, never destroyed.
class ConnectionThreads {
public:
    static ConnectionThreads& instance() {
        static ConnectionThreads* threads = new ConnectionThreads(
            std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u));
        return *threads;
    }
    // The loops take connections in turn.
    asio::io_context& next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }
    asio::io_context& first() { return *loops_.front(); }

private:
    explicit ConnectionThreads(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            auto& loop = *loops_.emplace_back(std::make_unique<asio::io_context>(1));
            guards_.emplace_back(asio::make_work_guard(loop));
            std::thread([&loop] {
                for (;;) {
                    try {
                        loop.run();
                        return;
                    } catch (...) {
                        // A handler that throws must not end the loop.
                    }
                }
            }).detach();
        }
    }
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::atomic<std::size_t> next_{0};
};

// Hands free heap memory back to the system, off the I/O threads; requests
// that arrive while a pass runs are served by one more pass.
std::atomic<bool> trim_wanted{false};
std::atomic<bool> trim_running{false};

void trim_passes() {
    for (;;) {
        while (trim_wanted.exchange(false)) memory::release_idle_store_memory();
        trim_running.store(false);
        if (!trim_wanted.load() || trim_running.exchange(true)) return;
    }
}

void release_free_memory() {
    trim_wanted.store(true);
    if (!trim_running.exchange(true)) asio::post(route_pool(), trim_passes);
}

}  // namespace

// One accepted connection: reads one request, answers once, closes.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<HttpServer> server, tcp::socket socket)
        : server_(std::move(server)), socket_(std::move(socket)), timer_(socket_.get_executor()) {}
    ~Connection() {
        if (reserved_) server_->release_body(reserved_);
        server_->connection_closed(this);
        // A large body leaves free memory behind in the allocator's arenas.
        if (large_body_) release_free_memory();
    }

    tcp::socket& socket() { return socket_; }
    std::list<std::weak_ptr<Connection>>::iterator reading_pos;
    bool reading = false;

    // Closes the socket from any thread (the connection's own strand runs it).
    void abort() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            std::error_code ec;
            self->socket_.close(ec);
        });
    }

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        co_await serve();
        co_await linger_close();
    }

private:
    void arm(std::chrono::milliseconds limit) { arm_at(std::chrono::steady_clock::now() + limit); }
    void arm_at(std::chrono::steady_clock::time_point limit) {
        timer_.expires_at(limit);
        timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) {
                std::error_code ignored;
                self->socket_.close(ignored);
            }
        });
    }
    void disarm() { timer_.cancel(); }

    asio::awaitable<bool> write_all(std::string_view data) {
        // Most answers fit the socket's send buffer: try once without waiting.
        std::error_code wec;
        std::size_t off = socket_.write_some(asio::buffer(data.data(), std::min(data.size(), kWriteChunk)), wec);
        if (wec && wec != asio::error::would_block && wec != asio::error::try_again) co_return false;
        while (off < data.size()) {
            arm(server_->options().idle_timeout);
            auto [ec, n] = co_await socket_.async_write_some(
                asio::buffer(data.data() + off, std::min(data.size() - off, kWriteChunk)), as_result);
            if (ec || n == 0) co_return false;
            off += n;
        }
        disarm();
        co_return true;
    }

    asio::awaitable<void> serve() {
        const ServerOptions& opts = server_->options();
        // 1. The header block, within the header time limit. Bytes are read
        // straight into the buffer that becomes the request text.
        std::error_code nb;
        socket_.non_blocking(true, nb);
        arm(opts.header_timeout);
        std::string acc;
        std::size_t head_end = std::string::npos;
        std::size_t checked = 0;  // line ends before this offset are known CR LF
        for (;;) {
            const std::size_t old = acc.size();
            acc.resize(old + kHeaderReadSize);
            const auto into = asio::buffer(acc.data() + old, kHeaderReadSize);
            // Try what has already arrived before waiting for more.
            std::error_code ec;
            std::size_t n = socket_.read_some(into, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                std::tie(ec, n) = co_await socket_.async_read_some(into, as_result);
            acc.resize(old + (ec ? 0 : n));
            if (ec || n == 0) co_return;
            const auto pos = acc.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
            const std::size_t head_limit = pos == std::string::npos ? acc.size() : pos + 4;
            if (find_bare_lf(acc, checked, head_limit) != std::string::npos) {
                co_await refuse(bare_lf_refusal());
                co_return;
            }
            checked = head_limit;
            if (pos != std::string::npos) {
                if (pos > kMaxHeaderBytes) co_return;
                head_end = pos;
                break;
            }
            if (acc.size() > kMaxHeaderBytes + 3) co_return;
        }

        // 2. How the body is delimited, and the body limits.
        const Framing framing = read_framing(std::string_view(acc).substr(0, head_end));
        if (!framing.refusal.empty()) {
            co_await refuse(framing.refusal);
            co_return;
        }
        const std::uint64_t length = framing.content_length;
        if (length > kMaxBodyBytes) {
            co_await refuse(kPayloadTooLarge);
            co_return;
        }
        const bool small = length <= opts.small_body_bytes;
        large_body_ = !small;

        // 3. Exactly Content-Length bytes of body; a short body is dropped
        // unanswered. The budget counts bytes as they arrive; the buffer's
        // pages are touched only as they are filled.
        const std::size_t body_start = head_end + 4;
        const auto total = static_cast<std::size_t>(body_start + length);
        if (acc.size() > total) acc.resize(total);
        if (!take_budget(acc.size() - body_start, small)) {
            co_await refuse(json_response("503 Service Unavailable", kBusyBody));
            co_return;
        }
        acc.reserve(total);
        const auto body_began = std::chrono::steady_clock::now();
        while (acc.size() < total) {
            arm_body(body_began, acc.size() - body_start);
            const std::size_t old = acc.size();
            const std::size_t want = std::min(total - old, kBodyReadSize);
            acc.resize(old + want);
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(acc.data() + old, want), as_result);
            if (ec) n = 0;
            acc.resize(old + n);
            if (n == 0) co_return;
            if (!take_budget(n, small)) {
                co_await refuse(json_response("503 Service Unavailable", kBusyBody));
                co_return;
            }
        }
        disarm();
        server_->reading_done(this);
        request_consumed_ = true;

        // 4. The request line; fewer than two words closes unanswered.
        auto req = std::make_shared<Request>(make_request(std::move(acc), head_end, server_->state()));
        if (req->method.empty()) co_return;
        req->own = server_->own_names();
        std::string origin = header_value(*req, "origin:").value_or("");

        Answer answer;
        if (req->method == "OPTIONS") {
            answer = Answer(kPreflight);
        } else {
            Routed routed;
            if (opts.handler) routed.work = [req, &handler = opts.handler] { return handler(*req); };
            else routed = route_request(req);
            if (routed.answer) {
                answer = std::move(*routed.answer);
            } else {
                try {
                    auto& pool = routed.light ? light_pool() : route_pool();
                    answer = co_await asio::co_spawn(pool, run_work(std::move(routed.work)), asio::use_awaitable);
                } catch (const std::exception& e) {
                    log::error(std::string("[HTTP] route failed: ") + e.what());
                    answer = json_response("500 Internal Server Error", kInternalErrorBody);
                }
            }
        }
        req.reset();
        give_back_budget(reserved_);
        answer = with_cors(std::move(answer), origin);
        node_metrics().http_requests_total.inc();
        if (co_await write_all(answer) && answer.file) co_await write_file(*answer.file);
    }

    // The bytes of a file answer, read and sent one chunk at a time; a file
    // that ends early or fails to read cuts the answer short (the client sees
    // fewer bytes than announced).
    asio::awaitable<void> write_file(const FileBody& file) {
        std::string chunk(kWriteChunk, '\0');
        std::uint64_t off = 0;
        while (off < file.size) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file.size - off, chunk.size()));
            const ssize_t n = ::pread(file.fd, chunk.data(), want, static_cast<off_t>(off));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) co_return;
            if (!co_await write_all(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) co_return;
            off += static_cast<std::uint64_t>(n);
        }
    }

    // Answers before the request was read in full, then closes.
    asio::awaitable<void> refuse(std::string_view answer) {
        node_metrics().http_requests_total.inc();
        server_->reading_done(this);
        give_back_budget(reserved_);
        co_await write_all(answer);
    }

    bool take_budget(std::uint64_t bytes, bool small) {
        if (!server_->reserve_body(bytes, small)) return false;
        reserved_ += bytes;
        return true;
    }
    void give_back_budget(std::uint64_t bytes) {
        server_->release_body(bytes);
        reserved_ -= bytes;
    }

    // The body's time limit: the idle limit from now, or earlier the moment
    // the bytes received fall below the minimum rate.
    void arm_body(std::chrono::steady_clock::time_point began, std::uint64_t received) {
        const ServerOptions& opts = server_->options();
        auto limit = std::chrono::steady_clock::now() + opts.idle_timeout;
        if (opts.min_body_rate > 0) {
            const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(static_cast<double>(received) / static_cast<double>(opts.min_body_rate)));
            limit = std::min(limit, began + opts.body_rate_grace + earned);
        }
        arm_at(limit);
    }

    asio::awaitable<void> linger_close() {
        std::error_code ec;
        // Everything the client sent was read: close at once. Otherwise drain
        // a little, so that closing with unread input (which resets the
        // connection) does not destroy the answer before the client read it.
        if (request_consumed_ && socket_.is_open() && socket_.available(ec) == 0 && !ec) {
            socket_.close(ec);
            co_return;
        }
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (!ec && socket_.is_open()) {
            arm(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
            std::array<char, 4096> scratch{};
            std::size_t drained = 0;
            while (drained < kLingerBytes) {
                auto [rec, n] = co_await socket_.async_read_some(asio::buffer(scratch), as_result);
                if (rec || n == 0) break;
                drained += n;
            }
            disarm();
        }
        socket_.close(ec);
    }

    std::shared_ptr<HttpServer> server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::uint64_t reserved_ = 0;
    bool large_body_ = false;
    bool request_consumed_ = false;
};

HttpServer::HttpServer(const ServerOptions& options, ZevoState state)
    : options_(options),
      state_(std::move(state)),
      acceptor_(ConnectionThreads::instance().first()),
      acceptor6_(ConnectionThreads::instance().first()),
      quiet_timer_(ConnectionThreads::instance().first()) {}

HttpServer::~HttpServer() = default;

namespace {

std::error_code listen_on(tcp::acceptor& acc, const tcp::endpoint& endpoint) {
    std::error_code ec;
    acc.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(endpoint, ec);
    if (!ec) acc.listen(1024, ec);
    if (ec) {
        std::error_code ignored;
        acc.close(ignored);
    }
    return ec;
}

// Tries with a port the system chose: that port may be taken on [::1].
constexpr int kPairTries = 16;

}  // namespace

std::error_code HttpServer::bind_all() {
    std::error_code ec;
    const auto address = asio::ip::make_address(options_.host, ec);
    if (ec) return ec;
    const bool pair = options_.ipv6_loopback && address == asio::ip::address(asio::ip::address_v4::loopback());
    const int tries = pair && options_.port == 0 ? kPairTries : 1;
    for (int attempt = 1;; ++attempt) {
        if ((ec = listen_on(acceptor_, tcp::endpoint(address, options_.port)))) return ec;
        port_ = acceptor_.local_endpoint(ec).port();
        if (ec) return ec;
        own_ = {false, false};
        if (!pair) return {};
        const std::error_code ec6 = listen_on(acceptor6_, tcp::endpoint(asio::ip::address_v6::loopback(), port_));
        if (!ec6) {
            own_ = {true, true};
            ipv6_note_.clear();
            return {};
        }
        if (ec6.value() == EADDRINUSE && attempt < tries) {
            std::error_code ignored;
            acceptor_.close(ignored);
            continue;
        }
        // No IPv6 loopback on this machine: nobody can hold [::1], so
        // "localhost" can only lead to 127.0.0.1. Otherwise another program
        // may hold [::1] at this port, and "localhost" may lead there.
        const bool absent = ec6.value() == EADDRNOTAVAIL || ec6.value() == EAFNOSUPPORT;
        own_ = {false, absent};
        ipv6_note_ = "[::1]:" + std::to_string(port_) + ": " + ec6.message();
        return {};
    }
}

Result<std::shared_ptr<HttpServer>> HttpServer::start(const ServerOptions& options, ZevoState state) {
    base::fix_allocator_thresholds();
    auto server = std::make_shared<HttpServer>(options, std::move(state));
    std::error_code ec;
    asio::ip::make_address(options.host, ec);
    if (ec) return Result<std::shared_ptr<HttpServer>>::fail("could not resolve to any address");
    if ((ec = server->bind_all())) return Result<std::shared_ptr<HttpServer>>::fail(ec.message());
    // One accept at a time per address: a finished accept takes what else is
    // waiting in the backlog before it waits again. The acceptors are used on
    // their own loop's thread only (stop() posts there too).
    asio::co_spawn(server->acceptor_.get_executor(), server->accept_loop(server->acceptor_), asio::detached);
    if (server->acceptor6_.is_open())
        asio::co_spawn(server->acceptor6_.get_executor(), server->accept_loop(server->acceptor6_), asio::detached);
    return server;
}

void HttpServer::stop() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        std::error_code ec;
        self->acceptor_.close(ec);
        self->acceptor6_.close(ec);
    });
}

asio::awaitable<void> HttpServer::accept_loop(tcp::acceptor& acceptor) {
    auto self = shared_from_this();
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(as_result);
        if (!acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors and the like: pause instead of spinning.
            asio::steady_timer pause(acceptor.get_executor(), 50ms);
            co_await pause.async_wait(as_result);
            continue;
        }
        // The connection belongs to the next loop from here on: its socket
        // is made there, on that loop's own thread.
        const auto protocol = acceptor.local_endpoint(ec).protocol();
        const auto native = socket.release(ec);
        if (ec) continue;
        auto& loop = ConnectionThreads::instance().next();
        asio::post(loop, [self, &loop, protocol, native] {
            tcp::socket moved(loop);
            std::error_code aec;
            moved.assign(protocol, native, aec);
            if (aec) {
                ::close(native);
                return;
            }
            self->admit(std::move(moved));
        });
    }
}

void HttpServer::admit(tcp::socket socket) {
    std::shared_ptr<Connection> victim;
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(mutex_);
        if (open_.load() >= options_.max_connections) {
            while (!reading_.empty() && !victim) {
                victim = reading_.front().lock();
                if (victim) victim->reading = false;
                reading_.pop_front();
            }
            if (!victim) {
                std::error_code ec;
                socket.close(ec);
                return;
            }
        }
        conn = std::make_shared<Connection>(shared_from_this(), std::move(socket));
        open_.fetch_add(1);
        conn->reading_pos = reading_.insert(reading_.end(), conn);
        conn->reading = true;
    }
    if (victim) victim->abort();
    asio::co_spawn(conn->socket().get_executor(), conn->run(), asio::detached);
}

void HttpServer::reading_done(Connection* conn) {
    std::lock_guard lock(mutex_);
    if (conn->reading) {
        reading_.erase(conn->reading_pos);
        conn->reading = false;
    }
}

void HttpServer::connection_closed(Connection* conn) {
    reading_done(conn);
    if (open_.fetch_sub(1) == 1) trim_when_quiet();
}

// A burst of requests leaves free memory in the allocator's per-thread
// arenas and idle store connections behind; once the server has stayed
// without connections for a moment they are given back. The timer lives on
// the acceptor's loop and is only touched there.
void HttpServer::trim_when_quiet() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        self->quiet_timer_.expires_after(kQuietBeforeTrim);
        self->quiet_timer_.async_wait([weak = self->weak_from_this()](std::error_code ec) {
            if (ec) return;
            if (auto server = weak.lock(); server && server->open_.load() == 0) release_free_memory();
        });
    });
}

bool HttpServer::reserve_body(std::uint64_t bytes, bool small) {
    if (bytes == 0) return true;
    const std::uint64_t limit = options_.max_body_bytes_in_flight + (small ? options_.small_body_allowance : 0);
    std::uint64_t current = body_bytes_.load();
    do {
        if (current + bytes > limit) return false;
    } while (!body_bytes_.compare_exchange_weak(current, current + bytes));
    return true;
}

void HttpServer::release_body(std::uint64_t bytes) {
    if (bytes) body_bytes_.fetch_sub(bytes);
}

Result<std::uint16_t> parse_port(const std::optional<std::string>& text) {
    if (!text) return std::uint16_t{5318};
    const std::string& t = *text;
    if (t.empty() || t.size() > 5 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Result<std::uint16_t>::fail("invalid port number");
    const unsigned long value = std::stoul(t);
    if (value > 65535) return Result<std::uint16_t>::fail("invalid port number");
    return static_cast<std::uint16_t>(value);
}

void start_telemetry_http_server(ZevoState state) {
    static std::shared_ptr<HttpServer> running;
    const auto text = env::get("ZEVO_HTTP_PORT");
    const std::string address = "127.0.0.1:" + text.value_or("5318");
    auto port = parse_port(text);
    if (!port) {
        log::error("Ombral HTTP server failed to bind to " + address + ": " + port.error());
        return;
    }
    ServerOptions options;
    options.port = *port;
    auto server = HttpServer::start(options, std::move(state));
    if (!server) {
        log::error("Ombral HTTP server failed to bind to " + address + ": " + server.error());
        return;
    }
    running = *server;
    log::info("Ombral HTTP server listening on http://127.0.0.1:" + std::to_string(running->port()));
    if (running->holds_ipv6_loopback())
        log::info("Ombral HTTP server also holds http://[::1]:" + std::to_string(running->port()) +
                  " (so http://localhost:" + std::to_string(running->port()) + " leads only here)");
    else if (running->own_names().localhost)
        log::info("Ombral HTTP server: no IPv6 loopback here (" + running->ipv6_loopback_note() +
                  "); http://localhost:" + std::to_string(running->port()) + " leads to 127.0.0.1 only");
    else
        log::warn("Ombral HTTP server could not hold " + running->ipv6_loopback_note() +
                  ": another program may answer http://localhost:" + std::to_string(running->port()) +
                  "; use http://127.0.0.1:" + std::to_string(running->port()) +
                  "/app/ (pages of localhost and [::1] may not change anything here)");
    if (env::get("ZEVO_REVEAL_GOD_KEY")) reveal_god_key(stderr);
}

}  // namespace zevo::http
