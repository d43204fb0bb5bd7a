/*
 * Checks how a pending version is read from the update configuration and written into a project's
 * files. The fixture makes a project folder the working folder, because the project root is
 * searched from there. Each test lays out small manifests and web files, calls the functions, and
 * compares the files byte for byte, including those that must stay untouched.
 */
#include "core/client_update.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.hpp"
#include "base/version.hpp"
#include "support/temp_home.hpp"

namespace zevo::core {
namespace {

namespace fs = std::filesystem;

// A temporary HOME and a project folder as the working folder.
class ClientUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        // The working folder belongs to the whole process. It is saved before the change so that
        // TearDown can leave the project while the temporary home still exists.
        old_cwd_ = fs::current_path();
        project_ = home.path() / "project";
        fs::create_directories(project_);
        fs::current_path(project_);
    }
    void TearDown() override { fs::current_path(old_cwd_); }
    void put(const fs::path& rel, const std::string& text) {
        fs::create_directories((project_ / rel).parent_path());
        std::ofstream(project_ / rel, std::ios::binary) << text;
    }
    std::string get(const fs::path& rel) { return base::read_file(project_ / rel).value(); }

    testing::TempHome home;
    fs::path project_;
    fs::path old_cwd_;
};

TEST_F(ClientUpdate, CheckWritesDefaultConfigAndReadsTarget) {
    // No shell configuration file: the version the node was built as.
    auto info = check_client_update();
    EXPECT_EQ(info.current_version, base::kBuildVersion);
    EXPECT_EQ(info.target_version, "7.1.0");
    EXPECT_EQ(info.has_update, base::kBuildVersion != "7.1.0");
    const auto text = base::read_file(update_config_path()).value();
    EXPECT_EQ(text.rfind("{\n  \"release_notes\": \"ZEVO-OS v7.1.0 - Core Brain", 0), 0u);
    EXPECT_TRUE(text.ends_with(".\",\n  \"target_version\": \"7.1.0\"\n}")) << text;
    // size() counts bytes, not letters. Together with the start and end checks above, it pins the
    // default notes without repeating them in full.
    EXPECT_EQ(info.release_notes.size(), 288u);

    // A damaged configuration falls back in two ways. Here the JSON parses, but the target is a
    // number and the notes are missing, so each field gets its own default. Text that does not
    // parse gets a different default note.
    ASSERT_TRUE(base::write_file_atomic(update_config_path(), R"({"target_version": 8})").ok());
    info = check_client_update();
    EXPECT_EQ(info.target_version, "7.1.0");
    EXPECT_EQ(info.release_notes, "Müşteri güncellemesi v7.1.0");
    ASSERT_TRUE(base::write_file_atomic(update_config_path(), "{broken").ok());
    EXPECT_EQ(check_client_update().release_notes, "ZEVO-OS v7.1.0 Siber Güncelleme");

    put("zevo-shell/zevo-shell.json", R"({"version":"1.0.0","package":{"version":"7.1.0"}})");
    ASSERT_TRUE(base::write_file_atomic(update_config_path(), R"({"target_version":"7.1.0"})").ok());
    info = check_client_update();
    EXPECT_EQ(info.current_version, "7.1.0");  // the nested version is reported
    EXPECT_FALSE(info.has_update);
}

