/*
 * Brings a database file to the current table layout, whether it is new or was made with fewer
 * player columns. Control runs through three steps in a fixed order: create the tables that do not
 * exist, append the player columns that are missing, then create the indexes. Each step checks
 * what is already there, so running it again on an up-to-date file changes nothing. Failures in
 * the first two steps reach the caller, while an index that does not fit an older table is
 * skipped.
 */
#include "storage/schema.h"

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

namespace varnock {

namespace {

// Table creation, in the order the file has always had them.
constexpr const char* CREATE_TABLES[] = {
    R"(CREATE TABLE IF NOT EXISTS players (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    canonical_name TEXT NOT NULL,
    display_name TEXT NOT NULL,
    normalized_name TEXT NOT NULL UNIQUE,
    game_name TEXT NOT NULL DEFAULT '',
    platform TEXT NOT NULL DEFAULT '',
    platform_handle TEXT NOT NULL DEFAULT '',
    epic_display_name TEXT NOT NULL DEFAULT '',
    activision_id TEXT NOT NULL DEFAULT '',
    xbox_gamertag TEXT NOT NULL DEFAULT '',
    psn_id TEXT NOT NULL DEFAULT '',
    steam_id TEXT NOT NULL DEFAULT '',
    tracker_handle TEXT NOT NULL DEFAULT '',
    creator_usernames_json TEXT NOT NULL DEFAULT '{}',
    last_verified_at TEXT NOT NULL DEFAULT '',
    verification_evidence_json TEXT NOT NULL DEFAULT '[]',
    previous_public_aliases_json TEXT NOT NULL DEFAULT '[]',
    user_confirmed_identity_status TEXT NOT NULL DEFAULT '',
    first_seen_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL,
    total_detections INTEGER NOT NULL DEFAULT 0,
    total_matches_seen INTEGER NOT NULL DEFAULT 0,
    highest_confidence INTEGER NOT NULL DEFAULT 0,
    user_label TEXT NOT NULL DEFAULT '',
    user_notes TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS matches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    game_name TEXT NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    source_type TEXT NOT NULL DEFAULT '',
    notes TEXT NOT NULL DEFAULT ''
))",
    R"(CREATE TABLE IF NOT EXISTS encounters (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    player_id INTEGER NOT NULL REFERENCES players(id) ON DELETE CASCADE,
    match_id INTEGER REFERENCES matches(id) ON DELETE SET NULL,
    game_name TEXT NOT NULL,
    source_zone TEXT NOT NULL,
    raw_ocr_text TEXT NOT NULL,
    detected_name TEXT NOT NULL,
    confidence INTEGER NOT NULL DEFAULT 0,
    seen_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS lookup_results (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    player_id INTEGER NOT NULL REFERENCES players(id) ON DELETE CASCADE,
    source_name TEXT NOT NULL,
    source_type TEXT NOT NULL DEFAULT '',
    source_url TEXT NOT NULL DEFAULT '',
    matched_username TEXT NOT NULL DEFAULT '',
    confidence INTEGER NOT NULL DEFAULT 0,
    evidence_json TEXT NOT NULL DEFAULT '{}',
    evidence_text TEXT NOT NULL DEFAULT '',
    last_checked_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS scan_zones (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    game_name TEXT NOT NULL,
    name TEXT NOT NULL,
    x INTEGER NOT NULL,
    y INTEGER NOT NULL,
    width INTEGER NOT NULL,
    height INTEGER NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    source_type TEXT NOT NULL,
    scan_interval_seconds REAL NOT NULL DEFAULT 2.0,
    created_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS user_corrections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    correction_type TEXT NOT NULL,
    player_id INTEGER REFERENCES players(id) ON DELETE CASCADE,
    encounter_id INTEGER REFERENCES encounters(id) ON DELETE CASCADE,
    original_value TEXT NOT NULL,
    corrected_value TEXT NOT NULL DEFAULT '',
    reason TEXT NOT NULL DEFAULT '',
    applied INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS incorrect_match_reports (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    player_id INTEGER REFERENCES players(id) ON DELETE SET NULL,
    detected_gamer_tag TEXT NOT NULL,
    game TEXT NOT NULL DEFAULT '',
    platform TEXT NOT NULL DEFAULT '',
    matched_profile TEXT NOT NULL,
    reason TEXT NOT NULL,
    user_comment TEXT NOT NULL DEFAULT '',
    timestamp TEXT NOT NULL,
    app_version TEXT NOT NULL DEFAULT '',
    source_provider TEXT NOT NULL DEFAULT '',
    suppressed INTEGER NOT NULL DEFAULT 1
))",
    R"(CREATE TABLE IF NOT EXISTS suppressed_identity_matches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    normalized_name TEXT NOT NULL,
    matched_profile TEXT NOT NULL,
    source_provider TEXT NOT NULL DEFAULT '',
    reason TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    UNIQUE(normalized_name, matched_profile, source_provider)
))",
};

