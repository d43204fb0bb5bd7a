// What peers can make a host hold: unread stream data, streams closed for
// reading, the address book, inbound slots and handshakes.
#include "host_util.hpp"
#include "p2p/multistream.hpp"
#include "p2p/noise.hpp"
#include "p2p/request_response.hpp"
#include "p2p/source_scope.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace zevo::p2p;
using zevo::Result;
using namespace std::chrono_literals;
using test_support::EventLog;

namespace {

constexpr const char* HOLD_PROTOCOL = "/zevo-test/hold/1";
// What a quiet connection may still hold: its frame buffer (up to 64 KiB).
constexpr std::size_t QUIET_BYTES = 64 * 1024;

// Waits until `pred` holds (polling), up to `timeout`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

ScopeUsage system_usage(Host& h) { return h.resources().system_usage(); }

// Host-thread state, read from the test's thread.
bool connected(Host& h, const PeerId& peer) {
    bool yes = false;
    h.invoke([&] { yes = h.connection(peer) != nullptr; });
    return yes;
}
std::size_t connected_count(Host& h) {
    std::size_t n = 0;
    h.invoke([&] { n = h.connected_peers().size(); });
    return n;
}

// Streams of HOLD_PROTOCOL are kept by the host and handed to `fn` (on the host thread).
void install_hold(Host& h, std::vector<std::shared_ptr<yamux::Stream>>& held,
                  std::function<void(std::shared_ptr<yamux::Stream>)> fn = nullptr) {
    h.handle(HOLD_PROTOCOL, [&held, fn](std::shared_ptr<yamux::Stream> s, const PeerId&) {
        held.push_back(s);
        if (fn) fn(s);
    });
}

Task<Result<std::shared_ptr<yamux::Stream>>> open_hold(Host& h, PeerId peer) {
    co_return co_await h.new_stream(peer, std::vector<std::string>(1, HOLD_PROTOCOL));
}

// Reads the stream until it ends; the error, or "" at a clean end.
Task<std::string> drain(std::shared_ptr<yamux::Stream> s) {
    std::uint8_t buf[4096];
    for (;;) {
        auto n = co_await s->read_some(buf);
        if (!n) co_return n.error();
        if (*n == 0) co_return std::string();
    }
}

// A peer under the test's control, connecting from a chosen loopback address
// (127.x.y.z): half-open sockets, or connections upgraded and then left idle.
class RawPeers {
public:
    RawPeers() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~RawPeers() {
        asio::post(io_, [this] {
            for (auto& s : sessions_) s->close("test over");
            for (auto& r : raws_) r->reset();
        });
        work_.reset();
        std::this_thread::sleep_for(50ms);
        io_.stop();
        thread_.join();
    }

    // A TCP connection from `from` that never starts its handshake.
    void half_open(const std::string& from, const Multiaddr& target) {
        run([&]() -> Task<void> {
            if (auto raw = co_await connect(from, target)) raws_.push_back(raw);
        });
    }

    // How an upgraded connection behaves: streams the host opens are reset at
    // once (Quiet) or kept open unanswered (KeepsHostStreams); OwnStream also
    // opens a stream of its own (HOLD_PROTOCOL) and keeps it.
    enum class Idle { Quiet, KeepsHostStreams, OwnStream };

