/*
 * Stores matches, detected players, encounters, lookup results, settings and scan zones in one
 * SQLite file. Opening prepares the directory, configures the connection and applies the schema
 * before other calls are possible. The write methods share one shape: check and convert the input,
 * open a Transaction, note whether the name index is current, run the statements, then finish
 * through commit_write with whatever name edits they made. save_detection is the central path: it
 * normalizes a name, looks for the player first by exact key and then by similarity over the name
 * index, and records an encounter under the player found or created. Reads run plain statements
 * and return copies of the rows, with an empty optional or vector when nothing matches.
 */
#include "storage/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "recognition/normalizer.h"
#include "recognition/unicode_text.h"
#include "storage/row_readers.h"
#include "storage/schema.h"

namespace varnock {

using namespace rows;

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;
// In the formula below, one replaced letter costs d = 2, a removal and an insertion. Two 10-letter
// keys differing in one letter score (1 - 2/20) * 100 = 90 and count as the same player; two
// 9-letter keys score 88.9 and do not.
constexpr int SAME_PLAYER_THRESHOLD = 90;

// Returns the path unchanged so that the constructor can call it within the initializer of conn_,
// which puts the directory in place before SQLite opens the file. A bare file name has no parent,
// so nothing is created for it.
std::filesystem::path prepare_directory(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    // create_directories reports no error for an existing directory, but an existing file
    // of that name has to be caught here, or SQLite fails later with a vaguer message.
    if (ec || !std::filesystem::is_directory(parent)) {
      const std::string why = ec ? ec.message() : "a file of that name is in the way";
      // This is thrown from the constructor's initializer list, outside the try block of its body,
      // so the message reaches the caller without the "cannot open database" prefix.
      throw DatabaseError("cannot create data directory " + parent.string() + ": " + why, SQLITE_CANTOPEN);
    }
  }
  return path;
}

// Turns 12.9 into 12 and -3.7 into -3. Negative values pass, since a coordinate may lie left of or
// above the origin. The bound of 9.0e15 stays below 2^53, so a double still holds whole numbers
// exactly there and the cast to int64 cannot overflow. NaN and infinity must be refused first,
// because casting them is undefined.
std::int64_t truncate_coordinate(double value, const char* what) {
  // Truncation toward zero, refusing what no pixel coordinate can be.
  if (!std::isfinite(value) || std::fabs(value) >= 9.0e15) {
    throw std::invalid_argument(std::string("scan zone ") + what +
                                " is not a finite whole-number range value");
  }
  return static_cast<std::int64_t>(std::trunc(value));
}

bool same_player_length_possible(std::size_t n, std::size_t m) {
  // similarity = (1 - d / (n + m)) * 100 with d >= |n - m|; a length gap above 11 % of the
  // total can never reach 90, so such keys need no comparison. The margin keeps this a pure
  // shortcut: every pair it lets through is still graded exactly.
  const std::size_t gap = n > m ? n - m : m - n;
  // Whole-number arithmetic avoids rounding at the limit. Lengths 10 and 9 give 100 <= 209 and
  // pass; lengths 10 and 8 give 200 <= 198, which fails, and their best possible score would be
  // 88.9.
  return gap * 100 <= (n + m) * 11;
}

// The letters two ASCII keys share bound their longest common subsequence from above; when
// even that bound stays under 89 the pair cannot reach 90, so it needs no exact grading.
bool same_player_letters_possible(const std::array<std::uint8_t, 128>& key_counts, std::size_t key_length,
                                  std::string_view candidate) {
  // A copy, because the caller reuses the same counts for the next index entry while this loop
  // uses them up.
  std::array<std::uint8_t, 128> available = key_counts;
  std::size_t shared = 0;
  for (unsigned char c : candidate) {
    // Each letter of the key can be matched only once, so repeats in the candidate count no
    // further than the key has them. Order is ignored, which is why the result is an upper bound
    // and not the common subsequence itself.
    if (c < 128 && available[c] > 0) {
      --available[c];
      ++shared;
    }
  }
  // The best score is 2 * shared / total * 100. With two 10-letter keys, 9 shared letters give
  // 1800 >= 1780 and pass on to grading, while 8 give 1600 and are dropped. The lengths here are
  // bytes, which equal characters only because the caller checks that both keys are ASCII.
  return shared * 200 >= (key_length + candidate.size()) * 89;
}

}  // namespace

