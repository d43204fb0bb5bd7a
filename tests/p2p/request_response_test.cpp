#include "host_util.hpp"
#include "p2p/request_response.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <random>

using namespace zevo::p2p;
using namespace std::chrono_literals;
using zevo::Result;

TEST(P2pShardCodec, KnownEncodingAndRoundTrips) {
    Bytes req = encode_shard_request({"deepseek-v4", 7});
    Bytes want = {0xa2, 0x65, 'm', 'o', 'd', 'e', 'l', 0x6b};
    for (char c : std::string("deepseek-v4")) want.push_back(static_cast<std::uint8_t>(c));
    for (std::uint8_t b : Bytes{0x68, 's', 'h', 'a', 'r', 'd', '_', 'i', 'd', 0x07}) want.push_back(b);
    EXPECT_EQ(req, want);
    auto back = decode_shard_request(req);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->model, "deepseek-v4");
    EXPECT_EQ(back->shard_id, 7u);

    ShardResponse empty;
    auto e = decode_shard_response(encode_shard_response(empty));
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->found);
    EXPECT_TRUE(e->data.empty());
    ShardResponse full{true, Bytes{0, 23, 24, 255}};
    Bytes enc = encode_shard_response(full);
    // below 24 one byte each, otherwise two
    EXPECT_EQ(enc.size(), 1u + 6 + 1 + 5 + 1 + 1 + 1 + 2 + 2);
    auto f = decode_shard_response(enc);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, full.data);

    for (const Bytes& bad : {Bytes{}, Bytes{0xa1}, Bytes{0x80}, Bytes{0xa2, 0x65, 'm', 'o', 'd', 'e', 'l', 0x01}})
        EXPECT_FALSE(decode_shard_request(bad));
    Bytes over_byte = {0xa2, 0x65, 'f', 'o', 'u', 'n', 'd', 0xf5, 0x64, 'd', 'a', 't', 'a', 0x81, 0x19, 0x01, 0x00};
    EXPECT_FALSE(decode_shard_response(over_byte));
    // Byte elements in every integer form a decoder may meet: the short ones
    // and the wider ones mean the same byte; a cut one is refused.
    const Bytes prefix = {0xa2, 0x65, 'f', 'o', 'u', 'n', 'd', 0xf5, 0x64, 'd', 'a', 't', 'a'};
    struct Case {
        Bytes array;
        std::optional<Bytes> data;
    } cases[] = {
        {{0x83, 0x00, 0x17, 0x18, 0x18}, Bytes{0, 23, 24}},
        {{0x82, 0x18, 0x05, 0x18, 0xff}, Bytes{5, 255}},
        {{0x82, 0x19, 0x00, 0x07, 0x1a, 0x00, 0x00, 0x00, 0x09}, Bytes{7, 9}},
        {{0x82, 0x01, 0x18}, std::nullopt},
        {{0x82, 0x01, 0x20}, std::nullopt},
    };
    for (const auto& c : cases) {
        Bytes cbor = prefix;
        cbor.insert(cbor.end(), c.array.begin(), c.array.end());
        auto d = decode_shard_response(cbor);
        ASSERT_EQ(d.ok(), c.data.has_value()) << (d ? "" : d.error());
        if (d) EXPECT_EQ(d->data, *c.data);
    }
    // Long runs of two-byte elements, broken by a short or a wide element at
    // the edges of eight- and sixteen-element runs, and cut anywhere.
    for (std::size_t len : {7, 8, 9, 16, 17, 31, 32, 33, 40}) {
        for (std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{15}, std::size_t{16},
                               std::size_t{17}, len - 1, len}) {
            ShardResponse r{true, Bytes(len)};
            for (std::size_t i = 0; i < len; ++i) r.data[i] = static_cast<std::uint8_t>(24 + (i * 37) % 232);
            if (at < len) r.data[at] = 5;
            Bytes enc = encode_shard_response(r);
            auto d = decode_shard_response(enc);
            ASSERT_TRUE(d) << d.error();
            EXPECT_EQ(d->data, r.data) << len << " " << at;
            EXPECT_FALSE(decode_shard_response(ByteView(enc).first(enc.size() - 1))) << len << " " << at;
            if (at < len) {
                // The same byte in a wider form inside the run.
                Bytes wide = enc;
                std::size_t pos = enc.size() - 2 * (len - at) + 1;
                ASSERT_EQ(wide[pos], 5);
                wide[pos] = 0x19;
                wide.insert(wide.begin() + static_cast<std::ptrdiff_t>(pos) + 1, {0x00, 0x05});
                auto w = decode_shard_response(wide);
                ASSERT_TRUE(w) << w.error();
                EXPECT_EQ(w->data, r.data) << len << " " << at;
            }
        }
    }
}

