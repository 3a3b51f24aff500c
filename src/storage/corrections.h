#pragma once

// The user's corrections: the kinds there are, the request with its validation, and the small
// local confidence adjustment they earn a name. The storing operations are VarnockDB members.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"

namespace varnock {

inline constexpr std::array<std::string_view, 8> CORRECTION_TYPES = {
    "edit_gamer_tag", "confirm_gamer_tag",  "hide_player",     "reject_gamer_tag",
    "block_lookup",   "incorrect_identity", "merge_duplicate", "separate_duplicate",
};

bool is_correction_type(std::string_view correction_type);

// The identity columns of a player that update_player_identity may set.
inline constexpr std::array<std::string_view, 13> IDENTITY_FIELDS = {
    "psn_id",
    "platform",
    "steam_id",
    "activision_id",
    "xbox_gamertag",
    "tracker_handle",
    "platform_handle",
    "last_verified_at",
    "epic_display_name",
    "creator_usernames_json",
    "verification_evidence_json",
    "previous_public_aliases_json",
    "user_confirmed_identity_status",
};

struct CorrectionRequest {
  std::string correction_type;
  std::string original_value;
  std::string corrected_value;
  std::string reason;
  std::optional<RowId> player_id;
  std::optional<RowId> encounter_id;

  // Throws std::invalid_argument: "Unsupported correction type: <type>", then
  // "original_value is required".
  void validate() const;
};

// -25..15: +5 for each confirming or editing correction of the name, -10 for each blocking,
// rejecting or incorrect-identity one. Names are compared after full lower-casing only.
int local_matching_boost_from_corrections(const std::vector<UserCorrectionRow>& corrections,
                                          std::string_view detected_name);

}  // namespace varnock
