#include "recognition/unicode_text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

namespace varnock::unicode {
namespace {

TEST(Utf8, DecodesValidTextAndReplacesEachIllFormedSequence) {
  struct Case {
    std::string bytes;
    std::u32string code_points;
  };
  const std::vector<Case> cases = {
      {"", U""},
      {"abc", U"abc"},
      {"Jos\xC3\xA9", U"Jos\u00E9"},
      {"\xE2\x80\x8B", U"\u200B"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xFF", U"\uFFFD"},
      {"a\xC3", U"a\uFFFD"},                              // truncated at the end
      {"\xE2\x82z", U"\uFFFDz"},                          // truncated before an ASCII byte: one replacement
      {"\xF0\x9F\x98", U"\uFFFD"},                        // truncated four-byte sequence
      {"\xC0\xAF", U"\uFFFD\uFFFD"},                      // overlong lead byte
      {"\xE0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80x", U"\uFFFDx"},                              // stray continuation byte
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_code_points(c.bytes), c.code_points) << c.bytes;
    EXPECT_EQ(code_point_count(c.bytes), c.code_points.size()) << c.bytes;
  }
}

TEST(Utf8, EncodesAndSanitizes) {
  EXPECT_EQ(to_utf8(U"Jos\u00E9 \U0001F600"), "Jos\xC3\xA9 \xF0\x9F\x98\x80");
  // Values that are not scalar values cannot be written as UTF-8.
  EXPECT_EQ(to_utf8(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(sanitize_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(sanitize_utf8("\xEF\xBF\xBD"), "\xEF\xBF\xBD");
  EXPECT_EQ(sanitize_utf8("a\xFF"
                          "b\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

bool icu_white_space(UChar32 c) {
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  const auto bidi = u_charDirection(c);
  return bidi == U_WHITE_SPACE_NEUTRAL || bidi == U_BLOCK_SEPARATOR || bidi == U_SEGMENT_SEPARATOR;
}

TEST(CharacterClasses, WhiteSpaceIsExactlyTheTwentyNineCodePoints) {
  const std::u32string listed =
      U"\t\n\v\f\r\x1C\x1D\x1E\x1F \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007"
      U"\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000";
  ASSERT_EQ(listed.size(), 29u);
  std::u32string found;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white_space(c)) found.push_back(c);
    // The list is the Unicode definition (Zs or bidi WS, B, S) for the tables we are built on.
    ASSERT_EQ(is_white_space(c), icu_white_space(static_cast<UChar32>(c)))
        << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_EQ(found, listed);
}

TEST(CharacterClasses, AsciiShortcutsAgreeWithTheUnicodeTables) {
  for (char32_t c = 0; c < 128; ++c) {
    const auto cp = static_cast<UChar32>(c);
    const int nt = u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE);
    const auto gc = u_charType(cp);
    const bool letter = gc == U_UPPERCASE_LETTER || gc == U_LOWERCASE_LETTER || gc == U_TITLECASE_LETTER ||
                        gc == U_MODIFIER_LETTER || gc == U_OTHER_LETTER;
    EXPECT_EQ(is_letter(c), letter) << static_cast<unsigned>(c);
    EXPECT_EQ(is_numeric(c), nt != U_NT_NONE) << static_cast<unsigned>(c);
    EXPECT_EQ(is_digit(c), nt == U_NT_DECIMAL || nt == U_NT_DIGIT) << static_cast<unsigned>(c);
    EXPECT_EQ(is_control_or_format(c), gc == U_CONTROL_CHAR || gc == U_FORMAT_CHAR)
        << static_cast<unsigned>(c);
    EXPECT_EQ(is_uppercase(c), static_cast<bool>(u_hasBinaryProperty(cp, UCHAR_UPPERCASE)))
        << static_cast<unsigned>(c);
    EXPECT_EQ(is_lowercase(c), static_cast<bool>(u_hasBinaryProperty(cp, UCHAR_LOWERCASE)))
        << static_cast<unsigned>(c);
    EXPECT_EQ(is_combining_mark(c), u_getCombiningClass(cp) != 0) << static_cast<unsigned>(c);
    EXPECT_EQ(simple_fold(c), static_cast<char32_t>(u_foldCase(cp, U_FOLD_CASE_DEFAULT)))
        << static_cast<unsigned>(c);
  }
}

TEST(CharacterClasses, NonAsciiMembers) {
  struct Case {
    char32_t c;
    bool letter, numeric, word, combining, digit, control_or_format;
  };
  const std::vector<Case> cases = {
      // c        letter numeric word  comb   digit  Cc/Cf
      {U'_', false, false, true, false, false, false},
      {0x00E9, true, false, true, false, false, false},    // é
      {0x00B2, false, true, true, false, true, false},     // superscript two: a digit
      {0x00BD, false, true, true, false, false, false},    // ½: numeric, not a digit
      {0x216B, false, true, true, false, false, false},    // roman numeral twelve (Nl)
      {0x0663, false, true, true, false, true, false},     // Arabic-Indic three
      {0x01C5, true, false, true, false, false, false},    // Dž, title case
      {0x02B0, true, false, true, false, false, false},    // modifier letter h (Lm)
      {0x0301, false, false, false, true, false, false},   // combining acute: not a word character
      {0x0903, false, false, false, false, false, false},  // spacing mark with combining class 0
      {0x093C, false, false, false, true, false, false},   // nukta, class 7
      {0x200B, false, false, false, false, false, true},   // zero-width space (Cf)
      {0x00AD, false, false, false, false, false, true},   // soft hyphen (Cf)
      {0x0085, false, false, false, false, false, true},   // next line (Cc)
      {0xFEFF, false, false, false, false, false, true},   // byte-order mark
      {0xFFFD, false, false, false, false, false, false},  // replacement character is a symbol
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(is_letter(c.c), c.letter);
    EXPECT_EQ(is_numeric(c.c), c.numeric);
    EXPECT_EQ(is_alphanumeric(c.c), c.letter || c.numeric);
    EXPECT_EQ(is_word_char(c.c), c.word);
    EXPECT_EQ(is_combining_mark(c.c), c.combining);
    EXPECT_EQ(is_digit(c.c), c.digit);
    EXPECT_EQ(is_control_or_format(c.c), c.control_or_format);
  }
  EXPECT_TRUE(is_titlecase(0x01C5));
  EXPECT_FALSE(is_uppercase(0x01C5));
  EXPECT_TRUE(is_uppercase(0x0391));   // Greek capital alpha
  EXPECT_TRUE(is_lowercase(0x1D43));   // modifier small a has the Lowercase property
  EXPECT_FALSE(is_uppercase(0x05D0));  // Hebrew alef is uncased
  EXPECT_FALSE(is_lowercase(0x05D0));
}

TEST(NormalizationAndCase, Forms) {
  EXPECT_EQ(nfkc(U"\uFF21\uFF22\uFF23"), U"ABC");
  EXPECT_EQ(nfkc(U"\uFB01re"), U"fire");
  EXPECT_EQ(nfkc(U"\u2460"), U"1");
  EXPECT_EQ(nfkc(U"e\u0301"), U"\u00E9");
  EXPECT_EQ(nfkc(U"\u1D2C"), U"A");
  EXPECT_EQ(nfkd(U"\u00E9"), U"e\u0301");
  EXPECT_EQ(nfkd(U"\u03CC"), U"\u03BF\u0301");
  EXPECT_EQ(nfkc(U""), U"");
  // The longest compatibility expansion (18 code points) still fits.
  EXPECT_EQ(nfkc(U"\uFDFA").size(), 18u);
}

TEST(NormalizationAndCase, FullLocaleIndependentLowerCase) {
  EXPECT_EQ(to_lower(U"ABC"), U"abc");
  EXPECT_EQ(to_lower(U"\u0130"), U"i\u0307");                         // one character becomes two
  EXPECT_EQ(to_lower(U"I"), U"i");                                    // never the Turkish dotless i
  EXPECT_EQ(to_lower(U"\u03A3\u0391\u03A3"), U"\u03C3\u03B1\u03C2");  // final sigma
  EXPECT_EQ(to_lower(std::string("\xC3\x89T\xC3\x89")), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(simple_fold(0x212A), U'k');     // Kelvin sign
  EXPECT_EQ(simple_fold(0x017F), U's');     // long s
  EXPECT_EQ(simple_fold(0x0130), 0x0130u);  // no simple folding
}

TEST(Lines, SplitAtEveryBoundary) {
  struct Case {
    std::u32string text;
    std::vector<std::u32string> lines;
  };
  const std::vector<Case> cases = {
      {U"", {U""}},
      {U"one", {U"one"}},
      {U"a\nb", {U"a", U"b"}},
      {U"a\n", {U"a"}},  // a final boundary starts no extra line
      {U"\n", {U""}},
      {U"a\r\nb\rc", {U"a", U"b", U"c"}},
      {U"a\r\n\r\nb", {U"a", U"", U"b"}},
      {U"a\n\rb", {U"a", U"", U"b"}},  // LF then CR are two boundaries
      {U"1\v2\f3\x1C"
       U"4\x1D"
       U"5\x1E"
       U"6\u0085"
       U"7\u2028"
       U"8\u2029"
       U"9",
       {U"1", U"2", U"3", U"4", U"5", U"6", U"7", U"8", U"9"}},
      {U"tab\tand\x1F unit separator stay", {U"tab\tand\x1F unit separator stay"}},
  };
  for (const auto& c : cases) {
    const auto got = split_lines(c.text);
    ASSERT_EQ(got.size(), c.lines.size()) << to_utf8(c.text);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(std::u32string(got[i]), c.lines[i]);
  }
}

}  // namespace
}  // namespace varnock::unicode
