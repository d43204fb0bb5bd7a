/*
 * Checks the built-in shard manifests of four models, from the summary table down to single shard
 * entries, and the shard file names tied to them. Summaries and full manifests are looked up by
 * exact model name, and a manifest is one shared object that callers reach through a pointer. An
 * entry's sha256 is the digest of the shard's file name, while content_digest_for gives the digest
 * of a placeholder text. Expected digests are computed separately with libsodium, so the tests do
 * not rely on the code they check.
 */
#include "shards/expert_stubs.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/hex.hpp"

namespace zevo::shards {
namespace {

// Returns the digest as hex text. The length 32 is passed explicitly because the raw digest may
// contain zero bytes.
std::string sha256_of(std::string_view text) {
    unsigned char d[32];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return base::hex_encode(std::string_view(reinterpret_cast<const char*>(d), 32));
}

// The flags stand in the order bronze, silver, gold, vip, so kSilverUp shuts out bronze only.
constexpr TierFilter kAll{true, true, true, true};
constexpr TierFilter kSilverUp{false, true, true, true};
constexpr TierFilter kGoldUp{false, false, true, true};
constexpr TierFilter kVip{false, false, false, true};

TEST(ExpertStubs, SummariesOfTheFourModelsInTableOrder) {
    struct Row {
        const char* model;
        std::uint32_t total, routing, lexical, expert;
        std::uint16_t experts;
        TierFilter tiers;
    };
    // The three shard counts add up to the total: 8 + 8 + 1984 = 2000. Models with 0 experts still
    // count their shards as expert shards.
    const Row rows[] = {
        {"deepseek-v4", 2000, 8, 8, 1984, 256, kSilverUp},
        {"qwen25-vl-7b", 35, 0, 0, 35, 0, kGoldUp},
        {"flux1-dev", 120, 0, 0, 120, 0, kVip},
        {"hunyuan-video", 130, 0, 0, 130, 0, kVip},
    };
    const auto all = all_summaries();
    // Must be fatal, since the loop indexes rows by the size of all.
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(rows[i].model);
        const ManifestSummary& s = all[i];
        EXPECT_EQ(s.model, rows[i].model);
        EXPECT_EQ(s.version, "stub-2026.05");
        EXPECT_EQ(s.total_shards, rows[i].total);
        EXPECT_EQ(s.shard_size_bytes, 209'715'200u);
        EXPECT_EQ(s.experts_total, rows[i].experts);
        EXPECT_EQ(s.routing_shards, rows[i].routing);
        EXPECT_EQ(s.lexical_shards, rows[i].lexical);
        EXPECT_EQ(s.expert_shards, rows[i].expert);
        EXPECT_EQ(s.tier_filter, rows[i].tiers);
    }
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(to_json(all[0]).dump(),
              R"({"model":"deepseek-v4","version":"stub-2026.05","total_shards":2000,"shard_size_bytes":209715200,)"
              R"("experts_total":256,"routing_shards":8,"lexical_shards":8,"expert_shards":1984,)"
              R"("tier_filter":{"bronze":false,"silver":true,"gold":true,"vip":true}})");
}

TEST(ExpertStubs, LookupIsExactAndSharedAcrossThreads) {
    EXPECT_EQ(manifest_for("DeepSeek-V4"), nullptr);
    EXPECT_FALSE(summary_for("DeepSeek-V4").has_value());
    EXPECT_EQ(manifest_for(""), nullptr);
    std::vector<const ShardManifest*> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own preallocated slot, so no lock is needed; i is captured by
    // value because the loop goes on changing it.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = manifest_for("deepseek-v4"); });
    for (auto& t : threads) t.join();
    for (const auto* p : seen) EXPECT_EQ(p, manifest_for("deepseek-v4"));
    // Without this check eight null pointers would satisfy the comparison above.
    ASSERT_NE(seen[0], nullptr);
}

TEST(ExpertStubs, DeepseekEntriesFollowRoleAndExpertRules) {
    const ShardManifest& m = *manifest_for("deepseek-v4");
    ASSERT_EQ(m.shards.size(), 2000u);
    struct Row {
        std::uint32_t id;
        ShardRole role;
        std::optional<std::uint16_t> expert;
        TierFilter tiers;
    };
    // The rows sit on the edges of the ranges: 0-7 routing, 8-15 lexical, experts from 16 on. The
    // expert is (id - 16) % 256, so 271 gives 255, 272 wraps to 0 and 1999 gives 1983 % 256 = 191.
    // Routing and lexical shards are open to every tier, although the model's summary starts at
    // silver.
    const Row rows[] = {
        {0, ShardRole::Routing, std::nullopt, kAll},      {7, ShardRole::Routing, std::nullopt, kAll},
        {8, ShardRole::Lexical, std::nullopt, kAll},      {15, ShardRole::Lexical, std::nullopt, kAll},
        {16, ShardRole::Expert, 0, kSilverUp},            {271, ShardRole::Expert, 255, kSilverUp},
        {272, ShardRole::Expert, 0, kSilverUp},           {1999, ShardRole::Expert, 191, kSilverUp},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        // A shard's id is also its index in the list, which the next check confirms.
        const ShardEntry& e = m.shards[r.id];
        EXPECT_EQ(e.shard_id, r.id);
        EXPECT_EQ(e.role, r.role);
        EXPECT_EQ(e.expert_id, r.expert);
        EXPECT_EQ(e.tier_filter, r.tiers);
        EXPECT_EQ(e.size_bytes, 209'715'200u);
    }
    EXPECT_EQ(to_json(m.shards[15]).dump(),
              R"({"shard_id":15,"role":"lexical","expert_id":null,"sha256":")" + m.shards[15].sha256 +
                  R"(","size_bytes":209715200,"tier_filter":{"bronze":true,"silver":true,"gold":true,"vip":true}})");
    // Experts 0..191 are served by 8 shards, 192..255 by 7.
    std::vector<int> served(256);
    // 1984 expert shards are 7 full rounds of 256 plus 192, which is why the first 192 experts get
    // one more.
    for (const ShardEntry& e : m.shards)
        if (e.expert_id) ++served[*e.expert_id];
    EXPECT_EQ(served[0], 8);
    EXPECT_EQ(served[191], 8);
    EXPECT_EQ(served[192], 7);
    EXPECT_EQ(served[255], 7);
}

