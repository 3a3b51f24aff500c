#include "recognition/neural_reader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <new>
#ifndef VARNOCK_NO_DNN
#include <opencv2/dnn.hpp>
#endif
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "recognition/normalizer.h"

namespace varnock {

namespace fs = std::filesystem;

namespace {

constexpr const char* DETECTOR_FILE = "ppocr_det.onnx";
constexpr const char* KEYS_FILE = "ppocr_keys_v1.txt";
constexpr const char* RECOGNISER_PREFIX = "ppocr_rec_";
constexpr const char* RECOGNISER_SUFFIX = ".onnx";

constexpr int LINE_HEIGHT = 48;     // the recogniser's input height
constexpr int STEP_PIXELS = 8;      // input columns per output step
constexpr int MIN_LINE_PIXELS = 4;  // a crop thinner than this holds no glyph
// The detector scales its input down 32 times; its input sides are multiples of that.
constexpr int DETECTOR_STRIDE = 32;
// A crop wider than the widest recogniser is squeezed up to this much, and cut into pieces beyond.
constexpr double MAX_SQUEEZE = 1.5;
// Where the ']' misread as 'J' can sit after the '[' of a clan tag (tags are 1-6 characters).
constexpr std::size_t CLAN_TAG_MAX = 6;

// The detector and recogniser were trained on BGR pictures: the detector normalised with the
// ImageNet mean and deviation applied in that channel order, the recogniser to [-1, 1].
constexpr float DETECTOR_MEAN[3] = {0.485F, 0.456F, 0.406F};
constexpr float DETECTOR_STD[3] = {0.229F, 0.224F, 0.225F};

[[maybe_unused]] std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// 8-bit grey, RGB or RGBA to the networks' BGR. Throws std::invalid_argument for anything else.
cv::Mat to_bgr(const cv::Mat& picture) {
  if (picture.empty() || picture.dims != 2 || picture.depth() != CV_8U) {
    throw std::invalid_argument("an 8-bit picture is needed");
  }
  cv::Mat bgr;
  switch (picture.channels()) {
    case 1:
      cv::cvtColor(picture, bgr, cv::COLOR_GRAY2BGR);
      break;
    case 3:
      cv::cvtColor(picture, bgr, cv::COLOR_RGB2BGR);
      break;
    case 4:
      cv::cvtColor(picture, bgr, cv::COLOR_RGBA2BGR);
      break;
    default:
      throw std::invalid_argument("1, 3 or 4 channels are needed");
  }
  return bgr;
}

bool is_ascii_symbol(const std::string& s) {
  return s.size() == 1 && s[0] >= 0x21 && s[0] <= 0x7E;
}

[[maybe_unused]] bool parse_width(const std::string& name, int& width) {
  const std::string prefix = RECOGNISER_PREFIX;
  const std::string suffix = RECOGNISER_SUFFIX;
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.empty() || digits.size() > 5) return false;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value <= 0 || value % STEP_PIXELS != 0) return false;
  width = value;
  return true;
}

// The '[' of a clan tag without its ']' in the same word: the model reads that ']' as 'J' (now and
// then 'j'). Of the J's close enough to be the tag's end, the one whose step gave ']' the most
// weight is taken.
void restore_clan_brackets(std::vector<DecodedChar>& chars, const float* probabilities, int classes,
                           int bracket_class) {
  if (bracket_class < 0) return;
  std::size_t word_start = 0;
  for (std::size_t i = 0; i <= chars.size(); ++i) {
    if (i < chars.size() && chars[i].text != " ") continue;
    for (std::size_t open = word_start; open < i; ++open) {
      if (chars[open].text != "[") continue;
      bool closed = false;
      std::size_t best = i;
      float best_weight = -1;
      for (std::size_t k = open + 1; k < i; ++k) {
        if (chars[k].text == "]") {
          closed = true;
          break;
        }
        if (chars[k].text == "[") break;
        if ((chars[k].text == "J" || chars[k].text == "j") && k >= open + 2 && k <= open + 1 + CLAN_TAG_MAX) {
          const float weight =
              probabilities[static_cast<std::size_t>(chars[k].step) * static_cast<std::size_t>(classes) +
                            static_cast<std::size_t>(bracket_class)];
          if (weight > best_weight) {
            best_weight = weight;
            best = k;
          }
        }
      }
      if (!closed && best < i) chars[best].text = "]";
    }
    word_start = i + 1;
  }
}

