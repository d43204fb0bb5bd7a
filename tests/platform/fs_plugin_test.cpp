/*
 * Runs file commands against real temporary folders and checks that they act inside the given
 * roots, then checks which URLs are handed to the desktop's opener. The folder tests plant
 * symbolic links that lead out of a root or back into it, send commands through run_fs_plugin, and
 * look at the disk afterwards to see that a refusal also changed nothing. The opener test puts
 * recording programs in place of the real ones and reads back the arguments they were started
 * with.
 */
#include "platform/fs_plugin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "platform/opener.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_home.hpp"

namespace zevo::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(FsPlugin, PathsStayInsideTheRoots) {
    const fs::path base = testing::make_temp_dir("zevo-fsplug-");
    const fs::path data = base / "data", work = base / "work", outside = base / "outside";
    for (const auto& d : {data, work, outside}) fs::create_directories(d);
    fs::create_symlink(outside, data / "escape");
    const std::vector<fs::path> roots{data, work};

    // A relative path is taken from the first root, so this lands in data and not in work. The
    // file need not exist yet, as weakly_canonical also accepts a missing tail.
    EXPECT_EQ(scoped_path(roots, "notes/a.txt"), fs::weakly_canonical(data / "notes/a.txt"));
    EXPECT_TRUE(scoped_path(roots, (work / "x").string()));
    // Two of these look as if they were inside: "escape/x" goes through the link to outside, and
    // data/../outside begins with the text of a root. Comparing strings alone would accept both.
    for (const std::string bad : {std::string("../outside/x"), (outside / "x").string(), std::string("escape/x"),
                                  std::string("/etc/passwd"), std::string(""), (data.string() + "/../outside")})
        EXPECT_FALSE(scoped_path(roots, bad)) << bad;

    ASSERT_TRUE(run_fs_plugin("fs.write_text_file", {{"path", "dir/a.txt"}, {"contents", "hello"}}, roots).ok() ==
                false);  // the parent folder is missing
    ASSERT_TRUE(run_fs_plugin("fs.mkdir", {{"path", "dir"}}, roots).ok());
    ASSERT_TRUE(run_fs_plugin("fs.write_text_file", {{"path", "dir/a.txt"}, {"contents", "hello"}}, roots).ok());
    EXPECT_EQ(run_fs_plugin("fs.read_text_file", {{"path", "dir/a.txt"}}, roots).value(), "hello");
    EXPECT_EQ(run_fs_plugin("fs.exists", {{"path", "dir/a.txt"}}, roots).value(), true);
    auto listing = run_fs_plugin("fs.read_dir", {{"path", "dir"}}, roots).value();
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0]["name"], "a.txt");
    // A root itself cannot be removed, while a folder below it goes with its content: "dir" still
    // holds a.txt at this point.
    EXPECT_FALSE(run_fs_plugin("fs.remove", {{"path", data.string()}}, roots).ok());
    EXPECT_TRUE(run_fs_plugin("fs.remove", {{"path", "dir"}}, roots).ok());
    EXPECT_FALSE(fs::exists(data / "dir"));
    auto refused = run_fs_plugin("fs.read_text_file", {{"path", "escape/secret"}}, roots);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("outside the allowed folders"), std::string::npos);
    fs::remove_all(base);
}

TEST(FsPlugin, NoOperationGoesThroughALink) {
    const fs::path base = testing::make_temp_dir("zevo-fsplug-");
    const fs::path data = base / "data", outside = base / "outside";
    fs::create_directories(data / "real");
    fs::create_directories(outside / "sub");
    std::ofstream(outside / "secret") << "secret";
    fs::create_symlink(outside, data / "escape");
    fs::create_symlink(data / "real", data / "inward");  // stays inside, still not followed
    const std::vector<fs::path> roots{data};
    // The paths cover an existing file, an existing folder and a new name behind the link, the
    // same link in an absolute path, and a link whose target is inside the root.
    for (const std::string path : {std::string("escape/secret"), std::string("escape/sub"), std::string("escape/new"),
                                   (data / "escape/sub/x").string(), std::string("inward/x")}) {
        for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
                 {"fs.read_text_file", {{"path", path}}},
                 {"fs.write_text_file", {{"path", path}, {"contents", "planted"}}},
                 {"fs.mkdir", {{"path", path}}},
                 {"fs.remove", {{"path", path}}},
                 {"fs.read_dir", {{"path", path}}}}) {
            auto r = run_fs_plugin(name, args, roots);
            ASSERT_FALSE(r.ok()) << name << " " << path;
            EXPECT_NE(r.error().find("outside the allowed folders"), std::string::npos) << name << ": " << r.error();
        }
        // The question gets a plain false and no error, even for escape/secret, which does exist.
        // The answer therefore tells nothing about what lies behind a link.
        EXPECT_EQ(run_fs_plugin("fs.exists", {{"path", path}}, roots).value(), false) << path;
    }
    // Only the two seeded names may be left outside: a new entry would mean that a write or mkdir
    // went through, a lost one that a remove did.
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(outside)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"secret", "sub"}));
    EXPECT_TRUE(fs::is_empty(data / "real"));
    // The link itself is an entry of its folder.
    EXPECT_TRUE(run_fs_plugin("fs.remove", {{"path", "escape"}}, roots).ok() == false);  // it leads outside
    // Removing "inward" drops the link and leaves the folder it points to.
    EXPECT_TRUE(run_fs_plugin("fs.remove", {{"path", "inward"}}, roots).ok());
    EXPECT_TRUE(fs::is_directory(data / "real"));
    fs::remove_all(base);
}

TEST(Opener, OnlyHttpAndHttpsReachTheSystemHandler) {
    for (const char* ok : {"http://example.org/", "https://example.org/a?b=c#d", "HTTPS://EXAMPLE.ORG"})
        EXPECT_TRUE(is_openable_url(ok)) << ok;
    // A leading dash would be read as an option by the program, and a line break or space could
    // smuggle in a second word.
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "-e http://x", "http:///path", "http://",
                            "https://a b", "ftp://x", "", "http://x\n--help"})
        EXPECT_FALSE(is_openable_url(bad)) << bad;

    testing::FakePrograms programs;
    programs.add_recording("xdg-open");
    programs.add_recording("open");
    ASSERT_TRUE(open_url("https://example.org/page").ok());
    EXPECT_FALSE(open_url("file:///etc/passwd").ok());
#ifdef __APPLE__
    const std::string program = "open";
#else
    const std::string program = "xdg-open";
#endif
    // The program runs on its own after open_url returns, so its record is polled for up to 200
    // times 20 ms, or 4 seconds. The line "--" closes the record of one call.
    for (int i = 0; i < 200 && !programs.calls(program).ends_with("--\n"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(programs.calls(program), "https://example.org/page\n--\n");  // one call, the address alone
}

}  // namespace
}  // namespace zevo::platform
