#include "builder/workspace_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
        if (folder.empty()) continue;
        // A folder whose links cannot be resolved is compared as written.
        std::error_code ec;
        const fs::path p = resolve_any(folder).value_or(clean(fs::absolute(folder, ec).lexically_normal()));
        if (is_within(*r, p) || is_within(p, *r)) return R::fail(kRootProtected);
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

// ---- walking from a folder's descriptor ----

// Failures inside the walk: a system error number, or kRefused for a link or a
// name that would leave the folder.
constexpr int kRefused = -1;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

std::string failure_text(int err) { return err == kRefused ? std::string(kPathRefused) : base::os_error_code_text(err); }
Status fail_status(int err) { return Status::fail(failure_text(err)); }

bool names_git_folder(const std::vector<std::string>& parts) {
    return std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return ::strcasecmp(p.c_str(), ".git") == 0; });
}

// Set once a kernel answered that it has no openat2.
std::atomic<bool> openat2_missing{false};

// Why opening `name` in `dir` failed: a link there is a refusal.
int component_error(int dir, const std::string& name, int err) {
    if (err == ELOOP) return kRefused;
    struct stat st {};
    if (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return kRefused;
    return err;
}

// Opens the entry named by the first `count` parts below `dir` (the folder
// itself for none) with `flags`, never through a link.
Fd open_below(int dir, const std::vector<std::string>& parts, std::size_t count, int flags, int& err, mode_t mode = 0) {
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (count == 0) {
        Fd fd(::openat(dir, ".", flags & ~(O_CREAT | O_EXCL)));
        err = fd ? 0 : errno;
        return fd;
    }
    if (workspace_settings().use_openat2 && !openat2_missing.load()) {
        std::string path;
        for (std::size_t i = 0; i < count; ++i) path += (i ? "/" : "") + parts[i];
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags);
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long r;
        do {
            r = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
        } while (r < 0 && errno == EINTR);
        if (r >= 0) {
            err = 0;
            return Fd(static_cast<int>(r));
        }
        const int e = errno;
        if (e == ENOSYS) openat2_missing = true;
        // For ENOTDIR the walk below tells whether a link stood in the way; EPERM
        // may come from a system-call filter that does not know openat2.
        if (e != ENOSYS && e != ENOTDIR && e != EPERM) {
            err = (e == ELOOP || e == EXDEV) ? kRefused : e;
            return Fd();
        }
    }
    Fd held;
    int cur = dir;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        Fd next(::openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            err = component_error(cur, parts[i], errno);
            return Fd();
        }
        held = std::move(next);
        cur = held.get();
    }
    Fd fd(::openat(cur, parts[count - 1].c_str(), flags, mode));
    err = fd ? 0 : component_error(cur, parts[count - 1], errno);
    return fd;
}

