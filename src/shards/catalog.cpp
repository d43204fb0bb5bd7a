#include "shards/catalog.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <fstream>
#include <map>
#include <system_error>
#include <memory>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "shards/assignment.hpp"

namespace zevo::shards {

namespace {

using nlohmann::json;

template <class T>
bool read_uint(const json& obj, const char* key, T& out, bool required, std::string& err) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (required) err = std::string("missing field `") + key + "`";
        return !required;
    }
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
        err = std::string("invalid type for `") + key + "`";
        return false;
    }
    auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) {
        err = std::string("number out of range for `") + key + "`";
        return false;
    }
    out = static_cast<T>(v);
    return true;
}

bool read_text(const json& obj, const char* key, std::string& out, bool required, std::string& err) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (required) err = std::string("missing field `") + key + "`";
        return !required;
    }
    if (!it->is_string()) {
        err = std::string("invalid type for `") + key + "`, expected a string";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

bool read_part(const json& j, Part& p, std::string& err) {
    if (!j.is_object()) {
        err = "invalid type: expected struct Part";
        return false;
    }
    return read_text(j, "shard_id", p.shard_id, true, err) && read_text(j, "file", p.file, true, err) &&
           read_text(j, "url", p.url, true, err) && read_uint(j, "start", p.start, true, err) &&
           read_uint(j, "end", p.end, true, err) && read_uint(j, "bytes", p.bytes, true, err) &&
           read_text(j, "file_sha256", p.file_sha256, false, err) &&
           read_uint(j, "file_bytes", p.file_bytes, false, err);
}

bool read_aux(const json& j, Aux& a, std::string& err) {
    if (!j.is_object()) {
        err = "invalid type: expected struct Aux";
        return false;
    }
    return read_text(j, "name", a.name, true, err) && read_text(j, "url", a.url, true, err) &&
           read_uint(j, "bytes", a.bytes, false, err) && read_text(j, "sha256", a.sha256, false, err);
}

}  // namespace

