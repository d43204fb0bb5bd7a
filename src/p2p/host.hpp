#pragma once
// A libp2p host: TCP transport upgraded with multistream-select, Noise and
// Yamux; a connection manager (one connection per peer, inbound limits, dial
// back-off); identify and ping; protocol handlers for streams; events.
//
// Each Host runs its own io_context on one thread: all state lives on that
// thread. Coroutine methods must run there (use run()/post() from outside).
#include "base/version.hpp"
#include "p2p/identity.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/resource_manager.hpp"
#include "p2p/yamux.hpp"

#include <functional>
#include <future>
#include <map>
#include <memory_resource>
#include <mutex>
#include <set>
#include <thread>

namespace zevo::p2p {

inline constexpr std::string_view IDENTIFY_PROTOCOL = "/ipfs/id/1.0.0";
inline constexpr std::string_view IDENTIFY_PUSH_PROTOCOL = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view PING_PROTOCOL = "/ipfs/ping/1.0.0";
inline constexpr std::size_t MAX_IDENTIFY_MESSAGE = 64 * 1024;

struct IdentifyInfo {
    PeerId peer;
    std::string protocol_version;
    std::string agent_version;
    std::vector<std::string> protocols;
    std::vector<Multiaddr> listen_addrs;
    std::optional<Multiaddr> observed_addr;
};
// Decodes an Identify message and checks its key against `expected`.
Result<IdentifyInfo> decode_identify(ByteView bytes, const PeerId& expected);

struct HostEvent {
    enum class Kind { Connected, Disconnected, Identified, ListenAddress, ConnectionFailed, ListenAddressExpired };
    HostEvent(Kind k, PeerId p, Multiaddr a, Direction d = Direction::Outbound, std::string r = {},
              IdentifyInfo i = {})
        : kind(k), peer(std::move(p)), addr(std::move(a)), direction(d), reason(std::move(r)), info(std::move(i)) {}
    Kind kind;
    PeerId peer;           // empty for failures before the peer was known
    Multiaddr addr;        // remote address (or the new listen address)
    Direction direction = Direction::Outbound;
    std::string reason;    // Disconnected, ConnectionFailed
    IdentifyInfo info;     // Identified
    bool limited = false;  // Connected: a relayed connection (only identify, ping and hole punching run on it)
};

struct HostConfig {
    std::optional<Keypair> key;  // a new one when empty
    std::string protocol_version = "/zevo/3.0.0";
    std::string agent_version = "zevo/" + std::string(base::kBuildVersion);
    // Every limit on what peers may make the node hold (connections,
    // handshakes, streams, memory, the address book): see resource_manager.hpp.
    ResourceLimits resources;
    int listen_backlog = 1024;
    std::chrono::milliseconds dial_timeout{10000};
    std::chrono::milliseconds handshake_timeout{10000};
    std::chrono::milliseconds negotiation_timeout{10000};
    std::chrono::milliseconds backoff_initial{1000};
    std::chrono::milliseconds backoff_max{300000};
    yamux::Config yamux;
};

class Connection {
public:
    std::uint64_t id = 0;
    PeerId peer;
    Multiaddr remote_addr;
    Multiaddr local_addr;
    Direction direction = Direction::Outbound;
    std::shared_ptr<yamux::Session> session;
    std::optional<IdentifyInfo> identify;
    // Its share of the resource account (source address, peer, streams, memory).
    std::shared_ptr<ConnectionScope> scope;
    // Relayed through another peer: only the protocols allowed on limited
    // connections run on it, and a direct connection replaces it.
    bool limited = false;
    std::chrono::steady_clock::time_point opened_at = std::chrono::steady_clock::now();
};

// Opens the raw stream to the target of a /p2p-circuit address (the relay client).
using CircuitDialer = std::function<Task<Result<std::shared_ptr<ByteStream>>>(const Multiaddr&)>;

using StreamHandler = std::function<void(std::shared_ptr<yamux::Stream>, const PeerId&)>;

class Host {
public:
    explicit Host(HostConfig config = {});
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const PeerId& peer_id() const { return peer_id_; }
    const Keypair& keypair() const { return key_; }
    const HostConfig& config() const { return config_; }
    // The one account of what peers make this node hold (any thread).
    ResourceManager& resources() { return resources_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    bool on_host_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Runs a coroutine on the host thread and waits for its value (not from the host thread).
    template <class T>
    T run(std::function<Task<T>()> fn) {
        return spawn_future(io_.get_executor(), fn()).get();
    }
    void post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }
    // Runs fn on the host thread and waits for it (at once when called there).
    void invoke(const std::function<void()>& fn);

    // Starts listening (blocking; any thread but the host's). Port 0 picks a free port.
    Result<Multiaddr> listen(const Multiaddr& addr);
    // Addresses to reach this host: a wildcard bind is expanded to the interface addresses.
    std::vector<Multiaddr> listen_addresses() const;

