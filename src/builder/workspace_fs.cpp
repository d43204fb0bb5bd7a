#include "builder/workspace_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "models/zevo_engine.hpp"

namespace zevo::builder {
namespace {

constexpr int kMaxLinkHops = 40;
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

// ---- settings ----

WorkspaceSettings default_settings() {
    WorkspaceSettings s;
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

std::optional<WorkspaceSettings>& current_settings() {
    static std::optional<WorkspaceSettings> s;
    return s;
}

// ---- protected folders ----

std::mutex& protected_mutex() {
    static std::mutex m;
    return m;
}

std::vector<fs::path>& extra_protected() {
    static std::vector<fs::path> folders;
    return folders;
}

// ---- paths ----

Status sys_fail(int err) { return Status::fail(base::os_error_code_text(err)); }

template <class T>
Result<T> sys_fail_as(int err) {
    return Result<T>::fail(base::os_error_code_text(err));
}

// Drops empty and "." components and trailing separators; ".." stays.
fs::path clean(const fs::path& p) {
    fs::path out;
    for (const auto& part : p) {
        const auto& s = part.native();
        if (s.empty() || s == ".") continue;
        out /= part;
    }
    return out;
}

fs::path join(const fs::path& base, const fs::path& rest) { return rest.empty() ? base : base / rest; }

bool has_dotdot(const fs::path& p) {
    return std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c.native() == ".."; });
}

std::optional<fs::path> real_path(const fs::path& p) {
    char* r = ::realpath(p.c_str(), nullptr);
    if (!r) return std::nullopt;
    fs::path out(r);
    std::free(r);
    return out;
}

// Resolves every link of an absolute path. The deepest part that exists (by
// lstat, so a dangling link counts) is resolved, a dangling link by following
// its text; names below it are kept as written. Loops, too many hops and a
// ".." below the existing part are refused.
std::optional<fs::path> resolve_path(fs::path p, int hops = 0) {
    if (hops > kMaxLinkHops) return std::nullopt;
    p = clean(p);
    fs::path existing = p;
    fs::path rest;
    struct stat st {};
    while (::lstat(existing.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        if (!existing.has_relative_path()) return std::nullopt;
        rest = join(existing.filename(), rest);
        existing = existing.parent_path();
    }
    if (S_ISLNK(st.st_mode)) {
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(existing.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
        target.resize(static_cast<std::size_t>(n));
        const fs::path t(target);
        return resolve_path(join(t.is_absolute() ? t : existing.parent_path() / t, rest), hops + 1);
    }
    if (has_dotdot(rest)) return std::nullopt;
    auto canon = real_path(existing);
    if (!canon) return std::nullopt;
    return join(*canon, rest);
}

std::optional<fs::path> resolve_any(const fs::path& p) {
    std::error_code ec;
    const fs::path abs = fs::absolute(p, ec);
    if (ec) return std::nullopt;
    return resolve_path(abs);
}

// Component-wise: is `child` the folder `parent` or below it?
bool is_within(const fs::path& child, const fs::path& parent) {
    auto c = child.begin();
    for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
        if (p->native().empty()) continue;  // trailing separator
        if (c == child.end() || *c != *p) return false;
    }
    return true;
}

bool in_data_folder(const fs::path& resolved) {
    const auto data = resolve_any(base::zevo_dir());
    return data && is_within(resolved, *data);
}

// The workspace folder rule: an absolute path that, with its links resolved,
// lies below the home folder (not the home folder itself), has no component
// below the home folder that starts with "." (~/.ssh, ~/.config and the data
// folder stay out of reach) and does not overlap the data folder. The resolved
// folder, or the refusal text.
Result<fs::path> allowed_root(const fs::path& folder) {
    using R = Result<fs::path>;
    if (!folder.is_absolute()) return R::fail(kRootNotAbsolute);
    const auto r = resolve_path(folder);
    const auto home = resolve_any(base::home_or_dot());
    if (!r || !home) return R::fail(kRootUnresolvable);
    if (*home == home->root_path() || *r == *home || !is_within(*r, *home)) return R::fail(kRootOutsideHome);
    const fs::path below = r->lexically_relative(*home);
    for (const auto& part : below)
        if (part.native().starts_with('.')) return R::fail(kRootHidden);
    if (const auto data = resolve_any(base::zevo_dir()); data && (is_within(*r, *data) || is_within(*data, *r)))
        return R::fail(kRootDataFolder);
    for (const auto& folder : protected_folders()) {
        const auto p = resolve_any(folder);
        if (!p) return R::fail(kRootUnresolvable);
        if (is_within(*r, *p) || is_within(*p, *r)) return R::fail(kRootProtected);
    }
    return *r;
}

// "~" and "~/..." name the home folder and what lies below it.
std::string expand_home(const std::string& text) {
    if (text == "~") return base::home_or_dot();
    if (text.starts_with("~/")) return (fs::path(base::home_or_dot()) / text.substr(2)).string();
    return text;
}

// Says once per stored text that workspace.txt names a folder the rule refuses.
void note_stored_root_refused(const std::string& stored, const std::string& why) {
    static std::mutex mutex;
    static std::string last;
    std::lock_guard lock(mutex);
    if (stored == last) return;
    last = stored;
    log::warn(fmt::format("[WORKSPACE] workspace.txt ignored, the default folder is used: {} ({})", why, stored));
}

std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return "";
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The components of a relative path from the UI: leading "/" and "\" skipped,
// "/" separates, "." and empty parts dropped; ".." or a NUL refuses.
std::optional<std::vector<std::string>> split_relative(std::string_view rel, bool allow_empty) {
    const auto start = rel.find_first_not_of("/\\");
    if (start == std::string_view::npos) {
        if (!allow_empty) return std::nullopt;
        return std::vector<std::string>{};
    }
    rel.remove_prefix(start);
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= rel.size()) {
        auto slash = rel.find('/', pos);
        if (slash == std::string_view::npos) slash = rel.size();
        const std::string_view part = rel.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
        parts.emplace_back(part);
    }
    return parts;
}

fs::path join_parts(fs::path base, const std::vector<std::string>& parts, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) base /= parts[i];
    return base;
}