TEST_F(ClientUpdate, ApplyRewritesOnlyVersionFieldsAndMarkedStrings) {
    put("package.json", "{\n  \"name\": \"zevo-ui\",\n  \"version\": \"7.0.0\",\n"
                        "  \"dependencies\": {\"left-pad\": \"7.0.0\"}\n}\n");
    put("zevo-shell.json", R"({"package": {"productName": "zevo-os", "version": "7.0.0"}})");
    put("index.html", "<meta name=\"zevo-version\" content=\"7.0.0\">\n<p>lib 7.0.0</p>\n");
    // The same number appears unmarked in x, and 17.0.0 contains 7.0.0. A plain search and replace
    // would change x and turn y into 17.1.0.
    put("dist/assets/index-3fa9.js", "const ZEVO_VERSION=\"7.0.0\";const x=\"7.0.0\";const y=\"17.0.0\";");
    // This stylesheet, the vendor script and the source file below each carry a version marker,
    // yet must keep their bytes: the file's place and name decide as well.
    put("dist/assets/index-3fa9.css", "/* zevo-version 7.0.0 */");
    put("dist/assets/vendor-1.js", "ZEVO_VERSION=\"7.0.0\"");
    put("src/index.js", "export const ZEVO_VERSION = '7.0.0-beta';\n");

    auto r = apply_client_update("7.1.0");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "Sistem başarıyla 7.1.0 sürümüne güncellendi.");
    EXPECT_EQ(get("package.json"), "{\n  \"name\": \"zevo-ui\",\n  \"version\": \"7.1.0\",\n"
                                   "  \"dependencies\": {\"left-pad\": \"7.0.0\"}\n}\n");
    EXPECT_EQ(get("zevo-shell.json"), R"({"package": {"productName": "zevo-os", "version": "7.1.0"}})");
    EXPECT_EQ(get("index.html"), "<meta name=\"zevo-version\" content=\"7.1.0\">\n<p>lib 7.0.0</p>\n");
    EXPECT_EQ(get("dist/assets/index-3fa9.js"), "const ZEVO_VERSION=\"7.1.0\";const x=\"7.0.0\";const y=\"17.0.0\";");
    EXPECT_EQ(get("dist/assets/index-3fa9.css"), "/* zevo-version 7.0.0 */");
    EXPECT_EQ(get("dist/assets/vendor-1.js"), "ZEVO_VERSION=\"7.0.0\"");
    EXPECT_EQ(get("src/index.js"), "export const ZEVO_VERSION = '7.0.0-beta';\n");

    // The current version is read again from the rewritten shell manifest, so a second run finds
    // nothing to do and still succeeds.
    EXPECT_EQ(get_current_version(), "7.1.0");
    EXPECT_EQ(apply_client_update("7.1.0").value(), "Zaten hedef sürümdesiniz.");
}

TEST_F(ClientUpdate, RefusalsAndNoChangeIsFailure) {
    // The version is written inside quoted strings, so a quote in it would end the string and let
    // the rest through as code. Also refused are a missing part, a stray blank, a leading v, a
    // leading zero and an empty suffix after the hyphen.
    for (const char* bad : {"", "7.1", "7.1.0 ", "v7.1.0", "7.1.0\";alert(1)//", "07.1.0", "7.1.0-"})
        EXPECT_FALSE(apply_client_update(bad).ok()) << bad;
    EXPECT_TRUE(is_valid_version("10.2.33-rc.1"));

    // package.json present but no shell files: the current version is the
    // built one; a manifest without that version changes nothing, which is a failure.
    put("package.json", R"({"version": "6.0.0"})");
    auto r = apply_client_update("9.9.9");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(get("package.json"), R"({"version": "6.0.0"})");

    put("zevo-shell.json", R"({"version": ""})");
    r = apply_client_update("7.1.0");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("boş"), std::string::npos);
}

TEST_F(ClientUpdate, ProjectRoot) {
    // With no shell folder to find, the root falls back to the relative working folder. The later
    // checks compare canonical paths because a relative and an absolute path can name the same
    // folder.
    EXPECT_EQ(find_project_root(), fs::path("."));
    put("zevo-shell/zevo-shell.json", "{}");
    EXPECT_EQ(fs::canonical(find_project_root()), fs::canonical(project_));
    fs::current_path(project_ / "zevo-shell");  // the shell source folder itself
    EXPECT_EQ(fs::canonical(find_project_root()), fs::canonical(project_ / "zevo-shell"));
}

}  // namespace
}  // namespace zevo::core
