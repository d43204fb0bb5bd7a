/*
 * Turns a request path into a redirect, a file's bytes or a 404 page. Paths under /app come from
 * the client folder, paths under /site from a folder that can be set or cleared at run time, and
 * other paths from the dist folder. The client and dist folders are picked once, at the latest on
 * the first lookup that needs them, and kept behind one mutex; the site folder has its own.
 * Redirects are decided before the file system is touched, and the prefix also decides whether an
 * answer is sandboxed.
 */
#include "http/static_files.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/installation.hpp"
#include "base/process.hpp"
#include "builder/workspace_fs.hpp"
#include "core/onboarding.hpp"
#include "http/gates.hpp"

namespace zevo::http {

namespace fs = std::filesystem;

namespace {

// Styles and script are inline, so the page needs no other file. It polls every 2 seconds and
// reloads only on a literal false in "locked"; a failed fetch or a missing field leaves the page
// up and the polling running.
constexpr std::string_view kLockPage = R"LOCKPAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>ZEVO-OS 🔒 LOCKED</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#07090f;color:#e6edf3;font-family:system-ui,sans-serif}
.box{max-width:520px;padding:24px;text-align:center}
h1{font-size:64px;margin:0}h2{margin:12px 0 20px}
.dot{display:inline-block;width:10px;height:10px;border-radius:50%;background:#f85149;margin-right:8px}
.key{display:inline-block;margin:16px 8px;padding:8px 16px;border:1px solid #333;border-radius:8px}
small{color:#8b949e}
   </style></head><body>
<div class="box"><h1>🔒</h1>
<h2>ZEVO-OS LOCKED</h2>
<p><span class="dot"></span>The system is offline for security. Insert both hardware keys to continue.</p><div><span class="key">USB 1</span><span class="key">USB 2</span></div>
<small>Without the keys the admin mode cannot open and no data can be decrypted. This screen closes by itself once the keys are inserted.</small>
</div>
<script>
setInterval(()=>{fetch("/api/lock_status").then(r=>r.json()).then(j=>{if(j.locked===false)location.reload()}).catch(()=>{})},2000);
</script>
</body></html>
)LOCKPAGE";

constexpr std::string_view kNotFoundPage = "<h1>404 Not Found</h1>";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size test must come first: with a shorter text the unsigned subtraction would wrap and
    // substr would throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::mutex& site_mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& site_dir() {
    static std::optional<std::string> dir;
    return dir;
}

// The owner's setting, then the installation the program belongs to, then
// the program's own folder. Never the working folder as such: a folder the
// node is started from may lie in a workspace that anybody writes to.
std::vector<fs::path> folders(const char* setting, const char* name) {
    std::vector<fs::path> out;
    // An empty setting counts as unset. The setting names the folder itself, while the other two
    // are parents: /srv/ui stays /srv/ui, but an installation in /opt/z gives /opt/z/client.
    if (auto dir = env::get(setting); dir && !dir->empty()) out.emplace_back(*dir);
    if (auto dir = base::installation_dir()) out.push_back(*dir / name);
    if (auto exe = base::program_dir(); !exe.empty()) out.push_back(exe / name);
    return out;
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

fs::path absolute_of(const fs::path& p) {
    std::error_code ec;
    auto abs = fs::absolute(p, ec);
    // Normalizing works on the text alone: /opt/z/../client becomes /opt/client, and links are not
    // resolved.
    return (ec ? p : abs).lexically_normal();
}

// The first candidate that is a folder now, as an absolute path; none when
// no candidate exists (the prefix then serves nothing until the next start).
std::optional<fs::path> first_folder(const std::vector<fs::path>& candidates) {
    for (const auto& dir : candidates) {
        std::error_code ec;
        if (fs::is_directory(dir, ec)) return absolute_of(dir);
    }
    return std::nullopt;
}

struct ChosenFolders {
    // Tells "looked and found none" from "not looked yet"; without it a missing folder would be
    // searched for again on each request.
    bool chosen = false;
    std::optional<fs::path> client;
    std::optional<fs::path> dist;
};
std::mutex& chosen_mutex() {
    static std::mutex m;
    return m;
}
ChosenFolders& chosen() {
    static ChosenFolders folders;
    return folders;
}

ChosenFolders chosen_folders() {
    {
        std::lock_guard lock(chosen_mutex());
        if (chosen().chosen) return chosen();
    }
    // Runs with the lock released, because choosing takes the same mutex and std::mutex is not
    // recursive. The result is returned as a copy, which callers use without the lock.
    choose_static_folders();
    std::lock_guard lock(chosen_mutex());
    return chosen();
}

// Checks existence only, so a directory passes too; serve_static sorts those out.
std::optional<fs::path> in_folder(const std::optional<fs::path>& root, const fs::path& rel) {
    if (!root || !path_exists(*root / rel)) return std::nullopt;
    return *root / rel;
}

// The part of a prefixed path after the prefix, with leading slashes removed.
std::string_view rest_after(std::string_view path, std::size_t prefix_len) {
    // The path must be at least prefix_len long, or substr throws; callers test the prefix first.
    // "/app//a.js" with 4 gives "a.js", and "/app/" gives an empty rest.
    std::string_view rest = path.substr(prefix_len);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest;
}

}  // namespace

std::string_view lock_page() { return kLockPage; }

// Matching is case-sensitive, so "a.PNG" is sent as a plain byte stream. A path ending in a slash
// counts as HTML because a bare prefix is served as index.html.
std::string_view content_type_for(std::string_view path) {
    if (path.empty() || ends_with(path, ".html") || ends_with(path, "/")) return kHtml;
    if (ends_with(path, ".js")) return "application/javascript; charset=utf-8";
    if (ends_with(path, ".css")) return "text/css; charset=utf-8";
    if (ends_with(path, ".png")) return "image/png";
    if (ends_with(path, ".jpg") || ends_with(path, ".jpeg")) return "image/jpeg";
    if (ends_with(path, ".svg")) return "image/svg+xml";
    if (ends_with(path, ".webmanifest")) return "application/manifest+json; charset=utf-8";
    if (ends_with(path, ".json")) return "application/json; charset=utf-8";
    if (ends_with(path, ".ttf")) return "font/ttf";
    if (ends_with(path, ".woff")) return "font/woff";
    if (ends_with(path, ".woff2")) return "font/woff2";
    return "application/octet-stream";
}

std::vector<fs::path> client_dirs() { return folders("ZEVO_CLIENT_DIR", "client"); }
std::vector<fs::path> dist_dirs() { return folders("ZEVO_DIST_DIR", "dist"); }

void choose_static_folders() {
    const auto clients = client_dirs();
    const auto dists = dist_dirs();
    {
        std::lock_guard lock(chosen_mutex());
        chosen() = ChosenFolders{true, first_folder(clients), first_folder(dists)};
    }
    // Every folder looked in, chosen or not: a workspace there could plant
    // pages on the node's own origin, now or at the next start.
    std::vector<fs::path> served;
    for (const auto* list : {&clients, &dists})
        for (const auto& dir : *list) served.push_back(absolute_of(dir));
    builder::set_protected_folders(std::move(served));
}

// A prefix counts only as a whole segment: "/app/js/a.js" looks for js/a.js in the client folder,
// while "/apple.png" is looked up in dist. A miss under one prefix does not fall through to
// another folder. Gives none when the path is refused, the folder is not set or nothing exists
// there.
std::optional<fs::path> find_static_file(std::string_view path) {
    auto lookup = [](std::string_view rest) -> std::optional<fs::path> {
        return safe_rel_path(rest.empty() ? std::string_view("index.html") : rest);
    };
    if (path == "/app" || starts_with(path, "/app/")) {
        auto rel = lookup(rest_after(path, 4));
        if (!rel) return std::nullopt;
        return in_folder(chosen_folders().client, *rel);
    }
    if (path == "/site" || starts_with(path, "/site/")) {
        auto rel = lookup(rest_after(path, 5));
        auto dir = served_site_dir();
        if (!rel || !dir) return std::nullopt;
        return in_folder(fs::path(*dir), *rel);
    }
    auto rel = lookup(rest_after(path, 0));
    if (!rel) return std::nullopt;
    return in_folder(chosen_folders().dist, *rel);
}

std::optional<std::string> served_site_dir() {
    std::lock_guard lock(site_mutex());
    return site_dir();
}

void set_served_site_dir(std::optional<std::string> folder) {
    std::lock_guard lock(site_mutex());
    site_dir() = std::move(folder);
}

// Starts no listener: it sets the folder behind /site and opens that address in the browser. The
// folder is set before the thread starts, so the page is there when the browser asks. The thread
// is detached and outlives this call, hence its own copy of the address.
void spawn_static_server(const std::string& folder) {
    set_served_site_dir(folder);
    const std::string port = env::get("ZEVO_HTTP_PORT").value_or("5318");
    const std::string url = "http://127.0.0.1:" + port + "/site/";
    try {
        std::thread([url] {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            base::ProcessSpec spec;
            spec.argv = {"xdg-open", url};
            spec.timeout = std::chrono::seconds(30);
            (void)base::run_process(spec);
        }).detach();
    } catch (...) {
        // No thread: the preview is still served, only not opened.
    }
}

Answer serve_static(const Request& req) {
    const std::string_view path = req.path;
    const std::string_view type = content_type_for(path);
    // Under a foreign host name or in client mode, paths outside the two prefixes go to the panel
    // before any file is looked up.
    if ((!host_is_local(req) || client_mode()) && !starts_with(path, "/app") && !starts_with(path, "/site"))
        return Answer(kRedirectPanel);
    // The trailing slash matters for relative links: on /app a link to "main.js" would resolve to
    // /main.js, on /app/ to /app/main.js.
    if (path == "/app") return Answer(kRedirectAppSlash);
    if (path == "/site") return Answer(kRedirectSiteSlash);
    // Only the start page is diverted on a first run; scripts and styles under /app/ still load.
    if ((path == "/app/" || path == "/app/index.html") && core::first_run()) return Answer(kRedirectOnboarding);
    // Only the node's own pages act as the node; everything else served
    // here runs sandboxed in an opaque origin.
    const bool own_page = starts_with(path, "/app/");
    auto answer = [own_page](std::string_view status, std::string_view ct, std::string_view body) {
        return own_page ? static_response(status, ct, body) : sandboxed_static_response(status, ct, body);
    };
    if (auto file = find_static_file(path)) {
        std::error_code ec;
        // A directory gets no listing. It ends in the same 404 as a missing file or one that
        // cannot be read.
        if (!fs::is_directory(*file, ec)) {
            if (auto bytes = base::read_file(*file)) return answer("200 OK", type, *bytes);
        }
    }
    return answer("404 Not Found", kHtml, kNotFoundPage);
}

}  // namespace zevo::http
