// Every write of the encounter database under injected I/O errors: each file call the write
// makes fails in turn (once, for good, or as a full disk), and the file afterwards, opened
// afresh, must hold the state before the write or the state after it, never one between; the
// caller must hear of the failure, and the same connection must keep working once I/O does.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/database.h"
#include "support/fake_clock.h"
#include "support/fault_vfs.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using test::FaultMode;
using test::FaultVfs;
using test::WriteFault;

constexpr double T0 = 1714566896.0;  // 2024-05-01T12:34:56+00:00

void exec_sql(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  const std::string message = err != nullptr ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

LookupResult lookup(std::string source, int confidence) {
  LookupResult r;
  r.source_name = std::move(source);
  r.source_type = "backend";
  r.source_url = "https://example.invalid/p/ghost";
  r.matched_username = "Ghost_Rider";
  r.evidence_text = "same handle";
  r.confidence = confidence;
  return r;
}

struct SeedIds {
  RowId ghost = 0, night = 0, blaze = 0, spare = 0;
  RowId open_match = 0, ended_match = 0;
  RowId encounter = 0;
};

// A history with something in every table and enough rows that a write spans several pages.
SeedIds seed(VarnockDB& db) {
  SeedIds ids;
  db.set_setting("ui.theme", "dark");
  db.set_setting("lookup.sources", ordered_json::array({"a", "b"}));
  ids.ended_match = db.create_match("Fortnite", "window", "evening");
  ids.open_match = db.create_match("Apex Legends", "window");
  ids.ghost = db.save_detection("Ghost_Rider", "Fortnite", "kill_feed", "Ghost_Rider eliminated", 81,
                                ids.ended_match);
  ids.night =
      db.save_detection("NightOwl99", "Fortnite", "kill_feed", "NightOwl99 knocked", 64, ids.ended_match);
  ids.blaze =
      db.save_detection("Blaze#1234", "Apex Legends", "squad_banner", "Blaze#1234", 90, ids.open_match);
  ids.spare =
      db.save_detection("Quartz.Lynx", "Apex Legends", "kill_feed", "Quartz.Lynx", 55, ids.open_match);
  ids.encounter = db.conn().last_insert_rowid();
  const char* words[] = {"Amber",  "Basalt",  "Cobalt",  "Dune",    "Ember",  "Fjord",  "Garnet", "Harbor",
                         "Indigo", "Juniper", "Kestrel", "Lantern", "Marble", "Nimbus", "Onyx",   "Pylon"};
  for (int i = 0; i < 16; ++i) {
    const std::string name = std::string(words[i]) + "_" + std::to_string(1000 + i * 37);
    db.save_detection(name, "Fortnite", "kill_feed", name + " eliminated " + std::string(200, 'x'), 50 + i,
                      ids.ended_match);
  }
  db.end_match(ids.ended_match);
  db.save_lookup_result(ids.ghost, lookup("tracker", 72));
  db.save_scan_zone("Fortnite", "kill_feed", 1500, 80, 400, 200, "window");
  db.save_user_correction("block_lookup", "Nimbus_1481", "", "not this one");
  db.report_incorrect_match("Blaze#1234", "blaze-official", "wrong person", "Apex Legends", "pc", "", "1.0",
                            "tracker", ids.blaze);
  return ids;
}

// Run on the same connection once the fault is lifted: a setting and a sighting of a seeded
// player, so a connection stuck in a transaction or a stale in-memory name index shows.
void probe(VarnockDB& db) {
  db.set_setting("fault.probe", "after");
  db.save_detection("Ghost_Rlder", "Fortnite", "kill_feed", "Ghost_Rlder", 70);
}

struct Operation {
  const char* name;
  std::function<void(VarnockDB&)> run;
  bool on_open = false;  // the write is the schema update made while opening an older file
};

struct Variant {
  const char* name;
  FaultMode mode;
  WriteFault write;
};

constexpr Variant VARIANTS[] = {
    {"one failing call", FaultMode::kOnce, WriteFault::kIoError},
    {"failing for good", FaultMode::kSticky, WriteFault::kIoError},
    {"disk full for good", FaultMode::kSticky, WriteFault::kFull},
};

class DatabaseFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    VarnockDB db(base(), clock_.clock());
    ids_ = seed(db);
    db.close();
    // An older file whose players table lacks the newer columns: opening it alters the table.
    exec_sql(old_base(),
             test::read_file(fs::path(VARNOCK_SOURCE_DIR) / "tests/fixtures/storage/db/old_players.sql"));
  }

  fs::path base() const { return dir_ / "base.sqlite"; }
  fs::path old_base() const { return dir_ / "old.sqlite"; }
  fs::path work() const { return dir_ / "work.sqlite"; }

  void fresh_copy(const fs::path& from) {
    fs::remove(fs::path(work().string() + "-journal"));
    // Removed, not overwritten: MinGW's copy_file takes any existing target for the source itself
    // (every file has inode 0 there) and refuses to overwrite it.
    fs::remove(work());
    fs::copy_file(from, work());
  }

  // The file after running steps without any fault on a fresh copy of the base.
  std::string reference(const Operation& op, bool with_op, bool with_probe) {
    const std::string key = std::string(op.name) + (with_op ? "+op" : "") + (with_probe ? "+probe" : "");
    if (auto found = references_.find(key); found != references_.end()) return found->second;
    fresh_copy(op.on_open ? old_base() : base());
    if (with_op || with_probe) {
      VarnockDB db(work(), clock_.clock());
      if (with_op && !op.on_open) op.run(db);
      if (with_probe) probe(db);
    }
    return references_[key] = test::dump_database(work());
  }

  struct Figures {
    int fault_points = 0;
    int hot_journals = 0;
  };

  Figures campaign(const Operation& op, const Variant& variant) {
    Figures figures;
    const std::string before = reference(op, false, false);
    const std::string after = reference(op, true, false);
    const std::string before_probe = reference(op, false, true);
    const std::string after_probe = reference(op, true, true);
    EXPECT_NE(before, after) << op.name << " changes nothing, so its faults show nothing";

    FaultVfs& vfs = FaultVfs::instance();
    for (std::int64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(op.name) + ", " + variant.name + ", call " + std::to_string(n));
      fresh_copy(op.on_open ? old_base() : base());
      std::optional<VarnockDB> db;
      bool threw = false;
      std::string error;
      vfs.arm(0);
      try {
        if (op.on_open) vfs.arm(n, variant.mode, variant.write);
        db.emplace(work(), clock_.clock(), FaultVfs::NAME);
        if (!op.on_open) {
          vfs.arm(n, variant.mode, variant.write);
          op.run(*db);
        }
      } catch (const DatabaseError& e) {
        threw = true;
        error = e.what();
      }
      const bool hit = vfs.hit();
      const std::string failure = vfs.first_failure();
      // A lasting failure ends the run: closing while it lasts makes the rollback fail too, so
      // only the next opening can restore the file, from the journal left behind. A passing
      // failure is retried on the same connection.
      if (hit && variant.mode == FaultMode::kSticky) {
        db.reset();
        if (fs::exists(work().string() + "-journal") && fs::file_size(work().string() + "-journal") > 0)
          ++figures.hot_journals;
      }
      vfs.disarm();

      if (!hit) {
        // Past the last fault point: the write went through untouched.
        EXPECT_FALSE(threw) << error;
        if (db) probe(*db);
        db.reset();
        EXPECT_EQ(test::dump_database(work()), after_probe);
        figures.fault_points = static_cast<int>(n - 1);
        return figures;
      }

      // A failure SQLite absorbed must have left the write complete; any other must reach us.
      bool probed = false;
      if (!db && variant.mode == FaultMode::kSticky && !op.on_open) {
        db.emplace(work(), clock_.clock());
      }
      if (db) {
        try {
          probe(*db);
          probed = true;
        } catch (const DatabaseError& e) {
          ADD_FAILURE() << "the connection stays broken after " << failure << ": " << e.what();
        }
      }
      db.reset();
      const std::string state = test::dump_database(work());
      if (!threw) {
        EXPECT_EQ(state, probed ? after_probe : after)
            << failure << " was ignored but the write is incomplete";
      } else if (probed) {
        EXPECT_TRUE(state == before_probe || state == after_probe)
            << failure << " left a state between before and after (" << error << "):\n"
            << state;
      } else {
        EXPECT_TRUE(state == before || state == after)
            << failure << " left a state between before and after (" << error << "):\n"
            << state;
      }
      if (::testing::Test::HasFailure()) {
        figures.fault_points = static_cast<int>(n);
        return figures;
      }
    }
  }

  test::TempDir dir_;
  test::FakeClock clock_{T0};
  SeedIds ids_;
  std::map<std::string, std::string> references_;
};

