#pragma once

// What a reading of a picture gives: plain values, shared by the OCR engine and the stabilizer
// (which needs the word confidences, not the engine).

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace varnock {

struct OCRResult {
  std::string raw_text;              // one cleaned line per text line, joined by line feeds
  std::optional<double> confidence;  // mean word confidence, 0-100
  std::optional<std::string> error;  // one word naming the kind of failure
  // For each line of raw_text, the confidence (0-100) of each of its words, a word being what
  // stands between single spaces. Empty for a result that holds no reading (a failure, no text).
  std::vector<std::vector<double>> word_confidences;
  // Read over a cluttered background (sharp scene edges around the text), where misreads of the
  // scene's shapes and of the text come with more confidence: its tags must pass the busy gate.
  bool busy_background = false;
  // Of a busy background, that its sharp edges measured as cluttered (a scene in focus, whose
  // shapes move under the text), not only that Tesseract doubted the words of a calm picture (as
  // over an out-of-focus scene, where the text looks the same from frame to frame).
  bool sharp_background = false;

  bool operator==(const OCRResult&) const = default;
};

// One word as Tesseract read it, confidence 0-100 (negative or not a number: none given).
struct OCRWord {
  std::string text;
  double confidence = 0.0;

  bool operator==(const OCRWord&) const = default;
};

// Whether a word was read under `level`; one without a confidence counts as read under every level.
inline bool read_under(const OCRWord& w, double level) {
  return std::isnan(w.confidence) || w.confidence < level;
}

}  // namespace varnock
