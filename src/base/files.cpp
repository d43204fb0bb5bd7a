/*
 * Reads whole files, replaces them atomically, creates folders and filters relative paths. Reading
 * and writing report failures as a Result or Status whose text starts with the path; read_trimmed
 * turns a failed read into an empty string instead. A replacement runs through open, write, fsync,
 * close and rename in that order, so the target name keeps its old content until the new content
 * is complete.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace zevo::base {

std::string os_error_text(int err) { return std::strerror(err); }

std::string os_error_code_text(int err) { return os_error_text(err) + " (os error " + std::to_string(err) + ")"; }

Result<std::string> read_file(const fs::path& path) {
    // A regular file is read straight into a string of its size (and on, should
    // it have grown); anything else goes through the stream below.
    if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            // The extra byte lets a file of unchanged size reach end of file without a resize: 10
            // bytes give a buffer of 11, the first read returns 10 and the next 0. With a reported
            // size of 0 it also leaves a buffer that doubling can enlarge.
            std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
            std::size_t used = 0;
            for (;;) {
                if (used == text.size()) text.resize(text.size() * 2);
                const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    ::close(fd);
                    return Result<std::string>::fail(path.string() + ": read failed");
                }
                if (n == 0) break;
                used += static_cast<std::size_t>(n);
            }
            ::close(fd);
            text.resize(used);
            return text;
        }
        ::close(fd);
    }
    // Reached for anything that is not a regular file, and also when the open above failed.
    std::ifstream in(path, std::ios::binary);
    if (!in) return Result<std::string>::fail(path.string() + ": " + os_error_text(errno));
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return Result<std::string>::fail(path.string() + ": read failed");
    return out.str();
}

Status write_file_atomic(const fs::path& path, std::string_view data, FileMode mode) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // The random suffix keeps concurrent writers of one target apart, and O_EXCL below turns a
    // name that is already taken into an error instead of sharing that file.
    const fs::path tmp = dir / ("." + path.filename().string() + ".tmp" + std::to_string(rng() % 1000000000));
    const mode_t perms = mode == FileMode::Private ? 0600 : 0644;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms);
    if (fd < 0) return Status::fail(path.string() + ": " + os_error_text(errno));
    // The umask can only remove bits from the mode given to open; this sets exactly 0600.
    if (mode == FileMode::Private) ::fchmod(fd, 0600);
    size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close and unlink may overwrite errno.
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return Status::fail(path.string() + ": " + os_error_text(err));
        }
        // write may take fewer bytes than offered, so the loop continues from the new offset.
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return Status::fail(path.string() + ": " + os_error_text(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return Status::fail(path.string() + ": " + os_error_text(err));
    }
    return Status::success();
}

Status ensure_dir(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // An error does not count if the folder is there after all, for example because another
    // process created it meanwhile.
    if (ec && !fs::is_directory(path)) return Status::fail(path.string() + ": " + ec.message());
    return Status::success();
}

Status ensure_private_dir(const fs::path& path) {
    if (auto st = ensure_dir(path); !st) return st;
    if (::chmod(path.c_str(), 0700) != 0) return Status::fail(path.string() + ": " + os_error_text(errno));
    return Status::success();
}

std::string read_trimmed(const fs::path& path) {
    auto content = read_file(path);
    if (!content) return "";
    std::string& s = content.value();
    const char* ws = " \t\r\n\v\f";
    auto begin = s.find_first_not_of(ws);
    if (begin == std::string::npos) return "";
    auto end = s.find_last_not_of(ws);
    return s.substr(begin, end - begin + 1);
}

std::optional<fs::path> safe_rel_path(std::string_view text) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    std::string_view t = text;
    while (!t.empty() && ws(t.front())) t.remove_prefix(1);
    while (!t.empty() && ws(t.back())) t.remove_suffix(1);
    while (!t.empty() && t.front() == '/') t.remove_prefix(1);
    while (!t.empty() && t.front() == '\\') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    fs::path out;
    bool kept = false;
    // " /a//./b/" is trimmed to "a//./b/" and comes out as "a/b", while "a/../b" is refused rather
    // than resolved.
    for (const auto& part : fs::path(std::string(t))) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;  // "a//b" and a trailing slash
        if (name == ".." || part.has_root_name() || part.has_root_directory() || name == "/") return std::nullopt;
        out /= part;
        kept = true;
    }
    // Text such as "." or "./" has components, but none that names anything.
    if (!kept) return std::nullopt;
    return out;
}

}  // namespace zevo::base
