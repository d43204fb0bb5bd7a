/*
 * Checks how the USB lock watch turns the presence of the key files into a lock flag, a migration
 * and log lines. The first three tests inject the key check and drive the watch on the test's own
 * thread, so each pass sees a chosen answer. The last two keep the real check and put key files
 * under a temporary volume root, once with run on its own thread and once with passes made by
 * hand. Volume roots and GLOBAL_SLEEP are process-wide, so a test that changes them sets them
 * back.
 */
#include "automation/usb_lock_watch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "memory/crypto_shield.hpp"
#include "memory/stores.hpp"
#include "platform/volumes.hpp"
#include "support/temp_home.hpp"

namespace zevo::testing {
namespace {

namespace fs = std::filesystem;
using automation::UsbLockWatch;
using automation::UsbLockWatchOptions;

struct Lines {
    std::mutex m;
    std::vector<std::string> all;
    int count(const std::string& part) {
        std::lock_guard lock(m);
        int n = 0;
        for (const auto& l : all) n += l.find(part) != std::string::npos;
        return n;
    }
};

class LockWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_sink([this](log::Level, std::string_view line) {
            std::lock_guard lock(lines_.m);
            lines_.all.emplace_back(line);
        });
    }
    // The sink captures the fixture, so it is replaced before the fixture is destroyed; a later
    // log line would otherwise write to a dead object.
    void TearDown() override { log::set_sink({}); }
    Lines lines_;
};

TEST_F(LockWatchTest, Transitions) {
    struct Case {
        const char* name;
        std::vector<bool> keys;  // first: start check; then one per loop pass
        bool flag_after_start;
        // The start migration when keys are present, plus one for each later change from locked to
        // open. Only the later changes log an unlock line.
        int migrations;
        int unlock_lines;
        int lock_lines;
        bool final_flag;
    };
    // Traced for the last case: start finds the keys and migrates, pass 1 locks, pass 2 opens and
    // migrates, pass 3 locks, pass 4 opens and migrates. That gives three migrations, two unlock
    // lines, two lock lines and an open flag.
    const std::vector<Case> cases = {
        {"present at start", {true, true, true}, false, 1, 0, 0, false},
        {"absent at start", {false, false, false}, true, 0, 0, 0, true},
        {"inserted while running", {false, false, true, true, true}, true, 1, 1, 0, false},
        {"one removed", {true, true, false, false}, false, 1, 0, 1, true},
        {"removed and inserted again", {true, false, true, false, true}, false, 3, 2, 2, false},
    };
    for (const auto& c : cases) {
        lines_.all.clear();
        std::atomic<bool> flag{false};
        std::size_t next = 0;
        int migrations = 0;
        UsbLockWatchOptions options;
        options.flag = &flag;
        // start uses the first entry and each pass one more, which is also what ends the loop
        // below. A second call within a pass would shift the sequence and could index past the
        // end.
        options.check_keys = [&] { return c.keys[next++]; };
        options.migrate = [&]() -> Result<std::uint64_t> {
            ++migrations;
            return std::uint64_t{0};
        };
        UsbLockWatch watch(options);
        watch.start();
        EXPECT_EQ(flag.load(), c.flag_after_start) << c.name;
        while (next < c.keys.size()) watch.check_once();
        EXPECT_EQ(migrations, c.migrations) << c.name;
        EXPECT_EQ(lines_.count("AÇIK"), c.unlock_lines) << c.name;
        EXPECT_EQ(lines_.count("KİLİTLİ"), c.lock_lines) << c.name;
        EXPECT_EQ(lines_.count("izleyicisi başladı"), 1) << c.name;
        EXPECT_EQ(flag.load(), c.final_flag) << c.name;
    }
}

// The flag alone cannot tell the watch that it has work to do: here it is already open when the
// pass finds the keys. The migration must still run, and just once although it fails: the next
// pass does not retry it, and the lock stays open.
TEST_F(LockWatchTest, UnlockStoredFirstByAnotherWriterStillMigratesOnce) {
    std::atomic<bool> flag{false};
    bool keys = false;
    int migrations = 0;
    UsbLockWatchOptions options;
    options.flag = &flag;
    options.check_keys = [&] { return keys; };
    options.migrate = [&]() -> Result<std::uint64_t> {
        ++migrations;
        return Result<std::uint64_t>::fail("no store");
    };
    UsbLockWatch watch(options);
    watch.start();
    keys = true;
    flag.store(false);  // the daemon monitor saw the keys first
    watch.check_once();
    watch.check_once();
    EXPECT_EQ(migrations, 1);
    EXPECT_FALSE(flag.load());
}

TEST_F(LockWatchTest, StartMigrationErrorIsAWarning) {
    std::atomic<bool> flag{true};
    UsbLockWatchOptions options;
    options.flag = &flag;
    options.check_keys = [] { return true; };
    options.migrate = []() -> Result<std::uint64_t> { return Result<std::uint64_t>::fail("disk gone"); };
    UsbLockWatch(options).start();
    EXPECT_FALSE(flag.load());  // unlocked although the migration failed
    EXPECT_EQ(lines_.count("[USB-CRYPTO] başlangıç migrasyonu: disk gone"), 1);
}

