#pragma once
// One account of everything peers make the node hold. Every connection,
// stream and buffer a peer causes is reserved here before it exists, along
// the chain of scopes it belongs to:
//
//   stream -> protocol -> connection -> peer -> source address -> system
//
// Each scope has limits on memory, streams (in/out), connections (in/out)
// and inbound handshakes under way. A reservation that would take any scope
// of its chain past its limit is refused as a whole (nothing is held), and
// the refusal names the scope, so that the caller resets a stream or closes
// a connection rather than growing. Handles release what they hold when
// destroyed, and a source, peer or protocol entry is forgotten once nothing
// is held under it, so the account itself stays as small as what is live.
//
// Thread-safe: handles may be used and destroyed on any thread.
#include "base/result.hpp"
#include "p2p/identity.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zevo::p2p {

enum class Direction { Inbound, Outbound };

enum class ScopeKind { System, Source, Peer, Connection, Protocol, Stream };
inline constexpr std::array<ScopeKind, 6> ALL_SCOPE_KINDS = {ScopeKind::System,     ScopeKind::Source,
                                                             ScopeKind::Peer,       ScopeKind::Connection,
                                                             ScopeKind::Protocol,   ScopeKind::Stream};
std::string_view scope_name(ScopeKind kind);

enum class Resource { Memory, StreamsIn, StreamsOut, ConnsIn, ConnsOut, PendingIn };
inline constexpr std::array<Resource, 6> ALL_RESOURCES = {Resource::Memory,   Resource::StreamsIn,
                                                          Resource::StreamsOut, Resource::ConnsIn,
                                                          Resource::ConnsOut, Resource::PendingIn};
std::string_view resource_name(Resource r);
// Whether a scope of this kind counts this resource (a stream has no
// connections, a protocol no handshakes).
bool scope_counts(ScopeKind kind, Resource r);

// Limits of one scope, and (as ScopeUsage) what one scope holds.
struct ScopeLimits {
    std::size_t memory = 0;       // bytes
    std::size_t streams_in = 0;   // streams the remote opened
    std::size_t streams_out = 0;  // streams we opened
    std::size_t conns_in = 0;     // established inbound connections
    std::size_t conns_out = 0;    // established outbound connections
    std::size_t pending_in = 0;   // inbound handshakes under way (accept to a finished upgrade)

    std::size_t get(Resource r) const;
    std::size_t& at(Resource r);
    bool operator==(const ScopeLimits&) const = default;
};
using ScopeUsage = ScopeLimits;

inline constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

// Every limit of the P2P layer in one record. The defaults are figures an
// honest peer never reaches: a stream holds at most its receive window (256
// KiB, growing to 1 MiB while its connection's windows sum to less than half
// the connection's memory), a loopback test cluster a few dozen connections
// from one address.
struct ResourceLimits {
    //                   memory     in    out  c_in  c_out  pending
    ScopeLimits system{128 * MiB, 4096, 4096, 256, 512, 64};
    ScopeLimits source{96 * MiB, 1024, 1024, 64, 128, 32};
    ScopeLimits peer{64 * MiB, 512, 512, 4, 4, 0};
    ScopeLimits connection{64 * MiB, 256, 256, 0, 0, 0};
    ScopeLimits protocol{64 * MiB, 2048, 2048, 0, 0, 0};
    ScopeLimits stream{2 * MiB, 0, 0, 0, 0, 0};

    // Memory charged for every received frame still buffered, beside its
    // bytes: what tiny frames cost to take in, so that one-byte frames
    // exhaust a stream's allowance long before its window.
    std::size_t frame_overhead = 64;