TEST_F(DatabaseFaults, EveryWriteIsAllOrNothingUnderEveryFailingFileCall) {
  const SeedIds& id = ids_;
  const std::vector<Operation> operations = {
      {"set_setting (new key)", [](VarnockDB& db) { db.set_setting("notifications.sound", true); }},
      {"set_setting (replace)", [](VarnockDB& db) { db.set_setting("ui.theme", "light"); }},
      {"create_match", [](VarnockDB& db) { db.create_match("Call of Duty", "window", "late"); }},
      {"end_match", [&](VarnockDB& db) { db.end_match(id.open_match); }},
      {"delete_match", [&](VarnockDB& db) { db.delete_match(id.ended_match); }},
      {"save_detection (new player)",
       [&](VarnockDB& db) {
         db.save_detection("Vortex_77", "Fortnite", "kill_feed", "Vortex_77", 88, id.open_match);
       }},
      {"save_detection (known player)",
       [&](VarnockDB& db) { db.save_detection("NightOwl99", "Fortnite", "kill_feed", "NightOwl99", 99); }},
      {"save_detection (similar name)",
       [&](VarnockDB& db) {
         db.save_detection("Blaze#1284", "Apex Legends", "kill_feed", "Blaze#1284", 60);
       }},
      {"delete_player", [&](VarnockDB& db) { db.delete_player(id.night); }},
      {"delete_all_history", [](VarnockDB& db) { db.delete_all_history(); }},
      {"save_lookup_result",
       [&](VarnockDB& db) { db.save_lookup_result(id.ghost, lookup("directory", 96)); }},
      {"save_scan_zone",
       [](VarnockDB& db) {
         db.save_scan_zone("Apex Legends", "squad_banner", 10.5, 20, 300, 60.9, "window");
       }},
      {"save_user_correction (edit_gamer_tag)",
       [&](VarnockDB& db) {
         db.save_user_correction("edit_gamer_tag", "Blaze#1234", "Blaze#4321", "typo", id.blaze);
       }},
      {"save_user_correction (confirm_gamer_tag)",
       [&](VarnockDB& db) { db.save_user_correction("confirm_gamer_tag", "Ghost_Rider", "", "", id.ghost); }},
      {"save_user_correction (block_lookup)",
       [](VarnockDB& db) { db.save_user_correction("block_lookup", "Onyx_1518", "", "private"); }},
      {"save_user_correction (hide_player)",
       [&](VarnockDB& db) { db.save_user_correction("hide_player", "Quartz.Lynx", "", "", id.spare); }},
      {"report_incorrect_match",
       [&](VarnockDB& db) {
         db.report_incorrect_match("Ghost_Rider", "ghost-rider-yt", "different person", "Fortnite", "pc",
                                   "not him", "1.0", "directory", id.ghost);
       }},
      {"delete_encounter", [&](VarnockDB& db) { db.delete_encounter(id.encounter); }},
      {"reset_corrections", [](VarnockDB& db) { db.reset_corrections(); }},
      {"merge_players", [&](VarnockDB& db) { db.merge_players(id.ghost, id.spare); }},
      {"update_player_identity",
       [&](VarnockDB& db) {
         db.update_player_identity(id.night, {{"platform", "psn"}, {"psn_id", "NightOwl99"}});
       }},
      {"opening an older file", [](VarnockDB&) {}, /*on_open=*/true},
  };

  int total = 0;
  for (const auto& variant : VARIANTS) {
    int hot_journals = 0;
    for (const auto& op : operations) {
      const Figures figures = campaign(op, variant);
      total += figures.fault_points;
      hot_journals += figures.hot_journals;
      std::printf("%-42s %-20s %3d fault points, %2d hot journals rolled back\n", op.name, variant.name,
                  figures.fault_points, figures.hot_journals);
      if (HasFailure()) return;
    }
    // When the failure lasts, the rollback fails too and only the next opening can restore
    // the file from its journal: that recovery has to have been exercised.
    if (variant.mode == FaultMode::kSticky) {
      EXPECT_GT(hot_journals, 0) << variant.name << " never left a hot journal behind";
    }
  }
  std::printf("%d faults injected\n", total);
}

}  // namespace
}  // namespace varnock
