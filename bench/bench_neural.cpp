// link: varnock_recognition_ocr varnock_recognition_neural varnock_bench_corpus varnock_bench_sharp_scene
// link: varnock_recognition Qt6::Gui
// The neural reader alone: its time per 600x220 zone, per detection and per line crop (on one thread
// and on OpenCV's default pool), and how many tags it finds and invents on the accuracy corpus (the same
// pictures, seed and scoring as bench_accuracy, so the figures sit beside the first reader's) and on kill
// feeds straight over scenes with hard edges.
//
// Accuracy is measured for both character sets the recogniser can decode with, one frame per
// picture, and for the default set also after the stabiliser over three shifted frames. "gated"
// drops a parsed tag whose least certain word is below the confidence given; the false tags it
// removes and the tags it loses show what a confidence gate can do.
// Environment: VARNOCK_ACCURACY_IMAGES sets the corpus pictures per category (30),
// VARNOCK_SHARP_IMAGES the sharp-scene pictures (40); VARNOCK_NEURAL_DUMP names a directory that
// receives every picture with a miss or a false tag, with what was read from it;
// VARNOCK_NEURAL_SCALE, _SPACE, _UNCLIP, _BOX and _MARGIN set the reader's detector_scale,
// space_threshold, unclip_ratio, box_threshold and crop_margin for the accuracy runs.

#include <benchmark/benchmark.h>

#include <QDir>
#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "accuracy/corpus.h"
#include "accuracy/scoring.h"
#include "recognition/multiframe.h"
#include "recognition/neural_reader.h"
#include "recognition/normalizer.h"
#include "recognition/ocr_engine.h"
#include "recognition/parser.h"
#include "support/sharp_scene.h"

namespace {

using namespace varnock;
using namespace varnock::bench;

constexpr std::uint32_t CORPUS_SEED = 20261215;  // bench_accuracy's
constexpr std::uint32_t SHARP_SEED = 7100;
constexpr int FRAMES = 3;

void gui() {
  static int argc = 1;
  static char name[] = "bench_neural";
  static char* argv[] = {name, nullptr};
  static std::unique_ptr<QGuiApplication> app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return std::make_unique<QGuiApplication>(argc, argv);
  }();
}

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::max(1, std::atoi(value)) : fallback;
}

cv::Mat mat_of(const QImage& rgb888) {
  return cv::Mat(rgb888.height(), rgb888.width(), CV_8UC3, const_cast<uchar*>(rgb888.constBits()),
                 static_cast<std::size_t>(rgb888.bytesPerLine()));
}

// The reader measured for accuracy: a character set and the detector's enlargement (in tenths).
struct Setup {
  NeuralCharset charset = NeuralReaderOptions{}.charset;
  int scale_x10 = static_cast<int>(NeuralReaderOptions{}.detector_scale * 10);
  bool operator<(const Setup& o) const {
    return std::tie(charset, scale_x10) < std::tie(o.charset, o.scale_x10);
  }
  bool is_default() const { return !(*this < Setup{}) && !(Setup{} < *this); }
};

NeuralReader& reader(const Setup& setup) {
  static std::map<Setup, std::unique_ptr<NeuralReader>> readers;
  auto& r = readers[setup];
  if (!r) {
    NeuralReaderOptions options;
    options.charset = setup.charset;
    options.detector_scale = setup.scale_x10 / 10.0;
    if (const char* v = std::getenv("VARNOCK_NEURAL_SCALE")) options.detector_scale = std::atof(v);
    if (const char* v = std::getenv("VARNOCK_NEURAL_SPACE")) options.space_threshold = std::atof(v);
    if (const char* v = std::getenv("VARNOCK_NEURAL_UNCLIP")) options.unclip_ratio = std::atof(v);
    if (const char* v = std::getenv("VARNOCK_NEURAL_BOX")) options.box_threshold = std::atof(v);
    if (const char* v = std::getenv("VARNOCK_NEURAL_MARGIN")) options.crop_margin = std::atof(v);
    r = std::make_unique<NeuralReader>(VARNOCK_MODELS_DIR, options);
    if (!r->available()) std::printf("neural reader unavailable: %s\n", r->unavailable_reason().c_str());
  }
  return *r;
}

const char* charset_name(NeuralCharset c) {
  return c == NeuralCharset::full ? "full" : "ascii";
}

// ---- time ---------------------------------------------------------------------------------------

const QImage& zone_picture() {
  static const QImage picture = [] {
    gui();
    return test::make_sharp_scene(SHARP_SEED, QSize(600, 220)).picture;
  }();
  return picture;
}

