/*
 * Checks where a preferred model name comes from and how names reach the disk. Setting a name
 * trims it and writes it to a file under the home folder; reading tries ZEVO_LLM_MODEL first, then
 * the name held in memory, then the file. The variable and the name in memory belong to the
 * process and would leak from one test to the next, so the fixture clears both on the way in and
 * on the way out.
 */
#include "core/preferences.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.hpp"
#include "support/temp_home.hpp"

namespace zevo::core {
namespace {

class Preferences : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("ZEVO_LLM_MODEL");
        reset_preferred_llm_model_for_tests();
    }
    void TearDown() override {
        unsetenv("ZEVO_LLM_MODEL");
        reset_preferred_llm_model_for_tests();
    }
    testing::TempHome home;
};

TEST_F(Preferences, EnvironmentThenMemoryThenFile) {
    EXPECT_FALSE(preferred_llm_model());  // nothing anywhere

    set_preferred_llm_model("  llama3  ");
    EXPECT_EQ(preferred_llm_model(), "llama3");
    EXPECT_EQ(base::read_file(home.zevo_dir() / "llm_model.txt").value(), "llama3");

    setenv("ZEVO_LLM_MODEL", "  qwen3:4b ", 1);
    EXPECT_EQ(preferred_llm_model(), "qwen3:4b");
    setenv("ZEVO_LLM_MODEL", "   ", 1);  // blank: ignored
    EXPECT_EQ(preferred_llm_model(), "llama3");
    unsetenv("ZEVO_LLM_MODEL");

    // The in-memory name wins over the file.
    ASSERT_TRUE(base::write_file_atomic(home.zevo_dir() / "llm_model.txt", "gemma3").ok());
    // The two sources now disagree on purpose: memory still holds llama3 while the file says
    // gemma3, so the answer shows which one was read.
    EXPECT_EQ(preferred_llm_model(), "llama3");
    // A restart: the file is the source again.
    reset_preferred_llm_model_for_tests();
    EXPECT_EQ(preferred_llm_model(), "gemma3");
}

TEST_F(Preferences, BlankNameClearsMemoryAndFile) {
    set_preferred_llm_model("llama3");
    set_preferred_llm_model(" \t ");
    EXPECT_EQ(base::read_file(home.zevo_dir() / "llm_model.txt").value(), "");
    EXPECT_FALSE(preferred_llm_model());
    // Clearing the stored name leaves the environment in force, so a name set there is still
    // returned.
    setenv("ZEVO_LLM_MODEL", "mistral", 1);
    EXPECT_EQ(preferred_llm_model(), "mistral");
}

TEST_F(Preferences, LanguageIsTrimmed) {
    set_preferred_lang("   Türkçe\n");
    EXPECT_EQ(base::read_file(home.zevo_dir() / "lang.txt").value(), "Türkçe");
}

TEST(PreferencesNoHome, FilesUnderTheAccountsHome) {
    testing::WithoutHome no_home(std::filesystem::path("/account"));
    EXPECT_EQ(llm_model_file(), std::filesystem::path("/account/.zevo/llm_model.txt"));
    EXPECT_EQ(lang_file(), std::filesystem::path("/account/.zevo/lang.txt"));
}

}  // namespace
}  // namespace zevo::core
