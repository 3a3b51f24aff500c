/*
 * Loads one player's stored rows with a single database call and derives the displayed confidence,
 * label and important mark from them.
 */
#include "history/player_history.h"

#include <algorithm>

#include "history/export_csv.h"

namespace varnock {

std::optional<PlayerHistory> load_player_history(const VarnockDB& db, RowId player_id) {
  VarnockDB::PlayerHistoryRows rows = db.player_history(player_id);
  if (!rows.player) return std::nullopt;
  PlayerHistory history;
  history.player = std::move(*rows.player);
  history.encounters = std::move(rows.encounters);
  history.lookup_results = std::move(rows.lookup_results);
  std::int64_t best_encounter = 0;
  for (const auto& row : history.encounters) best_encounter = std::max(best_encounter, row.encounter.confidence);
  history.confidence =
      history.player.highest_confidence != 0 ? history.player.highest_confidence : best_encounter;
  // export_label applies the same fallback as the line above, so number and label agree: a highest
  // confidence of 0 with encounters of 40 and 70 gives 70 for both.
  history.label = export_label(history.player.highest_confidence, best_encounter);
  history.important = history.player.user_label == IMPORTANT_LABEL;
  return history;
}

}  // namespace varnock
