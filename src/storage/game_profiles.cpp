/*
 * Turns game profiles into JSON files and back. Loading first fills in missing built-in files,
 * then lists the directory, sorts the names and parses each file, keeping results in a map keyed
 * by the game name inside the file. Saving derives the file name from the game name and replaces
 * that file. Failures travel as error text in the results, while a file that doesn't parse into a
 * complete profile is passed over without a message. The writer and the parser must agree on the
 * same seven JSON keys.
 */
#include "storage/game_profiles.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "recognition/unicode_text.h"
#include "storage/json_text.h"
#include "storage/utf8_path.h"

namespace varnock {

namespace fs = std::filesystem;

namespace {

// The first pattern takes names of 3 to 32 characters, one word character plus 2 to 31 more. The
// second wants a bracketed tag of 2 to 6 letters or digits before the name. DEFAULT_PROFILES
// copies this list during static initialization, so it has to stay defined above it.
const std::vector<std::string> PATTERNS_COMMON = {R"([\w][\w_.-]{2,31})",
                                                  R"(\[[^\W_]{2,6}\][\w][\w_.#-]{2,40})"};

// All or nothing: one element that isn't a string rejects the whole list, while an empty array is
// a valid empty list.
std::optional<std::vector<std::string>> text_list(const ordered_json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

// Accepts 75 and also 75.0, but gives nothing for 75.5, for 3000000000 (beyond int) or for a value
// that isn't a number.
std::optional<int> whole_number(const ordered_json& value) {
  if (value.is_number_integer()) {
    // Signed and unsigned storage both checked against the int range before converting.
    if (value.is_number_unsigned())
      return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT_MAX)
                 ? std::optional<int>(static_cast<int>(value.get<std::uint64_t>()))
                 : std::nullopt;
    const auto n = value.get<std::int64_t>();
    return n >= INT_MIN && n <= INT_MAX ? std::optional<int>(static_cast<int>(n)) : std::nullopt;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The range is tested before the cast because converting an out-of-range double to int is
    // undefined behaviour.
    if (std::isfinite(d) && d == std::trunc(d) && d >= INT_MIN && d <= INT_MAX) return static_cast<int>(d);
  }
  return std::nullopt;
}

// A profile built from a file's object, or nothing when a field is missing or of the wrong type.
std::optional<GameProfile> profile_from(const ordered_json& object) {
  // The pointer refers into object, so it is valid only while object lives unchanged.
  const auto field = [&](const char* name) -> const ordered_json* {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
  };
  const ordered_json* name = field("game_name");
  const ordered_json* zones = field("supported_scan_zones");
  const ordered_json* ignore = field("default_keywords_to_ignore");
  const ordered_json* patterns = field("username_patterns");
  const ordered_json* phrases = field("common_feed_phrases");
  const ordered_json* minimum = field("minimum_confidence");
  const ordered_json* interval = field("scan_interval_seconds");
  // The defaults in GameProfile never stand in for a missing key; one absent field rejects the
  // file. Extra keys are ignored.
  if (!name || !zones || !ignore || !patterns || !phrases || !minimum || !interval) return std::nullopt;
  if (!name->is_string() || !interval->is_number()) return std::nullopt;

  GameProfile profile;
  profile.game_name = name->get<std::string>();
  const auto zone_list = text_list(*zones);
  const auto ignore_list = text_list(*ignore);
  const auto pattern_list = text_list(*patterns);
  const auto phrase_list = text_list(*phrases);
  const auto confidence = whole_number(*minimum);
  // The is_number check above has to come first, since get throws on a value of another type. An
  // integer 2 is read as 2.0.
  const double seconds = interval->get<double>();
  if (!zone_list || !ignore_list || !pattern_list || !phrase_list || !confidence || !std::isfinite(seconds))
    return std::nullopt;
  profile.supported_scan_zones = *zone_list;
  profile.default_keywords_to_ignore = *ignore_list;
  profile.username_patterns = *pattern_list;
  profile.common_feed_phrases = *phrase_list;
  profile.minimum_confidence = *confidence;
  profile.scan_interval_seconds = seconds;
  return profile;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // Copying an empty file sets the fail bit on out, not on in, so the result is an empty string
  // rather than nullopt.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

std::string refused_name_error(const std::string& game_name) {
  return "The game name \"" + game_name +
         "\" cannot be used as a profile file name (it is empty or holds a path separator, \"..\" or a NUL "
         "character)";
}

}  // namespace

const std::vector<GameProfile> DEFAULT_PROFILES = {
    {"Fortnite",
     {"bus_driver_feed", "kill_feed", "spectating_name", "end_match_screen"},
     {"thanked", "the", "bus", "driver", "eliminated", "with", "knocked", "using", "joined", "left"},
     PATTERNS_COMMON,
     {"thanked the bus driver", "eliminated", "knocked", "spectating"},
     75,
     2.0},
    {"Call of Duty",
     {"pregame_lobby", "kill_feed", "scoreboard", "end_match_summary"},
     {"killed", "eliminated", "joined", "left", "match", "loading", "scoreboard", "operator", "weapon"},
     {R"([\w][\w_.-]{2,31})", R"([\w][\w_.-]{1,31}#[0-9]{3,10})", R"(\[[^\W_]{2,6}\][\w][\w_.#-]{2,40})"},
     {"killed", "eliminated", "joined the lobby", "scoreboard"},
     75,
     2.0},
    {"Apex Legends",
     {"champion_squad", "kill_feed", "squad_banner", "end_match_summary"},
     {"champion", "squad", "killed", "eliminated", "revived", "respawn"},
     PATTERNS_COMMON,
     {"champion squad", "eliminated", "revived"},
     75,
     2.0},
};

// "Call of Duty" becomes "call_of_duty.json". Names that differ only in case, or in space against
// underscore, share one file. The forbidden set is built with an explicit length of 3 because a
// plain literal would end at its NUL.
std::string profile_file_name(const std::string& game_name) {
  std::string stem = unicode::to_lower(game_name);
  std::replace(stem.begin(), stem.end(), ' ', '_');
  // The name decides where the file is written, so it must stay one plain name in the directory.
  if (stem.empty() || stem == "." || stem == ".." ||
      stem.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    return {};
  return stem + ".json";
}

// The keys must match those profile_from looks up, or saved files would be skipped on the next
// load.
std::string profile_json(const GameProfile& profile) {
  ordered_json object = ordered_json::object();
  object["game_name"] = profile.game_name;
  object["supported_scan_zones"] = profile.supported_scan_zones;
  object["default_keywords_to_ignore"] = profile.default_keywords_to_ignore;
  object["username_patterns"] = profile.username_patterns;
  object["common_feed_phrases"] = profile.common_feed_phrases;
  object["minimum_confidence"] = profile.minimum_confidence;
  object["scan_interval_seconds"] = profile.scan_interval_seconds;
  return to_indented_json(object, /*sort_keys=*/false);
}

fs::path profiles_dir(const fs::path& path) {
  return path;
}

namespace {

// A directory that already exists is not an error, so this can run before every load and save.
std::string make_profiles_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "Cannot create the profiles directory " + utf8_of(dir) + ": " + ec.message();
  return {};
}

}  // namespace

std::string ensure_default_profiles(const fs::path& path) {
  const fs::path dir = profiles_dir(path);
  if (std::string error = make_profiles_dir(dir); !error.empty()) return error;
  std::string errors;
  for (const auto& profile : DEFAULT_PROFILES) {
    const fs::path file = dir / path_from_utf8(profile_file_name(profile.game_name));
    std::error_code ec;
    // symlink_status doesn't follow links, so even a dangling link counts as present and is kept.
    // The type is tested rather than ec; a status that can't be determined also leaves the file
    // alone.
    if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) continue;
    // A failed write doesn't stop the loop; the messages are collected one per line.
    const std::string error = replace_file_atomically(file, profile_json(profile));
    if (!error.empty())
      errors += (errors.empty() ? "" : "\n") + ("Cannot write a built-in game profile: " + error);
  }
  return errors;
}

LoadedProfiles load_profiles(const fs::path& path) {
  LoadedProfiles loaded;
  // An error here doesn't end the load: profiles that can still be read are returned along with
  // it.
  loaded.error = ensure_default_profiles(path);
  const fs::path dir = profiles_dir(path);

  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8_of(it->path().filename());
    // The size test leaves out a file named just ".json". The comparison is case-sensitive.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) files.push_back(it->path());
  }
  // A listing that breaks off part way returns no profiles at all, not a partial set.
  if (ec) {
    loaded.error += (loaded.error.empty() ? "" : "\n") +
                    ("Cannot list the profiles directory " + utf8_of(dir) + ": " + ec.message());
    return loaded;
  }
  // Directory iteration has no specified order; sorting makes the winner among files with the same
  // game name predictable.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return utf8_of(a.filename()) < utf8_of(b.filename());
  });

  for (const auto& file : files) {
    const auto text = read_whole_file(file);
    if (!text) continue;
    const auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) continue;
    auto profile = profile_from(*parsed);
    if (!profile) continue;
    // The key is copied out before the profile it came from is moved into the map.
    const std::string game = profile->game_name;
    loaded.profiles.insert_or_assign(game, std::move(*profile));
  }
  return loaded;
}

SavedProfile save_profile(const GameProfile& profile, const fs::path& path) {
  SavedProfile saved;
  const std::string file_name = profile_file_name(profile.game_name);
  if (file_name.empty()) {
    saved.error = refused_name_error(profile.game_name);
    return saved;
  }
  const fs::path dir = profiles_dir(path);
  if (saved.error = make_profiles_dir(dir); !saved.error.empty()) return saved;
  // Set before the write, so a filled path doesn't prove success; callers need ok().
  saved.path = dir / path_from_utf8(file_name);
  const std::string error = replace_file_atomically(saved.path, profile_json(profile));
  if (!error.empty()) saved.error = "Cannot write the game profile: " + error;
  return saved;
}

}  // namespace varnock
