#include "shards/assignment.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using zevo::shards::holds_any_shard;
using zevo::shards::shards_dir;

TEST(ShardNames, SafeComponentRefusesEverythingThatLeavesItsFolder) {
    struct Case {
        std::string name;
        bool safe;
    };
    const Case cases[] = {
        {"coder-7b", true}, {"org_model_p3", true}, {".hidden", true}, {"a.b", true},
        {"", false},        {".", false},           {"..", false},     {"x..y", false},
        {"a/b", false},     {"a\\b", false},        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(zevo::shards::is_safe_component(c.name), c.safe) << c.name;
}

TEST(HoldsAnyShard, CountsRegularFilesAndLinksToThemOnly) {
    zevo::testing::TempHome home;
    fs::path shards = shards_dir();
    EXPECT_EQ(shards, home.zevo_dir() / "shards");
    fs::create_directories(shards / "with-file");
    std::ofstream(shards / "with-file" / "p0") << "x";
    fs::create_directories(shards / "only-dirs" / "sub");
    fs::create_directories(shards / "link-to-file");
    fs::create_symlink(shards / "with-file" / "p0", shards / "link-to-file" / "p0");
    fs::create_directories(shards / "link-to-dir");
    fs::create_directory_symlink(shards / "only-dirs" / "sub", shards / "link-to-dir" / "d");
    fs::create_directories(shards / "empty");
    // A file directly in "shards" must not make the empty id count.
    std::ofstream(shards / "stray") << "x";

    struct Case {
        std::string id;
        bool held;
    };
    const Case cases[] = {
        {"with-file", true},  {"link-to-file", true}, {"only-dirs", false},  {"link-to-dir", false},
        {"empty", false},     {"missing", false},     {"", false},           {".", false},
        {"with-file/..", false}, {"../.zevo/shards/with-file", false},
    };
    for (const auto& c : cases) EXPECT_EQ(holds_any_shard(c.id), c.held) << c.id;
}

TEST(HoldsAnyShard, TakesItsFolderFromThePathsGiven) {
    zevo::testing::TempHome home;
    fs::path other = home.path() / "node-b";
    fs::create_directories(other / "shards" / "m");
    std::ofstream(other / "shards" / "m" / "p0") << "x";
    EXPECT_TRUE(holds_any_shard(zevo::shards::ShardPaths{other, {}}, "m"));
    EXPECT_FALSE(holds_any_shard("m"));
}

}  // namespace
