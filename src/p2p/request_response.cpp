#include "p2p/request_response.hpp"

#include "base/log.hpp"
#include "p2p/multistream.hpp"
#include "p2p/recent_counts.hpp"
#include "p2p/source_scope.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <list>
#include <map>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zevo::p2p {

namespace {

// ---- a small CBOR subset: unsigned ints, text, bool, arrays, maps ----
void put_head(Bytes& out, std::uint8_t major, std::uint64_t v) {
    std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    if (v < 24) {
        out.push_back(m | static_cast<std::uint8_t>(v));
    } else if (v <= 0xff) {
        out.push_back(m | 24);
        out.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xffff) {
        out.push_back(m | 25);
        for (int s = 8; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    } else if (v <= 0xffffffffull) {
        out.push_back(m | 26);
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    } else {
        out.push_back(m | 27);
        for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    }
}
void put_text(Bytes& out, std::string_view t) {
    put_head(out, 3, t.size());
    append(out, as_bytes(t));
}

struct Reader {
    ByteView in;
    std::size_t pos = 0;
    std::string error;

    bool head(std::uint8_t& major, std::uint64_t& v) {
        if (pos >= in.size()) return fail("cbor: truncated");
        std::uint8_t b = in[pos++];
        major = b >> 5;
        std::uint8_t info = b & 0x1f;
        if (info < 24) {
            v = info;
            return true;
        }
        int n = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : 0;
        if (n == 0) return fail("cbor: indefinite or reserved length");
        if (pos + static_cast<std::size_t>(n) > in.size()) return fail("cbor: truncated");
        v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | in[pos++];
        return true;
    }
    bool text(std::string& out) {
        std::uint8_t major;
        std::uint64_t len;
        if (!head(major, len)) return false;
        if (major != 3) return fail("cbor: expected a text string");
        if (len > in.size() - pos) return fail("cbor: truncated");
        out.assign(reinterpret_cast<const char*>(in.data() + pos), static_cast<std::size_t>(len));
        pos += static_cast<std::size_t>(len);
        return true;
    }
    bool uint(std::uint64_t& v) {
        std::uint8_t major;
        if (!head(major, v)) return false;
        if (major != 0) return fail("cbor: expected an unsigned integer");
        return true;
    }
    bool fail(std::string e) {
        if (error.empty()) error = std::move(e);
        return false;
    }
};

}  // namespace

Bytes encode_shard_request(const ShardRequest& r) {
    Bytes out;
    put_head(out, 5, 2);
    put_text(out, "model");
    put_text(out, r.model);
    put_text(out, "shard_id");
    put_head(out, 0, r.shard_id);
    return out;
}

Result<ShardRequest> decode_shard_request(ByteView cbor) {
    using R = Result<ShardRequest>;
    Reader rd{cbor, 0, {}};
    std::uint8_t major;
    std::uint64_t n;
    if (!rd.head(major, n) || major != 5) return R::fail(rd.error.empty() ? "cbor: expected a map" : rd.error);
    ShardRequest out;
    bool have_model = false, have_id = false;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::string key;
        if (!rd.text(key)) return R::fail(rd.error);
        if (key == "model" && !have_model) {
            if (!rd.text(out.model)) return R::fail(rd.error);
            have_model = true;
        } else if (key == "shard_id" && !have_id) {
            std::uint64_t v;
            if (!rd.uint(v)) return R::fail(rd.error);
            if (v > 0xffffffffull) return R::fail("cbor: shard_id out of range");
            out.shard_id = static_cast<std::uint32_t>(v);
            have_id = true;
        } else {
            return R::fail("cbor: unexpected or repeated field '" + key + "'");
        }
    }
    if (!have_model || !have_id) return R::fail("cbor: missing field");
    if (rd.pos != cbor.size()) return R::fail("cbor: trailing bytes");
    return out;
}

std::size_t shard_response_size(ByteView data) {
    // The map header, "found" and its value, "data" and the array's head.
    Bytes head;
    put_head(head, 5, 2);
    put_text(head, "found");
    head.push_back(0xf4);
    put_text(head, "data");
    put_head(head, 4, data.size());
    std::size_t size = head.size() + data.size();
    for (auto b : data) size += b >= 24;
    return size;
}

