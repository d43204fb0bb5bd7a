#include "http/server.hpp"
namespace zevo::http {
void start_telemetry_http_server(ZevoState) {}
}  // namespace zevo::http
