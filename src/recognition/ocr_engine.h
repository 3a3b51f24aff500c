#pragma once

// Pictures to text. Game text is drawn over busy, moving scenes, where page layout finds nothing
// and a grey picture keeps every edge of the scene, so the engine reads in three steps:
//  1. a text map: each pixel's largest per-channel distance from the local per-channel median (the
//     background), kept where the pixel is brighter than its surroundings, which keeps light text
//     and drops the black outlines and drop shadows games draw around it. Dark text on a light
//     surround gets the mirror map;
//  2. text bands: lines of glyph-sized connected components of the thresholded map;
//  3. each band cleaned of what is not its line, enlarged so its glyphs are about 22 px high and
//     read on its own as one line by one long-lived Tesseract engine. Where a dark-text band covers
//     light-text bands, the dark reading replaces theirs only when theirs is poor and its own
//     clearly better (dark text on a light panel); otherwise it is an outline or a shadow.
// Readings are remembered by the band's black-and-white mask, so a scrolling feed reads each line
// once, while any changed glyph changes the mask and is read again. Bands of one row are joined
// left to right into one line of the result.
// ocr_image never throws: every failure comes back as an OCRResult with a one-word error name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recognition/ocr_result.h"

namespace varnock {

// A borrowed view of 8-bit pixels: 1 channel (grey), 3 (R, G, B) or 4 (R, G, B, and an alpha or
// padding byte that is ignored). stride is the distance between rows in bytes; 0 means packed rows.
struct ImageView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int channels = 3;
  std::size_t stride = 0;

  std::size_t row_bytes() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  }
  std::size_t row_stride() const { return stride != 0 ? stride : row_bytes(); }
};

// An owned 8-bit grey picture, rows packed.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  std::uint8_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
  ImageView view() const { return ImageView{pixels.data(), width, height, 1, 0}; }

  bool operator==(const GreyImage&) const = default;
};

// Pictures above this many pixels (before enlargement) are refused: a huge upload would otherwise
// exhaust memory or hold the interface for minutes.
inline constexpr std::int64_t MAX_OCR_PIXELS = 40'000'000;

// Image files larger than this are refused without being read.
inline constexpr std::uintmax_t MAX_OCR_FILE_BYTES = 256ULL * 1024 * 1024;

// How many distinct pictures the result cache remembers (several zones share one engine).
inline constexpr std::size_t OCR_CACHE_ENTRIES = 32;

// Error names an OCRResult can carry.
namespace ocr_errors {
inline constexpr const char* FILE_NOT_FOUND = "FileNotFound";
inline constexpr const char* UNREADABLE_FILE = "UnreadableFile";
inline constexpr const char* NOT_AN_IMAGE = "NotAnImage";
inline constexpr const char* INVALID_IMAGE = "InvalidImage";
inline constexpr const char* IMAGE_TOO_LARGE = "ImageTooLarge";
inline constexpr const char* NO_LANGUAGE_DATA = "NoLanguageData";
inline constexpr const char* RECOGNITION_FAILED = "RecognitionFailed";
inline constexpr const char* OUT_OF_MEMORY = "OutOfMemory";
inline constexpr const char* INTERNAL_ERROR = "InternalError";
}  // namespace ocr_errors

// ---- the steps, public so each can be checked on its own ---------------------------------------

std::uint8_t luma_601(std::uint8_t r, std::uint8_t g, std::uint8_t b);
GreyImage to_grey(const ImageView& image);  // ITU-R 601 luma; throws std::invalid_argument without pixels
void apply_threshold(GreyImage& image);     // > 160 becomes 255, the rest 0
void stretch_levels(GreyImage& image);      // darkest to 0, brightest to 255; one level: unchanged

// The background is the per-channel median over a square of this side.
inline constexpr int BACKGROUND_WINDOW = 25;
// A text map level below this is never text, whatever the threshold: grain, JPEG ringing.
inline constexpr int MIN_TEXT_CONTRAST = 32;
// Components of text bands are this many pixels high at least and at most.
inline constexpr int MIN_GLYPH_HEIGHT = 4;
inline constexpr int MAX_GLYPH_HEIGHT = 60;
// Bands are enlarged so their glyphs are this high, by at least 1 and at most MAX_BAND_SCALE.
inline constexpr int TARGET_GLYPH_HEIGHT = 22;
inline constexpr double MAX_BAND_SCALE = 4.0;
// White border around a band handed to Tesseract, in pixels of the enlarged band.
inline constexpr int BAND_BORDER = 12;

