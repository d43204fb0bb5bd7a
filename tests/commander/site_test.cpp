/*
 * Checks how a website request becomes a page on the desktop: the model's answer is cut down to
 * its HTML, measured, written as index.html, previewed and opened in the browser. The model, the
 * preview server and xdg-open are replaced by recorders, so a test can see what was asked and what
 * was started. A page that is missing or too short stops the run before anything is written,
 * whereas a failed preview does not undo the written page.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "commander/commander_test_support.hpp"
#include "commander/fake_engine.hpp"
#include "commander/site.hpp"
#include "support/fake_programs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

using namespace zevo::commander;
using zevo::commander::testing::FakeEngine;
using zevo::commander::testing::repeat;
using zevo::commander::testing::wait_for_calls;
namespace fs = std::filesystem;

namespace {

const std::string kPromptKey = "kıdemli bir web tasarımcısı";

// A page of exactly n bytes (n >= 40).
std::string page_of(std::size_t n) {
    // Head and tail take 27 and 14 bytes, so page_of(400) holds 359 filler bytes. The subtraction
    // is unsigned and would wrap for a length below those 41.
    const std::string head = "<!DOCTYPE html><html><body>";
    const std::string tail = "</body></html>";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

struct Site : ::testing::Test {
    FakeEngine engine;
    zevo::testing::FakePrograms programs;
    std::vector<fs::path> previewed;
    // Built from engine.home(), so engine has to stay declared before it.
    fs::path folder = engine.home() / "Desktop" / "kurumsal_site";
    void SetUp() override {
        programs.add_recording("xdg-open");
        // The preview hook is global and captures this fixture, so TearDown must clear it before
        // the object goes away.
        set_site_preview([this](const fs::path& f) -> zevo::Result<std::string> {
            previewed.push_back(f);
            return std::string("http://127.0.0.1:8088");
        });
    }
    void TearDown() override { set_site_preview({}); }
    std::string index() const { return zevo::base::read_file(folder / "index.html").value_or("<none>"); }
};

}  // namespace

// The cut runs from the first opening marker, doctype or html tag, to the last closing tag; an
// early "</html>" inside the answer does not end it. A closing tag that comes before the opening
// one does not count.
TEST(SitePageCut, MarkersIgnoreCaseAndPositionsStayInTheAnswer) {
    struct Case {
        std::string answer;
        std::optional<std::string> page;
    };
    // İ takes two bytes and its lower-case form three. Positions found in a lower-cased copy would
    // be five bytes too far after these five letters and would cut the original in the wrong
    // place.
    const std::string dotted = repeat("İ", 5);
    const std::vector<Case> cases = {
        {"<!DOCTYPE html><p>" + dotted + "</p></HTML>", "<!DOCTYPE html><p>" + dotted + "</p></HTML>"},
        {dotted + " işte:\n<!doctype html><html></html>\n```", "<!doctype html><html></html>"},
        {"x <HTML lang=\"tr\"><b>a</b></html> y", "<HTML lang=\"tr\"><b>a</b></html>"},
        {"<!DocType html><html>a</html> b </Html>", "<!DocType html><html>a</html> b </Html>"},
        {"</html> sonra <html lang=\"tr\">", std::nullopt},
        {"<!DOCTYPE html><html><body>", std::nullopt},
        {"<body>sayfa</body></html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_site_page(c.answer), c.page) << c.answer;
}

TEST_F(Site, WritesThePageRemovesTheOldFilesAndPreviewsTheFolder) {
    fs::create_directories(folder);
    // The five page and style files must go, while logo.png stands for a file of the user's that
    // has to survive.
    for (auto name : {"about.html", "services.html", "products.html", "contact.html", "style.css", "logo.png"})
        zevo::testing::write_text(folder / name, "old");
    // The 200 letters take 400 bytes, giving a page of 437 bytes. The message reports that byte
    // count, not the 237 characters.
    const std::string page = "<!DOCTYPE html><title>" + repeat("İ", 200) + "</title></HTML>";
    engine.answers({{kPromptKey, "Tabii!\n" + page + "\n```"}});

    auto r = generate_ai_website("  bana bir kafe için site yap");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(index(), page);
    EXPECT_EQ(*r, "[OTONOM EYLEM BAŞARILI] İsteğinize özel web sitesi yerel zekâ (gemma3) ile üretildi efendim — "
                  "masaüstündeki 'kurumsal_site/index.html' dosyasına yazıldı (" +
                      std::to_string(page.size()) + " bayt) ve http://127.0.0.1:8088 adresinde tarayıcıda açıldı.");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before comparing.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"index.html", "logo.png"}));
    EXPECT_EQ(previewed, std::vector<fs::path>{folder});
    // The browser starts as a separate process, so its recorded call has to be waited for.
    EXPECT_EQ(wait_for_calls(programs, "xdg-open"), "http://127.0.0.1:8088\n--\n");
    ASSERT_EQ(engine.prompts().size(), 1u);
    EXPECT_EQ(engine.prompts()[0], site_prompt("  bana bir kafe için site yap"));
}

TEST_F(Site, ShortOrMissingPagesAndNoModelLeaveTheDesktopAlone) {
    // One byte under the minimum of 400; the same kind of page with exactly 400 bytes is accepted
    // at the end of this test.
    engine.answers({{kPromptKey, page_of(399)}});
    EXPECT_EQ(generate_ai_website("kafe").error(),
              "Site üretilemedi — ana zekâ geçerli bir sayfa döndürmedi, lütfen tekrar deneyin.");
    // The cut at 400 bytes drops the real closing tag, and the one left stands before the page
    // begins.
    engine.answers({{kPromptKey, "</html>" + page_of(500).substr(0, 400)}});
    EXPECT_FALSE(generate_ai_website("kafe"));
    engine.answers({{kPromptKey, std::nullopt}});
    auto down = generate_ai_website("kafe");
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().rfind("Site üretilemedi — ana zekâya ulaşılamadı: ", 0), 0u) << down.error();
    // The message must go on after its fixed prefix, so the engine's own reason is not lost.
    EXPECT_GT(down.error().size(), std::string("Site üretilemedi — ana zekâya ulaşılamadı: ").size());
    // Checked before the successful run below, because that run creates the folder.
    EXPECT_FALSE(fs::exists(engine.home() / "Desktop"));
    EXPECT_TRUE(previewed.empty());

    engine.answers({{kPromptKey, page_of(400)}});
    ASSERT_TRUE(generate_ai_website("kafe"));
    EXPECT_EQ(index(), page_of(400));
}

// Writing through the link would overwrite outside.txt. The page has to take the link's place as a
// regular file and leave the target's text as it was.
TEST_F(Site, APlantedLinkIsReplacedNotFollowed) {
    fs::create_directories(folder);
    const fs::path outside = engine.home() / "outside.txt";
    zevo::testing::write_text(outside, "keep");
    fs::create_symlink(outside, folder / "index.html");
    engine.answers({{kPromptKey, page_of(450)}});
    ASSERT_TRUE(generate_ai_website("kafe"));
    EXPECT_EQ(zevo::base::read_file(outside).value(), "keep");
    EXPECT_FALSE(fs::is_symlink(folder / "index.html"));
    EXPECT_EQ(index(), page_of(450));
}

// The call still succeeds, because the page is on disk; the message carries the preview's error in
// place of the browser sentence, and xdg-open is not started.
TEST_F(Site, APreviewThatCannotStartStillLeavesTheSiteWritten) {
    set_site_preview([](const fs::path&) { return zevo::Result<std::string>::fail("Address already in use"); });
    engine.answers({{kPromptKey, page_of(420)}});
    auto r = generate_ai_website("kafe");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(index(), page_of(420));
    EXPECT_NE(r->find("önizleme başlatılamadı: Address already in use"), std::string::npos) << *r;
    EXPECT_EQ(r->find("tarayıcıda açıldı"), std::string::npos);
    EXPECT_EQ(programs.calls("xdg-open"), "");
}

TEST_F(Site, NoHomeFolderWritesNothing) {
    engine.answers({{kPromptKey, page_of(420)}});
    zevo::testing::ScopedEnv home("HOME", std::nullopt);
    // With HOME unset the home folder can still come from the password database, so that lookup is
    // made to fail as well.
    zevo::base::set_passwd_home_lookup([] { return std::optional<std::string>(); });
    auto r = generate_ai_website("kafe");
    // Reset straight after the call, so the global hook does not reach later tests.
    zevo::base::set_passwd_home_lookup({});
    EXPECT_EQ(r.error(), "Site yazılamadı: ev klasörü bulunamadı");
    // The folder is looked up before the model is asked, so no generation is spent on a page that
    // cannot be stored.
    EXPECT_TRUE(engine.prompts().empty());
}
