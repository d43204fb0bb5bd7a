#pragma once
// Who may reach what: presence tracking, the lock flag, the origin check,
// the admin session check and the end-user allow-list.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"

namespace zevo::http {

// The process-wide lock flag (memory::GLOBAL_SLEEP: true while the USB keys
// are not both present). Read once per request with one atomic load.
std::atomic<bool>& lock_flag();

// Presence of clients that send "x-zevo-client".
inline constexpr std::int64_t kPresenceWindowSecs = 120;
inline constexpr std::size_t kMaxClientIdBytes = 80;
inline constexpr std::size_t kMaxPresenceEntries = 4096;
void record_active_client(const Request& req);
std::size_t online_users_count();
std::vector<std::pair<std::string, std::int64_t>> online_clients_snapshot();
void clear_active_clients();  // tests

// True when the Origin header is absent or names a loopback origin.
bool origin_allowed(const Request& req);
// True when the Host header is absent or names a loopback authority exactly
// (127.0.0.1, localhost or [::1], optional numeric port).
bool host_is_local(const Request& req);
// The gate of /api/ paths: a loopback Host and an absent or loopback Origin.
bool api_origin_allowed(const Request& req);
// The stricter origin rule of admin paths: a browser's Origin must be the
// node's own origin (http, a loopback host, the port of the Host it asked),
// so a page served by another local port cannot post with the session
// cookie. Its host must be one only this node holds at that port: [::1] and
// localhost pass only when the listener holds [::1] too (or, for localhost,
// the machine has no IPv6 loopback); see Request::own. No Origin (a local
// program) passes.
bool admin_origin_allowed(const Request& req);
// A browser marked the request as sent from another site or port: a
// Sec-Fetch-Site other than "same-origin" (the node's own pages) or "none"
// (typed in, a bookmark). Such a request never acts as the admin, and admin
// paths refuse it whatever its method.
bool marked_from_elsewhere(const Request& req);

// The caller holds the current admin session (cookie "zevo_god" or header
// "x-zevo-god"), compared in constant time. False in client mode and for a
// request a browser marked as sent from elsewhere (marked_from_elsewhere).
bool request_is_god(const Request& req);
// The same check without the client-mode rule (logout ends the session it holds).
bool request_holds_session(const Request& req);
// The admin, or any caller on a machine with at least 20 GB of GPU memory.
bool request_is_vip(const Request& req);

// GPU memory in GB from a fresh hardware detection (0 when unknown).
std::uint32_t detected_vram_gb();
// Replaces the detection (tests; an empty function restores it).
void set_gpu_probe(std::function<std::uint32_t()> probe);

// The body of the 403 answer to a caller without the admin session.
inline constexpr std::string_view kForbiddenBody =
    "{\"error\":\"forbidden\",\"message\":\"Bu işlem God yetkisi gerektirir — son kullanıcı paneli "
    "erişemez.\"}";

// The end-user allow-list check.
bool endpoint_allowed_for_enduser(std::string_view path);
const std::vector<std::string_view>& enduser_allow_list();

// Client mode: ZEVO_CLIENT_MODE exactly "1", or client_mode.flag in the data
// folder or beside the program file. Read afresh on every call.
bool client_mode();

}  // namespace zevo::http