TEST(P2pShardCodec, PiecewiseDecodeAgreesWithWhole) {
    // Messages cut at every place, and fed a byte at a time, decode as they do whole.
    ShardResponse run{true, Bytes(40)};
    for (std::size_t i = 0; i < run.data.size(); ++i) run.data[i] = static_cast<std::uint8_t>(24 + i * 5);
    const Bytes ok = encode_shard_response(run);
    // The data before the flag, its elements in every integer form.
    const Bytes data_first = {0xa2, 0x64, 'd', 'a', 't', 'a', 0x85, 0x00, 0x18, 0x18, 0x19, 0x00, 0x07,
                              0x1a, 0x00, 0x00, 0x00, 0xff, 0x1b, 0, 0, 0, 0, 0, 0, 0, 0x09,
                              0x65, 'f', 'o', 'u', 'n', 'd', 0xf4};
    Bytes trailing = ok, over_byte = data_first, bad_element = ok, cut = ok;
    trailing.push_back(0);
    over_byte[16] = 0x01;   // the fourth element becomes 0x1ff
    bad_element[31] = 0x38;  // a negative integer inside the run
    cut.pop_back();
    const Bytes messages[] = {ok, encode_shard_response({false, {}}), data_first, trailing, over_byte, bad_element, cut};
    auto piecewise = [](const Bytes& m, const std::vector<std::size_t>& cuts) {
        ShardResponseDecoder d(m.size());
        std::size_t from = 0;
        for (std::size_t to : cuts) {
            if (!d.feed(ByteView(m).subspan(from, to - from))) return d.finish();
            from = to;
        }
        (void)d.feed(ByteView(m).subspan(from));
        return d.finish();
    };
    for (const Bytes& m : messages) {
        auto whole = decode_shard_response(m);
        std::vector<std::size_t> bytes;
        for (std::size_t i = 1; i < m.size(); ++i) bytes.push_back(i);
        std::vector<std::vector<std::size_t>> ways = {bytes};
        for (std::size_t i = 0; i <= m.size(); ++i) ways.push_back({i});
        for (const auto& cuts : ways) {
            auto got = piecewise(m, cuts);
            ASSERT_EQ(got.ok(), whole.ok()) << (whole ? got.error() : whole.error()) << " cut at " << cuts.front();
            if (whole) {
                EXPECT_EQ(got->found, whole->found);
                EXPECT_EQ(got->data, whole->data);
            }
        }
    }
    EXPECT_TRUE(decode_shard_response(ok));
    auto mixed = decode_shard_response(data_first);
    ASSERT_TRUE(mixed) << mixed.error();
    EXPECT_EQ(mixed->data, (Bytes{0, 24, 7, 255, 9}));
    EXPECT_FALSE(mixed->found);
    for (const Bytes* bad : {&trailing, &over_byte, &bad_element, &cut}) EXPECT_FALSE(decode_shard_response(*bad));
}

