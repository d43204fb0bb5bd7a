#pragma once
// The router: presence, the lock-status probe, the gates in their fixed
// order (lock, origin, access), then dispatch on exact method and path.
#include <functional>
#include <memory>
#include <optional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

// The outcome of the cheap part of routing: either an answer at once (probe,
// gate refusals, fixed answers, UI files), or work that may block and therefore runs
// on the route pool.
struct Routed {
    std::optional<Answer> answer;
    std::function<Answer()> work;
};

Routed route_request(std::shared_ptr<const Request> req);

// The whole router, run to its answer on the calling thread.
Answer handle_http_request(const Request& req);

// The lock-status probe: {"locked":L,"usb_keys_present":!L}.
Answer route_lock_status(const Request& req);

}  // namespace zevo::http