    // A connection from `from`, upgraded with a fresh key and then left idle.
    // True when upgraded.
    bool idle_connection(const std::string& from, const Multiaddr& target, Idle how = Idle::Quiet) {
        bool ok = false;
        run([&]() -> Task<void> {
            auto raw = co_await connect(from, target);
            if (!raw) co_return;
            raws_.push_back(raw);
            std::vector<std::string> n(1, std::string(noise::PROTOCOL_ID));
            if (!(co_await multistream::select(*raw, n))) co_return;
            auto sec = co_await noise::secure(raw, Keypair::generate(), true, std::nullopt);
            if (!sec) co_return;
            std::vector<std::string> y(1, std::string(yamux::PROTOCOL_ID));
            if (!(co_await multistream::select(*sec->stream, y))) co_return;
            auto session = std::make_shared<yamux::Session>(io_.get_executor(), sec->stream, true);
            if (how == Idle::Quiet) session->start([](std::shared_ptr<yamux::Stream> s) { s->reset(); }, nullptr);
            else session->start([this](std::shared_ptr<yamux::Stream> s) { streams_.push_back(s); }, nullptr);
            sessions_.push_back(session);
            if (how == Idle::OwnStream) {
                auto s = session->open_stream();
                if (!s) co_return;
                std::vector<std::string> offer(1, HOLD_PROTOCOL);
                if (!(co_await multistream::select(**s, offer))) co_return;
                streams_.push_back(*s);
            }
            ok = true;
        });
        return ok;
    }

    // A shard request on a stream of the `at`-th upgraded connection, its
    // answer never read. False when the stream could not be opened (one the
    // host refuses may be reset before the request is written).
    bool ask(std::size_t at, const Bytes& request) {
        bool ok = false;
        run([&]() -> Task<void> {
            auto s = sessions_.at(at)->open_stream();
            if (!s) co_return;
            std::vector<std::string> offer(1, "/zevo/shard/1");
            if (!(co_await multistream::select(**s, offer))) co_return;
            if (co_await (*s)->write(request)) (void)co_await (*s)->close_write();
            streams_.push_back(*s);
            ok = true;
        });
        return ok;
    }

    // Streams kept here that the host has reset.
    std::size_t reset_streams() {
        std::promise<std::size_t> done;
        asio::post(io_, [&] {
            std::size_t n = 0;
            for (auto& s : streams_) n += s->dead() ? 1 : 0;
            done.set_value(n);
        });
        return done.get_future().get();
    }

    // Connections made here that the host has closed.
    std::size_t closed_count() {
        std::promise<std::size_t> done;
        asio::post(io_, [&] {
            std::size_t n = 0;
            for (auto& s : sessions_) n += s->closed() ? 1 : 0;
            done.set_value(n);
        });
        return done.get_future().get();
    }

    // Whether the host has closed every connection made here.
    bool all_closed() {
        std::promise<bool> done;
        asio::post(io_, [&] {
            bool all = true;
            for (auto& s : sessions_) all = all && s->closed();
            done.set_value(all);
        });
        return done.get_future().get();
    }

private:
    void run(std::function<Task<void>()> fn) {
        spawn_future(io_.get_executor(), [](std::function<Task<void>()> fn) -> Task<bool> {
            co_await fn();
            co_return true;
        }(std::move(fn))).get();
    }

    Task<std::shared_ptr<TcpStream>> connect(const std::string& from, const Multiaddr& target) {
        auto t = target.tcp_target().value();
        asio::ip::tcp::socket sock(io_);
        std::error_code ec;
        sock.open(asio::ip::tcp::v4(), ec);
        sock.bind(asio::ip::tcp::endpoint(asio::ip::make_address(from), 0), ec);
        if (ec) co_return nullptr;
        co_await sock.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address(t.host), t.port),
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return nullptr;
        co_return std::make_shared<TcpStream>(std::move(sock));
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::shared_ptr<TcpStream>> raws_;
    std::vector<std::shared_ptr<yamux::Session>> sessions_;
    std::vector<std::shared_ptr<yamux::Stream>> streams_;
    std::thread thread_;
};

}  // namespace

