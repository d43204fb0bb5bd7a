/*
 * Runs a peer-to-peer node on one io thread: it listens, dials and keeps one connection per peer
 * in a table. Inbound, dialled and relayed byte streams all pass through upgrade(), which
 * negotiates Noise and then yamux. register_connection() settles duplicates, starts the session
 * and asks the peer to identify itself. Streams the peer opens go through serve_stream() to the
 * handler registered for their protocol. The connection table, address book, back-off records and
 * pending dials have no lock, so they belong to the io thread; handlers, listen addresses and the
 * published peer list have mutexes for callers on other threads.
 */
#include "p2p/host.hpp"

#include <future>

#include "base/log.hpp"
#include "p2p/multistream.hpp"
#include "p2p/noise.hpp"
#include "p2p/proto/identify.pb.h"
#include "p2p/source_scope.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sodium.h>

namespace zevo::p2p {

namespace {

// A dual-stack IPv6 socket reports an IPv4 peer in the mapped form ::ffff:a.b.c.d. It is unwrapped
// here, so that the same machine gives the same /ip4 address whichever kind of socket it came
// through; source counting and address comparison depend on that.
Multiaddr endpoint_addr(const asio::ip::tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return Multiaddr::tcp(a.to_string(), ep.port());
}

std::vector<std::string> interface_ipv4_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {"127.0.0.1"};
    for (auto* i = list; i; i = i->ifa_next) {
        // ifa_addr can be null for an interface without an address, so it is tested before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        // sockaddr_in holds the address in network byte order, while this address_v4 constructor
        // takes host order.
        asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
        out.push_back(a.to_string());
    }
    freeifaddrs(list);
    if (out.empty()) out.push_back("127.0.0.1");
    return out;
}

}  // namespace

// Turns an Identify message into an IdentifyInfo for a peer whose id is already known from the
// connection. The id comes from the caller, not from the message: a key in the message is compared
// with it, and a mismatch or an undecodable key fails the whole message. A single listen address
// that does not parse costs only that address.
Result<IdentifyInfo> decode_identify(ByteView bytes, const PeerId& expected) {
    using R = Result<IdentifyInfo>;
    pb::Identify msg;
    if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return R::fail("identify: not a protobuf Identify message");
    IdentifyInfo info;
    info.peer = expected;
    if (msg.has_publickey()) {
        auto key = PublicKey::decode(as_bytes(msg.publickey()));
        if (!key) return R::fail("identify: " + key.error());
        if (key->peer_id() != expected) return R::fail("identify: public key does not match the peer id");
    }
    info.protocol_version = msg.protocolversion();
    info.agent_version = msg.agentversion();
    for (const auto& p : msg.protocols()) info.protocols.push_back(p);
    for (const auto& a : msg.listenaddrs()) {
        auto m = Multiaddr::from_bytes(as_bytes(a));
        if (m) info.listen_addrs.push_back(m.value());  // unknown transports are skipped
    }
    // A bad observed address leaves the field unset instead of failing the message.
    if (msg.has_observedaddr()) {
        auto m = Multiaddr::from_bytes(as_bytes(msg.observedaddr()));
        if (m) info.observed_addr = m.value();
    }
    return info;
}

// Prepares the ping handler, the yamux limits and the first upkeep timer before the io thread
// exists, which is why handlers_ can be written here without its mutex. Starting the thread comes
// last; from then on, state without a lock must be reached through io_. The work guard keeps
// io_.run() from returning while there is nothing to do.
Host::Host(HostConfig config)
    : config_(std::move(config)), key_(config_.key ? *config_.key : Keypair::generate()), peer_id_(key_.peer_id()),
      work_(io_.get_executor()) {
    handlers_[std::string(PING_PROTOCOL)] = [this](std::shared_ptr<yamux::Stream> s, const PeerId&) {
        // The coroutine lambda captures nothing and gets the stream as a parameter. Parameters are
        // copied into the coroutine frame, while captures would stay in the lambda object, which
        // is gone once this statement ends.
        asio::co_spawn(io_, [](std::shared_ptr<yamux::Stream> s) -> Task<void> {
            std::uint8_t buf[32];
            for (;;) {
                // Echoes 32 bytes at a time until the peer closes its side or a write fails, so
                // one stream can carry several pings.
                auto st = co_await read_exact(*s, buf);
                if (!st) break;
                if (!(co_await s->write(buf))) break;
            }
            s->close_read();
            (void)co_await s->close_write();
        }(s), asio::detached);
    };
    // Sessions receive config_.yamux when they are created, so both values have to be in place
    // before the first connection. The window limit is half of what a connection may hold in
    // memory: with a limit of 16 MiB it is 8 MiB.
    config_.yamux.frame_overhead = config_.resources.frame_overhead;
    config_.yamux.max_connection_window = config_.resources.connection.memory / 2;
    schedule_upkeep();
    thread_ = std::thread([this] { io_.run(); });
}

// Shuts down in two steps: a task on the io thread silences listeners and closes acceptors and
// sessions, then the loop is stopped and the thread joined. It must run on another thread, since
// it waits for the io thread and a thread cannot join itself.
Host::~Host() {
    std::promise<void> done;
    asio::post(io_, [this, &done] {
        // From here on no listener or stream handler is called: their owners
        // may be going away with this host. Emits run on this thread, so
        // none is under way now.
        stopping_ = true;
        event_fns_.clear();
        if (upkeep_timer_) upkeep_timer_->cancel();
        for (auto& a : acceptors_) {
            std::error_code ec;
            a->close(ec);
        }
        // Iterates over a copy, because closing a session can lead to on_session_closed(), which
        // erases from connections_. The copy also keeps the connections alive during the loop.
        auto conns = connections_;
        for (auto& [peer, c] : conns) c->session->close("host shutting down");
        done.set_value();
    });
    done.get_future().wait();
    // Let the go-away frames go out, then stop.
    auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(20));
    // The callback holds the timer's own shared pointer, so the timer lives until it fires.
    // Stopping the loop explicitly is needed because pending reads and timers would otherwise keep
    // run() going after the work guard is released.
    timer->async_wait([this, timer](std::error_code) { io_.stop(); });
    work_.reset();
    thread_.join();
}

// Calls the listeners one after the other on the io thread, so a slow listener holds up all
// networking. Once stopping_ is set, events are dropped.
void Host::emit(const HostEvent& e) {
    if (stopping_) return;
    for (auto& fn : event_fns_) fn(e);
}

// Adds the listener on the io thread and waits, so it is in place when this returns and emit()
// needs no lock. Calling it from a listener or handler would deadlock: the io thread would wait
// for a task that only it can run. During shutdown the listener is dropped.
void Host::on_event(std::function<void(const HostEvent&)> fn) {
    std::promise<void> done;
    asio::post(io_, [&] {
        if (!stopping_) event_fns_.push_back(std::move(fn));
        done.set_value();
    });
    done.get_future().wait();
}

