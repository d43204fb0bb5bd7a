/*
 * Carries many streams over one connection, with flow control for each stream and a shared budget
 * for window growth. The read loop takes one frame at a time and passes it to handle_frame, which
 * updates the stream and wakes whoever waits on it. Streams answer by appending frames to one
 * outgoing queue, which the write loop swaps out and sends in batches. Everything shares one
 * executor without locks, so state may change across a co_await and is tested again after it.
 * Closing the session marks it closed, queues a go-away and wakes the waiters; the write loop then
 * ends the link.
 */
#include "p2p/yamux.hpp"

#include <cstring>

namespace zevo::p2p::yamux {

namespace {
// Outgoing bytes of a connection are gathered in one buffer and written as a
// batch; a buffer grown past this by a burst is let go once written.
constexpr std::size_t kKeptWriteBuffer = 64 * 1024;
}  // namespace

// ---- Stream ----

Stream::Stream(Session& session, std::uint32_t id, std::uint32_t recv_window)
    : session_(session.shared_from_this()), id_(id), signal_(session.executor()), recv_window_(recv_window) {}

// A notify wakes those waiting at that moment and says nothing of the cause, hence the loop. Code
// that changes one of these conditions must notify signal_ too, or the reader sleeps on. The
// caller finds out which condition ended the wait.
Task<void> Stream::wait_readable() {
    while (buffered() == 0 && !remote_closed_ && !reset_ && !read_closed_ && !session_->closed_)
        co_await signal_.wait();
}

// Gives the sender credit for bytes the reader took, in batches of at least half the window to
// save frames. With window_ at 1000 and no room to grow, reads of 300 and 200 bytes send nothing
// and then one update of 500. Data left unread earns no credit, which is what holds a fast sender
// back.
void Stream::consumed(std::size_t n) {
    unacked_ += static_cast<std::uint32_t>(n);
    if (!reset_ && !remote_closed_ && !read_closed_ && unacked_ >= window_ / 2) {
        // What was read goes back to the sender, with growth while the connection has room.
        const std::uint32_t grant = unacked_ + session_->grow_window(*this);
        Header h{FrameType::WindowUpdate, 0, id_, grant};
        // Raised by exactly what the update announces, since read_loop closes the connection when
        // a frame is larger than recv_window_.
        recv_window_ += grant;
        unacked_ = 0;
        session_->enqueue(h);
    }
}

// Expects that one of the three endings has happened: the last line takes a closed connection for
// granted. A reset comes first because error_ may tell its cause.
std::string Stream::read_error() const {
    if (reset_) return "yamux: stream reset" + (error_.empty() ? "" : ": " + error_);
    if (read_closed_) return "yamux: stream closed for reading";
    return "yamux: connection closed: " + session_->close_reason_;
}

// Appends one frame's payload to the unread bytes. The new capacity is worked out and reserved in
// held_ before the buffer grows, so a refusal costs no memory; the caller then ends the stream or
// the connection, because the payload is lost.
Grant Stream::take_in(ByteView body) {
    const std::size_t unread = buffered();
    if (rbuf_.capacity() - rbuf_.size() < body.size() && rpos_ > 0) {
        // Move what is unread to the front rather than grow.
        if (unread) std::memmove(rbuf_.data(), rbuf_.data() + rpos_, unread);
        rbuf_.resize(unread);
        rpos_ = 0;
    }
    std::size_t cap = rbuf_.capacity();
    if (cap - rbuf_.size() < body.size()) {
        const std::size_t need = rbuf_.size() + body.size();
        const std::size_t window = session_->config_.max_stream_window;
        // Doubling stops at the stream window, though the payload at hand is given room in any
        // case. With 4096 bytes unread in a buffer of 4096 and a frame of 1000, need is 5096 and
        // the capacity becomes 8192 if the window allows it.
        cap = std::max(need, std::min(std::max<std::size_t>(2 * cap, 4096), std::max<std::size_t>(window, 4096)));
    }
    const std::size_t overhead = session_->config_.frame_overhead;
    // The charge covers the capacity, not the bytes in use, plus an overhead for each buffered
    // frame, so many tiny frames are not almost free.
    if (auto g = held_.resize(cap + (frames_ + 1) * overhead); !g) return g;
    if (cap > rbuf_.capacity()) rbuf_.reserve(cap);
    rbuf_.insert(rbuf_.end(), body.begin(), body.end());
    ++frames_;
    return Grant{};
}

void Stream::taken_out(std::size_t n) {
    rpos_ += n;
    if (rpos_ < rbuf_.size()) {
        // Every frame still buffered holds one byte at least.
        if (frames_ > buffered()) {
            // Frame boundaries are not kept, so the count is an upper bound: with 5 frames counted
            // and 3 bytes unread it falls to 3, and the charge with it.
            frames_ = buffered();
            (void)held_.resize(rbuf_.capacity() + frames_ * session_->config_.frame_overhead);
        }
        return;
    }
    // Empty again: a large buffer is given back, a small one kept for what comes next.
    if (rbuf_.capacity() > 64 * 1024) BulkBytes().swap(rbuf_);
    else rbuf_.clear();
    rpos_ = 0;
    frames_ = 0;
    (void)held_.resize(rbuf_.capacity());
}

// Swapping with an empty buffer frees the memory, where clear() would keep the capacity while the
// reservation is given back.
void Stream::drop_buffer() {
    BulkBytes().swap(rbuf_);
    rpos_ = 0;
    frames_ = 0;
    held_.release();
}

// A reader that is waiting wakes and fails. Unless our write half is closed too, the stream stays
// in the table, and handle_frame resets it if more data comes.
void Stream::close_read() {
    if (read_closed_) return;
    read_closed_ = true;
    drop_buffer();
    signal_.notify();
    maybe_release();
}

Task<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> out) {
    co_await wait_readable();
    if (read_closed_) co_return Result<std::size_t>::fail(read_error());
    // Buffered bytes go out before the other endings are looked at, so a message that arrived
    // whole can still be read after the connection has closed.
    if (const std::size_t avail = buffered(); avail > 0) {
        std::size_t n = std::min(out.size(), avail);
        std::memcpy(out.data(), rbuf_.data() + rpos_, n);
        taken_out(n);
        consumed(n);
        co_return n;
    }
    // A reset outranks the FIN, so a stream that was cut off is not taken for one that ended
    // normally.
    if (remote_closed_ && !reset_) co_return std::size_t{0};
    co_return Result<std::size_t>::fail(read_error());
}

