#include "shards/catalog.hpp"

#include <algorithm>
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

Result<Manifest> parse_manifest(std::string_view text) {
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
