/*
 * Checks that a text is cut to a limit counted in UTF-16 units although it is held as UTF-8 bytes.
 * A text within the limit comes back unchanged; a longer one loses whole characters until the
 * ellipsis, itself one unit, fits too.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/balloon_text.h"

namespace varnock {
namespace {

TEST(FitBalloonText, CutsAtCharacterBoundariesWithAnEllipsis) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string game = "\xF0\x9F\x8E\xAE";  // U+1F3AE: two UTF-16 units
  struct Case {
    const char* what;
    std::string text;
    std::size_t max_units;
    std::string fitted;
  };
  // For "a pair never split", the text has 6 units and the limit is 4. The ellipsis takes one and
  // "ab" two, which leaves one unit, too few for the pair. With a limit of 5 the pair fits.
  const Case cases[] = {
      {"fits exactly", "abcde", 5, "abcde"},
      {"one unit over", "abcdef", 5, "abcd" + ellipsis},
      {"markup is plain text here", "<3Kitty & Tom", 20, "<3Kitty & Tom"},
      {"a two-byte character counts once", "\xC3\x96\xC3\x96\xC3\x96", 3, "\xC3\x96\xC3\x96\xC3\x96"},
      {"a pair never split", "ab" + game + "cd", 4, "ab" + ellipsis},
      {"a pair that fits whole", "ab" + game + "cd", 5, "ab" + game + ellipsis},
      {"nothing fits but the ellipsis", "abc", 1, ellipsis},
      {"no room at all", "abc", 0, ""},
      {"empty", "", 0, ""},
      {"a stray byte counts as one unit",
       "ab\xFF"
       "cd",
       4, "ab\xFF" + ellipsis},
      {"a truncated sequence counts per byte", "ab\xE2\x82", 4, "ab\xE2\x82"},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_balloon_text(c.text, c.max_units), c.fitted) << c.what;
}

TEST(FitBalloonText, ALongMatchMessageFitsTheShellsBuffer) {
  std::string message = "Match: ";
  for (int i = 0; i < 200; ++i) message += "\xF0\x9F\x8E\xAE";
  const std::string fitted = fit_balloon_text(message, BALLOON_MESSAGE_UNITS);
  // 7 ASCII units, then as many whole pairs as leave room for the ellipsis: 7 + 2 * 123 + 1 = 254.
  EXPECT_EQ(fitted.size(), 7u + 4u * 123u + 3u);
  EXPECT_EQ(fitted.substr(fitted.size() - 3), "\xE2\x80\xA6");
}

}  // namespace
}  // namespace varnock
