/*
 * Pins down how a peer count, a list of weight file names and a download percentage become one
 * status record. The shard counter is tested on its own first, because the tier cases then feed it
 * whole name lists through build_cognitive_status. Those cases compare the status texts and flags
 * for each mix of inputs, including which source wins when several are present. The last test
 * fixes the exact JSON text, key order included.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commander/cognitive_router.hpp"

using namespace zevo::commander;

namespace {

// Names are padded to four digits, so shards(0, 2000) runs from 0000 to 1999, the full set the
// router counts towards. An empty range, where from is not below to, gives an empty list.
std::vector<std::string> shards(std::uint32_t from, std::uint32_t to) {  // [from, to)
    std::vector<std::string> names;
    for (std::uint32_t i = from; i < to; ++i) {
        // The fixed text takes 30 characters and a 32-bit index at most 10 digits, so even the
        // longest name and its terminator fit.
        char buf[64];
        std::snprintf(buf, sizeof buf, "deepseek-v4-shard-%04u.safetensors", i);
        names.emplace_back(buf);
    }
    return names;
}

}  // namespace

// The second case spells shard 7 in two ways, and letter case, zero padding and a missing
// extension must all collapse to one. The index has to lie below 2000, so 1999 counts and 2000
// does not. A signed "+0" is accepted as a number, while "x" or an empty index is not.
TEST(CognitiveRouter, CountsDistinctHeldShards) {
    using Names = std::vector<std::string>;
    struct Case { Names names; std::uint64_t count; };
    for (const auto& c : {Case{{}, 0}, Case{{"deepseek-v4-shard-7", "DEEPSEEK-V4-SHARD-0007.safetensors"}, 1},
                          Case{{"deepseek-v4-shard-2000.safetensors", "deepseek-v4-shard-x.safetensors"}, 0},
                          Case{{"deepseek-v4-shard-1999.safetensors", "deepseek-v4-shard-+0.safetensors"}, 2},
                          Case{{"qwen25-vl-7b-shard-0001.safetensors", "deepseek-v4-shard-.safetensors", "notes.gguf"}, 0},
                          Case{shards(0, 2000), 2000}})
        EXPECT_EQ(count_v4_expert_shards(c.names), c.count);
}

TEST(CognitiveRouter, TiersAndBadges) {
    struct Case {
        const char* name;
        std::uint64_t peers;
        std::vector<std::string> weights;
        // Download progress in percent. At 100 has_qwen becomes true without any file in weights;
        // at 99 it is still false.
        std::uint32_t q;
        // tier, engine, model, badge, backend, resonance, has_qwen
        std::vector<std::string> expected;
        bool has_qwen;
    };
    // Percentages are cut, not rounded: 13 of 2000 is 0.65% and shows 0%, while 20 of 2000 shows
    // 1%. The collective state needs both the full set and enough peers, so five peers with all
    // 2000 shards stay at L2 with a partial backend. A finished download outranks six peers
    // without shards, yet loses to the full collective.
    const std::vector<Case> cases = {
        {"nothing", 0, {}, 0, {"L0", "KAVU-YEREL", "L0:YEREL", "L0 YEREL MOD", "kavu-local", "0% SENK"}, false},
        {"one peer", 1, {}, 0, {"L1", "KOVAN-L1", "L1:EDGE", "L1 KENAR", "swarm-l1", "0% SENK"}, false},
        {"two peers", 2, {}, 0, {"L1", "KOVAN-L1", "L1:EDGE", "L1 KENAR", "swarm-l1", "0% SENK"}, false},
        {"three peers", 3, {}, 0, {"L2", "KOVAN-L2", "L2:SWARM", "L2 KOLEKTIF", "swarm-l2", "0% SENK"}, false},
        {"six peers, no shards", 6, {}, 0,
         {"L3", "V4-HAZIRLIK", "L3:0/2000", "L3 HAZIRLIK 0/2000", "v4-awaiting-shards", "0% SENK"}, false},
        {"full collective", 6, shards(0, 2000), 0,
         {"L3", "V4-KOLEKTIF", "V4:2000/2000", "V4 KOLEV AKTIF", "deepseek-v4-collective", "100% SENK"}, false},
        {"all shards, five peers", 5, shards(0, 2000), 0,
         {"L2", "V4-PARCA", "V4:2000/2000", "V4 YUKLENIYOR 100%", "v4-shards-partial", "100% SENK"}, false},
        {"13 shards", 0, shards(0, 13), 0,
         {"L0", "V4-PARCA", "V4:13/2000", "V4 YUKLENIYOR 0%", "v4-shards-partial", "0% SENK"}, false},
        {"20 shards", 0, shards(0, 20), 0,
         {"L0", "V4-PARCA", "V4:20/2000", "V4 YUKLENIYOR 1%", "v4-shards-partial", "1% SENK"}, false},
        {"qwen downloaded", 0, {}, 100, {"L2", "GEMMA3-12B", "GEMMA3:AKTIF", "GEMMA3-12B AKTIF", "gemma3:12b", "0% SENK"}, true},
        {"qwen at 37", 1, {}, 37,
         {"L1", "GEMMA3-HAZIR", "GEMMA3:37%", "GEMMA3 YÜKLENİYOR %37", "gemma3-loading", "0% SENK"}, false},
        {"qwen at 99", 0, {}, 99,
         {"L0", "GEMMA3-HAZIR", "GEMMA3:99%", "GEMMA3 YÜKLENİYOR %99", "gemma3-loading", "0% SENK"}, false},
        {"qwen file, Q 0", 0, {"Qwen3.6-35B-MoE.safetensors"}, 0,
         {"L2", "KOVAN-L2", "L2:SWARM", "L2 KOLEKTIF", "swarm-l2", "0% SENK"}, true},
        {"qwen file and shards", 0, {"qwen3.6-35b-moe.safetensors", "deepseek-v4-shard-0001"}, 0,
         {"L2", "V4-PARCA", "V4:1/2000", "V4 YUKLENIYOR 0%", "v4-shards-partial", "0% SENK"}, true},
        {"six peers, Q 100", 6, {}, 100, {"L2", "GEMMA3-12B", "GEMMA3:AKTIF", "GEMMA3-12B AKTIF", "gemma3:12b", "0% SENK"}, true},
        {"full collective beats Q", 7, shards(0, 2000), 100,
         {"L3", "V4-KOLEKTIF", "V4:2000/2000", "V4 KOLEV AKTIF", "deepseek-v4-collective", "100% SENK"}, true},
    };
    for (const auto& c : cases) {
        const auto s = build_cognitive_status(c.peers, c.weights, c.q);
        // The extra parentheses keep the macro from splitting its arguments at the commas inside
        // the braces. Comparing one vector shows all six texts together when a case fails.
        EXPECT_EQ((std::vector<std::string>{s.tier_code, s.engine_short, s.model_short, s.ai_badge_short,
                                            s.inference_backend, s.swarm_resonance}),
                  c.expected)
            << c.name;
        EXPECT_EQ(s.has_qwen, c.has_qwen) << c.name;
        EXPECT_EQ(s.peers_count, c.peers) << c.name;
        EXPECT_EQ(s.qwen_download_progress, c.q) << c.name;
        EXPECT_EQ(s.v4_shards_total, 2000u) << c.name;
    }
}

// The dumped text is compared whole, so renaming, adding or reordering a key breaks this test.
TEST(CognitiveRouter, JsonInDeclaredOrderAndSorted) {
    const auto s = build_cognitive_status(0, {}, 0);
    EXPECT_EQ(to_json(s).dump(),
              R"({"peers_count":0,"v4_shards_loaded":0,"v4_shards_total":2000,"has_qwen":false,)"
              R"("qwen_download_progress":0,"tier_code":"L0","engine_short":"KAVU-YEREL","model_short":"L0:YEREL",)"
              R"("ai_badge_short":"L0 YEREL MOD","swarm_resonance":"0% SENK","inference_backend":"kavu-local"})");
    // A plain nlohmann::json object keeps its keys sorted, so converting the ordered result gives
    // the alphabetical form with the same values.
    EXPECT_EQ(nlohmann::json(to_json(s)).dump(),
              R"({"ai_badge_short":"L0 YEREL MOD","engine_short":"KAVU-YEREL","has_qwen":false,)"
              R"("inference_backend":"kavu-local","model_short":"L0:YEREL","peers_count":0,"qwen_download_progress":0,)"
              R"("swarm_resonance":"0% SENK","tier_code":"L0","v4_shards_loaded":0,"v4_shards_total":2000})");
}
