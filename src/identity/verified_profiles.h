#pragma once

// The directory of verified profiles shipped beside the program: players whose public identities
// are known, with their handles per platform and their creator accounts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/json_text.h"
#include "storage/lookup_result.h"

namespace varnock {

// Member order of the file is kept: it decides which handle is reported.
using OrderedTextMap = std::vector<std::pair<std::string, std::string>>;

struct VerifiedProfile {
  std::string display_name;
  std::vector<std::string> game_names;  // empty: every game
  OrderedTextMap platform_handles;
  OrderedTextMap creator_usernames;
  std::string profile_url;
  std::vector<std::string> evidence;

  // display_name, then the platform handles, then the creator accounts; duplicates kept.
  std::vector<std::string> handles() const;

  // One entry of the file. An entry that is not an object, has no text display_name, or holds a
  // member of another JSON type than the format gives is refused (nullopt): a malformed entry
  // must not vouch for anyone. A member holding null reads as missing.
  static std::optional<VerifiedProfile> from_dict(const ordered_json& entry);

  bool operator==(const VerifiedProfile&) const = default;
};

// profiles/verified_profiles.json in the directory of the running program.
std::filesystem::path default_verified_directory();

// Profiles in file order. A missing file is an empty directory; so is a file that cannot be read,
// is not JSON (a byte-order mark included), is not an object or whose "profiles" is not an array.
// Bad entries are skipped. Never throws.
std::vector<VerifiedProfile> load_verified_profiles(
    const std::filesystem::path& path = default_verified_directory());

// The profiles from parsed text (the loader's second half, also used by the fuzzer).
std::vector<VerifiedProfile> verified_profiles_from_text(std::string_view text);

std::vector<LookupResult> match_verified_profiles(
    std::string_view username, std::string_view game_name = "", std::string_view platform = "",
    const std::filesystem::path& path = default_verified_directory());

// Matching against profiles already loaded.
std::vector<LookupResult> match_profiles(const std::vector<VerifiedProfile>& profiles,
                                         std::string_view username, std::string_view game_name = "",
                                         std::string_view platform = "");

}  // namespace varnock
