#pragma once
// The project builder's progress record over HTTP.
#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

// GET /api/project/status: {"pipeline": the progress record or null}.
Answer route_project_status(const Request& req);

}  // namespace zevo::http
