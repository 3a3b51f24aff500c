#pragma once

// The two display modes and which fields each may show.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnock {

inline constexpr std::string_view LIVE_MODE = "Live Mode";
inline constexpr std::string_view POST_MATCH_MODE = "Post-Match Mode";

extern const std::set<std::string> LIVE_ALLOWED_FIELDS;
extern const std::set<std::string> LIVE_PROHIBITED_FIELDS;
extern const std::set<std::string> POST_MATCH_ALLOWED_FIELDS;

bool is_live_mode(std::string_view mode);
const std::set<std::string>& allowed_fields_for_mode(std::string_view mode);

// The entries of payload whose keys are allowed in mode, in the payload's order.
template <typename Value>
std::vector<std::pair<std::string, Value>> filter_display_payload(
    const std::vector<std::pair<std::string, Value>>& payload, std::string_view mode) {
  const auto& allowed = allowed_fields_for_mode(mode);
  std::vector<std::pair<std::string, Value>> kept;
  for (const auto& entry : payload)
    if (allowed.count(entry.first)) kept.push_back(entry);
  return kept;
}

std::string mode_policy_text(std::string_view mode);

}  // namespace varnock