// Lines of boxes: a box joins the line whose vertical centre is within half the smaller height.
[[maybe_unused]] std::vector<std::vector<cv::Rect>> group_lines(std::vector<cv::Rect> boxes) {
  std::sort(boxes.begin(), boxes.end(),
            [](const cv::Rect& a, const cv::Rect& b) { return a.y * 2 + a.height < b.y * 2 + b.height; });
  struct Group {
    double centre = 0;
    int height = 0;
    std::vector<cv::Rect> boxes;
  };
  std::vector<Group> groups;
  for (const cv::Rect& box : boxes) {
    const double centre = box.y + box.height / 2.0;
    Group* home = nullptr;
    for (Group& g : groups) {
      if (std::abs(g.centre - centre) <= std::min(g.height, box.height) / 2.0) home = &g;
    }
    if (home == nullptr) {
      groups.push_back(Group{centre, box.height, {box}});
    } else {
      home->boxes.push_back(box);
      double sum = 0;
      for (const cv::Rect& b : home->boxes) sum += b.y + b.height / 2.0;
      home->centre = sum / static_cast<double>(home->boxes.size());
      home->height = std::max(home->height, box.height);
    }
  }
  std::vector<std::vector<cv::Rect>> lines;
  for (Group& g : groups) {
    std::sort(g.boxes.begin(), g.boxes.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.x < b.x; });
    // Pieces of one phrase (the detector breaks a line where the scene behind it is busy) are read
    // as one crop: read apart, their grown edges overlap and read the same glyph twice.
    std::vector<cv::Rect> merged;
    for (const cv::Rect& box : g.boxes) {
      if (!merged.empty()) {
        cv::Rect& last = merged.back();
        const int gap = box.x - (last.x + last.width);
        if (gap < std::max(last.height, box.height) / 2) {
          last |= box;
          continue;
        }
      }
      merged.push_back(box);
    }
    lines.push_back(std::move(merged));
  }
  return lines;
}

// Where to cut a crop that is too wide for one pass: the column with the least contrast near
// each even cut, so that the cut falls between glyphs.
[[maybe_unused]] std::vector<int> cut_columns(const cv::Mat& bgr_crop, int pieces) {
  cv::Mat grey;
  cv::cvtColor(bgr_crop, grey, cv::COLOR_BGR2GRAY);
  cv::Mat dx;
  cv::Sobel(grey, dx, CV_32F, 1, 0);
  cv::Mat column_energy;
  cv::reduce(cv::abs(dx), column_energy, 0, cv::REDUCE_SUM, CV_32F);
  std::vector<int> cuts;
  const int width = bgr_crop.cols;
  const int slack = std::max(1, width / (pieces * 6));
  for (int p = 1; p < pieces; ++p) {
    const int nominal = width * p / pieces;
    int best = nominal;
    float best_energy = column_energy.at<float>(0, nominal);
    for (int x = std::max(1, nominal - slack); x < std::min(width - 1, nominal + slack); ++x) {
      const float e = column_energy.at<float>(0, x);
      if (e < best_energy) {
        best_energy = e;
        best = x;
      }
    }
    cuts.push_back(best);
  }
  return cuts;
}

// The class of a symbol among the first `known` (the last, should the keys list it twice), or -1.
int class_of(const ClassTable& table, int known, std::string_view symbol) {
  for (int c = known - 1; c >= 1; --c) {
    if (table.symbols[static_cast<std::size_t>(c)] == symbol) return c;
  }
  return -1;
}

// The separators that join the parts of a tag and that its key drops.
bool tag_separator(const std::string& symbol) {
  return symbol == "_" || symbol == "." || symbol == "-";
}

}  // namespace

std::string NeuralResult::text() const {
  std::string out;
  for (const NeuralLine& line : lines) {
    if (!out.empty()) out += '\n';
    out += line.text;
  }
  return out;
}

std::optional<ClassTable> read_class_table(const fs::path& keys_file) {
  std::ifstream in(keys_file, std::ios::binary);
  if (!in) return std::nullopt;
  ClassTable table;
  table.symbols.emplace_back();  // the CTC blank
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    table.symbols.push_back(line);
  }
  if (in.bad() || table.symbols.size() < 2) return std::nullopt;
  table.symbols.emplace_back(" ");
  return table;
}

