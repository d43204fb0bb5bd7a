/*
 * Charges memory, streams, connections and pending handshakes to several scopes at once and
 * refuses what would pass a limit. Opening a connection yields a ConnectionScope, which in turn
 * opens StreamScopes; what either reserves is charged to it and to the scopes above it, all or
 * none, and destructors hand back what is still held. The counts live in one Account under one
 * mutex, which the scope methods lock and the detail helpers expect to be held already. Source,
 * peer and protocol entries are reference counted and vanish with their last user.
 */
#include "p2p/resource_manager.hpp"

#include <map>
#include <mutex>
#include <unordered_map>

namespace zevo::p2p {

std::string_view scope_name(ScopeKind kind) {
    switch (kind) {
        case ScopeKind::System: return "system";
        case ScopeKind::Source: return "source";
        case ScopeKind::Peer: return "peer";
        case ScopeKind::Connection: return "connection";
        case ScopeKind::Protocol: return "protocol";
        case ScopeKind::Stream: return "stream";
    }
    return "?";
}

std::string_view resource_name(Resource r) {
    switch (r) {
        case Resource::Memory: return "memory";
        case Resource::StreamsIn: return "inbound streams";
        case Resource::StreamsOut: return "outbound streams";
        case Resource::ConnsIn: return "inbound connections";
        case Resource::ConnsOut: return "outbound connections";
        case Resource::PendingIn: return "pending handshakes";
    }
    return "?";
}

// Both take and give_back skip what a scope does not count, so this one table keeps charges and
// returns matched. Pending handshakes stop at source and system, because a connection has no peer
// entry until established(). A stream counts memory alone; its own place is counted by the scopes
// above it.
bool scope_counts(ScopeKind kind, Resource r) {
    switch (kind) {
        case ScopeKind::System:
        case ScopeKind::Source: return true;
        case ScopeKind::Peer: return r != Resource::PendingIn;
        case ScopeKind::Connection:
        case ScopeKind::Protocol: return r == Resource::Memory || r == Resource::StreamsIn || r == Resource::StreamsOut;
        case ScopeKind::Stream: return r == Resource::Memory;
    }
    return false;
}

// at() only selects a field and the value is copied out, so nothing is written through the cast.
std::size_t ScopeLimits::get(Resource r) const { return const_cast<ScopeLimits*>(this)->at(r); }

std::size_t& ScopeLimits::at(Resource r) {
    switch (r) {
        case Resource::Memory: return memory;
        case Resource::StreamsIn: return streams_in;
        case Resource::StreamsOut: return streams_out;
        case Resource::ConnsIn: return conns_in;
        case Resource::ConnsOut: return conns_out;
        // Leaves the switch so that the return below gives a reference on every path.
        case Resource::PendingIn: break;
    }
    return pending_in;
}

const ScopeLimits& ResourceLimits::of(ScopeKind kind) const { return const_cast<ResourceLimits*>(this)->of(kind); }

ScopeLimits& ResourceLimits::of(ScopeKind kind) {
    switch (kind) {
        case ScopeKind::System: return system;
        case ScopeKind::Source: return source;
        case ScopeKind::Peer: return peer;
        case ScopeKind::Connection: return connection;
        case ScopeKind::Protocol: return protocol;
        case ScopeKind::Stream: break;
    }
    return stream;
}

// Empty for a granted request; a refused one reads, for a peer memory limit of 64, "resource
// limit: peer memory (64)".
std::string Grant::message() const {
    if (ok) return {};
    return "resource limit: " + std::string(scope_name(scope)) + " " + std::string(resource_name(resource)) + " (" +
           std::to_string(limit) + ")";
}

namespace detail {

// Usage of one scope, with the number of connections or streams that point at it. The system entry
// sits in Account itself and is not reference counted.
struct Entry {
    ScopeKind kind = ScopeKind::System;
    ScopeUsage used;
    std::size_t refs = 0;
};

// Each ConnectionScope shares ownership of this, so it outlives the manager while a connection
// scope remains.
struct Account {
    explicit Account(ResourceLimits l) : limits(std::move(l)) { system.kind = ScopeKind::System; }
    mutable std::mutex m;
    // Constant after construction, which is why limits() can hand it out without the lock.
    const ResourceLimits limits;
    Entry system;
    // Scopes keep raw Entry pointers into these maps. Both map types leave elements in place when
    // others are added or erased; a container that moves its elements would break those pointers.
    std::unordered_map<std::string, Entry> sources;
    std::map<PeerId, Entry> peers;
    std::unordered_map<std::string, Entry> protocols;
    std::uint64_t opened = 0;  // connections whose handshake began, ever

