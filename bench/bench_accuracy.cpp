// link: varnock_bench_corpus varnock_recognition_ocr varnock_recognition Qt6::Gui

// How many of the tags on generated game pictures recognition finds, and how many it invents:
// after one OCR pass and the parser, and after the multi-frame stabiliser over three slightly
// shifted frames of each picture. A tag counts as found when a reported name has its comparison
// key; every other reported key is a false tag. Besides the engine's own reading, other ways of
// reading (other preprocessing, other Tesseract settings) are measured here, and only here, to show
// what a change would buy.
//
// The figures are counters of the benchmarks and a plain table on standard output; the column
// recall~86 also counts a tag whose best reading is at least 86 similar (the system's "same name").
// The corpus is read once per way of reading; further repetitions report the same figures.
// Environment: VARNOCK_ACCURACY_IMAGES sets the pictures per category (30); VARNOCK_ACCURACY_ALL=1
// adds the ways of reading that are not measured by default; VARNOCK_ACCURACY_DUMP names a
// directory that receives every first frame with a miss or a false tag, with what was read from it.

#include <benchmark/benchmark.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <QDir>
#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <set>
#include <string>
#include <vector>

#include "accuracy/corpus.h"
#include "recognition/normalizer.h"
#include "recognition/ocr_engine.h"
#include "recognition/parser.h"
#if __has_include("recognition/multiframe.h")
#include "recognition/multiframe.h"
#define VARNOCK_HAVE_STABILIZER 1
#endif

namespace {

using namespace varnock;
using namespace varnock::bench;

constexpr std::uint32_t CORPUS_SEED = 20261215;
constexpr int DEFAULT_PER_CATEGORY = 30;
constexpr int FRAMES = 3;

QGuiApplication& gui() {
  // Painting needs a GUI application but no screen.
  static int argc = 1;
  static char name[] = "bench_accuracy";
  static char* argv[] = {name, nullptr};
  static std::unique_ptr<QGuiApplication> app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return std::make_unique<QGuiApplication>(argc, argv);
  }();
  return *app;
}

struct Sample {
  Scene scene;
  std::vector<QImage> frames;
};

struct Prepared {
  std::vector<Sample> samples;
  int redrawn = 0;
};

const Prepared& prepared() {
  static const Prepared p = [] {
    gui();
    for (const QString& f : missing_fonts()) {
      std::printf("warning: font \"%s\" is missing; Qt substitutes another\n", f.toStdString().c_str());
    }
    int per_category = DEFAULT_PER_CATEGORY;
    if (const char* env = std::getenv("VARNOCK_ACCURACY_IMAGES")) per_category = std::max(1, std::atoi(env));
    Corpus corpus = make_corpus(CORPUS_SEED, per_category);
    Prepared out;
    out.redrawn = corpus.redrawn;
    for (Scene& scene : corpus.scenes) {
      Sample s;
      for (const Jitter& j : frame_jitters(scene, FRAMES)) s.frames.push_back(render(scene, j));
      s.scene = std::move(scene);
      out.samples.push_back(std::move(s));
    }
    return out;
  }();
  return p;
}

ImageView view_of(const QImage& image) {
  return ImageView{image.constBits(), image.width(), image.height(), 3,
                   static_cast<std::size_t>(image.bytesPerLine())};
}

// ---- ways of reading a picture ------------------------------------------------------------------

using ReadFn = std::function<OCRResult(OCREngine&, const QImage&)>;

enum class Grey { luma, brightest };

// The brightest channel keeps red and yellow names as light as white ones; luma makes red a middle
// grey close to a dark panel seen through.
void brightest_grey(const QImage& image, GreyImage& grey) {
  for (int y = 0; y < image.height(); ++y) {
    const uchar* row = image.constScanLine(y);
    for (int x = 0; x < image.width(); ++x) {
      grey.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(grey.width) +
                  static_cast<std::size_t>(x)] = std::max({row[3 * x], row[3 * x + 1], row[3 * x + 2]});
    }
  }
}

