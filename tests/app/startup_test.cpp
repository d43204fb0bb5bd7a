/*
 * Takes start-up apart and checks its steps one at a time, then runs the built program as a child
 * process and stops it with signals. Tests that touch files work under a temporary home and read
 * the database through a connection of their own. The state and its channels come from one call,
 * which also installs the process-wide swarm sender if none is set. Tests that rely on that sender
 * therefore ask whether it is still unset before they make that call.
 */
#include "app/startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "base/process.hpp"
#include "commands/rows.hpp"
#include "core/agent_identity.hpp"
#include "memory/crypto_shield.hpp"
#include "swarm/commands.hpp"
#include "swarm/engine.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace zevo::app {
using namespace ::zevo::core;
using namespace ::zevo::commands;
namespace {

namespace fs = std::filesystem;

// Runs one statement on a database file; returns the first column of each row.
std::vector<std::string> query(const fs::path& file, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    // Opened without the create flag, so a missing file gives no rows and is not brought into
    // being by the check itself.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails, and that handle still has to be
        // closed.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    // A statement that does not compile also ends in an empty result, so callers compare against
    // the rows they expect.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK)
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // SQLite returns a null pointer for an SQL NULL, which becomes an empty string here.
            auto text = sqlite3_column_text(stmt, 0);
            rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
    // The statement must go before the connection, because sqlite3_close refuses while one is
    // still open. Finalizing a null statement does nothing.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// Folds each column into one string of name, type, place in the primary key and NOT NULL flag:
// "user_key TEXT 1 0" is a text key without NOT NULL. The word notnull is quoted because it is
// also an SQL keyword.
const char* kColumns = "SELECT name || ' ' || type || ' ' || pk || ' ' || \"notnull\" FROM pragma_table_info('personal_privacy_synapse')";

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        // The value is copied, since a later setenv may invalidate the pointer getenv returned.
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; a string literal does.
    const char* name_;
    // Empty means the variable was not set, which differs from set to an empty string: the
    // destructor then removes it.
    std::optional<std::string> old_;
};

TEST(Startup, PrivacyTableUnderHomeKeepsRowsAcrossStarts) {
    testing::TempHome home;
    create_privacy_table();
    const fs::path db = home.path() / ".zevo" / "memory" / "memory.db";
    ASSERT_TRUE(fs::exists(db));
    EXPECT_EQ(query(db, kColumns), (std::vector<std::string>{"user_key TEXT 1 0", "user_experience_payload TEXT 0 1",
                                                             "updated_at DATETIME 0 0"}));
    query(db, "INSERT INTO personal_privacy_synapse (user_key, user_experience_payload) VALUES ('k', 'v')");
    // Stands for a second start on the same file: the table must be left as it is, with the row in
    // it.
    create_privacy_table();
    EXPECT_EQ(query(db, "SELECT user_key || '=' || user_experience_payload FROM personal_privacy_synapse"),
              std::vector<std::string>{"k=v"});
}

TEST(Startup, PrivacyTableUnderTheAccountsHomeWithoutHome) {
    testing::TempHome home;  // restores HOME afterwards
    EnvGuard keep_profile("USERPROFILE");
    const fs::path profile = testing::make_temp_dir("zevo-profile-");
    const fs::path account = testing::make_temp_dir("zevo-account-");
    // USERPROFILE points at a decoy folder, so a fallback to it would leave a .zevo folder there
    // and be noticed below.
    setenv("USERPROFILE", profile.c_str(), 1);
    {
        // HOME is missing only inside this block; the checks run after it has been put back.
        testing::WithoutHome no_home(account);
        create_privacy_table();
    }
    EXPECT_TRUE(fs::exists(account / ".zevo" / "memory" / "memory.db"));
    EXPECT_FALSE(fs::exists(profile / ".zevo"));
    EXPECT_FALSE(fs::exists(home.path() / ".zevo"));
    fs::remove_all(profile);
    fs::remove_all(account);
}

TEST(Startup, OpenStoresCreatesThePrivacyTableWhateverTheStores) {
    testing::TempHome home;
    open_stores();
    // Asks for every table in the file, so a store that put a table of its own in this database
    // would fail the comparison too.
    EXPECT_EQ(query(home.path() / ".zevo" / "memory" / "memory.db",
                    "SELECT name FROM sqlite_master WHERE type = 'table'"),
              std::vector<std::string>{"personal_privacy_synapse"});
}

TEST(Startup, CellsStartAtZeroAndClonesShareThem) {
    auto parts = create_state_and_channels();
    const ZevoState& s = parts.state;
    EXPECT_EQ(s.local_credits->load(), 0u);
    EXPECT_EQ(s.allocated_vram_gb->load(), 0u);
    EXPECT_EQ(s.gpu_temp->load(), 0.0f);
    EXPECT_EQ(s.hotspot_temp->load(), 0.0f);
    EXPECT_FALSE(s.native_app_active->load());
    EXPECT_FALSE(s.host_idle->load());

    // Copying the state copies pointers to the cells, not their values. A write through the copy,
    // the original or parts.cells is therefore seen through the others. 71.5 has an exact float
    // value, so comparing with == is sound.
    ZevoState clone = parts.state;
    clone.gpu_temp->store(71.5f);
    parts.cells.allocated_vram_gb->store(12);
    EXPECT_EQ(parts.state.gpu_temp->load(), 71.5f);
    EXPECT_EQ(clone.allocated_vram_gb->load(), 12u);
}

// GLOBAL_SWARM_TX is set once per process: CTest runs every test in a process
// of its own; run together in one process, only the first start-up sets it.
bool global_sender_unset() { return !swarm::global_swarm_tx().valid(); }

TEST(Startup, GlobalSwarmSenderIsSetOnceAndReachesTheEngineChannel) {
    if (!global_sender_unset()) GTEST_SKIP() << "an earlier test of this process set the global sender";
    auto parts = create_state_and_channels();
    auto global = swarm::global_swarm_tx();
    ASSERT_TRUE(global.valid());

    // A second set keeps the first sender.
    auto [other_tx, other_rx] = base::make_channel<swarm::SwarmCommand>(1);
    EXPECT_FALSE(swarm::set_global_swarm_tx(other_tx));
    // The false above is not proof enough: the ping shows which channel the global sender feeds.
    // It must come out of the engine's receiver and leave the second channel empty.
    ASSERT_EQ(swarm::global_swarm_tx().try_send(swarm::SwarmCommand{"ping", {}, nullptr}), base::SendStatus::Sent);
    auto got = parts.swarm_rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, "ping");
    EXPECT_FALSE(other_rx.try_recv().has_value());
}

