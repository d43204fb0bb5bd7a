// Finding the project a fix means and the files it may edit.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "builder/fix.hpp"
#include "support/temp_home.hpp"

namespace zevo::builder {
namespace {

namespace fs = std::filesystem;

TEST(FixTarget, PicksTheFolderNamingMostWords) {
    zevo::testing::TempHome home;
    const fs::path base = home.path() / "Desktop" / "zevo_projects";
    for (const char* name : {"bakery-site", "bakery-menu-site", "Müze-sitesi", "old-cafe", "new-cafe"})
        fs::create_directories(base / name);
    // It matches the word "bakery" as well, but only folders may be picked.
    std::ofstream(base / "bakery-file") << "not a folder";
    const auto now = fs::file_time_type::clock::now();
    // The times are set by hand because folders made in quick succession could have equal ones.
    // bakery-menu-site keeps its creation time, which makes it later than bakery-site.
    fs::last_write_time(base / "old-cafe", now - std::chrono::hours(2));
    fs::last_write_time(base / "new-cafe", now - std::chrono::hours(1));
    fs::last_write_time(base / "bakery-site", now - std::chrono::hours(3));

    // "change the bakery menu colour" scores two words for bakery-menu-site and one for
    // bakery-site. The MÜZE row needs case folding that reaches beyond ASCII.
    const struct {
        const char* request;
        std::optional<std::string> folder;
    } cases[] = {
        {"change the bakery menu colour", "bakery-menu-site"},
        {"fix the bakery bakery", "bakery-menu-site"},  // repeats count; the tie goes to the later folder
        {"MÜZE başlığını değiştir", "Müze-sitesi"},
        {"the cafe page", "new-cafe"},  // equal scores, the later modified wins
        {"fix the bug", std::nullopt},  // no word longer than three characters matches
        {"a b c", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = pick_target_project(c.request);
        // The result is the full path of the folder, so the expected name is joined to the base
        // first.
        EXPECT_EQ(got, c.folder ? std::optional<std::string>((base / *c.folder).string()) : std::nullopt)
            << c.request;
    }
}

TEST(FixFiles, ListsEditableFilesAndNeverFollowsLinks) {
    zevo::testing::TempHome home;
    const fs::path root = home.path() / "proj";
    const fs::path outside = home.path() / "outside";
    for (const char* dir : {"css", "sub", ".git", "node_modules/x", "img"}) fs::create_directories(root / dir);
    fs::create_directories(outside);
    // RUN_ZEVO.md is skipped at the top but listed in a subfolder. Extensions are compared without
    // regard to case: logo.PNG is left out and notes.TXT stays.
    for (const char* file : {"index.html", "css/site.css", "RUN_ZEVO.md", "sub/RUN_ZEVO.md", ".git/HEAD",
                             "node_modules/x/a.js", "img/logo.PNG", "data.sqlite", "font.woff2", "notes.TXT"})
        std::ofstream(root / file) << "x";
    std::ofstream(outside / "secret.txt") << "s";
    fs::create_symlink(root, root / "sub/loop");          // a loop back to the top
    fs::create_symlink(outside, root / "escape");          // a folder outside
    fs::create_symlink(outside / "secret.txt", root / "s.txt");

    // Sorted here so that the check doesn't depend on the order in which the folder is read.
    auto files = list_project_files(root);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"css/site.css", "index.html", "notes.TXT", "sub/RUN_ZEVO.md"}));
}

TEST(FixFiles, StopsAtTheFileLimit) {
    zevo::testing::TempHome home;
    const fs::path root = home.path() / "many";
    fs::create_directories(root);
    // Five files more than the limit, so a listing without a stop would return too many.
    for (std::size_t i = 0; i < kMaxProjectFiles + 5; ++i) std::ofstream(root / (std::to_string(i) + ".js")) << "";
    EXPECT_EQ(list_project_files(root).size(), kMaxProjectFiles);
}

}  // namespace
}  // namespace zevo::builder
