#pragma once

// A second reader for text that Tesseract cannot separate from a sharp game scene: a neural text
// detector (DB) and a CTC line recogniser (PP-OCRv4), run through OpenCV's dnn module.
//
// The models are made at set-up time (./dev deps) into a directory holding ppocr_det.onnx, one
// ppocr_rec_<W>.onnx per fixed input width W (OpenCV fixes a network's shapes when it loads it) and
// ppocr_keys_v1.txt. A reader whose models are missing or unreadable reports itself unavailable
// with a reason; no call throws into the caller. A reader is not thread-safe: one per thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

namespace varnock {

struct NeuralWord {
  std::string text;
  double confidence = 0;  // 0-100: the mean probability of its characters
  double lowest = 0;      // 0-100: the probability of its least certain character
  int sure = 0;           // characters read with at least SURE_CHARACTER_PROBABILITY
  int unsure = 0;         // the others
};

// A character the recogniser reads with this probability (0-1) or more is sure of.
inline constexpr double SURE_CHARACTER_PROBABILITY = 0.9;

// The colours of a picture split into `count` layers (k-means over CIE Lab): in each, the pixels
// of one colour are black and the rest white. Text over a pattern in its own brightness (red over
// a wall of lit and dark windows) stands alone in one of them, where the recogniser reads it.
std::vector<cv::Mat> colour_layers(const cv::Mat& rgb, int count);

struct NeuralLine {
  std::string text;       // the words joined by single spaces, UTF-8
  double confidence = 0;  // 0-100: the mean probability of its characters
  std::vector<NeuralWord> words;
  cv::Rect box;  // where it was read, in the picture's pixels
};

struct NeuralResult {
  std::vector<NeuralLine> lines;     // top to bottom
  std::optional<std::string> error;  // one word naming the kind of failure

