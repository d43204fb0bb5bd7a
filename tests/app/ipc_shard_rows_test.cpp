// The shard, manifest and credential rows of the command table, end to end
// through the dispatcher in a temporary home with a scripted GPU probe.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "base/channel.hpp"
#include "commands/node_cmd.hpp"
#include "shards/signed_manifest.hpp"
#include "shards/vip_credential.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

namespace zevo::app {
using namespace ::zevo::core;
using namespace ::zevo::commands;
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each test starts with an 8 GB card and may call gpu() again midway; later commands then see the
// new size.
class IpcShardRows : public ::testing::Test {
protected:
    void SetUp() override { gpu(8); }
    // The probe and the node sources are process-wide, so both are cleared for the next test.
    void TearDown() override {
        shards::set_gpu_probe(nullptr);
        set_node_sources({});
    }
    // The probe is called after this function has returned, so the lambda holds its own copy of
    // gb.
    void gpu(std::uint32_t gb) {
        shards::set_gpu_probe([gb] { return core::GpuInfo{"Test GPU", gb, core::GpuVendor::NVIDIA}; });
    }
    Value ok(const std::string& name, json args = json::object()) {
        auto r = dispatcher_.invoke(name, std::move(args));
        EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? r.value() : Value();
    }
    // Returns the error text for the caller to compare. An unexpected success is recorded here and
    // gives "", so a comparison with a real message fails too.
    std::string fails(const std::string& name, json args = json::object()) {
        auto r = dispatcher_.invoke(name, std::move(args));
        EXPECT_FALSE(r.ok()) << name;
        return r.ok() ? "" : r.error();
    }
    static Dispatcher make_dispatcher() {
        auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
        static auto keep = std::move(rx);
        return Dispatcher(make_state(tx, SharedCells{}), 5318);
    }

    // Declared before dispatcher_, so the temporary home is there first and is removed last.
    testing::TempHome home_;
    Dispatcher dispatcher_ = make_dispatcher();
};

TEST_F(IpcShardRows, Summaries) {
    const Value flux = ok("get_model_manifest_summary", {{"modelId", "flux1-dev"}});
    EXPECT_EQ(flux["expert_shards"], 120);
    EXPECT_EQ(flux["tier_filter"].dump(), R"({"bronze":false,"silver":false,"gold":false,"vip":true})");
    // Model ids are case-sensitive, and the message repeats the id as it was sent.
    EXPECT_EQ(fails("get_model_manifest_summary", {{"modelId", "FLUX1-DEV"}}), "bilinmeyen model: FLUX1-DEV");
    const Value all = ok("list_model_manifests");
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3]["model"], "hunyuan-video");
    // Takes no model id.
    const Value deepseek = ok("get_shard_manifest_summary");
    EXPECT_EQ(deepseek.begin().key(), "model");
    // Not the total: the range error in LocalWeights speaks of 2000 shards in the manifest, while
    // expert_shards is 1984.
    EXPECT_EQ(deepseek["expert_shards"], 1984);
}

TEST_F(IpcShardRows, LocalWeights) {
    EXPECT_EQ(ok("get_local_weights"), Value::array());
    // Id 0 is valid and appears in the next list as a file name with the number padded to four
    // digits.
    EXPECT_TRUE(ok("allocate_local_weight", {{"expertId", 0}}).is_null());
    EXPECT_EQ(ok("get_local_weights"), Value::array({"deepseek-v4-shard-0000.safetensors"}));
    // Ids start at 0, so with 2000 shards the last good one is 1999 and 2000 is the first to fail.
    EXPECT_EQ(fails("allocate_local_weight", {{"expertId", 2000}}), "shard id 2000 out of range (manifest has 2000)");
    // A negative id is stopped while the arguments are decoded, so it gets a different error from
    // the range check.
    EXPECT_NE(fails("allocate_local_weight", {{"expertId", -1}}).find("invalid args `expertId`"), std::string::npos);
    EXPECT_TRUE(ok("purge_local_weights").is_null());
    EXPECT_EQ(ok("get_local_weights"), Value::array());
}

TEST_F(IpcShardRows, SignedManifestRoundTripAndArgumentErrors) {
    const Value record = ok("get_signed_manifest", {{"modelId", "qwen25-vl-7b"}});
    EXPECT_EQ(record["model"], "qwen25-vl-7b");
    // Plain json sorts its keys, so the record must verify whatever order its fields arrive in.
    EXPECT_EQ(ok("verify_signed_manifest", {{"signed", json::parse(record.dump())}}), Value(true));
    // This row words an unknown id differently from the summary row.
    EXPECT_EQ(fails("get_signed_manifest", {{"modelId", "x"}}), "unknown model: x");

    json missing = json::parse(record.dump());
    missing.erase("signature");
    EXPECT_NE(fails("verify_signed_manifest", {{"signed", missing}}).find("missing field `signature`"), std::string::npos);
    json altered = json::parse(record.dump());
    // One trailing space leaves the JSON meaning unchanged but alters the bytes. The content id
    // covers the exact text, so the check fails there.
    altered["manifest_json"] = altered["manifest_json"].get<std::string>() + " ";
    EXPECT_TRUE(fails("verify_signed_manifest", {{"signed", altered}}).starts_with("cid mismatch: "));
    // A record made with a key this node does not know is good when intact.
    std::array<std::uint8_t, 32> seed{};
    // A fixed seed gives the same key on every run.
    seed.fill(3);
    auto foreign = shards::sign_manifest_with_key("qwen25-vl-7b", shards::Ed25519Key::from_seed(seed));
    ASSERT_TRUE(foreign.ok());
    EXPECT_EQ(ok("verify_signed_manifest", {{"signed", json::parse(shards::to_json(*foreign).dump())}}), Value(true));
    EXPECT_NE(fails("verify_signed_manifest", {{"signed", "text"}}).find("invalid args `signed`"), std::string::npos);
}

