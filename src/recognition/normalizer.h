#pragma once

// Display names, comparison keys, clan tags and fuzzy similarity of gamer tags.
// Every function is pure and accepts any UTF-8 text (invalid sequences read as U+FFFD).

#include <string>
#include <string_view>
#include <vector>

namespace varnock {

struct NormalizedName {
  std::string display_name;
  std::string comparison_key;
  std::string clan_tag;

  bool operator==(const NormalizedName&) const = default;
};

struct NameGroup {
  std::string canonical_display;
  std::string comparison_key;
  std::vector<std::string> members;
  int max_similarity = 100;
  bool uncertain = false;

  bool operator==(const NameGroup&) const = default;
};

inline constexpr int DEFAULT_DUPLICATE_THRESHOLD = 86;

std::string clean_display_name(std::string_view name);
std::string comparison_key_for(std::string_view name);
NormalizedName normalize_name(std::string_view name);

// 0-100, computed on the comparison keys of a and b.
int similarity(std::string_view a, std::string_view b);
// The same grade for two keys that are already comparison keys (no re-keying).
int similarity_of_keys(std::string_view key_a, std::string_view key_b);

bool are_likely_duplicates(std::string_view a, std::string_view b,
                           int threshold = DEFAULT_DUPLICATE_THRESHOLD);
std::vector<NameGroup> group_similar_names(const std::vector<std::string>& names,
                                           int threshold = DEFAULT_DUPLICATE_THRESHOLD);

}  // namespace varnock
