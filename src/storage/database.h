#pragma once

// VarnockDB: the encounter history in one SQLite file — players, matches, encounters, lookup
// results, scan zones, the key-value table, and the user's corrections. One connection; every
// write operation is one transaction committed before it returns; values are always bound.
// Database failures throw DatabaseError (SQLite's message); invalid arguments throw
// std::invalid_argument.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/json_text.h"
#include "storage/lookup_result.h"
#include "storage/name_index.h"
#include "storage/sqlite.h"
#include "storage/time_stamps.h"

namespace varnock {

struct PlayerRow {
  RowId id = 0;
  std::string canonical_name;
  std::string display_name;
  std::string normalized_name;
  std::string game_name;
  std::string platform;
  std::string platform_handle;
  std::string epic_display_name;
  std::string activision_id;
  std::string xbox_gamertag;
  std::string psn_id;
  std::string steam_id;
  std::string tracker_handle;
  std::string creator_usernames_json = "{}";
  std::string last_verified_at;
  std::string verification_evidence_json = "[]";
  std::string previous_public_aliases_json = "[]";
  std::string user_confirmed_identity_status;
  std::string first_seen_at;
  std::string last_seen_at;
  std::int64_t total_detections = 0;
  std::int64_t total_matches_seen = 0;
  std::int64_t highest_confidence = 0;
  std::string user_label;
  std::string user_notes;
  std::string created_at;
  std::string updated_at;

  bool operator==(const PlayerRow&) const = default;
};

struct MatchRow {
  RowId id = 0;
  std::string game_name;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::string source_type;
  std::string notes;

  bool operator==(const MatchRow&) const = default;
};

struct EncounterRow {
  RowId id = 0;
  RowId player_id = 0;
  std::optional<RowId> match_id;
  std::string game_name;
  std::string source_zone;
  std::string raw_ocr_text;
  std::string detected_name;
  std::int64_t confidence = 0;
  std::string seen_at;

  bool operator==(const EncounterRow&) const = default;
};

// An encounter of a match with the figures of its player (encounters_for_match).
struct MatchEncounterRow {
  EncounterRow encounter;
  std::string display_name;
  std::int64_t highest_confidence = 0;
  std::int64_t total_detections = 0;

  bool operator==(const MatchEncounterRow&) const = default;
};

// One dashboard line: the player and the best of its encounters and lookup results.
struct DashboardPlayerRow {
  PlayerRow player;
  std::optional<std::int64_t> encounter_confidence;
  std::optional<std::string> source_name;
  std::optional<std::string> source_url;

  bool operator==(const DashboardPlayerRow&) const = default;
};

struct LookupResultRow {
  RowId id = 0;
  RowId player_id = 0;
  std::string source_name;
  std::string source_type;
  std::string source_url;
  std::string matched_username;
  std::int64_t confidence = 0;
  std::string evidence_json = "{}";
  std::string evidence_text;
  std::string last_checked_at;

  bool operator==(const LookupResultRow&) const = default;
};

// A stored capture rectangle. The capture code has its own zone type; the application converts.
struct ScanZoneRow {
  RowId id = 0;
  std::string game_name;
  std::string name;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool enabled = true;
  std::string source_type;
  double scan_interval_seconds = 2.0;
  std::string created_at;

  bool operator==(const ScanZoneRow&) const = default;
};

struct UserCorrectionRow {
  RowId id = 0;
  std::string correction_type;
  std::optional<RowId> player_id;
  std::optional<RowId> encounter_id;
  std::string original_value;
  std::string corrected_value;
  std::string reason;
  std::int64_t applied = 1;
  std::string created_at;

  bool operator==(const UserCorrectionRow&) const = default;
};

struct IncorrectMatchReportRow {
  RowId id = 0;
  std::optional<RowId> player_id;
  std::string detected_gamer_tag;
  std::string game;
  std::string platform;
  std::string matched_profile;
  std::string reason;
  std::string user_comment;
  std::string timestamp;
  std::string app_version;
  std::string source_provider;
  std::int64_t suppressed = 1;

