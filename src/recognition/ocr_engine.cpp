#include "recognition/ocr_engine.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <span>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "recognition/second_reader.h"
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
  OCRResult result;
  result.error = std::string(name);
  return result;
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

// ---- text maps ----------------------------------------------------------------------------------

namespace {

// A dark-text map is only made where the local median brightness is at least this.
constexpr int LIGHT_SURROUND = 128;

// The picture as an OpenCV matrix of 1 or 3 channels; a fourth channel is dropped.
cv::Mat colour_mat(const ImageView& image) {
  const cv::Mat view(image.height, image.width, CV_8UC(image.channels), const_cast<std::uint8_t*>(image.data),
                     image.row_stride());
  if (image.channels != 4) return view;
  cv::Mat rgb;
  cv::cvtColor(view, rgb, cv::COLOR_RGBA2RGB);
  return rgb;
}

GreyImage grey_of(const cv::Mat& mat) {
  GreyImage out{mat.cols, mat.rows, {}};
  out.pixels.resize(static_cast<std::size_t>(mat.cols) * static_cast<std::size_t>(mat.rows));
  cv::Mat dst(mat.rows, mat.cols, CV_8UC1, out.pixels.data());
  mat.copyTo(dst);
  return out;
}

cv::Mat mat_of(const GreyImage& image) {
  return cv::Mat(image.height, image.width, CV_8UC1, const_cast<std::uint8_t*>(image.pixels.data()));
}

bool valid_grey(const GreyImage& image) {
  return image.width > 0 && image.height > 0 &&
         image.pixels.size() == static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
}

// Otsu's threshold of a (part of a) map, never below MIN_TEXT_CONTRAST - 1: levels above it are text.
double text_threshold(const cv::Mat& map) {
  cv::Mat packed = map.isContinuous() ? map : map.clone();
  cv::Mat ignored;
  const double otsu = cv::threshold(packed, ignored, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  return std::max(otsu, static_cast<double>(MIN_TEXT_CONTRAST - 1));
}

cv::Rect cv_rect(const PixelRect& r) {
  return cv::Rect(r.x, r.y, r.width, r.height);
}

// A flat shape larger than the background window (a colour swatch, an avatar) leaves its rim in a
// map, a ring or its corners around the middle where the median is its own colour; read, it is a
// letter ("0", "C2)", "QO") beside the line's name. Such components are taken out of the map,
// with the pixel around them:
//  - where a quarter of their pixels lie within reach of the middle of a flat patch FLAT_PATCH
//    pixels across (every channel within FLAT_RANGE) of their own colour that the map leaves out
//    (the shape's middle). A stroke of text is a few pixels thick and all in the map, large text
//    too: no such middle is near it;
//  - where they enclose their own colour: the pixels a ring leaves free in its box (a pixel away
//    from the map's text) are within MIN_TEXT_CONTRAST of its own in every channel. JPEG blurs a
//    small swatch's colour at its edges, so few of its pixels are near a flat middle of their
//    colour. A glyph's free pixels are its background, a ring's its shape;
//  - and the other pieces of a rim so found.
// Bold text over about 50 px has strokes half the window thick: the map is hollow there already.
constexpr int FLAT_PATCH = 7;
constexpr int FLAT_RANGE = MIN_TEXT_CONTRAST * 3 / 4;

cv::Mat flat_patches(const cv::Mat& colour) {
  const cv::Mat patch = cv::Mat::ones(FLAT_PATCH, FLAT_PATCH, CV_8UC1);
  cv::Mat high, low, range;
  cv::dilate(colour, high, patch);
  cv::erode(colour, low, patch);
  cv::absdiff(high, low, range);
  if (range.channels() > 1) {
    std::vector<cv::Mat> parts;
    cv::split(range, parts);
    for (std::size_t c = 1; c < parts.size(); ++c) cv::max(parts[0], parts[c], parts[0]);
    range = parts[0];
  }
  return range < FLAT_RANGE;
}

void drop_flat_shapes(cv::Mat& map, const cv::Mat& colour, const cv::Mat& flat) {
  cv::Mat binary;
  cv::threshold(map, binary, text_threshold(map), 255, cv::THRESH_BINARY);
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(binary, labels, stats, centroids, 8, CV_32S);
  const int channels = colour.channels();
  // Pixels within reach of the middle of a flat patch outside the map's text (a thick stroke of
  // large text is flat inside, and all of it is text). Such a middle is of the pixel's own colour:
  // the pixel lies in its patch, whose every channel spans less than FLAT_RANGE.
  cv::Mat near_middles;
  cv::dilate(flat & (binary == 0), near_middles, cv::Mat::ones(FLAT_PATCH, FLAT_PATCH, CV_8UC1));
  const auto n = static_cast<std::size_t>(count);
  std::vector<int> on_shapes(n, 0);
  std::vector<std::array<double, 3>> sums(n, {0, 0, 0});
  for (int y = 0; y < labels.rows; ++y) {
    const int* label = labels.ptr<int>(y);
    const std::uint8_t* pixel = colour.ptr<std::uint8_t>(y);
    const std::uint8_t* on_shape = near_middles.ptr<std::uint8_t>(y);
    for (int x = 0; x < labels.cols; ++x) {
      if (label[x] == 0) continue;
      const auto i = static_cast<std::size_t>(label[x]);
      for (int c = 0; c < channels; ++c) sums[i][static_cast<std::size_t>(c)] += pixel[x * channels + c];
      if (on_shape[x] != 0) ++on_shapes[i];
    }
  }
  const auto box_of = [&](int i) {
    return cv::Rect(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                    stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
  };
  cv::Mat near;
  cv::dilate(binary, near, cv::Mat::ones(3, 3, CV_8UC1));
  // Whether a ring (at least half the window across, where the window can leave its middle out)
  // holds its own colour.
  const auto encloses_own_colour = [&](int i) {
    const cv::Rect box = box_of(i);
    if (2 * box.width < BACKGROUND_WINDOW || 2 * box.height < BACKGROUND_WINDOW) return false;
    double own[3] = {0, 0, 0};
    double free[3] = {0, 0, 0};
    int owned = 0;
    int freed = 0;
    for (int y = box.y; y < box.y + box.height; ++y) {
      const int* label = labels.ptr<int>(y);
      const std::uint8_t* around = near.ptr<std::uint8_t>(y);
      const std::uint8_t* pixel = colour.ptr<std::uint8_t>(y);
      for (int x = box.x; x < box.x + box.width; ++x) {
        double* sum = label[x] == i ? own : around[x] == 0 ? free : nullptr;
        if (sum == nullptr) continue;
        ++(sum == own ? owned : freed);
        for (int c = 0; c < channels; ++c) sum[c] += pixel[x * channels + c];
      }
    }
    if (freed * 10 < box.area()) return false;  // a glyph filling its box leaves nothing to judge by
    for (int c = 0; c < channels; ++c) {
      if (std::abs(own[c] / owned - free[c] / freed) >= MIN_TEXT_CONTRAST) return false;
    }
    return true;
  };
  const auto glyph_high = [&](int i) {
    const int height = stats.at<int>(i, cv::CC_STAT_HEIGHT);
    return height >= MIN_GLYPH_HEIGHT && height <= MAX_GLYPH_HEIGHT;  // others are never taken for text
  };
  std::vector<char> drop(n, 0);
  std::vector<int> shapes;
  for (int i = 1; i < count; ++i) {
    if (!glyph_high(i)) continue;
    if (on_shapes[static_cast<std::size_t>(i)] * 4 < stats.at<int>(i, cv::CC_STAT_AREA) &&
        !encloses_own_colour(i)) {
      continue;
    }
    drop[static_cast<std::size_t>(i)] = 1;
    shapes.push_back(i);
  }
  if (shapes.empty()) return;
  // The other pieces of a shape's rim (JPEG shifts the colour of a swatch's edge, so its corners
  // fare differently): components of its colour within a patch of a piece taken out.
  const auto same_colour = [&](int i, int j) {
    const auto a = static_cast<std::size_t>(i);
    const auto b = static_cast<std::size_t>(j);
    for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c) {
      const double mine = sums[a][c] / stats.at<int>(i, cv::CC_STAT_AREA);
      const double theirs = sums[b][c] / stats.at<int>(j, cv::CC_STAT_AREA);
      if (std::abs(mine - theirs) >= MIN_TEXT_CONTRAST) return false;
    }
    return true;
  };
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    const int j = shapes[s];
    const cv::Rect reach_of =
        box_of(j) - cv::Point(FLAT_PATCH, FLAT_PATCH) + cv::Size(2 * FLAT_PATCH, 2 * FLAT_PATCH);
    for (int i = 1; i < count; ++i) {
      if (drop[static_cast<std::size_t>(i)] != 0 || !glyph_high(i) || (box_of(i) & reach_of).empty() ||
          !same_colour(i, j)) {
        continue;
      }
      drop[static_cast<std::size_t>(i)] = 1;
      shapes.push_back(i);
    }
  }
  cv::Mat dropped = cv::Mat::zeros(map.size(), CV_8UC1);
  for (int y = 0; y < labels.rows; ++y) {
    const int* label = labels.ptr<int>(y);
    std::uint8_t* out = dropped.ptr<std::uint8_t>(y);
    for (int x = 0; x < labels.cols; ++x) {
      if (drop[static_cast<std::size_t>(label[x])] != 0) out[x] = 255;
    }
  }
  cv::dilate(dropped, dropped, cv::Mat::ones(3, 3, CV_8UC1));
  map.setTo(0, dropped);
}

}  // namespace

TextMaps text_maps(const ImageView& image) {
  if (check_view(image) == std::string(ocr_errors::INVALID_IMAGE)) {
    throw std::invalid_argument("image has no pixels");
  }
  const cv::Mat colour = colour_mat(image);
  cv::Mat background;
  cv::medianBlur(colour, background, BACKGROUND_WINDOW);
  cv::Mat difference;
  cv::absdiff(colour, background, difference);
  cv::Mat distance;
  cv::Mat brightness;
  if (colour.channels() == 1) {
    distance = difference;
    brightness = colour;
  } else {
    cv::Mat parts[3];
    cv::split(difference, parts);
    cv::max(parts[0], parts[1], distance);
    cv::max(distance, parts[2], distance);
    cv::split(colour, parts);
    cv::max(parts[0], parts[1], brightness);
    cv::max(brightness, parts[2], brightness);
  }
  cv::Mat surround;
  cv::medianBlur(brightness, surround, BACKGROUND_WINDOW);

  TextMaps maps;
  cv::Mat light = distance.clone();
  light.setTo(0, brightness <= surround);
  const cv::Mat flat = flat_patches(colour);
  drop_flat_shapes(light, colour, flat);
  maps.light = grey_of(light);
  const cv::Mat light_surround = surround >= LIGHT_SURROUND;
  if (cv::countNonZero(light_surround) > 0) {
    cv::Mat dark = cv::Mat::zeros(distance.size(), CV_8UC1);
    distance.copyTo(dark, (brightness < surround) & light_surround);
    drop_flat_shapes(dark, colour, flat);
    maps.dark = grey_of(dark);
  }
  return maps;
}

// ---- text bands ---------------------------------------------------------------------------------

namespace {

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // [x0, x1) x [y0, y1)
  int height() const { return y1 - y0; }
  int width() const { return x1 - x0; }
};

// A solid block: a window, an avatar, a bar. Glyphs are strokes with air between them; only thin
// ones (I, l, 1, a dot, a dash) fill their box, and those are narrow or small.
bool solid_block(int width, int height, int area) {
  return area * 100 >= width * height * 85 && width * 2 >= height;
}

// A small bold letter whose counter the threshold closed (the a of "MantisKarma" at 15 px bold
// fills 85-88 % of its box) is as full as a block, but it is round (a block fills three corners
// of its box or more), no higher than the line's x-height (SOLID_LETTER_PERCENT of its glyphs at
// most) and set as close to the glyphs beside it as letters are (a quarter of their height).
constexpr int SOLID_LETTER_PERCENT = 90;

bool round_corners(const cv::Mat& labels, int label, int x, int y, int width, int height) {
  const int corners = (labels.at<int>(y, x) == label) + (labels.at<int>(y, x + width - 1) == label) +
                      (labels.at<int>(y + height - 1, x) == label) +
                      (labels.at<int>(y + height - 1, x + width - 1) == label);
  return corners <= 2;
}

// A letter's height, and no wider than the line's glyphs are high.
bool letter_sized(int width, int height, int glyph_height) {
  return height * 2 >= glyph_height && height * 100 <= glyph_height * SOLID_LETTER_PERCENT &&
         width <= glyph_height;
}

int letter_gap(int glyph_height) {
  return std::max(2, (glyph_height + 3) / 4);
}

int vertical_overlap(const Box& a, const Box& b) {
  return std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
}

