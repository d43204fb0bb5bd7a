/*
 * Runs real hosts against each other over loopback TCP and checks what each side reports. A test
 * normally attaches an EventLog to a host, listens on a loopback address, dials it from another
 * host, and then waits for events, since the two sides learn of a connection at different moments.
 * Host coroutines are started through run or spawn_future, which hand the outcome back to the test
 * thread. The malformed-input cases replace the dialing host with a scripted raw TCP client, which
 * climbs the protocol stack only as far as the layer it wants to break.
 */
#include "base/log.hpp"
#include "host_util.hpp"
#include "support/log_capture.hpp"
#include "p2p/multistream.hpp"
#include "p2p/noise.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

using namespace zevo::p2p;
using zevo::Result;
using namespace std::chrono_literals;
using test_support::EventLog;
using test_support::ECHO_PROTOCOL;
using test_support::install_echo;
using test_support::pattern;

namespace {

// Sends `data` on a new echo stream and reads it all back.
Task<Result<Bytes>> echo_roundtrip(Host& h, PeerId peer, Bytes data) {
    std::vector<std::string> offer(1, ECHO_PROTOCOL);
    auto s = co_await h.new_stream(peer, offer);
    if (!s) co_return Result<Bytes>::fail(s.error());
    auto stream = *s;
    // The writer runs detached so that reading starts at once. With a payload larger than the
    // flow-control window, finishing the write first could stall: the echo would fill up with
    // nobody draining it. Stream and data are passed as parameters, not captured, because
    // parameters are kept in the coroutine frame while the temporary lambda dies at the end of
    // this statement. close_write marks the end of the data, which lets the echo side finish and
    // the read below complete.
    asio::co_spawn(h.executor(), [](std::shared_ptr<yamux::Stream> st, Bytes d) -> Task<void> {
        (void)co_await st->write(d);
        (void)co_await st->close_write();
    }(stream, std::move(data)), asio::detached);
    co_return co_await read_to_end(*stream, 64 * 1024 * 1024);
}

using zevo::testing::LogCapture;

}  // namespace

TEST(P2pHost, DialIdentifyPingAndStreams) {
    Host a, b;
    EventLog ea, eb;
    ea.attach(a);
    eb.attach(b);
    install_echo(a);
    install_echo(b);
    Multiaddr addr = test_support::loopback_listen(a);
    auto dialed = b.run<Result<PeerId>>([&]() { return b.dial(addr); });
    ASSERT_TRUE(dialed) << dialed.error();
    EXPECT_EQ(*dialed, a.peer_id());

    // Each log holds one side's view: ib is what b learned about a, and ia is what a learned about
    // b.
    auto ib = eb.wait_kind(HostEvent::Kind::Identified, a.peer_id());
    auto ia = ea.wait_kind(HostEvent::Kind::Identified, b.peer_id());
    ASSERT_TRUE(ia && ib);
    EXPECT_EQ(ib->info.protocol_version, "/zevo/3.0.0");
    EXPECT_EQ(ib->info.agent_version, "zevo/7.1.0");
    EXPECT_NE(std::find(ib->info.protocols.begin(), ib->info.protocols.end(), ECHO_PROTOCOL), ib->info.protocols.end());
    EXPECT_FALSE(ib->info.listen_addrs.empty());
    ASSERT_TRUE(ia->info.observed_addr);
    EXPECT_EQ(ea.wait_kind(HostEvent::Kind::Connected, b.peer_id())->direction, Direction::Inbound);

    auto rtt = b.run<Result<std::chrono::microseconds>>([&]() { return b.ping(a.peer_id()); });
    ASSERT_TRUE(rtt) << rtt.error();

    // Many concurrent streams, both ways, each larger than the flow-control window.
    constexpr int STREAMS = 16;
    constexpr std::size_t SIZE = 1 << 20;
    std::vector<std::future<Result<Bytes>>> futs;
    for (int i = 0; i < STREAMS; ++i) {
        // Even i sends from b to a and odd i from a to b, so each direction carries 8 of the 16
        // streams over the same connection.
        Host& from = (i % 2) ? a : b;
        PeerId to = (i % 2) ? b.peer_id() : a.peer_id();
        // All transfers are started before the first get(), so they overlap instead of running one
        // by one.
        futs.push_back(spawn_future(from.executor(), echo_roundtrip(from, to, pattern(SIZE, i))));
    }
    for (int i = 0; i < STREAMS; ++i) {
        auto got = futs[i].get();
        ASSERT_TRUE(got) << got.error();
        EXPECT_TRUE(*got == pattern(SIZE, i)) << "stream " << i;
    }

    // A second dial reuses the connection; disconnect reports to both sides.
    auto again = b.run<Result<PeerId>>([&]() { return b.dial(addr); });
    ASSERT_TRUE(again);
    // Posted so that the disconnect runs in b's own context, not on the test thread. The two waits
    // that follow observe its effect.
    b.post([&] { b.disconnect(a.peer_id()); });
    EXPECT_TRUE(ea.wait_kind(HostEvent::Kind::Disconnected, b.peer_id()));
    EXPECT_TRUE(eb.wait_kind(HostEvent::Kind::Disconnected, a.peer_id()));
}

