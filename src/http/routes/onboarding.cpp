#include "http/routes/onboarding.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "builder/workspace_fs.hpp"
#include "core/agent_identity.hpp"
#include "core/onboarding.hpp"
#include "http/gates.hpp"
#include "http/routes/route_support.hpp"
#include "shards/assignment.hpp"
#include "shards/catalog.hpp"

namespace zevo::http {

using nlohmann::json;
namespace js = base::json_strict;
using namespace routes;

namespace {

constexpr std::string_view kConsentBody =
    R"({"ok":false,"error":"RAM/compute sharing consent is required to join the collective.","need":"ram_consent"})";

Answer not_ok(std::string_view status, const std::string& text) {
    return json_response(status, json{{"error", text}, {"ok", false}}.dump());
}

// The mandatory models of the shard registry (in key order) of which this
// node holds no part.
std::vector<std::string> missing_mandatory_models() {
    std::vector<std::string> missing;
    const json registry = shards::load_registry();
    if (!registry.is_object()) return missing;
    for (const auto& [model_id, entry] : registry.items()) {
        const bool optional =
            entry.is_object() && entry.contains("mandatory") && entry["mandatory"].is_boolean() && !entry["mandatory"];
        if (!optional && !shards::holds_any_shard(model_id)) missing.push_back(model_id);
    }
    return missing;
}

// Writes the first-run marker atomically, never through a link at the
// marker's place, and never without a home (the data folder would then be
// one that other users share).
Status write_onboarding_marker() {
    if (!base::home_or_passwd()) return Status::fail("HOME ayarlı değil");
    const auto marker = core::onboarding_marker_path();
    if (auto made = base::ensure_dir(marker.parent_path()); !made) return made;
    return base::write_file_atomic(marker, "1");
}

}  // namespace

Answer route_onboarding_start(const Request&) {
    core::run_onboarding_setup();
    return json_response("200 OK", R"({"ok":true})");
}

Answer route_onboarding_status(const Request&) {
    json out;
    out["first_run"] = core::first_run();
    auto state = core::setup_state();
    out["setup"] = state ? json::parse(core::to_json(*state).dump()) : json(nullptr);
    return ok(out);
}

Answer route_onboarding_complete(const Request& req) {
    static const js::Schema schema{"struct CompleteReq", {{"ram_consent", js::Kind::Bool, js::Presence::Optional}}};
    auto body = js::read_record(trim(get_clean_body(req)), schema);
    const bool consent = body && body->contains("ram_consent") && (*body)["ram_consent"].get<bool>();
    if (!consent) return json_response("403 Forbidden", kConsentBody);
    if (auto missing = missing_mandatory_models(); !missing.empty()) {
        json out;
        out["error"] = "You must download the mandatory model shard(s) first: " + fmt::format("{}", fmt::join(missing, ", "));
        out["missing"] = missing;
        out["need"] = "shard";
        out["ok"] = false;
        return json_response("403 Forbidden", out.dump());
    }
    // The wizard is done either way; a marker that cannot be written only
    // means the next start shows it again, so the owner learns it from the log.
    if (auto written = write_onboarding_marker(); !written)
        log::error("[ONBOARDING] ilk kurulum işareti yazılamadı: " + written.error());
    // The consent is recorded only here, past both checks: without the record
    // nothing learned here is offered to the swarm.
    if (auto recorded = core::record_sharing_consent(); !recorded)
        log::error("[ONBOARDING] paylaşım onayı yazılamadı: " + recorded.error());
    return json_response("200 OK", R"({"ok":true})");
}

Answer route_onboarding_workspace(const Request& req) {
    if (req.method != "POST") {
        // No usable folder yet: an empty path and the reason, so the setup page asks for one.
        auto root = builder::workspace_root();
        if (!root) return ok(json{{"error", root.error()}, {"path", ""}});
        return ok(json{{"path", base::utf8_lossy(root->string())}});
    }
    // The wizard sets the first root for whoever runs it; afterwards the root
    // decides which of the owner's files the end-user file routes reach, so
    // only the admin changes it.
    if (!core::first_run() && !request_is_god(req)) return json_response("403 Forbidden", kForbiddenBody);
    static const auto schema = strings("struct WsReq", {"path"});
    auto body = read_body(req, schema);
    if (!body) return error_answer("400 Bad Request", body.error());
    auto stored = builder::set_workspace_root((*body)["path"].get<std::string>());
    if (!stored) return not_ok("400 Bad Request", stored.error());
    return ok(json{{"ok", true}, {"path", *stored}});
}

Answer route_agent_identity(const Request&) { return ok(core::to_json(core::get_agent_identity())); }

Answer route_agent_greeting(const Request&) { return text_response("200 OK", core::get_greeting_message()); }

Answer route_agent_set_name(const Request& req) {
    static const auto schema = strings("struct SetNameRequest", {"name"});
    auto body = read_body(req, schema);
    if (!body) return invalid_json(body.error());
    auto identity = core::set_agent_name((*body)["name"].get<std::string>());
    return identity ? ok(core::to_json(*identity)) : failed(identity.error());
}

Answer route_agent_update_identity(const Request& req) {
    static const auto schema =
        strings("struct UpdateIdentityRequest", {}, {"name", "language", "avatar_emoji", "personality"});
    auto body = read_body(req, schema);
    if (!body) return invalid_json(body.error());
    auto field = [&](const char* key) -> std::optional<std::string> {
        if (!body->contains(key)) return std::nullopt;
        return (*body)[key].get<std::string>();
    };
    auto identity =
        core::update_agent_identity(field("name"), field("personality"), field("language"), field("avatar_emoji"));
    return identity ? ok(core::to_json(*identity)) : failed(identity.error());
}

}  // namespace zevo::http
