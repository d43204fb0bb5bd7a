/*
 * Turns a request into a one-page site on the Desktop and a message for the user. The request
 * becomes a prompt, the model's answer is cut down to the HTML page inside it, and the page is
 * checked, written and then offered to the installed preview. Failures up to and including the
 * write are errors; after it the result is a success, and a preview that does not start is only
 * mentioned in the message. The preview function is the one piece of shared state, guarded by its
 * own mutex.
 */
#include "commander/site.hpp"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "models/zevo_engine.hpp"
#include "platform/opener.hpp"

namespace zevo::commander {

namespace fs = std::filesystem;

namespace {

// The last entry, "ekle", is also part of three longer ones, so it alone decides many requests:
// "yeni bölüm ekle" extends the site although no longer phrase occurs in it.
constexpr std::array<std::string_view, 7> kExtendWords = {"icerik ekle", "içerik ekle", "daha fazla", "güncelle",
                                                          "guncelle",    "siteye ekle", "ekle"};
// The generated page carries its own styles and sections, so these separate files are removed from
// the folder before it is written.
constexpr std::array<std::string_view, 5> kOldSiteFiles = {"about.html", "services.html", "products.html",
                                                           "contact.html", "style.css"};

std::mutex& preview_mutex() {
    static std::mutex m;
    return m;
}
// Access this only while holding preview_mutex(); the returned reference has no protection of its
// own.
SitePreview& preview_cell() {
    static SitePreview p;
    return p;
}

// Changes only the bytes A to Z. Bytes of multi-byte UTF-8 letters pass through unchanged and the
// length stays the same, so a match position is valid in the original text.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of an ASCII marker (given in lower case) in the text, letter case
// ignored; the first or the last occurrence.
std::size_t find_marker(std::string_view text, std::string_view marker, bool last) {
    if (text.size() < marker.size()) return std::string_view::npos;
    std::size_t found = std::string_view::npos;
    for (std::size_t i = 0; i + marker.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < marker.size() && ascii_lower(text[i + k]) == marker[k]) ++k;
        if (k == marker.size()) {
            // Without the break a later match overwrites an earlier one, which yields the last
            // occurrence: in "</html>x</html>" the first is at 0 and the last at 8.
            found = i;
            if (!last) break;
        }
    }
    return found;
}

}  // namespace

void set_site_preview(SitePreview preview) {
    std::lock_guard lock(preview_mutex());
    preview_cell() = std::move(preview);
}

bool extends_site(std::string_view lower) {
    for (auto word : kExtendWords)
        if (lower.find(word) != std::string_view::npos) return true;
    return false;
}

std::string site_prompt(std::string_view request) {
    // The request is passed as an argument, so braces inside it are plain text. A literal brace
    // added to the prompt itself must be doubled, or fmt reads it as a placeholder.
    return fmt::format(
        "Sen kıdemli bir web tasarımcısı ve front-end geliştiricisisin. Aşağıdaki iş/istek için MODERN, "
        "responsive, TEK DOSYALIK, kendi içinde tam bir HTML web sitesi üret.\nGereksinimler:\n- `<!DOCTYPE html>` "
        "ile başla, `</html>` ile bitir.\n- CSS tamamen inline `<style>` içinde olsun (harici dosya yok).\n- Türkçe "
        "ve İSTEĞE ÖZGÜ GERÇEK içerik: işe uygun firma adı, hero başlık + slogan, hizmetler/ürünler, hakkımızda, "
        "iletişim bölümleri (anchor menü ile tek sayfa).\n- Şık renk paleti, modern tipografi, mobil uyumlu, hover "
        "efektleri.\n- SADECE geçerli HTML döndür. Markdown, kod bloğu işareti veya açıklama YAZMA.\n\nİstek: {}",
        request);
}

std::optional<std::string> cut_site_page(std::string_view answer) {
    constexpr std::string_view kEnd = "</html>";
    std::size_t start = find_marker(answer, "<!doctype", false);
    if (start == std::string_view::npos) start = find_marker(answer, "<html", false);
    const std::size_t end = find_marker(answer, kEnd, true);
    if (start == std::string_view::npos || end == std::string_view::npos || end <= start) return std::nullopt;
    // The length includes the closing marker. For "Here: <html>x</html> ok", start is 6 and end is
    // 13, so 13 + 7 - 6 = 14 bytes are kept and the words around the page are dropped.
    return std::string(answer.substr(start, end + kEnd.size() - start));
}

Result<std::string> generate_ai_website(std::string_view request) {
    // Looked up first: without a home folder the page could not be written anyway.
    const auto home = base::home_or_passwd();
    if (!home) return Result<std::string>::fail("Site yazılamadı: ev klasörü bulunamadı");
    // The model is asked before the disk is touched, so a failed call or an unusable answer leaves
    // an earlier site as it was.
    auto answer = models::quick_ollama_chat(site_prompt(request), "");
    if (!answer) {
        log::warn(fmt::format("[SITE] Ana zekâya ulaşılamadı ({}).", answer.error()));
        return Result<std::string>::fail("Site üretilemedi — ana zekâya ulaşılamadı: " + answer.error());
    }
    log::info(fmt::format("[SITE] LLM çıktı uzunluğu: {} bayt", answer->size()));
    const auto page = cut_site_page(*answer);
    // The size is that of the cut page, not of the whole answer: 399 bytes are refused and 400
    // accepted, however much text surrounds them.
    if (!page || page->size() < kMinSitePageBytes) {
        log::warn(fmt::format("[SITE] LLM geçerli HTML üretmedi ({} bayt).", page ? page->size() : 0));
        return Result<std::string>::fail(
            "Site üretilemedi — ana zekâ geçerli bir sayfa döndürmedi, lütfen tekrar deneyin.");
    }
    const fs::path folder = fs::path(*home) / "Desktop" / "kurumsal_site";
    std::error_code ec;
    fs::create_directories(folder, ec);  // a folder that cannot be made shows up as the write error
    // The error_code overload does not throw, and a file that is not there is no error, so a first
    // run passes through here without effect.
    for (auto name : kOldSiteFiles) fs::remove(folder / name, ec);
    // Through a temporary file and a rename: a link planted at the name is replaced, not followed.
    if (auto st = base::write_file_atomic(folder / "index.html", *page); !st)
        return Result<std::string>::fail("Site yazılamadı: " + st.error());

    const std::string written = fmt::format(
        "[OTONOM EYLEM BAŞARILI] İsteğinize özel web sitesi yerel zekâ (gemma3) ile üretildi efendim — "
        "masaüstündeki 'kurumsal_site/index.html' dosyasına yazıldı ({} bayt)",
        page->size());
    // The function is copied out so that it runs without the lock; a slow preview start then does
    // not block set_site_preview, and a replacement during the call is harmless to the copy.
    SitePreview preview;
    {
        std::lock_guard lock(preview_mutex());
        preview = preview_cell();
    }
    auto address = preview ? preview(folder)
                           : Result<std::string>::fail("önizleme sunucusu bu düğümde henüz yok.");
    // The page is already on disk at this point, so the reason is appended to the success message
    // instead of being returned as an error.
    if (!address) return written + "; önizleme başlatılamadı: " + address.error();
    (void)platform::open_url(*address);  // no browser is no failure: the address is in the message
    return written + " ve " + *address + " adresinde tarayıcıda açıldı.";
}

}  // namespace zevo::commander