Bytes encode_shard_response(bool found, ByteView data) {
    Bytes out;
    out.reserve(shard_response_size(data));
    put_head(out, 5, 2);
    put_text(out, "found");
    out.push_back(found ? 0xf5 : 0xf4);
    put_text(out, "data");
    put_head(out, 4, data.size());
    // Each byte as an unsigned integer: itself below 24, else 0x18 and the byte.
    for (auto b : data) {
        if (b >= 24) out.push_back(0x18);
        out.push_back(b);
    }
    return out;
}

Bytes encode_shard_response(const ShardResponse& r) { return encode_shard_response(r.found, r.data); }

namespace {

// Bytes an unsigned-integer element takes (0 and `error` set when it is not one).
std::size_t element_size(std::uint8_t first, std::string& error) {
    if (first >> 5 != 0) {
        error = "cbor: expected an unsigned integer";
        return 0;
    }
    const std::uint8_t info = first & 0x1f;
    if (info < 24) return 1;
    if (info <= 27) return 1 + (std::size_t{1} << (info - 24));
    error = "cbor: indefinite or reserved length";
    return 0;
}

// The byte a whole element of `size` bytes stands for.
bool element_value(const std::uint8_t* e, std::size_t size, std::uint8_t& out, std::string& error) {
    std::uint64_t v = size == 1 ? (e[0] & 0x1f) : 0;
    for (std::size_t i = 1; i < size; ++i) v = (v << 8) | e[i];
    if (v > 255) {
        error = "cbor: data element out of byte range";
        return false;
    }
    out = static_cast<std::uint8_t>(v);
    return true;
}

// Decodes whole elements from `in` into `to[k..count)`; stops at the first
// element the input does not hold whole. Answers the bytes used, or
// SIZE_MAX with `error` set.
std::size_t decode_elements(const std::uint8_t* in, std::size_t n, std::uint8_t* to, std::uint64_t& k,
                            std::uint64_t count, std::string& error) {
    std::size_t pos = 0;
    while (k < count) {
#if defined(__SSE2__)
        // Runs of sixteen bytes in the two-byte form (0x18, byte): the tags
        // checked and the bytes gathered with vector instructions.
        while (count - k >= 16 && n - pos >= 32) {
            const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + pos));
            const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + pos + 16));
            const __m128i low_bytes = _mm_set1_epi16(0x00ff), tag = _mm_set1_epi16(0x0018);
            const __m128i tags_ok = _mm_and_si128(_mm_cmpeq_epi16(_mm_and_si128(lo, low_bytes), tag),
                                                  _mm_cmpeq_epi16(_mm_and_si128(hi, low_bytes), tag));
            if (_mm_movemask_epi8(tags_ok) != 0xffff) break;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k),
                             _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8)));
            k += 16;
            pos += 32;
        }
#endif
        // Runs of eight bytes in the two-byte form, checked and copied at once.
        while (count - k >= 8 && n - pos >= 16) {
            std::uint64_t lo, hi;
            std::memcpy(&lo, in + pos, 8);
            std::memcpy(&hi, in + pos + 8, 8);
            constexpr std::uint64_t even = 0x00ff00ff00ff00ffull, tags = 0x0018001800180018ull;
            if (std::endian::native != std::endian::little || (lo & even) != tags || (hi & even) != tags) break;
            for (int j = 0; j < 8; ++j) to[k + j] = in[pos + 2 * j + 1];
            k += 8;
            pos += 16;
        }
        if (k == count || pos == n) break;
        // The two forms bytes take, read here; anything else goes the general way.
        const std::uint8_t b = in[pos];
        if (b < 24) {
            to[k++] = b;
            ++pos;
            continue;
        }
        const std::size_t size = element_size(b, error);
        if (size == 0) return SIZE_MAX;
        if (size > n - pos) break;
        if (!element_value(in + pos, size, to[k], error)) return SIZE_MAX;
        ++k;
        pos += size;
    }
    return pos;
}

}  // namespace

Status ShardResponseDecoder::fail(std::string error) {
    if (error_.empty()) error_ = std::move(error);
    return Status::fail(error_);
}

