#include "recognition/ocr_engine.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "recognition/unicode_text.h"

namespace varnock {

namespace {

// ---- digest: 128 bits over every byte of a picture -------------------------------------------

// Two 64-bit lanes; each step is a bijection of the lane state for a fixed word and of the word for
// a fixed state, so any single changed word always changes both lanes.
class Digest {
 public:
  void update(const std::uint8_t* data, std::size_t size) {
    while (size > 0 && pending_ > 0) {
      buffer_[pending_++] = *data++;
      --size;
      if (pending_ == 8) {
        std::uint64_t word;
        std::memcpy(&word, buffer_, 8);
        absorb(word);
        pending_ = 0;
      }
    }
    while (size >= 8) {
      std::uint64_t word;
      std::memcpy(&word, data, 8);
      absorb(word);
      data += 8;
      size -= 8;
    }
    while (size > 0) {
      buffer_[pending_++] = *data++;
      --size;
    }
  }

  std::array<std::uint64_t, 2> finish() {
    std::uint64_t tail = 0;
    std::memcpy(&tail, buffer_, pending_);
    absorb(tail ^ (static_cast<std::uint64_t>(pending_) << 56));
    const std::uint64_t length = total_;
    return {fmix(a_ ^ length), fmix(b_ + length * 0x9e3779b97f4a7c15ULL)};
  }

 private:
  static std::uint64_t rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
  static std::uint64_t fmix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
  }
  void absorb(std::uint64_t word) {
    a_ = rotl(a_ ^ (word * 0x87c37b91114253d5ULL), 31) * 0x4cf5ad432745937fULL;
    b_ = rotl(b_ ^ (word * 0x9e3779b97f4a7c15ULL), 29) * 0xd6e8feb86659fd93ULL;
    ++total_;
  }

  std::uint64_t a_ = 0x243f6a8885a308d3ULL;
  std::uint64_t b_ = 0x13198a2e03707344ULL;
  std::uint64_t total_ = 0;
  std::uint8_t buffer_[8] = {};
  std::size_t pending_ = 0;
};

std::array<std::uint64_t, 2> digest_of(const ImageView& image) {
  Digest digest;
  const std::size_t row = image.row_bytes();
  const std::size_t stride = image.row_stride();
  if (stride == row) {
    digest.update(image.data, row * static_cast<std::size_t>(image.height));
  } else {
    for (int y = 0; y < image.height; ++y)
      digest.update(image.data + stride * static_cast<std::size_t>(y), row);
  }
  return digest.finish();
}

// ---- validation ---------------------------------------------------------------------------------

std::optional<std::string> check_view(const ImageView& image) {
  if (image.data == nullptr || image.width <= 0 || image.height <= 0 ||
      (image.channels != 1 && image.channels != 3 && image.channels != 4) ||
      (image.stride != 0 && image.stride < image.row_bytes())) {
    return std::string(ocr_errors::INVALID_IMAGE);
  }
  if (static_cast<std::int64_t>(image.width) * image.height > MAX_OCR_PIXELS) {
    return std::string(ocr_errors::IMAGE_TOO_LARGE);
  }
  return std::nullopt;
}

OCRResult failure(const char* name) {
  return OCRResult{"", std::nullopt, std::string(name)};
}

cv::Mat as_mat(GreyImage& image) {
  return cv::Mat(image.height, image.width, CV_8UC1, image.pixels.data());
}

}  // namespace

// ---- preprocessing ------------------------------------------------------------------------------

std::uint8_t luma_601(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // The weights in thousandths, rounded to the nearest level.
  return static_cast<std::uint8_t>((r * 299U + g * 587U + b * 114U + 500U) / 1000U);
}

GreyImage to_grey(const ImageView& image) {
  if (check_view(image) == std::string(ocr_errors::INVALID_IMAGE)) {
    throw std::invalid_argument("image has no pixels");
  }
  GreyImage grey{image.width, image.height, {}};
  grey.pixels.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
  std::uint8_t* out = grey.pixels.data();
  const std::size_t stride = image.row_stride();
  const int channels = image.channels;
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* in = image.data + stride * static_cast<std::size_t>(y);
    if (channels == 1) {
      std::memcpy(out, in, static_cast<std::size_t>(image.width));
      out += image.width;
      continue;
    }
    for (int x = 0; x < image.width; ++x, in += channels) *out++ = luma_601(in[0], in[1], in[2]);
  }
  return grey;
}

