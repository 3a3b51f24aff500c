/*
 * Finds player names in recognised text. parse_text takes the text line by line; line_candidates
 * first draws the phrases that stand beside a feed action such as "killed", then the tokens shaped
 * like a username, and leaves out tokens whose key is only part of a phrase's key. What remains is
 * tested by is_valid and listed once per comparison key over the whole text. The searches are
 * hand-written scanners over code points that return positions, so text becomes UTF-8 again only
 * once a candidate is cut out. Key containment has a direct search for ordinary lines and a hashed
 * one for very long lines, with the same answer.
 */
#include "recognition/parser.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "recognition/normalizer.h"
#include "recognition/unicode_text.h"

namespace varnock {
namespace {

using unicode::is_white_space;
using unicode::is_word_char;

// Order matters twice. search_feed_action takes the first entry that fits, so "knocked down" must
// stand before "knocked", or "down" would be read as the start of the right-hand name. The entries
// with a name on both sides must also stay at the front, as kRightSideActionCount counts from
// there.
constexpr std::array<std::u32string_view, 10> kActions = {
    U"eliminated", U"killed",  U"knocked down", U"knocked", U"downed",
    U"rebooted",   U"revived", U"thanked",      U"joined",  U"left"};
// Actions whose name stands on their right side too (the first seven of kActions).
constexpr std::size_t kRightSideActionCount = 7;
constexpr std::array<std::u32string_view, 3> kContextWords = {U"with", U"using", U"from"};

// A position at or past the end gives false, so callers may pass an index they have just computed
// without checking it.
bool word_at(std::u32string_view text, std::size_t i) {
  return i < text.size() && is_word_char(text[i]);
}

// \b: a word character on exactly one side (outside the text counts as non-word).
bool boundary_at(std::u32string_view text, std::size_t i) {
  const bool before = i > 0 && is_word_char(text[i - 1]);
  return before != word_at(text, i);
}

// Case-insensitive comparison by simple case folding against a lower-case ASCII literal.
bool folded_match(std::u32string_view text, std::size_t at, std::u32string_view literal) {
  // The position is checked first because the unsigned subtraction would wrap if it lay past the
  // end.
  if (at > text.size() || text.size() - at < literal.size()) return false;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    // Simple folding maps one character to one character, so a match is exactly as long as the
    // literal and callers can add its size to find the end.
    if (unicode::simple_fold(text[at + i]) != literal[i]) return false;
  }
  return true;
}

bool is_ascii_digit(char32_t c) {
  return c >= U'0' && c <= U'9';
}

// Length of the run at `from` of characters satisfying pred, counting at most `limit`.
template <typename Pred>
std::size_t run_length(std::u32string_view text, std::size_t from, std::size_t limit, Pred pred) {
  // A result equal to limit may mean that the run goes on. Callers that must refuse overlong runs
  // therefore pass a limit one above the longest they accept.
  std::size_t n = 0;
  while (n < limit && from + n < text.size() && pred(text[from + n])) ++n;
  return n;
}

// End of a name behind a clan tag that starts at p, which must be inside the text. For
// "[AXE]Tango84" at 0, tag is 3, close 4, first 5 and rest 6, so the end is 5 + 1 + 6 = 12.
std::optional<std::size_t> clan_tagged_name_end(std::u32string_view text, std::size_t p) {
  if (text[p] != U'[') return std::nullopt;
  // [^\W_]: a word character other than the underscore, i.e. an alphanumeric one.
  const std::size_t tag = run_length(text, p + 1, 7, unicode::is_alphanumeric);
  // The run was counted up to 7, so a tag of seven or more characters shows up here and is
  // refused, not cut to six.
  if (tag < 2 || tag > 6) return std::nullopt;
  const std::size_t close = p + 1 + tag;
  if (close >= text.size() || text[close] != U']') return std::nullopt;
  const std::size_t first = close + 1;
  if (!word_at(text, first)) return std::nullopt;
  const std::size_t rest = run_length(
      text, first + 1, 40, [](char32_t c) { return is_word_char(c) || c == U'.' || c == U'#' || c == U'-'; });
  // With its first character the name has at least three characters. The upper limit cuts and does
  // not refuse: after 41 characters the name ends, and the next search starts there.
  if (rest < 2) return std::nullopt;
  return first + 1 + rest;
}

// End of a name with a number after a hash. For "Burner#8656" at 0, body is 5 (the first letter is
// counted apart), hash is 6 and digits is 4, so the end is 6 + 1 + 4 = 11.
std::optional<std::size_t> platform_name_end(std::u32string_view text, std::size_t p) {
  if (!word_at(text, p)) return std::nullopt;
  // The run cannot contain '#', so backing off never helps: the run itself must stop at '#'.
  const std::size_t body =
      run_length(text, p + 1, 32, [](char32_t c) { return is_word_char(c) || c == U'.' || c == U'-'; });
  if (body < 1 || body > 31) return std::nullopt;
  const std::size_t hash = p + 1 + body;
  if (hash >= text.size() || text[hash] != U'#') return std::nullopt;
  const std::size_t digits = run_length(text, hash + 1, 10, is_ascii_digit);
  // With fewer than three digits this form fails and search_username falls back to the plain one:
  // "Burner#86" gives "Burner".
  if (digits < 3) return std::nullopt;
  return hash + 1 + digits;
}

// The loosest form, 3 to 32 characters. Brackets may stand inside but not at the start, and a hash
// ends the run, which is why search_username asks for this form last.
std::optional<std::size_t> plain_tag_end(std::u32string_view text, std::size_t p) {
  if (!word_at(text, p)) return std::nullopt;
  const std::size_t rest = run_length(text, p + 1, 31, [](char32_t c) {
    return is_word_char(c) || c == U'.' || c == U'-' || c == U'[' || c == U']';
  });
  if (rest < 2) return std::nullopt;
  return p + 1 + rest;
}

bool is_phrase_edge(char32_t c) {
  return c == U' ' || c == U'-' || c == U':' || c == U'|';
}

// The result is a view into the argument, empty when the text holds nothing but edge characters.
std::u32string_view strip_phrase_edges(std::u32string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && is_phrase_edge(text[b])) ++b;
  while (e > b && is_phrase_edge(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// For "Murk knocked down Vandal with rifle" the action spans [5, 17). The left phrase is "Murk";
// the right one, "Vandal with rifle", is cut at its context word to "Vandal". Phrases may hold
// spaces, which the username scanners cannot cross.
std::vector<std::u32string> feed_phrases(std::u32string_view line) {
  std::vector<std::u32string> phrases;
  const auto action = detail::search_feed_action(line);
  if (!action) return phrases;
  const auto left = strip_phrase_edges(line.substr(0, action->begin));
  if (!left.empty()) phrases.emplace_back(left);
  // Which alternative matched decides the side: lower-casing the matched text gives the same answer.
  const std::u32string_view matched = line.substr(action->begin, action->end - action->begin);
  bool right_side = false;
  for (std::size_t i = 0; i < kRightSideActionCount; ++i) {
    if (matched.size() == kActions[i].size() && folded_match(matched, 0, kActions[i])) right_side = true;
  }
  if (!right_side) return phrases;
  std::u32string_view right = strip_phrase_edges(line.substr(action->end));
  if (const auto context = detail::search_trailing_context(right)) right = right.substr(0, *context);
  // Stripped again because the cut can expose a new edge: "Vandal - with rifle" is cut to "Vandal
  // -" and only then becomes "Vandal".
  right = strip_phrase_edges(right);
  if (!right.empty()) phrases.emplace_back(right);
  return phrases;
}

// Polynomial hashes modulo 2^61 - 1, for finding many short keys inside long phrase keys.
constexpr std::uint64_t kMod = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t kBase = 1'000'003;

__extension__ typedef unsigned __int128 uint128;

// Since 2^61 is 1 modulo kMod, the bits above the 61st can simply be added to those below: 2^60
// times 4 is 2^62, whose low part is 0 and high part 2, giving 2. With both factors below kMod the
// sum stays below twice kMod, so one subtraction is enough.
std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
  const uint128 p = static_cast<uint128>(a) * b;
  std::uint64_t r = static_cast<std::uint64_t>(p & kMod) + static_cast<std::uint64_t>(p >> 61);
  if (r >= kMod) r -= kMod;
  return r;
}

std::uint64_t hash_of(std::u32string_view s) {
  std::uint64_t h = 0;
  for (char32_t c : s) {
    // The "+ 1" has to match the rolling step in keys_inside_phrases_hashed, or a rolled hash
    // would differ from one computed afresh. "ab" hashes to 98 * kBase + 99.
    h = mul_mod(h, kBase) + c + 1;
    if (h >= kMod) h -= kMod;
  }
  return h;
}

// Marks which keys occur as proper substrings of any of the phrase keys. One rolling pass over
// each phrase key per distinct key length, so a megabyte line with a hundred thousand tokens
// costs a few dozen linear passes, never tokens x line.
}  // namespace

namespace detail {

// The result runs parallel to keys. Hashes only pick out the windows worth comparing; a key is
// marked after a real comparison.
std::vector<bool> keys_inside_phrases_hashed(const std::vector<std::u32string>& keys,
                                             const std::vector<std::u32string>& phrase_keys) {
  std::vector<bool> inside(keys.size(), false);
  std::size_t longest_phrase = 0;
  for (const auto& p : phrase_keys) longest_phrase = std::max(longest_phrase, p.size());
  // length -> (hash -> indexes of keys with that hash)
  std::unordered_map<std::size_t, std::unordered_map<std::uint64_t, std::vector<std::size_t>>> by_length;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Such keys cannot be proper substrings. Skipping the empty ones also ensures a length of at
    // least 1, which the rolling step needs.
    if (keys[i].empty() || keys[i].size() >= longest_phrase) continue;
    by_length[keys[i].size()][hash_of(keys[i])].push_back(i);
  }
  for (auto& [length, by_hash] : by_length) {
    std::uint64_t top = 1;  // kBase^(length-1), to roll the first character out
    for (std::size_t i = 1; i < length; ++i) top = mul_mod(top, kBase);
    for (const auto& phrase : phrase_keys) {
      // A phrase of the same length could only equal the key, and equality does not count as being
      // inside.
      if (phrase.size() <= length) continue;
      std::uint64_t h = hash_of(std::u32string_view(phrase).substr(0, length));
      for (std::size_t start = 0;; ++start) {
        if (auto it = by_hash.find(h); it != by_hash.end()) {
          const std::u32string_view window = std::u32string_view(phrase).substr(start, length);
          auto& waiting = it->second;
          // Different keys can share a hash, so those that do not equal the window stay waiting.
          // Confirmed keys leave the list and are not compared again.
          std::erase_if(waiting, [&](std::size_t k) {
            if (keys[k] != window) return false;
            inside[k] = true;
            return true;
          });
          // Emptied lists are removed so that an empty by_hash can end both loops as soon as all
          // keys of this length are found.
          if (waiting.empty()) by_hash.erase(it);
          if (by_hash.empty()) break;
        }
        if (start + length >= phrase.size()) break;
        // Rolls the window on by one character. In "abc" with length 2, taking 98 * kBase from the
        // hash of "ab" leaves 99; times kBase plus 100, that is the hash of "bc". Adding kMod
        // before subtracting keeps the unsigned value from wrapping.
        h = (h + kMod - mul_mod(phrase[start] + 1, top)) % kMod;
        h = mul_mod(h, kBase) + phrase[start + length] + 1;
        if (h >= kMod) h -= kMod;
      }
      if (by_hash.empty()) break;
    }
  }
  // Equal keys are found together: every copy of a key was grouped under one hash.
  return inside;
}

}  // namespace detail

