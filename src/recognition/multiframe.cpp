#include "recognition/multiframe.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <memory>

#include "recognition/normalizer.h"
#include "recognition/unicode_text.h"

namespace varnock {

// Seconds since the system clock's epoch, with fractions. It is the stabilizer's default clock and
// follows adjustments of the system time, so two calls can differ by less than the time elapsed,
// or even go backwards.
double system_wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace detail {

// Measures one spelling for better_quality. A capital is weird only between two lowercase letters,
// so "abCd" has one and "Abcd" none; the first and last characters are not tested. "[ab]_c" gives
// three separators and three letters. Counting runs on code points, so a multi-byte letter counts
// once.
VariantQuality _variant_quality(std::string_view variant) {
  VariantQuality q;
  q.text = std::string(variant);
  const std::u32string text = unicode::to_code_points(variant);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (i > 0 && i + 1 < text.size() && unicode::is_uppercase(c) && unicode::is_lowercase(text[i - 1]) &&
        unicode::is_lowercase(text[i + 1])) {
      ++q.weird_capitals;
    }
    if (c == U'_' || c == U'-' || c == U'.' || c == U'[' || c == U']') ++q.separators;
    if (unicode::is_letter(c)) ++q.letters;
  }
  return q;
}

// Fewer weird capitals win, then more separators, then more letters. The last step compares the
// text itself, so "abc" beats "Abc" and the choice does not depend on which was read first. Equal
// spellings give false, which leaves the stored one in place.
bool better_quality(const VariantQuality& a, const VariantQuality& b) {
  if (a.weird_capitals != b.weird_capitals) return a.weird_capitals < b.weird_capitals;
  if (a.separators != b.separators) return a.separators > b.separators;
  if (a.letters != b.letters) return a.letters > b.letters;
  return a.text > b.text;
}

// Brings both scales to 0..1: a value above 1 is taken as a percentage, so 87 becomes 0.87 while
// 1.0 stays 1.0. NaN is caught first because clamp would let it through; a missing value counts as
// 0.
double _normalize_confidence(std::optional<double> confidence) {
  if (!confidence || std::isnan(*confidence)) return 0.0;
  double value = *confidence;
  if (value > 1.0) value /= 100.0;
  return std::clamp(value, 0.0, 1.0);
}

// Records one reading and updates the vote. A frame number is compared only with the last one
// stored, so readings must be added in frame order for frame_indexes to hold distinct frames. A
// reading with an empty display name still enters the lists and the confidence total, but casts no
// vote.
void Candidate::add(const ParsedName& name, const SharedText& raw_text, long long frame_number,
                    std::optional<double> confidence) {
  variants.push_back(name.display_name);
  raw_texts.push_back(raw_text);
  if (frame_indexes.empty() || frame_indexes.back() != frame_number) frame_indexes.push_back(frame_number);
  confidence_total += _normalize_confidence(confidence);
  if (name.display_name.empty()) return;

  // Counts only grow, so only the key just counted can overtake the current winner, and only its
  // best-looking variant can change: the canonical variant is kept without recounting.
  KeyStats& stats = by_key_[name.comparison_key];
  ++stats.count;
  VariantQuality quality = _variant_quality(name.display_name);
  if (stats.count == 1 || better_quality(quality, stats.best)) stats.best = std::move(quality);
  const bool no_winner = canonical_.empty();
  bool wins = no_winner || name.comparison_key == canonical_key_;
  // Another key takes over with more votes, or with equal votes and a smaller key: at two votes
  // each, "b0b" replaces "bob". The current winner was counted earlier, so this lookup inserts
  // nothing.
  if (!wins) {
    const int winner_count = by_key_[canonical_key_].count;
    wins =
        stats.count > winner_count || (stats.count == winner_count && name.comparison_key < canonical_key_);
  }
  // The decoded key is cached for _find_candidate and refreshed only when the winning key changes.
  // The spelling is copied on every win, since the same key may just have gained a better-looking
  // variant.
  if (wins) {
    if (canonical_key_ != name.comparison_key || no_winner) {
      canonical_key_ = name.comparison_key;
      canonical_key_cp_ = unicode::to_code_points(canonical_key_);
    }
    canonical_ = stats.best.text;
  }
}

// Returns the first candidate that reaches the threshold, not the closest one, so the order of
// creation matters. The pointer points into the vector and is invalid once the vector grows.
Candidate* _find_candidate(std::vector<Candidate>& candidates, std::string_view comparison_key,
                           int threshold) {
  const std::u32string key = unicode::to_code_points(comparison_key);
  std::unique_ptr<KeyMatcher> matcher;
  for (Candidate& candidate : candidates) {
    if (candidate.canonical().empty()) continue;
    if (threshold <= 0) return &candidate;  // every grade is at least 0
    const std::u32string& other = candidate.canonical_key_code_points();
    if (key.empty() || other.empty()) continue;  // grade 0
    // The LCS is at most the shorter length and the grade never falls as the LCS grows (each
    // floating-point step is monotone), so a pair whose bound misses the threshold misses it too.
    if (similarity_upper_bound(key.size(), other.size()) < threshold) continue;
    if (key == other) return &candidate;
    // Built at most once per call, and only when a candidate passes the length bound without being
    // equal, then reused for the remaining candidates.
    if (!matcher) matcher = std::make_unique<KeyMatcher>(key);
    if (matcher->similarity_with(other) >= threshold) return &candidate;
  }
  return nullptr;
}

}  // namespace detail

