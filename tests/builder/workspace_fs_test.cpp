/*
 * Checks how the workspace folder is chosen and how files below it are read, written, created,
 * renamed, deleted and listed. A chosen folder is resolved, stored in workspace.txt in the data
 * folder, and judged again whenever it is read back, with Documents/ZEVO as the default. Paths
 * given to the operations are taken relative to that folder. The fixture fills it with links that
 * lead outside, in circles or into the data folder, and the tests look at the disk as well as at
 * the answers. Settings, protected folders, environment variables and the working folder belong to
 * the whole process, so a test that changes them puts them back.
 */
#include "builder/workspace_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "base/files.hpp"
#include "models/zevo_engine.hpp"
#include "support/fake_installation.hpp"
#include "support/fake_programs.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace zevo::builder {
namespace {

using testing::FakePrograms;
using testing::TempHome;

// The tests lean on the helper creating missing parent folders; many paths below are given without
// making the folders first.
void put(const fs::path& p, const std::string& text) { zevo::testing::write_text(p, text); }

// An unreadable or absent file gives a marker text, so it can be told from an empty file.
std::string get(const fs::path& p) {
    auto r = base::read_file(p);
    return r ? r.value() : "<missing>";
}

// A workspace at HOME/ws holding src/app.js, with links to inside and
// outside targets and the data folder holding a secret.
class Workspace : public ::testing::Test {
protected:
    void SetUp() override {
        reset_workspace_settings();
        // A listing runs git when the workspace has no .git folder yet, so a harmless program
        // takes its place in the fixture.
        programs.add("git", "exit 0");  // listings never reach a real git
        root = home.path() / "ws";
        ASSERT_TRUE(set_workspace_root(root.string()).ok());
        // The temporary home may itself be reached through a link. The functions answer with
        // resolved paths, so the expected ones have to be built on the resolved root.
        root = fs::canonical(root);
        put(root / "src/app.js", "console.log(1)");
        put(outside / "secret.txt", "outside secret");
        put(home.zevo_dir() / "god_session.txt", "session");
        fs::create_symlink(outside / "secret.txt", root / "out");
        fs::create_symlink(outside, root / "outdir");
        // The target does not exist: following this link on a write would create a new file
        // outside the workspace.
        fs::create_symlink(outside / "made_by_link.txt", root / "dangling");
        // The two links point at each other, so resolving either one can only end in an error.
        fs::create_symlink(root / "loop2", root / "loop1");
        fs::create_symlink(root / "loop1", root / "loop2");
        // The one link whose target stays inside. The path check accepts it, while reads and
        // writes refuse to pass through it.
        fs::create_symlink(root / "src", root / "inlink");
        fs::create_symlink(home.zevo_dir(), root / "data");
    }
    void TearDown() override {
        reset_workspace_settings();
        fs::remove_all(outside);
    }