namespace {

std::vector<bool> inside_phrase_keys(const std::vector<std::u32string>& keys,
                                     const std::vector<std::u32string>& phrase_keys) {
  // The product of phrase characters and key count estimates the cost of the direct search: 60
  // characters and 10 keys make 600, far below the limit of 65536.
  std::size_t phrase_total = 0;
  for (const auto& p : phrase_keys) phrase_total += p.size();
  // A feed line has a handful of short keys: searching directly is cheaper than hashing.
  if (phrase_total * keys.size() > (std::size_t{1} << 16))
    return detail::keys_inside_phrases_hashed(keys, phrase_keys);
  std::vector<bool> inside(keys.size(), false);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].empty()) continue;
    for (const auto& p : phrase_keys) {
      if (p.size() > keys[i].size() && p.find(keys[i]) != std::u32string::npos) inside[i] = true;
    }
  }
  return inside;
}

// The key is worked out once here and travels with its text, so parse_text can use it without
// computing it again.
struct Candidate {
  std::string text;
  std::string key;
};

// Phrases come first in the result, which lets them win over equal tokens when the caller drops
// repeats. In "Talon Ivy killed Murk" the phrases are "Talon Ivy" and "Murk"; the token "Talon"
// goes if its key is a proper part of the first phrase's key.
std::vector<Candidate> line_candidates(std::u32string_view raw_line) {
  std::u32string line(raw_line);
  // Colons, bullets and em dashes become spaces before any search, so that a context word right
  // after one still has the white space it needs. This changes a copy; the source line that
  // parse_text reports keeps its characters.
  for (char32_t& c : line) {
    if (c == U':' || c == 0x2022 || c == 0x2014) c = U' ';
  }
  std::vector<Candidate> out;
  std::vector<std::u32string> phrase_keys;
  for (const auto& phrase : feed_phrases(line)) {
    Candidate c{unicode::to_utf8(phrase), {}};
    c.key = comparison_key_for(c.text);
    phrase_keys.push_back(unicode::to_code_points(c.key));
    out.push_back(std::move(c));
  }
  const std::size_t phrase_count = out.size();
  std::vector<std::u32string> token_keys;
  for (std::size_t from = 0; from < line.size();) {
    const auto match = detail::search_username(line, from);
    if (!match) break;
    Candidate c{unicode::to_utf8(std::u32string_view(line).substr(match->begin, match->end - match->begin)),
                {}};
    c.key = comparison_key_for(c.text);
    // Entry i belongs to out[phrase_count + i]. The final loop relies on this pairing, so both
    // lists must grow together.
    if (phrase_count > 0) token_keys.push_back(unicode::to_code_points(c.key));
    out.push_back(std::move(c));
    // Going on from the end keeps tokens from overlapping. A match is never empty, so the loop
    // always advances.
    from = match->end;
  }
  if (phrase_count == 0) return out;
  const std::vector<bool> inside = inside_phrase_keys(token_keys, phrase_keys);
  std::vector<Candidate> kept(
      std::make_move_iterator(out.begin()),
      std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(phrase_count)));
  for (std::size_t i = 0; i < token_keys.size(); ++i) {
    // A key equal to a phrase key is kept here (the caller drops the repeat); an empty key is kept.
    if (!inside[i]) kept.push_back(std::move(out[phrase_count + i]));
  }
  return kept;
}