// The engine's steps with another grey conversion, another enlargement factor and, optionally,
// dark text on light.
OCRResult read_variant(OCREngine& engine, const QImage& image, Grey mode, int factor, bool invert) {
  GreyImage grey = to_grey(view_of(image));
  if (mode == Grey::brightest) brightest_grey(image, grey);
  enhance_contrast(grey);
  GreyImage big{grey.width * factor, grey.height * factor, {}};
  big.pixels.resize(static_cast<std::size_t>(big.width) * static_cast<std::size_t>(big.height));
  const cv::Mat src(grey.height, grey.width, CV_8UC1, grey.pixels.data());
  cv::Mat dst(big.height, big.width, CV_8UC1, big.pixels.data());
  cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_CUBIC);
  if (invert) {
    for (std::uint8_t& p : big.pixels) p = static_cast<std::uint8_t>(255 - p);
  }
  stretch_levels(big);
  return engine.recognize(big);
}

// How our own Tesseract is set up where the engine's is not adjustable.
struct TesseractSetup {
  tesseract::PageSegMode mode = tesseract::PSM_AUTO;
  bool dictionaries = true;       // English word lists; gamer tags are mostly not words
  const char* allowed = nullptr;  // characters Tesseract may answer with, all when null

  std::string key() const {
    return std::to_string(static_cast<int>(mode)) + (dictionaries ? "d" : "n") + (allowed ? allowed : "");
  }
};

// The same reading with settings the engine does not offer.
class SegmentedReader {
 public:
  explicit SegmentedReader(const TesseractSetup& setup) {
    std::vector<std::string> names;
    std::vector<std::string> values;
    if (!setup.dictionaries) {
      // Word lists are loaded at start-up only, so they are switched off there.
      names = {"load_system_dawg", "load_freq_dawg"};
      values = {"0", "0"};
    }
    ready_ = api_.Init(nullptr, "eng", tesseract::OEM_DEFAULT, nullptr, 0, &names, &values, false) == 0;
    api_.SetVariable("debug_file", "/dev/null");
    if (setup.allowed != nullptr) api_.SetVariable("tessedit_char_whitelist", setup.allowed);
    api_.SetPageSegMode(setup.mode);
  }
  ~SegmentedReader() { api_.End(); }
  SegmentedReader(const SegmentedReader&) = delete;
  SegmentedReader& operator=(const SegmentedReader&) = delete;

  OCRResult read(const GreyImage& image) {
    OCRResult result;
    if (!ready_) {
      result.error = "NoLanguageData";
      return result;
    }
    api_.SetImage(image.pixels.data(), image.width, image.height, 1, image.width);
    if (api_.Recognize(nullptr) != 0) {
      api_.Clear();
      result.error = "RecognitionFailed";
      return result;
    }
    std::string text;
    std::string line;
    double sum = 0;
    int count = 0;
    std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
    if (it) {
      do {
        if (it->Empty(tesseract::RIL_WORD)) continue;
        if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) && !line.empty()) {
          text += line + '\n';
          line.clear();
        }
        std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_WORD));
        if (!raw || raw[0] == '\0') continue;
        if (!line.empty()) line += ' ';
        line += raw.get();
        const float c = it->Confidence(tesseract::RIL_WORD);
        if (c >= 0) {
          sum += c;
          ++count;
        }
      } while (it->Next(tesseract::RIL_WORD));
    }
    text += line;
    it.reset();
    api_.Clear();
    result.raw_text = clean_ocr_lines(text);
    if (count > 0) result.confidence = sum / count;
    return result;
  }

 private:
  tesseract::TessBaseAPI api_;
  bool ready_ = false;
};

OCRResult read_segmented_grey(const GreyImage& big, const TesseractSetup& setup);

OCRResult read_segmented(const QImage& image, tesseract::PageSegMode mode, bool brightest) {
  GreyImage grey = to_grey(view_of(image));
  if (brightest) brightest_grey(image, grey);
  enhance_contrast(grey);
  GreyImage big = enlarge_twice(grey);
  stretch_levels(big);
  return read_segmented_grey(big, TesseractSetup{mode});
}

// Light text standing out from whatever lies behind it: a white top-hat (the picture minus its
// morphological opening) keeps the strokes brighter than their surroundings and flattens gradients,
// panels seen through and scenery, which a global stretch cannot.
GreyImage top_hat(const QImage& image, Grey mode) {
  GreyImage grey = to_grey(view_of(image));
  if (mode == Grey::brightest) brightest_grey(image, grey);
  GreyImage big = enlarge_twice(grey);
  cv::Mat m(big.height, big.width, CV_8UC1, big.pixels.data());
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(21, 21));
  cv::Mat out;
  cv::morphologyEx(m, out, cv::MORPH_TOPHAT, kernel);
  out.copyTo(m);
  stretch_levels(big);
  for (std::uint8_t& p : big.pixels) p = static_cast<std::uint8_t>(255 - p);
  return big;
}