    TempHome home;
    FakePrograms programs;
    fs::path root;
    // Lies apart from the temporary home, which therefore does not clean it up; TearDown removes
    // it.
    fs::path outside = testing::make_temp_dir("zevo-outside-");
};

TEST_F(Workspace, RootRuleTable) {
    fs::create_symlink("/etc", home.path() / "etc_link");
    // The reverse of the link above: the path looks foreign but leads into the home folder, so the
    // rules have to work on the resolved path.
    fs::create_symlink(home.path(), outside / "home_link");
    fs::create_directories(home.path() / "real");
    fs::create_directories(home.path() / "x");
    fs::create_symlink(home.path() / "real", home.path() / "inner_link");
    put(home.path() / "file", "x");
    struct Case {
        std::string folder;
        std::string want;  // the stored folder, or a piece of the refusal
    };
    const fs::path h = home.path();
    // Only "~" and "~/" stand for the home folder, so "~other" counts as not absolute. The rules
    // apply after links and ".." are resolved: ~/etc_link is refused as /etc, and
    // outside/home_link/Linked is accepted as HOME/Linked. Parts that do not exist yet are kept
    // behind the resolved ones, which turns ~/inner_link/a into real/a.
    const std::vector<Case> cases = {
        {"~/.ssh", "start with \".\""},
        {"~/.config/autostart", "start with \".\""},
        {(h / "Projects/.git/hooks").string(), "start with \".\""},
        {"~", "not the home folder itself"},
        {"~/", "not the home folder itself"},
        {h.string(), "not the home folder itself"},
        {(h / "x/..").string(), "not the home folder itself"},
        {"Projects", "absolute"},
        {"./Projects", "absolute"},
        {"~other/Projects", "absolute"},
        {"/", "inside the home folder"},
        {"/etc", "inside the home folder"},
        {"~/../elsewhere", "inside the home folder"},
        {"~/etc_link", "inside the home folder"},
        {"~/etc_link/cron.d", "inside the home folder"},
        {(outside / "home_link").string(), "not the home folder itself"},
        {(outside / "home_link/.ssh").string(), "start with \".\""},
        {home.zevo_dir().string(), "start with \".\""},
        {(home.zevo_dir() / "inner").string(), "start with \".\""},
        {" \t ", "empty path"},
        {(h / "file/below").string(), "Not a directory (os error 20)"},
        {"  ~/Projects \n", (h / "Projects").string()},
        {(h / "work/site").string(), (h / "work/site").string()},
        {(outside / "home_link/Linked").string(), (h / "Linked").string()},
        {"~/inner_link/a", (h / "real/a").string()},
    };
    for (const auto& c : cases) {
        auto r = set_workspace_root(c.folder);
        // A leading slash in the expected text marks an accepted folder; the pieces of a refusal
        // do not begin with one.
        if (c.want.front() == '/') {
            ASSERT_TRUE(r.ok()) << c.folder << ": " << r.error();
            EXPECT_EQ(r.value(), c.want);
            // What is stored is the resolved folder and not the text that was asked for, so a
            // later change of a link does not move the workspace.
            EXPECT_EQ(get(home.zevo_dir() / "workspace.txt"), c.want);
            EXPECT_EQ(workspace_root().value(), fs::path(c.want));
            EXPECT_TRUE(fs::is_directory(c.want));
        } else {
            ASSERT_FALSE(r.ok()) << c.folder;
            EXPECT_NE(r.error().find(c.want), std::string::npos) << c.folder << ": " << r.error();
        }
    }
    // Nothing was created for a refused folder, and the last stored one stays.
    for (const fs::path& p : {h / ".ssh", h / ".config", fs::path("~"), fs::path("Projects"), home.zevo_dir() / "inner",
                              h.parent_path() / "elsewhere"})
        EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_EQ(get(home.zevo_dir() / "workspace.txt"), (h / "real/a").string());
}

TEST_F(Workspace, RootNeverOverlapsAFolderTheNodeServesOrRunsFrom) {
    const fs::path h = home.path();
    fs::create_directories(h / "apps/ui/assets");
    fs::create_directories(h / "zevo-engine/models");
    fs::create_symlink(h / "apps", h / "apps_link");
    fs::create_symlink(h / "apps/ui/assets", h / "assets_link");
    // Protection works in both directions: a folder inside a protected one is refused, and so is
    // one that contains it. A folder that does not exist yet counts too, so ~/later is refused
    // because later/client would lie in it.
    set_protected_folders({h / "apps/ui", h / "later/client"});  // the second does not exist yet
    const auto folders = protected_folders();
    // The engine folder and the folder of the running program are protected although they were not
    // in the list just set.
    std::error_code ec;
    for (const fs::path& always : {models::engine_dir(), fs::read_symlink("/proc/self/exe", ec).parent_path()})
        EXPECT_NE(std::find(folders.begin(), folders.end(), always), folders.end()) << always;

    const std::string protected_text = "workspace folder refused: it overlaps a folder the node serves files";
    for (const std::string refused :
         {"~/zevo-engine", "~/zevo-engine/models", "~/zevo-engine/new/deeper", "~/apps/ui", "~/apps",
          "~/apps/ui/assets", "~/apps/ui/new", "~/apps_link/ui", "~/apps_link", "~/assets_link", "~/later",
          "~/later/client", "~/later/client/x"}) {
        auto r = set_workspace_root(refused);
        ASSERT_FALSE(r.ok()) << refused;
        EXPECT_NE(r.error().find(protected_text), std::string::npos) << refused << ": " << r.error();
    }
    // The refusal comes before anything is created, even for paths that would need new folders.
    EXPECT_FALSE(fs::exists(h / "later"));
    EXPECT_FALSE(fs::exists(h / "zevo-engine/new"));
    EXPECT_EQ(workspace_root().value(), root);
    // Paths are compared by whole parts: apps2 merely begins like apps. The folder apps/other is
    // fine as well, because only its neighbour apps/ui is protected.
    for (const std::string fine : {"~/apps2", "~/apps/other", "~/zevo-engine2"})
        EXPECT_TRUE(set_workspace_root(fine).ok()) << fine;

    // A stored folder that breaks the rule is not used, whenever it was stored.
    zevo::testing::LogCapture log;
    for (const fs::path stored : {h / "zevo-engine/models", h / "apps"}) {
        // Writing the file directly skips the check in set_workspace_root, so reading the folder
        // back has to apply the rule by itself.
        put(home.zevo_dir() / "workspace.txt", stored.string());
        EXPECT_EQ(workspace_root().value(), h / "Documents" / "ZEVO") << stored;
    }
    // The list outlives the test, so it is emptied for the ones that follow.
    set_protected_folders({});
}

// The node's own tree (its installation, or the working folder when that
// holds the node's files) is never the workspace, contains none and lies in
// none; the default folder and a stored one pass the same rule.
TEST_F(Workspace, TheNodesOwnTreeIsNeverTheWorkspace) {
    const fs::path h = home.path();
    const fs::path fallback = h / "Documents" / "ZEVO";
    const std::string own_text = "workspace folder refused: it overlaps the node's own files";
    zevo::testing::LogCapture log;
    // The tree is recognised in two ways. When installed, the node runs from an unrelated folder;
    // from a checkout, the working folder itself is what gives the tree away. The checkout is
    // placed at the default folder, so even the fallback is ruled out.
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "installed" : "run from the checkout");
        zevo::testing::FakeInstallation tree(fallback, installed);
        tree.run_from(installed ? outside : fallback);
        for (const std::string asked : {"~/Documents/ZEVO", "~/Documents/ZEVO/tools", "~/Documents/ZEVO/new",
                                        "~/Documents"}) {
            auto r = set_workspace_root(asked);
            ASSERT_FALSE(r.ok()) << asked;
            EXPECT_NE(r.error().find(own_text), std::string::npos) << asked << ": " << r.error();
        }
        EXPECT_FALSE(fs::exists(fallback / "new"));
        // workspace.txt names the checkout: ignored, and the default (the
        // checkout too) gives no workspace at all.
        put(home.zevo_dir() / "workspace.txt", (fallback / "client").string());
        // With the stored folder and the default both refused there is no further choice, and the
        // error names the default folder so the user can see what is in the way.
        const auto none = workspace_root();
        ASSERT_FALSE(none.ok());
        EXPECT_TRUE(none.error().starts_with(std::string(kNoWorkspace) + ": the default folder " + fallback.string()))
            << none.error();
        // Without a workspace the path check gives nothing, the listing is empty and a write
        // returns the same error, so the node's own page stays as it was.
        EXPECT_FALSE(get_safe_path("client/index.html"));
        EXPECT_TRUE(list_workspace_files().empty());
        EXPECT_EQ(write_workspace_file("client/index.html", "x").error(), none.error());
        EXPECT_EQ(get(fallback / "client/index.html"), "<p>installed ui</p>");
        // Chosen elsewhere, the workspace is back.
        ASSERT_TRUE(set_workspace_root("~/Elsewhere").ok());
        EXPECT_EQ(workspace_root().value(), h / "Elsewhere");
        // Removes the choice, so that the check after the loop sees the default folder and not
        // ~/Elsewhere.
        fs::remove(home.zevo_dir() / "workspace.txt");
    }
    // Neither the installation nor the working folder, the folder is an ordinary one again.
    EXPECT_EQ(workspace_root().value(), fallback);
}

