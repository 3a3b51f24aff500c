// link: varnock_recognition
// Any bytes are OCR text; the first line (when there is a NUL byte) gives extra ignore words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "recognition/parser.h"
#include "recognition/unicode_text.h"

// Feeds the bytes to parse_text and aborts if a returned name breaks a rule, such as a repeated
// comparison key or a display name that sanitize_utf8 would change. Without a NUL byte the whole
// input is text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> ignore;
  if (const auto nul = input.find('\0'); nul != std::string_view::npos) {
    std::string_view words = input.substr(0, nul);
    input = input.substr(nul + 1);
    for (std::size_t start = 0; start <= words.size();) {
      // Clipping npos to the size closes the last word; a double space gives an empty piece, which
      // is skipped.
      const std::size_t end = std::min(words.find(' ', start), words.size());
      if (end > start) ignore.emplace_back(words.substr(start, end - start));
      start = end + 1;
    }
  }
  const auto names = varnock::parse_text(input, ignore);
  std::set<std::string> keys;
  for (const auto& n : names) {
    if (!keys.insert(n.comparison_key).second) std::abort();
    if (n.display_name != n.normalized_name) std::abort();
    // Counted in code points, so two characters of several bytes each still fail.
    if (varnock::unicode::code_point_count(n.display_name) < 3) std::abort();
    if (varnock::unicode::sanitize_utf8(n.display_name) != n.display_name) std::abort();
    // Each name carries the whole sanitized text, not just its own line.
    if (n.raw_ocr_text.str() != varnock::unicode::sanitize_utf8(input)) std::abort();
  }
  return 0;
}
