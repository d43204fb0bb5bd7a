/*
 * Decodes requests about agents, user workflows and the local n8n server, calls the automation
 * layer and turns its result into a JSON answer. Bodies that carry arguments pass through a strict
 * schema first, so the automation calls get fields of the declared kinds. A failed result becomes
 * a JSON error whose status tells the caller's fault (400, 413) from a failed operation (500) or a
 * refused run (409, 503). The only mutable state kept here is the counter of workflow runs in
 * progress, which route_workflow_run raises before a run and lowers after it.
 */
#include "http/routes/agents.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "automation/agents_store.hpp"
#include "automation/n8n_bridge.hpp"
#include "automation/workflows.hpp"
#include "base/json_strict.hpp"
#include "commands/agent_cmd.hpp"
#include "memory/text_limits.hpp"

namespace zevo::http {

using nlohmann::json;
namespace js = base::json_strict;

namespace {

Answer failed(const std::string& text) { return json_response("500 Internal Server Error", json{{"error", text}}.dump()); }

// Builds the schema on each call from the key list, declaring every key as a string. Callers index
// the result by those same keys without testing for them, so a key used by a route must also be in
// the list it passes.
Result<nlohmann::ordered_json> read_strings(const Request& req, std::string name,
                                            std::initializer_list<const char*> keys) {
    js::Schema schema{std::move(name), {}};
    for (const char* key : keys) schema.fields.emplace_back(key, js::Kind::String);
    return js::read_record(trim(get_clean_body(req)), schema);
}

Answer ok(const nlohmann::ordered_json& body) { return json_response("200 OK", body.dump()); }

Answer initiated(const char* message) { return ok({{"status", "initiated"}, {"message", message}}); }

// Adds "ok": false to the error, which failed and bad_request do not, and leaves the status to the
// caller because a refused run can be 503 or 409.
Answer run_refused(const char* status, const std::string& text) {
    return json_response(status, json{{"error", text}, {"ok", false}}.dump());
}

// Decodes a body holding one text `id` (no "Invalid JSON: " prefix).
Result<std::string> read_id(const Request& req, const char* record) {
    const js::Schema schema{record, {{"id", js::Kind::String}}};
    auto body = js::read_record(trim(get_clean_body(req)), schema);
    if (!body) return Result<std::string>::fail(body.error());
    return (*body)["id"].get<std::string>();
}

Answer bad_request(const std::string& message) {
    return json_response("400 Bad Request", json{{"error", message}}.dump());
}

// Workflow runs started over HTTP and not yet finished, shared by all request threads. It may pass
// kMaxHttpRuns for a moment, between a refused caller's add and the subtract that takes it back.
std::atomic<int> g_http_runs{0};

Answer invalid_json(const std::string& message) {
    return json_response("400 Bad Request", json{{"error", "Invalid JSON: " + message}}.dump());
}

}  // namespace

Answer route_agents_list(const Request&) {
    auto rows = automation::list_autonomous_agents();
    if (!rows) return failed(rows.error());
    // ordered_json keeps fields in the order they were inserted, where plain json would sort them
    // by key.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& row : *rows) out.push_back(automation::to_json(row));
    return json_response("200 OK", out.dump());
}

// The query wins and the body is read only when the query gives no id. A body that does not decode
// counts as a missing id, so the caller gets "Missing agent_id" and not a JSON error.
Answer route_agents_logs(const Request& req) {
    std::string id;
    if (auto raw = query_param(req.query, "agent_id")) id = url_decode(*raw);
    if (id.empty())
        if (auto body = read_strings(req, "struct LogsRequest", {"agent_id"})) id = (*body)["agent_id"];
    if (id.empty()) return json_response("400 Bad Request", json{{"error", "Missing agent_id"}}.dump());
    auto lines = automation::get_agent_logs(id);
    if (!lines) return failed(lines.error());
    return json_response("200 OK", json(*lines).dump());
}

Answer route_agents_create(const Request& req) {
    auto body = read_strings(req, "struct CreateAgentRequest", {"name", "agent_type", "goal"});
    if (!body) return invalid_json(body.error());
    // These three references point into *body, so body must stay alive and gain no new key before
    // their last use: ordered_json stores its members in a vector, and an insertion could move
    // them.
    const std::string& name = (*body)["name"].get_ref<const std::string&>();
    const std::string& type = (*body)["agent_type"].get_ref<const std::string&>();
    const std::string& goal = (*body)["goal"].get_ref<const std::string&>();
    // Checked before the create call so that oversize text is reported as 413; an error from the
    // create call itself is answered as 500.
    if (auto st = memory::check_stored_texts({{"goal", goal}, {"name", name}, {"agent_type", type}}); !st)
        return json_response("413 Payload Too Large", json{{"error", st.error()}}.dump());
    auto agent = automation::create_autonomous_agent(name, type, goal);
    if (!agent) return failed(agent.error());
    return json_response("200 OK", automation::to_json(*agent).dump());
}

Answer route_agents_delete(const Request& req) {
    auto body = read_strings(req, "struct DeleteAgentRequest", {"agent_id"});
    if (!body) return invalid_json(body.error());
    auto st = automation::delete_autonomous_agent((*body)["agent_id"]);
    if (!st) return failed(st.error());
    return json_response("200 OK", json{{"status", "success"}}.dump());
}

Answer route_agents_types(const Request&) { return ok(commands::agent_types()); }

Answer route_workflow_list(const Request&) { return json_response("200 OK", automation::list_json().dump()); }

Answer route_workflow_create(const Request& req) {
    static const js::Schema step{"struct Step",
                                 {{"kind", js::Kind::String},
                                  {"query", js::Kind::String, js::Presence::Optional},
                                  {"text", js::Kind::String, js::Presence::Optional}}};
    static const js::Schema schema{"struct CReq",
                                   {{"name", js::Kind::String},
                                    {"steps", js::sequence_of(js::record_of(step))},
                                    {"interval_secs", js::Kind::U64, js::Presence::Defaulted}}};
    auto body = js::read_record(trim(get_clean_body(req)), schema);
    if (!body) return json_response("400 Bad Request", json{{"error", body.error()}}.dump());
    // A missing query or text becomes an empty string, so the step {"kind":"x"} is passed on as
    // kind "x" with two empty texts.
    std::vector<automation::Step> steps;
    for (const auto& s : (*body)["steps"])
        steps.push_back({s["kind"], s.value("query", std::string()), s.value("text", std::string())});
    // The schema only checks that steps is a sequence of step records, and an empty sequence
    // satisfies that, so the minimum of one is enforced here.
    if (steps.empty()) return json_response("400 Bad Request", json{{"error", "en az 1 adım gerekli"}}.dump());
    const std::uint64_t interval = body->value("interval_secs", std::uint64_t{0});
    // The message prefix kStoreFailed decides the status: an error starting with it is a 500, any
    // other a 400. An error of the store that lacks the prefix would be blamed on the caller.
    auto id = automation::create((*body)["name"], interval, steps);
    // Over a limit (steps, text size, number of workflows) is the caller's fault.
    if (!id) return id.error().starts_with(automation::kStoreFailed) ? failed(id.error()) : bad_request(id.error());
    return json_response("200 OK", json{{"id", *id}, {"ok", true}}.dump());
}

Answer route_workflow_delete(const Request& req) {
    auto id = read_id(req, "struct DReq");
    if (!id) return bad_request(id.error());
    return json_response("200 OK", json{{"ok", automation::delete_workflow(*id)}}.dump());
}

Answer route_workflow_run(const Request& req) {
    auto id = read_id(req, "struct RReq");
    if (!id) return bad_request(id.error());
    // fetch_add returns the old value, so testing and reserving are one step. With a limit of 4,
    // the fourth caller sees 3 and runs; the fifth sees 4, takes its add back and gets 503. A
    // separate load and add would let two callers both see 3 and both run.
    if (g_http_runs.fetch_add(1) >= kMaxHttpRuns) {
        g_http_runs.fetch_sub(1);
        return run_refused("503 Service Unavailable", "meşgul");
    }
    // Gives the reservation back on every way out, including an exception from the run. It is
    // created only after the limit test, because the refused branch has already subtracted its own
    // add.
    struct Slot {
        ~Slot() { g_http_runs.fetch_sub(1); }
    } slot;
    auto report = automation::run(*id);
    // The default dump throws on text that is not valid UTF-8. The replace handler writes a
    // replacement character instead, so one bad byte does not lose the whole report of a run that
    // has already happened.
    if (report) return json_response("200 OK", report->dump(-1, ' ', false, json::error_handler_t::replace));
    // The running state is recognised by the exact message text. If the wording changes where the
    // error is made, this case falls through to 503.
    if (report.error() == "iş akışı zaten çalışıyor") return run_refused("409 Conflict", report.error());
    return run_refused("503 Service Unavailable", report.error());
}

Answer route_n8n_install(const Request&) {
    if (auto st = automation::install_n8n_background(); !st) return failed(st.error());
    return initiated("n8n installation started in the background");
}

Answer route_n8n_start(const Request&) {
    if (auto started = automation::start_n8n_background(); !started) return failed(started.error());
    return initiated("n8n daemon starting...");
}

Answer route_n8n_stop(const Request&) {
    if (auto st = automation::stop_n8n(); !st) return failed(st.error());
    return ok({{"status", "success"}});
}

Answer route_n8n_status(const Request&) {
    // ok() dumps with the strict handler, which throws on invalid UTF-8, so both the conversion
    // and the dump stay inside the try and such a status becomes a 500 answer.
    try {
        return ok(automation::to_json(automation::get_n8n_status()));
    } catch (const nlohmann::json::exception&) {
        return failed("Failed to serialize n8n status");
    }
}

Answer route_n8n_workflows(const Request&) {
    auto list = automation::n8n_list_workflows();
    if (!list) return failed(list.error());
    return json_response("200 OK", json(*list).dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace zevo::http
