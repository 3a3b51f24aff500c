#include "recognition/second_reader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <system_error>
#include <utility>

#include "recognition/multiframe.h"
#include "recognition/neural_reader.h"
#include "recognition/normalizer.h"
#include "recognition/parser.h"

namespace varnock {

namespace fs = std::filesystem;

namespace {

bool text_sized(const ReadBand& band) {
  return band.band.glyph_height >= MIN_NEURAL_GLYPH_HEIGHT;
}

bool unsure(const ReadBand& band) {
  if (band.words.empty()) return true;
  return std::any_of(band.words.begin(), band.words.end(),
                     [](const OCRWord& w) { return read_under(w, UNSURE_BAND_CONFIDENCE); });
}

// Of the words in text-sized bands that hold letters (a scoreboard's numbers are read well where
// its names are not), the share that Tesseract read under `level`.
double doubtful_share(const std::vector<ReadBand>& bands, double level) {
  const auto lettered = [](const std::string& text) {
    return std::count_if(text.begin(), text.end(),
                         [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }) >= 2;
  };
  std::size_t words = 0;
  std::size_t doubtful = 0;
  for (const ReadBand& b : bands) {
    if (!text_sized(b)) continue;
    for (const OCRWord& w : b.words) {
      if (!lettered(w.text)) continue;
      ++words;
      if (read_under(w, level)) ++doubtful;
    }
  }
  return words == 0 ? 0.0 : static_cast<double>(doubtful) / static_cast<double>(words);
}

cv::Mat mat_of(const ImageView& image) {
  return cv::Mat(image.height, image.width, CV_8UC(image.channels), const_cast<std::uint8_t*>(image.data),
                 image.row_stride());
}

// A view of a text map; empty where it has no pixels, or not as many as its size says.
cv::Mat map_view(const GreyImage& map) {
  if (map.width <= 0 || map.height <= 0 ||
      map.pixels.size() != static_cast<std::size_t>(map.width) * static_cast<std::size_t>(map.height)) {
    return {};
  }
  return cv::Mat(map.height, map.width, CV_8UC1, const_cast<std::uint8_t*>(map.pixels.data()));
}

cv::Rect cv_rect(const PixelRect& r) {
  return cv::Rect(r.x, r.y, r.width, r.height);
}

PixelRect pixel_rect(const cv::Rect& r) {
  return PixelRect{r.x, r.y, r.width, r.height};
}

// Whether `box` holds the middle row of r and overlaps it: r lies on box's row.
bool on_row_of(const PixelRect& box, const PixelRect& r) {
  const int middle = r.y + r.height / 2;
  return middle >= box.y && middle < box.y + box.height && r.x < box.x + box.width && box.x < r.x + r.width;
}

// The box holding all of a line's boxes (a line has at least one).
cv::Rect bounds_of(const std::vector<PixelRect>& boxes) {
  cv::Rect line = cv_rect(boxes.front());
  for (const PixelRect& b : boxes) line |= cv_rect(b);
  return line;
}

std::string percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %%", 100.0 * share);
  return text;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

double background_clutter(const GreyImage& light_map, const std::vector<ReadBand>& bands) {
  const cv::Mat map = map_view(light_map);
  if (map.empty()) return 0.0;
  cv::Mat outside(map.rows, map.cols, CV_8UC1, cv::Scalar(255));
  const cv::Rect whole(0, 0, map.cols, map.rows);
  for (const ReadBand& b : bands) outside(cv_rect(b.band.rect) & whole).setTo(0);
  const int area = cv::countNonZero(outside);
  if (area == 0) return 0.0;
  const cv::Mat strong = (map >= CLUTTER_LEVEL) & outside;
  return static_cast<double>(cv::countNonZero(strong)) / area;
}

double neural_word_confidence(double lowest_character_probability) {
  if (std::isnan(lowest_character_probability)) return 0.0;
  return std::clamp(2.0 * lowest_character_probability - 100.0, 0.0, 100.0);
}

namespace {

// The recogniser reads the underscores of a tag as gaps. The keys of the words from `k` on joined
// two, three, ... MAX_UNDERSCORE_PARTS at a time, stopping at a word without a key: what Tesseract's
// one underscored word may stand for.
std::vector<std::string> underscore_runs(const std::vector<std::string>& keys, std::size_t k) {
  std::vector<std::string> runs;
  if (k >= keys.size() || keys[k].empty()) return runs;
  std::string run = keys[k];
  for (std::size_t m = k + 1; m < keys.size() && m < k + MAX_UNDERSCORE_PARTS && !keys[m].empty(); ++m) {
    run += keys[m];
    runs.push_back(run);
  }
  return runs;
}

// Whether every mark of Tesseract's word (anything but an ASCII letter or digit) is among the
// recogniser's words it may stand for, as often: a mark of its own where they part is a gap it read
// as one ("Omega03-killed", "with'Grenade").
bool marks_within(const std::string& word, const std::string& parts) {
  for (const char c : word) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80) continue;
    if (std::count(word.begin(), word.end(), c) > std::count(parts.begin(), parts.end(), c)) return false;
  }
  return true;
}

// A Tesseract word's confidence, 0 where none was given.
double given_confidence(const OCRWord& w) {
  return std::isnan(w.confidence) ? 0.0 : w.confidence;
}

// The comparison key with a capital I or a bar that begins the word, or a part of it, read as an l.
// In many fonts the three are one plain stem, which each reader names by what it expects around
// it; where a name begins the key tells them apart. (Within a word the readers' I and l differ
// where the name is spelt with look-alikes, "P0l0" read "POIO": that is no agreement.)
std::string stem_key(std::string text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((text[i] == 'I' || text[i] == '|') && begins_name_part(i == 0 ? 0 : text[i - 1])) text[i] = 'l';
  }
  return comparison_key_for(text);
}

// Whether Tesseract's word `longer` (of key `longer_key`) is the recogniser's word `shorter` (of key
// `shorter_key`) with one thin stem (l, I, 1, |) more beside its twin. The recogniser reads a
// column at a time, and two alike stems in a row often fold into one ("Ilidan" for Illidan,
// "Lil_Bil" for Lil_Bill); Tesseract, reading the line larger, counts them. The rest may differ
// only by key, or by what each reader named a plain stem ("llidan" for Illidan). A stem beside
// another letter (Tesseract's "Warden1l1" for Warden11, "puilse" for pulse) is one Tesseract made up
// as often as one the recogniser lost.
bool one_stem_doubled(const std::string& longer, const std::string& longer_key, const std::string& shorter,
                      const std::string& shorter_key) {
  if (shorter_key.size() < MIN_CONFIRMED_KEY || longer_key.size() != shorter_key.size() + 1) return false;
  const auto fold = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  const std::string shorter_stems = stem_key(shorter);
  for (std::size_t p = 1; p < longer.size(); ++p) {
    const char c = fold(longer[p]);
    if ((c == 'l' || c == 'i' || c == '1' || c == '|') && fold(longer[p - 1]) == c) {
      const std::string rest = longer.substr(0, p) + longer.substr(p + 1);
      if (comparison_key_for(rest) == shorter_key || stem_key(rest) == shorter_stems) return true;
    }
  }
  return false;
}

// Whether `tesseract` is `neural` with some of its O read as 0 and nothing else changed. Tesseract's
// O and 0 are measured against the line's digits and capitals (mend_narrow_o); the recogniser
// names the round glyph by what it expects around it, and a capital word without a digit is a
// label to the parser.
bool zeros_measured(const std::string& neural, const std::string& tesseract) {
  if (neural.size() != tesseract.size() || neural == tesseract) return false;
  for (std::size_t i = 0; i < neural.size(); ++i) {
    if (neural[i] != tesseract[i] && !(neural[i] == 'O' && tesseract[i] == '0')) return false;
  }
  return true;
}

}  // namespace