int median_of(std::vector<int> values) {
  const std::size_t at = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// Components of one line, joined left to right.
struct LineOfGlyphs {
  Box box;   // every glyph
  Box core;  // the median top and bottom: where the line runs, whatever a descender or a stray does
  std::vector<int> tops;
  std::vector<int> bottoms;
  std::vector<int> heights;
  int typical = 0;  // the height most glyphs reach: capitals and ascenders, not x-height

  void add(const Box& glyph) {
    if (heights.empty()) {
      box = glyph;
    } else {
      box.x0 = std::min(box.x0, glyph.x0);
      box.y0 = std::min(box.y0, glyph.y0);
      box.x1 = std::max(box.x1, glyph.x1);
      box.y1 = std::max(box.y1, glyph.y1);
    }
    tops.push_back(glyph.y0);
    bottoms.push_back(glyph.y1);
    heights.push_back(glyph.height());
    core = Box{box.x0, median_of(tops), box.x1, median_of(bottoms)};
    if (core.y1 <= core.y0) core.y1 = core.y0 + 1;
    std::vector<int> sorted = heights;
    const std::size_t at = sorted.size() * 3 / 4;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
    typical = sorted[at];
  }
};

// Whether a glyph continues a line: it sits at the line's height, is of a compatible size and
// follows within two glyph heights (wider gaps separate columns).
bool continues(const LineOfGlyphs& line, const Box& glyph) {
  const int h = glyph.height();
  const int t = line.typical;
  if (h * 10 > t * 25 || t * 10 > h * 25) return false;
  if (vertical_overlap(line.core, glyph) * 2 < std::min(h, line.core.height())) return false;
  return glyph.x0 - line.box.x1 <= 2 * std::max(h, t);
}

// A line whose glyphs did not all reach the threshold can come out as several overlapping bands;
// read apart, each would cut glyphs at its edges. Overlapping bands of one line (nearly the same
// rows, glyphs of a size) become one, with the glyph height of the wider. Scenery bands of other
// sizes stay apart: merged, they would spoil the line's reading.
bool pieces_of_one_line(const TextBand& p, const TextBand& q) {
  const PixelRect& a = p.rect;
  const PixelRect& b = q.rect;
  const int overlap = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  if (overlap * 4 < std::max(a.height, b.height) * 3) return false;
  const int g = std::min(p.glyph_height, q.glyph_height);
  const int h = std::max(p.glyph_height, q.glyph_height);
  if (h * 2 > g * 3) return false;
  return std::max(a.x, b.x) < std::min(a.x + a.width, b.x + b.width);
}

void merge_pieces_of_lines(std::vector<TextBand>& bands) {
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < bands.size(); ++i) {
      for (std::size_t j = i + 1; j < bands.size();) {
        if (!pieces_of_one_line(bands[i], bands[j])) {
          ++j;
          continue;
        }
        const PixelRect& a = bands[i].rect;
        const PixelRect& b = bands[j].rect;
        const int x0 = std::min(a.x, b.x);
        const int y0 = std::min(a.y, b.y);
        const int x1 = std::max(a.x + a.width, b.x + b.width);
        const int y1 = std::max(a.y + a.height, b.y + b.height);
        const int glyph_height = a.width >= b.width ? bands[i].glyph_height : bands[j].glyph_height;
        bands[i] = TextBand{PixelRect{x0, y0, x1 - x0, y1 - y0}, glyph_height};
        bands.erase(bands.begin() + static_cast<std::ptrdiff_t>(j));
        merged = true;
        j = i + 1;  // the grown band may now reach bands it did not
      }
    }
  }
}

}  // namespace

std::vector<TextBand> find_text_bands(const GreyImage& map) {
  if (!valid_grey(map)) return {};
  const cv::Mat m = mat_of(map);
  cv::Mat binary;
  cv::threshold(m, binary, text_threshold(m), 255, cv::THRESH_BINARY);
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(binary, labels, stats, centroids, 8, CV_32S);

  std::vector<Box> glyphs;
  std::vector<Box> solids;  // round ones, that may be bold letters
  for (int i = 1; i < count; ++i) {
    const int x = stats.at<int>(i, cv::CC_STAT_LEFT);
    const int y = stats.at<int>(i, cv::CC_STAT_TOP);
    const int w = stats.at<int>(i, cv::CC_STAT_WIDTH);
    const int h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
    if (h < MIN_GLYPH_HEIGHT || h > MAX_GLYPH_HEIGHT) continue;
    if (w * 10 >= map.width * 9) continue;  // a frame or a bar across the picture
    if (solid_block(w, h, stats.at<int>(i, cv::CC_STAT_AREA))) {
      if (round_corners(labels, i, x, y, w, h)) solids.push_back(Box{x, y, x + w, y + h});
      continue;
    }
    glyphs.push_back(Box{x, y, x + w, y + h});
  }
  std::sort(glyphs.begin(), glyphs.end(), [](const Box& a, const Box& b) { return a.x0 < b.x0; });

  std::vector<LineOfGlyphs> lines;
  // Lines that end further left than any glyph can jump can take no more glyphs (they come in x
  // order); only the others are searched, so a huge busy picture costs rows x glyphs, not lines x
  // glyphs.
  std::vector<std::size_t> open;
  for (const Box& glyph : glyphs) {
    std::erase_if(open, [&](std::size_t i) { return lines[i].box.x1 + 5 * MAX_GLYPH_HEIGHT < glyph.x0; });
    std::size_t best = lines.size();
    int best_overlap = 0;
    for (const std::size_t i : open) {
      if (!continues(lines[i], glyph)) continue;
      const int overlap = vertical_overlap(lines[i].core, glyph);
      if (best == lines.size() || overlap > best_overlap) {
        best = i;
        best_overlap = overlap;
      }
    }
    if (best == lines.size()) {
      lines.emplace_back();
      open.push_back(best);
    }
    lines[best].add(glyph);
  }

  // A solid letter starts no line, but one right beside a line's first or last glyph ends it: cut
  // off at the band's edge, it was lost.
  for (LineOfGlyphs& line : lines) {
    if (line.heights.size() < 2) continue;
    const int t = line.typical;
    for (bool grown = true; grown;) {
      grown = false;
      for (const Box& s : solids) {
        if (!letter_sized(s.width(), s.height(), t)) continue;
        if (vertical_overlap(line.core, s) * 2 < std::min(s.height(), line.core.height())) continue;
        const bool after = s.x0 >= line.box.x1 && s.x0 - line.box.x1 <= letter_gap(t);
        const bool before = s.x1 <= line.box.x0 && line.box.x0 - s.x1 <= letter_gap(t);
        if (!after && !before) continue;
        line.box.x0 = std::min(line.box.x0, s.x0);
        line.box.x1 = std::max(line.box.x1, s.x1);
        grown = true;
      }
    }
  }

  std::vector<TextBand> bands;
  for (const LineOfGlyphs& line : lines) {
    // A lone component is a mark or an icon unless it is as wide as a short word.
    if (line.heights.size() < 2 && line.box.width() < 2 * line.box.height()) continue;
    // Around the line's core (median top to median bottom) there is room for capitals, ascenders
    // and descenders; a stray that joined the line does not stretch the band.
    const int t = line.typical;
    const int pad_x = std::max(2, (t + 2) / 3);
    const int x0 = std::max(0, line.box.x0 - pad_x);
    const int half = (t + 1) / 2;
    const int y0 = std::max(0, std::min(line.core.y0, line.core.y1 - t) - half);
    const int x1 = std::min(map.width, line.box.x1 + pad_x);
    const int y1 = std::min(map.height, line.core.y1 + half);
    bands.push_back(TextBand{PixelRect{x0, y0, x1 - x0, y1 - y0}, t});
  }
  merge_pieces_of_lines(bands);
  std::sort(bands.begin(), bands.end(), [](const TextBand& a, const TextBand& b) {
    return a.rect.y != b.rect.y ? a.rect.y < b.rect.y : a.rect.x < b.rect.x;
  });
  return bands;
}

double band_scale(int glyph_height) {
  if (glyph_height <= 0) return MAX_BAND_SCALE;
  return std::clamp(static_cast<double>(TARGET_GLYPH_HEIGHT) / glyph_height, 1.0, MAX_BAND_SCALE);
}