// Opens the acceptor on the io thread and blocks the caller until that is done, which is what
// makes capturing locals by reference valid. It must therefore be called off the io thread. A
// failure to open, bind or listen comes back as an error and leaves no address recorded.
Result<Multiaddr> Host::listen(const Multiaddr& addr) {
    auto target = addr.tcp_target();
    if (!target || target->is_dns) return Result<Multiaddr>::fail("listen: only /ip4|ip6/<addr>/tcp/<port> is supported");
    std::promise<Result<Multiaddr>> result;
    asio::post(io_, [&] {
        std::error_code ec;
        auto ip = asio::ip::make_address(target->host, ec);
        if (ec) {
            result.set_value(Result<Multiaddr>::fail("listen: " + ec.message()));
            return;
        }
        auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(io_);
        asio::ip::tcp::endpoint ep(ip, target->port);
        // The calls share ec, and each later one is skipped after an error, so the message reports
        // the first step that failed.
        acceptor->open(ep.protocol(), ec);
        if (!ec) acceptor->bind(ep, ec);
        if (!ec) acceptor->listen(config_.listen_backlog, ec);
        if (ec) {
            result.set_value(Result<Multiaddr>::fail("listen on " + addr.to_string() + ": " + ec.message()));
            return;
        }
        // The address is read back from the socket because port 0 asks the system to choose one:
        // listening on port 0 may give, say, 40123, and that is the port peers must be told.
        Multiaddr bound = endpoint_addr(acceptor->local_endpoint());
        {
            // The lock ends with this block, because listen_addresses() below takes the same
            // mutex.
            std::lock_guard lock(listen_mutex_);
            listen_addrs_.push_back(bound);
        }
        acceptors_.push_back(acceptor);
        asio::co_spawn(io_, accept_loop(acceptor), asio::detached);
        // Announces the full current list, not just the new address, so a second listen() repeats
        // the earlier addresses to listeners. The events go out before the result is set, so
        // listeners have heard them by the time listen() returns.
        for (const auto& a : listen_addresses()) {
            HostEvent e{HostEvent::Kind::ListenAddress, {}, a};
            emit(e);
        }
        result.set_value(bound);
    });
    return result.get_future().get();
}

std::vector<Multiaddr> Host::listen_addresses() const {
    std::vector<Multiaddr> out;
    std::lock_guard lock(listen_mutex_);
    for (const auto& a : listen_addrs_) {
        auto t = a.tcp_target();
        if (t && t->host == "0.0.0.0") {
            for (const auto& ip : interface_ipv4_addresses()) out.push_back(Multiaddr::tcp(ip, t->port));
        } else {
            out.push_back(a);
        }
    }
    for (const auto& a : external_addrs_)
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    return out;
}

// Can be called from any thread: the list changes under its mutex, and the event and the pushes
// are posted to the io thread. Adding a known address does nothing, so it causes no second event
// or push.
void Host::add_external_address(const Multiaddr& addr) {
    {
        std::lock_guard lock(listen_mutex_);
        if (std::find(external_addrs_.begin(), external_addrs_.end(), addr) != external_addrs_.end()) return;
        external_addrs_.push_back(addr);
    }
    asio::post(io_, [this, addr] {
        emit(HostEvent{HostEvent::Kind::ListenAddress, {}, addr});
        // Peers whose Identify answer has not come yet are passed over, since it is not known
        // whether they accept pushes.
        for (auto& [peer, c] : connections_)
            if (c->identify) asio::co_spawn(io_, push_identify(c), asio::detached);
    });
}

// Mirrors add_external_address(): an address not in the list causes neither an event nor a push.
// Connected peers get a fresh Identify message without it.
void Host::remove_external_address(const Multiaddr& addr) {
    {
        std::lock_guard lock(listen_mutex_);
        auto it = std::find(external_addrs_.begin(), external_addrs_.end(), addr);
        if (it == external_addrs_.end()) return;
        external_addrs_.erase(it);
    }
    asio::post(io_, [this, addr] {
        emit(HostEvent{HostEvent::Kind::ListenAddressExpired, {}, addr});
        for (auto& [peer, c] : connections_)
            if (c->identify) asio::co_spawn(io_, push_identify(c), asio::detached);
    });
}

void Host::set_circuit_dialer(CircuitDialer dialer) {
    std::lock_guard lock(handlers_mutex_);
    circuit_dialer_ = std::move(dialer);
}

// Decides whether a protocol may run over a relayed connection. Identify and ping are allowed
// without registration; others need on_limited in handle(). It takes handlers_mutex_ itself, so
// callers must not hold it.
bool Host::allowed_on_limited(const std::string& protocol) const {
    if (protocol == IDENTIFY_PROTOCOL || protocol == IDENTIFY_PUSH_PROTOCOL || protocol == PING_PROTOCOL) return true;
    std::lock_guard lock(handlers_mutex_);
    return limited_protocols_.count(protocol) > 0;
}

// Registering a protocol again replaces its handler and its on_limited setting, which is why the
// else branch erases. Streams already being served keep the copy of the old handler they were
// given. Connected peers are then pushed the new protocol list.
void Host::handle(const std::string& protocol, StreamHandler handler, bool on_limited) {
    {
        std::lock_guard lock(handlers_mutex_);
        handlers_[protocol] = std::move(handler);
        if (on_limited) limited_protocols_.insert(protocol);
        else limited_protocols_.erase(protocol);
    }
    asio::post(io_, [this] {
        for (auto& [peer, c] : connections_)
            if (c->identify) asio::co_spawn(io_, push_identify(c), asio::detached);
    });
}

// The two identify protocols are added by hand because serve_stream() answers them itself and they
// are not in handlers_.
std::vector<std::string> Host::protocols() const {
    std::vector<std::string> out;
    std::lock_guard lock(handlers_mutex_);
    out.push_back(std::string(IDENTIFY_PROTOCOL));
    out.push_back(std::string(IDENTIFY_PUSH_PROTOCOL));
    for (const auto& [p, h] : handlers_) out.push_back(p);
    return out;
}

// Accepts connections until the acceptor is closed or the host stops. Each handshake runs in its
// own coroutine, so a slow or silent peer does not delay the next accept.
Task<void> Host::accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
    for (;;) {
        std::error_code ec;
        asio::ip::tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (stopping_ || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            log::warn("[P2P] accept failed: " + ec.message());
            continue;
        }
        std::error_code ignored;
        // The peer may already be gone. The overload with an error code then returns a default
        // endpoint (the unspecified address, port 0) where the other would throw.
        auto remote = endpoint_addr(socket.remote_endpoint(ignored));
        Grant why;
        // A place in the resource account is taken before the handshake starts, so a refused
        // connection costs no key exchange.
        auto scope = admit_inbound(source_scope(remote), why);
        if (!scope) {
            std::string reason = "inbound connection limit reached: " + why.message();
            log_inbound("[P2P] refused inbound connection from " + remote.to_string() + ": " + reason);
            emit(HostEvent{HostEvent::Kind::ConnectionFailed, {}, remote, Direction::Inbound, reason});
            socket.close(ignored);
            continue;
        }
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        asio::co_spawn(io_, upgrade_inbound(std::move(socket), std::move(scope)), asio::detached);
    }
}

// Reserves a place for a handshake and returns null with the reason in `why` when refused. Only a
// full node-wide handshake table makes an older one give way; a limit of the source address or
// another scope is final, so one address cannot push out others' handshakes by reaching its own
// limit.
std::shared_ptr<ConnectionScope> Host::admit_inbound(const std::string& source, Grant& why) {
    auto scope = resources_.open_connection(Direction::Inbound, source, &why);
    if (!scope && why.scope == ScopeKind::System && why.resource == Resource::PendingIn && !pending_in_.empty()) {
        // The node's table of handshakes is full: the oldest gives way
        // (honest handshakes take milliseconds).
        auto oldest = pending_in_.begin()->second;
        // Removing the entry is also the signal to upgrade_inbound(), which finds it missing and
        // reports that it gave way. The scope is closed here and not left to the old coroutine,
        // because the retry below needs the freed place at once.
        pending_in_.erase(pending_in_.begin());
        oldest.scope->closed();
        oldest.raw->reset();
        scope = resources_.open_connection(Direction::Inbound, source, &why);
    }
    return scope;
}

