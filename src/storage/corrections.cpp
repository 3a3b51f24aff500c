/*
 * Stores what the user says about detected names and matched profiles, and carries it out on the
 * player and suppression tables. The public writers open a transaction, ask name_index_current
 * before they change anything, write, and end with commit_write, which also gets the name edits
 * where a player's name is set or a player is removed. The helpers ending in _in_transaction open
 * none of their own, so one action can write several tables under one commit and one time stamp.
 * Suppressions are keyed by the comparison key of the detected name, and
 * is_identity_match_suppressed looks them up by the same key.
 */
#include "storage/corrections.h"

#include <algorithm>
#include <stdexcept>

#include "recognition/normalizer.h"
#include "recognition/unicode_text.h"

namespace varnock {

namespace {

// An exact, case-sensitive match. update_player_identity_in_transaction relies on it to decide
// which names may become part of an SQL statement.
bool is_identity_field(std::string_view name) {
  return std::find(IDENTITY_FIELDS.begin(), IDENTITY_FIELDS.end(), name) != IDENTITY_FIELDS.end();
}

// read_correction takes these columns by position, so a change of order or number here must be
// made there too.
constexpr const char* CORRECTION_COLUMNS =
    "id, correction_type, player_id, encounter_id, original_value, corrected_value, reason, applied, "
    "created_at";

// The statement must stand on a row. The two ids are read as optional because a correction may be
// stored without a player or an encounter.
UserCorrectionRow read_correction(const Statement& s) {
  UserCorrectionRow r;
  r.id = s.get_int64(0);
  r.correction_type = s.get_text(1);
  r.player_id = s.get_optional_int64(2);
  r.encounter_id = s.get_optional_int64(3);
  r.original_value = s.get_text(4);
  r.corrected_value = s.get_text(5);
  r.reason = s.get_text(6);
  r.applied = s.get_int64(7);
  r.created_at = s.get_text(8);
  return r;
}

}  // namespace

bool is_correction_type(std::string_view correction_type) {
  return std::find(CORRECTION_TYPES.begin(), CORRECTION_TYPES.end(), correction_type) !=
         CORRECTION_TYPES.end();
}

// Throws std::invalid_argument for an unknown type or an empty original value. An empty
// corrected_value passes, since several types have no use for one.
void CorrectionRequest::validate() const {
  if (!is_correction_type(correction_type)) {
    throw std::invalid_argument("Unsupported correction type: " + correction_type);
  }
  if (original_value.empty()) throw std::invalid_argument("original_value is required");
}

// Adds up the corrections that name the detected name, as original or as corrected value, ignoring
// case only; comparison keys are not used here. Two confirmations and one block give 5 + 5 - 10 =
// 0. Types outside the two groups, such as hide_player, count nothing.
int local_matching_boost_from_corrections(const std::vector<UserCorrectionRow>& corrections,
                                          std::string_view detected_name) {
  const std::string name = unicode::to_lower(detected_name);
  int boost = 0;
  for (const auto& correction : corrections) {
    if (name != unicode::to_lower(correction.original_value) &&
        name != unicode::to_lower(correction.corrected_value)) {
      continue;
    }
    const std::string_view type = correction.correction_type;
    if (type == "edit_gamer_tag" || type == "confirm_gamer_tag") {
      boost += 5;
    } else if (type == "block_lookup" || type == "reject_gamer_tag" || type == "incorrect_identity") {
      boost -= 10;
    }
    // Bounded as it goes, so no list length can overflow the sum; the clamp below is what counts.
    boost = std::clamp(boost, -1'000'000, 1'000'000);
  }
  // The narrow bounds are applied once, at the end, so the order of the corrections does not
  // matter. Five confirmations and then a block make 25 - 10 = 15; clamped to 15 at each step they
  // would have ended at 5.
  return std::clamp(boost, -25, 15);
}

// ---------------------------------------------------------------------------------------------
// VarnockDB: corrections, reports, suppression, merges, identity fields

RowId VarnockDB::save_user_correction(std::string_view correction_type, std::string_view original_value,
                                      std::string_view corrected_value, std::string_view reason,
                                      std::optional<RowId> player_id, std::optional<RowId> encounter_id) {
  // Read once, so the correction and the player or suppression row it changes carry the same time.
  const std::string stamp = now();
  Transaction tx(conn_);
  // Asked before the first write, so that the answer describes the state before this change;
  // commit_write receives it together with the edits.
  const bool index_current = name_index_current();
  std::vector<NameEdit> edits;
  const RowId id = save_user_correction_in_transaction(correction_type, original_value, corrected_value,
                                                       reason, player_id, encounter_id, stamp, &edits);
  commit_write(tx, index_current, edits);
  return id;
}

// Stores the correction, then carries out what its type asks for. The caller must hold the
// transaction and commit it: the row and its effect belong together. edits may be null when the
// caller has no name change to pass on; otherwise a changed name is appended to it.
RowId VarnockDB::save_user_correction_in_transaction(std::string_view correction_type,
                                                     std::string_view original_value,
                                                     std::string_view corrected_value,
                                                     std::string_view reason, std::optional<RowId> player_id,
                                                     std::optional<RowId> encounter_id,
                                                     const std::string& now, std::vector<NameEdit>* edits) {
  const CorrectionRequest request{std::string(correction_type),
                                  std::string(original_value),
                                  std::string(corrected_value),
                                  std::string(reason),
                                  player_id,
                                  encounter_id};
  // The checks that can throw, this one and the one on the edited name, come before the first
  // statement, so a refused request has written nothing.
  request.validate();
  std::optional<NormalizedName> edited;
  // An edit without a corrected value skips this and leaves edited empty; it is then recorded, but
  // no player is renamed.
  if (request.correction_type == "edit_gamer_tag" && !request.corrected_value.empty()) {
    edited = normalize_name(request.corrected_value);
    // A value of only spaces or symbols would leave the player without a name.
    if (edited->display_name.empty()) throw std::invalid_argument("corrected_value cannot be empty");
  }

  // applied is written as a literal 1 and has no placeholder, so now is bound as 7 although
  // created_at is the eighth column.
  conn_
      .prepare(
          "INSERT INTO user_corrections(correction_type, player_id, encounter_id, original_value, "
          "corrected_value, reason, applied, created_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?)")
      .bind(1, request.correction_type)
      .bind(2, request.player_id)
      .bind(3, request.encounter_id)
      .bind(4, request.original_value)
      .bind(5, request.corrected_value)
      .bind(6, request.reason)
      .bind(7, now)
      .run();
  // Must be read here: the block_lookup branch below may insert into another table, after which
  // the connection would report that row's id.
  const RowId id = conn_.last_insert_rowid();

  // Types without a branch below, such as incorrect_identity, are only recorded, and so are those
  // that need a player when none is given.
  const std::string& type = request.correction_type;
  if (type == "edit_gamer_tag" && player_id && edited) {
    conn_
        .prepare(
            "UPDATE players SET display_name = ?, canonical_name = ?, normalized_name = ?, updated_at = ? "
            "WHERE id = ?")
        .bind(1, edited->display_name)
        .bind(2, edited->display_name)
        .bind(3, edited->comparison_key)
        .bind(4, now)
        .bind(5, *player_id)
        .run();
    // No row is changed when the player does not exist, and then no edit may be reported for the
    // name index.
    if (conn_.changes() > 0 && edits != nullptr) {
      edits->push_back({NameEdit::Kind::kSet, *player_id, edited->comparison_key});
    }
  } else if (type == "confirm_gamer_tag" && player_id) {
    // The helper silently drops names missing from IDENTITY_FIELDS, so this column has to stay in
    // that list for a confirmation to have an effect.
    update_player_identity_in_transaction(*player_id, {{"user_confirmed_identity_status", "confirmed"}}, now);
  } else if ((type == "hide_player" || type == "reject_gamer_tag") && player_id) {
    // Hiding and rejecting both only label the player; the row and its history stay.
    conn_.prepare("UPDATE players SET user_label = 'hidden', updated_at = ? WHERE id = ?")
        .bind(1, now)
        .bind(2, *player_id)
        .run();
  } else if (type == "block_lookup") {
    // What is blocked is the corrected value, or the original one when no corrected value was
    // given. The same value serves as the matched profile and, through its comparison key, as the
    // name.
    const std::string& value =
        request.corrected_value.empty() ? request.original_value : request.corrected_value;
    // A block that already exists keeps its first reason and time, unlike report_incorrect_match,
    // which replaces them.
    conn_
        .prepare(
            "INSERT INTO suppressed_identity_matches(normalized_name, matched_profile, source_provider, "
            "reason, "
            "created_at) VALUES (?, ?, '', ?, ?) "
            "ON CONFLICT(normalized_name, matched_profile, source_provider) DO NOTHING")
        .bind(1, comparison_key_for(value))
        .bind(2, value)
        .bind(3, request.reason)
        .bind(4, now)
        .run();
  }
  return id;
}

std::vector<UserCorrectionRow> VarnockDB::user_corrections(std::optional<RowId> player_id) const {
  // An id of 0 means no filter, just as no id does. The same flag guards the WHERE clause and its
  // bind, which must go together.
  const bool filtered = player_id.has_value() && *player_id != 0;
  std::string sql = std::string("SELECT ") + CORRECTION_COLUMNS + " FROM user_corrections ";
  if (filtered) sql += "WHERE player_id = ? ";
  // The id settles the order of corrections that carry the same time.
  sql += "ORDER BY created_at DESC, id DESC";
  Statement s = conn_.prepare(sql);
  if (filtered) s.bind(1, *player_id);
  std::vector<UserCorrectionRow> rows;
  while (s.step()) rows.push_back(read_correction(s));
  return rows;
}

// Writes the report, the suppression of the match and, for a known player, a correction, all in
// one transaction and with one time stamp. Returns the id of the report.
RowId VarnockDB::report_incorrect_match(std::string_view detected_gamer_tag, std::string_view matched_profile,
                                        std::string_view reason, std::string_view game,
                                        std::string_view platform, std::string_view user_comment,
                                        std::string_view app_version, std::string_view source_provider,
                                        std::optional<RowId> player_id) {
  // With a player, a correction is stored further down, and its validation would refuse an empty
  // original value. Checking here refuses it before the transaction starts; a report without a
  // player may have an empty tag.
  if (player_id && detected_gamer_tag.empty()) {
    throw std::invalid_argument("original_value is required");
  }
  const std::string key = comparison_key_for(detected_gamer_tag);
  const std::string stamp = now();

  Transaction tx(conn_);
  const bool index_current = name_index_current();
  conn_
      .prepare(
          "INSERT INTO incorrect_match_reports(player_id, detected_gamer_tag, game, platform, "
          "matched_profile, "
          "reason, user_comment, timestamp, app_version, source_provider, suppressed) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)")
      .bind(1, player_id)
      .bind(2, detected_gamer_tag)
      .bind(3, game)
      .bind(4, platform)
      .bind(5, matched_profile)
      .bind(6, reason)
      .bind(7, user_comment)
      .bind(8, stamp)
      .bind(9, app_version)
      .bind(10, source_provider)
      .run();
  // Taken before the suppression is inserted, because that insert would change the connection's
  // last row id.
  const RowId id = conn_.last_insert_rowid();
  // The latest report's reason and time replace an earlier suppression of the same match.
  conn_
      .prepare(
          "INSERT OR REPLACE INTO suppressed_identity_matches(normalized_name, matched_profile, "
          "source_provider, "
          "reason, created_at) VALUES (?, ?, ?, ?, ?)")
      .bind(1, key)
      .bind(2, matched_profile)
      .bind(3, source_provider)
      .bind(4, reason)
      .bind(5, stamp)
      .run();
  // The tag becomes the original value and the profile the corrected one, so
  // local_matching_boost_from_corrections later takes 10 off for either name. This type renames
  // nobody, hence no list for edits.
  if (player_id) {
    save_user_correction_in_transaction("incorrect_identity", detected_gamer_tag, matched_profile, reason,
                                        player_id, std::nullopt, stamp, nullptr);
  }
  commit_write(tx, index_current);
  return id;
}

// Newest first, with the id settling equal times. The columns are read by position, 0 to 11, in
// the order of the SELECT.
std::vector<IncorrectMatchReportRow> VarnockDB::incorrect_match_reports() const {
  Statement s = conn_.prepare(
      "SELECT id, player_id, detected_gamer_tag, game, platform, matched_profile, reason, user_comment, "
      "timestamp, app_version, source_provider, suppressed FROM incorrect_match_reports "
      "ORDER BY timestamp DESC, id DESC");
  std::vector<IncorrectMatchReportRow> rows;
  while (s.step()) {
    IncorrectMatchReportRow r;
    r.id = s.get_int64(0);
    r.player_id = s.get_optional_int64(1);
    r.detected_gamer_tag = s.get_text(2);
    r.game = s.get_text(3);
    r.platform = s.get_text(4);
    r.matched_profile = s.get_text(5);
    r.reason = s.get_text(6);
    r.user_comment = s.get_text(7);
    r.timestamp = s.get_text(8);
    r.app_version = s.get_text(9);
    r.source_provider = s.get_text(10);
    r.suppressed = s.get_int64(11);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<SuppressedIdentityMatchRow> VarnockDB::suppressed_identity_matches() const {
  Statement s = conn_.prepare(
      "SELECT id, normalized_name, matched_profile, source_provider, reason, created_at "
      "FROM suppressed_identity_matches ORDER BY id");
  std::vector<SuppressedIdentityMatchRow> rows;
  while (s.step()) {
    SuppressedIdentityMatchRow r;
    r.id = s.get_int64(0);
    r.normalized_name = s.get_text(1);
    r.matched_profile = s.get_text(2);
    r.source_provider = s.get_text(3);
    r.reason = s.get_text(4);
    r.created_at = s.get_text(5);
    rows.push_back(std::move(r));
  }
  return rows;
}

// The tag is compared by its comparison key, so spellings that share a key are suppressed
// together. Profile and provider must match as stored: a suppression for one provider does not
// cover another.
bool VarnockDB::is_identity_match_suppressed(std::string_view detected_gamer_tag,
                                             std::string_view matched_profile,
                                             std::string_view source_provider) const {
  Statement s = conn_.prepare(
      "SELECT 1 FROM suppressed_identity_matches WHERE normalized_name = ? AND matched_profile = ? "
      "AND source_provider = ? LIMIT 1");
  s.bind(1, comparison_key_for(detected_gamer_tag)).bind(2, matched_profile).bind(3, source_provider);
  // True as soon as one row is found.
  return s.step();
}

// An id that does not exist deletes nothing and is not an error.
void VarnockDB::delete_encounter(RowId encounter_id) {
  Transaction tx(conn_);
  const bool index_current = name_index_current();
  conn_.prepare("DELETE FROM encounters WHERE id = ?").bind(1, encounter_id).run();
  commit_write(tx, index_current);
}

void VarnockDB::reset_corrections() {
  // One transaction, so a failure part-way never leaves reports without their suppressions.
  Transaction tx(conn_);
  // Only the three tables below are emptied. Names already edited and players already labelled
  // hidden are not put back by these statements.
  const bool index_current = name_index_current();
  conn_.exec("DELETE FROM user_corrections");
  conn_.exec("DELETE FROM incorrect_match_reports");
  conn_.exec("DELETE FROM suppressed_identity_matches");
  commit_write(tx, index_current);
}

// Moves the duplicate's encounters and lookup results to the primary player and then deletes the
// duplicate. The early return matters: with equal ids the delete would remove the very player that
// is to be kept.
void VarnockDB::merge_players(RowId primary_id, RowId duplicate_id) {
  if (primary_id == duplicate_id) return;
  const std::string stamp = now();
  Transaction tx(conn_);
  const bool index_current = name_index_current();
  // Merging into a missing player would delete the duplicate and leave its history pointing
  // at nothing.
  if (!player(primary_id)) {
    throw std::invalid_argument("merge_players: no player with id " + std::to_string(primary_id));
  }
  // Both moves must come before the delete, so that no encounter or lookup result still points at
  // the duplicate when its row goes.
  conn_.prepare("UPDATE encounters SET player_id = ? WHERE player_id = ?")
      .bind(1, primary_id)
      .bind(2, duplicate_id)
      .run();
  conn_.prepare("UPDATE lookup_results SET player_id = ? WHERE player_id = ?")
      .bind(1, primary_id)
      .bind(2, duplicate_id)
      .run();
  conn_.prepare("DELETE FROM players WHERE id = ?").bind(1, duplicate_id).run();
  // Tells commit_write that the duplicate's name is gone; a removal needs no key.
  const std::vector<NameEdit> edits = {{NameEdit::Kind::kRemove, duplicate_id, ""}};
  // Counts the encounters afresh instead of adding the two totals, so it has to follow the move: 3
  // encounters of the primary and 2 of the duplicate give 5.
  conn_
      .prepare(
          "UPDATE players SET total_detections = (SELECT COUNT(*) FROM encounters WHERE player_id = ?), "
          "updated_at = ? WHERE id = ?")
      .bind(1, primary_id)
      .bind(2, stamp)
      .bind(3, primary_id)
      .run();
  commit_write(tx, index_current, edits);
}

// Wraps the helper in its own transaction. No name edits are passed to commit_write.
void VarnockDB::update_player_identity(RowId player_id,
                                       const std::vector<std::pair<std::string, std::string>>& fields) {
  const std::string stamp = now();
  Transaction tx(conn_);
  const bool index_current = name_index_current();
  update_player_identity_in_transaction(player_id, fields, stamp);
  commit_write(tx, index_current);
}

void VarnockDB::update_player_identity_in_transaction(
    RowId player_id, const std::vector<std::pair<std::string, std::string>>& fields, const std::string& now) {
  // Only the fixed column names of the list ever reach the statement text; a name given twice
  // keeps its first place and its last value.
  std::vector<std::pair<std::string_view, std::string_view>> kept;
  for (const auto& field_value : fields) {
    const std::string& name = field_value.first;
    const std::string& value = field_value.second;
    // An unknown name is skipped without an error, and the other fields are still written.
    if (!is_identity_field(name)) continue;
    auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.first == name; });
    if (it != kept.end()) {
      // kept holds views into fields, so the caller's vector must stay unchanged until the
      // statement has run.
      it->second = value;
    } else {
      const auto field = *std::find(IDENTITY_FIELDS.begin(), IDENTITY_FIELDS.end(), name);
      kept.emplace_back(field, value);
    }
  }
  // With nothing left to set, the player is not touched at all, not even its updated_at.
  if (kept.empty()) return;
  std::string sql = "UPDATE players SET ";
  // Column names cannot be bound as parameters, so they go into the text while the values are
  // bound below. Given a=1, b=2, a=3, with a and b standing for listed names, the text sets a and
  // then b, and the values bound are 3 and 2.
  for (const auto& [name, value] : kept) {
    sql += name;
    sql += " = ?, ";
  }
  sql += "updated_at = ? WHERE id = ?";
  Statement s = conn_.prepare(sql);
  int index = 1;
  // Must run through kept in the same order as the loop that built the text. With two fields the
  // values take 1 and 2, the time 3 and the player id 4.
  for (const auto& [name, value] : kept) s.bind(index++, value);
  s.bind(index++, now);
  s.bind(index, player_id);
  // A player id that does not exist matches no row, and the call ends without an error.
  s.run();
}

}  // namespace varnock