OCRResult read_segmented_grey(const GreyImage& big, const TesseractSetup& setup) {
  static std::map<std::string, std::unique_ptr<SegmentedReader>> readers;
  auto& reader = readers[setup.key()];
  if (!reader) reader = std::make_unique<SegmentedReader>(setup);
  return reader->read(big);
}

// One Tesseract line per row of text: rows are found by a horizontal projection of the
// background-free picture (dark text on white), each is read as a single line, and the lines are
// joined. Page layout analysis then cannot drop rows, merge columns or take a band for a picture.
OCRResult read_by_rows(const QImage& image) {
  const GreyImage big = top_hat(image, Grey::luma);
  std::vector<int> ink(static_cast<std::size_t>(big.height), 0);
  for (int y = 0; y < big.height; ++y) {
    for (int x = 0; x < big.width; ++x) {
      if (big.at(x, y) < 128) ++ink[static_cast<std::size_t>(y)];
    }
  }
  const int min_ink = std::max(2, big.width / 300);
  std::vector<std::pair<int, int>> bands;  // [top, bottom)
  for (int y = 0; y < big.height; ++y) {
    if (ink[static_cast<std::size_t>(y)] < min_ink) continue;
    if (!bands.empty() && y - bands.back().second <= 2) {
      bands.back().second = y + 1;
    } else {
      bands.emplace_back(y, y + 1);
    }
  }
  std::string text;
  double sum = 0;
  int count = 0;
  for (const auto& [top, bottom] : bands) {
    if (bottom - top < 10) continue;  // specks and underlines, not a line of text at 2x
    const int y0 = std::max(0, top - 6);
    const int y1 = std::min(big.height, bottom + 6);
    GreyImage row{big.width, y1 - y0, {}};
    row.pixels.assign(big.pixels.begin() + static_cast<std::ptrdiff_t>(y0) * big.width,
                      big.pixels.begin() + static_cast<std::ptrdiff_t>(y1) * big.width);
    const OCRResult line = read_segmented_grey(row, TesseractSetup{tesseract::PSM_SINGLE_LINE});
    if (line.raw_text.empty()) continue;
    if (!text.empty()) text += '\n';
    text += line.raw_text;
    if (line.confidence) {
      sum += *line.confidence;
      ++count;
    }
  }
  OCRResult result;
  result.raw_text = clean_ocr_lines(text);
  if (count > 0) result.confidence = sum / count;
  return result;
}

// What a tag of the corpus and the words beside it are made of.
constexpr const char* TAG_CHARACTERS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-#[] ";

struct Reader {
  std::string name;
  ReadFn read;
  bool by_default = false;  // each way of reading costs minutes on a small machine
};