// Limits warnings about inbound connections to 20 per 10-second window and counts the rest. With
// 50 refusals in a window, 20 are written and 30 counted; the first call after the window has
// passed writes the "30 more" line. Without such a call the count stays unwritten.
void Host::log_inbound(const std::string& line) {
    static constexpr std::size_t LINES_PER_WINDOW = 20;
    static constexpr auto WINDOW = std::chrono::seconds(10);
    auto now = std::chrono::steady_clock::now();
    if (now - log_window_start_ >= WINDOW) {
        if (log_window_dropped_)
            log::warn("[P2P] " + std::to_string(log_window_dropped_) + " more inbound connections refused or failed");
        log_window_start_ = now;
        log_window_lines_ = log_window_dropped_ = 0;
    }
    if (log_window_lines_ < LINES_PER_WINDOW) {
        ++log_window_lines_;
        log::warn(line);
    } else {
        ++log_window_dropped_;
    }
}

// Runs the handshake of an accepted socket and registers the result. While it runs, the entry in
// pending_in_ lets admit_inbound() end it early; sequence numbers grow, so the first entry is the
// oldest.
Task<void> Host::upgrade_inbound(asio::ip::tcp::socket socket, std::shared_ptr<ConnectionScope> scope) {
    std::error_code ignored;
    // Both addresses are read before the socket is moved into the TcpStream, as the socket object
    // is unusable afterwards.
    Multiaddr remote = endpoint_addr(socket.remote_endpoint(ignored));
    Multiaddr local = endpoint_addr(socket.local_endpoint(ignored));
    auto raw = std::make_shared<TcpStream>(std::move(socket));
    const auto seq = next_pending_++;
    pending_in_[seq] = PendingInbound{scope, raw};
    // The shorter of the two limits applies: 10 s and 5 s give the peer 5 s for the whole
    // handshake, not per step.
    const auto deadline = std::min(config_.handshake_timeout, config_.resources.inbound_handshake_deadline);
    auto c = co_await upgrade(raw, Direction::Inbound, std::nullopt, false, deadline, scope);
    // The entry must go however the handshake ended, or a later admit_inbound() would pick a
    // finished one as the oldest. An erase count of 0 means it was taken out already.
    const bool gave_way = pending_in_.erase(seq) == 0;
    if (!c) {
        std::string why = gave_way ? "gave way to a newer handshake (the table is full)" : c.error();
        log_inbound("[P2P] inbound connection from " + remote.to_string() + " closed: " + why);
        emit(HostEvent{HostEvent::Kind::ConnectionFailed, {}, remote, Direction::Inbound, why});
        raw->reset();
        co_return;
    }
    (*c)->remote_addr = remote;
    (*c)->local_addr = local;
    register_connection(*c);
}

// Turns a raw byte stream into a Connection whose yamux session is created but not started; the
// caller must register it, or start and close it. `dir` says how the connection is counted and
// recorded, `initiator` who speaks first in the negotiations, and the two can differ. On failure
// the caller resets `raw`.
Task<Result<std::shared_ptr<Connection>>> Host::upgrade(std::shared_ptr<ByteStream> raw, Direction dir,
                                                        std::optional<PeerId> expected, bool initiator,
                                                        std::chrono::milliseconds timeout,
                                                        std::shared_ptr<ConnectionScope> scope) {
    using R = Result<std::shared_ptr<Connection>>;
    // Declared before the guard, so it is destroyed after it and the timeout callback's reference
    // stays valid. The flag lets the steps below report a timeout in place of the read error that
    // the reset causes.
    bool timed_out = false;
    Watchdog guard(io_.get_executor(), timeout, [raw, &timed_out] {
        timed_out = true;
        raw->reset();
    });
    // The initiator speaks first in every step (a simultaneous open names one side).
    bool outbound = initiator;
    const auto noise_ok = [](const std::string& p) { return p == noise::PROTOCOL_ID; };
    const auto yamux_ok = [](const std::string& p) { return p == yamux::PROTOCOL_ID; };
    std::vector<std::string> noise_list(1, std::string(noise::PROTOCOL_ID));
    std::vector<std::string> yamux_list(1, std::string(yamux::PROTOCOL_ID));
    // (co_await inside a conditional expression is miscompiled by g++ 12: plain if/else.)
    Result<std::string> sec = Result<std::string>::fail("");
    if (outbound) sec = co_await multistream::select(*raw, noise_list);
    else sec = co_await multistream::accept(*raw, noise_ok);
    if (!sec) co_return R::fail(timed_out ? "handshake timed out" : sec.error());
    auto secured = co_await noise::secure(raw, key_, outbound, expected);
    if (!secured) co_return R::fail(timed_out ? "handshake timed out" : secured.error());
    auto& ss = *secured->stream;
    if (scope) {
        // The peer is known: the connection takes its place in the account
        // now, before the last step, so that a refused peer sees its dial fail.
        auto g = scope->established(secured->remote_peer);
        // Only the node-wide limit on inbound connections is worth making room for; closing
        // someone else's connection would not help against a limit of this peer or address. The
        // second attempt relies on the closed connection having given back its place.
        if (!g && dir == Direction::Inbound && g.scope == ScopeKind::System && g.resource == Resource::ConnsIn &&
            make_room_inbound(scope->source()))
            g = scope->established(secured->remote_peer);
        if (!g) co_return R::fail(g.message());
    }
    Result<std::string> mux = Result<std::string>::fail("");
    if (outbound) mux = co_await multistream::select(ss, yamux_list);
    else mux = co_await multistream::accept(ss, yamux_ok);
    if (!mux) co_return R::fail(timed_out ? "handshake timed out" : mux.error());
    // The timer can fire just as the last step succeeds. The stream has then been reset, so no
    // connection is built on it.
    if (timed_out) co_return R::fail("handshake timed out");
    auto c = std::make_shared<Connection>();
    c->id = next_conn_id_++;
    c->peer = secured->remote_peer;
    c->direction = dir;
    // The connection keeps a copy and the session takes the original, so the copy has to be made
    // before the std::move below.
    c->scope = scope;
    c->session = std::make_shared<yamux::Session>(io_.get_executor(), secured->stream, outbound, config_.yamux,
                                                  std::move(scope));
    co_return c;
}

