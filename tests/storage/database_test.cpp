/*
 * Drives the encounter database against real SQLite files in temporary directories and reads the
 * results back two ways: through its own accessors, and through the separate sqlite3 tool, which
 * sees committed data alone. The fixture opens a new file under a fake clock, so ids and
 * timestamps can be predicted exactly. Searches and dashboards are compared with plain, slow
 * definitions written here, run on the same connection. Failures are provoked by temporary
 * triggers, by a second process holding locks and by a file-size limit in a forked child;
 * afterwards a snapshot of the tables must equal the one taken before.
 */
#include "storage/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>

#include "recognition/normalizer.h"
#include "storage/corrections.h"
#include "support/fake_clock.h"
#include "support/storage_support.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

using test::sqlite3_cli;
// The result goes to sqlite3_cli where other calls pass SQL, so what comes back is the script's
// text, not a path to it.
std::string fixture(const std::string& name) {
  return test::storage_fixture("db/" + name);
}
using test::count_rows;

namespace fs = std::filesystem;

// A whole second, so timestamps print without a fraction until a test advances the clock by part
// of one: 60.5 seconds later reads 12:35:56.500000.
constexpr double T0 = 1714566896.0;  // 2024-05-01T12:34:56+00:00

// Leaving out last_checked_at makes save_lookup_result stamp the row with the clock's time;
// passing one keeps it as given. LookupResultsAreStoredWithTheirJsonAndRaiseTheBest relies on both
// to control the order of rows.
LookupResult result_from(std::string source_name, std::string source_url, int confidence,
                         std::string last_checked_at = "") {
  LookupResult r;
  r.source_name = std::move(source_name);
  r.source_type = "backend";
  r.source_url = std::move(source_url);
  r.matched_username = "someone";
  r.confidence = confidence;
  r.last_checked_at = std::move(last_checked_at);
  return r;
}

// GoogleTest builds a new fixture object for each test, so no rows, ids or clock steps carry over
// from one test to the next, and the first row of a table gets id 1.
class DatabaseTest : public ::testing::Test {
 protected:
  // The "data" level does not exist when the fixture starts, so merely constructing the database
  // already requires it to create its directory.
  fs::path path() const { return dir_ / "data" / "varnock.sqlite"; }
  // Must not be called between db_.reset() and the next assignment to db_, since the pointer is
  // null then. After close() the object still exists and may be called.
  VarnockDB& db() { return *db_; }
  // Every encounter and player column, for comparing the whole database before and after.
  std::string snapshot() {
    // The sqlite3 tool opens the file itself, so uncommitted changes of db_ are absent from the
    // text. That is why tests of failures also check in_transaction(): a transaction left open
    // would otherwise look like a clean rollback. Ordering by id keeps the text comparable from
    // run to run.
    return sqlite3_cli(
        path(),
        "SELECT * FROM players ORDER BY id; SELECT * FROM encounters ORDER BY id;"
        "SELECT * FROM lookup_results ORDER BY id; SELECT * FROM matches ORDER BY id;"
        "SELECT * FROM user_corrections ORDER BY id; SELECT * FROM incorrect_match_reports ORDER BY id;"
        "SELECT * FROM suppressed_identity_matches ORDER BY id; SELECT * FROM settings;"
        "SELECT * FROM scan_zones ORDER BY id;");
  }

  // The order of these members matters. db_ is initialised last because its initialiser uses the
  // directory and the clock, and it is destroyed first, which closes the file while its directory
  // still exists.
  test::TempDir dir_;
  test::FakeClock clock_{T0};
  std::unique_ptr<VarnockDB> db_ = std::make_unique<VarnockDB>(path(), clock_.clock());
};

// ---------------------------------------------------------------------------------------------
// The file format, read back with the sqlite3 tool

TEST_F(DatabaseTest, CreatesTheDirectoryAndTheNineTablesInOrder) {
  EXPECT_TRUE(fs::is_directory(dir_ / "data"));
  // Without ORDER BY the rows come in the order of the schema table, that is, of creation. SQLite
  // adds sqlite_sequence by itself with the first AUTOINCREMENT table, hence its place right after
  // players, and hence ten names for nine tables.
  EXPECT_EQ(sqlite3_cli(path(), "SELECT name FROM sqlite_master WHERE type = 'table';"),
            "players\nsqlite_sequence\nmatches\nencounters\nlookup_results\nscan_zones\nsettings\n"
            "user_corrections\nincorrect_match_reports\nsuppressed_identity_matches\n");
  // Only settings, keyed by text, is absent here. AUTOINCREMENT stops SQLite from handing out a
  // deleted row's id again, which matters because encounters and lookup results outlive the player
  // or match they point to.
  EXPECT_EQ(
      sqlite3_cli(path(),
                  "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE '%AUTOINCREMENT%';"),
      "players\nmatches\nencounters\nlookup_results\nscan_zones\nuser_corrections\n"
      "incorrect_match_reports\nsuppressed_identity_matches\n");
}

// The position of a column counts as well as its definition. For example
// "18|first_seen_at|TEXT|1||0" means column 18, NOT NULL, no default, not in the key. SQLite
// reports notnull 0 for the id columns because the primary key alone does not set that flag.
TEST_F(DatabaseTest, EveryColumnHasItsTypeNullabilityDefaultAndKey) {
  // cid|name|type|notnull|default|pk, as the sqlite3 tool prints pragma table_info.
  const std::map<std::string, std::string> expected = {
      {"players",
       "0|id|INTEGER|0||1\n1|canonical_name|TEXT|1||0\n2|display_name|TEXT|1||0\n3|normalized_name|TEXT|1||"
       "0\n"
       "4|game_name|TEXT|1|''|0\n5|platform|TEXT|1|''|0\n6|platform_handle|TEXT|1|''|0\n"
       "7|epic_display_name|TEXT|1|''|0\n8|activision_id|TEXT|1|''|0\n9|xbox_gamertag|TEXT|1|''|0\n"
       "10|psn_id|TEXT|1|''|0\n11|steam_id|TEXT|1|''|0\n12|tracker_handle|TEXT|1|''|0\n"
       "13|creator_usernames_json|TEXT|1|'{}'|0\n14|last_verified_at|TEXT|1|''|0\n"
       "15|verification_evidence_json|TEXT|1|'[]'|0\n16|previous_public_aliases_json|TEXT|1|'[]'|0\n"
       "17|user_confirmed_identity_status|TEXT|1|''|0\n18|first_seen_at|TEXT|1||0\n19|last_seen_at|TEXT|1||"
       "0\n"
       "20|total_detections|INTEGER|1|0|0\n21|total_matches_seen|INTEGER|1|0|0\n"
       "22|highest_confidence|INTEGER|1|0|0\n23|user_label|TEXT|1|''|0\n24|user_notes|TEXT|1|''|0\n"
       "25|created_at|TEXT|1||0\n26|updated_at|TEXT|1||0\n"},
      {"matches",
       "0|id|INTEGER|0||1\n1|game_name|TEXT|1||0\n2|started_at|TEXT|1||0\n3|ended_at|TEXT|0||0\n"
       "4|source_type|TEXT|1|''|0\n5|notes|TEXT|1|''|0\n"},
      {"encounters",
       "0|id|INTEGER|0||1\n1|player_id|INTEGER|1||0\n2|match_id|INTEGER|0||0\n3|game_name|TEXT|1||0\n"
       "4|source_zone|TEXT|1||0\n5|raw_ocr_text|TEXT|1||0\n6|detected_name|TEXT|1||0\n"
       "7|confidence|INTEGER|1|0|0\n8|seen_at|TEXT|1||0\n"},
      {"lookup_results",
       "0|id|INTEGER|0||1\n1|player_id|INTEGER|1||0\n2|source_name|TEXT|1||0\n3|source_type|TEXT|1|''|0\n"
       "4|source_url|TEXT|1|''|0\n5|matched_username|TEXT|1|''|0\n6|confidence|INTEGER|1|0|0\n"
       "7|evidence_json|TEXT|1|'{}'|0\n8|evidence_text|TEXT|1|''|0\n9|last_checked_at|TEXT|1||0\n"},
      {"scan_zones",
       "0|id|INTEGER|0||1\n1|game_name|TEXT|1||0\n2|name|TEXT|1||0\n3|x|INTEGER|1||0\n4|y|INTEGER|1||0\n"
       "5|width|INTEGER|1||0\n6|height|INTEGER|1||0\n7|enabled|INTEGER|1|1|0\n8|source_type|TEXT|1||0\n"
       "9|scan_interval_seconds|REAL|1|2.0|0\n10|created_at|TEXT|1||0\n"},
      {"settings", "0|key|TEXT|0||1\n1|value|TEXT|1||0\n"},
      {"user_corrections",
       "0|id|INTEGER|0||1\n1|correction_type|TEXT|1||0\n2|player_id|INTEGER|0||0\n3|encounter_id|INTEGER|0||"
       "0\n"
       "4|original_value|TEXT|1||0\n5|corrected_value|TEXT|1|''|0\n6|reason|TEXT|1|''|0\n"
       "7|applied|INTEGER|1|1|0\n8|created_at|TEXT|1||0\n"},
      {"incorrect_match_reports",
       "0|id|INTEGER|0||1\n1|player_id|INTEGER|0||0\n2|detected_gamer_tag|TEXT|1||0\n3|game|TEXT|1|''|0\n"
       "4|platform|TEXT|1|''|0\n5|matched_profile|TEXT|1||0\n6|reason|TEXT|1||0\n7|user_comment|TEXT|1|''|0\n"
       "8|timestamp|TEXT|1||0\n9|app_version|TEXT|1|''|0\n10|source_provider|TEXT|1|''|0\n"
       "11|suppressed|INTEGER|1|1|0\n"},
      {"suppressed_identity_matches",
       "0|id|INTEGER|0||1\n1|normalized_name|TEXT|1||0\n2|matched_profile|TEXT|1||0\n"
       "3|source_provider|TEXT|1|''|0\n4|reason|TEXT|1|''|0\n5|created_at|TEXT|1||0\n"},
  };
  // The table name is added to a failure's output, since the texts of columns alone would not tell
  // which table differs.
  for (const auto& [table, columns] : expected) {
    EXPECT_EQ(sqlite3_cli(path(), "PRAGMA table_info(" + table + ");"), columns) << table;
  }
}

