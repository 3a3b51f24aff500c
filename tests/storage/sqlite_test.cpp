/*
 * Runs the database wrapper against real SQLite files in a temporary directory. The fixture opens
 * a fresh database with one table, t, before each of its tests, which write through bound
 * statements or plain SQL and read back through step() and the typed getters. The last two tests
 * need no table and open their own connections, to check a failed open and a closed connection.
 */
#include "storage/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/temp_dir.h"

namespace varnock {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override { conn_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, i INTEGER, r REAL)"); }
  std::int64_t count() {
    Statement s = conn_.prepare("SELECT COUNT(*) FROM t");
    s.step();
    return s.get_int64(0);
  }
  // Members are built in this order and destroyed in reverse, so the directory exists before conn_
  // opens its file and outlives the connection.
  test::TempDir dir_;
  Connection conn_{(dir_ / "t.sqlite").string()};
};

TEST_F(SqliteTest, BoundValuesComeBackUnchanged) {
  // The explicit length 22 counts the embedded NUL; without it the string would end after "a".
  const std::string with_nul("a\0b'; DROP TABLE t; --", 22);
  conn_.prepare("INSERT INTO t(s, i, r) VALUES (?, ?, ?)")
      .bind(1, with_nul)
      .bind(2, std::int64_t{-9'007'199'254'740'993})
      .bind(3, 2.5)
      .run();
  conn_.prepare("INSERT INTO t(s, i, r) VALUES (?, ?, ?)")
      .bind(1, std::string_view())  // empty text, not NULL
      .bind(2, std::optional<std::int64_t>())
      .bind_null(3)
      .run();
  Statement s = conn_.prepare("SELECT s, i, r, s IS NULL FROM t ORDER BY id");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.get_text(0), with_nul);
  // The magnitude is 2^53 + 1, which a double cannot hold, so a detour through double would come
  // back as ...992.
  EXPECT_EQ(s.get_int64(1), -9'007'199'254'740'993);
  EXPECT_EQ(s.get_double(2), 2.5);
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.get_optional_text(0), std::optional<std::string>(""));
  EXPECT_EQ(s.get_int64(3), 0);
  EXPECT_EQ(s.get_optional_int64(1), std::nullopt);
  EXPECT_TRUE(s.is_null(2));
  EXPECT_FALSE(s.step());
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessage) {
  try {
    conn_.prepare("SELECT * FROM no_such_table");
    FAIL() << "prepare succeeded";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("no such table: no_such_table"), std::string::npos) << e.what();
    // The low byte of an extended result code is the primary code. The UNIQUE failure below is
    // compared in full instead, because its primary code alone would not tell it from other
    // constraint failures.
    EXPECT_EQ(e.code() & 0xff, SQLITE_ERROR);
  }
  conn_.exec("CREATE UNIQUE INDEX t_s ON t(s)");
  conn_.prepare("INSERT INTO t(s) VALUES ('x')").run();
  Statement again = conn_.prepare("INSERT INTO t(s) VALUES (?)");
  again.bind(1, "x");
  try {
    again.run();
    FAIL() << "duplicate accepted";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed: t.s"), std::string::npos) << e.what();
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_UNIQUE);
  }
  // The failed statement can be reused.
  again.reset();
  // SQLite refuses new bindings on a statement that has run and not been reset, hence reset()
  // first.
  again.bind(1, "y");
  EXPECT_NO_THROW(again.run());
  EXPECT_THROW(conn_.exec("NOT SQL"), DatabaseError);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    Transaction tx(conn_);
    conn_.exec("INSERT INTO t(s) VALUES ('gone')");
    EXPECT_TRUE(conn_.in_transaction());
  }
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(count(), 0);
  {
    Transaction tx(conn_);
    conn_.exec("INSERT INTO t(s) VALUES ('kept')");
    tx.commit();
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, NestedTransactionUndoesOnlyItsOwnPart) {
  {
    Transaction outer(conn_);
    conn_.exec("INSERT INTO t(s) VALUES ('outer')");
    {
      // Leaving this scope without commit() must drop only 'inner'; the outer transaction stays
      // open with its row.
      Transaction inner(conn_);
      conn_.exec("INSERT INTO t(s) VALUES ('inner')");
    }
    EXPECT_TRUE(conn_.in_transaction());
    {
      Transaction inner(conn_);
      conn_.exec("INSERT INTO t(s) VALUES ('inner kept')");
      inner.commit();
    }
    outer.commit();
  }
  Statement s = conn_.prepare("SELECT group_concat(s, ',') FROM (SELECT s FROM t ORDER BY id)");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.get_text(0), "outer,inner kept");
}

TEST(SqliteOpen, FailuresAreReportedWithThePath) {
  test::TempDir dir;
  // SQLite creates a missing file but not a missing directory, so this open has to fail.
  const std::string path = (dir / "missing" / "x.sqlite").string();
  try {
    Connection conn(path);
    FAIL() << "opened " << path;
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

TEST(SqliteOpen, ClosedConnectionRefusesWork) {
  test::TempDir dir;
  Connection conn((dir / "x.sqlite").string());
  conn.close();
  EXPECT_FALSE(conn.is_open());
  EXPECT_THROW(conn.exec("SELECT 1"), DatabaseError);
  EXPECT_THROW(conn.prepare("SELECT 1"), DatabaseError);
  conn.close();  // twice is harmless
}

}  // namespace
}  // namespace varnock
