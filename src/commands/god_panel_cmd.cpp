#include "commands/god_panel_cmd.hpp"

#include "automation/integration_settings.hpp"

namespace zevo::commands {

namespace {

// The stored secrets come back masked; saving the mask (or leaving a secret
// out) keeps the stored one.
InvokeResult h_get_integration_settings(Ctx&) { return from_json_result(automation::get_integration_settings()); }

InvokeResult h_save_integration_settings(Ctx& c) {
    ARG(smtp, c.args.str("smtpJson"));
    ARG(twilio, c.args.str("twilioJson"));
    return from_status(automation::save_integration_settings(smtp, twilio));
}

}  // namespace

const std::vector<Row>& god_panel_rows() {
    static const std::vector<Row> rows = {
        {"get_integration_settings", Mode::Sync, h_get_integration_settings},
        {"save_integration_settings", Mode::Sync, h_save_integration_settings},
    };
    return rows;
}

}  // namespace zevo::commands
