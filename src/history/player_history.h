#pragma once

// Everything stored about one player, as the history dialog shows it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"

namespace varnock {

// The user label that the dashboard's Mark Important stores.
inline constexpr std::string_view IMPORTANT_LABEL = "important";

struct PlayerHistory {
  PlayerRow player;
  std::vector<VarnockDB::PlayerEncounterRow> encounters;  // newest first
  std::vector<LookupResultRow> lookup_results;            // newest first
  // As the dashboard shows them: the player's highest confidence, else its best encounter's.
  std::int64_t confidence = 0;
  std::string label;
  bool important = false;
};

// One consistent reading; nullopt when the player is not stored. Database failures throw
// DatabaseError.
std::optional<PlayerHistory> load_player_history(const VarnockDB& db, RowId player_id);

}  // namespace varnock