std::vector<OCRWord> vote_words(const std::vector<NeuralLineWord>& neural,
                                const std::vector<OCRWord>& tesseract, bool& agreed) {
  std::vector<std::string> keys, stems;
  for (const OCRWord& t : tesseract) {
    keys.push_back(comparison_key_for(t.text));
    stems.push_back(stem_key(t.text));
  }
  std::vector<std::string> neural_keys;
  for (const NeuralLineWord& n : neural) neural_keys.push_back(comparison_key_for(n.text));
  // Tesseract's word of this key that stands for the recogniser's words from `k` to `last`, if any:
  // one that holds an underscore, or one with no mark of its own (the recogniser parted
  // "RogueTango" where its letters' gap is wide).
  const auto joined_word = [&](std::size_t k, std::size_t last, const std::string& key) -> const OCRWord* {
    const auto it = std::find(keys.begin(), keys.end(), key);
    if (key.size() < MIN_CONFIRMED_KEY || it == keys.end()) return nullptr;
    const OCRWord& word = tesseract[static_cast<std::size_t>(it - keys.begin())];
    if (word.text.find('_') != std::string::npos) return &word;
    std::string parts;
    for (std::size_t m = k; m <= last; ++m) parts += neural[m].text;
    return marks_within(word.text, parts) ? &word : nullptr;
  };
  const auto index_of = [](const std::vector<std::string>& of, const std::string& s) {
    return static_cast<std::size_t>(std::find(of.begin(), of.end(), s) - of.begin());
  };
  std::vector<OCRWord> out;
  agreed = !neural.empty();
  for (std::size_t k = 0; k < neural.size(); ++k) {
    const NeuralLineWord& n = neural[k];
    const std::string& key = neural_keys[k];
    // The recogniser reads an underscore between two words as a plain gap: where Tesseract read one
    // word of the next few joined by underscores, or by nothing, its word stands for them. (Not by
    // another mark: Tesseract reads a plain gap as a dot at times, "Cedar48.eliminated".)
    const bool alike = std::find(keys.begin(), keys.end(), key) != keys.end();
    if (!alike) {
      const std::vector<std::string> runs = underscore_runs(neural_keys, k);
      const OCRWord* joined = nullptr;
      std::size_t last = k;
      for (std::size_t r = 0; r < runs.size() && joined == nullptr; ++r) {
        last = k + 1 + r;
        joined = joined_word(k, last, runs[r]);
      }
      if (joined != nullptr) {
        const OCRWord& theirs = *joined;
        double lowest = n.lowest;
        for (std::size_t m = k + 1; m <= last; ++m) lowest = std::min(lowest, neural[m].lowest);
        const double confidence = given_confidence(theirs);
        out.push_back(OCRWord{
            theirs.text, std::max({neural_word_confidence(lowest), confidence, CONFIRMED_WORD_CONFIDENCE})});
        k = last;
        continue;
      }
    }
    const double own = neural_word_confidence(n.lowest);
    double confidence = own;
    // The recogniser names a plain stem by what it expects around it, as Tesseract does.
    std::string text = mend_initial_stem(n.text);
    bool confirmed = false;
    // A stem the recogniser folded into its neighbour: Tesseract's count stands, on the surer
    // reader's confidence.
    for (std::size_t i = 0; i < tesseract.size() && !alike; ++i) {
      if (!one_stem_doubled(tesseract[i].text, keys[i], n.text, key)) continue;
      text = tesseract[i].text;
      confidence = std::max(own, given_confidence(tesseract[i]));
      break;
    }
    // Tesseract's word alike by key, else alike but for what each named a plain stem where a part
    // begins ("Il1ya" and "ll1ya"): both read the same glyphs. Either way the surer reader's
    // spelling stands (the look-alikes 1/l and 0/O, and Tesseract's stems are measured against the
    // line's capitals), but for the zeros Tesseract measured.
    std::size_t same = key.empty() ? tesseract.size() : index_of(keys, key);
    if (same == tesseract.size() && key.size() >= MIN_CONFIRMED_KEY) same = index_of(stems, stem_key(n.text));
    if (same < tesseract.size()) {
      const OCRWord& theirs = tesseract[same];
      const double sure = given_confidence(theirs);
      if (sure >= own || zeros_measured(text, theirs.text)) text = theirs.text;
      confidence = std::max({confidence, sure, CONFIRMED_WORD_CONFIDENCE});
      confirmed = true;
    }
    agreed = agreed && confirmed;
    out.push_back(OCRWord{text, confidence});
  }
  return out;
}

std::size_t confirm_words(std::vector<OCRWord>& tesseract, const std::vector<NeuralLineWord>& neural,
                          double below) {
  // The recogniser's words by comparison key and by stem key (a plain stem may be named I by one
  // reader and l by the other).
  std::vector<std::string> keys, stems;
  for (const NeuralLineWord& n : neural) {
    keys.push_back(comparison_key_for(n.text));
    stems.push_back(stem_key(n.text));
  }
  // Two to MAX_UNDERSCORE_PARTS words of the recogniser confirm one of Tesseract's that holds them
  // joined by underscores (which it read as gaps).
  std::vector<std::string> joined;
  for (const std::vector<std::string>* of : {&keys, &stems}) {
    for (std::size_t k = 0; k + 1 < of->size(); ++k) {
      const std::vector<std::string> runs = underscore_runs(*of, k);
      joined.insert(joined.end(), runs.begin(), runs.end());
    }
  }
  const auto among = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  std::size_t confirmed = 0;
  for (OCRWord& w : tesseract) {
    if (!read_under(w, below)) continue;
    const std::string key = comparison_key_for(w.text);
    const std::string stem = stem_key(w.text);
    const bool alike = among(keys, key) || among(stems, stem) ||
                       (w.text.find('_') != std::string::npos && (among(joined, key) || among(joined, stem)));
    if (key.size() < MIN_CONFIRMED_KEY || !alike) continue;
    w.confidence = CONFIRMED_WORD_CONFIDENCE;
    ++confirmed;
  }
  return confirmed;
}

std::vector<std::vector<PixelRect>> widen_lines(std::vector<std::vector<PixelRect>> lines,
                                                const std::vector<ReadBand>& bands, int width, int height) {
  const cv::Rect whole(0, 0, width, height);
  // Whether a stretch of a row is free of every other line (a line is not widened over another).
  const auto free_of_others = [&](const cv::Rect& stretch, std::size_t self) {
    for (std::size_t j = 0; j < lines.size(); ++j) {
      if (j == self) continue;
      for (const PixelRect& b : lines[j]) {
        if ((cv_rect(b) & stretch).area() > 0) return false;
      }
    }
    return true;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<PixelRect>& boxes = lines[i];
    if (boxes.empty()) continue;
    // Widened by one band at a time: a band reached through another continues the line too.
    for (std::size_t grown = 0; grown < bands.size(); ++grown) {
      const cv::Rect line = bounds_of(boxes);
      const int reach = line.height;
      // Only a word's worth: a glyph or two of scenery beside a line is no part of it.
      const int least = reach * 3 / 2;
      const int right = line.x + line.width;
      bool grew = false;
      for (const ReadBand& b : bands) {
        const cv::Rect r = cv_rect(b.band.rect) & whole;
        const int middle = r.y + r.height / 2;
        // Glyphs of the line's size (its box holds them with room above and below), going on past
        // its end from within a line height of it.
        if (!text_sized(b) || r.empty() || middle < line.y || middle >= line.y + line.height ||
            4 * b.band.glyph_height > 3 * line.height || 3 * b.band.glyph_height < line.height ||
            r.x + r.width < right + least || r.x > right + reach ||
            !free_of_others(cv::Rect(right, line.y, r.x + r.width - right, line.height), i)) {
          continue;
        }
        boxes.back().width = r.x + r.width - boxes.back().x;
        grew = true;
        break;
      }
      if (!grew) break;
    }
  }
  return lines;
}

std::vector<LineRest> line_rests(const std::vector<std::vector<PixelRect>>& lines, int width) {
  std::vector<LineRest> rests;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    const cv::Rect line = bounds_of(lines[i]);
    const int middle = line.y + line.height / 2;
    const int right = line.x + line.width;
    int from = 0;
    int to = width;
    for (std::size_t j = 0; j < lines.size(); ++j) {
      if (j == i) continue;
      for (const PixelRect& b : lines[j]) {
        if (middle < b.y || middle >= b.y + b.height) continue;
        // A line on this row, or one reaching into it: each rest ends at it.
        if (b.x < line.x) from = std::max(from, std::min(b.x + b.width, line.x));
        if (b.x + b.width > right) to = std::min(to, std::max(b.x, right));
      }
    }
    const int least = LINE_REST_LEAST * line.height;
    if (line.x - from >= least) rests.push_back({PixelRect{from, line.y, line.x - from, line.height}, true});
    // Between two lines the stretch is the rest before the second: read once.
    if (to == width && to - right >= least) {
      rests.push_back({PixelRect{right, line.y, to - right, line.height}, false});
    }
  }
  return rests;
}

