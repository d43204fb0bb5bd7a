/*
 * Decides which folder may serve as the workspace and runs the file operations inside it. Every
 * candidate, stored or default, goes through allowed_root before it is created and again
 * afterwards, because creating it can change what the path resolves to. The read, write, create,
 * delete and rename operations go through in_workspace, which finds the root afresh, opens it and
 * hands the open folder to one lambda, so a newly stored root takes effect on the next operation.
 * Desktop listing and get_safe_path work on resolved paths instead. Settings and the extra
 * protected folders are process-wide, each behind its own mutex.
 */
#include "builder/workspace_fs.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/installation.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "models/zevo_engine.hpp"

namespace zevo::builder {
namespace {

// Why a folder cannot be the workspace (the file routes serve whatever it
// holds, so it must never reach the user's keys, settings or the node's data).
constexpr const char* kRootNotAbsolute =
    "workspace folder refused: give an absolute path or one that starts with ~/";
constexpr const char* kRootUnresolvable = "workspace folder refused: the path cannot be resolved";
constexpr const char* kRootOutsideHome =
    "workspace folder refused: it must be a folder inside the home folder, not the home folder itself";
constexpr const char* kRootHidden =
    "workspace folder refused: no folder on its path below the home folder may start with \".\"";
constexpr const char* kRootDataFolder = "workspace folder refused: it overlaps the node's data folder";
constexpr const char* kRootProtected =
    "workspace folder refused: it overlaps a folder the node serves files or runs programs from";
constexpr const char* kRootOwnTree =
    "workspace folder refused: it overlaps the node's own files (its installation or the folder it runs from)";
constexpr std::string_view kRefusedPrefix = "workspace folder refused: ";

// ---- settings ----

WorkspaceSettings default_settings() {
    WorkspaceSettings s;
    // The number counts only when the whole value parses and is above zero: "1048576" sets 1 MiB,
    // while "10MB" stops at the M and, like "0", keeps the built-in 16 MiB.
    if (auto v = env::get("ZEVO_WORKSPACE_MAX_READ_BYTES"); v && !v->empty()) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(v->c_str(), &end, 10);
        if (end && *end == '\0' && n > 0) s.max_read_bytes = static_cast<std::size_t>(n);
    }
    return s;
}

std::mutex& settings_mutex() {
    static std::mutex m;
    return m;
}

// Empty until first use, so the environment is read on the first request for settings and not
// during program start. Callers hold settings_mutex.
std::optional<WorkspaceSettings>& current_settings() {
    static std::optional<WorkspaceSettings> s;
    return s;
}

// ---- protected folders ----

std::mutex& protected_mutex() {
    static std::mutex m;
    return m;
}

// Callers hold protected_mutex while they touch the list; protected_folders copies it out for that
// reason.
std::vector<fs::path>& extra_protected() {
    static std::vector<fs::path> folders;
    return folders;
}

// The node's own tree: the installation the program belongs to and the
// working folder when it holds the node's files.
std::vector<fs::path> own_tree() {
    std::vector<fs::path> out;
    if (auto dir = base::installation_dir()) out.push_back(*dir);
    if (auto dir = base::working_node_tree()) out.push_back(*dir);
    return out;
}

// The folder as compared: links resolved; one whose links cannot be resolved
// is compared as written.
fs::path comparable(const fs::path& folder) {
    // The error_code overload keeps a failed lookup of the working folder from throwing in the
    // middle of a check.
    std::error_code ec;
    return base::resolve_any(folder).value_or(base::clean_path(fs::absolute(folder, ec).lexically_normal()));
}

// Overlap counts in both directions. With /home/u/app protected, the root /home/u/app/files is
// refused because it lies inside, and /home/u is refused because it contains the folder. An empty
// path stands for "no such folder" and overlaps nothing.
bool overlaps(const fs::path& resolved, const fs::path& folder) {
    if (folder.empty()) return false;
    const fs::path p = comparable(folder);
    return base::is_within(resolved, p) || base::is_within(p, resolved);
}

// The workspace folder rule: an absolute path that, with its links resolved,
// lies below the home folder (not the home folder itself), has no component
// below the home folder that starts with "." (~/.ssh, ~/.config and the data
// folder stay out of reach) and does not overlap the data folder. The resolved
// folder, or the refusal text.
Result<fs::path> allowed_root(const fs::path& folder) {
    using R = Result<fs::path>;
    if (!folder.is_absolute()) return R::fail(kRootNotAbsolute);
    const auto r = base::resolve_path(folder);
    const auto home = base::resolve_any(base::home_dir());
    if (!r || !home) return R::fail(kRootUnresolvable);
    // A home of "/" would have every absolute path below it, which would make the containment test
    // meaningless, so such a home refuses all candidates.
    if (*home == home->root_path() || *r == *home || !base::is_within(*r, *home)) return R::fail(kRootOutsideHome);
    // Only the part below the home folder is examined, and on the resolved path: with home
    // /home/u, /home/u/a/.b/c gives a/.b/c and is refused at .b. A link with an ordinary name that
    // leads to a hidden folder is caught in the same way, while a dot in the path of the home
    // folder itself does not matter.
    const fs::path below = r->lexically_relative(*home);
    for (const auto& part : below)
        if (part.native().starts_with('.')) return R::fail(kRootHidden);
    const auto data = base::resolve_any(base::zevo_dir());
    if (data && (base::is_within(*r, *data) || base::is_within(*data, *r))) return R::fail(kRootDataFolder);
    // protected_folders also contains these folders. Testing them first gives the user the more
    // exact reason, kRootOwnTree, instead of kRootProtected.
    for (const auto& folder : own_tree())
        if (overlaps(*r, folder)) return R::fail(kRootOwnTree);
    for (const auto& folder : protected_folders())
        if (overlaps(*r, folder)) return R::fail(kRootProtected);
    return *r;
}

// "~" and "~/..." name the home folder and what lies below it.
std::string expand_home(const std::string& text) {
    // Other text comes back unchanged, so "~name/x" is not expanded and allowed_root then refuses
    // it as not absolute.
    if (text == "~") return base::home_dir();
    if (text.starts_with("~/")) return (fs::path(base::home_dir()) / text.substr(2)).string();
    return text;
}

// Says once per folder and reason that a workspace folder is refused.
void note_refused(std::string_view what, const std::string& folder, const std::string& why) {
    static std::mutex mutex;
    static std::string last;
    // The reason is part of the key, so the same folder is logged again when it is refused for a
    // different cause. Without this check a line would be written on every file operation, since
    // each one looks up the root.
    const std::string key = folder + '\n' + why;
    std::lock_guard lock(mutex);
    if (key == last) return;
    last = key;
    log::warn(fmt::format("[WORKSPACE] {}: {} ({})", what, why, folder));
}

// The refusal of the default folder, as the file operations answer it.
std::string no_workspace_text(const fs::path& fallback, std::string_view why) {
    // The reason is placed in parentheses within a longer sentence, so the prefix that the refusal
    // texts share is cut off to avoid saying it twice.
    if (why.starts_with(kRefusedPrefix)) why.remove_prefix(kRefusedPrefix.size());
    return fmt::format("{}: the default folder {} cannot be used ({}); choose a workspace folder in the setup "
                       "or with POST /api/onboarding/workspace",
                       kNoWorkspace, base::utf8_lossy(fallback.string()), why);
}

std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    // Text of nothing but whitespace has to return here, since substr with npos as its start would
    // throw. Otherwise both ends are cut and inner spaces stay: "  a b " has b = 2 and its last
    // kept character at 4, so 3 characters are taken.
    if (b == std::string_view::npos) return "";
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The workspace folder opened for one operation, with the current settings.
Result<base::RootedFolder> open_folder(const fs::path& root) {
    const WorkspaceSettings s = workspace_settings();
    return base::RootedFolder::open(root, {.max_read_bytes = s.max_read_bytes, .use_openat2 = s.use_openat2});
}

Result<base::RootedFolder> open_workspace() {
    auto root = workspace_root();
    if (!root) return Result<base::RootedFolder>::fail(root.error());
    return open_folder(*root);
}

// Runs op only when the workspace could be opened; otherwise the error passes through unchanged,
// so callers see the kNoWorkspace text. The lambdas may capture their arguments by reference
// because op finishes before this returns. T is void for the operations that answer a Status.
template <class T, class Op>
Result<T> in_workspace(Op op) {
    auto ws = open_workspace();
    if (!ws) return Result<T>::fail(ws.error());
    return op(*ws);
}

}  // namespace

