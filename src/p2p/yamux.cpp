#include "p2p/yamux.hpp"

#include <cstring>

namespace zevo::p2p::yamux {

// ---- Stream ----

Stream::Stream(Session& session, std::uint32_t id, std::uint32_t recv_window)
    : session_(session.shared_from_this()), id_(id), signal_(session.executor()), recv_window_(recv_window) {}

Task<void> Stream::wait_readable() {
    while (bufs_.empty() && !remote_closed_ && !reset_ && !session_->closed_) co_await signal_.wait();
}

void Stream::consumed(std::size_t n) {
    unacked_ += static_cast<std::uint32_t>(n);
    if (!reset_ && !remote_closed_ && unacked_ >= session_->config_.max_stream_window / 2) {
        Header h{FrameType::WindowUpdate, 0, id_, unacked_};
        recv_window_ += unacked_;
        unacked_ = 0;
        session_->enqueue(h);
    }
}

std::string Stream::read_error() const {
    if (reset_) return "yamux: stream reset" + (error_.empty() ? "" : ": " + error_);
    return "yamux: connection closed: " + session_->close_reason_;
}

Task<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> out) {
    co_await wait_readable();
    if (!bufs_.empty()) {
        auto& front = bufs_.front();
        std::size_t n = std::min(out.size(), front.size() - buf_pos_);
        std::memcpy(out.data(), front.data() + buf_pos_, n);
        buf_pos_ += n;
        if (buf_pos_ == front.size()) {
            session_->recycle(front);
            bufs_.pop_front();
            buf_pos_ = 0;
        }
        consumed(n);
        co_return n;
    }
    if (remote_closed_ && !reset_) co_return std::size_t{0};
    co_return Result<std::size_t>::fail(read_error());
}

Task<Status> Stream::read_to_end_into(std::size_t max_len, Sink sink) {
    std::size_t total = 0;
    for (;;) {
        co_await wait_readable();
        if (!bufs_.empty()) {
            std::size_t taken = 0;
            for (; !bufs_.empty(); bufs_.pop_front(), buf_pos_ = 0) {
                auto& front = bufs_.front();
                const std::size_t n = front.size() - buf_pos_;
                if (total + taken + n > max_len)
                    co_return Status::fail("message is over the limit of " + std::to_string(max_len) + " bytes");
                if (auto st = sink(ByteView(front).subspan(buf_pos_)); !st) co_return st;
                taken += n;
                session_->recycle(front);
            }
            total += taken;
            consumed(taken);
            continue;
        }
        if (remote_closed_ && !reset_) co_return Status::success();
        co_return Status::fail(read_error());
    }
}

Task<Result<Bytes>> Stream::read_to_end(std::size_t max_len) {
    // Past its first frames an answer is taken to be large: room up to the
    // limit (or 16 MiB) is reserved at once, address space only until written,
    // so the answer never moves again; each frame is copied in as it comes,
    // while it is still in cache.
    static constexpr std::size_t SMALL = 256 * 1024, LARGE = 16 * 1024 * 1024;
    Bytes out;
    auto st = co_await read_to_end_into(max_len, [&out, max_len](ByteView piece) {
        const std::size_t want = out.size() + piece.size();
        if (want > out.capacity())
            out.reserve(std::max(want, want <= SMALL ? 2 * out.capacity()
                                                     : std::max(2 * out.capacity(), std::min(max_len, LARGE))));
        append(out, piece);
        return Status::success();
    });
    if (!st) co_return Result<Bytes>::fail(st.error());
    co_return out;
}

Task<Status> Stream::write(ByteView data) {
    while (!data.empty()) {
        while (send_window_ == 0 && !reset_ && !session_->closed_) co_await signal_.wait();
        if (reset_) co_return Status::fail("yamux: stream reset");
        if (session_->closed_) co_return Status::fail("yamux: connection closed: " + session_->close_reason_);
        if (local_closed_) co_return Status::fail("yamux: write after close");
        std::size_t n = std::min<std::size_t>({data.size(), send_window_, 256 * 1024});
        Header h{FrameType::Data, 0, id_, static_cast<std::uint32_t>(n)};
        if (need_ack_) {
            h.flags |= flags::ACK;
            need_ack_ = false;
        }
        session_->enqueue(h, data.first(n));
        send_window_ -= static_cast<std::uint32_t>(n);
        data = data.subspan(n);
        while (session_->outq_.size() > session_->config_.max_pending_write && !session_->closed_)
            co_await session_->drained_signal_.wait();
    }
    co_return Status::success();
}

