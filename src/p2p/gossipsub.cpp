/*
 * Spreads signed topic messages over a mesh of subscribed peers, tells other peers of recent ids
 * with IHAVE and answers their IWANT from a cache. Inbound data runs from reader to handle_rpc and
 * on to handle_message or the control handlers; outbound RPCs go through send(), a bounded queue
 * per peer and that peer's writer coroutine. A periodic heartbeat repairs the meshes, expires
 * state and sends the gathered control messages. The maps have no lock, so public methods that
 * touch them hop to the host thread, and coroutines hold the router weakly so it can be destroyed
 * while they wait.
 */
#include "p2p/gossipsub.hpp"

#include "base/log.hpp"
#include "p2p/proto/rpc.pb.h"
#include "p2p/seen_ids.hpp"
#include "p2p/source_scope.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <unordered_map>

namespace zevo::p2p {

namespace {

using Clock = std::chrono::steady_clock;
using MsgId = std::string;  // message id bytes, as a map key

MsgId id_key(ByteView id) { return to_string(id); }

// find + erase: erasing by key trips a false -Wstringop-overread in g++ 12 for PeerId keys.
template <class C, class K>
void erase_key(C& c, const K& k) {
    auto it = c.find(k);
    if (it != c.end()) c.erase(it);
}

Status check(bool ok, const std::string& what) { return ok ? Status::success() : Status::fail(what); }

// What one message-cache entry costs beside its encoded form.
constexpr std::size_t kCacheEntryOverhead = 256;

using Counter = std::shared_ptr<std::atomic<std::size_t>>;

// The bytes of a delivered message, counted for its peer and the router,
// and reserved in the resource account under its connection, until the last
// copy of the message lets go of it (on any thread).
struct DeliveryHold {
    // Adds to both counters on construction and subtracts the same `bytes` on destruction. Copying
    // is deleted because a second copy would subtract the amount twice; sharing is done through a
    // shared_ptr to the hold instead.
    DeliveryHold(Counter n, Counter p, std::size_t b, MemoryReservation r)
        : node(std::move(n)), peer(std::move(p)), bytes(b), reserved(std::move(r)) {
        node->fetch_add(bytes);
        peer->fetch_add(bytes);
    }
    ~DeliveryHold() {
        node->fetch_sub(bytes);
        peer->fetch_sub(bytes);
    }
    DeliveryHold(const DeliveryHold&) = delete;
    DeliveryHold& operator=(const DeliveryHold&) = delete;
    Counter node, peer;
    std::size_t bytes;
    MemoryReservation reserved;
};

// `n` bytes reserved under the connection's scope; an empty reservation when
// the connection has none (nothing to refuse then), nothing when refused.
std::optional<MemoryReservation> reserve_under(const std::shared_ptr<ConnectionScope>& scope, std::size_t n) {
    if (!scope) return MemoryReservation{};
    auto r = scope->reserve(n);
    if (!r) return std::nullopt;
    return std::move(r).value();
}

}  // namespace

// Checks run in order and the first failure is returned. Weights of penalties must be zero or
// negative, since score() multiplies them by a squared surplus; a positive one would reward the
// behaviour it is meant to punish.
Status PeerScoreParams::validate() const {
    // Written as a negated comparison so that NaN, for which `>= 0` is false, is refused as well.
    if (!(topic_score_cap >= 0)) return Status::fail("invalid topic score cap; must be non-negative");
    if (ip_colocation_factor_weight > 0)
        return Status::fail("invalid ip_colocation_factor_weight; must be negative (or 0 to disable)");
    if (ip_colocation_factor_weight != 0 && ip_colocation_factor_threshold < 1)
        return Status::fail("invalid ip_colocation_factor_threshold; must be at least 1");
    if (behaviour_penalty_weight > 0)
        return Status::fail("invalid behaviour_penalty_weight; must be negative (or 0 to disable)");
    if (behaviour_penalty_weight != 0 && !(behaviour_penalty_decay > 0 && behaviour_penalty_decay < 1))
        return Status::fail("invalid behaviour_penalty_decay; must be between 0 and 1");
    if (behaviour_penalty_threshold < 0) return Status::fail("invalid behaviour_penalty_threshold; must be >= 0");
    if (decay_interval < std::chrono::seconds(1)) return Status::fail("invalid decay_interval; must be at least 1s");
    if (!(decay_to_zero > 0 && decay_to_zero < 1)) return Status::fail("invalid decay_to_zero; must be between 0 and 1");
    return Status::success();
}

// Enforces graylist <= publish <= gossip <= 0, so a peer whose score falls loses gossip first,
// then our published messages, and last has its RPCs ignored altogether. For example -10, -50 and
// -80 for gossip, publish and graylist pass, while a publish threshold of -5 with a gossip
// threshold of -10 fails.
Status PeerScoreThresholds::validate() const {
    if (gossip_threshold > 0) return Status::fail("invalid gossip threshold; it must be <= 0");
    if (publish_threshold > 0 || publish_threshold > gossip_threshold)
        return Status::fail("invalid publish threshold; it must be <= 0 and <= gossip threshold");
    if (graylist_threshold > 0 || graylist_threshold > publish_threshold)
        return Status::fail("invalid graylist threshold; it must be <= 0 and <= publish threshold");
    if (accept_px_threshold < 0) return Status::fail("invalid accept PX threshold; it must be >= 0");
    if (opportunistic_graft_threshold < 0) return Status::fail("invalid opportunistic grafting threshold; it must be >= 0");
    return Status::success();
}

// Every check in the list is evaluated before the loop starts, and the first failed one is
// reported. Other code leans on these relations without testing them again: the heartbeat slices a
// mesh at retain_scores, and queue_has_room counts on a queue limit that holds at least one full
// RPC.
Status GossipsubConfig::validate() const {
    for (auto st : {check(heartbeat_interval.count() > 0, "heartbeat interval must be positive"),
                    check(mesh_n_low <= mesh_n && mesh_n <= mesh_n_high, "mesh bounds must satisfy D_lo <= D <= D_hi"),
                    check(mesh_n_low > 0, "D_lo must be positive"),
                    check(mesh_outbound_min <= mesh_n_low && mesh_outbound_min * 2 <= mesh_n,
                          "D_out must be at most D_lo and at most D/2"),
                    check(retain_scores <= mesh_n, "D_score must be at most D"),
                    check(history_gossip > 0 && history_gossip <= history_length,
                          "history_gossip must be between 1 and history_length"),
                    check(max_transmit_size >= 1024, "max transmit size must be at least 1024 bytes"),
                    check(gossip_factor >= 0 && gossip_factor <= 1, "gossip factor must be between 0 and 1"),
                    check(max_queued_bytes >= max_transmit_size, "the outbound queue must hold at least one RPC"),
                    check(max_total_queued_bytes >= max_queued_bytes, "all outbound queues must hold at least one queue"),
                    check(max_cache_bytes_per_peer <= max_cache_bytes, "a peer's share of the message cache must fit it"),
                    check(max_delivering_bytes_per_peer >= max_transmit_size &&
                              max_delivering_bytes >= max_delivering_bytes_per_peer,
                          "the delivery limits must hold at least one message of each peer"),
                    check(max_seen_bytes >= 1024, "the seen cache must hold at least 1024 bytes"),
                    check(max_messages_per_source_burst >= 1 && max_messages_per_source_per_second > 0,
                          "a source must be allowed some messages"),
                    check(max_messages_burst >= 1 && max_messages_per_second > 0,
                          "the node must be allowed some messages")})
        if (!st) return Status::fail("gossipsub configuration: " + st.error());
    return Status::success();
}

// ---------------------------------------------------------------------------

SourceRates::SourceRates(const GossipsubConfig& c)
    : source_burst_(static_cast<double>(c.max_messages_per_source_burst)),
      source_rate_(c.max_messages_per_source_per_second),
      node_burst_(static_cast<double>(c.max_messages_burst)),
      node_rate_(c.max_messages_per_second) {}

// Counts the sources seen within kActiveSourceWindow, walking the buckets at most once a second
// and answering from active_ in between. The floor of 1 keeps burst_share and rate_share from
// dividing by zero.
std::size_t SourceRates::active(Clock::time_point now) {
    if (now - counted_at_ >= std::chrono::seconds(1)) {
        counted_at_ = now;
        active_ = static_cast<std::size_t>(std::count_if(
            buckets_.begin(), buckets_.end(), [&](const auto& e) { return now - e.second.at < kActiveSourceWindow; }));
    }
    return std::max<std::size_t>(active_, 1);
}

// The node's burst divided by the active sources, raised to kMinSourceBurst and then capped at
// source_burst_. With a node burst of 1000 and a source burst of 100, 4 active sources get 100
// each (250 capped), while 50 sources get 20, or kMinSourceBurst if that is larger.
double SourceRates::burst_share(Clock::time_point now) {
    return std::min(source_burst_, std::max(kMinSourceBurst, node_burst_ / static_cast<double>(active(now))));
}

double SourceRates::rate_share(Clock::time_point now) {
    return std::min(source_rate_, std::max(kMinSourceShare, node_rate_ / static_cast<double>(active(now))));
}

// Token bucket per source: refills by elapsed time, then spends one token if a whole one is there.
// With 0.4 tokens, a rate of 2 a second and 0.5 s elapsed, the bucket holds 1.4, the message
// passes and 0.4 remains. A refusal takes no token.
bool SourceRates::take(const std::string& source, Clock::time_point now) {
    auto it = buckets_.find(source);
    if (it == buckets_.end()) {
        if (buckets_.size() >= kMaxSources) forget_full(now);
        ++active_;  // a newcomer shares from now on, not from the next count
        // A new source starts with a full bucket at the current share, so its first messages pass
        // without waiting for a refill.
        it = buckets_.emplace(source, Bucket{burst_share(now), now}).first;
    }
    Bucket& b = it->second;
    const double elapsed = std::chrono::duration<double>(now - b.at).count();
    // The cap is the current share and not the one the bucket began with, so a full bucket shrinks
    // when more sources become active.
    b.tokens = std::min(burst_share(now), b.tokens + elapsed * rate_share(now));
    // Moved forward on a refusal too: the time elapsed has already been turned into tokens and
    // would be credited twice otherwise. It also keeps a source that is being refused counted as
    // active.
    b.at = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

// Buckets quiet for the whole window hold nothing worth keeping; when even
// so too many sources are tracked, all go (each starts afresh).
void SourceRates::forget_full(Clock::time_point now) {
    std::erase_if(buckets_, [&](const auto& e) { return now - e.second.at >= kActiveSourceWindow; });
    if (buckets_.size() >= kMaxSources) buckets_.clear();
    // Resetting the time of the last count makes the next active() walk the buckets again, since
    // active_ may still include sources just removed.
    counted_at_ = {};
}


// The router's state and logic, used on the host thread. It has to be owned by a shared_ptr,
// because the timer and the coroutines reach it through weak_from_this().
class Gossipsub::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(Host& host, GossipsubConfig config)
        : host_(host), config_(std::move(config)), timer_(host.executor()), rng_(std::random_device{}()) {
        // Sequence numbers start at the wall clock in nanoseconds, so a restarted node goes on
        // above the numbers of its previous run as long as the clock was not set back.
        seqno_ = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    }

    // What is kept for a peer while it is connected. It is held by shared_ptr because the writer
    // coroutine may still be suspended on it after remove_peer has dropped it from peers_; a peer
    // that comes back gets a new object, which is how an old writer knows it is out of date.
    struct PeerState {
        explicit PeerState(const asio::any_io_executor& ex) : wake(ex) {}
        PeerId id;
        bool outbound = false;
        // Decides whether a PRUNE to this peer carries a backoff and peer suggestions.
        bool v11 = true;           // false for a /meshsub/1.0.0 peer
        bool gossip = false;       // a meshsub stream was negotiated in either direction
        std::string ip;
        std::string scope = "other";  // source_scope of its connection
        // Its connection's share of the resource account, which what the
        // router holds for the peer is reserved under.
        std::shared_ptr<ConnectionScope> account;
        MemoryReservation queue_reserved;  // as large as `queued_bytes`
        Counter delivering = std::make_shared<std::atomic<std::size_t>>(0);
        std::set<std::string> topics;
        // outbound side
        std::shared_ptr<yamux::Stream> out;
        // At most one writer runs per peer state: set by start_writer before the coroutine is
        // spawned and cleared when it ends.
        bool writer_running = false;
        // Set when opening a gossipsub stream fails. While it is true, send() drops RPCs and the
        // peer is no candidate for a mesh; an inbound gossipsub stream or a new identify result
        // clears it.
        bool unsupported = false;
        std::deque<Bytes> queue;
        std::size_t queued_bytes = 0;
        Signal wake;
        // inbound side: the newest stream, and older ones the peer replaced
        // but has not ended, still read for what it sent on them before
        std::shared_ptr<yamux::Stream> in;
        std::vector<std::shared_ptr<yamux::Stream>> older_in;
        // per heartbeat
        std::size_t ihave_seen = 0;
        std::size_t iasked = 0;
    };
    // Kept apart from PeerState so that a penalty outlives the connection; a peer cannot shed it
    // by reconnecting before `expires`, which counts only while `connected` is false.
    struct ScoreState {
        double app = 0;
        double behaviour_penalty = 0;
        std::string ip;
        bool connected = false;
        Clock::time_point expires{};
    };
    struct CacheEntry {
        pubsub::Message msg;
        std::string encoded;  // protobuf Message form
        // How often each peer has fetched this message by IWANT, checked against
        // gossip_retransmission.
        std::map<PeerId, std::size_t> served;
        PeerId received_from;  // ourselves for our own messages
        std::size_t cost = 0;
        MemoryReservation reserved;
    };

    Host& host_;
    GossipsubConfig config_;
    bool scoring_ = false;
    bool stopped_ = false;
    asio::steady_timer timer_;
    std::mt19937_64 rng_;
    std::uint64_t seqno_ = 0;
    std::uint64_t heartbeat_ticks_ = 0;
    Clock::time_point last_decay_ = Clock::now();
    std::vector<std::function<void(const GossipEvent&)>> listeners_;

    std::map<PeerId, std::shared_ptr<PeerState>> peers_;
    std::map<PeerId, ScoreState> scores_;
    // Having a key here is what being subscribed means, so a topic with no peers still has its
    // entry with an empty set.
    std::map<std::string, std::set<PeerId>> mesh_;  // keys: the subscribed topics
    // Peers used for publishing on topics we are not subscribed to, kept for a while so that
    // successive messages take the same path.
    std::map<std::string, std::set<PeerId>> fanout_;
    std::map<std::string, Clock::time_point> fanout_last_pub_;
    // Until when a peer may not be grafted again for a topic. Entries stay when the peer
    // disconnects, so reconnecting does not lift a backoff.
    std::map<std::pair<std::string, PeerId>, Clock::time_point> backoff_;

    std::unordered_map<MsgId, CacheEntry> mcache_;
    // Starts with one empty window, because cache_put writes to front() without a check. Each
    // heartbeat pushes a new one.
    std::deque<std::vector<std::pair<MsgId, std::string>>> windows_{1};  // front: newest
    SeenIds seen_{config_.max_seen_bytes};

    // ---- memory held for message bytes (host thread, but `delivering_`) ----
    std::size_t queued_total_ = 0;
    std::size_t cache_bytes_ = 0;
    std::map<PeerId, std::size_t> cache_by_peer_;
    Counter delivering_ = std::make_shared<std::atomic<std::size_t>>(0);
    struct Drops {
        std::uint64_t messages = 0, uncached = 0, rpcs = 0, rate = 0;
    };
    // New messages each source address may still bring now.
    SourceRates rates_{config_};
    Drops dropped_;                       // since the start
    Drops reported_;                      // at the last report
    Clock::time_point drops_reported_at_ = Clock::now();
    std::uint64_t signature_checks_ = 0;
    // IWANT promises: one advertised id per IWANT we sent, with its deadline.
    std::unordered_map<MsgId, std::map<PeerId, Clock::time_point>> promises_;

    // Control messages gathered during a heartbeat, sent at its end.
    struct Pending {
        std::vector<std::string> graft, prune;
        std::map<std::string, std::vector<MsgId>> ihave;
    };
    std::map<PeerId, Pending> pending_;

    // ---- events ----
    void emit(const GossipEvent& e) {
        // Iterates over a copy so that a listener may register another one, or cause stop() to
        // clear the list, without invalidating the loop.
        auto copy = listeners_;
        for (auto& fn : copy) fn(e);
    }

    // ---- scoring ----
    double score(const PeerId& p) const {
        if (!scoring_) return 0;
        auto it = scores_.find(p);
        if (it == scores_.end()) return 0;
        const auto& sp = config_.score_params;
        const ScoreState& s = it->second;
        double topic = std::min(0.0, sp.topic_score_cap);  // no per-topic parameters
        double total = topic + s.app * sp.app_specific_weight;
        if (!s.ip.empty() && sp.ip_colocation_factor_weight != 0) {
            std::size_t shared = 0;
            for (const auto& [id, st] : peers_)
                if (st->ip == s.ip) ++shared;
            double surplus = static_cast<double>(shared) - sp.ip_colocation_factor_threshold;
            // The surplus is squared, so crowding on one address gets costly fast: 13 peers
            // against a threshold of 10 give 3 * 3 = 9, which a weight of -5 turns into -45 for
            // each of them.
            if (surplus > 0) total += surplus * surplus * sp.ip_colocation_factor_weight;
        }
        double excess = s.behaviour_penalty - sp.behaviour_penalty_threshold;
        // Penalties up to the threshold are tolerated. With a threshold of 6, a penalty of 8
        // leaves an excess of 2, squared to 4 and multiplied by the weight.
        if (excess > 0) total += excess * excess * sp.behaviour_penalty_weight;
        return total;
    }

    // Adds to the behaviour penalty, creating the score entry if there is none. A peer that is no
    // longer connected has its retention restarted, so the new penalty does not vanish with an old
    // expiry.
    void penalise(const PeerId& p, double count, const std::string& why) {
        log::debug("[GOSSIP] penalty for " + p.to_string() + ": " + why);
        if (!scoring_) return;
        auto& sc = scores_[p];
        sc.behaviour_penalty += count;
        if (!sc.connected) sc.expires = Clock::now() + config_.score_params.retain_score;
    }

    // Drops expired entries of disconnected peers and shrinks the remaining penalties. The decay
    // is geometric and would not reach zero by itself, hence the cut-off: with a decay of 0.9 and
    // decay_to_zero of 0.01, 0.011 becomes 0.0099 and then 0. The application score does not
    // decay.
    void decay_scores() {
        const auto& sp = config_.score_params;
        auto now = Clock::now();
        for (auto it = scores_.begin(); it != scores_.end();) {
            ScoreState& s = it->second;
            if (!s.connected && now >= s.expires) {
                it = scores_.erase(it);
                continue;
            }
            s.behaviour_penalty *= sp.behaviour_penalty_decay;
            if (s.behaviour_penalty < sp.decay_to_zero) s.behaviour_penalty = 0;
            // A disconnected peer whose scores are back at zero is worth no more than an unknown
            // one, so its entry goes before the retention time is over.
            if (!s.connected && s.behaviour_penalty == 0 && s.app == 0) {
                it = scores_.erase(it);
                continue;
            }
            ++it;
        }
    }

    // ---- peers ----
    std::shared_ptr<PeerState> add_peer(const PeerId& p) {
        auto it = peers_.find(p);
        if (it != peers_.end()) return it->second;
        auto st = std::make_shared<PeerState>(host_.executor());
        st->id = p;
        if (auto c = host_.connection(p)) {
            st->outbound = c->direction == Direction::Outbound;
            if (auto t = c->remote_addr.tcp_target()) st->ip = t->host;
            st->scope = source_scope(c->remote_addr);
            st->account = c->scope;
            if (st->account) st->queue_reserved = MemoryReservation(st->account);
        }
        // Must come before greet(): send() looks the peer up in peers_ to start its writer, and
        // would queue the RPC with nobody to write it otherwise.
        peers_[p] = st;
        // Picks up a retained entry if there is one, so earlier penalties apply from the start.
        auto& sc = scores_[p];
        sc.connected = true;
        sc.ip = st->ip;
        greet(st);
        return st;
    }

    // Our subscriptions open the conversation.
    void greet(const std::shared_ptr<PeerState>& st) {
        // With nothing to announce the writer is started all the same, as opening the stream is
        // how we learn whether the peer speaks gossipsub.
        if (mesh_.empty()) {
            start_writer(st);
            return;
        }
        pb::RPC hello;
        for (const auto& [topic, _] : mesh_) add_subscription(hello, topic, true);
        send(*st, hello);
    }

    // Forgets the peer's live state but leaves backoff_ and promises_ alone, so a peer that
    // returns is still held to both.
    void remove_peer(const PeerId& p) {
        auto it = peers_.find(p);
        if (it == peers_.end()) return;
        // Keeps the state alive past the erase below, for the clean-up that follows.
        auto st = it->second;
        peers_.erase(it);
        for (auto& [_, m] : mesh_) erase_key(m, p);
        for (auto& [_, f] : fanout_) erase_key(f, p);
        erase_key(pending_, p);
        clear_queue(*st);
        if (st->out) st->out->reset();
        reset_inbound(*st);
        // Wakes a writer waiting on an empty queue; it finds itself missing from peers_ and ends.
        st->wake.notify();
        auto sc = scores_.find(p);
        if (sc != scores_.end()) {
            // A score of nothing but zeros is what an unknown peer has: only
            // a penalty or an application score is worth retaining.
            if (sc->second.behaviour_penalty == 0 && sc->second.app == 0) {
                scores_.erase(sc);
                return;
            }
            sc->second.connected = false;
            sc->second.expires = Clock::now() + config_.score_params.retain_score;
        }
    }

    // A connection that replaced another (two peers dialling each other at
    // once, a direct one after a relayed one) leaves the peer's streams on the
    // closed one, whichever of the two events comes first: the conversation
    // starts afresh. Streams of the live connection are kept.
    bool restart_if_stale(const PeerId& p) {
        auto it = peers_.find(p);
        if (it == peers_.end()) return false;
        const auto& st = *it->second;
        if (!((st.out && st.out->dead()) || (st.in && st.in->dead()))) return false;
        remove_peer(p);
        return true;
    }

    void on_host_event(const HostEvent& e) {
        if (stopped_) return;
        switch (e.kind) {
        case HostEvent::Kind::Connected:
            if (e.limited) break;  // gossip waits for a direct connection
            restart_if_stale(e.peer);
            add_peer(e.peer);
            break;
        case HostEvent::Kind::Disconnected:
            // One of several connections may have closed. The peer is removed only when none is
            // left; if another remains, its state is rebuilt only when its streams were on the
            // closed one.
            if (!host_.connection(e.peer)) remove_peer(e.peer);
            else if (restart_if_stale(e.peer)) add_peer(e.peer);
            break;
        case HostEvent::Kind::Identified: {
            // A peer that learnt gossip later (identify push) gets a new try.
            auto it = peers_.find(e.peer);
            if (it == peers_.end() || !it->second->unsupported) break;
            const auto& ps = e.info.protocols;
            bool speaks = std::find(ps.begin(), ps.end(), std::string(MESHSUB_V11)) != ps.end() ||
                          std::find(ps.begin(), ps.end(), std::string(MESHSUB_V10)) != ps.end();
            if (speaks) {
                // Cleared before greet(), since send() and start_writer() do nothing for an
                // unsupported peer.
                it->second->unsupported = false;
                greet(it->second);
            }
            break;
        }
        default:
            break;
        }
    }

    // ---- outbound ----
    static Bytes frame(const std::string& body) {
        Bytes out = varint_encode(body.size());
        append(out, as_bytes(body));
        return out;
    }

    // Splits an RPC into pieces that each fit the transmit size.
    std::vector<std::string> fragment(const pb::RPC& rpc) const {
        std::string whole = rpc.SerializeAsString();
        std::size_t limit = config_.max_transmit_size;
        if (whole.size() <= limit) return {std::move(whole)};
        std::vector<std::string> out;
        pb::RPC cur;
        auto flush = [&] {
            // An empty RPC is skipped, so the last flush adds nothing when all has gone out
            // already.
            if (cur.ByteSizeLong() > 0) out.push_back(cur.SerializeAsString());
            cur.Clear();
        };
        auto fits = [&] { return cur.ByteSizeLong() <= limit; };
        for (const auto& s : rpc.subscriptions()) {
            *cur.add_subscriptions() = s;
            if (!fits()) {
                cur.mutable_subscriptions()->RemoveLast();
                flush();
                *cur.add_subscriptions() = s;
            }
        }
        for (const auto& m : rpc.publish()) {
            *cur.add_publish() = m;
            if (!fits()) {
                cur.mutable_publish()->RemoveLast();
                flush();
                *cur.add_publish() = m;  // alone; a single message over the cap was refused earlier
            }
        }
        const auto& c = rpc.control();
        for (const auto& ih : c.ihave()) {
            auto* cur_ih = cur.mutable_control()->add_ihave();
            cur_ih->set_topic_id(ih.topic_id());
            for (const auto& id : ih.message_ids()) {
                cur_ih->add_message_ids(id);
                if (!fits()) {
                    cur_ih->mutable_message_ids()->RemoveLast();
                    flush();
                    // The flush cleared `cur`, and cur_ih pointed into it. A new entry has to be
                    // made, with its topic set again so that the remaining ids still belong to
                    // one.
                    cur_ih = cur.mutable_control()->add_ihave();
                    cur_ih->set_topic_id(ih.topic_id());
                    cur_ih->add_message_ids(id);
                }
            }
        }
        if (c.iwant_size() > 0) {
            // All requested ids are gathered into one IWANT per piece, since they carry no topic
            // that would keep them apart.
            auto* cur_iw = cur.mutable_control()->add_iwant();
            for (const auto& iw : c.iwant())
                for (const auto& id : iw.message_ids()) {
                    cur_iw->add_message_ids(id);
                    if (!fits()) {
                        cur_iw->mutable_message_ids()->RemoveLast();
                        flush();
                        cur_iw = cur.mutable_control()->add_iwant();
                        cur_iw->add_message_ids(id);
                    }
                }
        }
        for (const auto& g : c.graft()) {
            *cur.mutable_control()->add_graft() = g;
            if (!fits()) {
                cur.mutable_control()->mutable_graft()->RemoveLast();
                flush();
                *cur.mutable_control()->add_graft() = g;
            }
        }
        for (const auto& p : c.prune()) {
            *cur.mutable_control()->add_prune() = p;
            if (!fits()) {
                cur.mutable_control()->mutable_prune()->RemoveLast();
                flush();
                *cur.mutable_control()->add_prune() = p;
            }
        }
        flush();
        return out;
    }

    static void add_subscription(pb::RPC& rpc, const std::string& topic, bool subscribe) {
        auto* sub = rpc.add_subscriptions();
        sub->set_subscribe(subscribe);
        sub->set_topic_id(topic);
    }

    // Empties the queue and gives its bytes back to the router's total and to the connection's
    // reservation. The three have to change together, or other peers would be refused room for
    // bytes that are gone.
    void clear_queue(PeerState& st) {
        queued_total_ -= std::min(queued_total_, st.queued_bytes);
        st.queue.clear();
        st.queued_bytes = 0;
        st.queue_reserved.resize(0);
    }

    // A queue always has room for one RPC, whatever the others hold, so that
    // peers that never read cannot stop gossip to those that do; beyond that
    // it grows to its own limit while all queues stay within theirs.
    bool queue_has_room(const PeerState& st, std::size_t bytes) const {
        const std::size_t after = st.queued_bytes + bytes;
        if (after > config_.max_queued_bytes) return false;
        return after <= config_.max_transmit_size || queued_total_ + bytes <= config_.max_total_queued_bytes;
    }

    // Splits the RPC, queues the framed pieces and makes sure a writer runs. It does not wait for
    // the write, and a caller gets no word of a drop, which shows in dropped_.rpcs alone.
    void send(PeerState& st, const pb::RPC& rpc) {
        if (st.unsupported) return;
        for (auto& piece : fragment(rpc)) {
            // The reservation is tried last, and only for a peer with an account, so a refusal
            // leaves nothing to undo.
            if (!queue_has_room(st, piece.size()) ||
                (st.queue_reserved.attached() && !st.queue_reserved.grow(piece.size()))) {
                ++dropped_.rpcs;
                log::debug("[GOSSIP] outbound queue of " + st.id.to_string() + " is full; RPC dropped");
                // The remaining pieces are given up too; pieces queued before this one stay and
                // are still sent.
                break;
            }
            st.queued_bytes += piece.size();
            queued_total_ += piece.size();
            st.queue.push_back(frame(piece));
        }
        st.wake.notify();
        // The writer needs shared ownership of the state, and `st` is a plain reference, so the
        // shared_ptr is taken from peers_. A peer already removed gets no writer.
        auto it = peers_.find(st.id);
        if (it != peers_.end()) start_writer(it->second);
    }

    void start_writer(const std::shared_ptr<PeerState>& st) {
        if (st->writer_running || st->unsupported || stopped_) return;
        st->writer_running = true;
        asio::co_spawn(host_.executor(), writer(weak_from_this(), st), asio::detached);
    }

    // Opens the outbound stream when there is none, then writes the queue front to back. It is
    // static and holds the router weakly: `self` is released before each co_await, so a suspended
    // writer does not keep the router alive, and is locked and checked again afterwards.
    static Task<void> writer(std::weak_ptr<Impl> weak, std::shared_ptr<PeerState> st) {
        for (;;) {
            auto self = weak.lock();
            // The comparison with `st` catches a peer that was removed and added again while this
            // writer slept; the new state has a writer of its own.
            if (!self || self->stopped_ || self->peers_.count(st->id) == 0 || self->peers_.at(st->id) != st) break;
            if (!st->out) {
                if (!self->host_.connection(st->id)) break;
                // Taken while `self` is locked, because the router may be gone by the time
                // new_stream finishes.
                Host& host = self->host_;
                self.reset();
                std::vector<std::string> protos;
                protos.emplace_back(MESHSUB_V11);
                protos.emplace_back(MESHSUB_V10);
                auto s = co_await host.new_stream(st->id, std::move(protos));
                self = weak.lock();
                if (!self || self->stopped_) {
                    if (s) (*s)->reset();
                    break;
                }
                if (!s) {
                    log::debug("[GOSSIP] " + st->id.to_string() + " does not speak gossipsub: " + s.error());
                    // Stops later RPCs from piling up for a peer that cannot be reached by
                    // gossipsub, and the queue is emptied for the same reason.
                    st->unsupported = true;
                    self->clear_queue(*st);
                    GossipEvent e;
                    e.kind = GossipEvent::Kind::GossipsubNotSupported;
                    e.peer = st->id;
                    self->emit(e);
                    break;
                }
                st->out = *s;
                st->v11 = st->out->protocol == MESHSUB_V11;
                st->gossip = true;
            }
            if (st->queue.empty()) {
                self.reset();
                co_await st->wake.wait();
                continue;
            }
            // Taken off the queue and the counters before the write, so queued bytes mean those
            // still waiting. The buffer lives in this coroutine's frame until the write is over.
            Bytes next = std::move(st->queue.front());
            st->queue.pop_front();
            const std::size_t taken = std::min(st->queued_bytes, next.size());
            st->queued_bytes -= taken;
            st->queue_reserved.shrink(std::min(st->queue_reserved.size(), taken));
            self->queued_total_ -= std::min(self->queued_total_, taken);
            // A copy of the pointer keeps the stream alive if st->out is reset or replaced during
            // the write.
            auto out = st->out;
            self.reset();
            auto w = co_await out->write(next);
            if (!w) {
                log::debug("[GOSSIP] write to " + st->id.to_string() + " failed: " + w.error());
                out->reset();
                // Only the stream that failed is dropped. With st->out empty, the next send()
                // starts a new writer, which opens a new stream; what was queued for the old one
                // is discarded.
                if (st->out == out) st->out.reset();
                if (auto again = weak.lock()) again->clear_queue(*st);
                break;
            }
        }
        st->writer_running = false;
    }

    // ---- inbound ----
    // Older inbound streams kept open per peer; beyond this the oldest is reset.
    static constexpr std::size_t kMaxOlderInbound = 2;

    // Resets the current inbound stream and the older ones. Their readers then get a failed read
    // and end.
    static void reset_inbound(PeerState& st) {
        if (st.in) st.in->reset();
        for (auto& s : st.older_in) s->reset();
        st.older_in.clear();
    }

    // Takes over a stream the peer opened and starts a reader for it. The stream may arrive before
    // the connect event, hence add_peer and not a lookup.
    void on_inbound(std::shared_ptr<yamux::Stream> s, const PeerId& peer) {
        if (stopped_) {
            s->reset();
            return;
        }
        auto st = add_peer(peer);
        st->gossip = true;
        if (st->unsupported) {
            // It speaks gossipsub after all (its router started after we met): talk back.
            st->unsupported = false;
            greet(st);
        }
        // Judges the version by the inbound stream only while we have no stream of our own; once
        // there is one, its negotiated protocol counts.
        if (s->protocol == MESHSUB_V10 && !st->out) st->v11 = false;
        if (st->in && st->in != s) {
            // A peer may open a new stream while RPCs it wrote on the previous
            // one are still unread: that one is read to its end, not reset.
            std::erase_if(st->older_in, [](const auto& o) { return o->dead(); });
            if (!st->in->dead()) st->older_in.push_back(st->in);
            // If the older streams are A and B, the current one is C and D arrives, C joins the
            // list, A is reset and D becomes current. This bounds the number of readers a peer can
            // keep going.
            if (st->older_in.size() > kMaxOlderInbound) {
                st->older_in.front()->reset();
                st->older_in.erase(st->older_in.begin());
            }
        }
        st->in = s;
        asio::co_spawn(host_.executor(), reader(weak_from_this(), s, peer), asio::detached);
    }

    // Reads RPCs from one stream until it ends, fails or sends something unparsable. Several
    // readers may run for a peer at once, one per open inbound stream.
    static Task<void> reader(std::weak_ptr<Impl> weak, std::shared_ptr<yamux::Stream> s, PeerId peer) {
        std::size_t cap;
        {
            auto self = weak.lock();
            if (!self) co_return;
            // Copied out so that waiting for the next RPC needs no hold on the router.
            cap = self->config_.max_transmit_size;
        }
        for (;;) {
            auto body = co_await read_length_prefixed(*s, cap);
            auto self = weak.lock();
            if (!self || self->stopped_) {
                s->reset();
                co_return;
            }
            if (!body) {
                // Told apart by the error text, so this string has to match the wording of
                // read_length_prefixed. Other read errors, such as the end of the stream, cost the
                // peer nothing.
                if (body.error().find("over the limit") != std::string::npos) {
                    self->penalise(peer, 1, "RPC over the size cap");
                    log::debug("[GOSSIP] " + peer.to_string() + ": " + body.error());
                }
                s->reset();
                break;
            }
            pb::RPC rpc;
            if (!rpc.ParseFromArray(body->data(), static_cast<int>(body->size()))) {
                self->penalise(peer, 1, "malformed RPC");
                s->reset();
                break;
            }
            self->handle_rpc(peer, rpc);
        }
    }

    bool gossip_ok(const PeerId& p) const { return score(p) >= config_.score_thresholds.gossip_threshold; }

    // Works through one RPC: subscriptions, messages, then control. The answers to control
    // messages are gathered in one reply. `st` is a shared_ptr, so the state stays valid even if a
    // listener causes the peer to be removed on the way.
    void handle_rpc(const PeerId& from, const pb::RPC& rpc) {
        auto it = peers_.find(from);
        if (it == peers_.end()) return;
        auto st = it->second;
        if (scoring_ && score(from) < config_.score_thresholds.graylist_threshold) {
            log::debug("[GOSSIP] RPC from graylisted peer " + from.to_string() + " ignored");
            return;
        }
        for (const auto& sub : rpc.subscriptions()) {
            if (!sub.has_topic_id()) continue;
            const std::string& topic = sub.topic_id();
            GossipEvent e;
            e.peer = from;
            e.topic = topic;
            if (sub.subscribe()) {
                // A repeated subscription raises no event and does not count against the limit.
                if (st->topics.count(topic)) continue;
                // Topic names come from the peer, so both their length and their number are
                // bounded here to bound the memory they take.
                if (topic.size() > config_.max_topic_bytes || st->topics.size() >= config_.max_topics_per_peer) {
                    log::debug("[GOSSIP] subscription of " + from.to_string() + " ignored: topic limit");
                    continue;
                }
                st->topics.insert(topic);
                e.kind = GossipEvent::Kind::Subscribed;
            } else {
                if (st->topics.erase(topic) == 0) continue;
                auto m = mesh_.find(topic);
                if (m != mesh_.end()) erase_key(m->second, from);
                auto f = fanout_.find(topic);
                if (f != fanout_.end()) erase_key(f->second, from);
                e.kind = GossipEvent::Kind::Unsubscribed;
            }
            emit(e);
            // A listener may have brought about the removal of the peer, in which case the rest of
            // its RPC is dropped.
            if (peers_.count(from) == 0) return;
        }
        for (const auto& m : rpc.publish()) {
            handle_message(from, m);
            if (peers_.count(from) == 0) return;
        }
        if (!rpc.has_control()) return;
        pb::RPC reply;
        const auto& c = rpc.control();
        handle_ihave(*st, c, reply);
        handle_iwant(*st, c, reply);
        handle_graft(*st, c, reply);
        handle_prune(*st, c);
        if (reply.ByteSizeLong() > 0) send(*st, reply);
    }

    // Checks an incoming message, then caches, forwards and delivers it. The order of the checks
    // is by cost: decoding, topic, duplicates, rate, memory and last the signature.
    void handle_message(const PeerId& from, const pb::Message& pm) {
        std::string raw = pm.SerializeAsString();
        auto decoded = pubsub::decode(as_bytes(raw));
        if (!decoded) {
            penalise(from, 1, decoded.error());
            return;
        }
        pubsub::Message& msg = *decoded;
        if (mesh_.count(msg.topic) == 0) return;  // not a topic of ours
        MsgId key = id_key(pubsub::message_id(msg));
        // Comes before the rate check, so the copies a mesh normally brings of one message cost
        // its source no tokens.
        if (seen_.contains(key)) {
            promises_.erase(key);
            return;
        }
        auto st = peers_.find(from);
        if (st == peers_.end()) return;
        // These are copied because listeners run further down and the peer may be gone by then;
        // the counter in particular has to live as long as the delivered message.
        Counter peer_delivering = st->second->delivering;
        const std::string scope = st->second->scope;
        const auto account = st->second->account;
        // Cheap before costly: a message over its source's rate, or one the
        // listeners have no room for, is dropped before its signature is checked.
        if (!take_message_token(scope)) {
            ++dropped_.rate;
            return;
        }
        const std::size_t bytes = raw.size();
        // Both limits are tested before anything is added; the counting itself is done by the
        // DeliveryHold. A message dropped here is not marked as seen, so a later copy can still be
        // accepted.
        if (delivering_->load() + bytes > config_.max_delivering_bytes ||
            peer_delivering->load() + bytes > config_.max_delivering_bytes_per_peer) {
            ++dropped_.messages;
            return;
        }
        // Released by its destructor on the early returns below, and handed to the DeliveryHold if
        // the message is delivered.
        auto reserved = reserve_under(account, bytes);
        if (!reserved) {
            ++dropped_.messages;
            return;
        }
        ++signature_checks_;
        auto valid = pubsub::validate_strict(msg);
        if (!valid) {
            // Not marked as seen: a forged copy must not shadow the real message.
            penalise(from, 1, "invalid message: " + valid.error());
            return;
        }
        mark_seen(key);
        promises_.erase(key);
        // Marked as seen but neither cached again nor delivered: our listeners are not told of
        // messages this node published.
        if (msg.from == host_.peer_id()) return;  // our own, echoed back
        // Has to run before msg.data is moved into the event. `raw` is given away here, which is
        // why its size was kept in `bytes`.
        cache_put(key, msg, std::move(raw), from, account);
        // Forward to the mesh, never back to the sender or the author.
        auto m = mesh_.find(msg.topic);
        if (m != mesh_.end()) {
            pb::RPC fwd;
            *fwd.add_publish() = pm;
            for (const auto& p : m->second) {
                if (p == from || p == msg.from) continue;
                auto pit = peers_.find(p);
                if (pit != peers_.end()) send(*pit->second, fwd);
            }
        }
        GossipEvent e;
        e.kind = GossipEvent::Kind::Message;
        e.peer = from;
        e.topic = msg.topic;
        e.message.topic = msg.topic;
        e.message.source = msg.from;
        e.message.id = Bytes(key.begin(), key.end());
        e.message.seqno = msg.seqno;
        e.message.propagation_source = from;
        e.message.source_scope = scope;
        e.message.held =
            std::make_shared<DeliveryHold>(delivering_, std::move(peer_delivering), bytes, std::move(*reserved));
        e.message.data = std::move(msg.data);
        emit(e);
    }

    // Asks for advertised ids we have not seen, within limits that start afresh at each heartbeat:
    // a number of IHAVE messages and a number of ids. With max_ihave_length at 5000 and 4990 ids
    // already asked for, 10 more are possible.
    void handle_ihave(PeerState& st, const pb::ControlMessage& c, pb::RPC& reply) {
        if (c.ihave_size() == 0) return;
        if (!gossip_ok(st.id)) return;
        if (++st.ihave_seen > config_.max_ihave_messages) {
            log::debug("[GOSSIP] too many IHAVE messages from " + st.id.to_string() + " this heartbeat");
            return;
        }
        if (st.iasked >= config_.max_ihave_length) return;
        std::size_t room = config_.max_ihave_length - st.iasked;
        std::vector<MsgId> want;
        std::set<MsgId> chosen;
        for (const auto& ih : c.ihave()) {
            // Ids for topics we are not subscribed to are skipped, since handle_message would
            // throw the messages away.
            if (mesh_.count(ih.topic_id()) == 0) continue;
            for (const auto& id : ih.message_ids()) {
                // `chosen` catches an id listed twice in the RPC, which would otherwise use up the
                // budget twice.
                if (seen_.contains(id) || chosen.count(id)) continue;
                // At most as many candidates as could be asked for: bounded memory.
                if (chosen.size() >= room) break;
                chosen.insert(id);
                want.push_back(id);
            }
        }
        if (want.empty()) return;
        std::shuffle(want.begin(), want.end(), rng_);
        st.iasked += want.size();
        auto* iw = reply.mutable_control()->add_iwant();
        for (const auto& id : want) iw->add_message_ids(id);
        // One promise per IWANT: the peer must deliver it in time.
        promises_[want[std::uniform_int_distribution<std::size_t>(0, want.size() - 1)(rng_)]][st.id] =
            Clock::now() + config_.iwant_followup_time;
    }

    // Adds the cached messages the peer asks for to the reply; send() splits it if it grows too
    // large. Ids no longer in the cache are passed over in silence.
    void handle_iwant(PeerState& st, const pb::ControlMessage& c, pb::RPC& reply) {
        if (c.iwant_size() == 0) return;
        if (!gossip_ok(st.id)) return;
        std::set<MsgId> done;
        for (const auto& iw : c.iwant())
            for (const auto& id : iw.message_ids()) {
                // An id repeated within the RPC is served once and counted once.
                if (!done.insert(id).second) continue;
                auto it = mcache_.find(id);
                if (it == mcache_.end()) continue;
                // Counts before comparing: with gossip_retransmission at 3, the first three
                // requests of a peer are served and the fourth is ignored.
                if (++it->second.served[st.id] > config_.gossip_retransmission) continue;
                reply.add_publish()->ParseFromString(it->second.encoded);
            }
    }

    // Admits the peer to the mesh or answers with a PRUNE. The refusals are tried in order:
    // running backoff, negative score, full mesh. Acceptance is silent, and each refusal sets a
    // backoff on our side that matches the one told to the peer.
    void handle_graft(PeerState& st, const pb::ControlMessage& c, pb::RPC& reply) {
        auto now = Clock::now();
        for (const auto& g : c.graft()) {
            const std::string& topic = g.topic_id();
            auto m = mesh_.find(topic);
            if (m == mesh_.end()) continue;  // not ours: ignored
            if (m->second.count(st.id)) continue;
            double s = score(st.id);
            auto b = backoff_.find({topic, st.id});
            if (b != backoff_.end() && now < b->second) {
                penalise(st.id, 1, "GRAFT during backoff");
                // A GRAFT right after the PRUNE is a flood: penalised again.
                auto pruned_at = b->second - config_.prune_backoff;
                // For a backoff of full prune_backoff length, pruned_at is when it began. With 60
                // s of backoff, 55 s left and a flood threshold of 10 s, it began 5 s ago, so the
                // second penalty is added.
                if (now < pruned_at + config_.graft_flood_threshold) penalise(st.id, 1, "GRAFT flood");
                add_backoff(topic, st.id, config_.prune_backoff);
                add_prune(reply, st, topic, false, config_.prune_backoff);
                continue;
            }
            if (s < 0) {
                add_backoff(topic, st.id, config_.prune_backoff);
                add_prune(reply, st, topic, false, config_.prune_backoff);
                continue;
            }
            // Outbound peers are let in even when the mesh is full, because they are connections
            // we chose ourselves; the next heartbeat trims the mesh. Only this refusal offers
            // other peers, as the one refused did nothing wrong.
            if (m->second.size() >= config_.mesh_n_high && !st.outbound) {
                add_backoff(topic, st.id, config_.prune_backoff);
                add_prune(reply, st, topic, true, config_.prune_backoff);
                continue;
            }
            m->second.insert(st.id);
        }
    }

    // Takes the peer out of the mesh, keeps the backoff it asks for and may dial the peers it
    // suggests.
    void handle_prune(PeerState& st, const pb::ControlMessage& c) {
        for (const auto& p : c.prune()) {
            const std::string& topic = p.topic_id();
            auto m = mesh_.find(topic);
            if (m == mesh_.end()) continue;  // not ours: nothing to leave, no backoff to keep
            erase_key(m->second, st.id);
            // A peer's value is capped at 86400 seconds, one day, which also keeps a huge number
            // from overflowing the time arithmetic. Without a value our own default is used.
            auto secs = p.has_backoff() ? std::chrono::seconds(std::min<std::uint64_t>(p.backoff(), 86400))
                                        : config_.prune_backoff;
            add_backoff(topic, st.id, secs);
            if (p.peers_size() == 0) continue;
            // With scoring off the score is 0, so suggestions are then followed only if the
            // threshold is not above 0.
            if (score(st.id) < config_.score_thresholds.accept_px_threshold) continue;
            std::size_t tried = 0;
            for (const auto& info : p.peers()) {
                if (tried >= config_.prune_peers) break;
                auto id = PeerId::from_bytes(as_bytes(info.peer_id()));
                // Unusable ids, ourselves and peers already connected are skipped without counting
                // towards prune_peers.
                if (!id || *id == host_.peer_id() || host_.connection(*id)) continue;
                if (host_.addresses_of(*id).empty()) continue;  // no signed record decoding: known addresses only
                ++tried;
                auto addrs = host_.addresses_of(*id);
                asio::co_spawn(host_.executor(), px_dial(host_, addrs.front().with_peer_id(*id)), asio::detached);
            }
        }
    }

    // Takes the address by value, as the caller's is gone once the coroutine suspends. The result
    // is ignored: a successful dial shows up as a Connected event.
    static Task<void> px_dial(Host& host, Multiaddr addr) { (void)co_await host.dial(addr); }

    // Extends a backoff but does not shorten it: with 50 s left, a new one of 10 s changes
    // nothing. A missing entry starts at the clock's epoch and is thus replaced.
    void add_backoff(const std::string& topic, const PeerId& p, std::chrono::seconds d) {
        auto until = Clock::now() + d;
        auto& slot = backoff_[{topic, p}];
        if (slot < until) slot = until;
    }

    // Appends a PRUNE, for a 1.0 peer with the topic alone. With `px` set it adds up to
    // prune_peers random peers subscribed to the topic, provided neither they nor the receiver
    // have a negative score. It does not record the backoff; callers do that through add_backoff.
    void add_prune(pb::RPC& rpc, const PeerState& st, const std::string& topic, bool px, std::chrono::seconds backoff) {
        auto* pr = rpc.mutable_control()->add_prune();
        pr->set_topic_id(topic);
        if (!st.v11) return;
        pr->set_backoff(static_cast<std::uint64_t>(backoff.count()));
        if (!px || score(st.id) < 0) return;
        std::vector<PeerId> cands;
        for (const auto& [id, ps] : peers_)
            if (id != st.id && ps->topics.count(topic) && score(id) >= 0) cands.push_back(id);
        std::shuffle(cands.begin(), cands.end(), rng_);
        if (cands.size() > config_.prune_peers) cands.resize(config_.prune_peers);
        for (const auto& id : cands) pr->add_peers()->set_peer_id(id.bytes().data(), id.bytes().size());
    }

    // ---- caches ----
    void mark_seen(const MsgId& key) { seen_.insert(key, Clock::now() + config_.seen_ttl); }

    // Stores a message for IWANT and lists it in the newest window. A message that does not fit is
    // skipped and counted, which costs later gossip but not its delivery. Our own messages pass
    // the limits and need no reservation, though they count towards the totals.
    void cache_put(const MsgId& key, const pubsub::Message& msg, std::string encoded, const PeerId& received_from,
                   const std::shared_ptr<ConnectionScope>& account = nullptr) {
        // An encoded form of 1000 bytes with a topic of 20 and a key of 40 costs 1316, the fixed
        // overhead of 256 included.
        const std::size_t cost = encoded.size() + msg.topic.size() + key.size() + kCacheEntryOverhead;
        const bool own = received_from == host_.peer_id();
        if (mcache_.count(key)) return;
        std::optional<MemoryReservation> reserved;
        // The order matters: reserve_under runs only after both byte limits have passed, so
        // nothing is reserved for an entry refused by them.
        if (!own && (cache_bytes_ + cost > config_.max_cache_bytes ||
                     cache_by_peer_[received_from] + cost > config_.max_cache_bytes_per_peer ||
                     !(reserved = reserve_under(account, cost)))) {
            ++dropped_.uncached;
            // The lookup in the condition creates a zero entry for a new peer; it is removed so
            // that refused peers do not fill the map.
            if (cache_by_peer_[received_from] == 0) cache_by_peer_.erase(received_from);
            return;
        }
        CacheEntry e;
        if (reserved) e.reserved = std::move(*reserved);
        e.msg = msg;
        e.msg.data.clear();  // the encoded form carries it
        e.encoded = std::move(encoded);
        e.received_from = received_from;
        e.cost = cost;
        mcache_[key] = std::move(e);
        cache_bytes_ += cost;
        cache_by_peer_[received_from] += cost;
        windows_.front().emplace_back(key, msg.topic);
    }

    // Undoes the bookkeeping of cache_put with the cost stored in the entry. A peer whose share
    // reaches zero loses its map entry.
    void cache_erase(const MsgId& key) {
        auto it = mcache_.find(key);
        if (it == mcache_.end()) return;
        cache_bytes_ -= std::min(cache_bytes_, it->second.cost);
        auto p = cache_by_peer_.find(it->second.received_from);
        if (p != cache_by_peer_.end()) {
            p->second -= std::min(p->second, it->second.cost);
            if (p->second == 0) cache_by_peer_.erase(p);
        }
        mcache_.erase(it);
    }

    // Opens a new window and drops those beyond history_length together with their messages. With
    // a length of 5, a message survives four shifts and is erased by the fifth.
    void cache_shift() {
        windows_.emplace_front();
        while (windows_.size() > config_.history_length) {
            for (const auto& [key, _] : windows_.back()) cache_erase(key);
            windows_.pop_back();
        }
    }

    bool take_message_token(const std::string& source) { return rates_.take(source, Clock::now()); }

    // One line a minute at most with what was dropped since the last one.
    void report_drops(Clock::time_point now) {
        if (now - drops_reported_at_ < std::chrono::minutes(1)) return;
        // The counters run on since the start, so the difference to the last snapshot is what this
        // period dropped. The snapshot is renewed even when there was nothing to log.
        const Drops d{dropped_.messages - reported_.messages, dropped_.uncached - reported_.uncached,
                      dropped_.rpcs - reported_.rpcs, dropped_.rate - reported_.rate};
        if (d.messages || d.uncached || d.rpcs || d.rate)
            log::warn("[GOSSIP] in the last minute: " + std::to_string(d.rate) + " messages dropped over their source's rate (" +
                      std::to_string(config_.max_messages_per_source_burst) + " at once, " +
                      std::to_string(static_cast<std::uint64_t>(config_.max_messages_per_source_per_second)) +
                      " a second, the node's " + std::to_string(config_.max_messages_burst) + " and " +
                      std::to_string(static_cast<std::uint64_t>(config_.max_messages_per_second)) +
                      " shared among the addresses sending), " + std::to_string(d.messages) +
                      " messages dropped over the delivery limits (" + std::to_string(config_.max_delivering_bytes_per_peer) +
                      " bytes a peer, " + std::to_string(config_.max_delivering_bytes) + " in all), " +
                      std::to_string(d.uncached) + " not cached (" + std::to_string(config_.max_cache_bytes_per_peer) +
                      " bytes a peer, " + std::to_string(config_.max_cache_bytes) + " in all), " + std::to_string(d.rpcs) +
                      " RPCs dropped over the queue limits (" + std::to_string(config_.max_queued_bytes) + " bytes a peer, " +
                      std::to_string(config_.max_total_queued_bytes) + " in all)");
        reported_ = dropped_;
        drops_reported_at_ = now;
    }

    GossipMemoryUse memory_use() const {
        GossipMemoryUse u;
        u.queued_bytes = queued_total_;
        u.cache_bytes = cache_bytes_;
        u.seen_bytes = seen_.bytes();
        u.delivering_bytes = delivering_->load();
        u.dropped_messages = dropped_.messages;
        u.rate_limited_messages = dropped_.rate;
        u.uncached_messages = dropped_.uncached;
        u.dropped_rpcs = dropped_.rpcs;
        u.signature_checks = signature_checks_;
        return u;
    }

    // Ids of a topic from the newest history_gossip windows. This can be fewer than the cache
    // keeps, so a message can still be fetched for some time after we stop advertising it.
    std::vector<MsgId> gossip_ids(const std::string& topic) const {
        std::vector<MsgId> out;
        for (std::size_t i = 0; i < windows_.size() && i < config_.history_gossip; ++i)
            for (const auto& [key, t] : windows_[i])
                if (t == topic) out.push_back(key);
        return out;
    }

    // ---- public operations (host thread) ----
    bool subscribe(const std::string& topic) {
        if (mesh_.count(topic)) return false;
        auto& mesh = mesh_[topic];
        auto f = fanout_.find(topic);
        if (f != fanout_.end()) {
            for (const auto& p : f->second)
                if (mesh.size() < config_.mesh_n && score(p) >= 0) mesh.insert(p);
            fanout_.erase(f);
            fanout_last_pub_.erase(topic);
        }
        fill(topic, mesh, config_.mesh_n, [&](const PeerId& p) { return !in_backoff(topic, p) && score(p) >= 0; });
        for (auto& [id, st] : peers_) {
            pb::RPC rpc;
            add_subscription(rpc, topic, true);
            // Peers chosen for the mesh get the GRAFT in the same RPC as the subscription.
            if (mesh.count(id)) rpc.mutable_control()->add_graft()->set_topic_id(topic);
            send(*st, rpc);
        }
        return true;
    }

    // Leaves the mesh and tells all connected peers. The former members also get a PRUNE, with a
    // backoff recorded here too so that a quick new subscription does not graft them too early.
    // Returns false if not subscribed.
    bool unsubscribe(const std::string& topic) {
        auto m = mesh_.find(topic);
        if (m == mesh_.end()) return false;
        // Moved out before the erase, since the loop below still needs the former members.
        auto mesh = std::move(m->second);
        mesh_.erase(m);
        for (auto& [id, st] : peers_) {
            pb::RPC rpc;
            add_subscription(rpc, topic, false);
            if (mesh.count(id)) {
                add_prune(rpc, *st, topic, true, config_.unsubscribe_backoff);
                add_backoff(topic, id, config_.unsubscribe_backoff);
            }
            send(*st, rpc);
        }
        return true;
    }

    // Signs the message, chooses its receivers and queues it for them. It returns the id once
    // queued, which is no proof of delivery. All failures are found before the message is marked
    // as seen or cached, though they may use up a sequence number or leave a fanout entry.
    Result<Bytes> publish(const std::string& topic, Bytes data) {
        using R = Result<Bytes>;
        if (topic.empty()) return R::fail("gossipsub: empty topic");
        pubsub::Message msg = pubsub::make_signed(host_.keypair(), topic, std::move(data), seqno_++);
        Bytes encoded = pubsub::encode(msg);
        pb::RPC rpc;
        rpc.add_publish()->ParseFromArray(encoded.data(), static_cast<int>(encoded.size()));
        // Measured on the whole RPC and not on the payload, because signature, topic and framing
        // count towards the limit too. fragment() relies on this, as it cannot split a single
        // message.
        if (rpc.ByteSizeLong() > config_.max_transmit_size)
            return R::fail("gossipsub: message of " + std::to_string(rpc.ByteSizeLong()) +
                           " bytes is over the transmit size of " + std::to_string(config_.max_transmit_size));
        Bytes id = pubsub::message_id(msg);
        MsgId key = id_key(id);
        if (seen_.contains(key)) return R::fail("gossipsub: duplicate message");

        const double pub_min = config_.score_thresholds.publish_threshold;
        std::set<PeerId> to;
        if (config_.flood_publish) {
            for (const auto& [p, st] : peers_)
                if (st->topics.count(topic) && score(p) >= pub_min) to.insert(p);
        } else if (auto m = mesh_.find(topic); m != mesh_.end()) {
            to = m->second;
            // A mesh still forming is topped up from the topic's peers.
            fill(topic, to, config_.mesh_n, [&](const PeerId& p) { return score(p) >= pub_min; });
        } else {
            auto& fan = fanout_[topic];
            if (fan.empty()) fill(topic, fan, config_.mesh_n, [&](const PeerId& p) { return score(p) >= pub_min; });
            to = fan;
            fanout_last_pub_[topic] = Clock::now();
        }
        if (to.empty()) return R::fail("gossipsub: no peers to publish to on " + topic);
        std::size_t need = rpc.ByteSizeLong();
        // Receivers without room are left out beforehand, so that a message nobody can take is
        // reported to the caller and not silently lost in send().
        std::erase_if(to, [&](const PeerId& p) {
            auto it = peers_.find(p);
            return it == peers_.end() || !queue_has_room(*it->second, need);
        });
        if (to.empty()) return R::fail("gossipsub: the outbound queues of all peers are full");

        // Makes handle_message treat copies that come back from other peers as duplicates.
        mark_seen(key);
        cache_put(key, msg, to_string(encoded), host_.peer_id());
        for (const auto& p : to) {
            auto it = peers_.find(p);
            if (it != peers_.end()) send(*it->second, rpc);
        }
        return id;
    }

    bool in_backoff(const std::string& topic, const PeerId& p) const {
        auto b = backoff_.find({topic, p});
        return b != backoff_.end() && Clock::now() < b->second;
    }

    // Peers subscribed to `topic`, not in `exclude`, passing `ok`, shuffled.
    template <class Pred>
    std::vector<PeerId> candidates(const std::string& topic, const std::set<PeerId>& exclude, Pred ok) {
        std::vector<PeerId> out;
        for (const auto& [id, st] : peers_)
            if (st->topics.count(topic) && !exclude.count(id) && !st->unsupported && ok(id)) out.push_back(id);
        std::shuffle(out.begin(), out.end(), rng_);
        return out;
    }

    // Adds random qualifying topic peers to `set` until it holds `target`; the peers added.
    template <class Pred>
    std::vector<PeerId> fill(const std::string& topic, std::set<PeerId>& set, std::size_t target, Pred ok) {
        std::vector<PeerId> added;
        if (set.size() >= target) return added;
        for (const auto& p : candidates(topic, set, ok)) {
            if (set.size() >= target) break;
            set.insert(p);
            added.push_back(p);
        }
        return added;
    }

    // ---- heartbeat ----
    void schedule(std::chrono::milliseconds after) {
        timer_.expires_after(after);
        timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
            if (ec) return;
            auto self = weak.lock();
            if (!self || self->stopped_) return;
            self->heartbeat();
            self->schedule(self->config_.heartbeat_interval);
        });
    }

    // One maintenance round: expire old state, repair each mesh and fanout, settle promises, then
    // send. Mesh changes take effect at once in our sets, while the GRAFT, PRUNE and IHAVE for
    // them are gathered in pending_ and go out together.
    void heartbeat() {
        ++heartbeat_ticks_;
        auto now = Clock::now();
        seen_.expire(now);
        for (auto it = backoff_.begin(); it != backoff_.end();)
            it = now >= it->second ? backoff_.erase(it) : std::next(it);
        if (scoring_ && now - last_decay_ >= config_.score_params.decay_interval) {
            last_decay_ = now;
            decay_scores();
        }
        std::map<PeerId, double> sc;
        // Remembers each score for this round. It saves repeated walks over all peers, and it
        // gives the sorting below values that do not change under it.
        auto s = [&](const PeerId& p) {
            auto it = sc.find(p);
            if (it != sc.end()) return it->second;
            return sc[p] = score(p);
        };
        auto graft = [&](const std::string& topic, const PeerId& p) { pending_[p].graft.push_back(topic); };
        auto prune = [&](const std::string& topic, const PeerId& p) {
            pending_[p].prune.push_back(topic);
            // The backoff starts with the decision, so the fill further down cannot graft the same
            // peer again in this round.
            add_backoff(topic, p, config_.prune_backoff);
        };
        auto is_out = [&](const PeerId& p) {
            auto it = peers_.find(p);
            return it != peers_.end() && it->second->outbound;
        };

        for (auto& [topic, mesh] : mesh_) {
            for (auto it = mesh.begin(); it != mesh.end();) {
                if (!peers_.count(*it)) {
                    it = mesh.erase(it);
                } else if (s(*it) < 0) {
                    prune(topic, *it);
                    it = mesh.erase(it);
                } else {
                    ++it;
                }
            }
            // Refilled only below mesh_n_low but then up to mesh_n; the gap keeps a mesh from
            // being changed for each single peer that leaves.
            if (mesh.size() < config_.mesh_n_low)
                for (const auto& p : fill(topic, mesh, config_.mesh_n, [&](const PeerId& p) { return !in_backoff(topic, p) && s(p) >= 0; }))
                    graft(topic, p);
            // Too many members. With mesh_n 8, mesh_n_high 12, retain_scores 4 and 13 members, the
            // 4 best stay, 4 random ones of the other 9 join them and 5 are pruned.
            if (mesh.size() > config_.mesh_n_high) {
                std::vector<PeerId> all(mesh.begin(), mesh.end());
                // Shuffled first because the stable sort keeps the order of equal scores; without
                // it, ties would be settled by peer id each time.
                std::shuffle(all.begin(), all.end(), rng_);
                std::stable_sort(all.begin(), all.end(), [&](const PeerId& a, const PeerId& b) { return s(a) > s(b); });
                std::vector<PeerId> keep(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(config_.retain_scores));
                std::vector<PeerId> rest(all.begin() + static_cast<std::ptrdiff_t>(config_.retain_scores), all.end());
                std::shuffle(rest.begin(), rest.end(), rng_);
                for (const auto& p : rest) {
                    if (keep.size() >= config_.mesh_n) break;
                    keep.push_back(p);
                }
                std::size_t outs = std::count_if(keep.begin(), keep.end(), is_out);
                // Too few of those kept are connections we opened. Outbound peers from `rest` take
                // the places of inbound ones, while the first retain_scores places are left
                // untouched.
                if (outs < config_.mesh_outbound_min) {
                    for (const auto& p : rest) {
                        if (outs >= config_.mesh_outbound_min) break;
                        if (!is_out(p) || std::find(keep.begin(), keep.end(), p) != keep.end()) continue;
                        // Replace the last inbound peer that is not among the best.
                        for (auto r = keep.rbegin(); r != keep.rend() - static_cast<std::ptrdiff_t>(config_.retain_scores); ++r)
                            if (!is_out(*r)) {
                                *r = p;
                                ++outs;
                                break;
                            }
                    }
                }
                std::set<PeerId> kept(keep.begin(), keep.end());
                for (const auto& p : all)
                    if (!kept.count(p)) prune(topic, p);
                mesh = std::move(kept);
            }
            // A mesh of sufficient size may still lack outbound peers. They are added on top,
            // without removing others, until mesh_outbound_min is met or the candidates run out.
            if (mesh.size() >= config_.mesh_n_low) {
                std::size_t outs = std::count_if(mesh.begin(), mesh.end(), is_out);
                if (outs < config_.mesh_outbound_min) {
                    for (const auto& p : candidates(topic, mesh, [&](const PeerId& p) {
                             return is_out(p) && !in_backoff(topic, p) && s(p) >= 0;
                         })) {
                        if (outs >= config_.mesh_outbound_min) break;
                        mesh.insert(p);
                        graft(topic, p);
                        ++outs;
                    }
                }
            }
            // Every opportunistic_graft_ticks rounds, a mesh with a poor median score gets a few
            // better peers. Testing for a positive tick count first keeps the modulo from dividing
            // by zero.
            if (scoring_ && config_.opportunistic_graft_ticks > 0 && heartbeat_ticks_ % config_.opportunistic_graft_ticks == 0 &&
                mesh.size() > 1) {
                std::vector<double> scores;
                for (const auto& p : mesh) scores.push_back(s(p));
                std::sort(scores.begin(), scores.end());
                // For an even count this is the upper of the two middle values: 2 for the scores
                // 0, 1, 2 and 6.
                double median = scores[scores.size() / 2];
                if (median < config_.score_thresholds.opportunistic_graft_threshold) {
                    std::size_t added = 0;
                    for (const auto& p : candidates(topic, mesh, [&](const PeerId& p) { return !in_backoff(topic, p) && s(p) > median; })) {
                        if (added >= config_.opportunistic_graft_peers) break;
                        mesh.insert(p);
                        graft(topic, p);
                        ++added;
                    }
                }
            }
            // Mesh members are excluded, since they are sent the full messages already.
            emit_gossip(topic, mesh, s);
        }

        for (auto it = fanout_.begin(); it != fanout_.end();) {
            const std::string& topic = it->first;
            auto lp = fanout_last_pub_.find(topic);
            if (lp == fanout_last_pub_.end() || lp->second + config_.fanout_ttl < now) {
                // `topic` refers to the key of the fanout entry, so this has to happen before that
                // entry is erased.
                fanout_last_pub_.erase(topic);
                it = fanout_.erase(it);
                continue;
            }
            auto& fan = it->second;
            for (auto p = fan.begin(); p != fan.end();) {
                auto ps = peers_.find(*p);
                if (ps == peers_.end() || !ps->second->topics.count(topic) ||
                    s(*p) < config_.score_thresholds.publish_threshold)
                    p = fan.erase(p);
                else
                    ++p;
            }
            fill(topic, fan, config_.mesh_n, [&](const PeerId& p) { return s(p) >= config_.score_thresholds.publish_threshold; });
            emit_gossip(topic, fan, s);
            ++it;
        }

        // Broken IWANT promises.
        for (auto it = promises_.begin(); it != promises_.end();) {
            auto& by_peer = it->second;
            for (auto p = by_peer.begin(); p != by_peer.end();) {
                if (now >= p->second) {
                    // Broken promises feed the behaviour penalty, but scores already remembered
                    // for this round are not affected.
                    penalise(p->first, 1, "IWANT promise not kept");
                    p = by_peer.erase(p);
                } else {
                    ++p;
                }
            }
            it = by_peer.empty() ? promises_.erase(it) : std::next(it);
        }

        flush_pending();
        for (auto& [_, st] : peers_) {
            st->ihave_seen = 0;
            st->iasked = 0;
        }
        // After the gossip, so a message that came in since the last heartbeat is advertised from
        // the newest window first. With history_gossip at 3 it is offered in three rounds.
        cache_shift();
        report_drops(now);
    }

    template <class ScoreFn>
    void emit_gossip(const std::string& topic, const std::set<PeerId>& exclude, ScoreFn& s) {
        auto ids = gossip_ids(topic);
        if (ids.empty()) return;
        auto cands = candidates(topic, exclude, [&](const PeerId& p) { return s(p) >= config_.score_thresholds.gossip_threshold; });
        // At least gossip_lazy peers, or the given fraction if that is more. With a factor of 0.25
        // and gossip_lazy at 6, 40 candidates give 10 and 12 candidates give 6.
        std::size_t target = std::max(config_.gossip_lazy,
                                      static_cast<std::size_t>(config_.gossip_factor * static_cast<double>(cands.size())));
        if (cands.size() > target) cands.resize(target);
        for (const auto& p : cands) {
            // Copied per peer, so that with too many ids each peer gets its own random selection
            // and together they cover more of them.
            auto chosen = ids;
            if (chosen.size() > config_.max_ihave_length) {
                std::shuffle(chosen.begin(), chosen.end(), rng_);
                chosen.resize(config_.max_ihave_length);
            }
            auto& slot = pending_[p].ihave[topic];
            slot.insert(slot.end(), chosen.begin(), chosen.end());
        }
    }

    // Sends what the heartbeat gathered, one RPC per peer before splitting. Peers that have gone
    // in the meantime are skipped.
    void flush_pending() {
        auto pending = std::move(pending_);
        pending_.clear();
        for (auto& [p, pd] : pending) {
            auto it = peers_.find(p);
            if (it == peers_.end()) continue;
            PeerState& st = *it->second;
            pb::RPC rpc;
            for (const auto& t : pd.graft) rpc.mutable_control()->add_graft()->set_topic_id(t);
            for (const auto& t : pd.prune) add_prune(rpc, st, t, true, config_.prune_backoff);
            for (const auto& [t, ids] : pd.ihave) {
                auto* ih = rpc.mutable_control()->add_ihave();
                ih->set_topic_id(t);
                for (const auto& id : ids) ih->add_message_ids(id);
            }
            if (rpc.ByteSizeLong() > 0) send(st, rpc);
        }
    }

    // Shuts the router down on the host thread. stopped_ is set first, so that coroutines woken by
    // the resets and notifications below see it and end without touching peers or opening streams.
    void stop() {
        stopped_ = true;
        listeners_.clear();  // no listener hears of anything once its owner is going away
        timer_.cancel();
        for (auto& [_, st] : peers_) {
            if (st->out) st->out->reset();
            reset_inbound(*st);
            clear_queue(*st);
            st->wake.notify();
        }
        peers_.clear();
    }
};