    // Registers a protocol handler (any thread); connected peers hear of it by identify push.
    // `on_limited`: the protocol also runs on relayed connections (both directions).
    void handle(const std::string& protocol, StreamHandler handler, bool on_limited = false);
    // Addresses announced beside the listening sockets (relay circuits, names
    // that reach this host); adding one reports a ListenAddress event,
    // removing one a ListenAddressExpired event. Any thread.
    void add_external_address(const Multiaddr& addr);
    void remove_external_address(const Multiaddr& addr);
    // Makes /p2p-circuit addresses dialable (any thread, before use).
    void set_circuit_dialer(CircuitDialer dialer);
    std::vector<std::string> protocols() const;
    // Adds an event listener (any thread but the host's); listeners run on the host thread in the order added.
    // None is called once the host's destructor has begun (nor a stream handler for a new stream).
    void on_event(std::function<void(const HostEvent&)> fn);

    // ---- host thread ----
    // Connects to the address's peer (at once when connected already). While
    // a dial to a peer is under way, another dial to that peer waits for it
    // and gets its result: two connections dialled at once could each be
    // kept by one side and closed by the other, leaving none.
    Task<Result<PeerId>> dial(Multiaddr addr);
    Task<Result<std::shared_ptr<yamux::Stream>>> new_stream(const PeerId& peer, std::vector<std::string> protocols);
    // A stream for one protocol whose proposal goes out with `first` (the
    // protocol's first bytes) without waiting for the answer: read it with
    // multistream::confirm before the protocol's data.
    Task<Result<std::shared_ptr<yamux::Stream>>> new_stream_lazy(const PeerId& peer, std::string protocol,
                                                                 ByteView first);
    Task<Result<std::chrono::microseconds>> ping(const PeerId& peer);
    // Upgrades a relayed stream (Noise and Yamux over it) and registers it as a limited connection.
    Task<Result<PeerId>> add_relayed_connection(std::shared_ptr<ByteStream> raw, Direction dir,
                                                std::optional<PeerId> expected, Multiaddr remote);
    // Opens a new direct connection to `peer` through the first of `addrs`
    // that answers, even when a (relayed) connection exists; `initiator`
    // false takes the responder role in the upgrade (simultaneous open).
    // The connection replaces a relayed one in the table.
    Task<Result<PeerId>> dial_direct(std::vector<Multiaddr> addrs, PeerId peer, bool initiator,
                                     std::chrono::milliseconds timeout);
    // A one-off connection to prove `addr` reachable: upgraded, then closed
    // without being registered. Answers the address reached.
    Task<Result<Multiaddr>> dial_back(Multiaddr addr, PeerId peer, std::chrono::milliseconds timeout);
    // While set (and for a handshake's time after it is cleared), an inbound
    // connection from `peer` beside an established one is a dial-back: the
    // established one is kept. Host thread only.
    void expect_dial_back(const PeerId& peer, bool expected);
    void disconnect(const PeerId& peer, const std::string& reason = "closed by us");
    void add_addresses(const PeerId& peer, const std::vector<Multiaddr>& addrs);
    std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
    std::shared_ptr<Connection> connection(const PeerId& peer) const;
    std::vector<PeerId> connected_peers() const;
    // The same from any thread, never waiting for the host thread (a
    // connection closing may still be listed).
    std::vector<PeerId> connected_peers_snapshot() const;
    std::size_t inbound_count() const;
    // Peers the address book holds (connected ones included).
    std::size_t address_book_size() const { return peer_addrs_.size(); }

private:
    Task<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
    // A new, unnegotiated stream to `peer` (dialled when not connected);
    // `protocols` loses those not allowed on a relayed connection.
    Task<Result<std::shared_ptr<yamux::Stream>>> open_stream_to(const PeerId& peer, std::vector<std::string>& protocols);
    // A new stream negotiated by `negotiate` (which answers the protocol agreed) within the negotiation time-out.
    using Negotiation = std::function<Task<Result<std::string>>(ByteStream&, const std::vector<std::string>&)>;
    Task<Result<std::shared_ptr<yamux::Stream>>> negotiated_stream(const PeerId& peer, std::vector<std::string> protocols,
                                                                   Negotiation negotiate);
    Task<void> upgrade_inbound(asio::ip::tcp::socket socket, std::shared_ptr<ConnectionScope> scope);
    // `scope`: the connection's share of the account, established once the peer is known.
    Task<Result<std::shared_ptr<Connection>>> upgrade(std::shared_ptr<ByteStream> raw, Direction dir,
                                                       std::optional<PeerId> expected, bool initiator,
                                                       std::chrono::milliseconds timeout,
                                                       std::shared_ptr<ConnectionScope> scope);
    // An inbound handshake from `source` may begin (the oldest pending one
    // gives way when the node's table is full); nullptr and why when not.
    std::shared_ptr<ConnectionScope> admit_inbound(const std::string& source, Grant& why);
    // Closes one inbound connection so that one from `source` fits; false when none may go.
    bool make_room_inbound(const std::string& source);
    // How the connection manager ranks `c`: 0 idle, 1 lately active, 2 with
    // streams the peer opened.
    int activity(const Connection& c, std::chrono::steady_clock::time_point now) const;
    // Closes idle inbound connections above the high watermark; forgets old
    // address-book and back-off entries. Runs every trim interval.
    void upkeep();
    void schedule_upkeep();
    void prune_address_book(std::chrono::steady_clock::time_point now);
    // Logs an inbound refusal or failure, or a connection closed at a limit;
    // under a flood only a few lines a window and then a count.
    void log_inbound(const std::string& line);
    bool allowed_on_limited(const std::string& protocol) const;
    Task<Result<std::shared_ptr<Connection>>> dial_addr(const Multiaddr& addr, std::optional<PeerId> expected,
                                                         bool initiator = true,
                                                         std::optional<std::chrono::milliseconds> timeout = {});
    void register_connection(std::shared_ptr<Connection> c);
    void on_session_closed(const std::shared_ptr<Connection>& c, const std::string& reason);
    void serve_stream(std::shared_ptr<Connection> c, std::shared_ptr<yamux::Stream> s);
    Task<void> run_identify(std::shared_ptr<Connection> c);
    Task<void> push_identify(std::shared_ptr<Connection> c);
    Bytes identify_message(const Connection& c) const;
    void emit(const HostEvent& e);
    bool in_backoff(const std::string& key, std::string& why);
    void note_dial_failure(const std::string& key);
    Task<Result<PeerId>> dial_now(Multiaddr addr, std::optional<PeerId> expected, std::string key);