VarnockDB::VarnockDB(const std::filesystem::path& path, WallClock clock, const std::string& vfs)
    : path_(path),
      clock_(std::move(clock)),
      vfs_(vfs),
      conn_(prepare_directory(path).string(), vfs),
      name_index_(conn_) {
  try {
    conn_.set_busy_timeout_ms(BUSY_TIMEOUT_MS);
    // References are declared but deliberately not enforced: deleting a player keeps its
    // history, and recording goes on under a deleted match's id.
    conn_.exec("PRAGMA foreign_keys = OFF");
    // Write-ahead logging: the window's reads never wait for the detection thread's writes, and
    // a write flushes once per commit. A file system that cannot share memory between
    // connections keeps the rollback journal, which only makes readers wait.
    try {
      conn_.exec("PRAGMA journal_mode = WAL");
    } catch (const DatabaseError& e) {
      // The low byte of an extended SQLite code is its primary code: 4618 & 0xff is 10,
      // SQLITE_IOERR. Without the mask the detailed variants would not be recognised and opening
      // would fail. Other errors, such as a file that is not a database, go on to the outer
      // handler.
      if ((e.code() & 0xff) != SQLITE_IOERR && (e.code() & 0xff) != SQLITE_CANTOPEN) throw;
    }
    migrate();
  } catch (const DatabaseError& e) {
    // The original code is kept, so callers can still tell a locked file from a damaged one after
    // the path has been added to the message.
    throw DatabaseError("cannot open database " + path.string() + ": " + e.what(), e.code());
  }
}

VarnockDB::~VarnockDB() = default;

void VarnockDB::close() {
  conn_.close();
}

std::string VarnockDB::now() const {
  return utc_now(clock_);
}

// The schema steps either join the transaction already open on the connection or get one of their
// own, and a failure is passed on to the caller in both cases.
void VarnockDB::migrate() {
  // One transaction, so a failure part-way (a full disk, an I/O error) never leaves a file with
  // only part of the new layout. Deferred, so a file that is already up to date is only read
  // and takes no write lock. Inside a caller's transaction the caller's commit decides.
  if (conn_.in_transaction()) {
    migrate_steps();
    return;
  }
  conn_.exec("BEGIN");
  try {
    migrate_steps();
    conn_.exec("COMMIT");
  } catch (...) {
    try {
      // SQLite ends the transaction itself after some errors, such as a full disk, and a ROLLBACK
      // would then fail. A failure of the rollback is swallowed so that the caller sees the error
      // that caused it.
      if (conn_.in_transaction()) conn_.exec("ROLLBACK");
    } catch (const DatabaseError&) {
      // The file keeps its journal; the next opening rolls it back.
    }
    throw;
  }
}

void VarnockDB::migrate_steps() {
  apply_schema(conn_);
}

// ---------------------------------------------------------------------------------------------
// Key-value table

void VarnockDB::set_setting(std::string_view key, const ordered_json& value) {
  // Serialized before the transaction opens, so a value that cannot be written as JSON fails
  // without having taken a lock.
  const std::string text = to_compact_json(value);
  Transaction tx(conn_);
  // Asked inside the transaction and before the change, then handed to commit_write, so that the
  // index learns whether it matched the table before this write. The other write methods do the
  // same, even those that touch no name.
  const bool index_current = name_index_current();
  conn_.prepare("INSERT OR REPLACE INTO settings(key, value) VALUES (?, ?)").bind(1, key).bind(2, text).run();
  commit_write(tx, index_current);
}

std::optional<ordered_json> VarnockDB::get_setting(std::string_view key) const {
  Statement s = conn_.prepare("SELECT value FROM settings WHERE key = ?");
  s.bind(1, key);
  if (!s.step()) return std::nullopt;
  return parse_json(s.get_text_view(0));
}