// True for text in capitals alone, such as "SCOREBOARD". A digit, a lower-case letter or one of
// the four marks speaks for a name, so "TANGO84" passes as one. Letters of a script without case
// do not make a label, because at least one upper-case letter is required.
bool looks_like_ui_label(std::u32string_view text) {
  bool letter = false;
  bool upper = false;
  for (char32_t c : text) {
    if (c == U'_' || c == U'-' || c == U'.' || c == U'[') return false;
    if (unicode::is_lowercase(c) || unicode::is_titlecase(c) || unicode::is_digit(c)) return false;
    letter = letter || unicode::is_letter(c);
    upper = upper || unicode::is_uppercase(c);
  }
  return letter && upper;
}

bool starts_with_hidden_prefix(std::string_view lowered) {
  return std::any_of(HIDDEN_NAME_PREFIXES.begin(), HIDDEN_NAME_PREFIXES.end(),
                     [&](std::string_view p) { return lowered.starts_with(p); });
}

// The word lists are asked for both the lower-cased display name and the key, so a listed word is
// refused under either form.
bool is_valid(const std::string& display, const std::string& key, const detail::WordSet& ignore_words,
              const detail::WordSet& weapon_words) {
  const std::u32string text = unicode::to_code_points(display);
  // Counted in code points, not bytes, so a two-character name in a multi-byte script is still too
  // short.
  if (text.size() < 3) return false;
  const std::string lowered = unicode::to_lower(display);
  if (ignore_words.contains(lowered) || weapon_words.contains(lowered) || ignore_words.contains(key) ||
      weapon_words.contains(key)) {
    return false;
  }
  if (starts_with_hidden_prefix(lowered)) return false;
  if (looks_like_ui_label(text)) return false;
  return std::any_of(text.begin(), text.end(), unicode::is_letter);
}

