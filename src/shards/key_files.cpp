/*
 * Reads key files through one checked open and creates them under a lock, so that racing callers
 * end up with the same bytes. load_or_create_secret_file first tries a read without the lock. Only
 * when the file is missing or malformed does it take the lock, read again, move a malformed file
 * aside and link a fresh one into place. The hybrid identity functions build on this with a
 * SecretFileKind that decides what counts as well-formed and makes new bytes. The shared state is
 * on disk: the key file and its lock file.
 */
#include "shards/key_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <sodium.h>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "crypto/sodium_init.hpp"
#include "shards/private_files.hpp"

namespace zevo::shards {

namespace {

// Missing and Refused are kept apart because a missing file may be created, while a refused one
// ends the call with its error and stays untouched.
enum class ReadState { Missing, Read, Refused };

struct ReadOutcome {
    ReadState state = ReadState::Missing;
    std::string bytes;  // Read
    std::string error;  // Refused
};

// 1,048,576 bytes, the limit for key files and for the files of read_owner_lines. A file of
// exactly this size is still read.
constexpr std::size_t kMaxKeyFileBytes = 1 << 20;

// Opens without following a link and checks owner and type before reading.
ReadOutcome read_owned(const fs::path& path) {
    // O_NOFOLLOW makes a link in the last path component fail with ELOOP. O_NONBLOCK keeps the
    // open from hanging on a pipe without a writer, so the type check below can turn it down.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return {ReadState::Missing, {}, {}};
        if (errno == ELOOP) return {ReadState::Refused, {}, path.string() + " is a symbolic link"};
        return {ReadState::Refused, {}, base::os_error_text(errno)};
    }
    UniqueFd guard(fd);
    struct stat st {};
    // Checked on the open descriptor, not the path, so the file that passes is the one read even
    // if the path is swapped in between.
    if (::fstat(fd, &st) != 0) return {ReadState::Refused, {}, base::os_error_text(errno)};
    if (!S_ISREG(st.st_mode)) return {ReadState::Refused, {}, path.string() + " is not a regular file"};
    if (st.st_uid != ::geteuid()) return {ReadState::Refused, {}, path.string() + " is owned by another user"};
    // The empty string still goes through kind.valid, so a kind has to reject empty bytes for an
    // oversized file to count as malformed.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxKeyFileBytes)
        return {ReadState::Read, std::string(), {}};  // far too large for a key: malformed
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    // A read may return fewer bytes than asked or be interrupted, hence the loop. End of file
    // before the expected size means the file shrank, and the result is cut to what arrived.
    while (done < out.size()) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {ReadState::Refused, {}, base::os_error_text(errno)};
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return {ReadState::Read, std::move(out), {}};
}

// Writes `bytes` to a private temporary file in `dir` and links it as `path`
// when no file is there. True when linked; false when another file was there
// first; an error for anything else.
Result<bool> publish_new(const fs::path& dir, const fs::path& path, std::string_view bytes) {
    // The temporary file sits in the same folder because a hard link cannot cross file systems.
    auto tmp = write_private_temp(dir, path.filename().string() + ".new", bytes);
    if (!tmp) return Result<bool>::fail(tmp.error());
    // link fails with EEXIST when the name is taken, where rename would silently replace the other
    // file.
    const int linked = ::link(tmp->c_str(), path.c_str());
    // Saved before unlink, which may overwrite errno.
    const int err = errno;
    ::unlink(tmp->c_str());
    if (linked == 0) return true;
    if (err == EEXIST) return false;
    return Result<bool>::fail(base::os_error_text(err));
}

}  // namespace

std::optional<std::string> read_secret_file(const fs::path& path, const SecretFileKind& kind) {
    ReadOutcome got = read_owned(path);
    if (got.state != ReadState::Read || !kind.valid(got.bytes)) return std::nullopt;
    return std::move(got.bytes);
}

