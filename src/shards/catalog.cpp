/*
 * Turns a folder of JSON manifests and a registry file beside them into the model catalog that the
 * rest of the program queries. A load lists the manifest files, reuses the cached ones whose file
 * identity is unchanged, and parses the others on several threads. Parsing tries a fast reader for
 * the plain form first and falls back to a schema-driven parse, then names that could not be used
 * in paths are refused. The registry adds when a model was registered and whether it is mandatory.
 * Registry changes go through one locked read-modify-write, while the manifest cache has its own
 * lock. The forms without a paths argument work out the standard folders anew on each call.
 */
#include "shards/catalog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/time_fmt.hpp"

namespace zevo::shards {

namespace js = base::json_strict;
using nlohmann::json;

namespace {

// Built once, on first use. A field marked Defaulted here must stay outside the required mask of
// the plain reader below, and the others must stay inside it, or the two parsers would disagree
// about which manifests are complete.
const js::Schema& manifest_schema() {
    static const js::Schema schema = [] {
        using js::Kind;
        using js::Presence;
        js::Schema aux{"struct Aux",
                       {{"name", Kind::String},
                        {"url", Kind::String},
                        {"bytes", Kind::U64, Presence::Defaulted},
                        {"sha256", Kind::String, Presence::Defaulted}}};
        js::Schema part{"struct Part",
                        {{"shard_id", Kind::String},
                         {"file", Kind::String},
                         {"url", Kind::String},
                         {"start", Kind::U64},
                         {"end", Kind::U64},
                         {"bytes", Kind::U64},
                         {"file_sha256", Kind::String, Presence::Defaulted},
                         {"file_bytes", Kind::U64, Presence::Defaulted},
                         {"blake3", Kind::String, Presence::Defaulted}}};
        return js::Schema{"struct Manifest",
                          {{"model_id", Kind::String},
                           {"hf_repo", Kind::String, Presence::Defaulted},
                           {"base_url", Kind::String, Presence::Defaulted},
                           {"shard_size_bytes", Kind::U64, Presence::Defaulted},
                           {"total_parts", Kind::U32},
                           {"total_bytes", Kind::U64, Presence::Defaulted},
                           {"aux_files", js::sequence_of(js::record_of(std::move(aux))), Presence::Defaulted},
                           {"parts", js::sequence_of(js::record_of(std::move(part)))}}};
    }();
    return schema;
}

// An absent key gives an empty string, which is how Defaulted fields get their value. A key that
// is present must already have been checked as a string, since get throws on another type.
template <class J>
std::string text_of(const J& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? std::string() : it->template get<std::string>();
}

// The numeric twin of text_of: an absent key gives 0, so a missing size and a size of 0 look the
// same to callers.
template <class J>
std::uint64_t number_of(const J& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? 0 : it->template get<std::uint64_t>();
}

// Size, modification time and inode: a file with the same three is taken as unchanged.
struct FileIdentity {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Uses stat, not lstat, so a linked manifest is identified by its target and a change to the
// target is noticed. Gives nothing when the file cannot be examined, for instance because it
// vanished after being listed.
std::optional<FileIdentity> identity_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2000000005. Two
    // writes within the same second can then still be told apart.
    return FileIdentity{static_cast<std::uint64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                        static_cast<std::uint64_t>(st.st_ino)};
}

// A rejected file is cached as well, with a null manifest. Without that entry it would be parsed
// and warned about again on every load; it is retried once its identity changes.
struct CachedManifest {
    FileIdentity identity;
    std::shared_ptr<const Manifest> manifest;  // null: the file is skipped (warned once)
};

// Guards each access to manifest_cache, which the reading threads share. It is held for lookups
// and insertions only, not while a file is read or parsed.
std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}
std::map<fs::path, CachedManifest>& manifest_cache() {
    static std::map<fs::path, CachedManifest> cache;
    return cache;
}

// Reads and checks one manifest file; a skipped file is logged here.
std::shared_ptr<const Manifest> read_manifest_file(const fs::path& path, const FileIdentity& identity) {
    const std::string quoted = json(path.string()).dump();
    // The size comes from the earlier stat, so an oversized file is turned away before any of it
    // is loaded into memory.
    if (identity.size > kMaxManifestBytes) {
        log::warn("[swarm_shards] manifest parse hatası " + quoted + ": file over " +
                  std::to_string(kMaxManifestBytes) + " bytes");
        return nullptr;
    }
    auto text = base::read_file(path);
    if (!text) return nullptr;
    auto manifest = parse_manifest(*text);
    if (!manifest) {
        log::warn("[swarm_shards] manifest parse hatası " + quoted + ": " + manifest.error());
        return nullptr;
    }
    // Checking names at load time means that a manifest with an unusable model or shard id never
    // enters the catalog list.
    if (auto why = unsafe_manifest_reason(*manifest)) {
        log::warn("[swarm_shards] manifest parse hatası " + quoted + ": " + *why);
        return nullptr;
    }
    return std::make_shared<const Manifest>(std::move(manifest.value()));
}

// Serialises registry writers inside this process only; it does not hold off another process. It
// is not recursive, so a change callback must not call save_registry or update_registry.
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

// The registry as stored: its parsed value, or nothing when the file is
// missing, unreadable, too large or not JSON.
std::optional<json> read_registry_file(const ShardPaths& paths) {
    auto identity = identity_of(paths.registry());
    if (!identity) return std::nullopt;
    if (identity->size > kMaxRegistryBytes) {
        log::warn("[swarm_shards] registry " + json(paths.registry().string()).dump() + " over " +
                  std::to_string(kMaxRegistryBytes) + " bytes, ignored");
        return std::nullopt;
    }
    auto text = base::read_file(paths.registry());
    if (!text) return std::nullopt;
    // The false argument turns off exceptions: bad JSON comes back as a discarded value, which is
    // tested next.
    json j = json::parse(*text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// Callers hold registry_mutex. Failures are logged and not returned, so a caller cannot tell from
// the call whether the registry was stored.
void write_registry_file(const ShardPaths& paths, const json& registry) {
    std::string text;
    try {
        // dump throws when a string is not valid UTF-8. The text is therefore made in full before
        // the file is touched, and such a failure leaves the stored registry as it was.
        text = registry.dump(2);
    } catch (const json::exception& e) {
        log::warn(std::string("[swarm_shards] registry not written: ") + e.what());
        return;
    }
    if (auto st = base::write_file_atomic(paths.registry(), text); !st)
        log::warn("[swarm_shards] registry not written: " + st.error());
}

// Read-modify-write of the registry under the process's registry lock. A
// registry whose top level is not an object is kept aside and replaced by a
// fresh object, so it can take entries again.
template <class Fn>
void update_registry(const ShardPaths& paths, Fn&& change) {
    std::lock_guard lock(registry_mutex());
    std::error_code ec;
    // The folder is not created here: with no manifests folder, a change is dropped without a
    // message.
    if (!fs::is_directory(paths.manifests, ec)) return;
    json registry = read_registry_file(paths).value_or(json::object());
    if (!registry.is_object()) {
        // With a clock at 100 the copy is "_registry.json.bak-100". Its extension is then
        // ".bak-100", so load_all_shared does not pick it up as a manifest.
        const fs::path kept =
            paths.manifests / ("_registry.json.bak-" + std::to_string(std::max<std::int64_t>(0, base::unix_seconds())));
        fs::rename(paths.registry(), kept, ec);
        log::warn("[swarm_shards] registry is not an object; kept as " + kept.filename().string());
        registry = json::object();
    }
    change(registry);
    write_registry_file(paths, registry);
}

}  // namespace

// Refuses ".." anywhere in the name, so "a..b" fails as well as "..". The explicit length 3 is
// needed because the set of forbidden characters ends in a NUL, where a plain C string would stop.
bool is_safe_component(std::string_view name) {
    if (name.empty() || name == ".") return false;
    if (name.find("..") != std::string_view::npos) return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

namespace {

// A reader for the plain form of a manifest, as our own tools write it:
// objects whose keys and strings are printable ASCII without escapes,
// numbers that are unsigned integers, each known field present once with its
// right type. It builds the Manifest straight from the text, several times
// faster than the general parse below. Anything else (another form, or an
// error to report) makes it give up, and the general parse decides.
class PlainManifestReader {
public:
    // Keeps pointers into the text, which must outlive the reader. Use one reader for one read:
    // the position only moves forward and is not restored after a failure.
    explicit PlainManifestReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // The manifest is built in a local, so whatever was filled in before giving up is discarded.
    // Anything but white space after the closing brace also makes it give up.
    std::optional<Manifest> read() {
        Manifest m;
        if (!read_manifest(m)) return std::nullopt;
        skip_space();
        if (p_ != end_) return std::nullopt;
        return m;
    }

private:
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    // Moves past the character only when it matches. Leading white space is skipped either way,
    // which is harmless because it has no meaning between tokens.
    bool take(char c) {
        skip_space();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool peek(char c) {
        skip_space();
        return p_ != end_ && *p_ == c;
    }
    // Returns a view into the text without the quotes. No unescaping is needed, because a
    // backslash makes the reader give up and the raw bytes are therefore the value.
    bool string(std::string_view& out) {
        if (!take('"')) return false;
        const char* start = p_;
        // Eight bytes at a time while none of them is a quote, a backslash or
        // outside printable ASCII; the byte loop settles the word that has one.
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        // Tests all eight bytes for b at once. The xor turns a matching byte into 0, and
        // subtracting 1 then borrows into its high bit. For a quote, 0x22 ^ 0x22 = 0 and 0 - 1 =
        // 0xff, so the bit is set; for 'A', 0x41 ^ 0x22 = 0x63 becomes 0x62 and it stays clear. A
        // borrow may also mark a neighbour of a real match, but only zero or non-zero matters
        // here.
        auto has_byte = [](std::uint64_t w, std::uint8_t b) { return ((w ^ (ones * b)) - ones) & ~(w ^ (ones * b)) & highs; };
        while (end_ - p_ >= 8) {
            std::uint64_t w;
            // memcpy reads the word at any alignment. Byte order does not matter, since the
            // position of a hit is not used.
            std::memcpy(&w, p_, 8);
            // The last term finds control characters: 0x0a - 0x20 wraps to 0xea, whose high bit is
            // set, while a space gives 0 and passes. The highs term catches bytes from 0x80 up.
            const std::uint64_t special = has_byte(w, '"') | has_byte(w, '\\') | has_byte(w, 0x7f) | (w & highs) |
                                          ((w - ones * 0x20) & ~w & highs);
            if (special) break;
            p_ += 8;
        }
        // Handles the word that stopped the fast loop and also the last stretch of fewer than
        // eight bytes.
        while (p_ != end_ && *p_ != '"') {
            const auto c = static_cast<unsigned char>(*p_);
            if (c < 0x20 || c > 0x7e || c == '\\') return false;
            ++p_;
        }
        // The text ended before a closing quote.
        if (p_ == end_) return false;
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }
    // Copies the characters, so the finished Manifest does not depend on the text it was read
    // from.
    bool string(std::string& out) {
        std::string_view v;
        if (!string(v)) return false;
        out.assign(v);
        return true;
    }
    // Leaves out untouched on failure. The limit is checked on the complete value, after the
    // 64-bit overflow check made at each digit.
    bool number(std::uint64_t& out, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
        skip_space();
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        // JSON allows "0" but not "07"; the general parse gets to report the latter.
        if (*p_ == '0' && p_ + 1 != end_ && p_[1] >= '0' && p_[1] <= '9') return false;
        std::uint64_t v = 0;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            const auto digit = static_cast<std::uint64_t>(*p_ - '0');
            // Tests before multiplying, so v cannot wrap. At v = 1844674407370955161 a next digit
            // of 5 still fits, giving the largest 64-bit value; with 6 the bound drops to
            // 1844674407370955160 and the number is refused.
            if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
            v = v * 10 + digit;
            ++p_;
        }
        // "12.0" or "1e3" would otherwise stop after the digits; these forms are left to the
        // general parse.
        if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        if (v > max) return false;
        out = v;
        return true;
    }
    // A value of a field we do not read: a plain string, an unsigned number, true, false or null.
    bool skip_scalar() {
        skip_space();
        if (p_ == end_) return false;
        if (*p_ == '"') {
            std::string_view ignored;
            return string(ignored);
        }
        if (*p_ >= '0' && *p_ <= '9') {
            std::uint64_t ignored;
            return number(ignored);
        }
        // What follows the word is not checked here: in "truex" the word matches, and the caller
        // then fails to find its comma or closing brace.
        for (std::string_view word : {"true", "false", "null"})
            if (static_cast<std::size_t>(end_ - p_) >= word.size() && std::string_view(p_, word.size()) == word) {
                p_ += word.size();
                return true;
            }
        return false;
    }
    // Reads "{ key: value, ... }", handing each key to `field`, which reads its value.
    // Every key in `required` must come, and no key twice.
    template <std::size_t N, class F>
    bool object(const std::array<std::string_view, N>& known, std::uint32_t required, F&& field) {
        // Bit i of required and of seen stands for known[i], so the order of the key list, the
        // mask and the caller's switch must change together. With a 32-bit mask, N can be at most
        // 32.
        if (!take('{')) return false;
        std::uint32_t seen = 0;
        std::vector<std::string_view> others;
        if (!peek('}')) {
            do {
                std::string_view key;
                if (!string(key) || !take(':')) return false;
                std::size_t index = N;
                for (std::size_t i = 0; i < N; ++i)
                    if (known[i] == key) {
                        index = i;
                        break;
                    }
                // Unknown keys are tolerated when their value is a scalar, but are remembered so
                // that a repeated one is refused too. An unknown key with an object or array as
                // its value makes the reader give up.
                if (index == N) {
                    if (std::find(others.begin(), others.end(), key) != others.end()) return false;
                    others.push_back(key);
                    if (!skip_scalar()) return false;
                    // In a do-while, continue jumps to the condition, so the comma after the
                    // skipped value is still consumed.
                    continue;
                }
                if (seen & (1u << index)) return false;
                seen |= 1u << index;
                if (!field(index)) return false;
            } while (take(','));
        }
        return take('}') && (seen & required) == required;
    }
    template <class F>
    bool array(F&& element) {
        // The empty array is settled first; after that an element must follow each comma, so
        // "[1,]" fails in element.
        if (!take('[')) return false;
        if (take(']')) return true;
        do
            if (!element()) return false;
        while (take(','));
        return take(']');
    }

    bool read_part(Part& part) {
        static constexpr std::array<std::string_view, 9> KEYS = {"shard_id", "file",        "url",
                                                                 "start",    "end",         "bytes",
                                                                 "file_sha256", "file_bytes", "blake3"};
        // Bits 0 to 5 are required, shard_id through bytes; the two file_ fields and blake3 may be
        // missing and keep their defaults.
        return object(KEYS, 0b00111111u, [&](std::size_t i) {
            switch (i) {
                case 0: return string(part.shard_id);
                case 1: return string(part.file);
                case 2: return string(part.url);
                case 3: return number(part.start);
                case 4: return number(part.end);
                case 5: return number(part.bytes);
                case 6: return string(part.file_sha256);
                case 7: return number(part.file_bytes);
                default: return string(part.blake3);
            }
        });
    }
    bool read_aux(Aux& aux) {
        static constexpr std::array<std::string_view, 4> KEYS = {"name", "url", "bytes", "sha256"};
        // Only name and url are required.
        return object(KEYS, 0b0011u, [&](std::size_t i) {
            switch (i) {
                case 0: return string(aux.name);
                case 1: return string(aux.url);
                case 2: return number(aux.bytes);
                default: return string(aux.sha256);
            }
        });
    }
    bool read_manifest(Manifest& m) {
        static constexpr std::array<std::string_view, 8> KEYS = {"model_id",    "hf_repo",     "base_url",
                                                                 "shard_size_bytes", "total_parts", "total_bytes",
                                                                 "aux_files",   "parts"};
        // Bits 0, 4 and 7 are required: model_id, total_parts and parts.
        return object(KEYS, 0b10010001u, [&](std::size_t i) {
            switch (i) {
                case 0: return string(m.model_id);
                case 1: return string(m.hf_repo);
                case 2: return string(m.base_url);
                case 3: return number(m.shard_size_bytes);
                case 4: {
                    std::uint64_t parts = 0;
                    // The limit makes the cast below lossless; a larger count goes to the general
                    // parse.
                    if (!number(parts, std::numeric_limits<std::uint32_t>::max())) return false;
                    m.total_parts = static_cast<std::uint32_t>(parts);
                    return true;
                }
                case 5: return number(m.total_bytes);
                // Each element is filled in place at the end of the vector. If one fails, the
                // half-filled entry goes away with the whole manifest in read.
                case 6: return array([&] { return read_aux(m.aux_files.emplace_back()); });
                // The announced count alone is not relied on: with 6400 bytes of text left, at
                // most 100 parts are reserved even if the header claims billions. When total_parts
                // comes after parts in the text it is still 0 here, nothing is reserved, and the
                // vector simply grows.
                default:
                    // Room for the parts the header announces, as far as the text can hold them.
                    m.parts.reserve(std::min<std::size_t>(m.total_parts, static_cast<std::size_t>(end_ - p_) / 64));
                    return array([&] { return read_part(m.parts.emplace_back()); });
            }
        });
    }

    const char* p_;
    const char* end_;
};

}  // namespace

// A refusal by the plain reader is not an error in itself: the general parse reads the text again
// from the start and supplies either the manifest or the message. A new field has to be added to
// both paths, or its value would depend on how the file happens to be formatted.
Result<Manifest> parse_manifest(std::string_view text) {
    if (auto plain = PlainManifestReader(text).read()) return std::move(*plain);
    return parse_manifest_general(text);
}

// The record is checked against the schema first, and the field getters below rely on the types it
// established.
Result<Manifest> parse_manifest_general(std::string_view text) {
    auto read = js::read_record(text, manifest_schema());
    if (!read) return Result<Manifest>::fail(read.error());
    const auto& j = *read;
    Manifest m;
    m.model_id = text_of(j, "model_id");
    m.hf_repo = text_of(j, "hf_repo");
    m.base_url = text_of(j, "base_url");
    m.shard_size_bytes = number_of(j, "shard_size_bytes");
    m.total_parts = static_cast<std::uint32_t>(number_of(j, "total_parts"));
    m.total_bytes = number_of(j, "total_bytes");
    if (auto aux = j.find("aux_files"); aux != j.end()) {
        for (const auto& a : *aux)
            m.aux_files.push_back(Aux{text_of(a, "name"), text_of(a, "url"), number_of(a, "bytes"), text_of(a, "sha256")});
    }
    // parts is required by the schema, hence at; aux_files may be absent and is looked up with
    // find.
    for (const auto& p : j.at("parts")) {
        m.parts.push_back(Part{text_of(p, "shard_id"), text_of(p, "file"), text_of(p, "url"), number_of(p, "start"),
                               number_of(p, "end"), number_of(p, "bytes"), text_of(p, "file_sha256"),
                               number_of(p, "file_bytes"), text_of(p, "blake3")});
    }
    return m;
}

// Returns the reason for refusing the manifest, or nothing when its names can be used. "_registry"
// is reserved because unregister_model builds a file name from the id plus ".json".
std::optional<std::string> unsafe_manifest_reason(const Manifest& manifest) {
    if (!is_safe_component(manifest.model_id) || manifest.model_id == "_registry")
        return "model_id " + json(manifest.model_id).dump() + " cannot name a folder";
    // is_safe_component(safe_name(id)) without building the name: the
    // replacements leave no '/' and neither make nor break a "..".
    auto part_name_safe = [](std::string_view id) {
        // A slash is accepted here, unlike in is_safe_component, because safe_name replaces it:
        // "a/b#3" becomes "a_b_p3".
        return !id.empty() && id != "." && id.find("..") == std::string_view::npos &&
               id.find_first_of(std::string_view("\\\0", 2)) == std::string_view::npos;
    };
    for (const auto& part : manifest.parts) {
        if (!part_name_safe(part.shard_id))
            return "shard_id " + json(part.shard_id).dump() + " cannot name a file";
    }
    return std::nullopt;
}

ShardPaths ShardPaths::standard() { return ShardPaths{base::zevo_dir(), manifests_dir()}; }

// Reads the Linux link to the running program; an empty path means that it could not be read.
fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

namespace {

fs::path manifests_in_working_folder() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path("manifests") : cwd / "manifests";
}

}  // namespace

// The working folder wins over the folder of the executable. When neither has a manifests folder,
// the working folder's path is returned all the same, so the result may not exist.
fs::path manifests_dir() {
    std::error_code ec;
    fs::path in_cwd = manifests_in_working_folder();
    if (fs::is_directory(in_cwd, ec)) return in_cwd;
    if (fs::path exe = executable_dir(); !exe.empty() && fs::is_directory(exe / "manifests", ec))
        return exe / "manifests";
    return in_cwd;
}

// Creates the folder when needed; an empty path tells the caller that this failed.
fs::path manifests_dir_for_writing() {
    fs::path dir = manifests_dir();
    if (!base::ensure_dir(dir)) return {};
    return dir;
}

// Returns the accepted manifests in file path order. The objects are shared with the cache and
// const, so callers can keep them after a later load has replaced the entry.
std::vector<std::shared_ptr<const Manifest>> load_all_shared(const ShardPaths& paths) {
    std::vector<std::shared_ptr<const Manifest>> out;
    std::error_code ec;
    fs::directory_iterator it(paths.manifests, ec);
    if (ec) return out;
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".json") files.push_back(it->path());
    }
    // Directory order is unspecified. Sorting keeps listings stable and decides which file
    // find_manifest takes when two carry the same model id.
    std::sort(files.begin(), files.end());

