#include "memory/secure_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/files.hpp"
#include "memory/stores.hpp"

namespace zevo::memory {

namespace fs = std::filesystem;

namespace {

Status fail(const char* what, int err) { return Status::fail(std::string("DB error: ") + what + ": " + base::os_error_code_text(err)); }

// The platform's whole-file copy: the destination is created or truncated and
// receives the bytes and permission bits. Returns 0 or the errno.
int copy_whole_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec) return 0;
    return ec.value() ? ec.value() : EIO;
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec) && !ec;
}

}  // namespace

fs::path secure_memory_path() { return zevo_dir() / "personal_secure.db"; }
fs::path secure_memory_backup_path() { return zevo_dir() / "personal_secure.db.bak"; }

Status backup_to(const fs::path& target) {
    const fs::path store = secure_memory_path();
    if (same_file(target, store) || same_file(target, secure_memory_backup_path()))
        return Status::fail("DB error: backup copy failed: the target is the secure store or its backup copy");
    if (int err = copy_whole_file(store, target)) return fail("backup copy failed", err);
    return Status::success();
}

Status restore_from(const fs::path& source) {
    const fs::path store = secure_memory_path();
    // The source must be readable before anything in the data folder changes.
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("restore copy failed", errno);
    ::close(fd);
    if (same_file(source, store)) return Status::success();  // nothing to do; the store stays intact
    // Take a copy of the source first, so restoring from the backup copy
    // itself still brings back the backup's content.
    const fs::path staged = store.parent_path() / ".personal_secure.db.restoring";
    if (int err = copy_whole_file(source, staged)) return fail("restore copy failed", err);
    std::error_code ec;
    if (fs::exists(store, ec)) {
        if (int err = copy_whole_file(store, secure_memory_backup_path())) {
            fs::remove(staged, ec);
            return fail("bak copy failed", err);
        }
    }
    if (::rename(staged.c_str(), store.c_str()) != 0) {
        const int err = errno;
        fs::remove(staged, ec);
        return fail("restore copy failed", err);
    }
    return Status::success();
}

}  // namespace zevo::memory
