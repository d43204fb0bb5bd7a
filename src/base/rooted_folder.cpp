/*
 * Reads, writes, creates, removes, renames and lists entries below one folder, starting from a
 * descriptor held open rather than from path text. split_relative cuts a relative path into names,
 * open_below or folder_below walks them to a descriptor, and changes are then made on a leaf name
 * in its parent's descriptor. The walk reports an errno value or kRefused, which failure_text
 * turns into a message. Resolving by path text (resolve_path, is_within, safe_under) only answers
 * questions such as where a link leads.
 */
#include "base/rooted_folder.hpp"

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
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "base/data_dir.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace zevo::base {
namespace {

// Hops count from 0 and are refused above this value, so a chain of 40 links still resolves and
// the 41st is refused; a link loop ends the same way.
constexpr int kMaxLinkHops = 40;

Status sys_fail(int err) { return Status::fail(os_error_code_text(err)); }

template <class T>
Result<T> sys_fail_as(int err) {
    return Result<T>::fail(os_error_code_text(err));
}


// Appending an empty path would add a trailing separator ("/w" becomes "/w/"), hence the special
// case.
fs::path join(const fs::path& base, const fs::path& rest) { return rest.empty() ? base : base / rest; }

bool has_dotdot(const fs::path& p) {
    return std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c.native() == ".."; });
}

// resolve_path, `hops` links followed so far.
std::optional<fs::path> resolve_links(fs::path p, int hops) {
    if (hops > kMaxLinkHops) return std::nullopt;
    p = clean_path(p);
    fs::path existing = p;
    fs::path rest;
    struct stat st {};
    // Climbs to the deepest entry that exists, moving each missing name to the front of rest: with
    // only /w/a present, /w/a/b/c ends as existing /w/a and rest b/c.
    while (::lstat(existing.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        // The parent of "/" is "/" again, so without this stop the climb would never end.
        if (!existing.has_relative_path()) return std::nullopt;
        rest = join(existing.filename(), rest);
        existing = existing.parent_path();
    }
    // A dangling link passes lstat but would make realpath fail, which is why the link's text is
    // followed by hand here.
    if (S_ISLNK(st.st_mode)) {
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(existing.c_str(), target.data(), target.size());
        // readlink cuts a long target silently, so a completely filled buffer is taken as too
        // long.
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
        target.resize(static_cast<std::size_t>(n));
        const fs::path t(target);
        // A relative target counts from the folder that holds the link: /w/l pointing to ../x with
        // rest f continues as /w/../x/f.
        return resolve_links(join(t.is_absolute() ? t : existing.parent_path() / t, rest), hops + 1);
    }
    // Names that do not exist cannot be resolved by the kernel, so a ".." among them could climb
    // out of the canonical part; /w/none/../../x is refused.
    if (has_dotdot(rest)) return std::nullopt;
    auto canon = real_path(existing);
    if (!canon) return std::nullopt;
    return join(*canon, rest);
}

bool in_data_folder(const fs::path& resolved) {
    const auto data = resolve_any(zevo_dir());
    return data && is_within(resolved, *data);
}

fs::path join_parts(fs::path base, const std::vector<std::string>& parts, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) base /= parts[i];
    return base;
}

// ---- walking from a folder's descriptor ----

// Failures inside the walk: a system error number, or kRefused for a link or a
// name that would leave the folder.
constexpr int kRefused = -1;

std::string failure_text(int err) { return err == kRefused ? std::string(kPathRefused) : os_error_code_text(err); }
Status fail_status(int err) { return Status::fail(failure_text(err)); }

// Ignores case because a case-insensitive file system opens .GIT as the same folder. Whole names
// are compared, so .gitignore passes.
bool names_git_folder(const std::vector<std::string>& parts) {
    return std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return ::strcasecmp(p.c_str(), ".git") == 0; });
}

// Set once a kernel answered that it has no openat2.
std::atomic<bool> openat2_missing{false};

