/*
 * Gives media programs private places on disk and bounds how many work at once. ScratchDir ties a
 * uniquely named folder to an object's lifetime, write_new_file creates single files, and Gate
 * counts free places under a mutex.
 */
#include "media/scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/files.hpp"

namespace zevo::media {

namespace {

// $XDG_RUNTIME_DIR when it is a folder owned by us and closed to others.
std::optional<fs::path> runtime_dir() {
    auto dir = env::get("XDG_RUNTIME_DIR");
    if (!dir || dir->empty()) return std::nullopt;
    struct stat st{};
    // lstat does not follow a link, so a link in place of the folder is refused. 077 covers the
    // group and other bits: mode 0700 passes, 0750 does not.
    if (lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077))
        return std::nullopt;
    return fs::path(*dir);
}

}  // namespace

Result<ScratchDir> ScratchDir::create(std::string_view prefix) {
    fs::path parent;
    if (auto rt = runtime_dir()) {
        parent = *rt;
    } else {
        parent = base::zevo_dir() / "tmp";
        if (auto st = base::ensure_private_dir(parent); !st) return Result<ScratchDir>::fail(st.error());
    }
    std::string templ = (parent / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the six X in place, so it needs a writable copy ending in a null byte.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return Result<ScratchDir>::fail(base::os_error_text(errno));
    return ScratchDir(fs::path(buf.data()));
}

ScratchDir::~ScratchDir() {
    // A moved-from object has an empty path and must leave the folder to its new owner.
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

Status write_new_file(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Status::fail(base::os_error_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Status::fail(base::os_error_text(err));
        }
        // write may take fewer bytes than asked; the loop goes on from here.
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return Status::fail(base::os_error_text(errno));
    return {};
}

bool Gate::enter(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // wait_for returns the condition's last value, so a place freed right at the limit still
    // counts.
    if (!freed_.wait_for(lock, wait, [this] { return free_ > 0; })) return false;
    --free_;
    return true;
}

void Gate::leave() {
    {
        std::lock_guard lock(mutex_);
        ++free_;
    }
    freed_.notify_one();
}

}  // namespace zevo::media
