/*
 * Picks by hashing which parts of each model a node should hold, and reports, opens and checks the
 * part files already on disk. The node id, model id and a counter are hashed into part indices, so
 * the choice needs no stored state beyond the id kept in the data folder. The JSON functions pair
 * that id with either the chosen parts or a walk of the shards folder. Reading goes through one
 * open function that checks the path before and after opening, and completeness is judged by file
 * sizes alone.
 */
#include "shards/assignment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace zevo::shards {

using nlohmann::json;

namespace {

// b must stay within 1 to 63, since a shift by 64 is undefined; the rounds below use 13 to 32.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Four words of running hash state. The statements in a round feed one another, so reordering them
// changes every hash, and with it the node ids and part choices derived from it.
struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    // Mixes in one 8-byte word with a single round: the word goes into v3 before the round and
    // into v0 after it.
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// Reads n bytes, lowest first, whatever the machine's byte order; n may be 0 to 8. The bytes 01 02
// give 0x0201. Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended
// over the higher bits.
std::uint64_t load_le(const char* p, std::size_t n) {
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return out;
}

// Writes the lowest byte first, so 258 in 4 bytes becomes 02 01 00 00. The count must not exceed
// the width of T, as the shift would then be undefined.
template <class T>
void append_le(std::string& out, T value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out += static_cast<char>(static_cast<unsigned char>(value >> (8 * i)));
}

fs::path node_file(const ShardPaths& paths) { return paths.data / "node_id.txt"; }

// A clock set before the epoch counts as 0, so a negative time is not turned into a huge unsigned
// one.
std::string new_node_id() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return node_id_for(static_cast<std::uint64_t>(nanos), static_cast<std::uint32_t>(::getpid()));
}

json part_json(const Part& p) {
    return json{{"bytes", p.bytes},     {"end", p.end},   {"file", p.file}, {"file_bytes", p.file_bytes},
                {"file_sha256", p.file_sha256}, {"shard_id", p.shard_id}, {"start", p.start}, {"url", p.url}};
}

json aux_json(const Aux& a) { return json{{"bytes", a.bytes}, {"name", a.name}, {"sha256", a.sha256}, {"url", a.url}}; }

// Compares text only, so both paths must already be resolved. The check for '/' keeps a sibling
// out: with root /d/shards, /d/shards/m/f passes while /d/shards2/f and the root itself do not.
bool inside(const fs::path& root, const fs::path& path) {
    const std::string r = root.string();
    const std::string p = path.string();
    return p.size() > r.size() + 1 && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
    SipState s;
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(bytes.data() + i, 8));
    // The last word holds the 0 to 7 leftover bytes, with the low byte of the length on top. For
    // 20 bytes, two full words are compressed first, then 4 bytes combined with 20 << 56. It is
    // compressed even when nothing is left over.
    const std::uint64_t last =
        (static_cast<std::uint64_t>(bytes.size() & 0xff) << 56) | load_le(bytes.data() + whole, bytes.size() - whole);
    s.compress(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Hashes 8 + 8 + 4 = 20 bytes. The result is padded to 16 hex digits, which with the terminator
// fills the 17-byte buffer exactly.
std::string node_id_for(std::uint64_t unix_nanos, std::uint32_t pid) {
    std::string bytes;
    append_le(bytes, unix_nanos, 8);
    append_le(bytes, std::uint64_t{0}, 8);  // the time is hashed as a 128-bit number
    append_le(bytes, pid, 4);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13(bytes)));
    return std::string("node-") + hex;
}

fs::path shards_dir() { return base::zevo_dir() / "shards"; }

// Returns the stored id, or makes and stores a new one when the file yields nothing or invalid
// UTF-8. A failed write is ignored, so the new id is still returned but may differ on the next
// call. A changed id also changes which parts are chosen.
std::string node_id(const ShardPaths& paths) {
    std::string id = base::read_trimmed(node_file(paths));
    if (!id.empty() && base::is_valid_utf8(id)) return id;
    id = new_node_id();
    std::error_code ec;
    fs::create_directories(paths.data, ec);
    (void)base::write_file_atomic(node_file(paths), id);
    return id;
}

std::string node_id() { return node_id(ShardPaths{base::zevo_dir(), {}}); }

// Clamps before narrowing: 0 becomes 1, 200 becomes 50, and 2^32 becomes 50 rather than wrapping
// to 0.
std::uint32_t clamp_per_model(std::uint64_t per_model) {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(per_model, 1, 50));
}

