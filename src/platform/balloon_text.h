#pragma once

// The Windows notification area copies a balloon's title and message into fixed buffers of UTF-16
// units and cuts what does not fit anywhere, even inside a character. Texts are fitted beforehand:
// cut at a character boundary, with an ellipsis, so that the gamer tag at the end of a long message
// never turns into a broken character.

#include <cstddef>
#include <string>

namespace varnock {

inline constexpr std::size_t BALLOON_TITLE_UNITS = 63;     // szInfoTitle[64] less its terminator
inline constexpr std::size_t BALLOON_MESSAGE_UNITS = 255;  // szInfo[256] less its terminator

// utf8 as it is when it fits in max_units UTF-16 units; otherwise its longest prefix of whole code
// points that fits together with a trailing "…". A byte that is not valid UTF-8 counts as one unit
// (it becomes U+FFFD on the way to UTF-16).
inline std::string fit_balloon_text(const std::string& utf8, std::size_t max_units) {
  const auto length_at = [&](std::size_t i) -> std::size_t {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t n = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xE  ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 0;
    if (n == 0 || i + n > utf8.size()) return 1;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(utf8[i + k]) & 0xC0) != 0x80) return 1;
    return n;
  };
  // units: UTF-16 units so far; fits_with_ellipsis: bytes of the longest prefix that leaves one
  // unit for the ellipsis.
  std::size_t units = 0, fits_with_ellipsis = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t n = length_at(i);
    units += n == 4 ? 2 : 1;  // four-byte sequences lie above U+FFFF: a surrogate pair
    if (units > max_units) {
      if (max_units == 0) return {};
      return utf8.substr(0, fits_with_ellipsis) + "\xE2\x80\xA6";
    }
    i += n;
    if (units <= max_units - 1) fits_with_ellipsis = i;
  }
  return utf8;
}

}  // namespace varnock
