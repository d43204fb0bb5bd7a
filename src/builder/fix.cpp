#include "builder/fix.hpp"

#include <algorithm>
#include <iterator>

#include "base/env.hpp"
#include "base/utf8.hpp"
#include "builder/build.hpp"
#include "models/text.hpp"
#include "web/text.hpp"

namespace zevo::builder {

namespace {

constexpr std::string_view kFixPhrases[] = {
    "düzelt",     "duzelt", "değiştir", "degistir", "düzeltme",  "hata",       "error",   "hatası",
    "hatasi",     "log",    "traceback", "exception", "çalışmıyor", "calismiyor", "bozuk",   "fix",
    "change",     "update", "güncelle", "guncelle", "ekle",      "kaldır",     "kaldir",  "rengi",
    "renk",       "yazı tipi", "font",  "buton",    "başlık",    "baslik",     "menü",    "menu",
    "düzenle",    "duzenle", "sorun",   "çalışmadı", "calismadi",
};
static_assert(std::size(kFixPhrases) == 37);

constexpr std::string_view kSkippedExtensions[] = {"db",  "sqlite", "png", "jpg",  "jpeg",
                                                   "gif", "webp",   "ico", "woff", "woff2"};

namespace fs = std::filesystem;

void walk(const fs::path& root, const fs::path& dir, int depth, std::vector<std::string>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec || out.size() >= kMaxProjectFiles) return;
        const auto status = it->symlink_status(ec);
        if (ec || fs::is_symlink(status)) continue;
        const fs::path& path = it->path();
        if (fs::is_directory(status)) {
            const std::string name = path.filename().string();
            if (name != ".git" && name != "node_modules" && depth + 1 < kMaxProjectDepth)
                walk(root, path, depth + 1, out);
            continue;
        }
        const std::string rel = base::utf8_lossy(path.lexically_relative(root).generic_string());
        if (rel == "RUN_ZEVO.md") continue;
        std::string ext = path.extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        if (std::find(std::begin(kSkippedExtensions), std::end(kSkippedExtensions), ext) !=
            std::end(kSkippedExtensions))
            continue;
        out.push_back(rel);
    }
}

}  // namespace

bool fix_project_intent(std::string_view message) {
    return contains_any_phrase(models::lower_unicode(message), kFixPhrases, std::size(kFixPhrases));
}

std::optional<std::string> pick_target_project(std::string_view request) {
    std::vector<std::string> words;
    for (auto& w : web::split_words_alphanumeric(models::lower_unicode(request)))
        if (web::char_count(w) > 3) words.push_back(std::move(w));
    if (words.empty()) return std::nullopt;
    const fs::path base = fs::path(env::get("HOME").value_or(".")) / "Desktop" / "zevo_projects";
    std::error_code ec;
    fs::directory_iterator it(base, ec);
    if (ec) return std::nullopt;
    std::optional<std::string> best;
    std::size_t best_score = 0;
    fs::file_time_type best_time{};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec) || entry_ec) continue;
        const std::string name = models::lower_unicode(it->path().filename().string());
        std::size_t score = 0;
        for (const auto& w : words)
            if (name.find(w) != std::string::npos) ++score;
        if (score == 0) continue;
        auto time = fs::last_write_time(it->path(), entry_ec);
        if (entry_ec) time = fs::file_time_type::min();
        if (!best || score > best_score || (score == best_score && time > best_time)) {
            best = it->path().string();
            best_score = score;
            best_time = time;
        }
    }
    return best;
}

std::vector<std::string> list_project_files(const fs::path& folder) {
    std::vector<std::string> out;
    walk(folder, folder, 0, out);
    return out;
}

}  // namespace zevo::builder
