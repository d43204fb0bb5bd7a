/*
 * Keeps a table of packages and a table of nodes, plus a running total of payload bytes, and
 * answers routing questions from them. Heartbeats, claims and credit changes reach a node's entry
 * through node(), which makes missing entries and evicts when the table is full; the const lookups
 * make none. A claim ties the tables together: the package stores its claimer's id, and the sweep
 * looks that id up to decide whether the claim still stands. Claims lapse and packages expire only
 * when run_failover_sweep is called, so the owner has to call it regularly.
 */
#include "swarm/ledger.hpp"

#include <algorithm>
#include <tuple>

#include "base/log.hpp"
#include "p2p/encoding.hpp"
#include "shards/expert_stubs.hpp"

namespace zevo::swarm {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Which expert each "deepseek-v4" shard serves, by shard id.
const std::vector<std::optional<std::uint16_t>>& expert_of_shard() {
    // Built once, on the first call, and kept for the life of the process. Without a manifest it
    // stays empty, so no node counts as a holder and routing falls back to live nodes.
    static const std::vector<std::optional<std::uint16_t>> table = [] {
        std::vector<std::optional<std::uint16_t>> t;
        if (const auto* manifest = shards::manifest_for("deepseek-v4")) {
            // Slots that no listed shard fills stay empty and match no expert.
            t.resize(manifest->shards.size());
            for (const auto& shard : manifest->shards)
                if (shard.shard_id < t.size()) t[shard.shard_id] = shard.expert_id;
        }
        return t;
    }();
    return table;
}

}  // namespace

TransitHub::TransitHub(LedgerClock clock) : clock_(std::move(clock)) {}

Status TransitHub::push_package(TokenPackage package) {
    // A replacement is measured as if the old package had already gone. With 10,000 packages held,
    // pushing a known id keeps the count at 10,000 and passes, while a new id makes 10,001 and
    // fails.
    auto existing = packages_.find(package.id);
    const std::size_t count = packages_.size() + (existing == packages_.end() ? 1 : 0);
    const std::size_t freed = existing == packages_.end() ? 0 : existing->second.package.payload.size();
    const std::size_t bytes = payload_bytes_ - freed;
    // Comparing with the room left avoids adding sizes that could overflow. The subtraction cannot
    // wrap, because the total never passes the cap: with 60 MiB held, 10 of them being replaced,
    // bytes is 50 MiB and up to 14 MiB fits.
    if (count > kMaxPackages || package.payload.size() > kMaxPackagePayloadBytes - bytes)
        return Status::fail("ledger full");
    payload_bytes_ = bytes + package.payload.size();
    PackageEntry entry{std::move(package), clock_(), std::nullopt};
    // The key is copied out first, since the entry that holds it is moved from in the next call.
    const std::string id = entry.package.id;
    packages_.insert_or_assign(id, std::move(entry));
    return {};
}

std::optional<TokenPackage> TransitHub::pull_package(const std::string& package_id, const std::string& node_id,
                                                     bool take) {
    auto it = packages_.find(package_id);
    if (it == packages_.end()) return std::nullopt;
    // Taking records no sign of life, so node_id is not used on this path. The size is read from
    // the moved-out package, because the payload left in the entry no longer has it.
    if (take) {
        TokenPackage package = std::move(it->second.package);
        payload_bytes_ -= package.payload.size();
        packages_.erase(it);
        return package;
    }
    if (it->second.claimed_by) return std::nullopt;
    const TimePoint now = clock_();
    // The claim also sets the heartbeat, so the sweep measures the claimer's silence from this
    // moment, even for a node that never sent one. The node's shard list is left as it was.
    it->second.claimed_by = node_id;
    Node& n = node(node_id, now);
    n.heartbeat = now;
    if (!n.first_heartbeat) n.first_heartbeat = now;
    n.last_seen = now;
    n.vouched = true;
    return it->second.package;
}

void TransitHub::update_heartbeat(const std::string& node_id, const std::vector<std::uint32_t>& shard_ids) {
    heartbeat_now(node_id, shard_ids, true);
}

