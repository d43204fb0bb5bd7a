#pragma once
// Helpers for gossipsub tests: one of our nodes with its event record, and a
// hand-driven peer that speaks the RPC wire directly.
#include "host_util.hpp"
#include "p2p/gossipsub.hpp"
#include "p2p/proto/rpc.pb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace zevo::p2p::test_support {

using namespace std::chrono_literals;


inline constexpr const char* TOPIC = "zevo-swarm-heartbeats";

// Waits until `pred` holds (polling), up to `timeout`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One of our nodes: a host, its router and the events it saw.
struct Node {
    explicit Node(GossipsubConfig cfg = {}) {
        auto r = Gossipsub::create(host, std::move(cfg));
        EXPECT_TRUE(r) << (r ? "" : r.error());
        gs = std::move(r.value());
        gs->on_event([this](const GossipEvent& e) {
            std::lock_guard lock(m);
            events.push_back(e);
        });
        addr = loopback_listen(host);
    }
    ~Node() { gs.reset(); }

    void connect(Node& other) {
        Multiaddr to = other.addr;
        auto r = host.run<zevo::Result<PeerId>>([&]() { return host.dial(to); });
        ASSERT_TRUE(r) << r.error();
    }
    std::vector<GossipMessage> messages() {
        std::lock_guard lock(m);
        std::vector<GossipMessage> out;
        for (const auto& e : events)
            if (e.kind == GossipEvent::Kind::Message) out.push_back(e.message);
        return out;
    }
    std::size_t count_data(const Bytes& data) {
        std::size_t n = 0;
        for (const auto& msg : messages())
            if (msg.data == data) ++n;
        return n;
    }
    bool sees_subscribed(const Node& other, const std::string& topic = TOPIC) {
        auto ps = gs->topic_peers(topic);
        return std::find(ps.begin(), ps.end(), other.host.peer_id()) != ps.end();
    }
    bool in_mesh(const Node& other, const std::string& topic = TOPIC) {
        auto ps = gs->mesh_peers(topic);
        return std::find(ps.begin(), ps.end(), other.host.peer_id()) != ps.end();
    }

    Host host;
    std::unique_ptr<Gossipsub> gs;
    Multiaddr addr;
    std::mutex m;
    std::vector<GossipEvent> events;
};

// A hand-driven peer: speaks the wire directly so tests can send what our
// router never would, and records every RPC it is sent.
struct RawPeer {
    RawPeer() {
        host.handle(std::string(MESHSUB_V11), [this](std::shared_ptr<yamux::Stream> s, const PeerId&) {
            asio::co_spawn(host.executor(), drain(s), asio::detached);
        });
    }
    Task<void> drain(std::shared_ptr<yamux::Stream> s) {
        for (;;) {
            auto body = co_await read_length_prefixed(*s, 4 << 20);
            if (!body) co_return;
            pb::RPC rpc;
            if (!rpc.ParseFromArray(body->data(), static_cast<int>(body->size()))) co_return;
            std::lock_guard lock(m);
            received.push_back(rpc);
        }
    }
    // Connects to `node` and opens the RPC stream.
    void open(Node& node) {
        Multiaddr to = node.addr;
        ASSERT_TRUE(host.run<zevo::Result<PeerId>>([&]() { return host.dial(to); }));
        PeerId target = node.host.peer_id();
        auto s = host.run<zevo::Result<std::shared_ptr<yamux::Stream>>>(
            [&]() { return host.new_stream(target, {std::string(MESHSUB_V11)}); });
        ASSERT_TRUE(s) << s.error();
        out = *s;
    }
    zevo::Status send_raw(Bytes bytes) {
        return host.run<Status>([&]() -> Task<Status> { co_return co_await out->write(bytes); });
    }
    zevo::Status send(const pb::RPC& rpc) {
        std::string body = rpc.SerializeAsString();
        Bytes frame = varint_encode(body.size());
        append(frame, as_bytes(body));
        return send_raw(frame);
    }
    zevo::Status subscribe(const std::string& topic) {
        pb::RPC rpc;
        auto* sub = rpc.add_subscriptions();
        sub->set_subscribe(true);
        sub->set_topic_id(topic);
        return send(rpc);
    }
    zevo::Status publish(const pubsub::Message& msg, int copies = 1) {
        pb::RPC rpc;
        Bytes enc = pubsub::encode(msg);
        for (int i = 0; i < copies; ++i) rpc.add_publish()->ParseFromArray(enc.data(), static_cast<int>(enc.size()));
        return send(rpc);
    }
    // True when the remote has reset or closed our outbound stream.
    bool stream_closed() {
        return host.run<bool>([&]() -> Task<bool> {
            std::uint8_t b[1];
            auto n = co_await out->read_some(b);
            co_return !n || *n == 0;
        });
    }
    std::size_t iwant_ids(std::size_t* rpcs = nullptr) {
        std::lock_guard lock(m);
        std::size_t ids = 0, n = 0;
        for (const auto& r : received)
            if (r.control().iwant_size() > 0) {
                ++n;
                for (const auto& iw : r.control().iwant()) ids += static_cast<std::size_t>(iw.message_ids_size());
            }
        if (rpcs) *rpcs = n;
        return ids;
    }

    // What the drain coroutines fill outlives the host that runs them: a
    // message arriving while the host shuts down still finds its vector.
    std::mutex m;
    std::vector<pb::RPC> received;
    Host host;
    std::shared_ptr<yamux::Stream> out;
};


}  // namespace zevo::p2p::test_support