TEST(P2pShardCodec, MutatedAnswersDecodeAlikeWholeAndInPieces) {
    // Valid answers with bytes changed, inserted, removed or cut, decoded
    // whole and in random pieces: never a crash, always the same verdict.
    std::mt19937 rng(7);
    ShardResponse mixed{true, Bytes(300)};
    for (std::size_t i = 0; i < mixed.data.size(); ++i) mixed.data[i] = static_cast<std::uint8_t>(i * 13);
    const Bytes seeds[] = {encode_shard_response(mixed), encode_shard_response({false, {}}),
                           encode_shard_response({true, Bytes(64, 0x30)})};
    for (int i = 0; i < 3000; ++i) {
        Bytes m = seeds[static_cast<std::size_t>(i) % std::size(seeds)];
        for (int r = 1 + static_cast<int>(rng() % 3); r > 0 && !m.empty(); --r) {
            const std::size_t at = rng() % m.size();
            switch (rng() % 4) {
                case 0: m[at] = static_cast<std::uint8_t>(rng()); break;
                case 1: m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
                case 2: m.erase(m.begin() + static_cast<std::ptrdiff_t>(at)); break;
                default: m.resize(at);
            }
        }
        auto whole = decode_shard_response(m);
        ShardResponseDecoder d(m.size());
        bool fed = true;
        for (std::size_t from = 0; from < m.size() && fed;) {
            const std::size_t n = std::min(m.size() - from, std::size_t{1} + rng() % 40);
            fed = d.feed(ByteView(m).subspan(from, n)).ok();
            from += n;
        }
        auto pieces = d.finish();
        ASSERT_EQ(pieces.ok(), whole.ok()) << i << ": " << (whole ? pieces.error() : whole.error());
        if (whole) EXPECT_EQ(pieces->data, whole->data) << i;
    }
}

