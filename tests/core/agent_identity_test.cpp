/*
 * Checks loading, renaming and updating the agent's identity against a real JSON file in a
 * temporary home. The cache, the clock and the rename note writer are shared by the whole process,
 * so the fixture resets them and gathers notes in a vector. Tests seed or damage the file, call
 * the functions, then compare the returned identity, the bytes on disk and the notes.
 */
#include "core/agent_identity.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.hpp"
#include "base/time_fmt.hpp"
#include "support/temp_home.hpp"

namespace zevo::core {
namespace {

namespace fs = std::filesystem;

class Identity : public ::testing::Test {
protected:
    void SetUp() override {
        reset_identity_cache_for_tests();
        // The lambda holds this, so TearDown must remove it before the fixture dies. Each note is
        // stored as one string, its three arguments joined by bars.
        set_rename_note_writer([this](const std::string& k, const std::string& v, const std::string& c) {
            notes.push_back(k + "|" + v + "|" + c);
            return Status::success();
        });
    }
    void TearDown() override {
        set_rename_note_writer({});
        reset_identity_cache_for_tests();
        base::set_clock({});
    }
    void write_file(const std::string& text) {
        fs::create_directories(home.zevo_dir());
        std::ofstream(identity_path(), std::ios::binary) << text;
    }
    std::vector<fs::path> backups() const {
        std::vector<fs::path> out;
        if (!fs::is_directory(home.zevo_dir())) return out;
        for (auto& e : fs::directory_iterator(home.zevo_dir()))
            if (e.path().filename().string().rfind("identity.json.bak-", 0) == 0) out.push_back(e.path());
        return out;
    }
    testing::TempHome home;
    std::vector<std::string> notes;
};

TEST_F(Identity, FirstRenameCreatesDefaultThenRenames) {
    // A whole second prints without a fraction: 1700000000 seconds after the epoch ends in
    // 22:13:20. The second clock, 5.25 seconds later, prints .250.
    base::set_clock([] { return base::TimePoint{} + std::chrono::seconds(1'700'000'000); });
    auto first = load_identity();
    EXPECT_EQ(first.name, "Nuvra");
    EXPECT_EQ(first.created_at, "2023-11-14T22:13:20+00:00");
    base::set_clock([] { return base::TimePoint{} + std::chrono::milliseconds(1'700'000'005'250); });

    auto renamed = set_agent_name("  Ada  ");
    ASSERT_TRUE(renamed.ok()) << renamed.error();
    EXPECT_EQ(renamed->name, "Ada");
    EXPECT_EQ(renamed->updated_at, "2023-11-14T22:13:25.250+00:00");
    EXPECT_EQ(get_agent_name(), "Ada");
    EXPECT_EQ(notes, std::vector<std::string>{"agent_name_history|Nuvra \u2192 Ada|preference"});

    // The file: six keys in order, two-space indent, no final newline.
    auto text = base::read_file(identity_path()).value();
    EXPECT_EQ(text,
              "{\n  \"name\": \"Ada\",\n  \"personality\": \"Siber kovanın veliahdı. Sadık, zeki ve özgün.\",\n"
              "  \"language\": \"tr\",\n  \"avatar_emoji\": \"\",\n  \"created_at\": \"2023-11-14T22:13:20+00:00\",\n"
              "  \"updated_at\": \"2023-11-14T22:13:25.250+00:00\"\n}");
}

TEST_F(Identity, NameChecks) {
    EXPECT_EQ(set_agent_name("  ").error(), "Ajan adı boş olamaz.");
    // Each ş takes two bytes in UTF-8, so this name is 60 bytes long. Accepting it shows that the
    // limit counts characters, not bytes.
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += "ş";
    EXPECT_TRUE(set_agent_name(thirty).ok());
    EXPECT_EQ(set_agent_name(thirty + "ş").error(), "Ajan adı en fazla 30 karakter olabilir.");
    // Blanks around the name count toward the limit.
    EXPECT_EQ(set_agent_name(" " + std::string(29, 'a') + " ").error(), "Ajan adı en fazla 30 karakter olabilir.");
    // Just the 30-character name was accepted and noted. The last one has 1 + 29 + 1 = 31
    // characters before trimming.
    EXPECT_EQ(notes.size(), 1u);
}

TEST_F(Identity, InvalidFilesAreKeptAsBackupAndReplaced) {
    const char* bad_files[] = {
        "not json",
        R"({"name":"A","personality":"p","language":"tr","created_at":"x","updated_at":"y"})",  // no avatar_emoji
        R"({"name":"A","personality":"p","language":"tr","avatar_emoji":3,"created_at":"x","updated_at":"y"})",
        R"({"name":"A","name":"B","personality":"p","language":"tr","avatar_emoji":"","created_at":"x","updated_at":"y"})",
    };
    for (const char* bad : bad_files) {
        // Clears the previous round's backup so that the count of one below belongs to this file.
        // The cache is not reset between rounds, so load_identity has to look at the disk each
        // time.
        for (auto& b : backups()) fs::remove(b);
        write_file(bad);
        auto id = load_identity();
        EXPECT_EQ(id.name, "Nuvra") << bad;
        auto kept = backups();
        ASSERT_EQ(kept.size(), 1u) << bad;
        EXPECT_EQ(base::read_file(kept[0]).value(), bad);
        EXPECT_TRUE(parse_identity(base::read_file(identity_path()).value()).ok());
    }
    // Extra keys are ignored; a valid file is no reason for a backup.
    for (auto& b : backups()) fs::remove(b);
    write_file(R"({"extra":1,"name":"Ada","personality":"p","language":"de","avatar_emoji":"🐺","created_at":"x","updated_at":"y"})");
    EXPECT_EQ(load_identity().name, "Ada");
    EXPECT_TRUE(backups().empty());
}

TEST_F(Identity, CacheIsFilledFromTheFileOnFirstUse) {
    write_file(R"({"name":"Ada","personality":"p","language":"de","avatar_emoji":"🐺","created_at":"x","updated_at":"y"})");
    EXPECT_EQ(get_agent_name(), "Ada");
    EXPECT_EQ(get_greeting_message(), "Guten Tag! Ich bin **Ada** 🐺. Wie kann ich Ihnen heute helfen?");
    // The placeholder and the literal default name are both replaced, so text using either form
    // follows a rename.
    EXPECT_EQ(inject_agent_name("Ben {AGENT_NAME}, yani Nuvra."), "Ben Ada, yani Ada.");
}

TEST_F(Identity, UpdateAppliesOnlyKnownLanguagesAndKeepsRenameRules) {
    auto before = load_identity();
    // An unknown language is no error: the call succeeds and the language stays tr. Case matters,
    // so EN is as unknown as fr.
    auto r = update_agent_identity(std::nullopt, std::nullopt, std::string("fr"), std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->language, "tr");
    EXPECT_EQ(update_agent_identity({}, {}, std::string("EN"), {})->language, "tr");
    // A blank name is skipped, but an empty personality or emoji is stored as a real value. The
    // greeting keeps the blank before the empty emoji, hence the gap ahead of its full stop.
    auto en = update_agent_identity(std::string("  "), std::string(""), std::string("en"), std::string(""));
    EXPECT_EQ(en->name, "Nuvra");  // blank name ignored
    EXPECT_EQ(en->personality, "");
    EXPECT_EQ(get_greeting_message(), "Hello! I am **Nuvra** . How can I assist you today?");
    EXPECT_TRUE(notes.empty());
    (void)before;
}

TEST_F(Identity, FailedSaveLeavesCacheAndNotesAlone) {
    ASSERT_TRUE(set_agent_name("Ada").ok());
    notes.clear();
    // A regular file at the folder's path makes creating the folder fail, whatever permissions the
    // test user has.
    fs::remove_all(home.zevo_dir());
    std::ofstream(home.zevo_dir()) << "a file where the data folder should be";
    auto r = set_agent_name("Bob");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Dizin oluşturulamadı: ", 0), 0u) << r.error();
    EXPECT_TRUE(notes.empty());
    EXPECT_NE(get_agent_name(), "Bob");
}

}  // namespace
}  // namespace zevo::core