    // Cached manifests first; the files that changed (all of them on the
    // first call of a process) are read in parallel: a catalog of large
    // manifests is megabytes of JSON.
    std::vector<std::shared_ptr<const Manifest>> slots(files.size());
    // Each file keeps its index in slots, so the sorted order survives whichever thread finishes
    // first.
    std::vector<std::pair<std::size_t, FileIdentity>> misses;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto identity = identity_of(files[i]);
        // The slot stays null and is dropped at the end.
        if (!identity) continue;
        std::lock_guard lock(cache_mutex());
        auto hit = manifest_cache().find(files[i]);
        // A matching entry counts as a hit even when its manifest is null, which keeps a rejected
        // file from being parsed again.
        if (hit != manifest_cache().end() && hit->second.identity == *identity)
            slots[i] = hit->second.manifest;
        else
            misses.emplace_back(i, *identity);
    }
    std::atomic<std::size_t> next{0};
    auto read_misses = [&] {
        // fetch_add gives each index to exactly one thread. The threads then write to different
        // slots, so slots itself needs no lock, and misses is no longer changed at this point.
        for (std::size_t k; (k = next.fetch_add(1)) < misses.size();) {
            const auto& [i, identity] = misses[k];
            slots[i] = read_manifest_file(files[i], identity);
            std::lock_guard lock(cache_mutex());
            manifest_cache()[files[i]] = CachedManifest{identity, slots[i]};
        }
    };
    // The calling thread works too, hence the two "minus one" terms. Ten misses on four cores give
    // min(9, 7, 3) = 3 helpers, four threads in all. hardware_concurrency may return 0, and the
    // max keeps the subtraction from wrapping.
    const std::size_t helpers =
        std::min<std::size_t>({misses.size() > 0 ? misses.size() - 1 : 0, 7,
                               std::max(1u, std::thread::hardware_concurrency()) - 1});
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(read_misses);
    // With no helpers, this call does all the reading.
    read_misses();
    // Must come before slots is read, and before the locals that the threads use by reference go
    // away.
    for (auto& t : threads) t.join();

    for (auto& m : slots)
        if (m) out.push_back(std::move(m));
    return out;
}