// ---- the confidence gate ------------------------------------------------------------------------

namespace {

struct Token {
  std::size_t begin = 0;  // bytes of the line
  std::size_t end = 0;
};

// Splits at spaces only and keeps byte offsets. A run of spaces yields no empty token: "ab  cd"
// gives 0..2 and 4..6. The loop admits start equal to the length, which ends an empty line without
// a token.
std::vector<Token> tokens_of(std::string_view line) {
  std::vector<Token> tokens;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) tokens.push_back(Token{start, end});
    start = end + 1;
  }
  return tokens;
}

}  // namespace

namespace {

bool is_word_character(char c) {
  // The cast is required: isalnum is undefined for negative values, which bytes of UTF-8 text can
  // be where char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// The lowest confidence of the words `name` covers where its display name stands in `line`
// (whole: not inside a longer word), else of the single words with the name's comparison key.
std::optional<double> confidence_in_line(const ParsedName& name, std::string_view line,
                                         const std::vector<Token>& tokens,
                                         const std::vector<double>& confidences) {
  std::optional<double> lowest;
  // Indexes confidences by token, so callers must make sure both lists have the same length.
  auto take = [&](std::size_t i) { lowest = std::min(lowest.value_or(confidences[i]), confidences[i]); };
  const std::string& display = name.display_name;
  for (std::size_t at = display.empty() ? std::string_view::npos : line.find(display);
       at != std::string_view::npos; at = line.find(display, at + 1)) {
    const std::size_t end = at + display.size();
    // An edge disqualifies the place only when the characters on both sides of it are word
    // characters. For "Rex" in "Rexy Rex" the place at 0 is skipped because of the "y", and the
    // one at 5 is used.
    if ((at > 0 && is_word_character(line[at - 1]) && is_word_character(display.front())) ||
        (end < line.size() && is_word_character(line[end]) && is_word_character(display.back()))) {
      continue;
    }
    // A name may span several words or only part of one, so every token that overlaps it counts,
    // and the weakest decides.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i].begin < end && tokens[i].end > at) take(i);
    }
    return lowest;
  }
  // Here each match is a separate reading of the whole name, so the highest confidence counts,
  // unlike the lowest across the words of one place.
  std::optional<double> best;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!name.comparison_key.empty() &&
        comparison_key_for(line.substr(tokens[i].begin, tokens[i].end - tokens[i].begin)) ==
            name.comparison_key) {
      best = std::max(best.value_or(confidences[i]), confidences[i]);
    }
  }
  return best;
}

}  // namespace

