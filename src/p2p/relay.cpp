/*
 * Keeps relay reservations alive and turns relayed streams into host connections, in both
 * directions. Host events maintain a set of candidate relays, fill picks from it, run_reserve
 * carries out one request, and a timer per reservation starts run_reserve again as a renewal. The
 * same state decides whether a circuit offered by a relay is accepted. Coroutines and timers may
 * finish after the RelayClient is gone, so they hold the shared Impl strongly or weakly and check
 * `stopped` once they resume. Everything but the address snapshot is used on the host thread
 * without a lock.
 */
#include "p2p/relay.hpp"

#include "base/log.hpp"
#include "p2p/pb_stream.hpp"
#include "p2p/proto/circuit.pb.h"
#include "p2p/serve_protocol.hpp"

namespace zevo::p2p {

namespace {

namespace cpb = pb::circuit;

// The number is kept for a status without a case of its own, so a relay that sends 42 yields
// "status 42" in the error text.
std::string status_text(cpb::Status s) {
    switch (s) {
        case cpb::OK: return "OK";
        case cpb::RESERVATION_REFUSED: return "reservation refused";
        case cpb::RESOURCE_LIMIT_EXCEEDED: return "resource limit exceeded";
        case cpb::PERMISSION_DENIED: return "permission denied";
        case cpb::CONNECTION_FAILED: return "connection failed";
        case cpb::NO_RESERVATION: return "no reservation";
        case cpb::MALFORMED_MESSAGE: return "malformed message";
        case cpb::UNEXPECTED_MESSAGE: return "unexpected message";
        default: return "status " + std::to_string(static_cast<int>(s));
    }
}

// "<addr>/p2p/<relay>/p2p-circuit" for one of the relay's addresses.
std::optional<Multiaddr> circuit_address(const Multiaddr& relay_addr, const PeerId& relay) {
    // A relay that is itself reached through a relay gives no usable address, since connect
    // refuses a second p2p-circuit component.
    if (relay_addr.is_circuit()) return std::nullopt;
    auto own = relay_addr.peer_id();
    // An address that already names another peer would lead dialers to the wrong relay, so it is
    // skipped; one that names no peer is accepted and gets the relay's id below.
    if (own && *own != relay) return std::nullopt;
    Multiaddr out = relay_addr.with_peer_id(relay);
    out.push(MultiaddrComponent{proto_code::P2P_CIRCUIT, {}});
    return out;
}

// Wall clock time, because a reservation's expiry is given in UNIX seconds; the steady clock has
// no fixed relation to that.
std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::string describe(const RelayClientEvent& e) {
    return std::visit([](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ReservationAccepted>) {
            std::string s = std::string(x.renewal ? "ReservationRenewed" : "ReservationAccepted") +
                            " { relay: " + x.relay.to_string() + ", addresses: [";
            // The separator goes before each item but the first, so two addresses read "[a, b]"
            // and an empty list "[]".
            for (std::size_t i = 0; i < x.circuit_addresses.size(); ++i)
                s += (i ? ", " : "") + x.circuit_addresses[i].to_string();
            return s + "], expire: " + std::to_string(x.expire) + " }";
        } else if constexpr (std::is_same_v<T, ReservationFailed>) {
            return "ReservationFailed { relay: " + x.relay.to_string() + ", error: " + x.error + " }";
        } else if constexpr (std::is_same_v<T, ReservationEnded>) {
            return "ReservationEnded { relay: " + x.relay.to_string() + ", reason: " + x.reason + " }";
        } else if constexpr (std::is_same_v<T, OutboundCircuitEstablished>) {
            return "OutboundCircuitEstablished { relay: " + x.relay.to_string() + ", target: " +
                   x.target.to_string() + " }";
        } else if constexpr (std::is_same_v<T, InboundCircuitEstablished>) {
            return "InboundCircuitEstablished { relay: " + x.relay.to_string() + ", source: " +
                   x.source.to_string() + " }";
        } else {
            // The last branch takes whatever the tests above did not name, which is
            // InboundCircuitRefused alone. A new event type needs its own branch, or it is either
            // printed under this name or fails to compile for want of a `reason`.
            return "InboundCircuitRefused { relay: " + x.relay.to_string() + ", reason: " + x.reason + " }";
        }
    }, e);
}

// Owned through a shared_ptr so that a running coroutine can keep it alive past the RelayClient.
// It holds the host by reference, so the host has to outlive those coroutines as well.
struct RelayClient::Impl : std::enable_shared_from_this<Impl> {
    Impl(Host& h, RelayClientConfig c, std::function<void(const RelayClientEvent&)> fn)
        : host(h), config(std::move(c)), on_event(std::move(fn)) {}