TEST_F(DatabaseTest, ReferencesAndUniqueKeysAreDeclared) {
  // These are declarations and no more: the connection runs with foreign_keys off, so neither
  // CASCADE nor SET NULL takes effect when a player or match is deleted. The deletion tests
  // further down depend on that.
  EXPECT_EQ(
      sqlite3_cli(path(),
                  "SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete FROM sqlite_master m, "
                  "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY m.name, f.\"from\";"),
      "encounters|match_id|matches|id|SET NULL\n"
      "encounters|player_id|players|id|CASCADE\n"
      "incorrect_match_reports|player_id|players|id|SET NULL\n"
      "lookup_results|player_id|players|id|CASCADE\n"
      "user_corrections|encounter_id|encounters|id|CASCADE\n"
      "user_corrections|player_id|players|id|CASCADE\n");
  // Keys and UNIQUE constraints, then the lookup indexes the history needs as it grows.
  EXPECT_EQ(sqlite3_cli(path(),
                        "SELECT m.name, i.\"unique\", i.origin, (SELECT group_concat(name, ',') FROM "
                        "pragma_index_info(i.name)) FROM sqlite_master m, pragma_index_list(m.name) i "
                        "WHERE m.type = 'table' ORDER BY i.origin DESC, m.name, i.name;"),
            "players|1|u|normalized_name\n"
            "suppressed_identity_matches|1|u|normalized_name,matched_profile,source_provider\n"
            "settings|1|pk|key\n"
            "encounters|0|c|match_id,player_id,confidence\n"
            "encounters|0|c|player_id,confidence\n"
            "lookup_results|0|c|player_id,last_checked_at\n");
}

TEST_F(DatabaseTest, ConnectionWaitsFiveSecondsAndEnforcesNoReferences) {
  Statement timeout = db().conn().prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(timeout.step());
  EXPECT_EQ(timeout.get_int64(0), 5000);
  Statement fk = db().conn().prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk.step());
  // Turning enforcement on would change behaviour elsewhere: a detection naming match 4242, which
  // has no row, could no longer be stored, and deleting a player would take its encounters along.
  EXPECT_EQ(fk.get_int64(0), 0);
}

TEST_F(DatabaseTest, OpeningAgainChangesNothing) {
  db().save_detection("Sn1per_X", "Apex", "kill_feed", "raw", 80);
  const std::string schema = sqlite3_cli(path(), ".schema");
  const std::string rows = snapshot();
  // Resetting first closes the old connection before the new one opens. Assigning directly would
  // construct the second database while the first was still open, and that would not be a
  // reopening.
  db_.reset();
  db_ = std::make_unique<VarnockDB>(path(), clock_.clock());
  db_.reset();
  db_ = std::make_unique<VarnockDB>(path(), clock_.clock());
  EXPECT_EQ(sqlite3_cli(path(), ".schema"), schema);
  EXPECT_EQ(snapshot(), rows);
}

// ALTER TABLE appends columns, so a migrated table differs in order from a new one: game_name is
// column 13 here but column 4 in a fresh file. Code that read players by position in SELECT *
// would be right for one of the two files at most, so columns have to be named.
TEST(DatabaseMigration, OldPlayersTableGainsTheFourteenColumnsAtTheEnd) {
  test::TempDir dir;
  const fs::path path = dir / "old.sqlite";
  // Running the script creates the file with the older table before VarnockDB sees it; its
  // constructor then has to upgrade an existing file rather than create one.
  sqlite3_cli(path, fixture("old_players.sql"));
  {
    // No fake clock is passed here, so the checks keep away from timestamps.
    VarnockDB db(path);
    auto player = db.find_player_by_normalized("snlperx");
    ASSERT_TRUE(player.has_value());
    EXPECT_EQ(player->total_detections, 3);
    // The column did not exist in the old file; the row reads as its default until a detection
    // fills it.
    EXPECT_EQ(player->game_name, "");
    EXPECT_EQ(player->creator_usernames_json, "{}");
    EXPECT_EQ(player->verification_evidence_json, "[]");
    // The migrated table works for new detections too.
    EXPECT_EQ(db.save_detection("Sn1per_X", "Apex", "kill_feed", "x", 90), player->id);
  }
  // The old table has columns 0 to 12; the fourteen new ones take 13 to 26. Their types, NOT NULL
  // flags and defaults are the same as in a fresh file, and the defaults are required because
  // SQLite refuses to add a NOT NULL column without a non-null one.
  const std::string columns =
      "0|id|INTEGER|0||1\n1|canonical_name|TEXT|1||0\n2|display_name|TEXT|1||0\n3|normalized_name|TEXT|1||0\n"
      "4|first_seen_at|TEXT|1||0\n5|last_seen_at|TEXT|1||0\n6|total_detections|INTEGER|1|0|0\n"
      "7|total_matches_seen|INTEGER|1|0|0\n8|highest_confidence|INTEGER|1|0|0\n9|user_label|TEXT|1|''|0\n"
      "10|user_notes|TEXT|1|''|0\n11|created_at|TEXT|1||0\n12|updated_at|TEXT|1||0\n"
      "13|game_name|TEXT|1|''|0\n14|platform|TEXT|1|''|0\n15|platform_handle|TEXT|1|''|0\n"
      "16|epic_display_name|TEXT|1|''|0\n17|activision_id|TEXT|1|''|0\n18|xbox_gamertag|TEXT|1|''|0\n"
      "19|psn_id|TEXT|1|''|0\n20|steam_id|TEXT|1|''|0\n21|tracker_handle|TEXT|1|''|0\n"
      "22|creator_usernames_json|TEXT|1|'{}'|0\n23|last_verified_at|TEXT|1|''|0\n"
      "24|verification_evidence_json|TEXT|1|'[]'|0\n25|previous_public_aliases_json|TEXT|1|'[]'|0\n"
      "26|user_confirmed_identity_status|TEXT|1|''|0\n";
  EXPECT_EQ(sqlite3_cli(path, "PRAGMA table_info(players);"), columns);
  // The first player shows "Apex" because the detection above filled its empty game name. The
  // second was not sighted again and still holds the defaults, so the upgrade itself put nothing
  // else into old rows.
  EXPECT_EQ(
      sqlite3_cli(path,
                  "SELECT normalized_name, game_name, psn_id, creator_usernames_json, "
                  "previous_public_aliases_json, user_confirmed_identity_status FROM players ORDER BY id;"),
      "snlperx|Apex||{}|[]|\nghost|||{}|[]|\n");
  // The other eight tables were created beside it; a second opening adds nothing.
  EXPECT_EQ(sqlite3_cli(path, "SELECT count(*) FROM sqlite_master WHERE type = 'table';"), "10\n");
  { VarnockDB again(path); }
  EXPECT_EQ(sqlite3_cli(path, "PRAGMA table_info(players);"), columns);
}