namespace {

// A clear space between two characters far apart for this line (see WIDE_GAP_TIMES).
void space_wide_gaps(std::vector<DecodedChar>& chars) {
  std::vector<int> gaps;
  for (std::size_t i = 1; i < chars.size(); ++i) {
    // An underscore put into a gap carries the next character's step: it tells no distance.
    if (chars[i].text != " " && chars[i - 1].text != " " && chars[i].step > chars[i - 1].step) {
      gaps.push_back(chars[i].step - chars[i - 1].step);
    }
  }
  if (gaps.size() < 2) return;
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
  const double wide = std::max<double>(WIDE_GAP_LEAST, WIDE_GAP_TIMES * gaps[gaps.size() / 2]);
  std::vector<DecodedChar> out;
  out.reserve(chars.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (i > 0 && chars[i].text != " " && chars[i - 1].text != " " &&
        chars[i].step - chars[i - 1].step >= wide) {
      out.push_back(DecodedChar{" ", 1.0, chars[i - 1].step + 1});
    }
    out.push_back(std::move(chars[i]));
  }
  chars = std::move(out);
}

}  // namespace

std::vector<DecodedChar> decode_ctc(const float* probabilities, int steps, int classes,
                                    const ClassTable& table, NeuralCharset charset, double space_threshold) {
  std::vector<DecodedChar> out;
  if (probabilities == nullptr || steps <= 0 || classes <= 0) return out;
  const int known = std::min(classes, static_cast<int>(table.symbols.size()));
  const int space = table.space_class() < classes ? table.space_class() : -1;
  std::vector<char> allowed(static_cast<std::size_t>(known), 1);
  if (charset == NeuralCharset::printable_ascii) {
    for (int c = 1; c < known; ++c) {
      allowed[static_cast<std::size_t>(c)] =
          c == space || is_ascii_symbol(table.symbols[static_cast<std::size_t>(c)]);
    }
  }
  const int underscore = class_of(table, known, "_");
  // Classes a tag's comparison key cannot tell apart ('x' and 'X', 'o', 'O' and '0') are one
  // character to it: where the model splits its belief between them, their sum is how sure it is.
  // The one it rates highest is the spelling shown.
  std::vector<int> group(static_cast<std::size_t>(known));
  std::vector<int> candidates;  // the classes that may win a step, blank first
  {
    std::map<std::string, int> first_of_key;
    for (int c = 0; c < known; ++c) {
      group[static_cast<std::size_t>(c)] = c;
      if (c != 0 && !allowed[static_cast<std::size_t>(c)]) continue;
      candidates.push_back(c);
      if (c == 0 || c == space) continue;
      const std::string& symbol = table.symbols[static_cast<std::size_t>(c)];
      // The separators inside a tag are all dropped from its key ("cinder_58", "cinder.58").
      const std::string key = tag_separator(symbol) ? std::string("_") : comparison_key_for(symbol);
      if (key.empty()) continue;
      group[static_cast<std::size_t>(c)] = first_of_key.emplace(key, c).first->second;
    }
  }
  std::vector<float> mass(static_cast<std::size_t>(known), 0.0F);
  const auto alnum_symbol = [](const std::string& s) {
    return s.size() == 1 && std::isalnum(static_cast<unsigned char>(s[0])) != 0;
  };
  int previous = 0;
  bool pending_space = false;
  bool clear_space = false;  // the space class was the best of some step in the gap
  float gap_underscore = 0;  // the underscore class's highest probability in the gap
  for (int t = 0; t < steps; ++t) {
    const float* row = probabilities + static_cast<std::size_t>(t) * static_cast<std::size_t>(classes);
    for (const int c : candidates) mass[static_cast<std::size_t>(group[static_cast<std::size_t>(c)])] = 0.0F;
    for (const int c : candidates)
      mass[static_cast<std::size_t>(group[static_cast<std::size_t>(c)])] += row[c];
    int best_group = 0;
    for (const int c : candidates) {
      const int g = group[static_cast<std::size_t>(c)];
      if (mass[static_cast<std::size_t>(g)] > mass[static_cast<std::size_t>(best_group)]) best_group = g;
    }
    int best = best_group;
    for (const int c : candidates) {
      if (group[static_cast<std::size_t>(c)] == best_group && row[c] > row[best]) best = c;
    }
    const float sure = mass[static_cast<std::size_t>(best_group)];
    if (best == 0 || best == space) {
      if (underscore >= 0) gap_underscore = std::max(gap_underscore, row[underscore]);
      // Between two characters, a space class that rises far enough separates two words.
      if (!out.empty() && (best == space || (space >= 0 && row[space] >= space_threshold))) {
        pending_space = true;
        clear_space = clear_space || best == space;
      }
      previous = best;
      continue;
    }
    if (previous != 0 && previous != space && best_group == group[static_cast<std::size_t>(previous)]) {
      DecodedChar& last = out.back();
      if (sure > last.probability) {
        last.text = table.symbols[static_cast<std::size_t>(best)];
        last.probability = sure;
        last.step = t;
      }
      continue;
    }
    const std::string& symbol = table.symbols[static_cast<std::size_t>(best)];
    if (pending_space) {
      if (gap_underscore >= UNDERSCORE_IN_GAP && alnum_symbol(out.back().text) && alnum_symbol(symbol)) {
        // An underscore over a busy scene is often read as a gap; the underscore class still
        // rises there, and between real words it stays near nothing. It weighs what its
        // neighbours weigh (below), so that the word is judged by the glyphs that were read.
        out.push_back(DecodedChar{"_", 0.0, t});
      } else {
        // A faint space (the class only rose) is kept with the weight it reached.
        out.push_back(DecodedChar{" ", clear_space ? 1.0 : FAINT_SPACE, t});
      }
      pending_space = false;
      clear_space = false;
    }
    out.push_back(DecodedChar{symbol, sure, t});
    gap_underscore = 0;
    previous = best;
  }
  space_wide_gaps(out);
  // The space class also rises beside an underscore, which sits low between two letters like a
  // gap; a tag joined by '_' is one word. So it does, faintly, beside a dot or a hyphen joining two
  // parts of a tag ("karma.wolf", "Nova-88"), where a clear gap is a real space ("GG. next"), and
  // before the '#' of a numbered tag ("Lumen#5880").
  const auto alnum = [&](std::size_t i) { return i < out.size() && alnum_symbol(out[i].text); };
  const auto digit = [&](std::size_t i) {
    return i < out.size() && out[i].text.size() == 1 &&
           std::isdigit(static_cast<unsigned char>(out[i].text[0])) != 0;
  };
  const auto joiner = [&](std::size_t i) {
    return i < out.size() && (out[i].text == "." || out[i].text == "-");
  };
  std::vector<DecodedChar> kept;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool is_space = out[i].text == " ";
    const bool beside_underscore =
        is_space && ((i > 0 && out[i - 1].text == "_") || (i + 1 < out.size() && out[i + 1].text == "_"));
    const bool faint = is_space && out[i].probability < 1.0;
    const bool inside_joined_tag =
        faint && i > 0 &&
        ((joiner(i - 1) && i > 1 && alnum(i - 2) && alnum(i + 1)) ||
         (joiner(i + 1) && alnum(i - 1) && alnum(i + 2)) ||
         (alnum(i - 1) && i + 1 < out.size() && out[i + 1].text == "#" && digit(i + 2)));
    if (!beside_underscore && !inside_joined_tag) kept.push_back(out[i]);
  }
  out = std::move(kept);
  // A separator joining two parts of a tag is dropped from its key, as nothing there would be:
  // how sure the model was of it says nothing of the tag, so it weighs as its neighbours do.
  for (std::size_t i = 1; i + 1 < out.size(); ++i) {
    if (tag_separator(out[i].text) && alnum(i - 1) && alnum(i + 1)) {
      out[i].probability =
          std::max(out[i].probability, std::min(out[i - 1].probability, out[i + 1].probability));
    }
  }
  restore_clan_brackets(out, probabilities, classes, class_of(table, known, "]"));
  return out;
}

