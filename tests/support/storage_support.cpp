/*
 * Gives tests a view of a database file through SQLite itself, and the contents of stored fixture
 * files. Both variants of the SQL runner return the printed rows as one string and report trouble
 * as a non-fatal test failure, so the calling test carries on with whatever output there is.
 */
#include "support/storage_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

#ifdef _WIN32
#include <sqlite3.h>
#endif

#include "support/temp_dir.h"

namespace varnock::test {

#ifdef _WIN32
// No sqlite3 shell under Wine: the statements run through the library, printed as the shell's list
// mode prints them (columns joined by "|", NULL as nothing). Dot-commands are not understood here.
std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* connection = nullptr;
  std::string output;
  // Without the create flag a missing file is an error instead of a new empty database. A failed
  // open can still hand back a connection, which carries the message and has to be closed.
  if (sqlite3_open_v2(db.string().c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "sqlite3 cannot open " << db.string() << ": " << sqlite3_errmsg(connection);
    sqlite3_close(connection);
    return output;
  }
  const char* next = sql.c_str();
  while (next != nullptr && *next != '\0') {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(connection, next, -1, &statement, &tail) != SQLITE_OK) {
      ADD_FAILURE() << "sqlite3 failed: " << sqlite3_errmsg(connection);
      break;
    }
    // prepare compiles only the first statement and points tail past it, so this moves the loop
    // on, also when the rest is blank.
    next = tail;
    if (statement == nullptr) continue;  // only white space or a comment was left
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (i > 0) output += '|';
        if (const unsigned char* text = sqlite3_column_text(statement, i))
          output += reinterpret_cast<const char*>(text);
      }
      output += '\n';
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(connection);
  return output;
}
#else
std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
  TempDir scratch;
  // Passing the SQL in a file keeps the shell from interpreting its quotes and dollar signs.
  write_file(scratch / "in.sql", sql);
  const std::string command = "sqlite3 -batch '" + db.string() + "' < '" + (scratch / "in.sql").string() +
                              "' > '" + (scratch / "out.txt").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  // Read before the status check, because error messages land in the same file and belong in the
  // failure text.
  const std::string output = read_file(scratch / "out.txt");
  if (status != 0) ADD_FAILURE() << "sqlite3 failed (" << status << "): " << output;
  return output;
}
#endif

// A missing fixture raises read_file's std::runtime_error.
std::string storage_fixture(const std::string& name) {
  return read_file(std::filesystem::path(VARNOCK_SOURCE_DIR) / "tests/fixtures/storage" / name);
}

}  // namespace varnock::test
