// link: varnock_recognition_ocr varnock_capture_screen Qt6::Gui PkgConfig::TESSERACT
// From pixels to text: one 600x220 kill-feed zone through the long-lived engine, against spawning
// the tesseract program on the same preprocessed picture (what a subprocess wrapper pays) and
// against the bare recognition call; plus preprocessing, a cache hit and a screen grab.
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
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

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

// A three-line kill feed, white on a dark panel, 600 x 220, packed RGB.
const QImage& feed_picture() {
  static const QImage picture = [] {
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
    for (const char* line : {"PixelRogue eliminated VellumTundra6", "Echo_Viper89 knocked down NightOwl",
                             "BrassMaple revived ShadowFox77"}) {
      painter.drawText(16, baseline, QString::fromLatin1(line));
      baseline += metrics.height() * 8 / 5;
    }
    return image;
  }();
  return picture;
}

ImageView feed_view() {
  const QImage& p = feed_picture();
  return ImageView{p.constBits(), p.width(), p.height(), 3, static_cast<std::size_t>(p.bytesPerLine())};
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

// The zone as the engine hands it to Tesseract, an 8-bit grey PNG for the command-line program.
const std::filesystem::path& preprocessed_png() {
  static const TemporaryFile file{[] {
    const GreyImage grey = tesseract_input(engine().preprocess(feed_view()));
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
  OCRResult result;
  for (auto _ : state) {
    engine().clear_cache();  // every zone new: preprocessing and recognition each time
    result = engine().ocr_image(view);
    benchmark::DoNotOptimize(result);
  }
  state.counters["words"] = static_cast<double>(words(result.raw_text).size());
  state.counters["same_words_as_cli"] =
      words(result.raw_text) == words(run_tesseract_cli(preprocessed_png()));
}
BENCHMARK(BM_ZoneToResult)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// The floor: an engine initialised the same way, given the picture the engine hands over, asked
// only to recognise it.
void BM_BareRecognition(benchmark::State& state) {
  static tesseract::TessBaseAPI* api = [] {
    auto* a = new tesseract::TessBaseAPI();
    a->Init(nullptr, "eng");
    a->SetVariable("debug_file", "/dev/null");
    a->SetPageSegMode(tesseract::PSM_AUTO);
    return a;
  }();
  const GreyImage grey = tesseract_input(engine().preprocess(feed_view()));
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