TEST(P2pRequestResponse, ShardExchangeAndCaps) {
    Host a, b;
    auto responder = [](const PeerId&, Bytes body) -> Task<Result<Bytes>> {
        auto req = decode_shard_request(body);
        if (!req) co_return Result<Bytes>::fail(req.error());
        ShardResponse r;
        if (req->model == "deepseek-v4") {
            r.found = true;
            r.data.assign(req->shard_id, 0xab);  // shard id = size, for the test
        }
        co_return encode_shard_response(r);
    };
    // b answers without its own response cap, as a careless peer would.
    RequestResponseConfig careless;
    careless.max_response_bytes = 64 << 20;
    RequestResponse rb(b, careless, responder);
    RequestResponse ra(a, {}, responder);
    Multiaddr addr = test_support::loopback_listen(b);
    a.add_addresses(b.peer_id(), {addr});

    auto ask = [&](ShardRequest req) {
        return a.run<Result<Bytes>>([&]() { return ra.request(b.peer_id(), encode_shard_request(req)); });
    };
    auto ok = ask({"deepseek-v4", 1000});
    ASSERT_TRUE(ok) << ok.error();
    auto resp = decode_shard_response(*ok);
    ASSERT_TRUE(resp);
    EXPECT_TRUE(resp->found);
    EXPECT_EQ(resp->data.size(), 1000u);

    auto missing = decode_shard_response(ask({"other", 3}).value());
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->found);

    // A response over the 10,485,760-byte cap fails on the requesting side.
    auto big = ask({"deepseek-v4", 6'000'000});
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().find("over the limit"), std::string::npos) << big.error();

    // Streamed: the answer handed over piece by piece as it arrives, under the
    // same cap; a sink that refuses a piece fails the request.
    struct Streamed {
        std::uint32_t size;
        bool refuse;
        const char* error;  // nullptr: succeeds
    } streamed[] = {{300'000, false, nullptr}, {6'000'000, false, "over the limit"}, {1000, true, "enough"}};
    for (const auto& c : streamed) {
        ShardResponseDecoder decoder(ra.config().max_response_bytes);
        auto st = a.run<zevo::Status>([&]() {
            return ra.request(b.peer_id(), encode_shard_request({"deepseek-v4", c.size}), [&](ByteView piece) {
                return c.refuse ? zevo::Status::fail("enough") : decoder.feed(piece);
            });
        });
        if (c.error) {
            ASSERT_FALSE(st) << c.size;
            EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
            continue;
        }
        ASSERT_TRUE(st) << st.error();
        auto d = decoder.finish();
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(d->data, Bytes(c.size, 0xab));
    }

    // A request over 1 MiB is refused before it is sent.
    Bytes huge(1'048'577, 0);
    auto r = a.run<Result<Bytes>>([&]() { return ra.request(b.peer_id(), huge); });
    EXPECT_FALSE(r);
}

namespace {

using Stream = std::shared_ptr<yamux::Stream>;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A request on a stream of the requester's own: written, the write half
// closed, and nothing read unless the test reads it.
Task<Result<Stream>> open_and_ask(Host& h, PeerId peer, Bytes request) {
    std::vector<std::string> offer(1, "/zevo/shard/1");
    auto s = co_await h.new_stream(peer, offer);
    if (!s) co_return Result<Stream>::fail(s.error());
    Stream stream = *s;
    (void)co_await stream->write(request);
    (void)co_await stream->close_write();
    co_return stream;
}

Stream ask_unread(Host& from, const PeerId& to) {
    const Bytes request = encode_shard_request(ShardRequest{"deepseek-v4", 1});
    auto s = from.run<Result<Stream>>([&] { return open_and_ask(from, to, request); });
    EXPECT_TRUE(s) << s.error();
    return s ? *s : nullptr;
}

bool is_dead(Host& h, const Stream& s) {
    bool dead = false;
    h.invoke([&] { dead = s->dead(); });
    return dead;
}

RequestResponse::Usage usage_of(Host& h, RequestResponse& rr, const PeerId* peer = nullptr) {
    RequestResponse::Usage u;
    h.invoke([&] { u = peer ? rr.usage_of_peer(*peer) : rr.usage(); });
    return u;
}

// How the writing of answers ended, as the responder's notices tell it.
struct Ends {
    std::mutex m;
    std::vector<std::string> seen;  // "ok" or the failure
    void add(const zevo::Status& st) {
        std::lock_guard lock(m);
        seen.push_back(st ? "ok" : st.error());
    }
    std::vector<std::string> all() {
        std::lock_guard lock(m);
        return seen;
    }
};

}  // namespace

// An inbound exchange keeps its place, and its answer's bytes stay counted,
// until the answer is written: a requester that stalls holds them until it
// reads, resets its stream or the exchange's time limit ends; only then does
// the responder hear how the writing ended.
TEST(P2pRequestResponse, AnInboundPlaceIsHeldUntilItsAnswerIsWritten) {
    constexpr std::size_t kAnswer = 4u << 20;  // well past the stream's first window
    enum class Then { Read, Reset, Wait };
    struct Case {
        const char* name;
        Then then;
        const char* end;  // what the responder hears
    } cases[] = {
        {"the requester reads after stalling", Then::Read, "ok"},
        {"the requester resets its stream", Then::Reset, "yamux: stream reset"},
        {"the exchange's time limit ends", Then::Wait, "timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host a, b;
        auto ends = std::make_shared<Ends>();
        RequestResponseConfig config;
        config.timeout = 1500ms;
        RequestResponse rb(b, config,
                           RequestResponse::AnswerResponder(
                               [ends](const RequestFrom&, Bytes) -> Task<Result<RequestResponse::Answer>> {
                                   co_return RequestResponse::Answer{
                                       Bytes(kAnswer, 7), WriteNotice([ends](const zevo::Status& st) { ends->add(st); })};
                               }));
        a.add_addresses(b.peer_id(), {test_support::loopback_listen(b)});
        Stream s = ask_unread(a, b.peer_id());
        ASSERT_TRUE(s);

        // Stalled: the answer is handed over but not written.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(ends->all().empty());
        EXPECT_EQ(usage_of(b, rb).streams, 1u);
        EXPECT_EQ(usage_of(b, rb).answer_bytes, kAnswer);

        if (c.then == Then::Read) {
            auto got = a.run<Result<Bytes>>([&]() { return s->read_to_end(kAnswer); });
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->size(), kAnswer);
        } else if (c.then == Then::Reset) {
            a.invoke([&] { s->reset(); });
        }
        ASSERT_TRUE(eventually([&] { return !ends->all().empty(); }));
        EXPECT_EQ(ends->all(), std::vector<std::string>{c.end});
        EXPECT_EQ(usage_of(b, rb).streams, 0u);
        EXPECT_EQ(usage_of(b, rb).answer_bytes, 0u);
    }
}

// Concurrent inbound exchanges, as a table: the node's limit, and inside it
// one peer's and one address's (every requester here comes from loopback,
// one address). Each requester opens its streams in turn; the ones past a
// limit are reset at once, the others held while unanswered. At the node's
// limit the peer holding the most gives way to one holding fewer.
TEST(P2pRequestResponse, ConcurrentRequestLimitsOfTheNodeAPeerAndAnAddress) {
    struct Case {
        const char* name;
        std::size_t node, per_peer, per_source;
        std::vector<std::size_t> opened;  // streams opened by each requester in turn
        std::vector<std::size_t> held;
    } cases[] = {
        {"a peer's share", 10, 2, 10, {3, 2}, {2, 2}},
        {"an address's share", 10, 2, 3, {2, 2, 1}, {2, 1, 0}},
        {"the node's limit", 3, 2, 10, {2, 2}, {2, 1}},
        {"at the node's limit the heaviest peer gives way", 3, 2, 10, {2, 1, 1}, {1, 1, 1}},
        {"one that would be as heavy does not push out", 4, 4, 10, {4, 3}, {2, 2}},
        {"within every limit", 6, 2, 6, {2, 2, 2}, {2, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host b;
        RequestResponseConfig config;
        config.max_concurrent_streams = c.node;
        config.max_streams_per_peer = c.per_peer;
        config.max_streams_per_source = c.per_source;
        // Requests are held unanswered until released.
        auto released = std::make_shared<bool>(false);
        auto release = std::make_shared<Signal>(b.executor());
        auto arrived = std::make_shared<std::atomic<std::size_t>>(0);
        RequestResponse rb(b, config, [=](const PeerId&, Bytes) -> Task<Result<Bytes>> {
            ++*arrived;
            while (!*released) co_await release->wait();
            co_return encode_shard_response({false, {}});
        });
        const Multiaddr addr = test_support::loopback_listen(b);

        std::vector<std::unique_ptr<Host>> requesters;
        std::vector<Stream> streams;
        for (std::size_t i = 0; i < c.opened.size(); ++i) {
            auto& h = *requesters.emplace_back(std::make_unique<Host>());
            h.add_addresses(b.peer_id(), {addr});
            for (std::size_t k = 0; k < c.opened[i]; ++k) {
                const std::size_t before = *arrived;
                Stream s = ask_unread(h, b.peer_id());
                ASSERT_TRUE(s);
                // Taken (the responder has it) or refused (reset) before the next.
                ASSERT_TRUE(eventually([&] { return *arrived > before || is_dead(h, s); }));
                streams.push_back(s);
            }
        }
        std::size_t total = 0;
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            const PeerId peer = requesters[i]->peer_id();
            EXPECT_EQ(usage_of(b, rb, &peer).streams, c.held[i]) << "requester " << i;
            total += c.held[i];
        }
        EXPECT_EQ(usage_of(b, rb).streams, total);
        // Refused and pushed-out streams are reset; the others stay open.
        EXPECT_TRUE(eventually([&] {
            std::size_t live = 0;
            for (std::size_t i = 0, at = 0; i < c.opened.size(); ++i)
                for (std::size_t k = 0; k < c.opened[i]; ++k, ++at) live += !is_dead(*requesters[i], streams[at]);
            return live == total;
        }));
        std::size_t source_count = 0;
        b.invoke([&] { source_count = rb.streams_of_source("ip4/127.0.0.1"); });
        EXPECT_EQ(source_count, total);

        b.invoke([&] {
            *released = true;
            release->notify();
        });
        EXPECT_TRUE(eventually([&] { return usage_of(b, rb).streams == 0; }));
    }
}