    // Finds or creates the entry and adds a reference. The kind is set here because a new entry
    // starts out as System. Each call needs one unref with the same key, on refusal paths too.
    template <class Map, class Key>
    Entry* ref(Map& map, const Key& key, ScopeKind kind) {
        auto& e = map[key];
        e.kind = kind;
        ++e.refs;
        return &e;
    }
    // Erases the entry with its last reference, so callers give back their charges first: a Target
    // pointing at the entry would dangle afterwards.
    template <class Map, class Key>
    void unref(Map& map, const Key& key) {
        auto it = map.find(key);
        if (it != map.end() && --it->second.refs == 0) map.erase(it);
    }
};

// One scope a reservation passes: its usage and its kind (for the limit).
struct Target {
    ScopeUsage* used;
    ScopeKind kind;
};

// Takes n of r in every target, or nothing when one would pass its limit.
Grant take(const Account& a, const std::vector<Target>& targets, Resource r, std::size_t n) {
    // All targets are checked before any is charged, so a refusal needs no undoing. The first
    // target that fails is the one reported, so the order of the list decides which limit the
    // caller hears of.
    for (const auto& t : targets) {
        if (!scope_counts(t.kind, r)) continue;
        const std::size_t limit = a.limits.of(t.kind).get(r);
        const std::size_t have = t.used->get(r);
        // Written without have + n, which could overflow. With limit 100 and have 90, n = 10
        // passes (90 > 90 is false) and n = 20 is refused (90 > 80).
        if (n > limit || have > limit - n) return Grant{false, t.kind, r, limit};
    }
    for (const auto& t : targets)
        if (scope_counts(t.kind, r)) t.used->at(r) += n;
    return Grant{};
}

void give_back(const std::vector<Target>& targets, Resource r, std::size_t n) {
    for (const auto& t : targets) {
        if (!scope_counts(t.kind, r)) continue;
        auto& v = t.used->at(r);
        // Stops at zero, since an unsigned count would otherwise wrap to a huge value and block
        // later requests.
        v = v >= n ? v - n : 0;
    }
}

std::vector<Target> entry_targets(const std::vector<Entry*>& entries) {
    std::vector<Target> out;
    out.reserve(entries.size() + 2);
    for (auto* e : entries) out.push_back(Target{&e->used, e->kind});
    return out;
}

}  // namespace detail

using detail::Target;

// ---- MemoryReservation ----

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& o) noexcept {
    if (this != &o) {
        // The old charge must go back while scope_ still names the scope that holds it. The source
        // is then emptied, so that releasing it gives nothing back a second time.
        release();
        scope_ = std::move(o.scope_);
        size_ = o.size_;
        o.scope_ = nullptr;
        o.size_ = 0;
    }
    return *this;
}

Grant MemoryReservation::grow(std::size_t n) {
    if (n == 0) return Grant{};
    // Without a scope the reservation only tracks its size: nothing is charged and nothing
    // refused.
    if (!scope_) {
        size_ += n;
        return Grant{};
    }
    auto g = scope_->reserve_memory(n);
    // The size changes only on a grant, so a refused grow leaves the reservation as it was.
    if (g) size_ += n;
    return g;
}

void MemoryReservation::shrink(std::size_t n) {
    // Limits the return to what this reservation holds, so it cannot give back memory charged by
    // others on the same scope.
    n = std::min(n, size_);
    if (n == 0) return;
    size_ -= n;
    if (scope_) scope_->release_memory(n);
}

Grant MemoryReservation::resize(std::size_t n) {
    // Only the difference moves: from 100 to 130 asks for 30 more, from 100 to 40 gives back 60. A
    // refused growth keeps the 100.
    if (n > size_) return grow(n - size_);
    shrink(size_ - n);
    return Grant{};
}

