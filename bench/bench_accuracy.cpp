// link: varnock_bench_corpus varnock_bench_page_reader varnock_recognition_ocr varnock_recognition Qt6::Gui

// How many of the tags on generated game pictures recognition finds, and how many it invents:
// after one OCR pass and the parser, after the confidence gate, and after the multi-frame
// stabiliser over three frames of each picture (the zone shifted by a pixel or two, the scene
// behind moved further). A tag counts as found when a reported name has its comparison key; every
// other reported key is a false tag. The reading before text bands (one Tesseract page of the
// enlarged grey picture) is measured in the same run, so every figure has its "before".
//
// The figures are counters of the benchmarks and plain tables on standard output: every kind of
// picture apart (backdrops, effects, JPEG, 14 px, right-aligned feeds, weapon icons, layouts), at
// 14 px and more. The column ~86 also counts a tag whose best reading is at least 86 similar (the
// system's "same name"). The corpus is read once per way of reading; repetitions report the same
// figures.
// Environment: VARNOCK_ACCURACY_IMAGES sets the pictures per layout (240); VARNOCK_ACCURACY_ALL=1
// adds the ways of reading that are not measured by default; VARNOCK_ACCURACY_DUMP names a
// directory that receives the frames of every picture with a miss or a false tag, with what was
// read from them (of every picture with VARNOCK_ACCURACY_DUMP_ALL set too); VARNOCK_ACCURACY_SAMPLES names
// one that receives every first frame; VARNOCK_ACCURACY_FRAMES sets the frames per picture (3; with 1 only
// the one-frame figures mean anything, in a third of the time); VARNOCK_ACCURACY_BACKDROP measures only the
// pictures whose backdrop's name holds it ("sharp": the sharp scenes alone, in a quarter of the time);
// VARNOCK_ACCURACY_JOBS reads the pictures on that many threads (1), each with a way of reading of its
// own: the figures stay those of one thread but for the few readings a shared cache would answer, and
// the time per picture is then that of a busy machine.

#include <benchmark/benchmark.h>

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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accuracy/corpus.h"
#include "accuracy/page_reader.h"
#include "accuracy/scoring.h"
#include "recognition/multiframe.h"
#include "recognition/normalizer.h"
#include "recognition/ocr_engine.h"
#include "recognition/parser.h"

