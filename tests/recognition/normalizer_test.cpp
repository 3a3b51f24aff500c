#include "recognition/normalizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "recognition/unicode_text.h"

namespace varnock {
namespace {

struct NameCase {
  std::string input;
  std::string display;
  std::string key;
  std::string clan;
};

void expect_normalized(const std::vector<NameCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const NormalizedName n = normalize_name(c.input);
    EXPECT_EQ(n.display_name, c.display);
    EXPECT_EQ(n.comparison_key, c.key);
    EXPECT_EQ(n.clan_tag, c.clan);
    EXPECT_EQ(clean_display_name(c.input), c.display);
    EXPECT_EQ(comparison_key_for(c.input), c.key);
    // Cleaning is idempotent and the key of the display name is the key of the raw name.
    EXPECT_EQ(clean_display_name(n.display_name), n.display_name);
    EXPECT_EQ(comparison_key_for(n.display_name), c.key);
  }
}

TEST(NormalizeName, DocumentedExamples) {
  expect_normalized({
      {"  \"[KNX]  Sn1per_X!!\" ", "[KNX] Sn1per_X", "[knx]snlperx", "KNX"},
      {"Sn1per_X", "Sn1per_X", "snlperx", ""},
      {"SnIper_X", "SnIper_X", "snlperx", ""},
      {"PIayer", "PIayer", "player", ""},
      {"\u03A1l\u0430y\u0435r", "\u03A1l\u0430y\u0435r", "player", ""},  // Greek Rho, Cyrillic a and e
      {"Modern", "Modern", "modem", ""},
      {"B8MAN", "B8MAN", "bbman", ""},
      {"Ghost|Rider", "Ghost|Rider", "ghostlrider", ""},
      {"\u1D0D\u1D00x", "\u1D0D\u1D00x", "max", ""},
      {"\uFF21\uFF22\uFF23", "\uFF21\uFF22\uFF23", "abc", ""},
      {"]abc[", "abc", "abc", ""},
      {"___", "___", "", ""},
  });
}

TEST(NormalizeName, EmptyAndSymbolOnlyNames) {
  expect_normalized({
      {"", "", "", ""},
      {"   \t ", "", "", ""},
      {"!!!", "", "", ""},
      {"-.-", "", "", ""},
      {"\"'`\u201C\u201D\u2018\u2019", "", "", ""},
      {"_._", "_._", "", ""},
      {"[", "", "", ""},
      {"[!!", "", "", ""},  // a lone leading [ followed only by symbols belongs to the trailing run
      {"[]", "[]", "[]", ""},
      {"\u200B\u200D\uFEFF", "", "", ""},
  });
}

TEST(NormalizeName, CleaningOfTheDisplayForm) {
  expect_normalized({
      {"x\u200Bz", "xz", "xz", ""},           // format characters vanish anywhere
      {"so\u00ADft", "soft", "soft", ""},     // soft hyphen
      {"a\tb", "ab", "ab", ""},               // tab is a control character, not a space here
      {"a \u00A0\u3000 b", "a b", "ab", ""},  // runs of white space become one space
      {"\u201CQuoted\u201D", "Quoted", "quoted", ""},
      {"'x'y'", "x'y", "xy", ""},
      {"[abc]", "[abc]", "[abc]", "abc"},
      {"**Star**", "Star", "star", ""},
      {"Jos\u00E9", "Jos\u00E9", "jose", ""},
      {"Jose\u0301", "Jose", "jose", ""},        // the trailing combining accent is an edge symbol
      {"\xFF\xFEName\xC3", "Name", "name", ""},  // invalid UTF-8 reads as U+FFFD, a symbol
  });
}

TEST(NormalizeName, KeyRules) {
  expect_normalized({
      {"Modem", "Modem", "modem", ""},
      {"RNG", "RNG", "mg", ""},   // lower-casing comes before the rn rule
      {"IAN", "IAN", "ian", ""},  // no letter before the I
      {"AI", "AI", "al", ""},
      {"AII", "AII", "ail", ""},                     // only the last I: the middle one precedes a capital
      {"1Ion", "1Ion", "lion", ""},                  // an I after a digit is only lower-cased
      {"\u00DFIon", "\u00DFIon", "\u00DFion", ""},   // nor after a non-ASCII letter
      {"\u00E9Ion", "\u00E9Ion", "elon", ""},        // but an accented e is an ASCII e by then
      {"P\u0399ayer", "P\u0399ayer", "player", ""},  // Greek capital iota: table, then I-to-l
      {"\uFB01re", "\uFB01re", "fire", ""},
      {"\u2460x", "\u2460x", "lx", ""},  // circled one -> 1 -> l
      {"x\u00B2y", "x\u00B2y", "x2y", ""},
      {"P\u03CCrt", "P\u03CCrt", "p\u03BFrt", ""},    // accented Greek keeps its script
      {"\u0131\u0130x", "\u0131\u0130x", "ilx", ""},  // dotless i and dotted I from the table
      {"0x8|y", "0x8|y", "oxbly", ""},
      {"a.b/c\\d-e_f g", "a.b/c\\d-e_f g", "abcdefg", ""},
      {"\u1DA6x", "\u1DA6x", "ix", ""},  // modifier small capital I via NFKC and the table
      {"\u01C5x", "\u01C5x", "dzx", ""},
  });
}

TEST(NormalizeName, ClanTags) {
  expect_normalized({
      {"[AB]x", "[AB]x", "[ab]x", "AB"},
      {"[ABCDEF]x", "[ABCDEF]x", "[abcdef]x", "ABCDEF"},
      {"[A]x", "[A]x", "[a]x", ""},
      {"[ABCDEFG]x", "[ABCDEFG]x", "[abcdefg]x", ""},
      {"[\u00C9AB]x", "[\u00C9AB]x", "[eab]x", ""},
      {"x [AB]", "x [AB]", "x[ab]", ""},
      {"[A_B]x", "[A_B]x", "[ab]x", ""},
      {"[12]", "[12]", "[l2]", "12"},
      {"  [KNX]", "[KNX]", "[knx]", "KNX"},
  });
}

TEST(Confusables, TableIsComplete) {
  std::set<char32_t> from;
  for (const auto& m : CONFUSABLES) {
    from.insert(m.from);
    EXPECT_TRUE((m.to >= U'A' && m.to <= U'Z') || (m.to >= U'a' && m.to <= U'z'));
    EXPECT_EQ(fold_confusable(m.from), m.to);
  }
  EXPECT_EQ(from.size(), CONFUSABLES.size());
  EXPECT_EQ(fold_confusable(U'x'), U'x');
  EXPECT_EQ(fold_confusable(0x0411), 0x0411u);  // Cyrillic Be is not in the table
  // The two modifier groups come first and agree with NFKC (the small capital I via the table).
  for (std::size_t i = 0; i < 44; ++i) {
    const std::u32string folded = unicode::nfkc(std::u32string(1, CONFUSABLES[i].from));
    ASSERT_EQ(folded.size(), 1u);
    EXPECT_EQ(fold_confusable(folded[0]), CONFUSABLES[i].to)
        << std::hex << static_cast<unsigned>(CONFUSABLES[i].from);
  }
}

struct SimilarityCase {
  std::string a;
  std::string b;
  int expected;
};

TEST(Similarity, DocumentedExamplesAndEdges) {
  const std::vector<SimilarityCase> cases = {
      {"Sn1per_X", "Sniper-X", 85},
      {"Sn1per_X", "SnIper_X", 100},
      {"ShadowFox", "ShadowFax", 88},
      {"NightOwl_77", "NightOwl_7", 94},
      {"[KNX] Sn1per_X", "Sn1per_X", 73},
      {"abc", "___", 0},
      {"", "", 0},
      {"", "abc", 0},
      {"  ", "abc", 0},
      {"abc", "xyz", 0},
      {"ab", "ba", 50},
      {"abc", "abd", 66},  // 66.66... truncated, not rounded
      {"abcdef", "abcdeg", 83},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(similarity(c.a, c.b), c.expected);
    EXPECT_EQ(similarity(c.b, c.a), c.expected);
    EXPECT_EQ(similarity_of_keys(comparison_key_for(c.a), comparison_key_for(c.b)), c.expected);
  }
  EXPECT_FALSE(are_likely_duplicates("Sn1per_X", "Sniper-X"));
  EXPECT_TRUE(are_likely_duplicates("Sn1per_X", "Sniper-X", 85));
  EXPECT_TRUE(are_likely_duplicates("ShadowFox", "ShadowFax"));
  EXPECT_FALSE(are_likely_duplicates("ShadowFox", "ShadowFax", 90));
}

TEST(Similarity, GradeFormulaTruncates) {
  EXPECT_EQ(similarity_from_lengths(7, 7, 6), 85);
  EXPECT_EQ(similarity_from_lengths(0, 5, 0), 0);
  EXPECT_EQ(similarity_from_lengths(5, 5, 5), 100);
  EXPECT_EQ(similarity_upper_bound(10, 10), 100);
  EXPECT_EQ(similarity_upper_bound(3, 7), 60);
  EXPECT_EQ(similarity_upper_bound(0, 7), 0);
}

std::size_t dp_lcs(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

TEST(Similarity, BitParallelLcsEqualsDynamicProgramming) {
  std::mt19937 rng(20261215);
  const std::u32string alphabet = U"abcdrn01\u03BF\u0430\U0001F600_[";
  const std::vector<std::size_t> lengths = {0, 1, 2, 7, 31, 63, 64, 65, 100, 127, 128, 129, 200, 300};
  for (int round = 0; round < 400; ++round) {
    const std::size_t alpha = 2 + rng() % (alphabet.size() - 1);
    auto random_text = [&](std::size_t n) {
      std::u32string s;
      for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alpha]);
      return s;
    };
    const std::u32string a = random_text(lengths[rng() % lengths.size()]);
    const std::u32string b = random_text(lengths[rng() % lengths.size()]);
    const std::size_t expected = dp_lcs(a, b);
    ASSERT_EQ(lcs_length(a, b), expected) << unicode::to_utf8(a) << " / " << unicode::to_utf8(b);
    ASSERT_EQ(lcs_length(b, a), expected);
    ASSERT_EQ(KeyMatcher(a).similarity_with(b), similarity_from_lengths(a.size(), b.size(), expected));
  }
}