const std::vector<Reader>& readers() {
  static const std::vector<Reader> r = {
      {"engine", [](OCREngine& e, const QImage& im) { return e.ocr_image(view_of(im)); }, true},
      {"inverted", [](OCREngine& e, const QImage& im) { return read_variant(e, im, Grey::luma, 2, true); }},
      {"x3", [](OCREngine& e, const QImage& im) { return read_variant(e, im, Grey::luma, 3, false); }},
      {"brightest",
       [](OCREngine& e, const QImage& im) { return read_variant(e, im, Grey::brightest, 2, false); }},
      {"brightest_inverted",
       [](OCREngine& e, const QImage& im) { return read_variant(e, im, Grey::brightest, 2, true); }},
      {"brightest_x3_inverted",
       [](OCREngine& e, const QImage& im) { return read_variant(e, im, Grey::brightest, 3, true); }},
      {"single_block",
       [](OCREngine&, const QImage& im) { return read_segmented(im, tesseract::PSM_SINGLE_BLOCK, false); }},
      {"sparse_text",
       [](OCREngine&, const QImage& im) { return read_segmented(im, tesseract::PSM_SPARSE_TEXT, false); }},
      {"brightest_sparse_text",
       [](OCREngine&, const QImage& im) { return read_segmented(im, tesseract::PSM_SPARSE_TEXT, true); }},
      {"top_hat", [](OCREngine& e, const QImage& im) { return e.recognize(top_hat(im, Grey::luma)); }, true},
      {"brightest_top_hat",
       [](OCREngine& e, const QImage& im) { return e.recognize(top_hat(im, Grey::brightest)); }},
      {"top_hat_single_block",
       [](OCREngine&, const QImage& im) {
         return read_segmented_grey(top_hat(im, Grey::luma), TesseractSetup{tesseract::PSM_SINGLE_BLOCK});
       }},
      {"top_hat_rows", [](OCREngine&, const QImage& im) { return read_by_rows(im); }},
      {"top_hat_no_dictionary",
       [](OCREngine&, const QImage& im) {
         return read_segmented_grey(top_hat(im, Grey::luma), TesseractSetup{tesseract::PSM_AUTO, false});
       }},
      {"top_hat_no_dictionary_tag_characters",
       [](OCREngine&, const QImage& im) {
         return read_segmented_grey(top_hat(im, Grey::luma),
                                    TesseractSetup{tesseract::PSM_AUTO, false, TAG_CHARACTERS});
       }},
  };
  return r;
}

// ---- scoring ------------------------------------------------------------------------------------

struct Tally {
  int images = 0;
  int truth = 0;
  int found = 0;
  int near = 0;  // not found, but a reported key is at least 86 similar (the system's "same name")
  int false_tags = 0;

  void add(const Tally& o) {
    images += o.images;
    truth += o.truth;
    found += o.found;
    near += o.near;
    false_tags += o.false_tags;
  }
  double recall() const { return truth == 0 ? 0.0 : static_cast<double>(found) / truth; }
  double near_recall() const { return truth == 0 ? 0.0 : static_cast<double>(found + near) / truth; }
  double false_per_image() const { return images == 0 ? 0.0 : static_cast<double>(false_tags) / images; }
};

Tally score(const std::vector<std::string>& truth, const std::set<std::string>& reported_keys,
            std::vector<std::string>* missed = nullptr, std::vector<std::string>* invented = nullptr) {
  std::set<std::string> truth_keys;
  for (const std::string& t : truth) truth_keys.insert(comparison_key_for(t));
  Tally t;
  t.images = 1;
  t.truth = static_cast<int>(truth_keys.size());
  for (const std::string& k : truth_keys) {
    if (reported_keys.count(k) != 0) {
      ++t.found;
    } else {
      if (std::any_of(reported_keys.begin(), reported_keys.end(),
                      [&](const std::string& r) { return similarity_of_keys(k, r) >= 86; })) {
        ++t.near;
      }
      if (missed != nullptr) missed->push_back(k);
    }
  }
  for (const std::string& k : reported_keys) {
    if (truth_keys.count(k) == 0) {
      ++t.false_tags;
      if (invented != nullptr) invented->push_back(k);
    }
  }
  return t;
}

std::string band_of(int pixel_size) {
  if (pixel_size < 14) return "12-13px";
  if (pixel_size < 18) return "14-17px";
  if (pixel_size < 23) return "18-22px";
  return "23-28px";
}

// Groups in report order: overall, the goal's range, categories, size bands.
struct Groups {
  std::vector<std::string> order = {"all",        ">=14px",       "kill feed",         "lobby",
                                    "scoreboard", "12-13px",      "14-17px",           "18-22px",
                                    "23-28px",    ">=14px panel", ">=14px bare scene", ">=14px jpeg"};
  std::map<std::string, Tally> tallies;

  void add(const Scene& scene, const Tally& t) {
    tallies["all"].add(t);
    tallies[category_name(scene.category)].add(t);
    tallies[band_of(scene.style.pixel_size)].add(t);
    if (scene.style.pixel_size >= 14) {
      tallies[">=14px"].add(t);
      // What stands behind the text, and lossy compression, are the other main difficulties.
      tallies[scene.style.panel_alpha > 0 ? ">=14px panel" : ">=14px bare scene"].add(t);
      if (scene.jpeg_quality > 0) tallies[">=14px jpeg"].add(t);
    }
  }
};

