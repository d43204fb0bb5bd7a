/*
 * Holds the replaceable operations of three groups in one process-wide store and forwards the
 * commander's calls to them. Installing swaps a whole group under the store's mutex. A call copies
 * a single function out under the same mutex and runs the copy after the lock is released. If the
 * copy is empty, the wrapper supplies the substitute itself: an error text, a phrase-list test, no
 * value or no action.
 */
#include "commander/seams.hpp"

#include <array>
#include <mutex>
#include <utility>

#include "commander/keywords.hpp"
#include "models/text.hpp"

namespace zevo::commander {

namespace {

// Entries are in lower case because default_build_intent lowers the message before comparing. Keep
// the array size equal to the number of entries: too small does not compile, and too large leaves
// empty views at the end, which a substring test finds in every text.
constexpr std::array<std::string_view, 54> kBuildPhrases = {
    "web sitesi",      "web site",         "site yap",        "site oluştur",     "site olustur",
    "site kur",        "sitesi yap",       "sitesi kur",      "internet sitesi",  "web sayfası",
    "web sayfasi",     "kurumsal site",    "kurumsal web",    "kurumsal bir web", "uygulama yap",
    "app yap",         "uygulama oluştur", "program yap",     "program oluştur",  "admin panel",
    "yönetim panel",   "yonetim panel",    "backend yaz",     "backend oluştur",  "api yaz",
    "dashboard yap",   "panel yap",        "website",         "build a site",     "build a website",
    "build an app",    "make a website",   "make an app",     "create a website", "create an app",
    "landing page",    "web page",         "build me a",      "webseite",         "web seite",
    "webseite machen", "web seite machen", "seite machen",    "seite erstellen",  "webseite erstellen",
    "homepage",        "internetseite",    "website machen",  "app machen",       "programm machen",
    "erstell mir",     "erstelle mir",     "mach mir",        "bau mir",
};

// Turkish words stand here with their ASCII spellings ("değiştir", "degistir"), since lower-casing
// does not turn one into the other. The size rule of kBuildPhrases holds here too.
constexpr std::array<std::string_view, 37> kFixWords = {
    "düzelt", "duzelt",     "değiştir", "degistir", "düzeltme",   "hata",       "error",  "hatası",
    "hatasi", "log",        "traceback", "exception", "çalışmıyor", "calismiyor", "bozuk",  "fix",
    "change", "update",     "güncelle", "guncelle", "ekle",       "kaldır",     "kaldir", "rengi",
    "renk",   "yazı tipi",  "font",     "buton",    "başlık",     "baslik",     "menü",   "menu",
    "düzenle", "duzenle",   "sorun",    "çalışmadı", "calismadi",
};

// One mutex guards all three groups. Until something is installed the members are empty
// std::function objects, which is the state the wrappers below test for.
struct Installed {
    std::mutex lock;
    BuilderOps builder;
    AutomationOps automation;
    MediaOps media;
};

// A function-local static is built on first use, and the language makes that construction
// thread-safe, so an install during start-up does not depend on the initialization order of other
// files.
Installed& installed() {
    static Installed s;
    return s;
}

// The returned copy is made before the guard is destroyed, so a caller gets a whole group and not
// a mix of an old and a new one.
template <class T>
T read(T Installed::*member) {
    auto& s = installed();
    std::lock_guard guard(s.lock);
    return s.*member;
}

// Assigns the group as a unit, without merging: installing a BuilderOps with only spawn_build set
// empties the other five builder operations. To change one operation, get the group, edit it and
// install it again.
template <class T>
void write(T Installed::*member, T value) {
    auto& s = installed();
    std::lock_guard guard(s.lock);
    s.*member = std::move(value);
}

// One installed operation, copied under the lock.
template <class Group, class Fn>
Fn pick(Group Installed::*group, Fn Group::*op) {
    // Picks the group first and the operation inside it second. The lock ends with this function,
    // before the caller runs the copy. That matters because std::mutex is not recursive: an
    // operation that installs or calls through this file would otherwise lock it twice, and a long
    // generation would hold up every other call.
    auto& s = installed();
    std::lock_guard guard(s.lock);
    return (s.*group).*op;
}

}  // namespace

void install_builder_ops(BuilderOps ops) { write(&Installed::builder, std::move(ops)); }
void install_automation_ops(AutomationOps ops) { write(&Installed::automation, std::move(ops)); }
void install_media_ops(MediaOps ops) { write(&Installed::media, std::move(ops)); }
BuilderOps builder_ops() { return read(&Installed::builder); }
AutomationOps automation_ops() { return read(&Installed::automation); }
MediaOps media_ops() { return read(&Installed::media); }

bool default_build_intent(std::string_view message) {
    return contains_any(models::lower_unicode(message), kBuildPhrases);
}
bool default_fix_intent(std::string_view message) { return contains_any(models::lower_unicode(message), kFixWords); }

// The emptiness test has to come before the call, here and in the wrappers below, because calling
// an empty std::function throws std::bad_function_call.
Result<std::string> extend_corporate_website_content(const std::string& lower) {
    auto op = pick(&Installed::builder, &BuilderOps::extend_corporate_website_content);
    if (!op) return Result<std::string>::fail(std::string(kNoBuilder));
    return op(lower);
}

// An installed test has the final word, even when it answers false; the phrase list is consulted
// only when there is no installed test.
bool build_project_intent(std::string_view message) {
    auto op = pick(&Installed::builder, &BuilderOps::build_project_intent);
    return op ? op(message) : default_build_intent(message);
}

bool fix_project_intent(std::string_view message) {
    auto op = pick(&Installed::builder, &BuilderOps::fix_project_intent);
    return op ? op(message) : default_fix_intent(message);
}

// No value covers two cases the caller cannot tell apart: no operation is installed, or the
// installed one found no project.
std::optional<std::filesystem::path> last_project_dir() {
    auto op = pick(&Installed::builder, &BuilderOps::last_project_dir);
    if (!op) return std::nullopt;
    return op();
}

// The operation returns nothing, so success means only that the request was handed over. How the
// build ends is not visible in this Status.
Status spawn_build(std::string request) {
    auto op = pick(&Installed::builder, &BuilderOps::spawn_build);
    if (!op) return Status::fail(std::string(kNoBuilder));
    op(std::move(request));
    return Status::success();
}

Status spawn_fix(std::string request) {
    auto op = pick(&Installed::builder, &BuilderOps::spawn_fix);
    if (!op) return Status::fail(std::string(kNoBuilder));
    op(std::move(request));
    return Status::success();
}

Result<std::string> j_read_local_file(const std::string& file_name) {
    auto op = pick(&Installed::automation, &AutomationOps::j_read_local_file);
    if (!op) return Result<std::string>::fail(std::string(kNoAutomation));
    return op(file_name);
}

Result<std::string> j_dispatch_autonomous_email(const std::string& recipient, const std::string& subject,
                                                const std::string& body) {
    auto op = pick(&Installed::automation, &AutomationOps::j_dispatch_autonomous_email);
    if (!op) return Result<std::string>::fail(std::string(kNoAutomation));
    return op(recipient, subject, body);
}

// With no operation installed the entry is dropped silently, as there is no return value to report
// it through.
void append_kavu_execution_log(const std::string& action, const std::string& path) {
    auto op = pick(&Installed::automation, &AutomationOps::append_kavu_execution_log);
    if (op) op(action, path);
}

namespace image_engine {
Result<std::filesystem::path> generate_blocking(std::string_view prompt, std::uint32_t steps) {
    auto op = pick(&Installed::media, &MediaOps::image);
    if (!op) return Result<std::filesystem::path>::fail(std::string(kNoImageEngine));
    return op(prompt, steps);
}
}  // namespace image_engine

namespace video_engine {
// Image and video are separate members of one group, so either can be missing alone: with only
// image set, this call fails with kNoVideoEngine while image generation works.
Result<std::filesystem::path> generate_blocking(std::string_view prompt, std::uint32_t steps) {
    auto op = pick(&Installed::media, &MediaOps::video);
    if (!op) return Result<std::filesystem::path>::fail(std::string(kNoVideoEngine));
    return op(prompt, steps);
}
}  // namespace video_engine

}  // namespace zevo::commander
