#pragma once
// A thin RAII layer over SQLite for the memory stores. `Db::open` makes a
// connection: read-write, created when missing (the folder is not created),
// URI names accepted, no per-connection mutex, extended result codes, a
// 5,000 ms busy timeout and no other pragma. The stores lease long-lived
// connections instead (see store_connections.hpp); a leased `Db` goes back
// to its pool when it ends. Statements bind parameters only.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace zevo::memory {

// Where a leased connection goes back to when its `Db` ends.
class ConnectionHome {
public:
    virtual ~ConnectionHome() = default;
    virtual void give_back(sqlite3* db) = 0;
};

class Db {
public:
    // Opens by the connection rule; the error is SQLite's message alone.
    static Result<Db> open(const std::filesystem::path& path);
    // A connection of `home`, handed back to it at the end instead of closed.
    Db(sqlite3* db, std::shared_ptr<ConnectionHome> home) : db_(db), home_(std::move(home)) {}

    Db(Db&& other) noexcept : db_(other.db_), home_(std::move(other.home_)) { other.db_ = nullptr; }
    Db& operator=(Db&& other) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    sqlite3* handle() const { return db_; }
    // Gives up the connection without closing it.
    sqlite3* take_handle() {
        home_.reset();
        return std::exchange(db_, nullptr);
    }
    std::string errmsg() const;
    // Runs a batch of statements without parameters; the error is SQLite's message.
    Status exec(const char* sql);
    std::int64_t last_insert_rowid() const;
    int changes() const;

private:
    explicit Db(sqlite3* db) : db_(db) {}
    void release();
    sqlite3* db_ = nullptr;
    std::shared_ptr<ConnectionHome> home_;
};

// One prepared statement. Check `ok()` after construction; `error()` then
// holds SQLite's message.
class Stmt {
public:
    Stmt(const Db& db, std::string_view sql);
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    bool ok() const { return stmt_ != nullptr; }
    const std::string& error() const { return error_; }

    void bind_text(int index, std::string_view text);
    void bind_opt_text(int index, const std::optional<std::string>& text);
    void bind_int64(int index, std::int64_t value);
    void bind_blob(int index, const void* data, std::size_t size);
    void bind_null(int index);

    // SQLITE_ROW, SQLITE_DONE, or an error code (message in `error()`).
    int step();
    // Runs a statement that returns no rows; the error is SQLite's message.
    Status run();
    void reset();

    int column_type(int col) const;
    // The statement itself, for hot loops that read columns in place.
    sqlite3_stmt* raw() const { return stmt_; }
    // Text of a column that holds text; an error naming the column otherwise
    // (a NULL or a number where text is required).
    Result<std::string> text(int col) const;
    // Text, or nullopt for NULL; an error for any other type.
    Result<std::optional<std::string>> opt_text(int col) const;
    // An integer column; an error for any other type.
    Result<std::int64_t> int64(int col) const;
    // The bytes of a BLOB column; an error for any other type.
    Result<std::vector<std::uint8_t>> blob(int col) const;

private:
    std::string type_error(int col) const;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::string error_;
};

}  // namespace zevo::memory
