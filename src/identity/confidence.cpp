/*
 * Turns raw lookup results into one ConfidenceBreakdown. confidence_from_lookup scores each usable
 * result, weights it by the trust in its source, keeps the best identity and the best source
 * score, and then adjusts both for agreement and conflicts. verification_status_for reads those
 * two numbers together with the count of distinct signals. Scores stay fractions from 0 to 1 until
 * as_percentages or status_to_legacy_confidence makes whole numbers of them. The functions share
 * no state beyond the constant tables, so calls do not affect each other.
 */
#include "identity/confidence.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "recognition/normalizer.h"
#include "recognition/unicode_text.h"

namespace varnock {
namespace {

// Plain substring search without word boundaries, so "apex" is also found inside a longer word.
// The caller must lower-case the text first, because the table holds lower-case words.
bool _contains_gaming_word(std::string_view lowered) {
  return std::any_of(GAMING_WORDS.begin(), GAMING_WORDS.end(),
                     [&](std::string_view w) { return lowered.find(w) != std::string_view::npos; });
}

bool _is_stats_kind(std::string_view type) {
  return type == "tracker" || type == "game_stats" || type == "official_game_api";
}

// std::unique drops only neighbouring equals, so the sort has to come first.
std::vector<std::string> _unique_sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());  // byte order of UTF-8 is code-point order
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

}  // namespace

double round_half_even(double value, int decimal_places) {
  // Infinities and NaN have no decimals to round and pass through unchanged.
  if (!std::isfinite(value)) return value;
  // printf rounds the exact binary value, so only true decimal ties go to the even digit.
  char buffer[512];
  // The buffer holds the up to 309 integer digits of the largest double with sign, point and about
  // 200 decimals. With two places, 0.125 is an exact tie and gives 0.12, while 2.675 is stored
  // slightly below the tie and gives 2.67.
  std::snprintf(buffer, sizeof buffer, "%.*f", decimal_places, value);
  return std::strtod(buffer, nullptr);
}