ordered_json VarnockDB::get_setting(std::string_view key, const ordered_json& default_value) const {
  // The default stands in only for a missing key. A stored text that does not parse is not
  // replaced by it; the error from parse_json passes through.
  auto value = get_setting(key);
  return value ? *value : default_value;
}

// ---------------------------------------------------------------------------------------------
// Matches

RowId VarnockDB::create_match(std::string_view game_name, std::string_view source_type,
                              std::string_view notes) {
  const std::string stamp = now();
  Transaction tx(conn_);
  const bool index_current = name_index_current();
  conn_.prepare("INSERT INTO matches(game_name, started_at, source_type, notes) VALUES (?, ?, ?, ?)")
      .bind(1, game_name)
      .bind(2, stamp)
      .bind(3, source_type)
      .bind(4, notes)
      .run();
  // Read straight after the insert, since a further insert on this connection would replace the
  // value.
  const RowId id = conn_.last_insert_rowid();
  commit_write(tx, index_current);
  return id;
}

// An unknown id changes nothing and is not reported. A second call for the same match overwrites
// the earlier end time.
void VarnockDB::end_match(RowId match_id) {
  const std::string stamp = now();
  Transaction tx(conn_);
  const bool index_current = name_index_current();
  conn_.prepare("UPDATE matches SET ended_at = ? WHERE id = ?").bind(1, stamp).bind(2, match_id).run();
  commit_write(tx, index_current);
}

std::optional<MatchRow> VarnockDB::match(RowId match_id) const {
  Statement s = conn_.prepare(std::string("SELECT ") + MATCH_COLUMNS + " FROM matches WHERE id = ?");
  s.bind(1, match_id);
  if (!s.step()) return std::nullopt;
  return read_match(s);
}

// Only the matches row is deleted here. The encounters keep their match_id, so
// encounters_for_match still finds them under the old id.
void VarnockDB::delete_match(RowId match_id) {
  Transaction tx(conn_);
  const bool index_current = name_index_current();
  conn_.prepare("DELETE FROM matches WHERE id = ?").bind(1, match_id).run();
  commit_write(tx, index_current);
}

// ---------------------------------------------------------------------------------------------
// Detections and players

