/*
 * Replaces a relayed connection with a direct one by having both peers dial each other at nearly
 * the same moment. An Identified event on an inbound relayed connection starts upgrade on this
 * side, while serve answers the peers that start it themselves. Both trade addresses over a stream
 * and then meet in dial_and_wait, which sleeps on a Signal that on_host_event wakes when a direct
 * connection appears. The coroutines hold a shared_ptr to Impl, so they can outlast the Dcutr
 * object, and they check `stopped` after suspending.
 */
#include "p2p/dcutr.hpp"

#include "base/log.hpp"
#include "p2p/autonat.hpp"
#include "p2p/pb_stream.hpp"
#include "p2p/proto/holepunch.pb.h"
#include "p2p/serve_protocol.hpp"

namespace zevo::p2p {

namespace {

using pb::holepunch::HolePunch;

// Picks the usable addresses out of a peer's message. Unreadable, circuit and non-TCP entries are
// skipped without failing the message. The peer id is removed before the duplicate check, so the
// same address with and without it counts once, and the list stops at 16 to bound the dialling a
// peer can cause.
std::vector<Multiaddr> dialable(const HolePunch& m) {
    std::vector<Multiaddr> out;
    for (const auto& raw : m.obsaddrs()) {
        auto a = Multiaddr::from_bytes(as_bytes(raw));
        if (!a || a->is_circuit() || !a->tcp_target()) continue;
        Multiaddr plain = a->without_peer_id();
        if (std::find(out.begin(), out.end(), plain) == out.end()) out.push_back(plain);
        if (out.size() >= 16) break;
    }
    return out;
}

}  // namespace

struct Dcutr::Impl : std::enable_shared_from_this<Impl> {
    Impl(Host& h, DcutrConfig c, std::function<void(const DcutrEvent&)> fn)
        : host(h), config(std::move(c)), on_event(std::move(fn)) {}

    Host& host;
    DcutrConfig config;
    std::function<void(const DcutrEvent&)> on_event;
    bool stopped = false;                 // host thread
    // The value is the connection's id, so a new relayed connection to the same peer gets its own
    // attempt.
    std::map<PeerId, std::uint64_t> attempted;  // relayed connection already upgraded or tried, by peer
    std::map<PeerId, std::shared_ptr<Signal>> waiting;  // woken when a direct connection appears

    void emit(DcutrEvent e) {
        // Nothing is reported once the owner has begun to go away.
        if (on_event && !stopped) on_event(e);
    }

    bool direct(const PeerId& peer) const {
        auto c = host.connection(peer);
        // A relayed connection is marked limited, so it does not count as direct.
        return c && !c->limited;
    }

    HolePunch connect_message() const {
        HolePunch m;
        m.set_type(HolePunch::CONNECT);
        // Configured addresses replace the gathered ones entirely; they are not merged.
        std::vector<Multiaddr> mine = config.announce;
        if (mine.empty()) {
            for (const auto& a : host.listen_addresses())
                if (!a.is_circuit()) mine.push_back(a);
            for (const auto& p : host.connected_peers()) {
                auto c = host.connection(p);
                // Only direct connections are asked for the observed address, because a peer
                // reached through a relay does not see this node's own address.
                if (c && !c->limited && c->identify && c->identify->observed_addr &&
                    std::find(mine.begin(), mine.end(), *c->identify->observed_addr) == mine.end())
                    mine.push_back(*c->identify->observed_addr);
            }
        }
        for (const auto& a : mine) {
            Bytes b = a.without_peer_id().to_bytes();
            m.add_obsaddrs(b.data(), b.size());
        }
        return m;
    }

    // Dials `addrs` and waits until a direct connection to `peer` exists,
    // whichever side's dial made it, or the attempt's time is up.
    Task<bool> dial_and_wait(PeerId peer, std::vector<Multiaddr> addrs, bool initiator) {
        auto signal = std::make_shared<Signal>(host.executor());
        waiting[peer] = signal;
        // The result slots are shared because the dial may still be running when this coroutine
        // returns, for example when the other side's dial wins first.
        auto dial_done = std::make_shared<bool>(false);
        auto last = std::make_shared<std::string>();
        // Everything is passed as a parameter, not captured: parameters are copied into the
        // coroutine's frame, while captures would vanish with the temporary lambda.
        asio::co_spawn(host.executor(), [](std::shared_ptr<Impl> self, PeerId peer, std::vector<Multiaddr> addrs,
                                           bool initiator, std::shared_ptr<bool> done, std::shared_ptr<std::string> last,
                                           std::shared_ptr<Signal> signal) -> Task<void> {
            auto r = co_await self->host.dial_direct(addrs, peer, initiator, self->config.timeout);
            if (!r) *last = r.error();
            *done = true;
            signal->notify();
        }(shared_from_this(), peer, addrs, initiator, dial_done, last, signal), asio::detached);
        bool timed_out = false;
        {
            // Reaching the limit only ends the wait; the spawned dial is left to its own time
            // limit. The flag is declared outside this block so that it outlives the watchdog that
            // refers to it.
            Watchdog limit(host.executor(), config.timeout, [signal, &timed_out] {
                timed_out = true;
                signal->notify();
            });
            while (!direct(peer) && !*dial_done && !timed_out && !stopped) co_await signal->wait();
        }
        if (waiting[peer] == signal) waiting.erase(peer);
        if (!direct(peer) && !last->empty()) log::debug("[P2P] hole punch dial to " + peer.to_string() + ": " + *last);
        // The connection table decides, not the local dial's result, so a connection made by the
        // peer's dial counts as success.
        co_return direct(peer);
    }