namespace {

// A band's part of the map with what does not belong to its line taken out. The band's own
// threshold splits the part into components; those that run into the band's edge (where the map
// goes on) belong to a neighbouring line or to the scene, and those far taller than the glyphs are
// scenery. The levels are kept within a pixel of the components that remain, so glyph edges keep
// their grey.
struct CleanBand {
  cv::Mat levels;  // 0 outside the kept components
  cv::Mat text;    // 255 on the kept components
  cv::Mat faint;   // 255 on underscores mostly below the band's threshold; levels leave them out
};

// The shape of an underscore in a band `rows` high: a flat stroke with its middle in the band's
// lowest 35 %. A faint one found with its outline is thicker.
bool underscore_shape(int y, int w, int h, int rows, int glyph_height, bool outlined = false) {
  const bool flat =
      (outlined ? 3 : 4) * h <= std::max(8, glyph_height) && 3 * w >= std::max(9, glyph_height) && w >= 3 * h;
  const bool low = 20 * (2 * y + h) >= 2 * 13 * rows;
  return flat && low;
}

// An underscore in bold or JPEG-smeared text is a thin stroke, and the map is often far weaker
// there than on the letters: below the band's threshold, and Tesseract reads the gap it leaves
// as a space, splitting the tag. It is looked for again at this share of the threshold, with the
// underscore's shape, no wider than two glyphs, and in a gap between the letters.
constexpr double FAINT_UNDERSCORE_SHARE = 0.4;

// letters: 255 on the text's components taller than half a glyph.
cv::Mat faint_underscores(const cv::Mat& part, const cv::Mat& text, const cv::Mat& letters, double threshold,
                          int glyph_height, const std::function<bool(int, int, int, int)>& runs_out) {
  cv::Mat faint = cv::Mat::zeros(part.size(), CV_8UC1);
  cv::Mat low;
  cv::threshold(part, low, std::max(threshold * FAINT_UNDERSCORE_SHARE, MIN_TEXT_CONTRAST / 2.0), 255,
                cv::THRESH_BINARY);
  // Apart from the letters, so that a stroke touching the foot of the letter after it is a shape of
  // its own; the text's flat pieces may be the underscore's own.
  cv::Mat near_letters;
  cv::dilate(letters, near_letters, cv::Mat::ones(3, 3, CV_8UC1));
  low.setTo(0, near_letters);
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(low, labels, stats, centroids, 8, CV_32S);
  // Columns that hold any of the band's text.
  cv::Mat columns;
  cv::reduce(text, columns, 0, cv::REDUCE_MAX);
  for (int i = 1; i < count; ++i) {
    const int x = stats.at<int>(i, cv::CC_STAT_LEFT);
    const int y = stats.at<int>(i, cv::CC_STAT_TOP);
    const int w = stats.at<int>(i, cv::CC_STAT_WIDTH);
    const int h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
    if (!underscore_shape(y, w, h, part.rows, glyph_height, true) || w > 2 * std::max(1, glyph_height) ||
        runs_out(x, y, w, h)) {
      continue;
    }
    if (2 * cv::countNonZero(columns(cv::Rect(x, 0, w, 1))) > w) continue;  // under the letters
    const cv::Rect box(x, y, w, h);
    faint(box).setTo(255, labels(box) == i);
  }
  return faint;
}

CleanBand clean_band(const GreyImage& map, const TextBand& band, const GreyImage* other = nullptr) {
  if (!valid_grey(map)) throw std::invalid_argument("map has no pixels");
  const cv::Rect rect = cv_rect(band.rect) & cv::Rect(0, 0, map.width, map.height);
  if (rect.empty()) throw std::invalid_argument("band outside the map");
  const cv::Mat part = mat_of(map)(rect);
  cv::Mat binary;
  const double threshold = text_threshold(part);
  cv::threshold(part, binary, threshold, 255, cv::THRESH_BINARY);
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(binary, labels, stats, centroids, 8, CV_32S);
  const bool open_left = rect.x > 0;
  const bool open_top = rect.y > 0;
  const bool open_right = rect.x + rect.width < map.width;
  const bool open_bottom = rect.y + rect.height < map.height;
  const auto runs_out = [&](int x, int y, int w, int h) {
    return (open_left && x == 0) || (open_top && y == 0) || (open_right && x + w == rect.width) ||
           (open_bottom && y + h == rect.height);
  };
  std::vector<std::uint8_t> keep(static_cast<std::size_t>(count), 0);
  std::vector<std::uint8_t> solid(static_cast<std::size_t>(count), 0);
  const auto box_of = [&](int i) {
    const int x = stats.at<int>(i, cv::CC_STAT_LEFT);
    const int y = stats.at<int>(i, cv::CC_STAT_TOP);
    return Box{x, y, x + stats.at<int>(i, cv::CC_STAT_WIDTH), y + stats.at<int>(i, cv::CC_STAT_HEIGHT)};
  };
  for (int i = 1; i < count; ++i) {
    const Box b = box_of(i);
    const int x = b.x0, y = b.y0, w = b.width(), h = b.height();
    const bool too_tall = band.glyph_height > 0 && h * 2 > band.glyph_height * 5;
    // Blocks as high as glyphs are scenery or icons; a small one may be a full stop.
    const bool block = h * 3 >= band.glyph_height * 2 && solid_block(w, h, stats.at<int>(i, cv::CC_STAT_AREA));
    solid[static_cast<std::size_t>(i)] = block ? 1 : 0;
    keep[static_cast<std::size_t>(i)] = runs_out(x, y, w, h) || too_tall || block ? 0 : 255;
  }
  // A solid letter set close beside a glyph kept stays.
  for (int i = 1; i < count; ++i) {
    const Box b = box_of(i);
    if (solid[static_cast<std::size_t>(i)] == 0 || runs_out(b.x0, b.y0, b.width(), b.height()) ||
        !letter_sized(b.width(), b.height(), band.glyph_height) ||
        !round_corners(labels, i, b.x0, b.y0, b.width(), b.height())) {
      continue;
    }
    for (int j = 1; j < count; ++j) {
      const Box o = box_of(j);
      if (keep[static_cast<std::size_t>(j)] == 0 || solid[static_cast<std::size_t>(j)] != 0) continue;
      if (vertical_overlap(o, b) * 2 < std::min(o.height(), b.height())) continue;
      const int gap = std::max(o.x0 - b.x1, b.x0 - o.x1);
      if (gap <= letter_gap(band.glyph_height)) {
        keep[static_cast<std::size_t>(i)] = 255;
        break;
      }
    }
  }
  CleanBand out;
  out.text = cv::Mat::zeros(part.size(), CV_8UC1);
  cv::Mat letters = cv::Mat::zeros(part.size(), CV_8UC1);
  std::vector<std::uint8_t> tall(static_cast<std::size_t>(count), 0);
  for (int i = 1; i < count; ++i) {
    const bool high = 2 * stats.at<int>(i, cv::CC_STAT_HEIGHT) > band.glyph_height;
    tall[static_cast<std::size_t>(i)] = high ? keep[static_cast<std::size_t>(i)] : 0;
  }
  for (int y = 0; y < part.rows; ++y) {
    const int* label = labels.ptr<int>(y);
    std::uint8_t* text = out.text.ptr<std::uint8_t>(y);
    std::uint8_t* letter = letters.ptr<std::uint8_t>(y);
    for (int x = 0; x < part.cols; ++x) {
      text[x] = keep[static_cast<std::size_t>(label[x])];
      letter[x] = tall[static_cast<std::size_t>(label[x])];
    }
  }
  cv::Mat near;
  cv::dilate(out.text, near, cv::Mat::ones(3, 3, CV_8UC1));
  out.levels = cv::Mat::zeros(part.size(), CV_8UC1);
  part.copyTo(out.levels, near);
  // The outline of a thin underscore in bold text can outweigh its light middle: it is darker than
  // the scene, in the other map ("Modern_Ketchup").
  cv::Mat strokes = part;
  if (other != nullptr && other->width == map.width && other->height == map.height) {
    cv::max(part, mat_of(*other)(rect), strokes);
  }
  out.faint = faint_underscores(strokes, out.text, letters, threshold, band.glyph_height, runs_out);
  return out;
}

GreyImage input_of(const CleanBand& clean, double scale, bool threshold) {
  // Full black at the median strength of the text, so thin and faint strokes stay dark too.
  int histogram[256] = {};
  int total = 0;
  for (int y = 0; y < clean.levels.rows; ++y) {
    const std::uint8_t* level = clean.levels.ptr<std::uint8_t>(y);
    const std::uint8_t* text = clean.text.ptr<std::uint8_t>(y);
    for (int x = 0; x < clean.levels.cols; ++x) {
      if (text[x] != 0) {
        ++histogram[level[x]];
        ++total;
      }
    }
  }
  int top = 255;
  for (int seen = 0; top > 0; --top) {
    seen += histogram[top];
    if (seen * 2 >= total) break;
  }
  top = std::max(top, MIN_TEXT_CONTRAST);
  cv::Mat inverted;
  clean.levels.convertTo(inverted, CV_8UC1, -255.0 / top, 255.0);  // saturates: 0 -> 255, top and above -> 0
  cv::Mat enlarged;
  if (scale > 1.0) {
    cv::resize(inverted, enlarged, cv::Size(), scale, scale, cv::INTER_CUBIC);
  } else {
    enlarged = inverted;
  }
  if (threshold) cv::threshold(enlarged, enlarged, 160, 255, cv::THRESH_BINARY);
  cv::Mat bordered;
  cv::copyMakeBorder(enlarged, bordered, BAND_BORDER, BAND_BORDER, BAND_BORDER, BAND_BORDER,
                     cv::BORDER_CONSTANT, cv::Scalar(255));
  return grey_of(bordered);
}

BandMask mask_of(const CleanBand& clean) {
  BandMask mask{clean.text.cols, clean.text.rows, {}};
  const std::size_t words_per_row = (static_cast<std::size_t>(mask.width) + 63) / 64;
  mask.bits.assign(words_per_row * static_cast<std::size_t>(mask.height), 0);
  // A faint underscore is part of the key: "Echo Viper" and "Echo_Viper" are different lines.
  for (int y = 0; y < clean.text.rows; ++y) {
    const std::uint8_t* row = clean.text.ptr<std::uint8_t>(y);
    const std::uint8_t* faint = clean.faint.ptr<std::uint8_t>(y);
    std::uint64_t* out = mask.bits.data() + words_per_row * static_cast<std::size_t>(y);
    for (int x = 0; x < clean.text.cols; ++x) {
      if ((row[x] | faint[x]) != 0) out[x / 64] |= std::uint64_t{1} << (x % 64);
    }
  }
  return mask;
}

cv::Mat mat_of_mask(const BandMask& mask) {
  cv::Mat out = cv::Mat::zeros(mask.height, mask.width, CV_8UC1);
  const std::size_t words_per_row = (static_cast<std::size_t>(mask.width) + 63) / 64;
  if (mask.bits.size() < words_per_row * static_cast<std::size_t>(mask.height)) return out;
  for (int y = 0; y < mask.height; ++y) {
    const std::uint64_t* row = mask.bits.data() + words_per_row * static_cast<std::size_t>(y);
    std::uint8_t* pixel = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < mask.width; ++x) pixel[x] = (row[x / 64] >> (x % 64)) & 1U ? 255 : 0;
  }
  return out;
}

// Components that carry a glyph's shape; single specks of flicker are left out of the count.
int shape_components(const cv::Mat& mask) {
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
  int shapes = 0;
  for (int i = 1; i < count; ++i) shapes += stats.at<int>(i, cv::CC_STAT_AREA) > MASK_SPECK_AREA ? 1 : 0;
  return shapes;
}

}  // namespace

bool band_masks_match(const BandMask& a, const BandMask& b) {
  if (a == b) return true;
  if (a.width <= 0 || a.height <= 0 || b.width <= 0 || b.height <= 0) return false;
  if (std::abs(a.width - b.width) > 2 || std::abs(a.height - b.height) > 2) return false;
  // At least as many pixels differ as the counts do: most masks are told apart here, cheaply.
  auto count_of = [](const BandMask& m) {
    int n = 0;
    for (const std::uint64_t w : m.bits) n += std::popcount(w);
    return n;
  };
  const int count_a = count_of(a);
  const int count_b = count_of(b);
  if (std::abs(count_a - count_b) * 100 > std::max(count_a, count_b) * MAX_MASK_FLICKER_PERCENT) return false;
  const cv::Mat ma = mat_of_mask(a);
  const cv::Mat mb = mat_of_mask(b);
  const cv::Rect box_a = cv::boundingRect(ma);
  const cv::Rect box_b = cv::boundingRect(mb);
  if (box_a.empty() || box_b.empty()) return false;
  if (std::abs(box_a.width - box_b.width) > 2 || std::abs(box_a.height - box_b.height) > 2) return false;
  if (shape_components(ma) != shape_components(mb)) return false;
  const int set = std::max(count_a, count_b);
  // The text of both on one canvas, a's at (1, 1), b's at the shift that leaves the fewest pixels
  // differing.
  const int width = std::max(box_a.width, box_b.width) + 4;
  const int height = std::max(box_a.height, box_b.height) + 4;
  cv::Mat canvas_a = cv::Mat::zeros(height, width, CV_8UC1);
  ma(box_a).copyTo(canvas_a(cv::Rect(1, 1, box_a.width, box_a.height)));
  cv::Mat canvas_b = cv::Mat::zeros(height, width, CV_8UC1);
  cv::Mat best_difference;
  cv::Mat best_b;
  int best = -1;
  for (int dy = 0; dy <= 2; ++dy) {
    for (int dx = 0; dx <= 2; ++dx) {
      canvas_b.setTo(0);
      mb(box_b).copyTo(canvas_b(cv::Rect(dx, dy, box_b.width, box_b.height)));
      cv::Mat difference;
      cv::bitwise_xor(canvas_a, canvas_b, difference);
      const int count = cv::countNonZero(difference);
      if (best < 0 || count < best) {
        best = count;
        best_difference = difference;
        best_b = canvas_b.clone();
      }
    }
  }
  if (best == 0) return true;
  if (best * 100 > set * MAX_MASK_FLICKER_PERCENT) return false;
  // Flicker lies along the strokes both masks share; a changed glyph adds or takes away stroke
  // beyond them, or changes a stroke's course.
  cv::Mat common;
  cv::bitwise_and(canvas_a, best_b, common);
  cv::Mat near;
  cv::dilate(common, near, cv::Mat::ones(3, 3, CV_8UC1));
  cv::Mat beyond;
  cv::bitwise_and(best_difference, ~near, beyond);
  if (cv::countNonZero(beyond) != 0) return false;
  // Along a shared stroke, a glyph drawn differently (5 and S) differs in slivers; flicker in specks.
  cv::Mat labels, stats, centroids;
  const int patches = cv::connectedComponentsWithStats(best_difference, labels, stats, centroids, 8, CV_32S);
  for (int i = 1; i < patches; ++i) {
    if (stats.at<int>(i, cv::CC_STAT_AREA) > MAX_MASK_FLICKER_PATCH) return false;
  }
  return true;
}

GreyImage band_input(const GreyImage& map, const TextBand& band, bool threshold) {
  return input_of(clean_band(map, band), band_scale(band.glyph_height), threshold);
}

