#include "shards/assembly.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "shards/assignment.hpp"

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

// A rebuilt file of the expected size is taken as assembled.
bool reusable(const Group& g, const fs::path& dest) {
    struct stat st {};
    return ::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == g.size;
}

// The temporary file a group is joined into: the rebuilt file's name with
// its extension replaced by "assembling", beside it.
fs::path temporary_of(const fs::path& dest) { return fs::path(dest).replace_extension("assembling"); }

enum class Outcome { Built, Failed, WrongSize };

// Appends one held part to `out`: WrongSize when the part file is not
// exactly the part's byte count (the join is given up), Failed when it
// cannot be read or written.
Outcome append_part(int out, const fs::path& part_path, std::uint64_t bytes, std::vector<char>& buffer) {
    Fd in(::open(part_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Outcome::Failed;
    if (static_cast<std::uint64_t>(st.st_size) != bytes) return Outcome::WrongSize;
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    for (std::uint64_t left = bytes; left > 0;) {
        ssize_t n = ::read(in.get(), buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Outcome::Failed;
        if (n == 0) return Outcome::WrongSize;  // cut short while being read
        if (!write_all(out, buffer.data(), static_cast<std::size_t>(n))) return Outcome::Failed;
        left -= static_cast<std::uint64_t>(n);
    }
    return Outcome::Built;
}

// Joins one group into its temporary file and renames that into place. The
// parts are read, never changed. A part of the wrong size removes the
// temporary file; other failures leave it for the next call to replace.
Outcome build_file(const ShardPaths& paths, const Manifest& m, const Group& g, const fs::path& dest) {
    const fs::path temporary = temporary_of(dest);
    Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!out) return Outcome::Failed;
    const fs::path part_dir = paths.shards() / m.model_id;
    std::vector<char> buffer(kBufferBytes);
    for (const Part* p : g.parts) {
        const Outcome appended = append_part(out.get(), part_dir / safe_name(p->shard_id), p->bytes, buffer);
        if (appended == Outcome::WrongSize) {
            log::warn("[swarm_shards] " + m.model_id + "/" + g.file + ": part " + p->shard_id + " is not " +
                      std::to_string(p->bytes) + " bytes");
            out.reset();
            ::unlink(temporary.c_str());
            return appended;
        }
        if (appended != Outcome::Built) return appended;
    }
    if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) return Outcome::Failed;
    if (::rename(temporary.c_str(), dest.c_str()) != 0) return Outcome::Failed;
    if (Fd dir(::open(dest.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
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
        if (!reusable(g, dest)) {
            switch (build_file(paths, *manifest, g, dest)) {
                case Outcome::Built: break;
                case Outcome::WrongSize: return std::nullopt;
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
