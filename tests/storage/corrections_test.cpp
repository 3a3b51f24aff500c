/*
 * Tests how user corrections, mismatch reports, suppressions, player merges and identity updates
 * change the database, and how corrections turn into a bounded score adjustment. The first tests
 * run without storage, on requests and correction rows built in memory. The rest share a fixture
 * with a database in a temporary directory, a clock that moves when a test advances it, and one
 * detected player, Ghost. They act through the database object, then check its getters or compare
 * text dumps of the tables taken before and after. Where an operation must fail, those dumps show
 * that its earlier writes were undone too.
 */
#include "storage/corrections.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "support/fake_clock.h"
#include "support/storage_support.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

using test::sqlite3_cli;

namespace fs = std::filesystem;

constexpr double T0 = 1714566896.0;  // 2024-05-01T12:34:56+00:00
// The stored text form of T0. Later stamps are offsets from it: advancing the clock by 5 seconds
// gives 12:35:01.
constexpr const char* STAMP0 = "2024-05-01T12:34:56+00:00";

// Builds a row in memory with just the three values that the boost calculation is tested on; the
// other fields keep their defaults.
UserCorrectionRow correction(std::string type, std::string original, std::string corrected = "") {
  UserCorrectionRow row;
  row.correction_type = std::move(type);
  row.original_value = std::move(original);
  row.corrected_value = std::move(corrected);
  return row;
}

// ---------------------------------------------------------------------------------------------
// Requests and the local adjustment

