#include "recognition/multiframe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "recognition/normalizer.h"
#include "support/fake_clock.h"

namespace varnock {
namespace {

using Names = std::vector<std::string>;
using test::FakeClock;

Names displays(const std::vector<StableName>& names) {
  Names out;
  for (const auto& n : names) out.push_back(n.display_name);
  return out;
}

std::vector<std::string> texts(const std::vector<SharedText>& shared) {
  std::vector<std::string> out;
  for (const auto& t : shared) out.push_back(t.str());
  return out;
}

// The settings are a window of 3 frames, a minimum of 2, a similarity threshold of 86 and a
// cooldown of 20 seconds. Later tests pass them in the same order.
TEST(Stabilizer, DocumentedKillFeedExample) {
  FakeClock clock(1'700'000'000.0);
  const double start = clock.now();
  MultiFrameNameStabilizer stabilizer("kill_feed", 3, 2, 86, 20.0, clock.clock());
  const std::string f1 = "PlayerOne eliminated Sn1per_X";
  const std::string f2 = "PlayerOne eliminated SnIper_X";
  const std::string f3 = "PlayerOne eliminated Sn1per_X";
  const std::string f4 = "Sn1per_X";
  const std::string f5 = "PlayerOne eliminated Sniper_X";

  EXPECT_TRUE(stabilizer.add_frame(f1, 82).empty());

  clock.set(start + 2);
  auto out = stabilizer.add_frame(f2, 90);
  ASSERT_EQ(displays(out), (Names{"PlayerOne", "Sn1per_X"}));
  EXPECT_EQ(out[0].comparison_key, "playerone");
  EXPECT_EQ(out[0].frames_seen, 2);
  // The mean of the two frames that hold the name: (82 + 90) / 2 = 86, kept as a fraction.
  EXPECT_NEAR(out[0].ocr_confidence, 0.86, 1e-12);
  // Stability divides by the frames held so far, here 2 of 2, not by the window size of 3.
  EXPECT_DOUBLE_EQ(out[0].stability, 1.0);
  EXPECT_EQ(out[0].variants, Names{"PlayerOne"});
  EXPECT_EQ(out[0].source_zone, "kill_feed");
  EXPECT_EQ(texts(out[0].raw_texts), (Names{f1, f2}));
  EXPECT_EQ(out[1].comparison_key, "snlperx");
  EXPECT_EQ(out[1].frames_seen, 2);
  EXPECT_NEAR(out[1].ocr_confidence, 0.86, 1e-12);
  EXPECT_EQ(out[1].variants, (Names{"Sn1per_X", "SnIper_X"}));

  clock.set(start + 4);
  // Both names have enough frames here, but they were reported 2 seconds earlier and the cooldown
  // holds them back; the same goes for the next frame.
  EXPECT_TRUE(stabilizer.add_frame(f3, 88).empty());
  clock.set(start + 6);
  EXPECT_TRUE(stabilizer.add_frame(f4, 70).empty());

  clock.set(start + 22);
  out = stabilizer.add_frame(f5, 80);
  // The window now holds f3, f4 and f5. PlayerOne is in f3 and f5: (88 + 80) / 2 = 84, in 2 of 3
  // frames. Sn1per_X is in f3 and f4: (88 + 70) / 2 = 79. Sniper_X in f5 does not count towards
  // it, because its lower-case i is not folded to l and the keys score below 86.
  ASSERT_EQ(displays(out), (Names{"PlayerOne", "Sn1per_X"}));
  EXPECT_EQ(out[0].frames_seen, 2);
  EXPECT_NEAR(out[0].ocr_confidence, 0.84, 1e-12);
  EXPECT_NEAR(out[0].stability, 2.0 / 3.0, 1e-12);
  EXPECT_EQ(texts(out[0].raw_texts), (Names{f3, f5}));
  EXPECT_EQ(out[1].frames_seen, 2);
  EXPECT_NEAR(out[1].ocr_confidence, 0.79, 1e-12);
  EXPECT_NEAR(out[1].stability, 2.0 / 3.0, 1e-12);
  EXPECT_EQ(out[1].variants, Names{"Sn1per_X"});
  EXPECT_EQ(texts(out[1].raw_texts), (Names{f3, f4}));
  EXPECT_EQ(stabilizer.frame_index(), 5);
  EXPECT_EQ(stabilizer.frames().size(), 3u);
  EXPECT_DOUBLE_EQ(stabilizer.last_emitted().at("snlperx"), start + 22);
}

// The most frequent key is chosen first, then the best spelling of that key. Fewer weird capitals
// count before more letters: Sn1per_X has 6 letters and no weird capital, SnIper_X has 7 and one,
// and the first wins. Empty variants are skipped, and with nothing else left the result is empty.
TEST(Stabilizer, CanonicalVariant) {
  struct Case {
    Names variants;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"", ""}, ""},
      {{"PlayerOne", "Playerone"}, "Playerone"},  // inner capital O is weird
      {{"abc", "ABC", "abd"}, "abc"},             // key abc counted twice; abc > ABC
      {{"abd", "abc"}, "abc"},                    // equal counts: smallest key
      {{"SnIper_X", "Sn1per_X"}, "Sn1per_X"},
      {{"Sniper X", "Sniper_X"}, "Sniper_X"},  // more separators
      {{"B8MAN", "BBMAN"}, "BBMAN"},           // more letters
      {{"xyz", "", "xyz"}, "xyz"},
      {{"ShadowFox", "ShadowFax", "ShadowFax"}, "ShadowFax"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_canonical_variant(c.variants), c.expected) << ::testing::PrintToString(c.variants);
  }
}

// A capital is weird when it directly follows a lower-case letter, so the O of PlayerOne counts
// and the B of ABc does not. Letters are counted as characters, not bytes: the accented case gives
// 3, though it takes six bytes in UTF-8.
TEST(Stabilizer, VariantQualityParts) {
  struct Case {
    std::string text;
    int weird, separators, letters;
  };
  const std::vector<Case> cases = {
      {"SnIper_X", 1, 1, 7},
      {"PlayerOne", 1, 0, 9},
      {"ABc", 0, 0, 3},
      {"aBc", 1, 0, 3},
      {"Ab", 0, 0, 2},
      {"[KNX].a-b", 0, 4, 5},
      {"\u00E9\u00C9\u00E9", 1, 0, 3},
      {"a1B2c", 0, 0, 3},  // digits are not lower case
  };
  for (const auto& c : cases) {
    const auto q = detail::_variant_quality(c.text);
    EXPECT_EQ(q.weird_capitals, c.weird) << c.text;
    EXPECT_EQ(q.separators, c.separators) << c.text;
    EXPECT_EQ(q.letters, c.letters) << c.text;
  }
}

// Values up to 1 are taken as fractions and larger ones as percentages, so 0.5 stays 0.5 and 82
// becomes 0.82. The result is held within 0 to 1, and a missing value or NaN gives 0.
TEST(Stabilizer, ConfidenceRule) {
  struct Case {
    std::optional<double> in;
    double out;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {std::nullopt, 0.0}, {0.0, 0.0},   {82.0, 0.82}, {1.0, 1.0},  {0.5, 0.5},          {150.0, 1.0},
      {-3.0, 0.0},         {100.0, 1.0}, {inf, 1.0},   {-inf, 0.0}, {std::nan(""), 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(detail::_normalize_confidence(c.in), c.out);
}

TEST(Stabilizer, SettingsBelowOneActAsOne) {
  FakeClock clock;
  MultiFrameNameStabilizer stabilizer("zone", 0, 0, 86, 20.0, clock.clock());
  EXPECT_EQ(stabilizer.window_size(), 1);
  EXPECT_EQ(stabilizer.minimum_frames(), 1);
  // With one frame in the window and one frame needed, a name is reported the first time it is
  // read, and nothing carries over to the next frame.
  auto out = stabilizer.add_frame("Alpha Bravo", 50);
  EXPECT_EQ(displays(out), (Names{"Alpha", "Bravo"}));
  clock.advance(1);
  out = stabilizer.add_frame("Charlie", 50);
  EXPECT_EQ(displays(out), Names{"Charlie"});
  EXPECT_EQ(stabilizer.frames().size(), 1u);
}

TEST(Stabilizer, FramesNeedNotBeConsecutiveAndSlideOut) {
  FakeClock clock;
  MultiFrameNameStabilizer stabilizer("zone", 3, 2, 86, 20.0, clock.clock());
  EXPECT_TRUE(stabilizer.add_frame("Alpha", 90).empty());
  EXPECT_TRUE(stabilizer.add_frame("", 90).empty());
  auto out = stabilizer.add_frame("Alpha", 90);
  ASSERT_EQ(displays(out), Names{"Alpha"});
  EXPECT_NEAR(out[0].stability, 2.0 / 3.0, 1e-12);
  // Seen in frames 1 and 4 only: frame 1 has left the window when frame 4 arrives.
  MultiFrameNameStabilizer other("zone", 3, 2, 86, 20.0, clock.clock());
  EXPECT_TRUE(other.add_frame("Bravo", 90).empty());
  EXPECT_TRUE(other.add_frame("", 90).empty());
  EXPECT_TRUE(other.add_frame("", 90).empty());
  EXPECT_TRUE(other.add_frame("Bravo", 90).empty());  // window 2-4 holds Bravo once
}

// Times count from the first frame: reported at 1, blocked at 19.5, reported again at 21, blocked
// at 26 because the second report restarted the 20 seconds.
TEST(Stabilizer, CooldownPerKey) {
  FakeClock clock;
  MultiFrameNameStabilizer stabilizer("zone", 3, 2, 86, 20.0, clock.clock());
  stabilizer.add_frame("Alpha", 90);
  clock.advance(1);
  EXPECT_EQ(stabilizer.add_frame("Alpha", 90).size(), 1u);
  clock.advance(18.5);
  EXPECT_TRUE(stabilizer.add_frame("Alpha", 90).empty());  // 18.5 s after the emission
  clock.advance(1.5);
  EXPECT_EQ(stabilizer.add_frame("Alpha", 90).size(), 1u);  // exactly 20 s no longer blocks
  clock.advance(5);
  EXPECT_TRUE(stabilizer.add_frame("Alpha", 90).empty());

  // reset forgets the window and the emission times, not the settings.
  stabilizer.reset();
  EXPECT_EQ(stabilizer.frame_index(), 0);
  EXPECT_TRUE(stabilizer.frames().empty());
  EXPECT_TRUE(stabilizer.last_emitted().empty());
  EXPECT_TRUE(stabilizer.add_frame("Alpha", 90).empty());
  // The clock has stood still since the reset, so this report shows that the old emission time is
  // gone; it would otherwise block until 41.
  EXPECT_EQ(stabilizer.add_frame("Alpha", 90).size(), 1u);
  EXPECT_EQ(stabilizer.window_size(), 3);
}

// The keys shadowfox and shadowfax differ in one letter of nine and group together at 86. The
// clock is not moved here, so the last report can come only from a changed key, not from an
// expired cooldown.
TEST(Stabilizer, CooldownFollowsTheCanonicalKey) {
  FakeClock clock;
  MultiFrameNameStabilizer stabilizer("zone", 3, 2, 86, 20.0, clock.clock());
  stabilizer.add_frame("ShadowFox", 90);
  EXPECT_EQ(displays(stabilizer.add_frame("ShadowFox", 90)), Names{"ShadowFox"});
  EXPECT_TRUE(stabilizer.add_frame("ShadowFax", 90).empty());  // Fox still wins 2 to 1
  // Window Fox, Fax, Fax: the canonical key changes, which is not in cooldown.
  const auto out = stabilizer.add_frame("ShadowFax", 90);
  ASSERT_EQ(displays(out), Names{"ShadowFax"});
  EXPECT_EQ(out[0].frames_seen, 3);
  EXPECT_EQ(out[0].variants, (Names{"ShadowFax", "ShadowFox"}));
}

TEST(Stabilizer, GroupingWithinAndAcrossFrames) {
  FakeClock clock;
  // Two similar names in one frame: one group, the frame counted once, both occurrences averaged.
  MultiFrameNameStabilizer one("zone", 3, 1, 86, 20.0, clock.clock());
  auto out = one.add_frame("ShadowFox ShadowFax", 0.6);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].display_name, "ShadowFax");  // equal counts: the smaller key
  EXPECT_EQ(out[0].frames_seen, 1);
  EXPECT_EQ(out[0].raw_texts.size(), 2u);
  EXPECT_DOUBLE_EQ(out[0].ocr_confidence, 0.6);

  // The first qualifying group wins even when a later one is more similar: abcdzwy scores 76
  // with abcdxy and 92 with abcdzw, which score 66 together.
  MultiFrameNameStabilizer first("zone", 3, 1, 70, 20.0, clock.clock());
  // The threshold of 70 lies between those scores: abcdxy and abcdzw at 66 start separate groups,
  // then abcdzwy at 76 joins the first, and the better fit of the second is not considered.
  out = first.add_frame("abcdxy abcdzw abcdzwy", 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].variants, (Names{"abcdxy", "abcdzwy"}));
  EXPECT_EQ(out[1].variants, Names{"abcdzw"});
  EXPECT_DOUBLE_EQ(out[0].ocr_confidence, 1.0);  // 1 is full confidence, not 1 %