std::vector<std::shared_ptr<const Manifest>> load_all_shared() { return load_all_shared(ShardPaths::standard()); }

// Copies every manifest with all its parts; load_all_shared avoids that cost.
std::vector<Manifest> load_all(const ShardPaths& paths) {
    std::vector<Manifest> out;
    for (const auto& m : load_all_shared(paths)) out.push_back(*m);
    return out;
}

std::vector<Manifest> load_all() { return load_all(ShardPaths::standard()); }

// Goes through a full catalog load and takes the first match in path order, or null. The returned
// pointer keeps the manifest alive after the list is gone.
std::shared_ptr<const Manifest> find_manifest(const ShardPaths& paths, std::string_view model_id) {
    for (auto& m : load_all_shared(paths))
        if (m->model_id == model_id) return m;
    return nullptr;
}

// A missing or unparsable registry reads as an empty object. Other JSON is returned as it stands,
// even an array, which registry_entry allows for.
json load_registry(const ShardPaths& paths) { return read_registry_file(paths).value_or(json::object()); }
json load_registry() { return load_registry(ShardPaths::standard()); }

// Replaces the whole file with the given value. Entries added since the caller loaded its copy are
// lost, so single changes belong in update_registry.
void save_registry(const ShardPaths& paths, const json& registry) {
    std::lock_guard lock(registry_mutex());
    write_registry_file(paths, registry);
}
void save_registry(const json& registry) { save_registry(ShardPaths::standard(), registry); }