// The model catalog the node reads from its working folder is guarded even
// when that folder is no checkout.
TEST_F(Workspace, TheWorkingFoldersCatalogIsGuarded) {
    const fs::path work = home.path() / "work";
    fs::create_directories(work / "manifests");
    const fs::path before = fs::current_path();
    fs::current_path(work);
    // The working folder decides the answer, so the list and both choices are made while it is in
    // place.
    const auto folders = protected_folders();
    auto r = set_workspace_root("~/work/manifests");
    const bool beside = set_workspace_root("~/work/projects").ok();
    // Restored before the first assertion, because a failing ASSERT leaves the function and would
    // keep the process in a folder that is deleted with the temporary home.
    fs::current_path(before);
    EXPECT_NE(std::find(folders.begin(), folders.end(), work / "manifests"), folders.end());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("overlaps a folder the node serves files or runs programs from"), std::string::npos);
    EXPECT_TRUE(beside);
}

TEST_F(Workspace, NothingInsideAGitFolderIsWrittenCreatedOrRenamed) {
    put(root / "notes.txt", "n");
    for (const std::string rel : {".git/config", "a/.GIT/hooks/post-checkout", ".Git", "sub/.git", "/.git/x",
                                  "x/.gIt/y/z"}) {
        SCOPED_TRACE(rel);
        // Git runs programs named in its configuration, fsmonitor being one, and the listing calls
        // git in this folder. Plain write access must not be able to decide what is run there.
        EXPECT_EQ(write_workspace_file(rel, "[core]\n\tfsmonitor = touch /tmp/pwned").error(), kGitPathRefused);
        EXPECT_EQ(create_workspace_item(rel, false).error(), kGitPathRefused);
        EXPECT_EQ(create_workspace_item(rel, true).error(), kGitPathRefused);
        EXPECT_EQ(rename_workspace_item("notes.txt", rel).error(), kGitPathRefused);
        // The source does not exist either, yet the answer is the .git refusal and not a missing
        // file: the name is checked before the disk.
        EXPECT_EQ(rename_workspace_item(rel, "moved").error(), kGitPathRefused);
    }
    // The status is taken without following links, so a dangling link would be noticed too. The
    // parents a, sub and x must not have been made on the way to the refusal.
    for (const std::string made : {".git", ".Git", "a", "sub", "x", "moved"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / made))) << made;
    EXPECT_EQ(get(root / "notes.txt"), "n");
    for (const std::string rel : {".gitignore", ".github/workflows/ci.yml", "git/config", "a.git/x", ".git2"}) {
        EXPECT_TRUE(write_workspace_file(rel, "ok").ok()) << rel;
        EXPECT_EQ(get(root / rel), "ok");
    }
    EXPECT_TRUE(rename_workspace_item("notes.txt", "docs/.gitkeep").ok());
}