// Puts a finished connection into the table, or closes it if the existing one wins. When a
// connection is replaced, listeners see a second Connected for the peer with no Disconnected
// between, because on_session_closed() ignores connections that are not in the table.
void Host::register_connection(std::shared_ptr<Connection> c) {
    if (stopping_) {
        // A handshake that ended while the host shuts down: its session would
        // never be closed, and its streams and it would keep each other alive.
        c->session->close("host shutting down");
        return;
    }
    auto it = connections_.find(c->peer);
    if (it != connections_.end() && !it->second->session->closed()) {
        // One connection per peer. A direct connection replaces a relayed
        // one; a dial-back we asked for leaves the established one in place.
        // On a simultaneous dial both sides keep the connection dialled by
        // the peer with the smaller id.
        const auto& old = it->second;
        // Compares who dialled. Say our id is smaller than the peer's, the old connection is
        // inbound and the new one outbound: the new one's dialler is us, the smaller id, so it is
        // kept. The peer computes the same from its side. With equal directions the old connection
        // stays.
        auto dialer = [this](const Connection& x) { return x.direction == Direction::Outbound ? peer_id_ : x.peer; };
        bool keep_new = old->direction != c->direction && dialer(*c) < dialer(*old);
        if (old->limited != c->limited) keep_new = old->limited;
        else if (c->direction == Direction::Inbound && dial_backs_.count(c->peer)) keep_new = false;
        auto loser = keep_new ? old : c;
        if (!keep_new) {
            // Started without callbacks, the session serves no streams and its closing is reported
            // to nobody.
            c->session->start(nullptr, nullptr);
            c->session->close("duplicate connection");
            log::info("[P2P] closed duplicate connection to " + c->peer.to_string());
            return;
        }
        // Erased before closing, so that the old session's close cannot be taken for the loss of
        // the peer.
        connections_.erase(it);
        loser->session->close(loser->limited ? "replaced by a direct connection" : "duplicate connection");
    }
    // The entry must exist before the session starts: on_session_closed() looks the connection up
    // here and does nothing if it is missing.
    connections_[c->peer] = c;
    {
        std::lock_guard lock(published_mutex_);
        published_peers_.insert(c->peer);
    }
    // The connection owns its session and the session owns these callbacks, so a shared pointer in
    // them would form a cycle and neither would be freed.
    std::weak_ptr<Connection> weak = c;
    c->session->start(
        [this, weak](std::shared_ptr<yamux::Stream> s) {
            if (auto conn = weak.lock()) serve_stream(conn, std::move(s));
        },
        [this, weak](const std::string& reason) {
            if (auto conn = weak.lock()) on_session_closed(conn, reason);
        });
    auto base = c->remote_addr;
    // An inbound peer's remote port is the temporary one it dialled from, not one it listens on,
    // so it is kept out of the address book. Its listen addresses come with Identify.
    if (c->direction == Direction::Inbound) base = Multiaddr();
    if (!base.empty()) add_addresses(c->peer, {base.without_peer_id()});
    backoff_.erase(c->peer.to_string());
    HostEvent connected{HostEvent::Kind::Connected, c->peer, c->remote_addr, c->direction, ""};
    connected.limited = c->limited;
    emit(connected);
    asio::co_spawn(io_, run_identify(c), asio::detached);
}

// Removes a closed connection from the table and the published list and announces it. The
// comparison with `c` matters after a replacement: the old session's late close must not remove
// the newer connection of the same peer.
void Host::on_session_closed(const std::shared_ptr<Connection>& c, const std::string& reason) {
    auto it = connections_.find(c->peer);
    if (it == connections_.end() || it->second != c) return;
    connections_.erase(it);
    {
        std::lock_guard lock(published_mutex_);
        published_peers_.erase(c->peer);
    }
    // Restarts the address lifetime at the moment of disconnection. Without it, a peer connected
    // for longer than the lifetime could be forgotten at the next prune.
    if (auto book = peer_addrs_.find(book_key(c->peer)); book != peer_addrs_.end())
        book->second.seen = std::chrono::steady_clock::now();
    // Closings caused by our own limits can come in floods and go through the counted log;
    // ordinary endings are not logged, and the rest are warned about one by one. The strings must
    // match those passed to close(): rewording one changes how it is logged.
    const bool limit = reason.rfind("connection manager:", 0) == 0 || reason.find("resource limit:") != std::string::npos;
    if (limit)
        log_inbound("[P2P] connection to " + c->peer.to_string() + " closed: " + reason);  // a flood's: counted
    else if (reason != "closed by us" && reason != "host shutting down" && reason != "peer sent go-away (code 0)" &&
             reason != "connection closed by peer")
        log::warn("[P2P] connection to " + c->peer.to_string() + " closed: " + reason);
    emit(HostEvent{HostEvent::Kind::Disconnected, c->peer, c->remote_addr, c->direction, reason});
}

// Serves one stream the peer opened: agree on a protocol, charge the stream to it, then answer
// identify here or hand over to a registered handler. The lambda captures nothing and takes all it
// needs as parameters, so that they live in the coroutine frame.
void Host::serve_stream(std::shared_ptr<Connection> c, std::shared_ptr<yamux::Stream> s) {
    asio::co_spawn(io_, [](Host* self, std::shared_ptr<Connection> c, std::shared_ptr<yamux::Stream> s) -> Task<void> {
        bool timed_out = false;
        // An optional, so that the timer can be ended right after negotiation. Left running, it
        // would reset a long-lived stream in the middle of its handler's work.
        std::optional<Watchdog> guard;
        guard.emplace(self->io_.get_executor(), self->config_.negotiation_timeout, [s, &timed_out] {
            timed_out = true;
            s->reset();
        });
        // On a relayed connection, protocols not allowed there are refused as if they were
        // unknown, so the peer may still offer another.
        auto supported = [self, limited = c->limited](const std::string& p) {
            if (limited && !self->allowed_on_limited(p)) return false;
            if (p == IDENTIFY_PROTOCOL || p == IDENTIFY_PUSH_PROTOCOL) return true;
            std::lock_guard lock(self->handlers_mutex_);
            return self->handlers_.count(p) > 0;
        };
        auto proto = co_await multistream::accept(*s, supported);
        guard.reset();
        if (!proto) {
            log::debug("[P2P] stream negotiation with " + c->peer.to_string() + " failed: " + proto.error());
            s->reset();
            co_return;
        }
        s->protocol = *proto;
        // Limits per protocol can be applied only now that its name is known, so a stream accepted
        // earlier can still be refused here.
        if (s->scope()) {
            if (auto g = s->scope()->set_protocol(*proto); !g) {
                log::debug("[P2P] stream from " + c->peer.to_string() + " refused: " + g.message());
                s->reset();
                co_return;
            }
        }
        if (*proto == IDENTIFY_PROTOCOL) {
            // Identify is answered, never read: what the peer sends here resets it.
            s->close_read();
            (void)co_await write_length_prefixed(*s, self->identify_message(*c));
            (void)co_await s->close_write();
            co_return;
        }
        if (*proto == IDENTIFY_PUSH_PROTOCOL) {
            auto body = co_await read_length_prefixed(*s, MAX_IDENTIFY_MESSAGE);
            s->reset();
            if (!body) co_return;
            auto info = decode_identify(*body, c->peer);
            if (!info) {
                log::warn("[P2P] identify push from " + c->peer.to_string() + ": " + info.error());
                co_return;
            }
            if (c->identify) {
                // A push carries only what changed.
                if (info->protocol_version.empty()) info->protocol_version = c->identify->protocol_version;
                if (info->agent_version.empty()) info->agent_version = c->identify->agent_version;
                if (info->listen_addrs.empty()) info->listen_addrs = c->identify->listen_addrs;
                if (!info->observed_addr) info->observed_addr = c->identify->observed_addr;
            }
            c->identify = *info;
            self->add_addresses(c->peer, info->listen_addrs);
            self->emit(HostEvent{HostEvent::Kind::Identified, c->peer, c->remote_addr, c->direction, "", *info});
            co_return;
        }
        // Negotiation may have been under way when shutdown began, and the handler's owner may be
        // gone.
        if (self->stopping_) {
            s->reset();
            co_return;
        }
        StreamHandler handler;
        {
            // The handler is copied out and called after the lock is released, so it may itself
            // call handle() or protocols(), which take the same mutex. The lookup is repeated
            // because negotiation can suspend between the first check and this point.
            std::lock_guard lock(self->handlers_mutex_);
            auto it = self->handlers_.find(*proto);
            if (it != self->handlers_.end()) handler = it->second;
        }
        if (handler) handler(s, c->peer);
        else s->reset();
    }(this, c, s), asio::detached);
}