std::vector<cv::Mat> colour_layers(const cv::Mat& rgb, int count) {
  std::vector<cv::Mat> layers;
  if (rgb.empty() || rgb.channels() != 3 || count < 2 || static_cast<int>(rgb.total()) < count) return layers;
  cv::Mat lab;
  cv::cvtColor(rgb, lab, cv::COLOR_RGB2Lab);
  cv::Mat samples;
  lab.reshape(1, static_cast<int>(lab.total())).convertTo(samples, CV_32F);
  cv::Mat labels;
  cv::Mat centres;
  // Seeded, so that the same picture always splits the same way.
  cv::theRNG().state = 0x5eed;
  cv::kmeans(samples, count, labels,
             cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 20, 1.0), 2,
             cv::KMEANS_PP_CENTERS, centres);
  for (int k = 0; k < count; ++k) {
    cv::Mat layer(rgb.rows, rgb.cols, CV_8UC1);
    for (int p = 0; p < static_cast<int>(rgb.total()); ++p) layer.data[p] = labels.at<int>(p) == k ? 0 : 255;
    layers.push_back(std::move(layer));
  }
  return layers;
}

NeuralLine line_from_chars(const std::vector<DecodedChar>& chars) {
  NeuralLine line;
  double line_sum = 0;
  int line_count = 0;
  std::vector<const DecodedChar*> word;
  // Punctuation at a word's edges is trimmed from a tag before it is compared ("Fable_Havoc." is
  // Fable_Havoc), so how sure the recogniser was of it says nothing of the tag: it does not weigh.
  const auto trimmed = [](const std::string& c, bool first) {
    if (c.size() != 1) return false;
    const auto u = static_cast<unsigned char>(c[0]);
    return std::isalnum(u) == 0 && c[0] != '_' && c[0] != (first ? '[' : ']');
  };
  auto close_word = [&] {
    if (word.empty()) return;
    std::size_t b = 0;
    std::size_t e = word.size();
    while (b < e && trimmed(word[b]->text, true)) ++b;
    while (e > b && trimmed(word[e - 1]->text, false)) --e;
    if (b == e) {  // nothing but punctuation: all of it weighs
      b = 0;
      e = word.size();
    }
    NeuralWord w;
    double sum = 0;
    w.lowest = word[b]->probability;
    for (std::size_t i = 0; i < word.size(); ++i) {
      w.text += word[i]->text;
      if (i < b || i >= e) continue;
      ++(word[i]->probability >= SURE_CHARACTER_PROBABILITY ? w.sure : w.unsure);
      sum += word[i]->probability;
      w.lowest = std::min(w.lowest, word[i]->probability);
    }
    w.confidence = 100.0 * sum / static_cast<double>(e - b);
    w.lowest *= 100.0;
    if (!line.text.empty()) line.text += ' ';
    line.text += w.text;
    line.words.push_back(std::move(w));
    word.clear();
  };
  for (const DecodedChar& c : chars) {
    if (c.text == " ") {
      close_word();
      continue;
    }
    word.push_back(&c);
    line_sum += c.probability;
    ++line_count;
  }
  close_word();
  line.confidence = line_count > 0 ? 100.0 * line_sum / line_count : 0.0;
  return line;
}

