// link: varnock_capture_screen Qt6::Gui PkgConfig::XCB
// What keeping the program's own windows out of a zone costs each scan tick: the stacking read and
// the cover of one zone, with and without a window manager, over desktops of 10 and 40 windows;
// against one bare round trip to the X server and the grab of the zone itself, measured in the same
// run. Run inside the private desktop session (a bare Xvfb; openbox is started here when asked).
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QWindow>
#include <cstdlib>
#include <memory>
#include <vector>

#include "capture/own_window_cover.h"
#include "capture/screen_capture.h"
#include "platform/window_list.h"

namespace varnock {
namespace {

QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "bench_own_windows";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* instance = new QGuiApplication(argc, argv);
  return *instance;
}

xcb_connection_t* connection() {
  return app().nativeInterface<QNativeInterface::QX11Application>()->connection();
}

const ScanZone kZone{"kill_feed", "bench", "selected_region", 100, 100, 600, 220};

// `count` windows scattered over the screen, the last one standing for the program's main window
// over the zone's right half; openbox managing them when asked.
class Desktop {
 public:
  Desktop(int count, bool window_manager) {
    app();
    if (window_manager) {
      openbox_.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
      openbox_.waitForStarted();
      platform::WindowStackReader reader(connection());
      wait([&] {
        const auto stack = reader.read();
        return stack && stack->source == platform::StackingSource::window_manager;
      });
    }
    for (int i = 0; i < count; ++i) {
      auto window = std::make_unique<QWindow>();
      const bool own = i == count - 1;
      window->setGeometry(own ? QRect(400, 60, 500, 400)
                              : QRect(50 + 37 * i % 1400, 40 + 53 * i % 700, 300, 200));
      window->show();
      windows_.push_back(std::move(window));
    }
    wait([&] {
      for (const auto& w : windows_)
        if (!w->isExposed()) return false;
      return true;
    });
    own_ = {static_cast<std::uint32_t>(windows_.back()->winId())};
    // A window manager may keep a new window below the focused one: ask for the program's on top.
    windows_.back()->raise();
    windows_.back()->requestActivate();
    const ScreenCapture capture;
    wait([&] { return !capture.own_window_cover(kZone, own_).empty(); });
  }
  ~Desktop() {
    windows_.clear();
    if (openbox_.state() != QProcess::NotRunning) {
      openbox_.terminate();
      openbox_.waitForFinished(5000);
    }
  }

  const std::vector<std::uint32_t>& own() const { return own_; }

 private:
  template <typename Done>
  static void wait(Done done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10000) QGuiApplication::processEvents(QEventLoop::AllEvents, 20);
  }

  QProcess openbox_;
  std::vector<std::unique_ptr<QWindow>> windows_;
  std::vector<std::uint32_t> own_;
};

// The unit of the others: one request answered by the server over Qt's connection.
void BM_RoundTrip(benchmark::State& state) {
  xcb_connection_t* c = connection();
  for (auto _ : state) std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Capture600x220(benchmark::State& state) {
  app();
  const ScreenCapture capture;
  for (auto _ : state) benchmark::DoNotOptimize(capture.capture_region(kZone));
}
BENCHMARK(BM_Capture600x220)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Arguments: windows on the desktop, window manager (0 or 1).
void BM_OwnWindowCover(benchmark::State& state) {
  const Desktop desktop(static_cast<int>(state.range(0)), state.range(1) != 0);
  const ScreenCapture capture;
  OwnWindowCover cover;
  for (auto _ : state) {
    cover = capture.own_window_cover(kZone, desktop.own());
    benchmark::DoNotOptimize(cover);
  }
  state.counters["covered_rectangles"] = static_cast<double>(cover.covered.size());
}
BENCHMARK(BM_OwnWindowCover)
    ->ArgNames({"windows", "wm"})
    ->Args({10, 0})
    ->Args({40, 0})
    ->Args({10, 1})
    ->Args({40, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The stacking read alone, over Qt's connection (its event thread reads the socket too) or over a
// connection of its own.
void BM_StackRead(benchmark::State& state) {
  const Desktop desktop(static_cast<int>(state.range(0)), false);
  xcb_connection_t* own = state.range(1) ? xcb_connect(nullptr, nullptr) : nullptr;
  platform::WindowStackReader reader(own ? own : connection());
  std::size_t windows = 0;
  for (auto _ : state) windows = reader.read()->windows.size();
  state.counters["listed"] = static_cast<double>(windows);
  if (own) xcb_disconnect(own);
}
BENCHMARK(BM_StackRead)
    ->ArgNames({"windows", "own_connection"})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({40, 0})
    ->Args({40, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The whole per-zone step of a scan: stacking read, grab, blanking.
void BM_CaptureWithoutOwnWindows(benchmark::State& state) {
  const Desktop desktop(static_cast<int>(state.range(0)), state.range(1) != 0);
  const ScreenCapture capture;
  for (auto _ : state) benchmark::DoNotOptimize(capture.capture_without_own_windows(kZone, desktop.own()));
}
BENCHMARK(BM_CaptureWithoutOwnWindows)
    ->ArgNames({"windows", "wm"})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_BlankHalfOfAZone(benchmark::State& state) {
  const RgbImage original{600, 220, std::vector<std::uint8_t>(600 * 220 * 3, 40)};
  const OwnWindowCover cover{{{300, 0, 300, 220}}, false};
  for (auto _ : state) {
    RgbImage image = original;
    blank_own_windows(image, cover);
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_BlankHalfOfAZone)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace varnock

BENCHMARK_MAIN();
