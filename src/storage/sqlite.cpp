/*
 * Wraps SQLite's C handles in owning objects and turns its error codes into DatabaseError. A
 * Connection owns the database handle, a Statement owns one prepared statement and reports errors
 * through its Connection, and a Transaction rolls back on destruction unless commit() succeeded.
 * The usual path is prepare, bind, step while rows come, then reset before the next use.
 * Statements keep the address of their Connection, so it has to stay in place while they are in
 * use.
 */
#include "storage/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

namespace varnock {

namespace {

[[noreturn]] void throw_error(sqlite3* db, int rc, std::string_view what) {
  std::string message(what);
  message += ": ";
  // Without a handle only the generic text for rc is available. With one, the message and extended
  // code describe the handle's latest call, so no other SQLite call may come in between.
  message += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  throw DatabaseError(message, code);
}

// SQLite takes lengths as int, and a negative length means "read up to the NUL". An unchecked cast
// of a larger size could produce one.
int checked_length(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX))
    throw DatabaseError("text too long to bind", SQLITE_TOOBIG);
  return static_cast<int>(text.size());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(const std::string& path, const std::string& vfs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           vfs.empty() ? nullptr : vfs.c_str());
  if (rc != SQLITE_OK) {
    std::string message = "cannot open database " + path + ": ";
    message += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // A failed open usually still yields a handle, and the destructor does not run when a
    // constructor throws, so it is closed here. The message is copied first because it belongs to
    // the handle.
    sqlite3_close_v2(db);
    throw DatabaseError(message, rc);
  }
  sqlite3_extended_result_codes(db, 1);
  db_ = db;
}

Connection::~Connection() {
  close();
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Connection::close() {
  if (db_ != nullptr) {
    // close_v2 defers the real close until every statement is finalized, so a stray
    // statement can never leave a dangling handle behind.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Connection::check(int rc, std::string_view what) const {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
  throw_error(db_, rc, what);
}

void Connection::exec(std::string_view sql) {
  if (db_ == nullptr) throw DatabaseError("database is closed", SQLITE_MISUSE);
  // sqlite3_exec() needs a terminated string, which a string_view does not promise. The text may
  // hold several statements; execution stops at the first failure, and earlier ones stay in effect
  // unless a surrounding transaction is rolled back.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err != nullptr ? err : sqlite3_errstr(rc);
    // SQLite allocated this text, so it is released with sqlite3_free() after being copied.
    sqlite3_free(err);
    throw DatabaseError(message, sqlite3_extended_errcode(db_));
  }
}

Statement Connection::prepare(std::string_view sql) {
  return Statement(*this, sql);
}

void Connection::set_busy_timeout_ms(int ms) {
  check(sqlite3_busy_timeout(db_, ms), "busy timeout");
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

int Connection::changes() const {
  return sqlite3_changes(db_);
}

std::int64_t Connection::total_changes() const {
  return sqlite3_total_changes64(db_);
}

std::int64_t Connection::data_version() {
  // The number has meaning only when compared with an earlier one from the same connection: a
  // difference shows that another connection committed a change.
  Statement s = prepare("PRAGMA data_version");
  s.step();
  return s.get_int64(0);
}

bool Connection::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn) {
  if (conn.handle() == nullptr) throw DatabaseError("database is closed", SQLITE_MISUSE);
  // Only the first statement in sql is compiled, since the null last argument discards where the
  // rest begins.
  int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), checked_length(sql), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw_error(conn.handle(), rc, "prepare");
  }
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}

// Parameters count from 1, while the columns in the getters count from 0. A statement that has
// been stepped must be reset before it is bound again, or SQLite refuses the bind.
Statement& Statement::bind(int index, std::int64_t value) {
  conn_->check(sqlite3_bind_int64(stmt_, index, value), "bind");
  return *this;
}

Statement& Statement::bind(int index, double value) {
  conn_->check(sqlite3_bind_double(stmt_, index, value), "bind");
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // A zero-length view may carry a null pointer; SQLite would bind that as NULL, not as ''.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's string may go away before
  // step().
  conn_->check(sqlite3_bind_text(stmt_, index, data, checked_length(value), SQLITE_TRANSIENT), "bind");
  return *this;
}

Statement& Statement::bind_null(int index) {
  conn_->check(sqlite3_bind_null(stmt_, index), "bind");
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  // The explicit string_view selects the text overload; a plain std::string would convert equally
  // well to the optional one.
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  // After false, another step() without reset() starts the statement again from the beginning.
  if (rc == SQLITE_DONE) return false;
  // Leave the statement reusable; the error message stays on the connection until reset.
  std::string message = std::string("step: ") + sqlite3_errmsg(conn_->handle());
  int code = sqlite3_extended_errcode(conn_->handle());
  sqlite3_reset(stmt_);
  throw DatabaseError(message, code);
}

void Statement::run() {
  while (step()) {
  }
}

// Resetting alone keeps the bound values, so a parameter skipped in the next round would silently
// reuse the old one. After clearing, it is NULL.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name != nullptr ? name : "";
}

bool Statement::is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

std::int64_t Statement::get_int64(int col) const {
  return sqlite3_column_int64(stmt_, col);
}

int Statement::get_int(int col) const {
  // Values outside the int range are clamped, so 3000000000 reads as 2147483647.
  std::int64_t v = sqlite3_column_int64(stmt_, col);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

double Statement::get_double(int col) const {
  return sqlite3_column_double(stmt_, col);
}

std::string_view Statement::get_text_view(int col) const {
  // Text is fetched before its byte count, so the count refers to the UTF-8 form. The view points
  // into SQLite's memory and ends with the next step(), reset() or destruction of the statement;
  // get_text() makes a copy. NULL and '' both give an empty view.
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  if (text == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Statement::get_text(int col) const {
  return std::string(get_text_view(col));
}

std::optional<std::int64_t> Statement::get_optional_int64(int col) const {
  // The type is asked before the value is read, because SQLite does not define it after a
  // conversion.
  if (is_null(col)) return std::nullopt;
  return get_int64(col);
}

std::optional<std::string> Statement::get_optional_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_text(col);
}

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Connection& conn) : conn_(conn) {
  if (conn_.in_transaction()) {
    // Nested use (one write operation built from others) joins the outer transaction
    // through a savepoint, so an inner failure still undoes only its own part.
    conn_.exec("SAVEPOINT varnock_nested");
    nested_ = true;
  } else {
    // Takes the write lock at once, so a competing writer is met here and not halfway through the
    // work.
    conn_.exec("BEGIN IMMEDIATE");
  }
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    if (nested_) {
      // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow. The
      // shared name works at any depth because SQLite picks the most recent savepoint with that
      // name, provided inner transactions end first.
      conn_.exec("ROLLBACK TO varnock_nested");
      conn_.exec("RELEASE varnock_nested");
    } else if (conn_.in_transaction()) {
      conn_.exec("ROLLBACK");
    }
  } catch (const DatabaseError&) {
    // Nothing more can be done in a destructor; SQLite rolls back an open transaction
    // itself when the connection closes.
  }
}

void Transaction::commit() {
  conn_.exec(nested_ ? "RELEASE varnock_nested" : "COMMIT");
  // Set only after the statement succeeded: if COMMIT throws, the destructor still rolls back. A
  // nested commit becomes permanent only when the outermost one commits.
  done_ = true;
}

}  // namespace varnock