TEST(Similarity, LongKeysAreExact) {
  std::string a(150, 'a');
  std::string b = a;
  b[70] = 'x';
  b += "yy";
  // keys: 150 a's vs 149 a's + x + yy; LCS 149, n + m = 302, d = 4
  EXPECT_EQ(similarity(a, b), static_cast<int>((1.0 - 4.0 / 302.0) * 100.0));
  EXPECT_EQ(similarity(std::string(100000, 'k'), std::string(100000, 'k')), 100);
}

TEST(Similarity, AsciiShortcutAgreesWithTheGeneralPath) {
  std::mt19937 rng(7);
  const std::string alphabet = " \"'`[]_.-/\\|!#IiRrNn018aZ";
  for (int round = 0; round < 5000; ++round) {
    std::string s;
    const std::size_t n = rng() % 16;
    for (std::size_t i = 0; i < n; ++i) {
      s.push_back(rng() % 3 == 0 ? static_cast<char>(0x20 + rng() % 95) : alphabet[rng() % alphabet.size()]);
    }
    ASSERT_EQ(clean_display_name(s), detail::clean_display_name_general(s)) << s;
    ASSERT_EQ(comparison_key_for(s), detail::comparison_key_general(s)) << s;
  }
}

TEST(GroupSimilarNames, DocumentedExample) {
  const auto groups = group_similar_names(
      {"Sn1per_X", "SnIper_X", "Sniper-X", "ShadowFox", "ShadowFax", "sn1per_x", "  ", "___"});
  const std::vector<NameGroup> expected = {
      {"Sn1per_X", "snlperx", {"Sn1per_X", "SnIper_X", "sn1per_x"}, 100, true},
      {"Sniper-X", "sniperx", {"Sniper-X"}, 100, false},
      {"ShadowFox", "shadowfox", {"ShadowFox", "ShadowFax"}, 88, true},
      {"___", "", {"___"}, 100, false},
  };
  EXPECT_EQ(groups, expected);
}