TEST(CorrectionRequest, ValidationChecksTheTypeThenTheOriginalValue) {
  struct Case {
    const char* type;
    const char* original;
    const char* error;  // nullptr: valid
  };
  // Types are compared exactly, so a different letter case is unsupported. The original value is
  // tested for emptiness without trimming, which is why a single space passes.
  const Case cases[] = {
      {"rename", "Ghost", "Unsupported correction type: rename"},
      {"rename", "", "Unsupported correction type: rename"},  // the type is checked first
      {"", "Ghost", "Unsupported correction type: "},
      {"Edit_Gamer_Tag", "Ghost", "Unsupported correction type: Edit_Gamer_Tag"},
      {"edit_gamer_tag", "", "original_value is required"},
      {"separate_duplicate", "", "original_value is required"},
      {"edit_gamer_tag", "Ghost", nullptr},
      {"block_lookup", " ", nullptr},
  };
  for (const auto& c : cases) {
    CorrectionRequest request{c.type, c.original, "", "", std::nullopt, std::nullopt};
    if (c.error == nullptr) {
      EXPECT_NO_THROW(request.validate()) << c.type;
      continue;
    }
    try {
      request.validate();
      // Reached when validate() did not throw. ADD_FAILURE is non-fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << c.type << "/" << c.original << " passed";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // Keeps the published list and the predicate in step: a type added to one but not accepted by
  // the other fails here.
  for (auto type : CORRECTION_TYPES) EXPECT_TRUE(is_correction_type(type)) << type;
}

// A confirmation or an edit adds 5; a rejection, an incorrect identity or a block subtracts 10;
// the sum is kept within -25 and 15. Four confirmations make 20 and give 15, three blocks make -30
// and give -25, and one confirmation with one block gives 5 - 10 = -5.
TEST(LocalMatchingBoost, AddsConfirmationsSubtractsRejectionsWithinBounds) {
  struct Case {
    const char* what;
    std::vector<UserCorrectionRow> corrections;
    const char* name;
    int boost;
  };
  // Repeats one correction about Ghost n times, to push the sum past a bound.
  const auto many = [](int n, const char* type) {
    return std::vector<UserCorrectionRow>(static_cast<std::size_t>(n), correction(type, "Ghost"));
  };
  const Case cases[] = {
      {"none", {}, "Ghost", 0},
      {"two confirmations", many(2, "confirm_gamer_tag"), "Ghost", 10},
      {"four confirmations reach the ceiling", many(4, "confirm_gamer_tag"), "Ghost", 15},
      {"three blocks reach the floor", many(3, "block_lookup"), "Ghost", -25},
      {"edit matched by its corrected value", {correction("edit_gamer_tag", "Gh0st", "Ghost")}, "Ghost", 5},
      {"letter case is ignored", {correction("reject_gamer_tag", "GHOST")}, "ghost", -10},
      {"full lower-casing of other scripts",
       {correction("incorrect_identity", "\xce\xa3\xce\x9f\xce\xa6")},
       "\xcf\x83\xce\xbf\xcf\x86",
       -10},
      {"another name counts nothing", many(3, "block_lookup"), "Ghostly", 0},
      {"no trimming", many(1, "confirm_gamer_tag"), " Ghost", 0},
      {"neutral types",
       {correction("merge_duplicate", "Ghost"), correction("hide_player", "Ghost")},
       "Ghost",
       0},
      {"mixed", {correction("confirm_gamer_tag", "Ghost"), correction("block_lookup", "ghost")}, "Ghost", -5},
      {"a long history stays in range", many(100000, "block_lookup"), "Ghost", -25},
  };
  // Names must be equal after lower-casing, so Ghostly and a Ghost with a leading space collect
  // nothing. The long history would sum to -1000000 without the lower bound.
  for (const auto& c : cases) {
    EXPECT_EQ(local_matching_boost_from_corrections(c.corrections, c.name), c.boost) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// Stored corrections

class CorrectionsTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / "varnock.sqlite"; }
  VarnockDB& db() { return *db_; }
  // The table name is joined into the SQL because a bound parameter can stand for a value but not
  // for an identifier. Pass only literal names from the tests.
  std::int64_t count(const std::string& table) {
    Statement s = db().conn().prepare("SELECT COUNT(*) FROM " + table);
    s.step();
    return s.get_int64(0);
  }
  // Dumps six tables as one string. Sorting by id makes the text repeatable, so two equal
  // snapshots mean that no row was added, removed or altered, ids and timestamps included.
  std::string snapshot() {
    return sqlite3_cli(path(),
                       "SELECT * FROM players ORDER BY id; SELECT * FROM encounters ORDER BY id;"
                       "SELECT * FROM lookup_results ORDER BY id; SELECT * FROM user_corrections ORDER BY id;"
                       "SELECT * FROM incorrect_match_reports ORDER BY id;"
                       "SELECT * FROM suppressed_identity_matches ORDER BY id;");
  }

  // The order of these members matters. They are initialised from top to bottom: the database
  // needs the directory and the clock, and ghost_ needs the open database. Destruction runs in
  // reverse, so the database is closed before its directory goes away.
  test::TempDir dir_;
  test::FakeClock clock_{T0};
  std::unique_ptr<VarnockDB> db_ = std::make_unique<VarnockDB>(path(), clock_.clock());
  // Gives each test one player with one encounter. Tests rely on this first encounter having id 1
  // and on the counter starting at 1.
  RowId ghost_ = db_->save_detection("Ghost", "Apex", "kill_feed", "", 60);
};

TEST_F(CorrectionsTest, EachTypeHasItsEffect) {
  struct Case {
    const char* type;
    const char* corrected;
    bool with_player;
    // display, canonical, key, label, confirmed status, suppressions
    const char* expected;
  };
  // The expected text is the single player row with columns joined by a bar, followed by the
  // number of suppressions. The first case shows cleaning: quotes and outer spaces go from the
  // display name, and the key becomes ghostrider, with 0 read as o and the underscore dropped.
  const Case cases[] = {
      {"edit_gamer_tag", " \"Gh0st_Rider\" ", true, "Gh0st_Rider|Gh0st_Rider|ghostrider|||0"},
      {"edit_gamer_tag", "", true, "Ghost|Ghost|ghost|||0"},              // nothing to apply
      {"edit_gamer_tag", "Gh0st_Rider", false, "Ghost|Ghost|ghost|||0"},  // no player
      {"confirm_gamer_tag", "", true, "Ghost|Ghost|ghost||confirmed|0"},
      {"confirm_gamer_tag", "", false, "Ghost|Ghost|ghost|||0"},
      {"hide_player", "", true, "Ghost|Ghost|ghost|hidden||0"},
      {"hide_player", "", false, "Ghost|Ghost|ghost|||0"},
      {"reject_gamer_tag", "", true, "Ghost|Ghost|ghost|hidden||0"},
      {"block_lookup", "", false, "Ghost|Ghost|ghost|||1"},
      {"incorrect_identity", "x", true, "Ghost|Ghost|ghost|||0"},
      {"merge_duplicate", "x", true, "Ghost|Ghost|ghost|||0"},
      {"separate_duplicate", "x", true, "Ghost|Ghost|ghost|||0"},
  };
  // All cases reuse the same player, so its row and the suppressions are put back first. The text
  // 'before' is a marker in updated_at that no real timestamp can equal.
  for (const auto& c : cases) {
    db().conn().exec(
        "UPDATE players SET display_name = 'Ghost', canonical_name = 'Ghost', normalized_name = 'ghost', "
        "user_label = '', user_confirmed_identity_status = '', updated_at = 'before'");
    db().conn().exec("DELETE FROM suppressed_identity_matches");
    // Gives each correction a later timestamp than the one before, as the check below expects the
    // new row at the front of the list.
    clock_.advance(1);
    const auto player = c.with_player ? std::optional<RowId>(ghost_) : std::nullopt;
    const RowId id = db().save_user_correction(c.type, "Ghost", c.corrected, "because", player);
    EXPECT_EQ(
        sqlite3_cli(path(),
                    "SELECT display_name, canonical_name, normalized_name, user_label, "
                    "user_confirmed_identity_status, (SELECT count(*) FROM suppressed_identity_matches) "
                    "FROM players;"),
        std::string(c.expected) + "\n")
        << c.type << " " << c.corrected << " " << c.with_player;
    // Blocking a lookup changes the expected text through its suppression count, yet touches no
    // player. The test for with_player keeps that case among those whose updated_at must stay as
    // it was.
    const bool changed = std::string(c.expected) != "Ghost|Ghost|ghost|||0" && c.with_player;
    EXPECT_EQ(db().player(ghost_)->updated_at == "before", !changed) << c.type;
    auto rows = db().user_corrections();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].id, id);
    EXPECT_EQ(rows[0].correction_type, c.type);
    EXPECT_EQ(rows[0].player_id, player);
    // The correction row keeps the corrected value as typed, with its spaces and quotes; only the
    // player gets the cleaned form.
    EXPECT_EQ(rows[0].corrected_value, c.corrected);
    EXPECT_EQ(rows[0].reason, "because");
    // The flag is 1 even for types that changed nothing, such as merge_duplicate, so it does not
    // tell whether a player was altered.
    EXPECT_EQ(rows[0].applied, 1);
  }
}

