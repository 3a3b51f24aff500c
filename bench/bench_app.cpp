// link: varnock_app PkgConfig::XCB
// The whole program as a player runs it, on the session's X display:
// - start-up of the real executable to its shown main window with 1 000, 10 000 and 100 000
//   stored players (the first dashboard fill lists every one of them);
// - a scanning session: three 600x220 zones over a changing kill feed shown by a second process,
//   scanned every 2 s for VARNOCK_SESSION_SECONDS (default 600), then the feed holds still for
//   VARNOCK_STILL_SECONDS (default 120). Reported as counters: the program's CPU share while the
//   feed changes and while it is still, resident memory and its growth over the last half of the
//   changing phase (and the allocator's and SQLite's part of it) and over the still phase, the
//   longest and the 99th-percentile stall of the event loop, and the OCR time of one tick's zones;
// - the same session with a verification service that answers each request after 5 s, and with
//   one that never answers (VARNOCK_SERVICE_SESSION_SECONDS, default 120): the window must stay
//   as responsive as without a service.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPainter>
#include <QSpinBox>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "app/main_window_probe.h"
#include "bench_data.h"
#include "capture/screen_capture.h"
#include "platform/secret_store.h"
#include "recognition/ocr_engine.h"

extern char** environ;

namespace {

using namespace varnock;
using namespace varnock::bench;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

fs::path executable_dir() {
  return fs::canonical("/proc/self/exe").parent_path();
}

double env_seconds(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atof(value) : fallback;
}

// --- start-up of the real executable

// A data directory whose agreement is accepted and whose history holds `players` players.
fs::path startup_data_dir(int players) {
  const fs::path dir = scratch().path() / ("startup-" + std::to_string(players));
  if (fs::exists(dir / "varnock.sqlite")) return dir;
  fs::create_directories(dir);
  std::ofstream(dir / "settings.json") << "{\"legal.accepted\": true}\n";
  VarnockDB db(dir / "varnock.sqlite");
  std::mt19937_64 rng(static_cast<unsigned>(players));
  insert_players(db, players, rng);
  return dir;
}

std::string window_name(xcb_connection_t* x, xcb_window_t window) {
  xcb_get_property_cookie_t cookie =
      xcb_get_property(x, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(x, cookie, nullptr);
  std::string name;
  if (reply) {
    name.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    free(reply);
  }
  return name;
}

// Seconds from spawning `varnock` to the map of its main window (named "Varnock ..."), or -1.
double time_to_main_window(const fs::path& program, const fs::path& data_dir) {
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x)) return -1;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(x);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("VARNOCK_DATA_DIR=", 0) != 0) env_text.emplace_back(*e);
  env_text.push_back("VARNOCK_DATA_DIR=" + data_dir.string());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  double elapsed = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()) == 0) {
    pollfd fd{xcb_get_file_descriptor(x), POLLIN, 0};
    while (elapsed < 0 && seconds_since(start) < 60) {
      xcb_generic_event_t* event = xcb_poll_for_event(x);
      if (!event) {
        poll(&fd, 1, 50);
        continue;
      }
      if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
        const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
        if (window_name(x, map->window).rfind("Varnock", 0) == 0) elapsed = seconds_since(start);
      }
      free(event);
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  xcb_disconnect(x);
  return elapsed;
}