// ---------------------------------------------------------------------------------------------
// Opening failures

TEST(DatabaseOpen, FileThatIsNotSqliteIsAClearError) {
  test::TempDir dir;
  const fs::path path = dir / "varnock.sqlite";
  // The content has to be wrong, not merely short: SQLite accepts an empty file as a new database.
  // More than 4096 bytes leave plenty for it to read a header that does not match.
  const std::string garbage = std::string(4096, 'x') + "this is a settings file, not a database\n";
  test::write_file(path, garbage);
  try {
    VarnockDB db(path);
    FAIL() << "opened a file that is not a database";
  } catch (const DatabaseError& e) {
    const std::string message = e.what();
    // Two parts are required: the path, so the user can find the file, and SQLite's own wording
    // for the cause.
    EXPECT_NE(message.find(path.string()), std::string::npos) << message;
    EXPECT_NE(message.find("file is not a database"), std::string::npos) << message;
  }
  // The user's file stays exactly as it was, for them to recover or inspect.
  EXPECT_EQ(test::read_file(path), garbage);
  // A refused file must not gain a journal beside it either, which a later opening could take as
  // belonging to it.
  EXPECT_FALSE(fs::exists(path.string() + "-journal"));
}

TEST(DatabaseOpen, DataDirectoryThatCannotBeCreatedIsAClearError) {
  test::TempDir dir;
  // A regular file stands where a directory is needed, so creating anything below it fails for
  // root too, which a directory without write permission would not achieve.
  test::write_file(dir / "blocker", "a file where the data directory must be");
  const struct {
    fs::path path;
    const char* fragment;
  } cases[] = {
      {dir / "blocker" / "varnock.sqlite", "cannot create data directory"},
      {dir / "blocker" / "deeper" / "varnock.sqlite", "cannot create data directory"},
  };
  // ADD_FAILURE records the problem and lets the loop go on to the second path, where FAIL would
  // leave the test at once.
  for (const auto& c : cases) {
    try {
      VarnockDB db(c.path);
      ADD_FAILURE() << "opened " << c.path;
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
      // The message must name the path at fault, and both cases share the blocker as its
      // beginning, however many levels are missing below it.
      EXPECT_NE(std::string(e.what()).find((dir / "blocker").string()), std::string::npos) << e.what();
    }
  }
  // A directory where the database file must be.
  fs::create_directories(dir / "is_a_dir.sqlite");
  // The parent directory exists this time, so the step that creates directories has nothing to
  // fail on and the error has to come from opening the file.
  EXPECT_THROW(VarnockDB(dir / "is_a_dir.sqlite"), DatabaseError);
}

// One writing and one reading call are tried after close(). Both must throw instead of reaching
// SQLite with a closed handle.
TEST_F(DatabaseTest, ClosedDatabaseRefusesWork) {
  db().close();
  EXPECT_THROW(db().create_match("Apex"), DatabaseError);
  EXPECT_THROW((void)db().players(), DatabaseError);
}

// ---------------------------------------------------------------------------------------------
// Key-value table

