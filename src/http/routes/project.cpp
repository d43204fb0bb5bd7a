/*
 * Serves a snapshot of the builder pipeline's record as JSON, with an explicit null when there is
 * no record to show.
 */
#include "http/routes/project.hpp"

#include <nlohmann/json.hpp>

#include "builder/pipeline.hpp"

namespace zevo::http {

Answer route_project_status(const Request&) {
    nlohmann::json out;
    if (auto rec = builder::pipeline_snapshot())
        out["pipeline"] = builder::to_json(*rec);
    else
        out["pipeline"] = nullptr;
    return json_response("200 OK", out.dump());
}

}  // namespace zevo::http