// ---------------------------------------------------------------------------

namespace {

// Runs `f` on the host thread and returns its value.
template <class F>
auto on_host(Host& host, F f) -> decltype(f()) {
    // Already on the host thread the call is made directly: posting and then waiting would block
    // the very thread that has to run the task.
    if (host.on_host_thread()) return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    host.post([&task] { task(); });
    // Blocks until the task has run, which is why the callers' lambdas may capture their arguments
    // by reference. An exception thrown by `f` is passed on to the caller.
    return fut.get();
}

}  // namespace

// Builds the router, connects it to the host's streams and events and starts the heartbeat. An
// invalid configuration is an error, but invalid scoring parameters only leave scoring off, with a
// warning.
Result<std::unique_ptr<Gossipsub>> Gossipsub::create(Host& host, GossipsubConfig config) {
    using R = Result<std::unique_ptr<Gossipsub>>;
    if (auto st = config.validate(); !st) return R::fail(st.error());
    if (host.on_host_thread()) return R::fail("gossipsub: the router is created off the host thread");
    auto impl = std::make_shared<Impl>(host, std::move(config));
    if (impl->config_.scoring) {
        auto st = impl->config_.score_params.validate();
        if (st) st = impl->config_.score_thresholds.validate();
        if (st)
            impl->scoring_ = true;
        else
            log::warn("Gossipsub peer scoring init failed: " + st.error());
    }
    // The host keeps the callbacks below, so they hold the router weakly. Once it is gone, events
    // do nothing and incoming streams are reset.
    std::weak_ptr<Impl> weak = impl;
    for (auto proto : {MESHSUB_V11, MESHSUB_V10})
        host.handle(std::string(proto), [weak](std::shared_ptr<yamux::Stream> s, const PeerId& peer) {
            if (auto self = weak.lock())
                self->on_inbound(std::move(s), peer);
            else
                s->reset();
        });
    auto listen = [weak](const HostEvent& e) {
        if (auto self = weak.lock()) self->on_host_event(e);
    };
    host.on_event(listen);
    // Peers connected before the event listener was registered raise no event for us, so they are
    // added by hand. Doing this after registering leaves no gap, and add_peer tolerates a peer
    // reported twice.
    on_host(host, [&] {
        for (const auto& p : host.connected_peers()) impl->add_peer(p);
        impl->schedule(impl->config_.heartbeat_initial_delay);
        return 0;
    });
    return std::unique_ptr<Gossipsub>(new Gossipsub(std::move(impl)));
}