TEST(Startup, ChannelsHoldTwoHundredFiftySixAndTheLogLineNeverBlocks) {
    auto parts = create_state_and_channels();
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(parts.ui_log_tx.try_send("line " + std::to_string(i)), base::SendStatus::Sent) << i;
    // Full and unread: the line is dropped at once instead of waiting.
    EXPECT_EQ(parts.ui_log_tx.try_send("one more"), base::SendStatus::Full);

    // Nothing reads swarm_rx, and parts keeps it alive, so message 257 finds the channel full
    // rather than closed.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(parts.state.swarm_tx.try_send(swarm::SwarmCommand{"c", {}, nullptr}), base::SendStatus::Sent);
    EXPECT_EQ(parts.state.swarm_tx.try_send(swarm::SwarmCommand{"c", {}, nullptr}), base::SendStatus::Full);
}

TEST(Startup, SwarmRequestsFailWithAClosedChannelOnceTheEngineIsGone) {
    // Has to be read before the next line, which sets the global sender if it is unset.
    const bool sets_global = global_sender_unset();
    auto parts = create_state_and_channels();
    {
        // An engine that ends (for instance when its node cannot be set up)
        // takes its receiver with it.
        swarm::ZevoSwarmEngine engine(std::move(parts.swarm_rx), parts.ui_log_tx, parts.hook_tx);
    }
    // The two seconds only bound the wait. The error must name the closed channel, so a request
    // that merely timed out would fail the check.
    auto r = swarm::request(parts.state.swarm_tx, "get_peers", nlohmann::json::object(), std::chrono::seconds(2));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), ::testing::HasSubstr("channel closed"));
    // The global sender leads to this channel only if this test's own call installed it; otherwise
    // it belongs to an earlier test's channel.
    if (sets_global) EXPECT_TRUE(swarm::global_swarm_tx().is_closed());
}

TEST(Startup, StartedLineNamesThePortTheServerBinds) {
    struct Case {
        std::optional<std::string> env;
        // The port is printed as a number where the text is one, so "05318" shows as 5318, while
        // "x80" is shown as it stands. Unset gives 5318.
        std::string port;
    } cases[] = {{std::nullopt, "5318"}, {"6001", "6001"}, {"05318", "5318"}, {"x80", "x80"}};
    for (const auto& c : cases)
        EXPECT_EQ(started_line(c.env), "[ZEVO-OS] Tüm sistemler başlatıldı. HTTP: " + c.port + " | Swarm: P2P aktif")
            << c.env.value_or("(unset)");
}

