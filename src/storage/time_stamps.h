#pragma once

// The one time-stamp text of the database, and a tolerant ISO 8601 reader for stored times.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnock {

// Seconds since the Unix epoch (UTC), fraction included. Injectable so tests need no sleeping.
using WallClock = std::function<double()>;

// The system's wall clock.
double system_wall_seconds();

// The current UTC time as ISO 8601 extended text with a numeric offset:
// 2024-05-01T12:34:56.123456+00:00, or 2024-05-01T12:34:56+00:00 when the microseconds are 0.
// Every value has the same widths, so text order equals time order.
std::string utc_now();
std::string utc_now(const WallClock& clock);

// The same form for a given instant (microseconds since the epoch).
std::string format_utc_micros(std::int64_t epoch_micros);
// Rounds to the nearest microsecond.
std::string format_utc_seconds(double epoch_seconds);

// Reads an ISO 8601 date or date-time: YYYY-MM-DD, optionally followed by T (or a space) and
// HH:MM[:SS[.fraction]] and an offset (Z, +HH:MM, +HHMM or +HH). A time without an offset is UTC;
// a plain date is midnight UTC. Returns seconds since the epoch, or nullopt for anything else.
// Never throws.
std::optional<double> parse_iso8601(std::string_view text);

}  // namespace varnock