// Dials to one peer made at once (a discovered address and a query that
// needs the peer, say) share one connection: two would each be kept by one
// side and closed by the other, leaving none.
TEST(P2pHost, DialsToOnePeerAtOnceShareOneConnection) {
    zevo::testing::LogCapture log;
    // Declared before the hosts, so it outlives what they report to it.
    EventLog ea;
    Host a, b;
    ea.attach(a);
    Multiaddr addr = test_support::loopback_listen(a);
    std::vector<std::future<Result<PeerId>>> dials;
    // The four dials are queued before any result is collected, so later ones can arrive while the
    // first is still connecting.
    for (int i = 0; i < 4; ++i) dials.push_back(spawn_future(b.executor(), b.dial(addr)));
    for (auto& d : dials) {
        auto r = d.get();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, a.peer_id());
    }
    // Wait until a has identified b before counting, otherwise the Connected event might not have
    // been recorded yet.
    ASSERT_TRUE(ea.wait_kind(HostEvent::Kind::Identified, b.peer_id()));
    EXPECT_FALSE(log.contains("duplicate connection"));
    std::size_t connected = 0;
    for (const auto& e : ea.all()) connected += e.kind == HostEvent::Kind::Connected;
    EXPECT_EQ(connected, 1u);
    // Passing means no such event arrives, so this waits out the full 300 ms to give a late close
    // time to show up.
    EXPECT_FALSE(ea.wait_kind(HostEvent::Kind::Disconnected, b.peer_id(), std::chrono::milliseconds(300)));
}

TEST(P2pHost, PeerIdMismatchFailsAndBacksOff) {
    Host a, b;
    Multiaddr addr = test_support::loopback_listen(a);
    // A fresh key gives an id that a cannot prove, while the address itself stays reachable. The
    // dial therefore fails on identity, not on the TCP connect.
    PeerId other = Keypair::generate().peer_id();
    Multiaddr wrong = addr.with_peer_id(other);
    auto r = b.run<Result<PeerId>>([&]() { return b.dial(wrong); });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("peer id mismatch"), std::string::npos) << r.error();
    // The same target again: the error must now name the back-off instead of the mismatch, so this
    // depends on the failed dial before it.
    auto again = b.run<Result<PeerId>>([&]() { return b.dial(wrong); });
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("back-off"), std::string::npos) << again.error();
    // Unreachable address: fails, does not hang.
    auto closed = b.run<Result<PeerId>>([&]() { return b.dial(Multiaddr::parse("/ip4/127.0.0.1/tcp/1").value()); });
    EXPECT_FALSE(closed);
}