std::string counter_name(const std::string& group) {
  std::string out;
  for (char c : group) {
    if (c == ' ') {
      out += '_';
    } else if (c == '>' || c == '=') {
      out += c == '>' ? "ge" : "";
    } else {
      out += c;
    }
  }
  return out;
}

// Why tags were missed or invented (one frame, sizes of 14 px and more).
struct Causes {
  int missed_misread = 0;  // read, but with other letters: a similar invented key stands beside it
  int missed_split = 0;    // read in pieces: an invented key is a part of it
  int missed_absent = 0;   // nothing like it was read
  int invented_misread = 0;
  int invented_fragment = 0;
  int invented_other = 0;  // debris: icons, borders, numbers merged with letters, half-read words

  void add(const std::vector<std::string>& missed, const std::vector<std::string>& invented) {
    auto similar = [](const std::string& a, const std::string& b) { return similarity_of_keys(a, b) >= 60; };
    auto part_of = [](const std::string& part, const std::string& whole) {
      return part.size() >= 2 && part.size() < whole.size() && whole.find(part) != std::string::npos;
    };
    for (const std::string& m : missed) {
      if (std::any_of(invented.begin(), invented.end(),
                      [&](const std::string& i) { return similar(m, i); })) {
        ++missed_misread;
      } else if (std::any_of(invented.begin(), invented.end(),
                             [&](const std::string& i) { return part_of(i, m); })) {
        ++missed_split;
      } else {
        ++missed_absent;
      }
    }
    for (const std::string& i : invented) {
      if (std::any_of(missed.begin(), missed.end(), [&](const std::string& m) { return similar(m, i); })) {
        ++invented_misread;
      } else if (std::any_of(missed.begin(), missed.end(),
                             [&](const std::string& m) { return part_of(i, m); })) {
        ++invented_fragment;
      } else {
        ++invented_other;
      }
    }
  }
};

struct Result {
  Groups single;
  Groups stable;
  Causes causes;
  double seconds_per_read = 0;
};

std::set<std::string> keys_of_parsed(const std::vector<ParsedName>& names) {
  std::set<std::string> keys;
  for (const ParsedName& n : names) keys.insert(n.comparison_key);
  return keys;
}

void dump(const std::string& dir, const std::string& reader, std::size_t index, const Sample& sample,
          const OCRResult& first, const std::vector<std::string>& missed,
          const std::vector<std::string>& invented) {
  QDir().mkpath(QString::fromStdString(dir));
  const std::string stem = dir + "/" + reader + "_" + std::to_string(index);
  sample.frames[0].save(QString::fromStdString(stem + ".png"));
  std::ofstream out(stem + ".txt");
  out << "category: " << category_name(sample.scene.category)
      << "\nfont: " << sample.scene.style.family.toStdString() << " " << sample.scene.style.pixel_size << "px"
      << (sample.scene.style.bold ? " bold" : "") << "\njpeg: " << sample.scene.jpeg_quality
      << "\n--- drawn\n"
      << sample.scene.text() << "\n--- read\n"
      << first.raw_text << "\n--- missed\n";
  for (const auto& m : missed) out << m << "\n";
  out << "--- invented\n";
  for (const auto& i : invented) out << i << "\n";
}

Result evaluate(const Reader& reader) {
  const Prepared& data = prepared();
  OCREngine engine;
  Result result;
  const char* dump_dir = std::getenv("VARNOCK_ACCURACY_DUMP");
  int reads = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < data.samples.size(); ++i) {
    const Sample& sample = data.samples[i];
    std::vector<OCRResult> texts;
    for (const QImage& frame : sample.frames) {
      texts.push_back(reader.read(engine, frame));
      ++reads;
    }
    std::vector<std::string> missed;
    std::vector<std::string> invented;
    const Tally single =
        score(sample.scene.truth, keys_of_parsed(parse_text(texts[0].raw_text, corpus_ignore_words())),
              &missed, &invented);
    result.single.add(sample.scene, single);
    if (sample.scene.style.pixel_size >= 14) result.causes.add(missed, invented);
    if (dump_dir != nullptr && (single.found < single.truth || single.false_tags > 0)) {
      dump(dump_dir, reader.name, i, sample, texts[0], missed, invented);
    }
#ifdef VARNOCK_HAVE_STABILIZER
    MultiFrameNameStabilizer stabilizer("zone");
    std::set<std::string> emitted;
    for (const OCRResult& r : texts) {
      for (const StableName& n : stabilizer.add_frame(r.raw_text, r.confidence, corpus_ignore_words())) {
        emitted.insert(n.comparison_key);
      }
    }
    result.stable.add(sample.scene, score(sample.scene.truth, emitted));
#endif
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  result.seconds_per_read = reads == 0 ? 0.0 : spent.count() / reads;
  return result;
}

