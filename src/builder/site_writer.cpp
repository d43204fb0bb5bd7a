/*
 * Puts generated files into a fresh project folder, and reads or checks files in such a folder
 * without following links below its root. The read, write and exists helpers walk to the parent
 * folder one descriptor at a time through open_parent and then act on the last name relative to
 * that descriptor, so the folder that was checked is the one used. write_and_serve_project ties
 * this together: it claims a folder name, writes the accepted files, remembers the folder in
 * memory and on disk, then serves it or leaves a run note. The remembered folder and the installed
 * server each have their own mutex.
 */
#include "builder/site_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "models/text.hpp"
#include "web/text.hpp"

namespace zevo::builder {

namespace {

constexpr int kMaxSlugSuffix = 1000;

// Owns one descriptor and closes it on destruction; -1 means it holds none. Move assignment swaps,
// so the old descriptor is closed when the moved-from object dies. In open_parent that is the end
// of each loop step, so a deep path does not pile up open folders.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
};

std::mutex& last_mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& LAST_PROJECT_DIR() {
    static std::optional<std::string> dir;
    return dir;
}

std::mutex& server_mutex() {
    static std::mutex m;
    return m;
}
SiteServer& SITE_SERVER() {
    static SiteServer server;
    return server;
}

fs::path last_project_file() { return base::zevo_dir() / "last_project.txt"; }

// Opens the folder holding rel's last component below root, walking each
// folder without following links; creates missing folders when asked.
Result<Fd> open_parent(const fs::path& root, const fs::path& rel, bool create) {
    // O_NOFOLLOW applies to the last component of root alone; links higher up in root's own path
    // are still followed.
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return Result<Fd>::fail("Proje klasörü açılamadı: " + base::os_error_text(errno));
    const fs::path parent = rel.parent_path();
    for (const auto& part : parent) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") return Result<Fd>::fail("Geçersiz yol: " + rel.string());
        // An entry that already exists is accepted here whatever it is; the openat below refuses
        // it when it is a link or not a folder.
        if (create && ::mkdirat(dir.fd, name.c_str(), 0777) != 0 && errno != EEXIST)
            return Result<Fd>::fail("Klasör oluşturulamadı: " + base::os_error_text(errno));
        Fd next(::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) return Result<Fd>::fail("Bağlantı ya da klasör olmayan yol reddedildi: " + rel.string());
        dir = std::move(next);
    }
    return dir;
}

}  // namespace

std::string http_port() { return env::get("ZEVO_HTTP_PORT").value_or("5318"); }

void set_site_server(SiteServer server) {
    std::lock_guard lock(server_mutex());
    SITE_SERVER() = std::move(server);
}

void serve_site(const fs::path& folder) {
    SiteServer server;
    {
        std::lock_guard lock(server_mutex());
        // Copied under the lock and called after its release, so a slow server does not hold up
        // set_site_server.
        server = SITE_SERVER();
    }
    if (server) server(folder.string());
}

std::string project_slug(std::string_view request) {
    const auto words = web::split_words_alphanumeric(models::lower_unicode(request));
    std::string slug;
    // Stops after four words: the words a, b, c, d, e give a-b-c-d.
    for (std::size_t i = 0; i < words.size() && i < 4; ++i) {
        if (i) slug += '-';
        slug += words[i];
    }
    return slug.empty() ? "proje" : slug;
}