// Builds our Identify message for one connection. It is made anew each time, so it carries the
// current addresses and protocols. The observed address is the peer's own address as seen from
// here, which is why the message differs between peers.
Bytes Host::identify_message(const Connection& c) const {
    pb::Identify msg;
    msg.set_protocolversion(config_.protocol_version);
    msg.set_agentversion(config_.agent_version);
    Bytes key = key_.public_key().encode();
    msg.set_publickey(key.data(), key.size());
    for (const auto& a : listen_addresses()) {
        Bytes b = a.to_bytes();
        msg.add_listenaddrs(b.data(), b.size());
    }
    if (!c.remote_addr.empty()) {
        Bytes b = c.remote_addr.to_bytes();
        msg.set_observedaddr(b.data(), b.size());
    }
    for (const auto& p : protocols()) msg.add_protocols(p);
    std::string s = msg.SerializeAsString();
    return Bytes(s.begin(), s.end());
}

// Asks a newly connected peer to identify itself and records the answer. A peer that does not
// speak the protocol, or whose answer cannot be read, stays connected without identify data and so
// gets no pushes.
Task<void> Host::run_identify(std::shared_ptr<Connection> c) {
    auto opened = c->session->open_stream();
    if (!opened) co_return;
    auto s = *opened;
    std::vector<std::string> offer(1, std::string(IDENTIFY_PROTOCOL));
    bool timed_out = false;
    Watchdog guard(io_.get_executor(), config_.negotiation_timeout, [s, &timed_out] {
        timed_out = true;
        s->reset();
    });
    auto proto = co_await multistream::select(*s, offer);
    if (!proto) co_return;
    auto body = co_await read_length_prefixed(*s, MAX_IDENTIFY_MESSAGE);
    s->close_read();
    (void)co_await s->close_write();
    if (!body) {
        if (!timed_out && !c->session->closed())
            log::warn("[P2P] identify with " + c->peer.to_string() + " failed: " + body.error());
        co_return;
    }
    auto info = decode_identify(*body, c->peer);
    if (!info) {
        log::warn("[P2P] identify with " + c->peer.to_string() + " failed: " + info.error());
        // An answer that arrived but does not decode, or carries a key of another peer, ends the
        // connection, unlike a failed read.
        c->session->close(info.error(), yamux::GoAwayCode::ProtocolError);
        co_return;
    }
    c->identify = *info;
    add_addresses(c->peer, info->listen_addrs);
    emit(HostEvent{HostEvent::Kind::Identified, c->peer, c->remote_addr, c->direction, "", *info});
}

// Sends our current Identify message to a peer that listed the push protocol; for others it ends
// quietly. The message is built after negotiation, so it includes changes made while that was
// under way.
Task<void> Host::push_identify(std::shared_ptr<Connection> c) {
    if (c->identify) {
        const auto& ps = c->identify->protocols;
        if (std::find(ps.begin(), ps.end(), IDENTIFY_PUSH_PROTOCOL) == ps.end()) co_return;
    }
    auto opened = c->session->open_stream();
    if (!opened) co_return;
    auto s = *opened;
    std::vector<std::string> offer(1, std::string(IDENTIFY_PUSH_PROTOCOL));
    Watchdog guard(io_.get_executor(), config_.negotiation_timeout, [s] { s->reset(); });
    auto proto = co_await multistream::select(*s, offer);
    if (!proto) co_return;
    s->close_read();
    (void)co_await write_length_prefixed(*s, identify_message(*c));
    (void)co_await s->close_write();
}

// True while dials under `key` must wait, with the time left in `why`. An expired record is left
// in place on purpose: note_dial_failure() needs its delay to compute the next one.
bool Host::in_backoff(const std::string& key, std::string& why) {
    auto it = backoff_.find(key);
    if (it == backoff_.end()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= it->second.until) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->second.until - now).count();
    why = "dial back-off for " + key + " (" + std::to_string(left) + " ms left)";
    return true;
}

// Doubles the delay with each failure up to the maximum. With an initial 1 s and a maximum of 5 s,
// failures in a row wait 1, 2, 4, 5 and 5 s. The sequence starts again once the record is erased,
// by a successful connection to the peer or by upkeep().
void Host::note_dial_failure(const std::string& key) {
    auto now = std::chrono::steady_clock::now();
    auto it = backoff_.find(key);
    std::chrono::milliseconds delay = config_.backoff_initial;
    if (it != backoff_.end()) delay = std::min(config_.backoff_max, it->second.delay * 2);
    backoff_[key] = Backoff{now + delay, delay};
}

// Resolves, connects and upgrades a single TCP address without touching the back-off records or
// the connection table; the caller must register the connection or close it. A given `timeout`
// applies to connecting and then again to the handshake, so 5 s can take 10 s in all.
Task<Result<std::shared_ptr<Connection>>> Host::dial_addr(const Multiaddr& addr, std::optional<PeerId> expected,
                                                          bool initiator,
                                                          std::optional<std::chrono::milliseconds> timeout) {
    using R = Result<std::shared_ptr<Connection>>;
    auto target = addr.tcp_target();
    if (!target) co_return R::fail("dial: unsupported address " + addr.to_string());
    auto ex = io_.get_executor();
    asio::ip::tcp::socket socket(ex);
    bool timed_out = false;
    {
        // The block around this guard is needed: its callback refers to `socket`, which is moved
        // into the TcpStream further down, so the guard must be gone by then.
        Watchdog guard(ex, timeout.value_or(config_.dial_timeout), [&socket, &timed_out] {
            timed_out = true;
            std::error_code ec;
            socket.close(ec);
        });
        std::error_code ec;
        asio::ip::tcp::resolver resolver(ex);
        auto results = co_await resolver.async_resolve(target->host, std::to_string(target->port),
                                                       asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return R::fail("dial " + addr.to_string() + ": resolve: " + ec.message());
        co_await asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, ec));
        // Tested before ec, because closing the socket makes the connect fail with an abort error
        // that would hide the real cause.
        if (timed_out) co_return R::fail("dial " + addr.to_string() + ": timed out");
        if (ec) co_return R::fail("dial " + addr.to_string() + ": " + ec.message());
    }
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    Multiaddr local = endpoint_addr(socket.local_endpoint(ignored));
    Multiaddr remote = endpoint_addr(socket.remote_endpoint(ignored));
    auto scope = resources_.open_connection(Direction::Outbound, source_scope(remote));
    auto raw = std::make_shared<TcpStream>(std::move(socket));
    auto c = co_await upgrade(raw, Direction::Outbound, expected, initiator,
                              timeout.value_or(config_.handshake_timeout), std::move(scope));
    if (!c) {
        raw->reset();
        co_return R::fail("dial " + addr.to_string() + ": " + c.error());
    }
    (*c)->remote_addr = remote;
    (*c)->local_addr = local;
    co_return c;
}

// Connects to an address, or returns at once if the named peer is already connected. Concurrent
// dials for one key share a single attempt: the first does the work, the others wait for its
// result. The key is the peer id when the address names one, otherwise the address text.
Task<Result<PeerId>> Host::dial(Multiaddr addr) {
    using R = Result<PeerId>;
    auto expected = addr.peer_id();
    if (expected && *expected == peer_id_) co_return R::fail("dial: refusing to dial ourselves");
    if (expected) {
        auto existing = connection(*expected);
        if (existing) co_return *expected;
    }
    std::string key = expected ? expected->to_string() : addr.to_string();
    if (auto it = pending_dials_.find(key); it != pending_dials_.end()) {
        // The shared pointer keeps the entry alive for the waiter after the first dial has removed
        // it from the map.
        auto pending = it->second;
        std::error_code ec;
        // `ended` is a timer used as an event: cancelling it wakes all waiters, and the error that
        // brings is ignored. What counts is whether a result has been stored.
        co_await pending->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (pending->result) co_return *pending->result;
        co_return R::fail("dial " + addr.to_string() + ": interrupted");
    }
    auto pending = std::make_shared<PendingDial>(io_.get_executor());
    pending_dials_[key] = pending;
    // The work is in a separate coroutine so that each of its early returns comes back here, where
    // the pending entry is removed and the waiters are woken.
    auto result = co_await dial_now(std::move(addr), expected, key);
    pending_dials_.erase(key);
    // The result must be stored before the cancel, as waiters read it when they resume.
    pending->result = result;
    pending->ended.cancel();
    co_return result;
}