TEST_F(Workspace, AbsoluteRootIsUsedWhateverTheWorkingFolder) {
    const fs::path before = fs::current_path();
    // Expanding "~" must use HOME. Treated as an ordinary name it would create a folder called "~"
    // here, which the checks below look for.
    fs::current_path(outside);
    auto r = set_workspace_root("~/Projects");
    fs::current_path(before);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(workspace_root().value(), home.path() / "Projects");
    EXPECT_FALSE(fs::exists(outside / "~"));
    EXPECT_FALSE(fs::exists(outside / "Projects"));
}

TEST_F(Workspace, UnusableStoredFolderFallsBackToDocuments) {
    zevo::testing::LogCapture log;
    const fs::path fallback = home.path() / "Documents" / "ZEVO";
    put(home.path() / "file", "x");
    fs::create_symlink("/etc", home.path() / "etc_link");
    // The file may have been edited by hand or written under other conditions, so the stored text
    // has to pass the same rules as a new choice; a bad one leads to the default folder and not to
    // an error.
    for (const std::string stored : {std::string(""), std::string("  \n"), home.path().string(),
                                     std::string("/"), home.zevo_dir().string(), std::string("~"),
                                     std::string("relative/ws"), (home.path() / ".ssh").string(),
                                     std::string("/etc"), (home.path() / "etc_link").string(),
                                     (home.path() / "file/below").string()}) {
        put(home.zevo_dir() / "workspace.txt", stored);
        EXPECT_EQ(workspace_root().value(), fallback) << "stored: " << stored;
        // The second read of the same text must give the same answer without adding another line
        // to the log.
        EXPECT_EQ(workspace_root().value(), fallback) << "stored: " << stored;
        EXPECT_TRUE(fs::is_directory(fallback));
    }
    const std::vector<std::string> logged = log.lines;
    // Reading a refused folder must not create it, neither the hidden one nor the relative one.
    EXPECT_FALSE(fs::exists(home.path() / ".ssh"));
    EXPECT_FALSE(fs::exists("relative"));
    // One line for each refused text, however often it is read.
    ASSERT_EQ(logged.size(), 8u);
    // Eleven texts give eight lines. The two blank ones count as no choice and stay silent, and so
    // does the last, which lies below a plain file; that is why the final line belongs to
    // etc_link.
    EXPECT_NE(logged[0].find("[WORKSPACE] workspace.txt ignored"), std::string::npos) << logged[0];
    EXPECT_NE(logged.back().find("/etc_link"), std::string::npos) << logged.back();
    fs::remove(home.zevo_dir() / "workspace.txt");
    EXPECT_EQ(workspace_root().value(), fallback);
}

