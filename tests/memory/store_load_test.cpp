// The stores under many writers and readers at once, the change of journal
// mode in place, the group commit's handling of a failing request, and
// durability of acknowledged writes across a killed process.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "memory/agent_tasks.hpp"
#include "memory/conversations.hpp"
#include "memory/sqlite_db.hpp"
#include "memory/store_connections.hpp"
#include "memory_fixture.hpp"
#include "support/child_test.hpp"
#include "support/scoped_env.hpp"

namespace zevo::testing {
namespace {

using namespace memory;

constexpr const char* kChildEnv = "ZEVO_TEST_STORE_WRITER_FD";

class StoreLoadTest : public MemoryTest {};

AgentTask task_named(const std::string& id) {
    AgentTask t;
    t.id = id;
    t.name = "task " + id;
    t.task_type = "shell";
    t.target = "target " + id;
    t.payload = "{\"n\":\"" + id + "\"}";
    t.status = "pending";
    return t;
}

std::string scalar(const fs::path& file, const char* sql) {
    auto db = Db::open(file);
    if (!db) return db.error();
    Stmt stmt(*db, sql);
    if (!stmt.ok() || stmt.step() != SQLITE_ROW) return stmt.error();
    auto text = stmt.text(0);
    return text ? *text : text.error();
}

// Many threads save conversations and tasks while others read: every call
// succeeds (no lock error) and every acknowledged write reads back.
TEST_F(StoreLoadTest, ConcurrentWritersAndReadersLoseNothing) {
    constexpr int kWriters = 16, kEach = 30, kReaders = 4;
    std::vector<std::map<std::int64_t, std::string>> saved(kWriters);
    std::vector<std::vector<std::string>> failures(kWriters + kReaders);
    std::atomic<int> writers_left{kWriters};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                const std::string text = "w" + std::to_string(w) + "-" + std::to_string(i);
                auto id = save_conversation("user", text, "Kavu", "s" + std::to_string(w));
                if (id) saved[w][*id] = text;
                else failures[w].push_back(id.error());
                if (auto st = save_agent_task(task_named(text)); !st) failures[w].push_back(st.error());
            }
            --writers_left;
        });
    for (int r = 0; r < kReaders; ++r)
        threads.emplace_back([&, r] {
            while (writers_left.load() > 0) {
                if (auto h = get_conversation_history("s" + std::to_string(r), 50); !h)
                    failures[kWriters + r].push_back(h.error());
                if (auto l = list_agent_tasks(); !l) failures[kWriters + r].push_back(l.error());
            }
        });
    for (auto& t : threads) t.join();
    for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();

    auto tasks = list_agent_tasks();
    ASSERT_TRUE(tasks.ok());
    std::set<std::string> task_ids;
    for (const auto& t : *tasks) task_ids.insert(t.id);
    for (int w = 0; w < kWriters; ++w) {
        ASSERT_EQ(saved[w].size(), static_cast<std::size_t>(kEach));
        auto history = get_conversation_history("s" + std::to_string(w), 1000);
        ASSERT_TRUE(history.ok());
        std::map<std::int64_t, std::string> read;
        for (const auto& e : *history) read[e.id] = e.content;
        EXPECT_EQ(read, saved[w]);
        for (const auto& [id, text] : saved[w]) EXPECT_TRUE(task_ids.count(text)) << text;
    }
    EXPECT_EQ(scalar(local_memory_path(), "PRAGMA journal_mode"), "wal");
}

// A file made in rollback-journal mode keeps its rows and moves to the
// write-ahead log on first use.
TEST_F(StoreLoadTest, ExistingFileChangesJournalModeInPlace) {
    const fs::path file = home_.zevo_dir() / "older.db";
    {
        auto db = Db::open(file);
        ASSERT_TRUE(db->exec("PRAGMA journal_mode=DELETE; CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept');").ok());
    }
    ASSERT_EQ(scalar(file, "PRAGMA journal_mode"), "delete");
    auto store = store_file(file);
    ASSERT_TRUE(store.ok()) << store.error();
    auto reader = (*store)->reader();
    ASSERT_TRUE(reader.ok());
    Stmt stmt(*reader, "SELECT v FROM t");
    ASSERT_EQ(stmt.step(), SQLITE_ROW);
    EXPECT_EQ(*stmt.text(0), "kept");
    EXPECT_EQ(scalar(file, "PRAGMA journal_mode"), "wal");
}