    struct Reservation {
        std::vector<Multiaddr> addrs;
        std::uint64_t expire = 0;
        // Null until schedule_renewal first runs; later renewals reuse the same timer.
        std::shared_ptr<asio::steady_timer> renew;
    };

    Host& host;
    RelayClientConfig config;
    std::function<void(const RelayClientEvent&)> on_event;

    // host thread
    bool stopped = false;
    // Gates fill only. An explicit reserve() goes ahead without it, and renewals of a held
    // reservation do not look at it either.
    bool want = false;  // private: hold reservations
    std::set<PeerId> candidates;  // connected peers announcing the HOP protocol
    // Relays with a request under way, first reservations and renewals alike. This is what stops a
    // second request to the same relay from starting in parallel.
    std::set<PeerId> pending;
    std::map<PeerId, Reservation> reservations;
    mutable std::mutex addrs_mutex;
    // A copy of the addresses in `reservations` for callers on other threads, so that they never
    // touch the map itself. Each change to the map has to be followed by refresh_snapshot.
    std::vector<Multiaddr> addrs_snapshot;

    void emit(RelayClientEvent e) {
        if (on_event && !stopped) on_event(e);
    }

    void refresh_snapshot() {
        std::vector<Multiaddr> all;
        // The list is gathered before the lock is taken, since the map belongs to the host thread;
        // the mutex covers only the swap of the result.
        for (const auto& [r, res] : reservations) all.insert(all.end(), res.addrs.begin(), res.addrs.end());
        std::lock_guard lock(addrs_mutex);
        addrs_snapshot = std::move(all);
    }

    // Forgets a reservation and withdraws its addresses; does nothing when none is held. `relay`
    // is still read after the erase, so it must not refer to the key inside `reservations`.
    void drop(const PeerId& relay, const std::string& reason) {
        auto it = reservations.find(relay);
        if (it == reservations.end()) return;
        if (it->second.renew) it->second.renew->cancel();
        for (const auto& a : it->second.addrs) host.remove_external_address(a);
        reservations.erase(it);
        refresh_snapshot();
        emit(ReservationEnded{relay, reason});
    }

    void fill() {
        if (stopped || !want) return;
        for (const auto& p : candidates) {
            // Requests under way take up slots too: with a limit of 2, one reservation held and
            // another being asked for leave no room. start_reserve adds to `pending` at once, so
            // the sum is up to date on each turn of the loop.
            if (reservations.size() + pending.size() >= config.max_reservations) return;
            if (reservations.count(p) || pending.count(p)) continue;
            auto c = host.connection(p);
            // A limited connection is one that runs through a relay, and no reservation is asked
            // for over it.
            if (!c || c->limited) continue;
            start_reserve(p);
        }
    }

    void start_reserve(const PeerId& relay) {
        pending.insert(relay);
        asio::co_spawn(host.executor(), run_reserve(shared_from_this(), relay), asio::detached);
    }

    // Takes its arguments by value because it outlives the call that spawned it. One run makes one
    // request, and the outcome is reported as an event unless the client has stopped by then.
    static Task<void> run_reserve(std::shared_ptr<Impl> self, PeerId relay) {
        // Read before the first suspension, while the map still shows whether this request renews
        // something.
        bool renewal = self->reservations.count(relay) > 0;
        auto outcome = co_await self->request_reservation(relay);
        // Cleared on success and failure alike; a relay left in here would keep using up a slot
        // and block every later request to it.
        self->pending.erase(relay);
        if (self->stopped) co_return;
        if (!outcome) {
            log::warn("[P2P] relay reservation on " + relay.to_string() + " failed: " + outcome.error());
            // A failed renewal gives up the reservation at once, though it may have time left.
            // Listeners then hear ReservationEnded first and ReservationFailed after it.
            if (renewal) self->drop(relay, "renewal failed: " + outcome.error());
            self->emit(ReservationFailed{relay, outcome.error()});
            co_return;
        }
        auto& res = self->reservations[relay];
        // A renewal may list other addresses than before. Those no longer listed are withdrawn
        // now, because the old list is overwritten just below.
        for (const auto& a : res.addrs)
            if (std::find(outcome->addrs.begin(), outcome->addrs.end(), a) == outcome->addrs.end())
                self->host.remove_external_address(a);
        res.addrs = outcome->addrs;
        res.expire = outcome->expire;
        for (const auto& a : res.addrs) self->host.add_external_address(a);
        self->refresh_snapshot();
        self->schedule_renewal(relay);
        self->emit(ReservationAccepted{relay, res.addrs, res.expire, renewal});
    }

