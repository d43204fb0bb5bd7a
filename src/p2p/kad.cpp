/*
 * Implements a Kademlia node: a routing table of peers by XOR distance, a store of expiring
 * provider records, a server for inbound requests and iterative lookups. A lookup starts in
 * start_query with the nearest table entries; step launches ask coroutines, each of which sends a
 * request, merges the answer into the candidates and calls step again until finish reports the
 * result. Answers and failures also feed the table through upsert and mark_stale. The public
 * methods forward to a shared Impl, which running coroutines keep alive; after stop they see its
 * flag and give up.
 */
#include "p2p/kad.hpp"

#include "base/log.hpp"
#include "p2p/proto/kad.pb.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>

namespace zevo::p2p {

namespace pb = zevo::p2p::kad::pb;

namespace {

using Clock = std::chrono::steady_clock;
using Key256 = std::array<std::uint8_t, 32>;

// Peer ids and content keys go through the same hash, so both land in one 256-bit space and a
// peer's closeness to a key can be measured.
Key256 kad_key(ByteView bytes) {
    Bytes h = sha256(bytes);
    Key256 k{};
    std::copy_n(h.begin(), k.size(), k.begin());
    return k;
}

// XOR distance is symmetric and zero only for equal keys. Byte 0 is the most significant, so the
// array's own operator< orders distances as numbers.
Key256 distance(const Key256& a, const Key256& b) {
    Key256 d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
    return d;
}

// Index of the bucket for a distance: 255 for the farthest half, -1 for zero.
int bucket_of(const Key256& d) {
    // The index is 255 minus the number of leading zero bits. A first byte of 0x80 has none and
    // gives 255; 0x01 has seven and gives 248; a zero byte followed by 0x10 has 8 + 3 = 11 and
    // gives 244.
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (d[i] == 0) continue;
        int lead = 0;
        for (std::uint8_t b = d[i]; (b & 0x80) == 0; b = static_cast<std::uint8_t>(b << 1)) ++lead;
        return static_cast<int>(255 - (i * 8 + static_cast<std::size_t>(lead)));
    }
    // Only a key compared with itself gets here; callers treat -1 as "do not store".
    return -1;
}

std::string short_id(const PeerId& p) { return p.to_string(); }

}  // namespace

// Owned through a shared_ptr because coroutines outlive single calls: they hold a strong
// reference, while timers and host callbacks hold a weak one and do nothing once the object has
// gone.
struct Kademlia::Impl : std::enable_shared_from_this<Kademlia::Impl> {
    Impl(Host& h, KademliaConfig c) : host(h), config(std::move(c)), self_key(kad_key(h.peer_id().bytes())),
                                      sweep_timer(h.executor()), bootstrap_timer(h.executor()) {}

    // Held by reference, so the host has to outlive this object and every coroutine that still
    // holds it.
    Host& host;
    KademliaConfig config;
    Key256 self_key;
    // Set once by stop and never cleared; coroutines and handlers test it after they resume.
    bool stopped = false;
    std::vector<std::function<void(const KadEvent&)>> listeners;

    // ---- routing table ----
    struct Entry {
        PeerId peer;
        Key256 key{};
        std::vector<Multiaddr> addrs;
        bool stale = false;  // the last request to it failed
    };
    std::array<std::vector<Entry>, 256> buckets;  // least recently seen first
    // The table's peers as last changed, for readers on other threads.
    mutable std::mutex published_mutex;
    std::vector<PeerId> published;

    // ---- provider store ----
    struct Stored {
        PeerId peer;
        std::vector<Multiaddr> addrs;
        // Records past this moment are hidden from readers at once but stay in memory until the
        // next sweep.
        Clock::time_point expires;
    };
    std::map<Bytes, std::vector<Stored>> providers;      // records of other peers
    // How many keys each peer has a record under. It rises with each new Stored and falls with
    // each one erased; if the two drift apart, peers are refused too early or too late.
    std::map<PeerId, std::size_t> keys_of_provider;
    std::map<Bytes, Clock::time_point> provided;         // our own keys → next announcement
    asio::steady_timer sweep_timer;
    asio::steady_timer bootstrap_timer;

    // ---- lookups ----
    struct Candidate {
        PeerId peer;
        Key256 dist{};
        // Pending has not been asked, Waiting has a request running. Succeeded and Failed are
        // final, so a peer is asked at most once in a lookup.
        enum class State { Pending, Waiting, Succeeded, Failed } state = State::Pending;
    };
    // State of one lookup, shared by its timer and its ask coroutines, so it can live on after it
    // has left the queries map.
    struct Query {
        KadQueryId id = 0;
        KadQueryKind kind = KadQueryKind::FindNode;
        Bytes key;
        Key256 target{};
        std::vector<Candidate> cands;  // nearest first
        // Every peer ever taken in as a candidate, including those dropped later for space, so
        // that none comes back.
        std::set<PeerId> seen;
        std::set<PeerId> provider_ids;
        std::vector<KadProvider> providers;
        // Requests started and not yet ended; step keeps it at or below alpha.
        std::size_t in_flight = 0;
        bool finished = false;
        std::shared_ptr<asio::steady_timer> timer;
    };
    std::map<KadQueryId, std::shared_ptr<Query>> queries;
    KadQueryId next_query = 1;
    // Streams now being served; raised when the protocol handler accepts one and lowered at the
    // end of serve.
    std::size_t inbound_active = 0;

    void emit(const KadEvent& e) {
        // Iterating over a copy keeps the loop valid if a listener changes the list while it runs.
        auto copy = listeners;
        for (auto& fn : copy) fn(e);
    }