// Requests committed together: a request that fails has all of its own
// statements undone and gets its own error; the others are stored. The
// version moves with every commit, also one from another connection.
TEST_F(StoreLoadTest, GroupCommitKeepsOthersWhenOneFails) {
    const fs::path file = home_.zevo_dir() / "group.db";
    {
        auto db = Db::open(file);
        ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT NOT NULL)").ok());
    }
    auto store = store_file(file);
    ASSERT_TRUE(store.ok());
    auto insert = [](Db& db, const std::string& v) {
        Stmt stmt(db, "INSERT INTO t VALUES (?1)");
        stmt.bind_text(1, v);
        return stmt.run();
    };
    const auto v0 = (*store)->version();
    ASSERT_TRUE(v0.ok());
    constexpr int kThreads = 24;
    std::vector<Status> results(kThreads, Status::success());
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            results[i] = (*store)->write(
                [&](Db& db) {
                    if (auto st = insert(db, "row-" + std::to_string(i)); !st) return st;
                    if (i % 3 == 0) return Status::fail("refused " + std::to_string(i));
                    return Status::success();
                },
                "prefix: ");
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        if (i % 3 == 0) {
            ASSERT_FALSE(results[i].ok());
            EXPECT_EQ(results[i].error(), "refused " + std::to_string(i));
        } else {
            EXPECT_TRUE(results[i].ok()) << results[i].error();
        }
    }
    EXPECT_EQ(scalar(file, "SELECT COUNT(*) || '' FROM t"), std::to_string(kThreads - kThreads / 3));
    EXPECT_EQ(scalar(file, "SELECT COUNT(*) || '' FROM t WHERE CAST(substr(v, 5) AS INTEGER) % 3 = 0"), "0");

    const auto v1 = (*store)->version();
    ASSERT_TRUE(v1.ok());
    EXPECT_NE(*v1, *v0);
    EXPECT_EQ(*(*store)->version(), *v1);
    {
        auto other = Db::open(file);
        ASSERT_TRUE(other->exec("INSERT INTO t VALUES ('elsewhere')").ok());
    }
    EXPECT_NE(*(*store)->version(), *v1);
}

// A store file of its own with one table of texts; a trigger on `boom`
// rolls back the whole transaction of whatever inserts into it.
std::shared_ptr<StoreFile> group_store(const fs::path& file) {
    {
        auto db = Db::open(file);
        EXPECT_TRUE(db->exec("CREATE TABLE t (v TEXT NOT NULL); CREATE TABLE boom (v TEXT);"
                             "CREATE TRIGGER boom_rolls_back BEFORE INSERT ON boom "
                             "BEGIN SELECT RAISE(ROLLBACK, 'rolled back by a trigger'); END;")
                        .ok());
    }
    auto store = store_file(file);
    EXPECT_TRUE(store.ok());
    return store ? *store : nullptr;
}

WriteWork insert_row(std::string v) {
    return [v = std::move(v)](Db& db) {
        Stmt stmt(db, "INSERT INTO t VALUES (?1)");
        stmt.bind_text(1, v);
        return stmt.run();
    };
}

// Inserts its row, then does `then`.
WriteWork insert_then(std::string v, std::function<Status(Db&)> then) {
    return [v = std::move(v), then = std::move(then)](Db& db) {
        if (auto st = insert_row(v)(db); !st) return st;
        return then(db);
    };
}

std::set<std::string> rows_of(const fs::path& file) {
    std::set<std::string> out;
    auto db = Db::open(file);
    Stmt stmt(*db, "SELECT v FROM t");
    while (stmt.step() == SQLITE_ROW) out.insert(*stmt.text(0));
    return out;
}

