/*
 * Puts bytes into a fresh file under a random dot name, flushes and closes it, and hands back the
 * path for the caller to move into place. UniqueFd owns the descriptor until the explicit close.
 */
#include "shards/private_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "crypto/sodium_init.hpp"

namespace zevo::shards {

UniqueFd::~UniqueFd() {
    if (fd >= 0) ::close(fd);
}

Result<fs::path> write_private_temp(const fs::path& dir, std::string_view stem, std::string_view data) {
    using R = Result<fs::path>;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint8_t r[8];
        crypto::random_bytes(r);
        const fs::path path =
            dir / ("." + std::string(stem) + "-" + base::hex_encode(std::string_view(reinterpret_cast<char*>(r), 8)));
        UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.fd < 0) {
            // A taken name is the one open error worth another random name; other errors end the
            // call at once.
            if (errno == EEXIST) continue;
            return R::fail(base::os_error_text(errno));
        }
        std::size_t done = 0;
        int err = 0;
        while (done < data.size() && err == 0) {
            // write may take fewer bytes than asked or be interrupted, so the loop resumes at done
            // and tries again on EINTR.
            const ssize_t n = ::write(file.fd, data.data() + done, data.size() - done);
            if (n >= 0) done += static_cast<std::size_t>(n);
            else if (errno != EINTR) err = errno;
        }
        if (err == 0 && ::fsync(file.fd) != 0) err = errno;
        if (err == 0 && ::close(file.fd) != 0) err = errno;
        file.fd = -1;
        if (err != 0) {
            ::unlink(path.c_str());
            return R::fail(base::os_error_text(err));
        }
        return path;
    }
    return R::fail(base::os_error_text(EEXIST));
}

}  // namespace zevo::shards
