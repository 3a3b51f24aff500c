/*
 * Rates each result on a fixed ladder of bands, keeps the best value and raises it for agreeing
 * sources and earlier encounters. The same results then go through confidence_from_lookup, which
 * can lift the number but not lower it. Evidence lines of both ways are merged, and the label is
 * taken from the final number, so the two always fit together.
 */
#include "identity/scoring.h"

#include <algorithm>
#include <set>

#include "identity/confidence.h"
#include "recognition/normalizer.h"
#include "recognition/unicode_text.h"

namespace varnock {
namespace {

struct Band {
  int value = 0;
  std::vector<std::string> lines;
};

bool _is_stats_kind(std::string_view type) {
  return type == "tracker" || type == "game_stats" || type == "official_game_api";
}

bool _is_creator_kind(std::string_view type) {
  return type == "kick" || type == "tiktok" || type == "twitch" || type == "creator" || type == "youtube";
}

// The first rung that fits decides. An exact twitch match gives 88 with a gaming word in its text
// and 78 without. A failed or nameless result gives 0 and no lines.
Band _band_score(std::string_view tag, const LookupResult& r) {
  Band band;
  if (r.has_error() || r.matched_username.empty()) return band;
  const std::string type = unicode::to_lower(r.source_type);
  const std::string text = unicode::to_lower(r.evidence_text);
  const std::string& name = r.source_name;
  const bool exact = unicode::to_lower(tag) == unicode::to_lower(r.matched_username);
  const int sim = similarity(tag, r.matched_username);
  const bool gaming = std::any_of(GAMING_WORDS.begin(), GAMING_WORDS.end(),
                                  [&](std::string_view w) { return text.find(w) != std::string::npos; });

  if (exact) {
    band.lines.push_back("exact username match on " + name);
  } else if (sim >= 86) {
    band.lines.push_back("similar username match on " + name);
  }
  if (gaming) band.lines.push_back("profile has gaming-related evidence");

  if (_is_stats_kind(type) && exact) {
    band.value = 96;
    band.lines.push_back("game-specific public stats found");
  } else if (_is_creator_kind(type) && exact && gaming) {
    band.value = 88;
  } else if (_is_creator_kind(type) && exact) {
    // An exact match from a kind of source outside both groups has no rung of its own and is
    // placed by its similarity below.
    band.value = 78;
  } else if (sim >= 86 && gaming) {
    band.value = 67;
  } else if (sim >= 86) {
    band.value = 50;
  } else {
    // Keeps poor matches under the 50 of a similar name: a similarity of 70 gives 35, and 80 gives
    // 39 instead of 40.
    band.value = std::min(39, sim / 2);
  }
  return band;
}

}  // namespace

// The model's "weak" has no label here: its floor of 25 reads as "unknown".
std::string label_for_confidence(int confidence) {
  if (confidence >= 95) return "confirmed";
  if (confidence >= 80) return "likely";
  if (confidence >= 60) return "possible";
  return "unknown";
}

Score score_lookup(std::string_view username, const std::vector<LookupResult>& lookup_results,
                   int previous_encounters) {
  int best = 0;
  std::vector<std::string> lines;
  std::set<std::string> agreeing;
  for (const auto& r : lookup_results) {
    Band band = _band_score(username, r);
    best = std::max(best, band.value);
    // A result without lines can still set the best value, but it does not count as an agreeing
    // source.
    if (!band.lines.empty()) {
      lines.insert(lines.end(), band.lines.begin(), band.lines.end());
      agreeing.insert(r.source_name);
    }
  }
  if (agreeing.size() >= 2 && best > 0) {
    best = std::min(100, best + 5);
    lines.push_back("multiple public sources agree");
  }
  if (previous_encounters > 0) {
    // Written without 2 * n so a huge count cannot overflow.
    const int bonus = previous_encounters >= 5 ? 10 : 2 * previous_encounters;
    // An earlier encounter lifts the base to at least 65 before the bonus: a best of 50 with three
    // encounters gives 65 + 6 = 71.
    best = std::min(100, std::max(best, 65) + bonus);
    lines.push_back("previous encounter exists");
  }

  // No game or platform is passed, so those parts of the model stay neutral. An exact verified
  // profile without gaming words gets (0.46 + 0.30) * 0.96 = 0.7296 there, which is "likely" and
  // lifts the result to at least 80.
  const ConfidenceBreakdown breakdown =
      confidence_from_lookup(username, lookup_results, 0.0, "", "", previous_encounters > 0);
  best = std::max(best,
                  status_to_legacy_confidence(breakdown.verification_status, breakdown.identity_confidence));

  lines.insert(lines.end(), breakdown.evidence.begin(), breakdown.evidence.end());
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return Score{best, label_for_confidence(best), std::move(lines)};
}

// A single result cannot earn the agreement bonus. With an empty source type the model falls back
// to the name "manual" and its 0.65.
Score score_manual_result(std::string_view username, std::string_view matched_username,
                          std::string_view source_type, std::string_view evidence_text) {
  LookupResult r;
  r.source_name = "manual";
  r.source_type = std::string(source_type);
  r.matched_username = std::string(matched_username);
  r.evidence_text = std::string(evidence_text);
  return score_lookup(username, {r}, 0);
}

}  // namespace varnock
