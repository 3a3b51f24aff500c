// link: varnock_recognition
// The first bytes choose the settings; the rest is split into frames at NUL bytes, each fed with a
// fake clock that moves forward by a byte-chosen step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "recognition/multiframe.h"

// Feeds one input through a single stabilizer and aborts when a returned name or the frame window
// leaves its bounds. Inputs under four bytes are skipped, because the settings use up bytes 0 to
// 3.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const int window = static_cast<int>(data[0] % 6) - 1;       // -1..4
  const int minimum = static_cast<int>(data[1] % 5) - 1;      // -1..3
  const int threshold = static_cast<int>(data[2] % 110) - 5;  // -5..104
  const double cooldown = static_cast<double>(data[3] % 40);
  double now = 1'700'000'000.0;
  varnock::MultiFrameNameStabilizer stabilizer("zone", window, minimum, threshold, cooldown,
                                               [&now] { return now; });
  std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    const std::string_view frame = rest.substr(0, nul);
    // Without another NUL the frame was the whole rest, so the loop ends; two NULs in a row give
    // an empty frame.
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    // A non-empty frame cannot start with NUL, so this runs from -19 to 235 and also covers
    // confidences outside 0 to 100.
    const double confidence = frame.empty() ? 0.0 : static_cast<unsigned char>(frame[0]) - 20.0;
    now += frame.empty() ? 0.5 : static_cast<unsigned char>(frame.back()) % 25;
    for (const auto& name : stabilizer.add_frame(frame, confidence)) {
      // Compared with the minimum the stabilizer reports, since the one passed in may be -1 or 0.
      if (name.frames_seen < stabilizer.minimum_frames()) std::abort();
      if (name.stability <= 0.0 || name.stability > 1.0) std::abort();
      if (name.ocr_confidence < 0.0 || name.ocr_confidence > 1.0) std::abort();
      if (name.display_name.empty() || name.variants.empty()) std::abort();
    }
    if (stabilizer.frames().size() > static_cast<std::size_t>(stabilizer.window_size())) std::abort();
  }
  return 0;
}
