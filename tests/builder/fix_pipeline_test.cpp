// The fix pipeline against a fake engine: which project and files, what
// reaches the model, the backups, the size cap and how the fix ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "builder/build.hpp"
#include "builder/fake_coder.hpp"
#include "builder/fix.hpp"
#include "builder/prompts.hpp"
#include "builder/site_writer.hpp"
#include "models/zevo_engine.hpp"
#include "support/scoped_env.hpp"

namespace zevo::builder {
namespace {

using testing::edit_key;
using testing::FakeCoder;
using testing::Rule;
using testing::select_key;
using zevo::testing::write_text;

// An unreadable file gives a marker text, so a comparison fails with a readable message.
std::string slurp(const fs::path& p) { return base::read_file(p).value_or("<missing>"); }

// Joins the fake engine to a recorder that stands in for the site server. Each test gets a new
// engine, and with it a new home, project folder and prompt log.
class FixPipeline : public ::testing::Test {
protected:
    // The callback holds a pointer to this fixture, so TearDown has to clear it before the object
    // goes away.
    void SetUp() override { set_site_server([this](const std::string& f) { served.push_back(f); }); }
    void TearDown() override { set_site_server(nullptr); }
    // An existing folder is kept and added to, so a test that reuses a name must remove the folder
    // first.
    fs::path project(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        const fs::path dir = engine.projects() / name;
        fs::create_directories(dir);
        for (const auto& [path, text] : files) write_text(dir / path, text);
        return dir;
    }
    // Directory iteration has no set order, so the runs are sorted by name. The test of the last
    // twenty runs relies on this order being oldest to newest. A project without backups gives an
    // empty list.
    std::vector<fs::path> backup_runs(const std::string& name) {
        std::vector<fs::path> runs;
        const fs::path dir = engine.home() / ".zevo" / "fix_backups" / name;
        if (fs::exists(dir))
            for (const auto& e : fs::directory_iterator(dir)) runs.push_back(e.path());
        std::sort(runs.begin(), runs.end());
        return runs;
    }
    // Declared first, so it outlives the members below it. Its constructor changes the working
    // directory and its destructor changes it back.
    FakeCoder engine;
    // Fixes the port that the expected outcome texts contain.
    zevo::testing::ScopedEnv port{"ZEVO_HTTP_PORT", "6000"};
    std::vector<std::string> served;
};

// Unknown keys are ignored and a missing "files" is an empty selection. A repeated key, a plain
// string in place of the list and an element that isn't a string are each refused.
TEST(FixSelectionReading, StrictKeys) {
    EXPECT_EQ(parse_file_selection(R"({"files":["a","b"],"why":1})")->files, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(parse_file_selection("{}")->files.empty());
    for (const char* bad : {R"({"files":["a"],"files":["b"]})", R"({"files":"a"})", R"({"files":[1]})"})
        EXPECT_FALSE(parse_file_selection(bad)) << bad;
}

TEST_F(FixPipeline, EditsTheSelectedFilesAndServesAStaticSite) {
    const fs::path dir = project("kafe-sitesi", {{"index.html", "<h1>Kafe</h1>"},
                                                 {"style.css", "h1{color:blue}"},
                                                 {"data.json", "{}"},
                                                 {"img/logo.png", "png"},
                                                 {"node_modules/x/index.js", "x"}});
    ::chmod((dir / "style.css").c_str(), 0640);
    // The answer tests three things at once: prose before the JSON is skipped, src/app.js is
    // dropped because the project doesn't have it, and the files are edited in the order selected,
    // not in alphabetical order.
    engine.rules({{select_key(), R"(Sure: {"files":["style.css","src/app.js","index.html"]})"},
                  {edit_key("style.css"), "```css\nh1{color:red}\n```"},
                  {edit_key("index.html"), "<h1 class=\"red\">Kafe</h1>"}});
    const std::string outcome = fix_project_iterative("kafe başlığın rengini kırmızı yap");
    EXPECT_EQ(outcome,
              "✅ Düzelttim (2 dosya: style.css, index.html). Tarayıcıda yenilendi → http://127.0.0.1:6000/site/");
    // The model wrapped its answer in a code fence, which must not end up in the file.
    EXPECT_EQ(slurp(dir / "style.css"), "h1{color:red}");
    struct stat st {};
    ::stat((dir / "style.css").c_str(), &st);
    // The mode set before the fix must survive the rewrite. The mask removes the file type bits
    // that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The site is served once, by its folder, although two files changed.
    EXPECT_EQ(served, (std::vector<std::string>{dir.string()}));
    // Every rewritten file keeps its old content in one backup run.
    const auto runs = backup_runs("kafe-sitesi");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(slurp(runs[0] / "style.css"), "h1{color:blue}");
    EXPECT_EQ(slurp(runs[0] / "index.html"), "<h1>Kafe</h1>");

    const auto sent = engine.prompts();
    ASSERT_EQ(sent.size(), 3u);  // the selection, then one call per selected file
    // Comparing the whole prompt also shows what is left out: the image and everything under
    // node_modules are missing from the sorted list.
    EXPECT_EQ(sent[0], std::string(prompts::kFixSelectSystem) +
                           "\n\nPROJECT FILES:\ndata.json\nindex.html\nstyle.css\n\nUSER REQUEST / ERROR LOG:\nkafe "
                           "başlığın rengini kırmızı yap\n\nReturn ONLY the JSON.");
    // The stylesheet edit adds the CSS directive to the system text and shows the content from
    // before the change.
    EXPECT_EQ(sent[1], std::string(prompts::kFixEditSystem) + std::string(kCssDirective) +
                           "\n\nFILE: style.css\nUSER REQUEST / ERROR:\nkafe başlığın rengini kırmızı yap\n\nCURRENT "
                           "CONTENT:\nh1{color:blue}\n\nReturn the COMPLETE updated file.");
    // One line per run, in order: 512 tokens for the selection, then 4096 for each of the two
    // edits.
    EXPECT_EQ(engine.tokens(), "512\n4096\n4096\n");
}

TEST_F(FixPipeline, HowAFixEnds) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<Rule> rules;
        std::string outcome;
        bool served;
    };
    const std::string notice = models::NO_MODEL_NOTICE;
    // With one editable file, an unusable or empty selection falls back to that file; with two,
    // the fix ends and lists them. In the failing edit, a.css has a rule but index.html has none,
    // so the fake engine fails on the second file. The row with only skipped extensions needs no
    // rules, because the fix ends before any prompt could matter.
    const Case cases[] = {
        {"prose with one file edits it", {{"index.html", "a"}}, {{select_key(), "no idea"}, {edit_key("index.html"), "b"}},
         "✅ Düzelttim (1 dosya: index.html). Tarayıcıda yenilendi → http://127.0.0.1:6000/site/", true},
        {"prose with several files lists them", {{"app.js", "a"}, {"index.html", "b"}}, {{select_key(), "no idea"}},
         "⚠️ Düzeltilemedi: Hangi dosyanın düzeltileceği anlaşılamadı. Dosyalar: app.js\nindex.html", false},
        {"a selection outside the list", {{"app.js", "a"}, {"index.html", "b"}},
         {{select_key(), R"({"files":["src/app.js"]})"}},
         "⚠️ Düzeltilemedi: Hangi dosyanın düzeltileceği anlaşılamadı. Dosyalar: app.js\nindex.html", false},
        {"a backend file", {{"index.html", "a"}, {"server.py", "b"}},
         {{select_key(), R"({"files":["server.py"]})"}, {edit_key("server.py"), "c"}},
         "✅ Düzelttim (1 dosya: server.py) → 'zevo_projects' klasöründe güncellendi. Backend'i yeniden başlatınca "
         "geçerli olur.",
         false},
        {"no index.html at the top", {{"public/index.html", "a"}},
         {{select_key(), "{}"}, {edit_key("public/index.html"), "b"}},
         "✅ Düzelttim (1 dosya: public/index.html) → 'zevo_projects' klasöründe güncellendi. Backend'i yeniden "
         "başlatınca geçerli olur.",
         false},
        {"a failing edit stops the fix, earlier files stay", {{"a.css", "a"}, {"index.html", "b"}},
         {{select_key(), R"({"files":["a.css","index.html"]})"}, {edit_key("a.css"), "A"}},
         "⚠️ Düzeltilemedi: 'index.html' düzenlenemedi: " + notice, false},
        {"empty answers update nothing", {{"index.html", "a"}},
         {{select_key(), "{}"}, {edit_key("index.html"), "```\n```"}},
         "⚠️ Düzeltilemedi: Hiçbir dosya güncellenemedi.", false},
        {"only skipped extensions", {{"logo.png", "x"}, {"RUN_ZEVO.md", "r"}}, {},
         "⚠️ Düzeltilemedi: Projede düzenlenebilir dosya yok.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder has the same name in each pass, so it is removed at the end. A file left over
        // from one case would turn a later one-file project into a project with several.
        const fs::path dir = project("proje", c.files);
        engine.rules(c.rules);
        // The recorder adds up over the whole test, so it is emptied for each case.
        served.clear();
        EXPECT_EQ(fix_project_iterative("proje"), c.outcome);
        EXPECT_EQ(served.size(), c.served ? 1u : 0u);
        fs::remove_all(dir);
    }
}

TEST_F(FixPipeline, ProjectLookupAndGate) {
    engine.rules({});
    EXPECT_EQ(fix_project_iterative("renk"),
              "⚠️ Düzeltilemedi: Düzeltilecek proje bulunamadı — önce bir proje/site oluştur.");
    // Without the engine the gate still passes while Ollama lists a model;
    // the generation call then fails.
    project("renk", {{"index.html", "a"}});
    fs::remove(engine.home() / "zevo-engine" / "infer.sh");
    // The project has a single editable file, so the message names the failed edit of index.html
    // and not a failed selection.
    EXPECT_EQ(fix_project_iterative("renk"),
              "⚠️ Düzeltilemedi: 'index.html' düzenlenemedi: " + std::string(models::NO_MODEL_NOTICE));
    // Nothing installed in Ollama: the gate refuses before anything else.
    engine.installed({});
    EXPECT_EQ(fix_project_iterative("renk"), "⚠️ Düzeltilemedi: Ollama'da yüklü model yok.");
    // At least one request for each of the three fixes above.
    EXPECT_GE(engine.ollama().request_count(), 3u);
}

TEST_F(FixPipeline, LargeUnreadableAndLinkedFilesAreNeverRewritten) {
    // 20 * 1024 is 20480 bytes, above the default cap of 16384.
    const std::string big(20 * 1024, 'x');
    const fs::path dir = project("site", {{"index.html", "<p>a</p>"}, {"big.js", big}, {"bad.txt", "\xff\xfe"}});
    const fs::path outside = engine.home() / "outside.css";
    write_text(outside, "outside");
    fs::create_symlink(outside, dir / "linked.css");
    fs::create_symlink(dir, dir / "loop");  // a link cycle inside the project
    // The engine uses the first rule that matches, so the general "FILE: " rule has to stay last.
    // It would answer "changed" for any skipped file that reached the model, and the checks below
    // would then see it.
    engine.rules({{select_key(), R"({"files":["big.js","bad.txt","linked.css","index.html"]})"},
                  {edit_key("index.html"), "<p>b</p>"},
                  {"FILE: ", "changed"}});
    const std::string outcome = fix_project_iterative("site fix");
    // The big and the undecodable file are reported as untouched. The link isn't named: it is
    // dropped like a name outside the project.
    EXPECT_EQ(outcome, "✅ Düzelttim (1 dosya: index.html). Tarayıcıda yenilendi → http://127.0.0.1:6000/site/\n"
                       "Dokunulmadı (okunamayan, UTF-8 olmayan ya da 16384 bayttan büyük): big.js, bad.txt");
    EXPECT_EQ(slurp(dir / "big.js"), big);
    EXPECT_EQ(slurp(dir / "bad.txt"), "\xff\xfe");
    // A write through the link would have changed this file.
    EXPECT_EQ(slurp(outside), "outside");
    EXPECT_EQ(engine.prompts().size(), 2u);  // the skipped files never reach the model

    // The cap is a setting.
    zevo::testing::ScopedEnv cap{"ZEVO_FIX_MAX_FILE_BYTES", "4"};
    // The first fix left "<p>b</p>" in index.html. That is 8 bytes, over the new cap of 4, so the
    // edit rule here goes unused.
    engine.rules({{select_key(), R"({"files":["index.html"]})"}, {edit_key("index.html"), "<p>c</p>"}});
    EXPECT_EQ(fix_project_iterative("site fix"),
              "⚠️ Düzeltilemedi: Hiçbir dosya güncellenemedi.\n"
              "Dokunulmadı (okunamayan, UTF-8 olmayan ya da 4 bayttan büyük): index.html");
}

TEST_F(FixPipeline, AGeneratedPageOfTwelveKilobytesIsFixed) {
    // A page like the builder generates: a styled head, then sections of cards.
    std::string page = "<!DOCTYPE html>\n<html lang=\"tr\"><head><meta charset=\"utf-8\"><title>Kafe Lale</title>"
                       "<script src=\"https://cdn.example/tailwind.js\"></script></head>\n<body class=\"bg-white "
                       "text-gray-800\">\n";
    // The size counts bytes, not characters, and `i` only numbers the sections. A section is under
    // 300 bytes, so the page stays below 12500 even with the last section and the footer.
    for (int i = 0; page.size() < 12000; ++i)
        page += "<section class=\"py-16 px-8 bg-gradient-to-br from-indigo-700 to-rose-600 text-white\"><div "
                "class=\"rounded-2xl shadow-lg p-6\"><h2 class=\"text-3xl font-bold\">Bölüm " +
                std::to_string(i) + "</h2><p>Taze kahve, ev yapımı tatlılar ve sıcak bir ortam.</p></div></section>\n";
    page += "<footer class=\"bg-gray-900 text-gray-300\">© Kafe Lale</footer>\n</body></html>";
    // These two checks guard the size itself: a change to the text above could otherwise move the
    // page out of the range this test is about.
    ASSERT_GT(page.size(), 12000u);
    ASSERT_LT(page.size(), 12500u);  // 12 KB
    std::string fixed = page;
    // The search text includes the closing title tag, so the title changes and the same name in
    // the footer stays. 9 is the length of "Kafe Lale".
    fixed.replace(fixed.find("Kafe Lale</title>"), 9, "Kafe Gül");
    const fs::path dir = project("kafe-lale", {{"index.html", page}});
    engine.rules({{select_key(), R"({"files":["index.html"]})"}, {edit_key("index.html"), fixed}});
    EXPECT_EQ(fix_project_iterative("kafe lale başlığını Kafe Gül yap"),
              "✅ Düzelttim (1 dosya: index.html). Tarayıcıda yenilendi → http://127.0.0.1:6000/site/");
    EXPECT_EQ(slurp(dir / "index.html"), fixed);
    const auto sent = engine.prompts();
    ASSERT_EQ(sent.size(), 2u);
    // The page has to reach the model whole; a shortened copy would make the model return a
    // shortened page.
    EXPECT_NE(sent[1].find("CURRENT CONTENT:\n" + page + "\n\nReturn the COMPLETE updated file."), std::string::npos);
}

TEST_F(FixPipeline, KeepsTheLastTwentyBackupRuns) {
    const fs::path dir = project("kafe", {{"index.html", "v0"}});
    // Fix number i replaces v(i-1) with v(i) and backs up the old text, so 22 fixes write backups
    // of v0 to v21. Keeping 20 drops v0 and v1. The fixes follow each other quickly, so the names
    // of the runs must still sort by age.
    for (int i = 1; i <= 22; ++i) {
        engine.rules({{select_key(), "{}"}, {edit_key("index.html"), "v" + std::to_string(i)}});
        // Searching from position 0 only tests the start of the text. ASSERT ends the loop at the
        // first failure, because the later version numbers depend on each fix having worked.
        ASSERT_EQ(fix_project_iterative("kafe").rfind("✅", 0), 0u) << i;
    }
    const auto runs = backup_runs("kafe");
    ASSERT_EQ(runs.size(), kFixBackupRuns);
    EXPECT_EQ(slurp(runs.front() / "index.html"), "v2");  // the two oldest runs are gone
    EXPECT_EQ(slurp(runs.back() / "index.html"), "v21");
    EXPECT_EQ(slurp(dir / "index.html"), "v22");
}

}  // namespace
}  // namespace zevo::builder
