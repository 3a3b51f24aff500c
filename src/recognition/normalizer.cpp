/*
 * Turns a name into a cleaned display form and a folded comparison key, scores two keys by their
 * longest common subsequence, and groups names by that score. Cleaning comes first and the key is
 * built from cleaned text, so edge punctuation never reaches the score. Printable ASCII takes a
 * short path over bytes; other input is decoded to code points and goes through Unicode
 * normalisation, and callers count on both paths agreeing where they overlap. Scoring works on
 * code points, with one key turned into bit masks by KeyMatcher and the other streamed through
 * them.
 */
#include "recognition/normalizer.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "recognition/unicode_text.h"

namespace varnock {

// Several code points may share a target, and each target is an ASCII letter. The rows are not in
// code point order, so lookups go through sorted_confusables(). An entry below U+00B0 would have
// no effect, because fold_confusable returns such characters before searching.
const std::array<ConfusableMapping, 136> CONFUSABLES = {{
    {0x1D2C, U'A'}, {0x1D2E, U'B'}, {0x1D30, U'D'}, {0x1D31, U'E'}, {0x1D33, U'G'}, {0x1D34, U'H'},
    {0x1D35, U'I'}, {0x1D36, U'J'}, {0x1D37, U'K'}, {0x1D38, U'L'}, {0x1D39, U'M'}, {0x1D3A, U'N'},
    {0x1D3C, U'O'}, {0x1D3E, U'P'}, {0x1D3F, U'R'}, {0x1D40, U'T'}, {0x1D41, U'U'}, {0x2C7D, U'V'},
    {0x1D42, U'W'}, {0x1D43, U'a'}, {0x1D47, U'b'}, {0x1D9C, U'c'}, {0x1D48, U'd'}, {0x1D49, U'e'},
    {0x1DA0, U'f'}, {0x1D4D, U'g'}, {0x02B0, U'h'}, {0x1DA6, U'i'}, {0x02B2, U'j'}, {0x1D4F, U'k'},
    {0x02E1, U'l'}, {0x1D50, U'm'}, {0x207F, U'n'}, {0x1D52, U'o'}, {0x1D56, U'p'}, {0x02B3, U'r'},
    {0x02E2, U's'}, {0x1D57, U't'}, {0x1D58, U'u'}, {0x1D5B, U'v'}, {0x02B7, U'w'}, {0x02E3, U'x'},
    {0x02B8, U'y'}, {0x1DBB, U'z'}, {0x1D00, U'a'}, {0x0299, U'b'}, {0x1D04, U'c'}, {0x1D05, U'd'},
    {0x1D07, U'e'}, {0xA730, U'f'}, {0x0262, U'g'}, {0x029C, U'h'}, {0x026A, U'i'}, {0x1D0A, U'j'},
    {0x1D0B, U'k'}, {0x029F, U'l'}, {0x1D0D, U'm'}, {0x0274, U'n'}, {0x1D0F, U'o'}, {0x1D18, U'p'},
    {0x01EB, U'q'}, {0x0280, U'r'}, {0xA731, U's'}, {0x1D1B, U't'}, {0x1D1C, U'u'}, {0x1D20, U'v'},
    {0x1D21, U'w'}, {0x028F, U'y'}, {0x1D22, U'z'}, {0x0243, U'B'}, {0x0180, U'b'}, {0x0181, U'B'},
    {0x0253, U'b'}, {0x0235, U'n'}, {0x0272, U'n'}, {0x014B, U'n'}, {0x01C3, U'i'}, {0x0131, U'i'},
    {0x0130, U'I'}, {0x00D8, U'O'}, {0x00F8, U'o'}, {0x0141, U'L'}, {0x0142, U'l'}, {0x0110, U'D'},
    {0x0111, U'd'}, {0x00DE, U'P'}, {0x00FE, U'p'}, {0x0391, U'A'}, {0x0392, U'B'}, {0x0395, U'E'},
    {0x0396, U'Z'}, {0x0397, U'H'}, {0x0399, U'I'}, {0x039A, U'K'}, {0x039C, U'M'}, {0x039D, U'N'},
    {0x039F, U'O'}, {0x03A1, U'P'}, {0x03A4, U'T'}, {0x03A5, U'Y'}, {0x03A7, U'X'}, {0x03A3, U'S'},
    {0x039B, U'A'}, {0x03A8, U'Y'}, {0x03B1, U'a'}, {0x03BF, U'o'}, {0x03C1, U'p'}, {0x03BD, U'v'},
    {0x03B7, U'n'}, {0x03C2, U's'}, {0x03C3, U's'}, {0x03BB, U'l'}, {0x0410, U'A'}, {0x0412, U'B'},
    {0x0415, U'E'}, {0x041A, U'K'}, {0x041C, U'M'}, {0x041D, U'H'}, {0x041E, U'O'}, {0x0420, U'P'},
    {0x0421, U'C'}, {0x0422, U'T'}, {0x0423, U'Y'}, {0x0425, U'X'}, {0x0430, U'a'}, {0x0435, U'e'},
    {0x043E, U'o'}, {0x0440, U'p'}, {0x0441, U'c'}, {0x0443, U'y'}, {0x0445, U'x'}, {0x0456, U'i'},
    {0x0458, U'j'}, {0x0455, U's'}, {0x042F, U'R'}, {0x042D, U'E'},
}};

namespace {

using unicode::is_white_space;
using unicode::is_word_char;

// CONFUSABLES sorted by code point, for binary search.
const std::array<ConfusableMapping, 136>& sorted_confusables() {
  // Sorted once, on the first call; the language makes this initialisation of a local static
  // thread-safe.
  static const auto sorted = [] {
    auto copy = CONFUSABLES;
    std::sort(copy.begin(), copy.end(), [](const auto& x, const auto& y) { return x.from < y.from; });
    return copy;
  }();
  return sorted;
}

bool is_quote(char32_t c) {
  return c == U'"' || c == U'\'' || c == U'`' || c == 0x201C || c == 0x201D || c == 0x2018 || c == 0x2019;
}

bool is_ascii_letter(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}
bool is_ascii_lower(char32_t c) {
  return c >= U'a' && c <= U'z';
}
bool is_ascii_alnum(char32_t c) {
  return is_ascii_letter(c) || (c >= U'0' && c <= U'9');
}

template <typename Text, typename Pred>
Text trim_if(const Text& text, Pred pred) {
  // The second loop stops at b, so text made up wholly of matching characters gives an empty
  // string and e - b cannot wrap.
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && pred(text[b])) ++b;
  while (e > b && pred(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// Replaces runs of white space by one space and trims the ends.
template <typename Text, typename Pred>
Text collapse_white_space(const Text& text, Pred is_space) {
  Text out;
  out.reserve(text.size());
  bool pending = false;
  for (auto c : text) {
    if (is_space(c)) {
      pending = true;
      continue;
    }
    // The space is written only once a later visible character arrives, which is what drops
    // trailing white space; the test on out drops the leading run. "  a  b " becomes "a b".
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

// Control and format characters go before the quotes and edge symbols are trimmed, so an invisible
// character at an end cannot shield a quote behind it. White space is collapsed last, when
// removals can no longer bring two spaces together.
std::u32string clean_code_points(std::u32string_view name) {
  std::u32string text = trim_if(std::u32string(name), is_white_space);
  std::erase_if(text, unicode::is_control_or_format);
  text = trim_if(text, is_quote);
  text = remove_edge_symbols(text);
  return collapse_white_space(text, is_white_space);
}

// clean_display_name for printable ASCII, where the only white space is ' ', there are no control
// or format characters, and word characters are [A-Za-z0-9_].
std::string clean_ascii(std::string_view name) {
  auto space = [](char c) { return c == ' '; };
  std::string text = trim_if(std::string(name), space);
  text = trim_if(text, [](char c) { return c == '"' || c == '\'' || c == '`'; });
  auto word = [](char c) { return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_'; };
  // A leading '[' and a trailing ']' are kept so that a clan tag stays whole: "\"[ABC] Foo!\""
  // loses its quotes, then the '!', and gives "[ABC] Foo". Text without a word character or a
  // bracketed part, such as "--", ends up empty.
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && !word(text[b]) && text[b] != '[') ++b;
  while (e > b && !word(text[e - 1]) && text[e - 1] != ']') --e;
  return collapse_white_space(text.substr(b, e - b), space);
}

// Key steps from the I-to-l rule on, for text that is printable ASCII after the Unicode steps
// (which leave such text unchanged).
template <typename Text>
Text ascii_key_tail(Text text) {
  const std::size_t n = text.size();
  for (std::size_t i = 1; i < n; ++i) {
    // The right neighbour is still unchanged here: an I is never a lower-case letter.
    if (text[i] == 'I' && is_ascii_letter(static_cast<char32_t>(text[i - 1])) &&
        (i + 1 == n || is_ascii_lower(static_cast<char32_t>(text[i + 1])))) {
      text[i] = 'l';
    }
  }
  // Example: "Corn_80" gives "combo": C is lowered, "rn" becomes m, the underscore is dropped, 8
  // becomes b and 0 becomes o.
  Text out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<decltype(c)>(c + 32);
    // Looks at the input, where the next character is not yet lowered, hence both cases of n.
    // Separators are still present too, so "r_n" ends as "rn" and not "m".
    if (c == 'r' && i + 1 < n && (text[i + 1] == 'n' || text[i + 1] == 'N')) {
      out.push_back('m');
      ++i;
      continue;
    }
    // Must come before the filter below, which would otherwise drop '|' instead of keeping it as
    // l.
    switch (c) {
      case '|':
        c = 'l';
        break;
      case '0':
        c = 'o';
        break;
      case '1':
        c = 'l';
        break;
      case '8':
        c = 'b';
        break;
      default:
        break;
    }
    if (is_ascii_alnum(static_cast<char32_t>(c)) || c == '[' || c == ']') out.push_back(c);
  }
  return out;
}

bool all_ascii(std::u32string_view text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
}

std::u32string key_from_clean(const std::u32string& cleaned) {
  if (all_ascii(cleaned)) return ascii_key_tail(cleaned);
  // Folding sits between the two normalisations on purpose. NFKC first joins a letter and its mark
  // into one code point that the table can match; NFKD then splits what was not folded so that its
  // accents can be erased. U+01EB shows the order: folded here it becomes q, but after NFKD it
  // would be an o and a mark, leaving o.
  std::u32string text = unicode::nfkc(cleaned);
  for (char32_t& c : text) c = fold_confusable(c);
  text = unicode::nfkd(text);
  std::erase_if(text, unicode::is_combining_mark);
  const std::size_t n = text.size();
  for (std::size_t i = 1; i < n; ++i) {
    if (text[i] == U'I' && is_ascii_letter(text[i - 1]) && (i + 1 == n || is_ascii_lower(text[i + 1]))) {
      text[i] = U'l';
    }
  }
  text = unicode::to_lower(text);
  std::u32string out;
  out.reserve(text.size());
  // Uses the current size rather than n, since lower-casing may change the number of code points.
  // Only a small n needs testing because the text is already lowered.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c == U'r' && i + 1 < text.size() && text[i + 1] == U'n') {
      out.push_back(U'm');
      ++i;
      continue;
    }
    switch (c) {
      case U'|':
        c = U'l';
        break;
      case U'0':
        c = U'o';
        break;
      case U'1':
        c = U'l';
        break;
      case U'8':
        c = U'b';
        break;
      default:
        break;
    }
    // Separators are never alphanumeric, so dropping them and keeping only alphanumerics and
    // brackets is one filter.
    if (unicode::is_alphanumeric(c) || c == U'[' || c == U']') out.push_back(c);
  }
  return out;
}

// For ASCII only: each byte is widened as it stands, without decoding UTF-8.
std::u32string ascii_to_u32(std::string_view text) {
  return std::u32string(text.begin(), text.end());
}

// Precondition: every code point is below 0x80, as the cast would cut off anything larger.
std::string u32_ascii_to_string(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) out.push_back(static_cast<char>(c));
  return out;
}

}  // namespace

char32_t fold_confusable(char32_t c) {
  if (c < 0xB0) return c;
  const auto& table = sorted_confusables();
  // Finds the first entry not below c, which may be a larger one or the end; both mean that c is
  // not in the table and is returned unchanged.
  auto it = std::lower_bound(table.begin(), table.end(), c,
                             [](const ConfusableMapping& m, char32_t v) { return m.from < v; });
  return (it != table.end() && it->from == c) ? it->to : c;
}

// The two ends treat brackets differently: a '[' survives only at the start and a ']' only at the
// end. For "[[" the first loop stops at once and the second removes both, giving an empty string.
std::u32string remove_edge_symbols(std::u32string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && !is_word_char(text[b]) && text[b] != U'[') ++b;
  // The trailing run may only start where the leading one ended (matches never overlap).
  while (e > b && !is_word_char(text[e - 1]) && text[e - 1] != U']') --e;
  return std::u32string(text.substr(b, e - b));
}