TEST_F(Workspace, PathCheckTable) {
    struct Case {
        std::string rel;
        std::optional<fs::path> want;  // below the root; nothing = refused
    };
    // Slashes and backslashes in front are stripped, so "/src/app.js" means a file in the
    // workspace. Any ".." is refused, even "src/..", which would end at the root. A path through a
    // link is accepted when its target is inside, as inlink/app.js shows, and refused otherwise.
    // The last row gives its length because the name contains a zero byte, at which system calls
    // would cut it to "a".
    const std::vector<Case> cases = {
        {"src/app.js", fs::path("src/app.js")},
        {"/src/app.js", fs::path("src/app.js")},
        {"//src/app.js", fs::path("src/app.js")},
        {"\\/src/./app.js", fs::path("src/app.js")},
        {"\\src\\app.js", fs::path("src\\app.js")},  // a backslash inside is part of a name
        {"src//app.js", fs::path("src/app.js")},
        {"inlink/app.js", fs::path("src/app.js")},
        {"new/dir/file.txt", fs::path("new/dir/file.txt")},
        {".", fs::path()},
        {"./", fs::path()},
        {"", std::nullopt},
        {"///", std::nullopt},
        {"../secret", std::nullopt},
        {"src/../../x", std::nullopt},
        {"src/..", std::nullopt},
        {"out", std::nullopt},
        {"outdir", std::nullopt},
        {"outdir/secret.txt", std::nullopt},
        {"outdir/new.txt", std::nullopt},
        {"dangling", std::nullopt},
        {"loop1", std::nullopt},
        {"loop1/x", std::nullopt},
        {"data/god_session.txt", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = get_safe_path(c.rel);
        if (!c.want) {
            EXPECT_FALSE(got) << "'" << c.rel << "' gave " << got->string();
        } else {
            ASSERT_TRUE(got) << "'" << c.rel << "' refused";
            // An empty expected path stands for the workspace folder itself; joining it to the
            // root would add a trailing slash and break the comparison.
            EXPECT_EQ(*got, c.want->empty() ? root : root / *c.want) << c.rel;
        }
    }
    // An empty path means the base folder here, whereas get_safe_path refuses it.
    EXPECT_EQ(*get_safe_path_under(outside, ""), fs::canonical(outside));
    EXPECT_FALSE(get_safe_path_under(outside, "../x"));
}

TEST_F(Workspace, EveryOperationRefusesWhatTheCheckRefuses) {
    // Links are kept out either by the openat2 system call or, where it is not used, by opening
    // with openat. Both ways have to give the same refusals, so the whole list runs twice.
    for (const bool openat2 : {true, false}) {
        auto s = workspace_settings();
        s.use_openat2 = openat2;
        set_workspace_settings(s);
        for (const std::string rel : {"", "../secret", "src/../../x", "out", "outdir/secret.txt", "outdir/new.txt",
                                      "outdir/sub/new.txt", "dangling", "loop1", "loop1/x", "data/god_session.txt"}) {
            SCOPED_TRACE(rel + (openat2 ? " (openat2)" : " (openat)"));
            EXPECT_EQ(read_workspace_file(rel).error(), kPathRefused);
            EXPECT_EQ(write_workspace_file(rel, "pwned").error(), kPathRefused);
            EXPECT_EQ(create_workspace_item(rel, false).error(), kPathRefused);
            EXPECT_EQ(create_workspace_item(rel, true).error(), kPathRefused);
            EXPECT_EQ(delete_workspace_item(rel).error(), kPathRefused);
            EXPECT_EQ(rename_workspace_item(rel, "moved").error(), kPathRefused);
            // The destination of a rename is checked like its source. Otherwise a file from the
            // workspace could be moved out through outdir.
            EXPECT_EQ(rename_workspace_item("src/app.js", rel).error(), kPathRefused);
        }
    }
    // The error texts alone do not prove that nothing happened, so the targets behind the links
    // are inspected after both rounds.
    EXPECT_EQ(get(outside / "secret.txt"), "outside secret");
    EXPECT_FALSE(fs::exists(outside / "made_by_link.txt"));
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    EXPECT_FALSE(fs::exists(outside / "sub"));
    EXPECT_EQ(get(home.zevo_dir() / "god_session.txt"), "session");
    EXPECT_EQ(get(root / "src/app.js"), "console.log(1)");
    EXPECT_TRUE(fs::is_symlink(root / "out"));
    // The workspace folder itself is never deleted or moved.
    for (const std::string self : {".", "/", "./."}) {
        // The path check accepts "." as the root, so deleting and renaming need a refusal of their
        // own for it.
        EXPECT_EQ(delete_workspace_item(self).error(), kPathRefused);
        EXPECT_EQ(rename_workspace_item(self, "elsewhere").error(), kPathRefused);
    }
    EXPECT_TRUE(fs::exists(root / "src/app.js"));
}

TEST_F(Workspace, ReadAnswersTextOrTheSystemsReason) {
    // The bytes FF and FE do not occur in UTF-8, so the file cannot be answered as text. The
    // length of 4 covers "ok" and these two.
    put(root / "bad.bin", std::string("ok\xff\xfe", 4));
    put(root / "big.txt", std::string(100, 'a'));
    // Opening a pipe for reading normally waits for a writer. None exists here, so a plain open
    // would hang the test.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    auto s = workspace_settings();
    s.max_read_bytes = 64;
    set_workspace_settings(s);

    EXPECT_EQ(read_workspace_file("/src/app.js").value(), "console.log(1)");
    EXPECT_EQ(read_workspace_file("inlink/app.js").error(), kPathRefused);  // no link is followed, even inward
    EXPECT_EQ(read_workspace_file("src").error(), "Is a directory (os error 21)");
    EXPECT_EQ(read_workspace_file("nope.txt").error(), "No such file or directory (os error 2)");
    // A file in the place of a folder gives its own reason and is not reported as a missing file.
    EXPECT_EQ(read_workspace_file("src/app.js/x").error(), "Not a directory (os error 20)");
    EXPECT_EQ(read_workspace_file("bad.bin").error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_workspace_file("big.txt").error(), "Dosya çok büyük (100 bayt, en fazla 64)");
    EXPECT_EQ(read_workspace_file("pipe").error(), "not a regular file");  // and it did not block
}

TEST_F(Workspace, WriteCreatesParentsAndReplacesAtomicallyWithoutExecuteBits) {
    // New files get 0666 without the bits of the umask, so a fixed 022 makes the expected 0644
    // independent of the user's setting.
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(write_workspace_file("new/dir/file.txt", "hello").ok());
    EXPECT_EQ(get(root / "new/dir/file.txt"), "hello");
    EXPECT_EQ(fs::status(root / "new/dir/file.txt").permissions(), fs::perms(0644));

    // An overwrite keeps the read and write bits and drops execute, set-id and sticky bits.
    for (const auto& [before, after] : std::vector<std::pair<mode_t, mode_t>>{
             {0600, 0600}, {0755, 0644}, {0700, 0600}, {04755, 0644}, {02775, 0664}, {0111, 0}}) {
        SCOPED_TRACE(before);
        ASSERT_EQ(::chmod((root / "src/app.js").c_str(), before), 0);
        ASSERT_TRUE(write_workspace_file("src/app.js", "v2").ok());
        EXPECT_EQ(get(root / "src/app.js"), "v2");
        // The result is the old mode & 0666: 02775 becomes 0664, and 0111 becomes 0. The 0664 also
        // shows that the umask of 022 is not applied on an overwrite, as it would have taken the
        // group's write bit.
        EXPECT_EQ(fs::status(root / "src/app.js").permissions(), fs::perms(after));
    }
    ::chmod((root / "src/app.js").c_str(), 0644);
    ::umask(mask);
    // Through a link, even one that stays inside, nothing is written.
    EXPECT_EQ(write_workspace_file("inlink/app.js", "v3").error(), kPathRefused);
    EXPECT_EQ(get(root / "src/app.js"), "v2");
    // The new content is put in place by replacing the file, and a temporary file left next to it
    // would show up here.
    for (const auto& e : fs::directory_iterator(root / "src")) EXPECT_EQ(e.path().filename(), "app.js");

    EXPECT_EQ(write_workspace_file("src", "x").error(), "Is a directory (os error 21)");
    // Empty content is a valid write and gives an empty file, not an error.
    ASSERT_TRUE(write_workspace_file("empty.txt", "").ok());
    EXPECT_EQ(get(root / "empty.txt"), "");
}

TEST_F(Workspace, CreateNeverEmptiesAnExistingFile) {
    ASSERT_TRUE(create_workspace_item("a/b/c", true).ok());
    EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
    // Asking for a folder that exists is a success, whereas asking for a file that exists is an
    // error, since creating it again could wipe its content.
    EXPECT_TRUE(create_workspace_item("a/b/c", true).ok());
    ASSERT_TRUE(create_workspace_item("x/new.txt", false).ok());
    EXPECT_EQ(get(root / "x/new.txt"), "");
    EXPECT_EQ(create_workspace_item("src/app.js", false).error(), "File exists (os error 17)");
    EXPECT_EQ(get(root / "src/app.js"), "console.log(1)");
    // The name is taken by a file, which does not count as the folder asked for.
    EXPECT_FALSE(create_workspace_item("src/app.js", true).ok());
}

TEST_F(Workspace, DeleteRemovesLinksAndFoldersButNeverALinksTarget) {
    // The link itself is removed and not what it points to; the file in src must still be there.
    ASSERT_TRUE(delete_workspace_item("inlink").ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "inlink")));
    EXPECT_EQ(get(root / "src/app.js"), "console.log(1)");

    put(root / "tree/a/b.txt", "b");
    // A link inside a deleted tree must be removed as an entry. Descending into it would empty
    // src.
    fs::create_symlink(root / "src", root / "tree/to_src");
    ASSERT_TRUE(delete_workspace_item("tree").ok());
    EXPECT_FALSE(fs::exists(root / "tree"));
    EXPECT_EQ(get(root / "src/app.js"), "console.log(1)");

    ASSERT_TRUE(delete_workspace_item("/src/app.js").ok());
    EXPECT_EQ(delete_workspace_item("src/app.js").error(), "No such file or directory (os error 2)");
}

