#pragma once

// Names that hold still: buffers the parsed names of the last few frames of one scan zone and
// reports a name once it has been read, in one of its look-alike forms, in enough of them.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recognition/ocr_result.h"
#include "recognition/parser.h"

namespace varnock {

// The confidence gate before the stabilizer. A tag whose least confident word was read with a
// confidence (0-100) under this is dropped: on busy scenes such readings are mostly debris of the
// scene or misreads, and a later frame usually reads a true tag again. Whole parsed tags are judged,
// never single words before parsing, which would break the feed phrases the parser relies on.
inline constexpr double TAG_CONFIDENCE_GATE = 50.0;

// A reading in which more than this share of the words fall under the gate comes from a busy
// scene (edges of buildings, leaves and HUD shapes read as words): there a tag must reach
// BUSY_TAG_CONFIDENCE_GATE, so the scene's debris never floods the history.
inline constexpr double BUSY_READING_SHARE = 0.3;
inline constexpr double BUSY_TAG_CONFIDENCE_GATE = 70.0;
// A reading over a cluttered background (OCRResult::busy_background): the scene's shapes and the
// second reader's look-alike misreads come with more confidence there, so its tags must reach this.
inline constexpr double CLUTTERED_TAG_CONFIDENCE_GATE = 90.0;
// Under that gate but at least this, a tag of a cluttered reading is held: it counts for its frame
// only when another frame of the window read the same comparison key, at any level, in a reading of
// its own. The scene's misreads wander from frame to frame; a tag read alike twice over a moving
// scene, once near the gate, is there ("Wild_Quartz" held at 70 and read again at 36). Held or
// doubted at the very confidence of this one, while the rest of the picture changed, it is the same
// reading given again (its line answered from memory while its pixels held still), no second
// sighting: a misread would count on itself ("Lil_BilI#3704" at 65 in two frames, beside
// "Lil_Bill#3704" read at 91 in the third), and a later frame reads the line anew. Where the whole
// picture held still (the frames' readings alike throughout), no reading of its own will come, and
// the repeat counts.
inline constexpr double AGREED_TAG_CONFIDENCE_GATE = 55.0;
// Under the agreement level, a tag of a cluttered reading seconds one: it counts only where another
// frame passed or held the same comparison key, as a calm reading's doubted tag does, however
// doubtfully it was read (Tesseract gives a word it reads alike in the next frame 0 now and then).
// (So a tag held once and doubted in the other frames counts in each of them.) The scene's misreads
// seldom repeat in this many frames over a moving scene:
inline constexpr std::size_t ALIKE_FRAMES = 3;
// so, over a cluttered background, a seconded tag whose comparison key has this many characters or
// more, that ALIKE_FRAMES frames read alike, each with a confidence of its own, counts: Tesseract doubts
// some names in every frame ("Thorn#5727" at 13, 22 and 36), and debris seldom spells so long a
// word alike three times over a moving scene.
inline constexpr std::size_t ALIKE_KEY_LENGTH = 7;
// And one this long, that two such frames read alike: a clan tag and a name ("[QB]Shadow24" at 22
// and 0) are seldom the scene's, nor spelt alike twice by chance. Where both frames were read over
// a sharp background (OCRResult::sharp_background), ALIKE_KEY_LENGTH is enough: there the scene
// moves under the text and its misreads wander ("Lloyd42" at 8 and 35). Over a picture taken for
// cluttered only because Tesseract doubted it (an out-of-focus scene) the text looks the same in
// every frame, and so does a misread of it ("xxQuilixx" twice for "xXQuillXx").
inline constexpr std::size_t TWICE_KEY_LENGTH = 10;
// Over a cluttered background, a tag whose comparison key has this many characters or fewer must be
// read in ALIKE_FRAMES frames (or as many as the window holds, if fewer; never fewer than
// minimum_frames) before it is reported: there the scene's debris and the pieces of a name cut
// short are short words ("wid", "pis", "mbow" of "Rnbow_Zephyr", "Echo" of "Echo Ember"), which
// two frames read alike far more often than a long one. A name that stays on screen is read in
// every frame.
inline constexpr std::size_t SHORT_TAG_KEY_LENGTH = 5;
// Over a window of ALIKE_FRAMES cluttered frames (or more), a tag one frame passed or held, whose
// comparison key has this many characters or more, and that every other frame read alike (graded
// at the fuzzy threshold or more against it) at any level, counts in every frame in the spelling
// nearest them all: the one whose grades against the others add up highest, none where two
// spellings tie. Over a moving scene the second reader misreads another character of a name in
// each picture ("Ghost_Emberr", "Ghost_Ember", "Ghost_Enber"), so no two frames spell it alike;
// the spelling nearest the others is the name. A shorter key is too near other short words. A
// frame's reading that is another's given again (the same key at the same confidence, other than
// the 0 Tesseract gives many words alike) does not vote twice.
inline constexpr std::size_t NEAREST_KEY_LENGTH = 8;
// Over a cluttered background the second reader's box may end before a name does, where its last
// characters meet a part of the scene of their own colour: "xXDingo" in one frame, "xXDingoXx" in
// the next. There the piece and the whole tie in the window, and the piece (the smaller key) stood
// for the name. A tag a cluttered frame counted, whose comparison key begins the key of a tag
// another frame passed, counts as that whole where it has CUT_SHORT_KEY_LENGTH characters or more
// and at least CUT_SHORT_SHARE of the whole's, is written in as many words, and no frame of the
// window read both: two names of one list ("Shadow" and "Shadow24") are read side by side. Not
// where this frame read the whole too.
inline constexpr std::size_t CUT_SHORT_KEY_LENGTH = 4;
inline constexpr double CUT_SHORT_SHARE = 0.5;
// A whole another frame held, CUT_SHORT_HELD_MORE characters or more longer than such a piece,
// counts in its stead too, and the piece a cluttered frame passed bears the held whole out ("Moonman"
// passed, "Moonman#4445" held). Nearer than that, the held reading's last character is as often an
// edge of the scene read as a letter ("Cinder3ol" held beside "Cinder3o").
inline constexpr std::size_t CUT_SHORT_HELD_MORE = 2;

// The gate a reading's tags must pass: `gate`, or `busy_gate` (when higher) for a busy reading, or
// the highest of those and CLUTTERED_TAG_CONFIDENCE_GATE for one read over a cluttered background.
double gate_for(const OCRResult& result, double gate = TAG_CONFIDENCE_GATE,
                double busy_gate = BUSY_TAG_CONFIDENCE_GATE);

// The lowest confidence among the words of `result` that the parsed name was read from (the words
// of its source line that its display name covers; when the display name is not found verbatim,
// the words whose comparison keys lie inside the name's, else the whole line). Nothing when the
// result has no word confidences for that line.
std::optional<double> tag_word_confidence(const ParsedName& name, const OCRResult& result);

// The names of `result` that pass the gate, in their order: those whose lowest word confidence is
// at least gate_for(result, gate, busy_gate). A name with nothing to judge it by (no word
// confidences) passes.
std::vector<ParsedName> gate_parsed_names(std::vector<ParsedName> names, const OCRResult& result,
                                          double gate = TAG_CONFIDENCE_GATE,
                                          double busy_gate = BUSY_TAG_CONFIDENCE_GATE);

struct StableName {
  std::string display_name;
  std::string comparison_key;
  int frames_seen = 0;
  std::vector<std::string> variants;  // distinct, sorted by code point
  double ocr_confidence = 0.0;        // fraction 0-1
  double stability = 0.0;             // fraction 0-1
  std::string source_zone;
  std::vector<SharedText> raw_texts;  // one per occurrence, oldest first