    // ---- addresses ----
    std::vector<Multiaddr> clean_addrs(const std::vector<Multiaddr>& in) const {
        std::vector<Multiaddr> out;
        for (const auto& a : in) {
            // Stripping the peer id first makes the same address with and without it count as one
            // duplicate.
            Multiaddr plain = a.without_peer_id();
            if (plain.empty() || !plain.tcp_target()) continue;
            if (std::find(out.begin(), out.end(), plain) != out.end()) continue;
            out.push_back(std::move(plain));
            if (out.size() >= config.max_addresses_per_peer) break;
        }
        return out;
    }
    std::vector<Multiaddr> decode_addrs(const pb::Message::Peer& p) const {
        std::vector<Multiaddr> out;
        for (const auto& raw : p.addrs()) {
            auto a = Multiaddr::from_bytes(as_bytes(raw));
            if (a) out.push_back(std::move(*a));
            // Decoding stops at twice the limit: enough to spare for entries clean_addrs throws
            // out, yet a long list cannot cost unbounded work. With a limit of 8, at most 16
            // decoded addresses are kept for cleaning.
            if (out.size() >= config.max_addresses_per_peer * 2) break;
        }
        return clean_addrs(out);
    }
    void fill_peer(pb::Message::Peer* out, const PeerId& peer, const std::vector<Multiaddr>& addrs) const {
        out->set_id(to_string(peer.bytes()));
        for (const auto& a : addrs) out->add_addrs(to_string(a.to_bytes()));
        out->set_connection(host.connection(peer) ? pb::Message::CONNECTED : pb::Message::NOT_CONNECTED);
    }

    // ---- routing table ----
    Entry* find_entry(const PeerId& peer, int* bucket_out = nullptr) {
        // A peer's bucket follows from its key alone, so one bucket is searched rather than the
        // whole table. The returned pointer is valid only until that bucket changes.
        int b = bucket_of(distance(self_key, kad_key(peer.bytes())));
        if (b < 0) return nullptr;
        if (bucket_out) *bucket_out = b;
        for (auto& e : buckets[static_cast<std::size_t>(b)])
            if (e.peer == peer) return &e;
        return nullptr;
    }
    const Entry* find_entry(const PeerId& peer) const { return const_cast<Impl*>(this)->find_entry(peer); }