void TransitHub::heartbeat_now(const std::string& node_id, const std::vector<std::uint32_t>& shard_ids,
                               bool vouched) {
    const std::size_t kept_count = std::min(shard_ids.size(), kMaxHeartbeatShardIds);
    const TimePoint now = clock_();
    Node& n = node(node_id, now);
    n.heartbeat = now;
    if (!n.first_heartbeat) n.first_heartbeat = now;
    n.last_seen = now;
    n.vouched = n.vouched || vouched;
    // Replaces the former list whole; an empty announcement leaves an empty list, not an absent
    // one. Node passes no allocator down to its members, so the pool must be named here or the
    // list would come from the default memory resource.
    n.shards.emplace(shard_ids.begin(), shard_ids.begin() + static_cast<std::ptrdiff_t>(kept_count), &pool_);
}

bool TransitHub::is_established(const Node& n) {
    // Only the first and the latest heartbeat matter, not the gaps between them. Heartbeats at
    // 0:00 and 3:00 establish a node, a single one spans zero and does not.
    return n.vouched || (n.first_heartbeat && n.heartbeat && *n.heartbeat - *n.first_heartbeat >= kNodeEstablishedAfter);
}

bool TransitHub::established(const std::string& node_id) const {
    auto it = nodes_.find(node_id);
    return it != nodes_.end() && is_established(it->second);
}

Status TransitHub::record_heartbeat(std::string_view author, const SwarmHeartbeatPayload& heartbeat) {
    if (heartbeat.peer_id != author)
        return Status::fail("heartbeat for " + shown_peer_text(heartbeat.peer_id) + " signed by " +
                            shown_peer_text(author) + " dropped");
    // Not vouched: a heartbeat from the network can establish its node only through the time span.
    heartbeat_now(heartbeat.peer_id, heartbeat.shard_ids, false);
    return {};
}

void TransitHub::award_credit(const std::string& node_id, std::uint64_t amount) {
    const TimePoint now = clock_();
    Node& n = node(node_id, now);
    // A node whose credits were never changed counts from the starting 5, so its first award of 1
    // stores 6.
    const std::uint64_t current = n.credits.value_or(kStartingCredit);
    // Credits saturate rather than wrap round to nothing.
    n.credits = amount > UINT64_MAX - current ? UINT64_MAX : current + amount;
    // Credit changes put off eviction through last_seen but leave heartbeat alone, so they neither
    // keep a claim alive nor make the node count as live.
    n.last_seen = std::max(n.last_seen, now);
    n.vouched = true;
}

std::uint64_t TransitHub::credits_of(const std::string& node_id) const {
    auto it = nodes_.find(node_id);
    if (it == nodes_.end() || !it->second.credits) return kStartingCredit;
    return *it->second.credits;
}

void TransitHub::set_credits(const std::string& node_id, std::uint64_t credits, TimePoint now) {
    Node& n = node(node_id, now);
    n.credits = credits;
    n.last_seen = std::max(n.last_seen, now);
    n.vouched = true;
}

bool TransitHub::verify_twin_packets(const std::string& package_id, std::string_view packet_a,
                                     const std::string& node_a, std::string_view packet_b,
                                     const std::string& node_b) {
    const bool same = p2p::sha256(p2p::as_bytes(packet_a)) == p2p::sha256(p2p::as_bytes(packet_b));
    if (same) {
        award_credit(node_a, kTwinCredit);
        award_credit(node_b, kTwinCredit);
        return true;
    }
    log::warn("[INTEGRITY WARNING] Hash mismatch on " + shown_peer_text(package_id) + " between " +
              shown_peer_text(node_a) + " and " + shown_peer_text(node_b) + ".");
    const TimePoint now = clock_();
    // A mismatch does not show which packet is wrong, so both nodes lose their credits. The stored
    // 0 differs from no value: the next matching pair brings the node to 1, not 6.
    set_credits(node_a, 0, now);
    set_credits(node_b, 0, now);
    return false;
}

