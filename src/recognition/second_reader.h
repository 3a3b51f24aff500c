#pragma once

// The OCR engine's second reader: the neural text detector and recogniser (neural_reader), asked
// only where Tesseract is lost, because a line costs it ten times what it costs Tesseract.
//  - On a cluttered picture (sharp scene edges around the bands) Tesseract's bands themselves are
//    doubtful: the detector finds the lines, the recogniser reads them, Tesseract's words there
//    vote, and a poorly read band where the detector saw no text is dropped. Text as bright as the
//    pattern behind it is found and read by its colour (find_lost_lines, colour_layers), the
//    rest of each line's row is read too (line_rests), and so are the cells of a list the
//    detector left out (list_cells). Where the scene moved behind still text since the pictures
//    just before, each box is read as it stood in them too (SETTLED_PICTURES).
//  - A calm picture (solid colour, most panels, an out-of-focus scene) is Tesseract's reading: the
//    recogniser only looks again at a word it read under the tag gate, cut out where Tesseract
//    found it, and only once the line has come back (Tesseract's band cache answered it). A word
//    both read alike is confirmed. Debris over a moving scene seldom comes back, so it costs
//    nothing; re-reading every unsure line there cost more than a core's worth.
//  - A picture larger than MAX_DETECTOR_PICTURE_PIXELS (a whole screen) is left to Tesseract too:
//    the detector over all of it takes seconds.
// Readings are remembered twice: per line, by the text mask within the line (so a scrolling feed
// recognises each new line once), and per picture, by the text masks within the
// lines the detector found there (so an idle zone over a moving scene does not even run the
// detector again); masks are compared by band_masks_match, which the scene's flicker at stroke edges
// passes and a changed glyph does not. Where both readers read a
// word alike it is confirmed; a word only the neural reader saw keeps a confidence derived from
// its least certain character, so the confidence gate can still refuse it.
// The networks are loaded once, the first time they are needed. Missing or broken models leave
// the engine with Tesseract alone, and say so once (take_notice).

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recognition/ocr_engine.h"

namespace cv {
class Mat;
}

