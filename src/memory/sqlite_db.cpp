/*
 * Turns SQLite calls into owned handles and error values that carry SQLite's own message. A `Db`
 * holds one connection and, when it ends, closes it or hands it back to its home; a `Stmt` keeps
 * only the raw handle, so the `Db` must outlive it. A statement is prepared, bound from index 1,
 * stepped, then read from column 0. The typed column readers check the stored type first, so a
 * value of another type is an error instead of a silent SQLite conversion.
 */
#include "memory/sqlite_db.hpp"

#include <mutex>

namespace zevo::memory {

namespace {
const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}
// SQLite counts every allocation under one process-wide lock unless told not
// to, and with many threads on the stores that lock is contended. It has to
// be said before SQLite's first use; SQLite refuses it (harmlessly) after.
void configure_sqlite_once() {
    static std::once_flag once;
    // Threads racing on the first open wait here until the setting is made, so no open gets ahead
    // of it.
    std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}
}  // namespace

Result<Db> Db::open(const std::filesystem::path& path) {
    configure_sqlite_once();
    sqlite3* db = nullptr;
    // With NOMUTEX the connection does no locking of its own: it and its statements may be used by
    // only one thread at a time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle holding the message; it is null only when
        // SQLite could not allocate one. The message is copied before the close frees it.
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return Result<Db>::fail(std::move(message));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    return Db(db);
}

void Db::release() {
    // The home is dropped only after the call, since this lease may hold its last reference. A
    // moved-from `Db` has neither handle nor home and falls to `sqlite3_close(nullptr)`, which
    // does nothing.
    if (db_ && home_) home_->give_back(db_);
    else sqlite3_close(db_);
    db_ = nullptr;
    home_.reset();
}

Db& Db::operator=(Db&& other) noexcept {
    if (this != &other) {
        release();
        db_ = other.db_;
        home_ = std::move(other.home_);
        other.db_ = nullptr;
    }
    return *this;
}

Db::~Db() { release(); }

std::string Db::errmsg() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

Status Db::exec(const char* sql) {
    char* err = nullptr;
    // Statements run in order up to the first failure; those before it stay applied unless a
    // transaction is open around them.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : errmsg();
        sqlite3_free(err);
        return Status::fail(std::move(message));
    }
    return Status::success();
}

// Both values belong to the connection, so on the shared writer they must be read inside the work
// that made the change.
std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Db::changes() const { return sqlite3_changes(db_); }

Stmt::Stmt(const Db& db, std::string_view sql) : db_(db.handle()) {
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        error_ = sqlite3_errmsg(db_);
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

void Stmt::bind_text(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go before `step()`.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void Stmt::bind_opt_text(int index, const std::optional<std::string>& text) {
    if (text) bind_text(index, *text);
    else bind_null(index);
}

void Stmt::bind_int64(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Stmt::bind_blob(int index, const void* data, std::size_t size) {
    // A zero-length BLOB must still be a BLOB, not NULL.
    if (size == 0) sqlite3_bind_zeroblob(stmt_, index, 0);
    else sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
}

void Stmt::bind_null(int index) { sqlite3_bind_null(stmt_, index); }

int Stmt::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) error_ = sqlite3_errmsg(db_);
    return rc;
}

Status Stmt::run() {
    if (!ok()) return Status::fail(error_);
    const int rc = step();
    // One step only: a first row also counts as success and later rows are not fetched.
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return Status::success();
    return Status::fail(error_);
}

void Stmt::reset() {
    sqlite3_reset(stmt_);
    // `sqlite3_reset` keeps the bound values; without this a parameter left unbound next time
    // would reuse the old one instead of being NULL.
    sqlite3_clear_bindings(stmt_);
}

int Stmt::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

// A NULL in column 2 called content gives "Invalid column type Null at index: 2, name: content".
std::string Stmt::type_error(int col) const {
    const char* name = sqlite3_column_name(stmt_, col);
    return std::string("Invalid column type ") + type_name(column_type(col)) + " at index: " + std::to_string(col) +
           ", name: " + (name ? name : "?");
}

Result<std::string> Stmt::text(int col) const {
    if (column_type(col) != SQLITE_TEXT) return Result<std::string>::fail(type_error(col));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // The byte count is asked after the text, so it measures the UTF-8 form, and it keeps any NUL
    // inside the text.
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<std::optional<std::string>> Stmt::opt_text(int col) const {
    if (column_type(col) == SQLITE_NULL) return std::optional<std::string>{};
    auto t = text(col);
    if (!t) return std::move(t).take_error();
    return std::optional<std::string>(std::move(t).value());
}

Result<std::int64_t> Stmt::int64(int col) const {
    // A REAL is refused even when whole: 3.0 is an error, not 3.
    if (column_type(col) != SQLITE_INTEGER) return Result<std::int64_t>::fail(type_error(col));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::vector<std::uint8_t>> Stmt::blob(int col) const {
    if (column_type(col) != SQLITE_BLOB) return Result<std::vector<std::uint8_t>>::fail(type_error(col));
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    // An empty BLOB comes back as a null pointer with size 0, which makes an empty vector.
    return std::vector<std::uint8_t>(p, p + n);
}

}  // namespace zevo::memory