TEST_F(CorrectionsTest, InvalidRequestsStoreNothing) {
  const std::string before = snapshot();
  EXPECT_THROW(db().save_user_correction("rename", "Ghost", "X", "", ghost_), std::invalid_argument);
  EXPECT_THROW(db().save_user_correction("hide_player", "", "", "", ghost_), std::invalid_argument);
  // A corrected tag that cleans to nothing would leave the player without a name.
  for (const char* empty_after_cleaning : {" ", "!!!", "\"\"", "\xe2\x80\x8b"}) {
    // These values are not empty as given, only after cleaning. A corrected value that is empty
    // from the start is accepted instead and leaves the tag alone, as the second case of
    // EachTypeHasItsEffect shows.
    try {
      db().save_user_correction("edit_gamer_tag", "Ghost", empty_after_cleaning, "", ghost_);
      ADD_FAILURE() << "accepted '" << empty_after_cleaning << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "corrected_value cannot be empty");
    }
  }
  EXPECT_EQ(snapshot(), before);
}

// RIDER and Rider share the key rider, and keys are unique among players. The conflict appears
// only when the player row is updated, so the whole operation has to be rolled back.
TEST_F(CorrectionsTest, EditOntoAnotherPlayersKeyFailsWhole) {
  db().save_detection("Rider", "Apex", "z", "", 10);
  const std::string before = snapshot();
  try {
    db().save_user_correction("edit_gamer_tag", "Ghost", "RIDER", "", ghost_);
    FAIL() << "two players with one key";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed: players.normalized_name"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(snapshot(), before);  // not even the correction row
  // A transaction left open would hold up later writes on this connection.
  EXPECT_FALSE(db().conn().in_transaction());
}

TEST_F(CorrectionsTest, BlockingTheSameValueTwiceAddsOneSuppression) {
  db().save_user_correction("block_lookup", "Sn1per_X", "", "first");
  clock_.advance(5);
  db().save_user_correction("block_lookup", "Sn1per_X", "", "second");
  // With a corrected value present, that value is what gets blocked, and the key is made from it
  // too, not from Ghost. The two calls above leave it empty, so the original value is used.
  db().save_user_correction("block_lookup", "Ghost", "https://example.test/profile", "third");
  EXPECT_EQ(count("user_corrections"), 3);
  auto suppressed = db().suppressed_identity_matches();
  ASSERT_EQ(suppressed.size(), 2u);
  EXPECT_EQ(suppressed[0].normalized_name, "snlperx");
  EXPECT_EQ(suppressed[0].matched_profile, "Sn1per_X");  // the value itself, not its key
  EXPECT_EQ(suppressed[0].source_provider, "");
  EXPECT_EQ(suppressed[0].reason, "first");  // the first one stays
  EXPECT_EQ(suppressed[0].created_at, STAMP0);
  EXPECT_EQ(suppressed[1].normalized_name, "httpsexampletestprofile");
  EXPECT_TRUE(db().is_identity_match_suppressed("SnIper_X", "Sn1per_X"));
}

// A second report on the same tag, profile and provider replaces the suppression, whereas a
// repeated block_lookup keeps the first. The reports themselves pile up, one row for each call.
TEST_F(CorrectionsTest, ReportsReplaceTheirSuppressionAndRecordACorrection) {
  db().report_incorrect_match("Sn1per_X", "https://example.test/a", "first", "Apex", "pc", "c", "1.0",
                              "tracker", ghost_);
  clock_.advance(5);
  const RowId second = db().report_incorrect_match("Sn1per_X", "https://example.test/a", "second", "Apex",
                                                   "pc", "", "", "tracker", ghost_);
  auto reports = db().incorrect_match_reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].id, second);  // newest first
  EXPECT_EQ(reports[0].timestamp, "2024-05-01T12:35:01+00:00");
  EXPECT_EQ(reports[1].user_comment, "c");
  EXPECT_EQ(reports[1].app_version, "1.0");
  EXPECT_EQ(reports[1].suppressed, 1);
  EXPECT_EQ(reports[1].player_id, ghost_);
  auto suppressed = db().suppressed_identity_matches();
  ASSERT_EQ(suppressed.size(), 1u);
  EXPECT_EQ(suppressed[0].reason, "second");
  EXPECT_EQ(suppressed[0].created_at, "2024-05-01T12:35:01+00:00");
  EXPECT_EQ(suppressed[0].id, 2);  // replaced, so a new id
  auto corrections = db().user_corrections(ghost_);
  ASSERT_EQ(corrections.size(), 2u);
  EXPECT_EQ(corrections[0].correction_type, "incorrect_identity");
  // The report maps onto the correction: the tag becomes the original value, the profile the
  // corrected value and the comment the reason.
  EXPECT_EQ(corrections[0].original_value, "Sn1per_X");
  EXPECT_EQ(corrections[0].corrected_value, "https://example.test/a");
  EXPECT_EQ(corrections[0].reason, "second");

  struct Case {
    const char* tag;
    const char* profile;
    const char* provider;
    bool suppressed;
  };
  // The tag is compared by its key, so case, separators, outer spaces and look-alike characters do
  // not matter. Profile and provider must equal the stored text.
  const Case cases[] = {
      {"Sn1per_X", "https://example.test/a", "tracker", true},
      {"SnIper-X", "https://example.test/a", "tracker", true},  // another written form, same key
      {" sn1per_x ", "https://example.test/a", "tracker", true},
      {"Sn1per_X", "https://example.test/a", "", false},  // the empty provider is no wildcard
      {"Sn1per_X", "https://example.test/a", "twitch", false},
      {"Sn1per_X", "https://example.test/A", "tracker", false},  // profiles compare exactly
      {"Sniper_Y", "https://example.test/a", "tracker", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db().is_identity_match_suppressed(c.tag, c.profile, c.provider), c.suppressed)
        << c.tag << " " << c.profile << " " << c.provider;
  }
}