TEST(ExpertStubs, ModelsWithoutExpertsHoldOnlyExpertShardsAndDigestsNameTheShards) {
    std::set<std::string> digests;
    std::size_t total = 0;
    for (const ModelSpec& spec : MODEL_SPECS) {
        const ShardManifest& m = *manifest_for(spec.model);
        EXPECT_EQ(m.shards[0].sha256, sha256_of(std::string(spec.model) + "-shard-0000.safetensors"));
        for (const ShardEntry& e : m.shards) {
            digests.insert(e.sha256);
            ++total;
            if (spec.experts == 0) {
                EXPECT_EQ(e.role, ShardRole::Expert);
                // The role is Expert even though there is no expert to name, so code must not take
                // an expert_id for granted from the role.
                EXPECT_FALSE(e.expert_id.has_value());
            }
        }
    }
    // The model name is part of the hashed file name, so digests differ between models as well as
    // within one.
    EXPECT_EQ(digests.size(), total);
    // 2000 + 35 + 120 + 130.
    EXPECT_EQ(total, 2285u);
}

TEST(ExpertStubs, FileNamesAndShardIds) {
    EXPECT_EQ(shard_file_name(0), "deepseek-v4-shard-0000.safetensors");
    EXPECT_EQ(shard_file_name(7), "deepseek-v4-shard-0007.safetensors");
    // Four digits are a minimum width; longer numbers are written in full, not cut.
    EXPECT_EQ(shard_file_name(12345), "deepseek-v4-shard-12345.safetensors");
    EXPECT_EQ(shard_file_name_for("flux1-dev", 42), "flux1-dev-shard-0042.safetensors");
    EXPECT_EQ(parse_shard_id_for("deepseek-v4", shard_file_name(0)), 0u);

    struct Row {
        const char* model;
        const char* file;
        std::optional<std::uint32_t> id;
    };
    // Parsing ignores case in the model, the prefix and the extension, unlike the manifest lookup.
    // The extension may be absent but not doubled, one leading plus and extra zeros are accepted,
    // and the number must fit 32 bits: 4294967295 is the last valid id and 4294967296 gives
    // nothing.
    const Row rows[] = {
        {"deepseek-v4", "DeepSeek-V4-Shard-0042.safetensors", 42},
        {"DEEPSEEK-V4", "deepseek-v4-shard-0042.SAFETENSORS", 42},
        {"deepseek-v4", "deepseek-v4-shard-7", 7},
        {"deepseek-v4", "deepseek-v4-shard-+3.safetensors", 3},
        {"deepseek-v4", "deepseek-v4-shard-4294967295", 4294967295u},
        {"deepseek-v4", "deepseek-v4-shard-000000000001", 1},
        {"deepseek-v4", "deepseek-v4-shard-.safetensors", std::nullopt},
        {"deepseek-v4", "deepseek-v4-shard-+", std::nullopt},
        {"deepseek-v4", "deepseek-v4-shard-++3", std::nullopt},
        {"deepseek-v4", "deepseek-v4-shard--3", std::nullopt},
        {"deepseek-v4", "deepseek-v4-shard- 3", std::nullopt},
        {"deepseek-v4", "deepseek-v4-shard-12.gguf", std::nullopt},
        {"deepseek-v4", "deepseek-v4-shard-4294967296", std::nullopt},
        {"deepseek-v4", "qwen25-vl-7b-shard-0001.safetensors", std::nullopt},
        {"deepseek-v4", "x-deepseek-v4-shard-1", std::nullopt},
        {"deepseek-v4", "deepseek-v4-shard-1.safetensors.safetensors", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        EXPECT_EQ(parse_shard_id_for(r.model, r.file), r.id);
    }
}

TEST(ExpertStubs, ContentDigestIsThePlaceholderDigestInsideTheManifestOnly) {
    // The text is spelled out here and taken from the constant below, so changing the constant
    // breaks this line.
    EXPECT_EQ(content_digest_for("deepseek-v4", 1999), sha256_of("ZEVO_SECURE_TENSOR_WEIGHT_PAYLOAD"));
    EXPECT_EQ(content_digest_for("hunyuan-video", 0), sha256_of(kPlaceholderWeight));
    // Ids run from 0 to 1999, so 2000 is the first one outside the manifest.
    EXPECT_FALSE(content_digest_for("deepseek-v4", 2000).has_value());
    EXPECT_FALSE(content_digest_for("DeepSeek-V4", 0).has_value());
}

}  // namespace
}  // namespace zevo::shards