    // Inserts or refreshes a peer; false when its bucket is full of peers that still answer.
    bool upsert(const PeerId& peer, const std::vector<Multiaddr>& addrs_in) {
        // The node itself never enters its own table.
        if (peer.empty() || peer == host.peer_id()) return false;
        auto addrs = clean_addrs(addrs_in);
        Key256 key = kad_key(peer.bytes());
        int b = bucket_of(distance(self_key, key));
        if (b < 0) return false;
        auto& bucket = buckets[static_cast<std::size_t>(b)];
        auto it = std::find_if(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.peer == peer; });
        if (it != bucket.end()) {
            // Taking the entry out and pushing it back at the end keeps the bucket ordered from
            // least to most recently seen.
            Entry e = std::move(*it);
            bucket.erase(it);
            bool changed = false;
            for (const auto& a : addrs)
                if (std::find(e.addrs.begin(), e.addrs.end(), a) == e.addrs.end()) {
                    e.addrs.push_back(a);
                    changed = true;
                }
            // The oldest addresses go first, since new ones are appended: with a limit of 3, A B C
            // plus D becomes B C D.
            if (e.addrs.size() > config.max_addresses_per_peer)
                e.addrs.erase(e.addrs.begin(), e.addrs.end() - static_cast<std::ptrdiff_t>(config.max_addresses_per_peer));
            e.stale = false;
            bucket.push_back(std::move(e));
            // A mere refresh raises no event. The published list is left alone too, because
            // membership has not changed.
            if (changed) {
                host.add_addresses(peer, addrs);
                emit_routing(bucket.back(), false);
            }
            return true;
        }
        // A new peer that cannot be reached in any known way would only waste a place. A live
        // connection is enough even without an address.
        if (addrs.empty() && host.addresses_of(peer).empty() && !host.connection(peer)) return false;
        if (bucket.size() >= config.k) {
            // Old peers that answer stay (they are the hardest to forge); a stale one makes room.
            auto victim = std::find_if(bucket.begin(), bucket.end(), [&](const Entry& e) {
                // The search starts at the least recently seen entry. A connected peer is kept
                // even when stale, as one failed request does not mean it is gone.
                return e.stale && !host.connection(e.peer);
            });
            if (victim == bucket.end()) return false;
            bucket.erase(victim);
        }
        Entry e;
        e.peer = peer;
        e.key = key;
        e.addrs = addrs;
        // The caller gave no usable address, so the host's address book fills in. The list may
        // still be empty for a peer that is merely connected.
        if (e.addrs.empty()) e.addrs = clean_addrs(host.addresses_of(peer));
        bucket.push_back(std::move(e));
        publish();
        host.add_addresses(peer, addrs);
        emit_routing(bucket.back(), true);
        return true;
    }
    // All that is needed from the entry is read before any listener runs, so the reference is not
    // used after a listener might have changed the bucket.
    void emit_routing(const Entry& e, bool is_new) {
        KadEvent ev;
        ev.kind = KadEvent::Kind::RoutingUpdated;
        ev.peer = e.peer;
        ev.addresses = e.addrs;
        ev.new_peer = is_new;
        emit(ev);
    }
    void remove(const PeerId& peer) {
        int b = -1;
        // An unknown peer leaves the table and the published list untouched.
        if (!find_entry(peer, &b)) return;
        auto& bucket = buckets[static_cast<std::size_t>(b)];
        bucket.erase(std::remove_if(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.peer == peer; }),
                     bucket.end());
        publish();
    }
    // After a peer joined or left the table.
    void publish() {
        // The list is built before the lock is taken and the old one is freed after it is
        // released, so readers wait only for a swap.
        std::vector<PeerId> peers;
        for (const auto& b : buckets)
            for (const auto& e : b) peers.push_back(e.peer);
        std::lock_guard lock(published_mutex);
        published.swap(peers);
    }
    void mark_stale(const PeerId& peer) {
        // The entry stays in its place; the mark only lets upsert replace it when the bucket is
        // full. The next successful upsert clears it.
        if (auto* e = find_entry(peer)) e->stale = true;
    }
    std::size_t table_size() const {
        std::size_t n = 0;
        for (const auto& b : buckets) n += b.size();
        return n;
    }
    // The `count` entries nearest to `target`, nearest first.
    std::vector<const Entry*> closest(const Key256& target, std::size_t count, const PeerId* exclude) const {
        // Scans the whole table, since the nearest entries may be spread over several buckets. The
        // pointers lead into the buckets and must be used before the table changes.
        std::vector<std::pair<Key256, const Entry*>> all;
        for (const auto& b : buckets)
            for (const auto& e : b)
                if (!exclude || e.peer != *exclude) all.emplace_back(distance(e.key, target), &e);
        std::size_t n = std::min(count, all.size());
        // Only the first n places need to be in order, which is cheaper than sorting everything.
        // When the table holds fewer than count entries, n is the table's size.
        std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<const Entry*> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(all[i].second);
        return out;
    }

    // ---- provider store ----
    void sweep() {
        auto now = Clock::now();
        for (auto it = providers.begin(); it != providers.end();) {
            auto& list = it->second;
            for (auto p = list.begin(); p != list.end();) {
                if (p->expires <= now) {
                    // The count is lowered before the erase, while the record's peer can still be
                    // read.
                    drop_provider_count(p->peer);
                    p = list.erase(p);
                } else {
                    ++p;
                }
            }
            // Keys without records are erased, so providers.size() counts only keys in use and the
            // limit in store_provider is not spent on empty lists.
            it = list.empty() ? providers.erase(it) : std::next(it);
        }
    }
    void drop_provider_count(const PeerId& peer) {
        auto c = keys_of_provider.find(peer);
        // An entry at zero is removed, so the map does not grow with peers that no longer provide
        // anything.
        if (c != keys_of_provider.end() && --c->second == 0) keys_of_provider.erase(c);
    }
    // Stores (or refreshes) a record of another peer; the reason when refused.
    std::optional<std::string> store_provider(const Bytes& key, const PeerId& peer, std::vector<Multiaddr> addrs) {
        // A refresh skips the limits, because it adds no record; the limits apply only to new
        // pairs of key and peer.
        auto expires = Clock::now() + config.provider_record_ttl;
        auto it = providers.find(key);
        if (it != providers.end()) {
            for (auto& s : it->second)
                if (s.peer == peer) {
                    s.expires = expires;
                    // An announcement without addresses extends the lifetime but keeps the
                    // addresses known before.
                    if (!addrs.empty()) s.addrs = std::move(addrs);
                    return std::nullopt;
                }
            if (it->second.size() >= config.max_providers_per_key) return "provider list of the key is full";
        } else if (providers.size() >= config.max_provider_keys) {
            // Expired keys may be what fills the store, so they are cleared before a new key is
            // refused.
            sweep();
            if (providers.size() >= config.max_provider_keys) return "provider store is full";
        }
        auto& count = keys_of_provider[peer];
        if (count >= config.max_keys_per_provider) return "the peer provides too many keys here";
        // Counted only after all limits have passed, together with the record that is added next.
        ++count;
        providers[key].push_back(Stored{peer, std::move(addrs), expires});
        return std::nullopt;
    }
    std::vector<KadProvider> providers_of(const Bytes& key) const {
        std::vector<KadProvider> out;
        // Our own record is built on the spot with the current listen addresses and comes first;
        // it is never kept in the provider store.
        if (provided.count(key)) out.push_back(KadProvider{host.peer_id(), clean_addrs(host.listen_addresses())});
        auto it = providers.find(key);
        if (it == providers.end()) return out;
        auto now = Clock::now();
        for (const auto& s : it->second)
            if (s.expires > now) out.push_back(KadProvider{s.peer, s.addrs});
        return out;
    }

    void schedule_sweep() {
        // A weak reference keeps the waiting timer from holding the object alive. Each run arms
        // the next one, and cancelling or stopping ends the chain.
        std::weak_ptr<Impl> w = weak_from_this();
        sweep_timer.expires_after(config.sweep_interval);
        sweep_timer.async_wait([w](std::error_code ec) {
            auto self = w.lock();
            if (ec || !self || self->stopped) return;
            self->sweep();
            self->republish_due();
            self->schedule_sweep();
        });
    }
    // Keeps the table fresh: a lookup of our own id every bootstrap_interval while peers are known.
    void schedule_bootstrap() {
        // Zero or a negative interval turns the periodic lookup off; an explicit bootstrap call
        // still works.
        if (config.bootstrap_interval.count() <= 0) return;
        std::weak_ptr<Impl> w = weak_from_this();
        bootstrap_timer.expires_after(config.bootstrap_interval);
        bootstrap_timer.async_wait([w](std::error_code ec) {
            auto self = w.lock();
            if (ec || !self || self->stopped) return;
            if (self->table_size() > 0)
                self->start_query(KadQueryKind::Bootstrap, self->host.peer_id().bytes(), self->self_key);
            self->schedule_bootstrap();
        });
    }
    void republish_due() {
        auto now = Clock::now();
        for (auto& [key, next] : provided) {
            // Due times are looked at only when the sweep timer fires, so a new announcement can
            // be late by up to one sweep_interval.
            if (next > now) continue;
            // The due time moves on before the lookup starts and does not depend on its outcome,
            // so the next sweep does not start the same key again.
            next = now + config.provider_republish_interval;
            if (table_size() > 0) start_query(KadQueryKind::StartProviding, key, kad_key(key));
        }
    }

    // ---- wire ----
    // One request on a new stream; the answer when `expect_answer`.
    Task<Result<pb::Message>> request(PeerId peer, pb::Message msg, bool expect_answer) {
        using R = Result<pb::Message>;
        // Holds the object over the awaits below. The peer and message are taken by value for the
        // same reason: the caller's copies may be gone when the coroutine resumes.
        auto self = shared_from_this();
        // The host's address book forgets peers it has not seen for a while;
        // the table keeps the addresses of its own peers.
        if (const auto* e = find_entry(peer); e && !host.connection(peer) && host.addresses_of(peer).empty())
            host.add_addresses(peer, e->addrs);
        auto s = co_await host.new_stream(peer, std::vector<std::string>(1, config.protocol));
        if (!s) co_return R::fail(s.error());
        auto stream = *s;
        // Shared with the timer: its handler may run after this frame has gone.
        auto timed_out = std::make_shared<bool>(false);
        // One watchdog covers writing and reading together. Resetting the stream makes the pending
        // operation fail, and the flag lets that failure be told apart from one caused by the
        // remote.
        Watchdog w(host.executor(), config.request_timeout, [stream, timed_out] {
            *timed_out = true;
            stream->reset();
        });
        std::string body = msg.SerializeAsString();
        if (auto st = co_await write_length_prefixed(*stream, as_bytes(body)); !st) co_return R::fail(st.error());
        if (!expect_answer) {
            // The remote closes its side once it has handled the message.
            (void)co_await stream->close_write();
            (void)co_await read_to_end(*stream, 1024);
            // The results of closing and draining are ignored, so success here means the message
            // was written, not that the remote accepted it.
            co_return pb::Message{};
        }
        auto answer = co_await read_length_prefixed(*stream, config.max_message_bytes);
        if (!answer) {
            // After a failed read the stream is dropped as a whole instead of being closed in
            // order.
            stream->reset();
            co_return R::fail(*timed_out ? "request timed out" : answer.error());
        }
        (void)co_await stream->close_write();
        pb::Message out;
        if (!out.ParseFromArray(answer->data(), static_cast<int>(answer->size())))
            co_return R::fail("answer does not decode");
        // The answer has to repeat the request's type; otherwise its fields would be read under
        // the wrong meaning.
        if (out.type() != msg.type()) co_return R::fail("answer of another type");
        co_return out;
    }

    // Answers one request; nullopt when no answer is due (ADD_PROVIDER) and an error to reset the stream.
    Result<std::optional<pb::Message>> answer(const PeerId& from, const pb::Message& req) {
        using R = Result<std::optional<pb::Message>>;
        // Checked for every request type before the key is copied or hashed.
        if (req.key().size() > config.max_key_bytes) return R::fail("key too long");
        pb::Message out;
        out.set_type(req.type());
        auto add_closer = [&](const Bytes& key) {
            // The asking peer is left out, as it gains nothing from its own address.
            for (const Entry* e : closest(kad_key(key), config.k, &from)) fill_peer(out.add_closerpeers(), e->peer, e->addrs);
        };
        Bytes key(req.key().begin(), req.key().end());
        switch (req.type()) {
            case pb::Message::FIND_NODE:
                if (key.empty()) return R::fail("FIND_NODE without a key");
                out.set_key(req.key());
                add_closer(key);
                return std::optional<pb::Message>(std::move(out));
            case pb::Message::GET_PROVIDERS:
                if (key.empty()) return R::fail("GET_PROVIDERS without a key");
                out.set_key(req.key());
                // May include this node itself, when it provides the key.
                for (const auto& p : providers_of(key)) fill_peer(out.add_providerpeers(), p.peer, p.addresses);
                add_closer(key);
                return std::optional<pb::Message>(std::move(out));
            case pb::Message::ADD_PROVIDER: {
                if (key.empty()) return R::fail("ADD_PROVIDER without a key");
                for (const auto& p : req.providerpeers()) {
                    auto id = PeerId::from_bytes(as_bytes(p.id()));
                    // A peer may announce only itself. Other records in the same message are
                    // skipped one by one, and a valid one is still stored.
                    if (!id || *id != from) {
                        log::warn("[P2P] kad: provider record from " + short_id(from) + " names another peer, refused");
                        continue;
                    }
                    auto addrs = decode_addrs(p);
                    // A record without usable addresses falls back on those the host knows for the
                    // sender. If there are none either, it is stored with an empty list.
                    if (addrs.empty()) addrs = clean_addrs(host.addresses_of(from));
                    if (auto why = store_provider(key, from, std::move(addrs)))
                        log::warn("[P2P] kad: provider record from " + short_id(from) + " refused: " + *why);
                }
                // Refused records end up here too: the sender gets no error, and the stream stays
                // open for further requests.
                return std::optional<pb::Message>();
            }
            case pb::Message::GET_VALUE:
                // No values are kept: the answer points at closer peers only.
                if (key.empty()) return R::fail("GET_VALUE without a key");
                out.set_key(req.key());
                add_closer(key);
                return std::optional<pb::Message>(std::move(out));
            case pb::Message::PING:
                return std::optional<pb::Message>(std::move(out));
            case pb::Message::PUT_VALUE:
            default:
                return R::fail("request type not served");
        }
    }

    // Reads the next length-prefixed message; nullopt at a clean end of stream before it.
    static Task<Result<std::optional<Bytes>>> read_next(yamux::Stream& s, std::size_t max_len) {
        using R = Result<std::optional<Bytes>>;
        std::uint64_t len = 0;
        // The length is a varint with seven bits per byte, lowest first, where a set top bit means
        // more follow. The bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
        for (int i = 0;; ++i) {
            std::uint8_t b = 0;
            auto n = co_await s.read_some(std::span<std::uint8_t>(&b, 1));
            if (!n) co_return R::fail(n.error());
            if (*n == 0) {
                // Ending before the first byte is how a remote says it has no more requests;
                // ending later is a broken message.
                if (i == 0) co_return std::optional<Bytes>();
                co_return R::fail("stream ended inside a length prefix");
            }
            // A tenth byte is refused, so the largest shift is 56 and the value fits 63 bits
            // without overflow.
            if (i == 9) co_return R::fail("invalid length prefix");
            len |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
            if ((b & 0x80) == 0) break;
        }
        // Checked before the buffer is allocated, so a huge announced length costs no memory.
        if (len > max_len)
            co_return R::fail("message of " + std::to_string(len) + " bytes is over the limit of " +
                              std::to_string(max_len) + " bytes");
        Bytes body(static_cast<std::size_t>(len));
        if (auto st = co_await read_exact(s, body); !st) co_return R::fail(st.error());
        co_return std::optional<Bytes>(std::move(body));
    }

    // Serves requests on one stream in turn until the remote ends it or something fails. It is
    // static and takes its own references, so the object and the stream live as long as the
    // coroutine.
    static Task<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<yamux::Stream> s, PeerId peer) {
        for (;;) {
            auto timed_out = std::make_shared<bool>(false);
            // A new watchdog for each round: the time limit covers waiting for a request and
            // writing its answer, not the whole life of the stream.
            Watchdog w(self->host.executor(), self->config.request_timeout, [s, timed_out] {
                *timed_out = true;
                s->reset();
            });
            auto next = co_await read_next(*s, self->config.max_message_bytes);
            if (!next) {
                // A timeout is not logged, since an idle stream ends this way as well.
                if (!*timed_out) log::warn("[P2P] kad: request from " + short_id(peer) + " refused: " + next.error());
                s->reset();
                break;
            }
            // The remote has closed its side. Closing ours ends the drain that request performs
            // after ADD_PROVIDER.
            if (!*next) {
                (void)co_await s->close_write();
                break;
            }
            auto msg = std::move(**next);
            // The node may have been stopped while the read was waiting.
            if (self->stopped) {
                s->reset();
                break;
            }
            pb::Message req;
            if (!req.ParseFromArray(msg.data(), static_cast<int>(msg.size()))) {
                log::warn("[P2P] kad: request from " + short_id(peer) + " does not decode");
                s->reset();
                break;
            }
            auto ans = self->answer(peer, req);
            if (!ans) {
                log::warn("[P2P] kad: request from " + short_id(peer) + " refused: " + ans.error());
                s->reset();
                break;
            }
            // With no answer due, the loop goes straight on to the next message.
            if (*ans) {
                std::string body = (*ans)->SerializeAsString();
                if (!(co_await write_length_prefixed(*s, as_bytes(body)))) break;
            }
        }
        // Every break leads here, so the place taken by the protocol handler is given back on all
        // these paths.
        --self->inbound_active;
    }

    // ---- lookups ----
    KadQueryId start_query(KadQueryKind kind, Bytes key, Key256 target) {
        auto q = std::make_shared<Query>();
        q->id = next_query++;
        q->kind = kind;
        q->key = std::move(key);
        q->target = target;
        // closest returns nearest first, which sets up the sorted order that insert_candidate's
        // binary search relies on.
        for (const Entry* e : closest(target, config.k, nullptr)) {
            q->cands.push_back(Candidate{e->peer, distance(e->key, target)});
            q->seen.insert(e->peer);
        }
        if (kind == KadQueryKind::GetProviders) {
            // What the local store knows counts as the first step.
            auto local = providers_of(q->key);
            if (!local.empty()) {
                // Marking local providers as known keeps them from being reported again when a
                // remote names them.
                for (const auto& p : local) q->provider_ids.insert(p.peer);
                q->providers = local;
            }
        }
        q->timer = std::make_shared<asio::steady_timer>(host.executor(), config.query_timeout);
        queries[q->id] = q;
        std::weak_ptr<Impl> w = weak_from_this();
        // The handler holds the query and the query holds the timer; cancelling in finish or stop
        // breaks this cycle. A query that has already ended is left alone.
        q->timer->async_wait([w, q](std::error_code ec) {
            auto self = w.lock();
            if (ec || !self || q->finished) return;
            self->finish(q, "timed out");
        });
        // Events of this query go out after the caller has its id.
        asio::post(host.executor(), [self = shared_from_this(), q] {
            // The timeout or stop may have come before this posted work, hence the check for
            // finished.
            if (!q->providers.empty() && !q->finished) {
                KadEvent ev;
                ev.kind = KadEvent::Kind::ProvidersFound;
                ev.query = q->id;
                ev.query_kind = q->kind;
                ev.providers = q->providers;
                self->emit(ev);
            }
            self->step(q);
        });
        return q->id;
    }

    // Runs after the start and after each answer or failure. It starts requests until alpha are in
    // flight or no near candidate is left to ask, and it ends the lookup when nothing can improve
    // the result.
    void step(const std::shared_ptr<Query>& q) {
        if (q->finished || stopped) return;
        using S = Candidate::State;
        while (!q->finished) {
            // The k nearest peers not known to have failed decide the end.
            std::size_t considered = 0;
            bool all_done = true;
            Candidate* next = nullptr;
            for (auto& c : q->cands) {
                // Failed peers take none of the k places, so the next farther one moves up: with k
                // = 20 and two failures among the nearest, the 21st and 22nd are considered too.
                if (c.state == S::Failed) continue;
                if (considered++ >= config.k) break;
                if (c.state != S::Succeeded) all_done = false;
                // The list is sorted, so the first pending one found is the nearest.
                if (c.state == S::Pending && !next) next = &c;
            }
            // Requests still running may bring in closer peers, so the lookup waits for them even
            // when all k have answered. With no candidates at all it ends here at once.
            if (all_done && q->in_flight == 0) {
                finish(q, "");
                return;
            }
            // Either all slots are taken or each near candidate has been asked. While requests
            // run, the next one to end calls step again.
            if (!next || q->in_flight >= config.alpha) {
                if (!next && q->in_flight == 0) finish(q, "");
                return;
            }
            // Marked before the request starts, so the next pass of the loop picks another
            // candidate.
            next->state = S::Waiting;
            ++q->in_flight;
            asio::co_spawn(host.executor(), ask(shared_from_this(), q, next->peer), asio::detached);
        }
    }

    pb::Message query_message(const Query& q) const {
        pb::Message m;
        // Bootstrap and StartProviding are sent as FIND_NODE: both only need the peers nearest to
        // the key. The announcement follows in a separate message.
        m.set_type(q.kind == KadQueryKind::GetProviders ? pb::Message::GET_PROVIDERS : pb::Message::FIND_NODE);
        m.set_key(to_string(q.key));
        return m;
    }

    static Task<void> ask(std::shared_ptr<Impl> self, std::shared_ptr<Query> q, PeerId peer) {
        auto answer = co_await self->request(peer, self->query_message(*q), true);
        // Lowered before any return, as step would otherwise count a request that has ended.
        --q->in_flight;
        if (self->stopped) co_return;
        // Looked up again after the await, because other answers may have inserted into the vector
        // meanwhile and moved its elements.
        auto* cand = self->candidate(*q, peer);
        if (!answer) {
            log::debug("[P2P] kad: " + short_id(peer) + " did not answer: " + answer.error());
            self->mark_stale(peer);
            if (cand) cand->state = Candidate::State::Failed;
            // The failure frees a slot and lets a farther candidate into the k considered.
            if (!q->finished) self->step(q);
            co_return;
        }
        if (cand) cand->state = Candidate::State::Succeeded;
        // A peer that answers the protocol is a good table entry.
        self->upsert(peer, self->host.addresses_of(peer));
        // A late answer still improves the table, but it no longer changes a lookup that has been
        // reported.
        if (q->finished) co_return;
        std::vector<KadProvider> fresh;
        int n = 0;
        for (const auto& p : answer->providerpeers()) {
            // Bounds the work one answer can cause; entries beyond the limit are ignored, and
            // malformed ones count towards it.
            if (++n > static_cast<int>(self->config.max_providers_per_key)) break;
            auto id = PeerId::from_bytes(as_bytes(p.id()));
            // The first answer to name a provider wins; the same peer in later answers is skipped,
            // even with other addresses.
            if (!id || q->provider_ids.count(*id)) continue;
            auto addrs = self->decode_addrs(p);
            if (!addrs.empty() && *id != self->host.peer_id()) self->host.add_addresses(*id, addrs);
            q->provider_ids.insert(*id);
            fresh.push_back(KadProvider{*id, addrs});
        }
        n = 0;
        for (const auto& p : answer->closerpeers()) {
            if (++n > static_cast<int>(self->config.k)) break;
            auto id = PeerId::from_bytes(as_bytes(p.id()));
            if (!id || *id == self->host.peer_id() || q->seen.count(*id)) continue;
            auto addrs = self->decode_addrs(p);
            // A peer nobody can dial is passed over without being marked as seen, so a later
            // answer that carries its address can still bring it in.
            if (addrs.empty() && self->host.addresses_of(*id).empty()) continue;
            // The host needs the addresses in its book before ask can open a stream to the
            // candidate.
            self->host.add_addresses(*id, addrs);
            q->seen.insert(*id);
            self->insert_candidate(*q, Candidate{*id, distance(kad_key(id->bytes()), q->target)});
        }
        if (!fresh.empty()) {
            // The query keeps all providers for the final event, while the event below carries
            // only the new ones.
            for (const auto& p : fresh) q->providers.push_back(p);
            KadEvent ev;
            ev.kind = KadEvent::Kind::ProvidersFound;
            ev.query = q->id;
            ev.query_kind = q->kind;
            ev.providers = std::move(fresh);
            self->emit(ev);
        }
        self->step(q);
    }

    Candidate* candidate(Query& q, const PeerId& peer) {
        for (auto& c : q.cands)
            if (c.peer == peer) return &c;
        return nullptr;
    }
    void insert_candidate(Query& q, Candidate c) {
        // Inserting before the first candidate that is not nearer keeps the list sorted by
        // distance.
        auto pos = std::lower_bound(q.cands.begin(), q.cands.end(), c.dist,
                                    [](const Candidate& a, const Key256& d) { return a.dist < d; });
        q.cands.insert(pos, std::move(c));
        // Far candidates nobody has asked yet are dropped to keep a lookup's memory bounded.
        std::size_t cap = config.k * 8;
        while (q.cands.size() > cap) {
            // Searching from the back finds the farthest pending one. Waiting and finished
            // candidates stay, since ask and finish still need them, even if the list then remains
            // over the cap.
            auto it = std::find_if(q.cands.rbegin(), q.cands.rend(),
                                   [](const Candidate& x) { return x.state == Candidate::State::Pending; });
            if (it == q.cands.rend()) break;
            // A reverse iterator's base is one past its element, so it is advanced by one first to
            // erase the element that was found.
            q.cands.erase(std::next(it).base());
        }
    }

    void finish(const std::shared_ptr<Query>& q, std::string error) {
        // The timeout and the last answer can both lead here; only the first one counts.
        if (q->finished) return;
        q->finished = true;
        q->timer->cancel();
        queries.erase(q->id);
        std::vector<PeerId> closest_ok;
        // Candidates are sorted, so these are the nearest k that answered.
        for (const auto& c : q->cands)
            if (c.state == Candidate::State::Succeeded && closest_ok.size() < config.k) closest_ok.push_back(c.peer);
        // An error given by the caller is kept. Providers from the local store alone are enough
        // for success, even if no peer answered.
        if (error.empty() && closest_ok.empty() && q->providers.empty())
            error = q->cands.empty() ? "No known peers." : "no peer answered";
        // The finished event is left to announce, after the records are sent. This also happens
        // after a timeout, with the peers that had answered by then.
        if (q->kind == KadQueryKind::StartProviding && !closest_ok.empty() && !stopped) {
            asio::co_spawn(host.executor(), announce(shared_from_this(), q, closest_ok), asio::detached);
            return;
        }
        emit_finished(*q, std::move(closest_ok), std::move(error));
    }

    void emit_finished(const Query& q, std::vector<PeerId> closest_ok, std::string error) {
        KadEvent ev;
        ev.kind = KadEvent::Kind::QueryFinished;
        ev.query = q.id;
        ev.query_kind = q.kind;
        ev.providers = q.providers;
        ev.closest = std::move(closest_ok);
        ev.error = std::move(error);
        emit(ev);
    }

    // Sends ADD_PROVIDER for the query's key to each of `peers`, then reports the query finished.
    static Task<void> announce(std::shared_ptr<Impl> self, std::shared_ptr<Query> q, std::vector<PeerId> peers) {
        pb::Message m;
        m.set_type(pb::Message::ADD_PROVIDER);
        m.set_key(to_string(q->key));
        self->fill_peer(m.add_providerpeers(), self->host.peer_id(), self->clean_addrs(self->host.listen_addresses()));
        // The counters and the signal are shared because each request runs as its own coroutine
        // and the last to end wakes this one.
        auto pending = std::make_shared<std::size_t>(peers.size());
        auto failures = std::make_shared<std::size_t>(0);
        auto done = std::make_shared<Signal>(self->host.executor());
        for (const auto& p : peers) {
            // The lambda captures nothing on purpose: the closure is gone while its coroutine
            // still runs, but parameters are copied into the coroutine's frame.
            asio::co_spawn(self->host.executor(), [](std::shared_ptr<Impl> self, PeerId p, pb::Message m,
                                                     std::shared_ptr<std::size_t> pending,
                                                     std::shared_ptr<std::size_t> failures,
                                                     std::shared_ptr<Signal> done) -> Task<void> {
                auto r = co_await self->request(p, std::move(m), false);
                if (!r) ++*failures;
                if (--*pending == 0) done->notify();
            }(self, p, m, pending, failures, done), asio::detached);
        }
        while (*pending > 0) co_await done->wait();
        if (self->stopped) co_return;
        // One delivered record is enough: four failures out of five still count as success, and
        // only failure at every peer is reported.
        self->emit_finished(*q, peers, *failures == peers.size() ? "no peer took the provider record" : "");
    }

    void stop() {
        stopped = true;
        // No listener is called by later events, even from coroutines that are still winding down.
        listeners.clear();
        sweep_timer.cancel();
        bootstrap_timer.cancel();
        for (auto& [id, q] : queries) {
            // Marks each query before the map lets go of it, as running ask coroutines hold their
            // own reference and check this flag. No finished event is sent for these queries.
            q->finished = true;
            q->timer->cancel();
        }
        queries.clear();
    }
};