std::vector<fs::path> neural_model_dirs(const fs::path& executable_dir) {
  std::vector<fs::path> dirs = {executable_dir / "models",
                                executable_dir / ".." / "share" / "varnock" / "models"};
#ifdef VARNOCK_BUILD_MODELS_DIR
  dirs.emplace_back(VARNOCK_BUILD_MODELS_DIR);
#endif
  return dirs;
}

bool neural_reader_built() {
#ifdef VARNOCK_NO_DNN
  return false;
#else
  return true;
#endif
}

std::optional<fs::path> find_neural_models(const fs::path& executable_dir) {
  for (const fs::path& dir : neural_model_dirs(executable_dir)) {
    std::error_code ec;
    if (fs::is_regular_file(dir / DETECTOR_FILE, ec)) return dir.lexically_normal();
  }
  return std::nullopt;
}

// ---- the reader ---------------------------------------------------------------------------------

#ifdef VARNOCK_NO_DNN
// A build without OpenCV's dnn module (the Windows one) has no networks: every reader it makes is
// unavailable, and the engine reads with Tesseract alone.
struct NeuralReader::Networks {
  std::vector<std::pair<int, int>> recognisers;
  ClassTable table;
};

NeuralReader::NeuralReader(const fs::path&, NeuralReaderOptions options)
    : options_(options), nets_(std::make_unique<Networks>()) {
  fail("this build has no neural networks");
}

std::vector<std::vector<cv::Rect>> NeuralReader::detect_rgb(const cv::Mat&) {
  return {};
}

std::vector<DecodedChar> NeuralReader::recognise(const cv::Mat&, const cv::Rect&, double) {
  return {};
}
#else
struct NeuralReader::Networks {
  cv::dnn::Net detector;
  std::vector<std::pair<int, cv::dnn::Net>> recognisers;  // by width, narrowest first
  ClassTable table;
};