BandMask band_mask(const GreyImage& map, const TextBand& band) {
  return mask_of(clean_band(map, band));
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

bool drop_trailing_speck(std::vector<OCRWord>& line) {
  if (line.size() < 2) return false;
  const OCRWord& last = line.back();
  const bool speck = read_under(last, TRAILING_SPECK_CONFIDENCE) && unicode::code_point_count(last.text) == 1;
  const bool stems = read_under(last, TRAILING_STEMS_CONFIDENCE) && !last.text.empty() &&
                     last.text.find_first_not_of("1Il|i!.,:;'`\"") == std::string::npos;
  if (!speck && !stems) return false;
  line.pop_back();
  return true;
}

namespace {

// The words the engine mends: the feed's long actions, which it also splits off (the parser knows
// more), and the "using" before a weapon.
constexpr std::string_view USING = "using";
constexpr std::string_view MENDED_WORDS[] = {"eliminated", "knocked", "downed", "joined", "killed", USING};
constexpr std::span<const std::string_view> LONG_ACTIONS(MENDED_WORDS, std::size(MENDED_WORDS) - 1);

// What may close a clan tag as read: its bracket, or a look-alike of one.
constexpr std::string_view CLAN_TAG_CLOSERS = "])}|";

}  // namespace

std::vector<std::string> split_glued_action(std::string_view word) {
  const auto is_mark = [](char c) { return c == '-' || c == '.' || c == '\'' || c == ':' || c == '_' || c == ','; };
  // The name and the action at its end, when `word` ends so.
  const auto at_end = [&](std::string_view action, bool any_case, bool after_a_mark_only) {
    std::vector<std::string> parts;
    if (word.size() < action.size() + MIN_GLUED_NAME) return parts;
    const std::string_view tail = word.substr(word.size() - action.size());
    const bool same = any_case ? std::equal(tail.begin(), tail.end(), action.begin(),
                                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })
                               : tail == action;
    if (!same) return parts;
    std::string_view name = word.substr(0, word.size() - action.size());
    const bool marked = is_mark(name.back());
    if (after_a_mark_only && !marked) return parts;
    if (marked) name.remove_suffix(1);
    if (unicode::code_point_count(name) >= MIN_GLUED_NAME) parts = {std::string(name), std::string(tail)};
    return parts;
  };
  for (const std::string_view action : LONG_ACTIONS) {
    if (std::vector<std::string> parts = at_end(action, true, false); !parts.empty()) return parts;
  }
  if (std::vector<std::string> parts = at_end(USING, true, true); !parts.empty()) return parts;
  // "with" in lower case only: a capital "With" begins a part of a name ("SaberWith").
  if (std::vector<std::string> parts = at_end("with", false, false); !parts.empty()) return parts;
  // An action (in lower case, as feeds draw them) and a mark before the name ("eliminated.MAK079",
  // "killed-xXXenoXx", the "down" of "knocked down.Bandit", and "knocked-down" itself).
  const auto at_start = [&](std::string_view action) {
    std::vector<std::string> parts;
    if (word.size() <= action.size() + 1 || word.substr(0, action.size()) != action || !is_mark(word[action.size()])) {
      return parts;
    }
    const std::string_view name = word.substr(action.size() + 1);
    if (unicode::code_point_count(name) >= MIN_GLUED_NAME) parts = {std::string(action), std::string(name)};
    return parts;
  };
  for (const std::string_view action : LONG_ACTIONS) {
    if (std::vector<std::string> parts = at_start(action); !parts.empty()) return parts;
  }
  if (std::vector<std::string> parts = at_start("down"); !parts.empty()) return parts;
  // "with" or "using" between marks, run into the name before it and the weapon after it
  // ("Bandit665-with-Pist"), or into the weapon alone ("with-Pistol"): the weapon begins with a
  // capital.
  for (const std::string_view context : {std::string_view("with"), USING}) {
    for (std::size_t at = word.find(context); at != std::string_view::npos; at = word.find(context, at + 1)) {
      const std::size_t after = at + context.size();
      if (after + 2 >= word.size() || !is_mark(word[after]) || word[after] == '_' ||
          std::isupper(static_cast<unsigned char>(word[after + 1])) == 0) {
        continue;
      }
      const std::string weapon(word.substr(after + 1));
      if (at == 0) return {std::string(context), weapon};
      const std::string_view name = word.substr(0, at - 1);
      if (is_mark(word[at - 1]) && word[at - 1] != '_' && unicode::code_point_count(name) >= MIN_GLUED_NAME) {
        return {std::string(name), std::string(context), weapon};
      }
    }
  }
  // "using" before its weapon, which may be two letters ("using.AR", "usingSnipe").
  if (word.size() >= USING.size() + 2 && word.substr(0, USING.size()) == USING) {
    std::string_view weapon = word.substr(USING.size());
    if (is_mark(weapon.front())) weapon.remove_prefix(1);
    if (weapon.size() >= 2 && std::isupper(static_cast<unsigned char>(weapon.front())) != 0) {
      return {std::string(USING), std::string(weapon)};
    }
  }
  return {std::string(word)};
}

namespace {

// Levenshtein distance, giving up (returning limit + 1) once it must exceed `limit`.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    std::size_t least = row[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
      least = std::min(least, row[j]);
    }
    if (least > limit) return limit + 1;
  }
  return row[b.size()];
}

}  // namespace

std::string mend_action_word(std::string word) {
  // A long word bears two edits and any case; a short one, one edit in lower case ("Downer").
  constexpr std::size_t LONG_WORD = 8;
  // The stems (i, l, I, 1) are one letter here: "kiIIed" is "killed" as read.
  const auto stem = [](char c) { return c == 'i' || c == 'l' || c == 'I' || c == '1'; };
  const auto fold = [&](std::string_view text) {
    std::string folded(text);
    for (char& c : folded) c = stem(c) ? 'l' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
  };
  const bool letters = !word.empty() && std::all_of(word.begin(), word.end(), [&](char c) {
    return stem(c) || (std::isalpha(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80);
  });
  if (!letters) return word;
  const bool lower_case =
      std::all_of(word.begin(), word.end(), [&](char c) { return stem(c) || (c >= 'a' && c <= 'z'); });
  const std::string folded = fold(word);
  for (const std::string_view action : MENDED_WORDS) {
    const bool long_word = action.size() >= LONG_WORD;
    const std::size_t edits = long_word ? 2 : 1;
    if (word == action || (!long_word && !lower_case)) continue;
    if (edit_distance(folded, fold(action), edits) <= edits) return std::string(action);
  }
  return word;
}

std::string mend_inner_colon(std::string word) {
  const auto ascii_alpha = [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && std::isalpha(static_cast<unsigned char>(c)) != 0;
  };
  const auto ascii_alnum = [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && std::isalnum(static_cast<unsigned char>(c)) != 0;
  };
  const auto an_action = [](const std::string& side) {
    std::string lower = side;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return mend_action_word(side) != side ||
           std::find(std::begin(MENDED_WORDS), std::end(MENDED_WORDS), lower) != std::end(MENDED_WORDS) ||
           lower == "down" || lower == "with";
  };
  for (std::size_t colon = word.find(':'); colon != std::string::npos; colon = word.find(':', colon + 1)) {
    if (colon + 1 >= word.size() || !ascii_alnum(word[colon + 1])) continue;
    // The run of letters and digits before it, and the one after it.
    std::size_t from = colon;
    while (from > 0 && ascii_alnum(word[from - 1])) --from;
    std::size_t to = colon + 1;
    while (to < word.size() && ascii_alnum(word[to])) ++to;
    const std::string before = word.substr(from, colon - from);
    const std::string after = word.substr(colon + 1, to - colon - 1);
    if (std::count_if(before.begin(), before.end(), ascii_alpha) < 2 || an_action(before) || an_action(after))
      continue;
    word[colon] = '.';
  }
  return word;
}

std::vector<std::string> split_rank(std::string_view word) {
  std::size_t digits = 0;
  while (digits < word.size() && std::isdigit(static_cast<unsigned char>(word[digits])) != 0) ++digits;
  // The space between them may be read as a mark ("5_[KNX]Zephyr41").
  const std::size_t mark =
      digits + 1 < word.size() && std::string_view("_-.").find(word[digits]) != std::string_view::npos;
  if (digits >= 1 && digits <= 2 && digits + mark < word.size() && word[digits + mark] == '[') {
    const std::string_view name = word.substr(digits + mark);
    if (mend_clan_brackets(name) != name || name.find(']') != std::string_view::npos) {
      return {std::string(word.substr(0, digits)), std::string(name)};
    }
  }
  return {std::string(word)};
}

bool broken_clan_tag(std::string_view first, std::string_view second) {
  const auto tag_part = [](std::string_view w) {
    return !w.empty() && w.size() <= 5 && std::all_of(w.begin(), w.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0;
    });
  };
  if (first.empty() || std::string_view("[({").find(first.front()) == std::string_view::npos ||
      !tag_part(first.substr(1))) {
    return false;
  }
  const std::size_t closing = second.find_first_of(CLAN_TAG_CLOSERS);
  return closing != std::string_view::npos && tag_part(second.substr(0, closing)) &&
         closing + 1 < second.size();
}

namespace {

// Tesseract reads a 6 as an "é" now and then ("Moonmané2"): between a letter or digit and a digit,
// where no word of the feed has one, it is the 6.
void mend_accented_six(std::u32string& token) {
  const auto ascii_alnum = [](char32_t c) { return c < 0x80 && std::isalnum(static_cast<int>(c)) != 0; };
  for (std::size_t i = 1; i + 1 < token.size(); ++i) {
    if (token[i] == U'\u00e9' && ascii_alnum(token[i - 1]) && token[i + 1] >= U'0' && token[i + 1] <= U'9') {
      token[i] = U'6';
    }
  }
}

}  // namespace