TEST_F(DatabaseTest, SettingsRoundTripAsJsonAndFallBackToTheDefault) {
  db().set_setting("list", ordered_json::array({1, 2}));
  EXPECT_EQ(db().get_setting("list"), ordered_json::array({1, 2}));
  EXPECT_EQ(db().get_setting("missing"), std::nullopt);
  // The fallback is returned as it is and not stored: the count of rows below finds just "list"
  // and "object".
  EXPECT_EQ(db().get_setting("missing", ordered_json("fallback")), "fallback");

  // ordered_json keeps members as inserted, so "z" before "a" reveals a writer that sorts keys.
  ordered_json object = ordered_json::object();
  object["z"] = "Jos\xc3\xa9";
  object["a"] = true;
  db().set_setting("object", object);
  // Written compactly, members in their own order, non-ASCII escaped.
  EXPECT_EQ(sqlite3_cli(path(), "SELECT value FROM settings WHERE key = 'object';"),
            "{\"z\": \"Jos\\u00e9\", \"a\": true}\n");
  // Replaces an object with a number under the same key. The value may change its JSON type, and
  // the row is overwritten, so the table still counts two rows.
  db().set_setting("object", 7);
  EXPECT_EQ(db().get_setting("object"), 7);
  EXPECT_EQ(count_rows(db(), "settings"), 2);

  // Inserted directly, because set_setting writes valid JSON and could not produce this row. A
  // value that cannot be parsed must act like a missing key and give the caller's default, not an
  // exception.
  db().conn().exec("INSERT INTO settings(key, value) VALUES ('broken', '{not json')");
  EXPECT_EQ(db().get_setting("broken", ordered_json(5)), 5);
  EXPECT_EQ(db().get_setting("broken"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Matches

TEST_F(DatabaseTest, MatchesStartEndAndNeverReuseIds) {
  const RowId first = db().create_match("Apex", "game_window", "");
  auto row = db().match(first);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->started_at, "2024-05-01T12:34:56+00:00");
  EXPECT_EQ(row->ended_at, std::nullopt);
  EXPECT_EQ(row->source_type, "game_window");
  clock_.advance(60.5);
  db().end_match(first);
  // 12:34:56 plus 60.5 seconds. The fraction appears with six digits when it is not zero and is
  // left out otherwise, as started_at shows.
  EXPECT_EQ(db().match(first)->ended_at, "2024-05-01T12:35:56.500000+00:00");
  db().end_match(999);  // no row: nothing happens
  // Both matches are deleted so that the table is empty. A plain rowid would then start again from
  // 1; AUTOINCREMENT remembers the highest id in sqlite_sequence, so the new match still comes
  // after the second one.
  const RowId second = db().create_match("Apex");
  db().delete_match(first);
  db().delete_match(second);
  EXPECT_EQ(count_rows(db(), "matches"), 0);
  EXPECT_GT(db().create_match("Apex"), second);
}

// ---------------------------------------------------------------------------------------------
// Detections

TEST_F(DatabaseTest, FirstDetectionCreatesThePlayerAndOneEncounter) {
  const RowId match = db().create_match("Apex");
  // The argument passes two stages. Cleaning strips the blanks, quotes and exclamation marks and
  // gives the name Sn1per_X; the key is then made from that by lowering case, reading 1 as l and
  // dropping the underscore, which gives snlperx.
  const RowId id = db().save_detection("  \"Sn1per_X!!\" ", "Apex", "kill_feed",
                                       "PlayerOne eliminated Sn1per_X", 83, match);
  auto p = db().player(id);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->canonical_name, "Sn1per_X");
  EXPECT_EQ(p->display_name, "Sn1per_X");
  EXPECT_EQ(p->normalized_name, "snlperx");
  EXPECT_EQ(p->game_name, "Apex");
  EXPECT_EQ(p->total_detections, 1);
  EXPECT_EQ(p->total_matches_seen, 1);
  EXPECT_EQ(p->highest_confidence, 83);
  EXPECT_EQ(p->first_seen_at, "2024-05-01T12:34:56+00:00");
  EXPECT_EQ(p->last_seen_at, p->first_seen_at);
  EXPECT_EQ(p->created_at, p->first_seen_at);
  EXPECT_EQ(p->updated_at, p->first_seen_at);
  EXPECT_EQ(p->creator_usernames_json, "{}");
  // A row joins the encounter with its player's current name and totals, so both halves of what
  // save_detection wrote can be checked from one call.
  auto encounters = db().encounters_for_match(match);
  ASSERT_EQ(encounters.size(), 1u);
  const auto& e = encounters[0].encounter;
  EXPECT_EQ(e.player_id, id);
  EXPECT_EQ(e.match_id, match);
  EXPECT_EQ(e.detected_name, "Sn1per_X");  // the cleaned form, not the argument
  EXPECT_EQ(e.raw_ocr_text, "PlayerOne eliminated Sn1per_X");
  EXPECT_EQ(e.source_zone, "kill_feed");
  EXPECT_EQ(e.confidence, 83);
  EXPECT_EQ(e.seen_at, "2024-05-01T12:34:56+00:00");
  EXPECT_EQ(encounters[0].display_name, "Sn1per_X");
  EXPECT_EQ(encounters[0].total_detections, 1);
}

// Sn1per_X, SnIper_X and sn1per_x all reduce to the key snlperx and so to one player. The first
// spelling stays as canonical_name while display_name follows the latest sighting.
TEST_F(DatabaseTest, SameKeyUpdatesThePlayer) {
  const RowId id = db().save_detection("Sn1per_X", "", "kill_feed", "a", 70);
  clock_.advance(5);
  EXPECT_EQ(db().save_detection("SnIper_X", "Apex", "lobby", "b", 60), id);
  auto p = db().player(id);
  EXPECT_EQ(p->display_name, "SnIper_X");
  EXPECT_EQ(p->canonical_name, "Sn1per_X");
  EXPECT_EQ(p->normalized_name, "snlperx");
  EXPECT_EQ(p->total_detections, 2);
  // The best confidence is a maximum, not the latest value: 60 after 70 leaves 70, and 95 later
  // raises it.
  EXPECT_EQ(p->highest_confidence, 70);
  EXPECT_EQ(p->game_name, "Apex");  // taken from the first detection that names a game
  EXPECT_EQ(p->first_seen_at, "2024-05-01T12:34:56+00:00");
  EXPECT_EQ(p->last_seen_at, "2024-05-01T12:35:01+00:00");
  EXPECT_EQ(p->updated_at, p->last_seen_at);
  clock_.advance(5);
  db().save_detection("sn1per_x", "Warzone", "lobby", "c", 95);
  p = db().player(id);
  EXPECT_EQ(p->game_name, "Apex");  // and kept afterwards
  EXPECT_EQ(p->highest_confidence, 95);
  // None of the three detections names a match, and the count stays at the 1 the player was
  // created with.
  EXPECT_EQ(p->total_matches_seen, 1);
  EXPECT_EQ(count_rows(db(), "encounters"), 3);
  EXPECT_EQ(count_rows(db(), "players"), 1);
}

TEST_F(DatabaseTest, SimilarNameCountsForTheLowestIdPlayer) {
  // The two stored keys grade 88 with each other, 94 each with the newcomer's key.
  const RowId a = db().save_detection("ShadowHunterSeenX", "Apex", "z", "", 50);
  const RowId b = db().save_detection("ShadowHunterSeveM", "Apex", "z", "", 50);
  // Guards the premise: 88 is below the limit of 90, so the second name must have become a player
  // of its own. The grades agree with twice the shared characters over the total length: 2*15/34
  // gives 88, and 2*16/34 gives 94 for the newcomer against both.
  ASSERT_NE(a, b);
  // Both candidates reach 94, so the grade cannot decide and the lower id wins. The result stays
  // the same however the search walks through the names.
  EXPECT_EQ(db().save_detection("ShadowHunterSeven", "Apex", "z", "", 55), a);
  auto p = db().player(a);
  EXPECT_EQ(p->display_name, "ShadowHunterSeven");
  EXPECT_EQ(p->normalized_name, "shadowhunterseenx");  // a player found by similarity keeps its key
  EXPECT_EQ(p->total_detections, 2);
  EXPECT_EQ(p->highest_confidence, 55);
  // One sighting counts for one player: the equally similar one must not be touched.
  EXPECT_EQ(db().player(b)->total_detections, 1);
  // 85 is not enough.
  const RowId c = db().save_detection("Sniper-X", "Apex", "z", "", 50);
  EXPECT_NE(db().save_detection("Sn1per_X", "Apex", "z", "", 50), c);
}

TEST_F(DatabaseTest, EmptyNamesAreRefusedAndEmptyKeysShareOnePlayer) {
  // These names have characters but nothing left once cleaned. Underscores survive cleaning, which
  // is why "-.-" is refused here while "_._" is accepted below.
  for (const char* name : {"", "   ", "!!!", "\"\"", "-.-", "\xe2\x80\x8b"}) {
    try {
      db().save_detection(name, "Apex", "z", "raw", 50);
      ADD_FAILURE() << "accepted '" << name << "'";
    } catch (const std::invalid_argument& e) {
      // A caller's mistake is reported as std::invalid_argument, apart from DatabaseError, which
      // stands for storage failures; the exact text is part of the check.
      EXPECT_STREQ(e.what(), "detected_name cannot be empty");
    }
  }
  // The refusal has to come before the first insert, or a nameless player without encounters would
  // remain.
  EXPECT_EQ(count_rows(db(), "players"), 0);
  EXPECT_EQ(count_rows(db(), "encounters"), 0);
  // An underscore is a valid name, yet the key drops it and ends up empty. The empty key is
  // matched exactly like other keys, so "__", "___" and "_._" count three detections for one
  // player.
  const RowId id = db().save_detection("__", "Apex", "z", "raw", 50);
  EXPECT_EQ(db().player(id)->normalized_name, "");
  EXPECT_EQ(db().save_detection("___", "Apex", "z", "raw", 50), id);
  EXPECT_EQ(db().save_detection("_._", "Apex", "z", "raw", 50), id);
  EXPECT_EQ(db().player(id)->total_detections, 3);
  // An empty key is never similar to anything.
  EXPECT_EQ(db().find_similar_player("__"), std::nullopt);
}

TEST_F(DatabaseTest, DetectionWithoutMatchOrWithAMissingMatchIsStored) {
  const RowId id = db().save_detection("Ghost", "Apex", "z", "raw", 10);
  db().save_detection("Ghost", "Apex", "z", "raw", 10, 4242);
  // The tool prints NULL as nothing, so ifnull turns it into a visible word. The second row keeps
  // 4242 although no such match exists, as references are not enforced.
  EXPECT_EQ(sqlite3_cli(path(), "SELECT ifnull(match_id, 'NULL') FROM encounters ORDER BY id;"),
            "NULL\n4242\n");
  // The encounters are found by the stored number alone; the match itself need not exist.
  EXPECT_EQ(db().encounters_for_match(4242).size(), 1u);
  EXPECT_EQ(db().player(id)->total_detections, 2);
}

// The fuzzy search as defined: the first player, in id order, whose display name grades >= 90.
std::optional<RowId> similar_by_definition(VarnockDB& db, std::string_view query) {
  // Reads display_name, not the stored key, because a player found by similarity keeps its old key
  // while its display name moves on. Using the same connection lets the scan see the same
  // uncommitted changes as the search it is compared with.
  Statement s = db.conn().prepare("SELECT id, display_name FROM players ORDER BY id");
  while (s.step()) {
    // Returning at the first hit in id order is what makes the lowest id win, even when a later
    // player would grade higher.
    if (are_likely_duplicates(query, s.get_text(1), 90)) return s.get_int64(0);
  }
  return std::nullopt;
}

// Reduces the found row to its id, so that a hit, a miss and a different player can be compared
// directly with the definition's answer.
std::optional<RowId> similar_by_code(VarnockDB& db, std::string_view query) {
  auto found = db.find_similar_player(query);
  return found ? std::optional<RowId>(found->id) : std::nullopt;
}

TEST_F(DatabaseTest, FuzzySearchAgreesWithTheDefinition) {
  // Families of near names, some players renamed by later sightings so that their display
  // name's key is no longer their stored key.
  const char* names[] = {"ShadowFox",
                         "ShadowFax",
                         "Sh4dowFox",
                         "NightOwl_77",
                         "NightOwl_7",
                         "NightOwl_777",
                         "PIayerOne",
                         "PlayerOne1",
                         "Player0ne",
                         "Modern_Warfare",
                         "Modem_Warfare",
                         "xX_Slayer_Xx",
                         "xX_SIayer_X",
                         "\xce\x96eta",
                         "Zeta",
                         "[KNX] Sn1per_X",
                         "Sn1per_X",
                         "Sniper-X",
                         "Jos\xc3\xa9_99",
                         "Jose_9",
                         "abcdefghijklmnopqrst",
                         "abcdefghijklmnopqrsu",
                         "abcdefghijklmnopqrsuv",
                         "\xe2\x91\xa0\xe2\x91\xa1\xe2\x91\xa2abc",
                         "\xe1\xb4\x8d\xe1\xb4\x80x_power"};
  // Saving goes through the search itself, so names that are near enough merge into an earlier
  // player and rename it. The table ends up with display names that no longer fit their keys,
  // which a search relying on keys alone would get wrong.
  for (const char* n : names) db().save_detection(n, "Apex", "z", "", 50);
  // Also a display name changed by the caller directly: only its display name counts.
  db().conn().exec("UPDATE players SET display_name = 'Completely_Different' WHERE id = 1");

  const char* queries[] = {"ShadowFox",
                           "ShadowF0x",
                           "NightOwl_7777",
                           "PlayerOne",
                           "Modern_Warfar",
                           "xX_Slayer_X",
                           "Zetta",
                           "Sn1per_XX",
                           "Jose_99",
                           "Completely_Diferent",
                           "abcdefghijklmnopqrsuvw",
                           "nothing_like_it",
                           "a",
                           "_",
                           "123abc",
                           "MAX_POWER",
                           "\xce\x96etta"};
  // Queries without a hit count too: both sides must then return nothing.
  for (const char* q : queries) EXPECT_EQ(similar_by_code(db(), q), similar_by_definition(db(), q)) << q;
  // Agreement alone would also hold if both sides found nothing, so one answer is fixed: player 1
  // must be found by the name the UPDATE gave it.
  EXPECT_EQ(similar_by_code(db(), "Completely_Different"), 1);
}

TEST_F(DatabaseTest, FuzzySearchFollowsEveryChangeToTheNames) {
  for (const char* n : {"ShadowFox", "NightOwl_77", "Player0ne", "Modern_Warfare"}) {
    db().save_detection(n, "Apex", "z", "", 50);
  }
  // The first five resemble the starting names. The last four resemble names that do not exist
  // until a step adds them, so the search has to begin finding these and stop finding the others
  // as the steps proceed.
  const char* queries[] = {"ShadowFox",  "ShadowFax",    "NightOwl_777",     "PlayerOne", "Modern_Warfar",
                           "GhostRider", "Ghost_Rider1", "Totally_New_Name", "Zzyzx_Road"};
  // Runs the whole set of queries after a step. This also means that the search has been used just
  // before the next change, so names remembered from then would be stale if the change went
  // unnoticed.
  const auto check = [&](const char* step) {
    for (const char* q : queries) {
      EXPECT_EQ(similar_by_code(db(), q), similar_by_definition(db(), q)) << step << ": " << q;
    }
  };
  check("start");
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The steps build on one another and their order matters. Ids 1 to 4 are the four names saved
  // above; step two renames 2, step four deletes 3, and later steps edit, merge and delete what is
  // left. A new step must allow for which ids still exist.
  const Step steps[] = {
      {"renamed through the connection",
       [&] { db().conn().exec("UPDATE players SET display_name = 'GhostRider' WHERE id = 1"); }},
      {"renamed by another process",
       [&] { sqlite3_cli(path(), "UPDATE players SET display_name = 'Zzyzx_Road' WHERE id = 2;"); }},
      {"added by another process",
       [&] {
         // Written by another process, so no method of this connection takes part and the search
         // has to notice the change in the file by itself. The insert fills every NOT NULL column
         // that has no default.
         sqlite3_cli(path(),
                     "INSERT INTO players(canonical_name, display_name, normalized_name, first_seen_at, "
                     "last_seen_at, created_at, updated_at) VALUES ('Totally_New_Name', 'Totally_New_Name', "
                     "'totallynewname', 't', 't', 't', 't');");
       }},
      {"deleted by another process", [&] { sqlite3_cli(path(), "DELETE FROM players WHERE id = 3;"); }},
      {"new player", [&] { db().save_detection("Ghost_Rider1", "Apex", "z", "", 50); }},
      {"similar sighting renames", [&] { db().save_detection("Modern_Warfar", "Apex", "z", "", 50); }},
      {"edited tag", [&] { db().save_user_correction("edit_gamer_tag", "x", "Player_One_Edited", "", 1); }},
      {"merged", [&] { db().merge_players(4, 1); }},
      {"deleted", [&] { db().delete_player(2); }},
      {"failed detection",
       [&] {
         // A new name needs its player row before the encounter that points to it, so the trigger
         // fails the detection after the player was written. The rollback must also remove the
         // name from the search: "ShadowFax" is among the queries and would find it.
         db().conn().exec(
             "CREATE TEMP TRIGGER fail_here BEFORE INSERT ON encounters BEGIN SELECT RAISE(ABORT, 'x'); END");
         EXPECT_THROW(db().save_detection("ShadowFax", "Apex", "z", "", 50), DatabaseError);
         db().conn().exec("DROP TRIGGER fail_here");
       }},
      {"detection inside a transaction the caller rolls back",
       [&] {
         // save_detection has to work inside a transaction that is already open and must not
         // commit it. The caller's ROLLBACK then takes away a player the search may already know,
         // and the query "NightOwl_777" shows whether it does.
         db().conn().exec("BEGIN");
         db().save_detection("NightOwl_777", "Apex", "z", "", 50);
         db().conn().exec("ROLLBACK");
       }},
      {"all history deleted", [&] { db().delete_all_history(); }},
      {"first player again", [&] { db().save_detection("ShadowFox", "Apex", "z", "", 50); }},
  };
  for (const auto& step : steps) {
    // The lambdas run here, not where the table is built, so each change meets the state left by
    // the step before it.
    step.change();
    check(step.name);
  }
}

TEST_F(DatabaseTest, PlayersAndLookupsByIdAndRecency) {
  const RowId a = db().save_detection("Alpha", "Apex", "z", "", 1);
  clock_.advance(1);
  const RowId b = db().save_detection("Bravo", "Apex", "z", "", 1);
  clock_.advance(1);
  db().save_detection("Alpha", "Apex", "z", "", 1);
  // Alpha was seen again two seconds after the start and Bravo one second after it, so Alpha leads
  // although Bravo was created later.
  auto all = db().players();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, a);
  EXPECT_EQ(all[1].id, b);
  EXPECT_EQ(db().player(777), std::nullopt);
  EXPECT_EQ(db().find_player_by_normalized("bravo")->id, b);
  EXPECT_EQ(db().find_player_by_normalized("Bravo"), std::nullopt);  // keys, not names
}

