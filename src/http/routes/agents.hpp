#pragma once
// The autonomous agents, the user workflows and the n8n bridge over HTTP:
// agent list, logs and kinds for every user; agent create and delete, the
// workflow and the n8n routes behind the admin session.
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
// GET /api/agents/types: the agent kinds offered to the user.
Answer route_agents_types(const Request& req);

// GET /api/workflow/list: {"workflows": [...]}
Answer route_workflow_list(const Request& req);
// POST /api/workflow/create {name, steps, interval_secs?}: at least one step.
Answer route_workflow_create(const Request& req);
// POST /api/workflow/delete {id}: {"ok": removed}
Answer route_workflow_delete(const Request& req);
// POST /api/workflow/run {id}: the run report once the run ends; 409 while
// that workflow runs, 503 for an unknown id or when kMaxHttpRuns run already.
inline constexpr int kMaxHttpRuns = 4;
Answer route_workflow_run(const Request& req);

// The local n8n server (admin): install and start answer at once, a refusal
// (no npm, n8n not installed, an install already running) is 500.
Answer route_n8n_install(const Request& req);
Answer route_n8n_start(const Request& req);
Answer route_n8n_stop(const Request& req);
Answer route_n8n_status(const Request& req);
Answer route_n8n_workflows(const Request& req);

}  // namespace zevo::http