OCRResult assemble_ocr_result(const std::vector<std::vector<OCRWord>>& lines) {
  OCRResult result;
  std::unordered_set<std::string> seen;
  double sum = 0;
  int count = 0;
  for (const std::vector<OCRWord>& line : lines) {
    std::string text;
    std::vector<double> confidences;
    std::string last_part;
    for (const OCRWord& word : line) {
      const bool known = !std::isnan(word.confidence) && word.confidence >= 0;
      const double confidence = known ? std::min(word.confidence, 100.0) : 0.0;
      std::u32string token;
      bool any = false;
      auto flush = [&] {
        if (token.empty()) return;
        mend_accented_six(token);
        std::vector<std::string> parts;
        for (const std::string& piece : split_rank(unicode::to_utf8(token))) {
          for (std::string& part : split_glued_action(piece)) parts.push_back(std::move(part));
        }
        for (const std::string& part : parts) {
          if (broken_clan_tag(last_part, part)) {
            // One word again, as sure as its less sure half.
            const std::string joined = mend_clan_brackets(last_part + part);
            text.replace(text.size() - last_part.size(), last_part.size(), joined);
            confidences.back() = std::min(confidences.back(), confidence);
            last_part.clear();
            continue;
          }
          if (!text.empty()) text += ' ';
          // Both readers' words: the neural reader's clan tags are mended here.
          last_part = mend_clan_brackets(mend_inner_colon(mend_action_word(part)));
          text += last_part;
          confidences.push_back(confidence);
        }
        token.clear();
        any = true;
      };
      for (const char32_t c : unicode::to_code_points(word.text)) {
        if (unicode::is_white_space(c)) {
          flush();
        } else {
          token += c;
        }
      }
      flush();
      if (any && known) {
        sum += confidence;
        ++count;
      }
    }
    if (text.empty() || !seen.insert(text).second) continue;
    if (!result.raw_text.empty()) result.raw_text += '\n';
    result.raw_text += text;
    result.word_confidences.push_back(std::move(confidences));
  }
  if (count > 0) result.confidence = sum / count;
  return result;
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

// ---- the engine ---------------------------------------------------------------------------------

struct OCREngine::Tesseract {
  tesseract::TessBaseAPI api;
  bool ready = false;
};

OCREngine::OCREngine(bool threshold, NeuralModels neural)
    : threshold_(threshold), second_(neural.enabled ? std::make_unique<SecondReader>(neural.dir) : nullptr) {
  // OpenCV's pool has a thread per core, the process's for every engine; set once.
  static std::once_flag limited;
  std::call_once(limited, [] { cv::setNumThreads(std::min(cv::getNumThreads(), MAX_OPENCV_THREADS)); });
}

OCREngine::~OCREngine() {
  if (tesseract_ && tesseract_->ready) tesseract_->api.End();
}

bool OCREngine::ensure_engine() {
  if (tesseract_ && tesseract_->ready) return true;
  if (!tesseract_) tesseract_ = std::make_unique<Tesseract>();
  // Leptonica reports every unreadable file on stderr; failures come back as values here.
  setMsgSeverity(L_SEVERITY_NONE);
  if (tesseract_->api.Init(nullptr, "eng") != 0) return false;
  // Diagnostics only ("Estimating resolution as ..." on every band); recognition is unaffected.
  tesseract_->api.SetVariable("debug_file", "/dev/null");
  // Bands arrive as dark text on white: a second, inverted reading of a poor line never helps.
  tesseract_->api.SetVariable("tessedit_do_invert", "0");
  tesseract_->api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  tesseract_->ready = true;
  return true;
}

GreyImage OCREngine::preprocess(const ImageView& image) const {
  const TextMaps maps = text_maps(image);
  GreyImage shown = maps.light;
  if (!maps.dark.pixels.empty()) {
    for (std::size_t i = 0; i < shown.pixels.size(); ++i)
      shown.pixels[i] = std::max(shown.pixels[i], maps.dark.pixels[i]);
  }
  stretch_levels(shown);
  for (std::uint8_t& p : shown.pixels) p = static_cast<std::uint8_t>(255 - p);
  if (threshold_) apply_threshold(shown);
  return shown;
}

namespace {

// Where an underscore lies in a band: a flat stroke low in it. Tesseract often reads one between
// two words as a space, which splits a tag like Echo_Viper89 in two; these spans (in the picture
// Tesseract reads) let the words be joined again.
using Span = std::pair<int, int>;  // [x0, x1)

std::vector<Span> underscores_of(const CleanBand& clean, int glyph_height, double scale) {
  std::vector<Span> spans;
  // The faint ones are underscores already, and apart from the text.
  for (const bool faint : {false, true}) {
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(faint ? clean.faint : clean.text, labels, stats,
                                                       centroids, 8, CV_32S);
    for (int i = 1; i < count; ++i) {
      const int x = stats.at<int>(i, cv::CC_STAT_LEFT);
      const int y = stats.at<int>(i, cv::CC_STAT_TOP);
      const int w = stats.at<int>(i, cv::CC_STAT_WIDTH);
      const int h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
      if (faint || underscore_shape(y, w, h, clean.text.rows, glyph_height)) {
        spans.push_back(
            Span{BAND_BORDER + static_cast<int>(x * scale), BAND_BORDER + static_cast<int>((x + w) * scale)});
      }
    }
  }
  return spans;
}

}  // namespace

std::string mend_clan_brackets(std::string_view word) {
  const auto opening = [](char c) { return c == '[' || c == '(' || c == '{'; };
  const auto closing = [](char c) { return CLAN_TAG_CLOSERS.find(c) != std::string_view::npos; };
  const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  std::size_t i = 0;
  bool square = false;
  for (; i < word.size() && opening(word[i]); ++i) square = square || word[i] == '[';
  const std::size_t tag_begin = i;
  while (i < word.size() && alnum(word[i])) ++i;
  const std::size_t tag_end = i;
  for (; i < word.size() && closing(word[i]); ++i) square = square || word[i] == ']';
  if (tag_begin == 1 && word[0] == '[' && tag_end == i &&
      word.find_first_of(CLAN_TAG_CLOSERS) == std::string_view::npos) {
    // The closing bracket read as a stem or a J between the tag and a name's capital ("[TTVIViper",
    // "[V1PJAtlas"): the last such within reach of the opening one, before a name in capitals and
    // small letters first.
    const auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
    const auto lower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
    const auto stem_closer = [&](bool before_small_letter) -> std::optional<std::string> {
      for (std::size_t p = std::min(tag_end, tag_begin + 5); p > tag_begin; --p) {
        if (p + 2 < tag_end && std::string_view("IlJ1").find(word[p]) != std::string_view::npos &&
            upper(word[p + 1]) && (!before_small_letter || lower(word[p + 2]))) {
          return "[" + std::string(word.substr(tag_begin, p - tag_begin)) + "]" +
                 std::string(word.substr(p + 1));
        }
      }
      return std::nullopt;
    };
    if (std::optional<std::string> mended = stem_closer(true)) return *mended;
    // Or read as nothing at all, between a tag in capitals and a name that begins with a capital and
    // goes on in small letters ("[TTVPepper2"): the name begins at the run's last capital.
    std::size_t run = tag_begin;
    while (run < tag_end && (upper(word[run]) || std::isdigit(static_cast<unsigned char>(word[run])) != 0))
      ++run;
    const std::size_t name = run - 1;
    if (run < tag_end && run > tag_begin && lower(word[run]) && upper(word[name]) && name - tag_begin >= 2 &&
        name - tag_begin <= 5) {
      return "[" + std::string(word.substr(tag_begin, name - tag_begin)) + "]" +
             std::string(word.substr(name));
    }
    if (std::optional<std::string> mended = stem_closer(false)) return *mended;
  }
  // The opening bracket lost, or read as a stem or a small f or t ("ZZ]Hydra40", "INRG]Xeno4",
  // "tQ8]Drifto"): one to six letters or digits from the word's start, a square closing bracket
  // and a name.
  if (tag_begin == 0 && tag_end < word.size() && word[tag_end] == ']' && tag_end + 1 < word.size() &&
      alnum(word[tag_end + 1])) {
    const bool look_alike = tag_end >= 3 && std::string_view("Iltf").find(word[0]) != std::string_view::npos;
    const std::size_t from = look_alike ? 1 : 0;
    if (tag_end - from >= 2 && tag_end - from <= 6) {
      return "[" + std::string(word.substr(from, tag_end - from)) + std::string(word.substr(tag_end));
    }
  }
  const std::size_t tag_length = tag_end - tag_begin;
  if (tag_begin == 0 || tag_end == i || tag_length < 1 || tag_length > 6 || !square || i >= word.size() ||
      !alnum(word[i])) {
    return std::string(word);
  }
  std::string mended = "[";
  mended.append(word.substr(tag_begin, tag_length));
  mended += ']';
  mended.append(word.substr(i));
  return mended;
}

void join_underscored_words(std::vector<OCRWord>& words, std::vector<std::pair<int, int>>& boxes,
                            const std::vector<std::pair<int, int>>& underscores) {
  using Span = std::pair<int, int>;
  for (std::size_t i = 0; i + 1 < words.size();) {
    const int gap_start = boxes[i].second;
    const int gap_end = boxes[i + 1].first;
    const int slack = std::max(2, (gap_end - gap_start) / 2);
    // Its middle lies in the gap, or it reaches a third of the way into the gap from under a word
    // whose box Tesseract drew over most of it ("Lil_Bill Nimbus").
    // Or it begins at the gap, under the box of the word after it, which Tesseract drew over it
    // without reading it ("Lil" and "Bill#5149" over Lil_Bill#5149).
    const bool joined = std::any_of(underscores.begin(), underscores.end(), [&](const Span& u) {
      const int middle = (u.first + u.second) / 2;
      const int into_gap = std::min(u.second, gap_end) - std::max(u.first, gap_start);
      const bool in_gap =
          u.first < gap_end && u.second > gap_start &&
          ((middle > gap_start - slack && middle < gap_end + slack) || 3 * into_gap >= gap_end - gap_start);
      const bool from_gap = u.first >= gap_start && u.first <= gap_end + slack && u.second > gap_end + slack;
      return in_gap || from_gap;
    });
    // Or Tesseract read the underscore with the word before it ("Ollie_ Umbra") or after it
    // ("Gecko __Hydra"): the underscore reaches the gap from that side and is in the words already.
    const bool read_before = words[i].text.ends_with('_') &&
                             std::any_of(underscores.begin(), underscores.end(), [&](const Span& u) {
                               return u.first < gap_start && u.second >= gap_start - slack;
                             });
    const bool read_after = words[i + 1].text.starts_with('_') &&
                            std::any_of(underscores.begin(), underscores.end(), [&](const Span& u) {
                              return u.second > gap_end && u.first <= gap_end + slack;
                            });
    if (!joined && !read_before && !read_after) {
      ++i;
      continue;
    }
    words[i].text += (read_before || read_after ? "" : "_") + words[i + 1].text;
    words[i].confidence = std::min(words[i].confidence, words[i + 1].confidence);
    boxes[i].second = boxes[i + 1].second;
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
}

void join_broken_words(std::vector<OCRWord>& words, std::vector<std::pair<int, int>>& boxes, int line_height) {
  const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  const auto discriminator = [](const std::string& w) {  // "#1234"
    return w.size() >= 4 && w.size() <= 6 && w[0] == '#' &&
           std::all_of(w.begin() + 1, w.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (std::size_t i = 0; i + 1 < words.size();) {
    const std::string& a = words[i].text;
    const std::string& b = words[i + 1].text;
    const int gap = boxes[i + 1].first - boxes[i].second;
    // A normal space measures 0.15-0.2 of the line's height here; columns are far wider apart.
    const bool near = 4 * gap <= line_height;
    const bool touching = 8 * gap <= line_height;
    bool join = false;
    if (!a.empty() && !b.empty()) {
      // The side bearings of a dot make it look like the end of a word: "karma. rift".
      const bool dotted = a.size() >= 2 && a.back() == '.' && alnum(a[a.size() - 2]) && alnum(b.front());
      // A name's number after a hash never stands on its own: "Burner #8656", nor with the
      // name's last letter or two before it ("Mill1 e#7043", "Wi1 d#5617").
      const auto letters = static_cast<std::size_t>(
          std::find_if(b.begin(), b.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) == 0; }) -
          b.begin());
      const bool numbered =
          alnum(a.back()) && letters <= MAX_LETTERS_BEFORE_NUMBER && discriminator(b.substr(letters));
      // Joiners at a gap far narrower than a space: "Moonman_ Viper", "dusk. pixel".
      const bool joiner_ends_a = a.size() >= 2 && std::string_view("._-").find(a.back()) != std::string_view::npos &&
                                 alnum(a[a.size() - 2]) && alnum(b.front());
      const bool joiner_starts_b = b.size() >= 2 && std::string_view("._-#").find(b.front()) != std::string_view::npos &&
                                   alnum(b[1]) && alnum(a.back());
      const bool joiner = joiner_ends_a || joiner_starts_b;
      join = ((dotted || numbered) && near) || (joiner && touching);
    }
    if (!join) {
      ++i;
      continue;
    }
    words[i].text += words[i + 1].text;
    words[i].confidence = std::min(words[i].confidence, words[i + 1].confidence);
    boxes[i].second = boxes[i + 1].second;
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
}

namespace {

// A word's glyph: its ink components over one another (an i's dot and stem) taken together.
struct Glyph {
  int x0, x1, top, bottom;
  int pieces = 0;
};

// The word's glyphs left to right: the components centred in its box. Specks of a pixel or two
// are no part of a glyph.
std::vector<Glyph> glyphs_in(const PixelRect& word, const std::vector<PixelRect>& ink) {
  std::vector<PixelRect> mine;
  for (const PixelRect& r : ink) {
    const int twice_x = 2 * r.x + r.width;
    const int twice_y = 2 * r.y + r.height;
    if (r.width * r.height > 2 && twice_x >= 2 * word.x && twice_x < 2 * (word.x + word.width) &&
        twice_y >= 2 * word.y && twice_y < 2 * (word.y + word.height)) {
      mine.push_back(r);
    }
  }
  std::sort(mine.begin(), mine.end(), [](const PixelRect& a, const PixelRect& b) { return a.x < b.x; });
  std::vector<Glyph> glyphs;
  for (const PixelRect& r : mine) {
    const int x1 = r.x + r.width;
    if (!glyphs.empty()) {
      Glyph& g = glyphs.back();
      const int overlap = std::min(g.x1, x1) - std::max(g.x0, r.x);
      if (2 * overlap >= std::min(g.x1 - g.x0, r.width)) {
        g.x0 = std::min(g.x0, r.x);
        g.x1 = std::max(g.x1, x1);
        g.top = std::min(g.top, r.y);
        g.bottom = std::max(g.bottom, r.y + r.height);
        ++g.pieces;
        continue;
      }
    }
    glyphs.push_back(Glyph{r.x, x1, r.y, r.y + r.height, 1});
  }
  return glyphs;
}

constexpr int MAX_BROKEN_JOIN_PX = 1;
constexpr int BROKEN_PIECE_PERCENT = 60;

// Whether a glyph is at most `percent` as wide as it is high.
bool no_wider_than(const Glyph& g, int percent) {
  return (g.x1 - g.x0) * 100 <= (g.bottom - g.top) * percent;
}

// A word's glyphs (as glyphs_in finds them) where the pieces of one letter that the dark core broke
// apart (the thin joins of an m, an h or a u) are one glyph again: stems (at most
// BROKEN_PIECE_PERCENT as wide as high) side by side with a column at most between them, centred in
// the same one of Tesseract's symbol boxes and together no wider than it. (The boxes alone do not
// tell: Tesseract's are often shifted off the ink, or one box spans two letters set close, "vy".)
std::vector<Glyph> joined_pieces(const std::vector<Glyph>& found, const std::vector<PixelRect>& symbol_boxes) {
  std::vector<Glyph> glyphs;
  std::ptrdiff_t last = -1;
  Glyph piece{};  // the last one taken
  for (const Glyph& g : found) {
    const auto box = std::find_if(symbol_boxes.begin(), symbol_boxes.end(), [&](const PixelRect& b) {
      return g.x0 + g.x1 >= 2 * b.x && g.x0 + g.x1 < 2 * (b.x + b.width);
    });
    const std::ptrdiff_t at = box == symbol_boxes.end() ? -1 : box - symbol_boxes.begin();
    const bool broken = at >= 0 && at == last && no_wider_than(g, BROKEN_PIECE_PERCENT) &&
                        no_wider_than(piece, BROKEN_PIECE_PERCENT) &&
                        g.x0 - piece.x1 <= MAX_BROKEN_JOIN_PX && glyphs.back().x0 >= box->x - 1 &&
                        g.x1 <= box->x + box->width + 1;
    piece = g;
    if (broken) {
      Glyph& joined = glyphs.back();
      joined.x1 = std::max(joined.x1, g.x1);
      joined.top = std::min(joined.top, g.top);
      joined.bottom = std::max(joined.bottom, g.bottom);
      joined.pieces += g.pieces;
      continue;
    }
    glyphs.push_back(g);
    last = at;
  }
  return glyphs;
}

// The glyphs to pair with a word's symbols: with a broken letter's pieces joined where that
// leaves as many glyphs as symbols, else as found (where a piece joined wrongly took a glyph away).
std::vector<Glyph> glyphs_for(const std::vector<std::string>& symbols, const PixelRect& word,
                              const std::vector<PixelRect>& ink, const std::vector<PixelRect>& symbol_boxes) {
  std::vector<Glyph> found = glyphs_in(word, ink);
  if (symbol_boxes.size() == symbols.size()) {
    std::vector<Glyph> joined = joined_pieces(found, symbol_boxes);
    if (joined.size() == symbols.size()) return joined;
  }
  return found;
}

// Whether glyph `o` stands on the same line as a glyph reaching down to `bottom`, `height` high.
bool on_its_line(const Glyph& o, int bottom, int height) {
  return std::abs(o.bottom - bottom) * 8 <= std::max(16, height);
}

// Whether a letter `height` high is an x-height letter beside one `tall` high (punctuation under
// half of it is none).
bool x_height_beside(int height, int tall) {
  return 2 * height >= tall && height * 100 <= tall * DOTLESS_LOWER_PERCENT;
}

bool is_cross(const std::string& symbol) {
  return symbol == "x" || symbol == "X";
}

}  // namespace

std::vector<std::string> mend_crosses(std::vector<std::string> symbols,
                                      const std::vector<PixelRect>& symbol_boxes, const PixelRect& word,
                                      const std::vector<PixelRect>& ink) {
  if (symbol_boxes.size() != symbols.size() || std::none_of(symbols.begin(), symbols.end(), is_cross)) {
    return symbols;
  }
  const std::vector<Glyph> glyphs = glyphs_in(word, ink);
  // A run of crosses takes as many crosses as it has glyphs: those that hold the middle of one of
  // its boxes and those whose middles lie within its boxes. It never gains one.
  std::vector<std::string> kept;
  std::vector<std::vector<std::size_t>> glyphs_of;  // for each kept cross, its run's glyphs
  for (std::size_t k = 0; k < symbols.size();) {
    if (!is_cross(symbols[k])) {
      kept.push_back(symbols[k]);
      glyphs_of.emplace_back();
      ++k;
      continue;
    }
    std::size_t end = k;
    int x0 = symbol_boxes[k].x, x1 = x0;
    std::vector<std::size_t> run;
    for (; end < symbols.size() && is_cross(symbols[end]); ++end) {
      const PixelRect& box = symbol_boxes[end];
      x0 = std::min(x0, box.x);
      x1 = std::max(x1, box.x + box.width);
      for (std::size_t g = 0; g < glyphs.size(); ++g) {
        if (2 * box.x + box.width >= 2 * glyphs[g].x0 && 2 * box.x + box.width < 2 * glyphs[g].x1)
          run.push_back(g);
      }
    }
    for (std::size_t g = 0; g < glyphs.size(); ++g) {
      if (glyphs[g].x0 + glyphs[g].x1 >= 2 * x0 && glyphs[g].x0 + glyphs[g].x1 <= 2 * x1) run.push_back(g);
    }
    std::sort(run.begin(), run.end());
    run.erase(std::unique(run.begin(), run.end()), run.end());
    const std::size_t crosses = std::clamp<std::size_t>(run.size(), 1, end - k);
    for (std::size_t c = 0; c < crosses; ++c) {
      kept.push_back(symbols[k + c]);
      glyphs_of.push_back(run);
    }
    k = end;
  }
  // Only where the symbols left and the glyphs are as many, each cross paired with one of its
  // run's glyphs, is the word re-spelt.
  if (kept.size() != glyphs.size()) return symbols;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (is_cross(kept[k]) && std::find(glyphs_of[k].begin(), glyphs_of[k].end(), k) == glyphs_of[k].end()) {
      return symbols;
    }
  }
  // A cross's case is its height among the letters on its line: an X as tall as the tallest, where
  // an x-height letter shows the two heights apart; an x well under the tallest.
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (!is_cross(kept[k])) continue;
    const Glyph& g = glyphs[k];
    const int height = g.bottom - g.top;
    int tall = 0;
    for (const Glyph& o : glyphs) {
      if (on_its_line(o, g.bottom, height)) tall = std::max(tall, o.bottom - o.top);
    }
    const bool lower = std::any_of(glyphs.begin(), glyphs.end(), [&](const Glyph& o) {
      return on_its_line(o, g.bottom, height) && x_height_beside(o.bottom - o.top, tall);
    });
    if (x_height_beside(height, tall)) {
      kept[k] = "x";
    } else if (lower && height * 100 >= tall * DOTLESS_STEM_PERCENT) {
      kept[k] = "X";
    }
  }
  return kept;
}

namespace {

// Where the ink of glyph `g` begins, from the top, to a fraction of a pixel: in the column that
// rises highest, the first pixel near the column's darkest less the ink of the grey (anti-aliased)
// ones above it, both as shares of the darkest. The text's strength varies with what stood behind
// it, so each column is measured by its own.
double ink_top(const Glyph& g, const GreyImage& input) {
  double top = g.bottom;
  const int y0 = std::max(0, g.top - 3);
  const int y1 = std::min(input.height, g.bottom);
  for (int x = std::max(0, g.x0); x < std::min(input.width, g.x1); ++x) {
    const auto ink = [&](int y) { return (255.0 - input.at(x, y)) / 255.0; };
    double darkest = 0;
    for (int y = y0; y < y1; ++y) darkest = std::max(darkest, ink(y));
    if (darkest < 0.5) continue;
    double above = 0;
    for (int y = y0; y < y1; ++y) {
      if (ink(y) >= 0.9 * darkest) {
        top = std::min(top, y - std::min(above, 2.0));
        break;
      }
      above += std::max(0.0, ink(y) - 0.08) / darkest;
    }
  }
  return top;
}

bool of_one_of(const std::string& symbol, std::string_view set) {
  return symbol.size() == 1 && set.find(symbol[0]) != std::string_view::npos;
}

// How a one-piece glyph's ink reaches out of its stem (its middle rows), in pixels: the stem's
// width, a flag out to the left of its top quarter, the same to the right, and a foot out of its
// lowest eighth (the more of the two sides).
struct StemShape {
  int width = 0;
  int flag_left = 0;
  int flag_right = 0;
  int foot = 0;
};

StemShape stem_shape(const Glyph& g, const GreyImage& input) {
  const int height = g.bottom - g.top;
  const int x0 = std::max(0, g.x0 - 1);
  const int x1 = std::min(input.width, g.x1 + 1);
  const auto left = [&](int y) {
    for (int x = x0; x < x1; ++x)
      if (input.at(x, y) < 128) return x;
    return x1;
  };
  const auto right = [&](int y) {
    for (int x = x1 - 1; x >= x0; --x)
      if (input.at(x, y) < 128) return x;
    return x0 - 1;
  };
  std::vector<int> lefts, rights;
  for (int y = g.top + height * 35 / 100; y < g.top + height * 65 / 100 && y < input.height; ++y) {
    lefts.push_back(left(y));
    rights.push_back(right(y));
  }
  StemShape shape;
  if (lefts.empty()) return shape;
  std::nth_element(lefts.begin(), lefts.begin() + static_cast<std::ptrdiff_t>(lefts.size() / 2), lefts.end());
  std::nth_element(rights.begin(), rights.begin() + static_cast<std::ptrdiff_t>(rights.size() / 2),
                   rights.end());
  const int stem_left = lefts[lefts.size() / 2];
  const int stem_right = rights[rights.size() / 2];
  shape.width = std::max(0, stem_right - stem_left + 1);
  for (int y = std::max(0, g.top); y < g.top + height / 4 && y < input.height; ++y) {
    shape.flag_left = std::max(shape.flag_left, stem_left - left(y));
    shape.flag_right = std::max(shape.flag_right, right(y) - stem_right);
  }
  for (int y = std::max(0, g.bottom - height / 8); y < g.bottom && y < input.height; ++y) {
    shape.foot = std::max({shape.foot, stem_left - left(y), right(y) - stem_right});
  }
  return shape;
}

// Whether a stem read as an l between `before` and `after` (0: none) begins a word or a part of one
// where no l can: before a consonant but y, or another stem that is a letter (a digit may follow
// an l in a name spelt with them, "l1ght").
bool initial_stem_is_i(char before, char after) {
  return begins_name_part(before) && after != 0 &&
         std::string_view("bcdfghjkmnpqrstvwxzlI").find(after) != std::string_view::npos;
}

// The one character of a symbol, or 0 for none or more.
char sole_char(const std::vector<std::string>& symbols, std::size_t k) {
  return k < symbols.size() && symbols[k].size() == 1 ? symbols[k][0] : 0;
}

}  // namespace

std::string mend_initial_stem(std::string word) {
  for (std::size_t i = 0; i + 1 < word.size(); ++i) {
    if (word[i] == 'l' && initial_stem_is_i(i == 0 ? 0 : word[i - 1], word[i + 1])) word[i] = 'I';
  }
  return word;
}

void mend_capital_i(std::vector<std::vector<std::string>>& words, const std::vector<PixelRect>& boxes,
                    const std::vector<PixelRect>& ink, const GreyImage& input) {
  // Where the line cannot be measured, or a stem stands within the margin, what may begin a word
  // decides.
  for (std::vector<std::string>& symbols : words) {
    for (std::size_t k = 0; k < symbols.size(); ++k) {
      const char before = k == 0 ? 0 : sole_char(symbols, k - 1);
      if (symbols[k] == "l" && (k == 0 || before != 0) &&
          initial_stem_is_i(before, sole_char(symbols, k + 1))) {
        symbols[k] = "I";
      }
    }
  }
  struct Stem {
    std::string* symbol;
    Glyph glyph;
    double top;  // where its ink begins
  };
  std::vector<Stem> stems;
  std::vector<double> flat_caps, round_caps, ascenders, bottoms;
  for (std::size_t w = 0; w < words.size() && w < boxes.size(); ++w) {
    std::vector<std::string>& symbols = words[w];
    const std::vector<Glyph> glyphs = glyphs_in(boxes[w], ink);
    if (glyphs.size() != symbols.size()) continue;
    const auto digit = [&](std::size_t j) {
      return j < symbols.size() && symbols[j].size() == 1 &&
             std::isdigit(static_cast<unsigned char>(symbols[j][0]));
    };
    for (std::size_t k = 0; k < symbols.size(); ++k) {
      const Glyph& g = glyphs[k];
      if (of_one_of(symbols[k], "Il1")) {
        if (g.pieces != 1) continue;
        const StemShape shape = stem_shape(g, input);
        const bool flagged = shape.flag_left * 4 >= shape.width * 3 && shape.flag_left >= MIN_DIGIT_FLAG_PX &&
                             shape.flag_right * 2 <= shape.width;
        const bool narrow = 3 * (g.x1 - g.x0) <= g.bottom - g.top;
        // A 1 among digits is one, whatever its font draws; elsewhere one drawn as a plain stem
        // is an I or an l.
        const bool plain_one = symbols[k] == "1" && narrow && !digit(k - 1) && !digit(k + 1) &&
                               4 * std::max({shape.flag_left, shape.flag_right, shape.foot}) <= shape.width;
        if (symbols[k] != "1" && flagged) {
          symbols[k] = "1";
        } else if ((symbols[k] != "1" && narrow) || plain_one) {
          stems.push_back(Stem{&symbols[k], g, ink_top(g, input)});
        }
        continue;
      }
      std::vector<double>* tops = of_one_of(symbols[k], CAPITAL_HEIGHT_GLYPHS)  ? &flat_caps
                                  : of_one_of(symbols[k], ROUND_CAPITAL_GLYPHS) ? &round_caps
                                  : of_one_of(symbols[k], ASCENDER_GLYPHS)      ? &ascenders
                                                                                : nullptr;
      if (tops == nullptr) continue;
      tops->push_back(ink_top(g, input));
      bottoms.push_back(g.bottom);
    }
  }
  // One flat capital is no measure alone: the round ones (which overshoot a little) join it.
  std::vector<double> caps = flat_caps;
  if (caps.size() < 2) caps.insert(caps.end(), round_caps.begin(), round_caps.end());
  if (stems.empty() || caps.size() + ascenders.size() < 2) return;
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double base = median(bottoms);
  // Where the capitals begin and where the ascenders do: as the line shows them, else as fonts
  // draw them.
  double cap = 0, ascender = 0;
  if (caps.empty()) {
    ascender = median(ascenders);
    cap = ascender + (base - ascender) * ASCENDER_RISE / (1 + ASCENDER_RISE);
  } else {
    cap = median(caps);
    if (ascenders.empty()) {
      // Without a b, d, h or k, stems that rise clearly over the capitals, though no further than
      // an ascender could, show where the ascenders are.
      for (const Stem& stem : stems) {
        const double up = (cap - stem.top) / (base - cap);
        if (up > ASCENDER_RISE * (0.5 + STEM_RISE_MARGIN) && up < 2 * ASCENDER_RISE)
          ascenders.push_back(stem.top);
      }
    }
    ascender = ascenders.empty() ? cap - ASCENDER_RISE * (base - cap) : median(ascenders);
  }
  const double rise = cap - ascender;
  if (base <= cap || rise < MIN_ASCENDER_RISE_PX || rise < (base - cap) * ASCENDER_RISE / 2) return;
  // The measure is only as good as the glyphs of one height agree: over a busy scene the text's
  // edges are not where the font put them.
  const auto spread = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
  };
  if (std::max(spread(caps), spread(ascenders)) > rise / 2) return;
  for (const Stem& stem : stems) {
    if (!on_its_line(stem.glyph, static_cast<int>(base), stem.glyph.bottom - stem.glyph.top)) continue;
    const double up = (cap - stem.top) / rise;  // 0 at the capitals, 1 at the ascenders
    // Hinting may draw a font's l no taller than its capitals, never an I taller: an l needs the
    // line's ascenders to show it short.
    if (up > 0.5 + STEM_RISE_MARGIN && !caps.empty()) {
      *stem.symbol = "l";
    } else if (up < 0.5 - STEM_RISE_MARGIN && !ascenders.empty()) {
      *stem.symbol = "I";
    }
  }
}