namespace {

// Raw client steps for abuse cases, run on a private io_context.
using ClientScript = std::function<Task<void>(std::shared_ptr<TcpStream>, const Keypair&)>;

// Takes a raw connection through Noise negotiation, the handshake and yamux negotiation. The
// builder b supplies the handshake payload, which lets a case forge it. On any failure *out is
// left untouched, so callers start with a null pointer and test it afterwards.
Task<void> secure_and_mux(std::shared_ptr<TcpStream> raw, const Keypair& kp, noise::Handshake::PayloadBuilder b,
                          std::shared_ptr<ByteStream>* out) {
    std::vector<std::string> n(1, std::string(noise::PROTOCOL_ID));
    if (!(co_await multistream::select(*raw, n))) co_return;
    auto sec = co_await noise::secure(raw, kp, true, std::nullopt, std::move(b));
    if (!sec) co_return;
    std::vector<std::string> y(1, std::string(yamux::PROTOCOL_ID));
    if (!(co_await multistream::select(*sec->stream, y))) co_return;
    *out = sec->stream;
}

// Connects synchronously, then drives the script on this thread. kp and script outlive the run,
// which matters because the coroutine holds kp by reference.
void run_client(const Multiaddr& target, ClientScript script) {
    asio::io_context io;
    auto t = target.tcp_target().value();
    asio::ip::tcp::socket sock(io);
    sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address(t.host), t.port));
    auto raw = std::make_shared<TcpStream>(std::move(sock));
    Keypair kp = Keypair::generate();
    asio::co_spawn(io, script(raw, kp), asio::detached);
    // Returns as soon as the script finishes; 5 s is only the cap for one that stays blocked.
    io.run_for(5s);
    raw->reset();
}

}  // namespace

