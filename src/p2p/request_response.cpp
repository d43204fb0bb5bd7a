#include "p2p/request_response.hpp"

#include "base/log.hpp"
#include "p2p/multistream.hpp"

#include <bit>
#include <cstring>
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

Bytes encode_shard_response(const ShardResponse& r) {
    Bytes out;
    out.reserve(16 + r.data.size() * 2);
    put_head(out, 5, 2);
    put_text(out, "found");
    out.push_back(r.found ? 0xf5 : 0xf4);
    put_text(out, "data");
    put_head(out, 4, r.data.size());
    // Each byte as an unsigned integer: itself below 24, else 0x18 and the byte.
    for (auto b : r.data) {
        if (b >= 24) out.push_back(0x18);
        out.push_back(b);
    }
    return out;
}

Result<ShardResponse> decode_shard_response(ByteView cbor) {
    using R = Result<ShardResponse>;
    Reader rd{cbor, 0, {}};
    std::uint8_t major;
    std::uint64_t n;
    if (!rd.head(major, n) || major != 5) return R::fail(rd.error.empty() ? "cbor: expected a map" : rd.error);
    ShardResponse out;
    bool have_found = false, have_data = false;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::string key;
        if (!rd.text(key)) return R::fail(rd.error);
        if (key == "found" && !have_found) {
            if (rd.pos >= cbor.size()) return R::fail("cbor: truncated");
            std::uint8_t b = cbor[rd.pos++];
            if (b != 0xf4 && b != 0xf5) return R::fail("cbor: expected a boolean");
            out.found = b == 0xf5;
            have_found = true;
        } else if (key == "data" && !have_data) {
            std::uint64_t count;
            if (!rd.head(major, count) || major != 4) return R::fail(rd.error.empty() ? "cbor: expected an array" : rd.error);
            if (count > cbor.size() - rd.pos) return R::fail("cbor: truncated");
            out.data.resize(static_cast<std::size_t>(count));
            std::uint8_t* to = out.data.data();
            const std::uint8_t* in = cbor.data();
            for (std::uint64_t k = 0; k < count; ++k) {
#if defined(__SSE2__)
                // Runs of sixteen bytes in the two-byte form (0x18, byte): the tags
                // checked and the bytes gathered with vector instructions.
                while (count - k >= 16 && cbor.size() - rd.pos >= 32) {
                    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + rd.pos));
                    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + rd.pos + 16));
                    const __m128i low_bytes = _mm_set1_epi16(0x00ff), tag = _mm_set1_epi16(0x0018);
                    const __m128i tags_ok = _mm_and_si128(_mm_cmpeq_epi16(_mm_and_si128(lo, low_bytes), tag),
                                                          _mm_cmpeq_epi16(_mm_and_si128(hi, low_bytes), tag));
                    if (_mm_movemask_epi8(tags_ok) != 0xffff) break;
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k),
                                     _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8)));
                    k += 16;
                    rd.pos += 32;
                }
#endif
                // Runs of eight bytes in the two-byte form (0x18, byte), checked and copied at once.
                while (count - k >= 8 && cbor.size() - rd.pos >= 16) {
                    std::uint64_t lo, hi;
                    std::memcpy(&lo, in + rd.pos, 8);
                    std::memcpy(&hi, in + rd.pos + 8, 8);
                    constexpr std::uint64_t even = 0x00ff00ff00ff00ffull, tags = 0x0018001800180018ull;
                    if (std::endian::native != std::endian::little || (lo & even) != tags || (hi & even) != tags) break;
                    for (int j = 0; j < 8; ++j) to[k + j] = in[rd.pos + 2 * j + 1];
                    k += 8;
                    rd.pos += 16;
                }
                if (k == count) break;
                // The two forms bytes take, read here; anything else goes the general way.
                const std::uint8_t b = rd.pos < cbor.size() ? cbor[rd.pos] : 0xff;
                if (b < 24) {
                    to[k] = b;
                    ++rd.pos;
                    continue;
                }
                if (b == 0x18 && rd.pos + 1 < cbor.size()) {
                    to[k] = cbor[rd.pos + 1];
                    rd.pos += 2;
                    continue;
                }
                std::uint64_t v;
                if (!rd.uint(v)) return R::fail(rd.error);
                if (v > 255) return R::fail("cbor: data element out of byte range");
                to[k] = static_cast<std::uint8_t>(v);
            }
            have_data = true;
        } else {
            return R::fail("cbor: unexpected or repeated field '" + key + "'");
        }
    }
    if (!have_found || !have_data) return R::fail("cbor: missing field");
    if (rd.pos != cbor.size()) return R::fail("cbor: trailing bytes");
    return out;
}

RequestResponse::RequestResponse(Host& host, RequestResponseConfig config, Responder responder)
    : host_(host), config_(std::move(config)), responder_(std::move(responder)) {
    auto active = inbound_active_;
    host_.handle(config_.protocol, [this, active](std::shared_ptr<yamux::Stream> s, const PeerId& peer) {
        if (*active >= config_.max_concurrent_streams) {
            log::warn("[P2P] " + config_.protocol + ": too many concurrent requests, stream from " + peer.to_string() +
                      " refused");
            s->reset();
            return;
        }
        ++*active;
        asio::co_spawn(host_.executor(), [](RequestResponse* self, std::shared_ptr<yamux::Stream> s, PeerId peer,
                                            std::shared_ptr<std::size_t> active) -> Task<void> {
            bool timed_out = false;
            {
                Watchdog w(self->host_.executor(), self->config_.timeout, [s, &timed_out] {
                    timed_out = true;
                    s->reset();
                });
                auto req = co_await read_to_end(*s, self->config_.max_request_bytes);
                if (!req) {
                    log::warn("[P2P] " + self->config_.protocol + " request from " + peer.to_string() + ": " +
                              (timed_out ? std::string("timed out") : req.error()));
                    s->reset();
                } else {
                    auto resp = co_await self->responder_(peer, std::move(*req));
                    if (!resp || resp->size() > self->config_.max_response_bytes) {
                        s->reset();
                    } else {
                        (void)co_await s->write(*resp);
                        (void)co_await s->close_write();
                    }
                }
            }
            --*active;
        }(this, s, peer, active), asio::detached);
    });
}

Task<Result<Bytes>> RequestResponse::request(const PeerId& peer, Bytes body) {
    using R = Result<Bytes>;
    if (body.size() > config_.max_request_bytes) co_return R::fail("request is over the limit of " +
                                                                    std::to_string(config_.max_request_bytes) + " bytes");
    // The request goes out behind the protocol proposal, without waiting for
    // the answer (one round trip less); the answer is read before the response.
    auto s = co_await host_.new_stream_lazy(peer, config_.protocol, body);
    if (!s) co_return R::fail(s.error());
    auto stream = *s;
    bool timed_out = false;
    Watchdog w(host_.executor(), config_.timeout, [stream, &timed_out] {
        timed_out = true;
        stream->reset();
    });
    (void)co_await stream->close_write();
    if (auto st = co_await multistream::confirm(*stream, config_.protocol); !st) {
        stream->reset();
        co_return R::fail(timed_out ? "request timed out" : st.error());
    }
    auto resp = co_await read_to_end(*stream, config_.max_response_bytes);
    if (!resp) {
        stream->reset();
        co_return R::fail(timed_out ? "request timed out" : resp.error());
    }
    co_return resp;
}

}  // namespace zevo::p2p