void enhance_contrast(GreyImage& image) {
  if (image.pixels.empty()) return;
  std::uint64_t sum = 0;
  for (std::uint8_t p : image.pixels) sum += p;
  const std::uint64_t n = image.pixels.size();
  // The mean rounded to the nearest level, an exact half to the even neighbour.
  std::uint64_t mean = sum / n;
  const std::uint64_t rest = sum % n;
  if (2 * rest > n || (2 * rest == n && (mean & 1U) != 0)) ++mean;
  // m + 1.8 (p - m), in tenths so the truncation is exact.
  std::array<std::uint8_t, 256> table{};
  const int m = static_cast<int>(mean);
  for (int p = 0; p < 256; ++p) {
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
  cv::Mat dst = as_mat(out);
  cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_CUBIC);
  return out;
}

void apply_threshold(GreyImage& image) {
  for (std::uint8_t& p : image.pixels) p = p > 160 ? 255 : 0;
}

void stretch_levels(GreyImage& image) {
  if (image.pixels.empty()) return;
  const auto [lo_it, hi_it] = std::minmax_element(image.pixels.begin(), image.pixels.end());
  const int lo = *lo_it;
  const int hi = *hi_it;
  if (hi <= lo) return;
  std::array<std::uint8_t, 256> table{};
  for (int p = lo; p <= hi; ++p)
    table[static_cast<std::size_t>(p)] = static_cast<std::uint8_t>((p - lo) * 255 / (hi - lo));
  for (std::uint8_t& p : image.pixels) p = table[p];
}

GreyImage OCREngine::preprocess(const ImageView& image) const {
  GreyImage grey = to_grey(image);
  enhance_contrast(grey);
  GreyImage big = enlarge_twice(grey);
  if (threshold_) apply_threshold(big);
  stretch_levels(big);
  return big;
}

// ---- text cleaning ------------------------------------------------------------------------------

