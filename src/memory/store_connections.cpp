#include "memory/store_connections.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zevo::memory {

namespace fs = std::filesystem;

namespace {

// Idle readers kept per file: as many as route threads may read at once.
constexpr std::size_t kIdleReaders = 64;
// Open store files kept at once; the least recently used closes beyond it.
constexpr std::size_t kOpenFiles = 16;

struct Identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};

Identity identity_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino};
}

}  // namespace

struct StoreFile::Parts {
    fs::path path;
    Identity identity;
    std::uint64_t number = 0;
    std::mutex idle_mutex;
    std::vector<sqlite3*> idle;

    std::mutex write_mutex;
    std::condition_variable written;
    std::vector<Pending*> queue;
    bool committing = false;
    Db writer;
    // Set while a request's own work runs on the writer; read by the
    // writer's authorizer (only the committing thread touches these).
    bool in_work = false;
    bool ended_transaction = false;

    std::mutex watch_mutex;
    Db watcher;

    Parts(Db w, Db v) : writer(std::move(w)), watcher(std::move(v)) {}
};

struct StoreFile::Pending {
    const WriteWork* work;
    std::string_view error_prefix;
    Status result = Status::success();
    bool done = false;
};

namespace {

// Opens a connection that stays open: Db::open's rule plus the pragmas of
// the long-lived connections.
Result<Db> open_long_lived(const fs::path& path) {
    auto db = Db::open(path);
    if (!db) return db;
    // Durable at each commit; for a reader this only matters when its close
    // checkpoints the log.
    (void)db->exec("PRAGMA synchronous=FULL");
    return db;
}

std::mutex registry_mutex;
std::list<std::pair<std::string, std::shared_ptr<StoreFile>>> registry;  // most recently used first
std::atomic<std::uint64_t> next_number{1};

// The savepoint each request of a group runs in.
constexpr const char* kSavepoint = "request";

// The writer's authorizer: while a request's work runs, statements that
// would begin, commit or roll back the group's transaction, or touch the
// request's own savepoint, are refused at preparation, so no request can
// commit or undo the work of the others.
int guard_transaction(void* data, int action, const char*, const char* name, const char*, const char*) {
    auto* parts = static_cast<StoreFile::Parts*>(data);
    if (!parts->in_work) return SQLITE_OK;
    const bool ours = action == SQLITE_SAVEPOINT && name && sqlite3_stricmp(name, kSavepoint) == 0;
    if (action != SQLITE_TRANSACTION && !ours) return SQLITE_OK;
    parts->ended_transaction = true;
    return SQLITE_DENY;
}

Result<std::shared_ptr<StoreFile>> open_file(const fs::path& path) {
    auto writer = open_long_lived(path);
    if (!writer) return std::move(writer).take_error();
    // In place: a file in rollback-journal mode changes here. A file that
    // cannot change (a read-only folder) goes on in the mode it has.
    (void)writer->exec("PRAGMA journal_mode=WAL");
    auto watcher = open_long_lived(path);
    if (!watcher) return std::move(watcher).take_error();
    auto parts = std::make_unique<StoreFile::Parts>(std::move(writer).value(), std::move(watcher).value());
    parts->path = path;
    parts->identity = identity_of(path);
    parts->number = next_number.fetch_add(1);
    sqlite3_set_authorizer(parts->writer.handle(), guard_transaction, parts.get());
    return std::make_shared<StoreFile>(std::move(parts));
}

}  // namespace

Result<std::shared_ptr<StoreFile>> store_file(const fs::path& path) {
    using R = Result<std::shared_ptr<StoreFile>>;
    const std::string key = path.string();
    const Identity now = identity_of(path);
    std::lock_guard lock(registry_mutex);
    for (auto it = registry.begin(); it != registry.end(); ++it) {
        if (it->first != key) continue;
        if (now.exists && it->second->p_->identity == now) {
            registry.splice(registry.begin(), registry, it);
            return registry.front().second;
        }
        registry.erase(it);  // replaced or removed: its connections close once unused
        break;
    }
    auto opened = open_file(path);
    if (!opened) return R::fail(opened.error());
    registry.emplace_front(key, *opened);
    while (registry.size() > kOpenFiles) registry.pop_back();
    return std::move(opened).value();
}

StoreFile::StoreFile(std::unique_ptr<Parts> parts) : p_(std::move(parts)) {}

StoreFile::~StoreFile() {
    for (sqlite3* db : p_->idle) sqlite3_close(db);
}

Result<Db> StoreFile::reader() {
    {
        std::lock_guard lock(p_->idle_mutex);
        if (!p_->idle.empty()) {
            sqlite3* db = p_->idle.back();
            p_->idle.pop_back();
            return Db(db, shared_from_this());
        }
    }
    auto db = open_long_lived(p_->path);
    if (!db) return db;
    return Db(db->take_handle(), shared_from_this());
}