// Carries out one dial under `key`: refuse during back-off, then go through the relay dialer or
// over TCP, and register what was reached.
Task<Result<PeerId>> Host::dial_now(Multiaddr addr, std::optional<PeerId> expected, std::string key) {
    using R = Result<PeerId>;
    std::string why;
    if (in_backoff(key, why)) co_return R::fail(why);
    if (addr.is_circuit()) {
        // The dialer is copied under the lock and called outside it, because a mutex must not stay
        // locked while the coroutine is suspended.
        CircuitDialer dialer;
        {
            std::lock_guard lock(handlers_mutex_);
            dialer = circuit_dialer_;
        }
        if (!dialer) co_return R::fail("dial " + addr.to_string() + ": relay addresses are not supported");
        if (!expected) co_return R::fail("dial " + addr.to_string() + ": a relay address needs the target's /p2p/ id");
        auto raw = co_await dialer(addr);
        if (!raw) {
            note_dial_failure(key);
            co_return R::fail("dial " + addr.to_string() + ": " + raw.error());
        }
        co_return co_await add_relayed_connection(*raw, Direction::Outbound, expected, addr.without_peer_id());
    }
    auto c = co_await dial_addr(addr, expected);
    if (!c) {
        note_dial_failure(key);
        log::warn("[P2P] " + c.error());
        emit(HostEvent{HostEvent::Kind::ConnectionFailed, expected.value_or(PeerId()), addr, Direction::Outbound,
                       c.error()});
        co_return R::fail(c.error());
    }
    PeerId peer = (*c)->peer;
    // Registration may close this connection in favour of an existing one to the same peer. The
    // dial still counts as a success, as the peer is connected either way.
    register_connection(*c);
    co_return peer;
}

// Opens a yamux stream to a peer, dialling from the address book when there is no connection.
// `protocols` is changed in place: on a relayed connection those not allowed there are removed, so
// the caller offers only the remaining ones. If none remain, it fails without opening a stream.
Task<Result<std::shared_ptr<yamux::Stream>>> Host::open_stream_to(const PeerId& peer,
                                                                    std::vector<std::string>& protocols) {
    using R = Result<std::shared_ptr<yamux::Stream>>;
    auto c = connection(peer);
    if (!c) {
        auto addrs = addresses_of(peer);
        if (addrs.empty()) co_return R::fail("no known address for " + peer.to_string());
        std::string last = "dial failed";
        for (const auto& a : addrs) {
            auto d = co_await dial(a.with_peer_id(peer));
            if (d) break;
            last = d.error();
        }
        c = connection(peer);
        if (!c) co_return R::fail(last);
    }
    if (c->limited) {
        std::erase_if(protocols, [this](const std::string& p) { return !allowed_on_limited(p); });
        if (protocols.empty())
            co_return R::fail("the connection to " + peer.to_string() + " is relayed (limited): protocol not allowed");
    }
    co_return c->session->open_stream();
}

// Opens a stream and agrees on its protocol through `negotiate`, with one timeout for the
// negotiation; dialling comes before the guard and is not counted in it. `negotiate` is held by
// value in this coroutine's frame, which keeps a lambda's captures alive while it is suspended.
// `peer` is a reference and must outlive the task.
Task<Result<std::shared_ptr<yamux::Stream>>> Host::negotiated_stream(const PeerId& peer,
                                                                      std::vector<std::string> protocols,
                                                                      Negotiation negotiate) {
    using R = Result<std::shared_ptr<yamux::Stream>>;
    auto s = co_await open_stream_to(peer, protocols);
    if (!s) co_return s;
    auto stream = *s;
    bool timed_out = false;
    Watchdog guard(io_.get_executor(), config_.negotiation_timeout, [stream, &timed_out] {
        timed_out = true;
        stream->reset();
    });
    auto proto = co_await negotiate(*stream, protocols);
    if (!proto) {
        stream->reset();
        co_return R::fail(timed_out ? "protocol negotiation timed out" : proto.error());
    }
    stream->protocol = *proto;
    // The stream is charged to its protocol's limits once the name is known; a refusal resets it.
    if (stream->scope()) {
        if (auto g = stream->scope()->set_protocol(*proto); !g) {
            stream->reset();
            co_return R::fail(g.message());
        }
    }
    co_return stream;
}

Task<Result<std::shared_ptr<yamux::Stream>>> Host::new_stream(const PeerId& peer, std::vector<std::string> protocols) {
    return negotiated_stream(peer, std::move(protocols), [](ByteStream& s, const std::vector<std::string>& offer) {
        return multistream::select(s, offer);
    });
}

// Offers one protocol and passes `first` along with the proposal. `first` is a view, so its bytes
// must stay valid until the task has finished. offer.front() exists because open_stream_to() fails
// when its filter leaves the list empty.
Task<Result<std::shared_ptr<yamux::Stream>>> Host::new_stream_lazy(const PeerId& peer, std::string protocol,
                                                                    ByteView first) {
    return negotiated_stream(peer, std::vector<std::string>(1, std::move(protocol)),
                             [first](ByteStream& s, const std::vector<std::string>& offer) -> Task<Result<std::string>> {
                                 if (auto st = co_await multistream::propose(s, offer.front(), first); !st)
                                     co_return Result<std::string>::fail(st.error());
                                 co_return offer.front();
                             });
}

// Measures one round trip with 32 random bytes that the peer must echo. The clock starts after the
// stream is negotiated, so dialling and negotiation are not part of the result.
Task<Result<std::chrono::microseconds>> Host::ping(const PeerId& peer) {
    using R = Result<std::chrono::microseconds>;
    std::vector<std::string> offer(1, std::string(PING_PROTOCOL));
    auto s = co_await new_stream(peer, offer);
    if (!s) co_return R::fail(s.error());
    std::uint8_t out[32], in[32];
    randombytes_buf(out, sizeof out);
    auto start = std::chrono::steady_clock::now();
    if (auto st = co_await (*s)->write(out); !st) co_return R::fail(st.error());
    if (auto st = co_await read_exact(**s, in); !st) co_return R::fail(st.error());
    (*s)->close_read();
    // Taken before the close, so that waiting for close_write() does not add to the time.
    auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    (void)co_await (*s)->close_write();
    if (std::memcmp(in, out, 32) != 0) co_return R::fail("ping: answer does not match");
    co_return rtt;
}

// Upgrades a byte stream that runs through a relay and registers it as limited, which restricts
// the protocols it may carry. It takes a place in the resource account like any connection, and
// `raw` is reset if that or the handshake fails.
Task<Result<PeerId>> Host::add_relayed_connection(std::shared_ptr<ByteStream> raw, Direction dir,
                                                  std::optional<PeerId> expected, Multiaddr remote) {
    using R = Result<PeerId>;
    // Circuits share one source: where they really come from is not known here.
    Grant why;
    auto scope = resources_.open_connection(dir, source_scope(remote), &why);
    if (!scope) {
        raw->reset();
        co_return R::fail("relayed connection: " + why.message());
    }
    auto c = co_await upgrade(raw, dir, expected, dir == Direction::Outbound, config_.handshake_timeout,
                              std::move(scope));
    if (!c) {
        raw->reset();
        co_return R::fail("relayed connection: " + c.error());
    }
    (*c)->limited = true;
    (*c)->remote_addr = std::move(remote);
    // Checked after the handshake because a direct connection may have come up meanwhile, and
    // because for an inbound circuit the peer is not known earlier. The caller gets the peer id as
    // a success, since the peer is reachable.
    auto existing = connection((*c)->peer);
    if (existing && !existing->limited) {
        // Already reachable directly: the relayed one is not needed.
        (*c)->session->start(nullptr, nullptr);
        (*c)->session->close("a direct connection exists");
        co_return (*c)->peer;
    }
    PeerId peer = (*c)->peer;
    register_connection(*c);
    co_return peer;
}