Status ShardResponseDecoder::fields(ByteView in, std::size_t& used) {
    Reader rd{in, 0, {}};
    const auto cut = [&](std::size_t at) {
        // An item cut by the end of the input waits for more; any other error stands.
        if (rd.error != "cbor: truncated") return fail(rd.error);
        used = at;
        return Status::success();
    };
    for (;;) {
        const std::size_t at = rd.pos;
        if (!started_) {
            std::uint8_t major;
            std::uint64_t n;
            if (!rd.head(major, n)) return cut(at);
            if (major != 5) return fail("cbor: expected a map");
            left_ = n;
            started_ = true;
            continue;
        }
        if (left_ == 0) {
            if (rd.pos < in.size()) return fail("cbor: trailing bytes");
            used = rd.pos;
            return Status::success();
        }
        if (rd.pos == in.size()) {
            used = rd.pos;
            return Status::success();
        }
        std::string key;
        if (!rd.text(key)) return cut(at);
        if (key == "found" && !have_found_) {
            if (rd.pos >= in.size() && !rd.fail("cbor: truncated")) return cut(at);
            const std::uint8_t b = in[rd.pos++];
            if (b != 0xf4 && b != 0xf5) return fail("cbor: expected a boolean");
            out_.found = b == 0xf5;
            have_found_ = true;
            --left_;
        } else if (key == "data" && !have_data_) {
            std::uint8_t major;
            std::uint64_t count;
            if (!rd.head(major, count)) return cut(at);
            if (major != 4) return fail("cbor: expected an array");
            // Each element takes a byte at least: a count the message cannot hold is refused before allocating.
            const std::size_t after = pos_ + rd.pos;
            if (after > max_bytes_ || count > max_bytes_ - after) return fail("cbor: truncated");
            // Room for the whole array (address space until written); the
            // bytes grow with the elements that arrive.
            out_.data.clear();
            out_.data.reserve(static_cast<std::size_t>(count));
            count_ = count;
            k_ = 0;
            have_data_ = true;
            --left_;
            if (count > 0) {
                in_data_ = true;
                used = rd.pos;
                return Status::success();
            }
        } else {
            return fail("cbor: unexpected or repeated field '" + key + "'");
        }
    }
}

Status ShardResponseDecoder::elements(ByteView& in) {
    // First an element the last piece cut, completed byte by byte.
    while (carry_len_ > 0 && !in.empty()) {
        carry_[carry_len_++] = in[0];
        in = in.subspan(1);
        ++pos_;
        std::string error;
        const std::size_t size = element_size(carry_[0], error);
        if (size == 0) return fail(error);
        if (carry_len_ < size) continue;
        std::uint8_t b;
        if (!element_value(carry_, size, b, error)) return fail(error);
        out_.data.push_back(b);
        ++k_;
        carry_len_ = 0;
    }
    if (carry_len_ > 0) return Status::success();
    // At most one element per byte of the piece: the data grows by that much
    // (zeroed while it is in cache) and back to what was decoded.
    out_.data.resize(static_cast<std::size_t>(k_ + std::min<std::uint64_t>(count_ - k_, in.size())));
    std::string error;
    const std::size_t used = decode_elements(in.data(), in.size(), out_.data.data(), k_, count_, error);
    out_.data.resize(static_cast<std::size_t>(k_));
    if (used == SIZE_MAX) return fail(error);
    pos_ += used;
    in = in.subspan(used);
    if (k_ == count_) {
        in_data_ = false;
    } else if (!in.empty()) {
        // An element cut by the end of the piece (shorter than any element).
        std::memcpy(carry_, in.data(), in.size());
        carry_len_ = in.size();
        pos_ += in.size();
        in = {};
    }
    return Status::success();
}