// Columns an earlier file's players table lacks, added at its end in this order.
constexpr std::pair<const char*, const char*> PLAYER_MIGRATION_COLUMNS[] = {
    {"game_name", "''"},
    {"platform", "''"},
    {"platform_handle", "''"},
    {"epic_display_name", "''"},
    {"activision_id", "''"},
    {"xbox_gamertag", "''"},
    {"psn_id", "''"},
    {"steam_id", "''"},
    {"tracker_handle", "''"},
    {"creator_usernames_json", "'{}'"},
    {"last_verified_at", "''"},
    {"verification_evidence_json", "'[]'"},
    {"previous_public_aliases_json", "'[]'"},
    {"user_confirmed_identity_status", "''"},
};

// Lookups the history needs as it grows: a match's encounters, a player's encounters and a
// player's lookup results. An earlier file whose tables lack a column simply goes without.
constexpr const char* CREATE_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_encounters_match_player ON encounters(match_id, player_id, confidence)",
    "CREATE INDEX IF NOT EXISTS idx_encounters_player ON encounters(player_id, confidence)",
    "CREATE INDEX IF NOT EXISTS idx_lookup_results_player ON lookup_results(player_id, last_checked_at)",
};

}  // namespace

// A column added only to a CREATE TABLE statement reaches new files but not existing ones, because
// IF NOT EXISTS leaves a present table untouched. A new text column of players therefore needs an
// entry in PLAYER_MIGRATION_COLUMNS too, with the same default, and a place in the column lists
// that read it.
void apply_schema(Connection& conn) {
  // Must come first: the column check below needs a players table to inspect, and the indexes need
  // their tables. On a new file this already creates players with every migration column, so
  // nothing is found missing afterwards.
  for (const char* sql : CREATE_TABLES) conn.exec(sql);

  std::vector<std::string> existing;
  {
    // table_info gives one row per column, with the name at position 1. The names are copied out
    // and the statement goes out of scope before any ALTER TABLE changes the table it describes.
    Statement info = conn.prepare("PRAGMA table_info(players)");
    while (info.step()) existing.push_back(info.get_text(1));
  }
  // The statements are collected first and run later, so an up-to-date file opens no write
  // transaction here.
  std::vector<std::string> missing;
  for (const auto& [name, default_value] : PLAYER_MIGRATION_COLUMNS) {
    bool found = false;
    for (const auto& column : existing) found = found || column == name;
    if (!found) {
      // SQLite accepts a NOT NULL column on an existing table only with a non-null default, which
      // the existing rows then show. The default is pasted in as an SQL literal, so it carries its
      // own quotes: creator_usernames_json gives "ALTER TABLE players ADD COLUMN
      // creator_usernames_json TEXT NOT NULL DEFAULT '{}'".
      missing.push_back(std::string("ALTER TABLE players ADD COLUMN ") + name + " TEXT NOT NULL DEFAULT " +
                        default_value);
    }
  }
  if (!missing.empty()) {
    // One transaction for all additions, so a failure part-way does not leave only some of the
    // columns behind. Were that to happen by other means, the next run would add just the ones
    // still absent.
    Transaction tx(conn);
    for (const auto& sql : missing) conn.exec(sql);
    tx.commit();
  }

  // After the migration, so that the tables are in their final shape. Each index is tried on its
  // own, and one that cannot be built does not stop the next.
  for (const char* sql : CREATE_INDEXES) {
    try {
      conn.exec(sql);
    } catch (const DatabaseError& e) {
      // A table of an earlier layout without the indexed column: leave it as it is. A lock or
      // an unreadable file is a real failure.
      const int primary = e.code() & 0xff;
      // SQLite keeps the primary code in the low byte of an extended one: SQLITE_BUSY_SNAPSHOT is
      // 517, and 517 & 0xff is 5, SQLITE_BUSY, which is rethrown. A missing column is reported as
      // plain SQLITE_ERROR, so only that code lets the loop go on.
      if (primary != SQLITE_ERROR) throw;
    }
  }
}

}  // namespace varnock
