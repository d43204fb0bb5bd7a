#pragma once
// Commander routes: a request in natural language handed to the commander,
// its report answered as plain text (200, or 500 with the error that ended
// the call); a body that does not decode is a 400 JSON error.
//
// /api/commander needs the admin session. /api/search is open to end users,
// who may only ask questions and have text written: a request for any other
// action is answered 403 and nothing is done or stored.
#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

Answer route_commander(const Request& req);
Answer route_search(const Request& req);

}  // namespace zevo::http
