#pragma once
// Live-source routes: the weather lookup and the last-success times of the
// outside knowledge sources.
#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

// GET /api/weather and every GET path that starts with it (lat, lon, city).
Answer route_weather(const Request& req);
Answer route_external_source_health(const Request& req);

}  // namespace zevo::http