Result<std::string> load_or_create_secret_file(const fs::path& dir, std::string_view name, const SecretFileKind& kind) {
    const fs::path path = dir / std::string(name);
    ReadOutcome got = read_owned(path);
    if (got.state == ReadState::Refused) return Result<std::string>::fail(got.error);
    // The usual path: an existing good key is returned without locking or writing.
    if (got.state == ReadState::Read && kind.valid(got.bytes)) return std::move(got.bytes);

    // Creating or replacing: one user at a time, through a lock file beside the key.
    if (auto st = base::ensure_private_dir(dir); !st) {
        std::error_code ec;
        // A failure to prepare the folder is fatal only if no folder is there. Otherwise the open
        // of the lock file decides.
        if (!fs::is_directory(dir, ec)) return Result<std::string>::fail(st.error());
    }
    // For the name "node" this is ".node.lock". It is left on disk: removing it could let two
    // processes hold locks on different files of the same name.
    const fs::path lock_path = dir / ("." + std::string(name) + ".lock");
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.fd < 0) return Result<std::string>::fail(base::os_error_text(errno));
    // Waits until the current holder is done. The lock belongs to the open descriptor and ends
    // when that is closed.
    while (::flock(lock.fd, LOCK_EX) != 0) {
        if (errno != EINTR) return Result<std::string>::fail(base::os_error_text(errno));
    }
    // Moving a malformed file aside takes one round and creating the new one another; losing the
    // link race adds a round to read the winner. The limit stops endless retries when the file
    // keeps changing.
    for (int round = 0; round < 4; ++round) {
        // Read again under the lock, since another process may have created the key while this one
        // waited.
        got = read_owned(path);
        if (got.state == ReadState::Refused) return Result<std::string>::fail(got.error);
        if (got.state == ReadState::Read) {
            if (kind.valid(got.bytes)) return std::move(got.bytes);
            // Kept aside, never lost: the owner may still want it.
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
            fs::path aside = dir / (std::string(name) + ".bad-" + std::to_string(secs));
            // rename would overwrite an existing target, so a free name is sought:
            // "node.bad-1700000000", then "node.bad-1700000000-2", then "-3". symlink_status also
            // counts a dangling link as taken.
            for (int n = 2; fs::exists(fs::symlink_status(aside)); ++n)
                aside = dir / (std::string(name) + ".bad-" + std::to_string(secs) + "-" + std::to_string(n));
            // ENOENT means the malformed file is already gone, which serves as well; the next
            // round finds the path free.
            if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT)
                return Result<std::string>::fail(base::os_error_text(errno));
            continue;
        }
        std::string fresh = kind.generate();
        auto linked = publish_new(dir, path, fresh);
        if (!linked) return Result<std::string>::fail(linked.error());
        // The new bytes are returned only once linked, so the caller never holds a key that
        // differs from the one on disk.
        if (*linked) return fresh;
        // Someone outside this lock created it first: read theirs.
    }
    return Result<std::string>::fail(path.string() + " keeps changing");
}

namespace {
// Validity is tested with the same deserialize_secret that the callers use afterwards, so both
// agree on what a usable file is.
const SecretFileKind& hybrid_kind() {
    static const SecretFileKind kind{
        [](std::string_view bytes) { return crypto::SignerIdentity::deserialize_secret(crypto::bytes_of(bytes)).ok(); },
        [] {
            const crypto::Bytes secret = crypto::SignerIdentity::generate().serialize_secret();
            return std::string(secret.begin(), secret.end());
        },
    };
    return kind;
}
}  // namespace

Result<crypto::SignerIdentity> load_or_create_hybrid_identity(std::string_view name) {
    auto bytes = load_or_create_secret_file(base::zevo_dir(), name, hybrid_kind());
    if (!bytes) return Result<crypto::SignerIdentity>::fail(bytes.error());
    auto identity = crypto::SignerIdentity::deserialize_secret(crypto::bytes_of(*bytes));
    // Wiped before the parse result is looked at, so the secret bytes are cleared on failure too.
    // Unlike a plain memset, sodium_memzero is not optimised away.
    sodium_memzero(bytes->data(), bytes->size());
    return std::move(identity).to_result();
}

std::optional<crypto::SignerPublicKey> read_hybrid_public_key(std::string_view name) {
    auto bytes = read_secret_file(base::zevo_dir() / std::string(name), hybrid_kind());
    if (!bytes) return std::nullopt;
    auto identity = crypto::SignerIdentity::deserialize_secret(crypto::bytes_of(*bytes));
    sodium_memzero(bytes->data(), bytes->size());
    if (!identity) return std::nullopt;
    return identity->public_key();
}

std::vector<std::string> read_owner_lines(const fs::path& path) {
    std::vector<std::string> lines;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return lines;
    UniqueFd guard(fd);
    struct stat st {};
    // The mask 022 is the write bit of group and others: 0644 passes, 0664 and 0646 do not. A
    // failed check gives the same empty list as a missing file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxKeyFileBytes)
        return lines;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    ssize_t n = ::read(fd, text.data(), text.size());
    if (n < 0) return lines;
    text.resize(static_cast<std::size_t>(n));
    std::size_t pos = 0;
    // The bound includes text.size(): for "a\n" a last pass runs at position 2 and yields an empty
    // line, which is dropped below.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
        // Tested after trimming, so an indented '#' also starts a comment; a '#' later in the line
        // is kept.
        if (!line.empty() && line.front() != '#') lines.emplace_back(line);
        pos = end + 1;
    }
    return lines;
}

}  // namespace zevo::shards