void TransitHub::run_failover_sweep(std::chrono::steady_clock::duration claim_timeout,
                                    std::chrono::steady_clock::duration lifetime) {
    const TimePoint now = clock_();
    for (auto& [id, entry] : packages_) {
        if (!entry.claimed_by) continue;
        auto n = nodes_.find(*entry.claimed_by);
        // A claimer whose entry was evicted counts as silent too. The comparison is strict, so
        // silence of exactly claim_timeout keeps the claim.
        const bool silent = n == nodes_.end() || !n->second.heartbeat || now - *n->second.heartbeat > claim_timeout;
        if (!silent) continue;
        log::warn("[FAILOVER] Node " + shown_peer_text(*entry.claimed_by) + " missed heartbeat. Re-queuing package " +
                  shown_peer_text(id) + ".");
        // pushed_at is not renewed, so a re-queued package keeps its age. With a 30 s lifetime,
        // one freed at 29 s has about one second left to be claimed again.
        entry.claimed_by.reset();
    }
    for (auto it = packages_.begin(); it != packages_.end();) {
        // Claimed packages expire as well; the byte total must drop before the entry is erased,
        // while its size can still be read.
        if (now - it->second.pushed_at > lifetime) {
            log::debug("[GARBAGE COLLECTION] TTL expired for package " + shown_peer_text(it->first) + ". Evicting.");
            payload_bytes_ -= it->second.package.payload.size();
            it = packages_.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<std::string> TransitHub::get_deterministic_peer_for_expert(std::uint16_t expert_id) const {
    const auto& expert_of = expert_of_shard();
    const TimePoint now = clock_();
    auto holds = [&](const Node& n) {
        return n.shards && std::any_of(n.shards->begin(), n.shards->end(), [&](std::uint32_t s) {
                   return s < expert_of.size() && expert_of[s] == expert_id;
               });
    };
    auto live = [&](const Node& n) { return n.heartbeat && now - *n.heartbeat < kLiveNodeWindow; };
    // The map keeps its ids in byte-wise order, so the candidates come sorted.
    std::vector<const std::pmr::string*> candidates;
    // Four passes in order of preference, and the first that finds anyone decides. Expert 7 with
    // three candidates picks position 1. The list needs no clearing between passes, since a pass
    // that fills it returns.
    for (bool established : {true, false})
        for (bool holders : {true, false}) {
            for (const auto& [id, n] : nodes_)
                if (is_established(n) == established && (holders ? holds(n) : live(n))) candidates.push_back(&id);
            if (!candidates.empty()) return std::string(*candidates[expert_id % candidates.size()]);
        }
    return std::nullopt;
}

std::vector<std::string> TransitHub::shard_hosts(std::uint32_t shard_id) const {
    std::vector<std::string> hosts;
    for (const auto& [id, n] : nodes_)
        if (n.shards && std::find(n.shards->begin(), n.shards->end(), shard_id) != n.shards->end())
            hosts.emplace_back(id);
    return hosts;
}

std::map<std::string, std::vector<std::uint32_t>> TransitHub::shard_distribution() const {
    std::map<std::string, std::vector<std::uint32_t>> out;
    std::size_t ids = 0;
    for (const auto& [id, n] : nodes_) {
        // A list that does not fit is passed over without ending the walk. With 65,000 ids
        // gathered, a list of 2,000 is skipped while a later one of 500 still goes in.
        if (!n.shards || n.shards->size() > kMaxDistributionIds - ids) continue;
        ids += n.shards->size();
        out.emplace(std::string(id), std::vector<std::uint32_t>(n.shards->begin(), n.shards->end()));
    }
    return out;
}

std::map<std::string, TimePoint> TransitHub::heartbeats() const {
    std::map<std::string, TimePoint> out;
    // Nodes known only through credit changes have no heartbeat and do not appear.
    for (const auto& [id, n] : nodes_)
        if (n.heartbeat) out.emplace(std::string(id), *n.heartbeat);
    return out;
}

TransitHub::Node& TransitHub::node(const std::string& node_id, TimePoint now) {
    auto it = nodes_.find(node_id);
    if (it != nodes_.end()) return it->second;
    if (nodes_.size() >= kMaxLedgerNodes) {
        // Without a callback no node counts as connected. The set must outlive the views taken
        // from it below.
        const std::set<std::string> direct = direct_ ? direct_() : std::set<std::string>{};
        const std::vector<std::string_view> connected(direct.begin(), direct.end());  // sorted, as the set
        auto is_direct = [&](std::string_view id) { return std::binary_search(connected.begin(), connected.end(), id); };
        // New before established, not connected before connected, then silent longest.
        auto rank = [&](const auto& e) { return std::tuple(is_established(e.second), is_direct(e.first), e.second.last_seen); };
        // A full scan, run only when a new id meets a full table. False sorts before true in the
        // tuple, and on a tie the first in id order goes.
        auto victim = nodes_.begin();
        for (auto n = std::next(nodes_.begin()); n != nodes_.end(); ++n)
            if (rank(*n) < rank(*victim)) victim = n;
        nodes_.erase(victim);
    }
    return nodes_.emplace(node_id, Node{now, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt}).first->second;
}

}  // namespace zevo::swarm
