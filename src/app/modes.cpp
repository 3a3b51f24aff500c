/*
 * Decides which payload keys a display mode may show and supplies the text explaining that policy.
 * The sets are built once at start-up, and the mode string picks between them;
 * filter_display_payload then keeps just the keys found in the chosen set.
 */
#include "app/modes.h"

namespace varnock {

// Keys are matched exactly, so a payload key missing here is dropped in live play.
const std::set<std::string> LIVE_ALLOWED_FIELDS = {
    "seen_before",
    "source_zone",
    "detected_name",
    "ocr_confidence",
    "lookup_progress",
    "verification_status",
    "creator_profile_possible",
};

// Declared for the record of what live play must never show; nothing reads it.
const std::set<std::string> LIVE_PROHIBITED_FIELDS = {
    "weaknesses",
    "detailed_public_stats",
    "live_kd_threat_ranking",
    "tactical_recommendations",
    "predicted_landing_locations",
    "opponent_behavioral_patterns",
    "avoid_target_follow_instruction",
};

// Starts from a copy of the live set, so whatever live play shows stays visible afterwards. It
// must remain below that set: dynamic initialisation within one source file follows definition
// order.
const std::set<std::string> POST_MATCH_ALLOWED_FIELDS = [] {
  std::set<std::string> fields = LIVE_ALLOWED_FIELDS;
  fields.insert({"public_kd", "user_notes", "public_rank", "match_history", "public_win_rate",
                 "tracker_statistics", "confidence_evidence", "previous_encounters", "creator_profile_links",
                 "encounter_history_analytics"});
  return fields;
}();

bool is_live_mode(std::string_view mode) {
  return mode == LIVE_MODE;
}

// Any string other than exactly LIVE_MODE selects the post-match set. The reference is to a
// global, so it stays valid after the call.
const std::set<std::string>& allowed_fields_for_mode(std::string_view mode) {
  return is_live_mode(mode) ? LIVE_ALLOWED_FIELDS : POST_MATCH_ALLOWED_FIELDS;
}

std::string mode_policy_text(std::string_view mode) {
  if (is_live_mode(mode))
    return "Live Mode shows identification, OCR confidence, seen-before state, lookup progress, and "
           "verification status only. It must not show tactical advice, threat rankings, behavioral "
           "predictions, or instructions to avoid, target, follow, or stream-snipe players.";
  return "Post-Match Mode may show public stats, creator links, previous encounters, confidence evidence, "
         "user notes, and analytics based on the user's own encounter history after the match has ended.";
}

}  // namespace varnock
