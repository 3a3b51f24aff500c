#pragma once

#include <cstdint>
#include <vector>

namespace varnock {

// A captured picture: 8-bit red, green, blue per pixel, rows packed (stride = 3 * width).
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  bool operator==(const RgbImage&) const = default;
};

}  // namespace varnock
