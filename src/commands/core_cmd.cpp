/*
 * Exposes client update, agent identity, greeting, hardware tier and first run as named commands.
 * A handler reads its arguments from the Ctx, calls one function in core and turns the answer into
 * an InvokeResult; no state is kept here. The handlers sit in an unnamed namespace, so other
 * source files reach them through the table that core_rows returns.
 */
#include "commands/core_cmd.hpp"

#include "core/agent_identity.hpp"
#include "core/client_update.hpp"
#include "core/hardware.hpp"
#include "core/onboarding.hpp"

namespace zevo::commands {

namespace {

InvokeResult h_apply_client_update(Ctx& c) {
    ARG(target, c.args.str("targetVersion"));
    return from_result(core::apply_client_update(target));
}

InvokeResult h_check_client_update(Ctx&) { return core::to_json(core::check_client_update()); }

InvokeResult h_get_agent_identity(Ctx&) { return core::to_json(core::get_agent_identity()); }

InvokeResult h_get_greeting_message(Ctx&) { return Value(core::get_greeting_message()); }

InvokeResult h_get_hardware_tier(Ctx&) { return core::to_json(core::build_tier_status()); }

// The comparison is strict: 19 gives false, 24 gives true.
InvokeResult h_is_vip_eligible(Ctx&) { return Value(core::detect_gpu().vram_gb > 19); }

InvokeResult h_set_agent_name(Ctx& c) {
    ARG(name, c.args.str("name"));
    auto r = core::set_agent_name(name);
    // r holds a value only on success, so the error has to leave before r.value() is read.
    if (!r) return InvokeResult::fail(r.error());
    return core::to_json(r.value());
}

// All four fields are optional. An absent one is handed to core still absent, which keeps it
// distinct from an empty text.
InvokeResult h_update_agent_identity(Ctx& c) {
    ARG(name, c.args.opt_str("name"));
    ARG(personality, c.args.opt_str("personality"));
    ARG(language, c.args.opt_str("language"));
    ARG(avatar, c.args.opt_str("avatarEmoji"));
    auto r = core::update_agent_identity(name, personality, language, avatar);
    if (!r) return InvokeResult::fail(r.error());
    return core::to_json(r.value());
}

InvokeResult h_check_first_run(Ctx&) { return Value(core::check_first_run()); }

// `ramConsent` (optional, false when absent): the user agreed to share memory and compute.
InvokeResult h_complete_onboarding(Ctx& c) {
    ARG(consent, c.args.opt_bool("ramConsent"));
    return from_status(core::complete_onboarding(consent.value_or(false)));
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<Row>& core_rows() {
    static const std::vector<Row> rows = {
        {"apply_client_update", Mode::Sync, h_apply_client_update},
        {"check_client_update", Mode::Sync, h_check_client_update},
        {"get_agent_identity_cmd", Mode::Sync, h_get_agent_identity},
        {"get_greeting_message_cmd", Mode::Sync, h_get_greeting_message},
        {"get_hardware_tier", Mode::Sync, h_get_hardware_tier, kToolLimit},
        {"is_vip_eligible", Mode::Sync, h_is_vip_eligible, kToolLimit},
        {"set_agent_name_cmd", Mode::Sync, h_set_agent_name},
        {"check_first_run", Mode::Sync, h_check_first_run},
        {"complete_onboarding", Mode::Sync, h_complete_onboarding},
        {"update_agent_identity_cmd", Mode::Sync, h_update_agent_identity},
    };
    return rows;
}

}  // namespace zevo::commands
