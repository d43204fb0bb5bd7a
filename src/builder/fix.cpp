/*
 * Applies a chat request to an existing project by letting the model rewrite whole files.
 * fix_project_iterative drives it: it settles on a folder by name or falls back to the last
 * project, lists the editable files, and asks the model which of them to change. Each chosen file
 * is then read, sent out for editing, backed up and overwritten, in that order, so no file is
 * replaced before its previous content has been stored. One Backups object spans the loop and
 * gives the run a single folder. The closing text depends on whether the project can be served as
 * a static site.
 */
#include "builder/fix.hpp"

#include <algorithm>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "commander/seams.hpp"
#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json_strict.hpp"
#include "base/time_fmt.hpp"
#include "base/utf8.hpp"
#include "builder/build.hpp"
#include "builder/prompts.hpp"
#include "builder/site_writer.hpp"
#include "memory/text.hpp"
#include "models/text.hpp"
#include "web/text.hpp"

namespace zevo::builder {

namespace {

// Compared with lower_extension's result, so entries are lower case and have no dot.
constexpr std::string_view kSkippedExtensions[] = {"db",  "sqlite", "png", "jpg",  "jpeg",
                                                   "gif", "webp",   "ico", "woff", "woff2"};

// A project counts as a static site only if its listed files all carry one of these; a single
// app.py rules it out. Images never reach that check, because the walk has already left them out.
constexpr std::string_view kStaticExtensions[] = {"html", "htm", "css", "js", "mjs", "json", "svg", "txt", "map"};

namespace fs = std::filesystem;
namespace js = base::json_strict;

// Lowers ASCII letters only and drops the dot: "Logo.PNG" gives "png", and a name without an
// extension gives an empty string.
std::string lower_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return ext;
}

template <std::size_t N>
bool one_of(const std::string& value, const std::string_view (&list)[N]) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

// "20261217T122640.123Z": sorts in time order.
std::string backup_stamp() {
    const auto now = base::now();
    // Seconds and milliseconds both come from the one reading in `now`; two readings could
    // straddle a second and break the sort order.
    const std::time_t secs = base::Clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
    return fmt::format("{}.{:03}Z", buf, base::unix_millis(now) % 1000);
}

// One fix run's backup folder, made on the first file it keeps; the oldest
// runs of the project beyond kFixBackupRuns are removed then.
class Backups {
public:
    explicit Backups(const fs::path& project) : project_(project) {}
    Status keep(const fs::path& rel, std::string_view content) {
        // An empty run_ means that no folder exists yet. Once it is set, later files of the same
        // run skip this block and join the same folder.
        if (run_.empty()) {
            // Never a shared fallback folder: without a home nothing is rewritten.
            if (!base::home_or_passwd()) return Status::fail("HOME ayarlı değil");
            const fs::path base = base::zevo_dir() / "fix_backups" / project_.filename();
            const std::string stamp = backup_stamp();
            std::error_code ec;
            fs::create_directories(base, ec);
            // create_directory returns false without an error when the name is already taken, so
            // two runs in the same millisecond get separate folders: the stamp, then the stamp
            // with "-2", up to "-99".
            for (int n = 1; n < 100; ++n) {
                const fs::path run = base / (n == 1 ? stamp : stamp + "-" + std::to_string(n));
                if (fs::create_directory(run, ec)) {
                    run_ = run;
                    break;
                }
                if (ec) return Status::fail(ec.message());
            }
            if (run_.empty()) return Status::fail("yedek klasörü oluşturulamadı");
            // Runs after the new folder exists, so that folder counts towards the limit.
            prune(base);
        }
        std::error_code ec;
        // The backup mirrors the project's layout, so the subfolders of `rel` must exist before
        // the write. An error here is not returned; the caller sees only the result of the write.
        fs::create_directories((run_ / rel).parent_path(), ec);
        return base::write_file_atomic(run_ / rel, content);
    }

private:
    static void prune(const fs::path& base) {
        std::vector<fs::path> runs;
        std::error_code ec;
        for (fs::directory_iterator it(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            runs.push_back(it->path());
        if (runs.size() <= kFixBackupRuns) return;
        // Folder names begin with the UTC stamp, so name order puts the oldest first.
        std::sort(runs.begin(), runs.end());
        // Adding on the left avoids an unsigned subtraction. With 21 runs and 20 kept, only i = 0
        // passes (0 + 20 < 21), so one folder goes.
        for (std::size_t i = 0; i + kFixBackupRuns < runs.size(); ++i) fs::remove_all(runs[i], ec);
    }
    fs::path project_;
    fs::path run_;
};

// Depth-first walk that appends to one shared list, so the file cap holds for the whole tree and
// not per folder. A folder that cannot be opened contributes nothing, and the caller is not told.
void walk(const fs::path& root, const fs::path& dir, int depth, std::vector<std::string>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec || out.size() >= kMaxProjectFiles) return;
        // symlink_status describes the link itself; plain status would follow it and let the walk
        // leave the project.
        const auto status = it->symlink_status(ec);
        if (ec || fs::is_symlink(status)) continue;
        const fs::path& path = it->path();
        if (fs::is_directory(status)) {
            const std::string name = path.filename().string();
            // The root is depth 0, so with a limit of 32 the deepest folder entered is at depth
            // 31.
            if (name != ".git" && name != "node_modules" && depth + 1 < kMaxProjectDepth)
                walk(root, path, depth + 1, out);
            continue;
        }
        const std::string rel = base::utf8_lossy(path.lexically_relative(root).generic_string());
        if (rel == "RUN_ZEVO.md" || one_of(lower_extension(path), kSkippedExtensions)) continue;
        out.push_back(rel);
    }
}

}  // namespace