std::u32string_view trim_white_space(std::u32string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && is_white_space(text[b])) ++b;
  while (e > b && is_white_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

}  // namespace

namespace detail {

// The leftmost match wins, and at one position the forms are tried from strict to loose. If the
// plain form came before the one with a number, "Burner#8656" would end at the hash and lose its
// digits.
std::optional<Span> search_username(std::u32string_view text, std::size_t from) {
  for (std::size_t p = from; p < text.size(); ++p) {
    if (text[p] != U'[' && !is_word_char(text[p])) continue;
    if (auto end = clan_tagged_name_end(text, p)) return Span{p, *end};
    if (auto end = platform_name_end(text, p)) return Span{p, *end};
    if (auto end = plain_tag_end(text, p)) return Span{p, *end};
  }
  return std::nullopt;
}

// Both ends must be word boundaries, so "leftover" holds no action. In "knocked downtown" the
// longer entry fails at its end and "knocked" is found instead.
std::optional<Span> search_feed_action(std::u32string_view text) {
  for (std::size_t p = 0; p < text.size(); ++p) {
    if (!boundary_at(text, p)) continue;
    for (auto action : kActions) {
      if (folded_match(text, p, action) && boundary_at(text, p + action.size())) {
        return Span{p, p + action.size()};
      }
    }
  }
  return std::nullopt;
}

// Returns where the white space before the context word begins, so cutting there leaves no
// trailing blank: 6 for "Vandal with rifle". Something must follow the word after white space;
// "Vandal with" and "Vandal without" give nothing.
std::optional<std::size_t> search_trailing_context(std::u32string_view text) {
  const std::size_t n = text.size();
  for (std::size_t p = 0; p < n; ++p) {
    // Starting inside a run of white space ends the run at the same place, so only run starts matter.
    if (!is_white_space(text[p]) || (p > 0 && is_white_space(text[p - 1]))) continue;
    std::size_t q = p;
    while (q < n && is_white_space(text[q])) ++q;
    for (auto word : kContextWords) {
      if (!folded_match(text, q, word)) continue;
      const std::size_t after = q + word.size();
      std::size_t r = after;
      while (r < n && is_white_space(text[r])) ++r;
      const std::size_t spaces = r - after;
      // \s+ then .+: at least one more character, which may be the run's last white space.
      if (spaces >= 1 && (r < n || spaces >= 2)) return p;
    }
  }
  return std::nullopt;
}

template <std::size_t N>
std::unordered_set<std::string> set_of(const std::array<std::string_view, N>& words) {
  std::unordered_set<std::string> set;
  for (auto w : words) set.emplace(w);
  return set;
}

// Only the address of defaults is kept, so that set must outlive this object. Extra words are
// lower-cased here because is_valid looks names up in lower case.
WordSet::WordSet(const std::unordered_set<std::string>& defaults, const std::vector<std::string>& extra)
    : defaults_(&defaults) {
  for (const auto& w : extra) extra_.insert(unicode::to_lower(unicode::sanitize_utf8(w)));
}

WordSet WordSet::ignore_words(const std::vector<std::string>& extra) {
  // A local static is built on first use and lives until the program ends, which keeps the pointer
  // in every WordSet valid and spares each parse from rebuilding the list.
  static const auto defaults = set_of(DEFAULT_IGNORE_WORDS);
  return WordSet(defaults, extra);
}

WordSet WordSet::weapon_words(const std::vector<std::string>& extra) {
  static const auto defaults = set_of(DEFAULT_WEAPON_WORDS);
  return WordSet(defaults, extra);
}

// Gives the candidates before the validity test and before repeats are dropped.
std::vector<std::string> _line_candidates(std::string_view line) {
  std::vector<std::string> out;
  for (auto& c : line_candidates(unicode::to_code_points(line))) out.push_back(std::move(c.text));
  return out;
}

// Searches the line as given: unlike in line_candidates, colons, bullets and dashes are not turned
// into spaces first.
std::vector<std::string> _feed_phrase_candidates(std::string_view line) {
  std::vector<std::string> out;
  for (const auto& p : feed_phrases(unicode::to_code_points(line))) out.push_back(unicode::to_utf8(p));
  return out;
}

bool _is_valid_candidate(std::string_view candidate, const WordSet& ignore_words,
                         const WordSet& weapon_words) {
  const NormalizedName n = normalize_name(candidate);
  return is_valid(n.display_name, n.comparison_key, ignore_words, weapon_words);
}

bool _looks_like_ui_label(std::string_view text) {
  return looks_like_ui_label(unicode::to_code_points(text));
}

}  // namespace detail