// Replaces the model's whole entry, so registering it again also renews added_ts. The optional
// flag is stored inverted, as "mandatory".
void register_model(const ShardPaths& paths, std::string_view model_id, bool optional) {
    // Clamped at 0 before the cast, as a negative clock value would become a huge unsigned number.
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, base::unix_seconds()));
    update_registry(paths, [&](json& registry) {
        registry[std::string(model_id)] = json{{"added_ts", now}, {"mandatory", !optional}};
    });
}
void register_model(std::string_view model_id, bool optional) {
    register_model(ShardPaths::standard(), model_id, optional);
}

// Drops the registry entry first, then the manifest file named after the id. A manifest stored
// under another file name stays, and so stays in the catalog.
void unregister_model(const ShardPaths& paths, std::string_view model_id) {
    update_registry(paths, [&](json& registry) { registry.erase(std::string(model_id)); });
    // Only a file directly inside the manifests folder, never the registry itself.
    if (!is_safe_component(model_id) || model_id == "_registry") return;
    std::error_code ec;
    // The error code is ignored: a file that is already gone is no failure.
    fs::remove(paths.manifests / (std::string(model_id) + ".json"), ec);
}
void unregister_model(std::string_view model_id) { unregister_model(ShardPaths::standard(), model_id); }

namespace {

// The pointer refers into registry and is valid only while that value lives unchanged. Null covers
// a registry or an entry that is not an object, as well as a missing entry.
const json* registry_entry(const json& registry, std::string_view model_id) {
    if (!registry.is_object()) return nullptr;
    auto it = registry.find(std::string(model_id));
    return it == registry.end() || !it->is_object() ? nullptr : &*it;
}

// Gives 0 for a missing entry and for a time that is absent, negative or not an integer, so 0
// means unknown.
std::uint64_t added_ts_in(const json& registry, std::string_view model_id) {
    const json* entry = registry_entry(registry, model_id);
    if (!entry) return 0;
    auto it = entry->find("added_ts");
    if (it == entry->end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // Signed values are tested before conversion: -5 gives 0 and does not wrap.
    return it->get<std::int64_t>() < 0 ? 0 : it->get<std::uint64_t>();
}

}  // namespace

std::uint64_t model_added_ts(const ShardPaths& paths, std::string_view model_id) {
    return added_ts_in(load_registry(paths), model_id);
}
std::uint64_t model_added_ts(std::string_view model_id) { return model_added_ts(ShardPaths::standard(), model_id); }

// Only an explicit false makes a model optional. A manifest with no registry entry, or with a
// "mandatory" that is not a boolean, counts as mandatory.
bool is_mandatory(const json& registry, std::string_view model_id) {
    const json* entry = registry_entry(registry, model_id);
    if (!entry) return true;
    auto it = entry->find("mandatory");
    return it == entry->end() || !it->is_boolean() || it->get<bool>();
}

// Case-sensitive match on the start of the id. Each prefix has at least five characters, so the
// length test only skips ids that could not match; no prefix begins another, so their order does
// not matter.
Role role_of(std::string_view id) {
    if (id.size() > 4) {
        if (id.starts_with("brain")) return {"Main Intelligence / Orchestra", "general", "🧠"};
        if (id.starts_with("coder")) return {"Code", "code", "💻"};
        if (id.starts_with("vision")) return {"Vision (image reading)", "vision", "👁"};
        if (id.starts_with("image")) return {"Image Generation", "image", "🎨"};
        if (id.starts_with("video")) return {"Video / Animation", "video", "🎬"};
    }
    return {"General", "general", "🤖"};
}

// Makes an id usable as a single file name by replacing '/' and '#'. unsafe_manifest_reason
// depends on exactly these replacements, so a change here must be carried over there.
std::string safe_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '/')
            out += '_';
        else if (c == '#')
            out += "_p";
        else
            out += c;
    }
    return out;
}

