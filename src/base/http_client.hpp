#pragma once
// Outgoing HTTP over libcurl. Every request has a time limit; every outside
// host is a setting of the caller, so tests point requests at 127.0.0.1.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace zevo::base {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ByteRange {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;  // inclusive; open-ended when absent
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // whole transfer
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // Redirects are followed one hop at a time, at most max_redirects hops
    // (0: never, the 3xx answer is returned; one more than the limit is an
    // error "too many redirects (more than N)"). When set, the policy sees
    // every next URL (hop counts from 1) and may refuse it; a refused redirect
    // returns the 3xx answer itself. 303, and 301/302 after a POST, continue
    // as GET without the body. Basic auth, Authorization and Cookie headers go
    // only to the origin of the first URL. Only http and https are spoken.
    int max_redirects = 10;
    std::function<bool(const std::string& next_url, int hop)> redirect_policy;
    std::optional<ByteRange> range;
    std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
    std::string user_agent;
    // Bodies larger than this fail the request ("response body over N bytes"); 0: no cap.
    std::size_t max_body_bytes = 0;
    // A transfer slower than low_speed_bytes per second for low_speed_time ends with an error.
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
    // Streaming: when set, body bytes go here instead of into the response
    // (a redirect's own body is never streamed); returning false aborts.
    std::function<bool(std::string_view chunk)> on_data;
    // Progress: bytes so far and the total when known; returning false aborts.
    std::function<bool(std::uint64_t done, std::optional<std::uint64_t> total)> on_progress;
    // Set to true (from any thread) to end the request; checked on every
    // progress tick of the transfer (about once a second at least, also while
    // the server sends nothing).
    std::shared_ptr<const std::atomic<bool>> cancel;
    // Pins host:port to addresses ("host:port:addr[,addr]" as curl's RESOLVE), so
    // the address that was checked is the one connected to. A pinned request
    // never goes through a proxy (http_proxy and the like are ignored).
    std::vector<std::string> resolve;
};

struct HttpResponse {
    long status = 0;
    Headers headers;  // names lower-cased, in arrival order (of the last hop)
    std::string body;
    std::string final_url;
    std::optional<std::string> header(std::string_view name) const;  // first value, case-insensitive
};

// Performs the request. Network failures, time-outs and over-cap bodies are
// errors with curl's readable reason; any HTTP status is a success here.
Result<HttpResponse> http_request(const HttpRequest& request);

// Convenience builders.
// POST with Content-Type: application/json and the compact body.
HttpRequest json_post(std::string url, const nlohmann::json& body);
// application/x-www-form-urlencoded: "a=1&b=x+y", space as '+', everything
// but letters, digits and "*-._" percent-encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// Percent-encodes everything but unreserved characters (RFC 3986).
std::string percent_encode(std::string_view text);

// libcurl's process-wide set-up, done once (every curl user calls it first).
void curl_global_init_once();

}  // namespace zevo::base