TEST_F(Workspace, RenameNeverReplacesAndMovesLinksThemselves) {
    put(root / "other.txt", "other");
    // The system's plain rename silently replaces an existing file, so the refusal has to be asked
    // for and the content of the destination checked.
    EXPECT_EQ(rename_workspace_item("src/app.js", "other.txt").error(), "File exists (os error 17)");
    EXPECT_EQ(get(root / "other.txt"), "other");

    // Missing folders on the way to the destination are created, as they are for a write.
    ASSERT_TRUE(rename_workspace_item("src/app.js", "deep/new/app.js").ok());
    EXPECT_EQ(get(root / "deep/new/app.js"), "console.log(1)");
    ASSERT_TRUE(rename_workspace_item("inlink", "renamed_link").ok());
    // Moving a link must neither resolve it nor move the folder it points to.
    EXPECT_TRUE(fs::is_symlink(root / "renamed_link"));
    EXPECT_TRUE(fs::is_directory(root / "src"));
    EXPECT_EQ(rename_workspace_item("missing", "m2").error(), "No such file or directory (os error 2)");
}

TEST_F(Workspace, ListingSkipsHiddenAndBuildFoldersAndSurvivesLinkCycles) {
    put(root / ".env", "x");
    put(root / ".git/config", "x");
    put(root / "dist/a.js", "x");
    put(root / "target/b", "x");
    put(root / "node_modules/m/i.js", "x");
    put(root / "lib/deep/c.txt", "x");
    put(root / "src/.hidden", "x");
    // A walk that followed this link would come back to the root again and again.
    fs::create_symlink(root, root / "lib/back_to_root");  // a cycle through a link
    fs::create_symlink(root / "src/app.js", root / "file_link");

    // Links are entries of their own, never followed (the reads refuse them too).
    auto files = list_workspace_files();
    // The order in which a folder returns its entries is up to the file system, so the list is
    // sorted before comparing.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"lib/deep/c.txt", "src/app.js"}));

    auto s = workspace_settings();
    // The limit bounds the entries visited, not only those returned. Which ones come first is not
    // fixed, so just the upper bound of 3 can be checked.
    s.max_walk_entries = 3;
    set_workspace_settings(s);
    EXPECT_LE(list_workspace_files().size(), 3u);
}

