// Arbitrary bytes as an image file the user uploads: reading must never crash and must either
// give a picture of the size it claims or an error name; on a small share of the readable
// inputs the whole recognition runs on the file, which must never report an error together with
// text.
// link: varnock_recognition_ocr varnock_recognition

#include <leptonica/allheaders.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recognition/ocr_engine.h"

namespace {

const std::filesystem::path& image_path() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("varnock-fuzz-image-" + std::to_string(::getpid()));
  return path;
}

varnock::OCREngine& engine() {
  static varnock::OCREngine* e = [] {
    setMsgSeverity(L_SEVERITY_NONE);  // the image library reports every broken file on stderr
    return new varnock::OCREngine;
  }();
  return *e;
}

// Recognition costs tens of milliseconds even on a tiny picture; one readable input in sixteen.
bool run_recognition(const std::uint8_t* data, std::size_t size) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return (h & 15u) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  varnock::OCREngine& ocr = engine();
  {
    std::ofstream out(image_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  const auto error = varnock::read_image_file(image_path(), width, height, rgb);
  if (error) {
    if (error->empty() || error->find(' ') != std::string::npos) std::abort();
    return 0;
  }
  if (width <= 0 || height <= 0 ||
      rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)
    std::abort();

  // Large pictures only cost time here; the size limits have their own tests.
  if (static_cast<std::int64_t>(width) * height <= 256 * 256 && run_recognition(data, size)) {
    ocr.clear_cache();
    const varnock::OCRResult result = ocr.ocr_image(image_path());
    if (result.error && (!result.raw_text.empty() || result.confidence)) std::abort();
    if (result.confidence && (*result.confidence < 0 || *result.confidence > 100)) std::abort();
  }
  return 0;
}