Kademlia::Kademlia(Host& host, KademliaConfig config) : impl_(std::make_shared<Impl>(host, std::move(config))) {
    // The host keeps the callbacks below, so they hold only a weak reference and do not stop the
    // object from being destroyed.
    std::weak_ptr<Impl> w = impl_;
    host.handle(impl_->config.protocol, [w](std::shared_ptr<yamux::Stream> s, const PeerId& peer) {
        auto self = w.lock();
        if (!self || self->stopped) {
            s->reset();
            return;
        }
        // Checked before the coroutine is started, so a refused stream costs next to nothing.
        if (self->inbound_active >= self->config.max_inbound_streams) {
            log::warn("[P2P] kad: too many concurrent requests, stream from " + short_id(peer) + " refused");
            s->reset();
            return;
        }
        // Counted here and not in serve, so that streams arriving before the coroutine first runs
        // are already included.
        ++self->inbound_active;
        asio::co_spawn(self->host.executor(), Impl::serve(self, s, peer), asio::detached);
    });
    host.on_event([w](const HostEvent& e) {
        auto self = w.lock();
        if (!self || self->stopped || e.kind != HostEvent::Kind::Identified) return;
        const auto& protos = e.info.protocols;
        bool speaks = std::find(protos.begin(), protos.end(), self->config.protocol) != protos.end();
        if (speaks) {
            auto addrs = e.info.listen_addrs;
            // The address we dialled is known to work. For an inbound connection the remote
            // address is usually a temporary port that cannot be dialled, so it is not used.
            if (addrs.empty() && e.direction == Direction::Outbound) addrs.push_back(e.addr);
            self->upsert(e.peer, addrs);
        } else {
            // A peer that stopped serving the protocol (client mode) leaves the table.
            self->remove(e.peer);
        }
    });
    // The timers need weak_from_this, which works only once make_shared has returned, so they are
    // started here and not in Impl's constructor. The posted lambda uses locals by reference,
    // hence the wait; the host must be able to run it while this thread blocks.
    std::promise<void> started;
    host.post([&] {
        impl_->schedule_sweep();
        impl_->schedule_bootstrap();
        started.set_value();
    });
    started.get_future().wait();
}