// Threads: 0 leaves OpenCV's pool as it is, 1 runs on the calling thread alone.
void set_threads(benchmark::State& state) {
  static const int pool = cv::getNumThreads();
  cv::setNumThreads(state.range(0) == 1 ? 1 : pool);
}

// The default reader but for the detector's enlargement (in tenths), to show what it costs.
NeuralReader& scaled_reader(benchmark::State& state) {
  static std::map<std::int64_t, std::unique_ptr<NeuralReader>> readers;
  auto& r = readers[state.range(1)];
  if (!r) {
    NeuralReaderOptions options;
    options.detector_scale = static_cast<double>(state.range(1)) / 10.0;
    r = std::make_unique<NeuralReader>(VARNOCK_MODELS_DIR, options);
  }
  return *r;
}

void timing_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"one_thread", "scale_x10"});
  for (int threads : {1, 0}) {
    for (int scale : {10, 20}) b->Args({threads, scale});
  }
}

void BM_NeuralZone(benchmark::State& state) {
  NeuralReader& r = scaled_reader(state);
  if (!r.available()) return state.SkipWithError("no models");
  set_threads(state);
  const cv::Mat zone = mat_of(zone_picture());
  std::size_t lines = 0;
  for (auto _ : state) {
    const NeuralResult result = r.read(zone);
    lines = result.lines.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_NeuralZone)->Apply(timing_args)->Unit(benchmark::kMillisecond);

void BM_NeuralDetect(benchmark::State& state) {
  NeuralReader& r = scaled_reader(state);
  if (!r.available()) return state.SkipWithError("no models");
  set_threads(state);
  const cv::Mat zone = mat_of(zone_picture());
  for (auto _ : state) benchmark::DoNotOptimize(r.detect(zone));
}
BENCHMARK(BM_NeuralDetect)->Apply(timing_args)->Unit(benchmark::kMillisecond);

// One line of the zone, cut where the detector found it.
void BM_NeuralLine(benchmark::State& state) {
  NeuralReader& r = reader(Setup{});
  if (!r.available()) return state.SkipWithError("no models");
  set_threads(state);
  const cv::Mat zone = mat_of(zone_picture());
  const auto lines = r.detect(zone);
  if (lines.empty()) return state.SkipWithError("no line found");
  cv::Rect box = lines.front().front();
  for (const cv::Rect& b : lines.front()) box |= b;
  const cv::Mat crop = zone(box).clone();
  for (auto _ : state) benchmark::DoNotOptimize(r.read_line(crop));
  state.counters["crop_width"] = box.width;
  state.counters["crop_height"] = box.height;
}
BENCHMARK(BM_NeuralLine)->ArgName("one_thread")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// ---- an idle zone over a moving scene ---------------------------------------------------------------

// The engine on a zone whose text stays while the scene behind it moves (and the grain changes)
// every tick: the time of one tick once the zone's text has been read, with Tesseract alone and
// with the second reader. Scenes of the accuracy corpus's kill feeds, one backdrop at a time.
void BM_IdleZoneOverMovingScene(benchmark::State& state) {
  gui();
  const auto backdrop = static_cast<Backdrop>(state.range(0));
  const bool second = state.range(1) != 0;
  if (second && !reader(Setup{}).available()) return state.SkipWithError("no models");
  cv::setNumThreads(1);
  const Corpus corpus = make_corpus(CORPUS_SEED, 30);
  std::vector<const Scene*> feeds;
  for (const Scene& s : corpus.scenes) {
    if (s.backdrop == backdrop && s.category == Category::kill_feed && s.style.pixel_size >= 14) feeds.push_back(&s);
    if (feeds.size() == 3) break;
  }
  // Every tick a new picture: the result cache never answers.
  constexpr int TICKS = 7;
  std::vector<std::vector<QImage>> ticks;
  for (const Scene* s : feeds) {
    std::vector<QImage> frames;
    for (int t = 0; t < TICKS; ++t) {
      Jitter j;
      j.scene_dx = 3 * t;
      j.scene_dy = t;
      j.grain_seed = static_cast<std::uint32_t>(t + 1);
      frames.push_back(render(*s, j));
    }
    ticks.push_back(std::move(frames));
  }
  OCREngine engine(false, second ? NeuralModels::in(VARNOCK_MODELS_DIR) : NeuralModels::none());
  for (const auto& frames : ticks) {
    const QImage& f = frames[0];
    engine.ocr_image(ImageView{f.constBits(), f.width(), f.height(), 3, static_cast<std::size_t>(f.bytesPerLine())});
  }
  std::size_t tick = 1;
  for (auto _ : state) {
    for (const auto& frames : ticks) {
      const QImage& f = frames[tick];
      benchmark::DoNotOptimize(engine.ocr_image(
          ImageView{f.constBits(), f.width(), f.height(), 3, static_cast<std::size_t>(f.bytesPerLine())}));
    }
    ++tick;
  }
  state.counters["zones"] = static_cast<double>(ticks.size());
  state.SetLabel(std::string(backdrop_name(backdrop)) + (second ? ", both readers" : ", Tesseract alone"));
}
void idle_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"backdrop", "second_reader"});
  for (Backdrop d : {Backdrop::panel, Backdrop::blurred_scene, Backdrop::sharp_scene}) {
    for (int second : {0, 1}) b->Args({static_cast<int>(d), second});
  }
}
BENCHMARK(BM_IdleZoneOverMovingScene)->Apply(idle_args)->Iterations(6)->Unit(benchmark::kMillisecond);