// Names come in the order of the lines, and within a line phrases before tokens. A name found
// again keeps the display form and source line of its first valid appearance.
std::vector<ParsedName> parse_text(std::string_view raw_text, const std::vector<std::string>& ignore_words,
                                   const std::vector<std::string>& weapon_words) {
  const detail::WordSet ignore = detail::WordSet::ignore_words(ignore_words);
  const detail::WordSet weapons = detail::WordSet::weapon_words(weapon_words);
  const std::u32string text = unicode::to_code_points(raw_text);
  const SharedText raw(unicode::sanitize_utf8(raw_text));
  std::unordered_set<std::string> seen;
  std::vector<ParsedName> names;
  for (const auto line : unicode::split_lines(text)) {
    SharedText source_line;
    bool source_line_ready = false;
    for (auto& candidate : line_candidates(line)) {
      std::string display = clean_display_name(candidate.text);
      // Validity is tested before the key is recorded, so a refused candidate does not block a
      // later valid one with the same key.
      if (!is_valid(display, candidate.key, ignore, weapons)) continue;
      if (!seen.insert(candidate.key).second) continue;
      // The line is converted only once it has given a new name, and its further names reuse the
      // result.
      if (!source_line_ready) {
        source_line = SharedText(unicode::to_utf8(trim_white_space(line)));
        source_line_ready = true;
      }
      ParsedName name;
      // The copy must come before the next statement, which moves display away.
      name.normalized_name = display;
      name.display_name = std::move(display);
      name.comparison_key = std::move(candidate.key);
      name.raw_ocr_text = raw;
      name.source_line = source_line;
      names.push_back(std::move(name));
    }
  }
  return names;
}

}  // namespace varnock