RowId VarnockDB::save_detection(std::string_view detected_name, std::string_view game_name,
                                std::string_view source_zone, std::string_view raw_ocr_text,
                                std::int64_t confidence, std::optional<RowId> match_id) {
  // The display name is what gets stored and shown; the comparison key is what the searches use.
  // The empty check comes before the transaction, so a name with nothing left after normalizing
  // writes nothing.
  const NormalizedName name = normalize_name(detected_name);
  if (name.display_name.empty()) throw std::invalid_argument("detected_name cannot be empty");
  const std::string stamp = now();

  // The search runs inside the write transaction, so no other writer can add the same
  // player between the search and the insert.
  Transaction tx(conn_);
  // The exact lookup comes first because it is one query on normalized_name, and an exact match
  // must win over a merely similar name that stands earlier in the index.
  std::optional<PlayerRow> found = find_player_by_normalized(name.comparison_key);
  if (!found) found = find_similar_player(name.display_name);
  // Taken after the search, because find_similar_player calls ensure() on the index and may change
  // the answer, but still before the first write.
  const bool index_current = name_index_current();

  RowId player_id = 0;
  if (found) {
    player_id = found->id;
    // The latest spelling becomes the display name, while canonical_name and normalized_name keep
    // their values, so the exact lookup still works by the stored key. The game is filled in only
    // when it was empty. Confidence never drops here: a stored 80 and a new 65 leave 80.
    conn_
        .prepare(
            "UPDATE players SET display_name = ?, "
            "game_name = CASE WHEN game_name = '' THEN ? ELSE game_name END, "
            "last_seen_at = ?, updated_at = ?, total_detections = total_detections + 1, "
            "highest_confidence = MAX(highest_confidence, ?) WHERE id = ?")
        .bind(1, name.display_name)
        .bind(2, game_name)
        .bind(3, stamp)
        .bind(4, stamp)
        .bind(5, confidence)
        .bind(6, player_id)
        .run();
  } else {
    conn_
        .prepare(
            "INSERT INTO players(canonical_name, display_name, normalized_name, game_name, first_seen_at, "
            "last_seen_at, created_at, updated_at, total_detections, total_matches_seen, highest_confidence) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 1, ?)")
        .bind(1, name.display_name)
        .bind(2, name.display_name)
        .bind(3, name.comparison_key)
        .bind(4, game_name)
        .bind(5, stamp)
        .bind(6, stamp)
        .bind(7, stamp)
        .bind(8, stamp)
        .bind(9, confidence)
        .run();
    // Has to be read before the encounter is inserted below, which would make last_insert_rowid
    // return the encounter's id instead.
    player_id = conn_.last_insert_rowid();
  }

  // Keeps what this one detection saw: the raw text, the zone and its own confidence, even when
  // the player already has a higher one. Without a match_id the encounter belongs to no match.
  conn_
      .prepare(
          "INSERT INTO encounters(player_id, match_id, game_name, source_zone, raw_ocr_text, detected_name, "
          "confidence, seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, player_id)
      .bind(2, match_id)
      .bind(3, game_name)
      .bind(4, source_zone)
      .bind(5, raw_ocr_text)
      .bind(6, name.display_name)
      .bind(7, confidence)
      .bind(8, stamp)
      .run();
  // Either way the player's display name now keys as the detected name does.
  commit_write(tx, index_current, {{NameEdit::Kind::kSet, player_id, name.comparison_key}});
  return player_id;
}

std::optional<PlayerRow> VarnockDB::find_player_by_normalized(std::string_view normalized_name) const {
  Statement s =
      conn_.prepare(std::string("SELECT ") + PLAYER_COLUMNS + " FROM players WHERE normalized_name = ?");
  s.bind(1, normalized_name);
  if (!s.step()) return std::nullopt;
  return read_player(s);
}

// Returns the first entry in index order that reaches the threshold, not the best one. The two
// cheap filters run before similarity_of_keys because the loop may visit the whole index for a new
// name. An empty key finds nobody, and empty keys in the index are skipped.
std::optional<PlayerRow> VarnockDB::find_similar_player(std::string_view display_name) const {
  const std::string key = comparison_key_for(display_name);
  if (key.empty()) return std::nullopt;
  const std::size_t key_length = unicode::code_point_count(key);
  const bool key_ascii = unicode::is_printable_ascii(key);
  std::array<std::uint8_t, 128> key_counts{};
  if (key_ascii) {
    // The count stops at 255 so that the one-byte counter cannot wrap round to 0.
    for (unsigned char c : key) key_counts[c] = static_cast<std::uint8_t>(std::min(255, key_counts[c] + 1));
  }

  name_index_.ensure();
  for (const auto& entry : name_index_.entries()) {
    if (entry.key.empty() || !same_player_length_possible(key_length, entry.length)) continue;
    // The letter filter needs both keys to be ASCII, since its table has 128 places and it counts
    // bytes. Other pairs go directly to exact grading.
    if (key_ascii && entry.ascii && !same_player_letters_possible(key_counts, key_length, entry.key))
      continue;
    if (similarity_of_keys(key, entry.key) >= SAME_PLAYER_THRESHOLD) {
      // The row is read afresh by id. If it no longer exists, the search goes on with the next
      // entry instead of reporting a player that is gone.
      if (auto found = player(entry.id)) return found;
    }
  }
  return std::nullopt;
}

bool VarnockDB::name_index_current() const {
  return name_index_.current();
}

// The write methods end here instead of committing tx themselves, so that the commit and the name
// edits reach the index together. A method that changes a display name or removes players must
// pass the matching edits, or later similarity searches could work from old names.
void VarnockDB::commit_write(Transaction& tx, bool index_was_current, const std::vector<NameEdit>& edits) {
  name_index_.commit(tx, index_was_current, edits);
}

std::optional<PlayerRow> VarnockDB::player(RowId player_id) const {
  Statement s = conn_.prepare(std::string("SELECT ") + PLAYER_COLUMNS + " FROM players WHERE id = ?");
  s.bind(1, player_id);
  if (!s.step()) return std::nullopt;
  return read_player(s);
}

std::vector<PlayerRow> VarnockDB::players() const {
  // The id breaks ties between players with the same time stamp, which keeps the order steady from
  // one call to the next.
  Statement s = conn_.prepare(std::string("SELECT ") + PLAYER_COLUMNS +
                              " FROM players ORDER BY last_seen_at DESC, id DESC");
  std::vector<PlayerRow> rows;
  while (s.step()) rows.push_back(read_player(s));
  return rows;
}

std::vector<MatchEncounterRow> VarnockDB::encounters_for_match(RowId match_id) const {
  // The inner join leaves out encounters whose player has been deleted, although their rows remain
  // in the table.
  Statement s = conn_.prepare(std::string("SELECT ") + ENCOUNTER_COLUMNS_E +
                              ", p.display_name, p.highest_confidence, p.total_detections "
                              "FROM encounters e JOIN players p ON p.id = e.player_id "
                              "WHERE e.match_id = ? ORDER BY e.seen_at DESC, e.id DESC");
  s.bind(1, match_id);
  std::vector<MatchEncounterRow> rows;
  while (s.step()) {
    MatchEncounterRow row;
    row.encounter = read_encounter(s);
    // Indexes 9 to 11 rely on ENCOUNTER_COLUMNS_E naming nine columns, 0 to 8. A column added
    // there shifts these three.
    row.display_name = s.get_text(9);
    row.highest_confidence = s.get_int64(10);
    row.total_detections = s.get_int64(11);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<DashboardPlayerRow> VarnockDB::dashboard_players(std::optional<RowId> match_id) const {
  // Each player's best encounter and its greatest lookup source are aggregated separately:
  // joining encounters with lookup results would multiply the rows of every busy player.
  const std::string lookups =
      "(SELECT MAX(l.source_name) FROM lookup_results l WHERE l.player_id = p.id), "
      "(SELECT MAX(l.source_url) FROM lookup_results l WHERE l.player_id = p.id) ";
  std::string sql;
  // A match id of 0 means no filter, the same as no id at all.
  const bool filtered = match_id.has_value() && *match_id != 0;
  if (filtered) {
    // With a filter, the confidence is the best within that match; without one, it is the best
    // over all encounters. A player seen at 70 in match 4 and 95 in match 5 shows 70 when filtered
    // by match 4 and 95 otherwise. Both queries must keep the same column order, because one loop
    // reads either.
    sql = std::string("SELECT ") + PLAYER_COLUMNS_P + ", e.encounter_confidence, " + lookups +
          "FROM (SELECT player_id, MAX(confidence) AS encounter_confidence FROM encounters "
          "WHERE match_id = ? GROUP BY player_id) e JOIN players p ON p.id = e.player_id "
          "ORDER BY p.last_seen_at DESC, p.id DESC";
  } else {
    sql = std::string("SELECT ") + PLAYER_COLUMNS_P +
          ", (SELECT MAX(e.confidence) FROM encounters e WHERE e.player_id = p.id), " + lookups +
          "FROM players p ORDER BY p.last_seen_at DESC, p.id DESC";
  }
  Statement s = conn_.prepare(sql);
  // The unfiltered query has no placeholder, so binding there would be an error.
  if (filtered) s.bind(1, *match_id);
  std::vector<DashboardPlayerRow> rows;
  while (s.step()) {
    DashboardPlayerRow row;
    row.player = read_player(s);
    // These three can be null: an unfiltered player may have no encounters, and either kind may
    // have no lookup results. They follow the player columns, hence the offsets from
    // PLAYER_COLUMN_COUNT.
    row.encounter_confidence = s.get_optional_int64(PLAYER_COLUMN_COUNT);
    row.source_name = s.get_optional_text(PLAYER_COLUMN_COUNT + 1);
    row.source_url = s.get_optional_text(PLAYER_COLUMN_COUNT + 2);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The label plays no part in name matching, so no name edit is passed. updated_at is left as it
// was.
void VarnockDB::set_player_label(RowId player_id, std::string_view label) {
  Transaction tx(conn_);
  const bool index_current = name_index_current();
  conn_.prepare("UPDATE players SET user_label = ? WHERE id = ?").bind(1, label).bind(2, player_id).run();
  commit_write(tx, index_current);
}

void VarnockDB::delete_player(RowId player_id) {
  Transaction tx(conn_);
  const bool index_current = name_index_current();
  conn_.prepare("DELETE FROM players WHERE id = ?").bind(1, player_id).run();
  // The removal has to reach the index too, or the deleted name would stay among the candidates of
  // find_similar_player. The empty key is unused filler for a removal.
  commit_write(tx, index_current, {{NameEdit::Kind::kRemove, player_id, ""}});
}

void VarnockDB::delete_all_history() {
  // One transaction: a failure part-way must not leave results without encounters or players
  // without their history.
  Transaction tx(conn_);
  // Settings and scan zones are not history and are left in place by the statements below.
  const bool index_current = name_index_current();
  conn_.exec("DELETE FROM lookup_results");
  conn_.exec("DELETE FROM encounters");
  conn_.exec("DELETE FROM players");
  conn_.exec("DELETE FROM matches");
  commit_write(tx, index_current, {{NameEdit::Kind::kClear, 0, ""}});
}

// ---------------------------------------------------------------------------------------------
// Lookup results

RowId VarnockDB::save_lookup_result(RowId player_id, const LookupResult& result) {
  const std::string stamp = now();
  const std::string evidence = result.evidence_json();
  // A result that carries its own check time keeps it; otherwise the time of saving is used, so
  // the newest-first order of lookup_results_for_player has a value to sort by.
  const std::string checked_at = result.last_checked_at.empty() ? stamp : result.last_checked_at;
  Transaction tx(conn_);
  const bool index_current = name_index_current();
  conn_
      .prepare(
          "INSERT INTO lookup_results(player_id, source_name, source_type, source_url, matched_username, "
          "confidence, evidence_json, evidence_text, last_checked_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, player_id)
      .bind(2, result.source_name)
      .bind(3, result.source_type)
      .bind(4, result.source_url)
      .bind(5, result.matched_username)
      .bind(6, result.confidence)
      .bind(7, evidence)
      .bind(8, result.evidence_text)
      .bind(9, checked_at)
      .run();
  const RowId id = conn_.last_insert_rowid();
  // A lookup can raise the player's confidence but not lower it: 72 with a result of 88 becomes
  // 88, with a result of 60 it stays 72. last_seen_at is not touched, so a lookup does not move
  // the player up in the lists.
  conn_
      .prepare(
          "UPDATE players SET highest_confidence = MAX(highest_confidence, ?), updated_at = ? WHERE id = ?")
      .bind(1, result.confidence)
      .bind(2, stamp)
      .bind(3, player_id)
      .run();
  commit_write(tx, index_current);
  return id;
}

std::vector<LookupResultRow> VarnockDB::lookup_results_for_player(RowId player_id) const {
  Statement s = conn_.prepare(
      "SELECT id, player_id, source_name, source_type, source_url, matched_username, confidence, "
      "evidence_json, evidence_text, last_checked_at FROM lookup_results WHERE player_id = ? "
      "ORDER BY last_checked_at DESC, id DESC");
  // The player row is not consulted, so results saved for a player deleted since are still
  // returned.
  s.bind(1, player_id);
  std::vector<LookupResultRow> rows;
  while (s.step()) {
    LookupResultRow r;
    r.id = s.get_int64(0);
    r.player_id = s.get_int64(1);
    r.source_name = s.get_text(2);
    r.source_type = s.get_text(3);
    r.source_url = s.get_text(4);
    r.matched_username = s.get_text(5);
    r.confidence = s.get_int64(6);
    r.evidence_json = s.get_text(7);
    r.evidence_text = s.get_text(8);
    r.last_checked_at = s.get_text(9);
    rows.push_back(std::move(r));
  }
  return rows;
}

// ---------------------------------------------------------------------------------------------
// Scan zones

RowId VarnockDB::save_scan_zone(std::string_view game_name, std::string_view name, double x, double y,
                                double width, double height, std::string_view source_type, bool enabled,
                                double scan_interval_seconds) {
  // The numbers are checked before the transaction opens, so a refused zone leaves nothing behind.
  // Only finiteness and magnitude are tested; a negative or zero size is accepted.
  const std::int64_t ix = truncate_coordinate(x, "x");
  const std::int64_t iy = truncate_coordinate(y, "y");
  const std::int64_t iw = truncate_coordinate(width, "width");
  const std::int64_t ih = truncate_coordinate(height, "height");
  if (!std::isfinite(scan_interval_seconds)) {
    throw std::invalid_argument("scan zone interval is not a finite number");
  }
  const std::string stamp = now();
  Transaction tx(conn_);
  const bool index_current = name_index_current();
  conn_
      .prepare(
          "INSERT INTO scan_zones(game_name, name, x, y, width, height, enabled, source_type, "
          "scan_interval_seconds, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, game_name)
      .bind(2, name)
      .bind(3, ix)
      .bind(4, iy)
      .bind(5, iw)
      .bind(6, ih)
      .bind(7, enabled ? 1 : 0)
      .bind(8, source_type)
      .bind(9, scan_interval_seconds)
      .bind(10, stamp)
      .run();
  const RowId id = conn_.last_insert_rowid();
  commit_write(tx, index_current);
  return id;
}

bool VarnockDB::update_scan_zone(RowId zone_id, std::string_view name, std::int64_t x, std::int64_t y,
                                 std::int64_t width, std::int64_t height) {
  Transaction tx(conn_);
  const bool index_current = name_index_current();
  conn_.prepare("UPDATE scan_zones SET name = ?, x = ?, y = ?, width = ?, height = ? WHERE id = ?")
      .bind(1, name)
      .bind(2, x)
      .bind(3, y)
      .bind(4, width)
      .bind(5, height)
      .bind(6, zone_id)
      .run();
  // Read before commit_write, since a further write on the connection would replace the count.
  // SQLite counts matched rows even if the values stay the same, so true means that the zone
  // exists, and false that the id is unknown.
  const bool changed = conn_.changes() > 0;
  commit_write(tx, index_current);
  return changed;
}

bool VarnockDB::set_scan_zone_enabled(RowId zone_id, bool enabled) {
  Transaction tx(conn_);
  const bool index_current = name_index_current();
  conn_.prepare("UPDATE scan_zones SET enabled = ? WHERE id = ?").bind(1, enabled ? 1 : 0).bind(2, zone_id).run();
  const bool changed = conn_.changes() > 0;
  commit_write(tx, index_current);
  return changed;
}

bool VarnockDB::delete_scan_zone(RowId zone_id) {
  Transaction tx(conn_);
  const bool index_current = name_index_current();
  conn_.prepare("DELETE FROM scan_zones WHERE id = ?").bind(1, zone_id).run();
  const bool changed = conn_.changes() > 0;
  commit_write(tx, index_current);
  return changed;
}

std::vector<ScanZoneRow> VarnockDB::scan_zones(std::string_view game_name) const {
  const std::string columns =
      "SELECT id, game_name, name, x, y, width, height, enabled, source_type, scan_interval_seconds, "
      "created_at FROM scan_zones ";
  // An empty game name lists the zones of all games. Disabled zones are included either way, so a
  // caller that wants only active ones must look at enabled.
  Statement s = game_name.empty() ? conn_.prepare(columns + "ORDER BY id")
                                  : conn_.prepare(columns + "WHERE game_name = ? ORDER BY id");
  if (!game_name.empty()) s.bind(1, game_name);
  std::vector<ScanZoneRow> rows;
  while (s.step()) {
    ScanZoneRow z;
    z.id = s.get_int64(0);
    z.game_name = s.get_text(1);
    z.name = s.get_text(2);
    z.x = s.get_int64(3);
    z.y = s.get_int64(4);
    z.width = s.get_int64(5);
    z.height = s.get_int64(6);
    z.enabled = s.get_int64(7) != 0;
    z.source_type = s.get_text(8);
    z.scan_interval_seconds = s.get_double(9);
    z.created_at = s.get_text(10);
    rows.push_back(std::move(z));
  }
  return rows;
}

}  // namespace varnock
