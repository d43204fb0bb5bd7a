#pragma once
// Helpers for tests that run the DHT: calls on the host thread and an event
// recorder that can be waited on.
#include "host_util.hpp"
#include "p2p/kad.hpp"

#include <condition_variable>
#include <future>

namespace zevo::p2p::test_support {

// Runs `f` on the host thread and returns its value.
template <class F>
auto on_host(Host& h, F f) {
    using T = decltype(f());
    std::promise<std::conditional_t<std::is_void_v<T>, int, T>> p;
    h.post([&] {
        if constexpr (std::is_void_v<T>) {
            f();
            p.set_value(0);
        } else {
            p.set_value(f());
        }
    });
    return p.get_future().get();
}

class KadLog : public Recorder<KadEvent> {
public:
    void attach(Kademlia& k) {
        k.on_event(sink());
    }
    std::optional<KadEvent> wait_for(const std::function<bool(const KadEvent&)>& pred,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        return Recorder<KadEvent>::wait_for(pred, timeout);
    }
    std::optional<KadEvent> finished(KadQueryId id) {
        return wait_for([id](const KadEvent& e) { return e.kind == KadEvent::Kind::QueryFinished && e.query == id; });
    }
};

// A host listening on loopback with the DHT and its events recorded.
struct KadNode {
    explicit KadNode(KademliaConfig c = {}) : kad(host, std::move(c)) {
        addr = loopback_listen(host);
        log.attach(kad);
    }
    Host host;
    Kademlia kad;
    Multiaddr addr;
    KadLog log;
};

}  // namespace zevo::p2p::test_support
