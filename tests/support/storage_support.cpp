#include "support/storage_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace varnock::test {

std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
  TempDir scratch;
  write_file(scratch / "in.sql", sql);
  const std::string command = "sqlite3 -batch '" + db.string() + "' < '" + (scratch / "in.sql").string() +
                              "' > '" + (scratch / "out.txt").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string output = read_file(scratch / "out.txt");
  if (status != 0) ADD_FAILURE() << "sqlite3 failed (" << status << "): " << output;
  return output;
}

std::string storage_fixture(const std::string& name) {
  return read_file(std::filesystem::path(VARNOCK_SOURCE_DIR) / "tests/fixtures/storage" / name);
}

}  // namespace varnock::test