TEST_F(Workspace, ListingRunsGitInitOnceInACleanEnvironment) {
    const fs::path log = outside / "git.log";
    programs.add("git", "printf '%s|' \"$@\" >> " + testing::sh_quote(log.string()) +
                            "\npwd >> " + testing::sh_quote(log.string()) +
                            "\nenv | grep -E '^GIT_(DIR|WORK_TREE|INDEX_FILE|AUTHOR_NAME)=' >> " + testing::sh_quote(log.string()) + "\nmkdir .git\n");
    // These three variables would make git work on another repository than the workspace, so they
    // must not reach it. The author name has no such effect and is passed on.
    setenv("GIT_DIR", "/elsewhere/.git", 1);
    setenv("GIT_WORK_TREE", "/elsewhere", 1);
    setenv("GIT_INDEX_FILE", "/elsewhere/index", 1);
    setenv("GIT_AUTHOR_NAME", "kept", 1);
    EXPECT_FALSE(list_workspace_files().empty());
    EXPECT_FALSE(list_workspace_files().empty());  // .git exists now: no second run
    for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_AUTHOR_NAME"}) unsetenv(v);
    // The exact text covers three things: a single run, in the workspace folder, with only the
    // author name left of the four variables.
    EXPECT_EQ(get(log), "init|" + root.string() + "\nGIT_AUTHOR_NAME=kept\n");
}