void mend_narrow_o(std::vector<std::vector<std::string>>& words, const std::vector<PixelRect>& boxes,
                   const std::vector<PixelRect>& ink,
                   const std::vector<std::vector<PixelRect>>& symbol_boxes) {
  // What each measuring glyph says a 0 is wide, in hundredths of a pixel, and how tall.
  std::vector<int> widths, heights;
  std::vector<std::pair<std::string*, Glyph>> rounds;
  const std::vector<PixelRect> none;
  for (std::size_t w = 0; w < words.size() && w < boxes.size(); ++w) {
    std::vector<std::string>& symbols = words[w];
    const std::vector<Glyph> glyphs =
        glyphs_for(symbols, boxes[w], ink, w < symbol_boxes.size() ? symbol_boxes[w] : none);
    if (glyphs.size() != symbols.size()) continue;
    for (std::size_t k = 0; k < symbols.size(); ++k) {
      const Glyph& g = glyphs[k];
      if (of_one_of(symbols[k], "23456789") || of_one_of(symbols[k], "HNU")) {
        const int percent = symbols[k][0] <= '9' ? 100 : ZERO_BY_CAPITAL_PERCENT;
        widths.push_back((g.x1 - g.x0) * percent);
        heights.push_back(g.bottom - g.top);
      } else if (symbols[k] == "O") {
        rounds.emplace_back(&symbols[k], g);
      }
    }
  }
  if (rounds.empty()) return;
  const auto as_tall = [](int a, int b) { return std::abs(a - b) * 100 <= b * DIGIT_HEIGHT_SLACK_PERCENT; };
  const Glyph widest = std::max_element(rounds.begin(), rounds.end(), [](const auto& a, const auto& b) {
                         return a.second.x1 - a.second.x0 < b.second.x1 - b.second.x0;
                       })->second;
  const bool measured = widths.size() >= MIN_MEASURING_GLYPHS;
  const int zero = measured ? median_of(widths) : 0;
  const int height = measured ? median_of(heights) : 0;
  for (auto& [symbol, g] : rounds) {
    const int wide = g.x1 - g.x0;
    const int tall = g.bottom - g.top;
    const bool beside_o = wide * O_BESIDE_ZERO_PERCENT <= (widest.x1 - widest.x0) * 100 &&
                          as_tall(tall, widest.bottom - widest.top);
    const bool by_measure =
        measured && as_tall(tall, height) && wide * 100 * 100 <= zero * ZERO_WIDTH_PERCENT;
    if (beside_o || by_measure) *symbol = "0";
  }
}