Status ShardResponseDecoder::feed(ByteView piece) {
    if (!error_.empty()) return Status::fail(error_);
    ByteView in = piece;
    while (!in.empty()) {
        if (in_data_) {
            if (auto st = elements(in); !st) return st;
            continue;
        }
        if (!pending_.empty()) {
            // A field the last piece cut: parsed again from its start joined with this piece.
            const std::size_t before = pending_.size();
            append(pending_, in);
            std::size_t used = 0;
            if (auto st = fields(pending_, used); !st) return st;
            if (used == 0) return Status::success();  // still cut: all of it waits
            pos_ += used;
            in = in.subspan(used - before);
            pending_.clear();
            continue;
        }
        std::size_t used = 0;
        if (auto st = fields(in, used); !st) return st;
        pos_ += used;
        if (!in_data_ && used < in.size()) pending_.assign(in.begin() + static_cast<std::ptrdiff_t>(used), in.end());
        in = in_data_ ? in.subspan(used) : ByteView{};
    }
    return Status::success();
}

Result<ShardResponse> ShardResponseDecoder::finish() {
    using R = Result<ShardResponse>;
    if (!error_.empty()) return R::fail(error_);
    if (!started_ || in_data_ || carry_len_ > 0 || !pending_.empty() || left_ > 0) return R::fail("cbor: truncated");
    if (!have_found_ || !have_data_) return R::fail("cbor: missing field");
    return std::move(out_);
}

Result<ShardResponse> decode_shard_response(ByteView cbor) {
    ShardResponseDecoder d(cbor.size());
    if (auto st = d.feed(cbor); !st) return Result<ShardResponse>::fail(st.error());
    return d.finish();
}

WriteNotice& WriteNotice::operator=(WriteNotice&& other) noexcept {
    if (this != &other) {
        notify(Status::fail("answer dropped unwritten"));
        fn_ = std::exchange(other.fn_, nullptr);
    }
    return *this;
}

WriteNotice::~WriteNotice() { notify(Status::fail("answer dropped unwritten")); }

void WriteNotice::notify(const Status& how) {
    if (auto fn = std::exchange(fn_, nullptr)) fn(how);
}

// Host thread only. Outlives the RequestResponse while exchanges finish.
struct RequestResponse::Inbound {
    // The exchanges under way, in arrival order.
    struct Open {
        RequestFrom from;
        std::weak_ptr<yamux::Stream> stream;
        bool counted = true;  // false once pushed out (its counts are given back then)
    };
    std::list<Open> open_exchanges;
    std::size_t streams = 0;
    std::map<PeerId, std::size_t> streams_per_peer;
    std::map<std::string, std::size_t> streams_per_source;
    std::size_t answer_bytes = 0;
    std::map<PeerId, std::size_t> answer_bytes_per_peer;
    // Refused streams since the last report (one log line a minute at most).
    std::size_t refused = 0;
    std::chrono::steady_clock::time_point reported_at{};

    // Streams each source address opened lately (refused ones too), halved
    // once per exchange time limit.
    RecentCounts opened_lately{1024};