namespace {

// A reader for the plain form of a manifest, as our own tools write it:
// objects whose keys and strings are printable ASCII without escapes,
// numbers that are unsigned integers, each known field present once with its
// right type. It builds the Manifest straight from the text, several times
// faster than the general parse below. Anything else (another form, or an
// error to report) makes it give up, and the general parse decides.
class PlainManifestReader {
public:
    explicit PlainManifestReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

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
    bool string(std::string_view& out) {
        if (!take('"')) return false;
        const char* start = p_;
        while (p_ != end_ && *p_ != '"') {
            const auto c = static_cast<unsigned char>(*p_);
            if (c < 0x20 || c > 0x7e || c == '\\') return false;
            ++p_;
        }
        if (p_ == end_) return false;
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }
    bool string(std::string& out) {
        std::string_view v;
        if (!string(v)) return false;
        out.assign(v);
        return true;
    }
    bool number(std::uint64_t& out, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
        skip_space();
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        if (*p_ == '0' && p_ + 1 != end_ && p_[1] >= '0' && p_[1] <= '9') return false;
        std::uint64_t v = 0;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            const auto digit = static_cast<std::uint64_t>(*p_ - '0');
            if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
            v = v * 10 + digit;
            ++p_;
        }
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
        if (!take('{')) return false;
        std::uint32_t seen = 0;
        std::vector<std::string_view> others;
        if (!peek('}')) {
            do {
                std::string_view key;
                if (!string(key) || !take(':')) return false;
                std::size_t index = N;
                for (std::size_t i = 0; i < N; ++i)
                    if (known[i] == key) index = i;
                if (index == N) {
                    if (std::find(others.begin(), others.end(), key) != others.end()) return false;
                    others.push_back(key);
                    if (!skip_scalar()) return false;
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
        if (!take('[')) return false;
        if (take(']')) return true;
        do
            if (!element()) return false;
        while (take(','));
        return take(']');
    }

    bool read_part(Part& part) {
        static constexpr std::array<std::string_view, 8> KEYS = {"shard_id", "file",  "url",         "start",
                                                                 "end",      "bytes", "file_sha256", "file_bytes"};
        return object(KEYS, 0b00111111u, [&](std::size_t i) {
            switch (i) {
                case 0: return string(part.shard_id);
                case 1: return string(part.file);
                case 2: return string(part.url);
                case 3: return number(part.start);
                case 4: return number(part.end);
                case 5: return number(part.bytes);
                case 6: return string(part.file_sha256);
                default: return number(part.file_bytes);
            }
        });
    }
    bool read_aux(Aux& aux) {
        static constexpr std::array<std::string_view, 4> KEYS = {"name", "url", "bytes", "sha256"};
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
        return object(KEYS, 0b10010001u, [&](std::size_t i) {
            switch (i) {
                case 0: return string(m.model_id);
                case 1: return string(m.hf_repo);
                case 2: return string(m.base_url);
                case 3: return number(m.shard_size_bytes);
                case 4: {
                    std::uint64_t parts = 0;
                    if (!number(parts, std::numeric_limits<std::uint32_t>::max())) return false;
                    m.total_parts = static_cast<std::uint32_t>(parts);
                    return true;
                }
                case 5: return number(m.total_bytes);
                case 6: return array([&] { return read_aux(m.aux_files.emplace_back()); });
                default: return array([&] { return read_part(m.parts.emplace_back()); });
            }
        });
    }

    const char* p_;
    const char* end_;
};

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
    if (auto plain = PlainManifestReader(text).read()) return std::move(*plain);
    return parse_manifest_general(text);
}

Result<Manifest> parse_manifest_general(std::string_view text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return Result<Manifest>::fail("invalid JSON");
    if (!j.is_object()) return Result<Manifest>::fail("invalid type: expected struct Manifest");
    Manifest m;
    std::string err;
    bool ok = read_text(j, "model_id", m.model_id, true, err) && read_text(j, "hf_repo", m.hf_repo, false, err) &&
              read_text(j, "base_url", m.base_url, false, err) &&
              read_uint(j, "shard_size_bytes", m.shard_size_bytes, false, err) &&
              read_uint(j, "total_parts", m.total_parts, true, err) &&
              read_uint(j, "total_bytes", m.total_bytes, false, err);
    if (!ok) return Result<Manifest>::fail(err);
    if (auto it = j.find("aux_files"); it != j.end()) {
        if (!it->is_array()) return Result<Manifest>::fail("invalid type for `aux_files`");
        for (const auto& a : *it) {
            Aux aux;
            if (!read_aux(a, aux, err)) return Result<Manifest>::fail(err);
            m.aux_files.push_back(std::move(aux));
        }
    }
    auto parts = j.find("parts");
    if (parts == j.end()) return Result<Manifest>::fail("missing field `parts`");
    if (!parts->is_array()) return Result<Manifest>::fail("invalid type for `parts`");
    for (const auto& p : *parts) {
        Part part;
        if (!read_part(p, part, err)) return Result<Manifest>::fail(err);
        m.parts.push_back(std::move(part));
    }
    return m;
}

fs::path manifests_dir() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    fs::path in_cwd = ec ? fs::path("manifests") : cwd / "manifests";
    if (fs::is_directory(in_cwd, ec)) return in_cwd;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path beside = exe.parent_path() / "manifests";
        if (fs::is_directory(beside, ec)) return beside;
    }
    return in_cwd;
}

namespace {

// Parsed manifests keyed by path and checked against the file's identity
// (size, modification time, inode) on every call, so a changed or replaced
// file is read again while unchanged files are not parsed twice.
struct CachedManifest {
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
    std::shared_ptr<const Manifest> manifest;
};

std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}
std::map<fs::path, CachedManifest>& manifest_cache() {
    static std::map<fs::path, CachedManifest> cache;
    return cache;
}

