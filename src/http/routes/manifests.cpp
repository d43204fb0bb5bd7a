/*
 * Serves summaries and signed forms of the expert-model manifests, and manages the local
 * placeholder weights. The manifest routes that take a model read it from the query through one
 * shared parser, so they agree on the default. Allocating a weight also queues a base model
 * download on the blocking pool, and the route answers without waiting for it.
 */
#include "http/routes/manifests.hpp"

#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "models/model_fetcher.hpp"
#include "shards/expert_stubs.hpp"
#include "shards/signed_manifest.hpp"
#include "shards/weights.hpp"

namespace zevo::http {

using nlohmann::json;
namespace js = base::json_strict;

namespace {

Answer ok(std::string body) { return json_response("200 OK", body); }
Answer error_answer(std::string_view status, const std::string& text) {
    return json_response(status, json{{"error", text}}.dump());
}

// Runs on the blocking pool, apart from the request that queued it, so a failure can only go to
// the log.
void download_base_model(models::Quantization q) {
    auto status = models::ensure_qwen_downloaded_quant(q);
    if (!status) log::error("[MODEL] İndirme hatası: " + status.error());
}

}  // namespace

// The first "model=" piece wins: "a=1&model=x+y" skips "a=1" and gives "x y". A piece with nothing
// after the '=' gives an empty name, not the default.
std::string manifest_model_from_query(std::string_view query) {
    std::size_t pos = 0;
    // pos may equal the size, for an empty query or one ending in '&'; substr then yields an empty
    // piece and the next step ends the loop.
    while (pos <= query.size()) {
        std::size_t end = query.find('&', pos);
        if (end == std::string_view::npos) end = query.size();
        std::string_view piece = query.substr(pos, end - pos);
        if (piece.starts_with("model=")) {
            std::string model(piece.substr(6));
            for (char& c : model)
                if (c == '+') c = ' ';
            return model;
        }
        pos = end + 1;
    }
    return "deepseek-v4";
}

Answer route_shard_manifest(const Request& req) {
    const std::string model = manifest_model_from_query(req.query);
    auto summary = shards::summary_for(model);
    if (!summary) return error_answer("404 Not Found", "bilinmeyen model: " + model);
    return ok(shards::to_json(*summary).dump());
}

Answer route_shard_manifests(const Request&) {
    // The ordered type keeps each summary's fields in the order they were written.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& s : shards::all_summaries()) out.push_back(shards::to_json(s));
    return ok(out.dump());
}

Answer route_manifest_signed(const Request& req) {
    auto record = shards::sign_manifest(manifest_model_from_query(req.query));
    if (!record) return error_answer("404 Not Found", record.error());
    return ok(shards::to_json(*record).dump());
}

Answer route_manifest_publish(const Request& req) {
    auto result = shards::publish_manifest_ipfs(manifest_model_from_query(req.query));
    if (!result) return error_answer("404 Not Found", result.error());
    return ok(shards::to_json(*result).dump());
}

Answer route_purge_local_weights(const Request&) {
    if (auto st = shards::purge_local_weights(); !st) return error_answer("500 Internal Server Error", st.error());
    return ok(json{{"status", "success"}}.dump());
}

Answer route_allocate_local_weight(const Request& req) {
    static const js::Schema schema{
        "struct AllocateRequest",
        {{"expertId", js::Kind::U32}, {"quantization", js::Kind::String, js::Presence::Optional}},
    };
    auto body = js::read_record(trim(get_clean_body(req)), schema);
    if (!body) return error_answer("400 Bad Request", "Invalid JSON: " + body.error());
    const auto expert_id = (*body)["expertId"].get<std::uint32_t>();
    // Used when quantization is absent; an id that quant_from_id does not know falls back to the
    // same value instead of being refused.
    models::Quantization quant = models::Quantization::Q4KM;
    if (body->contains("quantization"))
        quant = models::quant_from_id((*body)["quantization"].get<std::string>()).value_or(models::Quantization::Q4KM);
    // The base model download starts whether or not the placeholder can be written.
    asio::post(base::shared_runtime().blocking_pool(), [quant] { download_base_model(quant); });
    // The download is already queued here, so a 500 speaks only of the placeholder and does not
    // stop the download. Likewise the success answer says that it was started, not that it worked.
    if (auto st = shards::allocate_local_weight(expert_id); !st)
        return error_answer("500 Internal Server Error", st.error());
    return ok(json{{"message", "download_started"}, {"status", "success"}}.dump());
}

}  // namespace zevo::http
