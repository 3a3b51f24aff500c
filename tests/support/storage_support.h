#pragma once

// Helpers of the tests that read the database or fixture files.

#include <cstdint>
#include <filesystem>
#include <string>

#include "storage/database.h"

namespace varnock::test {

// Runs SQL through the sqlite3 command-line tool, an independent reader of the file; its output.
std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql);

// A file under tests/fixtures/storage (a name such as "db/old_players.sql" reaches further down).
std::string storage_fixture(const std::string& name);

// Inline, so the support library itself needs nothing of storage.
inline std::int64_t count_rows(VarnockDB& db, const std::string& table) {
  Statement s = db.conn().prepare("SELECT COUNT(*) FROM " + table);
  s.step();
  return s.get_int64(0);
}

}  // namespace varnock::test