// Returns distinct indices into the manifest's parts, in the order drawn; equal arguments give
// equal results. For example, with total_parts 10, part_count 4 and per_model 2, draws of 7, 2, 2,
// 0 give {2, 0}: 7 is not listed and the second 2 is a repeat.
std::vector<std::size_t> choose_parts(std::string_view node, std::string_view model_id, std::uint32_t total_parts,
                                      std::size_t part_count, std::uint64_t per_model) {
    const std::uint64_t wanted = clamp_per_model(per_model);
    // Keeps the modulo below from dividing by zero when total_parts is 0.
    const std::uint64_t modulus = std::max<std::uint64_t>(total_parts, 1);
    const std::uint64_t target = std::min<std::uint64_t>(part_count, wanted);
    std::vector<std::size_t> chosen;
    std::string key;
    // The byte 0xff cannot occur in valid UTF-8, so it separates the ids unambiguously: "ab" with
    // "c" and "a" with "bc" give different keys.
    key.append(node).push_back('\xff');
    key.append(model_id).push_back('\xff');
    const std::size_t prefix = key.size();
    // The cap on draws ends the loop when few indices are usable: with 3 wanted it stops after 192
    // draws, possibly with fewer parts than the target.
    for (std::uint64_t j = 0; chosen.size() < target && j < 64 * wanted; ++j) {
        // Drops the previous counter and keeps the shared prefix.
        key.resize(prefix);
        append_le(key, j, 8);
        const std::uint64_t i = siphash13(key) % modulus;
        if (i < part_count && std::find(chosen.begin(), chosen.end(), i) == chosen.end())
            chosen.push_back(static_cast<std::size_t>(i));
    }
    return chosen;
}

// Each result keeps its manifest beside the indices, which mean nothing against another list of
// parts. Models without parts are left out.
std::vector<ModelAssignment> assign(const ShardPaths& paths, std::string_view node, std::uint64_t per_model,
                                    bool mandatory_only) {
    const std::uint64_t wanted = clamp_per_model(per_model);
    std::vector<ModelAssignment> out;
    for (auto& manifest : load_all_shared(paths)) {
        if (manifest->parts.empty()) continue;
        if (mandatory_only && !is_mandatory(load_registry(paths), manifest->model_id)) continue;
        out.push_back(ModelAssignment{
            manifest, choose_parts(node, manifest->model_id, manifest->total_parts, manifest->parts.size(), wanted)});
    }
    return out;
}

// May create the node id file on first use. The per_model reported is the clamped value actually
// applied.
json assignment_json(const ShardPaths& paths, std::uint64_t per_model, bool mandatory_only) {
    const std::string node = node_id(paths);
    json models = json::array();
    for (const auto& a : assign(paths, node, per_model, mandatory_only)) {
        json parts = json::array();
        for (std::size_t i : a.chosen) parts.push_back(part_json(a.manifest->parts[i]));
        json aux = json::array();
        for (const auto& x : a.manifest->aux_files) aux.push_back(aux_json(x));
        models.push_back(json{{"assigned_shards", std::move(parts)},
                              {"aux_files", std::move(aux)},
                              {"hf_repo", a.manifest->hf_repo},
                              {"model_id", a.manifest->model_id}});
    }
    return json{{"models", std::move(models)}, {"node_id", node}, {"per_model", clamp_per_model(per_model)}};
}

json assignment_json(std::uint64_t per_model, bool mandatory_only) {
    return assignment_json(ShardPaths::standard(), per_model, mandatory_only);
}

bool holds_any_shard(std::string_view model_id) { return holds_any_shard(ShardPaths{base::zevo_dir(), {}}, model_id); }

// One regular file of any name or size is enough. An unsafe id, or a folder that cannot be listed,
// counts as holding nothing.
bool holds_any_shard(const ShardPaths& paths, std::string_view model_id) {
    if (!is_safe_component(model_id)) return false;
    std::error_code ec;
    fs::directory_iterator it(paths.shards() / std::string(model_id), ec);
    if (ec) return false;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        std::error_code sec;
        if (it->is_regular_file(sec)) return true;
    }
    return false;
}