// ---- accuracy -----------------------------------------------------------------------------------

struct Sample {
  std::string group;   // "sharp scene", or the corpus category
  bool bare = false;   // text straight on the scene
  bool small = false;  // under 14 px
  std::vector<std::string> truth;
  std::string drawn;
  std::vector<QImage> frames;  // one for the sharp scenes, FRAMES for the corpus
};

const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = [] {
    gui();
    std::vector<Sample> out;
    Corpus corpus = make_corpus(CORPUS_SEED, env_int("VARNOCK_ACCURACY_IMAGES", 30));
    for (const Scene& scene : corpus.scenes) {
      Sample s;
      s.group = category_name(scene.category);
      s.bare = scene.style.panel_alpha == 0;
      s.small = scene.style.pixel_size < 14;
      s.truth = scene.truth;
      s.drawn = scene.text();
      for (const Jitter& j : frame_jitters(scene, FRAMES)) s.frames.push_back(render(scene, j));
      out.push_back(std::move(s));
    }
    const int sharp = env_int("VARNOCK_SHARP_IMAGES", 40);
    for (int i = 0; i < sharp; ++i) {
      test::SharpScene scene = test::make_sharp_scene(SHARP_SEED + static_cast<std::uint32_t>(i));
      Sample s;
      s.group = "sharp scene";
      s.bare = true;
      s.truth = scene.tags;
      s.drawn = scene.text;
      s.frames.push_back(scene.picture);
      out.push_back(std::move(s));
    }
    return out;
  }();
  return all;
}

// The least certain word of the reading that the tag is made of.
double tag_confidence(const ParsedName& name, const NeuralResult& result) {
  double lowest = 100;
  for (const NeuralLine& line : result.lines) {
    for (const NeuralWord& word : line.words) {
      if (name.display_name.find(word.text) != std::string::npos) lowest = std::min(lowest, word.lowest);
    }
  }
  return lowest;
}

constexpr double GATES[] = {0, 50, 80};

struct Groups {
  std::vector<std::string> order = {"all",        "sharp scene",       "kill feed",   "lobby",
                                    "scoreboard", ">=14px bare scene", ">=14px panel"};
  std::map<std::string, Tally> tallies;
  void add(const Sample& s, const Tally& t) {
    tallies["all"].add(t);
    tallies[s.group].add(t);
    if (!s.small && s.group != "sharp scene") tallies[s.bare ? ">=14px bare scene" : ">=14px panel"].add(t);
  }
};

struct Result {
  std::map<double, Groups> single;  // by gate
  Groups stable;
  double ms_per_read = 0;
};

void dump(const std::string& dir, const std::string& name, std::size_t index, const Sample& s,
          const NeuralResult& r, const std::vector<std::string>& missed,
          const std::vector<std::string>& invented) {
  QDir().mkpath(QString::fromStdString(dir));
  const std::string stem = dir + "/" + name + "_" + std::to_string(index);
  s.frames[0].save(QString::fromStdString(stem + ".png"));
  std::ofstream out(stem + ".txt");
  out << s.group << "\n--- drawn\n" << s.drawn << "\n--- read\n";
  for (const NeuralLine& line : r.lines) {
    out << line.text << "   [" << static_cast<int>(line.confidence) << ":";
    for (const NeuralWord& w : line.words) out << " " << static_cast<int>(w.lowest);
    out << "]\n";
  }
  out << "--- missed\n";
  for (const auto& m : missed) out << m << "\n";
  out << "--- invented\n";
  for (const auto& i : invented) out << i << "\n";
}

std::string setup_name(const Setup& setup) {
  return std::string(charset_name(setup.charset)) + "_x" + std::to_string(setup.scale_x10 / 10) + "." +
         std::to_string(setup.scale_x10 % 10);
}

