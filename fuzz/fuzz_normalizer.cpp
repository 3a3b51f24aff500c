// link: varnock_recognition
// Two names from the input (split at the first NUL byte, else in half): keys, grades and cleaning
// must keep their promises for any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "recognition/normalizer.h"
#include "recognition/unicode_text.h"

namespace {

// Checks each name alone in check_name, then the pair, whose grade must be symmetric, within 0 to
// 100 and the same when taken from ready-made keys. A broken promise ends in abort, which the
// fuzzer reports as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

void check_name(std::string_view name) {
  const std::string display = varnock::clean_display_name(name);
  check(varnock::clean_display_name(display) == display);
  const std::string key = varnock::comparison_key_for(name);
  check(varnock::comparison_key_for(display) == key);
  // The general variants must give the same answers as the public functions, byte for byte.
  check(varnock::detail::comparison_key_general(name) == key);
  check(varnock::detail::clean_display_name_general(name) == display);
  check(varnock::unicode::sanitize_utf8(key) == key);
  check(varnock::unicode::sanitize_utf8(display) == display);
  const int self = varnock::similarity(name, name);
  // A name with an empty key grades 0 even against itself.
  check(self == (key.empty() ? 0 : 100));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.find('\0');
  if (split == std::string_view::npos) split = size / 2;
  const std::string_view a = input.substr(0, split);
  // The + 1 skips the NUL byte; the min keeps empty input from starting at 1, where substr would
  // throw.
  const std::string_view b = input.substr(std::min(split + 1, size));
  check_name(a);
  check_name(b);
  const int ab = varnock::similarity(a, b);
  const int ba = varnock::similarity(b, a);
  check(ab == ba);
  check(ab >= 0 && ab <= 100);
  check(varnock::similarity_of_keys(varnock::comparison_key_for(a), varnock::comparison_key_for(b)) == ab);
  const auto groups = varnock::group_similar_names({std::string(a), std::string(b)});
  check(groups.size() <= 2);
  return 0;
}
