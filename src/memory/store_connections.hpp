#pragma once
// Long-lived connections to the SQLite store files, so that many requests at
// once neither wait on each other nor fail with a lock error.
//
// A file, once opened here, is switched to write-ahead logging (in place: a
// file made in rollback-journal mode changes on its first open) and keeps:
// - idle reader connections, leased for one operation at a time. A reader
//   never waits for a writer and sees every commit acknowledged before its
//   first statement.
// - one writer connection. Writes queue; whichever caller finds the writer
//   free commits everything queued in one transaction (each request in a
//   savepoint of its own, so a failing request leaves the others whole), and
//   every caller returns only once the commit holding its work is durable.
//   A request's work may not end the group's transaction (such statements
//   are refused and the request fails alone); when the transaction cannot
//   begin, keep a savepoint, or commit, or a statement rolls it back, the
//   whole group fails with nothing of it stored, and the next group starts
//   afresh.
//   synchronous=FULL syncs the log at each commit, so an acknowledged write
//   survives a killed process and a power cut.
// - a watch connection that tells when anything (another connection of this
//   process or another process) committed to the file.
// A file replaced or removed under its path is noticed by its identity
// (device and inode) and opened afresh.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "memory/sqlite_db.hpp"

namespace zevo::memory {

// A write's statements, run on the writer inside the group's transaction.
// A failure (an error returned or anything thrown) undoes this work alone
// and is what the caller gets back.
using WriteWork = std::function<Status(Db&)>;

// Which commits a file has seen: equal values mean nothing was committed in
// between, by any connection or process.
struct StoreVersion {
    std::uint64_t file = 0;  // a new number for each opening of a path
    std::int64_t data = 0;   // the watch connection's data_version
    bool operator==(const StoreVersion&) const = default;
};

class StoreFile;

// The open store file at `path`, opened (and the file created) on first use.
// The error is SQLite's message alone.
Result<std::shared_ptr<StoreFile>> store_file(const std::filesystem::path& path);

class StoreFile : public ConnectionHome, public std::enable_shared_from_this<StoreFile> {
public:
    ~StoreFile() override;
    // A reader; the error is SQLite's message alone.
    Result<Db> reader();
    // Runs `work` in the next group commit and returns once that commit is
    // durable: `work`'s own result, or `error_prefix` + SQLite's message when
    // the transaction could not begin, keep its savepoints or commit, or
    // `error_prefix` + "the transaction was rolled back[: {why}]" when a
    // statement of the group rolled it back.
    Status write(const WriteWork& work, std::string_view error_prefix);
    // Writes waiting for the next group.
    std::size_t queued_writes();
    Result<StoreVersion> version();

    void give_back(sqlite3* db) override;
    void close_idle();
    // Internal: made by store_file.
    struct Parts;
    explicit StoreFile(std::unique_ptr<Parts> parts);

private:
    friend Result<std::shared_ptr<StoreFile>> store_file(const std::filesystem::path& path);
    struct Pending;
    void commit_group(const std::vector<Pending*>& group);
    std::unique_ptr<Parts> p_;
};

// Closes every idle reader of every open file and hands free heap memory
// back to the system; the writers and watchers stay open.
void release_idle_store_memory();

}  // namespace zevo::memory