// Tries the addresses in order until one connects, skipping relay addresses. It calls dial_addr()
// itself, so neither back-off nor an existing connection stops it; that is needed to replace a
// relayed connection, which register_connection() then does. With no usable address the initial
// text in `last` is the error.
Task<Result<PeerId>> Host::dial_direct(std::vector<Multiaddr> addrs, PeerId peer, bool initiator,
                                       std::chrono::milliseconds timeout) {
    using R = Result<PeerId>;
    std::string last = "no address to dial";
    for (const auto& a : addrs) {
        if (a.is_circuit()) continue;
        auto c = co_await dial_addr(a.with_peer_id(peer), peer, initiator, timeout);
        if (!c) {
            last = c.error();
            continue;
        }
        register_connection(*c);
        co_return peer;
    }
    co_return R::fail(last);
}

// Tests whether a peer can be reached at an address. The connection is closed after the handshake
// and not registered, so no Connected event is sent and an existing connection to the peer stays
// as it is.
Task<Result<Multiaddr>> Host::dial_back(Multiaddr addr, PeerId peer, std::chrono::milliseconds timeout) {
    using R = Result<Multiaddr>;
    auto c = co_await dial_addr(addr.with_peer_id(peer), peer, true, timeout);
    if (!c) co_return R::fail(c.error());
    (*c)->session->start(nullptr, nullptr);
    (*c)->session->close("dial-back done");
    co_return (*c)->remote_addr;
}

// Counts the dial-backs being awaited from a peer, which register_connection() consults before
// replacing a connection. A count and not a flag, because asks can overlap: with two under way,
// the end of the first lowers 2 to 1 and the protection holds until the second has ended too.
// Calls with true and false must be paired.
void Host::expect_dial_back(const PeerId& peer, bool expected) {
    if (expected) {
        ++dial_backs_[peer];
        return;
    }
    // The dial-back can still be on its way when the ask ends: the peer's
    // answer may arrive before our side of the dial-back's handshake is done,
    // and an ask that gave up leaves the peer dialling. Until a handshake's
    // time has passed it must still not replace the established connection
    // (the peer closes it at once, which would leave no connection at all).
    auto grace = std::make_shared<asio::steady_timer>(io_, config_.handshake_timeout);
    grace->async_wait([this, grace, peer](std::error_code) {
        if (auto it = dial_backs_.find(peer); it != dial_backs_.end() && --it->second <= 0) dial_backs_.erase(it);
    });
}

void Host::disconnect(const PeerId& peer, const std::string& reason) {
    auto c = connection(peer);
    if (c) c->session->close(reason);
}