// The folder named by the first `count` parts below `dir`; with `create`,
// missing folders are made one at a time with mkdirat on their parent.
Fd folder_below(int dir, const std::vector<std::string>& parts, std::size_t count, bool create, int& err) {
    Fd fd = open_below(dir, parts, count, O_PATH | O_DIRECTORY, err);
    if (fd || !create || err != ENOENT) return fd;
    Fd held;
    int cur = dir;
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = parts[i].c_str();
        Fd next(::openat(cur, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT) {
            if (::mkdirat(cur, name, 0777) != 0 && errno != EEXIST) {
                err = errno;
                return Fd();
            }
            next = Fd(::openat(cur, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next) {
            err = component_error(cur, parts[i], errno);
            return Fd();
        }
        held = std::move(next);
        cur = held.get();
    }
    err = 0;
    return held;
}

// Reads an open file as UTF-8 text: a regular file only, at most the read cap.
Result<std::string> read_text_fd(int fd) {
    using R = Result<std::string>;
    const std::size_t limit = workspace_settings().max_read_bytes;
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

// Writes all of `data` to a fresh file `tmp` in `dir` with `mode`, flushed.
int write_new_file(int dir, const std::string& tmp, std::string_view data, std::optional<mode_t> keep_mode) {
    Fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return errno;
    // A replaced file keeps its read and write bits; execute, set-id and sticky bits are dropped.
    if (keep_mode && ::fchmod(fd.get(), *keep_mode & 0666) != 0) return errno;
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return errno;
    if (::close(fd.release()) != 0) return errno;
    return 0;
}

// Removes the entry `name` of `dir`; a folder with everything below it, its
// entries opened from its own descriptor and links removed, never followed.
int remove_entry(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // Swapped for something else since: remove that entry itself.
        if (errno == ENOTDIR || errno == ELOOP) return ::unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
        return errno;
    }
    DIR* d = ::fdopendir(fd.get());
    if (!d) return errno;
    const int folder = fd.release();  // owned by d from here
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    int err = 0;
    for (const auto& n : names)
        if (const int e = remove_entry(folder, n); e != 0 && e != ENOENT && err == 0) err = e;
    ::closedir(d);
    if (err != 0) return err;
    return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

std::string temp_name(const std::string& leaf) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format(".{}.{:016x}.tmp", leaf, rng());
}

}  // namespace

// ---- RootedFolder ----

Result<RootedFolder> RootedFolder::open(const fs::path& folder) {
    const auto canon = real_path(folder);
    if (!canon) return Result<RootedFolder>::fail(base::os_error_code_text(errno));
    const int fd = ::open(canon->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Result<RootedFolder>::fail(base::os_error_code_text(errno));
    return RootedFolder(fd, *canon);
}

bool RootedFolder::outward_link(int dir, const std::vector<std::string>& parts) const {
    struct stat st {};
    if (::fstatat(dir, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
    // Only decides whether to refuse: what is then removed or moved is the
    // link itself, reached from its parent's descriptor.
    return !safe_under(path_, parts);
}

RootedFolder::RootedFolder(RootedFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

RootedFolder& RootedFolder::operator=(RootedFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

RootedFolder::~RootedFolder() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::string> RootedFolder::read_text(std::string_view relative) const {
    const auto parts = split_relative(relative, false);
    if (!parts) return Result<std::string>::fail(kPathRefused);
    int err = 0;
    const Fd fd = open_below(fd_, *parts, parts->size(), O_RDONLY | O_NONBLOCK, err);
    if (!fd) return Result<std::string>::fail(failure_text(err));
    return read_text_fd(fd.get());
}

Status RootedFolder::write_file(std::string_view relative, std::string_view content, bool make_folders) const {
    const auto parts = split_relative(relative, false);
    if (!parts) return Status::fail(kPathRefused);
    if (parts->empty()) return sys_fail(EISDIR);
    if (names_git_folder(*parts)) return Status::fail(kGitPathRefused);
    int err = 0;
    const Fd dir = folder_below(fd_, *parts, parts->size() - 1, make_folders, err);
    if (!dir) return fail_status(err);
    const std::string& leaf = parts->back();
    struct stat old {};
    std::optional<mode_t> keep_mode;
    if (::fstatat(dir.get(), leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(old.st_mode)) return sys_fail(EISDIR);
        if (S_ISLNK(old.st_mode)) return Status::fail(kPathRefused);
        if (S_ISREG(old.st_mode)) keep_mode = old.st_mode;
    } else if (errno != ENOENT) {
        return sys_fail(errno);
    }
    const std::string tmp = temp_name(leaf);
    err = write_new_file(dir.get(), tmp, content, keep_mode);
    if (err == 0 && ::renameat(dir.get(), tmp.c_str(), dir.get(), leaf.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return sys_fail(err);
    }
    return Status::success();
}

Status RootedFolder::create(std::string_view relative, bool is_dir) const {
    const auto parts = split_relative(relative, false);
    if (!parts) return Status::fail(kPathRefused);
    if (names_git_folder(*parts)) return Status::fail(kGitPathRefused);
    int err = 0;
    if (is_dir) return folder_below(fd_, *parts, parts->size(), true, err) ? Status::success() : fail_status(err);
    if (parts->empty()) return sys_fail(EEXIST);
    const Fd dir = folder_below(fd_, *parts, parts->size() - 1, true, err);
    if (!dir) return fail_status(err);
    struct stat st {};
    if (::fstatat(dir.get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return Status::fail(kPathRefused);
    // An existing entry is left as it is: creating never empties content.
    const Fd fd(::openat(dir.get(), parts->back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    return fd ? Status::success() : sys_fail(errno);
}

Status RootedFolder::remove(std::string_view relative) const {
    const auto parts = split_relative(relative, false);
    if (!parts || parts->empty()) return Status::fail(kPathRefused);
    int err = 0;
    const Fd dir = folder_below(fd_, *parts, parts->size() - 1, false, err);
    if (!dir) return fail_status(err);
    if (outward_link(dir.get(), *parts)) return Status::fail(kPathRefused);
    err = remove_entry(dir.get(), parts->back());
    return err == 0 ? Status::success() : sys_fail(err);
}

Status RootedFolder::rename(std::string_view old_relative, std::string_view new_relative) const {
    const auto from = split_relative(old_relative, false);
    const auto to = split_relative(new_relative, false);
    if (!from || !to || from->empty() || to->empty()) return Status::fail(kPathRefused);
    if (names_git_folder(*from) || names_git_folder(*to)) return Status::fail(kGitPathRefused);
    int err = 0;
    const Fd from_dir = folder_below(fd_, *from, from->size() - 1, false, err);
    if (!from_dir) return fail_status(err);
    struct stat st {};
    // Checked before the new parents are made, so a failing rename creates nothing.
    if (::fstatat(from_dir.get(), from->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_fail(errno);
    if (outward_link(from_dir.get(), *from)) return Status::fail(kPathRefused);
    const Fd to_dir = folder_below(fd_, *to, to->size() - 1, true, err);
    if (!to_dir) return fail_status(err);
    if (outward_link(to_dir.get(), *to)) return Status::fail(kPathRefused);
    if (::renameat2(from_dir.get(), from->back().c_str(), to_dir.get(), to->back().c_str(), RENAME_NOREPLACE) != 0)
        return sys_fail(errno);
    return Status::success();
}

bool RootedFolder::has_entry(std::string_view relative) const {
    const auto parts = split_relative(relative, false);
    if (!parts) return false;
    int err = 0;
    if (parts->empty()) return true;
    const Fd dir = folder_below(fd_, *parts, parts->size() - 1, false, err);
    struct stat st {};
    return dir && ::fstatat(dir.get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The type of a listed entry, looked up when the listing does not say.
static unsigned char entry_type(int dir, const dirent& e) {
    if (e.d_type != DT_UNKNOWN) return e.d_type;
    struct stat st {};
    if (::fstatat(dir, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    return S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
}

Result<std::vector<RootedFolder::Entry>> RootedFolder::list_dir(std::string_view relative) const {
    using R = Result<std::vector<Entry>>;
    const auto parts = split_relative(relative, true);
    if (!parts) return R::fail(kPathRefused);
    int err = 0;
    Fd fd = open_below(fd_, *parts, parts->size(), O_RDONLY | O_DIRECTORY, err);
    if (!fd) return R::fail(failure_text(err));
    DIR* d = ::fdopendir(fd.get());
    if (!d) return sys_fail_as<std::vector<Entry>>(errno);
    const int folder = fd.release();
    std::vector<Entry> out;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const unsigned char type = entry_type(folder, *e);
        out.push_back(Entry{name, type == DT_DIR, type == DT_REG});
    }
    ::closedir(d);
    return out;
}

std::vector<std::string> RootedFolder::list_files(std::size_t max_entries) const {
    std::vector<std::string> out;
    // Folders still to list, by their names below the root; each is opened
    // afresh from the root's descriptor.
    std::vector<std::vector<std::string>> stack{{}};
    std::size_t seen = 0;
    while (!stack.empty()) {
        const std::vector<std::string> parts = std::move(stack.back());
        stack.pop_back();
        int err = 0;
        Fd fd = open_below(fd_, parts, parts.size(), O_RDONLY | O_DIRECTORY, err);
        if (!fd) continue;
        DIR* d = ::fdopendir(fd.get());
        if (!d) continue;
        const int folder = fd.release();
        std::string prefix;
        for (const auto& p : parts) prefix += p + "/";
        std::vector<std::vector<std::string>> found_dirs;
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.starts_with(".") || name == "dist" || name == "target" || name == "node_modules") continue;
            if (++seen > max_entries) {
                stack.clear();
                found_dirs.clear();
                break;
            }
            const unsigned char type = entry_type(folder, *e);
            if (type == DT_DIR) {
                found_dirs.push_back(parts);
                found_dirs.back().push_back(name);
            } else if (type == DT_REG) {
                out.push_back(base::utf8_lossy(prefix + name));
            }
        }
        ::closedir(d);
        for (auto& entry : found_dirs) stack.push_back(std::move(entry));
    }
    return out;
}

namespace {

// The workspace folder opened for one operation.
Result<RootedFolder> open_workspace() { return RootedFolder::open(workspace_root()); }

template <class T, class Op>
Result<T> in_workspace(Op op) {
    auto ws = open_workspace();
    if (!ws) return Result<T>::fail(ws.error());
    return op(*ws);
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
    if (auto st = base::write_file_atomic(base::zevo_dir() / "workspace.txt", stored); !st) return R::fail(st.error());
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
    auto ws = open_workspace();
    if (!ws) return {};
    const WorkspaceSettings settings = workspace_settings();
    if (!ws->has_entry(".git")) {
        base::ProcessSpec spec;
        spec.argv = {"git", "init"};
        spec.cwd = workspace_root();
        spec.env_unset = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"};
        spec.timeout = settings.git_timeout;
        spec.max_output_bytes = 64 * 1024;
        (void)base::run_process(spec);  // a missing or failing git leaves a plain folder
    }
    return ws->list_files(settings.max_walk_entries);
}

Result<std::string> read_workspace_file(std::string_view relative) {
    return in_workspace<std::string>([&](const RootedFolder& ws) { return ws.read_text(relative); });
}

Result<std::string> read_checked_text_file(const fs::path& path_checked) {
    const int fd = ::open(path_checked.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return sys_fail_as<std::string>(errno);
    const Fd held(fd);
    return read_text_fd(fd);
}

Status write_workspace_file(std::string_view relative, std::string_view content) {
    return in_workspace<void>([&](const RootedFolder& ws) { return ws.write_file(relative, content); });
}

Status create_workspace_item(std::string_view relative, bool is_dir) {
    return in_workspace<void>([&](const RootedFolder& ws) { return ws.create(relative, is_dir); });
}

Status delete_workspace_item(std::string_view relative) {
    return in_workspace<void>([&](const RootedFolder& ws) { return ws.remove(relative); });
}

Status rename_workspace_item(std::string_view old_relative, std::string_view new_relative) {
    return in_workspace<void>([&](const RootedFolder& ws) { return ws.rename(old_relative, new_relative); });
}

}  // namespace zevo::builder
