/*
 * Finds out whether this node can be reached from outside by asking connected peers to dial it
 * back, and does the same service for them. On the asking side a timer starts a probe, which picks
 * a server, sends this node's addresses, feeds the answer into the status and sets the timer
 * again. On the serving side a request is checked, throttled and reduced to addresses at the
 * requester's own IP before they are dialled. The status fields sit behind a mutex because other
 * threads read them; the remaining changing state belongs to the host thread. Callbacks hold weak
 * pointers, running coroutines hold shared ones.
 */
#include "p2p/autonat.hpp"

#include "base/log.hpp"
#include "p2p/pb_stream.hpp"
#include "p2p/proto/autonat.pb.h"
#include "p2p/serve_protocol.hpp"

#include <deque>

namespace zevo::p2p {

namespace {

using Clock = std::chrono::steady_clock;
using pb::autonat::Message;

// Compares the first `bits` bits: for 8 the mask is 0xFF000000, so 0x0A010203 lies in the net
// 0x0A000000. Zero has its own case because shifting a 32-bit value by 32 is undefined.
bool in_v4_range(std::uint32_t a, std::uint32_t net, int bits) {
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    return (a & mask) == (net & mask);
}

bool global_v4(const asio::ip::address_v4& ip) {
    std::uint32_t a = ip.to_uint();
    // Networks are in host byte order, as to_uint() gives the address, each with its prefix
    // length. A single match makes the address non-global, so the order of entries does not
    // matter.
    static const struct { std::uint32_t net; int bits; } reserved[] = {
        {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
        {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
        {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
    };
    for (const auto& r : reserved)
        if (in_v4_range(a, r.net, r.bits)) return false;
    return true;
}

bool is_loopback_ip(std::string_view text) {
    std::error_code ec;
    auto ip = asio::ip::make_address(std::string(text), ec);
    return !ec && ip.is_loopback();
}

// An empty text or a null addr leaves that field unset in the message rather than present and
// empty.
Message response(Message::ResponseStatus status, const std::string& text, const Multiaddr* addr = nullptr) {
    Message m;
    m.set_type(Message::DIAL_RESPONSE);
    auto* r = m.mutable_dialresponse();
    r->set_status(status);
    if (!text.empty()) r->set_statustext(text);
    if (addr) {
        Bytes b = addr->to_bytes();
        r->set_addr(b.data(), b.size());
    }
    return m;
}

}  // namespace

std::string_view nat_status_name(NatStatus s) {
    switch (s) {
        case NatStatus::Public: return "Public";
        case NatStatus::Private: return "Private";
        case NatStatus::Unknown: break;
    }
    return "Unknown";
}

bool is_global_ip(std::string_view text) {
    std::error_code ec;
    auto ip = asio::ip::make_address(std::string(text), ec);
    // A host name does not parse as an IP and is therefore reported as not global.
    if (ec) return false;
    if (ip.is_v4()) return global_v4(ip.to_v4());
    auto v6 = ip.to_v6();
    // A mapped address is judged by the IPv4 address inside it, so a private one cannot pass as
    // global through its IPv6 form.
    if (v6.is_v4_mapped()) return global_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    auto b = v6.to_bytes();
    if (v6.is_unspecified() || v6.is_loopback() || v6.is_multicast()) return false;
    // The mask drops the lowest bit, so first bytes 0xfc and 0xfd both match.
    if ((b[0] & 0xfe) == 0xfc) return false;                          // unique local fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;          // link-local fe80::/10
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
    return true;
}

// Shared ownership lets a probe or an answer that is still suspended finish its current step after
// the Autonat object is gone. The host is held by reference and has to outlive all of them.
struct Autonat::Impl : std::enable_shared_from_this<Impl> {
    Impl(Host& h, AutonatConfig c, std::function<void(const AutonatEvent&)> fn)
        : host(h), config(std::move(c)), on_event(std::move(fn)), timer(h.executor()) {}

    Host& host;
    AutonatConfig config;
    std::function<void(const AutonatEvent&)> on_event;

    mutable std::mutex m;  // guards the status fields, read from any thread
    NatStatus status = NatStatus::Unknown;
    std::optional<Multiaddr> public_addr;
    // Runs from 0 to config.confidence_max: agreeing results raise it, contrary ones lower it, and
    // the status can change only at 0.
    int confidence = 0;

    // host thread
    bool stopped = false;
    // Keeps a second probe from starting while one is suspended.
    bool probing = false;
    asio::steady_timer timer;
    std::set<PeerId> servers;
    std::map<PeerId, Clock::time_point> last_asked;
    // Times are appended in order, so the oldest is at the front and expired ones can be dropped
    // from there.
    std::deque<Clock::time_point> served;
    std::map<PeerId, std::deque<Clock::time_point>> served_by_peer;
    std::set<PeerId> dialing_back;

    void schedule(std::chrono::milliseconds after) {
        if (stopped) return;
        // Setting a new expiry cancels a wait still pending; its handler sees the error code and
        // returns, so at most one wait leads to a probe.
        timer.expires_after(after);
        std::weak_ptr<Impl> w = weak_from_this();
        timer.async_wait([w](std::error_code ec) {
            auto self = w.lock();
            if (ec || !self || self->stopped) return;
            asio::co_spawn(self->host.executor(), probe(self), asio::detached);
        });
    }

    // The longer-term refresh interval applies only once a known status has reached full
    // confidence; until then the retry interval is used.
    std::chrono::milliseconds next_interval() {
        std::lock_guard lock(m);
        bool sure = status != NatStatus::Unknown && confidence >= config.confidence_max;
        return sure ? config.refresh_interval : config.retry_interval;
    }

    // Takes the first server in set order that has an unlimited connection and was not asked
    // within throttle_server_period. A server just asked is skipped, so probes in quick succession
    // move on to other peers.
    std::optional<PeerId> pick_server() {
        auto now = Clock::now();
        std::erase_if(last_asked, [&](const auto& kv) { return now - kv.second >= config.throttle_server_period; });
        for (const auto& p : servers) {
            auto c = host.connection(p);
            if (!c || c->limited) continue;
            auto it = last_asked.find(p);
            if (it != last_asked.end() && now - it->second < config.throttle_server_period) continue;
            return p;
        }
        return std::nullopt;
    }

    std::vector<Multiaddr> own_addresses() {
        std::vector<Multiaddr> out;
        auto add = [&](const Multiaddr& a) {
            if (a.is_circuit() || !a.tcp_target()) return;
            // The peer id is removed before comparing, so the same address with and without it is
            // listed once.
            Multiaddr plain = a.without_peer_id();
            if (std::find(out.begin(), out.end(), plain) == out.end()) out.push_back(plain);
        };
        for (const auto& a : host.listen_addresses()) add(a);
        for (const auto& p : host.connected_peers()) {
            auto c = host.connection(p);
            if (c && !c->limited && c->identify && c->identify->observed_addr) add(*c->identify->observed_addr);
        }
        // Listen addresses were added first, so the cut falls on the addresses observed by peers
        // before it reaches them.
        if (out.size() > config.max_peer_addresses) out.resize(config.max_peer_addresses);
        return out;
    }

    // Keeps a single contrary result from flipping a settled status. From Public with confidence
    // 2, a first Private result gives 1, a second gives 0, and the third changes the status. From
    // Unknown at confidence 0 the first result takes effect at once.
    void apply(NatStatus result, std::optional<Multiaddr> addr) {
        std::optional<AutonatEvent> changed;
        {
            std::lock_guard lock(m);
            if (result == status) {
                confidence = std::min(confidence + 1, config.confidence_max);
                if (result == NatStatus::Public) public_addr = addr;
            } else if (confidence > 0) {
                --confidence;
            } else {
                changed = AutonatEvent{status, result, result == NatStatus::Public ? addr : std::nullopt};
                status = result;
                public_addr = changed->public_address;
                confidence = 0;
            }
        }
        // Called after the lock is released: a handler that asks for status() would otherwise
        // block on the mutex this thread still holds.
        if (changed && on_event && !stopped) on_event(*changed);
    }

    static Task<void> probe(std::shared_ptr<Impl> self) {
        // Leaving here without a new timer is fine when a probe is running, as that one sets the
        // timer when it ends.
        if (self->stopped || self->probing) co_return;
        self->probing = true;
        co_await self->run_probe();
        self->probing = false;
        self->schedule(self->next_interval());
    }

    // Only a successful dial-back or a dial error changes anything. No server, no addresses, a
    // failed exchange or a refusal leaves status and confidence as they were, and probe() tries
    // again later.
    Task<void> run_probe() {
        auto server = pick_server();
        if (!server) {
            log::debug("[P2P] autonat: no peer to ask");
            co_return;
        }
        auto addrs = own_addresses();
        if (addrs.empty()) co_return;
        // Noted before the request goes out, so a server that fails or does not answer is also
        // left alone for the throttle period.
        last_asked[*server] = Clock::now();
        host.expect_dial_back(*server, true);
        auto outcome = co_await ask(*server, addrs);
        // Cleared ahead of the stopped check, so a stop during the request does not leave the
        // expectation set.
        host.expect_dial_back(*server, false);
        if (stopped) co_return;
        if (!outcome) {
            log::debug("[P2P] autonat probe with " + server->to_string() + ": " + outcome.error());
            co_return;
        }
        const auto& r = outcome->dialresponse();
        if (r.status() == Message::OK) {
            std::optional<Multiaddr> addr;
            // An address that cannot be read does not spoil the result: the status still counts as
            // Public, with no address known.
            if (auto a = Multiaddr::from_bytes(as_bytes(r.addr()))) addr = *a;
            apply(NatStatus::Public, addr);
        } else if (r.status() == Message::E_DIAL_ERROR) {
            apply(NatStatus::Private, std::nullopt);
        } else {
            log::debug("[P2P] autonat: " + server->to_string() + " did not dial back (" +
                       std::to_string(static_cast<int>(r.status())) + " " + r.statustext() + ")");
        }
    }

    // Parameters are taken by value so that the coroutine owns them while it is suspended.
    Task<Result<Message>> ask(PeerId server, std::vector<Multiaddr> addrs) {
        using R = Result<Message>;
        auto s = co_await host.new_stream(server, std::vector<std::string>(1, std::string(AUTONAT_PROTOCOL)));
        if (!s) co_return R::fail(s.error());
        auto stream = *s;
        // The time limit begins once the stream is open, so opening it is not covered. Resetting
        // the stream ends a read or write that is still waiting.
        Watchdog limit(host.executor(), config.timeout, [stream] { stream->reset(); });
        Message req;
        req.set_type(Message::DIAL);
        auto* peer = req.mutable_dial()->mutable_peer();
        peer->set_id(host.peer_id().bytes().data(), host.peer_id().bytes().size());
        for (const auto& a : addrs) {
            Bytes b = a.to_bytes();
            peer->add_addrs(b.data(), b.size());
        }
        if (auto st = co_await write_pb(*stream, req); !st) co_return R::fail(st.error());
        auto answer = co_await read_pb<Message>(*stream, MAX_AUTONAT_MESSAGE, "autonat answer");
        // Both directions are closed before the answer is looked at, so an unusable answer leaves
        // no open stream behind.
        stream->close_read();
        (void)co_await stream->close_write();
        if (!answer) co_return answer;
        if (answer->type() != Message::DIAL_RESPONSE || !answer->has_dialresponse())
            co_return R::fail("autonat answer is not a dial response");
        co_return answer;
    }

    // ---- server ----
    bool throttled(const PeerId& peer) {
        auto now = Clock::now();
        auto prune = [&](std::deque<Clock::time_point>& q) {
            while (!q.empty() && now - q.front() >= config.throttle_clients_period) q.pop_front();
        };
        prune(served);
        for (auto it = served_by_peer.begin(); it != served_by_peer.end();) {
            prune(it->second);
            // Peers without recent requests are removed, so the map does not grow with every peer
            // ever served.
            it = it->second.empty() ? served_by_peer.erase(it) : std::next(it);
        }
        auto& mine = served_by_peer[peer];
        if (served.size() >= config.throttle_clients_global_max || mine.size() >= config.throttle_clients_peer_max)
            return true;
        served.push_back(now);
        mine.push_back(now);
        return false;
    }

    // The addresses to dial back: those at the IP the request came from.
    Result<std::vector<Multiaddr>> dial_targets(const PeerId& peer, const Message::PeerInfo& info) {
        using R = Result<std::vector<Multiaddr>>;
        auto c = host.connection(peer);
        if (!c || c->limited) return R::fail("requests over relayed connections are not served");
        auto seen = c->remote_addr.tcp_target();
        if (!seen) return R::fail("the request's address is unknown");
        // The IP seen on the connection decides, not the ones claimed. With only_global_ips set, a
        // non-global IP is refused unless it is loopback and allow_loopback is set.
        bool allowed = is_global_ip(seen->host) || !config.only_global_ips ||
                       (config.allow_loopback && is_loopback_ip(seen->host));
        if (!allowed) return R::fail("the request came from a non-global address");
        std::vector<Multiaddr> out;
        for (const auto& raw : info.addrs()) {
            auto a = Multiaddr::from_bytes(as_bytes(raw));
            if (!a || a->is_circuit()) continue;
            auto t = a->tcp_target();
            if (!t) continue;
            // A name is never resolved for the requester: it stands for the IP seen.
            if (!t->is_dns) {
                std::error_code e1, e2;
                // Parsed addresses are compared instead of their text, so two spellings of one
                // IPv6 address are equal. A claimed IP other than the one seen is skipped.
                auto x = asio::ip::make_address(t->host, e1), y = asio::ip::make_address(seen->host, e2);
                if (e1 || e2 || x != y) continue;
            }
            // The requester chooses just the port; the IP is the one its connection came from.
            Multiaddr target = Multiaddr::tcp(seen->host, t->port);
            if (std::find(out.begin(), out.end(), target) == out.end()) out.push_back(target);
            if (out.size() >= config.max_peer_addresses) break;
        }
        if (out.empty()) return R::fail("no dialable addresses");
        return out;
    }

    // Holds Impl, stream and peer id by value for the whole exchange; answer() refers to the peer
    // id kept here.
    static Task<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<yamux::Stream> s, PeerId peer) {
        auto answer = co_await self->answer(s, peer);
        if (self->stopped) co_return;
        (void)co_await write_pb(*s, answer);
        (void)co_await s->close_write();
    }

    Task<Message> answer(std::shared_ptr<yamux::Stream> s, const PeerId& peer) {
        Watchdog limit(host.executor(), config.timeout, [s] { s->reset(); });
        auto req = co_await read_pb<Message>(*s, MAX_AUTONAT_MESSAGE, "autonat request");
        s->close_read();  // one request a stream: nothing more is read
        if (!req) co_return response(Message::E_BAD_REQUEST, req.error());
        if (req->type() != Message::DIAL || !req->has_dial() || !req->dial().has_peer())
            co_return response(Message::E_BAD_REQUEST, "not a dial request");
        auto claimed = PeerId::from_bytes(as_bytes(req->dial().peer().id()));
        // The id in the request must be that of the connected peer, so a peer can ask for a
        // dial-back to itself only.
        if (!claimed || *claimed != peer) co_return response(Message::E_BAD_REQUEST, "peer id mismatch");
        // Requests refused further down for a running dial-back or unusable addresses have already
        // been counted here.
        if (throttled(peer)) co_return response(Message::E_DIAL_REFUSED, "too many requests");
        if (dialing_back.count(peer)) co_return response(Message::E_DIAL_REFUSED, "a dial-back is under way");
        auto targets = dial_targets(peer, req->dial().peer());
        if (!targets) co_return response(Message::E_DIAL_REFUSED, targets.error());
        // Nothing suspends between the check above and this insert, so two requests of one peer on
        // the host thread cannot both get through.
        dialing_back.insert(peer);
        std::string last;
        // Targets are tried one after another and the first success ends the search; if all fail,
        // the answer carries the last error.
        for (const auto& a : *targets) {
            auto r = co_await host.dial_back(a, peer, config.timeout);
            if (r) {
                dialing_back.erase(peer);
                Multiaddr reached = a;
                co_return response(Message::OK, "", &reached);
            }
            last = r.error();
        }
        // The mark has to go on this path as well as on success, or later requests of this peer
        // would keep being refused.
        dialing_back.erase(peer);
        co_return response(Message::E_DIAL_ERROR, "dial failed: " + last);
    }
};

Autonat::Autonat(Host& host, AutonatConfig config, std::function<void(const AutonatEvent&)> on_event)
    : impl_(std::make_shared<Impl>(host, std::move(config), std::move(on_event))) {
    std::weak_ptr<Impl> w = impl_;
    serve_protocol(host, std::string(AUTONAT_PROTOCOL), w, &Impl::serve);
    host.on_event([w](const HostEvent& e) {
        auto self = w.lock();
        if (!self || self->stopped) return;
        if (e.kind == HostEvent::Kind::Identified) {
            const auto& ps = e.info.protocols;
            // Membership follows the latest identify: a peer that no longer lists the protocol is
            // dropped from the servers.
            if (std::find(ps.begin(), ps.end(), AUTONAT_PROTOCOL) != ps.end()) self->servers.insert(e.peer);
            else self->servers.erase(e.peer);
        } else if (e.kind == HostEvent::Kind::Disconnected && !self->host.connection(e.peer)) {
            // Reached only when no connection to the peer is left; losing one of several keeps it
            // as a server.
            self->servers.erase(e.peer);
        }
    });
    std::promise<void> started;
    host.post([&] {
        if (impl_->config.use_connected) impl_->schedule(impl_->config.boot_delay);
        started.set_value();
    });
    // The posted job refers to the local promise, so the constructor must not return before the
    // job has run.
    started.get_future().wait();
}

// The flag and the timer belong to the host thread, so the stop runs there. A coroutine still
// suspended sees the flag when it resumes and ends without reporting a change or setting the
// timer.
Autonat::~Autonat() {
    auto stop = [this] {
        impl_->stopped = true;
        impl_->timer.cancel();
    };
    impl_->host.invoke(stop);
}

NatStatus Autonat::status() const {
    std::lock_guard lock(impl_->m);
    return impl_->status;
}

// Takes the lock separately from status(), so the two calls may fall on either side of a change;
// the event carries both values together.
std::optional<Multiaddr> Autonat::public_address() const {
    std::lock_guard lock(impl_->m);
    return impl_->public_addr;
}

int Autonat::confidence() const {
    std::lock_guard lock(impl_->m);
    return impl_->confidence;
}

// Returns without waiting for the probe; the outcome shows in the status and, on a change, in the
// event.
void Autonat::probe_now() {
    std::weak_ptr<Impl> w = impl_;
    impl_->host.post([w] {
        auto self = w.lock();
        if (!self || self->stopped) return;
        self->timer.cancel();
        asio::co_spawn(self->host.executor(), Impl::probe(self), asio::detached);
    });
}

}  // namespace zevo::p2p