// A peer that sends on a stream the host does not read: big frames stop at
// the receive window, one-byte frames at the stream's allowance (their
// overhead counted), and the stream is reset there; the connection lives on
// and the memory is given back. A reader that comes late gets all its data.
TEST(P2pPeerBounds, UnreadStreamDataIsBoundedAndResetNotGrown) {
    Host server, client;
    std::vector<std::shared_ptr<yamux::Stream>> held;
    install_hold(server, held);
    Multiaddr addr = test_support::loopback_listen(server);
    ASSERT_TRUE(client.run<Result<PeerId>>([&]() { return client.dial(addr); }));
    const auto& lim = server.config().resources;

    // One-byte frames, many more than the allowance takes.
    auto reason = client.run<std::string>([&]() -> Task<std::string> {
        auto s = co_await open_hold(client, server.peer_id());
        if (!s) co_return "open: " + s.error();
        std::uint8_t one = 'x';
        for (int i = 0; i < 100'000; ++i)
            if (!(co_await (*s)->write(std::span<const std::uint8_t>(&one, 1)))) break;
        co_return co_await drain(*s);
    });
    EXPECT_NE(reason.find("reset"), std::string::npos) << reason;
    EXPECT_LE(server.resources().peer_usage(client.peer_id()).memory, lim.stream.memory);
    EXPECT_TRUE(eventually([&] { return system_usage(server).memory <= QUIET_BYTES; }))
        << system_usage(server).memory << " bytes still held";
    EXPECT_TRUE(connected(client, server.peer_id())) << "a stream over its allowance does not end the connection";

    // Big frames: the window holds them back; a late reader gets everything.
    const Bytes data = test_support::pattern(4 * 1024 * 1024, 3);
    std::promise<Bytes> got;
    server.invoke([&] { held.clear(); });
    server.handle(HOLD_PROTOCOL, [&server, &got](std::shared_ptr<yamux::Stream> s, const PeerId&) {
        asio::co_spawn(server.executor(), [](Host& h, std::shared_ptr<yamux::Stream> s, std::promise<Bytes>& got) -> Task<void> {
            asio::steady_timer t(h.executor(), 300ms);
            co_await t.async_wait(asio::use_awaitable);
            auto all = co_await s->read_to_end(64 * 1024 * 1024);
            got.set_value(all.value_or(Bytes{}));
        }(server, s, got), asio::detached);
    });
    client.run<bool>([&]() -> Task<bool> {
        auto s = co_await open_hold(client, server.peer_id());
        if (!s) co_return false;
        asio::co_spawn(client.executor(), [](std::shared_ptr<yamux::Stream> s, const Bytes& d) -> Task<void> {
            (void)co_await s->write(d);
            (void)co_await s->close_write();
        }(*s, data), asio::detached);
        co_return true;
    });
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), data);
}

// Once the host has closed a stream for reading, more data resets it and
// nothing is kept; identify, answered once, takes nothing more in either.
TEST(P2pPeerBounds, DataAfterCloseReadResetsTheStream) {
    Host server, client;
    std::vector<std::shared_ptr<yamux::Stream>> held;
    install_hold(server, held, [](std::shared_ptr<yamux::Stream> s) { s->close_read(); });
    Multiaddr addr = test_support::loopback_listen(server);
    ASSERT_TRUE(client.run<Result<PeerId>>([&]() { return client.dial(addr); }));

    auto reason = client.run<std::string>([&]() -> Task<std::string> {
        auto s = co_await open_hold(client, server.peer_id());
        if (!s) co_return "open: " + s.error();
        Bytes junk(64 * 1024, 'j');
        (void)co_await (*s)->write(junk);
        co_return co_await drain(*s);
    });
    EXPECT_NE(reason.find("reset by peer"), std::string::npos) << reason;
    EXPECT_TRUE(eventually([&] { return system_usage(server).memory <= QUIET_BYTES; }));

    // Identify: the answer comes; what the peer sends after it is not held.
    auto answered = client.run<bool>([&]() -> Task<bool> {
        auto s = co_await client.new_stream(server.peer_id(), std::vector<std::string>(1, std::string(IDENTIFY_PROTOCOL)));
        if (!s) co_return false;
        Bytes junk(512 * 1024, 'j');
        (void)co_await (*s)->write(junk);
        auto body = co_await read_length_prefixed(**s, MAX_IDENTIFY_MESSAGE);
        co_return body.ok();
    });
    EXPECT_TRUE(answered);
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(system_usage(server).memory, QUIET_BYTES);
}