bool is_separator(char32_t c) {
  return c == U'_' || c == U'.' || c == U'/' || c == U'\\' || c == U'-' || is_white_space(c);
}

// Accepts a tag only at the very start, with 2 to 6 ASCII letters or digits, and returns it
// without brackets and in its own case. For "[ABC]x" the scan stops at index 4, so count is 3.
// "[A]", "[ABCDEFG]" and an unclosed "[ABC" give nullopt.
std::optional<std::string> match_clan_tag(std::string_view text) {
  if (text.empty() || text[0] != '[') return std::nullopt;
  std::size_t i = 1;
  while (i < text.size() && i <= 7 && is_ascii_alnum(static_cast<unsigned char>(text[i]))) ++i;
  const std::size_t count = i - 1;
  if (count < 2 || count > 6 || i >= text.size() || text[i] != ']') return std::nullopt;
  return std::string(text.substr(1, count));
}

namespace detail {

// Takes the Unicode route even for ASCII input, for which clean_display_name uses clean_ascii
// instead.
std::string clean_display_name_general(std::string_view name) {
  return unicode::to_utf8(clean_code_points(unicode::to_code_points(name)));
}

std::string comparison_key_general(std::string_view name) {
  return unicode::to_utf8(key_from_clean(clean_code_points(unicode::to_code_points(name))));
}

}  // namespace detail

