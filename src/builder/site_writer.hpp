#pragma once
// The deployer of the project builder: writes generated files into a new
// project folder on the Desktop, remembers the last project, and serves a
// static site under /site/ or leaves a run note for a backend project.
// Every file the builder writes goes through write_project_file.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace zevo::builder {

namespace fs = std::filesystem;

struct GeneratedFile {
    std::string path;  // relative, as the model gave it
    std::string content;
};

// The parts of a plan the deployer reads.
struct PlanSummary {
    std::string project_type;  // "static" marks a static site
    std::string run;
    std::string note;
};

struct Deployed {
    std::string text;    // the outcome the user reads
    fs::path folder;     // the project folder used
    bool served = false; // made the site under /site/
    std::size_t written = 0;
};

// First four alphanumeric words of the lower-cased request joined by "-",
// or "proje".
std::string project_slug(std::string_view request);

// Writes content to root/rel, creating missing folders. Refuses a link as
// the final entry or as any folder between root and the file, and anything
// there that is not a regular file; an existing file is replaced atomically
// and keeps its mode.
Status write_project_file(const fs::path& root, const fs::path& rel, std::string_view content);
// Reads root/rel the same way (no link on the way or at the end, a regular
// file) when it holds at most max_bytes.
Result<std::string> read_project_file(const fs::path& root, const fs::path& rel, std::size_t max_bytes);
// Whether root/rel exists as a regular file reached without following links.
bool project_file_exists(const fs::path& root, const fs::path& rel);

// Whether rel is free below root for a new file: nothing at all (not even a
// dangling link) stands there, and no existing folder on the way is a link
// or something other than a folder.
bool project_entry_free(const fs::path& root, const fs::path& rel);

// Writes the files into HOME/Desktop/zevo_projects/<first free of SLUG,
// SLUG-2, …> (never an existing folder), records it as the last project and
// serves it (static) or writes RUN_ZEVO.md (backend).
Result<Deployed> write_and_serve_project(std::string_view request, const std::vector<GeneratedFile>& files,
                                         const PlanSummary& plan);

// The last project's folder while it exists: this process's, else the one
// named by last_project.txt in the data folder.
std::optional<fs::path> last_project_dir();

// How the HTTP layer serves a folder under /site/ and opens it in the
// browser; installed at start-up (nothing is served without it).
using SiteServer = std::function<void(const std::string& folder)>;
void set_site_server(SiteServer server);
// Hands the folder to the installed site server, if any.
void serve_site(const fs::path& folder);

// ZEVO_HTTP_PORT as given, else "5318".
std::string http_port();

}  // namespace zevo::builder
