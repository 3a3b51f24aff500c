#include "recognition/parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "recognition/normalizer.h"
#include "recognition/unicode_text.h"

namespace varnock {
namespace {

using Names = std::vector<std::string>;

Names displays(const std::vector<ParsedName>& parsed) {
  Names out;
  for (const auto& p : parsed) out.push_back(p.display_name);
  return out;
}

struct LineCase {
  std::string line;
  Names candidates;  // what _line_candidates produces, in order
  Names result;      // display names parse_text reports
};

TEST(ParseText, DocumentedFeedLines) {
  const std::vector<LineCase> cases = {
      {"PlayerOne eliminated Sn1per_X",
       {"PlayerOne", "Sn1per_X", "PlayerOne", "eliminated", "Sn1per_X"},
       {"PlayerOne", "Sn1per_X"}},
      {"[KNX] Alpha eliminated Bravo with Sniper",
       {"[KNX] Alpha", "Bravo", "eliminated", "Bravo", "with", "Sniper"},
       {"[KNX] Alpha", "Bravo"}},
      {"xX Dark Lord Xx knocked down Bravo_7",
       {"xX Dark Lord Xx", "Bravo_7", "knocked", "down", "Bravo_7"},
       {"xX Dark Lord Xx", "Bravo_7", "down"}},
      {"Charlie thanked the bus driver",
       {"Charlie", "Charlie", "thanked", "the", "bus", "driver"},
       {"Charlie"}},
      {"Ghost#4821 joined", {"Ghost#4821", "Ghost#4821", "joined"}, {"Ghost#4821"}},
      {"anonymous123 killed Delta.V using AR",
       {"anonymous123", "Delta.V", "anonymous123", "killed", "Delta.V", "using"},
       {"Delta.V"}},
      {"Echo \u2022 Foxtrot \u2014 Golf: 12", {"Echo", "Foxtrot", "Golf"}, {"Echo", "Foxtrot", "Golf"}},
      {"Alpha eliminated Bravo Charlie killed Delta",
       {"Alpha", "Bravo Charlie killed Delta", "Alpha", "eliminated"},
       {"Alpha", "Bravo Charlie killed Delta"}},
      {"VICTORY ROYALE", {"VICTORY", "ROYALE"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(detail::_line_candidates(c.line), c.candidates);
    EXPECT_EQ(displays(parse_text(c.line)), c.result);
  }
}

TEST(ParseText, FeedRulesAndTokens) {
  const std::vector<LineCase> cases = {
      // Upper-case action still matches; DOWN as a token is a label.
      {"KNOCKED DOWN Sierra", {"Sierra", "KNOCKED", "DOWN", "Sierra"}, {"Sierra"}},
      {"knocked downer Tango", {"downer Tango", "knocked"}, {"downer Tango"}},
      // Action words that are not ignore words are names when they stand alone.
      {"downed", {"downed"}, {"downed"}},
      {"rebooted revived", {"revived", "rebooted", "revived"}, {"revived", "rebooted"}},
      {"eliminated Yankee", {"Yankee", "eliminated", "Yankee"}, {"Yankee"}},
      {"Xray joined Yankee", {"Xray", "Xray", "joined", "Yankee"}, {"Xray", "Yankee"}},
      {"Xray left", {"Xray", "Xray", "left"}, {"Xray"}},
      // Trailing context goes only when something follows the word.
      {"xray killed yankee with", {"xray", "yankee with", "xray", "killed"}, {"xray", "yankee with"}},
      {"Alpha killed Bravo with 120m",
       {"Alpha", "Bravo", "Alpha", "killed", "Bravo", "with", "120m"},
       {"Alpha", "Bravo", "120m"}},
      {"Alpha killed Bravo from  ", {"Alpha", "Bravo from", "Alpha", "killed"}, {"Alpha", "Bravo from"}},
      {"the driver eliminated Zulu", {"the driver", "Zulu", "eliminated", "Zulu"}, {"the driver", "Zulu"}},
      // Only the first action of a line splits it.
      {"A1pha killed B2avo killed C3arlie",
       {"A1pha", "B2avo killed C3arlie", "A1pha"},
       {"A1pha", "B2avo killed C3arlie"}},
      // No boundary, no action.
      {"xkilled killedx killed_", {"xkilled", "killedx", "killed_"}, {"xkilled", "killedx"}},
      // Kelvin sign folds to k.
      {"Mike \u212Anocked Oscar", {"Mike", "Oscar", "Mike", "\u212Anocked", "Oscar"}, {"Mike", "Oscar"}},
      {"Ann - : | killed | Bob |", {"Ann", "Bob", "Ann", "killed", "Bob"}, {"Ann", "Bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(detail::_line_candidates(c.line), c.candidates);
    EXPECT_EQ(displays(parse_text(c.line)), c.result);
  }
}

TEST(ParseText, TagShapes) {
  const std::vector<LineCase> cases = {
      {"[KNX]Mike_77", {"[KNX]Mike_77"}, {"[KNX]Mike_77"}},
      {"[KNX] Mike_77", {"KNX]", "Mike_77"}, {"Mike_77"}},
      {"Ghost#12", {"Ghost"}, {"Ghost"}},
      {"Ghost#12 joined", {"Ghost#12", "joined"}, {"Ghost#12"}},
      {"Ghost#123456789012", {"Ghost#1234567890"}, {"Ghost#1234567890"}},
      {"x#123", {"123"}, {}},  // a platform name needs two characters before the #
      {std::string(40, 'a'),
       {std::string(32, 'a'), std::string(8, 'a')},
       {std::string(32, 'a'), std::string(8, 'a')}},
      {"J\u00F6se_\u00DF killed \u03A9mega",
       {"J\u00F6se_\u00DF", "\u03A9mega", "J\u00F6se_\u00DF", "killed", "\u03A9mega"},
       {"J\u00F6se_\u00DF", "\u03A9mega"}},
      {"Jose\u0301ph", {"Jose"}, {"Jose"}},  // a combining mark is not a word character
      {"[ab]cde", {"[ab]cde"}, {"[ab]cde"}},
      {"[ab]cd", {"ab]cd"}, {"ab]cd"}},  // a clan-tagged name needs three characters after the ]
      {"[ab]c", {"ab]c"}, {"ab]c"}},
      {"..abc..def", {"abc..def"}, {"abc..def"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(detail::_line_candidates(c.line), c.candidates);
    EXPECT_EQ(displays(parse_text(c.line)), c.result);
  }
}

TEST(ParseText, ValidityRules) {
  const detail::WordSet ignore = detail::WordSet::ignore_words();
  const detail::WordSet weapons = detail::WordSet::weapon_words();
  struct Case {
    std::string candidate;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"Bob", true},
      {"Bo", false},
      {"  Bo!!", false},
      {"12345", false},
      {"___", false},
      {"Player", false},
      {"PLAYERS", false},
      {"Sniper", false},
      {"sn1per", true},  // neither "sn1per" nor its key "snlper" is a weapon word
      {"HiddenFox", false},
      {"StreamerX", false},
      {"anonymous", false},
      {"xHidden", true},
      {"DOWN", false},
      {"ACE99", true},
      {"XX_SNIPER", true},
      {"ALPHA.7", true},
      {"[KNX]", true},
      {"KNX]", false},
      {"Dark Lord", true},
      {"the driver", true},
      {"\u00C9T\u00C9", false},      // upper-case label outside ASCII
      {"\u05D0\u05D1\u05D2", true},  // uncased letters are never a label
      {"AB\u00B2", true},            // a superscript digit is a digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(detail::_is_valid_candidate(c.candidate, ignore, weapons), c.valid);
  }
  // A key that equals an ignore word rejects the name even when the text differs.
  EXPECT_FALSE(detail::_is_valid_candidate("Pl4yer", ignore, detail::WordSet::weapon_words({"pl4yer"})));
  EXPECT_FALSE(detail::_is_valid_candidate("P|ayer", ignore, weapons));
}

TEST(ParseText, UiLabels) {
  struct Case {
    std::string text;
    bool label;
  };
  const std::vector<Case> cases = {
      {"VICTORY ROYALE", true}, {"DOWN", true},       {"KNX]", true},          {"XX_SNIPER", false},
      {"ACE99", false},         {"ALPHA.7", false},   {"[KNX", false},         {"Down", false},
      {"\u01C5ABC", false},     {"ABC\u00B2", false}, {"\u05D0\u05D1", false}, {"!!", false},
      {"ABC\u00BD", true},  // ½ is numeric but not a digit
  };
  for (const auto& c : cases) EXPECT_EQ(detail::_looks_like_ui_label(c.text), c.label) << c.text;
}

TEST(ParseText, ReportsEachKeyOnceAcrossLinesInFirstForm) {
  const std::string text = "PlayerOne eliminated Sn1per_X\r\n  SnIper_X joined  \n\nplayerone\u2028Zed_01";
  const auto names = parse_text(text);
  ASSERT_EQ(displays(names), (Names{"PlayerOne", "Sn1per_X", "Zed_01"}));
  EXPECT_EQ(names[1].comparison_key, "snlperx");
  EXPECT_EQ(names[1].normalized_name, "Sn1per_X");
  EXPECT_EQ(names[1].raw_ocr_text, text);
  EXPECT_EQ(names[1].source_line, "PlayerOne eliminated Sn1per_X");
  EXPECT_EQ(names[2].source_line, "Zed_01");
  EXPECT_EQ(parse_text("Ghost#4821 joined")[0].comparison_key, "ghost4b2l");
  // The source line is the line before the colon and bullet replacements.
  EXPECT_EQ(parse_text("  Echo: Foxtrot\t")[0].source_line, "Echo: Foxtrot");
}

TEST(ParseText, ExtraWordsAreLowerCased) {
  EXPECT_EQ(displays(parse_text("Bravo eliminated Charlie", {"CHARLIE"})), Names{"Bravo"});
  EXPECT_EQ(displays(parse_text("Bravo eliminated Charlie", {}, {"BRAVO"})), Names{"Charlie"});
  EXPECT_EQ(displays(parse_text("Bravo eliminated Charlie", {"\u00C9CLAIR"})), (Names{"Bravo", "Charlie"}));
  EXPECT_EQ(displays(parse_text("\u00C9clair Bravo", {"\u00C9CLAIR"})), Names{"Bravo"});
}

TEST(Patterns, UsernameSearch) {
  struct Case {
    std::u32string text;
    std::size_t from;
    std::optional<detail::Span> span;
  };
  const std::vector<Case> cases = {
      {U"", 0, std::nullopt},
      {U"ab", 0, std::nullopt},
      {U"  abc", 0, detail::Span{2, 5}},
      {U"abc def", 3, detail::Span{4, 7}},
      {U"[AB]cde", 0, detail::Span{0, 7}},
      {U"[ABCDEFG]xyz", 0, detail::Span{1, 12}},  // a 7-character tag is no clan tag
      {U"[A_]xyz", 0, detail::Span{1, 7}},        // the underscore is not allowed inside the tag
      {U"ab#123", 0, detail::Span{0, 6}},
      {U"ab#12", 0, std::nullopt},  // two digits are no platform number, and ab is too short
      {U"a#123", 0, detail::Span{2, 5}},
      {U"a.b-c#999x", 0, detail::Span{0, 9}},
      {U"ab#\uFF11\uFF12\uFF13", 0, detail::Span{3, 6}},  // only ASCII digits after #
      {std::u32string(31, U'a') + U"b#123", 0, detail::Span{0, 36}},
      {std::u32string(32, U'a') + U"b#123", 0, detail::Span{0, 32}},  // body too long: plain tag instead
      {U"[AB]c" + std::u32string(50, U'd'), 0, detail::Span{0, 45}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::search_username(c.text, c.from), c.span) << unicode::to_utf8(c.text);
  }
}

TEST(Patterns, TrailingContextSearch) {
  struct Case {
    std::u32string text;
    std::optional<std::size_t> start;
  };
  const std::vector<Case> cases = {
      {U"yankee with x", 6},
      {U"yankee with", std::nullopt},
      {U"yankee with ", std::nullopt},
      {U"yankee with  ", 6},
      {U"yankee WITH gun", 6},
      {U"a without b", std::nullopt},
      {U"a\u00A0using\u3000b", 1},
      {U"with x", std::nullopt},
      {U"a  from  b  with c", 1},
      {U"a withx with y", 7},
      {U"a\tfrom\tb", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::search_trailing_context(c.text), c.start) << unicode::to_utf8(c.text);
  }
}

TEST(Patterns, HashedSubstringSearchAgreesWithDirectSearch) {
  std::mt19937 rng(21);
  const std::u32string alphabet = U"abc\u03BF\U0001F600";
  auto random_text = [&](std::size_t n, std::size_t alpha) {
    std::u32string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alpha]);
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    const std::size_t alpha = 1 + rng() % alphabet.size();
    std::vector<std::u32string> phrases;
    for (std::size_t i = 0, n = rng() % 3; i < n; ++i) phrases.push_back(random_text(rng() % 200, alpha));
    std::vector<std::u32string> keys;
    for (int i = 0; i < 40; ++i) keys.push_back(random_text(rng() % 9, alpha));
    if (!phrases.empty()) keys.push_back(phrases[0]);  // equal to a phrase: not a proper substring
    const auto got = detail::keys_inside_phrases_hashed(keys, phrases);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      bool expected = false;
      for (const auto& p : phrases) {
        expected = expected || (!keys[i].empty() && p.size() > keys[i].size() && p.find(keys[i]) != p.npos);
      }
      ASSERT_EQ(got[i], expected) << unicode::to_utf8(keys[i]);
    }
  }
}

TEST(ParseText, EmptyAndBrokenInput) {
  EXPECT_TRUE(parse_text("").empty());
  EXPECT_TRUE(parse_text(" \t\r\n\u3000\n").empty());
  EXPECT_TRUE(parse_text("\n\n\n").empty());
  const auto names = parse_text(
      "Al\xFFpha killed \xE2\x82"
      "Bravo");
  // The replacement character is a symbol, so the cleaned phrase is Bravo.
  EXPECT_EQ(displays(names), (Names{"Al\uFFFDpha", "Bravo"}));
  EXPECT_EQ(names[0].raw_ocr_text, "Al\uFFFDpha killed \uFFFDBravo");
}

TEST(ParseText, NoiseGivesAResult) {
  std::mt19937 rng(11);
  // A megabyte of OCR-like noise over many lines.
  const std::string alphabet = "abcXYZ019 _.-#[]|:\n\xE2\x80\xA2 killed ";
  std::string noise;
  while (noise.size() < (1u << 20)) noise.push_back(alphabet[rng() % alphabet.size()]);
  EXPECT_NO_THROW(parse_text(noise));
}

TEST(ParseText, RandomBytesGiveAResult) {
  std::mt19937 rng(12);
  std::string bytes;
  for (int i = 0; i < 1 << 20; ++i) bytes.push_back(static_cast<char>(rng()));
  EXPECT_NO_THROW(parse_text(bytes));
}

TEST(ParseText, LongTokenGivesAResult) {
  // 100 000 characters are cut into 3125 pieces of 32 with one key, reported once; with one more
  // character the last piece is too short to be a token.
  for (std::size_t n : {100000u, 100001u}) {
    const auto long_token = parse_text(std::string(n, 'q'));
    ASSERT_EQ(long_token.size(), 1u);
    EXPECT_EQ(long_token[0].display_name, std::string(32, 'q'));
  }
  const auto mixed = parse_text(std::string(50000, 'q') + "\u00E9" + std::string(50000, 'r'));
  EXPECT_FALSE(mixed.empty());
}

TEST(ParseText, MegabyteFeedLineGivesAResult) {
  // A megabyte line with an action word and about 100 000 tokens, each inside the right phrase.
  std::string line = "Start killed ";
  for (int i = 0; line.size() < (1u << 20); ++i) line += "Name" + std::to_string(i) + " ";
  const auto feed = parse_text(line);
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[0].display_name, "Start");
  EXPECT_TRUE(feed[1].display_name.starts_with("Name0 Name1 Name2"));
}

TEST(ParseText, ThousandsOfLinesGiveAResult) {
  std::string lines;
  for (int i = 0; i < 5000; ++i)
    lines += "Player" + std::to_string(i % 700) + " eliminated Foe" + std::to_string(i) + "\n";
  EXPECT_EQ(parse_text(lines).size(), 700u + 5000u);
}

}  // namespace
}  // namespace varnock
