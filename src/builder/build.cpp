#include "builder/build.hpp"

#include <algorithm>

#include "commander/keywords.hpp"
#include "core/site_hosts.hpp"
#include "memory/text.hpp"
#include "models/ollama.hpp"
#include "models/text.hpp"
#include "models/zevo_engine.hpp"

namespace zevo::builder {

const std::string_view kCssDirective =
    "\nDESIGN: cohesive palette, strong contrast (NEVER light text on light bg), styled nav (no default blue "
    "links/bullets), hero with colored/dark bg + light text, cards with shadows, responsive, dark footer.";

namespace {

// Turkish, then English, then German.
constexpr std::string_view kBuildPhrases[] = {
    "web sitesi",       "web site",          "site yap",         "site oluştur",     "site olustur",
    "site kur",         "sitesi yap",        "sitesi kur",       "internet sitesi",  "web sayfası",
    "web sayfasi",      "kurumsal site",     "kurumsal web",     "kurumsal bir web", "uygulama yap",
    "app yap",          "uygulama oluştur",  "program yap",      "program oluştur",  "admin panel",
    "yönetim panel",    "yonetim panel",     "backend yaz",      "backend oluştur",  "api yaz",
    "dashboard yap",    "panel yap",         "website",          "build a site",     "build a website",
    "build an app",     "make a website",    "make an app",      "create a website", "create an app",
    "landing page",     "web page",          "build me a",       "webseite",         "web seite",
    "webseite machen",  "web seite machen",  "seite machen",     "seite erstellen",  "webseite erstellen",
    "homepage",         "internetseite",     "website machen",   "app machen",       "programm machen",
    "erstell mir",      "erstelle mir",      "mach mir",         "bau mir",
};
static_assert(std::size(kBuildPhrases) == 54);

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> ends) {
    return std::any_of(ends.begin(), ends.end(), [&](std::string_view e) { return text.ends_with(e); });
}

// The text with trailing white space removed.
std::string_view trim_end(std::string_view text) {
    const std::string_view t = memory::trim_unicode_whitespace(text);
    if (t.empty()) return {};
    return text.substr(0, static_cast<std::size_t>(t.data() - text.data()) + t.size());
}

}  // namespace

bool contains_any_phrase(std::string_view lower, const std::string_view* phrases, std::size_t count) {
    return std::any_of(phrases, phrases + count,
                       [&](std::string_view p) { return lower.find(p) != std::string_view::npos; });
}

bool build_project_intent(std::string_view message) {
    return contains_any_phrase(models::lower_unicode(message), kBuildPhrases, std::size(kBuildPhrases));
}

bool resolve_build_model() { return models::ombral_ready("code"); }

Result<std::string> ollama_raw(std::string_view system, std::string_view user, std::uint32_t limit) {
    std::string prompt;
    prompt.reserve(system.size() + user.size() + 2);
    prompt.append(system).append("\n\n").append(user);
    limit = std::clamp<std::uint32_t>(limit, 1, kMaxBuildTokens);
    auto answer = models::run_ombral_if_ready("code", prompt, limit, kMaxBuildTokens);
    if (!answer) return Result<std::string>::fail(models::NO_MODEL_NOTICE);
    return models::strip_think(*answer);
}

std::optional<std::string> extract_json(std::string_view text) {
    const auto start = text.find('{');
    if (start == std::string_view::npos) return std::nullopt;
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (depth == 1) return std::string(text.substr(start, i - start + 1));
            --depth;
        }
    }
    return std::nullopt;
}

std::string strip_code_fences(std::string_view text) {
    std::string_view t = memory::trim_unicode_whitespace(text);
    if (!t.starts_with("```")) return std::string(t);
    t.remove_prefix(3);
    if (const auto nl = t.find('\n'); nl != std::string_view::npos) t.remove_prefix(nl + 1);
    if (const auto close = t.rfind("```"); close != std::string_view::npos) t = t.substr(0, close);
    return std::string(trim_end(t));
}