namespace {

// The words of a reading, one space between them.
std::string text_of(const std::vector<NeuralLineWord>& words) {
  std::string text;
  for (const NeuralLineWord& w : words) {
    if (!text.empty()) text += ' ';
    text += w.text;
  }
  return text;
}

}  // namespace

bool reads_further(const std::string& reading, const std::string& wider, bool at_end) {
  // Characters are counted and cut whole (a UTF-8 sequence is one).
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < reading.size(); ++i) {
    if ((static_cast<unsigned char>(reading[i]) & 0xC0U) != 0x80U) starts.push_back(i);
  }
  std::string kept = reading;
  if (starts.size() > 3) kept = at_end ? reading.substr(0, starts.back()) : reading.substr(starts[1]);
  if (wider == reading || wider.size() <= kept.size()) return false;
  return at_end ? wider.compare(0, kept.size(), kept) == 0
                : wider.compare(wider.size() - kept.size(), kept.size(), kept) == 0;
}

std::vector<PixelRect> list_cells(const std::vector<std::vector<PixelRect>>& lines,
                                  const std::vector<PixelRect>& taken, int width, int height) {
  std::vector<cv::Rect> bounds;
  for (const std::vector<PixelRect>& line : lines) {
    if (!line.empty()) bounds.push_back(bounds_of(line));
  }
  if (bounds.size() < LIST_ROWS_LEAST) return {};
  std::vector<int> heights;
  for (const cv::Rect& b : bounds) heights.push_back(b.height);
  std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2),
                   heights.end());
  const int h = heights[heights.size() / 2];
  if (h <= 0) return {};
  // The rows found: the middles of the lines of about that height, those within half a line
  // height of each other one row.
  std::vector<int> middles;
  for (const cv::Rect& b : bounds) {
    if (3 * b.height >= 2 * h && 2 * b.height <= 3 * h) middles.push_back(b.y + b.height / 2);
  }
  std::sort(middles.begin(), middles.end());
  std::vector<int> rows;
  for (const int m : middles) {
    if (rows.empty() || m - rows.back() > h / 2) {
      rows.push_back(m);
    } else {
      rows.back() = (rows.back() + m) / 2;
    }
  }
  if (rows.size() < LIST_ROWS_LEAST) return {};
  // The pitch: the narrowest gap of one to three line heights that another gap matches.
  std::vector<int> gaps;
  for (std::size_t k = 1; k < rows.size(); ++k) gaps.push_back(rows[k] - rows[k - 1]);
  std::sort(gaps.begin(), gaps.end());
  int pitch = 0;
  for (std::size_t k = 0; k + 1 < gaps.size() && pitch == 0; ++k) {
    if (gaps[k] >= h && gaps[k] <= 3 * h && gaps[k + 1] - gaps[k] <= std::max(2, h / 6)) {
      pitch = (gaps[k] + gaps[k + 1]) / 2;
    }
  }
  if (pitch == 0) return {};
  std::vector<int> list_rows;
  for (int y = rows.front() - pitch; y - h / 2 >= 0; y -= pitch) list_rows.push_back(y);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const int next = k + 1 < rows.size() ? rows[k + 1] : height + pitch;
    for (int y = rows[k]; y < next - pitch / 2 && y + h / 2 <= height; y += pitch) list_rows.push_back(y);
  }
  struct Column {
    int left;
    int right;  // of its widest box
    int boxes;
  };
  std::vector<cv::Rect> boxes;
  for (const std::vector<PixelRect>& line : lines) {
    for (const PixelRect& b : line) boxes.push_back(cv_rect(b));
  }
  std::sort(boxes.begin(), boxes.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.x < b.x; });
  std::vector<Column> columns;
  for (const cv::Rect& b : boxes) {
    if (!columns.empty() && b.x - columns.back().left <= h / 2) {
      columns.back().right = std::max(columns.back().right, b.x + b.width);
      ++columns.back().boxes;
    } else {
      columns.push_back({b.x, b.x + b.width, 1});
    }
  }
  std::erase_if(columns, [](const Column& c) { return c.boxes < 2; });
  std::vector<PixelRect> cells;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const int left = std::max(0, columns[k].left - h / 4);
    int right = std::min(width, columns[k].right + h);
    if (k + 1 < columns.size()) right = std::min(right, columns[k + 1].left - h / 4);
    if (right - left < LINE_REST_LEAST * h) continue;
    for (const int y : list_rows) {
      const cv::Rect cell = cv::Rect(left, y - h / 2, right - left, h) & cv::Rect(0, 0, width, height);
      const auto crosses = [&](const PixelRect& b) {
        const bool row = std::abs(b.y + b.height / 2 - y) <= h / 2 || (y >= b.y && y < b.y + b.height);
        return row && b.x < right && left < b.x + b.width;
      };
      if (std::any_of(taken.begin(), taken.end(), crosses)) continue;
      cells.push_back(pixel_rect(cell));
    }
  }
  return cells;
}

// ---- the reader ---------------------------------------------------------------------------------

namespace {

// Two lists of (glyph height, mask), band by band.
bool alike(const std::vector<std::pair<int, BandMask>>& a, const std::vector<std::pair<int, BandMask>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::abs(a[i].first - b[i].first) > 1 || !band_masks_match(a[i].second, b[i].second)) return false;
  }
  return true;
}

cv::Mat rgb_of(const cv::Mat& picture) {
  if (picture.channels() == 3) return picture;
  cv::Mat rgb;
  cv::cvtColor(picture, rgb, picture.channels() == 4 ? cv::COLOR_RGBA2RGB : cv::COLOR_GRAY2RGB);
  return rgb;
}

// How much a colour layer of a line looks like its text: text keeps to the middle rows of its line,
// a pattern fills every row alike.
double text_likeness(const cv::Mat& layer) {
  const int h = layer.rows;
  const int edge = std::max(1, h * 15 / 100);
  const auto ink = [&](int from, int to) {
    return to <= from ? 0.0 : 1.0 - cv::mean(layer.rowRange(from, to))[0] / 255.0;
  };
  return ink(h / 4, h - h / 4) - (ink(0, edge) + ink(h - edge, h)) / 2.0;
}

// One reading of a picture: score is its sure characters less its unsure ones; sure, whether every
// character was.
std::vector<NeuralLineWord> read_scored(NeuralReader& reader, const cv::Mat& picture, double smoothing,
                                        int& score, bool& sure) {
  std::vector<NeuralLineWord> words;
  score = 0;
  sure = true;
  for (const NeuralLine& line : reader.read_line(picture, smoothing).lines) {
    for (const NeuralWord& w : line.words) {
      words.push_back(NeuralLineWord{w.text, w.lowest});
      score += w.sure - w.unsure;
      sure = sure && w.unsure == 0;
    }
  }
  sure = sure && !words.empty();
  return words;
}

}  // namespace

std::string readers_in_use(const fs::path& executable_dir) {
  if (!neural_reader_built())
    return "Text is read on this computer by Tesseract alone (this build has no neural reader).";
  if (const std::optional<fs::path> dir = find_neural_models(executable_dir)) {
    return "Text is read on this computer by Tesseract, and by a neural text reader where the background is "
           "cluttered "
           "or Tesseract is unsure of a word (its models: " +
           dir->string() + ").";
  }
  return "Text is read on this computer by Tesseract alone (the neural reader's models are not installed).";
}