TEST(GroupSimilarNames, TiesRepeatsAndThresholds) {
  // abxw scores 75 against both abxy and abzw (which score 50 together): the earlier group wins.
  auto groups = group_similar_names({"abxy", "abzw", "abxw"}, 70);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].members, (std::vector<std::string>{"abxy", "abxw"}));
  EXPECT_EQ(groups[0].max_similarity, 75);
  EXPECT_TRUE(groups[0].uncertain);
  EXPECT_EQ(groups[1].members, std::vector<std::string>{"abzw"});

  // A repeated display name is not added twice, but still lowers nothing when it scores 100.
  groups = group_similar_names({"Alpha", "Alpha", " Alpha "});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].members, std::vector<std::string>{"Alpha"});
  EXPECT_FALSE(groups[0].uncertain);

  // Same key, different text: uncertain although the score is 100.
  groups = group_similar_names({"Modern", "Modem"});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(groups[0].uncertain);
  EXPECT_EQ(groups[0].max_similarity, 100);

  // Names with empty keys never join anything, even at threshold 0.
  groups = group_similar_names({"___", "___", "abc"}, 0);
  EXPECT_EQ(groups.size(), 3u);

  // Only the founder is compared: c joins neither b-group member chain.
  groups = group_similar_names({"aaaa", "aaab", "aabb"}, 75);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].canonical_display, "aabb");
  EXPECT_TRUE(group_similar_names({}).empty());
}

TEST(BadInput, LongAndBrokenNamesGiveAResult) {
  const std::string long_tag(100000, 'x');
  EXPECT_EQ(comparison_key_for(long_tag), long_tag);
  std::string noise;
  std::mt19937 rng(3);
  for (int i = 0; i < 1 << 20; ++i) noise.push_back(static_cast<char>(rng()));
  const NormalizedName n = normalize_name(noise);
  EXPECT_EQ(clean_display_name(n.display_name), n.display_name);
  EXPECT_EQ(comparison_key_for(n.display_name), n.comparison_key);
  EXPECT_EQ(unicode::sanitize_utf8(n.comparison_key), n.comparison_key);  // always valid UTF-8
  EXPECT_GE(similarity(noise, noise), 0);
}

}  // namespace
}  // namespace varnock
