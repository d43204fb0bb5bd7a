// The deployer: slugs, safe writes below the project folder, the outcome
// texts, the run note, the last project and the site server hand-off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.hpp"
#include "builder/site_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace zevo::builder {
namespace {

// A missing file reads as a marker text, so a comparison fails with a readable message instead of
// an access to an empty result.
std::string slurp(const fs::path& p) { return base::read_file(p).value_or("<missing>"); }

// Gives each test its own HOME with a .zevo folder and replaces the site server by a list of the
// folders handed to it. TearDown removes that callback because it captures the fixture, which is
// about to be destroyed.
class Deployer : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home.path() / ".zevo");
        set_site_server([this](const std::string& folder) { served.push_back(folder); });
    }
    void TearDown() override { set_site_server(nullptr); }
    fs::path projects() const { return home.path() / "Desktop" / "zevo_projects"; }
    zevo::testing::TempHome home;
    // With the variable unset the default port applies, which shows up as 5318 in the rebuild
    // test's text.
    zevo::testing::ScopedEnv port{"ZEVO_HTTP_PORT", std::nullopt};
    std::vector<std::string> served;
};

TEST(SiteWriter, Slugs) {
    const std::pair<const char*, const char*> cases[] = {
        {"Bana bir kafe sitesi yap lütfen", "bana-bir-kafe-sitesi"},
        {"3D Müze", "3d-müze"},
        {"?!  ...", "proje"},
        {"", "proje"},
        {"Build ME a site, for: my bakery!", "build-me-a-site"},
        {"ΚΑΦΕ ٣ café", "καφε-٣-café"},
    };
    // A slug keeps at most four words, so "yap lütfen" falls off the first request. Lower-casing
    // reaches beyond ASCII ("ΚΑΦΕ" gives "καφε"), punctuation disappears, and a request without
    // any word becomes "proje".
    for (const auto& [request, slug] : cases) EXPECT_EQ(project_slug(request), slug) << request;
}

TEST_F(Deployer, StaticSiteKeepsEveryWriteInsideTheProject) {
    // Overrides the port the fixture left unset, for this test only; the address in the outcome
    // text must follow it.
    zevo::testing::ScopedEnv p("ZEVO_HTTP_PORT", "6000");
    // Three of these seven are written. A leading slash or "./" is stripped, so "/etc/passwd"
    // lands in etc/passwd below the project. The empty path and the three holding ".." are skipped
    // without failing the build, even "a/../b.js", which would resolve to a place inside the
    // folder.
    const std::vector<GeneratedFile> files = {
        {"/index.html", "<h1>hi</h1>"}, {"../x.html", "out"},        {"a/../b.js", "out"}, {"", "empty"},
        {"./css/site.css", "body{}"},   {"/etc/passwd", "not root"}, {"a/../../b", "out"},
    };
    auto r = write_and_serve_project("3D Müze", files, {"static", "", ""});
    ASSERT_TRUE(r) << r.error();
    const fs::path dir = projects() / "3d-müze";
    EXPECT_EQ(r->folder, dir);
    EXPECT_EQ(r->written, 3u);
    EXPECT_EQ(r->text, "✅ Project built (3 files) → on your Desktop in 'zevo_projects/3d-müze'. Opened in your "
                       "browser at http://127.0.0.1:6000/site/");
    EXPECT_EQ(slurp(dir / "index.html"), "<h1>hi</h1>");
    EXPECT_EQ(slurp(dir / "css/site.css"), "body{}");
    EXPECT_EQ(slurp(dir / "etc/passwd"), "not root");
    EXPECT_FALSE(fs::exists(projects() / "x.html"));
    EXPECT_FALSE(fs::exists(projects() / "b"));
    EXPECT_FALSE(fs::exists(dir / "b.js"));
    EXPECT_EQ(served, std::vector<std::string>{dir.string()});
    EXPECT_EQ(last_project_dir(), dir);
    EXPECT_EQ(slurp(home.path() / ".zevo/last_project.txt"), dir.string());
}

TEST_F(Deployer, BackendWritesTheRunNoteAndServesNothing) {
    // Only the exact kind "static" is served; "Static" is handled as a backend. A run command of
    // "-" or nothing is replaced by the hint that points at the README.
    const struct {
        PlanSummary plan;
        std::string run;
        std::string note_tail;
    } cases[] = {
        {{"backend", "-", ""}, "(çalıştırma komutu README'de)", ""},
        {{"node", "", "needs node"}, "(çalıştırma komutu README'de)", "\nneeds node"},
        {{"Static", "npm start", ""}, "npm start", ""},
    };
    for (const auto& c : cases) {
        auto r = write_and_serve_project("api server", {{"server.js", "x"}}, c.plan);
        ASSERT_TRUE(r) << r.error();
        // The three cases share one request and so one slug. Later builds get a numbered folder,
        // so the expected name is taken from the result.
        const std::string name = r->folder.filename().string();
        EXPECT_EQ(r->text, "✅ Backend/çok-dosyalı proje üretildi (1 dosya) → masaüstünde 'zevo_projects/" + name +
                               "'.\nÇalıştırma: `" + c.run +
                               "`\nNot: backend bir çalışma ortamı/bağımlılık ister, bu yüzden otomatik başlatmadım — "
                               "komutu çalıştırınca ayağa kalkar (talimat RUN_ZEVO.md içinde)." +
                               c.note_tail);
        // The run note keeps its blank line and final newline even when the plan's note is empty,
        // whereas the outcome text adds a line only for a note that has text.
        EXPECT_EQ(slurp(r->folder / "RUN_ZEVO.md"), "# " + name +
                                                        "\n\nZEVO-OS (deepseek-coder) tarafından üretildi.\n\n## "
                                                        "Çalıştırma\n```\n" +
                                                        c.run + "\n```\n\n" + c.plan.note + "\n");
        EXPECT_FALSE(r->served);
    }
    EXPECT_TRUE(served.empty());
}