std::optional<fs::path> safe_under(const fs::path& canon_base, const std::vector<std::string>& parts) {
    const auto resolved = resolve_path(join_parts(canon_base, parts, parts.size()));
    if (!resolved || !is_within(*resolved, canon_base) || in_data_folder(*resolved)) return std::nullopt;
    return resolved;
}

// An entry itself rather than what it links to, for delete and rename: its
// resolved folder (inside the workspace) joined with its own name. The whole
// path must pass the check as well; the workspace folder itself is refused.
std::optional<fs::path> checked_entry(std::string_view rel) {
    const auto root = real_path(workspace_root());
    const auto parts = split_relative(rel, false);
    if (!root || !parts || parts->empty() || !safe_under(*root, *parts)) return std::nullopt;
    const auto folder = resolve_path(join_parts(*root, *parts, parts->size() - 1));
    if (!folder || !is_within(*folder, *root) || in_data_folder(*folder)) return std::nullopt;
    return *folder / parts->back();
}

void create_parents(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
}

// Replaces the file through a temporary file beside it: the content is flushed
// before the rename, and the mode of the file it replaces is kept.
Status replace_file(const fs::path& path, std::string_view data) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const fs::path tmp = path.parent_path() / fmt::format(".{}.{:016x}.tmp", path.filename().string(), rng());
    struct stat old {};
    const bool had_file = ::lstat(path.c_str(), &old) == 0;
    if (had_file && S_ISDIR(old.st_mode)) return sys_fail(EISDIR);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return sys_fail(errno);
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return sys_fail(err);
    };
    if (had_file && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0) return abandon(errno);
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return sys_fail(err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return sys_fail(err);
    }
    return Status::success();
}

}  // namespace

WorkspaceSettings workspace_settings() {
    std::lock_guard lock(settings_mutex());
    if (!current_settings()) current_settings() = default_settings();
    return *current_settings();
}

void set_workspace_settings(WorkspaceSettings settings) {
    std::lock_guard lock(settings_mutex());
    current_settings() = std::move(settings);
}

void reset_workspace_settings() {
    std::lock_guard lock(settings_mutex());
    current_settings() = default_settings();
}

void set_protected_folders(std::vector<fs::path> folders) {
    std::lock_guard lock(protected_mutex());
    extra_protected() = std::move(folders);
}

