/*
 * Turns a picture into grey, contrast-raised, doubled, dark-on-light pixels and has Tesseract read
 * them as one page. The read goes through page_of, then one Tesseract instance that is set up once
 * and reused, so each read clears its results before returning. Recognised words are grouped by
 * text line with their confidences, and assemble_ocr_result builds the result from those groups.
 */
#include "accuracy/page_reader.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>

namespace varnock::bench {

namespace {

void enhance_contrast(GreyImage& image) {
  if (image.pixels.empty()) return;
  std::uint64_t sum = 0;
  for (std::uint8_t p : image.pixels) sum += p;
  const std::uint64_t n = image.pixels.size();
  std::uint64_t mean = sum / n;
  const std::uint64_t rest = sum % n;
  // Rounds the mean to nearest, with exact halves going to the even number: 2.5 stays 2, 3.5
  // becomes 4.
  if (2 * rest > n || (2 * rest == n && (mean & 1U) != 0)) ++mean;
  std::array<std::uint8_t, 256> table{};
  const int m = static_cast<int>(mean);
  for (int p = 0; p < 256; ++p) {
    // Works in tenths to stay in integers. With mean 100, level 150 gives 1900 and becomes 190, 40
    // gives -80 and is cut to 0, and 200 gives 2800 and is cut to 255.
    const int tenths = 10 * m + 18 * (p - m);
    table[static_cast<std::size_t>(p)] =
        static_cast<std::uint8_t>(tenths <= 0 ? 0 : std::min(255, tenths / 10));
  }
  for (std::uint8_t& p : image.pixels) p = table[p];
}

GreyImage enlarge_twice(const GreyImage& image) {
  GreyImage out{image.width * 2, image.height * 2, {}};
  out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
  const cv::Mat src(image.height, image.width, CV_8UC1, const_cast<std::uint8_t*>(image.pixels.data()));
  // Wraps the buffer of out, already sized above. Size and type match what cv::resize needs, so it
  // writes there instead of allocating its own.
  cv::Mat dst(out.height, out.width, CV_8UC1, out.pixels.data());
  cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_CUBIC);
  return out;
}

}  // namespace

struct PageReader::Tesseract {
  tesseract::TessBaseAPI api;
  bool ready = false;
};

PageReader::PageReader() : tesseract_(std::make_unique<Tesseract>()) {
  // Init returns 0 on success; read checks this flag before it touches the api.
  tesseract_->ready = tesseract_->api.Init(nullptr, "eng") == 0;
  tesseract_->api.SetVariable("debug_file", "/dev/null");
  tesseract_->api.SetPageSegMode(tesseract::PSM_AUTO);
}

PageReader::~PageReader() {
  if (tesseract_->ready) tesseract_->api.End();
}

GreyImage PageReader::page_of(const ImageView& image) {
  GreyImage grey = to_grey(image);
  enhance_contrast(grey);
  GreyImage page = enlarge_twice(grey);
  stretch_levels(page);
  std::uint64_t sum = 0;
  for (const std::uint8_t p : page.pixels) sum += p;
  // True when the mean is below 127.5, compared without division, so an empty page is left alone.
  if (sum * 2 < static_cast<std::uint64_t>(255) * page.pixels.size()) {
    for (std::uint8_t& p : page.pixels) p = static_cast<std::uint8_t>(255 - p);
  }
  return page;
}

OCRResult PageReader::read(const ImageView& image) {
  OCRResult result;
  if (!tesseract_->ready) {
    result.error = ocr_errors::NO_LANGUAGE_DATA;
    return result;
  }
  const GreyImage page = page_of(image);
  tesseract::TessBaseAPI& api = tesseract_->api;
  // One byte per pixel and rows without padding, so the stride equals the width.
  api.SetImage(page.pixels.data(), page.width, page.height, 1, page.width);
  if (api.Recognize(nullptr) != 0) {
    api.Clear();
    result.error = ocr_errors::RECOGNITION_FAILED;
    return result;
  }
  std::vector<std::vector<OCRWord>> lines;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    do {
      // In a do-while, continue still evaluates the condition, so the iterator moves on.
      if (it->Empty(tesseract::RIL_WORD)) continue;
      if (lines.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) lines.emplace_back();
      // Tesseract hands over an array made with new[], which the caller must free.
      std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_WORD));
      if (!raw) continue;
      lines.back().push_back(OCRWord{raw.get(), it->Confidence(tesseract::RIL_WORD)});
    } while (it->Next(tesseract::RIL_WORD));
  }
  // The iterator points into results the api owns, so it goes before Clear frees them.
  it.reset();
  api.Clear();
  return assemble_ocr_result(lines);
}

}  // namespace varnock::bench