// Text maps: 0 where there is no text, up to 255 where a pixel stands out most from its
// background (the largest per-channel distance from the per-channel median over
// BACKGROUND_WINDOW). `light` keeps pixels brighter than their local median brightness (max of R,
// G, B), which drops black outlines and drop shadows; `dark` keeps darker ones, and only where that
// median is at least half the range (dark text needs a light surround), so it is empty (no pixels)
// when no part of the picture is light. The rims that flat shapes larger than the window (swatches,
// avatars) leave in either map are taken out: they are no text.
struct TextMaps {
  GreyImage light;
  GreyImage dark;
};
TextMaps text_maps(const ImageView& image);

// A rectangle of a text map, in its pixels.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const PixelRect&) const = default;
};

// One line of text (or one column of it) in a text map: the rectangle read, which is the
// components' box widened on every side by a third of its height, and the height of its glyphs.
struct TextBand {
  PixelRect rect;
  int glyph_height = 0;

  bool operator==(const TextBand&) const = default;
};

// Bands of a text map: connected components of the map thresholded (Otsu, never below
// MIN_TEXT_CONTRAST) that are glyph-sized, narrower than 90 % of the map and no solid block (a
// window, an avatar), joined left to right into lines: a component joins a line at its height,
// of a compatible size, within two glyph heights of its end (wider gaps part columns). A solid
// component with round corners, of a letter's size below the line's glyph height, set as close as
// letters are after a line's last glyph or before its first, is a small bold letter whose counter
// closed (an a): it ends the line. A line of one component narrower than two glyph heights is no
// text. Overlapping bands of one line are merged. Top to bottom, then left to right.
std::vector<TextBand> find_text_bands(const GreyImage& map);

// How much a band with glyphs this high is enlarged: TARGET_GLYPH_HEIGHT / height within 1-4.
double band_scale(int glyph_height);

// Tesseract often reads an underscore between two words as a space ("Echo Viper89"), or with the
// word before or after it and a gap on the other side ("Ollie_ Umbra", "Gecko __Hydra"). This joins
// two neighbours of one line where one of `underscores` (flat strokes low in the line, [x0, x1)
// spans like the words' `boxes`) lies in the gap between them: its middle there (within half the
// gap, two pixels at least), reaching at least a third of the way into it from under a word
// whose box covers the rest ("Lil_Bill Nimbus"), or beginning at the gap under the box of the word
// after, which Tesseract drew over it unread ("Lil Bill#5149"); or where the word read with an
// underscore at its end or start has one reaching into the gap from its side. Joined words keep
// the lower confidence.
void join_underscored_words(std::vector<OCRWord>& words, std::vector<std::pair<int, int>>& boxes,
                            const std::vector<std::pair<int, int>>& underscores);

// Tesseract reads a space where a dot, a joiner or a hash stands at an ordinary letter gap
// ("karma. rift", "Burner #8656", "Moonman_ Viper"), or within a name a letter or two before its
// number ("Mill1 e#7043": at most MAX_LETTERS_BEFORE_NUMBER). This joins such neighbours of one
// line again; boxes are the words' [x0, x1) spans in a line picture line_height pixels high.
inline constexpr std::size_t MAX_LETTERS_BEFORE_NUMBER = 2;
void join_broken_words(std::vector<OCRWord>& words, std::vector<std::pair<int, int>>& boxes, int line_height);

// Tesseract reads one side of a clan tag's square brackets as a look-alike ("{AXE]Tango84",
// "[TTV|Murk", "(ZZ]Vandal", "[WOW}]Volt1"). A word that starts with such brackets around one to
// six letters or digits, one of them square, and goes on with a letter or digit gets "[...]" back;
// so does one that opens a square bracket and closes none, where a stem or a J stands between one
// to five letters or digits and a capital ("[TTVIViper", "[V1PJAtlas"), or where nothing stands
// between two to five capitals and a name in capitals and small letters ("[TTVPepper2"). A word that
// closes a square bracket after two to six letters or digits and opens none gets its opening one,
// for a stem or a small f or t before them where there is one ("ZZ]Hydra40", "INRG]Xeno4").
std::string mend_clan_brackets(std::string_view word);