// A missing shards folder gives an empty list, and a model folder that cannot be opened is
// skipped.
json held_shards_json(const ShardPaths& paths) {
    json held = json::array();
    std::error_code ec;
    fs::directory_iterator models(paths.shards(), ec);
    for (fs::directory_iterator end; !ec && models != end; models.increment(ec)) {
        std::error_code dec;
        if (!models->is_directory(dec)) continue;
        fs::directory_iterator files(models->path(), dec);
        for (; !dec && files != end; files.increment(dec)) {
            // Kept apart from dec, so that a file whose size cannot be read is listed with 0 bytes
            // instead of ending the walk of its folder.
            std::error_code sec;
            auto size = files->is_regular_file(sec) ? files->file_size(sec) : std::uintmax_t(0);
            if (sec) size = 0;
            held.push_back(json{{"bytes", static_cast<std::uint64_t>(size)},
                                {"file", base::utf8_lossy(files->path().filename().string())},
                                {"model", base::utf8_lossy(models->path().filename().string())}});
        }
    }
    // Taken before held is moved into the result.
    const std::size_t count = held.size();
    return json{{"count", count}, {"held", std::move(held)}, {"node_id", node_id(paths)}};
}

json held_shards_json() { return held_shards_json(ShardPaths{base::zevo_dir(), {}}); }

HeldFile::~HeldFile() {
    if (fd_ >= 0) ::close(fd_);
}
// The source is left with -1, so the descriptor is closed once only.
HeldFile::HeldFile(HeldFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}
// The caller takes over closing the descriptor.
int HeldFile::release() { return std::exchange(fd_, -1); }

// Opens a part file for reading and returns it with its size, or nothing if any check fails. Links
// are resolved first, and the resolved target must lie below the resolved shards folder.
std::optional<HeldFile> open_held_shard(const ShardPaths& paths, std::string_view model, std::string_view file) {
    if (!is_safe_component(model) || !is_safe_component(file)) return std::nullopt;
    std::error_code ec;
    const fs::path root = fs::canonical(paths.shards(), ec);
    if (ec) return std::nullopt;
    const fs::path target = fs::canonical(paths.shards() / std::string(model) / std::string(file), ec);
    if (ec || !inside(root, target)) return std::nullopt;
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then rejects;
    // the flag is cleared again before the file is handed out.
    int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    // Takes ownership at once, so each early return below closes the descriptor.
    HeldFile held(fd, 0);
    // The descriptor is what gets served: check where it really points, so a
    // folder swapped for a link between the check above and the open is refused.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec || !inside(root, opened)) return std::nullopt;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The size is the one seen by fstat; release keeps held from closing the descriptor now passed
    // on.
    return HeldFile(held.release(), static_cast<std::uint64_t>(st.st_size));
}

// Loads the whole file into memory, up to the size seen at opening.
std::optional<std::string> read_held_shard(const ShardPaths& paths, std::string_view model, std::string_view file) {
    auto held = open_held_shard(paths, model, file);
    if (!held) return std::nullopt;
    std::string out;
    out.resize(held->size());
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(held->fd(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // An early end means the file shrank after opening; returning nothing avoids passing on a
        // tail of zero bytes.
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return out;
}

std::optional<std::string> read_held_shard(std::string_view model, std::string_view file) {
    return read_held_shard(ShardPaths{base::zevo_dir(), {}}, model, file);
}

// True when every listed part is a regular file of exactly the expected size; contents are not
// read. An empty list is refused up front, since the loop would otherwise find nothing wrong with
// it.
bool model_complete(const ShardPaths& paths, const Manifest& m) {
    if (m.total_parts == 0 || m.parts.empty() || !is_safe_component(m.model_id)) return false;
    const fs::path dir = paths.shards() / m.model_id;
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    bool all = true;
    for (const auto& part : m.parts) {
        struct stat st {};
        // The name goes through safe_name just as when assembly opens the part, so both must keep
        // using the same mapping.
        if (::fstatat(dfd, safe_name(part.shard_id).c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != part.bytes) {
            all = false;
            break;
        }
    }
    ::close(dfd);
    return all;
}

// Looks the manifest up itself. A caller that goes on to use the manifest should pass its own, as
// assembly does, so that both steps work from the same one.
bool model_complete(const ShardPaths& paths, std::string_view model_id) {
    auto m = find_manifest(paths, model_id);
    return m && model_complete(paths, *m);
}

bool model_complete(std::string_view model_id) { return model_complete(ShardPaths::standard(), model_id); }

}  // namespace zevo::shards
