/*
 * Pins the arithmetic that turns lookup results into a confidence grade, from the small rules up
 * to the whole grading. The first tests check the parts alone: trust in a source, scaling of OCR
 * scores, the ladder of statuses, the legacy percentage and rounding. The later ones run
 * confidence_from_lookup, which combines those parts: bonuses are summed, multiplied by the
 * source's trust, raised for agreeing sources and lowered for conflicts. Expected numbers are
 * exact to four places, so a changed weight, threshold or order of steps shows up as a failing
 * row.
 */
#include "identity/confidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "recognition/normalizer.h"

namespace varnock {
namespace {

// Leaves error_status unset, which is what makes the grading treat the result as an answer and not
// as a failure.
LookupResult result(std::string source_name, std::string source_type, std::string matched,
                    std::string evidence_text = "", std::string platform = "") {
  LookupResult r;
  r.source_name = std::move(source_name);
  r.source_type = std::move(source_type);
  r.matched_username = std::move(matched);
  r.evidence_text = std::move(evidence_text);
  r.platform = std::move(platform);
  return r;
}

// The matched name is empty and error_status is set, so such a result can only add an
// "unavailable" conflict line, never a username match.
LookupResult failed(std::string source_name, std::string code = "rate_limited") {
  LookupResult r = result(std::move(source_name), "backend", "");
  r.error_status = std::move(code);
  return r;
}

TEST(SourceConfidence, TypeThenNameLowerCasedWithUnderscores) {
  struct Case {
    std::string type, name;
    double expected;
  };
  // The type is tried before the name: "twitch" with the name "manual" gives 0.82, not the 0.65 of
  // "manual". Each space becomes one underscore, so two spaces or a tab do not produce the known
  // key "game_stats" and the row falls back to 0.45. "local" is rated below that fallback.
  const std::vector<Case> cases = {
      {"tracker", "", 0.9},      {"Game Stats", "", 0.92},       {"OFFICIAL_GAME_API", "x", 0.95},
      {"", "manual", 0.65},      {"", "Verified Profile", 0.96}, {"twitch", "manual", 0.82},
      {"creator", "", 0.45},     {"backend", "", 0.45},          {"", "", 0.45},
      {"game  stats", "", 0.45}, {"game\tstats", "", 0.45},      {"local", "", 0.2},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(source_confidence_for(c.type, c.name), c.expected) << c.type << "/" << c.name;
  }
}

TEST(OcrConfidence, PercentagesAreScaledAndEverythingIsClamped) {
  // A value up to 1 is taken as a fraction and a larger one as a percentage, so 1 stays 1.0 while
  // 1.5 becomes 0.015. Clamping comes after scaling: 250 gives 2.5 and then 1.0. NaN has to end as
  // 0, because it would slip through plain comparisons.
  const std::vector<std::pair<double, double>> cases = {{85, 0.85},
                                                        {1, 1.0},
                                                        {1.5, 0.015},
                                                        {-3, 0.0},
                                                        {0.5, 0.5},
                                                        {250, 1.0},
                                                        {std::numeric_limits<double>::quiet_NaN(), 0.0},
                                                        {std::numeric_limits<double>::infinity(), 1.0}};
  for (const auto& [in, out] : cases) EXPECT_DOUBLE_EQ(normalize_ocr_confidence(in), out) << in;
  // The whole grading applies the same scaling, so callers may pass a raw percentage even when
  // there are no results.
  EXPECT_DOUBLE_EQ(confidence_from_lookup("x", {}, 85).ocr_confidence, 0.85);
}

TEST(VerificationStatus, FirstRuleThatHoldsDecides) {
  struct Case {
    double identity, source;
    int signals;
    bool similar_only;
    std::string expected;
  };
  // The similar-only rule comes first and caps the status at "possible", even with 0.95, 0.96 and
  // three signals. "confirmed" then needs all of identity 0.88, source 0.8 and two signals; the
  // rows after it miss one of these at a time and drop to "likely". The remaining steps start at
  // 0.72, 0.5 and 0.25, each tested on the bound and just below it.
  const std::vector<Case> cases = {
      {0.95, 0.96, 3, true, "possible"},  {0.6, 0.0, 0, true, "possible"},
      {0.59, 0.0, 0, true, "possible"},   {0.49, 0.0, 0, true, "weak"},
      {0.88, 0.8, 2, false, "confirmed"}, {0.88, 0.8, 1, false, "likely"},
      {0.88, 0.79, 5, false, "likely"},   {0.8799, 0.9, 5, false, "likely"},
      {0.72, 0.0, 0, false, "likely"},    {0.7199, 1.0, 9, false, "possible"},
      {0.5, 0.0, 0, false, "possible"},   {0.4999, 0, 0, false, "weak"},
      {0.25, 0.0, 0, false, "weak"},      {0.2499, 0.0, 0, false, "unknown"},
      {0.0, 0.0, 0, false, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verification_status_for(c.identity, c.source, c.signals, c.similar_only), c.expected)
        << c.identity << " " << c.source << " " << c.signals << " " << c.similar_only;
  }
}

TEST(LegacyConfidence, StatusFloorsAndHalfEvenPercent) {
  struct Case {
    std::string status;
    double identity;
    int expected;
  };
  // The percentage is the larger of the rounded identity and a floor set by the status:
  // "confirmed" with 0.9248 rounds to 92 but is lifted to 95, while "likely" with 0.9632 stays at
  // 96. Unknown and unrecognised statuses have no floor here. NaN, huge and negative identities
  // must be dealt with before the conversion to int, which is undefined for values out of range.
  const std::vector<Case> cases = {
      {"likely", 0.8448, 84},
      {"possible", 0.66, 66},
      {"confirmed", 0.9248, 95},
      {"unknown", 0.2, 20},
      {"weak", 0.261, 26},
      {"weak", 0.1, 25},
      {"possible", 0.54, 60},
      {"likely", 0.9632, 96},
      {"unknown", 0.125, 12},
      {"unknown", 0.375, 38},
      {"", 0.005, 0},
      {"bogus", 1.0, 100},
      {"unknown", std::numeric_limits<double>::quiet_NaN(), 0},
      {"unknown", 1e300, 100},
      {"unknown", -5, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_to_legacy_confidence(c.status, c.identity), c.expected) << c.status << " " << c.identity;
  }
}

TEST(Rounding, FourPlacesGoesByTheExactBinaryValueAndTiesToEven) {
  EXPECT_DOUBLE_EQ(round_half_even(0.03125, 4), 0.0312);  // an exact tie: even digit
  EXPECT_DOUBLE_EQ(round_half_even(0.09375, 4), 0.0938);  // an exact tie: even digit upwards
  EXPECT_DOUBLE_EQ(round_half_even(0.12345, 4), 0.1235);  // stored a hair above the half
  // This is the sum behind the verified profile example below: 0.88 x 0.96. Rounding removes the
  // binary residue of the additions.
  EXPECT_DOUBLE_EQ(round_half_even((0.46 + 0.12 + 0.30) * 0.96, 4), 0.8448);
  // Whole numbers follow the same tie rule: 12.5 goes down to 12, 37.5 up to 38, and -0.5 to 0
  // instead of -1.
  EXPECT_EQ(round_to_whole(12.5), 12);
  EXPECT_EQ(round_to_whole(37.5), 38);
  EXPECT_EQ(round_to_whole(-0.5), 0);
}

TEST(Breakdown, AsPercentagesKeepsFieldOrderAndRoundsHalfToEven) {
  ConfidenceBreakdown b;
  b.detected_name = "Sn1per_X";
  b.ocr_confidence = 0.125;
  b.identity_confidence = 0.375;
  b.source_confidence = 0.8448;
  b.verification_status = "weak";
  b.evidence = {"a"};
  const auto p = b.as_percentages();
  std::vector<std::string> keys;
  // The keys are collected in iteration order, so a reordered or missing field fails the
  // comparison, not just a wrong value.
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"detected_name", "ocr_confidence", "identity_confidence",
                                      "source_confidence", "verification_status", "evidence", "conflicts"}));
  // 0.125 and 0.375 are exact in binary, so 12.5 and 37.5 are true ties and show the half-even
  // rule; 84.48 is an ordinary rounding down.
  EXPECT_EQ(p["ocr_confidence"], 12);
  EXPECT_EQ(p["identity_confidence"], 38);
  EXPECT_EQ(p["source_confidence"], 84);
  EXPECT_EQ(p["evidence"], ordered_json::array({"a"}));
  // An empty list must still appear as an array, not as null or a missing key.
  EXPECT_EQ(p["conflicts"], ordered_json::array());
}