TEST(P2pHost, BadInputEndsTheConnectionWithAReason) {
    struct Case {
        const char* name;
        ClientScript script;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"multistream line over its limit",
         [](std::shared_ptr<TcpStream> raw, const Keypair&) -> Task<void> {
             // A valid first message comes first, so the host is already parsing lines when the
             // oversized one arrives. Its length prefix announces 4096 bytes, and that many really
             // follow.
             Bytes b = multistream::encode_message(multistream::PROTOCOL_ID);
             varint_append(b, 4096);
             b.resize(b.size() + 4096, 'a');
             (void)co_await raw->write(b);
             std::uint8_t sink[256];
             // Keep reading until the host closes or the read fails. Leaving early could end the
             // connection from this side and hide the reason under test.
             while (true) {
                 auto n = co_await raw->read_some(sink);
                 if (!n || *n == 0) break;
             }
         },
         "over the limit"},
        {"truncated noise message",
         [](std::shared_ptr<TcpStream> raw, const Keypair&) -> Task<void> {
             std::vector<std::string> n(1, std::string(noise::PROTOCOL_ID));
             if (!(co_await multistream::select(*raw, n))) co_return;
             // The first two bytes are a big-endian length, 0x0020 = 32. Closing the write side
             // next makes the host see the end of input in mid-message instead of waiting for
             // more.
             Bytes partial{0x00, 0x20, 1, 2, 3};  // announces 32 bytes, sends 3
             (void)co_await raw->write(partial);
             (void)co_await raw->close_write();
             std::uint8_t sink[256];
             (void)co_await raw->read_some(sink);
         },
         "truncated"},
        {"wrong noise signature",
         [](std::shared_ptr<TcpStream> raw, const Keypair& kp) -> Task<void> {
             std::shared_ptr<ByteStream> out;
             co_await secure_and_mux(raw, kp, [](const Keypair& k, ByteView s) {
                 Bytes fake(s.begin(), s.end());
                 // Flipping one byte is enough: the signature is valid for the altered key but not
                 // for the static key used in the handshake.
                 fake[0] ^= 0xff;  // signs a different static key
                 return noise::make_handshake_payload(k, fake);
             }, &out);
         },
         "signature does not verify"},
        {"yamux window violation",
         [](std::shared_ptr<TcpStream> raw, const Keypair& kp) -> Task<void> {
             std::shared_ptr<ByteStream> mux;
             co_await secure_and_mux(raw, kp, noise::make_handshake_payload, &mux);
             if (!mux) co_return;
             Bytes frames;
             // Opens stream 1 with a zero window increment, so the data frame below addresses an
             // existing stream whose window is still the initial one.
             yamux::encode_header({yamux::FrameType::WindowUpdate, yamux::flags::SYN, 1, 0}, frames);
             std::uint32_t too_much = 4 * 1024 * 1024;
             yamux::encode_header({yamux::FrameType::Data, 0, 1, too_much}, frames);
             // Only 70000 of the announced 4 MiB follow. That is less than yamux's initial 256 KiB
             // window, so the host has to judge by the length in the header, not by the bytes
             // received.
             frames.resize(frames.size() + 70000, 0);
             (void)co_await mux->write(frames);
             std::uint8_t sink[256];
             while (true) {
                 auto n = co_await mux->read_some(sink);
                 if (!n || *n == 0) break;
             }
         },
         "window violation"},
        {"yamux unknown frame type",
         [](std::shared_ptr<TcpStream> raw, const Keypair& kp) -> Task<void> {
             std::shared_ptr<ByteStream> mux;
             co_await secure_and_mux(raw, kp, noise::make_handshake_payload, &mux);
             if (!mux) co_return;
             // A 12-byte yamux header: version 0, type 9, no flags, stream 1, length 0. Only types
             // 0 to 3 are defined.
             Bytes frame{0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
             (void)co_await mux->write(frame);
             std::uint8_t sink[256];
             while (true) {
                 auto n = co_await mux->read_some(sink);
                 if (!n || *n == 0) break;
             }
         },
         "unknown frame type"},
    };
    LogCapture logs;
    HostConfig cfg;
    // Shorter than the 5 s limits on the client run and the event wait, so a stalled handshake
    // ends within them.
    cfg.handshake_timeout = 3s;
    Host host(cfg);
    EventLog events;
    events.attach(host);
    Multiaddr addr = test_support::loopback_listen(host);
    for (const auto& c : cases) {
        run_client(addr, c.script);
        // The host, event log and log capture are shared by all cases, so each reason must be
        // distinct; otherwise an earlier case could satisfy a later check.
        std::string want = c.reason;
        auto e = events.wait_for([&](const HostEvent& ev) {
            return (ev.kind == HostEvent::Kind::ConnectionFailed || ev.kind == HostEvent::Kind::Disconnected) &&
                   ev.reason.find(want) != std::string::npos;
        }, 5s);
        EXPECT_TRUE(e) << c.name;
        EXPECT_TRUE(logs.contains(want)) << c.name << ": reason not logged";
    }
    // The host still serves well-behaved peers afterwards.
    Host good;
    auto r = good.run<Result<PeerId>>([&]() { return good.dial(addr); });
    EXPECT_TRUE(r) << r.error();
}

TEST(P2pHost, InboundLimitRefusesExtraConnections) {
    HostConfig cfg;
    cfg.resources.system.conns_in = 1;
    Host server(cfg);
    EventLog events;
    events.attach(server);
    Multiaddr addr = test_support::loopback_listen(server);
    Host c1, c2;
    ASSERT_TRUE(c1.run<Result<PeerId>>([&]() { return c1.dial(addr); }));
    // The server must have counted the first connection before c2 dials, or the two could race for
    // the single slot.
    ASSERT_TRUE(events.wait_kind(HostEvent::Kind::Connected, c1.peer_id()));
    auto second = c2.run<Result<PeerId>>([&]() { return c2.dial(addr); });
    EXPECT_FALSE(second);
    // The one slot is held by a connection still in its grace period: the newcomer is refused.
    EXPECT_TRUE(events.wait_for([](const HostEvent& e) {
        return e.kind == HostEvent::Kind::ConnectionFailed && e.reason.find("system inbound connections") != std::string::npos;
    }));
}