NeuralReader::NeuralReader(const fs::path& model_dir, NeuralReaderOptions options)
    : options_(options), nets_(std::make_unique<Networks>()) {
  std::error_code ec;
  if (!fs::is_directory(model_dir, ec)) {
    fail("no model directory " + model_dir.string());
    return;
  }
  const fs::path detector = model_dir / DETECTOR_FILE;
  const fs::path keys = model_dir / KEYS_FILE;
  if (!fs::is_regular_file(detector, ec)) {
    fail("no detector " + detector.string());
    return;
  }
  std::optional<ClassTable> table = read_class_table(keys);
  if (!table) {
    fail("no readable character list " + keys.string());
    return;
  }
  nets_->table = std::move(*table);
  std::vector<std::pair<int, fs::path>> widths;
  for (fs::directory_iterator it(model_dir, ec), end; !ec && it != end; it.increment(ec)) {
    int width = 0;
    if (parse_width(it->path().filename().string(), width)) widths.emplace_back(width, it->path());
  }
  std::sort(widths.begin(), widths.end());
  if (widths.empty()) {
    fail("no recogniser (" + std::string(RECOGNISER_PREFIX) + "<width>.onnx) in " + model_dir.string());
    return;
  }

  const fs::path* current = &detector;
  try {
    nets_->detector = cv::dnn::readNetFromONNX(detector.string());
    // With fusion, a detector that has run at one size computes a wrong map at another.
    nets_->detector.enableFusion(false);
    nets_->detector.setInput(
        cv::Mat(std::vector<int>{1, 3, DETECTOR_STRIDE, DETECTOR_STRIDE}, CV_32F, cv::Scalar(0)));
    const cv::Mat map = nets_->detector.forward();
    if (map.dims != 4 || map.size[1] != 1 || map.size[2] != DETECTOR_STRIDE ||
        map.size[3] != DETECTOR_STRIDE) {
      fail(detector.string() + " does not give a text map of its input's size");
      return;
    }
    for (const auto& [width, path] : widths) {
      current = &path;
      cv::dnn::Net net = cv::dnn::readNetFromONNX(path.string());
      net.enableFusion(false);
      net.setInput(cv::Mat(std::vector<int>{1, 3, LINE_HEIGHT, width}, CV_32F, cv::Scalar(0)));
      const cv::Mat out = net.forward();
      if (out.dims != 3 || out.size[1] != width / STEP_PIXELS) {
        fail(path.string() + " does not give one step per " + std::to_string(STEP_PIXELS) + " columns");
        return;
      }
      if (out.size[2] != static_cast<int>(nets_->table.symbols.size())) {
        fail(path.string() + " has " + std::to_string(out.size[2]) + " classes, the character list " +
             std::to_string(nets_->table.symbols.size()));
        return;
      }
      nets_->recognisers.emplace_back(width, std::move(net));
    }
  } catch (const cv::Exception& e) {
    fail("cannot load " + current->string() + ": " + first_line(e.what()));
  } catch (const std::bad_alloc&) {
    fail("out of memory loading " + current->string());
  } catch (const std::exception& e) {
    fail("cannot load " + current->string() + ": " + first_line(e.what()));
  }
}