TEST(Startup, ConfigThreadHasAnEightMebibyteStack) {
    std::size_t stack = 0;
    // The callback writes to a local by reference, and the value is read right after the call, so
    // the call must not return before the thread has finished.
    run_on_config_thread([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    // At least 8,388,608 bytes, not exactly that, because the system may round a stack size up.
    EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(StartupDeathTest, ConfigThreadFailureExitsWith101) {
    // This style starts the test program afresh for the child instead of only forking, which
    // matters when threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_on_config_thread([] { throw std::runtime_error("broken configuration"); }),
                ::testing::ExitedWithCode(101), "panicked during creation");
}

TEST(Startup, LockedLineSaysWhetherTheKeysWereMissingOrAnotherPair) {
    using KeyCheck = memory::CryptoShield::KeyCheck;
    testing::TempHome home;
    const fs::path roots = home.path() / "volumes";
    const fs::path stick = roots / "STICK";
    testing::ScopedEnv volumes("ZEVO_VOLUME_ROOTS", roots.string());
    testing::ScopedEnv allow("ZEVO_ALLOW_ENV_KEYS", "1");
    testing::ScopedEnv key_a("ZEVO_KEY_A_PATH", (home.path() / "trial_a.bin").string());
    testing::ScopedEnv key_b("ZEVO_KEY_B_PATH", (home.path() / "trial_b.bin").string());
    testing::write_text(stick / "master_key_a.bin", std::string(64, 'a'));
    testing::write_text(stick / "master_key_b.bin", std::string(64, 'b'));
    // The first check with a pair in place enrolls it. The later steps depend on this: the a and b
    // files are now the pair that opens the node.
    ASSERT_EQ(memory::CryptoShield::key_check(), KeyCheck::Open);  // this pair is enrolled
    fs::remove_all(stick);
    // Each step: the files in place, then what the check and the line say.
    struct Step {
        const char* what;
        std::function<void()> arrange;
        KeyCheck check;
        const char* line_part;
    } steps[] = {
        {"nothing", [] {}, KeyCheck::Missing, "were not found"},
        {"one trial file", [&] { testing::write_text(home.path() / "trial_a.bin", std::string(64, 'x')); },
         KeyCheck::Missing, "were not found"},
        {"another pair", [&] { testing::write_text(home.path() / "trial_b.bin", std::string(64, 'y')); },
         KeyCheck::NotEnrolledPair, "were found but are not the pair enrolled on this node"},
        {"another pair on sticks too",
         [&] {
             testing::write_text(stick / "master_key_a.bin", std::string(64, 'c'));
             testing::write_text(stick / "master_key_b.bin", std::string(64, 'd'));
         },
         KeyCheck::NotEnrolledPair, "were found but are not the pair enrolled on this node"},
        {"the enrolled pair", [&] { testing::write_text(stick / "master_key_a.bin", std::string(64, 'a'));
                                    // The enrolled pair returns to the stick while the wrong trial
                                    // pair is still in place, so a wrong pair in one spot must not
                                    // hide the right one in another.
                                    testing::write_text(stick / "master_key_b.bin", std::string(64, 'b')); },
         KeyCheck::Open, ""},
    };
    for (const auto& s : steps) {
        s.arrange();
        const auto check = memory::CryptoShield::key_check();
        EXPECT_EQ(check, s.check) << s.what;
        const std::string line = locked_line(check);
        // An empty line_part means no line at all is expected. It needs its own branch, because
        // find matches an empty string in any text.
        if (*s.line_part) EXPECT_NE(line.find(s.line_part), std::string::npos) << s.what << ": " << line;
        else EXPECT_EQ(line, "") << s.what;
    }
}

TEST(Startup, HeadlessNodeStopsCleanlyOnSigtermAndSigint) {
    const fs::path binary = fs::path(ZEVO_BINARY_DIR) / "zevo-commander";
    ASSERT_TRUE(fs::exists(binary)) << binary;
    // A shell without job control starts background commands with SIGINT ignored, so the INT round
    // passes only if the node sets up its own handling of that signal.
    for (const char* sig : {"TERM", "INT"}) {
        testing::TempHome home;
        const fs::path marker = home.path() / ".zevo" / "memory" / "memory.db";
        // The node runs in the background of a small script that waits for its
        // privacy table (start-up got past the stores), stops it and reports
        // its exit status.
        base::ProcessSpec spec{{"/bin/sh", "-c",
                                "\"$1\" & pid=$!; i=0; while [ ! -e \"$2\" ] && [ $i -lt 1200 ]; do sleep 0.05; "
                                "i=$((i+1)); done; sleep 0.2; kill -" +
                                    std::string(sig) + " $pid; wait $pid; echo \"status $?\"",
                                "sh", binary.string(), marker.string()}};
        // Port 0 asks the system for a free port, so the test does not collide with a node already
        // listening.
        spec.env_set = {{"HOME", home.path().string()}, {"ZEVO_HTTP_PORT", "0"}};
        spec.env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "ZEVO_LOG"};
        // The script waits up to 1200 times 0.05 seconds, one minute, for the marker; the limit
        // leaves as much again for stopping.
        spec.timeout = std::chrono::seconds(120);
        auto r = base::run_process(spec);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_FALSE(r->timed_out);
        EXPECT_TRUE(fs::exists(marker));
        // A node killed by the signal would give 143 for TERM or 130 for INT, so 0 means it ended
        // by itself. It shares the script's standard output, so anything it printed there would
        // also break the match.
        EXPECT_EQ(r->out, "status 0\n") << "SIG" << sig << "; stderr: " << r->err;
    }
}

}  // namespace
}  // namespace zevo::app
