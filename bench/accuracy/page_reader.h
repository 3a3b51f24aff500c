#pragma once

// The reading the engine did before it read text bands, kept so the benchmarks can measure the
// change in the same run: grey (ITU-R 601 luma), contrast 1.8 around the rounded mean, twice the
// size (bicubic), full-range stretch, inverted when mostly dark, and one Tesseract page with
// automatic layout.

#include <memory>

#include "recognition/ocr_engine.h"

namespace varnock::bench {

class PageReader {
 public:
  PageReader();
  ~PageReader();
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  // The picture handed to Tesseract.
  static GreyImage page_of(const ImageView& image);
  // Reads without any cache; word confidences are filled like the engine's.
  OCRResult read(const ImageView& image);

 private:
  struct Tesseract;
  std::unique_ptr<Tesseract> tesseract_;
};

}  // namespace varnock::bench
