/*
 * Reads several kinds of path through read_file and compares content or failure with a table. A
 * folder and an empty file both succeed with an empty string, so callers can't tell them apart by
 * the result; a missing path fails.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ReadFile, WholeContentOfEveryKindOfPath) {
    zevo::testing::TempHome home;
    std::string big(200'000, 'x');
    // Zero bytes at 0, 997, 1994 and so on catch a reader that treats the content as a C string.
    for (std::size_t i = 0; i < big.size(); i += 997) big[i] = '\0';
    const fs::path big_file = home.path() / "big.bin", empty_file = home.path() / "empty";
    std::ofstream(big_file, std::ios::binary) << big;
    // Braces are needed: with parentheses this would declare a variable named empty_file.
    std::ofstream{empty_file};
    struct Case {
        fs::path path;
        std::optional<std::string> content;  // nullopt: only that something non-empty is read
        bool ok;
    } cases[] = {
        {big_file, big, true},
        {empty_file, std::string(), true},
        {"/proc/self/status", std::nullopt, true},  // reported size 0, yet has content
        {home.path(), std::string(), true},         // a folder reads as empty
        {home.path() / "missing", std::string(), false},
    };
    for (const auto& c : cases) {
        auto r = zevo::base::read_file(c.path);
        ASSERT_EQ(r.ok(), c.ok) << c.path;
        if (!r) {
            EXPECT_NE(r.error().find(c.path.string() + ": "), std::string::npos) << r.error();
        } else if (c.content) {
            EXPECT_EQ(*r, *c.content) << c.path;
        } else {
            EXPECT_NE(r->find("Name:"), std::string::npos);
        }
    }
}

}  // namespace
