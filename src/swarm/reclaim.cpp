/*
 * Finds peers that may hold a shard, then fetches it from them one by one until the bytes of one
 * match the expected digest and are stored. The caller passes the gathered list on to the reclaim
 * step, which sorts, dedupes and trims it itself, so its order and repeats do not matter. Failures
 * tied to one peer move on to the next; other storing failures end the run.
 */
#include "swarm/reclaim.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "p2p/encoding.hpp"
#include "shards/expert_stubs.hpp"

namespace zevo::swarm {

nlohmann::ordered_json to_json(const ReclaimReport& report) {
    nlohmann::ordered_json out;
    out["shard_id"] = report.shard_id;
    out["source_peer"] = report.source_peer;
    out["bytes_written"] = report.bytes_written;
    out["verified"] = report.verified;
    return out;
}

Result<std::vector<std::string>> gather_shard_candidates(const SwarmSender& tx, std::string_view model,
                                                         std::uint32_t shard_id,
                                                         std::chrono::milliseconds lookup_limit,
                                                         std::chrono::milliseconds hosts_limit) {
    auto providers = find_shard_providers(tx, std::string(model), shard_id, lookup_limit).result();
    // A failed lookup is returned as it is; only a successful but empty answer leads to the second
    // question. Each question has its own limit, so the waits can add up to both.
    if (!providers) return providers;
    if (!providers->empty()) return providers;
    return find_shard_hosts(tx, shard_id, hosts_limit).result();
}

namespace magnet_reclaim {

namespace {
std::string sha256_hex(std::string_view bytes) {
    std::string out;
    // Two lowercase digits per byte, so 10 gives "0a"; the digests are compared as text, so the
    // form has to match exactly.
    for (auto b : p2p::sha256(p2p::as_bytes(bytes))) out += fmt::format("{:02x}", b);
    return out;
}
}  // namespace

Outcome reclaim_shard_to(shards::ShardTransport& transport, const std::filesystem::path& dir, std::uint32_t shard_id,
                         std::vector<std::string> candidates, const std::optional<std::string>& local_peer_id) {
    const auto* manifest = shards::manifest_for(kReclaimModel);
    // The id serves as an index, so the entry at that position must also carry it.
    if (!manifest || shard_id >= manifest->shards.size() || manifest->shards[shard_id].shard_id != shard_id)
        return shards::ReclaimError::not_in_manifest(shard_id);
    const auto expected = shards::content_digest_for(kReclaimModel, shard_id);
    if (!expected) return shards::ReclaimError::not_in_manifest(shard_id);

    // pick_peer order: byte-wise ascending, each peer once, never this node.
    std::sort(candidates.begin(), candidates.end());
    // unique drops only neighbouring repeats, so it relies on the sort. This node's id goes before
    // the cut to three: with a, b, c, d and b local, the peers tried are a, c and d.
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (local_peer_id) std::erase(candidates, *local_peer_id);
    if (candidates.empty()) return shards::ReclaimError::no_peers(shard_id);
    if (candidates.size() > kMaxReclaimCandidates) candidates.resize(kMaxReclaimCandidates);

    std::optional<shards::ReclaimError> last;
    for (const auto& peer : candidates) {
        auto bytes = transport.fetch_shard(peer, shard_id);
        if (!bytes) {
            last = shards::ReclaimError::transport(bytes.error());
            continue;
        }
        // Checked in memory first, so wrong bytes leave no folder behind.
        const std::string got = sha256_hex(*bytes);
        if (got != *expected) {
            last = shards::ReclaimError::hash_mismatch(*expected, got);
            continue;
        }
        auto stored = shards::store_fetched_shard(dir, kReclaimModel, shard_id, *bytes);
        if (auto* err = std::get_if<shards::ReclaimError>(&stored)) {
            // A mismatch found while storing is treated like bad bytes from this peer; any other
            // kind is returned at once without asking further peers.
            if (err->kind != shards::ReclaimError::Kind::HashMismatch) return *err;
            last = *err;
            continue;
        }
        return ReclaimReport{shard_id, peer, bytes->size(), true};
    }
    // Holds a value here: the list was not empty, and each pass either returned or set it.
    return *last;
}

Outcome reclaim_shard(shards::ShardTransport& transport, std::uint32_t shard_id, std::vector<std::string> candidates,
                      const std::optional<std::string>& local_peer_id) {
    return reclaim_shard_to(transport, shards::weights_dir(), shard_id, std::move(candidates), local_peer_id);
}

}  // namespace magnet_reclaim
}  // namespace zevo::swarm