    // Which limit a new stream from `from` is past, or nothing. At the
    // node's limit, a stream of the address (or, on one address, the peer)
    // holding the most gives way when it holds more than the newcomer's
    // would with it, or an address holding as many gives way when it opened
    // more than twice as many lately: many peers or addresses that each hold
    // a few cannot keep a new one out.
    const char* refusal(const RequestResponseConfig& c, const RequestFrom& from) {
        opened_lately.add(from.source, c.timeout, std::chrono::steady_clock::now());
        if (count(streams_per_peer, from.peer) >= c.max_streams_per_peer) return "the peer's";
        if (count(streams_per_source, from.source) >= c.max_streams_per_source) return "the address's";
        if (streams >= c.max_concurrent_streams && !push_out_for(from)) return "the node's";
        return nullptr;
    }
    std::list<Open>::iterator open(const RequestFrom& from, const std::shared_ptr<yamux::Stream>& s) {
        ++streams;
        ++streams_per_peer[from.peer];
        ++streams_per_source[from.source];
        return open_exchanges.insert(open_exchanges.end(), Open{from, s, true});
    }
    void close(std::list<Open>::iterator it) {
        uncount(*it);
        open_exchanges.erase(it);
    }
    void uncount(Open& o) {
        if (!o.counted) return;
        o.counted = false;
        --streams;
        drop(streams_per_peer, o.from.peer, 1);
        drop(streams_per_source, o.from.source, 1);
    }
    bool push_out_for(const RequestFrom& from) {
        auto latest_of = [&](auto same) {
            for (auto it = open_exchanges.rbegin(); it != open_exchanges.rend(); ++it)
                if (it->counted && same(*it)) return &*it;
            return static_cast<Open*>(nullptr);
        };
        Open* victim = nullptr;
        const std::string* source = heaviest_source(from.source);
        const auto peer = heaviest(streams_per_peer);
        if (source)
            victim = latest_of([&](const Open& o) { return o.from.source == *source; });
        else if (peer.second > count(streams_per_peer, from.peer) + 1)
            victim = latest_of([&](const Open& o) { return o.from.peer == peer.first; });
        if (!victim) return false;
        uncount(*victim);
        if (auto s = victim->stream.lock()) s->reset();
        return true;
    }
    // The address that gives way to a stream of `newcomer`: of those holding
    // more than the newcomer's would with it, or as many and having opened
    // more than twice as many lately, the one holding the most, then the one
    // that opened the most; or none.
    const std::string* heaviest_source(const std::string& newcomer) const {
        const std::size_t mine = count(streams_per_source, newcomer) + 1;
        const std::size_t my_opened = opened_lately.of(newcomer);
        const std::string* out = nullptr;
        std::pair<std::size_t, std::size_t> worst{0, 0};
        for (const auto& [source, n] : streams_per_source) {
            const std::size_t opened = opened_lately.of(source);
            if (n < mine || (n == mine && opened <= 2 * my_opened)) continue;
            if (!out || std::pair{n, opened} > worst) {
                out = &source;
                worst = {n, opened};
            }
        }
        return out;
    }
    bool hold_answer(const RequestResponseConfig& c, const PeerId& peer, std::size_t n) {
        if (n > c.max_unwritten_answer_bytes - std::min(answer_bytes, c.max_unwritten_answer_bytes)) return false;
        const std::size_t of_peer = count(answer_bytes_per_peer, peer);
        if (n > c.max_unwritten_answer_bytes_per_peer - std::min(of_peer, c.max_unwritten_answer_bytes_per_peer))
            return false;
        answer_bytes += n;
        answer_bytes_per_peer[peer] += n;
        return true;
    }
    void release_answer(const PeerId& peer, std::size_t n) {
        answer_bytes -= n;
        drop(answer_bytes_per_peer, peer, n);
    }

    template <class K>
    static std::size_t count(const std::map<K, std::size_t>& m, const K& k) {
        auto it = m.find(k);
        return it == m.end() ? 0 : it->second;
    }
    template <class K>
    static std::pair<K, std::size_t> heaviest(const std::map<K, std::size_t>& m) {
        std::pair<K, std::size_t> out{};
        for (const auto& [k, n] : m)
            if (n > out.second) out = {k, n};
        return out;
    }
    template <class K>
    static void drop(std::map<K, std::size_t>& m, const K& k, std::size_t n) {
        auto it = m.find(k);
        if (it == m.end()) return;
        if (it->second <= n) m.erase(it);
        else it->second -= n;
    }
};

