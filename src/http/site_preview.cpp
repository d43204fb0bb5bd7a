/*
 * Keeps one preview listener for the process and answers its requests from a single folder. The
 * handler does not capture the folder but asks for the current one at each request, so a later
 * call can switch folders while the listener keeps running. Listener, asked port and folder share
 * one mutex, which is held for the whole of a start or stop.
 */
#include "http/site_preview.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "base/env.hpp"
#include "base/files.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "platform/fs_plugin.hpp"

namespace zevo::http {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

struct Preview {
    std::mutex mutex;
    std::shared_ptr<HttpServer> server;
    // The port from the setting, not the bound one: with 0 the system may bind 49152, and a second
    // call with 0 must still match and keep that listener.
    std::uint16_t asked_port = 0;
    fs::path folder;
};

Preview& preview() {
    static Preview p;
    return p;
}

// Returns a copy, so the lock is free again before a file is read. A request that comes in during
// a start waits here.
fs::path current_folder() {
    std::lock_guard lock(preview().mutex);
    return preview().folder;
}

std::string address_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

Result<std::uint16_t> site_preview_port() {
    auto setting = env::get("ZEVO_SITE_PREVIEW_PORT");
    if (!setting) return std::uint16_t{8088};
    return parse_port(setting);
}

Answer site_preview_answer(const Request& req, const fs::path& folder) {
    auto not_found = [] { return sandboxed_static_response("404 Not Found", kHtml, "<h1>404 Not Found</h1>"); };
    if (req.method != "GET")
        return sandboxed_static_response("405 Method Not Allowed", "text/plain; charset=utf-8", "");
    std::string_view path = req.path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    const auto rel = safe_rel_path(path.empty() ? std::string_view("index.html") : path);
    // An empty folder, as left by stopping, would make the joined path relative to the working
    // directory, so it is answered with 404 first.
    if (!rel || folder.empty()) return not_found();
    // Links are resolved: a file reached through one must still lie in the folder.
    const auto file = platform::scoped_path({folder}, (folder / *rel).string());
    std::error_code ec;
    if (!file || !fs::is_regular_file(*file, ec)) return not_found();
    auto bytes = base::read_file(*file);
    if (!bytes) return not_found();
    // The type follows the request path: "/" counts as HTML, which fits the index.html it was
    // mapped to.
    return sandboxed_static_response("200 OK", content_type_for(req.path), *bytes);
}

Result<std::string> serve_site_preview(const fs::path& folder) {
    auto port = site_preview_port();
    if (!port) return Result<std::string>::fail(port.error());
    auto& p = preview();
    std::lock_guard lock(p.mutex);
    p.folder = folder;
    if (p.server && p.asked_port == *port) return address_of(p.server->port());
    if (p.server) p.server->stop();
    p.server.reset();
    ServerOptions options;
    options.host = "127.0.0.1";
    options.port = *port;
    options.handler = [](const Request& req) -> std::string { return site_preview_answer(req, current_folder()); };
    auto started = HttpServer::start(options, ZevoState{});
    if (!started) return Result<std::string>::fail("127.0.0.1:" + std::to_string(*port) + ": " + started.error());
    p.server = *started;
    p.asked_port = *port;
    return address_of(p.server->port());
}

void stop_site_preview() {
    auto& p = preview();
    std::lock_guard lock(p.mutex);
    if (p.server) p.server->stop();
    p.server.reset();
    p.folder.clear();
}

}  // namespace zevo::http
