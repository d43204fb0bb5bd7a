#include "host_util.hpp"
#include "p2p/autonat.hpp"
#include "p2p/pb_stream.hpp"
#include "p2p/proto/autonat.pb.h"

#include <gtest/gtest.h>

using namespace zevo::p2p;
using zevo::Result;
using namespace std::chrono_literals;
using test_support::Recorder;
using Message = pb::autonat::Message;

namespace {

AutonatConfig quick(bool loopback) {
    AutonatConfig c;
    c.boot_delay = 3600s;  // probes only when a test asks
    c.timeout = 5s;
    c.allow_loopback = loopback;
    return c;
}

Multiaddr loopback(std::uint16_t port = 0) { return Multiaddr::tcp("127.0.0.1", port); }

// Sends one dial request as `from` (its peer id unless `claimed` is given) and returns the answer.
Message ask(Host& from, const PeerId& server, const std::vector<Multiaddr>& addrs,
            std::optional<PeerId> claimed = std::nullopt) {
    return from.run<Message>([&]() -> Task<Message> {
        auto s = co_await from.new_stream(server, std::vector<std::string>(1, std::string(AUTONAT_PROTOCOL)));
        if (!s) co_return Message{};
        Message req;
        req.set_type(Message::DIAL);
        PeerId id = claimed.value_or(from.peer_id());
        auto* peer = req.mutable_dial()->mutable_peer();
        peer->set_id(id.bytes().data(), id.bytes().size());
        for (const auto& a : addrs) {
            Bytes b = a.to_bytes();
            peer->add_addrs(b.data(), b.size());
        }
        from.expect_dial_back(server, true);  // as the client does: the dial-back must not replace this connection
        (void)co_await write_pb(**s, req);
        auto answer = co_await read_pb<Message>(**s, MAX_AUTONAT_MESSAGE, "answer");
        from.expect_dial_back(server, false);
        co_return answer ? *answer : Message{};
    });
}

struct Pair {
    explicit Pair(bool loopback_admitted) {
        server_host.listen(loopback());
        client_host.listen(loopback());
        server = std::make_unique<Autonat>(server_host, quick(loopback_admitted), nullptr);
        client = std::make_unique<Autonat>(client_host, quick(false),
                                           events.sink());
        auto addr = server_host.listen_addresses().front().with_peer_id(server_host.peer_id());
        EXPECT_TRUE(client_host.run<Result<PeerId>>([&] { return client_host.dial(addr); }));
    }
    std::uint16_t client_port() { return client_host.listen_addresses().front().tcp_target()->port; }
    Host server_host, client_host;
    std::unique_ptr<Autonat> server, client;
    Recorder<AutonatEvent> events;
};

}  // namespace

TEST(Autonat, GlobalAddresses) {
    struct Case {
        const char* ip;
        bool global;
    } cases[] = {
        {"8.8.8.8", true},      {"2606:4700::1", true},    {"127.0.0.1", false}, {"10.1.2.3", false},
        {"172.20.0.1", false},  {"192.168.1.1", false},    {"100.64.0.1", false}, {"169.254.3.4", false},
        {"0.0.0.0", false},     {"224.0.0.251", false},    {"::1", false},        {"fe80::1", false},
        {"fd00::1", false},     {"::ffff:10.0.0.1", false}, {"::ffff:1.1.1.1", true}, {"not-an-ip", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_global_ip(c.ip), c.global) << c.ip;
}

TEST(Autonat, DialedBackPeerBecomesPublicAndKeepsItsConnection) {
    Pair p(true);
    auto first = p.client_host.run<std::shared_ptr<Connection>>([&]() -> Task<std::shared_ptr<Connection>> {
        co_return p.client_host.connection(p.server_host.peer_id());
    });
    ASSERT_TRUE(first);
    // Identify has to tell the client that the peer serves the protocol.
    for (int i = 0; i < 100 && !first->identify; ++i) std::this_thread::sleep_for(20ms);
    p.client->probe_now();
    auto e = p.events.wait_for([](const AutonatEvent&) { return true; });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->old_status, NatStatus::Unknown);
    EXPECT_EQ(e->new_status, NatStatus::Public);
    ASSERT_TRUE(e->public_address);
    EXPECT_EQ(e->public_address->tcp_target()->port, p.client_port());
    EXPECT_EQ(p.client->status(), NatStatus::Public);
    // The dial-back was a connection of its own: the one the request ran on stays.
    auto now = p.client_host.run<std::shared_ptr<Connection>>([&]() -> Task<std::shared_ptr<Connection>> {
        co_return p.client_host.connection(p.server_host.peer_id());
    });
    EXPECT_EQ(now, first);
}