std::vector<fs::path> protected_folders() {
    std::vector<fs::path> out;
    {
        std::lock_guard lock(protected_mutex());
        out = extra_protected();
    }
    out.push_back(models::engine_dir());
    std::error_code ec;
    if (const fs::path exe = fs::read_symlink("/proc/self/exe", ec); !ec && exe.has_parent_path())
        out.push_back(exe.parent_path());
    return out;
}

fs::path workspace_root() {
    std::error_code ec;
    const std::string stored = base::read_trimmed(base::zevo_dir() / "workspace.txt");
    if (!stored.empty()) {
        if (auto allowed = allowed_root(stored); !allowed) {
            note_stored_root_refused(stored, allowed.error());
        } else {
            fs::create_directories(stored, ec);
            if (fs::is_directory(stored, ec) && allowed_root(stored)) return stored;
        }
    }
    const fs::path fallback = fs::path(base::home_or_dot()) / "Documents" / "ZEVO";
    fs::create_directories(fallback, ec);
    return fallback;
}

Result<std::string> set_workspace_root(std::string_view folder) {
    using R = Result<std::string>;
    const std::string trimmed = trim(folder);
    if (trimmed.empty()) return R::fail("empty path");
    if (trimmed.find('\0') != std::string::npos) return R::fail(kRootUnresolvable);
    const std::string text = expand_home(trimmed);
    // Checked before anything is created, and again on what was created.
    if (auto allowed = allowed_root(text); !allowed) return R::fail(allowed.error());
    std::error_code ec;
    fs::create_directories(text, ec);
    if (ec) return R::fail(base::os_error_code_text(ec.value()));
    if (!fs::is_directory(text, ec)) return R::fail(base::os_error_code_text(ENOTDIR));
    auto resolved = allowed_root(text);
    if (!resolved) return R::fail(resolved.error());
    const std::string stored = resolved->string();
    (void)base::ensure_private_dir(base::zevo_dir());
    if (auto st = replace_file(base::zevo_dir() / "workspace.txt", stored); !st) return R::fail(st.error());
    return stored;
}

std::optional<fs::path> get_safe_path(std::string_view relative) {
    const auto root = real_path(workspace_root());
    const auto parts = split_relative(relative, false);
    if (!root || !parts) return std::nullopt;
    return safe_under(*root, *parts);
}

std::optional<fs::path> get_safe_path_under(const fs::path& base, std::string_view relative) {
    const auto canon = real_path(base);
    const auto parts = split_relative(relative, true);
    if (!canon || !parts) return std::nullopt;
    return safe_under(*canon, *parts);
}

std::optional<fs::path> desktop_root() {
    const auto home = env::get("HOME");
    if (!home) return std::nullopt;
    return real_path(fs::path(*home) / "Desktop");
}

std::vector<std::string> list_desktop_dir(std::string_view relative) {
    std::vector<std::string> out;
    const auto root = desktop_root();
    if (!root) return out;
    const auto dir = get_safe_path_under(*root, relative.empty() ? std::string_view(".") : relative);
    if (!dir) return out;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".")) continue;
        std::error_code sec;
        const bool is_dir = fs::is_directory(it->path(), sec);
        out.push_back((is_dir ? "d:" : "f:") + base::utf8_lossy(name));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> list_workspace_files() {
    std::vector<std::string> out;
    const auto root = real_path(workspace_root());
    if (!root) return out;
    const WorkspaceSettings settings = workspace_settings();

    struct stat st {};
    if (::lstat((*root / ".git").c_str(), &st) != 0) {
        base::ProcessSpec spec;
        spec.argv = {"git", "init"};
        spec.cwd = *root;
        spec.env_unset = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"};
        spec.timeout = settings.git_timeout;
        spec.max_output_bytes = 64 * 1024;
        (void)base::run_process(spec);  // a missing or failing git leaves a plain folder
    }

    // Folders are entered once each (by device and inode, when taken from the
    // stack), and a linked folder only when its target lies inside the
    // workspace. A folder's links are stacked below its real folders, so a
    // folder reached both ways is listed under its own name.
    std::set<std::pair<dev_t, ino_t>> visited;
    std::vector<std::pair<fs::path, std::string>> stack{{*root, ""}};
    std::size_t seen = 0;
    while (!stack.empty()) {
        auto [dir, prefix] = std::move(stack.back());
        stack.pop_back();
        if (::stat(dir.c_str(), &st) != 0 || !visited.insert({st.st_dev, st.st_ino}).second) continue;
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;
        std::vector<std::pair<fs::path, std::string>> real_dirs;
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.starts_with(".") || name == "dist" || name == "target" || name == "node_modules") continue;
            if (++seen > settings.max_walk_entries) {
                stack.clear();
                real_dirs.clear();
                break;
            }
            const fs::path full = dir / name;
            const std::string rel = prefix.empty() ? name : prefix + "/" + name;
            struct stat lst {};
            if (::lstat(full.c_str(), &lst) != 0) continue;
            const bool is_link = S_ISLNK(lst.st_mode);
            if (is_link) {
                const auto target = real_path(full);
                if (!target || !is_within(*target, *root) || in_data_folder(*target)) continue;
                if (::stat(full.c_str(), &lst) != 0) continue;
            }
            if (S_ISDIR(lst.st_mode)) {
                (is_link ? stack : real_dirs).emplace_back(full, rel);
            } else if (S_ISREG(lst.st_mode)) {
                out.push_back(base::utf8_lossy(rel));
            }
        }
        ::closedir(d);
        for (auto& entry : real_dirs) stack.push_back(std::move(entry));
    }
    return out;
}

