#pragma once

// File paths to and from the program's UTF-8 text. A path made from a std::string is read in the
// ANSI code page on Windows, so a name such as "Ünïcødé Wars" would land on disk garbled; these go
// through char8_t, which means UTF-8 everywhere.

#include <filesystem>
#include <string>
#include <string_view>

namespace varnock {

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace varnock