namespace {

using namespace varnock;
using namespace varnock::bench;

constexpr std::uint32_t CORPUS_SEED = 20261215;
constexpr int DEFAULT_PER_CATEGORY = 240;
constexpr int DEFAULT_FRAMES = 3;
// Gate levels whose figures are shown beside the one the stabiliser uses.
constexpr int GATE_CURVE[] = {0, 30, 40, 50, 60, 70, 80, 90};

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

int frames() {
  static const int n = [] {
    const char* env = std::getenv("VARNOCK_ACCURACY_FRAMES");
    return env != nullptr ? std::max(1, std::atoi(env)) : DEFAULT_FRAMES;
  }();
  return n;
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
    const char* samples_dir = std::getenv("VARNOCK_ACCURACY_SAMPLES");
    if (samples_dir != nullptr) QDir().mkpath(QString::fromUtf8(samples_dir));
    Prepared out;
    out.redrawn = corpus.redrawn;
    for (Scene& scene : corpus.scenes) {
      Sample s;
      for (const Jitter& j : frame_jitters(scene, frames())) s.frames.push_back(render(scene, j));
      if (samples_dir != nullptr) {
        s.frames[0].save(QString::fromUtf8(samples_dir) +
                         QStringLiteral("/%1.png").arg(out.samples.size(), 4, 10, QLatin1Char('0')));
      }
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

// One way of reading, made fresh for each evaluation (its caches start empty).
class Way {
 public:
  virtual ~Way() = default;
  virtual OCRResult read(const QImage& image) = 0;
};

class EngineWay : public Way {
 public:
  explicit EngineWay(bool threshold, NeuralModels neural = NeuralModels::installed()) : engine_(threshold, neural) {}
  OCRResult read(const QImage& image) override { return engine_.ocr_image(view_of(image)); }

 private:
  OCREngine engine_;
};

class PageWay : public Way {
 public:
  OCRResult read(const QImage& image) override { return reader_.read(view_of(image)); }

 private:
  PageReader reader_;
};

struct Reader {
  std::string name;
  std::function<std::unique_ptr<Way>()> make;
  bool gated = true;  // the stabiliser gets the result (tags under the gate left out), not only its text
  bool by_default = false;  // each way of reading costs minutes on a small machine
};

const std::vector<Reader>& readers() {
  static const std::vector<Reader> r = {
      {"before_page", [] { return std::make_unique<PageWay>(); }, false, true},
      {"engine_tesseract_only", [] { return std::make_unique<EngineWay>(false, NeuralModels::none()); }, true, true},
      {"engine", [] { return std::make_unique<EngineWay>(false); }, true, true},
      {"engine_threshold", [] { return std::make_unique<EngineWay>(true); }, true, false},
  };
  return r;
}

// ---- scoring ------------------------------------------------------------------------------------

// Groups in report order: overall, the goal's range, then each kind of picture at 14 px and more.
struct Groups {
  static const std::vector<std::string>& order() {
    static const std::vector<std::string> o = {
        "all",           "12-13px",          ">=14px",        "solid colour", "translucent panel",
        "blurred scene", "sharp scene",      "dark on light", "outline",      "shadow",
        "jpeg",          "14px",             "right-aligned feed", "weapon icons", "kill feed",
        "lobby",         "scoreboard"};
    return o;
  }
  std::map<std::string, Tally> tallies;

  void add(const Scene& scene, const Tally& t) {
    tallies["all"].add(t);
    if (scene.style.pixel_size < 14) {
      tallies["12-13px"].add(t);
      return;
    }
    tallies[">=14px"].add(t);
    tallies[backdrop_name(scene.backdrop)].add(t);
    if (scene.style.effect == Effect::outline) tallies["outline"].add(t);
    if (scene.style.effect == Effect::shadow) tallies["shadow"].add(t);
    if (scene.jpeg_quality > 0) tallies["jpeg"].add(t);
    if (scene.style.pixel_size == 14) tallies["14px"].add(t);
    if (scene.category == Category::kill_feed && scene.right_aligned) tallies["right-aligned feed"].add(t);
    if (scene.icons) tallies["weapon icons"].add(t);
    tallies[category_name(scene.category)].add(t);
  }
};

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

// One reading's figures: one frame as parsed, one frame after the gate, and after stabilising.
struct Result {
  Groups single;
  Groups gated;
  Groups stable;
  // Other gates: one frame and stabilised, by gate level.
  std::map<int, Groups> single_at_gate;
  std::map<int, Groups> stable_at_gate;
  Causes causes_single;  // >= 14 px, one frame, after the gate
  Causes causes_stable;  // >= 14 px, after stabilising
  double seconds_per_read = 0;
};

std::set<std::string> keys_of_parsed(const std::vector<ParsedName>& names) {
  std::set<std::string> keys;
  for (const ParsedName& n : names) keys.insert(n.comparison_key);
  return keys;
}

struct Misses {
  std::vector<std::string> missed;
  std::vector<std::string> invented;
  bool any() const { return !missed.empty() || !invented.empty(); }
};

void dump(const std::string& dir, const std::string& reader, std::size_t index, const Sample& sample,
          const std::vector<OCRResult>& texts, const Misses& single, const Misses& stable) {
  QDir().mkpath(QString::fromStdString(dir));
  const std::string stem = dir + "/" + reader + "_" + std::to_string(index);
  sample.frames[0].save(QString::fromStdString(stem + ".png"));
  for (std::size_t f = 1; f < sample.frames.size(); ++f) {
    sample.frames[f].save(QString::fromStdString(stem + ".frame" + std::to_string(f + 1) + ".png"));
  }
  std::ofstream out(stem + ".txt");
  const Scene& scene = sample.scene;
  out << "category: " << category_name(scene.category) << "\nbackdrop: " << backdrop_name(scene.backdrop)
      << "\nfont: " << scene.style.family.toStdString() << " " << scene.style.pixel_size << "px"
      << (scene.style.bold ? " bold" : "")
      << (scene.style.effect == Effect::outline  ? ", outline"
          : scene.style.effect == Effect::shadow ? ", shadow"
                                                 : "")
      << "\njpeg: " << scene.jpeg_quality << "\n--- drawn\n"
      << scene.text() << "\n--- tags\n";
  for (const std::string& tag : scene.truth) out << tag << "\n";
  for (std::size_t f = 0; f < texts.size(); ++f) {
    out << "--- read, frame " << f + 1 << " (word confidences:";
    for (const auto& line : texts[f].word_confidences) {
      out << " |";
      for (double c : line) out << " " << c;
    }
    out << (texts[f].busy_background ? "; busy background" : "")
        << (texts[f].sharp_background ? ", sharp" : "") << ")\n"
        << texts[f].raw_text << "\n";
  }
  const std::pair<const char*, const Misses*> parts[] = {{"one frame, gated", &single}, {"stabilised", &stable}};
  for (const auto& [what, misses] : parts) {
    out << "--- missed, " << what << "\n";
    for (const auto& m : misses->missed) out << m << "\n";
    out << "--- invented, " << what << "\n";
    for (const auto& i : misses->invented) out << i << "\n";
  }
}

int jobs() {
  const char* env = std::getenv("VARNOCK_ACCURACY_JOBS");
  return env != nullptr ? std::clamp(std::atoi(env), 1, 64) : 1;
}

// The readings of every measured picture, frame by frame (empty for a picture left out). With
// several jobs each reads every jobs-th picture with a way of its own, so its caches see only
// those pictures.
std::vector<std::vector<OCRResult>> read_all(const Reader& reader, const std::vector<char>& measured,
                                             int& reads, double& seconds) {
  const Prepared& data = prepared();
  std::vector<std::vector<OCRResult>> texts(data.samples.size());
  const int n = jobs();
  std::vector<double> job_seconds(static_cast<std::size_t>(n), 0.0);
  std::vector<int> job_reads(static_cast<std::size_t>(n), 0);
  const auto work = [&](int job) {
    const std::unique_ptr<Way> way = reader.make();
    for (std::size_t i = static_cast<std::size_t>(job); i < data.samples.size(); i += static_cast<std::size_t>(n)) {
      if (measured[i] == 0) continue;
      for (const QImage& frame : data.samples[i].frames) {
        const auto start = std::chrono::steady_clock::now();
        texts[i].push_back(way->read(frame));
        job_seconds[static_cast<std::size_t>(job)] +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++job_reads[static_cast<std::size_t>(job)];
      }
    }
  };
  std::vector<std::thread> threads;
  for (int job = 1; job < n; ++job) threads.emplace_back(work, job);
  work(0);
  for (std::thread& t : threads) t.join();
  for (int job = 0; job < n; ++job) {
    reads += job_reads[static_cast<std::size_t>(job)];
    seconds += job_seconds[static_cast<std::size_t>(job)];
  }
  return texts;
}

Result evaluate(const Reader& reader) {
  const Prepared& data = prepared();
  Result result;
  const char* dump_dir = std::getenv("VARNOCK_ACCURACY_DUMP");
  const bool dump_all = std::getenv("VARNOCK_ACCURACY_DUMP_ALL") != nullptr;
  int reads = 0;
  double seconds = 0;
  const char* only_backdrop = std::getenv("VARNOCK_ACCURACY_BACKDROP");
  std::vector<char> measured(data.samples.size(), 1);
  for (std::size_t i = 0; i < data.samples.size(); ++i) {
    measured[i] = static_cast<char>(
        only_backdrop == nullptr ||
        std::string(backdrop_name(data.samples[i].scene.backdrop)).find(only_backdrop) != std::string::npos);
  }
  const std::vector<std::vector<OCRResult>> all_texts = read_all(reader, measured, reads, seconds);
  for (std::size_t i = 0; i < data.samples.size(); ++i) {
    if (measured[i] == 0) continue;
    const Sample& sample = data.samples[i];
    const Scene& scene = sample.scene;
    const std::vector<OCRResult>& texts = all_texts[i];
    const std::vector<ParsedName> parsed = parse_text(texts[0].raw_text, corpus_ignore_words());
    result.single.add(scene, score(scene.truth, keys_of_parsed(parsed)));
    Misses single;
    const std::vector<ParsedName> passed = reader.gated ? gate_parsed_names(parsed, texts[0]) : parsed;
    result.gated.add(scene, score(scene.truth, keys_of_parsed(passed), &single.missed, &single.invented));
    if (scene.style.pixel_size >= 14) result.causes_single.add(single.missed, single.invented);

    MultiFrameNameStabilizer stabilizer("zone");
    std::set<std::string> emitted;
    for (const OCRResult& r : texts) {
      const std::vector<StableName> names = reader.gated
                                                ? stabilizer.add_frame(r, corpus_ignore_words())
                                                : stabilizer.add_frame(r.raw_text, r.confidence, corpus_ignore_words());
      for (const StableName& n : names) emitted.insert(n.comparison_key);
    }
    Misses stable;
    result.stable.add(scene, score(scene.truth, emitted, &stable.missed, &stable.invented));
    if (scene.style.pixel_size >= 14) result.causes_stable.add(stable.missed, stable.invented);
    if (reader.gated) {
      for (const int gate : GATE_CURVE) {
        result.single_at_gate[gate].add(
            scene, score(scene.truth, keys_of_parsed(gate_parsed_names(parsed, texts[0], gate, gate))));
        MultiFrameNameStabilizer at_gate("zone");
        std::set<std::string> keys;
        for (const OCRResult& r : texts) {
          for (const StableName& n : at_gate.add_frame(r, corpus_ignore_words(), gate, gate)) {
            keys.insert(n.comparison_key);
          }
        }
        result.stable_at_gate[gate].add(scene, score(scene.truth, keys));
      }
    }
    if (dump_dir != nullptr && (dump_all || single.any() || (frames() > 1 && stable.any()))) {
      dump(dump_dir, reader.name, i, sample, texts, single, stable);
    }
  }
  result.seconds_per_read = reads == 0 ? 0.0 : seconds / reads;
  return result;
}

void print_table(const Result& r) {
  std::printf("  %-20s %6s %5s | %-16s | %-16s | %-24s\n", "", "", "", "one frame", "one frame, gated",
              "stabilised");
  std::printf("  %-20s %6s %5s | %7s %8s | %7s %8s | %7s %8s %7s\n", "kind (>=14px below)", "images", "tags",
              "recall", "false/im", "recall", "false/im", "recall", "false/im", "~86");
  for (const std::string& g : Groups::order()) {
    auto it = r.stable.tallies.find(g);
    if (it == r.stable.tallies.end()) continue;
    const Tally& st = it->second;
    const Tally& one = r.single.tallies.at(g);
    const Tally& gated = r.gated.tallies.at(g);
    std::printf("  %-20s %6d %5d | %6.1f%% %8.3f | %6.1f%% %8.3f | %6.1f%% %8.3f %6.1f%%\n", g.c_str(), st.images,
                st.truth, 100.0 * one.recall(), one.false_per_image(), 100.0 * gated.recall(),
                gated.false_per_image(), 100.0 * st.recall(), st.false_per_image(), 100.0 * st.near_recall());
  }
}

void print_causes(const char* what, const Causes& c) {
  std::printf(
      "  %s, >=14px: missed tags %d misread, %d split, %d not read; invented %d misreads of a tag, "
      "%d pieces of a tag, %d debris\n",
      what, c.missed_misread, c.missed_split, c.missed_absent, c.invented_misread, c.invented_fragment,
      c.invented_other);
}

void report(benchmark::State& state, const std::string& prefix, const Groups& groups) {
  for (const auto& [g, t] : groups.tallies) {
    state.counters[prefix + counter_name(g) + "_recall"] = t.recall();
    state.counters[prefix + counter_name(g) + "_false"] = t.false_per_image();
  }
}

std::map<std::string, Result>& results() {
  static std::map<std::string, Result> r;
  return r;
}

const Result& result_for(const Reader& reader) {
  auto it = results().find(reader.name);
  if (it != results().end()) return it->second;
  Result r = evaluate(reader);
  std::printf("\n== reading: %s (%.0f ms per picture)\n", reader.name.c_str(), 1000.0 * r.seconds_per_read);
  print_table(r);
  if (!r.stable_at_gate.empty()) {
    std::printf("  by a single gate level (no busy-reading gate), recall / false per picture, one frame | stabilised:\n");
    for (const char* g : {">=14px", "solid colour", "translucent panel", "blurred scene", "sharp scene", "dark on light"}) {
      if (r.stable.tallies.count(g) == 0) continue;  // a kind measured alone leaves the others out
      std::printf("    %-18s", g);
      for (const auto& [gate, groups] : r.single_at_gate) {
        const Tally& one = groups.tallies.at(g);
        const Tally& st = r.stable_at_gate.at(gate).tallies.at(g);
        std::printf(" %2d: %4.1f%% %4.2f | %4.1f%% %4.2f ", gate, 100 * one.recall(), one.false_per_image(),
                    100 * st.recall(), st.false_per_image());
      }
      std::printf("\n");
    }
  }
  print_causes("one frame, gated", r.causes_single);
  print_causes("stabilised", r.causes_stable);
  std::fflush(stdout);
  return results().emplace(reader.name, std::move(r)).first->second;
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
    std::printf("  %-20s %6s %5s %8s %10s\n", "kind (>=14px below)", "images", "tags", "recall", "false/im");
    for (const std::string& g : Groups::order()) {
      auto it = groups.tallies.find(g);
      if (it == groups.tallies.end()) continue;
      std::printf("  %-20s %6d %5d %7.1f%% %10.3f\n", g.c_str(), it->second.images, it->second.truth,
                  100.0 * it->second.recall(), it->second.false_per_image());
    }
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
  report(state, "", r.gated);
  report(state, "st_", r.stable);
  state.counters["ms_per_read"] = 1000.0 * r.seconds_per_read;
}

// Before and after side by side, once both readings are in.
void print_comparison(const std::string& before_name, const std::string& after_name, bool before_gated) {
  const auto before = results().find(before_name);
  const auto after = results().find(after_name);
  if (before == results().end() || after == results().end()) return;
  const Result& b = before->second;
  const Result& a = after->second;
  std::printf("\n== before (%s) -> after (%s, gated), same run\n", before_name.c_str(), after_name.c_str());
  std::printf("  %-20s | %-31s | %-31s\n", "", "one frame: recall, false/image", "stabilised: recall, false/image");
  for (const std::string& g : Groups::order()) {
    if (a.stable.tallies.count(g) == 0) continue;
    const Tally& b1 = (before_gated ? b.gated : b.single).tallies.at(g);
    const Tally& a1 = a.gated.tallies.at(g);
    const Tally& bs = b.stable.tallies.at(g);
    const Tally& as = a.stable.tallies.at(g);
    std::printf("  %-20s | %5.1f%% %5.2f -> %5.1f%% %5.2f | %5.1f%% %5.2f -> %5.1f%% %5.2f\n", g.c_str(),
                100 * b1.recall(), b1.false_per_image(), 100 * a1.recall(), a1.false_per_image(),
                100 * bs.recall(), bs.false_per_image(), 100 * as.recall(), as.false_per_image());
  }
  std::printf("  ms per picture: %.0f -> %.0f\n", 1000 * b.seconds_per_read, 1000 * a.seconds_per_read);
  std::fflush(stdout);
}

void BM_Compare(benchmark::State& state) {
  for (auto _ : state) {
  }
  static bool printed = false;
  if (printed) return;
  printed = true;
  print_comparison("before_page", "engine", false);
  // The second reader's share: the same engine with Tesseract alone.
  print_comparison("engine_tesseract_only", "engine", true);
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
  benchmark::RegisterBenchmark("BM_Compare", BM_Compare)->Iterations(1);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