// Returns a copy made under the lock, so an operation keeps consistent values even if the settings
// are replaced while it runs.
WorkspaceSettings workspace_settings() {
    std::lock_guard lock(settings_mutex());
    if (!current_settings()) current_settings() = default_settings();
    return *current_settings();
}

void set_workspace_settings(WorkspaceSettings settings) {
    std::lock_guard lock(settings_mutex());
    current_settings() = std::move(settings);
}

// Reads the environment again, so a variable changed since the first use is picked up here.
void reset_workspace_settings() {
    std::lock_guard lock(settings_mutex());
    current_settings() = default_settings();
}

// Replaces the earlier list and does not add to it, so a caller has to pass the complete set each
// time.
void set_protected_folders(std::vector<fs::path> folders) {
    std::lock_guard lock(protected_mutex());
    extra_protected() = std::move(folders);
}

std::vector<fs::path> protected_folders() {
    std::vector<fs::path> out;
    {
        // The lock covers only the copy; the folder lookups below touch the file system and run
        // without it.
        std::lock_guard lock(protected_mutex());
        out = extra_protected();
    }
    out.push_back(models::engine_dir());
    if (const fs::path exe = base::program_dir(); !exe.empty()) out.push_back(exe);
    for (auto& dir : own_tree()) out.push_back(std::move(dir));
    // The model catalog the node reads from the working folder when it has one.
    std::error_code ec;
    if (const fs::path cwd = fs::current_path(ec); !ec && fs::is_directory(cwd / "manifests", ec))
        out.push_back(cwd / "manifests");
    return out;
}