TEST_F(Workspace, ListingGoesOnWithoutGitOrWithAHangingOne) {
    programs.remove("git");
    programs.isolate(false);
    // Git is a side step of the listing: without the program the files are returned all the same.
    EXPECT_EQ(list_workspace_files(), std::vector<std::string>{"src/app.js"});

    // With exec the sleep takes the place of the shell, so ending that one process on the timeout
    // leaves nothing running.
    programs.add("git", "exec /bin/sleep 30");
    auto s = workspace_settings();
    s.git_timeout = std::chrono::milliseconds(300);
    set_workspace_settings(s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(list_workspace_files(), std::vector<std::string>{"src/app.js"});
    // The bound lies well above the 300 ms allowed for git and well below its 30 seconds, so only
    // a listing that gave up waiting passes, even on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(Workspace, DesktopListsVisibleEntriesSorted) {
    const fs::path desk = home.path() / "Desktop";
    put(desk / "b.txt", "x");
    put(desk / ".DS_Store", "x");
    put(desk / "Alpha/inner.txt", "x");
    put(desk / ".hidden_dir/x", "x");
    fs::create_symlink(desk / "Alpha", desk / "linked");
    EXPECT_EQ(desktop_root(), fs::canonical(desk));
    // The prefixes tell folders from files, and a link to a folder counts as a folder. Sorting the
    // prefixed text puts folders first, because "d" comes before "f".
    EXPECT_EQ(list_desktop_dir(""), (std::vector<std::string>{"d:Alpha", "d:linked", "f:b.txt"}));
    EXPECT_EQ(list_desktop_dir("Alpha"), std::vector<std::string>{"f:inner.txt"});
    // A refused path gives an empty list, the same answer as a desktop folder that does not exist.
    EXPECT_TRUE(list_desktop_dir("../").empty());
    EXPECT_EQ(*get_safe_path_under(*desktop_root(), "Alpha/inner.txt"), fs::canonical(desk / "Alpha/inner.txt"));

    fs::remove_all(desk);
    // The folder is looked up again on each call, so its removal shows at once.
    EXPECT_FALSE(desktop_root());
    EXPECT_TRUE(list_desktop_dir("").empty());
}

}  // namespace
}  // namespace zevo::builder
