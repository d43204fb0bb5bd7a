/*
 * Checks the replaceable operation groups through which the commander reaches the builder,
 * automation and media code. Each test starts with every group empty: operations then return an
 * error naming what is missing, or do nothing, while the two intent tests fall back to phrase
 * lists. Filling a group replaces just the functions that were set. The groups are process-wide
 * state, so the fixture saves them at construction and restores them afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commander/seams.hpp"

using namespace zevo::commander;

namespace {

// Empties every group for the test and puts the previous ones back.
class SeamsTest : public ::testing::Test {
protected:
    // Runs after the saved_ members have been initialized. Emptying the groups any earlier would
    // save the empty ones.
    void SetUp() override {
        install_builder_ops({});
        install_automation_ops({});
        install_media_ops({});
    }
    void TearDown() override {
        install_builder_ops(saved_builder_);
        install_automation_ops(saved_automation_);
        install_media_ops(saved_media_);
    }

private:
    // Default member initializers run when the fixture object is built, which is what lets them
    // capture the groups as they were before SetUp.
    BuilderOps saved_builder_ = builder_ops();
    AutomationOps saved_automation_ = automation_ops();
    MediaOps saved_media_ = media_ops();
};

}  // namespace

// Results carry the error constant of their own group, so a caller can tell which part is absent.
// last_project_dir has no error to give and answers with an empty optional.
TEST_F(SeamsTest, UnfilledOperationsFailAndStartNothing) {
    EXPECT_EQ(spawn_build("site yap").error(), kNoBuilder);
    EXPECT_EQ(spawn_fix("menüyü düzelt").error(), kNoBuilder);
    EXPECT_EQ(extend_corporate_website_content("ekle").error(), kNoBuilder);
    EXPECT_FALSE(last_project_dir().has_value());
    EXPECT_EQ(j_read_local_file("a.txt").error(), kNoAutomation);
    EXPECT_EQ(j_dispatch_autonomous_email("a@b.c", "s", "b").error(), kNoAutomation);
    append_kavu_execution_log("x", "y");  // nothing to do, nothing thrown
    EXPECT_EQ(image_engine::generate_blocking("kedi", 28).error(), kNoImageEngine);
    EXPECT_EQ(video_engine::generate_blocking("kedi", 4).error(), kNoVideoEngine);
}

TEST_F(SeamsTest, IntentTestsDefaultToThePhraseLists) {
    struct Case { std::string text; bool build; bool fix; };
    // The two tests are independent and one text may satisfy both, as "build a website and fix it"
    // does. The first row fails because the combining dot splits the Turkish phrase, although the
    // same sentence in normal case matches.
    for (const auto& c : {Case{"BANA BİR WEB SİTESİ YAP", false, false},  // İ lower-cases to i and a combining dot
                          Case{"Bana bir web sitesi yap", true, false},
                          Case{"Erstelle mir eine Homepage", true, false},
                          Case{"Başlığın rengini kırmızı yap", false, true},  // "rengi" inside «rengini»
                          Case{"blog yazısı için fikir ver", false, true},      // "log" inside «blog»
                          Case{"FIX THE MENU", false, true},
                          Case{"build a website and fix it", true, true},
                          Case{"Merhaba", false, false}, Case{"", false, false}}) {
        EXPECT_EQ(build_project_intent(c.text), c.build) << c.text;
        EXPECT_EQ(fix_project_intent(c.text), c.fix) << c.text;
    }
}

TEST_F(SeamsTest, InstalledOperationsReplaceTheDefaults) {
    std::vector<std::string> calls;
    // Three functions are set and the rest stay empty, which makes the fallback visible per
    // function rather than per group.
    BuilderOps b;
    b.build_project_intent = [](std::string_view) { return false; };
    b.last_project_dir = [] { return std::filesystem::path("/tmp/p"); };
    // Holds a reference to the local vector, so it must not run once the test body has ended;
    // TearDown puts the saved group back.
    b.spawn_build = [&](std::string r) { calls.push_back("build:" + r); };
    install_builder_ops(b);
    EXPECT_FALSE(build_project_intent("site yap"));
    EXPECT_TRUE(fix_project_intent("düzelt"));  // still the default list
    EXPECT_EQ(last_project_dir(), std::filesystem::path("/tmp/p"));
    // The installed function returns nothing, and the wrapper reports a completed call as success.
    EXPECT_TRUE(spawn_build("site yap").ok());
    EXPECT_EQ(spawn_fix("x").error(), kNoBuilder);
    EXPECT_EQ(calls, std::vector<std::string>{"build:site yap"});

    AutomationOps a;
    a.append_kavu_execution_log = [&](const std::string& act, const std::string& p) { calls.push_back(act + "|" + p); };
    install_automation_ops(a);
    append_kavu_execution_log("Kavu Otonom Islem", "p");
    EXPECT_EQ(calls.back(), "Kavu Otonom Islem|p");
}