namespace {

// An inbound exchange's place in the counts, given back when it ends.
class InboundPlace {
public:
    InboundPlace(std::shared_ptr<RequestResponse::Inbound> in, const RequestFrom& from,
                 const std::shared_ptr<yamux::Stream>& s)
        : in_(std::move(in)), from_(from), it_(in_->open(from, s)) {}
    ~InboundPlace() {
        release_answer();
        in_->close(it_);
    }
    InboundPlace(const InboundPlace&) = delete;
    InboundPlace& operator=(const InboundPlace&) = delete;
    // Counts an answer of n bytes until it is written: here, and in the
    // node's resource account under the stream's connection (its peer, its
    // address and the node), where the stream has a share of it.
    Status hold_answer(const RequestResponseConfig& c, const yamux::Stream& s, std::size_t n) {
        if (!in_->hold_answer(c, from_.peer, n)) return Status::fail("answers not yet written are at their limit");
        answer_ = n;
        if (const auto& scope = s.scope(); scope && scope->connection()) {
            auto held = scope->connection()->reserve(n);
            if (!held) return Status::fail(held.error());
            account_ = std::move(*held);
        }
        return Status::success();
    }
    void release_answer() {
        account_.release();
        in_->release_answer(from_.peer, answer_);
        answer_ = 0;
    }

private:
    std::shared_ptr<RequestResponse::Inbound> in_;
    RequestFrom from_;
    std::list<RequestResponse::Inbound::Open>::iterator it_;
    std::size_t answer_ = 0;
    MemoryReservation account_;
};

// Resets `s` and runs `on_stall` once the writing on it has made no progress
// for `limit` since the watch began (see yamux::Stream::write_progress_at),
// unless the watch is destroyed first; then `on_stall` is never run, so it
// may refer to the owner's locals. Host thread.
class StallWatch {
public:
    StallWatch(const asio::any_io_executor& ex, std::chrono::milliseconds limit,
               const std::shared_ptr<yamux::Stream>& s, std::function<void()> on_stall)
        : state_(std::make_shared<State>(ex, s, limit, std::move(on_stall))) {
        if (limit.count() > 0) arm(state_, state_->since + limit);
    }
    ~StallWatch() {
        state_->armed = false;
        state_->timer.cancel();
    }
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

private:
    using Clock = std::chrono::steady_clock;
    struct State {
        State(const asio::any_io_executor& ex, const std::shared_ptr<yamux::Stream>& s,
              std::chrono::milliseconds limit, std::function<void()> on_stall)
            : timer(ex), stream(s), limit(limit), on_stall(std::move(on_stall)) {}
        asio::steady_timer timer;
        std::weak_ptr<yamux::Stream> stream;
        std::chrono::milliseconds limit;
        std::function<void()> on_stall;
        Clock::time_point since = Clock::now();
        bool armed = true;
    };
    static void arm(const std::shared_ptr<State>& st, Clock::time_point at) {
        st->timer.expires_at(at);
        st->timer.async_wait([st](std::error_code ec) {
            if (ec || !st->armed) return;
            auto s = st->stream.lock();
            if (!s) return;
            const Clock::time_point due = std::max(st->since, s->write_progress_at()) + st->limit;
            if (Clock::now() < due) return arm(st, due);
            st->armed = false;
            st->on_stall();
            s->reset();
        });
    }
    std::shared_ptr<State> state_;
};

}  // namespace

RequestResponse::RequestResponse(Host& host, RequestResponseConfig config, Responder responder)
    : RequestResponse(host, std::move(config),
                      AnswerResponder([responder = std::move(responder)](const RequestFrom& from,
                                                                          Bytes request) -> Task<Result<Answer>> {
                          auto body = co_await responder(from.peer, std::move(request));
                          if (!body) co_return Result<Answer>::fail(body.error());
                          co_return Answer{std::move(*body), {}};
                      })) {}

RequestResponse::RequestResponse(Host& host, RequestResponseConfig config, AnswerResponder responder)
    : host_(host), config_(std::move(config)), responder_(std::move(responder)),
      inbound_(std::make_shared<Inbound>()) {
    host_.handle(config_.protocol,
                 [this](std::shared_ptr<yamux::Stream> s, const PeerId& peer) { on_stream(std::move(s), peer); });
}

RequestResponse::Usage RequestResponse::usage() const { return {inbound_->streams, inbound_->answer_bytes}; }

RequestResponse::Usage RequestResponse::usage_of_peer(const PeerId& peer) const {
    return {Inbound::count(inbound_->streams_per_peer, peer), Inbound::count(inbound_->answer_bytes_per_peer, peer)};
}

std::size_t RequestResponse::streams_of_source(const std::string& source) const {
    return Inbound::count(inbound_->streams_per_source, source);
}