// Gives the better of the name's confidence in its source line and in other lines. The result is
// empty only when the source line is not found among the lines that have word confidences; the
// gates let such a name pass.
std::optional<double> tag_word_confidence(const ParsedName& name, const OCRResult& result) {
  const std::string& text = result.raw_text;
  const std::string& wanted = name.source_line.str();
  std::optional<double> source;  // where the parser took the name
  bool found = false;
  // The parser keeps a name once, from its first line; a feed often shows it again (a killer who
  // is then killed), and a clear reading there vouches for it as much as one in the first line.
  std::optional<double> elsewhere;
  std::size_t line_index = 0;
  for (std::size_t start = 0; start <= text.size(); ++line_index) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (line_index >= result.word_confidences.size()) break;
    const std::vector<double>& confidences = result.word_confidences[line_index];
    if (confidences.empty()) continue;
    const std::vector<Token> tokens = tokens_of(line);
    // Only the first line equal to the source line is treated as the source; a later identical one
    // goes through the check for other places.
    if (!found && line == wanted) {
      found = true;
      const double whole_line = *std::min_element(confidences.begin(), confidences.end());
      // With differing counts no value can be tied to a word, so the weakest value of the line
      // stands for the name.
      if (tokens.size() != confidences.size()) {
        source = whole_line;
        continue;
      }
      source = confidence_in_line(name, line, tokens, confidences);
      if (source) continue;
      // Not there verbatim (the parser changed it): the words whose keys lie inside the name's.
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string key =
            comparison_key_for(line.substr(tokens[i].begin, tokens[i].end - tokens[i].begin));
        // A name key "abcd" with word keys "ab" at 0.9 and "cd" at 0.6 gives 0.6. If no word key
        // fits, the line's lowest value is used below.
        if (!key.empty() && name.comparison_key.find(key) != std::string::npos) {
          source = std::min(source.value_or(confidences[i]), confidences[i]);
        }
      }
      if (!source) source = whole_line;
      continue;
    }
    // Outside the source line a count mismatch gives no evidence at all, rather than a whole-line
    // value.
    if (tokens.size() != confidences.size()) continue;
    if (const std::optional<double> c = confidence_in_line(name, line, tokens, confidences)) {
      elsewhere = std::max(elsewhere.value_or(*c), *c);
    }
  }
  if (!found) return std::nullopt;
  if (elsewhere && source) return std::max(*source, *elsewhere);
  return source;
}

double gate_for(const OCRResult& result, double gate, double busy_gate) {
  std::size_t words = 0;
  std::size_t doubtful = 0;
  for (const std::vector<double>& line : result.word_confidences) {
    words += line.size();
    doubtful +=
        static_cast<std::size_t>(std::count_if(line.begin(), line.end(), [&](double c) { return c < gate; }));
  }
  if (result.busy_background) return std::max({gate, busy_gate, CLUTTERED_TAG_CONFIDENCE_GATE});
  const bool busy =
      words > 0 && static_cast<double>(doubtful) > BUSY_READING_SHARE * static_cast<double>(words);
  return busy ? std::max(gate, busy_gate) : gate;
}

// Drops names below the gate for good. A name exactly at the gate stays, and so does one without a
// confidence.
std::vector<ParsedName> gate_parsed_names(std::vector<ParsedName> names, const OCRResult& result, double gate,
                                          double busy_gate) {
  const double effective = gate_for(result, gate, busy_gate);
  std::erase_if(names, [&](const ParsedName& name) {
    const std::optional<double> confidence = tag_word_confidence(name, result);
    return confidence && *confidence < effective;
  });
  return names;
}

// Each non-empty spelling casts one vote under its exact comparison key, with no fuzzy grouping.
// Frame number and confidence are dummies, as only the vote is read. The result is empty when no
// spelling is given.
std::string choose_canonical_variant(const std::vector<std::string>& variants) {
  detail::Candidate candidate;
  for (const std::string& v : variants) {
    if (v.empty()) continue;
    ParsedName name;
    name.display_name = v;
    name.comparison_key = comparison_key_for(v);
    candidate.add(name, SharedText(), 0, 0.0);
  }
  return candidate.canonical();
}

// Window and minimum are raised to at least 1, and an empty clock is replaced by the system one.
// The minimum is not limited by the window: above it no name can qualify, because a name is seen
// in at most as many frames as are kept.
MultiFrameNameStabilizer::MultiFrameNameStabilizer(std::string source_zone, int window_size,
                                                   int minimum_frames, int fuzzy_threshold,
                                                   double emit_cooldown_seconds, WallClock clock)
    : source_zone_(std::move(source_zone)),
      window_size_(std::max(1, window_size)),
      minimum_frames_(std::max(1, minimum_frames)),
      fuzzy_threshold_(fuzzy_threshold),
      emit_cooldown_seconds_(emit_cooldown_seconds),
      clock_(clock ? std::move(clock) : WallClock(system_wall_clock)) {}

std::vector<StableName> MultiFrameNameStabilizer::add_frame(std::string_view raw_text,
                                                            std::optional<double> ocr_confidence,
                                                            const std::vector<std::string>& ignore_words) {
  FrameRecord frame;
  frame.names = parse_text(raw_text, ignore_words);
  return add_record(raw_text, std::move(frame), ocr_confidence);
}