namespace {
// Reads back what pack_addresses() wrote: a two-byte length, high byte first, then the address
// bytes. Lengths 0x01 0x2c mean 1 * 256 + 44 = 300 bytes. A length reaching past the end stops the
// loop, and an address that does not parse is skipped.
std::vector<Multiaddr> unpack_addresses(std::string_view packed) {
    std::vector<Multiaddr> out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(packed.data());
    std::size_t at = 0;
    while (at + 2 <= packed.size()) {
        const std::size_t n = static_cast<std::size_t>(p[at]) << 8 | p[at + 1];
        at += 2;
        if (at + n > packed.size()) break;
        if (auto a = Multiaddr::from_bytes(ByteView(p + at, n))) out.push_back(std::move(*a));
        at += n;
    }
    return out;
}

std::string pack_addresses(const std::vector<Multiaddr>& addrs) {
    std::string out;
    for (const auto& a : addrs) {
        const Bytes b = a.to_bytes();
        // Two bytes cannot express a longer length, and a cut-off one would shift all entries
        // after it.
        if (b.size() > 0xffff) continue;
        out.push_back(static_cast<char>(b.size() >> 8));
        out.push_back(static_cast<char>(b.size() & 0xff));
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return out;
}
}  // namespace

// Merges addresses into a peer's address-book entry and marks the peer as seen now, even if
// nothing is new. Peer ids are stripped, so one address with and without an id is not stored
// twice; addresses without a TCP target are left out.
void Host::add_addresses(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
    auto now = std::chrono::steady_clock::now();
    auto it = peer_addrs_.find(book_key(peer));
    const bool fresh = it == peer_addrs_.end();
    if (fresh)
        it = peer_addrs_.emplace(std::pmr::string(book_key(peer), &book_pool_), BookEntry{std::pmr::string(&book_pool_), now})
                 .first;
    std::vector<Multiaddr> list = unpack_addresses(it->second.packed);
    it->second.seen = now;
    for (const auto& a : addrs) {
        Multiaddr plain = a.without_peer_id();
        if (!plain.tcp_target()) continue;
        if (std::find(list.begin(), list.end(), plain) == list.end()) list.push_back(plain);
    }
    // Keeps the 16 most recently added: with 14 known and 4 new ones the list has 18, and the
    // first 2 go. An address that is already listed keeps its position.
    if (list.size() > 16) list.erase(list.begin(), list.end() - 16);
    // A peer without any usable address must not take up an entry, including the one just created
    // above.
    if (list.empty()) {
        peer_addrs_.erase(it);
        return;
    }
    const std::string packed = pack_addresses(list);
    it->second.packed.assign(packed);
    it->second.packed.shrink_to_fit();
    // Only a new entry can make the book grow. Connected peers are added to the limit because
    // pruning does not remove them; without that, a node with many connections would prune on each
    // new peer.
    if (fresh && peer_addrs_.size() > config_.resources.address_book_peers + connections_.size())
        prune_address_book(now);
}

void Host::prune_address_book(std::chrono::steady_clock::time_point now) {
    // Connected peers stay; others go when not seen within the lifetime, and
    // the least recently seen go first past the size limit (down to 7/8 of
    // it, so that pruning is not repeated on every new peer).
    std::vector<std::string_view> connected;
    for (const auto& [peer, c] : connections_) connected.push_back(book_key(peer));
    std::sort(connected.begin(), connected.end());
    std::vector<decltype(peer_addrs_)::iterator> gone;
    for (auto it = peer_addrs_.begin(); it != peer_addrs_.end(); ++it)
        if (!std::binary_search(connected.begin(), connected.end(), std::string_view(it->first))) gone.push_back(it);
    std::sort(gone.begin(), gone.end(), [](const auto& a, const auto& b) { return a->second.seen < b->second.seen; });
    const std::size_t cap = config_.resources.address_book_peers;
    // With a limit of 1000 and 1200 peers not connected, 1000 - 125 = 875 are kept and the 325
    // seen longest ago are dropped. At 1000 or fewer, none go for size, only for age.
    const std::size_t keep = gone.size() > cap ? cap - cap / 8 : gone.size();
    std::size_t drop = gone.size() - keep;
    for (std::size_t i = 0; i < gone.size(); ++i) {
        if (i < drop || now - gone[i]->second.seen > config_.resources.address_book_ttl) peer_addrs_.erase(gone[i]);
    }
}

std::vector<Multiaddr> Host::addresses_of(const PeerId& peer) const {
    auto it = peer_addrs_.find(book_key(peer));
    return it == peer_addrs_.end() ? std::vector<Multiaddr>{} : unpack_addresses(it->second.packed);
}

// Returns null for a session that has closed, even while its entry is still in the table, so
// callers do not open streams on a dead connection.
std::shared_ptr<Connection> Host::connection(const PeerId& peer) const {
    auto it = connections_.find(peer);
    if (it == connections_.end() || it->second->session->closed()) return nullptr;
    return it->second;
}

std::vector<PeerId> Host::connected_peers() const {
    std::vector<PeerId> out;
    for (const auto& [p, c] : connections_)
        if (!c->session->closed()) out.push_back(p);
    return out;
}

// The variant for other threads: it reads the published copy under its mutex, while
// connected_peers() reads connections_ directly. A peer whose session has just closed can still be
// listed until on_session_closed() has run.
std::vector<PeerId> Host::connected_peers_snapshot() const {
    std::lock_guard lock(published_mutex_);
    return std::vector<PeerId>(published_peers_.begin(), published_peers_.end());
}

std::size_t Host::inbound_count() const {
    std::size_t n = 0;
    for (const auto& [p, c] : connections_)
        if (c->direction == Direction::Inbound) ++n;
    return n;
}

int Host::activity(const Connection& c, std::chrono::steady_clock::time_point now) const {
    // 0, idle: no stream at all, or none the peer opened (ours, such as the
    // gossip stream the node opens to every peer, do not count) and nothing
    // arrived for a grace period. 1: none the peer opened, but something
    // arrived lately. 2: the peer has streams of its own open.
    const auto& s = *c.session;
    if (s.remote_stream_count() > 0) return 2;
    if (s.stream_count() == 0 || now - s.last_active() >= config_.resources.grace) return 0;
    return 1;
}

bool Host::make_room_inbound(const std::string& source) {
    // The node's inbound table is full. A newcomer from an address that holds
    // no connection always gets in: whatever the others hold and for however
    // long, one of them gives way. One from an address that holds some gets
    // in only at the cost of an idle connection past its grace period, or of
    // an idle one from an address holding more than the newcomer's would.
    // Who goes: the least active first (idle, then without streams of the
    // peer's own), then past the grace period before inside it, the address
    // holding the most first, the longest quiet first.
    auto now = std::chrono::steady_clock::now();
    std::map<std::string, std::size_t> per_source;
    for (const auto& [p, c] : connections_)
        if (c->direction == Direction::Inbound && c->scope && !c->session->closed()) ++per_source[c->scope->source()];
    // Zero means that the newcomer's address holds nothing yet, in which case the filter in the
    // loop below excludes no candidate.
    const std::size_t held = per_source[source];
    struct Candidate {
        std::shared_ptr<Connection> conn;
        int activity;
        bool in_grace;
        std::size_t source_holds;
    };
    std::optional<Candidate> victim;
    // True when `a` should go before `b`; the first difference decides, so a connection with open
    // peer streams is chosen only when no less active one is left.
    auto before = [](const Candidate& a, const Candidate& b) {
        if (a.activity != b.activity) return a.activity < b.activity;
        if (a.in_grace != b.in_grace) return !a.in_grace;
        if (a.source_holds != b.source_holds) return a.source_holds > b.source_holds;
        return a.conn->session->last_active() < b.conn->session->last_active();
    };
    for (const auto& [p, c] : connections_) {
        if (c->direction != Direction::Inbound || !c->scope || c->session->closed()) continue;
        Candidate k{c, activity(*c, now), now - c->opened_at < config_.resources.grace, per_source[c->scope->source()]};
        // held + 1 is what the newcomer's address would hold. If it holds 2 now, an idle
        // connection still in its grace period can be taken only from an address holding 4 or
        // more; from one holding 3, the newcomer would merely end up level with it. An idle
        // connection past its grace period qualifies regardless.
        if (held > 0 && (k.activity > 0 || (k.in_grace && k.source_holds <= held + 1))) continue;
        if (!victim || before(k, *victim)) victim = k;
    }
    if (!victim) return false;
    const auto& gone = victim->conn;
    log_inbound("[P2P] closing " + std::string(victim->activity > 0 ? "the least active" : "an idle") +
                " connection of " + gone->peer.to_string() + " from " + gone->remote_addr.to_string() +
                " to make room");
    // Closed after the loop and not inside it, since closing can lead to an erase from
    // connections_. The victim's shared pointer keeps the connection valid until then.
    gone->session->close("connection manager: connection closed to make room");
    return true;
}

// Arms the timer for one round, and the callback arms it again after the work, so rounds do not
// overlap. The destructor cancels the timer and joins the thread, so `this` outlives the callback.
void Host::schedule_upkeep() {
    if (stopping_) return;
    if (!upkeep_timer_) upkeep_timer_ = std::make_shared<asio::steady_timer>(io_);
    upkeep_timer_->expires_after(config_.resources.trim_interval);
    upkeep_timer_->async_wait([this](std::error_code ec) {
        if (ec || stopping_) return;
        upkeep();
        schedule_upkeep();
    });
}

// Periodic housekeeping on the io thread: trims idle inbound connections, then prunes the address
// book and the back-off records.
void Host::upkeep() {
    auto now = std::chrono::steady_clock::now();
    const auto& lim = config_.resources;
    // Connection manager: above the high watermark, idle inbound connections
    // past their grace period go (the addresses holding the most first) down
    // to the low watermark.
    std::size_t inbound = resources_.system_usage().conns_in;
    // The gap between the two watermarks avoids trimming in each round. With a high mark of 100, a
    // low mark of 80 and 120 inbound connections, 40 are closed if that many are idle; with 30
    // idle ones it stops at 90, as active connections are not touched here.
    if (inbound > lim.inbound_high_water) {
        std::map<std::string, std::size_t> per_source;
        // Candidates are collected first and closed afterwards, because a close can change
        // connections_ during the loop.
        std::vector<std::shared_ptr<Connection>> idle;
        for (const auto& [p, c] : connections_) {
            if (c->direction != Direction::Inbound || !c->scope || c->session->closed()) continue;
            ++per_source[c->scope->source()];
            if (now - c->opened_at >= lim.grace && activity(*c, now) == 0) idle.push_back(c);
        }
        std::sort(idle.begin(), idle.end(), [&](const auto& a, const auto& b) {
            auto na = per_source[a->scope->source()], nb = per_source[b->scope->source()];
            if (na != nb) return na > nb;
            return a->session->last_active() < b->session->last_active();
        });
        for (const auto& c : idle) {
            if (inbound <= lim.inbound_low_water) break;
            c->session->close("connection manager: idle connection trimmed");
            --inbound;
        }
    }
    prune_address_book(now);
    // Back-off records of addresses not dialled for a long time are forgotten.
    for (auto it = backoff_.begin(); it != backoff_.end();)
        it = now - it->second.until > config_.backoff_max ? backoff_.erase(it) : std::next(it);
    // Applies when many different keys failed recently. The records whose waiting time ends first
    // are dropped, as they hold back dials the least.
    while (backoff_.size() > lim.address_book_peers) {
        auto oldest = std::min_element(backoff_.begin(), backoff_.end(),
                                       [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
        backoff_.erase(oldest);
    }
}

// Runs `fn` on the io thread and returns when it is done. On that thread it is called directly,
// because waiting for a posted task there would block the thread that has to run it. Elsewhere the
// io loop must still be running, or the wait does not end.
void Host::invoke(const std::function<void()>& fn) {
    if (on_host_thread()) {
        fn();
        return;
    }
    std::promise<void> done;
    post([&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace zevo::p2p