void RequestResponse::on_stream(std::shared_ptr<yamux::Stream> s, const PeerId& peer) {
    RequestFrom from{peer, "other"};
    if (auto c = host_.connection(peer)) from.source = source_scope(c->remote_addr);
    if (const char* past = inbound_->refusal(config_, from)) {
        s->reset();
        ++inbound_->refused;
        const auto now = std::chrono::steady_clock::now();
        if (now - inbound_->reported_at >= std::chrono::minutes(1)) {
            log::warn("[P2P] " + config_.protocol + ": " + std::to_string(inbound_->refused) +
                      " request stream(s) refused in the last minute; the latest from " + peer.to_string() + " (" +
                      from.source + ") was past " + past + " limit of concurrent requests");
            inbound_->refused = 0;
            inbound_->reported_at = now;
        }
        return;
    }
    // Counted from now (not when the exchange first runs), held until the
    // answer is written or the exchange fails.
    auto place = std::make_unique<InboundPlace>(inbound_, from, s);
    asio::co_spawn(host_.executor(), [](RequestResponse* self, std::shared_ptr<yamux::Stream> s, RequestFrom from,
                                        std::unique_ptr<InboundPlace> place) -> Task<void> {
        const RequestResponseConfig& config = self->config_;
        bool timed_out = false;
        Watchdog w(self->host_.executor(), config.timeout, [s, &timed_out] {
            timed_out = true;
            s->reset();
        });
        auto req = co_await read_to_end(*s, config.max_request_bytes);
        if (!req) {
            log::debug("[P2P] " + config.protocol + " request from " + from.peer.to_string() + ": " +
                       (timed_out ? std::string("timed out") : req.error()));
            s->reset();
            co_return;
        }
        auto answer = co_await self->responder_(from, std::move(*req));
        if (!answer) {
            s->reset();
            co_return;
        }
        Status written = Status::success();
        if (answer->body.size() > config.max_response_bytes) {
            written = Status::fail("response is over the limit of " + std::to_string(config.max_response_bytes) +
                                   " bytes");
        } else if (auto held = place->hold_answer(config, *s, answer->body.size()); !held) {
            written = held;
        } else {
            // Every answer is watched while it is written: one its requester
            // stops taking gives its place up within the stall limit.
            bool stalled = false;
            StallWatch watch(self->host_.executor(), config.answer_stall_limit, s, [&stalled] { stalled = true; });
            written = co_await s->write(answer->body);
            if (written) written = co_await s->close_write();
            if (stalled && !timed_out)
                written = Status::fail("stalled: the requester took nothing for " +
                                       std::to_string(config.answer_stall_limit.count()) + " ms");
        }
        if (timed_out) written = Status::fail("timed out");
        if (!written) s->reset();
        // The answer's bytes and its place go before its owner hears.
        Bytes().swap(answer->body);
        place.reset();
        answer->written.notify(written);
    }(this, std::move(s), std::move(from), std::move(place)), asio::detached);
}

Task<Status> RequestResponse::exchange(const PeerId& peer, const Bytes& body,
                                       std::function<Task<Status>(yamux::Stream&)> read_answer) {
    if (body.size() > config_.max_request_bytes)
        co_return Status::fail("request is over the limit of " + std::to_string(config_.max_request_bytes) + " bytes");
    // The request goes out behind the protocol proposal, without waiting for
    // the answer (one round trip less); the answer is read before the response.
    auto s = co_await host_.new_stream_lazy(peer, config_.protocol, body);
    if (!s) co_return Status::fail(s.error());
    auto stream = *s;
    bool timed_out = false;
    Watchdog w(host_.executor(), config_.timeout, [stream, &timed_out] {
        timed_out = true;
        stream->reset();
    });
    (void)co_await stream->close_write();
    auto st = co_await multistream::confirm(*stream, config_.protocol);
    if (st) st = co_await read_answer(*stream);
    if (!st) {
        stream->reset();
        co_return Status::fail(timed_out ? "request timed out" : st.error());
    }
    co_return st;
}

Task<Result<Bytes>> RequestResponse::request(const PeerId& peer, Bytes body) {
    Bytes answer;
    auto st = co_await exchange(peer, body, [this, &answer](yamux::Stream& s) -> Task<Status> {
        auto r = co_await read_to_end(s, config_.max_response_bytes);
        if (!r) co_return Status::fail(r.error());
        answer = std::move(*r);
        co_return Status::success();
    });
    if (!st) co_return Result<Bytes>::fail(st.error());
    co_return answer;
}

Task<Status> RequestResponse::request(const PeerId& peer, Bytes body, ByteStream::Sink sink) {
    co_return co_await exchange(peer, body, [this, &sink](yamux::Stream& s) {
        return s.read_to_end_into(config_.max_response_bytes, sink);
    });
}

}  // namespace zevo::p2p