std::vector<std::vector<cv::Rect>> NeuralReader::detect_rgb(const cv::Mat& bgr) {
  const double pixels = static_cast<double>(bgr.cols) * bgr.rows;
  const double scale = std::min(options_.detector_scale, std::sqrt(options_.max_detector_pixels / pixels));
  cv::Mat scaled = bgr;
  if (scale != 1.0) {
    cv::resize(bgr, scaled,
               cv::Size(std::max(1, static_cast<int>(bgr.cols * scale)),
                        std::max(1, static_cast<int>(bgr.rows * scale))),
               0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_CUBIC);
  }
  const int w = scaled.cols;
  const int h = scaled.rows;
  const int padded_w = (w + DETECTOR_STRIDE - 1) / DETECTOR_STRIDE * DETECTOR_STRIDE;
  const int padded_h = (h + DETECTOR_STRIDE - 1) / DETECTOR_STRIDE * DETECTOR_STRIDE;
  // Padding is 0 after normalising: the mean colour, which the detector takes for background.
  cv::Mat blob(std::vector<int>{1, 3, padded_h, padded_w}, CV_32F, cv::Scalar(0));
  for (int c = 0; c < 3; ++c) {
    cv::Mat plane(padded_h, padded_w, CV_32F, blob.ptr<float>(0, c));
    cv::Mat channel;
    cv::extractChannel(scaled, channel, c);
    channel.convertTo(plane(cv::Rect(0, 0, w, h)), CV_32F, 1.0 / (255.0 * DETECTOR_STD[c]),
                      -DETECTOR_MEAN[c] / DETECTOR_STD[c]);
  }
  nets_->detector.setInput(blob);
  const cv::Mat out = nets_->detector.forward();
  const cv::Mat map(padded_h, padded_w, CV_32F, const_cast<float*>(out.ptr<float>(0, 0)));
  const cv::Mat probability = map(cv::Rect(0, 0, w, h));
  cv::Mat bitmap = probability > options_.pixel_threshold;

  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
  std::vector<cv::Rect> boxes;
  const cv::Rect whole(0, 0, bgr.cols, bgr.rows);
  for (const auto& contour : contours) {
    const cv::RotatedRect rotated = cv::minAreaRect(contour);
    if (std::min(rotated.size.width, rotated.size.height) < 3) continue;
    const cv::Rect bounds = cv::boundingRect(contour) & cv::Rect(0, 0, w, h);
    if (bounds.empty()) continue;
    cv::Mat mask = cv::Mat::zeros(bounds.size(), CV_8U);
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{contour}, cv::Scalar(255), cv::LINE_8, 0,
                 -bounds.tl());
    if (cv::mean(probability(bounds), mask)[0] < options_.box_threshold) continue;
    // The detector marks a shrunken core of each text region; grow it back by the distance that
    // shrank it.
    const double area = static_cast<double>(rotated.size.width) * rotated.size.height;
    const double perimeter = 2.0 * (rotated.size.width + rotated.size.height);
    const double grow = area * options_.unclip_ratio / perimeter;
    const double margin = (bounds.height + 2 * grow) * options_.crop_margin;
    const double x0 = (bounds.x - grow - margin) / scale;
    const double y0 = (bounds.y - grow - margin) / scale;
    const double x1 = (bounds.x + bounds.width + grow + margin) / scale;
    const double y1 = (bounds.y + bounds.height + grow + margin) / scale;
    const cv::Rect box =
        cv::Rect(cv::Point(static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0))),
                 cv::Point(static_cast<int>(std::ceil(x1)), static_cast<int>(std::ceil(y1)))) &
        whole;
    if (box.width >= 4 && box.height >= 4) boxes.push_back(box);
  }
  return group_lines(std::move(boxes));
}

std::vector<DecodedChar> NeuralReader::recognise(const cv::Mat& bgr, const cv::Rect& box, double smoothing) {
  const cv::Mat crop = bgr(box);
  if (crop.rows < MIN_LINE_PIXELS || crop.cols < MIN_LINE_PIXELS) return {};
  const int target =
      std::max(1, static_cast<int>(std::lround(static_cast<double>(crop.cols) * LINE_HEIGHT / crop.rows)));
  const int widest = nets_->recognisers.back().first;
  if (target > widest * MAX_SQUEEZE) {
    // Too wide for one pass without squeezing the glyphs out of shape: read it in pieces.
    const int pieces = static_cast<int>(std::ceil(target / (widest * MAX_SQUEEZE * 0.9)));
    std::vector<int> cuts = cut_columns(crop, pieces);
    std::vector<DecodedChar> all;
    int start = 0;
    cuts.push_back(crop.cols);
    for (int cut : cuts) {
      if (cut - start >= 2) {
        std::vector<DecodedChar> part =
            recognise(bgr, cv::Rect(box.x + start, box.y, cut - start, box.height), smoothing);
        all.insert(all.end(), part.begin(), part.end());
      }
      start = cut;
    }
    return all;
  }
  // The narrowest width that holds the crop, or the widest, into which it is squeezed.
  auto chosen = nets_->recognisers.begin();
  while (chosen->first < target && chosen + 1 != nets_->recognisers.end()) ++chosen;
  const int width = chosen->first;
  const int scaled_width = std::min(target, width);
  cv::Mat line;
  if (smoothing > 0.0) {
    cv::resize(crop, line, cv::Size(scaled_width, LINE_HEIGHT), 0, 0, cv::INTER_CUBIC);
    cv::GaussianBlur(line, line, cv::Size(0, 0), smoothing);
  } else {
    cv::resize(crop, line, cv::Size(scaled_width, LINE_HEIGHT), 0, 0, cv::INTER_LINEAR);
  }
  // Padding is 0 after normalising, as in training.
  cv::Mat blob(std::vector<int>{1, 3, LINE_HEIGHT, width}, CV_32F, cv::Scalar(0));
  for (int c = 0; c < 3; ++c) {
    cv::Mat plane(LINE_HEIGHT, width, CV_32F, blob.ptr<float>(0, c));
    cv::Mat channel;
    cv::extractChannel(line, channel, c);
    channel.convertTo(plane(cv::Rect(0, 0, scaled_width, LINE_HEIGHT)), CV_32F, 1.0 / 127.5, -1.0);
  }
  chosen->second.setInput(blob);
  const cv::Mat out = chosen->second.forward();
  // Steps over the padding carry nothing but blanks; leave them out so they cannot add a space.
  const int steps = std::min(out.size[1], (scaled_width + STEP_PIXELS - 1) / STEP_PIXELS + 1);
  return decode_ctc(out.ptr<float>(0, 0), steps, out.size[2], nets_->table, options_.charset,
                    options_.space_threshold);
}
#endif