// Tesseract's language model reads a name's digit one, or an l, as an i ("Gl1tch" as "Glitch",
// "Badger12" as "Badgeri2"); comparison keys tell i from l and 1. An i has its dot apart from its
// stem. The word's glyphs are its ink components (boxes in the picture Tesseract read, centred in
// the word's box) left to right, those over one another together, and, given the symbols' boxes
// (Tesseract's), the pieces of a letter broken at its thin joins (an m, an h) that lie side by
// side, a column apart at most, in one of them, where that leaves as many glyphs as symbols. Where
// there are as many, a symbol read as i whose glyph is one narrow stem (at most STEM_WIDTH_PERCENT
// as wide as high, as a bold 1 with its flag and foot is; a wider one, an R or an N, is another
// letter's, the two out of step) reaching the top of the word's other glyphs standing on its line
// (within DOTLESS_STEM_PERCENT of the tallest) and rising above an x-height letter among them (one
// at most DOTLESS_LOWER_PERCENT of it) is an l: a 1 between digits, a capital I at the word's
// start. Where the word has no x-height letter ("Wi1d", or "P0l0" with its zeros read as o), the
// stem reaching a letter tall by what it was read as (a capital, a digit, an ascender, a dotted i)
// is an l too when a digit stands on both sides of it or a lower-case letter on one; beside
// capitals alone it may be a capital I. Otherwise the word stands as read (the symbols joined). The measure of a line's I and l
// below takes the glyphs without the boxes: a letter joined there moves the line's ascenders by a
// pixel, enough to leave the line unmeasured.
inline constexpr int STEM_WIDTH_PERCENT = 75;
inline constexpr int DOTLESS_STEM_PERCENT = 88;
inline constexpr int DOTLESS_LOWER_PERCENT = 85;
std::string mend_dotless_i(const std::vector<std::string>& symbols, const PixelRect& word,
                           const std::vector<PixelRect>& ink,
                           const std::vector<PixelRect>& symbol_boxes = {});

// Capital I and lower-case l are one plain stem in sans-serif type, and Tesseract reads either for
// the other ("Talon_lvy", "P0I0"); comparison keys tell them apart where a tag begins. The l rises
// to the ascenders, ASCENDER_RISE of the capitals' height above them in common fonts. `words` are
// the symbols of a line's words, `boxes` the words' boxes; a word's glyphs are found as
// mend_dotless_i finds them without the symbols' boxes, and only a word with as many glyphs as
// symbols counts. Where the line shows where its capitals begin (those with flat tops,
// CAPITAL_HEIGHT_GLYPHS, joined by the round ones, which overshoot a little, where fewer than two
// are flat) or its ascenders (b, d, h, k; without them, stems that rise over the capitals by more
// than half of ASCENDER_RISE and the margin, less than twice ASCENDER_RISE), two such glyphs at
// least, a stem read as I or l is re-read by where its ink begins, to a fraction of a pixel: an l
// when it rises more than half the way from the capitals to the ascenders (as the line shows them,
// else by ASCENDER_RISE) and the line has capitals, an I when it rises less and the line has
// ascenders (hinting may draw an l no taller than the capitals), with STEM_RISE_MARGIN of the way
// either side left as read. A line whose ascenders rise less than MIN_ASCENDER_RISE_PX, or less
// than half of ASCENDER_RISE, over its capitals, or whose glyphs of one height spread over more
// than half the rise, stands as read. Before it is measured, a stem read as an l where no l begins
// a word (mend_initial_stem) is taken as an I: so it stands where nothing measures it. A 1 is told
// from both by its flag: a stem read as I or l whose top reaches out to the left by three quarters
// of the stem's width or more (at least MIN_DIGIT_FLAG_PX), and to the right by half of it at most
// (a serif I reaches out both ways), is a 1 wherever it stands; a stem read as 1 that reaches out
// nowhere by more than a quarter of its width, top or foot, is re-read by its height as an I or l
// is, unless a digit stands beside it.
inline constexpr std::string_view CAPITAL_HEIGHT_GLYPHS = "BDEFHKLMNPRTUZ457";
inline constexpr std::string_view ROUND_CAPITAL_GLYPHS = "CGOS02368#";
inline constexpr std::string_view ASCENDER_GLYPHS = "bdhk";
inline constexpr double ASCENDER_RISE = 0.05;
inline constexpr double MIN_ASCENDER_RISE_PX = 0.6;
inline constexpr double STEM_RISE_MARGIN = 0.15;
inline constexpr int MIN_DIGIT_FLAG_PX = 2;
void mend_capital_i(std::vector<std::vector<std::string>>& words, const std::vector<PixelRect>& boxes,
                    const std::vector<PixelRect>& ink, const GreyImage& input);