// The real key check on a temporary mount root drives GLOBAL_SLEEP through
// the running thread.
TEST_F(LockWatchTest, GlobalSleepFollowsTheRealKeyCheck) {
    TempHome home;
    const fs::path roots = make_temp_dir("zevo-volumes-");
    platform::set_volume_roots(std::vector<fs::path>{roots});
    const fs::path stick = roots / "STICK";
    fs::create_directories(stick);
    auto put_key = [&](const char* name, char fill) { std::ofstream(stick / name, std::ios::binary) << std::string(64, fill); };

    std::atomic<bool> stop{false};
    std::atomic<int> migrations{0};
    UsbLockWatchOptions options;
    options.interval = std::chrono::milliseconds(5);
    options.migrate = [&]() -> Result<std::uint64_t> {
        ++migrations;
        return std::uint64_t{0};
    };
    options.keep_running = [&] { return !stop.load(); };
    memory::GLOBAL_SLEEP.store(false);
    // The options are copied into the thread, but their callbacks still refer to stop and
    // migrations, so the thread must be joined before those locals go away.
    std::thread runner([options] { UsbLockWatch(options).run(); });

    // Polls for at least 4 s (2000 waits of 2 ms) before giving up, and asks once more at the end
    // so that the result is the latest state.
    auto wait_for = [](auto pred) {
        for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return pred();
    };
    EXPECT_TRUE(wait_for([] { return memory::GLOBAL_SLEEP.load(); }));
    put_key("master_key_a.bin", 'a');
    put_key("master_key_b.bin", 'b');
    EXPECT_TRUE(wait_for([] { return !memory::GLOBAL_SLEEP.load(); }));
    EXPECT_TRUE(wait_for([&] { return migrations.load() == 1; }));
    fs::remove(stick / "master_key_b.bin");
    EXPECT_TRUE(wait_for([] { return memory::GLOBAL_SLEEP.load(); }));
    // A pair that was never enrolled keeps the lock shut.
    put_key("master_key_b.bin", 'z');
    // A lock that stays shut cannot be polled for, so the test allows about ten 5 ms intervals for
    // a wrong opening to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(memory::GLOBAL_SLEEP.load());
    put_key("master_key_b.bin", 'b');
    EXPECT_TRUE(wait_for([] { return !memory::GLOBAL_SLEEP.load(); }));
    // Two and not three: the pair that was never enrolled did not set off a migration.
    EXPECT_TRUE(wait_for([&] { return migrations.load() == 2; }));

    // keep_running now turns false, which lets run return. Joining before the reset keeps a late
    // pass from setting GLOBAL_SLEEP again.
    stop.store(true);
    runner.join();
    platform::set_volume_roots(std::nullopt);
    memory::GLOBAL_SLEEP.store(false);
    std::error_code ec;
    fs::remove_all(roots, ec);
}

// The key material kept for speed goes with the stick at the watch's next
// check, with no record sealed or opened in between.
TEST_F(LockWatchTest, CheckWipesKeptKeyMaterialWhenTheSticksChange) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& stick)> change;
        bool locked_after;
    };
    // The second change leaves the pair findable in another folder, so the lock stays open, yet
    // the kept copy must still go: finding the same keys again is not enough to keep it.
    const std::vector<Case> cases = {
        {"key file B pulled", [](const fs::path& stick) { fs::remove(stick / "master_key_b.bin"); }, true},
        {"key file A moved into its folder",
         [](const fs::path& stick) {
             fs::create_directories(stick / "ZEVO_USB_1");
             fs::rename(stick / "master_key_a.bin", stick / "ZEVO_USB_1" / "master_key_a.bin");
         },
         false},
    };
    for (const auto& c : cases) {
        TempHome home;
        const fs::path roots = make_temp_dir("zevo-volumes-");
        platform::set_volume_roots(std::vector<fs::path>{roots});
        const fs::path stick = roots / "STICK";
        fs::create_directories(stick);
        std::ofstream(stick / "master_key_a.bin", std::ios::binary) << std::string(64, 'a');
        std::ofstream(stick / "master_key_b.bin", std::ios::binary) << std::string(64, 'b');

        std::atomic<bool> flag{false};
        UsbLockWatchOptions options;
        options.flag = &flag;
        options.migrate = []() -> Result<std::uint64_t> { return std::uint64_t{0}; };
        UsbLockWatch watch(options);
        watch.start();
        // The first read enrols the pair, the second keeps what it read.
        ASSERT_TRUE(memory::CryptoShield::usb_key_material()) << c.name;
        ASSERT_TRUE(memory::CryptoShield::usb_key_material()) << c.name;
        watch.check_once();
        EXPECT_TRUE(memory::CryptoShield::usb_key_material_is_kept()) << c.name << ": nothing changed yet";

        c.change(stick);
        watch.check_once();
        EXPECT_FALSE(memory::CryptoShield::usb_key_material_is_kept()) << c.name;
        EXPECT_EQ(flag.load(), c.locked_after) << c.name;

        platform::set_volume_roots(std::nullopt);
        std::error_code ec;
        fs::remove_all(roots, ec);
    }
}

}  // namespace
}  // namespace zevo::testing