int round_to_whole(double value) {
  if (std::isnan(value)) return 0;
  // nearbyint follows the default rounding mode: to nearest, ties to even.
  const double r = std::nearbyint(value);
  // The limits are tested before the cast, since converting an out-of-range double to int is
  // undefined behaviour.
  if (r >= 2147483647.0) return 2147483647;
  if (r <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(r);
}

ordered_json ConfidenceBreakdown::as_percentages() const {
  ordered_json out = ordered_json::object();
  out["detected_name"] = detected_name;
  out["ocr_confidence"] = round_to_whole(ocr_confidence * 100);
  out["identity_confidence"] = round_to_whole(identity_confidence * 100);
  out["source_confidence"] = round_to_whole(source_confidence * 100);
  out["verification_status"] = verification_status;
  out["evidence"] = evidence;
  out["conflicts"] = conflicts;
  return out;
}

// The name counts only when the type is empty. Case and spaces are evened out first, so "Game
// Stats" becomes "game_stats" and gives 0.92, while "creator" has no entry and gets the 0.45 for
// unknown sources.
double source_confidence_for(std::string_view source_type, std::string_view source_name) {
  std::string_view chosen = !source_type.empty() ? source_type : source_name;
  std::string key = unicode::to_lower(chosen);
  std::replace(key.begin(), key.end(), ' ', '_');
  for (const auto& entry : SOURCE_CONFIDENCE) {
    if (entry.key == key) return entry.confidence;
  }
  return UNKNOWN_SOURCE_CONFIDENCE;
}

double normalize_ocr_confidence(double value) {
  // NaN must be caught here: it fails the comparisons below and would come out of std::clamp as
  // NaN.
  if (std::isnan(value)) return 0.0;
  // 87 becomes 0.87 and 150 becomes 1.5, which the clamp lowers to 1. Exactly 1.0 is read as full
  // certainty, not as one percent.
  if (value > 1.0) value /= 100.0;
  return std::clamp(value, 0.0, 1.0);
}

// Works in three steps: score each result, merge by maximum, then apply the agreement bonus and
// the conflict penalty. An exact tracker match with a gaming word scores (0.46 + 0.12 + 0.16) *
// 0.9 = 0.666, which is "possible"; a second agreeing source lifts it to 0.746, which is "likely".
ConfidenceBreakdown confidence_from_lookup(
    std::string_view detected_name, const std::vector<LookupResult>& lookup_results, double ocr_confidence,
    std::string_view game_name, std::string_view platform, bool previous_user_confirmed,
    const std::optional<std::vector<std::string>>& conflicting_evidence) {
  std::vector<std::string> evidence;
  std::vector<std::string> conflicts = conflicting_evidence.value_or(std::vector<std::string>{});
  std::vector<double> source_scores;
  std::vector<double> identity_scores;
  // Signals carry the source name and sit in a set, so several results of one source with the same
  // kind of match count once towards "confirmed".
  std::set<std::string> signals;
  bool similar_seen = false;

  const std::string tag_lower = unicode::to_lower(detected_name);
  const std::string game_lower = unicode::to_lower(game_name);
  const std::string platform_lower = unicode::to_lower(platform);

  for (const auto& r : lookup_results) {
    // A failed source gives no score, but it counts as a conflict and so lowers the final
    // confidence.
    if (r.has_error()) {
      conflicts.push_back(r.source_name + " unavailable");
      continue;
    }
    if (r.matched_username.empty()) continue;
    const std::string& name = r.source_name;
    const std::string& type = r.source_type;
    const std::string text = unicode::to_lower(r.evidence_text);
    const std::string plat = unicode::to_lower(r.platform);

    const double source_score = source_confidence_for(type, name);
    source_scores.push_back(source_score);

    const bool exact = tag_lower == unicode::to_lower(r.matched_username);
    const int sim = similarity(detected_name, r.matched_username);

    double score = 0.0;
    if (exact) {
      score += 0.46;
      evidence.push_back("Exact " + name + " username match");
      signals.insert(name + ":exact_username");
    } else if (sim >= 86) {
      score += 0.28;
      similar_seen = true;
      evidence.push_back("Similar " + name + " username match");
      signals.insert(name + ":similar_username");
    }
    // An empty game name must be excluded, because searching for an empty string succeeds in every
    // text. The named game earns more than a general gaming word, and one result never gets both.
    if (!game_name.empty() && text.find(game_lower) != std::string::npos) {
      score += 0.18;
      evidence.push_back("Profile contains " + std::string(game_name) + " evidence");
      signals.insert(name + ":game_evidence");
    } else if (_contains_gaming_word(text)) {
      score += 0.12;
      evidence.push_back("Profile contains gaming evidence");
      signals.insert(name + ":gaming_evidence");
    }
    // Only two known platforms can agree or conflict; if either is empty, the score stays as it
    // is.
    if (!platform.empty() && !plat.empty() && platform_lower == plat) {
      score += 0.16;
      evidence.push_back("Platform handle agrees");
      signals.insert(name + ":platform");
    } else if (!platform.empty() && !plat.empty()) {
      score -= 0.18;
      conflicts.push_back("Platform conflict from " + name);
    }
    if (_is_stats_kind(type)) {
      score += 0.16;
      evidence.push_back("Game-specific public statistics profile found");
      signals.insert(name + ":stats_profile");
    }
    if (type == "verified_profile") {
      score += 0.30;
      evidence.push_back("Varnock verified profile");
      signals.insert(name + ":verified_profile");
    }
    // The clamp is needed at both ends: a platform conflict alone gives -0.18, and a verified
    // profile with all its bonuses gives 1.10 * 0.96 = 1.056.
    identity_scores.push_back(std::clamp(score * source_score, 0.0, 1.0));
  }

  // On its own this gives 0.78, enough for "likely" but not for "confirmed", since the source
  // score stays 0 without a lookup result.
  if (previous_user_confirmed) {
    evidence.push_back("Previous user-confirmed encounter");
    signals.insert("local:user_confirmed");
    identity_scores.push_back(0.78);
  }

  // The maximum keeps weak results from diluting a strong one. The two maxima are taken separately
  // and may come from different results.
  double source = source_scores.empty() ? 0.0 : *std::max_element(source_scores.begin(), source_scores.end());
  double identity =
      identity_scores.empty() ? 0.0 : *std::max_element(identity_scores.begin(), identity_scores.end());

  // Collects names in a set, so two rows of the same source do not earn the agreement bonus.
  std::set<std::string> agreeing;
  for (const auto& r : lookup_results) {
    if (!r.has_error()) agreeing.insert(r.source_name);
  }
  if (agreeing.size() >= 2) {
    identity = std::min(1.0, identity + 0.08);
    evidence.push_back("Multiple public sources agree");
    signals.insert("multi_source_agreement");
  }

  if (!conflicts.empty()) {
    // Each conflict costs 0.12 up to a total of 0.35, reached with the third. Duplicates are still
    // in the list here and count separately. The source loses a flat 0.08 however many there are,
    // which takes 0.82 down to 0.74, below the 0.8 that "confirmed" needs.
    identity = std::max(0.0, identity - std::min(0.35, 0.12 * static_cast<double>(conflicts.size())));
    source = std::max(0.0, source - 0.08);
  }

  const bool any_exact = std::any_of(evidence.begin(), evidence.end(), [](const std::string& line) {
    return line.find("Exact") != std::string::npos;
  });
  const bool similar_only = similar_seen && !any_exact;
  const int signal_count = static_cast<int>(std::min<std::size_t>(signals.size(), 1u << 30));

  ConfidenceBreakdown out;
  out.detected_name = std::string(detected_name);
  out.ocr_confidence = normalize_ocr_confidence(ocr_confidence);
  // The status is decided on the unrounded values, before the four-place rounding below, so
  // 0.87996 is "likely" although the stored number reads 0.88.
  out.verification_status = verification_status_for(identity, source, signal_count, similar_only);
  out.identity_confidence = round_half_even(identity, 4);
  out.source_confidence = round_half_even(source, 4);
  out.evidence = _unique_sorted(std::move(evidence));
  out.conflicts = _unique_sorted(std::move(conflicts));
  return out;
}

// The tests run from strongest to weakest and the first that holds decides. High identity alone is
// not enough for the top status: 0.9 with a source of 0.7 ends as "likely".
std::string verification_status_for(double identity_confidence, double source_confidence,
                                    int evidence_signal_count, bool similar_only) {
  // Caps a match that is only similar: even 0.9 gives "possible". Lower values can go through the
  // ordinary thresholds, which give nothing higher below 0.6.
  if (similar_only && identity_confidence >= 0.6) return "possible";
  if (identity_confidence >= 0.88 && source_confidence >= 0.8 && evidence_signal_count >= 2)
    return "confirmed";
  if (identity_confidence >= 0.72) return "likely";
  if (identity_confidence >= 0.5) return "possible";
  if (identity_confidence >= 0.25) return "weak";
  return "unknown";
}

int status_to_legacy_confidence(std::string_view status, double identity_confidence) {
  const int p = std::clamp(round_to_whole(identity_confidence * 100), 0, 100);
  if (status == "confirmed") return std::max(95, p);
  if (status == "likely") return std::max(80, p);
  if (status == "possible") return std::max(60, p);
  if (status == "weak") return std::max(25, p);
  return p;
}

}  // namespace varnock