Kademlia::~Kademlia() {
    // Coroutines still running keep Impl alive past this point and find it stopped when they
    // resume.
    impl_->host.invoke([&] { impl_->stop(); });
}

const KademliaConfig& Kademlia::config() const { return impl_->config; }

void Kademlia::on_event(std::function<void(const KadEvent&)> fn) {
    impl_->host.invoke([&] { impl_->listeners.push_back(std::move(fn)); });
}

bool Kademlia::add_address(const PeerId& peer, const Multiaddr& addr) {
    auto plain = addr.without_peer_id();
    // upsert would drop such an address and might still add the peer on other grounds, so it is
    // refused here.
    if (!plain.tcp_target()) return false;
    // False can also mean that the bucket is full of peers worth keeping.
    return impl_->upsert(peer, {plain});
}

void Kademlia::remove_address(const PeerId& peer, const Multiaddr& addr) {
    auto* e = impl_->find_entry(peer);
    if (!e) return;
    // Stored addresses carry no peer id, so the given one is stripped to make them compare equal.
    auto plain = addr.without_peer_id();
    e->addrs.erase(std::remove(e->addrs.begin(), e->addrs.end(), plain), e->addrs.end());
    // Without an address the entry is of no use for dialling. The pointer e is invalid after this
    // call.
    if (e->addrs.empty()) impl_->remove(peer);
}