Gossipsub::Gossipsub(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Gossipsub::~Gossipsub() {
    // Fetched beforehand, because impl_ is released inside the lambda. Doing that on the host
    // thread means the state is not torn down while a handler is using it.
    Host& host = impl_->host_;
    on_host(host, [this] {
        impl_->stop();
        impl_.reset();
        return 0;
    });
}

// Listeners are called on the host thread in the order they were added, so a slow one holds up the
// router.
void Gossipsub::on_event(std::function<void(const GossipEvent&)> fn) {
    on_host(impl_->host_, [&] {
        impl_->listeners_.push_back(std::move(fn));
        return 0;
    });
}

bool Gossipsub::subscribe(const std::string& topic) {
    return on_host(impl_->host_, [&] { return impl_->subscribe(topic); });
}

bool Gossipsub::unsubscribe(const std::string& topic) {
    return on_host(impl_->host_, [&] { return impl_->unsubscribe(topic); });
}

Result<Bytes> Gossipsub::publish(const std::string& topic, Bytes data) {
    return on_host(impl_->host_, [&] { return impl_->publish(topic, std::move(data)); });
}

std::vector<std::string> Gossipsub::topics() const {
    return on_host(impl_->host_, [&] {
        std::vector<std::string> out;
        for (const auto& [t, _] : impl_->mesh_) out.push_back(t);
        return out;
    });
}

// Empty both for a topic without mesh peers and for one we are not subscribed to.
std::vector<PeerId> Gossipsub::mesh_peers(const std::string& topic) const {
    return on_host(impl_->host_, [&] {
        auto it = impl_->mesh_.find(topic);
        return it == impl_->mesh_.end() ? std::vector<PeerId>{} : std::vector<PeerId>(it->second.begin(), it->second.end());
    });
}

// Peers that announced the topic, whether or not they are in our mesh or we are subscribed
// ourselves.
std::vector<PeerId> Gossipsub::topic_peers(const std::string& topic) const {
    return on_host(impl_->host_, [&] {
        std::vector<PeerId> out;
        for (const auto& [id, st] : impl_->peers_)
            if (st->topics.count(topic)) out.push_back(id);
        return out;
    });
}

// Leaves out connected peers with which no gossipsub stream has been negotiated yet.
std::vector<PeerId> Gossipsub::peers() const {
    return on_host(impl_->host_, [&] {
        std::vector<PeerId> out;
        for (const auto& [id, st] : impl_->peers_)
            if (st->gossip) out.push_back(id);
        return out;
    });
}

double Gossipsub::peer_score(const PeerId& peer) const {
    return on_host(impl_->host_, [&] { return impl_->score(peer); });
}

// Has no effect while scoring is off. For a peer that is not connected the value is kept for
// retain_score from now; for a connected one it stays until replaced.
void Gossipsub::set_app_score(const PeerId& peer, double value) {
    on_host(impl_->host_, [&] {
        if (!impl_->scoring_) return 0;
        auto& sc = impl_->scores_[peer];
        sc.app = value;
        if (!sc.connected) sc.expires = Clock::now() + impl_->config_.score_params.retain_score;
        return 0;
    });
}

// Read without a hop to the host thread: the flag is set in create() before the router is handed
// out and does not change afterwards.
bool Gossipsub::scoring_enabled() const { return impl_->scoring_; }

GossipMemoryUse Gossipsub::memory_use() const {
    return on_host(impl_->host_, [&] { return impl_->memory_use(); });
}
const GossipsubConfig& Gossipsub::config() const { return impl_->config_; }
Host& Gossipsub::host() { return impl_->host_; }

}  // namespace zevo::p2p
