/*
 * Handles scheduled tasks and integration settings over HTTP. Creating a task is the long path:
 * decode, check rights, check lengths, check the start time, then save, with the first failure
 * ending the request, so nothing is stored until all checks have passed. The other handlers make
 * one call into storage or settings and translate its result into an answer.
 */
#include "http/routes/tasks.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "automation/integration_settings.hpp"
#include "automation/scheduled_tasks.hpp"
#include "base/utf8.hpp"
#include "http/gates.hpp"
#include "http/routes/route_support.hpp"
#include "memory/agent_tasks.hpp"
#include "memory/text_limits.hpp"

namespace zevo::http {

using nlohmann::json;
using namespace routes;

namespace {

// Reads exactly count digits starting at the given position and accepts them within low to high.
// Month "13" is read as 13 and refused by the range; the output is written even then, so callers
// must go by the return value.
bool digits(std::string_view text, std::size_t at, std::size_t count, int low, int high, int& out) {
    if (at + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return value >= low && value <= high;
}

// Counts code points by leaving out UTF-8 continuation bytes, so "çok" is 3 although it takes 4
// bytes.
std::size_t chars(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// The first cap the task breaks, as an error text.
std::optional<std::string> over_cap(const memory::AgentTask& task) {
    // Needs a name of its own: the table below keeps only a view, which would dangle if it pointed
    // at the temporary from value_or.
    const std::string cron = task.cron_expression.value_or("");
    const struct {
        const char* field;
        std::string_view value;
        std::size_t cap;
    } fields[] = {{"name", task.name, kTaskNameMaxChars},
                  {"target", task.target, kTaskTargetMaxChars},
                  {"payload", task.payload, kTaskPayloadMaxChars},
                  {"cron_expression", cron, kTaskCronMaxChars}};
    for (const auto& f : fields)
        if (chars(f.value) > f.cap) return fmt::format("{} çok uzun (en fazla {} karakter)", f.field, f.cap);
    return std::nullopt;
}

// A task an end user may not store: one that sends through the owner's
// accounts, or one replacing (same id) a stored task that does.
Result<bool> needs_admin(const memory::AgentTask& task) {
    // Decided from the new task alone, which saves the lookup in storage.
    if (automation::sends_as_owner(task.task_type)) return true;
    // By id: a list answer is budgeted and may not reach the stored task.
    auto stored = memory::agent_task_type(task.id);
    // A failed lookup is passed on as an error, not as "no admin needed"; otherwise a storage
    // fault would open the way to replacing an owner's task.
    if (!stored) return Result<bool>::fail(stored.error());
    return stored->has_value() && automation::sends_as_owner(**stored);
}

}  // namespace

// Checks the shape first and the calendar second, so the two errors can name different causes.
// "2025-01-31 09:30" passes, and so does the form with a T or with seconds.
Status check_next_run(std::string_view text) {
    int year, month, day, hour, minute, second = 0;
    // The length test stands first because the fixed positions after it are read without further
    // bounds checks.
    const bool date = text.size() >= 16 && digits(text, 0, 4, 0, 9999, year) && text[4] == '-' &&
                      digits(text, 5, 2, 1, 12, month) && text[7] == '-' && digits(text, 8, 2, 1, 31, day);
    const bool time = date && (text[10] == ' ' || text[10] == 'T') && digits(text, 11, 2, 0, 23, hour) &&
                      text[13] == ':' && digits(text, 14, 2, 0, 59, minute);
    // Only 16 or 19 characters are accepted, so trailing text such as a time zone is refused.
    const bool seconds_ok =
        text.size() == 16 || (text.size() == 19 && text[16] == ':' && digits(text, 17, 2, 0, 59, second));
    // The cut at 40 bytes may split a character, so the lossy conversion has to come after it.
    const std::string shown = base::utf8_lossy(text.substr(0, 40));
    if (!time || !seconds_ok)
        return Status::fail(fmt::format("Geçersiz next_run: \"{}\" (beklenen biçim: YYYY-MM-DD HH:MM[:SS])", shown));
    // The scheduler's own reading: a day the month lacks (31 February) is refused here, not failed later.
    if (!automation::parse_local_time(text))
        return Status::fail(fmt::format("Geçersiz next_run: \"{}\" (takvimde böyle bir gün yok)", shown));
    return Status::success();
}

Answer route_tasks_list(const Request&) {
    auto rows = memory::list_agent_tasks();
    if (!rows) return failed(rows.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& row : *rows) out.push_back(memory::to_json(row));
    return ok(out);
}

Answer route_tasks_create(const Request& req) {
    auto task = memory::agent_task_from_json(trim(get_clean_body(req)));
    if (!task) return invalid_json(task.error());
    // Admins skip this lookup. For others it precedes the length and time checks, so a forbidden
    // task is answered 403 whatever else is wrong with it.
    if (!request_is_god(req)) {
        auto admin_only = needs_admin(*task);
        if (!admin_only) return failed(admin_only.error());
        if (*admin_only) return json_response("403 Forbidden", kForbiddenBody);
    }
    if (auto cap = over_cap(*task)) return error_answer("400 Bad Request", *cap);
    // The start time is optional; a task without one is saved unchecked in this respect.
    if (task->next_run) {
        if (auto checked = check_next_run(*task->next_run); !checked)
            return error_answer("400 Bad Request", checked.error());
    }
    auto status = memory::save_agent_task(*task);
    return status ? success() : store_failed(status.error());
}

Answer route_tasks_delete(const Request& req) {
    static const auto schema = strings("struct DeleteTaskRequest", {"id"});
    auto body = read_body(req, schema);
    if (!body) return invalid_json(body.error());
    auto status = memory::delete_agent_task((*body)["id"]);
    return status ? success() : failed(status.error());
}

Answer route_integration_get(const Request&) { return ok(automation::integration_settings_withheld()); }

Answer route_integration_save(const Request& req) {
    static const auto schema = strings("struct SaveIntegrationRequest", {"smtp_json", "twilio_json"});
    auto body = read_body(req, schema);
    if (!body) return invalid_json(body.error());
    auto status = automation::save_integration_settings((*body)["smtp_json"], (*body)["twilio_json"], true);
    // A text over the cap keeps its own error, which the client can act on; other failures get a
    // fixed message without their details.
    if (!status && memory::is_text_too_large(status.error())) return store_failed(status.error());
    return status ? success() : failed("Failed to save settings");
}

Answer route_simulator_retired(const Request&) {
    return json_response("403 Forbidden", R"({"status":"error","message":"Simulators decommissioned in live mode"})");
}

}  // namespace zevo::http
