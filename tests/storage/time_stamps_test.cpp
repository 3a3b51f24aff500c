/*
 * Checks the conversion between seconds since the epoch and ISO 8601 text in both directions.
 * Formatting is tested with fixed values, a fake clock and the system clock, and the stamps must
 * also sort as text in time order. Parsing is tested with tables of accepted and refused forms,
 * then with random stamps that must survive a round trip and random bytes that must not cause an
 * exception.
 */
#include "storage/time_stamps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/fake_clock.h"

namespace varnock {
namespace {

struct FormatCase {
  double seconds;
  const char* text;
};

TEST(UtcTimeStamp, WritesExtendedFormWithMicrosecondsAndOffset) {
  const FormatCase cases[] = {
      {1714566896.123456, "2024-05-01T12:34:56.123456+00:00"},
      {1714566896.0, "2024-05-01T12:34:56+00:00"},  // no fraction at exactly 0 microseconds
      {1714566896.000001, "2024-05-01T12:34:56.000001+00:00"},
      {1714566896.5, "2024-05-01T12:34:56.500000+00:00"},
      {0.0, "1970-01-01T00:00:00+00:00"},
      {951782400.0, "2000-02-29T00:00:00+00:00"},  // leap day of a century leap year
      {4107542399.999999, "2100-02-28T23:59:59.999999+00:00"},
      {-0.5, "1969-12-31T23:59:59.500000+00:00"},  // before the epoch, still counted forward
  };
  for (const auto& c : cases) {
    // Doubles of this size lie about 0.24 microseconds apart: 1714566896.000001 is stored as
    // roughly ...896.00000095. The formatter therefore has to round to the nearest microsecond;
    // cutting off would lose the last digit and, here, the whole fraction.
    EXPECT_EQ(format_utc_seconds(c.seconds), c.text) << c.seconds;
  }
}

TEST(UtcTimeStamp, UsesTheInjectedClock) {
  test::FakeClock clock(1714566896.25);
  EXPECT_EQ(utc_now(clock.clock()), "2024-05-01T12:34:56.250000+00:00");
  // 0.25 + 0.75 is exact in binary, so the clock lands on a whole second and the fraction
  // disappears from the text.
  clock.advance(0.75);
  EXPECT_EQ(utc_now(clock.clock()), "2024-05-01T12:34:57+00:00");
}

TEST(UtcTimeStamp, SystemNowReadsBackAsTheCurrentTime) {
  const double before = system_wall_seconds();
  const std::string now = utc_now();
  const double after = system_wall_seconds();
  // Date, time and offset take 19 + 6 = 25 characters; a point and six digits make it 32.
  ASSERT_TRUE(now.size() == 25 || now.size() == 32) << now;
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
  auto parsed = parse_iso8601(now);
  ASSERT_TRUE(parsed.has_value()) << now;
  // The stamp is rounded to microseconds, so it may read back slightly before the first clock
  // reading or after the second.
  EXPECT_GE(*parsed, before - 1e-6);
  EXPECT_LE(*parsed, after + 1e-6);
}

TEST(UtcTimeStamp, TextOrderIsTimeOrderAcrossWholeSeconds) {
  // The plus sign sorts before the point, so a stamp without fraction precedes any later one.
  const double base = 1714566896.0;
  const double later[] = {1e-6, 0.5, 0.999999, 1.0, 1.000001, 86400.0};
  for (double d : later) {
    EXPECT_LT(format_utc_seconds(base), format_utc_seconds(base + d)) << d;
    // The last microsecond of the previous second, 12:34:55.999999, must sort before 12:34:56
    // without a fraction.
    EXPECT_LT(format_utc_seconds(base - 1.0 + 0.999999), format_utc_seconds(base)) << d;
  }
}

struct ParseCase {
  const char* text;
  double seconds;
};

TEST(Iso8601Parse, AcceptsTheFormsTheCacheMeets) {
  const double noon = 1714564800.0;  // 2024-05-01T12:00:00Z
  const ParseCase cases[] = {
      {"2024-05-01T12:00:00+00:00", noon},
      {"2024-05-01T12:00:00.250000+00:00", noon + 0.25},
      {"2024-05-01T12:00:00", noon},  // no offset means UTC
      {"2024-05-01 12:00:00", noon},  // space instead of T
      {"2024-05-01T12:00:00Z", noon},
      {"2024-05-01t12:00:00z", noon},
      {"2024-05-01T12:00", noon},
      {"2024-05-01T12:00:00.5", noon + 0.5},
      {"2024-05-01T12:00:00,5Z", noon + 0.5},
      {"2024-05-01T14:30:00+02:30", noon},  // an offset ahead of UTC is an earlier instant
      {"2024-05-01T07:00:00-05:00", noon},
      {"2024-05-01T14:00:00+0200", noon},
      {"2024-05-01T14:00:00+02", noon},
      {"2024-05-01", noon - 12 * 3600.0},  // a plain date is midnight UTC
      {"2024-02-29", 1709164800.0},
      {"1970-01-01T00:00:00+00:00", 0.0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_iso8601(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_NEAR(*parsed, c.seconds, 1e-6) << c.text;
  }
}

TEST(Iso8601Parse, RefusesWhatIsNotADateOrDateTime) {
  const char* bad[] = {
      "",
      " 2024-05-01",
      "2024-05-01 ",
      "2024-5-1",
      "24-05-01",
      "2024/05/01",
      "2024-13-01",
      "2024-00-10",
      "2023-02-29",  // not a leap year
      "2024-04-31",
      "2024-05-01T",
      "2024-05-01T24:00:00",
      "2024-05-01T12:60:00",
      "2024-05-01T12:00:61",
      "2024-05-01T12",
      "2024-05-01T12:00:00.",
      "2024-05-01T12:00:00+",
      "2024-05-01T12:00:00+2",
      "2024-05-01T12:00:00+02:",
      "2024-05-01T12:00:00+24:00",
      "2024-05-01T12:00:00Z+01:00",
      "2024-05-01T12:00:00+00:00x",
      "2024-05-01X12:00:00",
      "yesterday",
      "\xff\xfe",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_iso8601(text).has_value()) << text;
  // The length of 11 makes the NUL part of the input; passed as a C string, the text would end
  // before it and be a valid date.
  EXPECT_FALSE(parse_iso8601(std::string_view("2024-05-01\0", 11)).has_value());
}

TEST(Iso8601Parse, ReadsBackEveryStampItWrites) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> micros(0, 4'102'444'800'000'000LL);  // up to 2100
  for (int i = 0; i < 2000; ++i) {
    // Every third value is cut to whole seconds, such as 1'250'000 to 1'000'000, because random
    // microseconds would hardly ever produce the form without a fraction.
    const std::int64_t value = micros(rng) / (i % 3 == 0 ? 1'000'000 : 1) * (i % 3 == 0 ? 1'000'000 : 1);
    const std::string text = format_utc_micros(value);
    auto parsed = parse_iso8601(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    // The parsed double can lie a fraction of a microsecond off the true value, so it is rounded;
    // truncation could give one less.
    EXPECT_EQ(std::llround(*parsed * 1e6), value) << text;
  }
}

TEST(Iso8601Parse, NeverThrowsOnArbitraryBytes) {
  std::mt19937 rng(11);
  // Mostly characters that real stamps contain, so that some texts get past the first checks of
  // the parser.
  const std::string alphabet = "0123456789-:T Z+.,tz\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int length = static_cast<int>(rng() % 40);
    for (int j = 0; j < length; ++j) text += alphabet[rng() % alphabet.size()];
    EXPECT_NO_THROW((void)parse_iso8601(text));
  }
}

}  // namespace
}  // namespace varnock
