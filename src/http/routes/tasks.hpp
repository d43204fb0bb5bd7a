#pragma once
// Task and integration routes: the scheduled agent tasks of the memory store,
// the e-mail and WhatsApp integration settings, and the two retired
// simulator paths.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

Answer route_tasks_list(const Request& req);
Answer route_tasks_create(const Request& req);
Answer route_tasks_delete(const Request& req);
Answer route_integration_get(const Request& req);
Answer route_integration_save(const Request& req);
Answer route_simulator_retired(const Request& req);

// Caps of a task sent by a client, in characters.
inline constexpr std::size_t kTaskNameMaxChars = 200;
inline constexpr std::size_t kTaskTargetMaxChars = 1024;
inline constexpr std::size_t kTaskPayloadMaxChars = 64 * 1024;
inline constexpr std::size_t kTaskCronMaxChars = 100;

// Whether a next run time is one the scheduler can read: "YYYY-MM-DD HH:MM"
// or with seconds, a blank or "T" between date and time, naming a day of the
// calendar. The route stores a time that passes exactly as sent.
Status check_next_run(std::string_view text);

}  // namespace zevo::http
