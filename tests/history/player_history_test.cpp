/*
 * Checks what load_player_history gathers for one player: encounters newest first with the start
 * of their match, lookup results, and the confidence, label and important mark drawn from them.
 * The data goes in mostly through the database's own calls, with a fake clock that sets the times.
 * The second test writes notes and clears the label, then loads the history again to see the
 * effect.
 */
#include "history/player_history.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

constexpr double T0 = 1714566896.0;  // 2024-05-01T12:34:56+00:00

class PlayerHistoryTest : public ::testing::Test {
 protected:
  PlayerHistoryTest() : clock(T0), db(dir / "varnock.sqlite", clock.clock()) {}

  test::TempDir dir;
  test::FakeClock clock;
  VarnockDB db;
};

TEST_F(PlayerHistoryTest, EncountersOfTwoMatchesNewestFirstWithTheirMatches) {
  const RowId first = db.create_match("Apex Legends");
  const RowId player = db.save_detection("Sn1per_X", "Apex Legends", "kill_feed", "Sn1per_X knocked", 40, first);
  // Each step of 60 seconds gives the next encounter a later time, so "newest first" has one right
  // answer. It also puts the start of the second match at 12:35:56.
  clock.advance(60);
  const RowId second = db.create_match("Apex Legends");
  db.save_detection("Sn1per_X", "Apex Legends", "squad_list", "Sn1per_X [TAG]", 55, second);
  clock.advance(60);
  db.save_detection("Sn1per_X", "Apex Legends", "kill_feed", "no match", 30);
  // Shares the second match with the player, so a query that picked by match instead of by player
  // would return a fourth encounter.
  db.save_detection("Bystander", "Apex Legends", "kill_feed", "Bystander", 90, second);
  db.delete_match(first);  // its encounters keep their match id; the match's start is gone

  LookupResult older;
  older.source_name = "verified";
  older.confidence = 70;
  older.last_checked_at = "2024-04-01T00:00:00+00:00";
  db.save_lookup_result(player, older);
  // A copy with the same confidence of 70, so only the later check time can put it first.
  LookupResult newer = older;
  newer.source_name = "backend";
  newer.last_checked_at = "2024-04-02T00:00:00+00:00";
  db.save_lookup_result(player, newer);

  const std::optional<PlayerHistory> history = load_player_history(db, player);
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->player.display_name, "Sn1per_X");
  ASSERT_EQ(history->encounters.size(), 3u);
  EXPECT_EQ(history->encounters[0].encounter.raw_ocr_text, "no match");
  EXPECT_EQ(history->encounters[0].encounter.match_id, std::nullopt);
  EXPECT_EQ(history->encounters[1].encounter.match_id, second);
  EXPECT_EQ(history->encounters[1].match_started_at, "2024-05-01T12:35:56+00:00");
  EXPECT_EQ(history->encounters[1].encounter.source_zone, "squad_list");
  EXPECT_EQ(history->encounters[2].encounter.match_id, first);
  EXPECT_EQ(history->encounters[2].match_started_at, "");
  ASSERT_EQ(history->lookup_results.size(), 2u);
  EXPECT_EQ(history->lookup_results[0].source_name, "backend");
  // The 70 comes from the lookup results; the detections reached 55 at most.
  EXPECT_EQ(history->confidence, 70);
  EXPECT_EQ(history->label, "possible");
  EXPECT_FALSE(history->important);

  EXPECT_FALSE(load_player_history(db, 9999).has_value());
}

TEST_F(PlayerHistoryTest, NotesAndTheImportantMark) {
  const RowId player = db.save_detection("Sn1per_X", "Apex Legends", "kill_feed", "x", 40);
  // What the dashboard's Mark Important stores.
  db.conn().prepare("UPDATE players SET user_label = ? WHERE id = ?").bind(1, "important").bind(2, player).run();
  EXPECT_TRUE(load_player_history(db, player)->important);

  // Moves the clock from 12:34:56 to 12:35:01, the updated_at expected below. Both writes happen
  // at that same instant.
  clock.advance(5);
  EXPECT_TRUE(db.set_player_notes(player, "camps the ridge; \"never\" pushes\nsecond line"));
  EXPECT_TRUE(db.clear_player_label(player));
  const PlayerRow stored = *db.player(player);
  EXPECT_EQ(stored.user_notes, "camps the ridge; \"never\" pushes\nsecond line");
  EXPECT_EQ(stored.user_label, "");
  EXPECT_EQ(stored.updated_at, "2024-05-01T12:35:01+00:00");
  EXPECT_FALSE(load_player_history(db, player)->important);

  // An id without a player is reported by a false return, not by an exception.
  EXPECT_FALSE(db.set_player_notes(9999, "nobody"));
  EXPECT_FALSE(db.clear_player_label(9999));

  // The fuzzy name search still finds the player after these writes.
  EXPECT_EQ(db.find_similar_player("Sn1per_X")->id, player);
}

}  // namespace
}  // namespace varnock