bool mend_stem_count(std::vector<std::string>& symbols, std::vector<PixelRect>& symbol_boxes,
                     const PixelRect& word, const std::vector<PixelRect>& ink) {
  const std::vector<Glyph> glyphs = glyphs_in(word, ink);
  if (glyphs.size() != symbols.size() + 1 || symbol_boxes.size() != symbols.size()) return false;
  int tallest = 0;
  for (const Glyph& g : glyphs) tallest = std::max(tallest, g.bottom - g.top);
  const auto plain_stem = [&](const Glyph& g) {
    const int height = g.bottom - g.top;
    return g.pieces == 1 && 3 * (g.x1 - g.x0) <= height &&
           height * 100 >= tallest * STEM_COUNT_HEIGHT_PERCENT;
  };
  const auto stem_symbol = [](const std::string& s) { return of_one_of(s, "Il"); };
  for (std::size_t start = 0; start < symbols.size(); ++start) {
    if (!stem_symbol(symbols[start]) || (start > 0 && stem_symbol(symbols[start - 1]))) continue;
    std::size_t read = 0;
    while (start + read < symbols.size() && stem_symbol(symbols[start + read])) ++read;
    std::size_t drawn = 0;
    while (start + drawn < glyphs.size() && plain_stem(glyphs[start + drawn])) ++drawn;
    // As many glyphs as symbols before the run (it starts at the same place in both) and after it.
    if (drawn != read + 1) continue;
    // A first stem touching the glyph before it (a column apart at most) is that letter's: a d
    // whose bowl and stem the dark core parted, under a box Tesseract drew over both l's stems.
    if (start > 0 && glyphs[start].x0 - glyphs[start - 1].x1 <= 1) return false;
    // And the stems are where Tesseract read the run: a glyph split in two before it (a d's bowl
    // and stem) shifts the count, not the place.
    const int left = symbol_boxes[start].x;
    const int right = symbol_boxes[start + read - 1].x + symbol_boxes[start + read - 1].width;
    const bool placed = std::all_of(
        glyphs.begin() + static_cast<std::ptrdiff_t>(start),
        glyphs.begin() + static_cast<std::ptrdiff_t>(start + drawn),
        [&](const Glyph& g) { return g.x0 + g.x1 >= 2 * left - 2 && g.x0 + g.x1 <= 2 * right + 2; });
    if (!placed) return false;
    // Every other symbol is paired with the glyph at its place: a plain stem there read as a wide
    // letter ("Illidan" read "Wlidan") shows the two out of step.
    for (std::size_t k = 0; k < symbols.size(); ++k) {
      if (k >= start && k < start + read) continue;
      const Glyph& g = glyphs[k < start ? k : k + 1];
      if (plain_stem(g) && !of_one_of(symbols[k], NARROW_GLYPHS)) return false;
    }
    const Glyph& added = glyphs[start + read];
    symbols.insert(symbols.begin() + static_cast<std::ptrdiff_t>(start + read), "l");
    symbol_boxes.insert(symbol_boxes.begin() + static_cast<std::ptrdiff_t>(start + read),
                        PixelRect{added.x0, added.top, added.x1 - added.x0, added.bottom - added.top});
    return true;
  }
  return false;
}

namespace {

// Symbols whose glyph reaches a line's top whatever the type: capitals, digits, ascenders, and an
// i or j with its dot.
constexpr std::string_view TALL_SYMBOLS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789bdfhkltij";

}  // namespace

std::string mend_dotless_i(const std::vector<std::string>& symbols, const PixelRect& word,
                           const std::vector<PixelRect>& ink, const std::vector<PixelRect>& symbol_boxes) {
  std::string read;
  for (const std::string& s : symbols) read += s;
  if (std::find(symbols.begin(), symbols.end(), "i") == symbols.end()) return read;
  const std::vector<Glyph> glyphs = glyphs_for(symbols, word, ink, symbol_boxes);
  // Only where each symbol has its own glyph can the two be paired.
  if (glyphs.size() != symbols.size()) return read;
  const auto digit = [&](std::size_t k) {
    return k < symbols.size() && symbols[k].size() == 1 && symbols[k][0] >= '0' && symbols[k][0] <= '9';
  };
  const auto lower_case = [&](std::size_t k) {
    return k < symbols.size() && symbols[k].size() == 1 && symbols[k][0] >= 'a' && symbols[k][0] <= 'z';
  };
  std::string mended;
  for (std::size_t k = 0; k < symbols.size(); ++k) {
    const Glyph& g = glyphs[k];
    // Its one piece is its stem. A wider glyph is another letter's: the symbols and glyphs are out
    // of step, though as many (a letter broken in two, two set close as one).
    const bool dotless = symbols[k] == "i" && g.pieces == 1 && no_wider_than(g, STEM_WIDTH_PERCENT);
    const int stem = g.bottom - g.top;
    // The other glyphs standing on the same line: the tallest, whether one is an x-height letter
    // well under the stem (punctuation under half its height is neither), and whether one is tall
    // by what it was read as (a capital, a digit, an ascender).
    int tall = 0;
    bool lower = false;
    bool beside_tall = false;
    for (std::size_t o = 0; dotless && o < glyphs.size(); ++o) {
      const int height = glyphs[o].bottom - glyphs[o].top;
      if (o != k && on_its_line(glyphs[o], g.bottom, stem)) {
        tall = std::max(tall, height);
        lower = lower || x_height_beside(height, stem);
        beside_tall = beside_tall || of_one_of(symbols[o], TALL_SYMBOLS);
      }
    }
    // A word with no x-height letter to rise above ("P0l0", "Wi1d", or its 0 read as an o): a stem
    // reaching the top of a letter tall by what it is is an l beside digits or a lower-case letter;
    // beside capitals alone it may be an I.
    const bool beside_digits = k > 0 && digit(k - 1) && digit(k + 1);
    const bool beside_lower_case = (k > 0 && lower_case(k - 1)) || lower_case(k + 1);
    const bool rises = lower || (beside_tall && (beside_digits || beside_lower_case));
    if (!dotless || !rises || stem * 100 < tall * DOTLESS_STEM_PERCENT) {
      mended += symbols[k];
    } else if (k == 0) {
      mended += 'I';
    } else {
      mended += digit(k - 1) && digit(k + 1) ? '1' : 'l';
    }
  }
  return mended;
}

namespace {

// The ink of the picture Tesseract read (dark text on white), one box per component. Only its
// dark core counts: enlarged, the grey between a small i's dot and its stem would join them.
constexpr int DOTLESS_INK_LEVEL = 63;

std::vector<PixelRect> ink_of(const GreyImage& input) {
  cv::Mat binary;
  cv::threshold(mat_of(input), binary, DOTLESS_INK_LEVEL, 255, cv::THRESH_BINARY_INV);
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(binary, labels, stats, centroids, 8, CV_32S);
  std::vector<PixelRect> ink;
  ink.reserve(static_cast<std::size_t>(std::max(0, count - 1)));
  for (int i = 1; i < count; ++i) {
    ink.push_back(PixelRect{stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                            stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT)});
  }
  return ink;
}

}  // namespace

bool OCREngine::recognize_line(const GreyImage& input, const std::vector<std::pair<int, int>>& underscores,
                               std::vector<OCRWord>& words, std::vector<std::pair<int, int>>& spans) {
  words.clear();
  spans.clear();
  tesseract::TessBaseAPI& api = tesseract_->api;
  api.SetImage(input.pixels.data(), input.width, input.height, 1, input.width);
  if (api.Recognize(nullptr) != 0) {
    api.Clear();
    return false;
  }
  std::vector<Span> boxes;
  // The words whose symbols spell them, with the symbols' boxes and their own.
  struct Spelt {
    std::size_t word;
    std::vector<std::string> symbols;
    std::vector<PixelRect> symbol_boxes;
    PixelRect box;
  };
  std::vector<Spelt> mendable;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    do {
      if (it->Empty(tesseract::RIL_WORD)) continue;
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
      if (!text) continue;
      // The recogniser sometimes starts a word with its space symbol (" {AXE]Tango84"); a word's
      // own mends look at its first character.
      std::string_view read(text.get());
      while (!read.empty() && std::isspace(static_cast<unsigned char>(read.front()))) read.remove_prefix(1);
      while (!read.empty() && std::isspace(static_cast<unsigned char>(read.back()))) read.remove_suffix(1);
      if (read.empty()) continue;
      int left = 0, top = 0, right = 0, bottom = 0;
      it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom);
      words.push_back(OCRWord{std::string(read), it->Confidence(tesseract::RIL_WORD)});
      boxes.push_back(Span{left, right});
      // The word's symbols; the iterator ends on the word's last one.
      std::vector<std::string> symbols;
      std::vector<PixelRect> symbol_boxes;
      do {
        std::unique_ptr<char[]> symbol(it->GetUTF8Text(tesseract::RIL_SYMBOL));
        if (symbol && std::isspace(static_cast<unsigned char>(symbol[0]))) continue;
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        it->BoundingBox(tesseract::RIL_SYMBOL, &x0, &y0, &x1, &y1);
        symbols.emplace_back(symbol ? symbol.get() : "");
        symbol_boxes.push_back(PixelRect{x0, y0, x1 - x0, y1 - y0});
      } while (!it->IsAtFinalElement(tesseract::RIL_WORD, tesseract::RIL_SYMBOL) &&
               it->Next(tesseract::RIL_SYMBOL));
      std::string spelt;
      for (const std::string& symbol : symbols) spelt += symbol;
      // Only where the symbols spell the word: otherwise its text is left as read.
      if (spelt != words.back().text) continue;
      mendable.push_back(Spelt{words.size() - 1, std::move(symbols), std::move(symbol_boxes),
                               PixelRect{left, top, right - left, bottom - top}});
    } while (it->Next(tesseract::RIL_WORD));
  }
  it.reset();
  api.Clear();
  const auto to_mend = [](const Spelt& w) {
    return std::any_of(w.symbols.begin(), w.symbols.end(),
                       [](const std::string& s) { return of_one_of(s, "ixXIlO"); });
  };
  if (std::any_of(mendable.begin(), mendable.end(), to_mend)) {
    const std::vector<PixelRect> ink = ink_of(input);
    std::vector<std::vector<std::string>> symbols;
    std::vector<PixelRect> word_boxes;
    std::vector<std::vector<PixelRect>> symbol_boxes;
    for (Spelt& w : mendable) {
      mend_stem_count(w.symbols, w.symbol_boxes, w.box, ink);
      symbols.push_back(mend_crosses(std::move(w.symbols), w.symbol_boxes, w.box, ink));
      word_boxes.push_back(w.box);
      // A cross dropped leaves the boxes out of step with the symbols: none are given then.
      symbol_boxes.push_back(symbols.back().size() == w.symbol_boxes.size() ? std::move(w.symbol_boxes)
                                                                            : std::vector<PixelRect>{});
    }
    // I and l are told apart by the heights of the whole line's letters.
    mend_capital_i(symbols, word_boxes, ink, input);
    // And O and 0 by their widths beside the line's other digits.
    mend_narrow_o(symbols, word_boxes, ink, symbol_boxes);
    for (std::size_t k = 0; k < mendable.size(); ++k) {
      words[mendable[k].word].text = mend_dotless_i(symbols[k], mendable[k].box, ink, symbol_boxes[k]);
    }
  }
  // A word whose symbols do not spell it is not measured: what may begin a word decides alone.
  for (std::size_t w = 0, k = 0; w < words.size(); ++w) {
    if (k < mendable.size() && mendable[k].word == w) {
      ++k;
    } else {
      words[w].text = mend_initial_stem(std::move(words[w].text));
    }
  }
  join_underscored_words(words, boxes, underscores);
  join_broken_words(words, boxes, input.height);
  for (OCRWord& w : words) w.text = mend_clan_brackets(w.text);
  spans = std::move(boxes);
  return true;
}

