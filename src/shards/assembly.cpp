#include "shards/assembly.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "crypto/blake3.hpp"
#include "shards/assignment.hpp"
#include "shards/part_records.hpp"

namespace zevo::shards {

namespace {

constexpr std::size_t kBufferBytes = 1u << 20;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &len);
        return digest_hex(digest, len);
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// One lock per model (and data folder) around the whole assembly.
std::shared_ptr<std::mutex> model_lock(const ShardPaths& paths, std::string_view model_id) {
    static std::mutex guard;
    static std::map<std::string, std::weak_ptr<std::mutex>> locks;
    std::lock_guard lock(guard);
    const std::string key = paths.data.string() + '\0' + std::string(model_id);
    auto& slot = locks[key];
    auto held = slot.lock();
    if (!held) {
        held = std::make_shared<std::mutex>();
        slot = held;
    }
    return held;
}

struct Group {
    std::string file;  // the manifest's `file`
    std::string name;  // rebuilt file name
    std::vector<const Part*> parts;
    std::uint64_t size = 0;
    std::string sha256;  // expected, lower case; empty when none is given
};

// The groups in byte-wise `file` order, parts by `start`; nothing when two
// files would share a rebuilt name or one has none.
std::optional<std::vector<Group>> group_parts(const Manifest& m) {
    std::map<std::string, Group> by_file;
    for (const auto& p : m.parts) {
        Group& g = by_file[p.file];
        g.file = p.file;
        g.parts.push_back(&p);
        g.size += p.bytes;
        if (g.sha256.empty() && !p.file_sha256.empty()) g.sha256 = lower_hex(p.file_sha256);
    }
    std::vector<Group> out;
    std::map<std::string, std::string> names;
    for (auto& [file, g] : by_file) {
        auto name = rebuilt_name(file);
        if (!name) {
            log::warn("[swarm_shards] " + m.model_id + ": file \"" + file + "\" has no usable name");
            return std::nullopt;
        }
        if (auto [it, fresh] = names.emplace(*name, file); !fresh) {
            log::warn("[swarm_shards] " + m.model_id + ": files \"" + it->second + "\" and \"" + file +
                      "\" would both be rebuilt as " + *name);
            return std::nullopt;
        }
        g.name = *name;
        std::stable_sort(g.parts.begin(), g.parts.end(), [](const Part* a, const Part* b) { return a->start < b->start; });
        out.push_back(std::move(g));
    }
    return out;
}

bool is_gguf(std::string_view file) {
    if (file.size() < 5) return false;
    std::string tail(file.substr(file.size() - 5));
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".gguf";
}

// A rebuilt file verified earlier and untouched since.
bool reusable(const ShardPaths& paths, const std::string& model, const Group& g, const fs::path& dest) {
    auto now = stat_identity(dest);
    if (!now || now->size != g.size) return false;
    auto rec = file_record(paths, model, g.name);
    return rec && rec->size == now->size && rec->mtime_ns == now->mtime_ns && rec->inode == now->inode &&
           rec->sha256 == g.sha256;
}

enum class Outcome { Built, Failed, Refused };

// Joins one group into a staged file, checking every part, and renames it
// into place. Refused: the content did not check out (bad parts dropped).
Outcome build_file(const ShardPaths& paths, const Manifest& m, const Group& g, const fs::path& dest) {
    const fs::path staging_dir = paths.partial() / m.model_id;
    if (!base::ensure_private_dir(paths.partial()) || !base::ensure_private_dir(staging_dir)) return Outcome::Failed;
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const fs::path staged =
        staging_dir / (g.name + "." + std::to_string(::getpid()) + "." + std::to_string(rng()) + ".assembling");
    Fd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return Outcome::Failed;
    struct Cleanup {
        const fs::path& path;
        bool keep = false;
        ~Cleanup() {
            if (!keep) ::unlink(path.c_str());
        }
    } cleanup{staged};

    const fs::path part_dir = paths.shards() / m.model_id;
    std::vector<char> buffer(kBufferBytes);
    Sha256 sha;
    std::vector<const Part*> bad;
    for (const Part* p : g.parts) {
        const std::string part_file = safe_name(p->shard_id);
        Fd in(::open((part_dir / part_file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        struct stat st {};
        if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Outcome::Failed;
        if (static_cast<std::uint64_t>(st.st_size) != p->bytes) {
            bad.push_back(p);
            continue;
        }
        ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        crypto::Blake3Hasher hasher;
        std::uint64_t left = p->bytes;
        while (left > 0) {
            ssize_t n = ::read(in.get(), buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Outcome::Failed;
            hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            sha.update(buffer.data(), static_cast<std::size_t>(n));
            if (bad.empty() && !write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))) return Outcome::Failed;
            left -= static_cast<std::uint64_t>(n);
        }
        const std::string digest = digest_hex(hasher.finalize().data(), crypto::BLAKE3_DIGEST_BYTES);
        auto record = part_record(paths, m.model_id, part_file);
        const bool matches_record = record && record->bytes == p->bytes && record->blake3 == digest;
        const bool matches_manifest = p->blake3.empty() || lower_hex(p->blake3) == digest;
        if (!matches_record || !matches_manifest) bad.push_back(p);
    }

    auto drop = [&](const Part* p, const char* why) {
        const std::string part_file = safe_name(p->shard_id);
        log::warn("[swarm_shards] " + m.model_id + "/" + g.file + ": part " + p->shard_id + " " + why + ", dropped");
        std::error_code ec;
        fs::remove(part_dir / part_file, ec);
        drop_part_record(paths, m.model_id, part_file);
    };
    if (!bad.empty()) {
        for (const Part* p : bad) drop(p, "does not match its digest");
        return Outcome::Refused;
    }
    const std::string file_sha = sha.hex();
    if (!g.sha256.empty() && file_sha != g.sha256) {
        log::warn("[swarm_shards] " + m.model_id + "/" + g.file + ": SHA-256 " + file_sha + " differs from the manifest's");
        for (const Part* p : g.parts) {
            auto record = part_record(paths, m.model_id, safe_name(p->shard_id));
            if (!record || record->from_peer()) drop(p, "came from a peer");
        }
        return Outcome::Refused;
    }
    if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) return Outcome::Failed;
    drop_file_record(paths, m.model_id, g.name);
    if (::rename(staged.c_str(), dest.c_str()) != 0) return Outcome::Failed;
    cleanup.keep = true;
    if (Fd dir(::open(dest.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
    if (auto identity = stat_identity(dest)) {
        identity->sha256 = g.sha256;
        set_file_record(paths, m.model_id, g.name, *identity);
    }
    log::info("[swarm_shards] " + m.model_id + "/" + g.file + " assembled (" + std::to_string(g.size) + " bytes)");
    return Outcome::Built;
}

}  // namespace

std::optional<std::string> rebuilt_name(std::string_view file) {
    auto slash = file.rfind('/');
    std::string name(slash == std::string_view::npos ? file : file.substr(slash + 1));
    for (std::size_t at = name.find(".."); at != std::string::npos; at = name.find("..", at + 1)) name.replace(at, 2, "_");
    if (!is_safe_component(name)) return std::nullopt;
    return name;
}

std::optional<fs::path> assembled_model_path(const ShardPaths& paths, std::string_view model_id) {
    if (!is_safe_component(model_id)) return std::nullopt;
    auto lock_of_model = model_lock(paths, model_id);
    std::lock_guard lock(*lock_of_model);
    auto manifest = find_manifest(paths, model_id);
    if (!manifest || !model_complete(paths, *manifest)) return std::nullopt;
    auto groups = group_parts(*manifest);
    if (!groups) return std::nullopt;
    const fs::path dir = paths.models() / std::string(model_id);
    if (!base::ensure_dir(dir)) return std::nullopt;
    std::optional<fs::path> chosen;
    for (const auto& g : *groups) {
        const fs::path dest = dir / g.name;
        if (!reusable(paths, manifest->model_id, g, dest)) {
            switch (build_file(paths, *manifest, g, dest)) {
                case Outcome::Built: break;
                case Outcome::Refused: return std::nullopt;
                case Outcome::Failed:
                    log::warn("[swarm_shards] " + manifest->model_id + "/" + g.file + ": could not be rebuilt");
                    return std::nullopt;
            }
        }
        if (!chosen && is_gguf(g.file)) chosen = dest;
    }
    return chosen;
}

std::optional<fs::path> assembled_model_path(std::string_view model_id) {
    return assembled_model_path(ShardPaths::standard(), model_id);
}

}  // namespace zevo::shards