// Tries the stored folder first and falls back to the default one for each way it can fail:
// refused by the rule, impossible to create, or no longer allowed once created. The stored text
// must already be absolute, since "~" is not expanded here; set_workspace_root writes it in that
// form.
Result<fs::path> workspace_root() {
    using R = Result<fs::path>;
    std::error_code ec;
    const std::string stored = base::read_trimmed(base::zevo_dir() / "workspace.txt");
    if (!stored.empty()) {
        if (auto allowed = allowed_root(stored); !allowed) {
            note_refused("workspace.txt ignored, the default folder is tried", stored, allowed.error());
        } else {
            fs::create_directories(stored, ec);
            // The result of create_directories is not examined; this test decides instead, and
            // also covers a folder that existed before. The rule is applied once more because the
            // path may resolve differently now that it exists.
            if (fs::is_directory(stored, ec) && allowed_root(stored)) return fs::path(stored);
        }
    }
    // The default folder passes the same rule, checked before it is made and
    // again on what was made.
    const fs::path fallback = fs::path(base::home_dir()) / "Documents" / "ZEVO";
    auto allowed = allowed_root(fallback);
    if (allowed) {
        fs::create_directories(fallback, ec);
        allowed = allowed_root(fallback);
    }
    if (!allowed) {
        note_refused("no workspace folder until one is chosen", fallback.string(), allowed.error());
        return R::fail(no_workspace_text(fallback, allowed.error()));
    }
    return fallback;
}

Result<std::string> set_workspace_root(std::string_view folder) {
    using R = Result<std::string>;
    const std::string trimmed = trim(folder);
    if (trimmed.empty()) return R::fail("empty path");
    // System calls stop reading a path at the first NUL, so the text that was checked and the
    // folder that was created could differ.
    if (trimmed.find('\0') != std::string::npos) return R::fail(kRootUnresolvable);
    const std::string text = expand_home(trimmed);
    // Checked before anything is created, and again on what was created.
    if (auto allowed = allowed_root(text); !allowed) return R::fail(allowed.error());
    std::error_code ec;
    fs::create_directories(text, ec);
    if (ec) return R::fail(base::os_error_code_text(ec.value()));
    // Reached without a creation error, a path that is still not a folder is answered with the
    // system's own text for that case.
    if (!fs::is_directory(text, ec)) return R::fail(base::os_error_code_text(ENOTDIR));
    auto resolved = allowed_root(text);
    if (!resolved) return R::fail(resolved.error());
    // The resolved path is stored instead of the typed one, so changing a link the user went
    // through does not move the workspace later.
    const std::string stored = resolved->string();
    (void)base::ensure_private_dir(base::zevo_dir());
    // workspace_root reads this file on its next call, which is all it takes to switch folders; no
    // copy is held in memory.
    if (auto st = base::write_file_atomic(base::zevo_dir() / "workspace.txt", stored); !st) return R::fail(st.error());
    return stored;
}