void StoreFile::close_idle() {
    std::vector<sqlite3*> idle;
    {
        std::lock_guard lock(p_->idle_mutex);
        idle.swap(p_->idle);
    }
    for (sqlite3* db : idle) sqlite3_close(db);
    // The writer's and the watcher's page caches were filled by whichever
    // threads committed or asked; handing their unused pages back lets the
    // heap give whole pages to the system. They fill again on the next use.
    {
        std::lock_guard lock(p_->write_mutex);
        if (!p_->committing) sqlite3_db_release_memory(p_->writer.handle());
    }
    std::lock_guard lock(p_->watch_mutex);
    sqlite3_db_release_memory(p_->watcher.handle());
}

void StoreFile::give_back(sqlite3* db) {
    // A lease that began a transaction and left it open ends it here, so the
    // next reader starts from the newest commit.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    {
        std::lock_guard lock(p_->idle_mutex);
        if (p_->idle.size() < kIdleReaders) {
            p_->idle.push_back(db);
            return;
        }
    }
    sqlite3_close(db);
}

Status StoreFile::write(const WriteWork& work, std::string_view error_prefix) {
    Pending mine{&work, error_prefix};
    std::unique_lock lock(p_->write_mutex);
    p_->queue.push_back(&mine);
    while (!mine.done) {
        if (p_->committing) {
            p_->written.wait(lock);
            continue;
        }
        // The writer is free: this caller commits everything queued so far,
        // its own request included.
        p_->committing = true;
        std::vector<Pending*> group;
        group.swap(p_->queue);
        lock.unlock();
        try {
            commit_group(group);
        } catch (...) {
            // Out of memory while ending the group: whatever it left open is
            // rolled back before the next group begins.
            for (Pending* q : group) q->result = Status::fail(std::string(q->error_prefix) + "out of memory");
        }
        lock.lock();
        for (Pending* q : group) q->done = true;
        p_->committing = false;
        p_->written.notify_all();
    }
    return std::move(mine.result);
}

std::size_t StoreFile::queued_writes() {
    std::lock_guard lock(p_->write_mutex);
    return p_->queue.size();
}

namespace {

Status run_work(const WriteWork& work, Db& db, std::string_view error_prefix) {
    try {
        return work(db);
    } catch (const std::exception& e) {
        return Status::fail(e.what());
    } catch (...) {
        return Status::fail(std::string(error_prefix) + "the write stopped with an unknown exception");
    }
}

bool in_transaction(const Db& db) { return !sqlite3_get_autocommit(db.handle()); }

}  // namespace

void StoreFile::commit_group(const std::vector<Pending*>& group) {
    Db& w = p_->writer;
    // Ends the group with nothing of it stored: every request that has not
    // failed on its own gets `message`.
    auto fail_group = [&](const std::string& message) {
        if (in_transaction(w)) (void)w.exec("ROLLBACK");
        for (Pending* q : group)
            if (q->result) q->result = Status::fail(std::string(q->error_prefix) + message);
    };
    // A transaction left open by a group that could not roll back.
    if (in_transaction(w)) {
        if (auto st = w.exec("ROLLBACK"); !st) return fail_group(st.error());
    }
    if (auto st = w.exec("BEGIN IMMEDIATE"); !st) return fail_group(st.error());
    for (Pending* q : group) {
        if (auto st = w.exec("SAVEPOINT request"); !st) return fail_group(st.error());
        p_->ended_transaction = false;
        p_->in_work = true;
        q->result = run_work(*q->work, w, q->error_prefix);
        p_->in_work = false;
        if (!in_transaction(w)) {
            // A failing statement ended the whole transaction (an I/O error,
            // a full disk, a trigger's RAISE(ROLLBACK)): nothing of the
            // group is stored.
            const int code = sqlite3_errcode(w.handle());
            std::string message = "the transaction was rolled back";
            if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) message += ": " + w.errmsg();
            return fail_group(message);
        }
        if (p_->ended_transaction)
            q->result = Status::fail(std::string(q->error_prefix) +
                                     "a write may not begin, commit or roll back the transaction it runs in");
        if (!q->result) {
            if (auto st = w.exec("ROLLBACK TO request"); !st) return fail_group(st.error());
        }
        if (auto st = w.exec("RELEASE request"); !st) return fail_group(st.error());
    }
    if (auto st = w.exec("COMMIT"); !st) fail_group(st.error());
}

Result<StoreVersion> StoreFile::version() {
    using R = Result<StoreVersion>;
    std::lock_guard lock(p_->watch_mutex);
    // Changes whenever another connection, of this process or another, committed.
    Stmt stmt(p_->watcher, "PRAGMA data_version");
    if (!stmt.ok()) return R::fail(stmt.error());
    if (stmt.step() != SQLITE_ROW) return R::fail(stmt.error());
    auto data = stmt.int64(0);
    if (!data) return std::move(data).take_error();
    return StoreVersion{p_->number, *data};
}

void release_idle_store_memory() {
    std::vector<std::shared_ptr<StoreFile>> files;
    {
        std::lock_guard lock(registry_mutex);
        for (const auto& entry : registry) files.push_back(entry.second);
    }
    for (const auto& file : files) file->close_idle();
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace zevo::memory