// Tesseract reads a tag's crosses twice or in the other case ("xXAtlasXx" as "xXAtlasxXx",
// "xXWraithXx" as "xxXWraithxx"): an x and an X differ in nothing but height. A run of crosses
// keeps as many as it has glyphs (the word's, as mend_capital_i finds them), never more than it
// read: those holding the middle of one of its symbol boxes (Tesseract's) and those centred within
// them. Where the symbols then are as many as the glyphs, each cross paired with one of its run's
// glyphs, a cross is an x when its glyph is at most DOTLESS_LOWER_PERCENT of the tallest letter on
// its line, an X when it reaches within DOTLESS_STEM_PERCENT of it and an x-height letter there
// shows the two heights apart. Otherwise the symbols stand as read.
std::vector<std::string> mend_crosses(std::vector<std::string> symbols,
                                      const std::vector<PixelRect>& symbol_boxes, const PixelRect& word,
                                      const std::vector<PixelRect>& ink);

// Tesseract reads a name's digit zero as the letter O ("NIMBUSOO" for NIMBUS00), and a capital word
// without a digit is a label to the parser. The digit is the narrower: in common fonts a 0 is as
// wide as the digits 2-9 (0.88-1.14 of them) and ZERO_BY_CAPITAL_PERCENT of an H, N or U
// (0.77-0.94), an O 1.24-1.46 times a 0. In a line's words (`words`, their boxes `boxes` and, if
// given, their symbols' boxes; glyphs found as mend_dotless_i finds them) an O is a 0 where
//  - another O of the line, as tall, is at least O_BESIDE_ZERO_PERCENT of its width ("THORNOO"), or
//  - the line holds at least MIN_MEASURING_GLYPHS of those digits and capitals, each a measure of
//    a 0's width, and the O is as tall as their median height (within DIGIT_HEIGHT_SLACK_PERCENT)
//    and at most ZERO_WIDTH_PERCENT of the median measure.
// Both bounds lie near the 0, a pixel's error on these widths is a tenth of them, and an O kept is
// the lesser harm. The other way round nothing changes: comparison keys do not tell O from 0.
inline constexpr std::size_t MIN_MEASURING_GLYPHS = 2;
inline constexpr int ZERO_BY_CAPITAL_PERCENT = 84;
inline constexpr int DIGIT_HEIGHT_SLACK_PERCENT = 10;
inline constexpr int ZERO_WIDTH_PERCENT = 105;
inline constexpr int O_BESIDE_ZERO_PERCENT = 118;
void mend_narrow_o(std::vector<std::vector<std::string>>& words, const std::vector<PixelRect>& boxes,
                   const std::vector<PixelRect>& ink,
                   const std::vector<std::vector<PixelRect>>& symbol_boxes = {});

// Tesseract's recogniser drops one of two like stems side by side ("Illidan" read "Ilidan",
// "Mill1e" read "Mil1e"): only the gap between the strokes shows a doubled letter. Where a word
// has one glyph more than symbols (its glyphs as mend_capital_i finds them), and that glyph is one
// of a run of plain stems (one piece, at most a third as wide as high, within
// STEM_COUNT_HEIGHT_PERCENT of the word's tallest glyph) read as a run of I and l one shorter that
// starts at the same glyph and whose boxes (Tesseract's) hold the middles of all its stems, the
// run gets its missing stem: an l, as mend_capital_i may re-read it, boxed by its glyph in
// `symbol_boxes`. Each other symbol is paired with the glyph at its place, and a plain stem read
// as other than one of NARROW_GLYPHS leaves the word as read, as does a run whose first stem
// touches the glyph before it (a column apart at most: a d's bowl and stem). Returns whether it did.
inline constexpr int STEM_COUNT_HEIGHT_PERCENT = 80;
inline constexpr std::string_view NARROW_GLYPHS = "Il1i|!jtfr[](){}";
bool mend_stem_count(std::vector<std::string>& symbols, std::vector<PixelRect>& symbol_boxes,
                     const PixelRect& word, const std::vector<PixelRect>& ink);

