/*
 * Adds one section to the corporate site on the user's Desktop, as a chat request asks. The
 * request is matched against keywords to choose a title, the title gives the element id, and both
 * fill a fixed HTML block. extend_corporate_website_content reads the page, returns early if that
 * id is already there, and otherwise inserts the block and writes the page back. A mutex is held
 * from the existence check to the write, so requests within this process take turns.
 */
#include "builder/corporate_page.hpp"

#include <unicode/utf8.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>

#include <fmt/format.h>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "models/text.hpp"
#include "web/text.hpp"

namespace zevo::builder {

namespace {

namespace fs = std::filesystem;

struct SectionRow {
    std::initializer_list<std::string_view> keywords;
    std::string_view title;
};

// Keywords are compared with lower-cased text, so they must be lower case themselves. Rows are
// tried from the top and the first hit wins: a request with both "ekip" and "plan" becomes
// "Ekibimiz". Matching is by substring, which lets suffixed forms such as "hizmetler" count.
const SectionRow kSections[] = {
    {{"hizmet", "servis"}, "Hizmetlerimiz"},
    {{"ekip", "takım", "takim"}, "Ekibimiz"},
    {{"referans", "müşteri", "musteri"}, "Referanslarımız"},
    {{"iletişim", "iletisim", "contact"}, "İletişim"},
    {{"fiyat", "paket", "plan"}, "Fiyatlandırma"},
    {{"blog", "yazı", "makale"}, "Blog"},
    {{"galeri", "portföy", "portfolio"}, "Galeri"},
};
constexpr std::string_view kOtherSection = "Ek İçerik";

constexpr std::string_view kNoSite = "Henüz bir site yok. Önce 'bana ... için bir site yap' deyin; sonra bölüm ekleyebilirim.";

// The views must refer to text that outlives the card; the table below uses string literals.
struct Card {
    std::string_view border, icon, heading_colour, heading, text;
};
constexpr Card kCards[] = {
    {"var(--accent-cyan)", "⚡", "var(--accent-cyan)", "Hız", "Yerel inference ile sıfır gecikme."},
    {"var(--accent-neon)", "🛡️", "var(--accent-neon)", "Güvenlik", "Verileriniz asla buluta çıkmaz."},
    {"rgba(139,92,246,0.6)", "🧠", "#a78bfa", "Zeka", "Adaptif yapay zeka ile sürekli öğrenme."},
};

// The page's bytes; the system's error text on failure (a folder fails too).
Result<std::string> read_text(const fs::path& path) {
    // Opening a folder for reading can succeed on POSIX systems; the read that follows then fails,
    // and its error is what gets reported.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Result<std::string>::fail(base::os_error_text(errno));
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal interrupted the call before any data arrived, so it is tried again rather than
        // reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may change errno.
            const int err = errno;
            ::close(fd);
            return Result<std::string>::fail(base::os_error_text(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::mutex& page_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::string corporate_section_title(std::string_view request) {
    const std::string lower = models::lower_unicode(request);
    for (const auto& row : kSections)
        for (const auto keyword : row.keywords)
            if (lower.find(keyword) != std::string::npos) return std::string(row.title);
    return std::string(kOtherSection);
}

// The id doubles as the mark by which a later request recognizes the section, so changing this
// mapping would make sections already in a page go unnoticed and be added again.
std::string corporate_section_id(std::string_view title) {
    const std::string lower = models::lower_unicode(title);
    std::string id;
    const auto* p = reinterpret_cast<const uint8_t*>(lower.data());
    const auto len = static_cast<int32_t>(lower.size());
    for (int32_t i = 0; i < len;) {
        const int32_t start = i;
        UChar32 c = 0;
        // Advances i past one whole character and sets c negative for ill-formed input, which is
        // then dropped. Letters are copied as their original bytes from start to i: "Blog Yazı 2"
        // becomes blog-yazı-2.
        U8_NEXT(p, i, len, c);
        if (c == ' ' || c == '-')
            id += '-';
        else if (c >= 0 && web::is_alphanumeric(c))
            id.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return id;
}

// Colours come from CSS variables such as --panel-color, which the page itself has to define.
// Title and id are inserted as given, without HTML escaping.
std::string corporate_section_markup(std::string_view title, std::string_view id) {
    std::string out = fmt::format(
        "\n"
        " <!-- Ek Bölüm: {0} -->\n"
        " <section id=\"{1}\" style=\"padding:60px 40px; background:var(--panel-color); margin:20px 0; "
        "border-radius:12px; border:1px solid var(--border-color);\">\n"
        "  <h2 style=\"color:var(--accent-neon); font-size:2rem; margin-bottom:20px;\">{0}</h2>\n"
        "  <p style=\"color:var(--text-muted); font-size:1.1rem; line-height:1.8; max-width:700px;\">\n"
        "   ZEVO-OS altyapısı üzerinde çalışan bu bölüm, güvenli ve otonom yerel yapay zeka gücüyle\n"
        "   {0} içeriğini sunmaktadır. Tüm veriler şifreli yerel depoda saklanır.\n"
        "  </p>\n"
        "  <div style=\"display:grid; grid-template-columns:repeat(auto-fit,minmax(220px,1fr)); gap:20px; "
        "margin-top:30px;\">\n",
        title, id);
    for (const auto& card : kCards)
        out += fmt::format(
            "   <div style=\"background:var(--bg-color); border:1px solid {}; border-radius:8px; padding:24px; "
            "text-align:center;\">\n"
            "    <div style=\"font-size:2rem; margin-bottom:12px;\">{}</div>\n"
            "    <h3 style=\"color:{}; margin-bottom:8px;\">{}</h3>\n"
            "    <p style=\"color:var(--text-muted); font-size:0.9rem;\">{}</p>\n"
            "   </div>\n",
            card.border, card.icon, card.heading_colour, card.heading, card.text);
    out += "  </div>\n </section>\n";
    return out;
}

Result<std::string> extend_corporate_website_content(std::string_view request) {
    using R = Result<std::string>;
    // Only the user's own Desktop: without a home there is no site.
    const auto home = base::home_or_passwd();
    if (!home) return R::fail(std::string(kNoSite));
    const fs::path page = fs::path(*home) / "Desktop" / "kurumsal_site" / "index.html";

    // Taken before the page is read: if two requests read the same old text, the later write would
    // erase the section added by the earlier one.
    std::lock_guard lock(page_mutex());
    std::error_code ec;
    if (fs::status(page, ec).type() == fs::file_type::not_found || ec) return R::fail(std::string(kNoSite));
    auto read = read_text(page);
    if (!read) return R::fail("index.html okunamadı: " + read.error());
    std::string updated = std::move(read.value());
    // Checked before any change, so a page in another encoding is left as it was.
    if (!base::is_valid_utf8(updated)) return R::fail("index.html okunamadı: stream did not contain valid UTF-8");

    const std::string title = corporate_section_title(request);
    const std::string id = corporate_section_id(title);
    // An existing section is a normal outcome, not an error, and the page is not rewritten. The
    // search expects double quotes, as corporate_section_markup writes them.
    if (updated.find("id=\"" + id + "\"") != std::string::npos)
        return fmt::format("[BİLGİ] '{}' bölümü zaten sitede mevcut. Farklı bir bölüm eklemek için ne istediğinizi "
                           "belirtin (örn. 'ekibe ekle', 'fiyatlandırma ekle').",
                           title);
    const std::string section = corporate_section_markup(title, id);
    // The last closing tag is used, so an earlier mention, say within a script, does not attract
    // the section. The match is case-sensitive, and a page without the tag gets the section at its
    // end.
    if (const auto body = updated.rfind("</body>"); body != std::string::npos)
        updated.insert(body, section);
    else
        updated += section;
    if (auto written = base::write_file_atomic(page, updated); !written)
        return R::fail("index.html güncellenemedi: " + written.error());
    return fmt::format("[OTONOM EYLEM BASARILI] '{}' bölümü kurumsal_site/index.html dosyasına başarıyla eklendi. "
                       "Tarayıcıyı yenileyerek görebilirsiniz: http://127.0.0.1:8088",
                       title);
}

}  // namespace zevo::builder