// The cluttered pictures read lately, newest first; and while a cluttered picture is read, its
// text pixels and where its text lies in each earlier picture that holds it.
struct SecondReader::Settling {
  std::deque<cv::Mat> seen;
  bool active = false;
  // The earlier pictures are looked for when the first box is read: a picture whose lines are
  // all remembered needs none.
  bool prepared = false;
  const TextMaps* maps = nullptr;  // the picture being read: its text maps
  cv::Mat text;                    // and where they reach CLUTTER_LEVEL
  struct Earlier {
    const cv::Mat* picture;
    cv::Point shift;  // where this picture's text lies in it
  };
  std::vector<Earlier> earlier;  // those of its size and kind, newest first
  std::size_t settled = 0;       // boxes read as they stood in earlier pictures too
  // The pixels of `rect` of the picture being read as they stood in an earlier one.
  static cv::Mat earlier_pixels(const Earlier& e, const cv::Mat& picture, const cv::Rect& rect);
  // Whether the text pixels of `rect` (enough of them to tell) stand in `then`, its pixels in an
  // earlier picture, as they do in `here`, their median difference at most `level`: not another
  // text there (another zone of this size, a feed that scrolled, a name that changed), nor the
  // scene's edges where the shift matched those.
  bool holds_text(const cv::Mat& here, const cv::Mat& then, const cv::Rect& rect, int level) const;
  // The mean of `rect` here and in the newest earlier pictures that `holds` (given the earlier one
  // and its pixels there), SETTLED_PICTURES in all; empty where none does.
  cv::Mat mean(const cv::Mat& picture, const cv::Rect& rect,
               const std::function<bool(const Earlier&, const cv::Mat&)>& holds) const;
};

namespace {

cv::Mat text_pixels(const TextMaps& maps, int width, int height) {
  cv::Mat text(height, width, CV_8UC1, cv::Scalar(0));
  for (const GreyImage* map : {&maps.light, &maps.dark}) {
    const cv::Mat m = map_view(*map);
    if (m.cols == width && m.rows == height) text |= (m >= CLUTTER_LEVEL);
  }
  return text;
}

// The largest per-channel difference of each pixel of a and b (same size and kind).
cv::Mat channel_difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  if (diff.channels() == 1) return diff;
  std::vector<cv::Mat> planes;
  cv::split(diff, planes);
  cv::Mat out = planes[0];
  for (std::size_t c = 1; c < planes.size() && c < 3; ++c) out = cv::max(out, planes[c]);
  return out;
}

// The median of the differences under the mask; 255 with none.
int masked_median(const cv::Mat& diff, const cv::Mat& mask) {
  std::array<int, 256> histogram{};
  int n = 0;
  for (int y = 0; y < diff.rows; ++y) {
    const std::uint8_t* d = diff.ptr<std::uint8_t>(y);
    const std::uint8_t* m = mask.ptr<std::uint8_t>(y);
    for (int x = 0; x < diff.cols; ++x) {
      if (m[x] == 0) continue;
      ++histogram[d[x]];
      ++n;
    }
  }
  int seen = 0;
  for (int level = 0; level < 256 && n > 0; ++level) {
    seen += histogram[static_cast<std::size_t>(level)];
    if (2 * seen >= n) return level;
  }
  return 255;
}

}  // namespace

bool SecondReader::Settling::holds_text(const cv::Mat& here, const cv::Mat& then, const cv::Rect& rect,
                                        int level) const {
  if ((rect & cv::Rect(0, 0, text.cols, text.rows)) != rect || rect.empty()) return false;
  const cv::Mat mask = text(rect);
  return cv::countNonZero(mask) >= SETTLE_LEAST_TEXT_PIXELS &&
         masked_median(channel_difference(here, then), mask) <= level;
}

SecondReader::SecondReader(fs::path model_dir)
    : model_dir_(std::move(model_dir)), settling_(std::make_unique<Settling>()) {}

SecondReader::~SecondReader() = default;

bool SecondReader::loaded() const {
  return reader_ != nullptr;
}

std::optional<std::string> SecondReader::take_notice() {
  return std::exchange(notice_, std::nullopt);
}

void SecondReader::clear_cache() {
  lines_.clear();
  pictures_.clear();
  doubtful_words_.clear();
  settling_->seen.clear();
  settling_->earlier.clear();
  settling_->active = false;
}

bool SecondReader::ensure_loaded() {
  if (tried_) return reader_ != nullptr;
  tried_ = true;
  if (!neural_reader_built()) {
    notice_ =
        "Second text reader unavailable (this build has no neural reader): reading with Tesseract alone";
    return false;
  }
  fs::path dir = model_dir_;
  if (dir.empty()) {
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    const std::optional<fs::path> found =
        find_neural_models(ec ? fs::current_path(ec) : executable.parent_path());
    if (!found) {
      notice_ = "Second text reader unavailable (its models are not installed): reading with Tesseract alone";
      return false;
    }
    dir = *found;
  }
  try {
    auto reader = std::make_unique<NeuralReader>(dir);
    if (!reader->available()) {
      notice_ = "Second text reader unavailable (" + reader->unavailable_reason() +
                "): reading with Tesseract alone";
      return false;
    }
    reader_ = std::move(reader);
  } catch (const std::exception& e) {
    notice_ = std::string("Second text reader unavailable (") + e.what() + "): reading with Tesseract alone";
    return false;
  }
  return true;
}

const std::vector<NeuralLineWord>* SecondReader::cached_line(const LineKey& key) {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].key.sure_words == key.sure_words && alike(lines_[i].key.masks, key.masks)) {
      std::rotate(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(i),
                  lines_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return &lines_.front().words;
    }
  }
  return nullptr;
}

void SecondReader::remember_line(LineKey key, std::vector<NeuralLineWord> words) {
  if (lines_.size() == NEURAL_LINE_CACHE_ENTRIES) lines_.pop_back();
  lines_.insert(lines_.begin(), LineEntry{std::move(key), std::move(words)});
}

std::vector<NeuralLineWord> SecondReader::recognise(const ImageView& image, const PixelRect& box,
                                                    InLayer layer, int* score_out, double smoothing) {
  if (score_out != nullptr) *score_out = 0;
  const cv::Rect rect = cv_rect(box) & cv::Rect(0, 0, image.width, image.height);
  if (rect.empty()) return {};
  const cv::Mat crop = settled_crop(mat_of(image), pixel_rect(rect));
  int best_score = 0;
  bool sure = false;
  std::vector<NeuralLineWord> best = read_scored(*reader_, crop, smoothing, best_score, sure);
  if (layer == InLayer::always || (layer == InLayer::if_unsure && !sure)) {
    const std::vector<cv::Mat> layers = colour_layers(rgb_of(crop), COLOUR_LAYERS);
    if (!layers.empty()) {
      const auto text_layer = std::max_element(
          layers.begin(), layers.end(),
          [](const cv::Mat& a, const cv::Mat& b) { return text_likeness(a) < text_likeness(b); });
      int score = 0;
      std::vector<NeuralLineWord> words = read_scored(*reader_, *text_layer, smoothing, score, sure);
      if (score > best_score) {
        best = std::move(words);
        best_score = score;
      }
    }
  }
  if (score_out != nullptr) *score_out = best_score;
  return best;
}

cv::Mat SecondReader::Settling::earlier_pixels(const Earlier& e, const cv::Mat& picture,
                                               const cv::Rect& rect) {
  // Where the rectangle reaches past the earlier picture's edge, this picture's pixels stand in.
  const cv::Mat& old = *e.picture;
  cv::Mat out = picture(rect).clone();
  const cv::Rect there = (rect + e.shift) & cv::Rect(0, 0, old.cols, old.rows);
  if (!there.empty()) old(there).copyTo(out(there - e.shift - rect.tl()));
  return out;
}

cv::Mat SecondReader::Settling::mean(const cv::Mat& picture, const cv::Rect& rect,
                                     const std::function<bool(const Earlier&, const cv::Mat&)>& holds) const {
  cv::Mat sum;
  picture(rect).convertTo(sum, CV_32F);
  std::size_t n = 1;
  for (const Earlier& e : earlier) {
    if (n == SETTLED_PICTURES) break;
    const cv::Mat then = earlier_pixels(e, picture, rect);
    if (!holds(e, then)) continue;
    cv::accumulate(then, sum);
    ++n;
  }
  if (n == 1) return {};
  cv::Mat out;
  sum.convertTo(out, picture.type(), 1.0 / static_cast<double>(n));
  return out;
}

cv::Mat SecondReader::settled_crop(const cv::Mat& picture, const PixelRect& box) {
  Settling& st = *settling_;
  const cv::Rect rect = cv_rect(box);
  const cv::Mat crop = picture(rect);
  if (!st.active) return crop;
  if (!st.prepared) find_earlier(picture);
  cv::Mat out = st.mean(picture, rect, [&](const Settling::Earlier&, const cv::Mat& then) {
    return st.holds_text(crop, then, rect, SETTLE_MATCH_LEVEL);
  });
  if (out.empty()) return crop;
  ++st.settled;
  return out;
}

