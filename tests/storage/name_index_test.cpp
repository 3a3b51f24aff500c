// The in-memory index of players' names behind the "same player" search: every write that changes
// a name keeps it equal to a fresh read of the table, and a write it was not told about (another
// connection) makes it read the table again.

#include "storage/name_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "storage/database.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

struct Seed {
  RowId ghost = 0, night = 0, blaze = 0;
  RowId ghost_encounter = 0;
};

// Fills a new database with three players whose names are far apart. The ids that save_detection
// returns are the ones merge_players, delete_player and the other calls below take.
Seed seed(VarnockDB& db) {
  Seed s;
  s.ghost = db.save_detection("Ghost_Rider", "Apex Legends", "kill_feed", "x", 80);
  s.night = db.save_detection("NightOwl", "Apex Legends", "kill_feed", "x", 70);
  s.blaze = db.save_detection("Blaze.TTV", "Apex Legends", "kill_feed", "x", 60);
  s.ghost_encounter = db.conn().last_insert_rowid();
  return s;
}

TEST(PlayerNameIndex, EveryWriteThatChangesANameKeepsTheIndexRight) {
  struct Case {
    const char* what;
    // The ids are passed in because they exist only once the case's own database has been seeded.
    std::function<void(VarnockDB&, const Seed&)> write;
  };
  const Case cases[] = {
      {"a new player",
       [](VarnockDB& db, const Seed&) { db.save_detection("Zed_42", "Apex Legends", "z", "x"); }},
      {"a sighting under a slightly different name renames the player",
       [](VarnockDB& db, const Seed&) { db.save_detection("Ghost_Riderr", "Apex Legends", "z", "x"); }},
      {"an edited gamer tag",
       [](VarnockDB& db, const Seed& s) {
         db.save_user_correction("edit_gamer_tag", "NightOwl", "DayHawk_9", "", s.night);
       }},
      {"a merge", [](VarnockDB& db, const Seed& s) { db.merge_players(s.ghost, s.blaze); }},
      {"a deleted player", [](VarnockDB& db, const Seed& s) { db.delete_player(s.night); }},
      {"the whole history deleted", [](VarnockDB& db, const Seed&) { db.delete_all_history(); }},
      {"a write that changes no name",
       [](VarnockDB& db, const Seed& s) { db.set_player_label(s.ghost, "important"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new database, so deleting the whole history in one leaves the next
    // unaffected.
    test::TempDir dir;
    VarnockDB db(dir / "varnock.sqlite");
    const Seed s = seed(db);
    // The index has to be loaded before the write. Otherwise the first read afterwards would build
    // it from the finished table, and the upkeep during the write would go untested.
    db.name_index().ensure();
    ASSERT_TRUE(db.name_index().current());
    c.write(db, s);
    EXPECT_TRUE(db.name_index().current()) << "kept up to date, not merely dropped";
    // read_from_table gives the entries as the table holds them now, so a rename, merge or
    // deletion that the index missed shows as a difference.
    EXPECT_EQ(db.name_index().entries(), db.name_index().read_from_table());
  }
}

TEST(PlayerNameIndex, AWriteThroughAnotherConnectionIsSeen) {
  test::TempDir dir;
  VarnockDB db(dir / "varnock.sqlite");
  seed(db);
  db.name_index().ensure();
  {
    // This object has its own connection to the same file, so the index in db hears nothing of the
    // write. The block closes it before db is asked again.
    VarnockDB other(dir / "varnock.sqlite");
    other.save_detection("Sn1per_Fox", "Apex Legends", "z", "x");
  }
  EXPECT_FALSE(db.name_index().current());
  // There is no ensure() before this call: the search itself must notice the stale index and read
  // the table again. The name searched for has one letter more than the stored one, so it also
  // needs the similarity match.
  const std::optional<PlayerRow> found = db.find_similar_player("Sn1per_Foxx");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->display_name, "Sn1per_Fox");
  EXPECT_EQ(db.name_index().entries(), db.name_index().read_from_table());
}

}  // namespace
}  // namespace varnock