TEST_F(Deployer, RebuildNeverTouchesAnEarlierProjectAndFailuresKeepTheLast) {
    auto first = write_and_serve_project("my bakery", {{"index.html", "v1"}}, {"static", "", ""});
    ASSERT_TRUE(first);
    // Stands for work the user did after the build. Both requests reduce to the slug my-bakery, so
    // reusing the folder would overwrite this text; the second build takes my-bakery-2 instead.
    std::ofstream(first->folder / "index.html") << "user edit";
    auto second = write_and_serve_project("My Bakery!", {{"index.html", "v2"}}, {"static", "", "note"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->folder, projects() / "my-bakery-2");
    EXPECT_TRUE(second->text.ends_with("zevo_projects/my-bakery-2'. Opened in your browser at "
                                       "http://127.0.0.1:5318/site/\nnote"));
    EXPECT_EQ(slurp(first->folder / "index.html"), "user edit");
    EXPECT_EQ(slurp(second->folder / "index.html"), "v2");

    // The two ways to end without a file have different texts: nothing was generated, or every
    // path was refused. In neither case may the remembered project move away from the second
    // build.
    const std::pair<std::vector<GeneratedFile>, std::string> failures[] = {
        {{}, "Model çalıştırılabilir dosya üretmedi."},
        {{{"../up.html", "x"}, {"", "y"}}, "Hiçbir dosya yazılamadı (yol güvenliği reddetti)."},
    };
    for (const auto& [files, error] : failures) {
        auto r = write_and_serve_project("my bakery", files, {"static", "", ""});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error);
        EXPECT_EQ(last_project_dir(), second->folder);
        EXPECT_EQ(slurp(home.path() / ".zevo/last_project.txt"), second->folder.string());
    }
    // Two successful builds, two hand-offs: the failed ones did not reach the server.
    EXPECT_EQ(served.size(), 2u);
}

TEST_F(Deployer, NoHomeNoFolder) {
    zevo::testing::WithoutHome no_home;
    auto r = write_and_serve_project("site", {{"index.html", "x"}}, {"static", "", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Klasör oluşturulamadı: HOME ayarlı değil");
}

TEST_F(Deployer, LastProjectFollowsTheFolderAndTheFile) {
    auto r = write_and_serve_project("gone soon", {{"index.html", "x"}}, {"static", "", ""});
    ASSERT_TRUE(r);
    fs::remove_all(r->folder);
    EXPECT_EQ(last_project_dir(), std::nullopt);  // the file still names it, but it is gone

    const fs::path kept = home.path() / "elsewhere";
    fs::create_directories(kept);
    // Blanks and line ends around the stored path are trimmed, so a hand-edited file still works.
    for (const std::string text : {"  " + kept.string() + " \n", kept.string() + "\n"}) {
        std::ofstream(home.path() / ".zevo/last_project.txt") << text;
        EXPECT_EQ(last_project_dir(), kept);
    }
    // A file of nothing but blanks means no project, not an empty path.
    std::ofstream(home.path() / ".zevo/last_project.txt") << "  \n";
    EXPECT_EQ(last_project_dir(), std::nullopt);
}

// A link in any position of the path is refused, for writing and for the existence check alike.
// That holds even for loop/again, whose target lies inside the project.
TEST(SiteWriter, WritesRefuseLinksAndKeepModes) {
    zevo::testing::TempHome home;
    const fs::path root = home.path() / "proj";
    const fs::path outside = home.path() / "outside";
    fs::create_directories(root / "css");
    fs::create_directories(outside);
    // Opening this path for writing in the ordinary way would follow the link and create style.css
    // in the outside folder, which is why that folder must stay empty.
    fs::create_symlink(outside / "style.css", root / "css/style.css");  // dangling, to a file outside
    fs::create_symlink(outside, root / "js");                            // a folder link
    fs::create_directories(root / "loop");
    fs::create_symlink(root / "loop", root / "loop/again");

    for (const char* rel : {"css/style.css", "js/app.js", "loop/again/x.txt"}) {
        EXPECT_FALSE(write_project_file(root, rel, "pwned")) << rel;
        EXPECT_FALSE(project_file_exists(root, rel)) << rel;
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(root / "loop/x.txt"));

    std::ofstream(root / "run.sh") << "old";
    ::chmod((root / "run.sh").c_str(), 0750);
    // Replacing the content must carry over the mode set just above; a script that lost its 0750
    // could no longer be run.
    ASSERT_TRUE(write_project_file(root, "run.sh", "new"));
    EXPECT_EQ(slurp(root / "run.sh"), "new");
    struct stat st {};
    ASSERT_EQ(::stat((root / "run.sh").c_str(), &st), 0);
    // The mask removes the file type from st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_TRUE(project_file_exists(root, "run.sh"));
    ASSERT_TRUE(write_project_file(root, "deep/new/dir/a.txt", "a"));
    EXPECT_EQ(slurp(root / "deep/new/dir/a.txt"), "a");
    // No temporary file is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++entries;
    EXPECT_EQ(entries, 5u);  // css, js, loop, run.sh, deep
}

}  // namespace
}  // namespace zevo::builder
