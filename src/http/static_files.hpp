#pragma once
// Static files: the web UI under /app/ (the `client` folder on disk), the
// generated-site preview under /site/, the `dist` fallback for other paths,
// the redirects around them and the page shown while the system is locked.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace zevo::http {

// The self-contained page served with status 200 while the system is locked.
std::string_view lock_page();

// Content type from the end of the request path (case-sensitive).
std::string_view content_type_for(std::string_view path);

using base::safe_rel_path;

// The file (or folder) a request path names, if it exists.
std::optional<std::filesystem::path> find_static_file(std::string_view path);

// Web UI folder candidates, in the order tried: the setting ZEVO_CLIENT_DIR
// when set, then `client` of the installation the program belongs to
// (base::installation_dir()), and `client` beside the program file. The
// working folder supplies pages only when it is that installation. Fallback
// folders likewise with ZEVO_DIST_DIR and `dist`.
std::vector<std::filesystem::path> client_dirs();
std::vector<std::filesystem::path> dist_dirs();

// Picks, once at start, the one folder each prefix is served from: the first
// candidate that exists then. Files are never looked up in another candidate,
// so a folder that appears later serves nothing. Every candidate, chosen or
// not, is handed to the workspace as a folder it may not reach. Called again
// it chooses afresh (tests); a lookup before any call chooses first.
void choose_static_folders();

// Serves /site/ from the folder and opens the preview in the browser about
// 0.7 s later (on a detached thread, with the system's open tool).
void spawn_static_server(const std::string& folder);
// The folder served under /site/ (empty before the first build).
std::optional<std::string> served_site_dir();
void set_served_site_dir(std::optional<std::string> folder);

// The router's last step for paths outside /api.
Answer serve_static(const Request& req);

}  // namespace zevo::http