std::vector<std::shared_ptr<const Manifest>> load_all_cached() {
    std::vector<std::shared_ptr<const Manifest>> out;
    std::error_code ec;
    fs::directory_iterator it(manifests_dir(), ec);
    if (ec) return out;
    std::vector<fs::path> paths;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".json") paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        {
            std::lock_guard lock(cache_mutex());
            auto hit = manifest_cache().find(path);
            if (hit != manifest_cache().end() && hit->second.size == static_cast<std::uintmax_t>(st.st_size) &&
                hit->second.mtime_ns == mtime_ns && hit->second.inode == st.st_ino) {
                out.push_back(hit->second.manifest);
                continue;
            }
        }
        auto text = base::read_file(path);
        if (!text) continue;
        auto manifest = parse_manifest(*text);
        if (!manifest) {
            log::warn("[swarm_shards] manifest parse hatası \"" + path.string() + "\": " + manifest.error());
            continue;
        }
        auto shared = std::make_shared<const Manifest>(std::move(manifest.value()));
        {
            std::lock_guard lock(cache_mutex());
            manifest_cache()[path] =
                CachedManifest{static_cast<std::uintmax_t>(st.st_size), mtime_ns, st.st_ino, shared};
        }
        out.push_back(std::move(shared));
    }
    return out;
}

}  // namespace

std::vector<std::shared_ptr<const Manifest>> load_all_shared() { return load_all_cached(); }

std::vector<Manifest> load_all() {
    std::vector<Manifest> out;
    for (const auto& m : load_all_shared()) out.push_back(*m);
    return out;
}

json load_registry() {
    auto text = base::read_file(manifests_dir() / "_registry.json");
    if (!text) return json::object();
    json j = json::parse(*text, nullptr, false);
    if (j.is_discarded()) return json::object();
    return j;
}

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

ShardPaths ShardPaths::standard() { return ShardPaths{base::zevo_dir(), manifests_dir()}; }

bool is_safe_component(std::string_view name) {
    if (name.empty() || name == ".") return false;
    if (name.find("..") != std::string_view::npos) return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

namespace {

std::shared_ptr<const Manifest> first_manifest(std::string_view model_id) {
    for (auto& m : load_all_shared())
        if (m->model_id == model_id) return m;
    return nullptr;
}

bool complete(const Manifest& m) {
    if (m.total_parts == 0 || m.parts.empty()) return false;
    fs::path dir = shards_dir() / m.model_id;
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    bool all = true;
    for (const auto& part : m.parts) {
        struct stat st {};
        if (::fstatat(dfd, safe_name(part.shard_id).c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != part.bytes) {
            all = false;
            break;
        }
    }
    ::close(dfd);
    return all;
}

}  // namespace

bool model_complete(std::string_view model_id) {
    auto m = first_manifest(model_id);
    return m && complete(*m);
}

std::optional<fs::path> assembled_model_path(std::string_view model_id) {
    if (model_id.find('/') != std::string_view::npos || model_id.find("..") != std::string_view::npos)
        return std::nullopt;
    auto m = first_manifest(model_id);
    if (!m || !complete(*m)) return std::nullopt;
    // The model file: the first part's file (a catalog model is one file).
    const std::string& file = m->parts.front().file;
    fs::path name = fs::path(file).filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    fs::path dir = base::zevo_dir() / "models" / std::string(model_id);
    fs::path target = dir / name;
    std::error_code ec;
    if (fs::is_regular_file(target, ec)) return target;
    if (!base::ensure_dir(dir)) return std::nullopt;
    std::vector<const Part*> parts;
    for (const auto& p : m->parts)
        if (p.file == file) parts.push_back(&p);
    std::stable_sort(parts.begin(), parts.end(), [](const Part* a, const Part* b) { return a->start < b->start; });
    fs::path tmp = target;
    tmp.replace_extension("assembling");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return std::nullopt;
        for (const Part* p : parts) {
            std::ifstream in(shards_dir() / m->model_id / safe_name(p->shard_id), std::ios::binary);
            if (!in) return std::nullopt;
            char buf[1 << 16];
            while (in.read(buf, sizeof buf) || in.gcount() > 0) out.write(buf, in.gcount());
        }
        out.flush();
        if (!out) {
            fs::remove(tmp, ec);
            return std::nullopt;
        }
    }
    fs::rename(tmp, target, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return std::nullopt;
    }
    return target;
}

}  // namespace zevo::shards