namespace varnock {

class NeuralReader;

// A band as the readings left it: what the engine assembles into its result and shows in its trace.
struct ReadBand {
  TextBand band;                 // in text-map (and input) pixels
  bool dark_text = false;
  bool from_cache = false;       // answered from a cache, not read again
  std::vector<OCRWord> words;
  std::string reader = ocr_readers::TESSERACT;
  // Where Tesseract found each word: [x0, x1) from the band's left edge (none for other readings).
  std::vector<std::pair<int, int>> spans;
};

// A band read with a word under this confidence (or with no word) is unsure: on a cluttered
// picture, where the detector saw no text it is the scene's debris.
inline constexpr double UNSURE_BAND_CONFIDENCE = 70.0;

// Bands with glyphs lower than this are specks of the scene, never taken for text the picture's
// memory must know: the smallest text worth reading (12 px) has glyphs about 9 px high.
inline constexpr int MIN_NEURAL_GLYPH_HEIGHT = 8;

// The largest picture the detector looks over: a zone of a few lines (600x220 is 0.13 Mpx) and
// up to a quarter of a 1920x1080 screen. On a whole screen it takes seconds, and there Tesseract's
// line finder has the room it needs.
inline constexpr std::int64_t MAX_DETECTOR_PICTURE_PIXELS = 640 * 1024;

// A word both readers read alike gets at least this confidence.
inline constexpr double CONFIRMED_WORD_CONFIDENCE = 90.0;

// A line over a cluttered picture read unsure is read again in one of this many colour layers.
inline constexpr int COLOUR_LAYERS = 4;

// Background clutter: the share of the picture outside every band where the light text map reaches
// CLUTTER_LEVEL. Sharp scene edges stand out there as text does; a solid colour, a panel or an
// out-of-focus scene leave little. At CLUTTERED_SHARE and above the picture is cluttered: on
// generated feeds that took nineteen sharp scenes in twenty, and left seven panels in ten and
// nineteen solid colours or out-of-focus scenes in twenty calm.
inline constexpr int CLUTTER_LEVEL = 2 * MIN_TEXT_CONTRAST;
inline constexpr double CLUTTERED_SHARE = 0.025;
double background_clutter(const GreyImage& light_map, const std::vector<ReadBand>& bands);

// A calm picture is read whole by the second reader, as a cluttered one is, when Tesseract doubts
// more than BUSY_READING_SHARE of its lettered words (under the tag gate), or barely reads more than
// BARELY_READ_SHARE of them (under BARELY_READ_CONFIDENCE). Over out-of-focus scenes and light
// panels Tesseract misreads a name at 0-40 while it reads the feed's words well, so the first share
// stays low there. Words doubted at 40-50, and a word barely read among many read well, are left to
// be confirmed one by one (see confirm_unsure), which costs far less than a whole reading.
inline constexpr double BARELY_READ_CONFIDENCE = 40.0;
inline constexpr double BARELY_READ_SHARE = 0.1;

// A remembered line is the same line only where Tesseract's words read at this confidence or more
// under it are the same too (see SecondReader::LineKey): its band cache gives an unchanged line's
// words again, and over a scene of lit windows it may read a changed digit the masks miss.
inline constexpr double KEY_WORD_CONFIDENCE = BARELY_READ_CONFIDENCE;

// The confidence (0-100) of a word only the neural reader read, from the probability (0-100) of its
// least certain character: a character it hesitated over is often a misread look-alike, so the
// confidence falls twice as fast as that probability (50 % or less: 0).
double neural_word_confidence(double lowest_character_probability);

// The words of one line as the neural reader read them (text, least certain character 0-100), voted
// against Tesseract's words of the same place: a word both read alike (by key, or but for naming
// the plain stem that begins it or a part of it I or l) is confirmed, in the surer reader's
// spelling (Tesseract's where it differs only by a 0 for the recogniser's O, which it measured); a
// word Tesseract read with one stem more beside its twin ("Illidan" for "Ilidan") takes Tesseract's
// spelling and the surer reader's confidence; the others get neural_word_confidence, an l where no
// l begins a word read as an I (mend_initial_stem). `agreed` tells whether every word was
// confirmed.
struct NeuralLineWord {
  std::string text;
  double lowest = 0;
};
std::vector<OCRWord> vote_words(const std::vector<NeuralLineWord>& neural, const std::vector<OCRWord>& tesseract,
                                bool& agreed);
// On a calm picture Tesseract's reading stands; a word of it under `below` that the neural reader
// read alike by comparison key (of at least MIN_CONFIRMED_KEY characters), or alike but for naming
// the plain stem that begins it or a part of it I or l, is confirmed. Returns how many words were.
inline constexpr std::size_t MIN_CONFIRMED_KEY = 3;
// The most words the recogniser reads one tag as, where its underscores read as gaps (Lil_Bill_Cobalt).
inline constexpr std::size_t MAX_UNDERSCORE_PARTS = 4;
std::size_t confirm_words(std::vector<OCRWord>& tesseract, const std::vector<NeuralLineWord>& neural, double below);

// The detector loses the part of a line that runs over a dense pattern (a wall of windows,
// foliage), which the recogniser reads when it is given it. The lines it found (boxes left to
// right, in picture pixels) are widened to the right over Tesseract's text-sized bands of their
// row: glyphs under three quarters of the line's height and over a third of it, starting within a
// line height of its end and going at least one and a half past it, over no other line (a band
// reached through another counts too). Scenery beside a line's start took its first tag with it
// when widened to the left, and the detector seldom loses a line's start.
std::vector<std::vector<PixelRect>> widen_lines(std::vector<std::vector<PixelRect>> lines,
                                                const std::vector<ReadBand>& bands, int width, int height);

// Where the detector does lose a line's start (a name over a lit building before the rest of its
// line over the sky) or its end, the recogniser, given the rest of the line's row, reads it. The
// rests: for each line, its rows from the end of the nearest line before it on its row (one whose
// box holds its middle row), or from the picture's left edge, up to its start; and, where no line
// follows it on its row, from its end to the picture's right edge. Only those at least
// LINE_REST_LEAST line heights wide (room for a short name).
inline constexpr int LINE_REST_LEAST = 2;
struct LineRest {
  PixelRect box;
  bool before = false;  // before its line, else after it
  bool operator==(const LineRest&) const = default;
};
std::vector<LineRest> line_rests(const std::vector<std::vector<PixelRect>>& lines, int width);
// The words read in such a rest that stand: a recogniser's word whose least sure character is
// under this (in percent) is the scene's debris there, and would break the line's phrase.
inline constexpr double LINE_REST_WORD_LEAST = 75.0;

// Over a cluttered picture the detector may end a line where its text meets a wall of its own
// colour, too near the line's end for a rest ("DriftMak", "lantis#7579" over a red building).
// Where the rest of the row on that side read nothing that stands (or there is none) and one of
// Tesseract's bands on the row reaches LINE_END_REACH_LEAST line heights or more past the line's
// first or last box, that box is read again widened to the band's end and a quarter line height
// more, at most LINE_END_WIDENING line heights. The wider reading stands where it reads further
// (reads_further) with no fewer sure characters less unsure ones.
inline constexpr double LINE_END_REACH_LEAST = 0.2;
inline constexpr double LINE_END_WIDENING = 1.0;
// Whether `wider` holds `reading` at its start (at_end) or at its end, is longer than that and
// differs from it: a reading over a box widened at its end (or start) that reads on past the first.
// A reading of more than three characters is taken less its character at the widened side, where
// the box cut a glyph.
bool reads_further(const std::string& reading, const std::string& wider, bool at_end);

// A list (a lobby, a scoreboard) sets its rows one pitch apart and begins each column alike on
// every row; over a wall of lit windows the detector loses a name while it finds the rank and the
// score beside it, or loses the whole row. Where it found LIST_ROWS_LEAST rows or more of about
// one height (their median), two of the gaps between them alike, that gap is the list's pitch, and
// its rows run a pitch apart through the rows found and on to the picture's edges. A column is
// where two boxes or more begin within half a line height of the leftmost of them; it reaches a
// line height past its widest box, and ends a quarter line height before the next column. Its
// cells are its stretch of each row that no box of `taken` (the lines found and the rests of their
// rows) crosses, a quarter line height wider on the left, at least LINE_REST_LEAST line heights
// wide; the recogniser reads them as rests (LINE_REST_WORD_LEAST).
inline constexpr std::size_t LIST_ROWS_LEAST = 3;
std::vector<PixelRect> list_cells(const std::vector<std::vector<PixelRect>>& lines,
                                  const std::vector<PixelRect>& taken, int width, int height);

// Over a moving scene the recogniser misreads a different character of a name in each picture,
// where the scene's edges pass for strokes; text held still while the scene moves behind it stands
// out when the pictures are averaged. So each box read over a cluttered picture is read as the mean
// of it here and as it stood in up to SETTLED_PICTURES - 1 of the CLUTTERED_PICTURES_REMEMBERED
// cluttered pictures read before, newest first. Each of those of the same size is taken at the
// shift of up to SETTLE_REACH_PX either way that brings its pixels nearest this picture's text
// pixels (where a text map reaches CLUTTER_LEVEL): a window moved by a pixel or two. It counts
// where the scene moved: at that shift, at least SETTLE_SCENE_MOVED_SHARE of the pixels differ by
// more than SETTLE_SCENE_MOVED_LEVEL (over a scene that stood still the mean clears nothing, and a
// name that changed there would show only by itself). It counts for a box where the median
// difference over the box's text pixels is at most SETTLE_MATCH_LEVEL: another zone of the same
// size, a feed that scrolled or a name that changed holds other text there. A box with fewer than
// SETTLE_LEAST_TEXT_PIXELS text pixels is read as it stands. A calm picture the second reader
// reads whole because Tesseract doubts it is read so too where its clutter measures at least
// SETTLE_LEAST_CLUTTER: a sharp scene just under CLUTTERED_SHARE. Over out-of-focus scenes, which
// measure less, averaging added false tags.
inline constexpr std::size_t SETTLED_PICTURES = 3;
inline constexpr std::size_t CLUTTERED_PICTURES_REMEMBERED = 8;
inline constexpr int SETTLE_REACH_PX = 2;
inline constexpr int SETTLE_MATCH_LEVEL = 48;
inline constexpr int SETTLE_SCENE_MOVED_LEVEL = 16;
inline constexpr double SETTLE_SCENE_MOVED_SHARE = 0.15;
inline constexpr int SETTLE_LEAST_TEXT_PIXELS = 20;
inline constexpr double SETTLE_LEAST_CLUTTER = 0.01;
// Text in a colour near the scene's (green names over foliage, tan over lit windows) is lost to the
// detector in each picture, while the mean of the picture and the earlier ones (SETTLED_PICTURES in
// all) fades the scene and keeps the text. So the detector also looks in that mean, made of the
// earlier pictures that hold a line found here as it stands here, the median difference over its
// text pixels at most STILL_MEAN_MATCH_LEVEL: pictures of other text would show theirs. That is
// looser than a box's SETTLE_MATCH_LEVEL, since a whole line over heavy clutter holds more of the
// scene's edges among its text pixels. A line it finds there that meets no line found counts, as
// does one that stands for the lines it meets: each lies at least STILL_LINE_HOLDS_SHARE within
// it, and together they are at most STILL_LINE_REPLACED_WIDTH as wide (pieces the scene's edges
// gave, a word of the line). One about as wide as those it meets is no better a box for them.
inline constexpr int STILL_MEAN_MATCH_LEVEL = 80;
inline constexpr double STILL_LINE_HOLDS_SHARE = 0.5;
inline constexpr double STILL_LINE_REPLACED_WIDTH = 0.6;

// Which readers this installation reads with, in a sentence for the user: Tesseract, and the
// neural reader over cluttered backgrounds and for Tesseract's unsure words when its models are
// installed beside `executable_dir`,
// in the installed data or in the build tree (whether they load is known only when first needed).
std::string readers_in_use(const std::filesystem::path& executable_dir);

// How many lines and pictures the second reader remembers.
inline constexpr std::size_t NEURAL_LINE_CACHE_ENTRIES = 256;
inline constexpr std::size_t NEURAL_PICTURE_CACHE_ENTRIES = 32;
// How many of Tesseract's doubtful words the second reader remembers having seen (to know one
// that comes back) and what it read there.
inline constexpr std::size_t DOUBTFUL_WORDS_REMEMBERED = 256;

class SecondReader {
 public:
  // model_dir empty: looked for beside the program, in the installed data, in the build tree.
  explicit SecondReader(std::filesystem::path model_dir = {});
  ~SecondReader();
  SecondReader(const SecondReader&) = delete;
  SecondReader& operator=(const SecondReader&) = delete;