    void schedule_renewal(const PeerId& relay) {
        auto& res = reservations[relay];
        std::uint64_t now = unix_now();
        // The test keeps the unsigned subtraction from wrapping to a huge wait when the expiry has
        // already passed.
        auto left = std::chrono::seconds(res.expire > now ? res.expire - now : 0);
        // Renew once three quarters of the lifetime are gone.
        auto after = std::max<std::chrono::milliseconds>(config.min_renewal, left * 3 / 4);
        // With 3600 s left the renewal comes after 2700 s. With 1 s left, three quarters round
        // down to 0 s in whole seconds, and min_renewal sets the wait instead.
        if (!res.renew) res.renew = std::make_shared<asio::steady_timer>(host.executor());
        res.renew->expires_after(after);
        // A weak pointer, as the timer belongs to a reservation inside Impl: a strong one in its
        // handler would keep Impl alive for as long as the timer waits.
        std::weak_ptr<Impl> w = weak_from_this();
        res.renew->async_wait([w, relay](std::error_code ec) {
            auto self = w.lock();
            // Cancelling does not recall a handler that is already queued, which then runs without
            // an error code. The reservation is therefore looked up again, and a request already
            // under way is left to do the renewal.
            if (ec || !self || self->stopped || !self->reservations.count(relay) || self->pending.count(relay)) return;
            self->start_reserve(relay);
        });
    }

    struct Granted {
        std::vector<Multiaddr> addrs;
        std::uint64_t expire = 0;
    };

    // One RESERVE exchange on a fresh HOP stream. It changes no reservation state; run_reserve
    // applies the result, so a failure at any step leaves nothing to undo here.
    Task<Result<Granted>> request_reservation(PeerId relay) {
        using R = Result<Granted>;
        auto s = co_await host.new_stream(relay, std::vector<std::string>(1, std::string(RELAY_HOP_PROTOCOL)));
        if (!s) co_return R::fail(s.error());
        auto stream = *s;
        // Resetting the stream is how the time limit ends a write or read that is still waiting.
        Watchdog limit(host.executor(), config.timeout, [stream] { stream->reset(); });
        cpb::HopMessage req;
        req.set_type(cpb::HopMessage::RESERVE);
        if (auto st = co_await write_pb(*stream, req); !st) co_return R::fail(st.error());
        auto answer = co_await read_pb<cpb::HopMessage>(*stream, MAX_RELAY_MESSAGE, "reservation answer");
        stream->close_read();
        (void)co_await stream->close_write();
        if (!answer) co_return R::fail(answer.error());
        if (answer->type() != cpb::HopMessage::STATUS) co_return R::fail("the relay answered with a non-status message");
        if (answer->status() != cpb::OK) co_return R::fail(status_text(answer->status()));
        if (!answer->has_reservation()) co_return R::fail("the relay's answer holds no reservation");
        Granted g;
        g.expire = answer->reservation().expire();
        if (g.expire <= unix_now()) co_return R::fail("the reservation has already expired");
        std::vector<Multiaddr> relay_addrs;
        for (const auto& raw : answer->reservation().addrs())
            if (auto a = Multiaddr::from_bytes(as_bytes(raw))) relay_addrs.push_back(*a);
        // Also reached when the relay listed addresses but none could be parsed. The address we
        // dialled is then known to lead to the relay; for an inbound connection the remote port is
        // usually a temporary one that others cannot dial, so it is not used.
        if (relay_addrs.empty()) {
            auto c = host.connection(relay);
            if (c && c->direction == Direction::Outbound) relay_addrs.push_back(c->remote_addr);
        }
        for (const auto& a : relay_addrs) {
            auto circuit = circuit_address(a, relay);
            // Two relay addresses can give the same circuit address, for instance one with the
            // relay's id and one without, and it is announced once.
            if (circuit && std::find(g.addrs.begin(), g.addrs.end(), *circuit) == g.addrs.end())
                g.addrs.push_back(*circuit);
        }
        if (g.addrs.empty()) co_return R::fail("the relay gave no address to announce");
        co_return g;
    }

