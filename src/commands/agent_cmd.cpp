/*
 * Exposes the automation module as named commands: small handlers read their arguments, make one
 * automation call and shape its outcome into an InvokeResult. agent_rows ties each command name to
 * its handler, mode and, for some, a limit, and is how a dispatcher reaches the handlers, which
 * are otherwise private to this unit. The handlers keep no state between calls; the two static
 * tables are constant.
 */
#include "commands/agent_cmd.hpp"

#include "automation/agents_store.hpp"
#include "automation/n8n_bridge.hpp"
#include "memory/text_limits.hpp"

namespace zevo::commands {
namespace {

InvokeResult create_agent(Ctx& c) {
    ARG(name, c.args.str("name"));
    ARG(agent_type, c.args.str("agentType"));
    ARG(goal, c.args.str("goal"));
    // All three texts are checked before the create call, so a refused one leaves no agent behind.
    if (auto st = memory::check_stored_texts({{"goal", goal}, {"name", name}, {"agentType", agent_type}}); !st)
        return InvokeResult::fail(st.error());
    auto r = automation::create_autonomous_agent(name, agent_type, goal);
    if (!r) return InvokeResult::fail(r.error());
    return automation::to_json(*r);
}

InvokeResult list_agents(Ctx&) { return from_list(automation::list_autonomous_agents()); }

InvokeResult delete_agent(Ctx& c) {
    ARG(id, c.args.str("agentId"));
    return from_status(automation::delete_autonomous_agent(id));
}

InvokeResult agent_logs(Ctx& c) {
    ARG(id, c.args.str("agentId"));
    return from_result(automation::get_agent_logs(id));
}

InvokeResult update_status(Ctx& c) {
    ARG(id, c.args.str("agentId"));
    ARG(status, c.args.str("status"));
    // The one argument here read as optional; it is passed on as it comes, and update_agent_status
    // deals with its absence.
    ARG(entry, c.args.opt_str("logEntry"));
    return from_status(automation::update_agent_status(id, status, entry));
}

// ---- n8n ----

InvokeResult n8n_start(Ctx&) {
    auto started = automation::start_n8n_background();
    if (!started) return InvokeResult::fail(started.error());
    // Says that the start is under way, not that n8n already answers; n8n_status is the command
    // that reports its state.
    return Value("n8n başlatılıyor (port " + std::to_string(automation::n8n_port()) + ")...");
}

InvokeResult n8n_install(Ctx&) {
    // Covers just the launch of the installation, which goes on in the background, so success here
    // says nothing about how it ends.
    if (auto st = automation::install_n8n_background(); !st) return InvokeResult::fail(st.error());
    return Value("n8n kurulumu başlatıldı (arka planda). Birkaç dakika sürebilir.");
}

InvokeResult n8n_stop(Ctx&) { return from_status(automation::stop_n8n()); }

InvokeResult n8n_status(Ctx&) { return automation::to_json(automation::get_n8n_status()); }

InvokeResult n8n_list(Ctx&) {
    auto list = automation::n8n_list_workflows();
    if (!list) return InvokeResult::fail(list.error());
    // The error case has returned above; the list is converted and wrapped again because
    // from_json_result is given a Result of JSON.
    return from_json_result(Result<nlohmann::json>(nlohmann::json(*list)));
}

InvokeResult n8n_create(Ctx& c) {
    ARG(name, c.args.str("name"));
    ARG(agent_type, c.args.str("agentType"));
    return from_result(automation::n8n_create_workflow(name, agent_type));
}

InvokeResult n8n_delete(Ctx& c) {
    ARG(id, c.args.str("workflowId"));
    return from_status(automation::n8n_delete_workflow(id));
}

InvokeResult n8n_trigger(Ctx& c) {
    ARG(id, c.args.str("workflowId"));
    // Read with any instead of str, so the workflow's input is not tied to being text.
    ARG(input, c.args.any("inputData"));
    return from_result(automation::n8n_trigger_workflow(id, input));
}

}  // namespace

Value agent_types() {
    static const struct {
        const char* type;
        const char* name;
        const char* description;
        const char* emoji;
    } kinds[] = {
        {"planner", "Planlayıcı", "Görevi alt görevlere böler", "\U0001F9E0"},
        {"researcher", "Araştırmacı", "Web araştırması yapar", "\U0001F50D"},
        {"coder", "Kodlayıcı", "Kod yazar ve düzeltir", "\U0001F4BB"},
        {"executor", "Yürütücü", "Terminal komutları çalıştırır", "\u26A1"},
        {"monitor", "İzleyici", "Diğer ajanları izler", "\U0001F441\uFE0F"},
        {"custom", "Özel", "Kullanıcı tanımlı ajan", "\U0001F6E0\uFE0F"},
    };
    // Built anew on each call, so a caller may change its array without touching the static table.
    // The table's order becomes the array's order.
    Value out = Value::array();
    for (const auto& k : kinds)
        out.push_back({{"description", k.description}, {"emoji", k.emoji}, {"name", k.name}, {"type", k.type}});
    return out;
}

namespace {
// Adapts agent_types, which needs no context and can be called directly, to the signature the rows
// expect.
InvokeResult h_get_agent_types_cmd(Ctx&) { return agent_types(); }
}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. A new handler can be reached only once it has a row here. Rows stand in alphabetical
// order of name, and one without a fourth value takes the default of Row.
const std::vector<Row>& agent_rows() {
    static const std::vector<Row> rows = {
        {"create_autonomous_agent_cmd", Mode::Sync, create_agent, kToolLimit},
        {"delete_autonomous_agent_cmd", Mode::Sync, delete_agent, kToolLimit},
        {"get_agent_logs_cmd", Mode::Sync, agent_logs},
        {"get_agent_types_cmd", Mode::Sync, h_get_agent_types_cmd},
        {"list_autonomous_agents_cmd", Mode::Sync, list_agents},
        {"n8n_create_workflow_cmd", Mode::Sync, n8n_create, kToolLimit},
        {"n8n_delete_workflow_cmd", Mode::Sync, n8n_delete, kToolLimit},
        {"n8n_get_status_cmd", Mode::Sync, n8n_status, kToolLimit},
        {"n8n_install_cmd", Mode::Sync, n8n_install},
        {"n8n_list_workflows_cmd", Mode::Sync, n8n_list, kToolLimit},
        {"n8n_start_cmd", Mode::Sync, n8n_start},
        {"n8n_stop_cmd", Mode::Sync, n8n_stop, kToolLimit},
        {"n8n_trigger_workflow_cmd", Mode::Sync, n8n_trigger, kToolLimit},
        {"update_agent_status_cmd", Mode::Sync, update_status},
    };
    return rows;
}

}  // namespace zevo::commands