// The worked examples: each row is one grading with the breakdown it must give.
struct Example {
  std::string title;
  std::vector<LookupResult> results;
  std::string game_name;
  std::string platform;
  bool previous;
  // Identity and source are the values after rounding to four places.
  double identity;
  double source;
  std::string status;
  // Both lists are compared in order: the grading returns its lines sorted and without duplicates,
  // so a new row must list them that way.
  std::vector<std::string> evidence;
  std::vector<std::string> conflicts;
};

TEST(ConfidenceFromLookup, WorkedExamples) {
  const std::string tag = "Sn1per_X";
  const auto verified = result("Varnock Verified", "verified_profile", "sn1PER_x",
                               "Varnock verified profile; Connected Fortnite profile");
  // It matches no name, yet it is an answer from a second source and so earns the agreement bonus.
  const auto nameless = result("Other Source", "search", "");
  const auto twitch = result("Twitch", "twitch", "Sn1per_X", "Streams Fortnite daily");
  // An exact name is worth 0.46, gaming evidence 0.12, or 0.18 if it names the requested game, and
  // a verified profile 0.30. Twitch without a game gives (0.46 + 0.12) x 0.82 = 0.4756, and with
  // it 0.64 x 0.82 = 0.5248, which crosses into "possible". Agreement adds 0.08 after the
  // multiplication, hence 0.8448 + 0.08 = 0.9248. A previous encounter contributes 0.78, from
  // which one conflict takes 0.12. Repeated failures are charged each time although their line is
  // listed once.
  const std::vector<Example> examples = {
      {"no results", {}, "", "", false, 0, 0, "unknown", {}, {}},
      {"error result",
       {failed("Varnock API")},
       "",
       "",
       false,
       0,
       0,
       "unknown",
       {},
       {"Varnock API unavailable"}},
      {"error result seen before",
       {failed("Varnock API")},
       "",
       "",
       true,
       0.66,
       0,
       "possible",
       {"Previous user-confirmed encounter"},
       {"Varnock API unavailable"}},
      {"verified profile, case differs",
       {verified},
       "",
       "",
       false,
       0.8448,
       0.96,
       "likely",
       {"Exact Varnock Verified username match", "Profile contains gaming evidence",
        "Varnock verified profile"},
       {}},
      {"verified profile and a nameless second source",
       {verified, nameless},
       "",
       "",
       false,
       0.9248,
       0.96,
       "confirmed",
       {"Exact Varnock Verified username match", "Multiple public sources agree",
        "Profile contains gaming evidence", "Varnock verified profile"},
       {}},
      {"twitch without game",
       {twitch},
       "",
       "",
       false,
       0.4756,
       0.82,
       "weak",
       {"Exact Twitch username match", "Profile contains gaming evidence"},
       {}},
      {"twitch with game",
       {twitch},
       "Fortnite",
       "",
       false,
       0.5248,
       0.82,
       "possible",
       {"Exact Twitch username match", "Profile contains Fortnite evidence"},
       {}},
      // 0.46 - 0.18 + 0.16 = 0.44, x 0.9 = 0.396, less 0.12 for one conflict; source 0.9 - 0.08.
      {"platform conflict",
       {result("Tracker Site", "tracker", tag, "", "xbox")},
       "",
       "psn",
       false,
       0.276,
       0.82,
       "weak",
       {"Exact Tracker Site username match", "Game-specific public statistics profile found"},
       {"Platform conflict from Tracker Site"}},
      {"platform agrees, any case",
       {result("Tracker Site", "tracker", tag, "", "PSN")},
       "",
       "psn",
       false,
       round_half_even((0.46 + 0.16 + 0.16) * 0.9, 4),
       0.9,
       "possible",
       {"Exact Tracker Site username match", "Game-specific public statistics profile found",
        "Platform handle agrees"},
       {}},
      {"two failures of one source cost 0.24",
       {failed("Varnock API"), failed("Varnock API")},
       "",
       "",
       true,
       0.54,
       0,
       "possible",
       {"Previous user-confirmed encounter"},
       {"Varnock API unavailable"}},
      {"three conflict lines cost 0.35",
       {failed("A"), failed("B"), failed("C")},
       "",
       "",
       true,
       0.43,
       0,
       "weak",
       {"Previous user-confirmed encounter"},
       {"A unavailable", "B unavailable", "C unavailable"}},
      {"capitalised tracker type: trust but no stats bonus",
       {result("T", "Tracker", tag)},
       "",
       "",
       false,
       round_half_even(0.46 * 0.9, 4),
       0.9,
       "weak",
       {"Exact T username match"},
       {}},
      {"capitalised verified type: no verified bonus",
       {result("V", "Verified_Profile", tag)},
       "",
       "",
       false,
       round_half_even(0.46 * 0.96, 4),
       0.96,
       "weak",
       {"Exact V username match"},
       {}},
      {"an empty source name still counts as a source",
       {result("", "search", tag), result("B", "search", "")},
       "",
       "",
       false,
       round_half_even(0.46 * 0.55 + 0.08, 4),
       0.55,
       "weak",
       {"Exact  username match", "Multiple public sources agree"},
       {}},
      {"error results do not count as agreeing sources",
       {result("A", "search", tag), failed("B")},
       "",
       "",
       false,
       round_half_even(0.46 * 0.55 - 0.12, 4),
       round_half_even(0.55 - 0.08, 4),
       "unknown",
       {"Exact A username match"},
       {"B unavailable"}},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(e.title);
    // OCR confidence is held at 0, so a row's grade depends on nothing but the inputs it lists.
    const auto b = confidence_from_lookup(tag, e.results, 0.0, e.game_name, e.platform, e.previous);
    EXPECT_EQ(b.detected_name, tag);
    EXPECT_DOUBLE_EQ(b.identity_confidence, e.identity);
    EXPECT_DOUBLE_EQ(b.source_confidence, e.source);
    EXPECT_EQ(b.verification_status, e.status);
    EXPECT_EQ(b.evidence, e.evidence);
    EXPECT_EQ(b.conflicts, e.conflicts);
  }
}

