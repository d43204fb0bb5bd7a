/*
 * Writes and reads files in a workspace under the home folder and appends entries to a
 * size-limited log. Both file actions first check the name as plain text, then open the workspace
 * and descend one folder at a time through open descriptors, so the last component is opened
 * relative to the folder actually reached. A write fills a temporary file there and renames it
 * over the target; a read collects the content under a size limit and checks its encoding. The log
 * uses a fixed path outside the workspace, and its failures are not reported to the caller.
 */
#include "automation/universal_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "web/text.hpp"

namespace zevo::automation {

namespace {

constexpr const char* kNoHome = "HOME ayarlı değil";
constexpr const char* kBadTarget = "Geçersiz hedef yol";
constexpr const char* kTraversal = "Güvenlik: yol kaçışı (path traversal) reddedildi";

// Sole owner of a file descriptor, with -1 meaning none. Declaring the moves removes copying, so
// two objects never close the same descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            // Closes the descriptor held so far; this is how walk() lets go of a parent folder
            // when it steps into the next one.
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

struct Resolved {
    std::string relative;                 // the name without leading separators
    std::vector<std::string> components;  // without "" and "."
    bool trailing_folder = false;         // the name ends at a folder ("a/", "a/.")
};

// Works on the text alone and touches no file. "/a//b/./c.txt" gives the components a, b and
// c.txt, while "a/../b" is refused even though it would stay inside. Backslashes are dropped only
// at the start; further in they are ordinary characters of a name.
Result<Resolved> resolve(const std::string& name) {
    using R = Result<Resolved>;
    std::size_t start = name.find_first_not_of("/\\");
    if (start == std::string::npos) return R::fail(kBadTarget);
    // System calls read a name up to its first NUL, so the file opened would differ from the name
    // checked here.
    if (name.find('\0') != std::string::npos) return R::fail(kBadTarget);
    Resolved r;
    r.relative = name.substr(start);
    std::size_t pos = 0;
    while (true) {
        auto slash = r.relative.find('/', pos);
        std::string part = r.relative.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (part == "..") return R::fail(kTraversal);
        if (!part.empty() && part != ".") r.components.push_back(part);
        // Overwritten for every part, so the last one decides: "a/" ends in an empty part and
        // counts as a folder.
        r.trailing_folder = part.empty() || part == ".";
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    // Names such as "." or "/./" end here. Callers rely on at least one component when they take
    // the last one as the file name.
    if (r.components.empty()) return R::fail(kBadTarget);
    return r;
}

std::string home() { return base::home_dir(); }

struct Target {
    Resolved name;
    std::string home;
    std::string full;  // the path text shown in answers
};

// The name resolved against the workspace of the home folder.
Result<Target> target_of(const std::string& name) {
    auto resolved = resolve(name);
    if (!resolved) return std::move(resolved).take_error();
    Target t{std::move(resolved).value(), home(), {}};
    // With an empty home the path would begin at "/.zevo" in the root folder.
    if (t.home.empty()) return Result<Target>::fail(kNoHome);
    t.full = t.home + "/.zevo/workspace/" + t.name.relative;
    return t;
}

// Opens the workspace folder (creating it and the data folder when asked).
Result<Fd> open_workspace(const std::string& home_dir, bool create) {
    const std::string ws = home_dir + "/.zevo/workspace";
    // Only writes create the folders; a read of a workspace that does not exist leaves the disk as
    // it was.
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(ws, ec);
        if (ec) return Result<Fd>::fail(base::os_error_text(ec.value()));
    }
    Fd fd(::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return Result<Fd>::fail(base::os_error_text(errno));
    return fd;
}

// Walks the folders of the name from the workspace without following links.
Result<Fd> walk(Fd dir, const std::vector<std::string>& folders, bool create) {
    for (const auto& part : folders) {
        // An existing entry is no error here. If it is a file or a link instead of a folder, the
        // open below refuses it.
        if (create && ::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            return Result<Fd>::fail(base::os_error_text(errno));
        // Opens relative to the folder already held, so renaming or replacing a parent during the
        // walk cannot redirect it.
        Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) return Result<Fd>::fail(base::os_error_text(errno));
        dir = std::move(next);
    }
    return dir;
}

// The cut at 100 bytes leaves room for the additions: with the dot, ".tmp-" and two numbers of up
// to 10 digits the name has at most 126 bytes, below the usual limit of 255.
std::string temp_name(const std::string& final_name) {
    std::random_device rd;
    return "." + final_name.substr(0, 100) + ".tmp-" + std::to_string(rd()) + std::to_string(rd());
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may take fewer bytes than offered, so the loop continues with the rest; an
        // interrupted call is simply repeated.
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Status::fail(base::os_error_text(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Status::success();
}

// Control characters written visibly, so an entry stays on its own line.
std::string escape_controls(std::string_view text) {
    std::string out;
    char buf[16];
    // Unsigned, so that bytes of multi-byte UTF-8 characters (0x80 and up) do not look negative
    // and pass through unchanged.
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// An entry within the entry limit (its blank line included): the end is
// replaced by a marker naming the bytes left out, cut at a character boundary.
std::string cut_entry(std::string entry) {
    constexpr std::size_t kRoom = kExecutionLogEntryLimit - 2;
    if (entry.size() <= kRoom) return entry;
    // The marker's fixed text takes 22 bytes and a 64-bit count at most 20 digits, so 42 bytes fit
    // into this reserve.
    constexpr std::size_t kMarkerRoom = 48;
    // Starts at 65534 - 48 = 65486 and moves back while the first byte to be dropped is inside a
    // character. A plain ASCII entry of 70000 bytes keeps 65486 and reports 4514 left out.
    std::size_t end = kRoom - kMarkerRoom;
    while (end > 0 && (static_cast<unsigned char>(entry[end]) & 0xC0) == 0x80) --end;
    const std::string marker = " … [" + std::to_string(entry.size() - end) + " bytes left out]";
    entry.resize(end);
    return entry + marker;
}

}  // namespace

// Replaces an existing file as a whole: readers see the old content or the new, and a failure
// before the rename leaves the old file in place.
Result<std::string> j_write_local_file(const std::string& target, const std::string& content) {
    using R = Result<std::string>;
    auto t = target_of(target);
    if (!t) return R::fail(t.error());
    const auto& resolved = t->name;
    auto ws = open_workspace(t->home, true);
    if (!ws) return R::fail(ws.error());
    auto folders = resolved.components;
    // A name ending at a folder cannot be written as a file, so this always fails, but the folders
    // it names are created on the way.
    if (resolved.trailing_folder) {
        auto dir = walk(std::move(ws).value(), folders, true);
        return R::fail(dir ? base::os_error_text(EISDIR) : dir.error());
    }
    const std::string name = folders.back();
    folders.pop_back();
    auto dir = walk(std::move(ws).value(), folders, true);
    if (!dir) return R::fail(dir.error());
    const std::string tmp = temp_name(name);
    // Created beside the target because a rename works only within one file system. O_EXCL makes a
    // clash with an existing name fail instead of overwriting that file.
    Fd out(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.ok()) return R::fail(base::os_error_text(errno));
    Status st = write_all(out.get(), content);
    // The content must reach the disk before the rename; otherwise a crash could leave the final
    // name on an empty or partial file.
    if (st && ::fsync(out.get()) != 0) st = Status::fail(base::os_error_text(errno));
    out.reset();
    // Renaming replaces the directory entry itself, so a link standing at the final name is
    // replaced, not followed.
    if (st && ::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0)
        st = Status::fail(base::os_error_text(errno));
    // Each step ran only while the earlier ones succeeded, so `st` holds the first error. The
    // temporary file is removed before reporting it.
    if (!st) {
        ::unlinkat(dir->get(), tmp.c_str(), 0);
        return R::fail(st.error());
    }
    return "[KAVU FILE WRITE SUCCESS] Executed file creation at target node: '" + t->full + "'";
}

Result<std::string> j_read_local_file(const std::string& file_name) {
    using R = Result<std::string>;
    auto t = target_of(file_name);
    if (!t) return R::fail(t.error());
    const auto& resolved = t->name;
    const std::string missing = "File node '" + t->full + "' does not exist in local workspace memory.";
    auto ws = open_workspace(t->home, false);
    if (!ws) return R::fail(missing);
    auto folders = resolved.components;
    const std::string name = folders.back();
    folders.pop_back();
    auto dir = walk(std::move(ws).value(), folders, false);
    if (!dir) return R::fail(missing);
    struct stat st {};
    // A link gets the same answer as an absent file.
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
        return R::fail(missing);
    if (S_ISDIR(st.st_mode)) return R::fail(base::os_error_text(EISDIR));
    // O_NOFOLLOW is needed despite the check above, since the entry can be swapped for a link
    // between the two calls.
    Fd in(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.ok()) return R::fail(base::os_error_text(errno));
    std::string data;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return R::fail(base::os_error_text(errno));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        // Checked on the bytes received, not on the reported size, so a file that grows while
        // being read is caught too. Exactly 16 MiB still passes.
        if (data.size() > kWorkspaceReadLimit) return R::fail("dosya 16 MiB sınırını aşıyor");
    }
    // Checked once over the whole text, because a character may be split between two reads.
    if (!base::is_valid_utf8(data)) return R::fail("stream did not contain valid UTF-8");
    return data;
}

void append_kavu_execution_log(const std::string& action, const std::string& path) {
    const std::string h = home();
    if (h.empty()) return;
    const std::string log_path = h + "/.zevo/memory/auto_source_map.log";
    // Escaping lengthens the text, so it comes before the cut, and the blank line is added
    // afterwards so that the cut cannot remove it.
    const std::string entry = cut_entry("[KAVU OTONOM LOG] [" + escape_controls(web::to_upper(action)) +
                                        "] Path: " + escape_controls(path)) +
                              "\n\n";
    struct stat st {};
    // Rotates before the entry would cross the limit of 2097152 bytes: 2097000 bytes plus an entry
    // of 200 rotates, plus one of 100 does not. The rename replaces an earlier ".1"; a missing log
    // skips this step.
    if (::lstat(log_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) + entry.size() > kExecutionLogLimit)
        ::rename(log_path.c_str(), (log_path + ".1").c_str());
    // O_APPEND puts each write at the current end, also with several writers, and O_CREAT begins a
    // new file after a rotation. The folder is not created here; without it the entry is dropped.
    Fd fd(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.ok()) return;
    (void)write_all(fd.get(), entry);
}

}  // namespace zevo::automation
