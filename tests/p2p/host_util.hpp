#pragma once
// Helpers for tests that run hosts: an event recorder that can be waited on.
#include "p2p/host.hpp"

#include <condition_variable>

namespace zevo::p2p::test_support {

class EventLog {
public:
    void attach(Host& h) {
        h.on_event([this](const HostEvent& e) {
            std::lock_guard lock(m_);
            events_.push_back(e);
            cv_.notify_all();
        });
    }
    // Waits until an event matches; returns it.
    std::optional<HostEvent> wait_for(const std::function<bool(const HostEvent&)>& pred,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_);
        std::optional<HostEvent> found;
        cv_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_)
                if (pred(e)) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::optional<HostEvent> wait_kind(HostEvent::Kind k, const PeerId& peer,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return wait_for([&](const HostEvent& e) { return e.kind == k && e.peer == peer; }, timeout);
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<HostEvent> events_;
};

inline Multiaddr loopback_listen(Host& h) {
    auto bound = h.listen(Multiaddr::tcp("127.0.0.1", 0));
    return bound.value().with_peer_id(h.peer_id());
}

}  // namespace zevo::p2p::test_support
