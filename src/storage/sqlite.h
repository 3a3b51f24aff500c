#pragma once

// A thin RAII layer over the SQLite C API: one connection, prepared statements with bound
// parameters, and a transaction that rolls back unless committed. Every failure throws
// DatabaseError carrying SQLite's own message.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace varnock {

class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  // SQLite's primary or extended result code (SQLITE_BUSY, SQLITE_CORRUPT, ...).
  int code() const { return code_; }

 private:
  int code_;
};

class Statement;

class Connection {
 public:
  // Opens (or creates) the file through the named SQLite VFS (empty: SQLite's default). Throws
  // DatabaseError when SQLite cannot open it.
  explicit Connection(const std::string& path, const std::string& vfs = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;

  bool is_open() const { return db_ != nullptr; }
  void close();

  // Runs statement text that takes no parameters (schema, pragmas, transaction control).
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);

  void set_busy_timeout_ms(int ms);
  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT/UPDATE/DELETE of this connection.
  int changes() const;
  bool in_transaction() const;
  // Rows changed by this connection since it opened (rolled-back changes included).
  std::int64_t total_changes() const;
  // Changes when another connection commits to the file; this connection's commits leave it.
  std::int64_t data_version();

  sqlite3* handle() const { return db_; }

  // Throws DatabaseError with the connection's current message when rc is not OK/ROW/DONE.
  void check(int rc, std::string_view what) const;

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Connection& conn, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;

  // Parameters are numbered from 1, as in SQLite.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind_null(int index);
  Statement& bind(int index, const std::optional<std::int64_t>& value);
  Statement& bind(int index, const std::optional<std::string>& value);

  // Advances to the next row; false when the statement is done.
  bool step();
  // Runs a statement that returns no rows.
  void run();
  void reset();

  int column_count() const;
  std::string column_name(int col) const;
  bool is_null(int col) const;
  std::int64_t get_int64(int col) const;
  int get_int(int col) const;
  double get_double(int col) const;
  // The column as text; an SQL NULL reads as the empty text.
  std::string get_text(int col) const;
  std::string_view get_text_view(int col) const;  // valid until the next step/reset
  std::optional<std::int64_t> get_optional_int64(int col) const;
  std::optional<std::string> get_optional_text(int col) const;

 private:
  Connection* conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE on construction, so a writer learns about a competing lock before it has
// changed anything; rolls back on destruction unless commit() succeeded. Inside an open
// transaction it becomes a savepoint of that transaction.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& conn_;
  bool nested_ = false;
  bool done_ = false;
};

}  // namespace varnock
