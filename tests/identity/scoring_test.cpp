/*
 * Pins the exact confidence, label and evidence the scorer gives for hand-built lookup rows. Small
 * builders make the rows, and a table feeds them with an encounter count to score_lookup and
 * compares all three outputs, so a changed weight shows up as a changed number. Separate tests fix
 * the label thresholds, the scores of partly matching handles and those of hand-entered links.
 * Evidence lists are compared as whole vectors, which makes their byte order (capitals before
 * small letters) and the absence of repeats part of the contract.
 */
#include "identity/scoring.h"

#include <gtest/gtest.h>

#include <climits>

#include "recognition/normalizer.h"

namespace varnock {
namespace {

using Lines = std::vector<std::string>;

LookupResult result(std::string source_name, std::string source_type, std::string matched,
                    std::string evidence_text = "") {
  LookupResult r;
  r.source_name = std::move(source_name);
  r.source_type = std::move(source_type);
  r.matched_username = std::move(matched);
  r.evidence_text = std::move(evidence_text);
  return r;
}

// Uses the same source, type and handle as api_row in the Examples test, which leaves the status
// as the one difference. That row counts as an exact match, while this one must add nothing
// although its handle fits.
LookupResult failed(std::string code) {
  LookupResult r = result("Varnock API", "backend", "Sn1per_X");
  r.error_status = std::move(code);
  return r;
}

TEST(Labels, Bands) {
  // Each threshold is tested from both sides, such as 95 against 94 and 60 against 59. The inputs
  // -4 and INT_MAX lie outside 0 to 100 and must still get the lowest and the highest label.
  const std::vector<std::pair<int, std::string>> cases = {
      {100, "confirmed"}, {95, "confirmed"}, {94, "likely"}, {80, "likely"},  {79, "possible"},
      {60, "possible"},   {59, "unknown"},   {0, "unknown"}, {-4, "unknown"}, {INT_MAX, "confirmed"}};
  for (const auto& [value, label] : cases) EXPECT_EQ(label_for_confidence(value), label) << value;
}

struct Case {
  std::string title;
  std::vector<LookupResult> results;
  int previous;
  int confidence;
  std::string label;
  Lines evidence;
};

TEST(ScoreLookup, Examples) {
  const std::string tag = "Sn1per_X";
  const auto api_row = result("Varnock API", "backend", tag);  // a stored row read back without its status
  const auto verified = result("Varnock Verified", "verified_profile", tag,
                               "Varnock verified profile; Connected Fortnite profile");
  // The capitals show that the game word is found whatever its case. This row scores 88, while the
  // KICK row, an exact match without a game word, scores 78.
  const auto twitch = result("Twitch", "twitch", tag, "Plays FORTNITE");
  const auto tracker = result("Tracker", "tracker", tag);
  // One sighting gives 67, while seven and INT_MAX both give 75, so the cap must hold without the
  // count overflowing first. Rows repeated from one source do not count as agreement: the two
  // service rows lack the line "multiple public sources agree", which tracker plus Twitch does
  // get.
  const std::vector<Case> cases = {
      {"no results", {}, 0, 0, "unknown", {}},
      {"service failure, first sighting", {failed("backend_not_configured")}, 0, 0, "unknown", {}},
      {"service failure, seen once before",
       {failed("backend_not_configured")},
       1,
       67,
       "possible",
       {"Previous user-confirmed encounter", "previous encounter exists"}},
      {"service failure, seen seven times: bonus capped at 10",
       {failed("rate_limited")},
       7,
       75,
       "possible",
       {"Previous user-confirmed encounter", "previous encounter exists"}},
      {"two failed rows, seen once before",
       {failed("rate_limited"), failed("rate_limited")},
       1,
       67,
       "possible",
       {"Previous user-confirmed encounter", "previous encounter exists"}},
      {"two service rows without status, seen once before",
       {api_row, api_row},
       1,
       80,
       "likely",
       {"Exact Varnock API username match", "Previous user-confirmed encounter",
        "exact username match on Varnock API", "previous encounter exists"}},
      {"verified directory match under Fortnite",
       {verified},
       0,
       84,
       "likely",
       {"Exact Varnock Verified username match", "Profile contains gaming evidence",
        "Varnock verified profile", "exact username match on Varnock Verified",
        "profile has gaming-related evidence"}},
      {"twitch exact with gaming evidence",
       {twitch},
       0,
       88,
       "likely",
       {"Exact Twitch username match", "Profile contains gaming evidence", "exact username match on Twitch",
        "profile has gaming-related evidence"}},
      {"tracker exact",
       {tracker},
       0,
       96,
       "confirmed",
       {"Exact Tracker username match", "Game-specific public statistics profile found",
        "exact username match on Tracker", "game-specific public stats found"}},
      {"tracker exact with a second agreeing source: capped at 100",
       {tracker, twitch},
       0,
       100,
       "confirmed",
       {"Exact Tracker username match", "Exact Twitch username match",
        "Game-specific public statistics profile found", "Multiple public sources agree",
        "Profile contains gaming evidence", "exact username match on Tracker",
        "exact username match on Twitch", "game-specific public stats found", "multiple public sources agree",
        "profile has gaming-related evidence"}},
      {"creator kind is matched case-insensitively",
       {result("Kick", "KICK", tag)},
       0,
       78,
       "possible",
       {"Exact Kick username match", "exact username match on Kick"}},
      {"huge encounter count does not overflow",
       {failed("rate_limited")},
       INT_MAX,
       75,
       "possible",
       {"Previous user-confirmed encounter", "previous encounter exists"}},
      {"negative encounter count changes nothing", {}, -3, 0, "unknown", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const Score s = score_lookup(tag, c.results, c.previous);
    EXPECT_EQ(s.confidence, c.confidence);
    EXPECT_EQ(s.label, c.label);
    EXPECT_EQ(s.evidence, c.evidence);
  }
}

TEST(ScoreLookup, SimilarityBandsForOtherKinds) {
  // Pairs whose similarity is known; "search" is neither a statistics nor a creator kind.
  struct Sim {
    std::string tag, matched;
    int similarity;
    int band;
  };
  // The equal leading characters set the similarity: 9 of 10 give 90, 17 of 20 give 85 and 3 of 5
  // give 60. The first pair scores 50, more than half its similarity, while the last gets exactly
  // half, 30.
  const std::vector<Sim> cases = {
      {"abcdefghij", "abcdefghix", 90, 50},
      {"abcdefghijabcdefghij", "abcdefghijabcdefgxyz", 85, 39},  // half of 85 is 42, capped at 39
      {"abcde", "abcxy", 60, 30},
  };
  for (const auto& c : cases) {
    // Checked first and fatally, because the expected score means nothing if the pair does not
    // have the similarity it was chosen for.
    ASSERT_EQ(similarity(c.tag, c.matched), c.similarity) << c.tag;
    EXPECT_EQ(score_lookup(c.tag, {result("Web", "search", c.matched)}).confidence, c.band) << c.tag;
  }
  // With gaming evidence a similar handle scores 67.
  EXPECT_EQ(score_lookup("abcdefghij", {result("Web", "search", "abcdefghix", "valorant")}).confidence, 67);
}

TEST(ScoreLookup, ResultWithOnlyGamingEvidenceStillAgrees) {
  // The second result matches nothing but its gaming line makes it an agreeing source.
  const auto s = score_lookup("abcdefghij",
                              {result("A", "search", "abcdefghix"), result("B", "search", "zzzz", "apex")});
  // The first handle alone is worth 50, as in the similarity test, and agreement adds 5. The
  // gaming word sits in the other row, so it does not lift the similar handle to 67.
  EXPECT_EQ(s.confidence, 55);
  EXPECT_NE(std::find(s.evidence.begin(), s.evidence.end(), "multiple public sources agree"),
            s.evidence.end());
}

TEST(ScoreManualResult, CreatorLinkWithAndWithoutGamingWords) {
  const auto cod = score_manual_result("Sn1per_X", "sn1per_x", "creator", "Call of Duty");
  EXPECT_EQ(cod.confidence, 88);
  EXPECT_EQ(cod.label, "likely");
  EXPECT_EQ(cod.evidence, (Lines{"Exact manual username match", "Profile contains gaming evidence",
                                 "exact username match on manual", "profile has gaming-related evidence"}));
  // Minecraft does not count as gaming evidence, so the score stays at that of a bare exact match,
  // ten below the Call of Duty link. With an empty handle the score is 0 even though the text
  // names a game.
  EXPECT_EQ(score_manual_result("Sn1per_X", "Sn1per_X", "creator", "Minecraft").confidence, 78);
  EXPECT_EQ(score_manual_result("Sn1per_X", "", "creator", "Call of Duty").confidence, 0);
}

}  // namespace
}  // namespace varnock
