#pragma once
#include "core/state.hpp"
namespace zevo::http {
// Runs the HTTP API listener for the rest of the process (call from a runtime task).
void start_telemetry_http_server(ZevoState state);
}  // namespace zevo::http