// A band's text: its part of the map split by the band's own threshold (Otsu, never below
// MIN_TEXT_CONTRAST) into components, less those that run into the band's edge where the map goes
// on (a neighbouring line, the scene), those far taller than its glyphs and solid blocks as high as
// its glyphs (icons) but for such a round letter set close beside a glyph kept. That depends on
// the band's pixels only.
//
// The picture Tesseract reads for a band: the levels of its text (and a pixel around it) stretched
// so the text's median strength is black and everything else white, enlarged by band_scale
// (bicubic), split at 160 when `threshold`, on a white border of BAND_BORDER.
GreyImage band_input(const GreyImage& map, const TextBand& band, bool threshold = false);

// The band's text in black and white, one bit per pixel, rows packed into 64-bit words: the key
// of the band cache. A line that scrolls or stays on a still background gives the same mask while
// the rest of the picture changes; over a moving scene it matches (band_masks_match); a changed
// glyph changes it. A band with no text left in its mask is not read at all.
struct BandMask {
  int width = 0;
  int height = 0;
  std::vector<std::uint64_t> bits;

  bool operator==(const BandMask&) const = default;
};
BandMask band_mask(const GreyImage& map, const TextBand& band);

// Whether two band masks show the same text. The scene moving behind translucent or outlined text
// flips pixels along the edges of its strokes from one frame to the next, so masks of an unchanged
// line rarely repeat exactly. They match when, at the best shift of their text by up to a pixel
// each way, no more than MAX_MASK_FLICKER_PERCENT of the text's pixels differ, every differing
// pixel touches a stroke both share, no patch of differing pixels is larger than
// MAX_MASK_FLICKER_PATCH, and both hold as many shapes (components larger than MASK_SPECK_AREA).
// A changed glyph adds or removes stroke away from the shared ones, changes a stroke's course in
// larger patches (5 and S), or splits or joins shapes (i and l, rn and m).
inline constexpr int MAX_MASK_FLICKER_PERCENT = 15;
inline constexpr int MAX_MASK_FLICKER_PATCH = 3;
inline constexpr int MASK_SPECK_AREA = 2;
bool band_masks_match(const BandMask& a, const BandMask& b);

// Drops the last word of a line that holds others when it is one character read under
// TRAILING_SPECK_CONFIDENCE: a speck of the scene beside the text (a pole after "viper.lynx" read as
// "1"), which would otherwise join the name before it. So too a word of stems and marks alone
// ("11111", "!", "I'") read under TRAILING_STEMS_CONFIDENCE: the edge of a panel or the bars of an
// icon after the last name, which the gate would otherwise judge the name by. Returns whether it
// dropped one.
inline constexpr double TRAILING_SPECK_CONFIDENCE = 5.0;
inline constexpr double TRAILING_STEMS_CONFIDENCE = 50.0;
bool drop_trailing_speck(std::vector<OCRWord>& line);

// The marks after which a new part of a name begins ("Talon_Ivy", "[OG]Isla").
inline constexpr std::string_view NAME_PART_MARKS = "_.-#[]";
// Whether a character after `before` (0: none) begins a word or a part of one.
inline bool begins_name_part(char before) {
  return before == 0 || NAME_PART_MARKS.find(before) != std::string_view::npos;
}

// A plain stem that begins a word, or a part of one after a mark ("Talon_lvy"), read as an l where
// an l cannot begin one: before a consonant other than y, or before an l or I ("ll1ya"). It is a
// capital I, which many fonts draw alike; a name may begin "Ivy" or "Illidan", a word "lvy" or
// "llidan" hardly. For a word that mend_capital_i cannot measure, and the neural reader's words.
std::string mend_initial_stem(std::string word);

// A feed's action word read run into the name before it, where the gap between them was narrow or
// a speck stood in it ("Drift#9696knocked", "Tango-33-eliminated", "Talon#4930-using",
// "Modern_Jinxwith"): the name and the action apart, a mark left between them dropped. Only the
// long actions ("eliminated", "knocked", "downed", "joined", "killed"), "using" after a mark only
// (so "Amusing" stays whole) and "with" in lower case, after a name of at least MIN_GLUED_NAME
// characters; "knocked down" read with a mark for its space ("knocked-down"); an action in
// lower case (or the "down" of "knocked down") with a mark before a name of at least as many
// characters ("eliminated.MAK079"); and "using" before a weapon that begins with a capital, with
// or without a mark between them ("using.AR", "usingSnipe"). Otherwise the word alone.
inline constexpr std::size_t MIN_GLUED_NAME = 3;
std::vector<std::string> split_glued_action(std::string_view word);

