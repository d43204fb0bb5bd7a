/*
 * Runs the page's file commands against a given list of root folders and answers with JSON. In
 * run_fs_plugin the `path` argument is matched to a root by text alone, then a folder opened on
 * that root does the work, so links are judged during the walk and not beforehand. scoped_path is
 * a separate route: it resolves links first and returns a full path, and the commands here do not
 * go through it. Nothing is kept between calls.
 */
#include "platform/fs_plugin.hpp"

#include <utility>

#include "base/rooted_folder.hpp"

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
// Compares whole components, not characters, so /data/ab is not inside /data/a. A path equal to
// the root counts as inside. Both must already be canonical, because a ".." in p would be compared
// like an ordinary name.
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
    // System calls stop at a NUL, so a path holding one would be checked in full but used cut
    // short.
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
        // Each call sets ec afresh, so a root that cannot be resolved is skipped without affecting
        // the next one.
        if (ec) continue;
        if (inside(canon_root, resolved)) return resolved;
    }
    return std::nullopt;
}

namespace {

// The folder without a trailing separator, "." and ".." folded.
fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    // A trailing slash leaves an empty last component, so "/data/" becomes "/data". The
    // has_relative_path test spares "/", whose filename is empty too.
    if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
    return n;
}

// The root that holds the path and the path below it. Links are not resolved
// here: the walk from the root's descriptor refuses every link on the way.
std::optional<std::pair<fs::path, std::string>> locate(const std::vector<fs::path>& roots, std::string_view path) {
    if (roots.empty() || path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
    const fs::path p(path);
    // Passed on as written, ".." included; it is up to the folder's walk to refuse it.
    if (p.is_relative()) return std::pair{roots.front(), std::string(path)};
    const fs::path abs = normal(p);
    std::error_code ec;
    for (const auto& root : roots) {
        // The root is tried as written and with its links resolved, so an absolute path may use
        // either spelling. When resolving fails, the second base is empty and is skipped.
        for (const fs::path& base : {normal(root), normal(fs::weakly_canonical(root, ec))}) {
            if (base.empty()) continue;
            const fs::path rel = abs.lexically_relative(base);
            // With base /data, "/data/a/b" gives "a/b", "/data" gives "." and "/other" gives
            // "../other", which does not match.
            if (!rel.empty() && *rel.begin() != "..") return std::pair{root, rel.string()};
        }
    }
    return std::nullopt;
}

}  // namespace

Out run_fs_plugin(std::string_view name, const nlohmann::json& args, const std::vector<fs::path>& roots) {
    auto arg = [&](const char* key) -> std::optional<std::string> {
        if (!args.is_object()) return std::nullopt;
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto raw = arg("path");
    if (!raw) return Out::fail(std::string(name) + ": missing string argument `path`");
    const std::string outside = std::string(name) + ": path outside the allowed folders: " + *raw;
    const auto place = locate(roots, *raw);
    if (!place) return Out::fail(outside);
    // The default options: reads stop at the 16 MiB cap.
    auto folder = base::RootedFolder::open(place->first, base::RootedFolderOptions{});
    if (!folder) return Out::fail(place->first.string() + ": " + folder.error());
    const std::string& rel = place->second;
    // A refusal by the folder reads the same as a path that no root holds and shows the path as
    // the caller sent it; other errors show the path below the root.
    auto fail = [&](const std::string& why) { return Out::fail(why == base::kPathRefused ? outside : rel + ": " + why); };
    auto done = [&](const Status& st) { return st ? Out(nlohmann::ordered_json(nullptr)) : fail(st.error()); };
    if (name == "fs.exists") return nlohmann::ordered_json(folder->has_entry(rel));
    if (name == "fs.read_text_file") {
        auto text = folder->read_text(rel);
        if (!text) return fail(text.error());
        return nlohmann::ordered_json(text.value());
    }
    if (name == "fs.write_text_file") {
        auto contents = arg("contents");
        if (!contents) return Out::fail("fs.write_text_file: missing string argument `contents`");
        return done(folder->write_file(rel, *contents, false));
    }
    if (name == "fs.mkdir") return done(folder->create(rel, true));
    if (name == "fs.remove") {
        // Folding first catches other spellings of the root: ".", "./" and "a/.." all become ".".
        if (normal(fs::path(rel)).empty() || normal(fs::path(rel)) == ".")
            return Out::fail("fs.remove: a root folder is not removed");
        return done(folder->remove(rel));
    }
    if (name == "fs.read_dir") {
        auto listed = folder->list_dir(rel);
        if (!listed) return fail(listed.error());
        nlohmann::ordered_json entries = nlohmann::ordered_json::array();
        for (const auto& e : *listed) {
            nlohmann::ordered_json j;
            j["name"] = e.name;
            j["isDirectory"] = e.is_dir;
            j["isFile"] = e.is_file;
            entries.push_back(std::move(j));
        }
        return entries;
    }
    // The path argument is checked earlier, so an unknown command without a path fails with the
    // message about the path instead.
    return Out::fail("Command " + std::string(name) + " not found");
}

}  // namespace zevo::platform