std::string html_directive() {
    return "\nDESIGN REQUIREMENTS (MANDATORY — follow EXACTLY; a bare unstyled page is a FAILURE):\n"
           "1) Load Tailwind via CDN: <script src=\"" +
           core::css_cdn_url() +
           "\"></script> AND a Google Font (e.g. Inter/Poppins via <link>). Style EVERYTHING with Tailwind "
           "utility classes directly in the HTML. NEVER output plain unstyled HTML.\n"
           "2) CONTRAST IS NON-NEGOTIABLE: every section MUST set BOTH a background AND a text color that strongly "
           "contrast. Light text (text-white) ONLY on a dark/colored/gradient background; dark text (text-gray-800) "
           "on light.\n"
           "3) HERO: full-width, strong COLORED/DARK gradient background with light text + a large headline, a "
           "subtitle, and a primary CTA button — e.g. class=\"bg-gradient-to-br from-indigo-700 via-purple-700 "
           "to-rose-600 text-white\".\n"
           "4) NAVBAR: sticky, styled (bg-white shadow flex items-center justify-between px-8 py-4); links readable "
           "dark, NO default blue underlines, NO bullets (flex gap, list-none).\n"
           "5) Buttons: solid bg + text-white + px-6 py-3 rounded-lg shadow hover:opacity-90 transition.\n"
           "6) SECTIONS: hero, about, a SERVICES/FEATURES cards grid (3 cards: rounded-2xl shadow-lg p-6 with an "
           "emoji or inline-SVG icon each), a gallery/showcase, a contact section with a styled form, and a dark "
           "footer (bg-gray-900 text-gray-300).\n"
           "7) IMAGES/VISUALS: use real photographic placeholders via " +
           core::photo_placeholder_url() +
           "/seed/<word>/800/600 (or CSS gradients + large emoji) so the page is NOT empty. Add an icon (emoji or "
           "inline SVG) to each card.\n"
           "8) BRAND NAME: invent a realistic, professional brand name fitting the business — do NOT reuse the "
           "user's literal request words (e.g. for 'make me a furniture website' the brand is NOT 'Make Me "
           "Furniture').\n"
           "9) Write ALL human-visible text in the USER'S LANGUAGE (see the LANGUAGE line), real domain content, "
           "never lorem ipsum.\n"
           "The result must look like a real, polished, modern production website — generous spacing, rounded "
           "corners, shadows, responsive.";
}

std::string design_directive(std::string_view path) {
    const std::string lower = ascii_lower(path);
    if (ends_with_any(lower, {".html", ".htm", ".ejs"})) return html_directive();
    if (lower.ends_with(".css")) return std::string(kCssDirective);
    return {};
}

std::vector<std::string> extract_local_refs(std::string_view page) {
    static constexpr std::string_view kOpenings[] = {"src=\"", "href=\"", "src='", "href='"};
    static constexpr std::string_view kRemote[] = {"http://", "https://", "//",   "#",
                                                   "data:",   "mailto:",  "tel:", "javascript:"};
    std::vector<std::string> refs;
    for (const std::string_view open : kOpenings) {
        const char quote = open.back();
        for (std::size_t at = page.find(open); at != std::string_view::npos; at = page.find(open, at)) {
            const std::size_t start = at + open.size();
            const std::size_t end = page.find(quote, start);
            if (end == std::string_view::npos) break;
            at = end + 1;
            const std::string_view value = memory::trim_unicode_whitespace(page.substr(start, end - start));
            if (value.empty()) continue;
            const std::string lower = ascii_lower(value);
            if (std::any_of(std::begin(kRemote), std::end(kRemote),
                            [&](std::string_view r) { return lower.starts_with(r); }))
                continue;
            std::string_view kept = value.substr(0, value.find('?'));
            kept = kept.substr(0, kept.find('#'));
            refs.emplace_back(kept);
        }
    }
    std::sort(refs.begin(), refs.end());
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
    return refs;
}

std::string lang_name(std::string_view request) {
    const std::string_view code = commander::detect_lang(request);
    if (code == "de") return "German (Deutsch)";
    if (code == "tr") return "Turkish (Türkçe)";
    return "the SAME language the user wrote the request in";
}

}  // namespace zevo::builder