TEST_F(DatabaseTest, EncountersOfAMatchNewestFirstWithoutDeletedPlayers) {
  const RowId m = db().create_match("Apex");
  const RowId other = db().create_match("Apex");
  const RowId a = db().save_detection("Alpha", "Apex", "z", "", 10, m);
  clock_.advance(1);
  const RowId b = db().save_detection("Bravo", "Apex", "z", "", 20, m);
  clock_.advance(1);
  db().save_detection("Alpha", "Apex", "z", "", 30, m);
  db().save_detection("Charlie", "Apex", "z", "", 30, other);
  auto rows = db().encounters_for_match(m);
  ASSERT_EQ(rows.size(), 3u);
  // The rows were seen 2, 1 and 0 seconds after the start. Alpha appears twice because the list
  // holds encounters, not players; Charlie belongs to the other match and is absent.
  EXPECT_EQ(rows[0].encounter.player_id, a);
  // Totals come from the player as it is now, not as it was at that encounter.
  EXPECT_EQ(rows[0].total_detections, 2);
  EXPECT_EQ(rows[0].highest_confidence, 30);
  EXPECT_EQ(rows[1].encounter.player_id, b);
  EXPECT_EQ(rows[2].encounter.player_id, a);
  db().delete_player(b);
  rows = db().encounters_for_match(m);
  // The list joins encounters with players, so one whose player is gone drops out here although
  // its row is still stored.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(count_rows(db(), "encounters"), 4);  // the deleted player's encounter stays
}

// ---------------------------------------------------------------------------------------------
// Dashboard

using DashboardKey = std::tuple<RowId, std::string, std::string, std::string>;

