/*
 * Checks how a node names itself, picks parts of each model to hold, reports what it holds and
 * hands a held part out by name. The first tests build folders under a temporary home by hand. The
 * later ones share a fixture that writes a node id and manifests, calls the function under test
 * with the node's paths, and reads the JSON it returns. State passes between steps through files
 * on disk, so the order of writes and calls inside a test matters.
 */
#include "shards/assignment.hpp"

#include <algorithm>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "shard_test_support.hpp"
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
    // Any ".." is refused, even inside a name such as "x..y", while single dots pass. The explicit
    // length 3 keeps the zero byte: built from the bare literal, the string would stop at "a",
    // which is accepted.
    const Case cases[] = {
        {"coder-7b", true}, {"org_model_p3", true}, {".hidden", true}, {"a.b", true},
        {"", false},        {".", false},           {"..", false},     {"x..y", false},
        {"a/b", false},     {"a\\b", false},        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(zevo::shards::is_safe_component(c.name), c.safe) << c.name;
}

TEST(HoldsAnyShard, CountsRegularFilesAndLinksToThemOnly) {
    zevo::testing::TempHome home;
    // The temporary home has to exist before this call, because the default folder is expected to
    // lie under it.
    fs::path shards = shards_dir();
    EXPECT_EQ(shards, home.zevo_dir() / "shards");
    fs::create_directories(shards / "with-file");
    std::ofstream(shards / "with-file" / "p0") << "x";
    fs::create_directories(shards / "only-dirs" / "sub");
    fs::create_directories(shards / "link-to-file");
    fs::create_symlink(shards / "with-file" / "p0", shards / "link-to-file" / "p0");
    fs::create_directories(shards / "link-to-dir");
    // A link to a folder is still no part: only a regular file, or a link that ends at one, makes
    // a model count as held.
    fs::create_directory_symlink(shards / "only-dirs" / "sub", shards / "link-to-dir" / "d");
    fs::create_directories(shards / "empty");
    // A file directly in "shards" must not make the empty id count.
    std::ofstream(shards / "stray") << "x";

    struct Case {
        std::string id;
        bool held;
    };
    // Joined to the shards folder without a check, "", "." and "with-file/.." would all lead back
    // to that folder, where "stray" lies, and would wrongly count as held.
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
    // The same id is held under the given root but not under the default one, so the two overloads
    // must not share a folder.
    EXPECT_TRUE(holds_any_shard(zevo::shards::ShardPaths{other, {}}, "m"));
    EXPECT_FALSE(holds_any_shard("m"));
}

}  // namespace

