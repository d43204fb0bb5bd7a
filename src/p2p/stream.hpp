#pragma once
// The byte-stream seam every layer of the stack speaks: raw TCP, the Noise
// channel and Yamux streams all implement it, so negotiation and protocol
// code runs over any of them. Everything runs as Asio coroutines on one
// node's executor (single-threaded).
#include "p2p/encoding.hpp"

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace zevo::p2p {

template <class T>
using Task = asio::awaitable<T>;

// Runs `task` on `ex` and hands its value to a future (for callers on other threads).
template <class T>
std::future<T> spawn_future(const asio::any_io_executor& ex, Task<T> task) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(ex, [](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
        p->set_value(co_await std::move(t));
    }(std::move(task), p), asio::detached);
    return f;
}

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads at least one byte; 0 means the remote closed its write half.
    virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
    virtual Task<Status> write(ByteView data) = 0;
    // Half-close: the remote reads end of stream after what was written.
    virtual Task<Status> close_write() = 0;
    // Abrupt end in both directions.
    virtual void reset() = 0;
    // The node will not read this stream again: what is buffered is dropped,
    // and a stream that receives into buffers of its own resets itself when
    // more data arrives (nothing more is held for a reader that never comes).
    virtual void close_read() {}
    // Reads until end of stream; more than max_len bytes is refused. A stream
    // that receives into buffers of its own may hand those over whole.
    virtual Task<Result<Bytes>> read_to_end(std::size_t max_len);
    // Reads until end of stream handing each piece to `sink` as it comes (an
    // error from the sink ends the read with it); more than max_len bytes is refused.
    using Sink = std::function<Status(ByteView)>;
    virtual Task<Status> read_to_end_into(std::size_t max_len, Sink sink);
};

// Reads exactly out.size() bytes; an early end of stream is an error.
Task<Status> read_exact(ByteStream& s, std::span<std::uint8_t> out);
// Reads one unsigned varint byte by byte (never past it).
Task<Result<std::uint64_t>> read_varint(ByteStream& s);
// Reads a varint length prefix and that many bytes; longer than max_len is refused.
Task<Result<Bytes>> read_length_prefixed(ByteStream& s, std::size_t max_len);
Task<Status> write_length_prefixed(ByteStream& s, ByteView body);
// Reads until end of stream; more than max_len bytes is refused.
inline Task<Result<Bytes>> read_to_end(ByteStream& s, std::size_t max_len) { return s.read_to_end(max_len); }

// A wake-up primitive for coroutines on one executor: waiters re-check their
// condition after every notify.
class Signal {
public:
    explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
    Task<void> wait() {
        std::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

// Runs `on_expire` unless cancelled (by destruction) before `after`.
class Watchdog {
public:
    // Runs on_expire after `after` unless destroyed first. A timer that has
    // already expired but whose handler has not run yet is disarmed too, so
    // on_expire may refer to the owner's locals.
    Watchdog(const asio::any_io_executor& ex, std::chrono::milliseconds after, std::function<void()> on_expire)
        : timer_(std::make_shared<asio::steady_timer>(ex, after)), armed_(std::make_shared<bool>(true)) {
        timer_->async_wait([fn = std::move(on_expire), armed = armed_](std::error_code ec) {
            if (!ec && *armed) fn();
        });
    }
    ~Watchdog() {
        *armed_ = false;
        timer_->cancel();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::shared_ptr<asio::steady_timer> timer_;
    std::shared_ptr<bool> armed_;
};

// ByteStream over a TCP socket.
class TcpStream : public ByteStream {
public:
    explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
    Task<Status> write(ByteView data) override;
    Task<Status> close_write() override;
    void reset() override;
    asio::ip::tcp::socket& socket() { return socket_; }

private:
    asio::ip::tcp::socket socket_;
};

}  // namespace zevo::p2p
