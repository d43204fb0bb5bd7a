#include "http/router.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "http/gates.hpp"
#include "http/routes/table.hpp"
#include "http/static_files.hpp"

namespace zevo::http {

namespace {

constexpr std::string_view kLockedBody =
    "{\"locked\":true,\"error\":\"SYSTEM_LOCKED\",\"message\":\"ZEVO-OS kilitli — USB 1 ve USB 2 güvenlik "
    "anahtarlarını takın.\"}";
constexpr std::string_view kForbiddenOriginBody =
    "{\"error\":\"forbidden_origin\",\"message\":\"Cross-origin requests are not allowed.\"}";
constexpr std::string_view kGodModeDisabledBody = "{\"error\":\"god mode disabled on this device\"}";
constexpr std::string_view kNotFoundBody = "{\"error\":\"Not Found\"}";

bool is_api(std::string_view path) { return path.substr(0, 5) == "/api/"; }

bool is_login_path(std::string_view path) {
    return path == "/api/verify_auth" || path == "/api/god_auth/challenge" || path == "/api/god_auth/verify";
}

Routed now(Answer answer) { return Routed{std::move(answer), {}}; }

}  // namespace

bool is_light_route(std::string_view path) {
    return path == "/metrics" || path == "/api/telemetry" || path == "/api/swarm/catalog";
}

namespace {
// A small body that is not JSON: the route refuses it before any store work.
constexpr std::size_t kRefusalCheckBytes = 64 * 1024;
bool refused_as_not_json(const Request& r) {
    const std::string_view body = r.body();
    return !body.empty() && body.size() <= kRefusalCheckBytes && !nlohmann::json::accept(body);
}
}  // namespace

static Answer lock_status_answer(bool locked) {
    return json_response("200 OK", locked ? "{\"locked\":true,\"usb_keys_present\":false}"
                                          : "{\"locked\":false,\"usb_keys_present\":true}");
}

Answer route_lock_status(const Request&) { return lock_status_answer(lock_flag().load()); }

Routed route_request(std::shared_ptr<const Request> req) {
    const Request& r = *req;
    record_active_client(r);
    const bool locked = lock_flag().load();
    if (r.path == "/api/lock_status") {
        return now(lock_status_answer(locked));
    }
    if (locked) {
        if (is_api(r.path)) return now(json_response("503 Service Unavailable", kLockedBody));
        return now(static_response("200 OK", "text/html; charset=utf-8", lock_page()));
    }
    const bool enduser_path = endpoint_allowed_for_enduser(r.path);
    // A page of another loopback port may read end-user routes; changing
    // anything takes the node's own origin (or no Origin: a local program).
    // An admin path takes nothing a browser marks as sent from another site
    // or port, not even a GET (an image tag sends the session cookie along).
    const bool reads = r.method == "GET" || r.method == "HEAD";
    if (is_api(r.path) && !(api_origin_allowed(r) && ((enduser_path && reads) || admin_origin_allowed(r))))
        return now(json_response("403 Forbidden", kForbiddenOriginBody));
    if (is_api(r.path) && !enduser_path && marked_from_elsewhere(r))
        return now(json_response("403 Forbidden", kForbiddenOriginBody));
    if (!enduser_path && !request_is_god(r))
        return now(json_response("403 Forbidden", kForbiddenBody));

    if (const Route* route = find_route(r.method, r.path)) {
        if (!route->handler) return now(not_built_response(r.path, route->subsystem));
        // Client mode refuses the login routes whatever the method.
        if (is_login_path(r.path) && client_mode()) return now(json_response("403 Forbidden", kGodModeDisabledBody));
        // Stored texts over the cap are refused before the handler runs, on
        // the route pool (the body is read there, not on the I/O thread).
        return Routed{std::nullopt,
                      [req, route] {
                          if (auto refused = refuse_oversize_texts(*route, *req)) return std::move(*refused);
                          return route->handler(*req);
                      },
                      is_light_route(r.path) || refused_as_not_json(r)};
    }
    if (is_login_path(r.path) && client_mode()) return now(json_response("403 Forbidden", kGodModeDisabledBody));
    if (r.path.substr(0, 4) == "/api") return now(json_response("404 Not Found", kNotFoundBody));
    // Files of the UI are small and read from the page cache: answered here,
    // on the connection's thread, like an event-driven file server does,
    // instead of a hop to the route pool and back.
    return now(serve_static(r));
}

Answer handle_http_request(const Request& req) {
    Routed routed = route_request(std::make_shared<const Request>(req));
    if (routed.answer) return std::move(*routed.answer);
    return routed.work();
}

}  // namespace zevo::http