// Keeps scope_, so the reservation can grow again afterwards.
void MemoryReservation::release() { shrink(size_); }

// ---- ConnectionScope ----

ConnectionScope::ConnectionScope(std::shared_ptr<detail::Account> account, Direction dir, std::string source,
                                 detail::Entry* source_entry)
    : account_(std::move(account)), direction_(dir), source_(std::move(source)), source_entry_(source_entry) {}

// The shared scopes above this connection, narrowest first; the peer is there only after
// established(). Callers hold the lock and put the connection's own usage in front where it should
// be charged too.
std::vector<detail::Entry*> ConnectionScope::chain() const {
    std::vector<detail::Entry*> out;
    if (peer_entry_) out.push_back(peer_entry_);
    out.push_back(source_entry_);
    out.push_back(&account_->system);
    return out;
}

void ConnectionScope::give_back_connection() {
    // Lets closed() and the destructor both come here while the place is returned once.
    if (closed_) return;
    closed_ = true;
    auto up = detail::entry_targets(chain());
    if (!established_) {
        // An inbound connection not yet established holds a pending handshake; an outbound one has
        // taken nothing so far.
        if (direction_ == Direction::Inbound) detail::give_back(up, Resource::PendingIn, 1);
    } else {
        detail::give_back(up, direction_ == Direction::Inbound ? Resource::ConnsIn : Resource::ConnsOut, 1);
    }
}

// Frees only the connection's place. Streams and memory stay charged until their own holders
// release them or this scope is destroyed.
void ConnectionScope::closed() {
    std::lock_guard lock(account_->m);
    give_back_connection();
}

ConnectionScope::~ConnectionScope() {
    std::lock_guard lock(account_->m);
    give_back_connection();
    auto up = detail::entry_targets(chain());
    // Takes whatever this connection still has charged out of the peer, source and system totals.
    // The unrefs follow, because `up` points into the entries they may erase.
    for (auto r : {Resource::Memory, Resource::StreamsIn, Resource::StreamsOut}) detail::give_back(up, r, used_.get(r));
    if (peer_) account_->unref(account_->peers, *peer_);
    account_->unref(account_->sources, source_);
}

Grant ConnectionScope::established(const PeerId& peer) {
    std::lock_guard lock(account_->m);
    // A repeated call succeeds without charging again and keeps the first peer.
    if (established_) return Grant{};
    // A connection closed before it was established has already returned its handshake place, so
    // it may not take a connection place now.
    if (closed_) return Grant{false, ScopeKind::Connection, direction_ == Direction::Inbound ? Resource::ConnsIn : Resource::ConnsOut, 0};
    auto* entry = account_->ref(account_->peers, peer, ScopeKind::Peer);
    const Resource r = direction_ == Direction::Inbound ? Resource::ConnsIn : Resource::ConnsOut;
    std::vector<Target> up{{&entry->used, ScopeKind::Peer}, {&source_entry_->used, ScopeKind::Source},
                           {&account_->system.used, ScopeKind::System}};
    auto g = detail::take(*account_, up, r, 1);
    if (!g) {
        // The peer entry goes again if nothing else uses it. The pending handshake stays charged
        // until the connection closes.
        account_->unref(account_->peers, peer);
        return g;
    }
    // Given back only once the connection place is granted, and only to source and system, the two
    // scopes that counted it.
    if (direction_ == Direction::Inbound) detail::give_back({up[1], up[2]}, Resource::PendingIn, 1);
    // Usage from before the peer was known is copied to its entry, because from here on chain()
    // includes the peer and later returns will be subtracted from it as well.
    for (auto res : {Resource::Memory, Resource::StreamsIn, Resource::StreamsOut})
        entry->used.at(res) += used_.get(res);
    peer_ = peer;
    peer_entry_ = entry;
    established_ = true;
    return Grant{};
}

// Charges the stream to the connection and the scopes above it; the protocol is charged later, in
// set_protocol. On refusal the result is null and `why`, if given, holds the limit that was hit.
std::shared_ptr<StreamScope> ConnectionScope::open_stream(Direction dir, Grant* why) {
    std::lock_guard lock(account_->m);
    auto up = detail::entry_targets(chain());
    up.insert(up.begin(), Target{&used_, ScopeKind::Connection});
    auto g = detail::take(*account_, up, dir == Direction::Inbound ? Resource::StreamsIn : Resource::StreamsOut, 1);
    if (!g) {
        if (why) *why = g;
        return nullptr;
    }
    return std::shared_ptr<StreamScope>(new StreamScope(shared_from_this(), dir));
}

