// link: varnock_bench_page_reader varnock_bench_corpus varnock_recognition_ocr varnock_capture_screen Qt6::Gui PkgConfig::TESSERACT
// From pixels to text: one 600x220 kill-feed zone read from scratch by the engine (text bands)
// and by the reading before it (one Tesseract page of the enlarged grey picture), in the same run;
// the zone while its feed scrolls (each tick one new line, the others moved up); a 1920x1080 game
// screenshot both ways; the text map, a result-cache hit and a screen grab. Spawning the tesseract
// program on the page the reading before handed over is measured against the bare recognition
// call, as what a subprocess wrapper would pay.
// Run inside the private desktop session with OMP_THREAD_LIMIT=1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tesseract/baseapi.h>
#include <unistd.h>

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "accuracy/corpus.h"
#include "accuracy/page_reader.h"
#include "capture/screen_capture.h"
#include "recognition/ocr_engine.h"

extern char** environ;

namespace varnock {
namespace {

QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "bench_pixels";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* instance = new QGuiApplication(argc, argv);
  return *instance;
}

const QStringList& feed_lines() {
  static const QStringList lines = {
      QStringLiteral("PixelRogue eliminated VellumTundra6"), QStringLiteral("Echo_Viper89 knocked down NightOwl"),
      QStringLiteral("BrassMaple revived ShadowFox77"),      QStringLiteral("Quartz_Lynx killed Ember#4821"),
      QStringLiteral("GhostRider knocked down Talon_99"),    QStringLiteral("Nova_Drift eliminated Rune_Wolf"),
  };
  return lines;
}

// Three lines of a kill feed from `first` on, white on a dark panel, 600 x 220, packed RGB.
QImage paint_feed(int first) {
  app();
  QImage image(600, 220, QImage::Format_RGB888);
  image.fill(QColor(24, 28, 40));
  QPainter painter(&image);
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(22);
  painter.setFont(font);
  painter.setPen(Qt::white);
  const QFontMetrics metrics(font);
  int baseline = 16 + metrics.ascent();
  for (int i = first; i < first + 3; ++i) {
    painter.drawText(16, baseline, feed_lines()[i % feed_lines().size()]);
    baseline += metrics.height() * 8 / 5;
  }
  return image;
}

const QImage& feed_picture() {
  static const QImage picture = paint_feed(0);
  return picture;
}

ImageView view_of(const QImage& p) {
  return ImageView{p.constBits(), p.width(), p.height(), 3, static_cast<std::size_t>(p.bytesPerLine())};
}

ImageView feed_view() {
  return view_of(feed_picture());
}

OCREngine& engine() {
  static OCREngine* shared = new OCREngine();
  return *shared;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A file removed when the benchmark ends.
struct TemporaryFile {
  std::filesystem::path path;
  ~TemporaryFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// The zone as the reading before text bands handed it to Tesseract, an 8-bit grey PNG for the
// command-line program.
const std::filesystem::path& preprocessed_png() {
  static const TemporaryFile file{[] {
    const GreyImage grey = bench::PageReader::page_of(feed_view());
    PIX* pix = pixCreate(grey.width, grey.height, 8);
    for (int y = 0; y < grey.height; ++y) {
      for (int x = 0; x < grey.width; ++x) pixSetPixel(pix, x, y, grey.at(x, y));
    }
    const auto out =
        std::filesystem::temp_directory_path() / ("varnock-bench-" + std::to_string(getpid()) + ".png");
    pixWrite(out.c_str(), pix, IFF_PNG);
    pixDestroy(&pix);
    return out;
  }()};
  return file.path;
}

// The program's output; child_cpu_ms gets the CPU time the child spent (the benchmark's own CPU
// clock does not see it).
std::string run_tesseract_cli(const std::filesystem::path& png, double* child_cpu_ms = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string input = png.string();
  const char* argv[] = {"tesseract", input.c_str(), "stdout", nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "tesseract", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; rc == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  if (rc == 0) {
    rusage usage{};
    wait4(pid, nullptr, 0, &usage);
    if (child_cpu_ms) {
      *child_cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                      (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    }
  }
  return out;
}

void BM_ZoneToResult(benchmark::State& state) {
  const ImageView view = feed_view();
  OCRResult result = engine().ocr_image(view);  // Tesseract starts once, outside the measurement
  for (auto _ : state) {
    engine().clear_cache();  // every zone new: the text map and every band read each time
    result = engine().ocr_image(view);
    benchmark::DoNotOptimize(result);
  }
  state.counters["words"] = static_cast<double>(words(result.raw_text).size());
}
BENCHMARK(BM_ZoneToResult)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same zone read as before text bands: one page, no cache.
void BM_ZoneToResultBefore(benchmark::State& state) {
  static bench::PageReader* reader = new bench::PageReader();
  const ImageView view = feed_view();
  OCRResult result;
  for (auto _ : state) {
    result = reader->read(view);
    benchmark::DoNotOptimize(result);
  }
  state.counters["words"] = static_cast<double>(words(result.raw_text).size());
  state.counters["same_words_as_cli"] =
      words(result.raw_text) == words(run_tesseract_cli(preprocessed_png()));
}
BENCHMARK(BM_ZoneToResultBefore)->Unit(benchmark::kMillisecond)->UseRealTime();

// A scrolling feed: every tick the zone shows one new line and the other two one line higher.
// The picture is new each time (no result-cache hit); lines already read come from the band cache.
void BM_ScrollingZone(benchmark::State& state) {
  std::vector<QImage> ticks;
  for (int i = 0; i < static_cast<int>(feed_lines().size()); ++i) ticks.push_back(paint_feed(i));
  OCREngine scrolling;
  std::size_t tick = 0;
  for (auto _ : state) {
    // The ticks wrap around, and the result cache would answer a tick seen before: both caches are
    // emptied and refilled, untimed, with the two ticks before this one, as the program has them.
    state.PauseTiming();
    scrolling.clear_cache();
    for (std::size_t back = 1; back <= 2; ++back)
      scrolling.ocr_image(view_of(ticks[(tick + ticks.size() - back) % ticks.size()]));
    state.ResumeTiming();
    benchmark::DoNotOptimize(scrolling.ocr_image(view_of(ticks[tick % ticks.size()])));
    ++tick;
  }
}
BENCHMARK(BM_ScrollingZone)->Unit(benchmark::kMillisecond)->UseRealTime();

const QImage& screenshot() {
  static const QImage picture = [] {
    app();
    return bench::game_screen(20261215, QSize(1920, 1080), true);
  }();
  return picture;
}

// An uploaded 1920x1080 screenshot of a game: a sharp scene, a kill feed and a scoreboard.
void BM_Screenshot1920x1080(benchmark::State& state) {
  const ImageView view = view_of(screenshot());
  OCREngine reader;
  OCRResult result = reader.ocr_image(feed_view());  // Tesseract starts once, outside the measurement
  for (auto _ : state) {
    reader.clear_cache();
    result = reader.ocr_image(view);
    benchmark::DoNotOptimize(result);
  }
  state.counters["lines"] = static_cast<double>(std::count(result.raw_text.begin(), result.raw_text.end(), '\n') + 1);
}
BENCHMARK(BM_Screenshot1920x1080)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Screenshot1920x1080Before(benchmark::State& state) {
  static bench::PageReader* reader = new bench::PageReader();
  const ImageView view = view_of(screenshot());
  for (auto _ : state) benchmark::DoNotOptimize(reader->read(view));
}
BENCHMARK(BM_Screenshot1920x1080Before)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TesseractCommandLine(benchmark::State& state) {
  const auto& png = preprocessed_png();
  std::string text;
  double child_cpu_ms = 0;
  double total_child_cpu_ms = 0;
  for (auto _ : state) {
    text = run_tesseract_cli(png, &child_cpu_ms);
    total_child_cpu_ms += child_cpu_ms;
    benchmark::DoNotOptimize(text);
  }
  state.counters["words"] = static_cast<double>(words(text).size());
  state.counters["child_cpu_ms"] = total_child_cpu_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TesseractCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: an engine initialised the same way, given the page the reading before handed over,
// asked only to recognise it.
void BM_BareRecognition(benchmark::State& state) {
  static tesseract::TessBaseAPI* api = [] {
    auto* a = new tesseract::TessBaseAPI();
    a->Init(nullptr, "eng");
    a->SetVariable("debug_file", "/dev/null");
    a->SetPageSegMode(tesseract::PSM_AUTO);
    return a;
  }();
  const GreyImage grey = bench::PageReader::page_of(feed_view());
  for (auto _ : state) {
    api->SetImage(grey.pixels.data(), grey.width, grey.height, 1, grey.width);
    benchmark::DoNotOptimize(api->Recognize(nullptr));
    api->Clear();
  }
}
BENCHMARK(BM_BareRecognition)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Preprocess(benchmark::State& state) {
  const ImageView view = feed_view();
  for (auto _ : state) benchmark::DoNotOptimize(engine().preprocess(view));
}
BENCHMARK(BM_Preprocess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnchangedZone(benchmark::State& state) {
  const ImageView view = feed_view();
  engine().ocr_image(view);
  for (auto _ : state) benchmark::DoNotOptimize(engine().ocr_image(view));
}
BENCHMARK(BM_UnchangedZone)->Unit(benchmark::kMillisecond)->UseRealTime();

// A zone whose text stays while the scene behind it moves (and the grain changes) every tick, as
// a kill feed drawn over a game while the player turns: the time of one tick for three such zones
// once their text has been read, and how many bands a tick reads anew (the others come from the
// band cache). Kill feeds of the accuracy corpus, one backdrop at a time.
void BM_IdleZoneOverMovingScene(benchmark::State& state) {
  app();
  const auto backdrop = static_cast<bench::Backdrop>(state.range(0));
  const bench::Corpus corpus = bench::make_corpus(20261215, 30);
  std::vector<const bench::Scene*> feeds;
  for (const bench::Scene& s : corpus.scenes) {
    if (s.backdrop == backdrop && s.category == bench::Category::kill_feed && s.style.pixel_size >= 14) {
      feeds.push_back(&s);
    }
    if (feeds.size() == 3) break;
  }
  constexpr int TICKS = 7;
  std::vector<std::vector<QImage>> ticks;
  for (const bench::Scene* s : feeds) {
    std::vector<QImage> frames;
    for (int t = 0; t < TICKS; ++t) {
      bench::Jitter j;
      j.scene_dx = 3 * t;
      j.scene_dy = t;
      j.grain_seed = static_cast<std::uint32_t>(t + 1);
      frames.push_back(bench::render(*s, j));
    }
    ticks.push_back(std::move(frames));
  }
  OCREngine idle;
  for (const auto& frames : ticks) idle.ocr_image(view_of(frames[0]));
  double read = 0;
  std::size_t tick = 1;
  for (auto _ : state) {
    // Every band read anew adds an entry to the band cache (it holds far more than these ticks).
    const std::size_t known = idle.band_cache_size();
    for (const auto& frames : ticks) benchmark::DoNotOptimize(idle.ocr_image(view_of(frames[tick])));
    read += static_cast<double>(idle.band_cache_size() - known);
    tick = tick % (TICKS - 1) + 1;
  }
  state.counters["zones"] = static_cast<double>(ticks.size());
  state.counters["bands_read_per_tick"] = read / static_cast<double>(state.iterations());
  state.SetLabel(bench::backdrop_name(backdrop));
}
BENCHMARK(BM_IdleZoneOverMovingScene)
    ->ArgName("backdrop")
    ->Arg(static_cast<int>(bench::Backdrop::panel))
    ->Arg(static_cast<int>(bench::Backdrop::blurred_scene))
    ->Arg(static_cast<int>(bench::Backdrop::sharp_scene))
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Capture600x220(benchmark::State& state) {
  app();
  const ScreenCapture capture;
  const ScanZone zone{"kill_feed", "bench", "selected_region", 100, 100, 600, 220};
  for (auto _ : state) benchmark::DoNotOptimize(capture.capture_region(zone));
}
BENCHMARK(BM_Capture600x220)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varnock

BENCHMARK_MAIN();
