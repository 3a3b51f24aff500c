#pragma once

// The score the user sees: a whole-number confidence 0-100 with its label and evidence lines,
// the higher of the band score and the separated model's mapped status.

#include <string>
#include <string_view>
#include <vector>

#include "storage/lookup_result.h"

namespace varnock {

struct Score {
  int confidence = 0;
  std::string label = "unknown";
  std::vector<std::string> evidence;  // unique, sorted by code point

  bool operator==(const Score&) const = default;
};

// At least 95 "confirmed", 80 "likely", 60 "possible", otherwise "unknown".
std::string label_for_confidence(int confidence);

Score score_lookup(std::string_view username, const std::vector<LookupResult>& lookup_results,
                   int previous_encounters = 0);

Score score_manual_result(std::string_view username, std::string_view matched_username,
                          std::string_view source_type, std::string_view evidence_text = "");

}  // namespace varnock
