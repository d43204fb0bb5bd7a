#pragma once
// Answer-synthesis routes: one chat answer with live data and the swarm's
// peer count, multi-agent answers and answer checking. Each decodes its body,
// calls one operation and answers with that operation's text as plain text
// (200, or 500 with the error text); a body that does not decode is a 400
// JSON error.
#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

Answer route_synthesis(const Request& req);
Answer route_deep_synthesis(const Request& req);
Answer route_parallel_synthesis(const Request& req);
Answer route_verify_synthesis(const Request& req);

}  // namespace zevo::http