std::vector<StableName> MultiFrameNameStabilizer::add_frame(const OCRResult& result,
                                                            const std::vector<std::string>& ignore_words,
                                                            double gate, double busy_gate) {
  std::vector<ParsedName> parsed = parse_text(result.raw_text, ignore_words);
  const double effective = gate_for(result, gate, busy_gate);
  const double agreed = std::max({gate, AGREED_TAG_CONFIDENCE_GATE});
  FrameRecord frame;
  frame.cluttered = result.busy_background;
  frame.sharp = result.busy_background && result.sharp_background;
  for (ParsedName& name : parsed) {
    const std::optional<double> confidence = tag_word_confidence(name, result);
    if (!confidence || *confidence >= effective) {
      frame.names.push_back(std::move(name));
    } else if (result.busy_background && *confidence >= agreed) {
      frame.held.push_back(std::move(name));
      frame.held_confidences.push_back(*confidence);
    } else {
      frame.seconds.push_back(std::move(name));
      frame.second_confidences.push_back(*confidence);
    }
  }
  return add_record(result.raw_text, std::move(frame), result.confidence);
}

std::vector<StableName> MultiFrameNameStabilizer::add_record(std::string_view raw_text, FrameRecord frame,
                                                             std::optional<double> ocr_confidence) {
  frame.raw_text =
      frame.names.empty() ? SharedText(unicode::sanitize_utf8(raw_text)) : frame.names[0].raw_ocr_text;
  frame.confidence = detail::_normalize_confidence(ocr_confidence);
  ++frame_index_;
  frames_.push_back(std::move(frame));
  if (frames_.size() > static_cast<std::size_t>(window_size_)) {
    frames_.erase(frames_.begin(), frames_.end() - window_size_);
  }
  return stable_names();
}

// Clears the report times as well, so a name can be reported again without waiting out its
// cooldown. The counter must go back together with the frames, since stable_names derives frame
// numbers from both.
void MultiFrameNameStabilizer::reset() {
  frames_.clear();
  last_emitted_.clear();
  frame_index_ = 0;
}

