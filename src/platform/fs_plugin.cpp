#include "platform/fs_plugin.hpp"

#include "base/files.hpp"

namespace zevo::platform {

namespace fs = std::filesystem;
using Out = Result<nlohmann::ordered_json>;

bool is_fs_plugin_command(std::string_view name) {
    for (std::string_view n : {"fs.read_text_file", "fs.write_text_file", "fs.exists", "fs.read_dir", "fs.mkdir",
                               "fs.remove"})
        if (name == n) return true;
    return false;
}

namespace {
bool inside(const fs::path& root, const fs::path& p) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (r->empty()) continue;  // trailing separator
        if (q == p.end() || *r != *q) return false;
    }
    return true;
}
}  // namespace

std::optional<fs::path> scoped_path(const std::vector<fs::path>& roots, std::string_view path) {
    if (roots.empty() || path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
    fs::path p(path);
    if (p.is_relative()) p = roots.front() / p;
    std::error_code ec;
    // weakly_canonical resolves the existing part (symbolic links included) and
    // folds "." and ".." of the rest.
    fs::path resolved = fs::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    for (const auto& root : roots) {
        fs::path canon_root = fs::weakly_canonical(root, ec);
        if (ec) continue;
        if (inside(canon_root, resolved)) return resolved;
    }
    return std::nullopt;
}

Out run_fs_plugin(std::string_view name, const nlohmann::json& args, const std::vector<fs::path>& roots) {
    auto arg = [&](const char* key) -> std::optional<std::string> {
        if (!args.is_object()) return std::nullopt;
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto raw = arg("path");
    if (!raw) return Out::fail(std::string(name) + ": missing string argument `path`");
    auto path = scoped_path(roots, *raw);
    if (!path) return Out::fail(std::string(name) + ": path outside the allowed folders: " + *raw);
    std::error_code ec;
    if (name == "fs.exists") return nlohmann::ordered_json(fs::exists(*path, ec));
    if (name == "fs.read_text_file") {
        auto text = base::read_file(*path);
        if (!text) return Out::fail(text.error());
        return nlohmann::ordered_json(text.value());
    }
    if (name == "fs.write_text_file") {
        auto contents = arg("contents");
        if (!contents) return Out::fail("fs.write_text_file: missing string argument `contents`");
        if (auto st = base::write_file_atomic(*path, *contents); !st) return Out::fail(st.error());
        return nlohmann::ordered_json(nullptr);
    }
    if (name == "fs.mkdir") {
        fs::create_directories(*path, ec);
        if (ec) return Out::fail(path->string() + ": " + ec.message());
        return nlohmann::ordered_json(nullptr);
    }
    if (name == "fs.remove") {
        for (const auto& root : roots)
            if (fs::weakly_canonical(root, ec) == *path) return Out::fail("fs.remove: a root folder is not removed");
        fs::remove_all(*path, ec);
        if (ec) return Out::fail(path->string() + ": " + ec.message());
        return nlohmann::ordered_json(nullptr);
    }
    if (name == "fs.read_dir") {
        nlohmann::ordered_json entries = nlohmann::ordered_json::array();
        for (fs::directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code tec;
            nlohmann::ordered_json e;
            e["name"] = it->path().filename().string();
            e["isDirectory"] = it->is_directory(tec);
            e["isFile"] = it->is_regular_file(tec);
            entries.push_back(std::move(e));
        }
        if (ec) return Out::fail(path->string() + ": " + ec.message());
        return entries;
    }
    return Out::fail("Command " + std::string(name) + " not found");
}

}  // namespace zevo::platform
