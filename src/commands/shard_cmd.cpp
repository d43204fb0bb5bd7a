/*
 * Serves the commands for shard manifests, local weights and credentials, and works out which
 * optional models fit the graphics memory. Most handlers decode their arguments, call the shards
 * module and pass on its record or error. The two memory reports are functions of the total they
 * are given and the model table; their handlers probe the GPU and supply that total. Both reports
 * apply the same rule: the base reserve comes off first, and the rest must cover the model.
 */
#include "commands/shard_cmd.hpp"

#include "commands/node_cmd.hpp"
#include "models/orchestra.hpp"
#include "shards/expert_stubs.hpp"
#include "shards/signed_manifest.hpp"
#include "shards/vip_credential.hpp"
#include "shards/weights.hpp"

namespace zevo::commands {

using nlohmann::json;

namespace {

// vram_gb is the model's own need, without the base reserve: 6 means that the card must have 6 + 2
// = 8 GB in total.
struct OptInModel {
    const char* id;
    const char* label;
    const char* tier;
    std::uint32_t vram_gb;
    std::uint32_t shard_count;
    const char* description;
};

// The id is matched exactly by vram_allocation_status, so it must be unique. The shard counts also
// appear inside the descriptions, and a change has to be made in both places.
constexpr OptInModel kOptInModels[] = {
    {"flux1-dev", "FLUX.1-dev", "VIP", 6, 120, "Yüksek kaliteli metin-görsel üretim (120 shard, ~24 GB disk)"},
    {"hunyuan-video", "HunyuanVideo-13B", "VIP", 13, 130, "Açık kaynak video üretim modeli (130 shard, ~26 GB disk)"},
    {"qwen25-vl-7b", "Qwen2.5-VL-7B", "Gold/VIP", 7, 35, "Görsel anlama + OCR (35 shard, ~7 GB disk)"},
};

// Starts in lower case, unlike the error of vram_allocation_status; the two commands answer an
// unknown model with different texts.
InvokeResult unknown_summary(const std::string& model) { return InvokeResult::fail("bilinmeyen model: " + model); }

// Without a local peer id the attestation still runs, under the fixed id "local-unknown".
InvokeResult h_get_vip_credential(Ctx&) {
    auto cred = shards::attest_local_if_vip(local_peer_id().value_or("local-unknown"));
    if (!cred) return InvokeResult::fail(cred.error());
    return shards::to_json(*cred);
}

InvokeResult h_get_signed_manifest(Ctx& c) {
    ARG(model, c.args.str("modelId"));
    auto record = shards::sign_manifest(model);
    if (!record) return InvokeResult::fail(record.error());
    return shards::to_json(*record);
}

InvokeResult h_publish_manifest_ipfs(Ctx& c) {
    ARG(model, c.args.str("modelId"));
    auto result = shards::publish_manifest_ipfs(model);
    if (!result) return InvokeResult::fail(result.error());
    return shards::to_json(*result);
}

// The record's reader rejects a malformed object before the signature check sees it. A failed
// check is returned as the call's error, so a caller gets true or an error and never false.
InvokeResult h_verify_signed_manifest(Ctx& c) {
    ARG(record, c.args.record<shards::SignedManifest>("signed", shards::signed_manifest_from_value));
    if (auto st = shards::verify_signed_manifest(record); !st) return InvokeResult::fail(st.error());
    return Value(true);
}

InvokeResult h_get_model_manifest_summary(Ctx& c) {
    ARG(model, c.args.str("modelId"));
    const shards::ShardManifest* manifest = shards::manifest_for(model);
    if (manifest == nullptr) return unknown_summary(model);
    return shards::to_json(shards::summarize(*manifest));
}

InvokeResult h_list_model_manifests(Ctx&) {
    Value out = Value::array();
    for (const auto& s : shards::all_summaries()) out.push_back(shards::to_json(s));
    return out;
}

// Relies on manifest_for knowing this fixed id, so the id must stay in step with the manifests.
InvokeResult h_get_shard_manifest_summary(Ctx&) {
    return shards::to_json(shards::summarize(*shards::manifest_for("deepseek-v4")));
}

InvokeResult h_get_local_weights(Ctx&) { return Value(shards::get_local_weights_internal()); }

InvokeResult h_allocate_local_weight(Ctx& c) {
    ARG(expert_id, c.args.u32("expertId"));
    return from_status(shards::allocate_local_weight(expert_id));
}

InvokeResult h_purge_local_weights(Ctx&) { return from_status(shards::purge_local_weights()); }

// The report has sorted keys; going through text turns it into the ordered reply type and keeps
// that sorted order.
InvokeResult h_get_opt_in_model_specs(Ctx&) {
    return Value::parse(opt_in_model_specs(shards::probe_gpu().vram_gb).dump());
}

InvokeResult h_get_vram_allocation_status(Ctx& c) {
    ARG(model, c.args.str("modelId"));
    auto status = vram_allocation_status(model, shards::probe_gpu().vram_gb);
    if (!status) return InvokeResult::fail(status.error());
    return Value::parse(status->dump());
}

}  // namespace

json opt_in_model_specs(std::uint32_t total) {
    json models = json::array();
    for (const OptInModel& m : kOptInModels) {
        // For can_run the total is compared with the reserve before subtracting, because the
        // values are unsigned: 1 - 2 would wrap to 4294967295 and every model would seem to fit.
        // With 8 GB, 6 are left, so flux1-dev (6) can run while qwen25-vl-7b (7) and hunyuan-video
        // (13) can't.
        models.push_back(json{{"id", m.id},
                              {"label", m.label},
                              {"tier", m.tier},
                              {"description", m.description},
                              {"vram_gb", m.vram_gb},
                              {"shard_count", m.shard_count},
                              {"total_vram_gb", total},
                              {"can_run", total >= kBaseReserveGb && total - kBaseReserveGb >= m.vram_gb}});
    }
    return json{{"models", std::move(models)}, {"total_vram_gb", total}};
}

Result<json> vram_allocation_status(const std::string& model_id, std::uint32_t total) {
    const OptInModel* row = nullptr;
    for (const OptInModel& m : kOptInModels)
        if (model_id == m.id) row = &m;
    if (row == nullptr) return Result<json>::fail("Bilinmeyen model: " + model_id);
    models::VramCheckResult result;
    // Must come first, as the subtractions in the later branches would wrap below the reserve. The
    // two amounts keep their defaults here.
    if (total < kBaseReserveGb) {
        result.kind = models::VramCheckResult::Kind::InsufficientForBase;
    } else if (total - kBaseReserveGb < row->vram_gb) {
        // Example: 8 GB in total and qwen25-vl-7b leave 6 available against 7 needed.
        result.kind = models::VramCheckResult::Kind::InsufficientForModel;
        result.needed_gb = row->vram_gb;
        result.available_gb = total - kBaseReserveGb;
    } else {
        // The model fits, so kind and needed_gb keep their defaults. With 16 GB in total, 14 are
        // reported as available.
        result.available_gb = total - kBaseReserveGb;
    }
    // required_gb leaves the reserve out, which is reported beside it; a caller that wants the
    // full need adds the two.
    return json{{"deepseek_reserve_gb", kBaseReserveGb},
                {"model_id", row->id},
                {"model_label", row->label},
                {"required_gb", row->vram_gb},
                {"result", json::parse(models::to_json(result).dump())},
                {"total_vram_gb", total}};
}

// The rows that probe the GPU are async. The credential and the IPFS publish are sync rows with
// kToolLimit, 60 seconds, as their limit.
const std::vector<Row>& shard_rows() {
    static const std::vector<Row> rows = {
        {"allocate_local_weight", Mode::Sync, h_allocate_local_weight},
        {"get_local_weights", Mode::Sync, h_get_local_weights},
        {"get_model_manifest_summary", Mode::Sync, h_get_model_manifest_summary},
        {"get_opt_in_model_specs", Mode::Async, h_get_opt_in_model_specs},
        {"get_shard_manifest_summary", Mode::Sync, h_get_shard_manifest_summary},
        {"get_signed_manifest", Mode::Sync, h_get_signed_manifest},
        {"get_vip_credential", Mode::Sync, h_get_vip_credential, kToolLimit},
        {"get_vram_allocation_status", Mode::Async, h_get_vram_allocation_status},
        {"list_model_manifests", Mode::Sync, h_list_model_manifests},
        {"publish_manifest_ipfs", Mode::Sync, h_publish_manifest_ipfs, kToolLimit},
        {"purge_local_weights", Mode::Sync, h_purge_local_weights},
        {"verify_signed_manifest", Mode::Sync, h_verify_signed_manifest},
    };
    return rows;
}

}  // namespace zevo::commands
