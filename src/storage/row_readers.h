/*
 * Pairs column lists for SELECT statements with functions that turn the current result row into a
 * struct. The readers fetch by position, not by name, so a list and its reader must change
 * together and keep the same order. A query puts the list into its SQL, steps the statement, then
 * calls the reader while that row is current. Naming the columns also keeps positions fixed when a
 * table's own column order differs, as it does after columns were appended to an older players
 * table.
 */
#pragma once

// Column lists and row readers shared by the files that query the encounter database; internal to
// storage.

#include "storage/database.h"

namespace varnock::rows {

inline constexpr const char* PLAYER_COLUMNS =
    "id, canonical_name, display_name, normalized_name, game_name, platform, platform_handle, "
    "epic_display_name, activision_id, xbox_gamertag, psn_id, steam_id, tracker_handle, "
    "creator_usernames_json, last_verified_at, verification_evidence_json, previous_public_aliases_json, "
    "user_confirmed_identity_status, first_seen_at, last_seen_at, total_detections, total_matches_seen, "
    "highest_confidence, user_label, user_notes, created_at, updated_at";
// Positions run from 0 to 26, so in a join that selects the player columns first, the next column
// is at 27, the offset to pass to the following reader.
inline constexpr int PLAYER_COLUMN_COUNT = 27;

// The same columns in the same order as PLAYER_COLUMNS, for queries that alias players as p;
// read_player serves both lists, so edit them together.
inline constexpr const char* PLAYER_COLUMNS_P =
    "p.id, p.canonical_name, p.display_name, p.normalized_name, p.game_name, p.platform, p.platform_handle, "
    "p.epic_display_name, p.activision_id, p.xbox_gamertag, p.psn_id, p.steam_id, p.tracker_handle, "
    "p.creator_usernames_json, p.last_verified_at, p.verification_evidence_json, "
    "p.previous_public_aliases_json, p.user_confirmed_identity_status, p.first_seen_at, p.last_seen_at, "
    "p.total_detections, p.total_matches_seen, p.highest_confidence, p.user_label, p.user_notes, "
    "p.created_at, p.updated_at";

// c is the position of the id column in the result row; with c = 9, after the nine encounter
// columns, display_name is read from position 11.
inline PlayerRow read_player(const Statement& s, int c = 0) {
  PlayerRow p;
  p.id = s.get_int64(c + 0);
  p.canonical_name = s.get_text(c + 1);
  p.display_name = s.get_text(c + 2);
  p.normalized_name = s.get_text(c + 3);
  p.game_name = s.get_text(c + 4);
  p.platform = s.get_text(c + 5);
  p.platform_handle = s.get_text(c + 6);
  p.epic_display_name = s.get_text(c + 7);
  p.activision_id = s.get_text(c + 8);
  p.xbox_gamertag = s.get_text(c + 9);
  p.psn_id = s.get_text(c + 10);
  p.steam_id = s.get_text(c + 11);
  p.tracker_handle = s.get_text(c + 12);
  p.creator_usernames_json = s.get_text(c + 13);
  p.last_verified_at = s.get_text(c + 14);
  p.verification_evidence_json = s.get_text(c + 15);
  p.previous_public_aliases_json = s.get_text(c + 16);
  p.user_confirmed_identity_status = s.get_text(c + 17);
  p.first_seen_at = s.get_text(c + 18);
  p.last_seen_at = s.get_text(c + 19);
  p.total_detections = s.get_int64(c + 20);
  p.total_matches_seen = s.get_int64(c + 21);
  p.highest_confidence = s.get_int64(c + 22);
  p.user_label = s.get_text(c + 23);
  p.user_notes = s.get_text(c + 24);
  p.created_at = s.get_text(c + 25);
  p.updated_at = s.get_text(c + 26);
  return p;
}

inline constexpr const char* ENCOUNTER_COLUMNS_E =
    "e.id, e.player_id, e.match_id, e.game_name, e.source_zone, e.raw_ocr_text, e.detected_name, "
    "e.confidence, e.seen_at";

inline EncounterRow read_encounter(const Statement& s, int c = 0) {
  EncounterRow e;
  e.id = s.get_int64(c + 0);
  e.player_id = s.get_int64(c + 1);
  // NULL when the encounter has no match, or when its match was deleted (ON DELETE SET NULL), so
  // it must stay distinct from a real id.
  e.match_id = s.get_optional_int64(c + 2);
  e.game_name = s.get_text(c + 3);
  e.source_zone = s.get_text(c + 4);
  e.raw_ocr_text = s.get_text(c + 5);
  e.detected_name = s.get_text(c + 6);
  e.confidence = s.get_int64(c + 7);
  e.seen_at = s.get_text(c + 8);
  return e;
}

inline constexpr const char* MATCH_COLUMNS = "id, game_name, started_at, ended_at, source_type, notes";

// Takes no offset, so the match columns must come first in the query's result.
inline MatchRow read_match(const Statement& s) {
  MatchRow m;
  m.id = s.get_int64(0);
  m.game_name = s.get_text(1);
  m.started_at = s.get_text(2);
  // The one nullable column of matches; an absent end time is kept apart from an empty text.
  m.ended_at = s.get_optional_text(3);
  m.source_type = s.get_text(4);
  m.notes = s.get_text(5);
  return m;
}

}  // namespace varnock::rows