TEST_F(CorrectionsTest, ReportWithoutPlayerStoresNoCorrection) {
  db().report_incorrect_match("Ghost", "p", "r");
  EXPECT_EQ(count("incorrect_match_reports"), 1);
  EXPECT_EQ(count("user_corrections"), 0);
  EXPECT_EQ(db().incorrect_match_reports()[0].player_id, std::nullopt);
  const std::string before = snapshot();
  try {
    // With a player, the report also saves a correction, and that step demands an original value.
    // The equal snapshots show that no report or suppression remains when it refuses.
    db().report_incorrect_match("", "p", "r", "", "", "", "", "", ghost_);
    FAIL() << "empty tag accepted with a player";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "original_value is required");
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(CorrectionsTest, CorrectionsListedNewestFirstPerPlayer) {
  const RowId other = db().save_detection("Rider", "Apex", "z", "", 10);
  db().save_user_correction("hide_player", "Ghost", "", "", ghost_);
  clock_.advance(1);
  db().save_user_correction("hide_player", "Rider", "", "", other);
  clock_.advance(1);
  // No encounter has id 77. The number is stored as given, without needing a matching row.
  db().save_user_correction("separate_duplicate", "Ghost", "", "", ghost_, 77);
  auto all = db().user_corrections();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].encounter_id, 77);
  EXPECT_EQ(all[2].original_value, "Ghost");
  EXPECT_EQ(db().user_corrections(ghost_).size(), 2u);
  EXPECT_EQ(db().user_corrections(0).size(), 3u);  // 0 means every player
}