void SecondReader::begin_settling(const TextMaps& maps) {
  Settling& st = *settling_;
  st.active = true;
  st.prepared = false;
  st.maps = &maps;
  st.earlier.clear();
  st.settled = 0;
}

void SecondReader::find_earlier(const cv::Mat& picture) {
  Settling& st = *settling_;
  st.prepared = true;
  st.text = text_pixels(*st.maps, picture.cols, picture.rows);
  // The text pixels compared: every other row of them, away from the edges.
  const int reach = SETTLE_REACH_PX;
  std::vector<cv::Point> points;
  for (int y = reach; y < picture.rows - reach; y += 2) {
    const std::uint8_t* t = st.text.ptr<std::uint8_t>(y);
    for (int x = reach; x < picture.cols - reach; ++x)
      if (t[x] != 0) points.emplace_back(x, y);
  }
  if (points.empty()) return;
  const int channels = std::min(3, picture.channels());
  const auto difference = [&](const cv::Mat& old, const cv::Point& p, const cv::Point& shift) {
    const std::uint8_t* a = picture.ptr<std::uint8_t>(p.y) + p.x * picture.channels();
    const std::uint8_t* b = old.ptr<std::uint8_t>(p.y + shift.y) + (p.x + shift.x) * old.channels();
    int most = 0;
    for (int c = 0; c < channels; ++c) most = std::max(most, std::abs(a[c] - b[c]));
    return most;
  };
  for (const cv::Mat& old : st.seen) {
    if (old.size() != picture.size() || old.type() != picture.type()) continue;
    // The shift that brings the earlier picture's pixels nearest this one's text: a window moved
    // by a pixel or two, while the scene behind moves more.
    long best = -1;
    cv::Point best_shift;
    for (int dy = -reach; dy <= reach; ++dy) {
      for (int dx = -reach; dx <= reach; ++dx) {
        long total = 0;
        for (const cv::Point& p : points) total += difference(old, p, {dx, dy});
        if (best < 0 || total < best) {
          best = total;
          best_shift = cv::Point(dx, dy);
        }
      }
    }
    // Over a scene that stood still the mean clears nothing, and a name that changed there would
    // show only by itself: only a picture where the scene moved counts.
    const cv::Rect here(std::max(0, -best_shift.x), std::max(0, -best_shift.y),
                        picture.cols - std::abs(best_shift.x), picture.rows - std::abs(best_shift.y));
    const cv::Mat moved =
        channel_difference(picture(here), old(here + best_shift)) > SETTLE_SCENE_MOVED_LEVEL;
    if (cv::countNonZero(moved) < SETTLE_SCENE_MOVED_SHARE * here.area()) continue;
    st.earlier.push_back({&old, best_shift});
  }
}

SecondReader::StillLines SecondReader::find_still_lines(const cv::Mat& picture,
                                                        const std::vector<std::vector<PixelRect>>& lines) {
  Settling& st = *settling_;
  StillLines out;
  if (!st.prepared) find_earlier(picture);
  const cv::Rect whole(0, 0, picture.cols, picture.rows);
  // Only a picture that holds a line found here as it stands here: the mean with pictures of other
  // text (another zone of this size) shows theirs.
  const cv::Mat mean = st.mean(picture, whole, [&](const Settling::Earlier& e, const cv::Mat&) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::vector<PixelRect>& line) {
      const cv::Rect r = bounds_of(line) & whole;
      return !r.empty() &&
             st.holds_text(picture(r), Settling::earlier_pixels(e, picture, r), r, STILL_MEAN_MATCH_LEVEL);
    });
  });
  if (mean.empty()) return out;
  for (const std::vector<cv::Rect>& line : reader_->detect(mean)) {
    if (line.empty()) continue;
    std::vector<PixelRect> boxes;
    for (const cv::Rect& b : line) boxes.push_back(pixel_rect(b));
    const cv::Rect bounds = bounds_of(boxes) & whole;
    bool replaces = true;
    int crossed_width = 0;
    std::vector<std::size_t> crossed;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool meets = std::any_of(lines[i].begin(), lines[i].end(), [&](const PixelRect& d) {
        return std::any_of(line.begin(), line.end(),
                           [&](const cv::Rect& b) { return (cv_rect(d) & b).area() > 0; });
      });
      if (!meets) continue;
      const cv::Rect l = bounds_of(lines[i]);
      replaces = replaces && (l & bounds).area() >= STILL_LINE_HOLDS_SHARE * l.area();
      crossed_width += l.width;
      crossed.push_back(i);
    }
    if (!crossed.empty() && (!replaces || crossed_width > STILL_LINE_REPLACED_WIDTH * bounds.width)) continue;
    out.lines.push_back(std::move(boxes));
    out.replaced.insert(out.replaced.end(), crossed.begin(), crossed.end());
  }
  std::sort(out.replaced.begin(), out.replaced.end());
  out.replaced.erase(std::unique(out.replaced.begin(), out.replaced.end()), out.replaced.end());
  return out;
}

void SecondReader::end_settling(const cv::Mat& picture) {
  Settling& st = *settling_;
  st.active = false;
  st.earlier.clear();
  if (st.seen.size() == CLUTTERED_PICTURES_REMEMBERED) st.seen.pop_back();
  st.seen.push_front(picture.clone());
}

SecondReader::Review SecondReader::review(const ImageView& image, const TextMaps& maps,
                                          std::vector<ReadBand>& bands) {
  const double clutter = background_clutter(maps.light, bands);
  Review out;
  out.cluttered = clutter >= CLUTTERED_SHARE;
  out.edges_cluttered = out.cluttered;
  const std::string background =
      (out.cluttered ? "cluttered background (" : "calm background (") + percent(clutter) + ")";
  // A whole screen has many lines; there Tesseract's reading stands alone.
  const bool whole_screen =
      static_cast<std::int64_t>(image.width) * image.height > MAX_DETECTOR_PICTURE_PIXELS;
  // A blurred scene can defeat Tesseract where the background still measures calm: a picture
  // whose words it doubts or barely reads is read as a cluttered one.
  const bool judged = !out.cluttered && !whole_screen;
  const double doubted = judged ? doubtful_share(bands, TAG_CONFIDENCE_GATE) : 0.0;
  const double barely = judged ? doubtful_share(bands, BARELY_READ_CONFIDENCE) : 0.0;
  const bool mostly_doubted = doubted > BUSY_READING_SHARE;
  const bool doubtful = mostly_doubted || barely > BARELY_READ_SHARE;
  if (!out.cluttered && !doubtful) {
    const std::string confirmed = whole_screen ? std::string() : confirm_unsure(image, bands, out.pending);
    out.note = confirmed.empty() ? "not needed: " + background : background + ": " + confirmed;
  } else if (whole_screen) {
    out.note = "not asked: " + background + ", too large for the detector";
  } else if (!ensure_loaded()) {
    out.note = "unavailable: Tesseract alone";
  } else {
    // Which share made the picture doubtful: the trace shows it beside the picture.
    const std::string share = mostly_doubted ? percent(doubted) + " of Tesseract's words doubtful"
                                             : percent(barely) + " of Tesseract's words barely read";
    const std::string why = doubtful ? background + ", " + share : background;
    // Only a picture measured cluttered is smoothed: one doubted over a calm background is not.
    const double smoothing = out.cluttered ? CLUTTERED_LINE_SMOOTHING : 0.0;
    const bool settle = out.cluttered || clutter >= SETTLE_LEAST_CLUTTER;
    out.cluttered = true;
    out.note = why + ": " + review_picture(image, maps, bands, smoothing, settle);
  }
  return out;
}

