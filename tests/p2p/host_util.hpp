#pragma once
// Helpers for tests that run hosts: an event recorder that can be waited on.
#include "p2p/host.hpp"

#include <condition_variable>

namespace zevo::p2p::test_support {

// Records events from any thread; tests wait until one matches. The
// recorded events live as long as the listeners made by sink(): a host or a
// protocol's thread can still report while a test's objects go away.
template <class Event>
class Recorder {
public:
    void record(const Event& e) { state_->record(e); }
    // A listener that records here; it may outlive this recorder.
    std::function<void(const Event&)> sink() {
        return [state = state_](const Event& e) { state->record(e); };
    }
    // Waits until an event matches; returns it.
    std::optional<Event> wait_for(const std::function<bool(const Event&)>& pred,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(state_->m);
        std::optional<Event> found;
        state_->cv.wait_for(lock, timeout, [&] {
            for (const auto& e : state_->events)
                if (pred(e)) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<Event> all() {
        std::lock_guard lock(state_->m);
        return state_->events;
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::vector<Event> events;
        void record(const Event& e) {
            std::lock_guard lock(m);
            events.push_back(e);
            cv.notify_all();
        }
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class EventLog : public Recorder<HostEvent> {
public:
    void attach(Host& h) {
        h.on_event(sink());
    }
    std::optional<HostEvent> wait_kind(HostEvent::Kind k, const PeerId& peer,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return wait_for([&](const HostEvent& e) { return e.kind == k && e.peer == peer; }, timeout);
    }
};

inline constexpr const char* ECHO_PROTOCOL = "/zevo-test/echo/1";

// Echo: copies everything back, then closes its write half.
inline void install_echo(Host& h) {
    h.handle(ECHO_PROTOCOL, [&h](std::shared_ptr<yamux::Stream> s, const PeerId&) {
        asio::co_spawn(h.executor(), [](std::shared_ptr<yamux::Stream> s) -> Task<void> {
            std::vector<std::uint8_t> buf(65536);
            for (;;) {
                auto n = co_await s->read_some(buf);
                if (!n || *n == 0) break;
                if (!(co_await s->write(std::span<const std::uint8_t>(buf.data(), *n)))) break;
            }
            (void)co_await s->close_write();
        }(s), asio::detached);
    });
}

// Deterministic test payload (the js peer computes the same bytes).
inline Bytes pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed * 7) ^ (i >> 8));
    return b;
}

inline Multiaddr loopback_listen(Host& h) {
    auto bound = h.listen(Multiaddr::tcp("127.0.0.1", 0));
    return bound.value().with_peer_id(h.peer_id());
}

}  // namespace zevo::p2p::test_support