TEST_F(CorrectionsTest, MergeMovesHistoryAndRecountsDetections) {
  const RowId dup = db().save_detection("Gh0st_", "Apex", "z", "", 90);  // key ghost: same player
  ASSERT_EQ(dup, ghost_);
  const RowId primary = ghost_;
  // Three detections now belong to the primary: one from the fixture, Gh0st_ and this one. Phantom
  // brings two more, which makes the 5 expected after the merge.
  db().save_detection("Ghost", "Apex", "z", "", 60);  // primary: 3 encounters
  const RowId duplicate = db().save_detection("Phantom", "Apex", "z", "", 99);
  db().save_detection("Phantom", "Apex", "z", "", 99);
  db().save_lookup_result(primary, LookupResult{});
  db().save_lookup_result(duplicate, LookupResult{});
  db().save_user_correction("hide_player", "Phantom", "", "", duplicate);
  // A copy, taken so that the merge cannot change the values compared below.
  const auto before = *db().player(primary);
  clock_.advance(10);
  db().merge_players(primary, duplicate);
  auto merged = db().player(primary);
  EXPECT_EQ(merged->total_detections, 5);
  // Phantom was saved with 99, yet the primary keeps its own earlier maximum.
  EXPECT_EQ(merged->highest_confidence, before.highest_confidence);  // not recomputed
  EXPECT_EQ(merged->display_name, before.display_name);
  EXPECT_EQ(merged->updated_at, "2024-05-01T12:35:06+00:00");
  EXPECT_EQ(db().player(duplicate), std::nullopt);
  EXPECT_EQ(db().lookup_results_for_player(primary).size(), 2u);
  // These rows still carry the id of the deleted player, so they are found under the old id and
  // not under the primary.
  EXPECT_EQ(db().user_corrections(duplicate).size(), 1u);  // corrections keep their id

  const std::string after = snapshot();
  // Merging a player with itself must do nothing, since an ordinary merge ends by deleting the
  // duplicate, here the only row left.
  db().merge_players(primary, primary);
  EXPECT_EQ(snapshot(), after);
}

TEST_F(CorrectionsTest, MergeIntoAMissingPlayerIsRefused) {
  const std::string before = snapshot();
  // Without this refusal the existing player would be deleted and its history handed to an id that
  // has no row.
  EXPECT_THROW(db().merge_players(999, ghost_), std::invalid_argument);
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(db().conn().in_transaction());
}

TEST_F(CorrectionsTest, IdentityFieldsOnlyFromTheList) {
  const std::string updated_before = db().player(ghost_)->updated_at;
  clock_.advance(3);
  // None of these names is in the list, so nothing is left to write and even updated_at stays the
  // same. The last one would alter the statement if field names went into the SQL unchecked.
  db().update_player_identity(ghost_, {{"game_name", "Other"}, {"display_name", "x"}, {"id = 5; --", "x"}});
  EXPECT_EQ(db().player(ghost_)->updated_at, updated_before);
  EXPECT_EQ(db().player(ghost_)->game_name, "Apex");

  // Unlisted names are skipped without blocking the others, and when a field is repeated the last
  // value wins.
  db().update_player_identity(ghost_, {{"psn_id", "ghost_psn"},
                                       {"user_label", "ignored"},
                                       {"creator_usernames_json", "{\"twitch\": \"g\"}"},
                                       {"psn_id", "ghost_psn2"},
                                       {"last_verified_at", "2024-05-01T00:00:00+00:00"}});
  auto p = db().player(ghost_);
  EXPECT_EQ(p->psn_id, "ghost_psn2");
  EXPECT_EQ(p->creator_usernames_json, "{\"twitch\": \"g\"}");
  EXPECT_EQ(p->last_verified_at, "2024-05-01T00:00:00+00:00");
  EXPECT_EQ(p->user_label, "");
  EXPECT_EQ(p->updated_at, "2024-05-01T12:34:59+00:00");
  db().update_player_identity(4242, {{"psn_id", "nobody"}});  // no row: nothing happens
  // Puts quotes and SQL text through each listed field. Reading steam_id back unchanged shows that
  // the value was stored as data and not run.
  for (auto field : IDENTITY_FIELDS) {
    db().update_player_identity(ghost_, {{std::string(field), "v'\"; DROP TABLE players; --"}});
  }
  EXPECT_EQ(db().player(ghost_)->steam_id, "v'\"; DROP TABLE players; --");
}