std::string clean_display_name(std::string_view name) {
  if (unicode::is_printable_ascii(name)) return clean_ascii(name);
  return detail::clean_display_name_general(name);
}

std::u32string comparison_key_code_points(std::string_view name) {
  if (unicode::is_printable_ascii(name)) return ascii_to_u32(ascii_key_tail(clean_ascii(name)));
  return key_from_clean(clean_code_points(unicode::to_code_points(name)));
}

std::string comparison_key_for(std::string_view name) {
  if (unicode::is_printable_ascii(name)) return ascii_key_tail(clean_ascii(name));
  const std::u32string key = key_from_clean(clean_code_points(unicode::to_code_points(name)));
  // ASCII code points are single bytes in UTF-8, so both branches give the same encoding; the
  // first merely skips the encoder.
  return all_ascii(key) ? u32_ascii_to_string(key) : unicode::to_utf8(key);
}

NormalizedName normalize_name(std::string_view name) {
  NormalizedName out;
  out.display_name = clean_display_name(name);
  // Key and tag come from the cleaned name, so a quote or symbol before '[' does not hide the tag.
  // A name without a tag gets an empty one.
  out.comparison_key = comparison_key_for(out.display_name);
  out.clan_tag = match_clan_tag(out.display_name).value_or("");
  return out;
}