void BM_StartupToShownWindow(benchmark::State& state) {
  const fs::path program = executable_dir().parent_path() / "src" / "varnock";
  if (!fs::exists(program)) {
    state.SkipWithError("the varnock executable is not built");
    return;
  }
  const fs::path dir = startup_data_dir(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const double seconds = time_to_main_window(program, dir);
    if (seconds < 0) {
      state.SkipWithError("no main window within 60 s");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["players"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_StartupToShownWindow)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// --- the scanning session

constexpr int ZONE_WIDTH = 600;
constexpr int ZONE_HEIGHT = 220;
// In a column on the left; the main window stands right of them, as a second monitor would hold it.
const QRect ZONES[] = {{20, 20, ZONE_WIDTH, ZONE_HEIGHT},
                       {20, 260, ZONE_WIDTH, ZONE_HEIGHT},
                       {20, 500, ZONE_WIDTH, ZONE_HEIGHT}};
const QPoint MAIN_WINDOW_AT(660, 0);

volatile std::sig_atomic_t feed_still = 0;

// A game's kill feed: four lines; every 3 s (a little later in each zone) a new line enters at the
// bottom and the top one leaves, so each name stays on screen for about six scans.
class KillFeed : public QWidget {
 public:
  KillFeed(const QRect& geometry, int seed) : rng_(static_cast<unsigned>(seed)) {
    setWindowFlags(Qt::FramelessWindowHint);
    setGeometry(geometry);
    for (int i = 0; i < 4; ++i) lines_.push_back(line());
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] {
      if (feed_still) return;
      lines_.erase(lines_.begin());
      lines_.push_back(line());
      update();
    });
    QTimer::singleShot(seed * 1000, this, [timer] { timer->start(3000); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(24, 28, 40));
    QFont font("DejaVu Sans");
    font.setPixelSize(22);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    for (std::size_t i = 0; i < lines_.size(); ++i) p.drawText(16, 40 + static_cast<int>(i) * 48, lines_[i]);
  }

 private:
  QString line() {
    return QString::fromStdString(make_name(rng_)) + " eliminated " + QString::fromStdString(make_name(rng_));
  }
  std::mt19937_64 rng_;
  std::vector<QString> lines_;
};

// The feed runs in a process of its own so its painting is not counted as the program's.
pid_t start_feed_process() {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  signal(SIGUSR1, [](int) { feed_still = 1; });
  int argc = 1;
  char name[] = "varnock-feed";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  std::vector<std::unique_ptr<KillFeed>> feeds;
  for (int i = 0; i < 3; ++i) {
    feeds.push_back(std::make_unique<KillFeed>(ZONES[i], i));
    feeds.back()->show();
  }
  _exit(app.exec());
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What the allocator has handed out and not had back, and SQLite's share of it: growth here is
// data kept; growth of the resident size beyond it is the allocator's free space or mapped files.
double heap_in_use_mb() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

double sqlite_in_use_mb() {
  return static_cast<double>(sqlite3_memory_used()) / (1024.0 * 1024.0);
}

void run_event_loop_for(double seconds) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
}

// A verification service on 127.0.0.1 that reads each request and answers it after `delay`
// seconds with no results, or (delay < 0) never answers at all.
class SlowService {
 public:
  explicit SlowService(double delay) : delay_(delay) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listen_, 64);
    socklen_t length = sizeof address;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowService() {
    stopping_ = true;
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    thread_.join();
    for (std::thread& t : clients_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stopping_) {
      const int client = accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      clients_.emplace_back([this, client] {
        char buffer[4096];
        (void)recv(client, buffer, sizeof buffer, 0);
        const Clock::time_point start = Clock::now();
        while (!stopping_ && (delay_ < 0 || seconds_since(start) < delay_))
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!stopping_) {
          const std::string body = R"({"results": []})";
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
          (void)send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        close(client);
      });
    }
  }
  double delay_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> clients_;
};

// range(0): 0 no service, 1 a service answering after 5 s, 2 a service that never answers.
void BM_ScanningSession(benchmark::State& state) {
  const int service_mode = static_cast<int>(state.range(0));
  const double changing_seconds = service_mode == 0 ? env_seconds("VARNOCK_SESSION_SECONDS", 600)
                                                    : env_seconds("VARNOCK_SERVICE_SESSION_SECONDS", 120);
  const double still_seconds = service_mode == 0 ? env_seconds("VARNOCK_STILL_SECONDS", 120) : 10;
  std::unique_ptr<SlowService> service;
  if (service_mode != 0) service = std::make_unique<SlowService>(service_mode == 1 ? 5.0 : -1.0);
  const pid_t feed = start_feed_process();

  int argc = 1;
  char name[] = "varnock";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  const fs::path dir = scratch().path() / ("session-" + std::to_string(service_mode));
  fs::create_directories(dir);
  MemorySecretStore secrets;
  const fs::path settings_path = dir / "settings.json";
  AppSettings settings(secrets, settings_path);
  settings.set("legal.accepted", true);
  if (service) settings.set("api.backend_url", service->url());
  VarnockDB db(dir / "varnock.sqlite");
  MainWindow::Options options;
  options.root = VARNOCK_SOURCE_DIR;
  options.profiles = dir / "profiles";
  MainWindow window(settings, db, options);
  MainWindowProbe probe(window);
  window.move(MAIN_WINDOW_AT);
  window.show();

  const std::string game = probe.game_combo()->currentText().toStdString();
  for (int i = 0; i < 3; ++i)
    db.save_scan_zone(game, "zone " + std::to_string(i + 1), ZONES[i].x(), ZONES[i].y(), ZONES[i].width(),
                      ZONES[i].height(), "selected_region");
  window.refresh_zones();
  probe.interval_spin()->setValue(2);

  // The event loop's stalls: a 10 ms timer that notes how late it fires.
  QElapsedTimer loop_clock;
  loop_clock.start();
  qint64 last_beat = loop_clock.elapsed();
  qint64 longest_stall = 0;
  std::vector<qint64> stalls;
  QTimer heartbeat;
  heartbeat.setTimerType(Qt::PreciseTimer);
  QObject::connect(&heartbeat, &QTimer::timeout, [&] {
    const qint64 now = loop_clock.elapsed();
    const qint64 late = std::max<qint64>(0, now - last_beat - 10);
    longest_stall = std::max(longest_stall, late);
    if (late > 30 && std::getenv("VARNOCK_SESSION_STALLS"))
      std::fprintf(stderr, "stall of %lld ms at %.1f s\n", static_cast<long long>(late), now / 1000.0);
    stalls.push_back(late);
    last_beat = now;
  });

  for (auto _ : state) {
    run_event_loop_for(3);             // the feed's windows appear
    last_beat = loop_clock.elapsed();  // the wait for the feed is not a stall
    heartbeat.start(10);
    window.toggle_scan();
    const Clock::time_point start = Clock::now();
    // Warm-up: the engine's first reads and the first names are not the steady state.
    run_event_loop_for(30);
    const double cpu_changing_start = cpu_seconds();
    const Clock::time_point changing_start = Clock::now();
    double rss_half = 0, rss_max = 0, heap_half = 0, sqlite_half = 0;
    while (seconds_since(start) < changing_seconds) {
      run_event_loop_for(5);
      rss_max = std::max(rss_max, resident_mb());
      if (rss_half == 0 && seconds_since(start) >= changing_seconds / 2) {
        rss_half = resident_mb();
        heap_half = heap_in_use_mb();
        sqlite_half = sqlite_in_use_mb();
      }
    }
    const double cpu_changing = (cpu_seconds() - cpu_changing_start) / seconds_since(changing_start);
    const double rss_end = resident_mb();
    const double heap_growth = heap_in_use_mb() - heap_half;
    const double sqlite_growth = sqlite_in_use_mb() - sqlite_half;

    kill(feed, SIGUSR1);
    run_event_loop_for(10);  // the last names leave the stabilizers' windows
    const double cpu_still_start = cpu_seconds();
    const Clock::time_point still_start = Clock::now();
    const double rss_still_start = resident_mb();
    const double heap_still_start = heap_in_use_mb();
    run_event_loop_for(still_seconds);
    const double cpu_still = (cpu_seconds() - cpu_still_start) / seconds_since(still_start);
    // With no new players the program must hold its size: growth above is data, not a leak.
    const double rss_still_growth = resident_mb() - rss_still_start;
    const double heap_still_growth = heap_in_use_mb() - heap_still_start;
    window.toggle_scan();
    heartbeat.stop();

    // One tick's OCR, on a fresh engine so nothing is answered from the cache.
    OCREngine ocr;
    const ScreenCapture capture;
    std::vector<RgbImage> pictures;
    for (const QRect& box : ZONES) {
      ScanZone zone;
      zone.x = box.x();
      zone.y = box.y();
      zone.width = box.width();
      zone.height = box.height();
      pictures.push_back(capture.capture_region(zone));
    }
    const auto read = [&ocr](const RgbImage& p) {
      return ocr.ocr_image(ImageView{p.pixels.data(), p.width, p.height, 3, 0});
    };
    RgbImage warm = pictures[0];
    warm.pixels[0] ^= 1;  // the engine's first read, without filling the cache for the real ones
    read(warm);
    QElapsedTimer ocr_clock;
    ocr_clock.start();
    for (const RgbImage& picture : pictures) read(picture);
    const double tick_ocr_ms = static_cast<double>(ocr_clock.nsecsElapsed()) / 1e6;

    std::sort(stalls.begin(), stalls.end());
    state.counters["cpu_changing_pct"] = 100 * cpu_changing;
    state.counters["cpu_still_pct"] = 100 * cpu_still;
    state.counters["rss_max_mb"] = rss_max;
    state.counters["rss_growth_2nd_half_mb"] = rss_end - rss_half;
    state.counters["heap_growth_2nd_half_mb"] = heap_growth;
    state.counters["sqlite_growth_2nd_half_mb"] = sqlite_growth;
    state.counters["rss_growth_still_mb"] = rss_still_growth;
    state.counters["heap_growth_still_mb"] = heap_still_growth;
    state.counters["longest_stall_ms"] = static_cast<double>(longest_stall);
    state.counters["p99_stall_ms"] =
        stalls.empty() ? 0.0 : static_cast<double>(stalls[stalls.size() * 99 / 100]);
    state.counters["tick_ocr_ms"] = tick_ocr_ms;
    state.counters["players_stored"] = static_cast<double>(db.dashboard_players().size());
  }
  kill(feed, SIGTERM);
  waitpid(feed, nullptr, 0);
}
BENCHMARK(BM_ScanningSession)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