NeuralReader::~NeuralReader() = default;

void NeuralReader::fail(std::string reason) {
  reason_ = std::move(reason);
  nets_ = std::make_unique<Networks>();
}

std::vector<int> NeuralReader::line_widths() const {
  std::vector<int> widths;
  for (const auto& r : nets_->recognisers) widths.push_back(r.first);
  return widths;
}

namespace {

template <class Work>
NeuralResult guarded(const std::string& reason, Work&& work) {
  NeuralResult result;
  if (!reason.empty()) {
    result.error = neural_errors::UNAVAILABLE;
    return result;
  }
  try {
    return work();
  } catch (const std::invalid_argument&) {
    result.error = neural_errors::INVALID_IMAGE;
  } catch (const std::bad_alloc&) {
    result.error = neural_errors::OUT_OF_MEMORY;
  } catch (const cv::Exception& e) {
    result.error =
        e.code == cv::Error::StsNoMem ? neural_errors::OUT_OF_MEMORY : neural_errors::INTERNAL_ERROR;
  } catch (const std::exception&) {
    result.error = neural_errors::INTERNAL_ERROR;
  }
  return result;
}

bool too_large(const cv::Mat& picture) {
  return static_cast<std::int64_t>(picture.cols) * picture.rows > MAX_NEURAL_PIXELS;
}

}  // namespace

NeuralResult NeuralReader::read(const cv::Mat& picture) {
  return guarded(reason_, [&] {
    NeuralResult result;
    if (too_large(picture)) {
      result.error = neural_errors::IMAGE_TOO_LARGE;
      return result;
    }
    const cv::Mat bgr = to_bgr(picture);
    for (const std::vector<cv::Rect>& boxes : detect_rgb(bgr)) {
      std::vector<DecodedChar> chars;
      cv::Rect line_box;
      for (const cv::Rect& box : boxes) {
        std::vector<DecodedChar> part = recognise(bgr, box, 0.0);
        if (part.empty()) continue;
        if (!chars.empty()) chars.push_back(DecodedChar{" ", 1.0, 0});
        chars.insert(chars.end(), part.begin(), part.end());
        line_box = line_box.empty() ? box : (line_box | box);
      }
      NeuralLine line = line_from_chars(chars);
      if (line.text.empty()) continue;
      line.box = line_box;
      result.lines.push_back(std::move(line));
    }
    return result;
  });
}

std::vector<std::vector<cv::Rect>> NeuralReader::detect(const cv::Mat& picture) {
  if (!available()) return {};
  try {
    if (too_large(picture)) return {};
    return detect_rgb(to_bgr(picture));
  } catch (const std::exception&) {
    return {};
  }
}

NeuralResult NeuralReader::read_line(const cv::Mat& crop, double smoothing) {
  return guarded(reason_, [&] {
    NeuralResult result;
    if (too_large(crop)) {
      result.error = neural_errors::IMAGE_TOO_LARGE;
      return result;
    }
    const cv::Mat bgr = to_bgr(crop);
    NeuralLine line = line_from_chars(recognise(bgr, cv::Rect(0, 0, bgr.cols, bgr.rows), smoothing));
    if (!line.text.empty()) {
      line.box = cv::Rect(0, 0, bgr.cols, bgr.rows);
      result.lines.push_back(std::move(line));
    }
    return result;
  });
}

}  // namespace varnock
