#pragma once
// The router: presence, the lock-status probe, the gates in their fixed
// order (lock, origin, access), then dispatch on exact method and path.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

// The outcome of the cheap part of routing: either an answer at once (probe,
// gate refusals, fixed answers, UI files), or work that may block and therefore runs
// on the route pool. Work that touches no store and is quick (`light`: the
// light routes, and a body that is not JSON, which the routes refuse before
// they touch a store) runs on a pool of its own, so it never queues behind
// store work.
struct Routed {
    std::optional<Answer> answer;
    std::function<Answer()> work;
    bool light = false;
};

// Routes that read only in-memory state and files of their own, never a store.
bool is_light_route(std::string_view path);

Routed route_request(std::shared_ptr<const Request> req);

// The whole router, run to its answer on the calling thread.
Answer handle_http_request(const Request& req);

// The lock-status probe: {"locked":L,"usb_keys_present":!L}.
Answer route_lock_status(const Request& req);

}  // namespace zevo::http
