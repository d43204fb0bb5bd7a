/*
 * Checks the encodings that peers exchange, using known values, round trips and malformed input:
 * varints, base58, peer ids, multiaddrs and multistream messages. Most tests call the encoders and
 * decoders directly, often from a table whose rows pair an input with the expected result. The
 * multistream negotiation tests instead run two coroutines on one io_context, joined by a pipe,
 * and look at the outcome after run returns.
 */
#include "p2p/identity.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/multistream.hpp"
#include "pipe.hpp"

#include <gtest/gtest.h>

using namespace zevo::p2p;

// The values sit where the length changes, at seven bits per byte: 127 is the last that fits one
// byte, 128 needs two and 16384 three. The largest, 2^63 - 1, fills nine bytes.
TEST(P2pEncoding, VarintRoundTripAndRejects) {
    for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 16384ull, (1ull << 63) - 1}) {
        Bytes b = varint_encode(v);
        VarintRead r;
        ASSERT_EQ(varint_decode(b, r), VarintStatus::Ok);
        EXPECT_EQ(r.value, v);
        EXPECT_EQ(r.length, b.size());
    }
    VarintRead r;
    // The top bit promises another byte that is not there. This is NeedMore and not Invalid, since
    // a stream reader could still receive the rest.
    EXPECT_EQ(varint_decode(Bytes{0x80}, r), VarintStatus::NeedMore);
    EXPECT_EQ(varint_decode(Bytes{0x80, 0x00}, r), VarintStatus::Invalid);  // not minimal
    EXPECT_EQ(varint_decode(Bytes(10, 0xff), r), VarintStatus::Invalid);    // too long
}

TEST(P2pEncoding, Base58KnownValues) {
    EXPECT_EQ(base58_encode(as_bytes("Hello World!")), "2NEpo7TZRRrLZSi2U");
    // Each leading zero byte becomes a '1', and the value 1 is the digit '2', which gives "112".
    EXPECT_EQ(base58_encode(Bytes{0, 0, 1}), "112");
    auto back = base58_decode("112");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (Bytes{0, 0, 1}));
    // These four characters are left out of the base58 alphabet because they look alike.
    EXPECT_FALSE(base58_decode("0OIl"));
}

TEST(P2pIdentity, PeerIdFromEd25519Key) {
    std::array<std::uint8_t, 32> seed{};
    auto kp = Keypair::from_seed(seed);
    Bytes encoded = kp.public_key().encode();
    // Four bytes of protobuf framing and the 32-byte key. The framing is field 1 with value 1, the
    // Ed25519 key type (08 01), then field 2 with length 32 (12 20).
    ASSERT_EQ(encoded.size(), 36u);
    EXPECT_EQ(encoded[0], 0x08);
    EXPECT_EQ(encoded[1], 0x01);
    EXPECT_EQ(encoded[2], 0x12);
    EXPECT_EQ(encoded[3], 0x20);
    std::string text = kp.peer_id().to_string();
    // The bytes in front of the key are the same for any Ed25519 id, which fixes the first
    // characters of its text.
    EXPECT_EQ(text.substr(0, 8), "12D3KooW");
    auto parsed = PeerId::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, kp.peer_id());
    // The id embeds the key itself and not a hash of it, so the key can be read back out.
    EXPECT_EQ(parsed->ed25519_key(), kp.public_key().key);

    Bytes sig = kp.sign(as_bytes("hello"));
    EXPECT_TRUE(kp.public_key().verify(as_bytes("hello"), sig));
    sig[0] ^= 1;
    EXPECT_FALSE(kp.public_key().verify(as_bytes("hello"), sig));
    EXPECT_NE(Keypair::generate().peer_id(), Keypair::generate().peer_id());
}

TEST(P2pIdentity, BadPeerIdTexts) {
    for (const char* bad : {"", "0xyz", "12D3KooW", "QmShort", "1111"}) EXPECT_FALSE(PeerId::parse(bad)) << bad;
}

TEST(P2pMultiaddr, RoundTripsTextAndBytes) {
    std::string id = Keypair::generate().peer_id().to_string();
    // Each text is already in the form to_string writes, since the test demands the same text
    // back. Ports 0 and 65535 are the ends of the range.
    const std::vector<std::string> good = {
        "/ip4/127.0.0.1/tcp/4001",
        "/ip6/::1/tcp/0",
        "/ip6/2001:db8::1/tcp/443/p2p/" + id,
        "/dns/example.com/tcp/80",
        "/dns4/node.local/tcp/1",
        "/dns6/v6.example/tcp/65535",
        "/dnsaddr/bootstrap.example/p2p/" + id,
        "/ip4/1.2.3.4/tcp/9/p2p/" + id + "/p2p-circuit/p2p/" + id,
        "/ip4/0.0.0.0/udp/5353",
    };
    for (const auto& text : good) {
        auto m = Multiaddr::parse(text);
        ASSERT_TRUE(m) << text << ": " << m.error();
        EXPECT_EQ(m->to_string(), text);
        auto back = Multiaddr::from_bytes(m->to_bytes());
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, *m);
    }
    // The older name ipfs is accepted on reading but written back as p2p, so this text does not
    // round-trip and stays out of the table.
    auto legacy = Multiaddr::parse("/ip4/1.2.3.4/tcp/1/ipfs/" + id);
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->to_string(), "/ip4/1.2.3.4/tcp/1/p2p/" + id);
    EXPECT_EQ(legacy->peer_id()->to_string(), id);
    auto target = legacy->tcp_target();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->host, "1.2.3.4");
    EXPECT_EQ(target->port, 1);
}