// Peers come and go under fresh ids, each announcing addresses: the book
// keeps its limit (a connected peer always kept), the account forgets them.
TEST(P2pPeerBounds, AddressBookStaysBoundedAcrossFreshPeerIds) {
    HostConfig cfg;
    cfg.resources.address_book_peers = 16;
    Host server(cfg);
    EventLog events;
    events.attach(server);
    Multiaddr addr = test_support::loopback_listen(server);
    Host stays;
    test_support::loopback_listen(stays);
    ASSERT_TRUE(stays.run<Result<PeerId>>([&]() { return stays.dial(addr); }));
    ASSERT_TRUE(events.wait_kind(HostEvent::Kind::Identified, stays.peer_id()));
    for (int i = 0; i < 60; ++i) {
        Host fresh;
        test_support::loopback_listen(fresh);
        ASSERT_TRUE(fresh.run<Result<PeerId>>([&]() { return fresh.dial(addr); }));
        ASSERT_TRUE(events.wait_kind(HostEvent::Kind::Identified, fresh.peer_id()));
    }
    ASSERT_TRUE(eventually([&] { return connected_count(server) == 1; }));
    std::size_t book = 0;
    std::vector<Multiaddr> kept;
    server.invoke([&] {
        book = server.address_book_size();
        kept = server.addresses_of(stays.peer_id());
    });
    EXPECT_LE(book, 16u + 1u);
    EXPECT_FALSE(kept.empty()) << "a connected peer's addresses are kept";
    EXPECT_TRUE(eventually([&] { return server.resources().tracked_peers() == 1; }))
        << server.resources().tracked_peers() << " peers still in the account";
    EXPECT_LE(server.resources().tracked_sources(), 1u);
}