// Both the root and the relative path must pass before they are joined: the root has to exist so
// that its real path is known, and split_relative has to accept the parts. An unusable workspace
// gives the same empty answer as a refused path.
std::optional<fs::path> get_safe_path(std::string_view relative) {
    const auto ws = workspace_root();
    if (!ws) return std::nullopt;
    const auto root = base::real_path(*ws);
    const auto parts = base::split_relative(relative, false);
    if (!root || !parts) return std::nullopt;
    return base::safe_under(*root, *parts);
}

std::optional<fs::path> get_safe_path_under(const fs::path& base, std::string_view relative) {
    const auto canon = base::real_path(base);
    // The flag is true here and false in get_safe_path: an empty relative path is accepted and
    // stands for the base itself.
    const auto parts = base::split_relative(relative, true);
    if (!canon || !parts) return std::nullopt;
    return base::safe_under(*canon, *parts);
}

std::optional<fs::path> desktop_root() {
    const std::string home = base::home_dir();
    // With an empty home the joined path would be the relative "Desktop", looked up in whatever
    // folder the program runs from.
    if (home.empty()) return std::nullopt;
    return base::real_path(fs::path(home) / "Desktop");
}

std::vector<std::string> list_desktop_dir(std::string_view relative) {
    std::vector<std::string> out;
    const auto root = desktop_root();
    if (!root) return out;
    const auto dir = get_safe_path_under(*root, relative.empty() ? std::string_view(".") : relative);
    if (!dir) return out;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec), end;
    // An error while opening or advancing ends the loop, and the entries gathered so far are still
    // returned.
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".")) continue;
        // A separate error code, because a failed look at one entry, such as a dangling link, must
        // not end the loop through ec. That entry is listed as "f:". A link to a folder counts as
        // a folder, since is_directory follows links.
        std::error_code sec;
        const bool is_dir = fs::is_directory(it->path(), sec);
        out.push_back((is_dir ? "d:" : "f:") + base::utf8_lossy(name));
    }
    // Sorting whole entries puts folders before files, because "d:" sorts below "f:", and then
    // orders each group by the bytes of the name.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> list_workspace_files() {
    const auto root = workspace_root();
    if (!root) return {};
    auto ws = open_folder(*root);
    if (!ws) return {};
    const WorkspaceSettings settings = workspace_settings();
    // Skipped once .git exists, so later listings start no process.
    if (!ws->has_entry(".git")) {
        base::ProcessSpec spec;
        spec.argv = {"git", "init"};
        spec.cwd = *root;
        // Any of these, inherited from the node's own environment, could point git at another
        // repository instead of the workspace.
        spec.env_unset = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"};
        // The listing waits for git, so the time and output limits keep a stuck or noisy run from
        // holding up the caller.
        spec.timeout = settings.git_timeout;
        spec.max_output_bytes = 64 * 1024;
        (void)base::run_process(spec);  // a missing or failing git leaves a plain folder
    }
    return ws->list_files(settings.max_walk_entries);
}

Result<std::string> read_workspace_file(std::string_view relative) {
    return in_workspace<std::string>([&](const base::RootedFolder& ws) { return ws.read_text(relative); });
}

Result<std::string> read_checked_text_file(const fs::path& path_checked) {
    // O_NOFOLLOW refuses a link in the last component, O_NONBLOCK keeps the open of a named pipe
    // from waiting for a writer, and O_CLOEXEC keeps the descriptor out of child programs such as
    // git.
    const base::Fd fd(::open(path_checked.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return Result<std::string>::fail(base::os_error_code_text(errno));
    return base::read_text_fd(fd.get(), workspace_settings().max_read_bytes);
}

Status write_workspace_file(std::string_view relative, std::string_view content) {
    return in_workspace<void>([&](const base::RootedFolder& ws) { return ws.write_file(relative, content); });
}

Status create_workspace_item(std::string_view relative, bool is_dir) {
    return in_workspace<void>([&](const base::RootedFolder& ws) { return ws.create(relative, is_dir); });
}

Status delete_workspace_item(std::string_view relative) {
    return in_workspace<void>([&](const base::RootedFolder& ws) { return ws.remove(relative); });
}

// Both names are walked from the same open folder, so source and target stay in one workspace even
// if the stored root changes meanwhile.
Status rename_workspace_item(std::string_view old_relative, std::string_view new_relative) {
    return in_workspace<void>([&](const base::RootedFolder& ws) { return ws.rename(old_relative, new_relative); });
}

}  // namespace zevo::builder
