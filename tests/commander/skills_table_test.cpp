/*
 * Pins the skill table that other code reads as JSON, the search over it and the test for text
 * worth remembering. The table's row order, key order and wording are compared exactly, so an edit
 * to a row has to be repeated here. find_skill trims and lower-cases its query and returns the
 * matching rows in table order, or the whole table for a blank query.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commander/skills_table.hpp"

using namespace zevo::commander;

namespace {
// Uses at(), so a row without a name throws and fails the test rather than giving an empty string.
std::vector<std::string> names(const nlohmann::json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.at("name").get<std::string>());
    return out;
}
}  // namespace

TEST(SkillsTable, ListIsTheSevenRowsWithSortedKeys) {
    const auto all = list_skills();
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(names(all), (std::vector<std::string>{"create_folder", "create_file", "read_file", "send_email",
                                                     "build_site", "generate_graphic", "creative_content"}));
    // nlohmann::json keeps object keys sorted, so each row prints description, intent, keywords,
    // name, whatever order the table was filled in.
    EXPECT_EQ(all[0].dump(),
              R"({"description":"Belirtilen isimde klasör veya dizin oluşturur","intent":"CreateFolder",)"
              R"("keywords":["klasör oluştur","klasor olustur","dizin oluştur","dizin olustur","klasör yarat",)"
              R"("klasor yarat","klasör aç","klasör ac"],"name":"create_folder"})");
    EXPECT_EQ(all[4]["keywords"].size(), 17u);
    // Index 16 is the last of the 17 keywords, so this also guards the end of the list.
    EXPECT_EQ(all[4]["keywords"][16], "site güncelle");
    EXPECT_EQ(all[6].dump(),
              R"({"description":"Makale, şarkı sözü veya yaratıcı metin üretir","intent":"CreativeContent",)"
              R"("keywords":["makale","sarki","lyrics","şarkı"],"name":"creative_content"})");
    const std::vector<std::string> intents = {"CreateFolder", "CreateFile",      "ReadFile",       "SendEmail",
                                              "BuildSite",    "GenerateGraphic", "CreativeContent"};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(all[i]["intent"], intents[i]);
}

TEST(SkillsTable, FindSkill) {
    using Names = std::vector<std::string>;
    const Names all = names(list_skills());
    struct Case { std::string query; Names found; };
    // The name is searched as well as the other text: "_" returns all rows because every name
    // contains one. The query is taken literally, so "%20" is not read as a blank.
    for (const auto& c : {Case{"", all}, Case{" \t\n", all}, Case{"  LOGO ", {"generate_graphic"}},
                          Case{"dosya", {"create_file", "read_file"}}, Case{"site", {"build_site"}},
                          Case{"İçerik", {}},  // lower-cases with a combining dot
                          Case{"içerik", {"create_file", "read_file", "build_site"}},
                          Case{"site yap", {"build_site"}}, Case{"site%20yap", {}}, Case{"_", all},
                          Case{"FOLDER", {"create_folder"}}, Case{"zzz", {}}})
        EXPECT_EQ(names(find_skill(c.query)), c.found) << c.query;
    // A null value would also give an empty name list above; no match has to be an empty array.
    EXPECT_TRUE(find_skill("zzz").is_array());
}

// Expects lower-cased input and does not convert it itself, hence "Unutma" fails where "unutma"
// passes. Phrases match inside longer words, as in "öğrenci".
TEST(SkillsTable, ImportantKnowledge) {
    struct Case { std::string lower; bool important; };
    for (const auto& c : {Case{"bunu unutma", true}, Case{"şunu kaydet lütfen", true}, Case{"Unutma", false},
                          Case{"merhaba", false}, Case{"öğrenci", true}, Case{"not alındı", true},
                          Case{"aklinda tut", true}, Case{"kalıcı olarak", true}, Case{"", false}})
        EXPECT_EQ(is_important_knowledge(c.lower), c.important) << c.lower;
}