    // ---- dialling through a relay ----
    Task<Result<std::shared_ptr<ByteStream>>> connect(Multiaddr addr) {
        using R = Result<std::shared_ptr<ByteStream>>;
        // The address is split at p2p-circuit: what comes before it describes the relay, and only
        // a /p2p/ id may follow it, naming the target.
        Multiaddr relay_part;
        bool after = false;
        std::optional<PeerId> target;
        for (const auto& c : addr.components()) {
            if (c.code == proto_code::P2P_CIRCUIT) {
                if (after) co_return R::fail("more than one relay in the address");
                after = true;
                continue;
            }
            if (!after) {
                relay_part.push(c);
            } else if (c.code == proto_code::P2P) {
                auto id = PeerId::from_bytes(c.value);
                if (!id) co_return R::fail("bad target peer id");
                target = *id;
            } else {
                co_return R::fail("unexpected component after /p2p-circuit");
            }
        }
        auto relay = relay_part.peer_id();
        if (!relay) co_return R::fail("the relay's /p2p/ id is missing");
        if (!target) co_return R::fail("the target's /p2p/ id is missing");
        if (*relay == host.peer_id() || *target == host.peer_id()) co_return R::fail("a circuit through or to ourselves");
        if (!host.connection(*relay)) {
            // With a single component there is only the relay's id and no transport address to
            // dial, so opening the stream is left to settle whether the relay can be reached.
            if (relay_part.components().size() > 1) {
                auto d = co_await host.dial(relay_part);
                if (!d) co_return R::fail("relay: " + d.error());
            }
        }
        auto s = co_await host.new_stream(*relay, std::vector<std::string>(1, std::string(RELAY_HOP_PROTOCOL)));
        if (!s) co_return R::fail("relay: " + s.error());
        auto stream = *s;
        {
            Watchdog limit(host.executor(), config.timeout, [stream] { stream->reset(); });
            cpb::HopMessage req;
            req.set_type(cpb::HopMessage::CONNECT);
            req.mutable_peer()->set_id(target->bytes().data(), target->bytes().size());
            if (auto st = co_await write_pb(*stream, req); !st) co_return R::fail("relay: " + st.error());
            auto answer = co_await read_pb<cpb::HopMessage>(*stream, MAX_RELAY_MESSAGE, "relay answer");
            if (!answer) co_return R::fail(answer.error());
            if (answer->type() != cpb::HopMessage::STATUS || answer->status() != cpb::OK) {
                stream->reset();
                co_return R::fail("the relay refused: " + status_text(answer->status()));
            }
        }
        // Marks the relay's consent, not a finished handshake with the target: the stream is
        // returned raw, and the upgrade over it happens after this.
        emit(OutboundCircuitEstablished{*relay, *target});
        co_return std::static_pointer_cast<ByteStream>(stream);
    }

    // ---- being dialled through a relay ----
    static Task<void> serve_stop(std::shared_ptr<Impl> self, std::shared_ptr<yamux::Stream> s, PeerId relay) {
        std::optional<PeerId> source;
        std::string refusal;
        {
            // The braces confine the time limit to the STOP exchange; the upgrade further down
            // runs outside it.
            Watchdog limit(self->host.executor(), self->config.timeout, [s] { s->reset(); });
            auto msg = co_await read_pb<cpb::StopMessage>(*s, MAX_RELAY_MESSAGE, "relay request");
            cpb::StopMessage answer;
            answer.set_type(cpb::StopMessage::STATUS);
            if (!msg) {
                refusal = msg.error();
                answer.set_status(cpb::MALFORMED_MESSAGE);
            } else if (msg->type() != cpb::StopMessage::CONNECT || !msg->has_peer()) {
                refusal = "not a connect request";
                answer.set_status(cpb::UNEXPECTED_MESSAGE);
            } else if (!self->reservations.count(relay)) {
                refusal = "no reservation with this relay";
                answer.set_status(cpb::PERMISSION_DENIED);
            } else if (auto id = PeerId::from_bytes(as_bytes(msg->peer().id())); !id) {
                refusal = "bad source peer id";
                answer.set_status(cpb::MALFORMED_MESSAGE);
            } else {
                source = *id;
                answer.set_status(cpb::OK);
            }
            // The relay is answered in every case, refusals included. If an OK cannot be delivered
            // the circuit is not usable, so the source is cleared and the refusal path below takes
            // over.
            if (auto st = co_await write_pb(*s, answer); !st) {
                source.reset();
                refusal = st.error();
            }
        }
        if (self->stopped) co_return;
        if (!source) {
            (void)co_await s->close_write();
            self->emit(InboundCircuitRefused{relay, refusal});
            co_return;
        }
        Multiaddr remote;
        // If the relay's connection has gone meanwhile, the remote address is just the relay's id
        // followed by p2p-circuit.
        if (auto c = self->host.connection(relay)) remote = c->remote_addr;
        remote = remote.with_peer_id(relay);
        remote.push(MultiaddrComponent{proto_code::P2P_CIRCUIT, {}});
        auto r = co_await self->host.add_relayed_connection(s, Direction::Inbound, *source, remote);
        if (self->stopped) co_return;
        if (!r) {
            self->emit(InboundCircuitRefused{relay, r.error()});
            co_return;
        }
        self->emit(InboundCircuitEstablished{relay, *source});
    }