// A feed's action misread by a letter or two ("dowmed", "elimminated", "kiIIed") is the action
// again: the parser knows a feed line by its actions, and without one it takes the words on both
// sides, action and all, for one name. The stems i, l, I and 1 count as one letter; "eliminated"
// within two edits, or a word of lower-case letters (and stems) alone within one edit of
// "knocked", "downed", "joined", "killed" or "using" (a name like "Downer" stays). Otherwise the
// word as read.
std::string mend_action_word(std::string word);

// A colon inside a word, after at least two letters and before a letter or digit, is the dot or
// underscore of a name read as one ("rogue:silk", "Vex:86", "nimbus:30" beside "nimbus_30"): it
// becomes a dot, which the name's comparison key drops as it drops an underscore. Not where
// either side is a feed's action word (or a misreading of one), which split_glued_action and
// mend_action_word deal with, nor after a rank ("5:Rnbow09") or a time ("15:13").
std::string mend_inner_colon(std::string word);

// A scoreboard's rank read run into the clan tag after it ("5[KNX]Zephyr41"), or with a mark for the
// space between them ("5_[KNX]Zephyr41"): the rank and the name apart. A name never begins with
// digits before its clan tag. Otherwise the word alone.
std::vector<std::string> split_rank(std::string_view word);

// Whether two neighbouring words are one clan tag read with a space inside its brackets
// ("[V1" and "P]Talon"): an opening bracket and up to five letters or digits, then up to five more,
// a closing bracket (or a look-alike of one) and the name. A clan tag holds no space.
bool broken_clan_tag(std::string_view first, std::string_view second);

// Lines of words as read, top to bottom, to a result: each line's words joined by single spaces
// (a word with white space inside is split, each part keeping its confidence, as is a word with
// an action run into it, or a rank into a clan tag; a misread action mended; a clan tag's
// brackets mended, and one broken at a space joined), empty and repeated lines dropped, the mean
// confidence over every word read.
OCRResult assemble_ocr_result(const std::vector<std::vector<OCRWord>>& lines);

// Splits at line boundaries, folds white-space runs to one space, trims, drops empty and repeated
// lines, joins with line feeds.
std::string clean_ocr_lines(const std::string& text);

// Which reader a band's words come from.
namespace ocr_readers {
inline constexpr const char* TESSERACT = "tesseract";
inline constexpr const char* NEURAL = "neural";
inline constexpr const char* BOTH = "tesseract+neural";  // both read it alike
}  // namespace ocr_readers

// What one reading saw, for showing it beside the captured picture.
struct OCRTrace {
  struct Band {
    TextBand band;                     // in text-map coordinates
    bool dark_text = false;            // found in the dark map
    double scale = 1.0;                // enlargement before reading
    std::string text;                  // the words read, joined by spaces
    std::optional<double> confidence;  // their mean, 0-100
    bool from_cache = false;           // answered from the band cache, not read again
    std::string reader = ocr_readers::TESSERACT;  // whose words these are
  };
  GreyImage text_map;        // what preprocess gives: dark text on white
  double map_to_input = 1.0;  // input pixels per text-map pixel (the map is at the input's scale)
  std::vector<Band> bands;    // in reading order
  std::string second_reader;  // what the second reader did with this picture, and why
};

class SecondReader;

// Where the second reader's models come from: looked for beside the program (the default), a
// given directory, or none (Tesseract alone).
struct NeuralModels {
  bool enabled = true;
  std::filesystem::path dir;  // empty: looked for

  static NeuralModels installed() { return {}; }
  static NeuralModels in(std::filesystem::path d) { return {true, std::move(d)}; }
  static NeuralModels none() { return {false, {}}; }
};

// How many band readings the engine remembers.
inline constexpr std::size_t BAND_CACHE_ENTRIES = 256;

// The most threads OpenCV's steps may spread over once an engine exists (fewer on a machine with
// fewer cores). Its pool has a thread per core, and on a many-core machine the threads' waiting
// costs more than the work they share: over a sharp scene both readers took 4.7 times the CPU of
// one thread for 2.1 times the speed with fifteen, 1.2 times for 1.5 times with two. The cores
// are the game's.
inline constexpr int MAX_OPENCV_THREADS = 2;