void print_table(const std::string& title, const Groups& groups) {
  std::printf("%-34s %8s %6s %6s %8s %12s %10s\n", title.c_str(), "images", "tags", "found", "recall",
              "false/image", "recall~86");
  for (const std::string& g : groups.order) {
    auto it = groups.tallies.find(g);
    if (it == groups.tallies.end()) continue;
    const Tally& t = it->second;
    std::printf("  %-32s %8d %6d %6d %7.1f%% %12.3f %9.1f%%\n", g.c_str(), t.images, t.truth, t.found,
                100.0 * t.recall(), t.false_per_image(), 100.0 * t.near_recall());
  }
}

void report(benchmark::State& state, const std::string& prefix, const Groups& groups) {
  for (const auto& [g, t] : groups.tallies) {
    state.counters[prefix + counter_name(g) + "_recall"] = t.recall();
    state.counters[prefix + counter_name(g) + "_false"] = t.false_per_image();
    if (g == "all" || g == ">=14px") state.counters[prefix + counter_name(g) + "_recall86"] = t.near_recall();
  }
}

const Result& result_for(const Reader& reader) {
  static std::map<std::string, Result> results;
  auto it = results.find(reader.name);
  if (it != results.end()) return it->second;
  Result r = evaluate(reader);
  std::printf("\n== reading: %s (%.0f ms per picture)\n", reader.name.c_str(), 1000.0 * r.seconds_per_read);
  print_table("one frame, OCR + parser", r.single);
  const Causes& c = r.causes;
  std::printf(
      "  at >=14px, missed tags: %d misread, %d split, %d not read; invented: %d misreads of a tag, "
      "%d pieces of a tag, %d debris\n",
      c.missed_misread, c.missed_split, c.missed_absent, c.invented_misread, c.invented_fragment,
      c.invented_other);
#ifdef VARNOCK_HAVE_STABILIZER
  print_table("3 frames, stabilised", r.stable);
#endif
  std::fflush(stdout);
  return results.emplace(reader.name, std::move(r)).first->second;
}

// The drawn text itself through the parser: the corpus's own check, 100 % and 0 false tags when
// the generator draws only valid tags.
void BM_DrawnText(benchmark::State& state) {
  const Prepared& data = prepared();
  Groups groups;
  for (auto _ : state) {
    groups = Groups{};
    for (const Sample& s : data.samples) {
      groups.add(s.scene,
                 score(s.scene.truth, keys_of_parsed(parse_text(s.scene.text(), corpus_ignore_words()))));
    }
  }
  static bool printed = false;
  if (!printed) {
    printed = true;
    std::printf("\n== corpus: %zu pictures, %d drafts redrawn, seed %u\n", data.samples.size(), data.redrawn,
                CORPUS_SEED);
    print_table("drawn text, parser only", groups);
    std::fflush(stdout);
  }
  report(state, "", groups);
}
BENCHMARK(BM_DrawnText)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& state, std::size_t which) {
  const Reader& reader = readers()[which];
  prepared();
  for (auto _ : state) {
    benchmark::DoNotOptimize(result_for(reader));
  }
  const Result& r = result_for(reader);
  report(state, "", r.single);
#ifdef VARNOCK_HAVE_STABILIZER
  report(state, "st_", r.stable);
#endif
  state.counters["ms_per_read"] = 1000.0 * r.seconds_per_read;
}

const bool registered = [] {
  const char* all = std::getenv("VARNOCK_ACCURACY_ALL");
  const bool every = all != nullptr && std::string(all) == "1";
  for (std::size_t i = 0; i < readers().size(); ++i) {
    if (!every && !readers()[i].by_default) continue;
    benchmark::RegisterBenchmark(("BM_Read/" + readers()[i].name).c_str(), BM_Read, i)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
