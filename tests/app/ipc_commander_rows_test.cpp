// The commander's skill and confidence rows through the real dispatcher.
#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "base/channel.hpp"
#include "commander/skills_table.hpp"
#include "commands/rows.hpp"

namespace zevo::app {
namespace {

using nlohmann::json;

// No swarm runs in these tests: the channel exists to supply the sender that make_state takes, and
// the tests read nothing from it.
Dispatcher make_dispatcher() {
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
    static auto keep = std::move(rx);
    return Dispatcher(make_state(tx, SharedCells{}), 5318);
}

TEST(IpcCommanderRows, SkillsAndConfidence) {
    auto d = make_dispatcher();
    auto all = d.invoke("list_skills", json::object());
    ASSERT_TRUE(all.ok()) << all.error();
    // Comparing the dumped text with a direct call also catches a changed key order, not just
    // changed values.
    EXPECT_EQ(all.value().dump(), commander::list_skills().dump());

    // Padding and capitals are deliberate: the query must find the same single skill as a plain
    // "logo".
    auto found = d.invoke("find_skill", {{"query", "  LOGO "}});
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_EQ(found.value().size(), 1u);
    EXPECT_EQ(found.value()[0].dump(), commander::find_skill("logo")[0].dump());  // sorted keys kept

    struct Case { std::string response; std::string label; };
    for (const auto& c : {Case{"Wikipedia'ya göre … belki", "HIGH"}, Case{"Sanırım öyle", "LOW"}, Case{"Paris.", "MED"}}) {
        auto r = d.invoke("extract_confidence_from_response", {{"response", c.response}});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), c.label);
    }
}

// Both commands require an argument, so an empty object must fail with an error naming the
// command.
TEST(IpcCommanderRows, MissingArgumentsAreRefusedByTheDecoder) {
    auto d = make_dispatcher();
    for (const char* name : {"find_skill", "extract_confidence_from_response"}) {
        auto r = d.invoke(name, json::object());
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_NE(r.error().find("invalid args `"), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(std::string("for command `") + name + "`"), std::string::npos) << r.error();
    }
    // The key is present this time, so the error must describe the type found.
    auto wrong_type = d.invoke("find_skill", {{"query", 5}});
    ASSERT_FALSE(wrong_type.ok());
    EXPECT_NE(wrong_type.error().find("invalid type: integer `5`"), std::string::npos) << wrong_type.error();
}

}  // namespace
}  // namespace zevo::app
