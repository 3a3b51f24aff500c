#pragma once

// Game profiles: per-game zone names, ignore words, patterns and the scan interval for new zones,
// one JSON file per game in the profiles directory. Three games are built in.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace varnock {

struct GameProfile {
  std::string game_name;
  std::vector<std::string> supported_scan_zones;
  std::vector<std::string> default_keywords_to_ignore;
  std::vector<std::string> username_patterns;
  std::vector<std::string> common_feed_phrases;
  int minimum_confidence = 75;
  double scan_interval_seconds = 2.0;

  bool operator==(const GameProfile&) const = default;
};

// The built-in profiles, in the order Fortnite, Call of Duty, Apex Legends.
extern const std::vector<GameProfile> DEFAULT_PROFILES;

// The profile file name of a game: lower-cased, spaces as underscores, ".json" appended. Empty
// when the name cannot be a file name inside the profiles directory (empty, ".", "..", or holding
// a path separator or a NUL character).
std::string profile_file_name(const std::string& game_name);

// The file text of a profile: members in declaration order, two-space indentation, ASCII only.
std::string profile_json(const GameProfile& profile);

std::filesystem::path profiles_dir(const std::filesystem::path& path = "profiles");

// Creates the directory and writes each built-in profile whose file is missing; existing files,
// whatever they hold, are left alone. Returns an error text, empty on success.
std::string ensure_default_profiles(const std::filesystem::path& path = "profiles");

struct LoadedProfiles {
  std::map<std::string, GameProfile> profiles;  // by game name, in code-point order
  std::string error;  // the directory or a built-in file could not be written or read
};

// Ensures the built-in profiles, then reads every *.json file of the directory in name order; a
// later file with the same game name wins. Files that are not a complete profile are skipped.
LoadedProfiles load_profiles(const std::filesystem::path& path = "profiles");

struct SavedProfile {
  std::filesystem::path path;  // the written file
  std::string error;           // empty on success

  bool ok() const { return error.empty(); }
};

// Writes the profile to its file in the directory, replacing any file of that name. A game name
// that maps to no file name inside the directory is refused.
SavedProfile save_profile(const GameProfile& profile, const std::filesystem::path& path = "profiles");

}  // namespace varnock