// Runs `works` as one group: a first write holds the writer until all of
// them are queued behind it, so they commit together.
std::vector<Status> run_as_one_group(StoreFile& store, const std::vector<WriteWork>& works) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    std::thread first([&] {
        (void)store.write(
            [&](Db&) {
                holding = true;
                released.wait();
                return Status::success();
            },
            "");
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<Status> results(works.size(), Status::success());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < works.size(); ++i)
        threads.emplace_back([&, i] { results[i] = store.write(works[i], "prefix: "); });
    while (store.queued_writes() < works.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    release.set_value();
    first.join();
    for (auto& t : threads) t.join();
    return results;
}

std::atomic<bool> refuse_next_commit{false};

// A group whose transaction fails as a whole (its commit refused, or a
// statement rolling it back): every caller gets an error with a readable
// text, nothing of the group is stored, and the next group is stored.
TEST_F(StoreLoadTest, GroupWhoseTransactionFailsStoresNothing) {
    struct Case {
        const char* name;
        WriteWork failing;
        const char* in_every_error;
    };
    const std::vector<Case> cases = {
        {"commit refused",
         insert_then("b",
                     [](Db& db) {
                         refuse_next_commit = true;
                         sqlite3_commit_hook(
                             db.handle(), [](void*) { return refuse_next_commit.exchange(false) ? 1 : 0; }, nullptr);
                         return Status::success();
                     }),
         "constraint failed"},
        {"a statement rolls the transaction back",
         insert_then("b",
                     [](Db& db) {
                         Stmt stmt(db, "INSERT INTO boom VALUES ('x')");
                         return stmt.run();
                     }),
         "rolled back by a trigger"},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const auto& c = cases[n];
        const fs::path file = home_.zevo_dir() / ("whole-" + std::to_string(n) + ".db");
        auto store = group_store(file);
        ASSERT_TRUE(store);
        const auto results = run_as_one_group(*store, {insert_row("a"), c.failing, insert_row("c")});
        for (const auto& r : results) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_NE(r.error().find(c.in_every_error), std::string::npos) << c.name << ": " << r.error();
            EXPECT_EQ(r.error().find("not an error"), std::string::npos) << c.name << ": " << r.error();
        }
        EXPECT_EQ(rows_of(file), std::set<std::string>{}) << c.name;
        EXPECT_TRUE(store->write(insert_row("next"), "prefix: ").ok()) << c.name;
        EXPECT_EQ(rows_of(file), std::set<std::string>{"next"}) << c.name;
    }
}

// Another connection holds the file's write lock and the writer's wait for
// it runs out: every queued caller gets the lock error, nothing is stored,
// and once the lock is gone the next write is stored.
TEST_F(StoreLoadTest, GroupFailsWhenBeginWaitsPastItsLimit) {
    const fs::path file = home_.zevo_dir() / "begin.db";
    auto store = group_store(file);
    ASSERT_TRUE(store);
    // The writer's wait for the lock ends when the test says so, standing
    // for a limit that has run out.
    static std::atomic<bool> give_up;
    give_up = false;
    ASSERT_TRUE(store
                    ->write(
                        [](Db& db) {
                            sqlite3_busy_handler(
                                db.handle(),
                                [](void*, int) {
                                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                    return give_up.load() ? 0 : 1;
                                },
                                nullptr);
                            return Status::success();
                        },
                        "")
                    .ok());
    auto other = Db::open(file);
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").ok());
    constexpr std::size_t kWrites = 4;
    std::vector<Status> results(kWrites, Status::success());
    std::atomic<std::size_t> returned{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kWrites; ++i)
        threads.emplace_back([&, i] {
            results[i] = store->write(insert_row("r" + std::to_string(i)), "prefix: ");
            ++returned;
        });
    // One write waits for the lock while the others queue behind it.
    while (store->queued_writes() < kWrites - 1 && returned == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    give_up = true;
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "prefix: database is locked");
    }
    ASSERT_TRUE(other->exec("ROLLBACK").ok());
    EXPECT_TRUE(store->write(insert_row("next"), "prefix: ").ok());
    EXPECT_EQ(rows_of(file), std::set<std::string>{"next"});
    (void)store->write(
        [](Db& db) {
            sqlite3_busy_timeout(db.handle(), 5000);
            return Status::success();
        },
        "");
}

