/*
 * Checks how the secure store file is copied out to a backup and back in again, and how the
 * command functions fill in values their callers leave out. The store tests work on whole files:
 * one helper writes a short text, the copy runs, and the other helper reads the store and its .bak
 * back, so no real database is needed. The command tests install small functions as sources of the
 * agent name, GPU model, version or embedding model, then call a command and look at its result.
 * Those sources are set through free functions and outlast a test object, so the fixture empties
 * them after each test.
 */
#include "commands/memory_cmd.hpp"
#include "commands/node_cmd.hpp"
#include "base/files.hpp"
#include "memory/notes.hpp"
#include "memory/secure_store.hpp"
#include "memory/sqlite_db.hpp"
#include "memory_fixture.hpp"

namespace zevo::testing {
namespace {

using namespace memory;

class SecureStoreTest : public MemoryTest {
protected:
    // A file that cannot be read gives "<missing>", so a comparison fails with a clear text
    // instead of using an empty result.
    std::string content(const fs::path& p) { return base::read_file(p).value_or("<missing>"); }
    // A fatal assertion returns only from this helper, so after a failed write the calling test
    // still runs on, with the failure recorded.
    void put(const fs::path& p, const std::string& text) { ASSERT_TRUE(base::write_file_atomic(p, text).ok()); }
};

TEST_F(SecureStoreTest, BackupCopiesAndRefusesStoreAndBak) {
    const fs::path target = home_.path() / "backup.db";
    auto missing = backup_to(target);
    ASSERT_FALSE(missing.ok());
    // The whole text is compared, including the system's wording and number for a file that does
    // not exist.
    EXPECT_EQ(missing.error(), "DB error: backup copy failed: No such file or directory (os error 2)");
    put(secure_memory_path(), "store");
    ASSERT_TRUE(backup_to(target).ok());
    EXPECT_EQ(content(target), "store");
    // A missing parent folder is an error and is not created; a target that is itself a folder is
    // refused as well.
    EXPECT_FALSE(backup_to(home_.path() / "no-folder" / "x.db").ok());
    EXPECT_FALSE(backup_to(home_.path()).ok());
    // The last entry has an extra "." in its path, so comparing path texts alone would not
    // recognise it as the store.
    for (const auto& self : {secure_memory_path(), secure_memory_backup_path(),
                             home_.zevo_dir() / "." / "personal_secure.db"}) {
        // Written anew in each round and different from "store", so a copy in either direction
        // between the two files would show.
        put(secure_memory_backup_path(), "bak");
        EXPECT_FALSE(backup_to(self).ok()) << self;
        EXPECT_EQ(content(secure_memory_path()), "store");
        EXPECT_EQ(content(secure_memory_backup_path()), "bak");
    }
}

TEST_F(SecureStoreTest, RestoreKeepsBakAndChecksSourceFirst) {
    const fs::path source = home_.path() / "source.db";
    put(source, "new");
    // No store yet: no .bak, the source is copied in.
    ASSERT_TRUE(restore_from(source).ok());
    EXPECT_EQ(content(secure_memory_path()), "new");
    EXPECT_FALSE(fs::exists(secure_memory_backup_path()));
    put(source, "newer");
    ASSERT_TRUE(restore_from(source).ok());
    EXPECT_EQ(content(secure_memory_path()), "newer");
    // The replaced store, "new" from the first restore, is what .bak must hold now.
    EXPECT_EQ(content(secure_memory_backup_path()), "new");
    // A missing source fails before the .bak is touched.
    auto st = restore_from(home_.path() / "missing.db");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "DB error: restore copy failed: No such file or directory (os error 2)");
    EXPECT_EQ(content(secure_memory_backup_path()), "new");
    // Restoring from the store itself changes nothing.
    ASSERT_TRUE(restore_from(secure_memory_path()).ok());
    EXPECT_EQ(content(secure_memory_path()), "newer");
    // Had the store been saved to .bak before the source was recognised as the store itself, this
    // would read "newer".
    EXPECT_EQ(content(secure_memory_backup_path()), "new");
    // Restoring from the .bak brings its content back and keeps the replaced store as .bak.
    ASSERT_TRUE(restore_from(secure_memory_backup_path()).ok());
    EXPECT_EQ(content(secure_memory_path()), "new");
    // The .bak is both the source and the place the old store goes to, so its content has to
    // survive until it is copied in; the two files end up swapped.
    EXPECT_EQ(content(secure_memory_backup_path()), "newer");
}

class CommandsTest : public MemoryTest {
protected:
    void TearDown() override {
        commands::set_agent_name_source({});
        commands::set_node_sources({});
        MemoryTest::TearDown();
    }
};

TEST_F(CommandsTest, MemoryCommandDefaults) {
    commands::set_agent_name_source([] { return std::string("Ada"); });
    ASSERT_TRUE(commands::save_conversation_cmd("user", "hi", std::nullopt, std::nullopt).ok());
    // An empty session is a value of its own, not a missing one: this message stays out of the
    // default session read next, and the given name is used in place of "Ada".
    ASSERT_TRUE(commands::save_conversation_cmd("user", "there", std::string("Bob"), std::string("")).ok());
    auto def = commands::get_conversation_history_cmd(std::nullopt, std::nullopt);
    ASSERT_EQ(def->size(), 1u);
    EXPECT_EQ((*def)[0].agent_name, "Ada");
    auto empty_session = commands::get_conversation_history_cmd(std::string(""), std::nullopt);
    ASSERT_EQ(empty_session->size(), 1u);
    EXPECT_EQ((*empty_session)[0].agent_name, "Bob");
    // A limit of zero is taken as given and does not fall back to the default.
    EXPECT_TRUE(commands::get_conversation_history_cmd(std::nullopt, 0u)->empty());
    for (int i = 0; i < 55; ++i) ASSERT_TRUE(commands::save_conversation_cmd("u", "m", std::nullopt, std::nullopt).ok());
    // The default session holds 56 messages by now, the first one and 55 more, so 50 is the
    // default limit at work.
    EXPECT_EQ(commands::get_conversation_history_cmd(std::nullopt, std::nullopt)->size(), 50u);
    ASSERT_TRUE(commands::memory_store_local_cmd("k", "v", std::nullopt).ok());
    // Stored without a category, the entry is found under "general".
    EXPECT_EQ((*memory_list_local(std::string("general")))[0].key, "k");
    ASSERT_TRUE(commands::store_vector_memory("text", {1, 0}).ok());
}

TEST_F(CommandsTest, NodeInfo) {
    struct Case {
        std::string gpu;
        int vram;
        bool meets;
    };
    // The memory size must follow from the model name, the only hardware detail supplied here. The
    // threshold is not a matter of size alone: 8 passes for the RTX 2080 but fails for the Radeon,
    // and the GTX fails with 10.
    for (const auto& c : std::vector<Case>{{"NVIDIA GeForce RTX 4090", 24, true},
                                           {"NVIDIA GeForce RTX 2080", 8, true},
                                           {"Apple M2", 16, true},
                                           {"AMD Radeon Pro 5500M", 8, false},
                                           {"NVIDIA GeForce GTX 3080", 10, false}}) {
        commands::NodeSources sources;
        // The lambda owns a copy of the text, so it does not depend on the loop's case staying
        // alive.
        sources.gpu_model = [gpu = c.gpu] { return gpu; };
        sources.version = [] { return std::string("7.1.0"); };
        commands::set_node_sources(sources);
        const auto info = commands::get_node_info();
        EXPECT_EQ(info["onboarding_diagnostics"]["gpu_vram_gb"], c.vram) << c.gpu;
        EXPECT_EQ(info["onboarding_diagnostics"]["meets_minimum_threshold"], c.meets) << c.gpu;
        EXPECT_EQ(info["onboarding_diagnostics"]["gpu_model"], c.gpu);
        EXPECT_EQ(info["protocol"], "/zevo/7.1.0");
        // No source for the peer was set, so the id has a fixed text and the address list is an
        // empty array, not null.
        EXPECT_EQ(info["peer_id"], "OFFLINE");
        EXPECT_EQ(info["listen_addresses"], nlohmann::json::array());
    }
    commands::set_node_sources({});
    const auto info = commands::get_node_info();
    EXPECT_EQ(info["os"], "Linux");
    EXPECT_GE(info["cores"].get<int>(), 1);
    // Even with no sources set, the model field holds some text.
    EXPECT_FALSE(info["onboarding_diagnostics"]["gpu_model"].get<std::string>().empty());
    EXPECT_EQ(info.dump().substr(0, 12), R"({"behaviours)");
}

TEST_F(CommandsTest, EmbeddingErrors) {
    commands::NodeSources sources;
    sources.embedding_model = []() -> Result<commands::EmbedBatch> {
        return Result<commands::EmbedBatch>::fail("Embedding model init failed: no files");
    };
    commands::set_node_sources(sources);
    EXPECT_EQ(commands::generate_local_embeddings("x").error(),
              "Embedding model initialization failed: Embedding model init failed: no files");
    // Here the model loads but returns no vectors; that success must still become an error for the
    // caller.
    sources.embedding_model = []() -> Result<commands::EmbedBatch> {
        return commands::EmbedBatch([](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
            return std::vector<std::vector<float>>{};
        });
    };
    commands::set_node_sources(sources);
    EXPECT_EQ(commands::generate_local_embeddings("x").error(), "No embeddings were generated.");
    sources.embedding_model = []() -> Result<commands::EmbedBatch> {
        return commands::EmbedBatch([](const std::vector<std::string>& texts) -> Result<std::vector<std::vector<float>>> {
            return std::vector<std::vector<float>>(texts.size(), std::vector<float>(768, 0.5f));
        });
    };
    commands::set_node_sources(sources);
    // Empty text is embedded like any other. The batch yields one vector, and the size counted
    // here is that vector's 768 floats.
    EXPECT_EQ(commands::generate_local_embeddings("")->size(), 768u);
}

}  // namespace
}  // namespace zevo::testing
