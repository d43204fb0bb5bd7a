#pragma once
// The autonomous agents and the user workflows over HTTP: agent list and
// logs for every user; agent create and delete and the workflow routes behind
// the admin session.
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

// GET /api/workflow/list: {"workflows": [...]}
Answer route_workflow_list(const Request& req);
// POST /api/workflow/create {name, steps, interval_secs?}: at least one step.
Answer route_workflow_create(const Request& req);
// POST /api/workflow/delete {id}: {"ok": removed}
Answer route_workflow_delete(const Request& req);

}  // namespace zevo::http