bool fix_project_intent(std::string_view message) { return commander::default_fix_intent(message); }

// Request and folder names are lower-cased alike and matched as substrings. For "fix the coffee
// page" the words kept are "coffee" and "page": a folder "coffee-page" scores 2 and "coffee"
// scores 1, so the first wins. Returns nothing when no word is long enough or no folder matches.
std::optional<std::string> pick_target_project(std::string_view request) {
    std::vector<std::string> words;
    for (auto& w : web::split_words_alphanumeric(models::lower_unicode(request)))
        if (web::char_count(w) > 3) words.push_back(std::move(w));
    if (words.empty()) return std::nullopt;
    const fs::path base = fs::path(base::home_dir()) / "Desktop" / "zevo_projects";
    std::error_code ec;
    fs::directory_iterator it(base, ec);
    if (ec) return std::nullopt;
    std::optional<std::string> best;
    std::size_t best_score = 0;
    fs::file_time_type best_time{};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // A separate error code keeps one unreadable entry from being taken for a failure of the
        // directory loop.
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec) || entry_ec) continue;
        const std::string name = models::lower_unicode(it->path().filename().string());
        std::size_t score = 0;
        for (const auto& w : words)
            if (name.find(w) != std::string::npos) ++score;
        if (score == 0) continue;
        auto time = fs::last_write_time(it->path(), entry_ec);
        // A folder whose time cannot be read counts as the oldest, so it can win on score but not
        // on a tie.
        if (entry_ec) time = fs::file_time_type::min();
        // Both comparisons are strict, so a folder equal in score and time does not displace the
        // one found earlier.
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