Status write_project_file(const fs::path& root, const fs::path& rel, std::string_view content) {
    const std::string name = rel.filename().string();
    if (name.empty() || name == "." || name == "..") return Status::fail("Geçersiz yol: " + rel.string());
    auto dir = open_parent(root, rel, true);
    if (!dir) return Status::fail(dir.error());
    const int dfd = dir.value().fd;
    struct stat st {};
    mode_t mode = 0666;
    bool keep_mode = false;
    // An existing regular file hands its permission bits to the replacement. When nothing is
    // found, mode stays 0666 and the umask narrows it.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) return Status::fail("Bağlantı ya da dosya olmayan yol reddedildi: " + rel.string());
        mode = st.st_mode & 07777;
        keep_mode = true;
    }
    // The process id and the counter keep temporary names apart between processes and threads, and
    // O_EXCL turns a leftover of the same name into an error. The temporary file sits in the
    // target's folder because a rename cannot cross file systems.
    static std::atomic<unsigned> counter{0};
    const std::string tmp = "." + name + ".zevo-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    Fd out(::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0) return Status::fail("Dosya yazılamadı: " + base::os_error_text(errno));
    // The umask cuts the mode given to openat, so the kept bits are set again here: 0664 under
    // umask 022 would otherwise end up as 0644.
    bool ok = !keep_mode || ::fchmod(out.fd, mode) == 0;
    for (std::size_t done = 0; ok && done < content.size();) {
        // write may take just part of the data, so the next round continues at done.
        const ssize_t n = ::write(out.fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so the final name is not switched to data still waiting to reach
    // the disk.
    ok = ok && ::fsync(out.fd) == 0;
    const int err = errno;
    if (!ok || ::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
        // Chosen before unlinkat, which may change errno: a failed write or flush reports the
        // saved value, a failed rename the current one.
        const int why = ok ? errno : err;
        ::unlinkat(dfd, tmp.c_str(), 0);
        return Status::fail("Dosya yazılamadı: " + base::os_error_text(why));
    }
    return Status::success();
}

Result<std::string> read_project_file(const fs::path& root, const fs::path& rel, std::size_t max_bytes) {
    using R = Result<std::string>;
    const std::string name = rel.filename().string();
    if (name.empty() || name == "." || name == "..") return R::fail("Geçersiz yol: " + rel.string());
    auto dir = open_parent(root, rel, false);
    if (!dir) return R::fail(dir.error());
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the fstat below then
    // rejects it as not a regular file.
    Fd in(::openat(dir.value().fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.fd < 0) return R::fail("Dosya okunamadı: " + base::os_error_text(errno));
    struct stat st {};
    if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return R::fail("Bağlantı ya da dosya olmayan yol reddedildi: " + rel.string());
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return R::fail("Dosya çok büyük: " + rel.string());
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return R::fail("Dosya okunamadı: " + base::os_error_text(errno));
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // Checked again while reading, because the file may grow after the fstat.
        if (out.size() > max_bytes) return R::fail("Dosya çok büyük: " + rel.string());
    }
    return out;
}

bool project_file_exists(const fs::path& root, const fs::path& rel) {
    const std::string name = rel.filename().string();
    if (name.empty() || name == "." || name == "..") return false;
    auto dir = open_parent(root, rel, false);
    if (!dir) return false;
    struct stat st {};
    return ::fstatat(dir.value().fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool project_entry_free(const fs::path& root, const fs::path& rel) {
    fs::path at = root;
    std::error_code ec;
    for (auto part = rel.begin(); part != rel.end(); ++part) {
        at /= *part;
        const auto st = fs::symlink_status(at, ec);
        // The first missing component settles it, since nothing can stand below it. This is tested
        // before ec because a missing path can set ec as well.
        if (st.type() == fs::file_type::not_found) return true;
        if (ec || std::next(part) == rel.end() || st.type() != fs::file_type::directory) return false;
    }
    // Reached when rel has no components at all.
    return false;
}

Result<Deployed> write_and_serve_project(std::string_view request, const std::vector<GeneratedFile>& files,
                                         const PlanSummary& plan) {
    using R = Result<Deployed>;
    if (files.empty()) return R::fail("Model çalıştırılabilir dosya üretmedi.");
    const auto home = base::home_or_passwd();
    if (!home) return R::fail("Klasör oluşturulamadı: HOME ayarlı değil");
    const fs::path projects = fs::path(*home) / "Desktop" / "zevo_projects";
    std::error_code ec;
    fs::create_directories(projects, ec);
    if (ec) return R::fail("Klasör oluşturulamadı: " + ec.message());

    // A new folder every time: the first free of SLUG, SLUG-2, SLUG-3, …
    const std::string slug = project_slug(request);
    std::string name;
    for (int n = 1;; ++n) {
        if (n > kMaxSlugSuffix) return R::fail("Klasör oluşturulamadı: " + base::os_error_text(EEXIST));
        name = n == 1 ? slug : slug + "-" + std::to_string(n);
        // mkdir tests and claims the name in one step, so two builds running at once get different
        // folders. With site and site-2 taken, n = 3 yields site-3.
        if (::mkdir((projects / name).c_str(), 0777) == 0) break;
        if (errno != EEXIST) return R::fail("Klasör oluşturulamadı: " + base::os_error_text(errno));
    }
    Deployed out;
    out.folder = projects / name;

    for (const auto& f : files) {
        // A refused path or a failed write skips that file and the rest go on; written counts the
        // successes, and the build fails when it stays 0.
        auto rel = base::safe_rel_path(f.path);
        if (rel && write_project_file(out.folder, *rel, f.content)) ++out.written;
    }
    if (out.written == 0) return R::fail("Hiçbir dosya yazılamadı (yol güvenliği reddetti).");

    const std::string folder_text = base::utf8_lossy(out.folder.string());
    {
        std::lock_guard lock(last_mutex());
        LAST_PROJECT_DIR() = folder_text;
    }
    (void)base::write_file_atomic(last_project_file(), folder_text);

    const std::string note = plan.note.empty() ? "" : "\n" + plan.note;
    const std::string count = std::to_string(out.written);
    if (plan.project_type == "static") {
        serve_site(out.folder);
        out.served = true;
        out.text = "✅ Project built (" + count + " files) → on your Desktop in 'zevo_projects/" + name +
                   "'. Opened in your browser at http://127.0.0.1:" + http_port() + "/site/" + note;
        return out;
    }
    const std::string run = plan.run.empty() || plan.run == "-" ? "(çalıştırma komutu README'de)" : plan.run;
    // Written after count was taken, so the note is not part of the number reported. It replaces a
    // generated file of the same name.
    const std::string readme = "# " + name + "\n\nZEVO-OS (deepseek-coder) tarafından üretildi.\n\n## Çalıştırma\n```\n" +
                               run + "\n```\n\n" + plan.note + "\n";
    (void)write_project_file(out.folder, "RUN_ZEVO.md", readme);
    out.text = "✅ Backend/çok-dosyalı proje üretildi (" + count + " dosya) → masaüstünde 'zevo_projects/" + name +
               "'.\nÇalıştırma: `" + run +
               "`\nNot: backend bir çalışma ortamı/bağımlılık ister, bu yüzden otomatik başlatmadım — komutu "
               "çalıştırınca ayağa kalkar (talimat RUN_ZEVO.md içinde)." +
               note;
    return out;
}

std::optional<fs::path> last_project_dir() {
    std::error_code ec;
    {
        std::lock_guard lock(last_mutex());
        // The folder held in memory wins while it exists. Once it is gone, the lookup falls
        // through to the saved file, which may name a folder from an earlier run.
        if (const auto& held = LAST_PROJECT_DIR(); held && fs::exists(*held, ec)) return fs::path(*held);
    }
    const std::string text = base::read_trimmed(last_project_file());
    if (text.empty()) return std::nullopt;
    if (!fs::exists(text, ec)) return std::nullopt;
    return fs::path(text);
}

}  // namespace zevo::builder