TEST_F(CorrectionsTest, DeletingAnEncounterChangesNoCounter) {
  db().save_user_correction("separate_duplicate", "Ghost", "", "", ghost_, 1);
  db().delete_encounter(1);
  EXPECT_EQ(count("encounters"), 0);
  // The counter is not derived from the encounter rows: it stays 1 with none left, and the
  // correction keeps pointing at the deleted id.
  EXPECT_EQ(db().player(ghost_)->total_detections, 1);
  EXPECT_EQ(db().user_corrections()[0].encounter_id, 1);
}

TEST_F(CorrectionsTest, ResetEmptiesTheThreeTablesOnly) {
  db().save_user_correction("hide_player", "Ghost", "", "", ghost_);
  db().save_user_correction("block_lookup", "Ghost");
  // By now each of the three tables to be emptied has rows, and the next call adds a lookup
  // result, so the checks on both groups mean something.
  db().report_incorrect_match("Ghost", "p", "r", "", "", "", "", "", ghost_);
  db().save_lookup_result(ghost_, LookupResult{});
  db().reset_corrections();
  EXPECT_EQ(count("user_corrections"), 0);
  EXPECT_EQ(count("incorrect_match_reports"), 0);
  EXPECT_EQ(count("suppressed_identity_matches"), 0);
  EXPECT_EQ(count("players"), 1);
  EXPECT_EQ(count("encounters"), 1);
  EXPECT_EQ(count("lookup_results"), 1);
  EXPECT_EQ(db().player(ghost_)->user_label, "hidden");  // effects stay
}

TEST_F(CorrectionsTest, AFailurePartWayLeavesEverythingAsItWas) {
  const RowId other = db().save_detection("Phantom", "Apex", "z", "", 10);
  // These rows are needed for the reset case: a delete trigger fires once per row, so on an empty
  // suppression table it would never fail.
  db().save_user_correction("block_lookup", "Ghost");
  db().report_incorrect_match("Ghost", "p", "r", "", "", "", "", "", ghost_);
  const std::string before = snapshot();
  struct Case {
    const char* name;
    const char* trigger;
    std::function<void(VarnockDB&)> operation;
  };
  // A local copy, because the lambdas capture locals by value but would reach the member ghost_
  // through the fixture pointer.
  const RowId ghost = ghost_;
  // Each trigger hits a late step, after the operation has already written something, so there is
  // earlier work to undo.
  const Case cases[] = {
      {"reset, failing last table", "BEFORE DELETE ON suppressed_identity_matches",
       [](VarnockDB& d) { d.reset_corrections(); }},
      {"merge, failing deletion", "BEFORE DELETE ON players",
       [=](VarnockDB& d) { d.merge_players(ghost, other); }},
      {"merge, failing recount", "BEFORE UPDATE ON players",
       [=](VarnockDB& d) { d.merge_players(ghost, other); }},
      {"report, failing correction", "BEFORE INSERT ON user_corrections",
       [=](VarnockDB& d) { d.report_incorrect_match("Ghost", "q", "r", "", "", "", "", "", ghost); }},
      {"hide, failing effect", "BEFORE UPDATE ON players",
       [=](VarnockDB& d) { d.save_user_correction("hide_player", "Ghost", "", "", ghost); }},
      {"block, failing suppression", "BEFORE INSERT ON suppressed_identity_matches",
       [](VarnockDB& d) { d.save_user_correction("block_lookup", "Other"); }},
  };
  for (const auto& c : cases) {
    // RAISE(ABORT) undoes just the current statement and leaves the transaction open, so the
    // operation itself must roll back the rest. A TEMP trigger belongs to this connection and is
    // not written to the database file.
    db().conn().exec(std::string("CREATE TEMP TRIGGER fail_here ") + c.trigger +
                     " BEGIN SELECT RAISE(ABORT, 'simulated failure'); END");
    EXPECT_THROW(c.operation(db()), DatabaseError) << c.name;
    // The trigger name is reused, so it must be gone before the next case. One snapshot serves all
    // cases because each must leave the data unchanged.
    db().conn().exec("DROP TRIGGER fail_here");
    EXPECT_FALSE(db().conn().in_transaction()) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
}

}  // namespace
}  // namespace varnock