// In one group, requests that fail on their own (an error returned, any
// exception thrown, a statement that would end the group's transaction)
// fail alone with a readable text and leave nothing; the others are
// stored, and later writes go on.
TEST_F(StoreLoadTest, RequestFailingAloneLeavesTheRestOfItsGroup) {
    const fs::path file = home_.zevo_dir() / "alone.db";
    auto store = group_store(file);
    ASSERT_TRUE(store);
    const std::string ends_it = "prefix: a write may not begin, commit or roll back the transaction it runs in";
    struct Case {
        const char* row;  // the row its work inserts
        WriteWork work;
        std::string error;  // empty: stored
    };
    auto exec_then_succeed = [](const char* sql) {
        return [sql](Db& db) {
            (void)db.exec(sql);
            return Status::success();
        };
    };
    const std::vector<Case> cases = {
        {"kept-1", insert_row("kept-1"), ""},
        {"refused", insert_then("refused", [](Db&) { return Status::fail("refused here"); }), "refused here"},
        {"std-throw", insert_then("std-throw", [](Db&) -> Status { throw std::runtime_error("thrown here"); }),
         "thrown here"},
        {"int-throw", insert_then("int-throw", [](Db&) -> Status { throw 42; }),
         "prefix: the write stopped with an unknown exception"},
        {"commit", insert_then("commit", exec_then_succeed("COMMIT")), ends_it},
        {"end", insert_then("end", exec_then_succeed("END")), ends_it},
        {"rollback", insert_then("rollback", exec_then_succeed("ROLLBACK")), ends_it},
        {"release", insert_then("release", exec_then_succeed("RELEASE request")), ends_it},
        {"kept-2", insert_row("kept-2"), ""},
    };
    std::vector<WriteWork> works;
    for (const auto& c : cases) works.push_back(c.work);
    const auto results = run_as_one_group(*store, works);
    std::set<std::string> stored;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].error.empty()) {
            EXPECT_TRUE(results[i].ok()) << cases[i].row << ": " << results[i].error();
            stored.insert(cases[i].row);
        } else {
            ASSERT_FALSE(results[i].ok()) << cases[i].row;
            EXPECT_EQ(results[i].error(), cases[i].error) << cases[i].row;
        }
    }
    EXPECT_EQ(rows_of(file), stored);
    // A throw with nothing queued behind it leaves the writer free as well.
    EXPECT_FALSE(store->write([](Db&) -> Status { throw 7; }, "prefix: ").ok());
    EXPECT_TRUE(store->write(insert_row("after"), "prefix: ").ok());
    EXPECT_TRUE(rows_of(file).count("after"));
}

// The child: saves conversations from a few threads until it is killed,
// reporting each acknowledged id on the pipe named by the environment.
TEST(StoreDurabilityChild, WritesUntilKilled) {
    const char* fd_text = std::getenv(kChildEnv);
    if (!fd_text) GTEST_SKIP() << "runs as a child process only";
    const int fd = std::atoi(fd_text);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([fd, t] {
            for (int i = 0;; ++i) {
                const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
                auto id = save_conversation("user", text, "Kavu", "durable");
                if (!id) continue;
                const std::string line = std::to_string(*id) + " " + text + "\n";
                if (::write(fd, line.data(), line.size()) < 0) return;
            }
        });
    for (auto& t : threads) t.join();
}

// A writer killed with SIGKILL in the middle of its writes: every write it
// acknowledged is stored, and the file passes the integrity check.
TEST_F(StoreLoadTest, KilledWriterLosesNothingAcknowledged) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The child seals records with the same keys as this process (none).
    ScopedEnv roots("ZEVO_VOLUME_ROOTS", roots_.string());
    const pid_t child = start_child_test("StoreDurabilityChild.WritesUntilKilled", kChildEnv,
                                         std::to_string(pipe_fds[1]));
    ASSERT_GT(child, 0);
    ::close(pipe_fds[1]);
    // Read acknowledgements until enough have come (bounded generously for a busy machine).
    std::string acks;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto lines = [&] { return std::count(acks.begin(), acks.end(), '\n'); };
    char buf[4096];
    while (lines() < 300 && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{pipe_fds[0], POLLIN, 0};
        if (::poll(&ready, 1, 1000) == 0) continue;
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) break;
        acks.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(child, SIGKILL);
    const int status = wait_child(child).first;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // What the child wrote to the pipe before it died is still there to read.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) acks.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    ASSERT_GE(lines(), 300) << "the child acknowledged too few writes";

    std::map<std::int64_t, std::string> acknowledged;
    std::istringstream in(acks.substr(0, acks.rfind('\n') + 1));
    for (std::int64_t id; in >> id;) in >> acknowledged[id];
    auto history = get_conversation_history("durable", 1000000);
    ASSERT_TRUE(history.ok()) << history.error();
    std::map<std::int64_t, std::string> stored;
    for (const auto& e : *history) stored[e.id] = e.content;
    for (const auto& [id, text] : acknowledged) {
        auto it = stored.find(id);
        ASSERT_NE(it, stored.end()) << "acknowledged write " << id << " lost";
        EXPECT_EQ(it->second, text);
    }
    EXPECT_EQ(scalar(local_memory_path(), "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace zevo::testing