Result evaluate(const Setup& setup, bool stabilise) {
  NeuralReader& r = reader(setup);
  Result result;
  const char* dump_dir = std::getenv("VARNOCK_NEURAL_DUMP");
  int reads = 0;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Sample>& all = samples();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Sample& s = all[i];
    const std::size_t frames = stabilise ? s.frames.size() : 1;
    std::vector<NeuralResult> reads_of;
    for (std::size_t f = 0; f < frames; ++f) {
      reads_of.push_back(r.read(mat_of(s.frames[f])));
      ++reads;
    }
    const std::vector<ParsedName> names = parse_text(reads_of[0].text(), corpus_ignore_words());
    for (double gate : GATES) {
      std::set<std::string> keys;
      for (const ParsedName& n : names) {
        if (tag_confidence(n, reads_of[0]) >= gate) keys.insert(n.comparison_key);
      }
      std::vector<std::string> missed;
      std::vector<std::string> invented;
      const Tally t = score(s.truth, keys, &missed, &invented);
      result.single[gate].add(s, t);
      if (gate == 0 && dump_dir != nullptr && (t.found < t.truth || t.false_tags > 0)) {
        dump(dump_dir, setup_name(setup), i, s, reads_of[0], missed, invented);
      }
    }
    if (stabilise && frames > 1) {
      MultiFrameNameStabilizer stabilizer("zone");
      std::set<std::string> emitted;
      for (const NeuralResult& read : reads_of) {
        double confidence = 0;
        for (const NeuralLine& line : read.lines) confidence += line.confidence;
        if (!read.lines.empty()) confidence /= static_cast<double>(read.lines.size());
        for (const StableName& n : stabilizer.add_frame(read.text(), confidence, corpus_ignore_words())) {
          emitted.insert(n.comparison_key);
        }
      }
      result.stable.add(s, score(s.truth, emitted, nullptr, nullptr));
    }
  }
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  result.ms_per_read = reads == 0 ? 0.0 : spent.count() / reads;
  return result;
}

void print_table(const std::string& title, const Groups& groups) {
  std::printf("%-34s %8s %6s %6s %8s %12s\n", title.c_str(), "images", "tags", "found", "recall",
              "false/image");
  for (const std::string& g : groups.order) {
    auto it = groups.tallies.find(g);
    if (it == groups.tallies.end()) continue;
    const Tally& t = it->second;
    std::printf("  %-32s %8d %6d %6d %7.1f%% %12.3f\n", g.c_str(), t.images, t.truth, t.found,
                100.0 * t.recall(), t.false_per_image());
  }
}

void print_result(const Setup& setup, bool stabilise, Result& result) {
  std::printf("\n== neural reader, %s characters, detector at %.1fx (%.0f ms per picture, one thread)\n",
              charset_name(setup.charset), setup.scale_x10 / 10.0, result.ms_per_read);
  for (double gate : GATES) {
    print_table(gate == 0 ? std::string("one frame, parser")
                          : "one frame, gated at " + std::to_string(static_cast<int>(gate)),
                result.single[gate]);
  }
  if (stabilise) print_table("3 frames, stabilised (corpus only)", result.stable);
  std::fflush(stdout);
}

// Each setup reads the pictures once; further repetitions report the same figures.
void BM_NeuralAccuracy(benchmark::State& state) {
  const Setup setup{static_cast<NeuralCharset>(state.range(0)), static_cast<int>(state.range(1))};
  if (!reader(setup).available()) return state.SkipWithError("no models");
  cv::setNumThreads(1);
  // The stabilised figures are measured for the default setup, the one the program uses.
  const bool stabilise = setup.is_default();
  static std::map<Setup, Result> results;
  const bool first = results.count(setup) == 0;
  for (auto _ : state) {
    if (results.count(setup) == 0) results[setup] = evaluate(setup, stabilise);
  }
  Result& result = results[setup];
  if (first) print_result(setup, stabilise, result);
  for (const auto& [g, t] : result.single[0].tallies) {
    state.counters[counter_name(g) + "_recall"] = t.recall();
    state.counters[counter_name(g) + "_false"] = t.false_per_image();
  }
  for (const auto& [g, t] : result.stable.tallies) {
    state.counters["st_" + counter_name(g) + "_recall"] = t.recall();
    state.counters["st_" + counter_name(g) + "_false"] = t.false_per_image();
  }
  state.counters["ms_per_read"] = result.ms_per_read;
}
// The default; every class of the model; the detector at the picture's own size.
BENCHMARK(BM_NeuralAccuracy)
    ->ArgNames({"charset", "scale_x10"})
    ->Args({static_cast<int>(NeuralCharset::printable_ascii), 20})
    ->Args({static_cast<int>(NeuralCharset::full), 20})
    ->Args({static_cast<int>(NeuralCharset::printable_ascii), 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