  // Confidence 0 is averaged in as 0.
  MultiFrameNameStabilizer zero("zone", 3, 2, 86, 20.0, clock.clock());
  zero.add_frame("Alpha", 0);
  out = zero.add_frame("Alpha", 80);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_DOUBLE_EQ(out[0].ocr_confidence, 0.4);

  // Game ignore words reach the parser.
  MultiFrameNameStabilizer ignoring("zone", 3, 1, 86, 20.0, clock.clock());
  EXPECT_EQ(displays(ignoring.add_frame("Alpha Bravo", 90, {"BRAVO"})), Names{"Alpha"});

  // Thresholds outside 0-100: everything joins, or nothing does.
  MultiFrameNameStabilizer all("zone", 3, 1, 0, 20.0, clock.clock());
  EXPECT_EQ(all.add_frame("Alpha Zulu Quebec", 90).size(), 1u);
  MultiFrameNameStabilizer none("zone", 3, 1, 101, 20.0, clock.clock());
  // No score can exceed 100, so at 101 each near-identical name keeps a group of its own.
  EXPECT_EQ(none.add_frame("Alpha Alphb Alphc", 90).size(), 3u);
}

TEST(Stabilizer, LengthBoundNeverChangesTheGrouping) {
  // The shortcut must agree with grading every pair; compare against a plain search.
  std::mt19937 rng(5);
  // I, l and 1 fold to one character in the key, so different texts can give equal keys.
  const std::string letters = "abcdeIlrn01";
  for (int round = 0; round < 300; ++round) {
    std::vector<detail::Candidate> candidates;
    std::vector<std::string> keys;
    for (int i = 0; i < 8; ++i) {
      std::string key;
      const std::size_t n = 1 + rng() % 12;
      for (std::size_t j = 0; j < n; ++j) key.push_back(letters[rng() % letters.size()]);
      ParsedName name;
      name.display_name = key;
      name.comparison_key = comparison_key_for(key);
      // Each candidate holds one name, so its key is keys[i] at the same index and the plain
      // search below can use the keys alone.
      candidates.emplace_back().add(name, SharedText(), 1, 1.0);
      keys.push_back(name.comparison_key);
    }
    std::string probe;
    for (std::size_t j = 0, n = 1 + rng() % 12; j < n; ++j) probe.push_back(letters[rng() % letters.size()]);
    const int threshold = static_cast<int>(rng() % 101);
    const std::string probe_key = comparison_key_for(probe);
    const detail::Candidate* found = detail::_find_candidate(candidates, probe_key, threshold);
    const detail::Candidate* expected = nullptr;
    // The first candidate that reaches the threshold wins, not the best one. Comparing addresses
    // rather than keys also catches a wrong pick between candidates with equal keys; the vector
    // does not grow after the search, so the addresses stay valid.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (similarity_of_keys(probe_key, keys[i]) >= threshold) {
        expected = &candidates[i];
        break;
      }
    }
    ASSERT_EQ(found, expected) << probe << " at " << threshold;
  }
}

