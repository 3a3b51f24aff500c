/*
 * Reads a JSON list of verified profiles and turns those that fit a seen tag into lookup results.
 * The text passes through load_verified_profiles and verified_profiles_from_text to from_dict,
 * which checks one entry at a time; match_profiles then compares handles by their comparison key.
 * Unusable input shortens the list instead of raising an error: a bad file gives no profiles, a
 * bad entry only loses itself. Nothing is kept between calls, so match_verified_profiles reads the
 * file again each time.
 */
#include "identity/verified_profiles.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "recognition/normalizer.h"

namespace varnock {
namespace {

// The three readers share one rule: null leaves the default and counts as success, while a wrong
// type returns false and makes from_dict reject the entry.
bool _read_text(const ordered_json& value, std::string& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// A wrong item can leave the output partly filled; from_dict then discards the whole profile.
bool _read_list(const ordered_json& value, std::vector<std::string>& out) {
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool _read_map(const ordered_json& value, OrderedTextMap& out) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) return false;
    out.emplace_back(key, item.get<std::string>());
  }
  return true;
}

std::string _join(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    out += lines[i];
  }
  return out;
}

}  // namespace

// The order matters to match_profiles, which reports the last fitting handle: the display name
// comes first, so a platform handle or creator account with the same key replaces it.
std::vector<std::string> VerifiedProfile::handles() const {
  std::vector<std::string> out;
  out.reserve(1 + platform_handles.size() + creator_usernames.size());
  out.push_back(display_name);
  for (const auto& [platform, handle] : platform_handles) out.push_back(handle);
  for (const auto& [site, account] : creator_usernames) out.push_back(account);
  return out;
}

// Only display_name is required.
std::optional<VerifiedProfile> VerifiedProfile::from_dict(const ordered_json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto name = entry.find("display_name");
  if (name == entry.end() || !name->is_string()) return std::nullopt;
  VerifiedProfile p;
  p.display_name = name->get<std::string>();
  // A missing member is read like null. The null value is static because the lambda returns a
  // reference, which must outlive the call.
  auto member = [&](const char* key) -> const ordered_json& {
    static const ordered_json null_value;
    const auto it = entry.find(key);
    return it == entry.end() ? null_value : *it;
  };
  // One member of the wrong type drops the entry: a plain text under "game_names" is refused, not
  // taken as a list of one.
  if (!_read_list(member("game_names"), p.game_names) ||
      !_read_map(member("platform_handles"), p.platform_handles) ||
      !_read_map(member("creator_usernames"), p.creator_usernames) ||
      !_read_text(member("profile_url"), p.profile_url) || !_read_list(member("evidence"), p.evidence)) {
    return std::nullopt;
  }
  return p;
}

// The link /proc/self/exe leads to the running program, so the folder does not depend on where it
// was started. If the link cannot be read, the current directory is used.
std::filesystem::path default_verified_directory() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto base = ec ? std::filesystem::current_path(ec) : exe.parent_path();
  return base / "profiles" / "verified_profiles.json";
}

std::vector<VerifiedProfile> verified_profiles_from_text(std::string_view text) {
  std::vector<VerifiedProfile> out;
  const auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return out;
  const auto list = doc->find("profiles");
  if (list == doc->end() || !list->is_array()) return out;
  for (const auto& entry : *list) {
    if (auto p = VerifiedProfile::from_dict(entry)) out.push_back(std::move(*p));
  }
  return out;
}

std::vector<VerifiedProfile> load_verified_profiles(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  try {
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read error ends the iterators just like the end of the file, so the stream state is
    // checked before a cut-off text is parsed.
    if (in.bad()) return {};
    return verified_profiles_from_text(text);
  } catch (const std::exception&) {
    return {};  // unreadable (a directory, an I/O error): no directory rather than a failed lookup
  }
}

// Several profiles can share a key; each gives its own result, in the order of the list.
std::vector<LookupResult> match_profiles(const std::vector<VerifiedProfile>& profiles,
                                         std::string_view username, std::string_view game_name,
                                         std::string_view platform) {
  std::vector<LookupResult> results;
  const std::string key = comparison_key_for(username);
  for (const auto& profile : profiles) {
    // The last handle with the tag's key is the one reported.
    std::optional<std::string> matched_handle;
    for (auto& handle : profile.handles()) {
      if (comparison_key_for(handle) == key) matched_handle = std::move(handle);
    }
    if (!matched_handle) continue;
    // The game filters only when both sides name one, so a profile without a game list fits any
    // game. Names must be equal to the letter, including case.
    if (!game_name.empty() && !profile.game_names.empty()) {
      bool listed = false;
      for (const auto& g : profile.game_names) listed = listed || g == game_name;
      if (!listed) continue;
    }
    // The platform does not filter; a fitting handle only adds an evidence line. The first entry
    // with the platform's name decides.
    bool platform_matched = false;
    if (!platform.empty()) {
      for (const auto& [name, handle] : profile.platform_handles) {
        if (name == platform) {
          platform_matched = !handle.empty() && comparison_key_for(handle) == key;
          break;
        }
      }
    }
    std::vector<std::string> lines = profile.evidence;
    lines.push_back("Varnock verified profile");
    // This line also puts the game's name into the evidence text, where confidence_from_lookup
    // finds it and adds its 0.18.
    if (!game_name.empty()) lines.push_back("Connected " + std::string(game_name) + " profile");
    if (platform_matched) lines.push_back("Matching " + std::string(platform) + " handle");
    for (const auto& [site, account] : profile.creator_usernames) {
      std::string line = site;
      line += ": ";
      line += account;
      lines.push_back(std::move(line));
    }

    LookupResult r;
    r.source_name = "Varnock Verified";
    r.source_type = "verified_profile";
    r.source_url = profile.profile_url;
    r.matched_username = std::move(*matched_handle);
    r.platform = std::string(platform);
    r.evidence_text = _join(lines, "; ");
    // The same 96 percent that the source table gives this type. The scoring functions work out
    // their own value and do not read this field.
    r.confidence = 96;
    r.api_response_summary = "verified_profile_directory";
    results.push_back(std::move(r));
  }
  return results;
}

std::vector<LookupResult> match_verified_profiles(std::string_view username, std::string_view game_name,
                                                  std::string_view platform,
                                                  const std::filesystem::path& path) {
  return match_profiles(load_verified_profiles(path), username, game_name, platform);
}

}  // namespace varnock
