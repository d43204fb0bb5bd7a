/*
 * Lists, creates, removes, stores and serves the shard files of the weights folder. Files enter it
 * by a rename from a private temporary file, so a reader sees an old file or a complete new one.
 * Fetched bytes are hashed from disk and compared with the expected digest before that rename,
 * while a placeholder goes in without a digest check. Serving works on one open descriptor, so the
 * checks and the read concern the same file. No state is kept in memory between calls; the folder
 * itself is what the functions share.
 */
#include "shards/weights.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <sodium.h>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "crypto/sodium_init.hpp"
#include "shards/expert_stubs.hpp"
#include "shards/private_files.hpp"

namespace zevo::shards {

namespace {

// Writes `data` to a new private file beside `target` and renames it over
// `target`, so a reader never sees part of it. The system's message on failure.
Status replace_file(const fs::path& target, std::string_view data) {
    // The temporary file goes into the target's own folder because rename cannot cross file
    // systems.
    auto tmp = write_private_temp(target.parent_path(), target.filename().string(), data);
    if (!tmp) return Status::fail(tmp.error());
    if (::rename(tmp->c_str(), target.c_str()) != 0) {
        // The unlink below may overwrite errno, so the rename's error is saved first.
        const int err = errno;
        ::unlink(tmp->c_str());
        return Status::fail(base::os_error_text(err));
    }
    return Status::success();
}

// Writes `status` on failure alone, so the caller must pass one that starts out successful and
// test it before using the result, which is empty after an error.
std::string sha256_hex_of_fd(int fd, Result<void>& status) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    char buf[65536];
    // Rewinds first, so the digest covers the whole file wherever the descriptor stood.
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        status = Status::fail(base::os_error_text(errno));
        return {};
    }
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal that interrupts the read is no failure; the same read is tried again.
            if (errno == EINTR) continue;
            status = Status::fail(base::os_error_text(errno));
            return {};
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&st, reinterpret_cast<unsigned char*>(buf), static_cast<std::size_t>(n));
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st, digest);
    return base::hex_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

// The name becomes part of a file name, so whatever could lead out of the folder is refused:
// separators and ".." anywhere, which also rules out "a..b". The limit of 128 counts bytes, not
// characters.
bool safe_model_name(std::string_view model) {
    if (model.empty() || model.size() > 128) return false;
    if (model == "." || model.find("..") != std::string_view::npos) return false;
    // The loop variable is unsigned so that UTF-8 bytes from 0x80 up pass; as signed values they
    // would be negative and fall under the 0x20 test.
    for (unsigned char c : model) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    }
    return true;
}

}  // namespace

fs::path weights_dir() { return base::zevo_dir() / "weights"; }

fs::path local_weights_dir() { return base::zevo_dir() / "weights"; }

std::vector<std::string> get_local_weights_internal() {
    const fs::path dir = local_weights_dir();
    std::error_code ec;
    if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
    std::vector<std::string> out;
    fs::directory_iterator it(dir, ec);
    // A folder that cannot be opened gives an empty list, not an error. A failed creation above
    // ends here too, since the iterator then finds nothing to open.
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        // The entry's own type: a link is neither followed nor kept.
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec) || type_ec) continue;
        std::string name = base::utf8_lossy(it->path().filename().native());
        // Matches anywhere in the name and by exact case: "a.gguf.part" is listed, "A.GGUF" is
        // not.
        if (name.find("expert") != std::string::npos || name.find("safetensors") != std::string::npos ||
            name.find("gguf") != std::string::npos)
            out.push_back(std::move(name));
    }
    return out;
}

Status allocate_local_weight(std::uint32_t shard_id) {
    const ShardManifest& manifest = *manifest_for("deepseek-v4");
    // Ids count from 0, so with 4 shards the ids 0 to 3 pass and 4 is refused.
    if (shard_id >= manifest.total_shards)
        return Status::fail("shard id " + std::to_string(shard_id) + " out of range (manifest has " +
                            std::to_string(manifest.total_shards) + ")");
    const fs::path dir = local_weights_dir();
    std::error_code ec;
    if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
    if (auto st = replace_file(dir / shard_file_name(shard_id), kPlaceholderWeight); !st)
        return Status::fail("Failed to allocate weight: " + st.error());
    return Status::success();
}