TEST(Stabilizer, BadInputGivesAResult) {
  FakeClock clock;
  MultiFrameNameStabilizer stabilizer("zone", 3, 2, 86, 20.0, clock.clock());
  EXPECT_TRUE(stabilizer.add_frame("", 0).empty());
  EXPECT_TRUE(stabilizer.add_frame("   \n\t", std::nullopt).empty());
  EXPECT_TRUE(stabilizer.add_frame("\xFF\xFE\xC3", std::nan("")).empty());
  std::mt19937 rng(9);
  std::string noise;
  const std::string alphabet = "abXY01 _.#[]\n killed \xCE\xA9";
  while (noise.size() < 30000) noise.push_back(alphabet[rng() % alphabet.size()]);
  EXPECT_NO_THROW(stabilizer.add_frame(noise, 50));
  // The same noise again puts its names in two frames, enough to reach the reporting step as well.
  EXPECT_NO_THROW(stabilizer.add_frame(noise, 50));
  EXPECT_EQ(stabilizer.frames().size(), 3u);

  // The default wall clock works too.
  MultiFrameNameStabilizer real("zone");
  real.add_frame("Alpha", 90);
  EXPECT_EQ(real.add_frame("Alpha", 90).size(), 1u);
}

// ---- the confidence gate -------------------------------------------------------------------------

