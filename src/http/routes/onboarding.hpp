#pragma once
// Onboarding and identity routes: the first-run wizard (start, progress,
// workspace, completion) and the persona's identity and greeting.
#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

Answer route_onboarding_start(const Request& req);
Answer route_onboarding_status(const Request& req);
Answer route_onboarding_complete(const Request& req);
Answer route_onboarding_workspace(const Request& req);  // GET and POST
Answer route_agent_identity(const Request& req);
Answer route_agent_greeting(const Request& req);
Answer route_agent_set_name(const Request& req);
Answer route_agent_update_identity(const Request& req);

}  // namespace zevo::http