namespace zevo::builder {

namespace {
const js::Schema& selection_schema() {
    static const js::Schema schema{"struct FileSelection",
                                   {{"files", js::sequence_of(js::Kind::String), js::Presence::Optional}}};
    return schema;
}

std::string stopped(std::string_view why) { return "⚠️ Düzeltilemedi: " + std::string(why); }
}  // namespace

// A record without "files" succeeds with an empty selection; only a record the schema refuses is
// an error.
Result<FileSelection> parse_file_selection(std::string_view json) {
    auto read = js::read_record(json, selection_schema());
    if (!read) return Result<FileSelection>::fail(read.error());
    FileSelection out;
    if (const auto files = read.value().find("files"); files != read.value().end())
        for (const auto& f : *files) out.files.push_back(f.get<std::string>());
    return out;
}

std::size_t fix_max_file_bytes() {
    const auto v = env::get("ZEVO_FIX_MAX_FILE_BYTES");
    // Twelve digits at most always fit in stoull, which would throw on overflow. "32768" is taken
    // as it is, while "16K", "-1", a longer number or "0" gives the default.
    if (!v || v->empty() || v->size() > 12 || !std::all_of(v->begin(), v->end(), ::isdigit)) return kFixMaxFileBytes;
    const auto n = std::stoull(*v);
    return n > 0 ? static_cast<std::size_t>(n) : kFixMaxFileBytes;
}

void reserve_static(const std::string& folder) { serve_site(folder); }

std::string fix_project_iterative(std::string_view request) {
    if (!resolve_build_model()) return "⚠️ Düzeltilemedi: Ollama'da yüklü model yok.";
    std::optional<fs::path> folder;
    if (auto picked = pick_target_project(request)) folder = fs::path(*picked);
    else folder = last_project_dir();
    if (!folder) return stopped("Düzeltilecek proje bulunamadı — önce bir proje/site oluştur.");
    std::error_code ec;
    // Looks at the entry without following it, so a link standing in place of the project folder
    // is refused as well as a missing folder.
    if (fs::symlink_status(*folder, ec).type() != fs::file_type::directory) return stopped("Proje klasörü artık yok.");

    std::vector<std::string> files = list_project_files(*folder);
    if (files.empty()) return stopped("Projede düzenlenebilir dosya yok.");
    // The binary_search on the model's answer below needs sorted order.
    std::sort(files.begin(), files.end());
    const std::string file_list = joined(files, "\n");

    std::vector<std::string> selected;
    // A failed call, an answer without JSON or a record that does not parse all leave `selected`
    // empty, which is handled once below.
    const auto answer = ollama_raw(prompts::kFixSelectSystem,
                                   fmt::format(fmt::runtime(prompts::kFixSelectUser), file_list, request), 512);
    if (answer)
        if (const auto object = extract_json(answer.value()))
            if (auto selection = parse_file_selection(*object))
                for (auto& path : selection.value().files)
                    if (std::binary_search(files.begin(), files.end(), path)) selected.push_back(std::move(path));
    if (selected.empty()) {
        // With a single editable file there is nothing to choose, so it is taken even when the
        // selection step gave no usable answer.
        if (files.size() != 1) return stopped("Hangi dosyanın düzeltileceği anlaşılamadı. Dosyalar: " + file_list);
        selected = files;
    }

    const std::size_t max_bytes = fix_max_file_bytes();
    // Must outlive the loop: a new object for each file would open a new run folder each time and
    // push older runs out sooner.
    Backups backups(*folder);
    std::vector<std::string> updated;
    std::vector<std::string> skipped;
    for (const auto& path : selected) {
        const auto rel = base::safe_rel_path(path);
        if (!rel) continue;
        // Only whole, readable UTF-8 text small enough to come back whole goes to the model.
        const auto current = read_project_file(*folder, *rel, max_bytes);
        if (!current || !base::is_valid_utf8(current.value())) {
            skipped.push_back(path);
            continue;
        }
        const auto edited = ollama_raw(std::string(prompts::kFixEditSystem) + design_directive(path),
                                       fmt::format(fmt::runtime(prompts::kFixEditUser), path, request,
                                                   current.value()),
                                       kMaxBuildTokens);
        // A failed model call ends the whole run. Files rewritten in earlier passes stay
        // rewritten.
        if (!edited) return stopped(fmt::format("'{}' düzenlenemedi: {}", path, edited.error()));
        const std::string content = strip_code_fences(edited.value());
        // A blank answer would empty the file, so the file is left as it was.
        if (memory::trim_unicode_whitespace(content).empty()) continue;
        // Without a stored copy the file is not overwritten, so this check has to stay ahead of
        // the write.
        if (!backups.keep(*rel, current.value())) {
            skipped.push_back(path);
            continue;
        }
        if (write_project_file(*folder, *rel, content)) updated.push_back(path);
    }
    // Empty when nothing was skipped, so each return below can append it without a test.
    const std::string skipped_note =
        skipped.empty() ? ""
                        : fmt::format("\nDokunulmadı (okunamayan, UTF-8 olmayan ya da {} bayttan büyük): {}",
                                      max_bytes, joined(skipped, ", "));
    if (updated.empty()) return stopped("Hiçbir dosya güncellenemedi.") + skipped_note;

    const std::string names = joined(updated, ", ");
    // Uses the listing made before the edits, which still holds because edits only overwrite
    // listed paths. A top-level index.html is required as well.
    const bool is_static = project_file_exists(*folder, "index.html") &&
                           std::all_of(files.begin(), files.end(), [](const std::string& f) {
                               return one_of(lower_extension(fs::path(f)), kStaticExtensions);
                           });
    if (!is_static)
        return fmt::format("✅ Düzelttim ({} dosya: {}) → 'zevo_projects' klasöründe güncellendi. Backend'i yeniden "
                           "başlatınca geçerli olur.",
                           updated.size(), names) +
               skipped_note;
    reserve_static(folder->string());
    return fmt::format("✅ Düzelttim ({} dosya: {}). Tarayıcıda yenilendi → http://127.0.0.1:{}/site/", updated.size(),
                       names, http_port()) +
           skipped_note;
}

}  // namespace zevo::builder