// Serves as the yardstick for dashboard_players. Joining both tables repeats rows, for example two
// encounters times two lookups give four, but MAX is not affected by repeats, so the simple query
// remains correct. NULL becomes the word 'NULL' so that missing values fit into the string tuple.
std::set<DashboardKey> dashboard_by_definition(VarnockDB& db, std::optional<RowId> match) {
  // The plain definition: players joined with their encounters and, independently, with
  // their lookup results, filtered by match, grouped by player.
  std::string sql =
      "SELECT p.id, ifnull(MAX(e.confidence), 'NULL'), ifnull(MAX(l.source_name), 'NULL'), "
      "ifnull(MAX(l.source_url), 'NULL') FROM players p LEFT JOIN encounters e ON e.player_id = p.id "
      "LEFT JOIN lookup_results l ON l.player_id = p.id ";
  // The condition stands after the LEFT JOIN, so players with no encounter in that match disappear
  // instead of staying with a NULL confidence.
  if (match) sql += "WHERE e.match_id = ? ";
  sql += "GROUP BY p.id";
  Statement s = db.conn().prepare(sql);
  if (match) s.bind(1, *match);
  std::set<DashboardKey> rows;
  while (s.step()) rows.emplace(s.get_int64(0), s.get_text(1), s.get_text(2), s.get_text(3));
  return rows;
}

std::set<DashboardKey> dashboard_by_code(VarnockDB& db, std::optional<RowId> match) {
  std::set<DashboardKey> rows;
  // "~" sorts after the digits that begin a timestamp, so the first row passes the check. The
  // order has to be checked in this loop because the set returned below discards it.
  std::string previous_seen = "~";
  for (const auto& row : db.dashboard_players(match)) {
    EXPECT_LE(row.player.last_seen_at, previous_seen);  // newest first
    previous_seen = row.player.last_seen_at;
    // Missing values become the same word the definition's ifnull uses, which makes the two sets
    // comparable.
    rows.emplace(row.player.id, row.encounter_confidence ? std::to_string(*row.encounter_confidence) : "NULL",
                 row.source_name.value_or("NULL"), row.source_url.value_or("NULL"));
  }
  return rows;
}

TEST_F(DatabaseTest, DashboardMatchesItsDefinition) {
  const RowId m1 = db().create_match("Apex");
  const RowId m2 = db().create_match("Apex");
  const RowId alpha = db().save_detection("Alpha", "Apex", "z", "", 40, m1);
  clock_.advance(1);
  db().save_detection("Alpha", "Apex", "z", "", 90, m2);
  const RowId bravo = db().save_detection("Bravo", "Apex", "z", "", 55, m1);
  clock_.advance(1);
  const RowId charlie = db().save_detection("Charlie", "Apex", "z", "", 65, m2);
  const RowId lonely = db().save_detection("Lonely", "Apex", "z", "", 65, m2);
  // The row count serves as the id of the newest encounter. That works because no encounter has
  // been deleted yet: two for Alpha and one each for Bravo, Charlie and Lonely give ids 1 to 5,
  // and 5 is Lonely's.
  db().delete_encounter(count_rows(db(), "encounters"));  // Lonely keeps its row but no encounter
  const RowId gone = db().save_detection("Gone", "Apex", "z", "", 65, m1);
  // The deleted player leaves an encounter in m1 and receives a lookup result below; neither may
  // bring it back onto the dashboard.
  db().delete_player(gone);

  db().save_lookup_result(alpha, result_from("local", "https://z.example/alpha", 50));
  // The larger name and the larger URL sit in different rows of Alpha, "manual" here and z.example
  // in the row above, so a dashboard that took both from one row would be caught.
  db().save_lookup_result(alpha, result_from("manual", "https://a.example/alpha", 60));
  db().save_lookup_result(bravo, result_from("\xc3\xa9lan", "https://b.example", 10));  // é sorts after z
  db().save_lookup_result(bravo, result_from("zeta", "https://c.example", 10));
  db().save_lookup_result(lonely, result_from("local", "", 10));
  db().save_lookup_result(gone, result_from("local", "", 10));

  // Covers no filter, the two real matches and a match without encounters, for which both sides
  // must be empty.
  for (std::optional<RowId> match : {std::optional<RowId>(), std::optional<RowId>(m1),
                                     std::optional<RowId>(m2), std::optional<RowId>(999)}) {
    EXPECT_EQ(dashboard_by_code(db(), match), dashboard_by_definition(db(), match))
        << (match ? std::to_string(*match) : "all");
  }
  // Spot checks of what the definition means.
  auto in_m1 = db().dashboard_players(m1);
  ASSERT_EQ(in_m1.size(), 2u);
  std::map<RowId, DashboardPlayerRow> by_id;
  for (const auto& row : in_m1) by_id[row.player.id] = row;
  // Alpha reached 90 in the other match; within m1 its best is 40.
  EXPECT_EQ(by_id[alpha].encounter_confidence, 40);  // only the match's encounters count
  EXPECT_EQ(by_id[alpha].source_name, "manual");
  EXPECT_EQ(by_id[alpha].source_url, "https://z.example/alpha");  // independent of source_name
  EXPECT_EQ(by_id[bravo].source_name, "\xc3\xa9lan");
  auto everyone = db().dashboard_players(0);  // 0 means no match
  // Alpha, Bravo, Charlie and Lonely: without a filter a player needs neither an encounter nor a
  // lookup result to be listed.
  EXPECT_EQ(everyone.size(), 4u);
  for (const auto& row : everyone) {
    if (row.player.id == lonely) {
      EXPECT_EQ(row.encounter_confidence, std::nullopt);
    }
    if (row.player.id == charlie) {
      EXPECT_EQ(row.source_name, std::nullopt);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Lookup results

TEST_F(DatabaseTest, LookupResultsAreStoredWithTheirJsonAndRaiseTheBest) {
  const RowId id = db().save_detection("Ghost", "Apex", "z", "", 50);
  clock_.advance(10);
  LookupResult r = result_from("Varnock API", "https://example.test/ghost", 70);
  r.error_status = "rate_limited";
  r.platform = "pc";
  const RowId lr = db().save_lookup_result(id, r);
  auto p = db().player(id);
  // A lookup raises the player's best confidence from 50 to 70. The later one with 20 leaves it
  // there, as the best value does not go down.
  EXPECT_EQ(p->highest_confidence, 70);
  EXPECT_EQ(p->updated_at, "2024-05-01T12:35:06+00:00");
  clock_.advance(10);
  // Saved last but dated 2023, so the order by last_checked_at puts it second; ordering by id or
  // time of saving would put it first.
  db().save_lookup_result(id, result_from("local", "", 20, "2023-01-01T00:00:00+00:00"));
  EXPECT_EQ(db().player(id)->highest_confidence, 70);

  auto rows = db().lookup_results_for_player(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, lr);  // newest last_checked_at first
  EXPECT_EQ(rows[0].last_checked_at, "2024-05-01T12:35:06+00:00");
  // Compared with the text the same result object builds, so the stored JSON may not be altered on
  // its way into the table.
  EXPECT_EQ(rows[0].evidence_json, r.evidence_json());
  EXPECT_EQ(rows[0].source_url, "https://example.test/ghost");
  EXPECT_EQ(rows[1].last_checked_at, "2023-01-01T00:00:00+00:00");
  EXPECT_EQ(db().lookup_results_for_player(id + 1).size(), 0u);

  // A missing player still gets its row; no player changes.
  const std::string before = sqlite3_cli(path(), "SELECT * FROM players;");
  // A confidence of 99 would raise the best value of any player it wrongly reached, which makes an
  // unwanted update visible in the comparison below.
  db().save_lookup_result(4242, result_from("local", "", 99));
  EXPECT_EQ(db().lookup_results_for_player(4242).size(), 1u);
  EXPECT_EQ(sqlite3_cli(path(), "SELECT * FROM players;"), before);
}

// ---------------------------------------------------------------------------------------------
// Scan zones

TEST_F(DatabaseTest, ScanZonesAreTruncatedAndListedByGameInIdOrder) {
  // The fractions are cut toward zero: 10.9 becomes 10 and -3.7 becomes -3, where rounding down
  // would give -4.
  const RowId a = db().save_scan_zone("Apex", "kill_feed", 10.9, -3.7, 300.2, 40.99, "game_window");
  // Games are compared exactly, so "apex" is not "Apex". This zone lies between the two others in
  // id order and must be missing from the filtered list.
  const RowId b = db().save_scan_zone("apex", "lobby", 0, 0, 1, 1, "screen", false, 0.5);
  const RowId c = db().save_scan_zone("Apex", "scoreboard", 1, 2, 3, 4, "screen");
  auto apex = db().scan_zones("Apex");
  ASSERT_EQ(apex.size(), 2u);
  EXPECT_EQ(apex[0].id, a);
  EXPECT_EQ(apex[1].id, c);
  EXPECT_EQ(apex[0].x, 10);
  EXPECT_EQ(apex[0].y, -3);
  EXPECT_EQ(apex[0].width, 300);
  EXPECT_EQ(apex[0].height, 40);
  EXPECT_TRUE(apex[0].enabled);
  EXPECT_EQ(apex[0].scan_interval_seconds, 2.0);
  EXPECT_EQ(apex[0].created_at, "2024-05-01T12:34:56+00:00");
  auto all = db().scan_zones("");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].id, b);
  EXPECT_FALSE(all[1].enabled);
  EXPECT_EQ(all[1].scan_interval_seconds, 0.5);
  // Asks SQLite for the storage type: the coordinates must be stored as integers, not as reals
  // that happen to be whole, and the interval as a real even when it is 2.0.
  EXPECT_EQ(sqlite3_cli(path(), "SELECT enabled, typeof(x), typeof(scan_interval_seconds) FROM scan_zones;"),
            "1|integer|real\n0|integer|real\n1|integer|real\n");
  EXPECT_EQ(db().scan_zones("Warzone").size(), 0u);
}

TEST_F(DatabaseTest, AZoneIsEditedSwitchedAndRemovedByItsId) {
  const RowId kept = db().save_scan_zone("Apex", "kill_feed", 10, 20, 300, 100, "selected_region", true, 2.0);
  // Same game, name and rectangle as the first zone and only the interval differs, so an edit that
  // looked its row up by anything but the id would change both.
  const RowId edited = db().save_scan_zone("Apex", "kill_feed", 10, 20, 300, 100, "selected_region", true, 1.5);
  ASSERT_TRUE(db().update_scan_zone(edited, "lobby", 40, 50, 640, 220));
  ASSERT_TRUE(db().set_scan_zone_enabled(edited, false));
  std::vector<ScanZoneRow> zones = db().scan_zones("Apex");
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0].name, "kill_feed") << "the other zone is untouched";
  EXPECT_EQ(zones[0].x, 10);
  EXPECT_EQ(zones[1].name, "lobby");
  EXPECT_EQ((std::vector<std::int64_t>{zones[1].x, zones[1].y, zones[1].width, zones[1].height}),
            (std::vector<std::int64_t>{40, 50, 640, 220}));
  EXPECT_FALSE(zones[1].enabled);
  EXPECT_EQ(zones[1].source_type, "selected_region") << "source and interval are not edited";
  EXPECT_DOUBLE_EQ(zones[1].scan_interval_seconds, 1.5);

  EXPECT_TRUE(db().delete_scan_zone(edited));
  // The return value tells whether a row had that id. Editing or switching a zone that is gone
  // returns false in the same way instead of throwing or creating it again.
  EXPECT_FALSE(db().delete_scan_zone(edited)) << "already gone";
  EXPECT_FALSE(db().update_scan_zone(edited, "lobby", 0, 0, 20, 20));
  EXPECT_FALSE(db().set_scan_zone_enabled(edited, true));
  zones = db().scan_zones("Apex");
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].id, kept);
}

