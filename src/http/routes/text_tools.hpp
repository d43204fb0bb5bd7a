#pragma once
// Single-purpose text tools of the web UI over the self-hosted engine: mind
// map, translation, page summary, document analysis, the image-analysis
// readiness answer and the distributed inference run for strong machines.
#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

Answer route_mindmap(const Request& req);
Answer route_translate(const Request& req);
Answer route_summarize_url(const Request& req);
Answer route_analyze_image(const Request& req);
Answer route_analyze_document(const Request& req);
Answer route_swarm_infer(const Request& req);

}  // namespace zevo::http