OCRResult reading(std::string text, std::vector<std::vector<double>> confidences, double mean = 80.0) {
  OCRResult r;
  r.raw_text = std::move(text);
  r.confidence = mean;
  r.word_confidences = std::move(confidences);
  return r;
}

Names gated_names(const OCRResult& result, const std::vector<std::string>& ignore = {}) {
  Names out;
  for (const ParsedName& n : gate_parsed_names(parse_text(result.raw_text, ignore), result))
    out.push_back(n.display_name);
  return out;
}

// A tag scores the lowest of its words, and a tag read more than once scores the highest of its
// readings. Shadow Frost at 93 and 40 scores 40 and goes; Alpha read at 10 and 91 scores 91 and
// stays. A reading counts for a tag when the keys are equal, not when one text contains the other.
// With two confidences for three words, the line's lowest, 30, judges both tags.
TEST(ConfidenceGate, ATagIsJudgedByTheLeastConfidentWordItWasReadFrom) {
  struct Case {
    const char* what;
    OCRResult result;
    Names kept;
  };
  const Case cases[] = {
      {"every word clear", reading("Alpha eliminated Bravo_7", {{91, 96, 88}}), {"Alpha", "Bravo_7"}},
      {"a doubtful tag goes, its neighbours stay", reading("Alpha eliminated Bravo_7", {{91, 96, 31}}),
       {"Alpha"}},
      {"a doubtful action word costs no tag", reading("Alpha eliminated Bravo_7", {{91, 12, 88}}),
       {"Alpha", "Bravo_7"}},
      {"one doubtful word sinks a tag of two words",
       reading("Shadow Frost eliminated Bravo_7", {{93, 40, 96, 88}}), {"Bravo_7"}},
      {"exactly at the gate passes", reading("Alpha eliminated Bravo_7", {{TAG_CONFIDENCE_GATE, 96, 88}}),
       {"Alpha", "Bravo_7"}},
      {"lines are told apart", reading("Alpha eliminated Bravo_7\nCharlie joined", {{91, 96, 88}, {20, 95}}),
       {"Alpha", "Bravo_7"}},
      {"a repeated tag is judged by its surest reading, first", reading("Alpha joined\nAlpha left", {{91, 95}, {10, 95}}),
       {"Alpha"}},
      {"a repeated tag is judged by its surest reading, later", reading("Alpha joined\nAlpha left", {{10, 95}, {91, 95}}),
       {"Alpha"}},
      {"or spelt otherwise with the same key",
       reading("xXHydraXx joined\nxXHYDRAXX left", {{20, 95}, {88, 95}}), {"xXHydraXx"}},
      {"a longer name holding it vouches for nothing",
       reading("Alpha joined\nAlphaX left", {{10, 95}, {91, 95}}), {"AlphaX"}},
      {"nor does a doubtful second reading", reading("Alpha joined\nAlpha left", {{10, 95}, {30, 95}}), {}},
      {"no word confidences: nothing to judge by", reading("Alpha eliminated Bravo_7", {}),
       {"Alpha", "Bravo_7"}},
      {"words that do not match the line: the line's lowest word", reading("Alpha eliminated Bravo_7", {{91, 30}}),
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(gated_names(c.result), c.kept) << c.what;
}

OCRResult cluttered(OCRResult result) {
  result.busy_background = true;
  return result;
}

// Low words go from one of five (45) in the first case to three of seven (45, 20, 31) in the
// second, which raises the gate above the 60 of Bravo_7. A cluttered background raises it without
// any low word: there even 75 is not enough.
TEST(ConfidenceGate, AReadingFullOfDoubtfulWordsRaisesTheGate) {
  // Bravo_7 at 60 passes the ordinary gate; among scene debris it needs the busy gate.
  struct Case {
    const char* what;
    OCRResult result;
    double gate;
    Names kept;
  };
  const Case cases[] = {
      {"a clean reading keeps the ordinary gate", reading("Alpha eliminated Bravo_7\nxq joined", {{91, 96, 60}, {45, 95}}),
       TAG_CONFIDENCE_GATE, {"Alpha", "Bravo_7"}},
      {"debris over the share raises it",
       reading("Alpha eliminated Bravo_7\nxq joined\nlil rn", {{91, 96, 60}, {45, 95}, {20, 31}}),
       BUSY_TAG_CONFIDENCE_GATE, {"Alpha"}},
      {"no word confidences: the ordinary gate", reading("Alpha eliminated Bravo_7", {}), TAG_CONFIDENCE_GATE,
       {"Alpha", "Bravo_7"}},
      {"read over a cluttered background: the cluttered gate, however clean the words",
       cluttered(reading("Alpha eliminated Bravo_7", {{91, 96, 75}})), CLUTTERED_TAG_CONFIDENCE_GATE, {"Alpha"}},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(gate_for(c.result), c.gate) << c.what;
    EXPECT_EQ(gated_names(c.result), c.kept) << c.what;
  }
  // A busy gate below the ordinary one never lowers it.
  EXPECT_DOUBLE_EQ(gate_for(cases[1].result, 50, 20), 50);
}

// A frame of a tag read as one line "<tag> joined", the tag's word at the given confidence.
struct TagFrame {
  const char* tag;
  double confidence;
};
struct TagFramesCase {
  const char* what;
  std::vector<TagFrame> frames;
  Names stable;
};

// What a fresh stabilizer reports over the frames, read over a calm or a cluttered background (one
// whose edges measured sharp, if `sharp`).
Names stable_over(const std::vector<TagFrame>& frames, bool over_clutter, bool sharp = false) {
  FakeClock clock(1'700'000'000.0);
  MultiFrameNameStabilizer stabilizer("zone", 3, 2, 86, 20.0, clock.clock());
  Names emitted;
  for (const TagFrame& f : frames) {
    OCRResult result = reading(std::string(f.tag) + " joined", {{f.confidence, 95}});
    result.busy_background = over_clutter;
    result.sharp_background = over_clutter && sharp;
    for (const StableName& n : stabilizer.add_frame(result)) emitted.push_back(n.display_name);
  }
  return emitted;
}

TEST(ConfidenceGate, OverAClutteredBackgroundATagUnderTheGateCountsWhereAnotherFrameReadItAlike) {
  const TagFramesCase cases[] = {
      {"clear once, under the gate once", {{"Vandal09", 95}, {"Vandal09", 66}}, {"Vandal09"}},
      {"under the gate twice, alike", {{"Vandal09", 66}, {"Vandal09", 75}}, {"Vandal09"}},
      {"alike by key, spelt otherwise", {{"Vandal09", 66}, {"VANDAL09", 75}}, {"Vandal09"}},
      {"under the gate once only", {{"Vandal09", 66}, {"Ripple", 95}}, {}},
      {"under the gate twice, read otherwise (close enough to group)",
       {{"VandalVex", 70}, {"VandalVox", 70}},
       {}},
      {"but a clear reading groups what is close", {{"VandalVex", 95}, {"VandalVox", 95}}, {"VandalVex"}},
      {"held once, read under the agreement level once",
       {{"Vandal09", AGREED_TAG_CONFIDENCE_GATE - 1}, {"Vandal09", 75}},
       {"Vandal09"}},
      {"alike in frames the window no longer holds",
       {{"Vandal09", 66}, {"Ripple", 95}, {"Ripple", 95}, {"Vandal09", 66}},
       {"Ripple"}},
  };
  for (const TagFramesCase& c : cases) EXPECT_EQ(stable_over(c.frames, true), c.stable) << c.what;
  // Only a cluttered reading holds tags: a busy one over a calm background drops them at its gate.
  const OCRResult busy = reading("Vandal09 joined\nxq joined\nlil rn", {{66, 95}, {45, 95}, {20, 31}});
  const OCRResult busy_again = reading("Vandal09 joined\nxq joined\nlil rn", {{68, 95}, {45, 95}, {20, 31}});
  FakeClock clock(1'700'000'000.0);
  MultiFrameNameStabilizer calm("zone", 3, 2, 86, 20.0, clock.clock());
  MultiFrameNameStabilizer over_clutter("zone", 3, 2, 86, 20.0, clock.clock());
  calm.add_frame(busy);
  over_clutter.add_frame(cluttered(busy));
  EXPECT_EQ(displays(calm.add_frame(busy_again)), Names{});
  EXPECT_EQ(displays(over_clutter.add_frame(cluttered(busy_again))), Names{"Vandal09"});

  // Held at the very same confidence while another line changed: its line's memory gave the one
  // reading again, no second sighting, until a frame reads it anew. Where the whole picture held
  // still, the repeat is all that will come, and counts.
  const auto held_over = [](const std::vector<OCRResult>& frames) {
    FakeClock clock(1'700'000'000.0);
    MultiFrameNameStabilizer stabilizer("zone", 3, 2, 86, 20.0, clock.clock());
    Names emitted;
    for (const OCRResult& r : frames) {
      for (const StableName& n : stabilizer.add_frame(cluttered(r))) emitted.push_back(n.display_name);
    }
    return emitted;
  };
  const OCRResult held = reading("Vandal09 joined\nlil rn", {{66, 95}, {20, 31}});
  const OCRResult held_moved = reading("Vandal09 joined\nlil m", {{66, 95}, {25, 31}});
  const OCRResult read_anew = reading("Vandal09 joined\nlil m", {{40, 95}, {25, 31}});
  EXPECT_EQ(held_over({held, held_moved}), Names{}) << "given again";
  EXPECT_EQ(held_over({held, held_moved, read_anew}), Names{"Vandal09"}) << "then read anew";
  EXPECT_EQ(held_over({held, held}), Names{"Vandal09"}) << "the picture held still";
}

// Over a cluttered background the scene's debris and the pieces of names cut short are short
// words, read alike in two frames now and then.
TEST(ConfidenceGate, OverAClutteredBackgroundAShortTagIsReportedOnceEveryFrameOfTheWindowReadIt) {
  const TagFramesCase cases[] = {
      {"read surely in two frames", {{"Vex09", 95}, {"Vex09", 95}}, {}},
      {"and in the third", {{"Vex09", 95}, {"Vex09", 95}, {"Vex09", 95}}, {"Vex09"}},
      {"in three frames, held and doubted in two", {{"Vex09", 95}, {"Vex09", 75}, {"Vex09", 30}}, {"Vex09"}},
      {"in two frames of three", {{"Vex09", 95}, {"Ripple", 95}, {"Vex09", 95}}, {}},
      {"a name one character longer, in two frames", {{"Vex_099", 95}, {"Vex_099", 95}}, {"Vex_099"}},
  };
  for (const TagFramesCase& c : cases) EXPECT_EQ(stable_over(c.frames, true), c.stable) << c.what;
  EXPECT_EQ(stable_over({{"Vex09", 95}, {"Vex09", 95}}, false), Names{"Vex09"}) << "over a calm background";
  // A window of two frames asks two; a stabilizer that asks three of every tag asks no more.
  const auto reported = [](int window, int minimum, int frames) {
    FakeClock clock(1'700'000'000.0);
    MultiFrameNameStabilizer stabilizer("zone", window, minimum, 86, 20.0, clock.clock());
    Names emitted;
    for (int i = 0; i < frames; ++i) {
      for (const StableName& n : stabilizer.add_frame(cluttered(reading("Vex09 joined", {{95, 95}}))))
        emitted.push_back(n.display_name);
    }
    return emitted;
  };
  EXPECT_EQ(reported(2, 2, 2), Names{"Vex09"});
  EXPECT_EQ(reported(5, 3, 2), Names{});
  EXPECT_EQ(reported(5, 3, 3), Names{"Vex09"});
}

// Over a moving scene the second reader may misread another character of a name in each picture.
TEST(ConfidenceGate, OverAClutteredBackgroundATagEveryFrameReadAlikeCountsInTheSpellingNearestThemAll) {
  const TagFramesCase cases[] = {
      {"passed once, read a character apart in the others",
       {{"Quartz_Ketchupp", 30}, {"Quartz_Ketchup", 95}, {"Quartz_Ketchap", 40}},
       {"Quartz_Ketchup"}},
      {"the misreading passed, the name under the gate",
       {{"Quartz_Ketchup", 30}, {"Quartz_Ketchap", 95}, {"Quartz_Ketchupp", 40}},
       {"Quartz_Ketchup"}},
      {"held, not passed",
       {{"Quartz_Ketchupp", 30}, {"Quartz_Ketchup", 70}, {"Quartz_Ketchap", 40}},
       {"Quartz_Ketchup"}},
      {"no frame passed or held it",
       {{"Quartz_Ketchupp", 30}, {"Quartz_Ketchup", 50}, {"Quartz_Ketchap", 40}},
       {}},
      {"a frame read nothing alike",
       {{"Quartz_Ketchupp", 30}, {"Quartz_Ketchup", 95}, {"Ripple_Tide", 40}},
       {}},
      {"two frames only", {{"Quartz_Ketchup", 95}, {"Quartz_Ketchap", 40}}, {}},
      {"no spelling nearer than another",
       {{"Quartz_KetchupA", 95}, {"Quartz_KetchupB", 40}, {"Quartz_KetchupC", 40}},
       {}},
      {"a key too short", {{"Vandal_Ex", 30}, {"Vandal_X", 95}, {"Vandal_Xx", 40}}, {}},
      // A misread its line's memory gives again votes once: a tie with the name read once.
      {"a misreading given again", {{"Lil_BilI#3704", 40}, {"Lil_BilI#3704", 40}, {"Lil_Bill#3704", 95}}, {}},
      {"a misreading read anew",
       {{"Lil_BilI#3704", 40}, {"Lil_BilI#3704", 45}, {"Lil_Bill#3704", 95}},
       {"Lil_BilI#3704"}},
      {"a misreading at no confidence twice",
       {{"Lil_BilI#3704", 0}, {"Lil_BilI#3704", 0}, {"Lil_Bill#3704", 95}},
       {"Lil_BilI#3704"}},
  };
  for (const TagFramesCase& c : cases) EXPECT_EQ(stable_over(c.frames, true), c.stable) << c.what;
  EXPECT_EQ(stable_over(cases[0].frames, false), Names{}) << "over a calm background";
}

TEST(ConfidenceGate, ACalmReadingUnderTheGateSecondsATagAnotherFrameReadSurely) {
  const TagFramesCase cases[] = {
      {"sure once, doubted once", {{"Vex09", 95}, {"Vex09", 12}}, {"Vex09"}},
      {"doubted first, sure later", {{"Vex09", 0}, {"Vex09", 95}}, {"Vex09"}},
      {"alike by key, spelt otherwise", {{"Vex09", 95}, {"VEX09", 30}}, {"Vex09"}},
      {"doubted twice, alike", {{"Vex09", 30}, {"Vex09", 40}}, {}},
      {"a long name doubted three times", {{"Thorn#5727", 13}, {"Thorn#5727", 22}, {"Thorn#5727", 36}}, {}},
      {"doubted once, nothing sure", {{"Vex09", 30}, {"Ripple", 95}}, {}},
      {"a doubted reading close to a sure one is no second", {{"VandalVex", 95}, {"VandalVox", 20}}, {}},
      {"nor one that frames the window no longer holds",
       {{"Vex09", 95}, {"Ripple", 95}, {"Ripple", 95}, {"Vex09", 30}},
       {"Ripple"}},
  };
  for (const TagFramesCase& c : cases) EXPECT_EQ(stable_over(c.frames, false), c.stable) << c.what;
  // Over a cluttered background the scene's debris is read, doubted, in frame after frame: there a
  // doubted reading seconds only a tag another frame passed or held, or one it held and a third
  // read alike.
  const TagFramesCase over_clutter[] = {
      {"sure once, doubted once",
       {{"Vandal09", 95}, {"Vandal09", AGREED_TAG_CONFIDENCE_GATE - 1}},
       {"Vandal09"}},
      {"sure once, read with no confidence once", {{"Vandal09", 0}, {"Vandal09", 95}}, {"Vandal09"}},
      {"doubted twice, alike", {{"Vandal09", 30}, {"Vandal09", 40}}, {}},
      // Held once: one more reading alike at any level bears it out.
      {"held once and doubted once", {{"WildQuartz", 70}, {"WildQuartz", 36}}, {"WildQuartz"}},
      {"doubted with no confidence first, held later", {{"Quill95", 0}, {"Quill95", 60}}, {"Quill95"}},
      {"held once, another doubted", {{"WildQuartz", 70}, {"WildQuarts", 36}}, {}},
      // Read alike in three frames, one of them holding it: that is no wandering misread.
      {"doubted twice beside a held reading", {{"Vex09", 30}, {"Vex09", 75}, {"Vex09", 40}}, {"Vex09"}},
      {"doubted three times, never held",
       {{"Vex09", 30}, {"Vex09", AGREED_TAG_CONFIDENCE_GATE - 1}, {"Vex09", 40}},
       {}},
      {"held once, doubted once, read with no confidence once",
       {{"Vex09", 0}, {"Vex09", 75}, {"Vex09", 40}},
       {"Vex09"}},
      {"doubted alike with no confidence, never held", {{"Vex09", 0}, {"Vex09", 0}, {"Vex09", 0}}, {}},
      // A long name Tesseract doubts in every frame, read anew each time.
      {"a long name doubted three times, never held",
       {{"Thorn#5727", 13}, {"Thorn#5727", 22}, {"Thorn#5727", 36}},
       {"Thorn#5727"}},
      {"doubted three times alike: one reading given again",
       {{"Thorn#5727", 30}, {"Thorn#5727", 22}, {"Thorn#5727", 30}},
       {}},
      {"a long name doubted twice", {{"Thorn#57", 13}, {"Thorn#57", 22}, {"Ripple", 95}}, {}},
      {"a long name of seven doubted twice", {{"Lloyd42", 8}, {"Lloyd42", 35}, {"Ripple", 95}}, {}},
      // A clan tag and a name, or a name as long: twice, each read anew.
      {"a very long name doubted twice", {{"[QB]Shadow24", 22}, {"[QB]Shadow24", 0}}, {"[QB]Shadow24"}},
      {"a very long name doubted twice alike: one reading given again",
       {{"[QB]Shadow24", 22}, {"[QB]Shadow24", 22}},
       {}},
  };
  for (const TagFramesCase& c : over_clutter) EXPECT_EQ(stable_over(c.frames, true), c.stable) << c.what;
  // Over a sharp scene moving under the text, its misreads wander: a name shorter than that read
  // alike twice, each anew, counts there.
  const TagFramesCase over_a_sharp_scene[] = {
      {"a long name doubted twice", {{"Lloyd42", 8}, {"Lloyd42", 35}, {"Ripple", 95}}, {"Lloyd42"}},
      {"a long name doubted twice alike: one reading given again", {{"Lloyd42", 22}, {"Lloyd42", 22}}, {}},
      {"a shorter name doubted twice", {{"Lloyd4", 8}, {"Lloyd4", 35}, {"Ripple", 95}}, {}},
  };
  for (const TagFramesCase& c : over_a_sharp_scene) {
    EXPECT_EQ(stable_over(c.frames, true, true), c.stable) << c.what;
  }
}

// Tesseract reads the underscore or the dot of a tag as a space now and then.
TEST(ConfidenceGate, ATagReadInPiecesBesideAFrameThatReadItWholeCountsWholeAndItsPiecesDoNot) {
  struct Case {
    const char* what;
    std::vector<std::string> frames;  // each read at 90 throughout
    Names stable;
    bool over_clutter = false;
  };
  const Case cases[] = {
      {"whole once, in pieces once", {"Talon.Ghost 108", "Talon Ghost 108"}, {"Talon.Ghost"}},
      // Over clutter the second reader reads an underscore as a letter and a space now and then.
      {"over clutter, pieces alike the whole", {"MakoL Comet 119", "Mako_Comet 119"}, {"Mako_Comet"}, true},
      {"over a calm background, pieces alike the whole", {"MakoL Comet 119", "Mako_Comet 119"}, {}},
      {"over clutter, pieces less alike the whole", {"MakoL Comat 119", "Mako_Comet 119"}, {}, true},
      {"in pieces first", {"Talon Ghost 108", "Talon_Ghost 108"}, {"Talon_Ghost"}},
      {"in three pieces, among other words", {"Lil_Bill_9 joined", "@ Lil Bill 9 joined"}, {"Lil_Bill_9"}},
      {"in pieces twice, whole never", {"Talon Ghost 108", "Talon Ghost 108"}, {"Talon", "Ghost"}},
      {"a piece that is a word of the feed",
       {"Havoc99 eliminated Lumen_X with Pistol", "Havoc99 eliminated Lumen_X withPistol",
        "Havoc99 eliminated Lumen_X with Pistol"},
       {"Havoc99", "Lumen_X"}},
      {"two names side by side, run together once",
       {"Gecko_04 Mantis_Storm", "Gecko04-Mantis_Storm", "Gecko_04 Mantis_Storm"},
       {"Gecko_04", "Mantis_Storm"}},
      {"or one another frame read on its own",
       {"MantisStorm", "Gecko04 MantisStorm", "Gecko04MantisStorm"},
       {"MantisStorm"}},
      {"pieces the parser takes for no tag", {"K-D 12", "K D 12"}, {}},
  };
  for (const Case& c : cases) {
    FakeClock clock(1'700'000'000.0);
    MultiFrameNameStabilizer stabilizer("zone", 3, 2, 86, 20.0, clock.clock());
    Names emitted;
    for (const std::string& text : c.frames) {
      const auto words = static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ') + 1);
      OCRResult result = reading(text, {std::vector<double>(words, 90.0)});
      result.busy_background = c.over_clutter;
      for (const StableName& n : stabilizer.add_frame(result)) emitted.push_back(n.display_name);
    }
    EXPECT_EQ(emitted, c.stable) << c.what;
  }
}

// Over clutter the second reader's box may end before a name does, where its last letters meet a
// part of the scene of their colour.
TEST(ConfidenceGate, OverAClutteredBackgroundATagCutShortCountsAsTheWholeAnotherFrameRead) {
  const TagFramesCase cases[] = {
      {"cut short first, whole later", {{"xXDingo", 95}, {"xXDingoXx", 95}}, {"xXDingoXx"}},
      {"whole first, cut short later", {{"xXDingoXx", 95}, {"xXDingo", 95}}, {"xXDingoXx"}},
      // Reported before the whole was read, the piece stands; the whole counts on with it.
      {"cut short twice, then whole",
       {{"xXDingo", 95}, {"xXDingo", 95}, {"xXDingoXx", 95}},
       {"xXDingo", "xXDingoXx"}},
      {"a piece under half the whole", {{"Drift", 95}, {"DriftMako99", 95}}, {}},
      {"a piece too short", {{"Ivy", 95}, {"IvyXx", 95}, {"IvyXx", 95}}, {}},
      {"the whole in more words", {{"Wolf-46", 95}, {"Wolf-46 el", 95}}, {}},
      {"not cut at its end", {{"ingoXx", 95}, {"xXDingoXx", 95}}, {}},
      {"held whole, passed piece", {{"Moonman#4445", 70}, {"Moonman", 95}}, {"Moonman#4445"}},
      {"held whole one letter longer", {{"Cinder3ol", 70}, {"Cinder3o", 95}, {"Cinder3o", 95}}, {"Cinder3o"}},
  };
  for (const TagFramesCase& c : cases) EXPECT_EQ(stable_over(c.frames, true), c.stable) << c.what;
  EXPECT_EQ(stable_over(cases[0].frames, false), Names{"xXDingo"}) << "over a calm background";

  // Two names of one list, one beginning the other, read side by side in a frame: the shorter one
  // read alone later is a name of its own.
  FakeClock clock(1'700'000'000.0);
  MultiFrameNameStabilizer stabilizer("zone", 3, 2, 86, 20.0, clock.clock());
  Names emitted;
  for (const OCRResult& r : {reading("Shadow24 joined\nShadow joined", {{95, 95}, {95, 95}}),
                             reading("Shadow joined", {{95, 95}})}) {
    for (const StableName& n : stabilizer.add_frame(cluttered(r))) emitted.push_back(n.display_name);
  }
  EXPECT_EQ(emitted, Names{"Shadow"});
}

TEST(ConfidenceGate, ANameNotFoundVerbatimFallsBackToTheWordsInsideIt) {
  // The parser turns the colon into a space, so "Alpha Beta" is not a part of the line's text.
  const OCRResult result = reading("Alpha:Beta eliminated Gamma_9", {{35, 95, 90}});
  const auto names = parse_text(result.raw_text);
  ASSERT_FALSE(names.empty());
  for (const ParsedName& n : names) {
    const std::optional<double> c = tag_word_confidence(n, result);
    ASSERT_TRUE(c) << n.display_name;
    // Alpha:Beta is one word to the OCR, with confidence 35, so whatever names the parser makes of
    // it get 35, while Gamma_9 keeps its own 90.
    EXPECT_DOUBLE_EQ(*c, n.display_name == "Gamma_9" ? 90.0 : 35.0) << n.display_name;
  }
}

TEST(ConfidenceGate, TheReadingOverloadStoresWhatTheTextOverloadStoresLessTheDoubtfulTags) {
  FakeClock a_clock(1'700'000'000.0);
  FakeClock b_clock(1'700'000'000.0);
  MultiFrameNameStabilizer by_text("zone", 3, 2, 86, 20.0, a_clock.clock());
  MultiFrameNameStabilizer by_result("zone", 3, 2, 86, 20.0, b_clock.clock());
  // Vex_Smoke is read doubtfully in every frame; Alpha and Bravo_7 clearly.
  const OCRResult frames[] = {
      reading("Alpha eliminated Bravo_7\nVex_Smoke joined", {{91, 96, 88}, {22, 95}}, 70.0),
      reading("Alpha eliminated Bravo_7\nVex_Smoke joined", {{90, 96, 87}, {41, 95}}, 72.0),
  };
  std::vector<StableName> from_text;
  std::vector<StableName> from_result;
  for (const OCRResult& f : frames) {
    from_text = by_text.add_frame(f.raw_text, f.confidence, {});
    from_result = by_result.add_frame(f, {});
  }
  EXPECT_EQ(displays(from_text), (Names{"Alpha", "Bravo_7", "Vex_Smoke"}));
  ASSERT_EQ(displays(from_result), (Names{"Alpha", "Bravo_7"}));
  // Full equality also pins the confidence: both average the frame means, (70 + 72) / 2 = 71, and
  // the word confidences decide only which tags pass. The indices line up because the dropped tag
  // comes last in the text overload's list.
  for (std::size_t i = 0; i < from_result.size(); ++i) EXPECT_EQ(from_result[i], from_text[i]);
  ASSERT_EQ(by_result.frames().size(), by_text.frames().size());
  for (std::size_t i = 0; i < by_text.frames().size(); ++i) {
    EXPECT_EQ(by_result.frames()[i].raw_text, by_text.frames()[i].raw_text);
    EXPECT_DOUBLE_EQ(by_result.frames()[i].confidence, by_text.frames()[i].confidence);
  }

  // A frame whose every tag is doubtful still counts as a frame and keeps its text.
  const OCRResult doubtful = reading("Zed_Nine joined", {{12, 95}});
  EXPECT_TRUE(by_result.add_frame(doubtful, {}).empty());
  EXPECT_EQ(by_result.frames().back().raw_text, "Zed_Nine joined");
  EXPECT_TRUE(by_result.frames().back().names.empty());
  EXPECT_EQ(by_result.frame_index(), 3);
}

}  // namespace
}  // namespace varnock
