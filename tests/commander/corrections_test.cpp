/*
 * Checks how user corrections are keyed, stored and read back. Most tests freeze the clock through
 * base::set_clock so that stores fall on one second and compete for the same key, call
 * commander::store_user_correction, then read the notes of category "correction" back through the
 * memory functions. The CorrectionsChild test is the second process of the two-node test and
 * reports to it over a pipe. The tests of reading order write updated_at straight into local_kv,
 * so that ties in time are certain, and one also compares the list with the prompt built from it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/time_fmt.hpp"
#include "commander/corrections.hpp"
#include "commander/synthesis.hpp"
#include "memory/memory_fixture.hpp"
#include "memory/notes.hpp"
#include "memory/sqlite_db.hpp"
#include "commander_test_support.hpp"
#include "support/child_test.hpp"
#include "support/scoped_env.hpp"

using zevo::commander::testing::repeat;
using namespace zevo;

namespace {

class Corrections : public zevo::testing::MemoryTest {
protected:
    // The clock function a test installs is shared by the process, so it is cleared here; left in
    // place, it would freeze the time for the tests that follow.
    void TearDown() override {
        base::set_clock({});
        MemoryTest::TearDown();
    }
    // Returns a set because threads race for the suffixes: which correction gets which key varies,
    // but the keys in use do not. A failed listing is reported and gives an empty set.
    std::set<std::string> keys() {
        std::set<std::string> out;
        auto notes = memory::memory_list_local(std::string("correction"));
        EXPECT_TRUE(notes.ok());
        if (notes)
            for (const auto& n : *notes) out.insert(n.key);
        return out;
    }
};

}  // namespace

TEST_F(Corrections, SameSecondKeepsEveryCorrection) {
    // The function gives the same instant on each call, so all six threads want the key
    // correction_1797465751.
    base::set_clock([] { return base::TimePoint{} + std::chrono::seconds(1797465751); });
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([i] { EXPECT_TRUE(commander::store_user_correction("w" + std::to_string(i), "c").ok()); });
    for (auto& t : threads) t.join();
    // Six stores fill the bare key and the suffixes 2 to 6. There is no _1, and a replaced note
    // would leave fewer than six keys.
    EXPECT_EQ(keys(), (std::set<std::string>{"correction_1797465751", "correction_1797465751_2",
                                             "correction_1797465751_3", "correction_1797465751_4",
                                             "correction_1797465751_5", "correction_1797465751_6"}));

    base::set_clock([] { return base::TimePoint{} + std::chrono::seconds(1797465752); });
    // Both letters take two bytes in UTF-8. The wrong text is cut from 250 to 200 characters; a
    // cut at 200 bytes would keep only 100. All 400 characters of the right text must come
    // through.
    ASSERT_TRUE(commander::store_user_correction(repeat("ü", 250), repeat("ç", 400)).ok());
    auto stored = memory::memory_get_local("correction_1797465752");
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ(**stored, "YANLIŞ: " + repeat("ü", 200) + " | DOĞRUSU: " + repeat("ç", 400));
}

namespace {

constexpr std::int64_t kSecond = 1797465751;
const std::string kKey = "correction_" + std::to_string(kSecond);
// Carries the number of the pipe's write descriptor to the child; without it the child test skips
// itself.
constexpr const char* kChildEnv = "ZEVO_TEST_CORRECTIONS_FD";

void fix_clock() {
    base::set_clock([] { return base::TimePoint{} + std::chrono::seconds(kSecond); });
}

// Stores corrections named "{who}-{thread}-{i}" from two threads, all in one
// second; `acknowledged` gets each name stored.
void store_named(const std::string& who, int each, const std::function<void(const std::string&)>& acknowledged) {
    // Both threads may call `acknowledged` at the same time, so the callback has to lock what it
    // shares. The captures by reference hold because the threads are joined before this returns,
    // while t is copied because its loop changes it.
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                const std::string name = who + "-" + std::to_string(t) + "-" + std::to_string(i);
                if (commander::store_user_correction(name, "c").ok()) acknowledged(name);
            }
        });
    for (auto& t : threads) t.join();
}

}  // namespace

// The child: another node on the same data folder, reporting each
// correction it stored on the pipe named by the environment.
TEST(CorrectionsChild, StoresInTheSameSecond) {
    const char* fd_text = std::getenv(kChildEnv);
    if (!fd_text) GTEST_SKIP() << "runs as a child process only";
    const int fd = std::atoi(fd_text);
    // The clock function belongs to one process, so the child must freeze its own to the parent's
    // second, or the two would not compete for keys.
    fix_clock();
    std::mutex mutex;
    store_named("child", 60, [&](const std::string& name) {
        std::lock_guard lock(mutex);
        const std::string line = name + "\n";
        EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    });
}

// Two nodes (two processes, each with its own connections) store
// corrections on one data folder within the same second: every correction
// either of them acknowledged is kept.
TEST_F(Corrections, TwoNodesOnOneDataFolderKeepEveryCorrection) {
    fix_clock();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Set before the child is started, because a process gets its environment at its start.
    zevo::testing::ScopedEnv roots("ZEVO_VOLUME_ROOTS", roots_.string());
    const pid_t child = zevo::testing::start_child_test("CorrectionsChild.StoresInTheSameSecond", kChildEnv,
                                                        std::to_string(pipe_fds[1]));
    ASSERT_GT(child, 0);
    ::close(pipe_fds[1]);
    // The parent's own write end is closed first: read reports the end of the pipe only when no
    // write end is open, so the later reading loop would otherwise never finish.
    std::string child_acks;
    char buf[4096];
    // Once the child has stored its first, both write at once.
    while (child_acks.find('\n') == std::string::npos) {
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        // A child that ends before storing anything closes the pipe, which stops the wait here
        // instead of hanging the test.
        if (n <= 0) break;
        child_acks.append(buf, static_cast<std::size_t>(n));
    }
    std::mutex mutex;
    std::vector<std::string> acknowledged;
    // The parent does not read the pipe while it stores. The child's 120 lines come to 1,300 bytes
    // at most, which a pipe normally holds, so the child can go on writing.
    store_named("parent", 60, [&](const std::string& name) {
        std::lock_guard lock(mutex);
        acknowledged.push_back(name);
    });
    // Reads until the child's end closes. A chunk may stop in the middle of a name, so the bytes
    // are joined first and split at the newlines below.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) child_acks.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    const int status = zevo::testing::wait_child(child).first;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (std::size_t at = 0, end; (end = child_acks.find('\n', at)) != std::string::npos; at = end + 1)
        acknowledged.push_back(child_acks.substr(at, end - at));
    // With no names the last loop would check nothing and still pass.
    ASSERT_FALSE(acknowledged.empty());

    std::set<std::string> kept;
    auto notes = memory::memory_list_local(std::string("correction"));
    ASSERT_TRUE(notes.ok()) << notes.error();
    // Compares by value, since either process may have won a given suffix. The key check shows
    // that both used the same second.
    for (const auto& n : *notes) {
        EXPECT_TRUE(n.key == kKey || n.key.starts_with(kKey + "_")) << n.key;
        kept.insert(n.value);
    }
    for (const auto& name : acknowledged)
        EXPECT_TRUE(kept.count("YANLIŞ: " + name + " | DOĞRUSU: c")) << name << " was acknowledged and lost";
}

// A key already taken, by an earlier run in the same second (whose count of
// that second started afresh) or by another node, is never replaced: the
// new correction takes the next free suffix. Each case has a second of its
// own, so this process has stored nothing under its key before.
TEST_F(Corrections, TakenKeyGetsTheNextFreeSuffix) {
    struct Case {
        std::vector<int> existing;  // suffixes already stored: 1 is the bare key
        int taken;                  // the suffix the new correction gets
    };
    // The last case tells the rule apart from counting: with 1 and 3 stored, the free suffix is 2,
    // not one past the highest.
    const std::vector<Case> cases = {{{}, 1}, {{1}, 2}, {{1, 2}, 3}, {{1, 3}, 2}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The cases use the seconds 1797465851 to 1797465854, away from kSecond.
        const std::int64_t second = kSecond + 100 + static_cast<std::int64_t>(i);
        base::set_clock([second] { return base::TimePoint{} + std::chrono::seconds(second); });
        auto key = [second](int n) {
            const std::string bare = "correction_" + std::to_string(second);
            return n < 2 ? bare : bare + "_" + std::to_string(n);
        };
        for (int n : c.existing) ASSERT_TRUE(memory::memory_store_local(key(n), "earlier " + key(n), "correction").ok());
        ASSERT_TRUE(commander::store_user_correction("w", "c").ok());
        auto stored = memory::memory_get_local(key(c.taken));
        ASSERT_TRUE(stored.ok() && stored->has_value()) << key(c.taken);
        EXPECT_EQ(**stored, "YANLIŞ: w | DOĞRUSU: c") << key(c.taken);
        // The earlier notes must keep their own text; a missing one reads as empty and fails the
        // comparison.
        for (int n : c.existing) EXPECT_EQ(memory::memory_get_local(key(n))->value_or(""), "earlier " + key(n));
    }
}

namespace {

// One write of a case: a note of category "correction", then its update time
// set to the second given (two writes of one second share it).
struct Write {
    std::string key, value, at;
};

// Stores through the normal function, so the write order is real, and then overwrites only the
// time. A failed ASSERT leaves this helper alone; the calling test goes on.
void write_at(const Write& w) {
    ASSERT_TRUE(memory::memory_store_local(w.key, w.value, "correction").ok());
    auto db = memory::Db::open(memory::local_memory_path());
    ASSERT_TRUE(db.ok());
    memory::Stmt stmt(*db, "UPDATE local_kv SET updated_at = ?1 WHERE key = ?2");
    ASSERT_TRUE(stmt.ok());
    stmt.bind_text(1, w.at);
    stmt.bind_text(2, w.key);
    ASSERT_TRUE(stmt.run().ok());
}

// Keeps the order in which the notes are listed, unlike keys(), which sorts them.
std::vector<std::string> listed_values() {
    std::vector<std::string> out;
    auto notes = memory::memory_list_local(std::string("correction"));
    EXPECT_TRUE(notes.ok());
    if (notes)
        for (const auto& n : *notes) out.push_back(n.value);
    return out;
}

}  // namespace

TEST_F(Corrections, ReadNewestFirstAlsoWithinOneSecond) {
    const std::string s0 = "2026-12-17 20:00:00", s1 = "2026-12-17 20:00:01";
    struct Case {
        const char* name;
        std::vector<Write> writes;
        std::vector<std::string> newest_first;
    };
    // The second orders first and the write order breaks ties. In the last case three writes leave
    // two notes: v1b replaces v1 and moves ahead of v2, though its time is the same.
    const std::vector<Case> cases = {
        {"one second", {{"a", "v1", s0}, {"b", "v2", s0}, {"c", "v3", s0}, {"d", "v4", s0}}, {"v4", "v3", "v2", "v1"}},
        {"the later second first", {{"a", "v1", s1}, {"b", "v2", s0}, {"c", "v3", s0}}, {"v1", "v3", "v2"}},
        {"a key written again is the newest", {{"a", "v1", s0}, {"b", "v2", s0}, {"a", "v1b", s0}}, {"v1b", "v2"}},
    };
    for (const auto& c : cases) {
        {
            auto db = memory::Db::open(memory::local_memory_path());
            ASSERT_TRUE(db.ok());
            ASSERT_TRUE(db->exec("DELETE FROM local_kv").ok());
        }
        for (const auto& w : c.writes) write_at(w);
        EXPECT_EQ(listed_values(), c.newest_first) << c.name;
        // The answer prompt carries the three newest, newest first.
        commander::TurnInput in;
        in.query = "selam";
        const std::string prompt = commander::synthesis_system_prompt(in).system;
        std::string lines;
        for (std::size_t i = 0; i < c.newest_first.size() && i < 3; ++i) lines += "• " + c.newest_first[i] + "\n";
        // The heading before and the empty line after pin both ends of the list. With four notes
        // the prompt must show v4, v3 and v2; a v1 line would break the match.
        EXPECT_NE(prompt.find("yapma:\n" + lines + "\n"), std::string::npos) << c.name;
    }
}

TEST_F(Corrections, SameSecondStoresListNewestFirst) {
    base::set_clock([] { return base::TimePoint{} + std::chrono::seconds(1797465751); });
    for (const char* wrong : {"w1", "w2", "w3"}) ASSERT_TRUE(commander::store_user_correction(wrong, "c").ok());
    {
        auto db = memory::Db::open(memory::local_memory_path());
        ASSERT_TRUE(db.ok());
        // Gives all three notes one time, so only the order of the stores is left to put w3 first.
        ASSERT_TRUE(db->exec("UPDATE local_kv SET updated_at = '2026-12-17 20:00:00'").ok());
    }
    EXPECT_EQ(listed_values(), (std::vector<std::string>{"YANLIŞ: w3 | DOĞRUSU: c", "YANLIŞ: w2 | DOĞRUSU: c",
                                                         "YANLIŞ: w1 | DOĞRUSU: c"}));
}