Task<Status> Stream::close_write() {
    if (local_closed_ || reset_ || session_->closed_) co_return Status::success();
    local_closed_ = true;
    Header h{FrameType::WindowUpdate, flags::FIN, id_, 0};
    if (need_ack_) {
        h.flags |= flags::ACK;
        need_ack_ = false;
    }
    session_->enqueue(h);
    maybe_release();
    co_return Status::success();
}

bool Stream::dead() const { return reset_ || !session_ || session_->closed(); }

void Stream::reset() {
    if (reset_) return;
    bool was_done = local_closed_ && remote_closed_;
    reset_ = true;
    if (!session_->closed_ && !was_done) session_->enqueue(Header{FrameType::WindowUpdate, flags::RST, id_, 0});
    signal_.notify();
    session_->remove_stream(id_);
}

void Stream::maybe_release() {
    if (local_closed_ && remote_closed_) session_->remove_stream(id_);
}

// ---- Session ----

Session::Session(asio::any_io_executor ex, std::shared_ptr<ByteStream> conn, bool is_client, Config config)
    : ex_(ex), conn_(std::move(conn)), is_client_(is_client), config_(config), next_id_(is_client ? 1 : 2),
      out_signal_(ex), drained_signal_(ex), ping_signal_(ex) {}

void Session::start(InboundHandler on_inbound, ClosedHandler on_closed) {
    on_inbound_ = std::move(on_inbound);
    on_closed_ = std::move(on_closed);
    auto self = shared_from_this();
    asio::co_spawn(ex_, [](std::shared_ptr<Session> s) -> Task<void> { co_await s->read_loop(); }(self), asio::detached);
    asio::co_spawn(ex_, [](std::shared_ptr<Session> s) -> Task<void> { co_await s->write_loop(); }(self), asio::detached);
}

std::shared_ptr<Stream> Session::make_stream(std::uint32_t id) {
    auto s = std::make_shared<Stream>(*this, id, INITIAL_WINDOW);
    streams_[id] = s;
    return s;
}

Result<std::shared_ptr<Stream>> Session::open_stream() {
    using R = Result<std::shared_ptr<Stream>>;
    if (closed_) return R::fail("yamux: connection closed: " + close_reason_);
    if (streams_.size() >= config_.max_streams) return R::fail("yamux: too many open streams");
    if (next_id_ > 0xfffffff0u) return R::fail("yamux: stream ids exhausted");
    std::uint32_t id = next_id_;
    next_id_ += 2;
    auto s = make_stream(id);
    std::uint32_t grow = config_.max_stream_window > INITIAL_WINDOW ? config_.max_stream_window - INITIAL_WINDOW : 0;
    s->recv_window_ += grow;
    enqueue(Header{FrameType::WindowUpdate, flags::SYN, id, grow});
    return s;
}

Task<Result<std::chrono::microseconds>> Session::ping() {
    using R = Result<std::chrono::microseconds>;
    if (closed_) co_return R::fail("yamux: connection closed");
    std::uint32_t seq = ++ping_seq_;
    auto start = std::chrono::steady_clock::now();
    pings_[seq] = {start, false};
    enqueue(Header{FrameType::Ping, flags::SYN, 0, seq});
    while (!pings_[seq].second && !closed_) co_await ping_signal_.wait();
    bool answered = pings_[seq].second;
    pings_.erase(seq);
    if (!answered) co_return R::fail("yamux: connection closed");
    co_return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

void Session::enqueue(const Header& h, ByteView body) {
    if (closed_ && !(flushing_ && h.type == FrameType::GoAway)) return;
    encode_header(h, outq_);
    append(outq_, body);
    out_signal_.notify();
}

void Session::remove_stream(std::uint32_t id) { streams_.erase(id); }

void Session::recycle(BulkBytes& body) {
    if (spare_.capacity() >= body.capacity()) return;
    body.clear();
    spare_.swap(body);
}

void Session::close(const std::string& reason, GoAwayCode code) {
    if (closed_) return;
    closed_ = true;
    close_reason_ = reason;
    flushing_ = true;
    enqueue(Header{FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(code)});
    flushing_ = false;
    out_signal_.notify();
    drained_signal_.notify();
    ping_signal_.notify();
    // If the peer stops reading, the link still ends shortly.
    auto timer = std::make_shared<asio::steady_timer>(ex_, std::chrono::seconds(2));
    timer->async_wait([timer, conn = conn_](std::error_code) { conn->reset(); });
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) s->signal_.notify();
    if (on_closed_) {
        auto cb = std::move(on_closed_);
        on_closed_ = nullptr;
        cb(reason);
    }
}

