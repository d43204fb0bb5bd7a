/*
 * Answers with the skill table or a search of it, both under status 200.
 */
#include "http/routes/skills.hpp"

#include <algorithm>

#include "commander/skills_table.hpp"

namespace zevo::http {

Answer route_skills_list(const Request&) { return json_response("200 OK", commander::list_skills().dump()); }

Answer route_skills_find(const Request& req) {
    // A missing q and an empty one lead to the same search.
    std::string q = query_param(req.query, "q").value_or("");
    std::replace(q.begin(), q.end(), '+', ' ');
    return json_response("200 OK", commander::find_skill(q).dump());
}

}  // namespace zevo::http