namespace {

// Every run of white space becomes one space; none is left at either end.
std::string collapse_white_space(std::u32string_view line) {
  std::u32string out;
  bool gap = false;
  for (char32_t c : line) {
    if (unicode::is_white_space(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += U' ';
    gap = false;
    out += c;
  }
  return unicode::to_utf8(out);
}

std::string trim_white_space(const char* text) {
  const std::u32string points = unicode::to_code_points(text);
  std::size_t begin = 0, end = points.size();
  while (begin < end && unicode::is_white_space(points[begin])) ++begin;
  while (end > begin && unicode::is_white_space(points[end - 1])) --end;
  return unicode::to_utf8(std::u32string_view(points).substr(begin, end - begin));
}

}  // namespace

std::string clean_ocr_lines(const std::string& text) {
  std::string out;
  std::unordered_set<std::string> seen;
  const std::u32string points = unicode::to_code_points(text);
  for (std::u32string_view line : unicode::split_lines(points)) {
    std::string cleaned = collapse_white_space(line);
    if (cleaned.empty() || !seen.insert(cleaned).second) continue;
    if (!out.empty()) out += '\n';
    out += cleaned;
  }
  return out;
}

// ---- files --------------------------------------------------------------------------------------

std::optional<std::string> read_image_file(const std::filesystem::path& path, int& width, int& height,
                                           std::vector<std::uint8_t>& rgb) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return std::string(ocr_errors::FILE_NOT_FOUND);
  if (!std::filesystem::is_regular_file(status)) return std::string(ocr_errors::UNREADABLE_FILE);
  // The file is read whole before decoding; anything bigger than the largest picture within the
  // pixel limit could be (40 megapixels of 48-bit colour) is refused unread.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::string(ocr_errors::UNREADABLE_FILE);
  if (size > MAX_OCR_FILE_BYTES) return std::string(ocr_errors::IMAGE_TOO_LARGE);
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::string(ocr_errors::UNREADABLE_FILE);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::string(ocr_errors::UNREADABLE_FILE);
  if (bytes.empty()) return std::string(ocr_errors::NOT_AN_IMAGE);

  // The header first, so a huge picture is refused before it is decoded.
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
  if (pixReadHeaderMem(bytes.data(), bytes.size(), &format, &w, &h, &bps, &spp, &cmap) != 0 || w <= 0 ||
      h <= 0) {
    return std::string(ocr_errors::NOT_AN_IMAGE);
  }
  if (static_cast<std::int64_t>(w) * h > MAX_OCR_PIXELS) return std::string(ocr_errors::IMAGE_TOO_LARGE);

  PIX* pix = pixReadMem(bytes.data(), bytes.size());
  if (pix == nullptr) return std::string(ocr_errors::NOT_AN_IMAGE);
  PIX* rgba = pixConvertTo32(pix);
  pixDestroy(&pix);
  if (rgba == nullptr) return std::string(ocr_errors::NOT_AN_IMAGE);
  width = static_cast<int>(pixGetWidth(rgba));
  height = static_cast<int>(pixGetHeight(rgba));
  rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  const l_uint32* data = pixGetData(rgba);
  const l_int32 wpl = pixGetWpl(rgba);
  std::uint8_t* out = rgb.data();
  for (int y = 0; y < height; ++y) {
    const l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    for (int x = 0; x < width; ++x) {
      const l_uint32 word = line[x];  // red in the top byte, then green, blue, alpha
      *out++ = static_cast<std::uint8_t>(word >> 24);
      *out++ = static_cast<std::uint8_t>(word >> 16);
      *out++ = static_cast<std::uint8_t>(word >> 8);
    }
  }
  pixDestroy(&rgba);
  return std::nullopt;
}

GreyImage tesseract_input(const GreyImage& preprocessed) {
  GreyImage input = preprocessed;
  std::uint64_t sum = 0;
  for (const std::uint8_t p : input.pixels) sum += p;
  if (sum * 2 < static_cast<std::uint64_t>(255) * input.pixels.size()) {
    for (std::uint8_t& p : input.pixels) p = static_cast<std::uint8_t>(255 - p);
  }
  return input;
}

// ---- the engine ---------------------------------------------------------------------------------

struct OCREngine::Tesseract {
  tesseract::TessBaseAPI api;
  bool ready = false;
};

OCREngine::OCREngine(bool threshold) : threshold_(threshold) {}

OCREngine::~OCREngine() {
  if (tesseract_ && tesseract_->ready) tesseract_->api.End();
}

bool OCREngine::ensure_engine() {
  if (tesseract_ && tesseract_->ready) return true;
  if (!tesseract_) tesseract_ = std::make_unique<Tesseract>();
  // Leptonica reports every unreadable file on stderr; failures come back as values here.
  setMsgSeverity(L_SEVERITY_NONE);
  if (tesseract_->api.Init(nullptr, "eng") != 0) return false;
  // Diagnostics only ("Estimating resolution as ..." on every page); recognition is unaffected.
  tesseract_->api.SetVariable("debug_file", "/dev/null");
  tesseract_->api.SetPageSegMode(tesseract::PSM_AUTO);
  tesseract_->ready = true;
  return true;
}

OCRResult OCREngine::recognize(const GreyImage& preprocessed) {
  if (preprocessed.width <= 0 || preprocessed.height <= 0 ||
      preprocessed.pixels.size() != static_cast<std::size_t>(preprocessed.width) * preprocessed.height) {
    return failure(ocr_errors::INVALID_IMAGE);
  }
  if (!ensure_engine()) return failure(ocr_errors::NO_LANGUAGE_DATA);
  tesseract::TessBaseAPI& api = tesseract_->api;
  const GreyImage input = tesseract_input(preprocessed);
  api.SetImage(input.pixels.data(), input.width, input.height, 1, input.width);
  if (api.Recognize(nullptr) != 0) {
    api.Clear();
    return failure(ocr_errors::RECOGNITION_FAILED);
  }

  std::string text;
  std::string line;
  double confidence_sum = 0;
  int confidence_count = 0;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    while (!it->Empty(tesseract::RIL_BLOCK)) {
      if (it->Empty(tesseract::RIL_WORD)) {
        if (!it->Next(tesseract::RIL_WORD)) break;
        continue;
      }
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) && !line.empty()) {
        text += line;
        text += '\n';
        line.clear();
      }
      std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_WORD));
      const std::string word = raw ? trim_white_space(raw.get()) : std::string();
      if (!word.empty()) {
        if (!line.empty()) line += ' ';
        line += word;
        const float confidence = it->Confidence(tesseract::RIL_WORD);
        if (!std::isnan(confidence) && confidence >= 0) {
          confidence_sum += confidence;
          ++confidence_count;
        }
      }
      if (!it->Next(tesseract::RIL_WORD)) break;
    }
  }
  text += line;
  it.reset();
  api.Clear();

  OCRResult result;
  result.raw_text = clean_ocr_lines(text);
  if (confidence_count > 0) result.confidence = confidence_sum / confidence_count;
  return result;
}

