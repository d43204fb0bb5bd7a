/*
 * Decides from a request's headers, the session token and the machine's state what a caller may
 * reach, and keeps track of recently seen clients. The origin gates build on each other, from
 * loopback tests on Host and Origin up to the admin rule that also compares ports. Admin rights
 * combine three tests: no client mode, no browser mark of a foreign page, and a matching session
 * token. The client table and the GPU probe are process-wide, each behind its own mutex.
 */
#include "http/gates.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/installation.hpp"
#include "base/time_fmt.hpp"
#include "core/hardware.hpp"
#include "http/god_auth.hpp"
#include "http/response.hpp"
#include "memory/crypto_shield.hpp"

namespace zevo::http {

namespace fs = std::filesystem;

std::atomic<bool>& lock_flag() { return memory::GLOBAL_SLEEP; }

namespace {

std::mutex& clients_mutex() {
    static std::mutex m;
    return m;
}
// Client id to the Unix second it was last seen. Hold clients_mutex() for as long as the returned
// reference is used.
std::map<std::string, std::int64_t>& active_clients() {
    static std::map<std::string, std::int64_t> clients;
    return clients;
}

std::int64_t now_secs() { return std::max<std::int64_t>(0, base::unix_seconds()); }

// After the clock is set back, an entry seen at 1000 and read at 990 has age 0, not -10.
std::int64_t age(std::int64_t now, std::int64_t seen) { return std::max<std::int64_t>(0, now - seen); }

std::mutex& gpu_mutex() {
    static std::mutex m;
    return m;
}
std::function<std::uint32_t()>& gpu_probe() {
    static std::function<std::uint32_t()> probe;
    return probe;
}

}  // namespace

void record_active_client(const Request& req) {
    auto id = header_value(req, "x-zevo-client:");
    // Together with the entry cap below, the length limit bounds what client headers can make the
    // table store: 4096 ids of at most 80 bytes.
    if (!id || id->empty() || id->size() > kMaxClientIdBytes) return;
    const std::int64_t now = now_secs();
    std::lock_guard lock(clients_mutex());
    auto& clients = active_clients();
    clients[*id] = now;
    // Runs after the caller's own entry was stamped, so that one has age 0 and stays. An age of
    // exactly 120 s is kept, as in the snapshot.
    std::erase_if(clients, [now](const auto& e) { return age(now, e.second) > kPresenceWindowSecs; });
    // Bounded: when many live ids arrive at once, the longest unseen go first.
    while (clients.size() > kMaxPresenceEntries) {
        auto oldest = std::min_element(clients.begin(), clients.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        // Among equal times the smallest id goes, because min_element returns the first match in
        // key order.
        clients.erase(oldest);
    }
}

std::size_t online_users_count() { return online_clients_snapshot().size(); }

// Skips expired entries without erasing them; they leave the table when a client is next recorded.
// The result is ordered by id.
std::vector<std::pair<std::string, std::int64_t>> online_clients_snapshot() {
    const std::int64_t now = now_secs();
    std::vector<std::pair<std::string, std::int64_t>> out;
    std::lock_guard lock(clients_mutex());
    for (const auto& [id, seen] : active_clients())
        if (age(now, seen) <= kPresenceWindowSecs) out.emplace_back(id, seen);
    return out;
}

void clear_active_clients() {
    std::lock_guard lock(clients_mutex());
    active_clients().clear();
}

bool origin_allowed(const Request& req) {
    auto origin = header_value(req, "origin:");
    return !origin || is_loopback_origin(*origin);
}

bool host_is_local(const Request& req) {
    // No Host line: not a browser (browsers always send one), counts as local.
    auto host = header_value(req, "host:");
    return !host || is_loopback_authority(*host);
}

bool api_origin_allowed(const Request& req) { return host_is_local(req) && origin_allowed(req); }

namespace {
// The port of a loopback authority as a number text without leading zeros;
// no port means 80 (the node speaks plain http).
std::string authority_port(std::string_view authority) {
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // An IPv6 host has colons of its own, so a colon starts a port only after the bracket: "[::1]"
    // gives 80 and "[::1]:8080" gives 8080.
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return "80";
    // Leading zeros are dropped so that ports can be compared as text: "0080" becomes "80", while
    // a lone "0" stays. An empty port, as in "localhost:", also means 80.
    std::string_view digits = authority.substr(colon + 1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits.empty() ? "80" : std::string(digits);
}

// Whether the host of a loopback authority (lower case) leads only to this
// node at the request's port: 127.0.0.1 always; [::1] and localhost as the
// listener says (another program may hold [::1] where the node does not).
bool names_this_node(std::string_view authority, const Request& req) {
    if (authority.starts_with("127.0.0.1")) return true;
    if (authority.starts_with("[::1]")) return req.own.ipv6_loopback;
    return req.own.localhost;
}
}  // namespace

bool admin_origin_allowed(const Request& req) {
    auto origin = header_value(req, "origin:");
    if (!origin) return true;
    auto host = header_value(req, "host:");
    const std::string lower = ascii_lower(*origin);
    if (!host || !is_loopback_authority(*host) || lower.substr(0, 7) != "http://") return false;
    // The scheme test above guarantees the 7 characters cut off here. The view points into lower,
    // which must outlive it.
    const std::string_view authority = std::string_view(lower).substr(7);
    return is_loopback_authority(authority) && names_this_node(authority, req) &&
           authority_port(authority) == authority_port(ascii_lower(*host));
}

bool marked_from_elsewhere(const Request& req) {
    // Looks at repeated headers too, so one foreign value is enough. A request without the header
    // is not marked, since local programs do not send it.
    for (const auto& value : header_values(req, "sec-fetch-site:")) {
        const std::string v = ascii_lower(value);
        if (v != "same-origin" && v != "none") return true;
    }
    return false;
}

namespace {
bool token_matches(std::string_view offered, const std::string& token) {
    // sodium_memcmp needs equal lengths, so the size is tested first; its running time then does
    // not show where the bytes differ.
    return offered.size() == token.size() &&
           sodium_memcmp(offered.data(), token.data(), token.size()) == 0;
}
}  // namespace

bool request_holds_session(const Request& req) {
    const std::string token = current_god_session();
    // Without this, an empty cookie value would match the empty token that stands for no session.
    if (token.empty()) return false;
    bool found = false;
    // Splits each cookie line at the semicolons: "a=1; zevo_god=T" gives "a=1" and, after
    // trimming, "zevo_god=T". A match sets found and the scan goes on, so a stale cookie of the
    // same name does not hide a valid one.
    for (const auto& value : header_values(req, "cookie:")) {
        std::string_view rest = value;
        while (true) {
            const auto semi = rest.find(';');
            std::string_view piece = trim(rest.substr(0, semi));
            if (piece.substr(0, 9) == "zevo_god=" && token_matches(piece.substr(9), token)) found = true;
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    for (const auto& value : header_values(req, "x-zevo-god:"))
        if (token_matches(value, token)) found = true;
    return found;
}

bool request_is_god(const Request& req) {
    return !client_mode() && !marked_from_elsewhere(req) && request_holds_session(req);
}

std::uint32_t detected_vram_gb() {
    std::function<std::uint32_t()> probe;
    {
        // The probe is copied under the lock and called after it is released, so a slow detection
        // blocks nobody and a probe may itself call set_gpu_probe.
        std::lock_guard lock(gpu_mutex());
        probe = gpu_probe();
    }
    return probe ? probe() : core::detect_gpu().vram_gb;
}

void set_gpu_probe(std::function<std::uint32_t()> probe) {
    std::lock_guard lock(gpu_mutex());
    gpu_probe() = std::move(probe);
}

// The session test comes first, so the hardware is probed only for callers who are not the admin.
bool request_is_vip(const Request& req) { return request_is_god(req) || detected_vram_gb() >= 20; }

const std::vector<std::string_view>& enduser_allow_list() {
    static const std::vector<std::string_view> list = {
        "/api/lock_status", "/api/verify_auth", "/api/logout", "/api/god_auth/challenge",
        "/api/god_auth/verify", "/api/synthesis", "/api/search", "/api/memory/conversation/save",
        "/api/speak_text", "/api/transcribe", "/api/play_youtube_music", "/api/agent/identity",
        "/api/memory/list_local", "/api/memory/store_correction", "/api/onboarding/status",
        "/api/onboarding/start", "/api/onboarding/complete", "/api/onboarding/workspace", "/api/llm/model",
        "/api/llm/models", "/api/models/catalog", "/api/workspace", "/api/file", "/api/swarm/catalog",
        "/api/swarm/assignment", "/api/swarm/download/start", "/api/swarm/download/status",
        "/api/swarm/engine", "/api/swarm/held", "/api/authority", "/api/swarm/infer", "/api/orchestra/route",
        "/api/orchestra/ask", "/api/generate_image", "/api/generate_video", "/api/summarize_url",
        "/api/translate", "/api/mindmap", "/api/weather", "/api/analyze_image", "/api/analyze_document",
        "/api/tasks", "/api/tasks/create", "/api/tasks/delete", "/api/create_workspace_item",
        "/api/delete_workspace_item", "/api/project/status", "/api/telemetry", "/api/agent/greeting",
        "/api/agents/list", "/api/agents/types", "/api/agents/logs", "/api/memory/conversation/history",
        "/api/memory/conversation/delete_session", "/api/memory/shared/list", "/api/model/version",
    };
    return list;
}

// Paths outside /api/ pass. The rest must equal a list entry in full, so "/api/tasks" does not
// cover "/api/tasks/create"; only shard paths match by prefix. A new /api/ path stays closed to
// end users until it is listed.
bool endpoint_allowed_for_enduser(std::string_view path) {
    if (path.substr(0, 5) != "/api/") return true;
    if (path.size() > 16 && path.substr(0, 17) == "/api/swarm/shard/") return true;
    const auto& list = enduser_allow_list();
    return std::find(list.begin(), list.end(), path) != list.end();
}

bool client_mode() {
    if (env::equals("ZEVO_CLIENT_MODE", "1")) return true;
    std::error_code ec;
    // The error_code overload reports a file system error as "not there" instead of throwing.
    if (fs::exists(base::zevo_dir() / "client_mode.flag", ec)) return true;
    const fs::path dir = base::program_dir();
    // An empty program folder must be ruled out first, or the flag would be looked up in the
    // current working directory.
    return !dir.empty() && fs::exists(dir / "client_mode.flag", ec);
}

}  // namespace zevo::http