    // B: the side that accepted the relayed connection.
    static Task<void> upgrade(std::shared_ptr<Impl> self, PeerId peer, std::vector<Multiaddr> announced) {
        // Only literal global IP addresses qualify for the plain dial. DNS names are left out
        // because the check needs an IP address.
        std::vector<Multiaddr> global;
        for (const auto& a : announced) {
            auto t = a.tcp_target();
            if (t && !t->is_dns && !a.is_circuit() && is_global_ip(t->host)) global.push_back(a.without_peer_id());
        }
        if (!global.empty()) {
            // The peer is not dialling back at this point, so this side takes the ordinary
            // initiator role. Success here makes the whole exchange unnecessary.
            auto r = co_await self->host.dial_direct(global, peer, true, self->config.timeout);
            if (self->stopped) co_return;
            if (r || self->direct(peer)) {
                self->emit(DcutrSucceeded{peer});
                co_return;
            }
        }
        auto s = co_await self->host.new_stream(peer, std::vector<std::string>(1, std::string(DCUTR_PROTOCOL)));
        if (self->stopped) co_return;
        if (!s) {
            self->emit(DcutrFailed{peer, "hole punch stream: " + s.error()});
            co_return;
        }
        auto stream = *s;
        std::string error = "no attempt made";
        for (int attempt = 0; attempt < self->config.attempts && !self->stopped; ++attempt) {
            // Starts as a failure and is filled at the end of the block below. Every failed step
            // there breaks out of the loop, so the dial further down always finds a value.
            Result<std::vector<Multiaddr>> theirs = Result<std::vector<Multiaddr>>::fail("");
            std::chrono::milliseconds rtt{0};
            {
                // On time-out the stream is reset, which makes the pending read or write fail and
                // ends the exchange. The limit covers this block only; dial_and_wait sets its own.
                Watchdog limit(self->host.executor(), self->config.timeout, [stream] { stream->reset(); });
                auto start = std::chrono::steady_clock::now();
                if (auto st = co_await write_pb(*stream, self->connect_message()); !st) {
                    error = st.error();
                    break;
                }
                auto answer = co_await read_pb<HolePunch>(*stream, MAX_DCUTR_MESSAGE, "hole punch answer");
                if (!answer) {
                    error = answer.error();
                    break;
                }
                // The measured time runs from before CONNECT is written until the answer is read,
                // so it includes the peer's own processing.
                rtt = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                if (answer->type() != HolePunch::CONNECT) {
                    error = "the peer answered with a message other than CONNECT";
                    break;
                }
                auto addrs = dialable(*answer);
                if (addrs.empty()) {
                    error = "the peer offered no address to dial";
                    break;
                }
                HolePunch sync;
                sync.set_type(HolePunch::SYNC);
                if (auto st = co_await write_pb(*stream, sync); !st) {
                    error = st.error();
                    break;
                }
                theirs = std::move(addrs);
            }
            // SYNC needs about half a round trip to arrive, and the peer dials on arrival. With a
            // measured 80 ms this side waits 40 ms, so both dials start at about the same time.
            asio::steady_timer half(self->host.executor(), rtt / 2);
            std::error_code ec;
            co_await half.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // In a simultaneous open both ends share one connection, so exactly one may act as
            // initiator. This side passes false and serve passes true; changing one alone would
            // break the upgrade.
            if (co_await self->dial_and_wait(peer, *theirs, false)) {
                (void)co_await stream->close_write();
                self->emit(DcutrSucceeded{peer});
                co_return;
            }
            // A failed dial does not end the loop: the next round sends a new CONNECT on the same
            // stream and measures the round trip again.
            error = "direct dial failed (attempt " + std::to_string(attempt + 1) + ")";
        }
        if (self->stopped) co_return;
        if (self->direct(peer)) {
            // The other side's dial won while our stream went down with the relayed connection.
            self->emit(DcutrSucceeded{peer});
            co_return;
        }
        stream->reset();
        self->emit(DcutrFailed{peer, error});
    }