namespace {

// A tag another frame of the window passed, read in this one as two or three words side by side of
// which the parser took one at least for a tag: Tesseract took the underscore or the dot between
// them for a space ("Talon Ghost" beside "Talon.Ghost"). It counts whole in this frame, and its
// pieces do not. Not where a piece is a word of the feed ("xXLumenXx withPistol" beside
// "xXLumenXx with Pistol"), nor where two pieces are spelt as whole tags ("Gecko_04 Mantis_Storm",
// two names side by side in a lobby's columns, run together in one frame), nor where another frame
// passed a piece on its own. Over a cluttered background the pieces joined count as a whole
// another frame passed that grades PIECES_ALIKE_GRADE or more against them and that this frame did
// not read: there the second reader reads an underscore as a letter and a space now and then
// ("MakoL Comet" beside "Mako_Comet").
constexpr std::size_t MOST_PIECES = 3;
constexpr int PIECES_ALIKE_GRADE = 94;

bool a_feed_word(std::string_view word) {
  static const detail::WordSet ignored = detail::WordSet::ignore_words();
  static const detail::WordSet weapons = detail::WordSet::weapon_words();
  const std::string lower = unicode::to_lower(word);
  return ignored.contains(lower) || weapons.contains(lower) || lower == "down" ||
         std::find(RIGHT_SIDE_ACTIONS.begin(), RIGHT_SIDE_ACTIONS.end(), lower) != RIGHT_SIDE_ACTIONS.end();
}

bool holds(const std::vector<ParsedName>& names, std::string_view key) {
  return std::any_of(names.begin(), names.end(), [&](const ParsedName& n) { return n.comparison_key == key; });
}

bool holds(const std::vector<const ParsedName*>& names, std::string_view key) {
  return std::any_of(names.begin(), names.end(),
                     [&](const ParsedName* n) { return n->comparison_key == key; });
}

// Whether a frame read the key at any level: passed, held or seconded.
bool read_in(const MultiFrameNameStabilizer::FrameRecord& frame, std::string_view key) {
  return holds(frame.names, key) || holds(frame.held, key) || holds(frame.seconds, key);
}

struct TagInPieces {
  ParsedName tag;                       // as the other frame read it, from this frame's line
  std::vector<std::string> piece_keys;  // of the words it was read as
};

std::vector<TagInPieces> tags_read_in_pieces(const std::vector<MultiFrameNameStabilizer::FrameRecord>& frames,
                                             std::size_t self) {
  const MultiFrameNameStabilizer::FrameRecord& frame = frames[self];
  const auto read_here = [&](const std::string& key) { return read_in(frame, key); };
  const auto parsed_here = [&](const std::vector<std::string>& keys) {
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return read_here(k); });
  };
  std::vector<std::vector<std::size_t>> passed_lengths;  // code points of each passed key, once needed
  const auto passed_elsewhere = [&](const std::string& key) -> const ParsedName* {
    for (std::size_t j = 0; j < frames.size(); ++j) {
      if (j == self) continue;
      for (const ParsedName& n : frames[j].names) {
        if (n.comparison_key == key) return &n;
      }
    }
    if (!frame.cluttered) return nullptr;
    if (passed_lengths.empty()) {
      passed_lengths.resize(frames.size());
      for (std::size_t j = 0; j < frames.size(); ++j) {
        for (const ParsedName& n : frames[j].names) {
          passed_lengths[j].push_back(unicode::code_point_count(n.comparison_key));
        }
      }
    }
    const std::size_t length = unicode::code_point_count(key);
    for (std::size_t j = 0; j < frames.size(); ++j) {
      if (j == self) continue;
      for (std::size_t k = 0; k < frames[j].names.size(); ++k) {
        const ParsedName& n = frames[j].names[k];
        if (similarity_upper_bound(length, passed_lengths[j][k]) >= PIECES_ALIKE_GRADE &&
            similarity_of_keys(n.comparison_key, key) >= PIECES_ALIKE_GRADE && !read_here(n.comparison_key)) {
          return &n;
        }
      }
    }
    return nullptr;
  };
  const auto spelt_whole = [](std::string_view word) {
    return word.find_first_of("_.-#[]") != std::string_view::npos;
  };
  std::vector<TagInPieces> found;
  const std::string& text = frame.raw_text.str();
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    const std::vector<Token> tokens = tokens_of(line);
    for (std::size_t a = 0; a < tokens.size(); ++a) {
      std::string joined;
      std::vector<std::string> keys;
      int whole_pieces = 0;
      for (std::size_t b = a; b < tokens.size() && b < a + MOST_PIECES; ++b) {
        const std::string_view word = line.substr(tokens[b].begin, tokens[b].end - tokens[b].begin);
        keys.push_back(comparison_key_for(word));
        if (keys.back().empty() || a_feed_word(word)) break;
        joined.append(word);
        if (spelt_whole(word)) ++whole_pieces;
        if (keys.size() < 2 || whole_pieces >= 2) continue;
        const std::string key = comparison_key_for(joined);
        if (key.empty() || read_here(key) || !parsed_here(keys) ||
            std::any_of(found.begin(), found.end(),
                        [&](const TagInPieces& t) { return t.tag.comparison_key == key; })) {
          continue;
        }
        if (const ParsedName* other = passed_elsewhere(key)) {
          TagInPieces piece{*other, keys};
          piece.tag.raw_ocr_text = frame.raw_text;
          piece.tag.source_line = SharedText(std::string(line));
          found.push_back(std::move(piece));
        }
      }
    }
  }
  return found;
}

// Whether `piece` reads as `whole` cut short at its end, `more` characters or more shorter (see
// CUT_SHORT_KEY_LENGTH); the window's part of the rule is the caller's.
bool cut_short_of(const ParsedName& piece, const ParsedName& whole, std::size_t more) {
  const std::string& key = piece.comparison_key;
  const std::string& whole_key = whole.comparison_key;
  if (whole_key.size() <= key.size() || whole_key.compare(0, key.size(), key) != 0) return false;
  const std::size_t length = unicode::code_point_count(key);
  const std::size_t whole_length = unicode::code_point_count(whole_key);
  const auto words = [](const std::string& text) { return std::count(text.begin(), text.end(), ' '); };
  return length >= CUT_SHORT_KEY_LENGTH && whole_length >= length + more &&
         static_cast<double>(length) >= CUT_SHORT_SHARE * static_cast<double>(whole_length) &&
         words(piece.display_name) == words(whole.display_name);
}