Result<std::string> read_workspace_file(std::string_view relative) {
    const auto path = get_safe_path(relative);
    if (!path) return Result<std::string>::fail(kPathRefused);
    return read_checked_text_file(*path);
}

Result<std::string> read_checked_text_file(const fs::path& path_checked) {
    using R = Result<std::string>;
    const fs::path* path = &path_checked;
    const std::size_t limit = workspace_settings().max_read_bytes;
    const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return sys_fail_as<std::string>(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return sys_fail_as<std::string>(errno);
    if (S_ISDIR(st.st_mode)) return sys_fail_as<std::string>(EISDIR);
    if (!S_ISREG(st.st_mode)) return R::fail("not a regular file");
    auto too_big = [&](std::uint64_t n) { return R::fail(fmt::format("Dosya çok büyük ({} bayt, en fazla {})", n, limit)); };
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_big(static_cast<std::uint64_t>(st.st_size));
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            if (data.size() > limit) return too_big(data.size());
            data.resize(std::min(limit + 1, data.size() + 4096));  // the file grew since fstat
        }
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys_fail_as<std::string>(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    if (!base::is_valid_utf8(data)) return R::fail("stream did not contain valid UTF-8");
    return data;
}

Status write_workspace_file(std::string_view relative, std::string_view content) {
    const auto path = get_safe_path(relative);
    if (!path) return Status::fail(kPathRefused);
    create_parents(*path);
    return replace_file(*path, content);
}

Status create_workspace_item(std::string_view relative, bool is_dir) {
    const auto path = get_safe_path(relative);
    if (!path) return Status::fail(kPathRefused);
    if (is_dir) {
        std::error_code ec;
        fs::create_directories(*path, ec);
        if (ec && !fs::is_directory(*path)) return sys_fail(ec.value());
        return Status::success();
    }
    create_parents(*path);
    // An existing file is left as it is: creating never empties content.
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return sys_fail(errno);
    ::close(fd);
    return Status::success();
}

Status delete_workspace_item(std::string_view relative) {
    const auto entry = checked_entry(relative);
    if (!entry) return Status::fail(kPathRefused);
    struct stat st {};
    if (::lstat(entry->c_str(), &st) != 0) return sys_fail(errno);
    if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        fs::remove_all(*entry, ec);  // links inside are removed, never followed
        if (ec) return sys_fail(ec.value());
        return Status::success();
    }
    if (::unlink(entry->c_str()) != 0) return sys_fail(errno);
    return Status::success();
}

Status rename_workspace_item(std::string_view old_relative, std::string_view new_relative) {
    const auto from = checked_entry(old_relative);
    if (!from) return Status::fail(kPathRefused);
    const auto to = checked_entry(new_relative);
    if (!to) return Status::fail(kPathRefused);
    create_parents(*to);
    if (::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE) != 0) return sys_fail(errno);
    return Status::success();
}

}  // namespace zevo::builder