    HostConfig config_;
    ResourceManager resources_{config_.resources};
    Keypair key_;
    PeerId peer_id_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;

    mutable std::mutex handlers_mutex_;
    std::map<std::string, StreamHandler> handlers_;
    std::set<std::string> limited_protocols_;
    CircuitDialer circuit_dialer_;
    std::vector<std::function<void(const HostEvent&)>> event_fns_;
    mutable std::mutex listen_mutex_;
    std::vector<Multiaddr> listen_addrs_;
    std::vector<Multiaddr> external_addrs_;
    std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;

    std::map<PeerId, std::shared_ptr<Connection>> connections_;
    // The peers of connections_, for readers on other threads.
    mutable std::mutex published_mutex_;
    std::set<PeerId> published_peers_;
    // Address book: addresses by peer id (its bytes) and when the peer was
    // last seen (connected, or an address learned); bounded, see
    // ResourceLimits. A peer's addresses are kept as one block of their
    // binary forms (each behind its 2-byte length), and the book's entries
    // come from a pool of its own: a churn of short connections leaves the
    // survivors packed in a few blocks, not scattered one by one over pages
    // that everything else the churn allocated has since left.
    struct BookEntry {
        std::pmr::string packed;
        std::chrono::steady_clock::time_point seen;
    };
    std::pmr::unsynchronized_pool_resource book_pool_;
    std::pmr::map<std::pmr::string, BookEntry, std::less<>> peer_addrs_{&book_pool_};
    static std::string_view book_key(const PeerId& peer) {
        return {reinterpret_cast<const char*>(peer.bytes().data()), peer.bytes().size()};
    }
    struct Backoff {
        std::chrono::steady_clock::time_point until;
        std::chrono::milliseconds delay;
    };
    std::map<std::string, Backoff> backoff_;
    // Dials under way, by peer (or address when the peer is unknown): their
    // result once known, and a timer cancelled then, which waiters wait on.
    struct PendingDial {
        explicit PendingDial(asio::any_io_executor ex) : ended(ex, asio::steady_timer::time_point::max()) {}
        asio::steady_timer ended;
        std::optional<Result<PeerId>> result;
    };
    std::map<std::string, std::shared_ptr<PendingDial>> pending_dials_;
    std::map<PeerId, int> dial_backs_;
    // Inbound handshakes under way, oldest first.
    struct PendingInbound {
        std::shared_ptr<ConnectionScope> scope;
        std::shared_ptr<ByteStream> raw;
    };
    std::map<std::uint64_t, PendingInbound> pending_in_;
    std::uint64_t next_pending_ = 1;
    std::shared_ptr<asio::steady_timer> upkeep_timer_;
    std::chrono::steady_clock::time_point log_window_start_{};
    std::size_t log_window_lines_ = 0, log_window_dropped_ = 0;
    std::uint64_t next_conn_id_ = 1;
    bool stopping_ = false;
};

}  // namespace zevo::p2p