    // A: answers each CONNECT and dials at SYNC.
    static Task<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<yamux::Stream> s, PeerId peer) {
        std::string error = "the peer ended the exchange";
        for (int attempt = 0; attempt < self->config.attempts && !self->stopped; ++attempt) {
            std::vector<Multiaddr> theirs;
            {
                Watchdog limit(self->host.executor(), self->config.timeout, [s] { s->reset(); });
                auto connect = co_await read_pb<HolePunch>(*s, MAX_DCUTR_MESSAGE, "hole punch request");
                if (!connect) {
                    // From the second round on, a failed read is reported as a failed direct dial
                    // instead of the stream's own error.
                    if (attempt > 0) error = "direct dial failed";
                    else error = connect.error();
                    break;
                }
                if (connect->type() != HolePunch::CONNECT) {
                    error = "expected CONNECT";
                    break;
                }
                theirs = dialable(*connect);
                if (auto st = co_await write_pb(*s, self->connect_message()); !st) {
                    error = st.error();
                    break;
                }
                auto sync = co_await read_pb<HolePunch>(*s, MAX_DCUTR_MESSAGE, "hole punch sync");
                if (!sync || sync->type() != HolePunch::SYNC) {
                    error = sync ? "expected SYNC" : sync.error();
                    break;
                }
            }
            // Checked only after SYNC has been read, so the exchange stays in step; the round is
            // used up and the next CONNECT is awaited.
            if (theirs.empty()) {
                error = "the peer offered no address to dial";
                continue;
            }
            // Dials without delay, since the other side has already waited for SYNC to travel.
            if (co_await self->dial_and_wait(peer, theirs, true)) {
                self->emit(DcutrSucceeded{peer});
                co_return;
            }
            error = "direct dial failed";
        }
        if (self->stopped) co_return;
        // The peer's dial may have succeeded after the local wait ended, or closed the stream by
        // replacing the relayed connection.
        if (self->direct(peer)) {
            self->emit(DcutrSucceeded{peer});
            co_return;
        }
        s->reset();
        self->emit(DcutrFailed{peer, error});
    }

    void on_host_event(const HostEvent& e) {
        // The record is kept while another connection to the peer remains, as when a direct one
        // has replaced the relayed one.
        if (e.kind == HostEvent::Kind::Disconnected && !host.connection(e.peer)) {
            attempted.erase(e.peer);
            return;
        }
        // Wakes a running dial_and_wait, whichever side made the connection.
        if (e.kind == HostEvent::Kind::Connected && !e.limited) {
            if (auto it = waiting.find(e.peer); it != waiting.end()) it->second->notify();
            return;
        }
        if (e.kind != HostEvent::Kind::Identified) return;
        auto c = host.connection(e.peer);
        // Only the side that accepted the relayed connection starts the upgrade, so the two peers
        // do not both open an exchange.
        if (!c || !c->limited || c->direction != Direction::Inbound) return;
        // Identify can report more than once on a connection; the same id must not start a second
        // upgrade.
        if (auto it = attempted.find(e.peer); it != attempted.end() && it->second == c->id) return;
        const auto& ps = e.info.protocols;
        if (std::find(ps.begin(), ps.end(), DCUTR_PROTOCOL) == ps.end()) return;
        // Recorded before the coroutine starts, and only for peers that announce the protocol, so
        // a later identify that adds it can still trigger the upgrade.
        attempted[e.peer] = c->id;
        asio::co_spawn(host.executor(), upgrade(shared_from_this(), e.peer, e.info.listen_addrs), asio::detached);
    }
};

Dcutr::Dcutr(Host& host, DcutrConfig config, std::function<void(const DcutrEvent&)> on_event)
    : impl_(std::make_shared<Impl>(host, std::move(config), std::move(on_event))) {
    // The host's handlers hold a weak pointer, so a registration neither keeps Impl alive nor
    // calls into it after it is gone.
    std::weak_ptr<Impl> w = impl_;
    serve_protocol(host, std::string(DCUTR_PROTOCOL), w, &Impl::serve, true);
    host.on_event([w](const HostEvent& e) {
        auto self = w.lock();
        if (self && !self->stopped) self->on_host_event(e);
    });
}

Dcutr::~Dcutr() {
    // The flag and the map belong to the host thread, so stopping runs there. The flag is set
    // before the wake-ups, because a woken waiter rechecks it and would otherwise go back to
    // sleep.
    auto stop = [this] {
        impl_->stopped = true;
        for (auto& [p, s] : impl_->waiting) s->notify();
    };
    impl_->host.invoke(stop);
}

}  // namespace zevo::p2p