TEST(P2pMultiaddr, ClearErrorsOnBadText) {
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"", "must start with '/'"},
        {"ip4/1.2.3.4", "must start with '/'"},
        {"/", "empty address"},
        {"/ip4/1.2.3", "invalid ip4 value '1.2.3'"},
        {"/ip4/256.0.0.1/tcp/1", "invalid ip4"},
        {"/ip4/1.2.3.4/tcp/65536", "invalid tcp value '65536'"},
        {"/ip4/1.2.3.4/tcp/-1", "invalid tcp"},
        {"/ip4/1.2.3.4/tcp", "missing value for tcp"},
        {"/ip6/fe80::1%eth0/tcp/1", "invalid ip6"},
        {"/foo/1", "unknown protocol 'foo'"},
        {"/p2p/notbase58!", "invalid p2p"},
    };
    // The expected text is searched for within the error, so a row may give only the part that
    // matters.
    for (const auto& [text, want] : bad) {
        auto m = Multiaddr::parse(text);
        ASSERT_FALSE(m) << text;
        EXPECT_NE(m.error().find(want), std::string::npos) << text << " -> " << m.error();
    }
    // Code 4 is ip4, which needs four bytes and gets two. On the next line, code 0x35 is dns with
    // a stated length of 5 and a single byte after it.
    EXPECT_FALSE(Multiaddr::from_bytes(Bytes{0x04, 1, 2}));        // truncated ip4
    EXPECT_FALSE(Multiaddr::from_bytes(Bytes{0x35, 0x05, 'a'}));  // truncated dns
    EXPECT_FALSE(Multiaddr::from_bytes(Bytes{0x7f}));              // unknown code
}

// The dialer offers /one and then /two, while the listener takes only /two, so agreement requires
// surviving one refusal on the same stream.
TEST(P2pMultistream, NegotiatesAndFallsBack) {
    asio::io_context io;
    auto [a, b] = test_support::make_pipe(io.get_executor());
    std::string listener_got, dialer_got;
    // The stream and the output pointer are passed as parameters and not captured: the coroutine
    // frame keeps parameters, whereas the lambda object is gone once this statement ends.
    asio::co_spawn(io, [](std::shared_ptr<ByteStream> s, std::string* out) -> Task<void> {
        auto r = co_await multistream::accept(*s, [](const std::string& p) { return p == "/two"; });
        *out = r ? *r : "error: " + r.error();
    }(b, &listener_got), asio::detached);
    asio::co_spawn(io, [](std::shared_ptr<ByteStream> s, std::string* out) -> Task<void> {
        std::vector<std::string> offers;
        offers.push_back("/one");
        offers.push_back("/two");
        auto r = co_await multistream::select(*s, offers);
        *out = r ? *r : std::string("error: ") + r.error();
    }(a, &dialer_got), asio::detached);
    // Returns when no work is left, so both strings are final when they are compared.
    io.run();
    EXPECT_EQ(listener_got, "/two");
    EXPECT_EQ(dialer_got, "/two");
}

TEST(P2pMultistream, RefusesBadMessages) {
    struct Case {
        const char* name;
        Bytes input;
        const char* want;
    };
    // A correct first line, so that the three inputs built on it fail at the message after it.
    Bytes header = multistream::encode_message(multistream::PROTOCOL_ID);
    Bytes over = header;
    // Only the length is sent, with no body, so the refusal has to come from the number alone.
    varint_append(over, 5000);
    Bytes no_newline = header;
    no_newline.push_back(2);
    no_newline.push_back('a');
    no_newline.push_back('b');
    Bytes truncated = header;
    // Announces ten bytes and supplies one.
    truncated.push_back(10);
    truncated.push_back('/');
    const std::vector<Case> cases = {
        {"wrong header", multistream::encode_message("/multistream/2.0.0"), "unexpected header"},
        {"line over limit", over, "over the limit"},
        {"no newline", no_newline, "without newline"},
        {"truncated", truncated, "truncated"},
        {"bad varint", Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "invalid varint"},
    };
    // Each case gets its own io_context, because one that has run out of work stays stopped until
    // it is restarted.
    for (const auto& c : cases) {
        asio::io_context io;
        auto [a, b] = test_support::make_pipe(io.get_executor());
        std::string err;
        asio::co_spawn(io, [](std::shared_ptr<ByteStream> s, std::string* out) -> Task<void> {
            // Takes any protocol, so an error can only come from reading the messages.
            auto r = co_await multistream::accept(*s, [](const std::string&) { return true; });
            *out = r ? "accepted" : r.error();
        }(b, &err), asio::detached);
        // Closing after the write lets the listener see the end of input; without it the truncated
        // case would wait for bytes that never come.
        asio::co_spawn(io, [](std::shared_ptr<ByteStream> s, Bytes input) -> Task<void> {
            (void)co_await s->write(input);
            (void)co_await s->close_write();
        }(a, c.input), asio::detached);
        io.run();
        EXPECT_NE(err.find(c.want), std::string::npos) << c.name << ": " << err;
    }
    // The length says 3 but only two bytes follow.
    EXPECT_FALSE(multistream::decode_message(Bytes{3, 'a', 'b'}));
    auto ok = multistream::decode_message(multistream::encode_message("/x"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "/x");
}
