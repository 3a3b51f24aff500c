// VarnockDB: a player's history, notes and mark, and the rows of an export.

#include "storage/database.h"

namespace varnock {

namespace {

// A deferred read transaction: the first statement takes the shared lock and every statement
// after it sees the same file until the end, so no writer commits between them. Inside a
// caller's own transaction the caller's decides.
class ReadTransaction {
 public:
  explicit ReadTransaction(Connection& conn) : conn_(conn), own_(!conn.in_transaction()) {
    if (own_) conn_.exec("BEGIN");
  }
  ~ReadTransaction() {
    if (!own_ || !conn_.in_transaction()) return;
    try {
      conn_.exec("COMMIT");
    } catch (const DatabaseError&) {
      try {
        conn_.exec("ROLLBACK");
      } catch (const DatabaseError&) {
        // Nothing was written; the connection ends the transaction when it closes.
      }
    }
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  Connection& conn_;
  bool own_;
};

constexpr const char* PLAYER_ENCOUNTERS_SQL =
    "SELECT e.id, e.player_id, e.match_id, e.game_name, e.source_zone, e.raw_ocr_text, e.detected_name, "
    "e.confidence, e.seen_at, m.started_at FROM encounters e LEFT JOIN matches m ON m.id = e.match_id "
    "WHERE e.player_id = ? ORDER BY e.seen_at DESC, e.id DESC";

// Encounters whose player was deleted stay in the file; with no name to write they are no
// export's rows, so the count joins the players as the rows do.
constexpr const char* EXPORT_COUNT_ALL_SQL =
    "SELECT COUNT(*) FROM encounters e JOIN players p ON p.id = e.player_id";
constexpr const char* EXPORT_COUNT_MATCH_SQL =
    "SELECT COUNT(*) FROM encounters e JOIN players p ON p.id = e.player_id WHERE e.match_id = ?";

// Each player's best look-up source is ranked once, not once per encounter.
constexpr const char* EXPORT_ROWS_HEAD_SQL =
    "WITH best AS (SELECT player_id, source_name FROM (SELECT player_id, source_name, ROW_NUMBER() OVER "
    "(PARTITION BY player_id ORDER BY confidence DESC, last_checked_at DESC, id DESC) AS position "
    "FROM lookup_results) WHERE position = 1) "
    "SELECT e.id, e.match_id, p.display_name, p.normalized_name, e.game_name, e.source_zone, e.seen_at, "
    "e.confidence, p.highest_confidence, b.source_name "
    "FROM encounters e JOIN players p ON p.id = e.player_id LEFT JOIN best b ON b.player_id = e.player_id ";
constexpr const char* EXPORT_ROWS_ORDER_SQL = "ORDER BY e.seen_at, e.id";

std::vector<VarnockDB::PlayerEncounterRow> read_player_encounters(Connection& conn, RowId player_id) {
  Statement s = conn.prepare(PLAYER_ENCOUNTERS_SQL);
  s.bind(1, player_id);
  std::vector<VarnockDB::PlayerEncounterRow> rows;
  while (s.step()) {
    VarnockDB::PlayerEncounterRow row;
    EncounterRow& e = row.encounter;
    e.id = s.get_int64(0);
    e.player_id = s.get_int64(1);
    e.match_id = s.get_optional_int64(2);
    e.game_name = s.get_text(3);
    e.source_zone = s.get_text(4);
    e.raw_ocr_text = s.get_text(5);
    e.detected_name = s.get_text(6);
    e.confidence = s.get_int64(7);
    e.seen_at = s.get_text(8);
    row.match_started_at = s.get_text(9);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::size_t count_rows(Connection& conn, std::optional<RowId> match_id) {
  Statement s = conn.prepare(match_id ? EXPORT_COUNT_MATCH_SQL : EXPORT_COUNT_ALL_SQL);
  if (match_id) s.bind(1, *match_id);
  s.step();
  return static_cast<std::size_t>(s.get_int64(0));
}

}  // namespace

VarnockDB::PlayerHistoryRows VarnockDB::player_history(RowId player_id) const {
  ReadTransaction read(conn_);
  PlayerHistoryRows rows;
  rows.player = player(player_id);
  if (!rows.player) return rows;
  rows.encounters = read_player_encounters(conn_, player_id);
  rows.lookup_results = lookup_results_for_player(player_id);
  return rows;
}

std::vector<VarnockDB::PlayerEncounterRow> VarnockDB::player_encounters(RowId player_id) const {
  return read_player_encounters(conn_, player_id);
}

bool VarnockDB::set_player_notes(RowId player_id, std::string_view notes) {
  const std::string stamp = now();
  Transaction tx(conn_);
  const bool index_current = name_index_current();
  conn_.prepare("UPDATE players SET user_notes = ?, updated_at = ? WHERE id = ?")
      .bind(1, notes)
      .bind(2, stamp)
      .bind(3, player_id)
      .run();
  const bool found = conn_.changes() > 0;
  commit_write(tx, index_current);
  return found;
}

bool VarnockDB::clear_player_label(RowId player_id) {
  const std::string stamp = now();
  Transaction tx(conn_);
  const bool index_current = name_index_current();
  conn_.prepare("UPDATE players SET user_label = '', updated_at = ? WHERE id = ?")
      .bind(1, stamp)
      .bind(2, player_id)
      .run();
  const bool found = conn_.changes() > 0;
  commit_write(tx, index_current);
  return found;
}

std::size_t VarnockDB::count_export_rows(std::optional<RowId> match_id) const {
  return count_rows(conn_, match_id);
}

std::size_t VarnockDB::visit_export_rows(
    std::optional<RowId> match_id,
    const std::function<bool(const ExportEncounterRow&, std::size_t total)>& visit) const {
  ReadTransaction read(conn_);
  const std::size_t total = count_rows(conn_, match_id);
  std::string sql = EXPORT_ROWS_HEAD_SQL;
  if (match_id) sql += "WHERE e.match_id = ? ";
  sql += EXPORT_ROWS_ORDER_SQL;
  Statement s = conn_.prepare(sql);
  if (match_id) s.bind(1, *match_id);
  std::size_t visited = 0;
  ExportEncounterRow row;  // one row's buffers serve every row
  while (s.step()) {
    row.encounter_id = s.get_int64(0);
    row.match_id = s.get_optional_int64(1);
    row.display_name.assign(s.get_text_view(2));
    row.comparison_key.assign(s.get_text_view(3));
    row.game_name.assign(s.get_text_view(4));
    row.source_zone.assign(s.get_text_view(5));
    row.seen_at.assign(s.get_text_view(6));
    row.confidence = s.get_int64(7);
    row.player_highest_confidence = s.get_int64(8);
    row.best_source_name.assign(s.get_text_view(9));
    ++visited;
    if (!visit(row, total)) break;
  }
  return visited;
}

}  // namespace varnock