// The distance counts the insertions and deletions that turn one key into the other. With lengths
// 5 and 4 and a common subsequence of 4 it is 1 out of 9, giving 88.9, cut down to 88. lcs must
// not exceed either length, or the unsigned subtraction wraps. An empty side scores 0, even
// against another empty one.
int similarity_from_lengths(std::size_t n, std::size_t m, std::size_t lcs) {
  if (n == 0 || m == 0) return 0;
  const double total = static_cast<double>(n + m);
  const double distance = static_cast<double>(n + m - 2 * lcs);
  // The operation order is part of the grade: quotient, then 1.0 minus it, then times 100.
  const double r = (1.0 - distance / total) * 100.0;
  return static_cast<int>(r);
}

// A common subsequence is at most as long as the shorter key, so no pair of these lengths can
// score higher. Lengths 10 and 5 give at most 66, which lets a pair be ruled out without comparing
// its text.
int similarity_upper_bound(std::size_t n, std::size_t m) {
  return similarity_from_lengths(n, m, std::min(n, m));
}

// Stores, for each character of the key, a bit mask of the positions where it occurs, 64 positions
// to a word: 64 characters need one word, 65 need two. ASCII masks lie in a flat table indexed by
// character; the others are found by search.
KeyMatcher::KeyMatcher(std::u32string_view key) : size_(key.size()), words_((key.size() + 63) / 64) {
  ascii_.assign(128 * words_, 0);
  std::vector<std::pair<char32_t, std::size_t>> positions;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    if (key[i] < 128) {
      ascii_[key[i] * words_ + i / 64] |= bit;
    } else {
      positions.emplace_back(key[i], i);
    }
  }
  // Sorting brings equal characters together, so each gets one mask, and leaves others_ in the
  // order that the binary search in lcs_with needs.
  std::sort(positions.begin(), positions.end());
  for (const auto& [c, i] : positions) {
    if (others_.empty() || others_.back().first != c) {
      // Keeps an offset rather than a pointer, because other_bits_ may move as it grows.
      others_.emplace_back(c, other_bits_.size());
      other_bits_.resize(other_bits_.size() + words_, 0);
    }
    other_bits_[others_.back().second + i / 64] |= std::uint64_t{1} << (i % 64);
  }
}

