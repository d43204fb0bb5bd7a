#pragma once
// Yamux ("/yamux/1.0.0") stream multiplexing over a secured connection:
// 12-byte frame headers, per-stream flow-control windows, ping and go-away.
#include "p2p/codec.hpp"
#include "p2p/resource_manager.hpp"
#include "p2p/stream.hpp"

#include <deque>
#include <functional>
#include <unordered_map>

namespace zevo::p2p::yamux {

inline constexpr std::string_view PROTOCOL_ID = "/yamux/1.0.0";
inline constexpr std::uint32_t INITIAL_WINDOW = 256 * 1024;

enum class GoAwayCode : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };


struct Config {
    std::uint32_t max_stream_window = 1024 * 1024;  // receive window we grant each stream
    std::size_t max_streams = 512;                  // open streams per connection
    std::size_t max_pending_write = 4 * 1024 * 1024;  // queued outbound bytes before writers wait
    // Receive windows granted on one connection, all streams together: a
    // stream's window grows past its initial 256 KiB only while the sum stays
    // below this (the rest keep their initial window), so what a peer may
    // send before we read stays within the connection's memory allowance.
    std::size_t max_connection_window = 32 * 1024 * 1024;
    // Memory charged for each received frame still buffered, beside its bytes.
    std::size_t frame_overhead = 64;
};

class Session;

class Stream : public ByteStream {
public:
    Stream(Session& session, std::uint32_t id, std::uint32_t recv_window);
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
    // Copies each received frame into the answer as it comes (no piecewise reads).
    Task<Result<Bytes>> read_to_end(std::size_t max_len) override;
    // Hands each received frame body to the sink where it lies.
    Task<Status> read_to_end_into(std::size_t max_len, Sink sink) override;
    Task<Status> write(ByteView data) override;
    Task<Status> close_write() override;
    void reset() override;
    // No more reading: buffered data is dropped, data that arrives later
    // resets the stream. Writing goes on.
    void close_read() override;
    bool read_closed() const { return read_closed_; }
    // Reset, or its session has ended: nothing more can pass on it.
    bool dead() const;
    // Its share of the resource account (null on a session without one).
    const std::shared_ptr<StreamScope>& scope() const { return scope_; }
    // Received bytes not yet read.
    std::size_t buffered() const { return rbuf_.size() - rpos_; }
    // When writing last moved: bytes handed to the connection, or the peer
    // opening the window (having taken bytes); the stream's opening before
    // that. Now while the writer waits for the connection's own backlog to
    // drain: only a window the peer keeps shut holds an answer back.
    std::chrono::steady_clock::time_point write_progress_at() const {
        return draining_ ? std::chrono::steady_clock::now() : write_progress_at_;
    }
    std::uint32_t id() const { return id_; }
    // The negotiated protocol, set by the host.
    std::string protocol;

private:
    friend class Session;
    void maybe_release();
    // Counts bytes handed to the reader and grants them back to the sender.
    void consumed(std::size_t n);
    // The error once nothing more can be read (reset or the session ended).
    std::string read_error() const;
    // Waits until data, end of stream, a reset or the session's end.
    Task<void> wait_readable();
    std::shared_ptr<Session> session_;
    std::uint32_t id_;
    Signal signal_;
    // Takes a received frame body in (reserved in the account first); false
    // when the account refuses it.
    Grant take_in(ByteView body);
    // Drops what has been read (buffer and reservation shrink with it).
    void taken_out(std::size_t n);
    void drop_buffer();
    std::shared_ptr<StreamScope> scope_;
    MemoryReservation held_;       // buffer capacity plus frame overhead
    BulkBytes rbuf_;               // received bytes, read from rpos_, contiguous
    std::size_t rpos_ = 0;
    std::size_t frames_ = 0;       // frames that may still be buffered (at most one per unread byte)
    std::uint32_t recv_window_;      // bytes the remote may still send
    std::uint32_t window_ = INITIAL_WINDOW;  // the whole window granted (sent, buffered or in flight)
    std::uint32_t unacked_ = 0;      // consumed bytes not yet granted back
    std::uint32_t send_window_ = INITIAL_WINDOW;
    std::chrono::steady_clock::time_point write_progress_at_ = std::chrono::steady_clock::now();
    bool draining_ = false;  // a writer waits for the connection's backlog
    bool need_ack_ = false;          // inbound stream: our first frame carries ACK
    bool local_closed_ = false, remote_closed_ = false, reset_ = false, read_closed_ = false;
    std::string error_;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    using InboundHandler = std::function<void(std::shared_ptr<Stream>)>;
    using ClosedHandler = std::function<void(const std::string& reason)>;

    // `scope`: the connection's share of the resource account; streams and
    // received data are reserved there (none: unaccounted, for tests).
    Session(asio::any_io_executor ex, std::shared_ptr<ByteStream> conn, bool is_client, Config config = {},
            std::shared_ptr<ConnectionScope> scope = nullptr);
    void start(InboundHandler on_inbound, ClosedHandler on_closed);
    Result<std::shared_ptr<Stream>> open_stream();
    // Round trip of a yamux ping.
    Task<Result<std::chrono::microseconds>> ping();
    // Ends the session: a go-away is sent (best effort) and the link closed.
    void close(const std::string& reason, GoAwayCode code = GoAwayCode::Normal);
    bool closed() const { return closed_; }
    std::size_t stream_count() const { return streams_.size(); }
    // Open streams the peer opened (the rest are ours).
    std::size_t remote_stream_count() const { return remote_streams_; }
    // When a stream last opened or closed, or data last arrived.
    std::chrono::steady_clock::time_point last_active() const { return last_active_; }
    const std::shared_ptr<ConnectionScope>& scope() const { return scope_; }
    const std::string& close_reason() const { return close_reason_; }
    asio::any_io_executor executor() const { return ex_; }

private:
    friend class Stream;
    Task<void> read_loop();
    Task<void> write_loop();
    Status handle_frame(const Header& h, BulkBytes& body);
    void enqueue(const Header& h, ByteView body = {});
    // More queued for the peer than it is reading: answers to its frames are skipped.
    bool backlogged() const;
    void remove_stream(std::uint32_t id);
    bool opened_by_peer(std::uint32_t id) const { return (id % 2 == 1) != is_client_; }
    std::shared_ptr<Stream> make_stream(std::uint32_t id, std::shared_ptr<StreamScope> scope);
    // Grows a stream's window towards the maximum as far as the connection's
    // sum allows; the growth granted.
    std::uint32_t grow_window(Stream& s);

    asio::any_io_executor ex_;
    std::shared_ptr<ByteStream> conn_;
    bool is_client_;
    Config config_;
    std::shared_ptr<ConnectionScope> scope_;
    std::chrono::steady_clock::time_point last_active_ = std::chrono::steady_clock::now();
    std::uint32_t next_id_;
    std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
    std::size_t granted_ = 0;  // sum of the windows of the streams in streams_
    std::size_t remote_streams_ = 0;  // of streams_, those the peer opened
    Bytes outq_;
    Signal out_signal_, drained_signal_;
    bool closed_ = false, flushing_ = false;
    std::string close_reason_;
    InboundHandler on_inbound_;
    ClosedHandler on_closed_;
    std::uint32_t ping_seq_ = 0;
    std::unordered_map<std::uint32_t, std::pair<std::chrono::steady_clock::time_point, bool>> pings_;
    Signal ping_signal_;
};

}  // namespace zevo::p2p::yamux