std::string SecondReader::confirm_unsure(const ImageView& image, std::vector<ReadBand>& bands,
                                         bool& pending) {
  // Only a word that could be a tag: feed words ("killed") and numbers stay Tesseract's. Which
  // words of each band are doubtful is worked out once: the parser is not cheap.
  const auto doubtful_word = [](const OCRWord& w) {
    return read_under(w, TAG_CONFIDENCE_GATE) && comparison_key_for(w.text).size() >= MIN_CONFIRMED_KEY &&
           !parse_text(w.text, {}).empty();
  };
  // Only a word seen before is worth a neural reading: over a moving scene the debris under the
  // gate changes from one picture to the next, and reading it each time cost more than a core.
  // Seen before: its line came back (Tesseract's band cache answered), or Tesseract read the same
  // doubtful word in a recent picture (its line's pixels moved a little, so its mask did not match).
  // A word seen for the first time waits.
  const auto known_word = [this](const std::string& text) {
    return std::find_if(doubtful_words_.begin(), doubtful_words_.end(),
                        [&](const DoubtfulWord& w) { return w.text == text; });
  };
  std::vector<std::vector<std::size_t>> doubtful(bands.size());
  std::vector<std::string> first_sightings;
  pending = false;
  for (std::size_t j = 0; j < bands.size(); ++j) {
    if (!text_sized(bands[j])) continue;
    for (std::size_t i = 0; i < bands[j].words.size(); ++i) {
      const OCRWord& word = bands[j].words[i];
      if (!doubtful_word(word)) continue;
      if (bands[j].from_cache || known_word(word.text) != doubtful_words_.end()) {
        doubtful[j].push_back(i);
      } else {
        pending = true;
        first_sightings.push_back(word.text);
      }
    }
  }
  const auto remember_word = [this](std::string text) -> DoubtfulWord& {
    if (doubtful_words_.size() == DOUBTFUL_WORDS_REMEMBERED) doubtful_words_.pop_back();
    doubtful_words_.push_front(DoubtfulWord{std::move(text), std::nullopt});
    return doubtful_words_.front();
  };
  for (std::string& text : first_sightings) remember_word(std::move(text));
  const bool seen_before =
      std::any_of(doubtful.begin(), doubtful.end(), [](const auto& d) { return !d.empty(); });
  if (!seen_before) {
    pending = pending && (!tried_ || reader_ != nullptr);
    return {};
  }
  if (!ensure_loaded()) {
    pending = false;
    return {};
  }
  std::size_t read = 0;
  std::size_t remembered = 0;
  std::size_t confirmed = 0;
  for (std::size_t j = 0; j < bands.size(); ++j) {
    ReadBand& b = bands[j];
    if (doubtful[j].empty()) continue;
    const PixelRect& band = b.band.rect;
    const bool placed = b.spans.size() == b.words.size();
    for (const std::size_t i : doubtful[j]) {
      // What the recogniser read where Tesseract read this same word before stands: over a moving
      // scene the word's pixels never repeat exactly, and reading it again each tick cost a core.
      auto known = known_word(b.words[i].text);
      std::vector<NeuralLineWord> words;
      if (known != doubtful_words_.end() && known->reading) {
        words = *known->reading;
        ++remembered;
      } else {
        // The word alone where Tesseract found it (a narrower picture runs a narrower network),
        // as high as a line the detector finds: the band less a quarter glyph above and below.
        // With the band's own room around it the glyphs filled a third of the recogniser's
        // picture, a step of the network per letter, and it lost thin and doubled letters
        // ("quill.wolf" read "qul wof").
        const int trim = b.band.glyph_height / 4;
        const int margin = std::max(2, band.height / 4);
        PixelRect part{band.x - margin, band.y + trim, band.width + 2 * margin, band.height - 2 * trim};
        if (placed) {
          part.x = band.x + b.spans[i].first - margin;
          part.width = std::max(1, b.spans[i].second - b.spans[i].first) + 2 * margin;
        }
        words = recognise(image, part);
        (known != doubtful_words_.end() ? *known : remember_word(b.words[i].text)).reading = words;
        ++read;
      }
      // Where the recogniser split the word ("Lynx 0"), its pieces together are the word too.
      if (words.size() > 1) {
        NeuralLineWord whole{"", 100.0};
        for (const NeuralLineWord& w : words) {
          whole.text += w.text;
          whole.lowest = std::min(whole.lowest, w.lowest);
        }
        words.push_back(std::move(whole));
      }
      std::vector<OCRWord> one{b.words[i]};
      if (confirm_words(one, words, TAG_CONFIDENCE_GATE) == 0) continue;
      b.words[i].confidence = one.front().confidence;
      b.reader = ocr_readers::BOTH;
      ++confirmed;
    }
  }
  return plural(read + remembered, "unsure word", "unsure words") + " read again (" +
         std::to_string(remembered) + " remembered), " + std::to_string(confirmed) + " confirmed";
}

SecondReader::LineKey SecondReader::box_key(const TextMaps& maps, const std::vector<ReadBand>& bands,
                                            const PixelRect& box) {
  LineKey key;
  std::vector<const ReadBand*> under;
  for (const ReadBand& b : bands) {
    if (on_row_of(box, b.band.rect)) under.push_back(&b);
  }
  std::sort(under.begin(), under.end(),
            [](const ReadBand* a, const ReadBand* b) { return a->band.rect.x < b->band.rect.x; });
  for (const ReadBand* b : under) {
    for (const OCRWord& w : b->words) {
      if (!read_under(w, KEY_WORD_CONFIDENCE)) key.sure_words.push_back(w.text);
    }
  }
  const int glyph = std::max(1, box.height / 2);
  const cv::Rect inside = cv_rect(box) & cv::Rect(0, 0, maps.light.width, maps.light.height);
  if (inside.empty()) return key;
  const TextBand band{pixel_rect(inside), glyph};
  // The light map's text, or the dark map's where the light one holds none (dark text): never
  // both, since the other map holds the scene's shades, which move.
  auto set_of = [](const BandMask& mask) {
    std::size_t set = 0;
    for (std::uint64_t word : mask.bits) set += static_cast<std::size_t>(__builtin_popcountll(word));
    return set;
  };
  const auto enough = static_cast<std::size_t>(box.height);
  BandMask mask = band_mask(maps.light, band);
  if (set_of(mask) < enough && !maps.dark.pixels.empty()) mask = band_mask(maps.dark, band);
  // Too little text to know the line by: it is read each time rather than mistaken for another.
  if (set_of(mask) >= enough) key.masks.emplace_back(glyph, std::move(mask));
  return key;
}

std::vector<std::vector<PixelRect>> SecondReader::find_lost_lines(
    const cv::Mat& picture, const std::vector<ReadBand>& bands,
    const std::vector<std::vector<PixelRect>>& lines) {
  // Whether a box of `found` covers the middle row of r and overlaps it.
  const auto covered = [](const std::vector<std::vector<PixelRect>>& found, const PixelRect& r) {
    return std::any_of(found.begin(), found.end(), [&](const std::vector<PixelRect>& boxes) {
      return std::any_of(boxes.begin(), boxes.end(), [&](const PixelRect& d) { return on_row_of(d, r); });
    });
  };
  // Bands where Tesseract read a piece of a word (three letters or digits running), not specks.
  const auto wordlike = [](const ReadBand& b) {
    return std::any_of(b.words.begin(), b.words.end(), [](const OCRWord& w) {
      int run = 0;
      for (const char c : w.text) {
        run = std::isalnum(static_cast<unsigned char>(c)) != 0 ? run + 1 : 0;
        if (run >= 3) return true;
      }
      return false;
    });
  };
  std::vector<std::vector<PixelRect>> lost;
  cv::Rect rows;  // the rows the lost bands lie in, a band's height around them: all that is looked at
  for (const ReadBand& b : bands) {
    if (!text_sized(b) || !wordlike(b) || covered(lines, b.band.rect)) continue;
    lost.push_back({b.band.rect});
    const PixelRect& r = b.band.rect;
    const cv::Rect row(0, r.y - r.height, picture.cols, 3 * r.height);
    rows = rows.empty() ? row : (rows | row);
  }
  std::vector<std::vector<PixelRect>> found;
  rows &= cv::Rect(0, 0, picture.cols, picture.rows);
  if (lost.empty() || rows.empty()) return found;
  // Boxes found in the layers outside the lines found, and whether each lies over a lost band.
  std::vector<cv::Rect> boxes;
  std::vector<char> over_lost;
  for (const cv::Mat& layer : colour_layers(rgb_of(picture(rows)), COLOUR_LAYERS)) {
    for (const std::vector<cv::Rect>& line : reader_->detect(layer)) {
      for (cv::Rect box : line) {
        box.y += rows.y;
        const PixelRect r = pixel_rect(box);
        if (covered(lines, r)) continue;
        boxes.push_back(box);
        over_lost.push_back(std::any_of(
            lost.begin(), lost.end(), [&](const std::vector<PixelRect>& l) { return covered({{r}}, l[0]); }));
      }
    }
  }
  // A layer may hold only part of a line (the shadow's layer, the letters of one colour): the
  // pieces of one row found in any layer make one line, a line lost if one of them lay over a lost
  // band.
  const auto same_row = [](const cv::Rect& a, const cv::Rect& b) {
    const int am = a.y + a.height / 2;
    const int bm = b.y + b.height / 2;
    const bool near = a.x <= b.x + b.width + b.height && b.x <= a.x + a.width + a.height;
    return near && ((am >= b.y && am < b.y + b.height) || (bm >= a.y && bm < a.y + a.height));
  };
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < boxes.size() && !merged; ++i) {
      for (std::size_t j = i + 1; j < boxes.size() && !merged; ++j) {
        if (!same_row(boxes[i], boxes[j])) continue;
        boxes[i] |= boxes[j];
        over_lost[i] = static_cast<char>(over_lost[i] || over_lost[j]);
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(j));
        over_lost.erase(over_lost.begin() + static_cast<std::ptrdiff_t>(j));
        merged = true;
      }
    }
  }
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    // Pieces joined across a line found would read its text twice.
    const bool across = std::any_of(lines.begin(), lines.end(), [&](const std::vector<PixelRect>& line) {
      return std::any_of(line.begin(), line.end(),
                         [&](const PixelRect& d) { return (cv_rect(d) & boxes[i]).area() > 0; });
    });
    if (over_lost[i] && !across) found.push_back({pixel_rect(boxes[i])});
  }
  return found;
}

