// link: varnock_storage
// Time stamps read back from the lookup cache: any text parses to a finite instant or to nothing,
// and every time stamp the program writes reads back as the instant it was written for.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "storage/time_stamps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<double> seconds = varnock::parse_iso8601(text)) {
    if (!std::isfinite(*seconds)) std::abort();
  }
  // The input as an instant within the years 1970-9999: written by utc_now, it must read back.
  if (size >= 8) {
    std::uint64_t raw = 0;
    std::memcpy(&raw, data, 8);
    const double instant =
        static_cast<double>(raw % 253402300799ULL) + static_cast<double>(raw % 1000) / 1000.0;
    const std::string written = varnock::utc_now([instant] { return instant; });
    const std::optional<double> read = varnock::parse_iso8601(written);
    if (!read || std::fabs(*read - instant) > 1e-3) std::abort();
  }
  return 0;
}
