#pragma once

// The separated confidence model: how sure the OCR was, how sure we are that an identity belongs
// to the seen tag, and how far the best source can be trusted; from these a verification status.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/json_text.h"
#include "storage/lookup_result.h"

namespace varnock {

// Weakest first.
inline constexpr std::array<std::string_view, 5> VERIFICATION_STATUSES = {"unknown", "weak", "possible",
                                                                          "likely", "confirmed"};

struct SourceConfidence {
  std::string_view key;
  double confidence;
};

inline constexpr std::array<SourceConfidence, 11> SOURCE_CONFIDENCE = {{
    {"official_game_api", 0.95},
    {"game_stats", 0.92},
    {"tracker", 0.9},
    {"verified_profile", 0.96},
    {"twitch", 0.82},
    {"youtube", 0.8},
    {"kick", 0.7},
    {"tiktok", 0.68},
    {"search", 0.55},
    {"manual", 0.65},
    {"local", 0.2},
}};
inline constexpr double UNKNOWN_SOURCE_CONFIDENCE = 0.45;

// Substrings of lower-cased evidence text that show a profile is about games.
inline constexpr std::array<std::string_view, 8> GAMING_WORDS = {
    "fortnite", "call of duty", "warzone", "apex", "valorant", "cs2", "rocket league", "rainbow"};

struct ConfidenceBreakdown {
  std::string detected_name;
  double ocr_confidence = 0.0;       // 0-1
  double identity_confidence = 0.0;  // 0-1, four decimal places
  double source_confidence = 0.0;    // 0-1, four decimal places
  std::string verification_status = "unknown";
  std::vector<std::string> evidence;   // unique, sorted by code point
  std::vector<std::string> conflicts;  // unique, sorted by code point

  // The seven fields by name, in field order, the three confidences as whole percentages.
  ordered_json as_percentages() const;

  bool operator==(const ConfidenceBreakdown&) const = default;
};

double source_confidence_for(std::string_view source_type, std::string_view source_name = "");

// A value above 1 is a percentage; the result is clamped to 0-1 (NaN reads as 0).
double normalize_ocr_confidence(double value);

ConfidenceBreakdown confidence_from_lookup(
    std::string_view detected_name, const std::vector<LookupResult>& lookup_results,
    double ocr_confidence = 0.0, std::string_view game_name = "", std::string_view platform = "",
    bool previous_user_confirmed = false,
    const std::optional<std::vector<std::string>>& conflicting_evidence = {});

std::string verification_status_for(double identity_confidence, double source_confidence,
                                    int evidence_signal_count, bool similar_only = false);

// Whole number 0-100: identity as a percentage, raised to the floor of its status.
int status_to_legacy_confidence(std::string_view status, double identity_confidence);

// Shared rounding helpers: to the nearest, an exact half to the even neighbour.
double round_half_even(double value, int decimal_places);
int round_to_whole(double value);

}  // namespace varnock
