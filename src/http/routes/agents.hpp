#pragma once
// The autonomous agents over HTTP: list and logs for every user, create and
// delete behind the admin session.
#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

// GET /api/agents/list
Answer route_agents_list(const Request& req);
// any /api/agents/logs: query agent_id, else the body's agent_id.
Answer route_agents_logs(const Request& req);
// POST /api/agents/create {name, agent_type, goal}
Answer route_agents_create(const Request& req);
// POST /api/agents/delete {agent_id}
Answer route_agents_delete(const Request& req);

}  // namespace zevo::http