Grant ConnectionScope::reserve_memory(std::size_t n) {
    std::lock_guard lock(account_->m);
    auto up = detail::entry_targets(chain());
    up.insert(up.begin(), Target{&used_, ScopeKind::Connection});
    return detail::take(*account_, up, Resource::Memory, n);
}

void ConnectionScope::release_memory(std::size_t n) {
    std::lock_guard lock(account_->m);
    auto up = detail::entry_targets(chain());
    up.insert(up.begin(), Target{&used_, ScopeKind::Connection});
    detail::give_back(up, Resource::Memory, n);
}

ScopeUsage ConnectionScope::usage() const {
    std::lock_guard lock(account_->m);
    return used_;
}

Result<MemoryReservation> ConnectionScope::reserve(std::size_t n) {
    MemoryReservation r(shared_from_this());
    // After a refusal r still has size zero, so its destruction returns nothing.
    if (auto g = r.grow(n); !g) return Result<MemoryReservation>::fail(g.message());
    return r;
}

// ---- StreamScope ----

StreamScope::~StreamScope() {
    auto& account = *conn_->account_;
    // The lock ends with the destructor body, before the member conn_ is released. That matters
    // because dropping the last reference to the connection runs its destructor, which locks the
    // same non-recursive mutex.
    std::lock_guard lock(account.m);
    auto up = detail::entry_targets(conn_->chain());
    up.insert(up.begin(), Target{&conn_->used_, ScopeKind::Connection});
    if (protocol_entry_) up.insert(up.begin(), Target{&protocol_entry_->used, ScopeKind::Protocol});
    detail::give_back(up, direction_ == Direction::Inbound ? Resource::StreamsIn : Resource::StreamsOut, 1);
    // The stream's remaining memory is taken off the scopes above it; its own count needs no
    // update as it is going away.
    detail::give_back(up, Resource::Memory, used_.memory);
    if (protocol_entry_) account.unref(account.protocols, protocol_);
}

Grant StreamScope::set_protocol(const std::string& protocol) {
    auto& account = *conn_->account_;
    std::lock_guard lock(account.m);
    // Changing protocol leaves the old one before the new one is tried, so after a refusal the
    // stream belongs to no protocol.
    if (protocol_entry_) {
        if (protocol == protocol_) return Grant{};
        detail::give_back({Target{&protocol_entry_->used, ScopeKind::Protocol}},
                          direction_ == Direction::Inbound ? Resource::StreamsIn : Resource::StreamsOut, 1);
        detail::give_back({Target{&protocol_entry_->used, ScopeKind::Protocol}}, Resource::Memory, used_.memory);
        account.unref(account.protocols, protocol_);
        protocol_entry_ = nullptr;
    }
    auto* entry = account.ref(account.protocols, protocol, ScopeKind::Protocol);
    // Only the protocol entry is charged: the connection, peer, source and system have counted
    // this stream and its memory since they were taken.
    std::vector<Target> up{{&entry->used, ScopeKind::Protocol}};
    auto g = detail::take(account, up, direction_ == Direction::Inbound ? Resource::StreamsIn : Resource::StreamsOut, 1);
    if (g) {
        // Memory reserved before the protocol was known moves in with the stream. If it does not
        // fit, the stream place just taken is returned, so a refusal leaves no charge on the
        // entry.
        g = detail::take(account, up, Resource::Memory, used_.memory);
        if (!g)
            detail::give_back(up, direction_ == Direction::Inbound ? Resource::StreamsIn : Resource::StreamsOut, 1);
    }
    if (!g) {
        account.unref(account.protocols, protocol);
        return g;
    }
    protocol_ = protocol;
    protocol_entry_ = entry;
    return Grant{};
}

Grant StreamScope::reserve_memory(std::size_t n) { return change_memory(n, true); }

void StreamScope::release_memory(std::size_t n) { change_memory(n, false); }