Task<Status> Stream::read_to_end_into(std::size_t max_len, Sink sink) {
    std::size_t total = 0;
    for (;;) {
        co_await wait_readable();
        if (read_closed_) co_return Status::fail(read_error());
        if (const std::size_t n = buffered(); n > 0) {
            if (total + n > max_len)
                co_return Status::fail("message is over the limit of " + std::to_string(max_len) + " bytes");
            // The view points into rbuf_ and is good for this call alone, as taken_out may free
            // the buffer. If the sink fails, the piece stays buffered and earns the sender no
            // credit.
            if (auto st = sink(ByteView(rbuf_.data() + rpos_, n)); !st) co_return st;
            total += n;
            taken_out(n);
            consumed(n);
            continue;
        }
        if (remote_closed_ && !reset_) co_return Status::success();
        co_return Status::fail(read_error());
    }
}

Task<Result<Bytes>> Stream::read_to_end(std::size_t max_len) {
    // Past its first frames an answer is taken to be large: room up to the
    // limit (or 16 MiB) is reserved at once, address space only until written,
    // so the answer never moves again; what arrives is copied in as it comes,
    // while it is still in cache.
    static constexpr std::size_t SMALL = 256 * 1024, LARGE = 16 * 1024 * 1024;
    Bytes out;
    auto st = co_await read_to_end_into(max_len, [&out, max_len](ByteView piece) {
        // A piece that brings the total to 300 KiB reserves 16 MiB under a limit of 1 GiB, but 1
        // MiB under a limit of 1 MiB.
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
        // 600 KiB against a send window of 300 KiB goes out as 256 KiB and 44 KiB, then the loop
        // waits for a window update. The cap on a piece lets frames of other streams in between.
        std::size_t n = std::min<std::size_t>({data.size(), send_window_, 256 * 1024});
        Header h{FrameType::Data, 0, id_, static_cast<std::uint32_t>(n)};
        // The acknowledgement rides on the first frame that leaves, here or in close_write, and
        // clearing the flag keeps it from being sent twice.
        if (need_ack_) {
            h.flags |= flags::ACK;
            need_ack_ = false;
        }
        session_->enqueue(h, data.first(n));
        send_window_ -= static_cast<std::uint32_t>(n);
        write_progress_at_ = std::chrono::steady_clock::now();
        data = data.subspan(n);
        // Waiting for the connection's own backlog is not the peer holding the
        // stream back: it counts as progress (write_progress_at).
        draining_ = true;
        // The piece is already copied into the queue, which can therefore pass max_pending_write;
        // the wait keeps this writer from adding another until the write loop has taken the batch.
        while (session_->outq_.size() > session_->config_.max_pending_write && !session_->closed_ && !reset_)
            co_await session_->drained_signal_.wait();
        draining_ = false;
        write_progress_at_ = std::chrono::steady_clock::now();
        if (reset_) co_return Status::fail("yamux: stream reset");
    }
    co_return Status::success();
}

Task<Status> Stream::close_write() {
    if (local_closed_ || reset_ || session_->closed_) co_return Status::success();
    local_closed_ = true;
    // An update of zero bytes carries the FIN. It goes through the same queue as the data, so the
    // peer sees it after everything written before.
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
    // A stream that counts as finished both ways has left the table already, and no RST is sent
    // for it.
    bool was_done = local_closed_ && (remote_closed_ || read_closed_);
    reset_ = true;
    drop_buffer();
    if (!session_->closed_ && !was_done) session_->enqueue(Header{FrameType::WindowUpdate, flags::RST, id_, 0});
    signal_.notify();
    session_->drained_signal_.notify();  // a writer waiting for the connection to drain stops too
    // Drops the table's reference to this stream, so it is the last step and the caller must hold
    // a reference of its own.
    session_->remove_stream(id_);
}

void Stream::maybe_release() {
    // Done both ways (or we will neither read nor write again): the stream
    // leaves the table; frames that still come for it are ignored.
    if (local_closed_ && (remote_closed_ || read_closed_)) session_->remove_stream(id_);
}

// ---- Session ----

Session::Session(asio::any_io_executor ex, std::shared_ptr<ByteStream> conn, bool is_client, Config config,
                 std::shared_ptr<ConnectionScope> scope)
    : ex_(ex), conn_(std::move(conn)), is_client_(is_client), config_(config), scope_(std::move(scope)),
      next_id_(is_client ? 1 : 2),
      out_signal_(ex), drained_signal_(ex), ping_signal_(ex) {}

void Session::start(InboundHandler on_inbound, ClosedHandler on_closed) {
    on_inbound_ = std::move(on_inbound);
    on_closed_ = std::move(on_closed);
    auto self = shared_from_this();
    // The session is passed as a parameter, which is kept in the coroutine frame; a capture would
    // die with the temporary lambda. The two loops thus keep the session alive until they end, and
    // the session must already be owned by a shared_ptr.
    asio::co_spawn(ex_, [](std::shared_ptr<Session> s) -> Task<void> { co_await s->read_loop(); }(self), asio::detached);
    asio::co_spawn(ex_, [](std::shared_ptr<Session> s) -> Task<void> { co_await s->write_loop(); }(self), asio::detached);
}

// Enters a stream into the table and the counters but sends nothing: the callers follow with the
// SYN or the ACK. The id must be free, or the old entry would be replaced while its window stays
// counted in granted_.
std::shared_ptr<Stream> Session::make_stream(std::uint32_t id, std::shared_ptr<StreamScope> scope) {
    auto s = std::make_shared<Stream>(*this, id, INITIAL_WINDOW);
    if (scope) {
        s->held_ = MemoryReservation(scope);
        s->scope_ = std::move(scope);
    }
    streams_[id] = s;
    if (opened_by_peer(id)) ++remote_streams_;
    granted_ += s->window_;
    last_active_ = std::chrono::steady_clock::now();
    return s;
}

// Returns the extra credit, which the caller must add to recv_window_ and send to the peer. With a
// stream window of 256 out of 1000, and 700 granted out of 1200, it gives min(744, 500) = 500.
std::uint32_t Session::grow_window(Stream& s) {
    const std::size_t max = config_.max_stream_window;
    // Initial windows are counted without a check, so granted_ may be over the maximum; this test
    // also keeps the subtractions below from wrapping.
    if (s.window_ >= max || granted_ >= config_.max_connection_window) return 0;
    const auto grow = static_cast<std::uint32_t>(std::min(max - s.window_, config_.max_connection_window - granted_));
    s.window_ += grow;
    granted_ += grow;
    return grow;
}

// Returns at once without waiting for the peer's ACK. The refusals come before an id is taken, so
// a failed open uses none up.
Result<std::shared_ptr<Stream>> Session::open_stream() {
    using R = Result<std::shared_ptr<Stream>>;
    if (closed_) return R::fail("yamux: connection closed: " + close_reason_);
    if (streams_.size() >= config_.max_streams) return R::fail("yamux: too many open streams");
    // Stops short of the 32-bit end, because a wrapped counter would hand out ids a second time.
    if (next_id_ > 0xfffffff0u) return R::fail("yamux: stream ids exhausted");
    std::shared_ptr<StreamScope> scope;
    if (scope_) {
        Grant why;
        scope = scope_->open_stream(Direction::Outbound, &why);
        if (!scope) return R::fail("yamux: " + why.message());
    }
    std::uint32_t id = next_id_;
    next_id_ += 2;
    auto s = make_stream(id, std::move(scope));
    std::uint32_t grow = grow_window(*s);
    s->recv_window_ += grow;
    // Both ends assume the initial window, so the SYN announces just the growth beyond it.
    enqueue(Header{FrameType::WindowUpdate, flags::SYN, id, grow});
    return s;
}

Task<Result<std::chrono::microseconds>> Session::ping() {
    using R = Result<std::chrono::microseconds>;
    if (closed_) co_return R::fail("yamux: connection closed");
    std::uint32_t seq = ++ping_seq_;
    auto start = std::chrono::steady_clock::now();
    // Several pings may be under way at once: an answer wakes all of them, and each looks at its
    // own entry. Closing the session wakes them too, with the flag still false.
    pings_[seq] = {start, false};
    enqueue(Header{FrameType::Ping, flags::SYN, 0, seq});
    while (!pings_[seq].second && !closed_) co_await ping_signal_.wait();
    bool answered = pings_[seq].second;
    pings_.erase(seq);
    if (!answered) co_return R::fail("yamux: connection closed");
    co_return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

// Copies the frame into the queue and returns without waiting, so the body may be reused
// afterwards. The queue has no bound here; callers that could flood it check the backlog
// themselves. Once closed, the session accepts nothing but the go-away that close() sends under
// flushing_.
void Session::enqueue(const Header& h, ByteView body) {
    if (closed_ && !(flushing_ && h.type == FrameType::GoAway)) return;
    encode_header(h, outq_);
    append(outq_, body);
    out_signal_.notify();
}

void Session::remove_stream(std::uint32_t id) {
    auto it = streams_.find(id);
    // Several paths may remove the same stream, such as an RST on one already closed both ways;
    // the later calls change nothing.
    if (it == streams_.end()) return;
    granted_ -= std::min<std::size_t>(granted_, it->second->window_);
    if (opened_by_peer(id)) --remote_streams_;
    streams_.erase(it);
    last_active_ = std::chrono::steady_clock::now();
}

bool Session::backlogged() const { return outq_.size() > config_.max_pending_write; }

void Session::close(const std::string& reason, GoAwayCode code) {
    if (closed_) return;
    // Set before anything else, so a nested close returns at once and the first reason is the one
    // that stays.
    closed_ = true;
    close_reason_ = reason;
    if (scope_) scope_->closed();
    flushing_ = true;
    enqueue(Header{FrameType::GoAway, 0, 0, static_cast<std::uint32_t>(code)});
    flushing_ = false;
    out_signal_.notify();
    drained_signal_.notify();
    ping_signal_.notify();
    // If the peer stops reading, the link still ends shortly.
    auto timer = std::make_shared<asio::steady_timer>(ex_, std::chrono::seconds(2));
    // The handler holds the timer as well as the connection, since destroying the timer would
    // cancel the wait.
    timer->async_wait([timer, conn = conn_](std::error_code) { conn->reset(); });
    // The table is emptied and the counters set to zero together, so a stream that is reset later
    // finds no entry and its window is not subtracted twice.
    auto streams = std::move(streams_);
    streams_.clear();
    granted_ = 0;
    remote_streams_ = 0;
    for (auto& [id, s] : streams) {
        // What an unfinished stream holds can never become a whole message: dropped.
        if (!s->remote_closed_) s->drop_buffer();
        s->signal_.notify();
    }
    if (on_closed_) {
        // Moved out before the call, so the handler runs once at most and may safely replace or
        // clear the member.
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
        // The batch must not change while the write is pending; frames queued meanwhile go into
        // the other buffer. Writers are woken as soon as the queue is empty, so one batch can be
        // in flight while the next one fills.
        batch.swap(outq_);
        outq_.clear();
        drained_signal_.notify();
        auto st = co_await conn_->write(batch);
        batch.clear();
        // A burst's buffer is not kept for the connection's lifetime.
        if (batch.capacity() > kKeptWriteBuffer) Bytes().swap(batch);
        if (!st) {
            close("write failed: " + st.error(), GoAwayCode::InternalError);
            break;
        }
        // After a close the loop goes on until the queue is empty, which lets the go-away out.
        if (closed_ && outq_.empty()) break;
    }
    // Give the peer the go-away, then end the link (which ends the read loop).
    (void)co_await conn_->close_write();
    conn_->reset();
}

Task<void> Session::read_loop() {
    std::uint8_t head[HEADER_SIZE];
    BulkBytes body;
    MemoryReservation body_held;
    if (scope_) body_held = MemoryReservation(scope_);
    for (;;) {
        auto st = co_await read_exact(*conn_, head);
        // Another coroutine may have closed the session during the read. The reason is already
        // recorded then, so the loop just ends.
        if (closed_) break;
        if (!st) {
            // An end between two frames is an ordinary close, one inside a header is an error. The
            // text compared is the one read_exact builds, so the two must change together.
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
            // Checked before memory is taken for the body. A frame for an unknown stream is held
            // to the initial window and still read, or the next header would be sought in the
            // middle of its body.
            if (h->length > window) {
                close("yamux: window violation on stream " + std::to_string(h->stream_id) + " (" +
                          std::to_string(h->length) + " bytes, window " + std::to_string(window) + ")",
                      GoAwayCode::ProtocolError);
                break;
            }
            if (body.capacity() < h->length) {
                // The frame buffer is the connection's own memory: reserved first.
                if (auto g = body_held.resize(h->length); !g) {
                    close("yamux: " + g.message(), GoAwayCode::InternalError);
                    break;
                }
                body.reserve(h->length);
            }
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
        // handle_frame also returns success after closing the session itself, for a go-away or a
        // refused reservation.
        if (closed_) break;
        if (body.capacity() > 64 * 1024) {
            // Frames past 64 KiB are rare (ours go up to 256 KiB): their buffer is not kept.
            BulkBytes().swap(body);
            body_held.release();
        }
    }
}

// Applies one complete frame. A failed status means the peer broke the protocol and makes
// read_loop close the connection; trouble with a single stream is settled here and returned as
// success. For pings and go-aways the length field holds a value, not a size.
Status Session::handle_frame(const Header& h, BulkBytes& body) {
    switch (h.type) {
        case FrameType::Ping:
            if (h.flags & flags::SYN) {
                // A peer that does not read its answers gets no more of them.
                if (!backlogged()) enqueue(Header{FrameType::Ping, flags::ACK, 0, h.length});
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
        // The two sides open streams with ids of opposite parity. A client uses odd ids, so it
        // refuses a SYN with id 3 and takes one with id 4.
        if (h.stream_id == 0 || (h.stream_id % 2 == 1) == is_client_)
            return Status::fail("yamux: peer opened stream with an id of the wrong parity");
        std::shared_ptr<StreamScope> scope;
        // The scope is asked only when the table has room, so a stream refused for the count does
        // not open one.
        if (streams_.size() < config_.max_streams && scope_) scope = scope_->open_stream(Direction::Inbound);
        if (streams_.size() >= config_.max_streams || (scope_ && !scope)) {
            if (!backlogged()) enqueue(Header{FrameType::WindowUpdate, flags::RST, h.stream_id, 0});
            return Status::success();
        }
        s = make_stream(h.stream_id, std::move(scope));
        std::uint32_t grow = grow_window(*s);
        s->recv_window_ += grow;
        enqueue(Header{FrameType::WindowUpdate, flags::ACK, h.stream_id, grow});
        // Runs before the payload and the flags of this same frame are applied, so the handler
        // finds the stream still empty.
        if (on_inbound_) on_inbound_(s);
    } else if (it != streams_.end()) {
        s = it->second;
    } else {
        return Status::success();  // frame for a stream already gone: ignored
    }
    if (h.type == FrameType::WindowUpdate) {
        // Added in 64 bits, since a 32-bit sum would wrap: 0xffffff00 + 0x200 is over the maximum
        // and ends the connection.
        if (std::uint64_t(s->send_window_) + h.length > 0xffffffffull)
            return Status::fail("yamux: window overflow on stream " + std::to_string(h.stream_id));
        s->send_window_ += h.length;
        // An update of zero, such as a bare FIN or ACK, does not count as progress for the writer.
        if (h.length > 0) s->write_progress_at_ = std::chrono::steady_clock::now();
    } else if (!body.empty()) {
        // Cannot wrap: read_loop refused a body over the window, and the window can only have
        // grown while the body was read.
        s->recv_window_ -= static_cast<std::uint32_t>(body.size());
        last_active_ = std::chrono::steady_clock::now();
        if (s->read_closed_ || s->reset_) {
            // Nobody will read it: the stream ends, nothing is kept.
            if (!s->reset_) {
                s->error_ = "data after the stream was closed for reading";
                s->reset();
            }
            return Status::success();
        }
        if (auto g = s->take_in(body); !g) {
            // A limit wider than the stream ends the whole connection, as the other streams draw
            // on it too; otherwise this stream alone is reset.
            if (g.scope == ScopeKind::Connection || g.scope == ScopeKind::Peer || g.scope == ScopeKind::Source) {
                close("yamux: " + g.message(), GoAwayCode::InternalError);
                return Status::success();
            }
            s->error_ = g.message();
            s->reset();
            return Status::success();
        }
    }
    // Set after the payload is stored, so a frame with both data and FIN gives the reader its
    // bytes first.
    if (h.flags & flags::FIN) s->remote_closed_ = true;
    if (h.flags & flags::RST) {
        // Set by hand, because reset() would answer with an RST and drop the buffer; bytes that
        // came before the peer's reset can still be read.
        s->reset_ = true;
        s->error_ = "reset by peer";
        drained_signal_.notify();
        remove_stream(h.stream_id);
    }
    // Readers and writers of the stream wait on the same signal, so one notify after all the
    // changes serves new data, new window and both endings.
    s->signal_.notify();
    if (s->remote_closed_ && s->local_closed_) remove_stream(h.stream_id);
    return Status::success();
}

}  // namespace zevo::p2p::yamux