TEST_F(DatabaseTest, ScanZoneWithoutFiniteCoordinatesIsRefused) {
  // 1e300 is finite but far beyond a 64-bit integer, and converting such a double is undefined in
  // C++, so the range has to be checked before the conversion along with NaN and the infinities.
  const double bad[] = {std::nan(""), INFINITY, -INFINITY, 1e300};
  for (double v : bad) {
    EXPECT_THROW(db().save_scan_zone("Apex", "z", v, 0, 1, 1, "screen"), std::invalid_argument) << v;
    // SQLite stores a bound NaN as NULL, which the NOT NULL column would refuse with a storage
    // error. Expecting invalid_argument means the interval is checked before the statement runs.
    EXPECT_THROW(db().save_scan_zone("Apex", "z", 0, 0, 1, 1, "screen", true, std::nan("")),
                 std::invalid_argument);
  }
  EXPECT_EQ(count_rows(db(), "scan_zones"), 0);
}

// ---------------------------------------------------------------------------------------------
// Deletions

TEST_F(DatabaseTest, DeletingAPlayerKeepsItsHistoryApart) {
  const RowId id = db().save_detection("Ghost", "Apex", "z", "", 50);
  db().save_lookup_result(id, result_from("local", "", 10));
  db().delete_player(id);
  db().delete_player(id);  // no row: nothing happens
  EXPECT_EQ(db().player(id), std::nullopt);
  // The encounter and the lookup result still hold the old player id.
  EXPECT_EQ(count_rows(db(), "encounters"), 1);
  EXPECT_EQ(db().lookup_results_for_player(id).size(), 1u);
  const RowId again = db().save_detection("Ghost", "Apex", "z", "", 50);
  // The same name gets a higher id, so the rows left behind by the old player do not attach
  // themselves to the new one, which starts again at one detection.
  EXPECT_GT(again, id);
  EXPECT_EQ(db().player(again)->total_detections, 1);
}

TEST_F(DatabaseTest, DeletingAMatchKeepsItsEncountersWithItsId) {
  const RowId m = db().create_match("Apex");
  db().save_detection("Ghost", "Apex", "z", "", 50, m);
  db().delete_match(m);
  EXPECT_EQ(db().match(m), std::nullopt);
  // The schema says SET NULL for this reference, but with enforcement off the encounter keeps the
  // number and can still be listed by it.
  EXPECT_EQ(db().encounters_for_match(m).size(), 1u);
}

TEST_F(DatabaseTest, DeletingAllHistoryKeepsZonesCorrectionsAndSettings) {
  const RowId m = db().create_match("Apex");
  const RowId id = db().save_detection("Ghost", "Apex", "z", "", 50, m);
  db().save_lookup_result(id, result_from("local", "", 10));
  db().save_scan_zone("Apex", "kill_feed", 1, 2, 3, 4, "screen");
  db().save_user_correction("hide_player", "Ghost", "", "", id);
  // One report fills two tables, the report itself and the suppressed pair, which is why both are
  // expected to hold one row below.
  db().report_incorrect_match("Ghost", "p", "r");
  db().set_setting("k", 1);
  db().delete_all_history();
  for (const char* table : {"players", "encounters", "lookup_results", "matches"}) {
    EXPECT_EQ(count_rows(db(), table), 0) << table;
  }
  for (const char* table : {"scan_zones", "user_corrections", "incorrect_match_reports",
                            "suppressed_identity_matches", "settings"}) {
    EXPECT_EQ(count_rows(db(), table), 1) << table;
  }
  // Recording goes on under the old match id, and ids continue above the old ones.
  const RowId next = db().save_detection("Ghost", "Apex", "z", "", 50, m);
  EXPECT_GT(next, id);
  EXPECT_EQ(db().dashboard_players(m).size(), 1u);
  EXPECT_GT(db().create_match("Apex"), m);
}

// ---------------------------------------------------------------------------------------------
// Failures part-way leave the database as it was