OCRResult OCREngine::ocr_checked(const ImageView& image) {
  if (auto error = check_view(image)) return failure(error->c_str());

  const auto digest = digest_of(image);
  if (const std::ptrdiff_t i = find_cached(image, digest); i >= 0) {
    std::rotate(cache_.begin(), cache_.begin() + i, cache_.begin() + i + 1);
    return cache_.front().result;
  }

  OCRResult result = recognize(preprocess(image));
  // Failures are not remembered: a missing language pack may be installed while the program runs.
  if (!result.error) {
    if (cache_.size() == OCR_CACHE_ENTRIES) cache_.pop_back();
    cache_.insert(cache_.begin(), CacheEntry{digest, image.width, image.height, image.channels, result});
  }
  return result;
}

OCRResult OCREngine::ocr_image(const ImageView& image) {
  try {
    return ocr_checked(image);
  } catch (const std::bad_alloc&) {
    return failure(ocr_errors::OUT_OF_MEMORY);
  } catch (const std::invalid_argument&) {
    return failure(ocr_errors::INVALID_IMAGE);
  } catch (...) {
    return failure(ocr_errors::INTERNAL_ERROR);
  }
}

OCRResult OCREngine::ocr_image(const std::filesystem::path& path) {
  try {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    if (auto error = read_image_file(path, width, height, rgb)) return failure(error->c_str());
    return ocr_checked(ImageView{rgb.data(), width, height, 3, 0});
  } catch (const std::bad_alloc&) {
    return failure(ocr_errors::OUT_OF_MEMORY);
  } catch (...) {
    return failure(ocr_errors::INTERNAL_ERROR);
  }
}

std::ptrdiff_t OCREngine::find_cached(const ImageView& image,
                                      const std::array<std::uint64_t, 2>& digest) const {
  for (std::size_t i = 0; i < cache_.size(); ++i) {
    const CacheEntry& entry = cache_[i];
    if (entry.digest == digest && entry.width == image.width && entry.height == image.height &&
        entry.channels == image.channels) {
      return static_cast<std::ptrdiff_t>(i);
    }
  }
  return -1;
}

bool OCREngine::is_cached(const ImageView& image) const {
  if (check_view(image)) return false;
  return find_cached(image, digest_of(image)) >= 0;
}

std::size_t OCREngine::cache_size() const {
  return cache_.size();
}

void OCREngine::clear_cache() {
  cache_.clear();
}

// ---- single-threaded OpenMP ---------------------------------------------------------------------

void ensure_single_threaded_ocr(char** argv, const char* executable) {
#ifdef _WIN32
  // The Windows Tesseract is built without OpenMP: it runs on the calling thread, nothing to limit.
  (void)argv;
  (void)executable;
#else
  const char* limit = std::getenv("OMP_THREAD_LIMIT");
  if (limit != nullptr && *limit != '\0') return;
  if (argv == nullptr || argv[0] == nullptr || executable == nullptr) return;
  if (setenv("OMP_THREAD_LIMIT", "1", 1) != 0) return;
  execv(executable, argv);
  // Still here: the program goes on with OpenMP's default, only slower.
#endif
}

}  // namespace varnock
