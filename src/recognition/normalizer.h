#pragma once

// Display names, comparison keys, clan tags and fuzzy similarity of gamer tags.
// Every function is pure and accepts any UTF-8 text (invalid sequences read as U+FFFD).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// One look-alike character and the ASCII letter it stands for.
struct ConfusableMapping {
  char32_t from;
  char32_t to;
};
// Applied after NFKC when building a comparison key.
extern const std::array<ConfusableMapping, 136> CONFUSABLES;
// The replacement of c, or c itself when it is not a look-alike.
char32_t fold_confusable(char32_t c);

// The patterns below are matched by hand (see the functions after them): a regex engine's own
// \w and \s differ from our character classes.
inline constexpr std::string_view EDGE_SYMBOLS_RE = "^[^\\w\\[]+|[^\\w\\]]+$";
inline constexpr std::string_view SEPARATOR_RE = "[\\s_./\\\\-]+";
inline constexpr std::string_view CLAN_TAG_RE = "^\\[([A-Za-z0-9]{2,6})\\]";

// EDGE_SYMBOLS_RE replaced by nothing: drops the leading run of characters that are neither word
// characters nor '[', then the trailing run of characters that are neither word characters nor ']'.
std::u32string remove_edge_symbols(std::u32string_view text);
// One character of SEPARATOR_RE's class: white space, underscore, full stop, solidus, backslash, hyphen.
bool is_separator(char32_t c);
// Group 1 of CLAN_TAG_RE at the start of text, if it matches.
std::optional<std::string> match_clan_tag(std::string_view text);

std::string clean_display_name(std::string_view name);
std::string comparison_key_for(std::string_view name);
NormalizedName normalize_name(std::string_view name);

// 0-100, computed on the comparison keys of a and b.
int similarity(std::string_view a, std::string_view b);
// The same grade for two keys that are already comparison keys (no re-keying).
int similarity_of_keys(std::string_view key_a, std::string_view key_b);

// The grade for an Indel distance: (1 - d / (n + m)) * 100 truncated; 0 when either length is 0.
int similarity_from_lengths(std::size_t n, std::size_t m, std::size_t lcs_length);
// The highest grade two keys of these lengths could reach (their LCS is at most the shorter one).
// A pair whose bound is below a threshold cannot reach it, so the LCS need not be computed.
int similarity_upper_bound(std::size_t n, std::size_t m);

// Longest common subsequence of two code-point sequences (bit-parallel, any length).
std::size_t lcs_length(std::u32string_view a, std::u32string_view b);

// Prepares one key once and grades many others against it; used where one name is compared with
// a whole list.
class KeyMatcher {
 public:
  explicit KeyMatcher(std::u32string_view key);
  std::size_t size() const { return size_; }
  std::size_t lcs_with(std::u32string_view other) const;
  int similarity_with(std::u32string_view other) const;

 private:
  std::size_t size_ = 0;
  std::size_t words_ = 0;
  std::vector<std::uint64_t> ascii_;                      // 128 * words_
  std::vector<std::pair<char32_t, std::size_t>> others_;  // sorted: code point -> offset in other_bits_
  std::vector<std::uint64_t> other_bits_;
};

// The comparison key as code points (the same text as comparison_key_for).
std::u32string comparison_key_code_points(std::string_view name);

bool are_likely_duplicates(std::string_view a, std::string_view b,
                           int threshold = DEFAULT_DUPLICATE_THRESHOLD);
std::vector<NameGroup> group_similar_names(const std::vector<std::string>& names,
                                           int threshold = DEFAULT_DUPLICATE_THRESHOLD);

namespace detail {
// The comparison key without the printable-ASCII shortcut; tests check the two always agree.
std::string comparison_key_general(std::string_view name);
std::string clean_display_name_general(std::string_view name);
}  // namespace detail

}  // namespace varnock