class OCREngine {
 public:
  // threshold: every band is handed to Tesseract in black and white (split at 160 after the
  // stretch) instead of grey levels, and preprocess gives the map in black and white.
  // neural: the second reader, asked over cluttered backgrounds (see second_reader.h); its networks
  // load the first time they are needed.
  explicit OCREngine(bool threshold = false, NeuralModels neural = NeuralModels::installed());
  ~OCREngine();
  OCREngine(const OCREngine&) = delete;
  OCREngine& operator=(const OCREngine&) = delete;

  bool threshold() const { return threshold_; }

  // The text map the engine reads, at the input's size: dark text on white, the light and the dark
  // map together. Throws std::invalid_argument for a view without pixels, std::bad_alloc when
  // memory runs out.
  GreyImage preprocess(const ImageView& image) const;

  // With a trace, the reading is made even when the picture is in the result cache (the trace needs
  // the map), and the trace receives what was read; its bands' from_cache tells the band cache hits.
  // A failed reading leaves the trace empty.
  OCRResult ocr_image(const ImageView& image, OCRTrace* trace = nullptr);
  OCRResult ocr_image(const std::filesystem::path& path, OCRTrace* trace = nullptr);

  // Whether ocr_image would answer this picture from the result cache.
  bool is_cached(const ImageView& image) const;
  std::size_t cache_size() const;
  std::size_t band_cache_size() const;
  // Both caches (and the second reader's): the next reading starts from scratch.
  void clear_cache();

  // Once, when the second reader could not be loaded: why, and that Tesseract reads alone.
  std::optional<std::string> take_notice();
  // Whether the second reader's networks are loaded.
  bool second_reader_loaded() const;

 private:
  struct Tesseract;
  struct CacheEntry {
    std::array<std::uint64_t, 2> digest{};
    int width = 0;
    int height = 0;
    int channels = 0;
    OCRResult result;
  };
  struct BandEntry {
    BandMask mask;
    int glyph_height = 0;
    std::vector<OCRWord> words;
    std::vector<std::pair<int, int>> spans;
  };

  OCRResult ocr_checked(const ImageView& image, OCRTrace* trace);
  // provisional: the reading may still change for the same pixels (a second reader waits to see a
  // line again); such a reading is not remembered as the picture's.
  OCRResult read_picture(const ImageView& image, OCRTrace* trace, bool& provisional);
  // False when Tesseract failed; words gets the words read from one band picture, two words with
  // one of `underscores` ([x0, x1) spans in the picture) between them joined by an underscore.
  // spans gets each word's [x0, x1) in the input picture.
  bool recognize_line(const GreyImage& input, const std::vector<std::pair<int, int>>& underscores,
                      std::vector<OCRWord>& words, std::vector<std::pair<int, int>>& spans);
  // False when Tesseract failed; words gets the band's words.
  // spans gets each word's [x0, x1) from the band's left edge, in the map's pixels. other is a map
  // where the band's thin underscores may show by their outline (the dark map for light text), or
  // empty.
  bool read_band(const GreyImage& map, const TextBand& band, const GreyImage& other,
                 std::vector<OCRWord>& words, std::vector<std::pair<int, int>>& spans, bool& from_cache);
  std::ptrdiff_t find_cached(const ImageView& image, const std::array<std::uint64_t, 2>& digest) const;
  bool ensure_engine();

  bool threshold_;
  std::unique_ptr<Tesseract> tesseract_;
  std::unique_ptr<SecondReader> second_;  // none when switched off
  std::vector<CacheEntry> cache_;       // most recently used first
  std::vector<BandEntry> band_cache_;  // most recently used first
};

// Picture files are recognised by content (PNG, JPEG, BMP, WebP, TIFF, GIF, PNM).
// Fills out with packed RGB rows, or returns an error name.
std::optional<std::string> read_image_file(const std::filesystem::path& path, int& width, int& height,
                                           std::vector<std::uint8_t>& rgb);

// OpenMP inside Tesseract makes small pictures several times slower on a 2-core machine, and libgomp
// reads OMP_THREAD_LIMIT only when it loads. When the variable is missing, this sets it to 1 and
// replaces the process with a fresh run of `executable` with the same arguments; it returns only
// when the variable was already set or the re-execution failed (then OCR merely runs slower).
void ensure_single_threaded_ocr(char** argv, const char* executable = "/proc/self/exe");

}  // namespace varnock