  // Reviews Tesseract's bands of one picture; may replace their words, drop some and add lines
  // the detector found.
  struct Review {
    std::string note;        // what it did, for the engine's trace
    bool cluttered = false;  // the background measured as cluttered, or taken for it (below)
    // The background's sharp edges measured as cluttered: not only taken for cluttered because
    // Tesseract doubted the words of a calm picture (an out-of-focus scene).
    bool edges_cluttered = false;
    // A calm picture's line seen for the first time holds a word that a second sighting may
    // confirm: the picture's reading is not final and must not be remembered whole.
    bool pending = false;
  };
  Review review(const ImageView& image, const TextMaps& maps, std::vector<ReadBand>& bands);

  // Once, after the models were found missing or unusable: why, and that Tesseract reads alone.
  std::optional<std::string> take_notice();
  // Whether the networks are loaded (false before they are first needed and when they failed).
  bool loaded() const;
  std::size_t line_cache_size() const { return lines_.size(); }
  std::size_t picture_cache_size() const { return pictures_.size(); }
  void clear_cache();

 private:
  struct LineKey {
    std::vector<std::pair<int, BandMask>> masks;  // glyph height and mask of each band covered
    // Tesseract's words read at KEY_WORD_CONFIDENCE or more in the bands under the line, left to
    // right: where the text maps barely hold a glyph (white over a lit window), the masks pass a
    // changed line for the same, and Tesseract may still read the change.
    std::vector<std::string> sure_words;
  };
  struct LineEntry {
    LineKey key;
    std::vector<NeuralLineWord> words;
  };
  struct FoundLine {
    PixelRect box;
    std::vector<NeuralLineWord> words;
    bool remembered = false;  // from the line cache
    LineKey key;              // the text masks within its box
  };
  // The lines the detector found in a picture.
  struct PictureEntry {
    std::vector<FoundLine> lines;
    std::vector<std::pair<int, BandMask>> read_well;  // Tesseract's confident bands outside them
  };