// Decimal gigabytes with one digit: 1,250,000,000 bytes give 1.25, then 12.5, which rounds up to
// 13 and returns 1.3.
double total_gb(std::uint64_t total_bytes) {
    return std::round(static_cast<double>(total_bytes) / 1e9 * 10.0) / 10.0;
}

json catalog_json(const ShardPaths& paths) {
    const auto all = load_all_shared(paths);
    // One reading of the registry serves the whole listing.
    const json registry = load_registry(paths);
    json models = json::array();
    for (const auto& m : all) {
        const Role role = role_of(m->model_id);
        const bool mandatory = is_mandatory(registry, m->model_id);
        models.push_back(json{{"added_ts", added_ts_in(registry, m->model_id)},
                              {"hf_repo", m->hf_repo},
                              {"icon", role.icon},
                              {"mandatory", mandatory},
                              {"model_id", m->model_id},
                              {"optional", !mandatory},
                              {"role", role.label},
                              {"shard_size_bytes", m->shard_size_bytes},
                              {"task", role.task},
                              {"total_bytes", m->total_bytes},
                              {"total_gb", total_gb(m->total_bytes)},
                              {"total_parts", m->total_parts}});
    }
    // model_count matches the length of models, because the loop adds one entry for each loaded
    // manifest.
    return json{{"model_count", all.size()}, {"models", std::move(models)}};
}

json catalog_json() { return catalog_json(ShardPaths::standard()); }

}  // namespace zevo::shards
