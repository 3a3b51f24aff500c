/*
 * Converts between instants and UTC text with its own calendar arithmetic instead of the C
 * library's time functions. Formatting splits a signed microsecond count into days, second of day
 * and microseconds, then turns the day count into a date. Parsing goes the other way: a cursor
 * walks the text once from left to right, each field is range-checked before it is used, and the
 * date becomes a day count to which time and offset are added. No state is kept between calls, and
 * unreadable text comes back as nullopt.
 */
#include "storage/time_stamps.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace varnock {

namespace {

constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;
constexpr std::int64_t SECONDS_PER_DAY = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day is the last day of its year: 2024-02-29 belongs
  // to year 2023 here.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first: -1 gives era -1 and
  // year-of-era 399, which keeps the unsigned cast below valid.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March gives 0 and 1 January gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. 1970-01-01 reaches 719468 before the subtraction, so it
  // becomes day 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil, valid for negative days too. Day 0 gives era 4, year-of-era 369
// and day-of-year 306, hence 1970-01-01.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on an era's final day:
  // 146096 would otherwise give year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be 1 to 12, because it indexes the table directly.
  return m == 2 && is_leap(y) ? 29 : DAYS[m - 1];
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Rounds toward minus infinity: -1 / 1000000 truncates to 0 and is lowered to -1, which leaves a
  // remainder of 999999 instead of -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A cursor over ASCII digits and punctuation; every read checks the bounds.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  bool peek_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool peek_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  bool accept(char c) {
    if (!peek_is(c)) return false;
    ++pos_;
    return true;
  }
  // Exactly n digits.
  std::optional<int> digits(int n) {
    int value = 0;
    for (int i = 0; i < n; ++i) {
      // Digits read before a failure stay consumed, so a caller gives up instead of trying another
      // form.
      if (!peek_digit()) return std::nullopt;
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }
  // One or more digits read as a fraction of a second.
  std::optional<double> fraction() {
    if (!peek_digit()) return std::nullopt;
    double value = 0.0;
    double scale = 0.1;
    while (peek_digit()) {
      value += (text_[pos_++] - '0') * scale;
      scale /= 10.0;
    }
    return value;
  }
  // Does not test for the end of the text; call it only after a peek has succeeded.
  char next() { return text_[pos_++]; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

double system_wall_seconds() {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<double>(micros) / 1e6;
}

std::string format_utc_micros(std::int64_t epoch_micros) {
  // Floored division keeps the smaller parts non-negative before the epoch: -1 microsecond prints
  // as 1969-12-31T23:59:59.999999+00:00.
  const std::int64_t total_seconds = floor_div(epoch_micros, MICROS_PER_SECOND);
  const std::int64_t micros = epoch_micros - total_seconds * MICROS_PER_SECOND;
  const std::int64_t days = floor_div(total_seconds, SECONDS_PER_DAY);
  const std::int64_t second_of_day = total_seconds - days * SECONDS_PER_DAY;
  const Civil date = civil_from_days(days);
  char buffer[64];
  const int hh = static_cast<int>(second_of_day / 3600);
  const int mm = static_cast<int>(second_of_day / 60 % 60);
  const int ss = static_cast<int>(second_of_day % 60);
  if (micros == 0) {
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d+00:00",
                  static_cast<long long>(date.year), date.month, date.day, hh, mm, ss);
  } else {
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d.%06lld+00:00",
                  static_cast<long long>(date.year), date.month, date.day, hh, mm, ss,
                  static_cast<long long>(micros));
  }
  return buffer;
}

std::string format_utc_seconds(double epoch_seconds) {
  // Beyond about +-292000 years the microsecond count leaves the 64-bit range.
  if (!std::isfinite(epoch_seconds) || std::fabs(epoch_seconds) > 9.0e12) epoch_seconds = 0.0;
  // NaN, infinities and out-of-range values arrive here as 0 and print as the epoch itself.
  return format_utc_micros(std::llround(epoch_seconds * 1e6));
}

std::string utc_now() {
  return format_utc_seconds(system_wall_seconds());
}

std::string utc_now(const WallClock& clock) {
  // Calling an empty std::function throws, so an unset clock falls back to the system's.
  return clock ? format_utc_seconds(clock()) : utc_now();
}

std::optional<double> parse_iso8601(std::string_view text) {
  Reader in(text);
  auto year = in.digits(4);
  if (!year || !in.accept('-')) return std::nullopt;
  auto month = in.digits(2);
  if (!month || !in.accept('-')) return std::nullopt;
  auto day = in.digits(2);
  if (!day) return std::nullopt;
  // The month is tested first, so days_in_month never sees a bad index. 2023-02-29 fails here
  // because 29 exceeds 28.
  if (*month < 1 || *month > 12 || *day < 1 ||
      static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month))) {
    return std::nullopt;
  }
  double seconds = static_cast<double>(
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * SECONDS_PER_DAY);
  if (in.done()) return seconds;

  if (!(in.accept('T') || in.accept('t') || in.accept(' '))) return std::nullopt;
  auto hour = in.digits(2);
  if (!hour || !in.accept(':')) return std::nullopt;
  auto minute = in.digits(2);
  if (!minute || *hour > 23 || *minute > 59) return std::nullopt;
  seconds += *hour * 3600.0 + *minute * 60.0;
  if (in.accept(':')) {
    auto second = in.digits(2);
    // A leap second written as 60 is refused.
    if (!second || *second > 59) return std::nullopt;
    seconds += *second;
    if (in.accept('.') || in.accept(',')) {
      auto fraction = in.fraction();
      if (!fraction) return std::nullopt;
      seconds += *fraction;
    }
  }
  if (in.done()) return seconds;

  if (in.accept('Z') || in.accept('z')) return in.done() ? std::optional<double>(seconds) : std::nullopt;
  if (!(in.peek_is('+') || in.peek_is('-'))) return std::nullopt;
  // The sign is applied by subtraction at the end: 12:00+02:30 loses 9000 seconds and becomes
  // 09:30 UTC.
  const int sign = in.next() == '+' ? 1 : -1;
  auto offset_hours = in.digits(2);
  if (!offset_hours) return std::nullopt;
  int offset_minutes = 0;
  if (!in.done()) {
    // The colon is optional, but once it is there two digits must follow, so "+05:" is refused.
    in.accept(':');
    auto mm = in.digits(2);
    if (!mm) return std::nullopt;
    offset_minutes = *mm;
  }
  if (!in.done() || *offset_hours > 23 || offset_minutes > 59) return std::nullopt;
  // A local time ahead of UTC denotes an earlier instant.
  return seconds - sign * (*offset_hours * 3600.0 + offset_minutes * 60.0);
}

}  // namespace varnock