std::size_t KeyMatcher::lcs_with(std::u32string_view other) const {
  // An empty key has no mask words at all, so this return also keeps the lookups below from
  // indexing empty tables.
  if (size_ == 0 || other.empty()) return 0;
  auto masks_of = [this](char32_t c) -> const std::uint64_t* {
    if (c < 128) return &ascii_[c * words_];
    auto it = std::lower_bound(others_.begin(), others_.end(), c,
                               [](const auto& entry, char32_t v) { return entry.first < v; });
    return (it != others_.end() && it->first == c) ? &other_bits_[it->second] : nullptr;
  };
  // Hyyrö's bit-vector LCS: S keeps a 0 bit per matched pattern position; bits above the pattern
  // stay 1 because a carry into them is absorbed by the (S - u) term.
  if (words_ == 1) {
    // Example with key "ab" and other "ab": 'a' clears bit 0, 'b' then clears bit 1, and the two
    // zero bits counted at the end are the length 2.
    std::uint64_t s = ~std::uint64_t{0};
    for (char32_t c : other) {
      const std::uint64_t* m = masks_of(c);
      if (m == nullptr) continue;
      const std::uint64_t u = s & *m;
      s = (s + u) | (s - u);
    }
    return static_cast<std::size_t>(std::popcount(~s));
  }
  std::vector<std::uint64_t> s(words_, ~std::uint64_t{0});
  for (char32_t c : other) {
    const std::uint64_t* m = masks_of(c);
    if (m == nullptr) continue;
    // The same step over a long number: the addition carries from word to word, lowest first. The
    // subtraction needs no borrow, as u holds only bits that are set in s[w].
    std::uint64_t carry = 0;
    for (std::size_t w = 0; w < words_; ++w) {
      const std::uint64_t u = s[w] & m[w];
      const std::uint64_t sum = s[w] + u;
      const std::uint64_t carry1 = sum < s[w] ? 1 : 0;
      const std::uint64_t x = sum + carry;
      const std::uint64_t carry2 = x < sum ? 1 : 0;
      s[w] = x | (s[w] - u);
      // At most one of the two carries is set: a sum that has wrapped is too small to wrap again
      // when 1 is added. A carry out of the last word is dropped.
      carry = carry1 | carry2;
    }
  }
  std::size_t total = 0;
  for (std::uint64_t w : s) total += static_cast<std::size_t>(std::popcount(~w));
  return total;
}