  // A detected line's key: the text mask within its box (light text, else dark), with the words
  // Tesseract read surely in `bands` under it; no mask when it holds too little to know the line by.
  static LineKey box_key(const TextMaps& maps, const std::vector<ReadBand>& bands, const PixelRect& box);
  bool ensure_loaded();
  const std::vector<NeuralLineWord>* cached_line(const LineKey& key);
  void remember_line(LineKey key, std::vector<NeuralLineWord> words);
  // layer: whether the line is read again in the colour layer most like its text (colour_layers):
  // never, when the first reading is not sure of every character, or always; of the two readings,
  // the one with more sure characters less unsure ones stands. score: that count for the reading
  // that stands. smoothing: see NeuralReader::read_line.
  enum class InLayer { never, if_unsure, always };
  std::vector<NeuralLineWord> recognise(const ImageView& image, const PixelRect& box,
                                        InLayer layer = InLayer::never, int* score = nullptr,
                                        double smoothing = 0.0);
  // settle: each box is read as it stood in the pictures before too (see SETTLED_PICTURES).
  std::string review_picture(const ImageView& image, const TextMaps& maps, std::vector<ReadBand>& bands,
                             double smoothing, bool settle);
  // The box of the picture being read, averaged with the earlier pictures that hold its text (see
  // SETTLED_PICTURES); as it stands outside a cluttered picture's reading.
  cv::Mat settled_crop(const cv::Mat& picture, const PixelRect& box);
  // Before and after a picture's lines are read so: which earlier pictures hold its text (found
  // by find_earlier once a box is read), and the picture remembered for those after it.
  void begin_settling(const TextMaps& maps);
  void find_earlier(const cv::Mat& picture);
  void end_settling(const cv::Mat& picture);
  // The lines the detector finds in the mean of the picture and the earlier ones that hold its
  // text, beside `lines` found in the picture (see STILL_LINE_HOLDS_SHARE), and the indexes into
  // `lines` of those they stand for.
  struct StillLines {
    std::vector<std::vector<PixelRect>> lines;
    std::vector<std::size_t> replaced;  // ascending
  };
  StillLines find_still_lines(const cv::Mat& picture, const std::vector<std::vector<PixelRect>>& lines);
  // Text over a pattern in its own brightness (red over a wall of lit and dark windows) is lost to
  // the detector where Tesseract still finds pieces of it. Where a text-sized band lies outside
  // every line found, the detector looks again in each colour layer of the picture; the boxes it
  // finds there over such a band, with the pieces of their row in other layers, are the lines it
  // lost.
  std::vector<std::vector<PixelRect>> find_lost_lines(const cv::Mat& picture,
                                                      const std::vector<ReadBand>& bands,
                                                      const std::vector<std::vector<PixelRect>>& lines);
  // A calm picture: each word under the tag gate that Tesseract has seen before (its line was
  // answered from the band cache, or the same doubtful word was read in a recent picture) is cut
  // out and read by the recogniser alone, to confirm it; what it read is remembered by the word's
  // text. Empty when none was.
  // pending: a word is seen for the first time (the picture is worth reading again).
  std::string confirm_unsure(const ImageView& image, std::vector<ReadBand>& bands, bool& pending);

  std::filesystem::path model_dir_;
  std::unique_ptr<NeuralReader> reader_;
  bool tried_ = false;
  std::optional<std::string> notice_;
  std::vector<LineEntry> lines_;          // most recently used first
  std::vector<PictureEntry> pictures_;    // most recently used first
  // Tesseract's doubtful words of calm pictures, by their text, newest first, with what the
  // recogniser read there once it was asked.
  struct DoubtfulWord {
    std::string text;
    std::optional<std::vector<NeuralLineWord>> reading;
  };
  std::deque<DoubtfulWord> doubtful_words_;
  // Cluttered pictures read lately, for reading a box as it stood in them too (see settled_crop).
  struct Settling;
  std::unique_ptr<Settling> settling_;
};

}  // namespace varnock