namespace {

using nlohmann::json;
using zevo::shards::ShardPaths;
using zevo::shards::testing::ShardNode;

// Part i has start and end both equal to i, so a test can tell from "start" alone which part was
// chosen. With n = 0 the result is an empty array, not null.
json parts_json(int n) {
    json parts = json::array();
    for (int i = 0; i < n; ++i)
        parts.push_back({{"shard_id", "p#" + std::to_string(i)}, {"file", "f.gguf"}, {"url", "u"},
                         {"start", i}, {"end", i}, {"bytes", 1}});
    return parts;
}

// The declared total and the number of listed parts are separate arguments so that tests can make
// them disagree.
json model(const std::string& id, std::uint32_t total_parts, int parts) {
    return json{{"model_id", id}, {"total_parts", total_parts}, {"parts", parts_json(parts)}};
}

class Assignment : public ::testing::Test {
protected:
    zevo::testing::TempHome home;
    // Must stay below home: members are initialised in declaration order, and this one uses home's
    // path.
    ShardNode node{home.path()};
    void set_node(const std::string& id) {
        fs::create_directories(node.paths.data);
        // Opening the stream truncates an earlier id, and the temporary closes at the end of the
        // statement, so the text is on disk before the next call reads it.
        std::ofstream(node.paths.data / "node_id.txt") << id;
    }
    // Collects the "start" of each part assigned to one model, in the order given. A model that is
    // absent from the answer yields an empty list, the same as one with no parts chosen.
    std::vector<std::size_t> chosen(const json& answer, const std::string& id) {
        std::vector<std::size_t> out;
        for (const auto& m : answer["models"])
            if (m["model_id"] == id)
                for (const auto& p : m["assigned_shards"]) out.push_back(p["start"].get<std::size_t>());
        return out;
    }
};

TEST_F(Assignment, NodeIdIsReadTrimmedOrMadeAndKept) {
    set_node("  node-abc \n");
    EXPECT_EQ(zevo::shards::node_id(node.paths), "node-abc");
    for (const char* blank : {"", " \n\t"}) {
        set_node(blank);
        const std::string made = zevo::shards::node_id(node.paths);
        // 5 characters of "node-" plus 16 hex digits make 21.
        EXPECT_EQ(made.size(), 21u);
        EXPECT_EQ(made.rfind("node-", 0), 0u);
        EXPECT_EQ(made.find_first_not_of("0123456789abcdef", 5), std::string::npos) << made;
        // A second call returning the same id shows that the made one was stored, not drawn
        // afresh.
        EXPECT_EQ(zevo::shards::node_id(node.paths), made);
    }
}

TEST_F(Assignment, ChoosesDistinctPartsWithinTheTotal) {
    set_node("node-0123456789abcdef");
    // Five parts are asked of each model. "three" can give only 3, "total-one" lists 4 but
    // declares 1 and so gives only part 0, and a declared total of 0 gives part 0 as well.
    node.add_manifest(model("three", 3, 3));
    node.add_manifest(model("total-one", 1, 4));
    node.add_manifest(model("total-zero", 0, 4));
    node.add_manifest(model("sparse", 1000, 2));
    node.add_manifest(model("empty", 5, 0));
    const json a = zevo::shards::assignment_json(node.paths, 5, false);
    EXPECT_EQ(a["node_id"], "node-0123456789abcdef");
    EXPECT_EQ(a["per_model"], 5);
    auto three = chosen(a, "three");
    // Sorted first because the test fixes which parts are chosen, not their order.
    std::sort(three.begin(), three.end());
    EXPECT_EQ(three, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(chosen(a, "total-one"), std::vector<std::size_t>{0});
    EXPECT_EQ(chosen(a, "total-zero"), std::vector<std::size_t>{0});
    EXPECT_LE(chosen(a, "sparse").size(), 2u);
    std::vector<std::string> ids;
    for (const auto& m : a["models"]) ids.push_back(m["model_id"]);
    // Models come back in name order. "empty" declares 5 parts but lists none, so it is left out.
    EXPECT_EQ(ids, (std::vector<std::string>{"sparse", "three", "total-one", "total-zero"}));
    // Stable across calls; the per-part layout is the manifest's fields.
    EXPECT_EQ(zevo::shards::assignment_json(node.paths, 5, false), a);
    // Index 1 is "three" in the order checked above.
    EXPECT_EQ(a["models"][1]["assigned_shards"][0].size(), 8u);
    EXPECT_TRUE(a["models"][1]["aux_files"].is_array());
}

TEST_F(Assignment, PerModelIsClampedAndMandatoryOnlyReadsTheRegistry) {
    set_node("node-1");
    node.add_manifest(model("kept", 60, 60));
    node.add_manifest(model("opt-out", 60, 60));
    // Only a boolean false opts a model out. The string "yes" is not a boolean, and "kept" stays
    // mandatory.
    std::ofstream(node.paths.registry()) << R"({"opt-out":{"mandatory":false},"kept":{"mandatory":"yes"}})";
    // The count is held within 1 to 50: 0 is raised to 1 and 200 is cut to 50.
    const std::pair<std::uint64_t, std::uint64_t> clamps[] = {{0, 1}, {1, 1}, {7, 7}, {200, 50}};
    for (const auto& [asked, used] : clamps)
        EXPECT_EQ(zevo::shards::assignment_json(node.paths, asked, false)["per_model"], used) << asked;
    const json all = zevo::shards::assignment_json(node.paths, 3, false);
    const json mandatory = zevo::shards::assignment_json(node.paths, 3, true);
    EXPECT_EQ(all["models"].size(), 2u);
    // Stops the test on a wrong size, since the next line indexes element 0 of a const array,
    // which is undefined when the array is empty.
    ASSERT_EQ(mandatory["models"].size(), 1u);
    EXPECT_EQ(mandatory["models"][0]["model_id"], "kept");
    EXPECT_EQ(chosen(mandatory, "kept").size(), 3u);
}

TEST_F(Assignment, HeldListingAndCompleteness) {
    set_node("node-1");
    node.add_manifest(model("m", 2, 2));
    EXPECT_EQ(zevo::shards::held_shards_json(node.paths), (json{{"count", 0}, {"held", json::array()}, {"node_id", "node-1"}}));
    EXPECT_FALSE(zevo::shards::model_complete(node.paths, "m"));
    zevo::shards::testing::write_bytes(node.part_path("m", "p#0"), "a");
    EXPECT_FALSE(zevo::shards::model_complete(node.paths, "m"));
    // The manifest gives each part 1 byte, so a 2-byte file is present but does not count.
    // Completeness needs every part at its declared size.
    zevo::shards::testing::write_bytes(node.part_path("m", "p#1"), "ab");
    EXPECT_FALSE(zevo::shards::model_complete(node.paths, "m")) << "a part of the wrong size";
    zevo::shards::testing::write_bytes(node.part_path("m", "p#1"), "b");
    EXPECT_TRUE(zevo::shards::model_complete(node.paths, "m"));
    EXPECT_FALSE(zevo::shards::model_complete(node.paths, "not-in-catalog"));
    // With no parts nothing is missing, yet such a model must not be reported as complete.
    node.add_manifest(model("zero", 0, 0));
    EXPECT_FALSE(zevo::shards::model_complete(node.paths, "zero"));

    const json held = zevo::shards::held_shards_json(node.paths);
    EXPECT_EQ(held["count"], 2);
    std::set<std::string> files;
    for (const auto& h : held["held"]) {
        EXPECT_EQ(h["model"], "m");
        EXPECT_EQ(h["bytes"], 1);
        files.insert(h["file"]);
    }
    // The listing shows names on disk, where "#" has become "_p": "p#0" is stored as "p_p0". A set
    // is used so that the listing order does not matter.
    EXPECT_EQ(files, (std::set<std::string>{"p_p0", "p_p1"}));
}

TEST_F(Assignment, HeldPartsAreServedOnlyFromInsideTheShardsFolder) {
    zevo::shards::testing::write_bytes(node.part_path("m", "part-0001"), "bytes");
    zevo::shards::testing::write_bytes(home.path() / "secret", "secret");
    fs::create_symlink(home.path() / "secret", node.paths.shards() / "m" / "outside");
    fs::create_symlink(node.paths.shards() / "m" / "part-0001", node.paths.shards() / "m" / "inside");
    fs::create_directories(node.paths.shards() / "m" / "dir");
    // Here the model folder itself is the link. "escape" and "secret" are both acceptable names,
    // so only resolving the full path reveals that the file lies outside the shards folder.
    fs::create_directory_symlink(home.path(), node.paths.shards() / "escape");
    struct Case {
        std::string model, file;
        bool served;
    };
    // The "inside" link is served because its target stays within the folder; "outside" has an
    // equally plain name but is refused for where it leads.
    const Case cases[] = {
        {"m", "part-0001", true}, {"m", "inside", true},      {"m", "../x", false},     {"..", "m", false},
        {"m", "a/b", false},      {"m", "x..y", false},       {"m", "outside", false},  {"m", "dir", false},
        {"m", "missing", false},  {"escape", "secret", false}, {"", "part-0001", false}, {"m", "", false},
    };
    for (const auto& c : cases) {
        auto bytes = zevo::shards::read_held_shard(node.paths, c.model, c.file);
        EXPECT_EQ(bytes.has_value(), c.served) << c.model << "/" << c.file;
        if (bytes) EXPECT_EQ(*bytes, "bytes");
    }
}

}  // namespace