Task<void> Session::write_loop() {
    Bytes batch;
    for (;;) {
        while (outq_.empty() && !closed_) co_await out_signal_.wait();
        if (outq_.empty()) break;
        batch.swap(outq_);
        outq_.clear();
        drained_signal_.notify();
        auto st = co_await conn_->write(batch);
        batch.clear();
        if (!st) {
            close("write failed: " + st.error(), GoAwayCode::InternalError);
            break;
        }
        if (closed_ && outq_.empty()) break;
    }
    // Give the peer the go-away, then end the link (which ends the read loop).
    (void)co_await conn_->close_write();
    conn_->reset();
}

Task<void> Session::read_loop() {
    std::uint8_t head[HEADER_SIZE];
    BulkBytes body;
    for (;;) {
        auto st = co_await read_exact(*conn_, head);
        if (closed_) break;
        if (!st) {
            close(st.error().find("truncated: stream ended after 0 of") == 0 ? "connection closed by peer"
                                                                                : "read: " + st.error());
            break;
        }
        auto h = decode_header(head);
        if (!h) {
            close(h.error(), GoAwayCode::ProtocolError);
            break;
        }
        body.clear();
        if (h->type == FrameType::Data) {
            auto it = streams_.find(h->stream_id);
            std::uint32_t window = INITIAL_WINDOW;
            if (it != streams_.end()) window = it->second->recv_window_;
            if (h->length > window) {
                close("yamux: window violation on stream " + std::to_string(h->stream_id) + " (" +
                          std::to_string(h->length) + " bytes, window " + std::to_string(window) + ")",
                      GoAwayCode::ProtocolError);
                break;
            }
            if (body.capacity() < h->length && spare_.capacity() >= h->length) body.swap(spare_);
            body.resize(h->length);
            auto rs = co_await read_exact(*conn_, body);
            if (closed_) break;
            if (!rs) {
                close("read: " + rs.error());
                break;
            }
        }
        auto hs = handle_frame(*h, body);
        if (!hs) {
            close(hs.error(), GoAwayCode::ProtocolError);
            break;
        }
        if (closed_) break;
    }
}

Status Session::handle_frame(const Header& h, BulkBytes& body) {
    switch (h.type) {
        case FrameType::Ping:
            if (h.flags & flags::SYN) {
                enqueue(Header{FrameType::Ping, flags::ACK, 0, h.length});
            } else if (h.flags & flags::ACK) {
                auto it = pings_.find(h.length);
                if (it != pings_.end()) {
                    it->second.second = true;
                    ping_signal_.notify();
                }
            }
            return Status::success();
        case FrameType::GoAway:
            close("peer sent go-away (code " + std::to_string(h.length) + ")");
            return Status::success();
        default:
            break;
    }
    std::shared_ptr<Stream> s;
    auto it = streams_.find(h.stream_id);
    if (h.flags & flags::SYN) {
        if (it != streams_.end()) return Status::fail("yamux: SYN for an open stream " + std::to_string(h.stream_id));
        if (h.stream_id == 0 || (h.stream_id % 2 == 1) == is_client_)
            return Status::fail("yamux: peer opened stream with an id of the wrong parity");
        if (streams_.size() >= config_.max_streams) {
            enqueue(Header{FrameType::WindowUpdate, flags::RST, h.stream_id, 0});
            return Status::success();
        }
        s = make_stream(h.stream_id);
        std::uint32_t grow = config_.max_stream_window > INITIAL_WINDOW ? config_.max_stream_window - INITIAL_WINDOW : 0;
        s->recv_window_ += grow;
        enqueue(Header{FrameType::WindowUpdate, flags::ACK, h.stream_id, grow});
        if (on_inbound_) on_inbound_(s);
    } else if (it != streams_.end()) {
        s = it->second;
    } else {
        return Status::success();  // frame for a stream already gone: ignored
    }
    if (h.type == FrameType::WindowUpdate) {
        if (std::uint64_t(s->send_window_) + h.length > 0xffffffffull)
            return Status::fail("yamux: window overflow on stream " + std::to_string(h.stream_id));
        s->send_window_ += h.length;
    } else if (!body.empty()) {
        s->recv_window_ -= static_cast<std::uint32_t>(body.size());
        s->bufs_.push_back(std::move(body));
        body = BulkBytes();
    }
    if (h.flags & flags::FIN) s->remote_closed_ = true;
    if (h.flags & flags::RST) {
        s->reset_ = true;
        s->error_ = "reset by peer";
        remove_stream(h.stream_id);
    }
    s->signal_.notify();
    if (s->remote_closed_ && s->local_closed_) remove_stream(h.stream_id);
    return Status::success();
}

}  // namespace zevo::p2p::yamux