Status purge_local_weights() {
    const fs::path dir = local_weights_dir();
    std::error_code ec;
    // Looks at the entry itself without following a link, so even a dangling link counts as
    // present and is removed below. An absent folder is a success and is not created.
    if (!fs::exists(fs::symlink_status(dir, ec))) return Status::success();
    // For a link, remove_all deletes the link and leaves the folder it points to alone.
    fs::remove_all(dir, ec);
    if (ec) return Status::fail("Failed to purge weights: " + ec.message());
    fs::create_directories(dir, ec);
    if (ec) return Status::fail("Failed to purge weights: " + ec.message());
    return Status::success();
}

std::optional<std::string> pick_peer(const std::vector<std::string>& providers) {
    if (providers.empty()) return std::nullopt;
    // Compares byte by byte, so "10" comes before "9". The order of the list has no influence on
    // the choice.
    return *std::min_element(providers.begin(), providers.end());
}

std::string ReclaimError::display() const {
    switch (kind) {
        case Kind::ShardNotInManifest: return "shard " + std::to_string(shard_id) + " not in manifest";
        case Kind::NoPeers: return "no peers advertise shard " + std::to_string(shard_id);
        case Kind::Transport: return "transport: " + text;
        case Kind::HashMismatch: return "hash mismatch: expected " + expected + ", got " + got;
        case Kind::Io: return "io: " + text;
    }
    return text;
}

std::variant<StoredShard, ReclaimError> store_fetched_shard(const fs::path& dir, std::string_view model,
                                                           std::uint32_t shard_id, std::string_view bytes) {
    // Looked up before anything touches the disk, so an unknown shard creates neither folder nor
    // temporary file.
    const auto expected = content_digest_for(model, shard_id);
    if (!expected) return ReclaimError::not_in_manifest(shard_id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    // An error is passed over when the folder is there all the same.
    if (ec && !fs::is_directory(dir)) return ReclaimError::io(ec.message());
    // Staged beside the folder, so the shard server and the listing never see it.
    fs::path parent = dir.parent_path();
    // A bare relative folder such as "weights" has an empty parent, which stands for the working
    // folder.
    if (parent.empty()) parent = ".";
    auto written = write_private_temp(parent, "weights-staging", bytes);
    if (!written) return ReclaimError::io(written.error());
    const fs::path staged = *written;
    // Takes the error number as an argument, so errno is read before the unlink can change it.
    auto fail_io = [&staged](int err) {
        ::unlink(staged.c_str());
        return ReclaimError::io(base::os_error_text(err));
    };
    // Hash what is on disk, the bytes that will be served later.
    UniqueFd guard(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (guard.fd < 0) return fail_io(errno);
    Status read_status;
    std::string got = sha256_hex_of_fd(guard.fd, read_status);
    if (!read_status) {
        ::unlink(staged.c_str());
        return ReclaimError::io(read_status.error());
    }
    // Both digests are compared as text, so the manifest's must use the same letter case as
    // hex_encode.
    if (got != *expected) {
        ::unlink(staged.c_str());
        return ReclaimError::hash_mismatch(*expected, got);
    }
    const fs::path target = dir / shard_file_name_for(model, shard_id);
    // Replaces an existing shard in one step. If `dir` is a mount of its own, the rename from its
    // parent fails and is reported as Io.
    if (::rename(staged.c_str(), target.c_str()) != 0) return fail_io(errno);
    return StoredShard{target, got};
}

std::variant<std::string, ServeRefusal> read_shard_for_peer(const fs::path& dir, std::string_view model,
                                                            std::uint32_t shard_id) {
    if (!safe_model_name(model)) return ServeRefusal::BadModel;
    const fs::path path = dir / shard_file_name_for(model, shard_id);
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the file type is
    // checked afterwards. O_NOFOLLOW makes a link fail with ELOOP, which is answered as Missing.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT || errno == ELOOP ? ServeRefusal::Missing : ServeRefusal::Unreadable;
    UniqueFd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return ServeRefusal::Unreadable;
    if (!S_ISREG(st.st_mode)) return ServeRefusal::Missing;
    // Checked before the buffer is allocated. A file of exactly 10,485,760 bytes is served, one
    // byte more is refused.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxShardAnswerBytes) return ServeRefusal::TooLarge;
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    // read may return less than was asked for, so the loop goes on until the size taken from fstat
    // is reached. Bytes appended meanwhile are not sent.
    while (done < out.size()) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ServeRefusal::Unreadable;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);  // a file that shrank meanwhile
    return out;
}

}  // namespace zevo::shards