    // Connection manager (inbound connections only; the node's own dials are
    // never trimmed for inbound pressure). Idle: no open stream, or none the
    // peer opened and nothing received for the grace period. Above the high
    // watermark idle connections older than the grace period are closed,
    // from the addresses holding the most, longest quiet first, down to the
    // low watermark. At the hard limit (system conns_in) one is closed to let
    // a new one in: for an address that holds none, whichever is least active
    // (even inside its grace period), so that a new address always gets in;
    // for one that holds some, only an idle one past its grace period or from
    // an address holding more.
    std::size_t inbound_low_water = 192;
    std::size_t inbound_high_water = 224;
    std::chrono::milliseconds grace{10'000};
    std::chrono::milliseconds trim_interval{5'000};
    // From accept to a finished Noise+Yamux upgrade.
    std::chrono::milliseconds inbound_handshake_deadline{5'000};

    // Address book: peers not connected are remembered up to this many
    // (least recently seen forgotten first) and for at most this long.
    std::size_t address_book_peers = 1024;
    std::chrono::milliseconds address_book_ttl{std::chrono::minutes(30)};

    const ScopeLimits& of(ScopeKind kind) const;
    ScopeLimits& of(ScopeKind kind);
};

// The outcome of a reservation: granted, or the scope and resource that refused.
struct Grant {
    bool ok = true;
    ScopeKind scope = ScopeKind::System;
    Resource resource = Resource::Memory;
    std::size_t limit = 0;
    explicit operator bool() const { return ok; }
    // "resource limit: peer memory (33554432)"
    std::string message() const;
    Status status() const { return ok ? Status::success() : Status::fail(message()); }
};

class ResourceManager;
class StreamScope;
namespace detail {
struct Account;
struct Entry;
}  // namespace detail

// A scope memory can be reserved under (a connection or a stream).
class Scope {
public:
    virtual ~Scope() = default;
    // Reserves n bytes here and in every scope above; all or nothing.
    virtual Grant reserve_memory(std::size_t n) = 0;
    virtual void release_memory(std::size_t n) = 0;
    virtual ScopeUsage usage() const = 0;
};

// Memory held under a scope, given back when destroyed. Move-only.
class MemoryReservation {
public:
    MemoryReservation() = default;
    explicit MemoryReservation(std::shared_ptr<Scope> scope) : scope_(std::move(scope)) {}
    MemoryReservation(MemoryReservation&& o) noexcept { *this = std::move(o); }
    MemoryReservation& operator=(MemoryReservation&& o) noexcept;
    MemoryReservation(const MemoryReservation&) = delete;
    MemoryReservation& operator=(const MemoryReservation&) = delete;
    ~MemoryReservation() { release(); }

    // Holds n more bytes; refused (nothing changes) past any scope's limit.
    Grant grow(std::size_t n);
    void shrink(std::size_t n);
    // Holds exactly n bytes (grows or shrinks).
    Grant resize(std::size_t n);
    void release();
    std::size_t size() const { return size_; }
    bool attached() const { return scope_ != nullptr; }

private:
    std::shared_ptr<Scope> scope_;
    std::size_t size_ = 0;
};

// One connection, from the start of its handshake to its end. Inbound ones
// count as a pending handshake of their source until established().
class ConnectionScope : public Scope, public std::enable_shared_from_this<ConnectionScope> {
public:
    ~ConnectionScope() override;
    Direction direction() const { return direction_; }
    const std::string& source() const { return source_; }
    const std::optional<PeerId>& peer() const { return peer_; }
    bool is_established() const { return established_; }

    // The handshake is done and named the peer: the pending handshake
    // becomes a connection of the peer, its source and the node.
    Grant established(const PeerId& peer);
    // The connection has ended: its connection (or pending handshake) is
    // given back at once; streams and memory go back as their holders let go.
    void closed();
    // A stream on this connection; nullptr (and why) past a stream limit.
    std::shared_ptr<StreamScope> open_stream(Direction dir, Grant* why = nullptr);
    // Memory held for the connection itself (not one stream).
    Result<MemoryReservation> reserve(std::size_t n);

    Grant reserve_memory(std::size_t n) override;
    void release_memory(std::size_t n) override;
    ScopeUsage usage() const override;

private:
    friend class ResourceManager;
    friend class StreamScope;
    ConnectionScope(std::shared_ptr<detail::Account> account, Direction dir, std::string source,
                    detail::Entry* source_entry);
    // Chain of entries above this scope (peer, source, system), nearest first.
    std::vector<detail::Entry*> chain() const;
    void give_back_connection();  // with the account's lock held

    std::shared_ptr<detail::Account> account_;
    Direction direction_;
    std::string source_;
    std::optional<PeerId> peer_;
    detail::Entry* source_entry_ = nullptr;
    detail::Entry* peer_entry_ = nullptr;
    ScopeUsage used_;
    bool established_ = false;
    bool closed_ = false;
};

// One stream of a connection; its protocol once negotiated.
class StreamScope : public Scope, public std::enable_shared_from_this<StreamScope> {
public:
    ~StreamScope() override;
    Direction direction() const { return direction_; }
    const std::string& protocol() const { return protocol_; }
    const std::shared_ptr<ConnectionScope>& connection() const { return conn_; }

    // Counts the stream (and what it holds) under its protocol's scope too.
    Grant set_protocol(const std::string& protocol);
    Result<MemoryReservation> reserve(std::size_t n);

    Grant reserve_memory(std::size_t n) override;
    void release_memory(std::size_t n) override;
    ScopeUsage usage() const override;

private:
    friend class ConnectionScope;
    StreamScope(std::shared_ptr<ConnectionScope> conn, Direction dir) : conn_(std::move(conn)), direction_(dir) {}
    // Takes (reserve) or gives back n bytes along the stream's whole chain.
    Grant change_memory(std::size_t n, bool reserve);

    std::shared_ptr<ConnectionScope> conn_;
    Direction direction_;
    std::string protocol_;
    detail::Entry* protocol_entry_ = nullptr;
    ScopeUsage used_;
};

class ResourceManager {
public:
    explicit ResourceManager(ResourceLimits limits = {});
    ~ResourceManager();
    ResourceManager(const ResourceManager&) = delete;
    ResourceManager& operator=(const ResourceManager&) = delete;

    const ResourceLimits& limits() const;

    // A connection from (inbound) or to (outbound) `source` (see
    // source_scope()) whose handshake begins. Inbound ones are refused when
    // the source or the node has its pending handshakes full; nullptr then,
    // with the reason in `why`.
    std::shared_ptr<ConnectionScope> open_connection(Direction dir, const std::string& source, Grant* why = nullptr);

    // What is held, by scope. An unknown key holds nothing.
    ScopeUsage system_usage() const;
    ScopeUsage source_usage(const std::string& source) const;
    ScopeUsage peer_usage(const PeerId& peer) const;
    ScopeUsage protocol_usage(const std::string& protocol) const;
    // Entries the account keeps (each holds something).
    std::size_t tracked_sources() const;
    std::size_t tracked_peers() const;
    std::size_t tracked_protocols() const;
    // Connections (either way) whose handshake began since the account was made.
    std::uint64_t connections_opened() const;

private:
    std::shared_ptr<detail::Account> account_;
};

}  // namespace zevo::p2p