  bool operator==(const StableName&) const = default;
};

// Seconds since the epoch, with fraction.
using WallClock = std::function<double()>;
double system_wall_clock();

// The canonical form among variants: the most frequent comparison key (ties: smallest key), then
// the best-looking text with that key. Empty when no variant is non-empty.
std::string choose_canonical_variant(const std::vector<std::string>& variants);

namespace detail {

// Compared part by part: fewer weird inner capitals, more separators, more letters, greater text.
struct VariantQuality {
  int weird_capitals = 0;
  int separators = 0;
  int letters = 0;
  std::string text;  // UTF-8 byte order is code-point order
};
VariantQuality _variant_quality(std::string_view variant);
bool better_quality(const VariantQuality& a, const VariantQuality& b);

// A confidence as a fraction: absent (or not a number) is 0, above 1 is a percentage, clamped to 0-1.
double _normalize_confidence(std::optional<double> confidence);

// One group of look-alike names while the window is regrouped.
struct Candidate {
  std::vector<std::string> variants;  // display name of each occurrence
  std::vector<SharedText> raw_texts;
  std::vector<long long> frame_indexes;  // distinct, ascending (frames are added oldest first)
  double confidence_total = 0.0;

  void add(const ParsedName& name, const SharedText& raw_text, long long frame_number,
           std::optional<double> confidence);
  // The canonical variant of `variants` so far, kept up to date by add().
  const std::string& canonical() const { return canonical_; }
  const std::string& canonical_key() const { return canonical_key_; }
  const std::u32string& canonical_key_code_points() const { return canonical_key_cp_; }

