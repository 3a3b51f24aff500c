// Arbitrary bytes as a game profile file, loaded from the profiles directory as the program
// loads it: loading must never crash, and every loaded profile must have a file name inside the
// directory (or be refused) and write back as ASCII JSON that reads as the same fields.
// link: varnock_storage

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "storage/game_profiles.h"
#include "storage/json_text.h"

namespace {

// One directory per process; the built-in profiles are written on the first load only.
const std::filesystem::path& profiles_path() {
  static const std::filesystem::path path = [] {
    const auto dir =
        std::filesystem::temp_directory_path() / ("varnock-fuzz-profiles-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Sorted after the built-in files, so a profile naming a built-in game replaces it.
  {
    std::ofstream out(profiles_path() / "zz_input.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const varnock::LoadedProfiles loaded = varnock::load_profiles(profiles_path());
  if (!loaded.error.empty()) std::abort();
  if (loaded.profiles.size() < varnock::DEFAULT_PROFILES.size()) std::abort();

  for (const auto& [game, profile] : loaded.profiles) {
    if (game != profile.game_name) std::abort();
    const std::string file = varnock::profile_file_name(game);
    if (!file.empty() && (file.find('/') != std::string::npos || file == ".json" || file.size() < 6))
      std::abort();

    const std::string text = varnock::profile_json(profile);
    for (unsigned char c : text)
      if (c >= 0x80) std::abort();
    const auto back = varnock::parse_json(text);
    if (!back || !back->is_object()) std::abort();
    if ((*back)["game_name"] != profile.game_name) std::abort();
    if ((*back)["supported_scan_zones"] != profile.supported_scan_zones) std::abort();
    if ((*back)["default_keywords_to_ignore"] != profile.default_keywords_to_ignore) std::abort();
    if ((*back)["username_patterns"] != profile.username_patterns) std::abort();
    if ((*back)["common_feed_phrases"] != profile.common_feed_phrases) std::abort();
    if ((*back)["minimum_confidence"] != profile.minimum_confidence) std::abort();
    if ((*back)["scan_interval_seconds"] != profile.scan_interval_seconds) std::abort();
  }
  return 0;
}