std::string SecondReader::review_picture(const ImageView& image, const TextMaps& maps,
                                         std::vector<ReadBand>& bands, double smoothing, bool settle) {
  std::vector<FoundLine> found;
  std::string note;
  // Each line is read as it stands here and in the pictures just before (see SETTLED_PICTURES);
  // the guard ends that however the reading ends.
  if (settle) begin_settling(maps);
  struct SettlingEnds {
    Settling* st;
    ~SettlingEnds() {
      if (st == nullptr) return;
      st->active = false;
      st->maps = nullptr;
      st->earlier.clear();
    }
  } settling_ends{settle ? settling_.get() : nullptr};
  // The picture's text mask is unchanged when every line found last time holds the same text now
  // and every band Tesseract reads well outside them was there then (another is new text). Unsure
  // bands elsewhere are the moving scene's debris, as they were then.
  auto outside_all = [&](const ReadBand& b, const std::vector<FoundLine>& lines) {
    const int cx = b.band.rect.x + b.band.rect.width / 2;
    const int cy = b.band.rect.y + b.band.rect.height / 2;
    return std::none_of(lines.begin(), lines.end(), [&](const FoundLine& l) {
      return cx >= l.box.x && cx < l.box.x + l.box.width && cy >= l.box.y && cy < l.box.y + l.box.height;
    });
  };
  // The masks of the bands Tesseract reads well, made once for every remembered picture compared.
  std::vector<std::vector<std::pair<int, BandMask>>> well_read(bands.size());
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const ReadBand& b = bands[i];
    if (text_sized(b) && !unsure(b)) {
      well_read[i].emplace_back(b.band.glyph_height, band_mask(b.dark_text ? maps.dark : maps.light, b.band));
    }
  }
  auto same_text = [&](const PictureEntry& e) {
    if (e.lines.empty()) return false;
    for (const FoundLine& l : e.lines) {
      if (l.key.masks.empty()) return false;
      const LineKey now = box_key(maps, bands, l.box);
      if (now.sure_words != l.key.sure_words || !alike(now.masks, l.key.masks)) return false;
    }
    for (std::size_t i = 0; i < bands.size(); ++i) {
      if (well_read[i].empty() || !outside_all(bands[i], e.lines)) continue;
      if (std::none_of(e.read_well.begin(), e.read_well.end(),
                       [&](const auto& known) { return alike({known}, well_read[i]); })) {
        return false;
      }
    }
    return true;
  };
  const auto known = std::find_if(pictures_.begin(), pictures_.end(), same_text);
  const bool from_memory = known != pictures_.end();
  if (from_memory) {
    std::rotate(pictures_.begin(), known, known + 1);
    found = pictures_.front().lines;
    note = "text mask unchanged, " + plural(found.size(), "line", "lines") + " remembered";
  } else {
    std::size_t read = 0;
    std::size_t remembered = 0;
    const cv::Mat picture = mat_of(image);
    bool every_line_known = true;
    std::vector<std::vector<PixelRect>> detected;
    for (const std::vector<cv::Rect>& boxes : reader_->detect(picture)) {
      detected.emplace_back();
      for (const cv::Rect& b : boxes) detected.back().push_back(pixel_rect(b));
    }
    detected = widen_lines(std::move(detected), bands, image.width, image.height);
    std::vector<std::vector<PixelRect>> lost = find_lost_lines(picture, bands, detected);
    std::size_t still_lines = 0;
    detected.insert(detected.end(), lost.begin(), lost.end());
    if (settle) {
      StillLines still = find_still_lines(picture, detected);
      for (auto r = still.replaced.rbegin(); r != still.replaced.rend(); ++r)
        detected.erase(detected.begin() + static_cast<std::ptrdiff_t>(*r));
      detected.insert(detected.end(), still.lines.begin(), still.lines.end());
      still_lines = still.lines.size();
    }
    const std::size_t whole_lines = detected.size();
    const std::vector<LineRest> rests = line_rests(detected, image.width);
    std::vector<PixelRect> taken;
    for (const std::vector<PixelRect>& line : detected) taken.insert(taken.end(), line.begin(), line.end());
    for (const LineRest& rest : rests) taken.push_back(rest.box);
    const std::vector<PixelRect> cells = list_cells(detected, taken, image.width, image.height);
    for (const LineRest& rest : rests) detected.push_back({rest.box});
    for (const PixelRect& cell : cells) detected.push_back({cell});
    // Of each line the detector found and read now: its first and last box, and how many words
    // each gave and their score, for widening its ends (see LINE_END_WIDENING).
    struct LineEnds {
      PixelRect first_box, last_box;  // the same box where the line has one
      std::pair<std::size_t, int> first{0, 0}, last{0, 0};
    };
    std::vector<LineEnds> ends;
    std::vector<int> scores;  // of each line read now (sure characters less unsure ones); -1 remembered
    std::vector<const LineRest*> rest_of;  // the rest of a row each is, if it is one
    std::vector<char> whole;               // whether each is a line the detector found
    for (std::size_t d = 0; d < detected.size(); ++d) {
      const std::vector<PixelRect>& boxes = detected[d];
      if (boxes.empty()) continue;
      const cv::Rect box = bounds_of(boxes);
      FoundLine line{pixel_rect(box), {}, false, box_key(maps, bands, pixel_rect(box))};
      // A rest of a row (or a list's cell) whose text map holds too little to know it by holds no
      // text to read.
      if (d >= whole_lines && line.key.masks.empty()) continue;
      int score = -1;
      LineEnds end;
      const auto* words = line.key.masks.empty() ? nullptr : cached_line(line.key);
      if (words != nullptr) {
        line.words = *words;
        line.remembered = true;
        ++remembered;
      } else {
        score = 0;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
          int part_score = 0;
          std::vector<NeuralLineWord> part =
              recognise(image, boxes[i], InLayer::if_unsure, &part_score, smoothing);
          if (i == 0) end.first = {part.size(), part_score};
          if (i + 1 == boxes.size()) end.last = {part.size(), part_score};
          line.words.insert(line.words.end(), part.begin(), part.end());
          score += part_score;
        }
        if (d < whole_lines) {
          end.first_box = boxes.front();
          end.last_box = boxes.back();
        } else {
          std::erase_if(line.words, [](const NeuralLineWord& w) { return w.lowest < LINE_REST_WORD_LEAST; });
        }
        if (!line.key.masks.empty()) remember_line(line.key, line.words);
        ++read;
      }
      every_line_known = every_line_known && !line.key.masks.empty();
      found.push_back(std::move(line));
      ends.push_back(end);
      scores.push_back(score);
      const bool a_rest = d >= whole_lines && d < whole_lines + rests.size();  // the cells come after
      rest_of.push_back(a_rest ? &rests[d - whole_lines] : nullptr);
      whole.push_back(static_cast<char>(d < whole_lines));
    }
    // The box read again widened at one end where a band of Tesseract's reaches past it; the wider
    // reading replaces `part` where it reads further (see LINE_END_WIDENING).
    const auto read_end_widened = [&](const PixelRect& box, bool at_end, std::vector<NeuralLineWord>& part,
                                      int& part_score) {
      int reach = 0;
      for (const ReadBand& b : bands) {
        const PixelRect& r = b.band.rect;
        if (on_row_of(box, r))
          reach = std::max(reach, at_end ? r.x + r.width - (box.x + box.width) : box.x - r.x);
      }
      if (reach < static_cast<int>(LINE_END_REACH_LEAST * box.height)) return false;
      const int grow =
          std::min(static_cast<int>(std::lround(LINE_END_WIDENING * box.height)), reach + box.height / 4);
      PixelRect wider = box;
      if (at_end) {
        wider.width = std::min(image.width - box.x, box.width + grow);
      } else {
        wider.x = std::max(0, box.x - grow);
        wider.width += box.x - wider.x;
      }
      if (wider.width == box.width) return false;
      int score = 0;
      std::vector<NeuralLineWord> words = recognise(image, wider, InLayer::if_unsure, &score, smoothing);
      if (score < part_score || !reads_further(text_of(part), text_of(words), at_end)) return false;
      part = std::move(words);
      part_score = score;
      return true;
    };
    // A line cut short where its text meets a wall of its own colour: where the rest of its row
    // on that side read nothing that stands (or there is none), its end box is read widened.
    for (std::size_t o = 0; o < found.size() && smoothing > 0.0; ++o) {
      if (!whole[o] || scores[o] < 0 || found[o].words.empty()) continue;
      const PixelRect& box = found[o].box;
      for (const bool at_end : {false, true}) {
        bool rest_read = false;
        for (std::size_t r = 0; r < found.size(); ++r) {
          const PixelRect& l = found[r].box;
          rest_read = rest_read ||
                      (rest_of[r] != nullptr && rest_of[r]->before == !at_end && !found[r].words.empty() &&
                       l.y == box.y && (at_end ? l.x == box.x + box.width : l.x + l.width == box.x));
        }
        if (rest_read) continue;
        LineEnds& e = ends[o];
        auto& [count, part_score] = at_end ? e.last : e.first;
        if (count == 0) continue;
        std::vector<NeuralLineWord>& words = found[o].words;
        const auto from = at_end ? words.end() - static_cast<std::ptrdiff_t>(count) : words.begin();
        std::vector<NeuralLineWord> part(from, from + static_cast<std::ptrdiff_t>(count));
        int score = part_score;
        if (!read_end_widened(at_end ? e.last_box : e.first_box, at_end, part, score)) continue;
        const auto at = words.erase(from, from + static_cast<std::ptrdiff_t>(count));
        words.insert(at, part.begin(), part.end());
        scores[o] += score - part_score;
        part_score = score;
        count = part.size();
        // One box is both ends: the other end's words are the new ones.
        if (e.first_box == e.last_box) (at_end ? e.first : e.last) = {count, score};
        if (!found[o].key.masks.empty()) remember_line(found[o].key, words);
      }
    }
    // Where the detector began or ended a line within a word, the line and the rest of its row each
    // hold a piece of that word: read as one, the two pieces make the word, and the reading with
    // more sure characters stands. What was read is remembered for the boxes the detector gives,
    // so the next picture of the same text reads alike.
    for (std::size_t s = 0; s < found.size(); ++s) {
      if (rest_of[s] == nullptr || scores[s] < 0 || found[s].words.empty()) continue;
      const PixelRect& rest = found[s].box;
      const bool before = rest_of[s]->before;
      const auto owns = [&](const FoundLine& l) {
        return l.box.y == rest.y &&
               (before ? l.box.x == rest.x + rest.width : l.box.x + l.box.width == rest.x);
      };
      std::size_t o = 0;
      while (o < found.size() && (!whole[o] || scores[o] < 0 || !owns(found[o]))) ++o;
      if (o == found.size()) continue;
      const PixelRect joined = pixel_rect(cv_rect(rest) | cv_rect(found[o].box));
      int score = 0;
      // Smoothed, the pattern under the piece the detector lost may swallow a glyph of it again
      // ("umen#3054" for Lumen#3054 where a wall of windows ends): its colour layer keeps them apart.
      std::vector<NeuralLineWord> words = recognise(image, joined, InLayer::always, &score, smoothing);
      ++read;
      if (score < scores[s] + scores[o]) continue;
      if (!found[o].key.masks.empty()) remember_line(found[o].key, words);
      remember_line(found[s].key, {});  // a rest read has a key: one without is never read
      found[o].box = joined;
      found[o].key = box_key(maps, bands, joined);  // the picture is known again by what its lines hold
      found[o].words = std::move(words);
      scores[o] = score;
      found[s].words.clear();
    }
    if (!found.empty() && every_line_known) {
      PictureEntry entry{found, {}};
      for (std::size_t i = 0; i < bands.size(); ++i) {
        if (!well_read[i].empty() && outside_all(bands[i], found))
          entry.read_well.push_back(well_read[i].front());
      }
      if (pictures_.size() == NEURAL_PICTURE_CACHE_ENTRIES) pictures_.pop_back();
      pictures_.insert(pictures_.begin(), std::move(entry));
    }
    const auto lines = static_cast<std::size_t>(std::count(whole.begin(), whole.end(), 1));
    note = "detector found " + plural(lines, "line", "lines") + ", " + std::to_string(read) + " read, " +
           std::to_string(remembered) + " remembered";
    if (still_lines > 0)
      note += ", " + plural(still_lines, "line", "lines") + " found with the pictures before";
    if (settling_->settled > 0)
      note += ", " + plural(settling_->settled, "box", "boxes") + " read with the pictures before";
  }

  // Each line found replaces the bands it covers (their middle row within it); Tesseract's words
  // there vote. A band left unsure where the detector saw no text is the scene's debris.
  std::vector<char> covered(bands.size(), 0);
  std::vector<ReadBand> out;
  for (const FoundLine& line : found) {
    if (line.words.empty()) continue;
    std::vector<std::size_t> under;
    for (std::size_t i = 0; i < bands.size(); ++i) {
      if (on_row_of(line.box, bands[i].band.rect)) under.push_back(i);
    }
    std::sort(under.begin(), under.end(),
              [&](std::size_t a, std::size_t b) { return bands[a].band.rect.x < bands[b].band.rect.x; });
    std::vector<OCRWord> theirs;
    for (std::size_t i : under) {
      theirs.insert(theirs.end(), bands[i].words.begin(), bands[i].words.end());
      covered[i] = 1;
    }
    ReadBand b;
    b.band = TextBand{line.box, std::max(1, line.box.height / 2)};
    bool agreed = false;
    b.words = vote_words(line.words, theirs, agreed);
    b.reader = agreed ? ocr_readers::BOTH : ocr_readers::NEURAL;
    b.from_cache = from_memory || line.remembered;
    out.push_back(std::move(b));
  }
  // Nor is a band over parts of two lines found a line of its own: it is taller than a line, the
  // scene beside them (a block read "edH").
  const auto across_lines = [&](const ReadBand& b) {
    const cv::Rect r = cv_rect(b.band.rect);
    return std::count_if(found.begin(), found.end(), [&](const FoundLine& line) {
             return !line.words.empty() && (cv_rect(line.box) & r).area() > 0;
           }) >= 2;
  };
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    if (covered[i]) continue;
    if (unsure(bands[i]) || across_lines(bands[i])) {
      ++dropped;
      continue;
    }
    out.push_back(std::move(bands[i]));
  }
  bands = std::move(out);
  if (dropped > 0) note += ", " + plural(dropped, "unsure band", "unsure bands") + " without text dropped";
  if (settle) end_settling(mat_of(image));
  return note;
}

}  // namespace varnock
