/*
 * Turns three inputs, the peer count, the weight file names and a download percentage, into one
 * status snapshot with a tier and matching badge texts. Held shards are counted first, against the
 * total in the expert model's manifest, then the tier is chosen, and last the badges, which follow
 * their own order of precedence. Nothing is kept between calls, so the result depends only on the
 * arguments and the manifest.
 */
#include "commander/cognitive_router.hpp"

#include <algorithm>
#include <set>

#include "models/text.hpp"
#include "shards/expert_stubs.hpp"

namespace zevo::commander {

namespace {

// Without a manifest the total is 0, which callers must guard against before dividing.
std::uint32_t expert_total_shards() {
    const auto* manifest = shards::manifest_for(EXPERT_MODEL_ID);
    return manifest ? manifest->total_shards : 0;
}

std::string fill(std::string_view pattern, std::initializer_list<std::uint64_t> values) {
    std::string out;
    auto value = values.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Placeholders take the values in order: "V4:{}/{}" with 3 and 7 gives "V4:3/7". Once the
        // values run out, a further "{}" is copied as it stands. At the last character substr
        // returns a single character, so the comparison is merely false.
        if (pattern.substr(i, 2) == "{}" && value != values.end()) {
            out += std::to_string(*value++);
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace

std::string_view tier_name(CognitiveTier tier) {
    static constexpr std::string_view names[] = {"L0", "L1", "L2", "L3"};
    // The enum value is the index, so the names must stay in the order of CognitiveTier and a new
    // tier needs a name here.
    return names[static_cast<int>(tier)];
}

nlohmann::ordered_json to_json(const CognitiveStatusSnapshot& s) {
    return nlohmann::ordered_json{{"peers_count", s.peers_count},
                                  {"v4_shards_loaded", s.v4_shards_loaded},
                                  {"v4_shards_total", s.v4_shards_total},
                                  {"has_qwen", s.has_qwen},
                                  {"qwen_download_progress", s.qwen_download_progress},
                                  {"tier_code", s.tier_code},
                                  {"engine_short", s.engine_short},
                                  {"model_short", s.model_short},
                                  {"ai_badge_short", s.ai_badge_short},
                                  {"swarm_resonance", s.swarm_resonance},
                                  {"inference_backend", s.inference_backend}};
}

std::uint64_t count_v4_expert_shards(const std::vector<std::string>& weight_names) {
    const std::uint32_t total = expert_total_shards();
    std::set<std::uint32_t> held;
    // The set counts a shard once even if several files carry its id, and ids at or above the
    // total are dropped, so the result never exceeds the total.
    for (const auto& name : weight_names)
        if (auto id = shards::parse_shard_id_for(EXPERT_MODEL_ID, name); id && *id < total) held.insert(*id);
    return held.size();
}

CognitiveStatusSnapshot build_cognitive_status(std::uint64_t peers, const std::vector<std::string>& weight_names,
                                               std::uint32_t q) {
    const std::uint64_t loaded = count_v4_expert_shards(weight_names);
    const std::uint32_t total = expert_total_shards();
    // Only the file name is lowered before comparing, so QWEN_WEIGHT_FILE itself must stay in
    // lower case.
    const bool qwen_file = std::any_of(weight_names.begin(), weight_names.end(),
                                       [](const std::string& n) { return models::lower_unicode(n) == QWEN_WEIGHT_FILE; });
    const bool qwen_ready = q > 99 || qwen_file;
    const bool full_collective = peers > 5 && loaded >= total;

    // The first match wins, so a ready local model gives L2 even with no peers at all. Without it
    // the peer count decides: 0 is L0, 1 to 2 is L1, 3 to 5 is L2, and more is L3.
    CognitiveTier tier;
    if (full_collective) tier = CognitiveTier::L3;
    else if (qwen_ready) tier = CognitiveTier::L2;
    else if (peers == 0) tier = CognitiveTier::L0;
    else if (peers <= 2) tier = CognitiveTier::L1;
    else if (peers <= 5) tier = CognitiveTier::L2;
    else tier = CognitiveTier::L3;

    // Integer division rounds down, so 3 of 7 shards is 300 / 7 = 42.
    const std::uint32_t percent =
        total == 0 ? 0u : std::min<std::uint32_t>(100u, static_cast<std::uint32_t>(loaded) * 100u / total);

    CognitiveStatusSnapshot s;
    s.peers_count = peers;
    s.v4_shards_loaded = loaded;
    s.v4_shards_total = total;
    s.has_qwen = qwen_ready;
    s.qwen_download_progress = q;
    s.tier_code = std::string(tier_name(tier));
    s.swarm_resonance = std::to_string(percent) + "% SENK";
    auto badges = [&s](std::string engine, std::string model, std::string badge, std::string backend) {
        s.engine_short = std::move(engine);
        s.model_short = std::move(model);
        s.ai_badge_short = std::move(badge);
        s.inference_backend = std::move(backend);
    };
    // Download progress outranks held shards here: q = 40 shows "GEMMA3:40%" even when shards are
    // present. With q = 0 and 3 of 7 shards the badge is "V4:3/7" at 42%. The tests use q and not
    // qwen_ready, so a model known only by its file falls through to the shard or tier badges, and
    // its has_qwen is still true.
    if (full_collective)
        badges("V4-KOLEKTIF", fill("V4:{}/{}", {loaded, total}), "V4 KOLEV AKTIF", "deepseek-v4-collective");
    else if (q > 99)
        badges("GEMMA3-12B", "GEMMA3:AKTIF", "GEMMA3-12B AKTIF", "gemma3:12b");
    else if (q >= 1)
        badges("GEMMA3-HAZIR", fill("GEMMA3:{}%", {q}), fill("GEMMA3 YÜKLENİYOR %{}", {q}), "gemma3-loading");
    else if (loaded >= 1)
        badges("V4-PARCA", fill("V4:{}/{}", {loaded, total}), fill("V4 YUKLENIYOR {}%", {percent}), "v4-shards-partial");
    else if (tier == CognitiveTier::L0)
        badges("KAVU-YEREL", "L0:YEREL", "L0 YEREL MOD", "kavu-local");
    else if (tier == CognitiveTier::L1)
        badges("KOVAN-L1", "L1:EDGE", "L1 KENAR", "swarm-l1");
    else if (tier == CognitiveTier::L2)
        badges("KOVAN-L2", "L2:SWARM", "L2 KOLEKTIF", "swarm-l2");
    else
        badges("V4-HAZIRLIK", fill("L3:{}/{}", {loaded, total}), fill("L3 HAZIRLIK {}/{}", {loaded, total}),
               "v4-awaiting-shards");
    return s;
}

}  // namespace zevo::commander
