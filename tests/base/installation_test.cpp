// How the node finds its own tree: the folder markers, the installation the
// running program belongs to and the working folder.
#include "base/installation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace zevo::base {
namespace {

TEST(Installation, WhatHoldsTheNodesFiles) {
    struct Case {
        std::vector<std::string> files;
        bool holds;
    };
    const Case cases[] = {
        {{"tools/zevo_shard.py"}, true},
        {{"client/index.html", "scripts/run.sh"}, true},
        {{"client/index.html"}, false},  // any web project has one
        {{"scripts/run.sh"}, false},
        {{"manifests/_registry.json", "tools/other.py"}, false},
        {{"tools/zevo_shard.py/inside"}, false},  // a folder of that name
        {{}, false},
    };
    for (const auto& c : cases) {
        const fs::path dir = testing::make_temp_dir();
        for (const auto& f : c.files) testing::write_text(dir / f, "x");
        EXPECT_EQ(holds_node_files(dir), c.holds) << (c.files.empty() ? "empty" : c.files.front());
        fs::remove_all(dir);
    }
    EXPECT_FALSE(holds_node_files(""));
}

// The test program lives in the build folder inside the source tree: that
// tree is the installation it belongs to. The working folder counts only
// while it holds the node's files.
TEST(Installation, FoundFromTheProgramUpwardsAndTheWorkingFolder) {
    const fs::path source = fs::canonical(ZEVO_SOURCE_DIR);
    EXPECT_EQ(installation_dir(), source);
    set_installation_lookup([] { return std::optional<fs::path>(); });
    EXPECT_EQ(installation_dir(), std::nullopt);
    set_installation_lookup({});
    EXPECT_EQ(installation_dir(), source);

    const fs::path before = fs::current_path();
    const fs::path dir = testing::make_temp_dir();
    fs::current_path(dir);
    const auto plain = working_node_tree();
    testing::write_text(dir / "tools" / "zevo_shard.py", "x");
    const auto tree = working_node_tree();
    fs::current_path(before);
    EXPECT_EQ(plain, std::nullopt);
    EXPECT_EQ(tree, fs::canonical(dir));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zevo::base
