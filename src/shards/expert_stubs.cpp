/*
 * Computes a shard manifest for each entry of MODEL_SPECS by rule, without reading any shard file.
 * The first lookup builds all of them into one map, which then stays unchanged; manifest_for, the
 * digests and the summaries read from it. The JSON functions turn entries and summaries into
 * objects with a fixed key order. The sha256 of an entry is the hash of the shard's file name,
 * while content_digest_for gives the hash of kPlaceholderWeight, so the two must not be compared.
 */
#include "shards/expert_stubs.hpp"

#include <charconv>
#include <map>

#include <sodium.h>

#include "base/hex.hpp"

namespace zevo::shards {

namespace {

constexpr TierFilter kAllTiers{true, true, true, true};

// The digest is 32 raw bytes that may include zeros, so it is passed on with an explicit length;
// the hex text has 64 characters.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return base::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Changes only A to Z, independent of the locale; other bytes, UTF-8 included, pass through.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

using Registry = std::map<std::string, ShardManifest, std::less<>>;

const Registry& registry() {
    // A function-local static: the first caller builds it, concurrent first
    // callers wait, and later reads take no lock.
    static const Registry built = [] {
        Registry r;
        // emplace keeps the first entry when two specs share a model name.
        for (const ModelSpec& spec : MODEL_SPECS) r.emplace(std::string(spec.model), build_stub_manifest(spec));
        return r;
    }();
    return built;
}

}  // namespace

std::string_view role_name(ShardRole role) {
    switch (role) {
        case ShardRole::Routing: return "routing";
        case ShardRole::Lexical: return "lexical";
        case ShardRole::Expert: return "expert";
        case ShardRole::Embedding: return "embedding";
    }
    // Reached only for a value outside the listed roles.
    return "expert";
}

// Lays out routing shards first, then lexical, then experts. An entry's shard_id equals its
// position in shards, which content_digest_for relies on for its bounds test.
ShardManifest build_stub_manifest(const ModelSpec& spec) {
    ShardManifest m;
    m.model = std::string(spec.model);
    m.version = std::string(spec.version);
    m.total_shards = spec.total_shards;
    m.shard_size_bytes = spec.shard_size_bytes;
    m.experts_total = spec.experts;
    m.shards.reserve(spec.total_shards);
    const std::uint32_t r = spec.routing_shards;
    const std::uint32_t l = spec.lexical_shards;
    for (std::uint32_t i = 0; i < spec.total_shards; ++i) {
        ShardEntry e;
        e.shard_id = i;
        e.size_bytes = spec.shard_size_bytes;
        // Without experts each shard is an Expert one with no expert_id, and the routing and
        // lexical counts are ignored. This branch also keeps the modulo below from dividing by
        // zero.
        if (spec.experts == 0) {
            e.role = ShardRole::Expert;
            e.tier_filter = spec.expert_tiers;
        } else if (i < r) {
            e.role = ShardRole::Routing;
            e.tier_filter = kAllTiers;
        } else if (i < r + l) {
            e.role = ShardRole::Lexical;
            e.tier_filter = kAllTiers;
        } else {
            e.role = ShardRole::Expert;
            // Deals the remaining shards to the experts in turn. With 2 routing shards, 1 lexical
            // and 4 experts, shard 3 gets expert 0, shard 6 gets expert 3 and shard 7 starts again
            // at 0.
            e.expert_id = static_cast<std::uint16_t>((i - r - l) % spec.experts);
            e.tier_filter = spec.expert_tiers;
        }
        e.sha256 = sha256_hex(shard_file_name_for(spec.model, i));
        m.shards.push_back(std::move(e));
    }
    return m;
}

// The match is exact, including case, unlike parse_shard_id_for. The pointer is null for an
// unknown model and otherwise stays valid, since the map is never changed after it is built.
const ShardManifest* manifest_for(std::string_view model) {
    const Registry& r = registry();
    auto it = r.find(model);
    return it == r.end() ? nullptr : &it->second;
}

std::string shard_file_name_for(std::string_view model, std::uint32_t shard_id) {
    std::string digits = std::to_string(shard_id);
    // Pads to at least four digits: 7 becomes "0007", while 12345 stays as it is. The result is
    // also the hash input in build_stub_manifest, so changing the format changes each entry's
    // sha256.
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    std::string out;
    // 19 is the length of "-shard-" (7) plus ".safetensors" (12).
    out.reserve(model.size() + digits.size() + 19);
    out.append(model).append("-shard-").append(digits).append(".safetensors");
    return out;
}

std::string shard_file_name(std::uint32_t shard_id) { return shard_file_name_for("deepseek-v4", shard_id); }

// Accepts more than shard_file_name_for writes: case is ignored, and the extension and the zero
// padding are optional. For model "m", "M-Shard-0012" gives 12. The number is not compared with
// the model's shard count.
std::optional<std::uint32_t> parse_shard_id_for(std::string_view model, std::string_view file_name) {
    const std::string name = ascii_lower(file_name);
    const std::string prefix = ascii_lower(model) + "-shard-";
    std::string_view rest(name);
    constexpr std::string_view kExt = ".safetensors";
    if (rest.ends_with(kExt)) rest.remove_suffix(kExt.size());
    if (!rest.starts_with(prefix)) return std::nullopt;
    rest.remove_prefix(prefix.size());
    // from_chars does not take a plus sign, so a single one is removed here; a second one fails
    // the digit test.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // Catches numbers too large for 32 bits: 4294967295 is still accepted, 4294967296 gives
    // nothing.
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return value;
}

std::optional<std::string> content_digest_for(std::string_view model, std::uint32_t shard_id) {
    const ShardManifest* m = manifest_for(model);
    if (m == nullptr || shard_id >= m->shards.size()) return std::nullopt;
    // Hashed once on first use and the same for all models and shards; the arguments only decide
    // whether there is an answer.
    static const std::string placeholder_digest = sha256_hex(kPlaceholderWeight);
    return placeholder_digest;
}

// Counts roles from the entries themselves, not from the spec, so a model without experts shows
// zero routing and lexical shards.
ManifestSummary summarize(const ShardManifest& manifest) {
    ManifestSummary s;
    s.model = manifest.model;
    s.version = manifest.version;
    s.total_shards = manifest.total_shards;
    s.shard_size_bytes = manifest.shard_size_bytes;
    s.experts_total = manifest.experts_total;
    std::optional<TierFilter> first_expert;
    for (const ShardEntry& e : manifest.shards) {
        switch (e.role) {
            case ShardRole::Routing: ++s.routing_shards; break;
            case ShardRole::Lexical: ++s.lexical_shards; break;
            case ShardRole::Expert:
                ++s.expert_shards;
                // The first expert shard stands for all of them, which fits build_stub_manifest,
                // where they share one filter. A manifest with no expert shard reports all tiers.
                if (!first_expert) first_expert = e.tier_filter;
                break;
            // Embedding shards have no counter, so the three counts can add up to less than
            // total_shards.
            case ShardRole::Embedding: break;
        }
    }
    s.tier_filter = first_expert.value_or(kAllTiers);
    return s;
}

std::optional<ManifestSummary> summary_for(std::string_view model) {
    const ShardManifest* m = manifest_for(model);
    if (m == nullptr) return std::nullopt;
    return summarize(*m);
}

// Follows the order of MODEL_SPECS, not the sorted order of the map.
std::vector<ManifestSummary> all_summaries() {
    std::vector<ManifestSummary> out;
    for (const ModelSpec& spec : MODEL_SPECS) {
        if (auto s = summary_for(spec.model)) out.push_back(std::move(*s));
    }
    return out;
}

nlohmann::ordered_json to_json(const TierFilter& f) {
    return nlohmann::ordered_json{{"bronze", f.bronze}, {"silver", f.silver}, {"gold", f.gold}, {"vip", f.vip}};
}

nlohmann::ordered_json to_json(const ShardEntry& e) {
    nlohmann::ordered_json j;
    j["shard_id"] = e.shard_id;
    j["role"] = std::string(role_name(e.role));
    // A shard without an expert gets an explicit null, so the key is present in each entry.
    j["expert_id"] = e.expert_id ? nlohmann::ordered_json(*e.expert_id) : nlohmann::ordered_json(nullptr);
    j["sha256"] = e.sha256;
    j["size_bytes"] = e.size_bytes;
    j["tier_filter"] = to_json(e.tier_filter);
    return j;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json to_json(const ManifestSummary& s) {
    nlohmann::ordered_json j;
    j["model"] = s.model;
    j["version"] = s.version;
    j["total_shards"] = s.total_shards;
    j["shard_size_bytes"] = s.shard_size_bytes;
    j["experts_total"] = s.experts_total;
    j["routing_shards"] = s.routing_shards;
    j["lexical_shards"] = s.lexical_shards;
    j["expert_shards"] = s.expert_shards;
    j["tier_filter"] = to_json(s.tier_filter);
    return j;
}

}  // namespace zevo::shards