TEST(Autonat, ServerAnswers) {
    Pair p(true);
    auto port = p.client_port();
    auto dns = Multiaddr::parse("/dns4/somewhere.example/tcp/" + std::to_string(port)).value();
    struct Case {
        const char* name;
        std::vector<Multiaddr> addrs;
        bool spoof_id;
        Message::ResponseStatus status;
    } cases[] = {
        {"own address", {loopback(port)}, false, Message::OK},
        {"a name stands for the IP seen, never resolved", {dns}, false, Message::OK},
        {"third party address", {Multiaddr::tcp("8.8.8.8", port)}, false, Message::E_DIAL_REFUSED},
        {"relay address", {Multiaddr::parse("/ip4/127.0.0.1/tcp/1/p2p/" + p.server_host.peer_id().to_string() +
                                            "/p2p-circuit").value()},
         false, Message::E_DIAL_REFUSED},
        {"nothing listening", {loopback(1)}, false, Message::E_DIAL_ERROR},
        {"another peer's id", {loopback(port)}, true, Message::E_BAD_REQUEST},
    };
    for (const auto& c : cases) {
        std::this_thread::sleep_for(1100ms);  // past the per-peer rate limit
        auto other = Keypair::generate().peer_id();
        auto answer = ask(p.client_host, p.server_host.peer_id(), c.addrs,
                          c.spoof_id ? std::optional<PeerId>(other) : std::nullopt);
        ASSERT_TRUE(answer.has_dialresponse()) << c.name;
        EXPECT_EQ(answer.dialresponse().status(), c.status) << c.name << ": " << answer.dialresponse().statustext();
        if (c.status == Message::OK) {
            auto reached = Multiaddr::from_bytes(as_bytes(answer.dialresponse().addr()));
            ASSERT_TRUE(reached) << c.name;
            EXPECT_EQ(*reached, loopback(port)) << c.name;
        }
    }
    // Three requests a second from one peer at most.
    std::this_thread::sleep_for(1100ms);
    std::vector<Message::ResponseStatus> got;
    for (int i = 0; i < 4; ++i)
        got.push_back(ask(p.client_host, p.server_host.peer_id(), {loopback(1)}).dialresponse().status());
    EXPECT_EQ(got.back(), Message::E_DIAL_REFUSED);
}

TEST(Autonat, LoopbackRequesterIsRefusedAndStaysUnknown) {
    Pair p(false);
    EXPECT_EQ(ask(p.client_host, p.server_host.peer_id(), {loopback(p.client_port())}).dialresponse().status(),
              Message::E_DIAL_REFUSED);
    p.client->probe_now();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(p.client->status(), NatStatus::Unknown);
    EXPECT_TRUE(p.events.all().empty());
}

TEST(Autonat, UnreachablePeerBecomesPrivate) {
    // A client that does not listen offers only the address the server saw:
    // an ephemeral port nothing answers on.
    Host server_host, client_host;
    server_host.listen(loopback());
    Autonat server(server_host, quick(true), nullptr);
    Recorder<AutonatEvent> events;
    Autonat client(client_host, quick(false), events.sink());
    auto addr = server_host.listen_addresses().front().with_peer_id(server_host.peer_id());
    ASSERT_TRUE(client_host.run<Result<PeerId>>([&] { return client_host.dial(addr); }));
    std::this_thread::sleep_for(300ms);  // identify
    client.probe_now();
    auto e = events.wait_for([](const AutonatEvent&) { return true; });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->old_status, NatStatus::Unknown);
    EXPECT_EQ(e->new_status, NatStatus::Private);
    EXPECT_FALSE(e->public_address);
}

// A dial-back that lands after its ask ended (the answer can outrun our side
// of the dial-back's handshake, or the ask gave up) still replaces nothing.
// The ids are in the order where a simultaneous dial would keep the newer
// connection, so a dial-back taken for one would leave no connection at all.
TEST(Autonat, ALateDialBackKeepsTheConnection) {
    std::unique_ptr<Pair> p;
    do p = std::make_unique<Pair>(true);
    while (!(p->server_host.peer_id() < p->client_host.peer_id()));
    const PeerId server = p->server_host.peer_id(), client = p->client_host.peer_id();
    auto current = [&] {
        return p->client_host.run<std::shared_ptr<Connection>>(
            [&]() -> Task<std::shared_ptr<Connection>> { co_return p->client_host.connection(server); });
    };
    auto first = current();
    ASSERT_TRUE(first);
    p->client_host.run<bool>([&]() -> Task<bool> {
        p->client_host.expect_dial_back(server, true);
        p->client_host.expect_dial_back(server, false);
        co_return true;
    });
    const Multiaddr back_to = p->client_host.listen_addresses().front();
    auto dialed = p->server_host.run<Result<Multiaddr>>([&] { return p->server_host.dial_back(back_to, client, 5s); });
    ASSERT_TRUE(dialed) << dialed.error();
    // The client registers the dial-back once its side of the handshake ends.
    for (int i = 0; i < 50 && !first->session->closed(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(first->session->closed());
    EXPECT_EQ(current(), first);
}
