#pragma once

// Pictures to text: a fixed preprocessing (grey, contrast, twice the size, optional threshold,
// full-range stretch) and one long-lived Tesseract engine. ocr_image never throws: every failure
// comes back as an OCRResult with a one-word error name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnock {

struct OCRResult {
  std::string raw_text;              // one cleaned line per Tesseract text line, joined by line feeds
  std::optional<double> confidence;  // mean word confidence, 0-100
  std::optional<std::string> error;  // one word naming the kind of failure

  bool operator==(const OCRResult&) const = default;
};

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

// The steps of preprocessing, public so each can be checked on its own.
std::uint8_t luma_601(std::uint8_t r, std::uint8_t g, std::uint8_t b);
GreyImage to_grey(const ImageView& image);
void enhance_contrast(GreyImage& image);  // factor 1.8 around the rounded mean level
GreyImage enlarge_twice(const GreyImage& image);
void apply_threshold(GreyImage& image);  // > 160 becomes 255, the rest 0
void stretch_levels(GreyImage& image);   // darkest to 0, brightest to 255; one level: unchanged

// The picture handed to Tesseract: the preprocessed one, inverted when its mean level is below the
// middle of the range. Tesseract's line recogniser reads dark text on light and reads a poor line a
// second time inverted, so light game text would cost every line two passes; lines of the other
// polarity still get that second try.
GreyImage tesseract_input(const GreyImage& preprocessed);

// Splits at line boundaries, folds white-space runs to one space, trims, drops empty and repeated
// lines, joins with line feeds.
std::string clean_ocr_lines(const std::string& text);

class OCREngine {
 public:
  explicit OCREngine(bool threshold = false);
  ~OCREngine();
  OCREngine(const OCREngine&) = delete;
  OCREngine& operator=(const OCREngine&) = delete;

  bool threshold() const { return threshold_; }

  // Throws std::invalid_argument for a view without pixels, std::bad_alloc when memory runs out.
  GreyImage preprocess(const ImageView& image) const;

  OCRResult ocr_image(const ImageView& image);
  OCRResult ocr_image(const std::filesystem::path& path);

  // Recognition of an already preprocessed picture, without the cache.
  OCRResult recognize(const GreyImage& preprocessed);

  // Whether ocr_image would answer this picture from the cache.
  bool is_cached(const ImageView& image) const;
  std::size_t cache_size() const;
  void clear_cache();

 private:
  struct Tesseract;
  struct CacheEntry {
    std::array<std::uint64_t, 2> digest{};
    int width = 0;
    int height = 0;
    int channels = 0;
    OCRResult result;
  };

  OCRResult ocr_checked(const ImageView& image);
  std::ptrdiff_t find_cached(const ImageView& image, const std::array<std::uint64_t, 2>& digest) const;
  bool ensure_engine();

  bool threshold_;
  std::unique_ptr<Tesseract> tesseract_;
  std::vector<CacheEntry> cache_;  // most recently used first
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