// The spellings to count in every frame of the window (see NEAREST_KEY_LENGTH), once each.
std::vector<const ParsedName*> spellings_nearest_all(
    const std::vector<MultiFrameNameStabilizer::FrameRecord>& frames, int threshold) {
  std::vector<const ParsedName*> nearest;
  if (frames.size() < ALIKE_FRAMES ||
      !std::all_of(frames.begin(), frames.end(), [](const auto& f) { return f.cluttered; })) {
    return nearest;
  }
  // What each frame read at any level, with its key's code points and the confidence it was held or
  // seconded at (none for a passed tag).
  struct Reading {
    const ParsedName* name;
    std::u32string key;
    std::optional<double> level;
  };
  std::vector<std::vector<Reading>> read(frames.size());
  for (std::size_t j = 0; j < frames.size(); ++j) {
    const MultiFrameNameStabilizer::FrameRecord& f = frames[j];
    for (const ParsedName& n : f.names) {
      read[j].push_back({&n, unicode::to_code_points(n.comparison_key), {}});
    }
    for (std::size_t k = 0; k < f.held.size(); ++k) {
      read[j].push_back(
          {&f.held[k], unicode::to_code_points(f.held[k].comparison_key), f.held_confidences[k]});
    }
    for (std::size_t k = 0; k < f.seconds.size(); ++k) {
      read[j].push_back(
          {&f.seconds[k], unicode::to_code_points(f.seconds[k].comparison_key), f.second_confidences[k]});
    }
  }
  // Whether reading `r` is one of `taken` given again.
  const auto given_again = [](const Reading& r, const std::vector<const Reading*>& taken) {
    return r.level && *r.level != 0.0 && std::any_of(taken.begin(), taken.end(), [&](const Reading* t) {
             return t->level == r.level && t->key == r.key;
           });
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The frame's passed and held tags come first in what it read.
    const std::size_t sure = frames[i].names.size() + frames[i].held.size();
    for (std::size_t t = 0; t < sure; ++t) {
      const Reading& tag = read[i][t];
      if (tag.key.size() < NEAREST_KEY_LENGTH) continue;
      const KeyMatcher matcher(tag.key);
      // The reading of each other frame most alike the tag.
      std::vector<const Reading*> taken{&tag};
      bool every = true;
      for (std::size_t j = 0; j < frames.size() && every; ++j) {
        if (j == i) continue;
        std::size_t best = read[j].size();
        int best_grade = threshold - 1;
        for (std::size_t r = 0; r < read[j].size(); ++r) {
          const std::u32string& key = read[j][r].key;
          if (similarity_upper_bound(tag.key.size(), key.size()) <= best_grade) continue;
          const int grade = matcher.similarity_with(key);
          if (grade > best_grade) {
            best = r;
            best_grade = grade;
          }
        }
        every = best < read[j].size();
        if (every && !given_again(read[j][best], taken)) taken.push_back(&read[j][best]);
      }
      if (!every) continue;
      // The spelling nearest them all.
      std::size_t chosen = 0;
      int top = -1;
      bool tied = false;
      for (std::size_t r = 0; r < taken.size(); ++r) {
        const KeyMatcher one(taken[r]->key);
        int total = 0;
        for (const Reading* other : taken) total += one.similarity_with(other->key);
        if (total > top) {
          chosen = r;
          top = total;
          tied = false;
        } else if (total == top && taken[r]->key != taken[chosen]->key) {
          tied = true;
        }
      }
      const ParsedName* spelt = taken[chosen]->name;
      if (!tied && !holds(nearest, spelt->comparison_key)) nearest.push_back(spelt);
    }
  }
  return nearest;
}

}  // namespace

