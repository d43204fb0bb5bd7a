/*
 * Compares the version the application reports with a target held in a JSON file, and on request
 * rewrites that version inside the project's files. The check creates the target file with
 * defaults if it is absent, then reads it back, using built-in values for what it cannot read. The
 * apply step validates the target, finds the project folder and the current version, and runs a
 * regex replacement over a fixed list of files plus the built index scripts. Both take the current
 * version from the same lookup, which reads the disk on each call.
 */
#include "core/client_update.hpp"

#include <regex>
#include <vector>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/version.hpp"

namespace zevo::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Without a shell configuration file the node reports the version it was built as.
constexpr std::string_view kDefaultCurrent = base::kBuildVersion;
constexpr std::string_view kDefaultTarget = "7.1.0";
constexpr std::string_view kDefaultNotes =
    "ZEVO-OS v7.1.0 - Core Brain MoE Integration & Security Update.\n"
    "\n"
    "- Qwen3.6-35B-A3B (MoE) yerel zeka çekirdeği desteği entegre edildi.\n"
    "- DeepSeek-V4 Kolektif Zeka katmanı için dinamik hot-swap köprüsü optimize edildi.\n"
    "- Çift USB Güvenlik yetkilendirmesi performansı artırıldı.";

// Whether the path's metadata can be read (a folder counts too).
bool path_exists(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// Makes the version match literally: "7.1.0" becomes "7\.1\.0", since a bare dot would also match
// "7x1y0".
std::string regex_escape(std::string_view text) {
    static const std::string special = R"(\^$.|?*+()[]{}-/)";
    std::string out;
    for (char c : text) {
        if (special.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

nlohmann::ordered_json to_json(const UpdateInfo& info) {
    nlohmann::ordered_json j;
    j["has_update"] = info.has_update;
    j["current_version"] = info.current_version;
    j["target_version"] = info.target_version;
    j["release_notes"] = info.release_notes;
    return j;
}

fs::path update_config_path() { return base::zevo_dir() / "update_config.json"; }

// Tries the working folder, then its parent, and otherwise gives ".". Started in a subfolder
// without any of the marker files, it returns the parent if that holds the shell configuration or
// package.json. It looks no further up.
fs::path find_project_root() {
    std::error_code ec;
    fs::path w = fs::current_path(ec);
    if (ec || w.empty()) return ".";
    const std::string cfg(SHELL_CONFIG_FILE);
    if (path_exists(w / cfg) || path_exists(w / "package.json") || path_exists(w / SHELL_SOURCE_DIR / cfg)) return w;
    if (w.has_parent_path() && w.parent_path() != w) {
        fs::path p = w.parent_path();
        if (path_exists(p / cfg) || path_exists(p / "package.json")) return p;
    }
    return ".";
}

std::string get_current_version() {
    const fs::path root = find_project_root();
    fs::path file = root / SHELL_SOURCE_DIR / SHELL_CONFIG_FILE;
    // The copy in the shell's own folder wins; the one in the project folder is used only when
    // that is absent.
    if (!path_exists(file)) file = root / SHELL_CONFIG_FILE;
    auto text = base::read_file(file);
    if (!text) return std::string(kDefaultCurrent);
    // Parsing without exceptions yields a discarded value on bad JSON, which then falls back to
    // the built-in version.
    json doc = json::parse(text.value(), nullptr, false);
    if (doc.is_discarded()) return std::string(kDefaultCurrent);
    if (doc.is_object()) {
        auto pkg = doc.find("package");
        if (pkg != doc.end() && pkg->is_object()) {
            auto v = pkg->find("version");
            if (v != pkg->end() && v->is_string()) return v->get<std::string>();
        }
        // Reached when "package" is absent or has no string version; the top-level field is the
        // second choice.
        auto v = doc.find("version");
        if (v != doc.end() && v->is_string()) return v->get<std::string>();
    }
    return std::string(kDefaultCurrent);
}

UpdateInfo check_client_update() {
    UpdateInfo info;
    info.current_version = get_current_version();
    const fs::path cfg = update_config_path();
    std::error_code ec;
    fs::create_directories(cfg.parent_path(), ec);
    // Writes the defaults only when no file exists, so an edited target is kept. A failed write is
    // ignored because the read below has its own fallback.
    if (!path_exists(cfg)) {
        nlohmann::ordered_json def;
        def["release_notes"] = kDefaultNotes;
        def["target_version"] = kDefaultTarget;
        (void)base::write_file_atomic(cfg, def.dump(2));
    }
    info.target_version = std::string(kDefaultTarget);
    auto text = base::read_file(cfg);
    json doc = text ? json::parse(text.value(), nullptr, false) : json(nullptr);
    if (!text || doc.is_discarded()) {
        info.release_notes = "ZEVO-OS v7.1.0 Siber Güncelleme";
    } else {
        // Preset values for valid JSON; each is replaced on its own, so a file with only
        // target_version keeps this note text.
        info.release_notes = "Müşteri güncellemesi v7.1.0";
        if (doc.is_object()) {
            auto t = doc.find("target_version");
            if (t != doc.end() && t->is_string()) info.target_version = t->get<std::string>();
            auto n = doc.find("release_notes");
            if (n != doc.end() && n->is_string()) info.release_notes = n->get<std::string>();
        }
    }
    // Any difference counts, without ordering: current 7.2.0 and target 7.1.0 also give true.
    info.has_update = info.current_version != info.target_version;
    return info;
}

// Each number has at most nine digits and no leading zero: "7.1.0-rc.1" passes, "07.1.0" and "7.1"
// do not. The accepted characters exclude "$" and quotes, which matters because the target is
// later placed in a regex replacement string and in JSON text.
bool is_valid_version(std::string_view version) {
    static const std::regex pattern(R"(^(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})(-[0-9A-Za-z][0-9A-Za-z.-]{0,63})?$)");
    return std::regex_match(version.begin(), version.end(), pattern);
}

Result<bool> replace_version_in_file(const fs::path& path, std::string_view old_version,
                                     std::string_view new_version) {
    if (!path_exists(path)) return false;
    auto text = base::read_file(path);
    if (!text) return Result<bool>::fail("Dosya okunamadı " + path.string() + ": " + text.error());
    const std::string old_re = regex_escape(old_version);
    // Requires a separator before the old version, so "17.1.0" is not taken for 7.1.0. ECMAScript
    // patterns have no lookbehind, so this character is consumed inside group 1 and written back
    // with it.
    const std::string bound_before = "[^0-9A-Za-z.]";
    // A version field: "version": "{old}".
    const std::regex field("(\"version\"\\s*:\\s*\")" + old_re + "(\")");
    // A marked string: zevo-version / ZEVO_VERSION / zevoVersion, then within
    // the same line the old version standing alone.
    const std::regex marked("((?:zevo[-_]?version)[^\\n]{0,40}?" + bound_before + ")" + old_re +
                                "(?![0-9A-Za-z.-]*[0-9A-Za-z])",
                            std::regex::icase);
    // Two-digit group references keep the version's own digits apart: "$01" followed by "7.1.0"
    // reads as group 1 and then 7.1.0, whereas "$1" would read as group 17.
    std::string out = std::regex_replace(text.value(), field, "$01" + std::string(new_version) + "$02");
    out = std::regex_replace(out, marked, "$01" + std::string(new_version));
    // Unchanged text is not written back, and the caller does not count the file.
    if (out == text.value()) return false;
    if (auto st = base::write_file_atomic(path, out); !st)
        return Result<bool>::fail("Dosya yazılamadı " + path.string() + ": " + st.error());
    log::info("[UPDATE ENGINE] " + path.string() + " guncellendi: " + std::string(old_version) + " -> " +
              std::string(new_version));
    return true;
}

Result<std::string> apply_client_update(std::string_view target) {
    if (!is_valid_version(target))
        return Result<std::string>::fail("Geçersiz hedef sürüm: \"" + std::string(target) +
                                         "\" (beklenen biçim: 7.1.0)");
    const fs::path root = find_project_root();
    const std::string current = get_current_version();
    // With an empty old version the marked pattern could match where no version stands, so this
    // stops before any file is opened.
    if (current.empty()) return Result<std::string>::fail("Geçerli sürüm boş; güncelleme yapılmadı.");
    if (current == target) return std::string("Zaten hedef sürümdesiniz.");

    std::vector<fs::path> files = {root / "package.json",
                                   root / SHELL_CONFIG_FILE,
                                   root / SHELL_SOURCE_DIR / SHELL_CONFIG_FILE,
                                   root / "index.html",
                                   root / "dist" / "index.html",
                                   root / "src" / "index.js"};
    const fs::path assets = root / "dist" / "assets";
    std::error_code ec;
    if (fs::is_directory(assets, ec)) {
        // Looks at the direct entries only. An iteration error ends the scan quietly, and the
        // files found so far are still processed.
        for (fs::directory_iterator it(assets, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code fec;
            if (!it->is_regular_file(fec)) continue;
            const std::string name = it->path().filename().string();
            // Takes names such as index-4f2a.js; index.js and index-4f2a.css are left out.
            if (name.size() >= 6 && name.rfind("index-", 0) == 0 && name.size() >= 3 &&
                name.compare(name.size() - 3, 3, ".js") == 0)
                files.push_back(it->path());
        }
    }
    std::size_t changed = 0;
    std::optional<std::string> first_error;
    // A failure does not stop the loop: the remaining files are still tried, and only the first
    // error is kept for the result.
    for (const auto& f : files) {
        auto r = replace_version_in_file(f, current, target);
        if (!r) {
            if (!first_error) first_error = r.error();
        } else if (r.value()) {
            ++changed;
        }
    }
    if (first_error) return Result<std::string>::fail(*first_error);
    // Missing files count as unchanged, so this is reached when no listed file held the current
    // version in a recognised form.
    if (changed == 0)
        return Result<std::string>::fail("Hiçbir dosya güncellenmedi: " + current + " sürümü bulunamadı.");
    log::info("[UPDATE ENGINE] Sistem " + std::string(target) + " surumune guncellendi.");
    return "Sistem başarıyla " + std::string(target) + " sürümüne güncellendi.";
}

}  // namespace zevo::core