  bool operator==(const IncorrectMatchReportRow&) const = default;
};

struct SuppressedIdentityMatchRow {
  RowId id = 0;
  std::string normalized_name;
  std::string matched_profile;
  std::string source_provider;
  std::string reason;
  std::string created_at;

  bool operator==(const SuppressedIdentityMatchRow&) const = default;
};

class VarnockDB {
 public:
  // Creates the parent directory and the file when missing, then brings the schema up to date.
  // Throws DatabaseError when the directory cannot be made or the file is not a usable database.
  // vfs names the SQLite VFS the file is opened through (empty: SQLite's default); the fault
  // tests open the file through one that fails chosen I/O calls.
  explicit VarnockDB(const std::filesystem::path& path = ".varnock-data/varnock.sqlite", WallClock clock = {},
                     const std::string& vfs = {});
  ~VarnockDB();
  VarnockDB(const VarnockDB&) = delete;
  VarnockDB& operator=(const VarnockDB&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The VFS it was opened through and its clock, for a second connection to the same file.
  const std::string& vfs() const { return vfs_; }
  const WallClock& clock() const { return clock_; }
  // The one connection. Callers may run their own statements on it.
  Connection& conn() { return conn_; }

  void migrate();
  void close();

  // The index behind find_similar_player, for checks that every write keeps it right.
  PlayerNameIndex& name_index() const { return name_index_; }

  // The time stamp every write uses (the injected clock's now).
  std::string now() const;

  // --- key-value table
  void set_setting(std::string_view key, const ordered_json& value);
  std::optional<ordered_json> get_setting(std::string_view key) const;
  ordered_json get_setting(std::string_view key, const ordered_json& default_value) const;

  // --- matches
  RowId create_match(std::string_view game_name, std::string_view source_type = "",
                     std::string_view notes = "");
  void end_match(RowId match_id);
  std::optional<MatchRow> match(RowId match_id) const;
  void delete_match(RowId match_id);

  // --- detections and players
  RowId save_detection(std::string_view detected_name, std::string_view game_name,
                       std::string_view source_zone, std::string_view raw_ocr_text,
                       std::int64_t confidence = 0, std::optional<RowId> match_id = std::nullopt);
  std::optional<PlayerRow> find_player_by_normalized(std::string_view normalized_name) const;
  // The first player in id order whose display name has similarity >= 90 with display_name.
  std::optional<PlayerRow> find_similar_player(std::string_view display_name) const;
  std::optional<PlayerRow> player(RowId player_id) const;
  std::vector<PlayerRow> players() const;
  std::vector<MatchEncounterRow> encounters_for_match(RowId match_id) const;
  std::vector<DashboardPlayerRow> dashboard_players(std::optional<RowId> match_id = std::nullopt) const;
  // The user's mark on a player ("important", or "" for none).
  void set_player_label(RowId player_id, std::string_view label);
  void delete_player(RowId player_id);
  void delete_all_history();

  // --- lookup results
  RowId save_lookup_result(RowId player_id, const LookupResult& result);
  std::vector<LookupResultRow> lookup_results_for_player(RowId player_id) const;

  // --- scan zones
  RowId save_scan_zone(std::string_view game_name, std::string_view name, double x, double y, double width,
                       double height, std::string_view source_type, bool enabled = true,
                       double scan_interval_seconds = 2.0);
  // The zones of one game (exact match), or of every game for the empty text; id order.
  std::vector<ScanZoneRow> scan_zones(std::string_view game_name = "") const;
  // A zone's name and rectangle, all in one write; false when no such zone is stored.
  bool update_scan_zone(RowId zone_id, std::string_view name, std::int64_t x, std::int64_t y, std::int64_t width,
                        std::int64_t height);
  bool set_scan_zone_enabled(RowId zone_id, bool enabled);
  bool delete_scan_zone(RowId zone_id);

  // --- corrections (corrections.cpp)
  RowId save_user_correction(std::string_view correction_type, std::string_view original_value,
                             std::string_view corrected_value = "", std::string_view reason = "",
                             std::optional<RowId> player_id = std::nullopt,
                             std::optional<RowId> encounter_id = std::nullopt);
  std::vector<UserCorrectionRow> user_corrections(std::optional<RowId> player_id = std::nullopt) const;
  RowId report_incorrect_match(std::string_view detected_gamer_tag, std::string_view matched_profile,
                               std::string_view reason, std::string_view game = "",
                               std::string_view platform = "", std::string_view user_comment = "",
                               std::string_view app_version = "", std::string_view source_provider = "",
                               std::optional<RowId> player_id = std::nullopt);
  std::vector<IncorrectMatchReportRow> incorrect_match_reports() const;
  std::vector<SuppressedIdentityMatchRow> suppressed_identity_matches() const;
  bool is_identity_match_suppressed(std::string_view detected_gamer_tag, std::string_view matched_profile,
                                    std::string_view source_provider = "") const;
  void delete_encounter(RowId encounter_id);
  void reset_corrections();
  void merge_players(RowId primary_id, RowId duplicate_id);
  // Sets the named identity fields, in the order given; other names are ignored.
  void update_player_identity(RowId player_id,
                              const std::vector<std::pair<std::string, std::string>>& fields);

  // --- a player's history, notes and mark; the rows of an export (history_queries.cpp)
  // An encounter with the start of its match (empty when it belongs to none, or to one since deleted).
  struct PlayerEncounterRow {
    EncounterRow encounter;
    std::string match_started_at;

    bool operator==(const PlayerEncounterRow&) const = default;
  };
  // A player, every encounter newest first and every stored look-up result newest first, read in
  // one transaction so the three agree. No player when the id is not stored.
  struct PlayerHistoryRows {
    std::optional<PlayerRow> player;
    std::vector<PlayerEncounterRow> encounters;
    std::vector<LookupResultRow> lookup_results;
  };
  PlayerHistoryRows player_history(RowId player_id) const;
  std::vector<PlayerEncounterRow> player_encounters(RowId player_id) const;
  // False when no such player is stored.
  bool set_player_notes(RowId player_id, std::string_view notes);
  bool clear_player_label(RowId player_id);

  // One encounter with what an export writes beside it.
  struct ExportEncounterRow {
    RowId encounter_id = 0;
    std::optional<RowId> match_id;
    std::string display_name;
    std::string comparison_key;
    std::string game_name;
    std::string source_zone;
    std::string seen_at;
    std::int64_t confidence = 0;
    std::int64_t player_highest_confidence = 0;
    // The player's stored look-up result of highest confidence, the newest among equals; empty
    // when there is none.
    std::string best_source_name;

    bool operator==(const ExportEncounterRow&) const = default;
  };
  // The encounters of one match, or of every match for nullopt, oldest first. visit gets each row
  // and the number of rows in all; it returns false to stop. Count and rows come from one read
  // transaction. Returns the number of rows visited.
  std::size_t visit_export_rows(std::optional<RowId> match_id,
                                const std::function<bool(const ExportEncounterRow&, std::size_t total)>& visit) const;
  std::size_t count_export_rows(std::optional<RowId> match_id) const;

 private:
  using NameEdit = PlayerNameIndex::Edit;

  void migrate_steps();
  bool name_index_current() const;
  // Commits the operation; when the index was current before it, applies the operation's own
  // name changes to the index and keeps it current, otherwise leaves it to be rebuilt.
  void commit_write(Transaction& tx, bool index_was_current, const std::vector<NameEdit>& edits = {});

  void update_player_identity_in_transaction(RowId player_id,
                                             const std::vector<std::pair<std::string, std::string>>& fields,
                                             const std::string& now);
  RowId save_user_correction_in_transaction(std::string_view correction_type, std::string_view original_value,
                                            std::string_view corrected_value, std::string_view reason,
                                            std::optional<RowId> player_id, std::optional<RowId> encounter_id,
                                            const std::string& now, std::vector<NameEdit>* edits);

  std::filesystem::path path_;
  WallClock clock_;
  std::string vfs_;
  mutable Connection conn_;
  // Kept up to date by the writes; the fuzzy search of save_detection reads it.
  mutable PlayerNameIndex name_index_;
};

}  // namespace varnock