namespace {

double mean_confidence(const std::vector<OCRWord>& words) {
  if (words.empty()) return 0.0;
  double sum = 0;
  for (const OCRWord& w : words) sum += std::isnan(w.confidence) ? 0.0 : std::max(0.0, w.confidence);
  return sum / static_cast<double>(words.size());
}

}  // namespace

bool OCREngine::read_band(const GreyImage& map, const TextBand& band, const GreyImage& other,
                          std::vector<OCRWord>& words, std::vector<std::pair<int, int>>& spans,
                          bool& from_cache) {
  spans.clear();
  const CleanBand clean = clean_band(map, band, &other);
  from_cache = false;
  words.clear();
  // All of the band ran into its edges or was scenery: nothing is left to read.
  if (cv::countNonZero(clean.text) == 0) return true;
  BandMask mask = mask_of(clean);
  std::size_t hit = band_cache_.size();
  for (std::size_t i = 0; i < band_cache_.size() && hit == band_cache_.size(); ++i) {
    const BandEntry& entry = band_cache_[i];
    if (entry.glyph_height == band.glyph_height && entry.mask == mask) hit = i;
  }
  // Over a moving scene the mask of an unchanged line flickers at its strokes' edges.
  for (std::size_t i = 0; i < band_cache_.size() && hit == band_cache_.size(); ++i) {
    const BandEntry& entry = band_cache_[i];
    if (std::abs(entry.glyph_height - band.glyph_height) <= 1 && band_masks_match(entry.mask, mask)) hit = i;
  }
  if (hit < band_cache_.size()) {
    std::rotate(band_cache_.begin(), band_cache_.begin() + static_cast<std::ptrdiff_t>(hit),
                band_cache_.begin() + static_cast<std::ptrdiff_t>(hit) + 1);
    words = band_cache_.front().words;
    spans = band_cache_.front().spans;
    from_cache = true;
    return true;
  }
  from_cache = false;
  words.clear();
  const double scale = band_scale(band.glyph_height);
  std::vector<std::pair<int, int>> boxes;
  if (!recognize_line(input_of(clean, scale, threshold_), underscores_of(clean, band.glyph_height, scale), words,
                      boxes)) {
    return false;
  }
  for (const auto& [x0, x1] : boxes) {
    spans.emplace_back(std::max(0, static_cast<int>((x0 - BAND_BORDER) / scale)),
                       std::min(band.rect.width, static_cast<int>(std::ceil((x1 - BAND_BORDER) / scale))));
  }
  if (band_cache_.size() == BAND_CACHE_ENTRIES) band_cache_.pop_back();
  band_cache_.insert(band_cache_.begin(), BandEntry{std::move(mask), band.glyph_height, words, spans});
  return true;
}

namespace {

struct BandReading {
  TextBand band;
  std::vector<OCRWord> words;
};

// Bands side by side (columns of one row) make one line, read left to right. A band joins a row
// when its middle lies within the row's first band and their glyphs are of a size.
std::vector<std::vector<OCRWord>> lines_of(std::vector<BandReading> readings) {
  std::sort(readings.begin(), readings.end(), [](const BandReading& a, const BandReading& b) {
    return a.band.rect.y + a.band.rect.height / 2 < b.band.rect.y + b.band.rect.height / 2;
  });
  std::vector<std::vector<BandReading*>> rows;
  for (BandReading& r : readings) {
    const PixelRect& band = r.band.rect;
    const int middle = band.y + band.height / 2;
    std::vector<BandReading*>* row = nullptr;
    for (auto& candidate : rows) {
      const TextBand& first = candidate.front()->band;
      const int g = first.glyph_height;
      const int h = r.band.glyph_height;
      if (middle >= first.rect.y + first.rect.height / 4 && middle < first.rect.y + first.rect.height * 3 / 4 &&
          2 * h >= g && 2 * g >= h) {
        row = &candidate;
        break;
      }
    }
    if (row == nullptr) row = &rows.emplace_back();
    row->push_back(&r);
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.front()->band.rect.y + a.front()->band.rect.height / 2 <
           b.front()->band.rect.y + b.front()->band.rect.height / 2;
  });
  std::vector<std::vector<OCRWord>> lines;
  for (auto& row : rows) {
    std::sort(row.begin(), row.end(),
              [](const BandReading* a, const BandReading* b) { return a->band.rect.x < b->band.rect.x; });
    std::vector<OCRWord> line;
    for (const BandReading* r : row) line.insert(line.end(), r->words.begin(), r->words.end());
    drop_trailing_speck(line);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string joined_words(const std::vector<OCRWord>& words, std::optional<double>& mean) {
  std::string text;
  double sum = 0;
  int count = 0;
  for (const OCRWord& w : words) {
    if (!text.empty()) text += ' ';
    text += w.text;
    if (!std::isnan(w.confidence) && w.confidence >= 0) {
      sum += w.confidence;
      ++count;
    }
  }
  mean = count > 0 ? std::optional<double>(sum / count) : std::nullopt;
  return text;
}

}  // namespace

namespace {

// A dark-text band replaces the light-text bands it covers only when their reading is this poor (a
// light panel behind dark text reads as little) and its own is this much more confident. Outlines
// and shadows of light text read worse than the text, and stay out.
constexpr double WEAK_LIGHT_READING = 40.0;
constexpr double DARK_READING_MARGIN = 20.0;

}  // namespace

OCRResult OCREngine::read_picture(const ImageView& image, OCRTrace* trace, bool& provisional) {
  provisional = false;
  if (!ensure_engine()) return failure(ocr_errors::NO_LANGUAGE_DATA);
  const TextMaps maps = text_maps(image);
  struct Read {
    BandReading reading;
    std::vector<std::pair<int, int>> spans;
    bool dark_text = false;
    bool from_cache = false;
    bool dropped = false;
  };
  std::vector<Read> reads;
  auto read = [&](const GreyImage& map, const TextBand& band, bool dark_text) {
    Read r{BandReading{band, {}}, {}, dark_text, false, false};
    // Light text's thin underscores may show in the dark map by their outline.
    const GreyImage none;
    if (!read_band(map, band, dark_text ? none : maps.dark, r.reading.words, r.spans, r.from_cache)) {
      return false;
    }
    reads.push_back(std::move(r));
    return true;
  };
  for (const TextBand& band : find_text_bands(maps.light)) {
    if (!read(maps.light, band, false)) return failure(ocr_errors::RECOGNITION_FAILED);
  }
  const std::size_t light_count = reads.size();
  for (const TextBand& band : find_text_bands(maps.dark)) {
    // Where a dark-text band covers light-text bands, one of them is the outline, the shadow or
    // the panel of the other's text.
    const cv::Rect d = cv_rect(band.rect);
    std::vector<std::size_t> covered;
    for (std::size_t i = 0; i < light_count; ++i) {
      if ((d & cv_rect(reads[i].reading.band.rect)).area() * 3 >= d.area()) covered.push_back(i);
    }
    double light_confidence = -1.0;
    for (std::size_t i : covered) {
      light_confidence = std::max(light_confidence, mean_confidence(reads[i].reading.words));
    }
    // A well read light line keeps its place; the dark band need not be read at all.
    if (!covered.empty() && light_confidence >= WEAK_LIGHT_READING) continue;
    if (!read(maps.dark, band, true)) return failure(ocr_errors::RECOGNITION_FAILED);
    if (covered.empty()) continue;
    if (mean_confidence(reads.back().reading.words) > light_confidence + DARK_READING_MARGIN) {
      for (std::size_t i : covered) reads[i].dropped = true;
    } else {
      reads.back().dropped = true;
    }
  }
  std::vector<ReadBand> bands;
  for (Read& r : reads) {
    if (r.dropped) continue;
    bands.push_back(ReadBand{r.reading.band, r.dark_text, r.from_cache, std::move(r.reading.words),
                             ocr_readers::TESSERACT, std::move(r.spans)});
  }
  const SecondReader::Review second =
      second_ ? second_->review(image, maps, bands) : SecondReader::Review{"switched off", false};
  if (trace != nullptr) {
    *trace = OCRTrace{};
    trace->text_map = preprocess(image);
    trace->second_reader = second.note;
  }
  std::vector<BandReading> kept;
  for (ReadBand& r : bands) {
    if (trace != nullptr) {
      OCRTrace::Band shown;
      shown.band = r.band;
      shown.dark_text = r.dark_text;
      shown.scale = band_scale(r.band.glyph_height);
      shown.text = joined_words(r.words, shown.confidence);
      shown.from_cache = r.from_cache;
      shown.reader = r.reader;
      trace->bands.push_back(std::move(shown));
    }
    kept.push_back(BandReading{r.band, std::move(r.words)});
  }
  OCRResult result = assemble_ocr_result(lines_of(std::move(kept)));
  result.busy_background = second.cluttered && !result.raw_text.empty();
  result.sharp_background = result.busy_background && second.edges_cluttered;
  provisional = second.pending;
  return result;
}

OCRResult OCREngine::ocr_checked(const ImageView& image, OCRTrace* trace) {
  if (auto error = check_view(image)) return failure(error->c_str());

  const auto digest = digest_of(image);
  const std::ptrdiff_t cached = find_cached(image, digest);
  if (cached >= 0 && trace == nullptr) {
    std::rotate(cache_.begin(), cache_.begin() + cached, cache_.begin() + cached + 1);
    return cache_.front().result;
  }

  bool provisional = false;
  OCRResult result = read_picture(image, trace, provisional);
  // Failures are not remembered: a missing language pack may be installed while the program runs.
  if (!result.error && cached < 0 && !provisional) {
    if (cache_.size() == OCR_CACHE_ENTRIES) cache_.pop_back();
    cache_.insert(cache_.begin(), CacheEntry{digest, image.width, image.height, image.channels, result});
  }
  return result;
}

OCRResult OCREngine::ocr_image(const ImageView& image, OCRTrace* trace) {
  // A failed reading must not leave an earlier picture's bands on show.
  if (trace != nullptr) *trace = OCRTrace{};
  try {
    return ocr_checked(image, trace);
  } catch (const std::bad_alloc&) {
    return failure(ocr_errors::OUT_OF_MEMORY);
  } catch (const std::invalid_argument&) {
    return failure(ocr_errors::INVALID_IMAGE);
  } catch (...) {
    return failure(ocr_errors::INTERNAL_ERROR);
  }
}

OCRResult OCREngine::ocr_image(const std::filesystem::path& path, OCRTrace* trace) {
  if (trace != nullptr) *trace = OCRTrace{};
  try {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    if (auto error = read_image_file(path, width, height, rgb)) return failure(error->c_str());
    return ocr_checked(ImageView{rgb.data(), width, height, 3, 0}, trace);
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

std::size_t OCREngine::band_cache_size() const {
  return band_cache_.size();
}

void OCREngine::clear_cache() {
  cache_.clear();
  band_cache_.clear();
  if (second_) second_->clear_cache();
}

std::optional<std::string> OCREngine::take_notice() {
  return second_ ? second_->take_notice() : std::nullopt;
}

bool OCREngine::second_reader_loaded() const {
  return second_ && second_->loaded();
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
