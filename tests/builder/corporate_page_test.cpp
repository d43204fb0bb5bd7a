// Extending the corporate one-page site with fixed sections.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "builder/corporate_page.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace zevo::builder {
namespace {

namespace fs = std::filesystem;

// The success reply, spelled out here in full so that a change of wording shows up. It names port
// 8088, not the port used for built projects.
std::string added(const std::string& title) {
    return "[OTONOM EYLEM BASARILI] '" + title +
           "' bölümü kurumsal_site/index.html dosyasına başarıyla eklendi. Tarayıcıyı yenileyerek görebilirsiniz: "
           "http://127.0.0.1:8088";
}
// The reply for a section the page already has. It comes back as a normal value, not as an error,
// and the page stays as it was.
std::string present(const std::string& title) {
    return "[BİLGİ] '" + title +
           "' bölümü zaten sitede mevcut. Farklı bir bölüm eklemek için ne istediğinizi belirtin (örn. 'ekibe ekle', "
           "'fiyatlandırma ekle').";
}
// The error for a missing page, and also for a missing home folder.
const std::string kNoSite = "Henüz bir site yok. Önce 'bana ... için bir site yap' deyin; sonra bölüm ekleyebilirim.";

// The request is searched for keywords in a fixed order, so the first hit decides: "Ekip ve fiyat
// ekle" names both team and price and becomes "Ekibimiz". A request without a hit gets the general
// title "Ek İçerik".
TEST(CorporatePage, TitlesAndIds) {
    const std::pair<const char*, const char*> titles[] = {
        {"Hizmetler bölümü ekle", "Hizmetlerimiz"}, {"Ekip ve fiyat ekle", "Ekibimiz"},
        {"Planlama hakkında içerik ekle", "Fiyatlandırma"}, {"yazılım", "Blog"},
        {"MÜŞTERİ yorumları", "Referanslarımız"}, {"contact form", "İletişim"},
        {"İletişim ekle", "Ek İçerik"},  // capital dotted I lower-cases to i + combining dot
        {"portföy", "Galeri"}, {"bir şey ekle", "Ek İçerik"},
    };
    for (const auto& [request, title] : titles) EXPECT_EQ(corporate_section_title(request), title) << request;
    // The id is the title in lower case with spaces turned into hyphens. Turkish letters are kept,
    // as in referanslarımız.
    EXPECT_EQ(corporate_section_id("Hizmetlerimiz"), "hizmetlerimiz");
    EXPECT_EQ(corporate_section_id("Referanslarımız"), "referanslarımız");
    EXPECT_EQ(corporate_section_id("Ek İçerik"), "ek-içerik");
    EXPECT_EQ(corporate_section_id("İletişim"), "iletişim");
}

// The title appears three times, in the comment, the heading and the paragraph, while the id
// appears once. The colours are CSS variables that the section does not define, so the page has to
// supply them. The line feeds at both ends belong to the markup, because it is inserted as it
// stands.
TEST(CorporatePage, MarkupIsExact) {
    EXPECT_EQ(
        corporate_section_markup("Blog", "blog"),
        "\n"
        " <!-- Ek Bölüm: Blog -->\n"
        " <section id=\"blog\" style=\"padding:60px 40px; background:var(--panel-color); margin:20px 0; "
        "border-radius:12px; border:1px solid var(--border-color);\">\n"
        "  <h2 style=\"color:var(--accent-neon); font-size:2rem; margin-bottom:20px;\">Blog</h2>\n"
        "  <p style=\"color:var(--text-muted); font-size:1.1rem; line-height:1.8; max-width:700px;\">\n"
        "   ZEVO-OS altyapısı üzerinde çalışan bu bölüm, güvenli ve otonom yerel yapay zeka gücüyle\n"
        "   Blog içeriğini sunmaktadır. Tüm veriler şifreli yerel depoda saklanır.\n"
        "  </p>\n"
        "  <div style=\"display:grid; grid-template-columns:repeat(auto-fit,minmax(220px,1fr)); gap:20px; "
        "margin-top:30px;\">\n"
        "   <div style=\"background:var(--bg-color); border:1px solid var(--accent-cyan); border-radius:8px; "
        "padding:24px; text-align:center;\">\n"
        "    <div style=\"font-size:2rem; margin-bottom:12px;\">⚡</div>\n"
        "    <h3 style=\"color:var(--accent-cyan); margin-bottom:8px;\">Hız</h3>\n"
        "    <p style=\"color:var(--text-muted); font-size:0.9rem;\">Yerel inference ile sıfır gecikme.</p>\n"
        "   </div>\n"
        "   <div style=\"background:var(--bg-color); border:1px solid var(--accent-neon); border-radius:8px; "
        "padding:24px; text-align:center;\">\n"
        "    <div style=\"font-size:2rem; margin-bottom:12px;\">🛡️</div>\n"
        "    <h3 style=\"color:var(--accent-neon); margin-bottom:8px;\">Güvenlik</h3>\n"
        "    <p style=\"color:var(--text-muted); font-size:0.9rem;\">Verileriniz asla buluta çıkmaz.</p>\n"
        "   </div>\n"
        "   <div style=\"background:var(--bg-color); border:1px solid rgba(139,92,246,0.6); border-radius:8px; "
        "padding:24px; text-align:center;\">\n"
        "    <div style=\"font-size:2rem; margin-bottom:12px;\">🧠</div>\n"
        "    <h3 style=\"color:#a78bfa; margin-bottom:8px;\">Zeka</h3>\n"
        "    <p style=\"color:var(--text-muted); font-size:0.9rem;\">Adaptif yapay zeka ile sürekli öğrenme.</p>\n"
        "   </div>\n"
        "  </div>\n"
        " </section>\n");
}

// The steps share one page and run in order, each starting from what the previous one left.
// Reordering them changes which sections count as already present.
TEST(CorporatePage, ExtendsThePageOnce) {
    zevo::testing::TempHome home;
    const fs::path page = home.path() / "Desktop" / "kurumsal_site" / "index.html";
    EXPECT_EQ(extend_corporate_website_content("hizmet ekle").error(), kNoSite);
    // A refused request must not leave an empty site folder behind.
    EXPECT_FALSE(fs::exists(page.parent_path()));

    // Three closing body tags, one of them inside a comment. Only the last one ends the page, so
    // inserting at the first would put the section in the middle.
    const std::string start = "<html><body><p>a</p></body>\n<!-- </body> -->\n</body></html>";
    zevo::testing::write_text(page, start);
    // Presence goes by the title derived from the request, not by its words. "bir şey ekle" and
    // "başka bir şey" both map to "Ek İçerik", so the second is turned down.
    const struct {
        const char* request;
        std::string reply;
        bool changes;
    } steps[] = {
        {"Hizmetler bölümü ekle", added("Hizmetlerimiz"), true},
        {"hizmet", present("Hizmetlerimiz"), false},
        {"Ekip ve fiyat ekle", added("Ekibimiz"), true},
        {"bir şey ekle", added("Ek İçerik"), true},
        {"başka bir şey", present("Ek İçerik"), false},
    };
    std::string expected = start;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.request);
        const auto reply = extend_corporate_website_content(s.request);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, s.reply);
        if (s.changes) {
            const std::string title = corporate_section_title(s.request);
            // Repeats the insertion on the test's own copy. The markup holds no closing body tag,
            // so rfind keeps finding the page's last one, and newer sections follow older ones.
            expected.insert(expected.rfind("</body>"), corporate_section_markup(title, corporate_section_id(title)));
        }
        // Compared after the refused steps too, which shows that those leave the file unchanged.
        EXPECT_EQ(base::read_file(page).value(), expected);
    }

    // Without a closing body tag the section goes at the end.
    zevo::testing::write_text(page, "<p>x</p>");
    ASSERT_TRUE(extend_corporate_website_content("galeri"));
    EXPECT_EQ(base::read_file(page).value(), "<p>x</p>" + corporate_section_markup("Galeri", "galeri"));

    // A lone 0xFF byte is not valid UTF-8, so the page is reported as unreadable instead of being
    // extended.
    zevo::testing::write_text(page, "\xff");
    EXPECT_EQ(extend_corporate_website_content("galeri").error().rfind("index.html okunamadı: ", 0), 0u);
    fs::remove(page);
    // A folder in the page's place exists but cannot be read as a file, so the reply is the read
    // error and not the one for a missing site.
    fs::create_directory(page);
    EXPECT_EQ(extend_corporate_website_content("galeri").error().rfind("index.html okunamadı: ", 0), 0u);

    // No home: no shared fallback folder is looked at or written.
    zevo::testing::WithoutHome no_home;
    // The folder made above still sits under the temporary home. Getting kNoSite rather than a
    // read error shows that it is no longer looked at.
    EXPECT_EQ(extend_corporate_website_content("galeri").error(), kNoSite);
}

}  // namespace
}  // namespace zevo::builder