TEST_F(DatabaseTest, AFailureInsideAnOperationLeavesNoneOfItsChanges) {
  // The rows are needed as targets: SQLite fires a row trigger once per affected row, so deleting
  // from an empty matches or players table would not fail at all.
  const RowId m = db().create_match("Apex");
  const RowId id = db().save_detection("Ghost", "Apex", "z", "", 50, m);
  db().save_lookup_result(id, result_from("local", "", 10));
  db().save_scan_zone("Apex", "kill_feed", 1, 2, 3, 4, "screen");
  const std::string before = snapshot();

  struct Case {
    const char* name;
    const char* trigger;  // a temporary trigger that fails the nth statement of the operation
    std::function<void(VarnockDB&)> operation;
  };
  const Case cases[] = {
      {"new player, failing encounter", "BEFORE INSERT ON encounters",
       [](VarnockDB& d) { d.save_detection("Newcomer", "Apex", "z", "", 50); }},
      {"known player, failing encounter", "BEFORE INSERT ON encounters",
       [](VarnockDB& d) { d.save_detection("Ghost", "Apex", "z", "", 99); }},
      {"lookup row, failing player update", "BEFORE UPDATE ON players",
       [id](VarnockDB& d) { d.save_lookup_result(id, result_from("local", "", 99)); }},
      {"history deletion, failing last table", "BEFORE DELETE ON matches",
       [](VarnockDB& d) { d.delete_all_history(); }},
      {"history deletion, failing third table", "BEFORE DELETE ON players",
       [](VarnockDB& d) { d.delete_all_history(); }},
      {"setting", "BEFORE INSERT ON settings", [](VarnockDB& d) { d.set_setting("k", 1); }},
      {"match end", "BEFORE UPDATE ON matches", [m](VarnockDB& d) { d.end_match(m); }},
  };
  for (const auto& c : cases) {
    // A TEMP trigger lives in this connection and not in the file, so the sqlite3 tool behind
    // snapshot() neither sees nor runs it. RAISE(ABORT) undoes the failing statement alone and
    // leaves the transaction open, so undoing the earlier statements is up to the operation
    // itself.
    db().conn().exec(std::string("CREATE TEMP TRIGGER fail_here ") + c.trigger +
                     " BEGIN SELECT RAISE(ABORT, 'simulated failure'); END");
    try {
      c.operation(db());
      ADD_FAILURE() << c.name << ": no error";
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find("simulated failure"), std::string::npos)
          << c.name << ": " << e.what();
    }
    // Dropped before the next round, which creates a trigger with the same name.
    db().conn().exec("DROP TRIGGER fail_here");
    // Needed beside the snapshot: changes in a transaction still open are invisible to another
    // process, so the snapshot alone would look unchanged without a rollback.
    EXPECT_FALSE(db().conn().in_transaction()) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
}

// Another process (the sqlite3 tool) takes a lock on the file and keeps it for a while.
class LockHolder {
 public:
  // The script takes the lock, creates the ready file, sleeps and ends without COMMIT, so the tool
  // exits and its transaction is rolled back. With -bail a failing lock statement stops the script
  // before the ready file exists, so that file proves the lock is held.
  LockHolder(const fs::path& db, const std::string& lock_sql, int seconds) {
    const fs::path ready = scratch_ / "ready";
    test::write_file(scratch_ / "lock.sql", lock_sql + "\n.shell touch '" + ready.string() +
                                                "'\n.shell sleep " + std::to_string(seconds) + "\n");
    const std::string script = (scratch_ / "lock.sql").string();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The child makes a few system calls and replaces itself with the tool. _exit is used on
      // failure because a normal exit would run the test program's exit handlers a second time, in
      // the copy.
      const int in = open(script.c_str(), O_RDONLY);
      if (in < 0) _exit(127);
      // The script becomes standard input, from which the tool in batch mode reads its commands.
      dup2(in, 0);
      execlp("sqlite3", "sqlite3", "-batch", "-bail", db.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Looks every 50 milliseconds, 200 times at most, so it gives up after about ten seconds;
    // locked() then tells the test.
    for (int i = 0; i < 200 && !fs::exists(ready); ++i) usleep(50'000);
    locked_ = fs::exists(ready);
  }
  // Blocks until the tool has finished its sleep, so leaving the scope can take the full number of
  // seconds. It also runs before scratch_ is destroyed, while the script may still be in use.
  ~LockHolder() { wait(); }
  bool locked() const { return locked_; }
  void wait() {
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      // Marks the child as collected, so an explicit wait() followed by the destructor does not
      // wait for a process id that is no longer ours.
      pid_ = -1;
    }
  }

 private:
  test::TempDir scratch_;
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST_F(DatabaseTest, AWriteLockHeldElsewhereFailsTheOperationAfterFiveSeconds) {
  const RowId id = db().save_detection("Ghost", "Apex", "z", "", 50);
  const std::string before = snapshot();
  {
    // Seven seconds outlast the five-second busy timeout, so the wait must end in a failure while
    // the lock is still held, with about two seconds to spare.
    LockHolder holder(path(), "BEGIN IMMEDIATE; INSERT INTO settings(key, value) VALUES ('other', '1');", 7);
    ASSERT_TRUE(holder.locked()) << "the other process could not take its lock";
    const auto start = std::chrono::steady_clock::now();
    try {
      db().save_detection("Ghost", "Apex", "z", "", 90);
      ADD_FAILURE() << "the operation did not wait for the lock";
    } catch (const DatabaseError& e) {
      // The low byte of an extended SQLite result code is its primary code, so variants of
      // SQLITE_BUSY are accepted as well.
      EXPECT_EQ(e.code() & 0xff, SQLITE_BUSY) << e.what();
      EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
    }
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Half a second of tolerance, as the timeout is made up of separate sleeps; a failure without
    // waiting would still be noticed.
    EXPECT_GE(waited, 4.5);
    EXPECT_FALSE(db().conn().in_transaction());
    // The holder's own insert has to be gone before the comparison, and it is rolled back when the
    // tool exits.
    holder.wait();
    EXPECT_EQ(snapshot(), before);
  }
  // Once the lock is gone the same connection works again.
  db().save_detection("Ghost", "Apex", "z", "", 90);
  // Two, not three: the detection that timed out counted nothing.
  EXPECT_EQ(db().player(id)->total_detections, 2);
}

// Write-ahead logging: a reader in the middle of a long read (the window filling its dashboard)
// never holds up a write, and a writer never holds up a reader.
TEST_F(DatabaseTest, ReadersAndTheWriterNeverWaitForEachOther) {
  db().save_detection("Ghost", "Apex", "z", "", 50);
  // The journal mode is stored in the file, so the tool's own connection reports it.
  EXPECT_EQ(sqlite3_cli(path(), "PRAGMA journal_mode;"), "wal\n");
  {
    // BEGIN alone takes no lock; the SELECT after it starts the read and keeps its view of the
    // file open during the sleep.
    LockHolder reader(path(), "BEGIN; SELECT count(*) FROM players;", 7);
    ASSERT_TRUE(reader.locked());
    // With no timeout a conflict fails at once instead of being hidden by a wait that happens to
    // succeed. The setting stays in force for the second half of the test too.
    db().conn().set_busy_timeout_ms(0);
    db().save_detection("Night_Owl", "Apex", "z", "", 70);  // no wait, no failure
  }
  {
    LockHolder writer(path(), "BEGIN IMMEDIATE; INSERT INTO settings(key, value) VALUES ('other', '1');", 7);
    ASSERT_TRUE(writer.locked());
    // Ghost and Night_Owl. Merely returning is half of the check, since a blocked read would throw
    // with the timeout at zero.
    EXPECT_EQ(db().players().size(), 2u) << "the committed rows, read while another writes";
  }
}

TEST_F(DatabaseTest, AFullDiskLeavesTheDatabaseAsItWas) {
  db().save_detection("Ghost", "Apex", "z", "", 50);
  const std::string before = snapshot();
  // Closed before the fork because an SQLite connection must not be carried into a child process.
  // The child opens its own.
  db_.reset();
  // The file-size limit holds for root too; the child writes until the limit stops it.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exceeding the limit raises SIGXFSZ, which by default kills the process. Ignored, the write
    // fails with an error instead, and SQLite can report it as it would a full disk.
    signal(SIGXFSZ, SIG_IGN);
    int code = 3;
    try {
      VarnockDB child(path());
      // Taken after opening, so the limit is the present size of the database file. It applies to
      // each file the child writes, including the write-ahead log, and not to the parent.
      const auto size = static_cast<rlim_t>(fs::file_size(path()));
      struct rlimit limit {
        size, size
      };
      setrlimit(RLIMIT_FSIZE, &limit);
      try {
        // 4 << 20 is 4 MiB of raw text, far more than the small database file, so the write cannot
        // fit whichever file it goes to first.
        child.save_detection("Newcomer", "Apex", "z", std::string(4 << 20, 'x'), 50);
        code = 1;  // stored beyond the limit: the fault did not happen
      } catch (const DatabaseError&) {
        code = 0;
      }
    } catch (...) {
      code = 2;
    }
    // Leaves without the test program's normal shutdown, so the child does not report results or
    // remove the fixture's directory under the parent.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Checked first because the exit code means nothing if a signal ended the child.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "1: the write was not stopped; 2: the child could not open the file";
  // Opening again has to cope with whatever the child's failed write left beside the file. Then
  // the structure is checked as a whole, and the rows against the earlier snapshot.
  db_ = std::make_unique<VarnockDB>(path(), clock_.clock());
  EXPECT_EQ(sqlite3_cli(path(), "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace varnock