TEST(ConfidenceFromLookup, SimilarOnlyMatchStaysPossibleHoweverStrong) {
  const std::string tag = "PlayerOne";
  auto similar = result("Varnock Verified", "verified_profile", "PlayerOnee", "Apex Legends regular", "PC");
  // Stops the test if the names are not close enough, since the expected sum counts the
  // similar-name bonus of 0.28.
  ASSERT_GE(similarity(tag, similar.matched_username), 86);
  const auto b = confidence_from_lookup(tag, {similar, result("Other", "search", "")}, 0.0, "Apex", "pc");
  // (0.28 + 0.18 + 0.16 + 0.30) x 0.96 + 0.08
  EXPECT_DOUBLE_EQ(b.identity_confidence, 0.9632);
  // Identity 0.9632 and source trust 0.96 would meet the bounds for "confirmed"; the missing exact
  // name alone holds it back.
  EXPECT_EQ(b.verification_status, "possible");
  EXPECT_EQ(b.evidence,
            (std::vector<std::string>{
                "Multiple public sources agree", "Platform handle agrees", "Profile contains Apex evidence",
                "Similar Varnock Verified username match", "Varnock verified profile"}));

  // An exact line from any result lifts the similar-only rule.
  const auto with_exact =
      confidence_from_lookup(tag, {similar, result("Other", "search", "playerone")}, 0.0, "Apex", "pc");
  EXPECT_EQ(with_exact.verification_status, "confirmed");
}

TEST(ConfidenceFromLookup, CallerConflictsAreKeptAndCounted) {
  // The repeated line is listed once but charged twice: 0.78 - 0.35 = 0.43. Removing duplicates
  // before counting would give 0.78 - 0.24 = 0.54.
  const auto b = confidence_from_lookup("x", {}, 0.0, "", "", true,
                                        std::vector<std::string>{"b known", "a known", "b known"});
  EXPECT_EQ(b.conflicts, (std::vector<std::string>{"a known", "b known"}));
  EXPECT_DOUBLE_EQ(b.identity_confidence, 0.43);  // three lines: the penalty is capped at 0.35
}

}  // namespace
}  // namespace varnock
