#pragma once
// The commander's skill table over HTTP (admin): the whole list and a search.
#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

// GET /api/skills: every row of the skill table.
Answer route_skills_list(const Request& req);
// GET /api/skills/find?q=…: the rows matching q ('+' read as a blank, no
// percent-decoding); every row without q.
Answer route_skills_find(const Request& req);

}  // namespace zevo::http