void Kademlia::remove_peer(const PeerId& peer) { impl_->remove(peer); }

Result<KadQueryId> Kademlia::bootstrap() {
    // Fails at once instead of starting a lookup that would end with the same error.
    if (impl_->table_size() == 0) return Result<KadQueryId>::fail("No known peers.");
    return impl_->start_query(KadQueryKind::Bootstrap, impl_->host.peer_id().bytes(), impl_->self_key);
}

Result<KadQueryId> Kademlia::start_providing(Bytes key) {
    using R = Result<KadQueryId>;
    if (key.empty() || key.size() > impl_->config.max_key_bytes) return R::fail("key must be 1 to " +
                                                                              std::to_string(impl_->config.max_key_bytes) + " bytes");
    // Providing a key again only renews it, so that is allowed even at the limit.
    if (!impl_->provided.count(key) && impl_->provided.size() >= impl_->config.max_provided_keys)
        return R::fail("too many provided keys (" + std::to_string(impl_->config.max_provided_keys) + ")");
    // Recorded before the lookup, so the key is served to others at once and announced again
    // later, even if this first round reaches nobody.
    impl_->provided[key] = Clock::now() + impl_->config.provider_republish_interval;
    // Hashed in its own statement, because the order in which arguments are evaluated is not fixed
    // and the key could already have been moved away.
    Key256 target = kad_key(key);
    return impl_->start_query(KadQueryKind::StartProviding, std::move(key), target);
}