// 4 half-open sockets and 6 connections from other addresses hold every
// pending and connection slot (scaled-down figures). A dial from an address
// that holds no connection gets in whatever the others hold and for however
// long: exactly one of them gives way, the least active one. A dial from an
// address that holds one already does not push out connections inside their
// grace period. The host's own dials keep working throughout.
TEST(P2pPeerBounds, NewAddressConnectsWhileOthersHoldTheSlots) {
    using Idle = RawPeers::Idle;
    struct Held {
        const char* from;
        int count;
        Idle how = Idle::Quiet;
    };
    struct Case {
        const char* name;
        std::chrono::milliseconds grace;
        std::vector<Held> held;  // the honest dialler comes from 127.0.0.1
        bool connects;
        const char* kept = nullptr;  // an address whose connection must stay
    };
    const std::vector<Case> cases = {
        {"past the grace period, two addresses holding three each", 0ms,
         {{"127.0.0.4", 3}, {"127.0.0.5", 3}}, true},
        {"all inside the grace period, one per address, the host's streams kept open", 1h,
         {{"127.0.0.4", 1, Idle::KeepsHostStreams}, {"127.0.0.5", 1, Idle::KeepsHostStreams},
          {"127.0.0.6", 1, Idle::KeepsHostStreams}, {"127.0.0.7", 1, Idle::KeepsHostStreams},
          {"127.0.0.8", 1, Idle::KeepsHostStreams}, {"127.0.0.9", 1, Idle::KeepsHostStreams}},
         true},
        {"all inside the grace period; one has a stream of its own and stays", 1h,
         {{"127.0.0.4", 1, Idle::OwnStream}, {"127.0.0.5", 1}, {"127.0.0.6", 1}, {"127.0.0.7", 1},
          {"127.0.0.8", 1}, {"127.0.0.9", 1}},
         true, "127.0.0.4"},
        {"the dialler's address holds one; the others inside the grace period", 1h,
         {{"127.0.0.1", 1}, {"127.0.0.5", 1}, {"127.0.0.6", 1}, {"127.0.0.7", 1}, {"127.0.0.8", 1},
          {"127.0.0.9", 1}},
         false},
        {"the dialler's address holds one; the others past the grace period", 0ms,
         {{"127.0.0.1", 1}, {"127.0.0.5", 1}, {"127.0.0.6", 1}, {"127.0.0.7", 1}, {"127.0.0.8", 1},
          {"127.0.0.9", 1}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostConfig cfg;
        auto& lim = cfg.resources;
        lim.system.pending_in = 4;
        lim.source.pending_in = 2;
        lim.system.conns_in = 6;
        lim.source.conns_in = 3;
        lim.grace = c.grace;
        lim.inbound_low_water = lim.inbound_high_water = 100;  // no trimming: the hard limit is what is tested
        Host server(cfg);
        std::vector<std::shared_ptr<yamux::Stream>> held;
        install_hold(server, held);
        Multiaddr addr = test_support::loopback_listen(server);
        RawPeers raw;
        for (const auto& h : c.held)
            for (int i = 0; i < h.count; ++i) ASSERT_TRUE(raw.idle_connection(h.from, addr, h.how)) << h.from;
        ASSERT_TRUE(eventually([&] { return system_usage(server).conns_in == 6; }));
        if (c.held.front().count == 3) {
            // A fourth from an address at its limit is refused.
            raw.idle_connection(c.held.front().from, addr);
            EXPECT_LE(server.resources().source_usage(std::string("ip4/") + c.held.front().from).conns_in, 3u);
        }
        for (const char* from : {"127.0.0.2", "127.0.0.3"})
            for (int i = 0; i < 2; ++i) raw.half_open(from, addr);
        ASSERT_TRUE(eventually([&] { return system_usage(server).pending_in == 4; }));

        Host honest;
        auto r = honest.run<Result<PeerId>>([&]() { return honest.dial(addr); });
        if (c.connects) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(eventually([&] { return connected(server, honest.peer_id()); }));
            EXPECT_TRUE(eventually([&] { return raw.closed_count() == 1; })) << raw.closed_count() << " closed";
        } else {
            EXPECT_FALSE(r) << "connected, pushing out a connection inside its grace period";
            EXPECT_EQ(raw.closed_count(), 0u);
        }
        EXPECT_LE(system_usage(server).conns_in, 6u);
        if (c.kept) EXPECT_EQ(server.resources().source_usage(std::string("ip4/") + c.kept).conns_in, 1u);

        Host elsewhere;
        Multiaddr other = test_support::loopback_listen(elsewhere);
        auto out = server.run<Result<PeerId>>([&]() { return server.dial(other); });
        EXPECT_TRUE(out) << out.error();
    }
}

// A socket that never starts its handshake is dropped at the deadline and
// gives its pending slot back.
TEST(P2pPeerBounds, SilentHandshakeIsDroppedAtTheDeadline) {
    HostConfig cfg;
    cfg.resources.inbound_handshake_deadline = 300ms;
    Host server(cfg);
    EventLog events;
    events.attach(server);
    Multiaddr addr = test_support::loopback_listen(server);
    RawPeers raw;
    raw.half_open("127.0.0.6", addr);
    ASSERT_TRUE(eventually([&] { return system_usage(server).pending_in == 1; }, 2s));
    auto failed = events.wait_for([](const HostEvent& e) {
        return e.kind == HostEvent::Kind::ConnectionFailed && e.reason == "handshake timed out";
    }, 3s);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(eventually([&] { return system_usage(server).pending_in == 0; }, 2s));
}

// Above the high watermark idle connections past their grace period are
// trimmed to the low watermark; one with an open stream stays.
TEST(P2pPeerBounds, IdleConnectionsAreTrimmedToTheLowWatermark) {
    HostConfig cfg;
    auto& lim = cfg.resources;
    lim.inbound_high_water = 4;
    lim.inbound_low_water = 2;
    lim.grace = 200ms;
    lim.trim_interval = 100ms;
    Host server(cfg);
    std::vector<std::shared_ptr<yamux::Stream>> held;
    install_hold(server, held);
    Multiaddr addr = test_support::loopback_listen(server);
    Host busy;
    ASSERT_TRUE(busy.run<Result<PeerId>>([&]() { return busy.dial(addr); }));
    auto open = busy.run<Result<std::shared_ptr<yamux::Stream>>>([&]() { return open_hold(busy, server.peer_id()); });
    ASSERT_TRUE(open) << open.error();
    RawPeers raw;
    for (const char* from : {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14", "127.0.0.15"})
        ASSERT_TRUE(raw.idle_connection(from, addr)) << from;
    EXPECT_TRUE(eventually([&] { return system_usage(server).conns_in == 2; }, 5s)) << system_usage(server).conns_in;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(system_usage(server).conns_in, 2u) << "trimming stops at the low watermark";
    EXPECT_TRUE(connected(server, busy.peer_id())) << "a connection with an open stream is not idle";
}

// The node's request streams (three here) are held one each by three
// addresses that keep asking, every further stream past an address's share
// of one refused. A stream from an address that asked once still gets in:
// the address that asked the most gives its stream up. That address, asking
// again, cannot push the newcomer back out.
TEST(P2pPeerBounds, ANewAddressGetsARequestStreamWhileBusyAddressesHoldOneEach) {
    Host b;
    RequestResponseConfig config;
    config.max_concurrent_streams = 3;
    config.max_streams_per_source = 1;
    auto released = std::make_shared<bool>(false);
    auto release = std::make_shared<Signal>(b.executor());
    auto arrived = std::make_shared<std::atomic<std::size_t>>(0);
    RequestResponse rb(b, config, [=](const PeerId&, Bytes) -> Task<Result<Bytes>> {
        ++*arrived;
        while (!*released) co_await release->wait();
        co_return encode_shard_response({false, {}});
    });
    const Multiaddr target = test_support::loopback_listen(b);
    const Bytes request = encode_shard_request({"deepseek-v4", 1});
    auto source_holds = [&](const std::string& ip) {
        std::size_t n = 0;
        b.invoke([&] { n = rb.streams_of_source(source_scope_of_ip(ip)); });
        return n;
    };

    RawPeers raw;
    const std::vector<std::pair<std::string, std::size_t>> busy{{"127.0.0.4", 3}, {"127.0.0.5", 4}, {"127.0.0.6", 5}};
    std::size_t asked = 0;
    for (std::size_t i = 0; i < busy.size(); ++i) {
        ASSERT_TRUE(raw.idle_connection(busy[i].first, target));
        for (std::size_t k = 0; k < busy[i].second; ++k, ++asked) ASSERT_TRUE(raw.ask(i, request));
    }
    ASSERT_TRUE(eventually([&] { return raw.reset_streams() == asked - busy.size() && *arrived == busy.size(); }));

    Host a;
    a.add_addresses(b.peer_id(), {target});
    auto newcomer = a.run<Result<std::shared_ptr<yamux::Stream>>>([&]() -> Task<Result<std::shared_ptr<yamux::Stream>>> {
        auto s = co_await a.new_stream(b.peer_id(), std::vector<std::string>(1, "/zevo/shard/1"));
        if (s) {
            (void)co_await (*s)->write(request);
            (void)co_await (*s)->close_write();
        }
        co_return s;
    });
    ASSERT_TRUE(newcomer) << newcomer.error();
    EXPECT_TRUE(eventually([&] { return *arrived == busy.size() + 1; }));
    EXPECT_TRUE(eventually([&] { return raw.reset_streams() == asked - busy.size() + 1; }));
    EXPECT_EQ(source_holds("127.0.0.1"), 1u);
    EXPECT_EQ(source_holds("127.0.0.6"), 0u);
    EXPECT_EQ(source_holds("127.0.0.4") + source_holds("127.0.0.5"), 2u);

    ASSERT_TRUE(raw.ask(2, request));
    EXPECT_TRUE(eventually([&] { return raw.reset_streams() == asked - busy.size() + 2; }));
    EXPECT_EQ(source_holds("127.0.0.1"), 1u);
    EXPECT_EQ(*arrived, busy.size() + 1);

    b.invoke([&] {
        *released = true;
        release->notify();
    });
}
