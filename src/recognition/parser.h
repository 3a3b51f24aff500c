#pragma once

// Gamer tags out of one block of OCR text: phrases around a kill-feed action, tag-shaped tokens,
// and the rules that reject words that cannot be names.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace varnock {

// Immutable text shared by every name parsed from one block. A block of noise can yield tens of
// thousands of names; a copy of the whole text in each would cost names x text bytes.
class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  const std::string& str() const { return text_ ? *text_ : empty(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  bool operator==(const SharedText& other) const { return str() == other.str(); }
  bool operator==(std::string_view other) const { return str() == other; }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.str(); }

 private:
  static const std::string& empty() {
    static const std::string e;
    return e;
  }
  std::shared_ptr<const std::string> text_;
};

struct ParsedName {
  std::string display_name;
  std::string normalized_name;  // the same text as display_name
  std::string comparison_key;
  SharedText raw_ocr_text;  // the whole parsed text (ill-formed UTF-8 reads as U+FFFD)
  SharedText source_line;   // the line before character replacements, white space trimmed

  bool operator==(const ParsedName&) const = default;
};

// The patterns, matched by hand in parser.cpp with our own \w, \s and \b.
inline constexpr std::string_view USERNAME_RE =
    "\\[[^\\W_]{2,6}\\][\\w][\\w_.#-]{2,40}|[\\w][\\w_.-]{1,31}#[0-9]{3,10}|[\\w][\\w_.\\-\\[\\]]{2,31}";
inline constexpr std::string_view FEED_ACTION_RE =
    "\\b(?P<action>eliminated|killed|knocked down|knocked|downed|rebooted|revived|thanked|joined|left)\\b";
inline constexpr std::string_view TRAILING_CONTEXT_RE = "\\s+(?:with|using|from)\\s+.+$";

inline constexpr std::array<std::string_view, 7> RIGHT_SIDE_ACTIONS = {
    "downed", "eliminated", "killed", "knocked", "knocked down", "rebooted", "revived"};

inline constexpr std::array<std::string_view, 52> DEFAULT_IGNORE_WORDS = {
    "a",          "an",      "and",         "are",       "assist",  "assisted", "battle", "bus",
    "by",         "card",    "champion",    "connected", "damage",  "defeated", "driver", "eliminated",
    "enemy",      "feed",    "final",       "from",      "game",    "headshot", "joined", "killed",
    "knock",      "knocked", "leaderboard", "left",      "loading", "lobby",    "match",  "objective",
    "operator",   "player",  "players",     "pregame",   "rank",    "reboot",   "score",  "scoreboard",
    "spectating", "squad",   "summary",     "team",      "thanked", "the",      "using",  "victory",
    "weapon",     "with",    "you",         "your"};

inline constexpr std::array<std::string_view, 17> DEFAULT_WEAPON_WORDS = {
    "ak",     "ar",    "aug",     "br",  "dmr",    "grenade", "knife",    "launcher", "mg",
    "pistol", "rifle", "shotgun", "smg", "sniper", "striker", "tactical", "wingman"};

inline constexpr std::array<std::string_view, 3> HIDDEN_NAME_PREFIXES = {"anonymous", "streamer", "hidden"};

std::vector<ParsedName> parse_text(std::string_view raw_text,
                                   const std::vector<std::string>& ignore_words = {},
                                   const std::vector<std::string>& weapon_words = {});

namespace detail {

// A span of code points [begin, end).
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

// The next USERNAME_RE match at or after `from` (leftmost; alternatives in order; greedy).
std::optional<Span> search_username(std::u32string_view text, std::size_t from);
// The leftmost FEED_ACTION_RE match.
std::optional<Span> search_feed_action(std::u32string_view text);
// Where the leftmost TRAILING_CONTEXT_RE match starts (it always runs to the end of the text).
std::optional<std::size_t> search_trailing_context(std::u32string_view text);

// For each key: is it a proper substring of one of the phrase keys? Rolling hashes, one pass over
// the phrases per distinct key length, so long lines stay linear.
std::vector<bool> keys_inside_phrases_hashed(const std::vector<std::u32string>& keys,
                                             const std::vector<std::u32string>& phrase_keys);

// Words compared in lower case: a default list, built once, plus words given by the caller.
class WordSet {
 public:
  static WordSet ignore_words(const std::vector<std::string>& extra = {});
  static WordSet weapon_words(const std::vector<std::string>& extra = {});
  bool contains(const std::string& word) const {
    return defaults_->count(word) != 0 || (!extra_.empty() && extra_.count(word) != 0);
  }

 private:
  WordSet(const std::unordered_set<std::string>& defaults, const std::vector<std::string>& extra);
  const std::unordered_set<std::string>* defaults_;
  std::unordered_set<std::string> extra_;
};

std::vector<std::string> _line_candidates(std::string_view line);
std::vector<std::string> _feed_phrase_candidates(std::string_view line);
bool _is_valid_candidate(std::string_view candidate, const WordSet& ignore_words,
                         const WordSet& weapon_words);
bool _looks_like_ui_label(std::string_view text);

}  // namespace detail
}  // namespace varnock