std::vector<StableName> MultiFrameNameStabilizer::stable_names() {
  std::vector<detail::Candidate> candidates;
  const long long first_number = frame_index_ - static_cast<long long>(frames_.size()) + 1;
  // A held tag counts where another frame read its key at any level in a reading of its own (not at
  // `level`, this one's confidence, unless the whole picture held still: see
  // AGREED_TAG_CONFIDENCE_GATE); a second where another frame passed or held it (so a held tag's
  // seconds count beside it).
  // Which frames are the same reading of a picture that held still; only held tags ask.
  std::vector<std::vector<char>> still(frames_.size(), std::vector<char>(frames_.size(), 0));
  const bool any_held =
      std::any_of(frames_.begin(), frames_.end(), [](const FrameRecord& f) { return !f.held.empty(); });
  for (std::size_t a = 0; a < frames_.size() && any_held; ++a) {
    for (std::size_t b = a + 1; b < frames_.size(); ++b) {
      still[a][b] = still[b][a] = static_cast<char>(frames_[a].raw_text == frames_[b].raw_text &&
                                                    frames_[a].confidence == frames_[b].confidence);
    }
  }
  const auto held_elsewhere = [&](const std::string& key, double level, std::size_t self) {
    for (std::size_t j = 0; j < frames_.size(); ++j) {
      if (j == self || key.empty()) continue;
      const FrameRecord& f = frames_[j];
      const auto anew = [&](const std::vector<ParsedName>& names, const std::vector<double>& levels) {
        for (std::size_t k = 0; k < names.size(); ++k) {
          if (names[k].comparison_key == key && (still[self][j] != 0 || levels[k] != level)) return true;
        }
        return false;
      };
      if (holds(f.names, key) || anew(f.held, f.held_confidences) || anew(f.seconds, f.second_confidences)) {
        return true;
      }
    }
    return false;
  };
  const auto passed_or_held_elsewhere = [&](const std::string& key, std::size_t self) {
    for (std::size_t j = 0; j < frames_.size(); ++j) {
      if (j != self && !key.empty() && (holds(frames_[j].names, key) || holds(frames_[j].held, key))) {
        return true;
      }
    }
    return false;
  };
  // A tag seconded in this frame that at least ALIKE_FRAMES - 1 other frames read alike at any
  // level: a misread of a moving scene seldom comes back that often.
  const auto read_alike_throughout = [&](const std::string& key, std::size_t self) {
    std::size_t others = 0;
    for (std::size_t j = 0; j < frames_.size(); ++j) {
      if (j != self && !key.empty() && read_in(frames_[j], key)) ++others;
    }
    return others + 1 >= ALIKE_FRAMES;
  };
  // Whether the window's seconds of a key were read each with a confidence of its own: readings of
  // a moving scene, not one reading of a still picture given again.
  const auto read_apart = [&](const std::string& key) {
    std::vector<double> seen;
    for (const FrameRecord& f : frames_) {
      for (std::size_t k = 0; k < f.seconds.size(); ++k) {
        if (f.seconds[k].comparison_key == key) seen.push_back(f.second_confidences[k]);
      }
    }
    std::sort(seen.begin(), seen.end());
    return std::adjacent_find(seen.begin(), seen.end()) == seen.end();
  };
  // Whether another cluttered frame (a sharp one, if `sharp`) seconded the key.
  const auto seconded_elsewhere = [&](const std::string& key, std::size_t self, bool sharp) {
    for (std::size_t j = 0; j < frames_.size(); ++j) {
      if (j != self && frames_[j].cluttered && (!sharp || frames_[j].sharp) &&
          holds(frames_[j].seconds, key)) {
        return true;
      }
    }
    return false;
  };
  std::vector<std::vector<TagInPieces>> in_pieces;
  for (std::size_t i = 0; i < frames_.size(); ++i) in_pieces.push_back(tags_read_in_pieces(frames_, i));
  const auto read_in_pieces = [&](std::size_t j, const std::string& key) {
    return std::any_of(in_pieces[j].begin(), in_pieces[j].end(),
                       [&](const TagInPieces& w) { return w.tag.comparison_key == key; });
  };
  // Not where another frame passed a piece where it read no such whole in pieces: a name of its own.
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    std::erase_if(in_pieces[i], [&](const TagInPieces& w) {
      for (std::size_t j = 0; j < frames_.size(); ++j) {
        if (j == i || read_in_pieces(j, w.tag.comparison_key)) continue;
        for (const std::string& k : w.piece_keys) {
          if (holds(frames_[j].names, k)) return true;
        }
      }
      return false;
    });
  }
  const std::vector<const ParsedName*> nearest_all = spellings_nearest_all(frames_, fuzzy_threshold_);
  // A piece and a whole no frame of the window read side by side (see CUT_SHORT_KEY_LENGTH).
  const auto never_together = [&](const std::string& piece, const std::string& whole) {
    return std::none_of(frames_.begin(), frames_.end(),
                        [&](const FrameRecord& f) { return read_in(f, piece) && read_in(f, whole); });
  };
  // The whole another frame passed (or held) that a tag counted in cluttered frame `self` was cut
  // from; nullptr when there is none.
  const auto whole_of = [&](const ParsedName& piece, std::size_t self) -> const ParsedName* {
    for (std::size_t j = 0; j < frames_.size(); ++j) {
      if (j == self) continue;
      for (const auto& [names, more] :
           {std::pair{&frames_[j].names, std::size_t{1}}, std::pair{&frames_[j].held, CUT_SHORT_HELD_MORE}}) {
        for (const ParsedName& whole : *names) {
          if (cut_short_of(piece, whole, more) && !read_in(frames_[self], whole.comparison_key) &&
              never_together(piece.comparison_key, whole.comparison_key)) {
            return &whole;
          }
        }
      }
    }
    return nullptr;
  };
  // Whether another cluttered frame passed tag `whole`, held in cluttered frame `self`, cut short.
  const auto passed_cut_short = [&](const ParsedName& whole, std::size_t self) {
    for (std::size_t j = 0; j < frames_.size(); ++j) {
      if (j == self || !frames_[j].cluttered) continue;
      for (const ParsedName& piece : frames_[j].names) {
        if (cut_short_of(piece, whole, CUT_SHORT_HELD_MORE) &&
            never_together(piece.comparison_key, whole.comparison_key)) {
          return true;
        }
      }
    }
    return false;
  };
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const FrameRecord& frame = frames_[i];
    const long long number = first_number + static_cast<long long>(i);
    const std::vector<TagInPieces>& whole = in_pieces[i];
    const auto a_piece = [&](const ParsedName& name) {
      return std::any_of(whole.begin(), whole.end(), [&](const TagInPieces& w) {
        return w.tag.source_line == name.source_line &&
               std::find(w.piece_keys.begin(), w.piece_keys.end(), name.comparison_key) != w.piece_keys.end();
      });
    };
    std::vector<const ParsedName*> counted;
    for (const TagInPieces& w : whole) counted.push_back(&w.tag);
    for (const ParsedName& name : frame.names) {
      if (!a_piece(name)) counted.push_back(&name);
    }
    for (std::size_t k = 0; k < frame.held.size(); ++k) {
      const ParsedName& name = frame.held[k];
      if (a_piece(name)) continue;
      if (held_elsewhere(name.comparison_key, frame.held_confidences[k], i) || passed_cut_short(name, i)) {
        counted.push_back(&name);
      }
    }
    for (const ParsedName& name : frame.seconds) {
      if (a_piece(name)) continue;
      const std::string& key = name.comparison_key;
      const std::size_t length = unicode::code_point_count(key);
      const bool long_and_apart = frame.cluttered && length >= ALIKE_KEY_LENGTH && read_apart(key);
      const bool twice =
          long_and_apart && (length >= TWICE_KEY_LENGTH ? seconded_elsewhere(key, i, false)
                                                        : frame.sharp && seconded_elsewhere(key, i, true));
      if (passed_or_held_elsewhere(key, i) || twice || (long_and_apart && read_alike_throughout(key, i))) {
        counted.push_back(&name);
      }
    }
    for (const ParsedName* name : nearest_all) {
      if (!holds(counted, name->comparison_key)) counted.push_back(name);
    }
    if (frame.cluttered) {
      for (const ParsedName*& name : counted) {
        if (const ParsedName* whole = whole_of(*name, i)) name = whole;
      }
    }
    for (const ParsedName* name : counted) {
      detail::Candidate* candidate =
          detail::_find_candidate(candidates, name->comparison_key, fuzzy_threshold_);
      if (candidate == nullptr) candidate = &candidates.emplace_back();
      candidate->add(*name, frame.raw_text, number, frame.confidence);
    }
  }

  const double now = clock_();
  std::vector<StableName> emitted;
  // A short tag read over a cluttered background must be read in more frames (short_tag_frames).
  const int short_tag_frames =
      std::max(minimum_frames_, std::min(static_cast<int>(ALIKE_FRAMES), window_size_));
  const auto read_over_clutter = [&](const detail::Candidate& candidate) {
    return std::any_of(candidate.frame_indexes.begin(), candidate.frame_indexes.end(), [&](long long number) {
      return frames_[static_cast<std::size_t>(number - first_number)].cluttered;
    });
  };
  for (const detail::Candidate& candidate : candidates) {
    const int frames_seen = static_cast<int>(candidate.frame_indexes.size());
    if (frames_seen < minimum_frames_) continue;
    const std::string& key = candidate.canonical_key();
    if (frames_seen < short_tag_frames && unicode::code_point_count(key) <= SHORT_TAG_KEY_LENGTH &&
        read_over_clutter(candidate)) {
      continue;
    }
    if (auto it = last_emitted_.find(key);
        it != last_emitted_.end() && now - it->second < emit_cooldown_seconds_) {
      continue;
    }
    StableName name;
    name.display_name = candidate.canonical();
    name.comparison_key = key;
    name.frames_seen = frames_seen;
    name.variants = candidate.variants;
    std::sort(name.variants.begin(), name.variants.end());
    name.variants.erase(std::unique(name.variants.begin(), name.variants.end()), name.variants.end());
    name.ocr_confidence =
        candidate.confidence_total / static_cast<double>(std::max<std::size_t>(1, candidate.variants.size()));
    name.stability =
        static_cast<double>(frames_seen) / static_cast<double>(std::max<std::size_t>(1, frames_.size()));
    name.source_zone = source_zone_;
    name.raw_texts = candidate.raw_texts;
    emitted.push_back(std::move(name));
    last_emitted_[key] = now;
  }
  return emitted;
}

}  // namespace varnock