// Builds the same target list for reserving and releasing, so both touch the same scopes. The
// order is stream, protocol if set, connection, peer if known, source, system, and a refusal names
// the first of these that is full.
Grant StreamScope::change_memory(std::size_t n, bool reserve) {
    auto& account = *conn_->account_;
    std::lock_guard lock(account.m);
    auto up = detail::entry_targets(conn_->chain());
    up.insert(up.begin(), Target{&conn_->used_, ScopeKind::Connection});
    if (protocol_entry_) up.insert(up.begin(), Target{&protocol_entry_->used, ScopeKind::Protocol});
    up.insert(up.begin(), Target{&used_, ScopeKind::Stream});
    if (reserve) return detail::take(account, up, Resource::Memory, n);
    detail::give_back(up, Resource::Memory, n);
    return Grant{};
}

ScopeUsage StreamScope::usage() const {
    std::lock_guard lock(conn_->account_->m);
    return used_;
}

Result<MemoryReservation> StreamScope::reserve(std::size_t n) {
    MemoryReservation r(shared_from_this());
    if (auto g = r.grow(n); !g) return Result<MemoryReservation>::fail(g.message());
    return r;
}

// ---- ResourceManager ----

ResourceManager::ResourceManager(ResourceLimits limits)
    : account_(std::make_shared<detail::Account>(std::move(limits))) {}

ResourceManager::~ResourceManager() = default;

const ResourceLimits& ResourceManager::limits() const { return account_->limits; }

std::shared_ptr<ConnectionScope> ResourceManager::open_connection(Direction dir, const std::string& source,
                                                                  Grant* why) {
    std::lock_guard lock(account_->m);
    // The reference comes first because the pending handshake is charged to this entry. It passes
    // to the ConnectionScope, whose destructor drops it.
    auto* entry = account_->ref(account_->sources, source, ScopeKind::Source);
    // An outbound connection takes no place here; it is first charged in established().
    if (dir == Direction::Inbound) {
        std::vector<Target> up{{&entry->used, ScopeKind::Source}, {&account_->system.used, ScopeKind::System}};
        auto g = detail::take(*account_, up, Resource::PendingIn, 1);
        if (!g) {
            // Keeps refused attempts from leaving empty entries behind for sources with no other
            // connection.
            account_->unref(account_->sources, source);
            if (why) *why = g;
            return nullptr;
        }
    }
    // Counts connections let through here, in both directions, and never goes down; refused ones
    // are not included.
    ++account_->opened;
    return std::shared_ptr<ConnectionScope>(new ConnectionScope(account_, dir, source, entry));
}

std::uint64_t ResourceManager::connections_opened() const {
    std::lock_guard lock(account_->m);
    return account_->opened;
}

ScopeUsage ResourceManager::system_usage() const {
    std::lock_guard lock(account_->m);
    return account_->system.used;
}

// Returns a copy taken under the lock. It uses find, not the index operator, so that asking about
// an unknown source adds no entry; the answer is then a default ScopeUsage.
ScopeUsage ResourceManager::source_usage(const std::string& source) const {
    std::lock_guard lock(account_->m);
    auto it = account_->sources.find(source);
    return it == account_->sources.end() ? ScopeUsage{} : it->second.used;
}

ScopeUsage ResourceManager::peer_usage(const PeerId& peer) const {
    std::lock_guard lock(account_->m);
    auto it = account_->peers.find(peer);
    return it == account_->peers.end() ? ScopeUsage{} : it->second.used;
}

ScopeUsage ResourceManager::protocol_usage(const std::string& protocol) const {
    std::lock_guard lock(account_->m);
    auto it = account_->protocols.find(protocol);
    return it == account_->protocols.end() ? ScopeUsage{} : it->second.used;
}

// Counts sources that a connection scope still refers to, including connections that are closed
// but not yet destroyed.
std::size_t ResourceManager::tracked_sources() const {
    std::lock_guard lock(account_->m);
    return account_->sources.size();
}

std::size_t ResourceManager::tracked_peers() const {
    std::lock_guard lock(account_->m);
    return account_->peers.size();
}

std::size_t ResourceManager::tracked_protocols() const {
    std::lock_guard lock(account_->m);
    return account_->protocols.size();
}

}  // namespace zevo::p2p