TEST_F(IpcShardRows, PublishTalksToTheConfiguredNode) {
    testing::FakeHttpServer ipfs;
    ipfs.enqueue(testing::FakeAnswer::json(R"({"Hash":"bafkreiremote"})"));
    // The dispatcher already exists, so this works only because the address is looked up later
    // than its construction.
    setenv("IPFS_API_URL", ipfs.url().c_str(), 1);
    const Value result = ok("publish_manifest_ipfs", {{"modelId", "flux1-dev"}});
    // Unset before the checks, so neither the unknown id below nor a later test sees the fake
    // node.
    unsetenv("IPFS_API_URL");
    EXPECT_EQ(result["published"], true);
    // The id reported is the Hash from the node's answer.
    EXPECT_EQ(result["content_id"], "bafkreiremote");
    EXPECT_EQ(ipfs.request_count(), 1u);
    EXPECT_EQ(fails("publish_manifest_ipfs", {{"modelId", "nope"}}), "unknown model: nope");
}

TEST_F(IpcShardRows, VipCredentialNamesThePeer) {
    // The 8 GB from SetUp counts as Bronze; the 24 GB set next is enough for VIP.
    EXPECT_EQ(fails("get_vip_credential"), "not VIP tier: got Bronze");
    gpu(24);
    const Value cred = ok("get_vip_credential");
    // Without a peer id source the credential is still made, under a placeholder name.
    EXPECT_EQ(cred["peer_id"], "local-unknown");
    EXPECT_EQ(cred["tier"], "VIP");
    EXPECT_TRUE(cred["coordinator_signature"].is_null());
    set_node_sources(NodeSources{.peer_id = [] { return std::optional<std::string>("12D3KooWself"); }});
    const Value named = ok("get_vip_credential");
    EXPECT_EQ(named["peer_id"], "12D3KooWself");
    // Parsing the row's own text shows that its JSON form is complete enough to be verified.
    auto parsed = shards::vip_credential_from_json(named.dump());
    ASSERT_TRUE(parsed.ok());
    // The optional carries a problem, so an empty one means the credential is good for this peer.
    EXPECT_FALSE(shards::verify_credential_for_peer(*parsed, "12D3KooWself").has_value());
}

TEST_F(IpcShardRows, OptInModelsFollowGraphicsMemory) {
    struct Row {
        std::uint32_t gb;
        bool flux, hunyuan, qwen;
    };
    // 2 GB stay reserved for the base model. 12 GB leaves 10, enough for qwen (7) but not for
    // hunyuan (13); 15 GB leaves exactly 13, so hunyuan just fits; 1 GB does not even cover the
    // reserve.
    const Row rows[] = {{1, false, false, false}, {12, true, false, true}, {15, true, true, true}, {20, true, true, true}};
    for (const Row& r : rows) {
        // Adds the card size to a failure message, since the checks below are the same for each
        // row.
        SCOPED_TRACE(r.gb);
        gpu(r.gb);
        const Value specs = ok("get_opt_in_model_specs");
        EXPECT_EQ(specs["total_vram_gb"], r.gb);
        ASSERT_EQ(specs["models"].size(), 3u);
        EXPECT_EQ(specs["models"][0]["id"], "flux1-dev");
        EXPECT_EQ(specs["models"][0]["can_run"], r.flux);
        EXPECT_EQ(specs["models"][1]["can_run"], r.hunyuan);
        EXPECT_EQ(specs["models"][2]["can_run"], r.qwen);
    }
    gpu(12);
    EXPECT_EQ(ok("get_opt_in_model_specs")["models"][2].dump(),
              R"x({"can_run":true,"description":"Görsel anlama + OCR (35 shard, ~7 GB disk)","id":"qwen25-vl-7b","label":"Qwen2.5-VL-7B","shard_count":35,"tier":"Gold/VIP","total_vram_gb":12,"vram_gb":7})x");

    struct StatusRow {
        std::uint32_t gb;
        const char* model;
        std::string result;
    };
    // 12 - 2 = 10 is below the 13 needed, so both figures are reported. 1 GB is below the reserve
    // itself and gets a status without figures. 16 - 2 = 14 fits.
    const StatusRow statuses[] = {
        {12, "hunyuan-video", R"({"available_gb":10,"needed_gb":13,"status":"InsufficientForModel"})"},
        {1, "flux1-dev", R"({"status":"InsufficientForBase"})"},
        {16, "hunyuan-video", R"({"available_gb":14,"status":"Ok"})"},
    };
    for (const StatusRow& s : statuses) {
        SCOPED_TRACE(s.model);
        gpu(s.gb);
        const Value v = ok("get_vram_allocation_status", {{"modelId", s.model}});
        EXPECT_EQ(v["result"].dump(), s.result);
        EXPECT_EQ(v["deepseek_reserve_gb"], 2);
        EXPECT_EQ(v["total_vram_gb"], s.gb);
    }
    // The card is still the 16 GB one from the last row, hence 14 available.
    EXPECT_EQ(ok("get_vram_allocation_status", {{"modelId", "qwen25-vl-7b"}}).dump(),
              R"({"deepseek_reserve_gb":2,"model_id":"qwen25-vl-7b","model_label":"Qwen2.5-VL-7B","required_gb":7,"result":{"available_gb":14,"status":"Ok"},"total_vram_gb":16})");
    // The base model is not one of the opt-in models, so this row does not know its id.
    EXPECT_EQ(fails("get_vram_allocation_status", {{"modelId", "deepseek-v4"}}), "Bilinmeyen model: deepseek-v4");
}

}  // namespace
}  // namespace zevo::app