 private:
  struct KeyStats {
    int count = 0;
    VariantQuality best;
  };
  std::map<std::string, KeyStats> by_key_;
  std::string canonical_;
  std::string canonical_key_;
  std::u32string canonical_key_cp_;
};

// The first candidate whose canonical variant is not empty and scores at least threshold against
// the name (given with its comparison key); nullptr when none does.
Candidate* _find_candidate(std::vector<Candidate>& candidates, std::string_view comparison_key,
                           int threshold);

}  // namespace detail

class MultiFrameNameStabilizer {
 public:
  struct FrameRecord {
    SharedText raw_text;
    double confidence = 0.0;  // fraction 0-1
    std::vector<ParsedName> names;
    std::vector<ParsedName> held;  // under the cluttered gate: count only when another frame agrees
    std::vector<ParsedName> seconds;  // under the gate of a calm reading: count only beside a passed one
    std::vector<double> second_confidences;  // of each of seconds
    std::vector<double> held_confidences;    // of each of held
    bool cluttered = false;                  // read over a cluttered background
    bool sharp = false;                      // and that background sharp (OCRResult::sharp_background)
  };

  explicit MultiFrameNameStabilizer(std::string source_zone, int window_size = 3, int minimum_frames = 2,
                                    int fuzzy_threshold = 86, double emit_cooldown_seconds = 20.0,
                                    WallClock clock = system_wall_clock);

  // ocr_confidence may be 0-100 or a fraction; ignore_words are the game profile's.
  std::vector<StableName> add_frame(std::string_view raw_text, std::optional<double> ocr_confidence = 0.0,
                                    const std::vector<std::string>& ignore_words = {});
  // The same for a reading: its text and mean confidence, with the tags that fail the confidence
  // gate (gate_parsed_names) left out before they count for any frame, but for those another frame
  // bears out. Over a cluttered background a tag at AGREED_TAG_CONFIDENCE_GATE or more is held: it
  // counts where another frame of the window read its comparison key. Over a calm one a tag under
  // the gate seconds: it counts where another frame read its key and passed the gate (or held it).
  // Tesseract doubts many a right reading of a name (a word of letters and digits); alone such a
  // reading never becomes a tag, but beside a sure one it is the second sighting the stabilizer
  // waits for. A short tag over a cluttered background waits for more (SHORT_TAG_KEY_LENGTH).
  std::vector<StableName> add_frame(const OCRResult& result,
                                    const std::vector<std::string>& ignore_words = {},
                                    double gate = TAG_CONFIDENCE_GATE,
                                    double busy_gate = BUSY_TAG_CONFIDENCE_GATE);
  void reset();

  const std::string& source_zone() const { return source_zone_; }
  int window_size() const { return window_size_; }
  int minimum_frames() const { return minimum_frames_; }
  int fuzzy_threshold() const { return fuzzy_threshold_; }
  double emit_cooldown_seconds() const { return emit_cooldown_seconds_; }
  const std::vector<FrameRecord>& frames() const { return frames_; }
  long long frame_index() const { return frame_index_; }
  const std::map<std::string, double>& last_emitted() const { return last_emitted_; }

 private:
  std::vector<StableName> add_record(std::string_view raw_text, FrameRecord frame,
                                     std::optional<double> ocr_confidence);
  std::vector<StableName> stable_names();

  std::string source_zone_;
  int window_size_;
  int minimum_frames_;
  int fuzzy_threshold_;
  double emit_cooldown_seconds_;
  WallClock clock_;
  std::vector<FrameRecord> frames_;
  long long frame_index_ = 0;
  std::map<std::string, double> last_emitted_;
};

}  // namespace varnock