    void on_host_event(const HostEvent& e) {
        if (e.kind == HostEvent::Kind::Identified) {
            const auto& ps = e.info.protocols;
            auto c = host.connection(e.peer);
            bool hop = std::find(ps.begin(), ps.end(), RELAY_HOP_PROTOCOL) != ps.end();
            if (hop && c && !c->limited) {
                candidates.insert(e.peer);
                fill();
            } else if (!hop) {
                candidates.erase(e.peer);
            }
        } else if (e.kind == HostEvent::Kind::Disconnected && !host.connection(e.peer)) {
            candidates.erase(e.peer);
            drop(e.peer, "connection to the relay closed");
            fill();
        }
    }
};

RelayClient::RelayClient(Host& host, RelayClientConfig config, std::function<void(const RelayClientEvent&)> on_event)
    : impl_(std::make_shared<Impl>(host, std::move(config), std::move(on_event))) {
    // The destructor does not unregister these handlers. With a weak pointer and the `stopped`
    // test they do nothing once the client is gone, even if a coroutine still keeps Impl alive.
    std::weak_ptr<Impl> w = impl_;
    serve_protocol(host, std::string(RELAY_STOP_PROTOCOL), w, &Impl::serve_stop);
    host.set_circuit_dialer([w](const Multiaddr& addr) -> Task<Result<std::shared_ptr<ByteStream>>> {
        // This local strong pointer keeps Impl alive while connect, a member coroutine using a
        // plain `this`, is suspended.
        auto self = w.lock();
        if (!self || self->stopped) co_return Result<std::shared_ptr<ByteStream>>::fail("relay client stopped");
        co_return co_await self->connect(addr);
    });
    host.on_event([w](const HostEvent& e) {
        auto self = w.lock();
        if (self && !self->stopped) self->on_host_event(e);
    });
}

RelayClient::~RelayClient() {
    auto stop = [this] {
        // Not done through drop, which would erase from the map being walked and emit
        // ReservationEnded events during destruction.
        for (auto& [r, res] : impl_->reservations) {
            if (res.renew) res.renew->cancel();
            for (const auto& a : res.addrs) impl_->host.remove_external_address(a);
        }
        impl_->stopped = true;
    };
    impl_->host.invoke(stop);
}

void RelayClient::set_private(bool is_private) {
    std::weak_ptr<Impl> w = impl_;
    impl_->host.post([w, is_private] {
        auto self = w.lock();
        // Repeating the current state is ignored, so it does not trigger another fill.
        if (!self || self->stopped || self->want == is_private) return;
        self->want = is_private;
        if (is_private) {
            self->fill();
            return;
        }
        // The ids are copied first because drop erases from the map and goes on using the id it
        // was given. Reservations made through reserve() are released here too.
        std::vector<PeerId> held;
        for (const auto& [r, res] : self->reservations) held.push_back(r);
        for (const auto& r : held) self->drop(r, "no longer private");
    });
}

void RelayClient::reserve(const PeerId& relay) {
    std::weak_ptr<Impl> w = impl_;
    impl_->host.post([w, relay] {
        auto self = w.lock();
        // A call made while a request to this relay is under way is absorbed by it, and the single
        // outcome serves both. If a reservation is already held, the request counts as a renewal.
        if (!self || self->stopped || self->pending.count(relay)) return;
        self->start_reserve(relay);
    });
}

std::vector<Multiaddr> RelayClient::circuit_addresses() const {
    std::lock_guard lock(impl_->addrs_mutex);
    return impl_->addrs_snapshot;
}

}  // namespace zevo::p2p