  std::string text() const;  // the lines joined by line feeds
};

namespace neural_errors {
inline constexpr const char* UNAVAILABLE = "NeuralReaderUnavailable";
inline constexpr const char* INVALID_IMAGE = "InvalidImage";
inline constexpr const char* IMAGE_TOO_LARGE = "ImageTooLarge";
inline constexpr const char* OUT_OF_MEMORY = "OutOfMemory";
inline constexpr const char* INTERNAL_ERROR = "InternalError";
}  // namespace neural_errors

// Pictures above this many pixels are refused, as the first reader refuses them.
inline constexpr std::int64_t MAX_NEURAL_PIXELS = 40'000'000;

// The characters the recogniser may answer with.
enum class NeuralCharset {
  full,            // every class of the model (Latin, CJK, punctuation of many scripts)
  printable_ascii  // U+0020-U+007E: game tags are written with these, and others are mostly misreads
};

struct NeuralReaderOptions {
  NeuralCharset charset = NeuralCharset::printable_ascii;
  // Over a busy scene the recogniser runs words together: its space class rises between them well
  // below winning. Measured on rendered lines, 0.03 misses few spaces and adds fewer.
  double space_threshold = 0.03;
  // Detection: a pixel is text above this probability; a box is kept when its mean is at least
  // box_threshold; boxes grow by area * unclip_ratio / perimeter to cover whole glyphs.
  double pixel_threshold = 0.3;
  double box_threshold = 0.5;
  double unclip_ratio = 1.6;
  // The grown box hugs the glyphs; the recogniser wants room around them (an underscore or a
  // descender at the edge is read as nothing). Each side gains this fraction of the box's height.
  double crop_margin = 0.15;
  // The detector sees the picture this many times enlarged: over a busy scene it misses parts of
  // 14-22 px lines at their own size (sharp scenes: 80 % of the tags found at 1x, 95 % at 2x).
  // Pictures that would exceed max_detector_pixels are scaled to that size instead (the crops
  // come from the full picture either way).
  double detector_scale = 2.0;
  int max_detector_pixels = 1920 * 1088;
};

// Over a cluttered picture the second reader has each line read smoothed by this sigma, in the
// pixels of the recogniser's 48 px high input (on the picture: 0.6 px for a 14 px line, 1 px for a
// 22 px one). Over a sharp scene the edges of windows and leaves, a drop shadow and compression
// blocks are as sharp as the strokes; smoothed, the recogniser reads more of the names and invents
// fewer (sharp scenes, after stabilising: 1.3 points more tags, false ones 0.197 -> 0.167 a
// picture; 1.0 does less, 1.7 and 2.0 worse than none). Over a calm picture it merges close
// strokes ("Illidan" read "Ilidan"), so those are read as they are.
inline constexpr double CLUTTERED_LINE_SMOOTHING = 1.4;

// One recogniser output: for each time step, the probability of each class (0 is the CTC blank,
// 1..n the characters of the keys file, n+1 a space).
struct ClassTable {
  std::vector<std::string> symbols;  // index = class; symbols[0] is empty (blank)
  int space_class() const { return static_cast<int>(symbols.size()) - 1; }
};

// Reads a keys file (one character per line) into the class table: blank, its characters, space.
// Returns nullopt when the file cannot be read or is empty.
std::optional<ClassTable> read_class_table(const std::filesystem::path& keys_file);

struct DecodedChar {
  std::string text;        // one character, UTF-8 (a space separates words)
  double probability = 0;  // its best probability over the steps it spans
  int step = 0;            // the step where it was best
};

// The weight of a space where the space class only rose between two characters (never the best).
inline constexpr double FAINT_SPACE = 0.5;

// A gap between two letters or digits where the underscore class reaches this is an underscore
// the model took for a space. Measured on busy scenes: 0.03-0.45 beside missed underscores (12 of
// 21 reach 0.03), never above 0.025 between words.
inline constexpr float UNDERSCORE_IN_GAP = 0.03F;

// Two characters this many times the line's usual distance apart (in steps, the median between
// neighbours), and at least WIDE_GAP_LEAST steps, are two words whether or not the space class
// rose between them: a scoreboard's columns ("falcon_47   20   4") read as one run of characters
// without it. Measured over sharp scenes (a character is 2 steps from the next): 1-4 steps within a
// word, 5-7 where a character was lost, 8-30 between columns.
inline constexpr double WIDE_GAP_TIMES = 3.5;
inline constexpr int WIDE_GAP_LEAST = 7;

// Greedy CTC decoding of steps x classes probabilities (row-major) with the reader's fixes: a
// space where the space class reaches space_threshold on a blank step between characters (a faint
// one, FAINT_SPACE, unless the space class was the best of a step) or across a wide gap
// (WIDE_GAP_TIMES), an underscore instead where the underscore class rose in that gap
// (UNDERSCORE_IN_GAP), never a space beside an underscore nor a faint one beside a dot or hyphen
// between letters or digits, and the ']' closing a clan tag restored where the model read a 'J'.
std::vector<DecodedChar> decode_ctc(const float* probabilities, int steps, int classes,
                                    const ClassTable& table, NeuralCharset charset, double space_threshold);

// The words of decoded characters, with their confidences; the line's text and confidence.
NeuralLine line_from_chars(const std::vector<DecodedChar>& chars);

// Where the models are looked for: beside the executable (models/), in the installed data
// (../share/varnock/models), and in the build tree that made this program.
std::vector<std::filesystem::path> neural_model_dirs(const std::filesystem::path& executable_dir);
// Whether this build can run the networks at all (a build without OpenCV's dnn module cannot).
bool neural_reader_built();
// The first of those that holds a detector, or nullopt.
std::optional<std::filesystem::path> find_neural_models(const std::filesystem::path& executable_dir);

class NeuralReader {
 public:
  // Loads the detector, every recogniser width found and the keys file, and runs each network once
  // so that a file OpenCV loads but cannot run is found here, not on the first picture.
  explicit NeuralReader(const std::filesystem::path& model_dir, NeuralReaderOptions options = {});
  ~NeuralReader();
  NeuralReader(const NeuralReader&) = delete;
  NeuralReader& operator=(const NeuralReader&) = delete;

  bool available() const { return reason_.empty(); }
  // Why the reader is unavailable (a missing or unreadable file, a network that does not run);
  // empty when it is available.
  const std::string& unavailable_reason() const { return reason_; }
  const NeuralReaderOptions& options() const { return options_; }
  // The recogniser's input widths, narrowest first.
  std::vector<int> line_widths() const;

  // A picture of any size (8-bit grey, RGB or RGBA): text boxes found, grouped into lines, read.
  NeuralResult read(const cv::Mat& picture);

  // Only the text boxes, in the picture's pixels, top to bottom and left to right within a line;
  // each inner vector is one line.
  std::vector<std::vector<cv::Rect>> detect(const cv::Mat& picture);

  // One line of text already cut out (any height; 8-bit grey, RGB or RGBA): recognised only.
  // smoothing: the line, enlarged to the recogniser's height (bicubic), is blurred by this sigma
  // first, which reads lines over a sharp scene better; 0 reads it as it is.
  NeuralResult read_line(const cv::Mat& crop, double smoothing = 0.0);

 private:
  struct Networks;

  std::vector<DecodedChar> recognise(const cv::Mat& rgb, const cv::Rect& box, double smoothing);
  std::vector<std::vector<cv::Rect>> detect_rgb(const cv::Mat& rgb);
  void fail(std::string reason);

  NeuralReaderOptions options_;
  std::string reason_;
  std::unique_ptr<Networks> nets_;
};

}  // namespace varnock