// Nothing is sent to other peers: records they hold stay until they expire. A lookup already
// running for the key goes on.
void Kademlia::stop_providing(const Bytes& key) { impl_->provided.erase(key); }

KadQueryId Kademlia::get_providers(Bytes key) {
    Key256 target = kad_key(key);
    return impl_->start_query(KadQueryKind::GetProviders, std::move(key), target);
}

KadQueryId Kademlia::find_node(const PeerId& target) {
    // The lookup's result is the list of nearest peers that answered, which need not contain the
    // target itself.
    return impl_->start_query(KadQueryKind::FindNode, target.bytes(), kad_key(target.bytes()));
}

std::size_t Kademlia::routing_table_size() const { return impl_->table_size(); }

// Walks the live buckets without a lock, so it belongs where the table is changed; other threads
// use routing_table_snapshot.
std::vector<PeerId> Kademlia::routing_table_peers() const {
    std::vector<PeerId> out;
    for (const auto& b : impl_->buckets)
        for (const auto& e : b) out.push_back(e.peer);
    return out;
}

std::vector<PeerId> Kademlia::routing_table_snapshot() const {
    // Reads the copy made by publish, which follows the table each time a peer joins or leaves.
    std::lock_guard lock(impl_->published_mutex);
    return impl_->published;
}

std::vector<Multiaddr> Kademlia::addresses_in_table(const PeerId& peer) const {
    const auto* e = impl_->find_entry(peer);
    return e ? e->addrs : std::vector<Multiaddr>{};
}

// Includes this node when it provides the key, and leaves out expired records.
std::vector<KadProvider> Kademlia::local_providers(const Bytes& key) const { return impl_->providers_of(key); }

// This count and the one of entries leave out our own keys and may include expired records until
// the next sweep.
std::size_t Kademlia::stored_provider_keys() const { return impl_->providers.size(); }

std::size_t Kademlia::stored_provider_entries() const {
    std::size_t n = 0;
    for (const auto& [k, v] : impl_->providers) n += v.size();
    return n;
}

}  // namespace zevo::p2p
