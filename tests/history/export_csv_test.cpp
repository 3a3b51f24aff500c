/*
 * Checks the CSV export of the encounter history, from the helpers for one cell, time or label up
 * to whole files compared byte for byte. The fixture gives each test its own temporary directory,
 * a fake clock and a database in that directory. Tests fill the database through raw SQL or its
 * own write calls, run export_history_csv and read the file back. The later tests turn to
 * progress, cancelling and failure: the outcome comes back as a status in ExportResult, and a file
 * already at the target must keep its old content.
 */
#include "history/export_csv.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "storage/database.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using test::read_file;

constexpr double T0 = 1714566896.0;  // 2024-05-01T12:34:56+00:00

// The guard is an apostrophe put before a leading =, +, -, @, tab or carriage return, which a
// spreadsheet could otherwise take for a formula. It is added inside the quotes, and quoting
// depends on the content alone: a leading tab gets only the apostrophe, while a carriage return,
// comma, quote or line feed also puts the cell in quotes, with inner quotes doubled.
TEST(CsvCell, QuotesAndGuardsExactly) {
  struct Case {
    std::string value;
    std::string cell;
  } cases[] = {
      {"Sn1per_X", "Sn1per_X"},
      {"", ""},
      {"=1+2", "'=1+2"},
      {"+SUM(A1:A9)", "'+SUM(A1:A9)"},
      {"-42", "'-42"},
      {"@cmd", "'@cmd"},
      {"\tTabbed", "'\tTabbed"},
      {"\rReturn", "\"'\rReturn\""},
      {"a=1", "a=1"},  // only the first character counts
      {" =1", " =1"},
      {"Bravo, Seven", "\"Bravo, Seven\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"Ünïcødé 玩家", "Ünïcødé 玩家"},
      {"bad\xFFtail", "bad\xEF\xBF\xBDtail"},  // ill-formed UTF-8 becomes U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(csv_cell(c.value), c.cell) << c.value;
}

// An offset is converted, so 14:34:56+02:00 becomes 12:34:56Z, and a time without one is read as
// UTC. The 1969 case lies at -0.5 seconds from the epoch: it must go down to -1 (23:59:59), where
// cutting toward zero would give 1970-01-01T00:00:00Z. Text that is not a time passes through
// unchanged.
TEST(ExportTime, IsoUtcToTheSecond) {
  struct Case {
    std::string stored;
    std::string shown;
  } cases[] = {
      {"2024-05-01T12:34:56.987654+00:00", "2024-05-01T12:34:56Z"},  // truncated, never rounded up
      {"2024-05-01T12:34:56+00:00", "2024-05-01T12:34:56Z"},
      {"2024-05-01T14:34:56+02:00", "2024-05-01T12:34:56Z"},
      {"2024-05-01 12:34:56", "2024-05-01T12:34:56Z"},
      {"1969-12-31T23:59:59.5+00:00", "1969-12-31T23:59:59Z"},
      {"not a time", "not a time"},
  };
  for (const Case& c : cases) EXPECT_EQ(export_time(c.stored), c.shown) << c.stored;
}

// The second figure counts only when the first is 0. With 61 and 99 the label stays "possible", so
// a higher encounter confidence does not lift a player who already has a figure.
TEST(ExportLabel, HighestConfidenceElseTheEncounters) {
  EXPECT_EQ(export_label(96, 10), "confirmed");
  EXPECT_EQ(export_label(0, 85), "likely");
  EXPECT_EQ(export_label(0, 0), "unknown");
  EXPECT_EQ(export_label(61, 99), "possible");
}

// A history written with the database's own statements, its text chosen to be awkward.
class Export : public ::testing::Test {
 protected:
  Export() : clock(T0), db(dir / "varnock.sqlite", clock.clock()) {}

  // Inserts the row directly so that a test can choose the name, key and highest confidence
  // freely. The name is bound twice, as canonical and display name, and the 'x' times never show
  // up in an export. The id is the connection's last insert, so no other insert may come between
  // run() and reading it.
  RowId add_player(const std::string& display, const std::string& key, std::int64_t highest) {
    db.conn()
        .prepare(
            "INSERT INTO players(canonical_name, display_name, normalized_name, first_seen_at, last_seen_at, "
            "created_at, updated_at, highest_confidence) VALUES (?, ?, ?, 'x', 'x', 'x', 'x', ?)")
        .bind(1, display)
        .bind(2, display)
        .bind(3, key)
        .bind(4, highest)
        .run();
    return db.conn().last_insert_rowid();
  }
  // seen_at is stored just as given, which lets a test mix times with and without fractions. An
  // encounter without a match ends up with an empty Match cell.
  void add_encounter(RowId player, std::optional<RowId> match, const std::string& game, const std::string& zone,
                     std::int64_t confidence, const std::string& seen_at) {
    db.conn()
        .prepare(
            "INSERT INTO encounters(player_id, match_id, game_name, source_zone, raw_ocr_text, detected_name, "
            "confidence, seen_at) VALUES (?, ?, ?, ?, 'raw', 'name', ?, ?)")
        .bind(1, player)
        .bind(2, match)
        .bind(3, game)
        .bind(4, zone)
        .bind(5, confidence)
        .bind(6, seen_at)
        .run();
  }
  // Uses the database's own call instead of raw SQL because saving a result also changes the
  // player's highest confidence, and the exported label depends on that.
  void add_lookup(RowId player, const std::string& source, int confidence, const std::string& checked_at) {
    LookupResult r;
    r.source_name = source;
    r.confidence = confidence;
    r.last_checked_at = checked_at;
    db.save_lookup_result(player, r);
  }

  // The order of these members matters: db is built from dir and clock, so both must be declared
  // before it. Destruction runs in reverse, so the database goes before its directory does.
  test::TempDir dir;
  test::FakeClock clock;
  VarnockDB db;
};

// Both exported players start with a highest confidence of 0, which shows where each label comes
// from. The one with lookups rises to 90, while the other has no lookup and an encounter of 0,
// hence "unknown" and an empty source cell.
TEST_F(Export, WritesOneRowPerEncounterWithThePlayersFigures) {
  const RowId first = db.create_match("Apex Legends");
  const RowId second = db.create_match("Valorant");
  const RowId sniper = add_player("Sn1per_X", "sn1per_x", 0);
  const RowId formula = add_player("=cmd|' /C calc'!A0", "=cmd|'/c calc'!a0", 0);
  const RowId gone = add_player("Deleted", "deleted", 0);
  add_encounter(sniper, first, "Apex Legends", "kill_feed", 70, "2024-05-01T12:00:00.250000+00:00");
  add_encounter(formula, first, "Apex Legends", "kill_feed", 0, "2024-05-01T12:00:05+00:00");
  add_encounter(sniper, second, "Valorant", "scoreboard", 40, "2024-05-02T09:30:00+00:00");
  add_encounter(sniper, std::nullopt, "Valorant", "squad, list", 40, "2024-05-02T09:31:00+00:00");
  add_encounter(gone, first, "Apex Legends", "kill_feed", 50, "2024-05-01T12:00:06+00:00");
  db.delete_player(gone);  // its encounters stay in the file but have no name to export
  // The best result by confidence; the newer of two equals wins.
  add_lookup(sniper, "older_equal", 90, "2024-04-01T00:00:00+00:00");
  add_lookup(sniper, "newer_equal", 90, "2024-04-02T00:00:00+00:00");
  // Newest of the three, but 60 is below 90, so the date alone must not decide the Lookup Source
  // column.
  add_lookup(sniper, "weaker_but_newest", 60, "2024-04-03T00:00:00+00:00");

  const fs::path all = dir / "all.csv";
  const ExportResult written = export_history_csv(db, all);
  ASSERT_TRUE(written.ok()) << written.error;
  // Five encounters went in; the one of the deleted player is left out.
  EXPECT_EQ(written.rows, 4u);
  // save_lookup_result raised the player's highest confidence to 90: "likely" on every row.
  EXPECT_EQ(read_file(all),
            "Display Name,Comparison Key,Game,Zone,Time (UTC),Confidence,Label,Lookup Source,Match\r\n"
            "Sn1per_X,sn1per_x,Apex Legends,kill_feed,2024-05-01T12:00:00Z,70,likely,newer_equal,1\r\n"
            "'=cmd|' /C calc'!A0,'=cmd|'/c calc'!a0,Apex Legends,kill_feed,2024-05-01T12:00:05Z,0,unknown,,1\r\n"
            "Sn1per_X,sn1per_x,Valorant,scoreboard,2024-05-02T09:30:00Z,40,likely,newer_equal,2\r\n"
            "Sn1per_X,sn1per_x,Valorant,\"squad, list\",2024-05-02T09:31:00Z,40,likely,newer_equal,\r\n");

  const fs::path one = dir / "match.csv";
  ExportOptions options;
  // The second match has one encounter, and the one stored without a match is filtered out too.
  // Label and lookup source stay as in the full export because they belong to the player, not to
  // the match.
  options.match_id = second;
  const ExportResult match_only = export_history_csv(db, one, options);
  ASSERT_TRUE(match_only.ok()) << match_only.error;
  EXPECT_EQ(match_only.rows, 1u);
  EXPECT_EQ(read_file(one),
            "Display Name,Comparison Key,Game,Zone,Time (UTC),Confidence,Label,Lookup Source,Match\r\n"
            "Sn1per_X,sn1per_x,Valorant,scoreboard,2024-05-02T09:30:00Z,40,likely,newer_equal,2\r\n");
}

TEST_F(Export, TheNormalWritePathExportsToo) {
  const RowId match = db.create_match("Apex Legends");
  // Three quarters of a second past T0, so rounding would give 12:34:57; the row below must still
  // say 12:34:56.
  clock.set(T0 + 0.75);
  db.save_detection("Wraith_Main", "Apex Legends", "kill_feed", "Wraith_Main eliminated you", 82, match);
  const ExportResult r = export_history_csv(db, dir / "out.csv");
  ASSERT_TRUE(r.ok()) << r.error;
  const std::string text = read_file(dir / "out.csv");
  // Skips the header: everything after the first CR LF is the single data row.
  const std::string row = text.substr(text.find("\r\n") + 2);
  // The key is read from the database, so this test does not depend on how names are normalized.
  const std::string key = db.players().at(0).normalized_name;
  EXPECT_EQ(row, "Wraith_Main," + key + ",Apex Legends,kill_feed,2024-05-01T12:34:56Z,82,likely,,1\r\n");
}

// Every awkward value a tag, game or zone may hold reaches a real CSV reader intact (behind its
// guard), with the rows and columns where they belong.
TEST_F(Export, PythonsCsvReaderReadsBackEveryValue) {
  const RowId match = db.create_match("Apex Legends");
  const std::vector<std::string> names = {
      "say \"hi\"",   "comma, inside", "two\nlines",  "cr\r\nlf",     "Ünïcødé 玩家 🎮", "=1+2",
      "+CMD",         "-1",            "@SUM(A1)",    "\tTabbed",     "\rReturn",       "'quoted'",
      "trailing ",    "\"",            "",            "plain_name_7",
  };
  std::vector<std::vector<std::string>> expected;
  expected.push_back(std::vector<std::string>(EXPORT_COLUMNS.begin(), EXPORT_COLUMNS.end()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string key = "key" + std::to_string(i);
    // The remainders by 2 and 3 pair each game with each zone within the first four rows: 0 gives
    // the quoted game with "-zone", 1 "=Game" with the two-line zone, 2 the quoted game with the
    // two-line zone, 3 "=Game" with "-zone".
    const std::string game = i % 2 ? "=Game" : "Gäme, \"Two\"";
    const std::string zone = i % 3 ? "zone\nfeed" : "-zone";
    const RowId player = add_player(names[i], key, 0);
    // Two digits keep the time well formed. The seconds run from 00 to 15, so time order equals
    // insertion order, which is the row order expected below.
    const std::string second = (i < 10 ? "0" : "") + std::to_string(i);
    add_encounter(player, match, game, zone, static_cast<std::int64_t>(i * 7), "2024-05-01T12:00:" + second + "+00:00");
    // Repeats the guard rule in the test so that the expected values do not come from csv_cell
    // itself. The check for an empty string is needed: its v[0] is the NUL character, which strchr
    // finds at the end of the list, and the empty name would wrongly get an apostrophe.
    const auto guarded = [](const std::string& v) {
      return !v.empty() && std::strchr("=+-@\t\r", v[0]) != nullptr ? "'" + v : v;
    };
    // The confidence is expected as stored, even the 105 of the last row (15 * 7).
    expected.push_back({guarded(names[i]), key, guarded(game), guarded(zone), "2024-05-01T12:00:" + second + "Z",
                        std::to_string(i * 7),
                        export_label(0, static_cast<std::int64_t>(i * 7)), "", std::to_string(match)});
  }
  const fs::path file = dir / "round.csv";
  ASSERT_TRUE(export_history_csv(db, file).ok());

  const fs::path script = dir / "read.py";
  // newline='' hands the line ends to the csv module untouched, so CR LF inside a quoted cell
  // survives. The strict settings turn bad quoting or ill-formed UTF-8 into an exception, which
  // ends the script with a non-zero exit code. ASCII JSON then carries the rows back to C++.
  test::write_file(script,
                   "import csv, json, sys\n"
                   "with open(sys.argv[1], newline='', encoding='utf-8', errors='strict') as f:\n"
                   "    rows = list(csv.reader(f, strict=True))\n"
                   "with open(sys.argv[2], 'w', encoding='ascii') as out:\n"
                   "    json.dump(rows, out)\n");
  const fs::path json_out = dir / "rows.json";
  // The single quotes keep spaces in a path together for the shell; a path that itself held a
  // single quote would break the command.
  const std::string command =
      "/usr/bin/python3 '" + script.string() + "' '" + file.string() + "' '" + json_out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << "Python could not read the file";
  const auto rows = nlohmann::json::parse(read_file(json_out)).get<std::vector<std::vector<std::string>>>();
  // Must be an assertion that stops the test, since the loop below indexes both lists with the
  // same number.
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(rows[r], expected[r]) << "row " << r;
}

// Enough rows for several progress reports.
void add_many(VarnockDB& db, int count) {
  // One transaction spans all the inserts, which spares a commit per row. A test may call this
  // twice on one database: INSERT OR IGNORE then passes over the existing player, and the lookup
  // by key finds its id in both cases.
  Transaction tx(db.conn());
  db.conn().exec(
      "INSERT OR IGNORE INTO players(canonical_name, display_name, normalized_name, first_seen_at, last_seen_at, "
      "created_at, updated_at) VALUES ('Many', 'Many', 'many', 'x', 'x', 'x', 'x')");
  const RowId player = db.find_player_by_normalized("many")->id;
  Statement insert = db.conn().prepare(
      "INSERT INTO encounters(player_id, match_id, game_name, source_zone, raw_ocr_text, detected_name, "
      "confidence, seen_at) VALUES (?, NULL, 'Game', 'zone', 'raw', 'Many', 50, '2024-05-01T12:00:00+00:00')");
  for (int i = 0; i < count; ++i) {
    // The statement is prepared once, so it has to be reset before it is bound and run again.
    insert.reset();
    insert.bind(1, player).run();
  }
  tx.commit();
}

TEST_F(Export, ReportsProgressAndACancelWritesNothing) {
  add_many(db, 2500);
  const fs::path file = dir / "history.csv";
  test::write_file(file, "the old export\n");

  std::vector<std::pair<std::size_t, std::size_t>> reports;
  ExportOptions options;
  options.progress = [&](std::size_t done, std::size_t total) { reports.emplace_back(done, total); };
  const ExportResult full = export_history_csv(db, dir / "full.csv", options);
  ASSERT_TRUE(full.ok());
  // One report per 1000 rows and a last one at the total, so 2500 rows give exactly three.
  EXPECT_EQ(reports, (std::vector<std::pair<std::size_t, std::size_t>>{{1000, 2500}, {2000, 2500}, {2500, 2500}}));

  std::atomic<bool> cancel{false};
  options.cancel = &cancel;
  options.progress = [&](std::size_t done, std::size_t) {
    // Raising the flag from inside the first report makes the cancel land in the middle of the
    // export, at 1000 of 2500 rows, on every run.
    if (done >= 1000) cancel = true;
  };
  const ExportResult cancelled = export_history_csv(db, file, options);
  EXPECT_EQ(cancelled.status, ExportResult::Status::Cancelled);
  EXPECT_EQ(read_file(file), "the old export\n");
  // Looks through the whole directory, so a temporary file left by the full export above would be
  // caught as well.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST_F(Export, AFailedWriteLeavesTheOldFile) {
  add_many(db, 10);
  // The export does not create a missing parent directory; it reports a failure with a message.
  const ExportResult no_directory = export_history_csv(db, dir / "missing" / "out.csv");
  EXPECT_EQ(no_directory.status, ExportResult::Status::Failed);
  EXPECT_FALSE(no_directory.error.empty());

  // A full disk for real: a 64 KiB tmpfs in a private mount namespace of this process.
  test::TempDir small;
  // Needs the right to create a mount namespace; without it the test fails here. The change is not
  // undone, so it also holds for tests that run later in this process.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  // A new namespace starts with the propagation settings of the old one. Making the whole tree
  // private first keeps the tmpfs mount below from showing up in the system's own namespace.
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(mount("tmpfs", small.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k"), 0)
      << std::strerror(errno);
  const fs::path file = small / "history.csv";
  // Written after the mount, because the mount hides whatever the directory held before.
  test::write_file(file, "the old export\n");
  // The database lies in dir, outside the tmpfs, so only the CSV file meets the full disk.
  add_many(db, 3000);  // about 200 KiB of rows
  const ExportResult full_disk = export_history_csv(db, file);
  EXPECT_EQ(full_disk.status, ExportResult::Status::Failed);
  EXPECT_NE(full_disk.error.find("history.csv"), std::string::npos) << full_disk.error;
  EXPECT_EQ(read_file(file), "the old export\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(small.path())) left.push_back(entry.path().filename().string());
  // Comparing the whole listing catches a leftover under whatever name, not just one with the
  // usual temporary pattern.
  EXPECT_EQ(left, std::vector<std::string>{"history.csv"}) << "the temporary file was not removed";
  // Detaches the mount even if it is still busy. It has to go before small is destroyed, since a
  // directory that is a mount point cannot be removed.
  umount2(small.path().c_str(), MNT_DETACH);
}

// Dropping a table the export reads makes its query fail. The database's message, with the table
// name, must arrive in the result, and no file may appear at the target.
TEST_F(Export, ADatabaseFailureIsAResultNotAnException) {
  db.conn().exec("DROP TABLE lookup_results");
  const ExportResult r = export_history_csv(db, dir / "out.csv");
  EXPECT_EQ(r.status, ExportResult::Status::Failed);
  EXPECT_NE(r.error.find("lookup_results"), std::string::npos) << r.error;
  EXPECT_FALSE(fs::exists(dir / "out.csv"));
}

}  // namespace
}  // namespace varnock