// Why opening `name` in `dir` failed: a link there is a refusal.
int component_error(int dir, const std::string& name, int err) {
    // A link met with O_NOFOLLOW gives ELOOP, but together with O_DIRECTORY it can give ENOTDIR,
    // the same as a plain file; the stat below tells those two apart.
    if (err == ELOOP) return kRefused;
    struct stat st {};
    if (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return kRefused;
    return err;
}

// Opens the entry named by the first `count` parts below `dir` (the folder
// itself for none) with `flags`, never through a link.
// With `openat2` false the walk goes one name at a time with openat.
Fd open_below(int dir, const std::vector<std::string>& parts, std::size_t count, int flags, bool openat2, int& err,
              mode_t mode = 0) {
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (count == 0) {
        // Reopens the folder through "." instead of duplicating dir, since dir may be an O_PATH
        // descriptor, which cannot be read or listed.
        Fd fd(::openat(dir, ".", flags & ~(O_CREAT | O_EXCL)));
        err = fd ? 0 : errno;
        return fd;
    }
    if (openat2 && !openat2_missing.load()) {
        std::string path;
        for (std::size_t i = 0; i < count; ++i) path += (i ? "/" : "") + parts[i];
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags);
        // openat2 answers EINVAL when a mode is given without O_CREAT.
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
        // Remembered for the whole process, so later calls go straight to the walk. EPERM is not
        // remembered and falls back anew on each call.
        if (e == ENOSYS) openat2_missing = true;
        // For ENOTDIR the walk below tells whether a link stood in the way; EPERM
        // may come from a system-call filter that does not know openat2.
        if (e != ENOSYS && e != ENOTDIR && e != EPERM) {
            err = (e == ELOOP || e == EXDEV) ? kRefused : e;
            return Fd();
        }
    }
    // held owns the folder reached so far and cur borrows its number. For names a, b and c the
    // loop opens a and b, then c is opened with the caller's flags.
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
Fd folder_below(int dir, const std::vector<std::string>& parts, std::size_t count, bool create, bool openat2,
                int& err) {
    // Tries the whole path in one go. Only a missing name leads on to creating; a link or a file
    // on the way is reported and nothing is made.
    Fd fd = open_below(dir, parts, count, O_PATH | O_DIRECTORY, openat2, err);
    if (fd || !create || err != ENOENT) return fd;
    Fd held;
    int cur = dir;
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = parts[i].c_str();
        Fd next(::openat(cur, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT) {
            // EEXIST means another process made the name in between; the open that follows decides
            // whether it is a usable folder. Folders made before a later failure stay.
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
    // Flushed before the caller renames it into place, so that after a crash the final name does
    // not point at unwritten content.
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
    // Names are collected first, because it is unspecified what readdir returns while entries are
    // being removed.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    int err = 0;
    // Goes on after a failure and keeps the first error, so as much as possible is removed. ENOENT
    // is passed over, since that entry is already gone. The recursion holds one open descriptor
    // per level.
    for (const auto& n : names)
        if (const int e = remove_entry(folder, n); e != 0 && e != ENOENT && err == 0) err = e;
    ::closedir(d);
    if (err != 0) return err;
    return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// For leaf a.txt and a draw of 255 the name is .a.txt.00000000000000ff.tmp. The leading dot keeps
// it out of list_files, and the generator is per thread, so it needs no lock.
std::string temp_name(const std::string& leaf) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format(".{}.{:016x}.tmp", leaf, rng());
}

// The type of a listed entry, looked up when the listing does not say.
unsigned char entry_type(int dir, const dirent& e) {
    if (e.d_type != DT_UNKNOWN) return e.d_type;
    struct stat st {};
    if (::fstatat(dir, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    return S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
}

}  // namespace

// ---- checks on paths ----

fs::path clean_path(const fs::path& p) {
    fs::path out;
    for (const auto& part : p) {
        const auto& s = part.native();
        // Turns /a//./b/ into /a/b. A ".." cannot be dropped by text alone, since a/.. is not the
        // starting folder when a is a link.
        if (s.empty() || s == ".") continue;
        out /= part;
    }
    return out;
}

std::optional<fs::path> real_path(const fs::path& p) {
    // With a null buffer realpath allocates the result, so it is freed here. On failure
    // RootedFolder::open reads the errno it set.
    char* r = ::realpath(p.c_str(), nullptr);
    if (!r) return std::nullopt;
    fs::path out(r);
    std::free(r);
    return out;
}

std::optional<fs::path> resolve_path(const fs::path& absolute) { return resolve_links(absolute, 0); }

std::optional<fs::path> resolve_any(const fs::path& p) {
    std::error_code ec;
    const fs::path abs = fs::absolute(p, ec);
    if (ec) return std::nullopt;
    return resolve_path(abs);
}

// Compares whole names, so /w/ab is not within /w/a. Links and ".." are not looked at, so both
// paths should be resolved beforehand.
bool is_within(const fs::path& child, const fs::path& parent) {
    auto c = child.begin();
    for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
        if (p->native().empty()) continue;  // trailing separator
        if (c == child.end() || *c != *p) return false;
    }
    return true;
}

// Works on text alone: "/src//./a.cpp" gives src and a.cpp, and "a/../b" is refused, not shortened
// to b. A backslash after the start is an ordinary character. A path such as "." gives an empty
// list even without allow_empty, so callers that need a last name check for that before back() or
// size() - 1.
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
        // The names go to system calls through c_str(), which would cut one at a NUL and so act on
        // a different name than the one checked.
        if (part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
        parts.emplace_back(part);
    }
    return parts;
}

// canon_base must already have its links resolved, since is_within compares names and a base
// spelled through a link would not match the resolved path. Names that do not exist yet are
// allowed.
std::optional<fs::path> safe_under(const fs::path& canon_base, const std::vector<std::string>& parts) {
    const auto resolved = resolve_path(join_parts(canon_base, parts, parts.size()));
    if (!resolved || !is_within(*resolved, canon_base) || in_data_folder(*resolved)) return std::nullopt;
    return resolved;
}

Result<std::string> read_text_fd(int fd, std::size_t limit) {
    using R = Result<std::string>;
    // Asked of the open descriptor, so the answer is about the very file that is read, even if its
    // name now points elsewhere.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return sys_fail_as<std::string>(errno);
    if (S_ISDIR(st.st_mode)) return sys_fail_as<std::string>(EISDIR);
    if (!S_ISREG(st.st_mode)) return R::fail("not a regular file");
    auto too_big = [&](std::uint64_t n) { return R::fail(fmt::format("Dosya çok büyük ({} bayt, en fazla {})", n, limit)); };
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_big(static_cast<std::uint64_t>(st.st_size));
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // A full buffer does not prove the end, so it grows and reads again until read returns 0. With
    // limit 10, a 10-byte file grows the buffer to 11, reads nothing more and is accepted; if an
    // 11th byte arrives, it is refused.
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
    if (!is_valid_utf8(data)) return R::fail("stream did not contain valid UTF-8");
    return data;
}

// ---- RootedFolder ----

Result<RootedFolder> RootedFolder::open(const fs::path& folder, RootedFolderOptions options) {
    // Links in the folder's own path are resolved once, here. After that the descriptor is the
    // starting point of the walks, and path_ serves the link check in outward_link.
    const auto canon = real_path(folder);
    if (!canon) return Result<RootedFolder>::fail(os_error_code_text(errno));
    const int fd = ::open(canon->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Result<RootedFolder>::fail(os_error_code_text(errno));
    return RootedFolder(fd, *canon, options);
}

// dir has to be the parent of the last name, and parts must not be empty. A missing entry gives
// false and is left for the caller to report. A link into the data folder counts as outward too.
bool RootedFolder::outward_link(int dir, const std::vector<std::string>& parts) const {
    struct stat st {};
    if (::fstatat(dir, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
    // Only decides whether to refuse: what is then removed or moved is the
    // link itself, reached from its parent's descriptor.
    return !safe_under(path_, parts);
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps one owner.
RootedFolder::RootedFolder(RootedFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), options_(other.options_) {}

RootedFolder& RootedFolder::operator=(RootedFolder&& other) noexcept {
    // Moving an object onto itself would otherwise close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        options_ = other.options_;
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
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, which read_text_fd then
    // refuses. A path that names the folder itself ends there with EISDIR.
    const Fd fd = open_below(fd_, *parts, parts->size(), O_RDONLY | O_NONBLOCK, options_.use_openat2, err);
    if (!fd) return Result<std::string>::fail(failure_text(err));
    return read_text_fd(fd.get(), options_.max_read_bytes);
}

Status RootedFolder::write_file(std::string_view relative, std::string_view content, bool make_folders) const {
    const auto parts = split_relative(relative, false);
    if (!parts) return Status::fail(kPathRefused);
    if (parts->empty()) return sys_fail(EISDIR);
    if (names_git_folder(*parts)) return Status::fail(kGitPathRefused);
    int err = 0;
    const Fd dir = folder_below(fd_, *parts, parts->size() - 1, make_folders, options_.use_openat2, err);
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
    // The temporary file is complete before the rename, so a reader opening the name finds the old
    // or the new content. The rename replaces the name itself, so a link put there after the check
    // is overwritten, not followed.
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
    if (is_dir)
        return folder_below(fd_, *parts, parts->size(), true, options_.use_openat2, err) ? Status::success()
                                                                                         : fail_status(err);
    if (parts->empty()) return sys_fail(EEXIST);
    const Fd dir = folder_below(fd_, *parts, parts->size() - 1, true, options_.use_openat2, err);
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
    const Fd dir = folder_below(fd_, *parts, parts->size() - 1, false, options_.use_openat2, err);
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
    const Fd from_dir = folder_below(fd_, *from, from->size() - 1, false, options_.use_openat2, err);
    if (!from_dir) return fail_status(err);
    struct stat st {};
    // Checked before the new parents are made, so a failing rename creates nothing.
    if (::fstatat(from_dir.get(), from->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_fail(errno);
    if (outward_link(from_dir.get(), *from)) return Status::fail(kPathRefused);
    const Fd to_dir = folder_below(fd_, *to, to->size() - 1, true, options_.use_openat2, err);
    if (!to_dir) return fail_status(err);
    if (outward_link(to_dir.get(), *to)) return Status::fail(kPathRefused);
    // The kernel checks and moves in one step, so an entry that appears at the new name just
    // before is not overwritten, as it could be after a separate test.
    if (::renameat2(from_dir.get(), from->back().c_str(), to_dir.get(), to->back().c_str(), RENAME_NOREPLACE) != 0)
        return sys_fail(errno);
    return Status::success();
}

bool RootedFolder::has_entry(std::string_view relative) const {
    const auto parts = split_relative(relative, false);
    if (!parts) return false;
    int err = 0;
    if (parts->empty()) return true;
    const Fd dir = folder_below(fd_, *parts, parts->size() - 1, false, options_.use_openat2, err);
    struct stat st {};
    return dir && ::fstatat(dir.get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<std::vector<RootedFolder::Entry>> RootedFolder::list_dir(std::string_view relative) const {
    using R = Result<std::vector<Entry>>;
    const auto parts = split_relative(relative, true);
    if (!parts) return R::fail(kPathRefused);
    int err = 0;
    Fd fd = open_below(fd_, *parts, parts->size(), O_RDONLY | O_DIRECTORY, options_.use_openat2, err);
    if (!fd) return R::fail(failure_text(err));
    // fdopendir takes over the descriptor only on success, so release comes after the check, and
    // closedir closes it from then on.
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
    // Counts files, folders and links alike, but not skipped names. With max_entries 2 the third
    // entry ends the walk, and what was gathered before is returned.
    std::size_t seen = 0;
    // Depth first: the folder found last is listed next, after the files of its parent. One
    // directory is open at a time, however deep the tree.
    while (!stack.empty()) {
        const std::vector<std::string> parts = std::move(stack.back());
        stack.pop_back();
        int err = 0;
        Fd fd = open_below(fd_, parts, parts.size(), O_RDONLY | O_DIRECTORY, options_.use_openat2, err);
        // A folder that vanished or became a link since it was found is passed over, so the result
        // can be partial without an error.
        if (!fd) continue;
        DIR* d = ::fdopendir(fd.get());
        if (!d) continue;
        const int folder = fd.release();
        std::string prefix;
        for (const auto& p : parts) prefix += p + "/";
        std::vector<std::vector<std::string>> found_dirs;
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            // Tested before the type is known, so a regular file named target is skipped too.
            if (name.starts_with(".") || name == "dist" || name == "target" || name == "node_modules") continue;
            if (++seen > max_entries) {
                // Both lists are emptied so that the outer loop ends as well; break leaves only
                // the readdir loop, and closedir still runs.
                stack.clear();
                found_dirs.clear();
                break;
            }
            const unsigned char type = entry_type(folder, *e);
            if (type == DT_DIR) {
                found_dirs.push_back(parts);
                found_dirs.back().push_back(name);
            } else if (type == DT_REG) {
                out.push_back(utf8_lossy(prefix + name));
            }
        }
        ::closedir(d);
        for (auto& entry : found_dirs) stack.push_back(std::move(entry));
    }
    return out;
}

}  // namespace zevo::base