int KeyMatcher::similarity_with(std::u32string_view other) const {
  return similarity_from_lengths(size_, other.size(), lcs_with(other));
}

std::size_t lcs_length(std::u32string_view a, std::u32string_view b) {
  // The length is the same in either order, so swapping is free to choose the shorter key as the
  // pattern.
  if (a.size() > b.size()) std::swap(a, b);  // fewer words in the bit vectors
  return KeyMatcher(a).lcs_with(b);
}

namespace {

int similarity_of_code_points(std::u32string_view a, std::u32string_view b) {
  // Tested before equality, so two names whose keys are both empty score 0 and not 100.
  if (a.empty() || b.empty()) return 0;
  if (a == b) return 100;
  return similarity_from_lengths(a.size(), b.size(), lcs_length(a, b));
}

}  // namespace

int similarity(std::string_view a, std::string_view b) {
  return similarity_of_code_points(comparison_key_code_points(a), comparison_key_code_points(b));
}

// Expects finished comparison keys and does no cleaning or folding; raw names belong in
// similarity().
int similarity_of_keys(std::string_view key_a, std::string_view key_b) {
  if (key_a.empty() || key_b.empty()) return 0;
  if (key_a == key_b) return 100;
  return similarity_of_code_points(unicode::to_code_points(key_a), unicode::to_code_points(key_b));
}

bool are_likely_duplicates(std::string_view a, std::string_view b, int threshold) {
  // A threshold of 0 or less accepts every pair, including empty names.
  return similarity(a, b) >= threshold;
}

// Makes a single greedy pass: each name is scored against the founders of the groups so far, never
// against later members, so the order of names can change the result. A name that reaches no
// founder's threshold founds a new group.
std::vector<NameGroup> group_similar_names(const std::vector<std::string>& names, int threshold) {
  std::vector<NameGroup> groups;
  std::vector<std::u32string> group_keys;  // founders' keys, parallel to groups
  for (const std::string& name : names) {
    const NormalizedName normalized = normalize_name(name);
    if (normalized.display_name.empty()) continue;
    const std::u32string key = unicode::to_code_points(normalized.comparison_key);
    // The founder's key is the key of its display name, so scoring keys equals scoring names.
    int best_score = 0;
    // An index one past the end means that no group was chosen.
    std::size_t best = groups.size();
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const int score = similarity_of_code_points(key, group_keys[g]);
      // The strict comparison gives a tie to the earliest group and never picks one that scores 0.
      // A name such as "_" has an empty key, so it founds its own group even when the threshold is
      // 0.
      if (score > best_score) {
        best_score = score;
        best = g;
      }
    }
    if (best < groups.size() && best_score >= threshold) {
      NameGroup& group = groups[best];
      if (std::find(group.members.begin(), group.members.end(), normalized.display_name) ==
          group.members.end()) {
        group.members.push_back(normalized.display_name);
      }
      // Lowered to the weakest score with which a name has joined, repeated names included.
      group.max_similarity = std::min(group.max_similarity, best_score);
      // Once set, this stays set. A perfect score can set it too: "F00" and "Foo" share the key
      // "foo" and score 100, but are spelt differently.
      group.uncertain =
          group.uncertain || best_score < 95 || normalized.display_name != group.canonical_display;
      continue;
    }
    NameGroup group;
    group.canonical_display = normalized.display_name;
    group.comparison_key = normalized.comparison_key;
    group.members = {normalized.display_name};
    groups.push_back(std::move(group));
    // Must be pushed together with the group, since the scoring loop uses one index for both
    // vectors.
    group_keys.push_back(key);
  }
  return groups;
}

}  // namespace varnock
