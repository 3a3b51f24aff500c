// The real varnock executable in an X session of its own, used the way a person uses it: real
// mouse input into the real process, a kill feed scrolling in another process, a local
// verification service, the session's notification daemon. Everything is checked from the
// outside: the database file, the screen, the notifications on the bus, standard output and the
// exit status.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QRect>
#include <QScreen>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/http_test_server.h"
#include "support/private_display.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Where the feed window sits, and where the main window is moved so that it never covers it.
const QRect FEED_RECT(40, 120, 600, 200);
const QPoint MAIN_WINDOW_AT(660, 0);
// The feed's lines; every name comes back often enough to be read in two of three frames.
const QStringList FEED_LINES = {"QuasarVoss eliminated DuneWalker", "MireLight eliminated TobbinFox",
                                "QuasarVoss eliminated MireLight", "DuneWalker eliminated TobbinFox"};
const QString CONFIRMED_PREFIX = "Quasar";  // the service knows this player (any OCR tail)

fs::path artifacts_dir() {
  const fs::path dir = fs::path(VARNOCK_BINARY_DIR) / "artifacts";
  fs::create_directories(dir);
  return dir;
}

void save_text_artifact(const char* name, const QByteArray& text) {
  std::ofstream(artifacts_dir() / name, std::ios::binary) << text.toStdString();
}

// Polls until `ready` holds, running the event loop in between (it fills the children's output
// buffers); false when the limit passes first.
bool eventually(const std::function<bool()>& ready, seconds limit, int step_ms = 250) {
  QElapsedTimer clock;
  clock.start();
  while (true) {
    if (ready()) return true;
    if (clock.elapsed() > std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) return false;
    QTest::qWait(step_ms);
  }
}

struct Ran {
  bool finished = false;
  int exit_code = -1;
  QByteArray out;
  QByteArray err;
};

Ran run(const QString& program, const QStringList& args, int timeout_ms = 30000,
        const std::optional<QProcessEnvironment>& env = std::nullopt) {
  QProcess process;
  if (env) process.setProcessEnvironment(*env);
  process.start(program, args);
  Ran ran;
  ran.finished = process.waitForStarted(10000) && process.waitForFinished(timeout_ms);
  if (!ran.finished) {
    process.kill();
    process.waitForFinished(5000);
  }
  ran.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  ran.out = process.readAllStandardOutput();
  ran.err = process.readAllStandardError();
  return ran;
}

Ran xdotool(const QStringList& args) {
  return run("xdotool", args);
}

// ---- the session: one X server with a window manager for the whole test program

class Session {
 public:
  Session() {
    if (display_.name().empty()) return;
    setenv("DISPLAY", display_.name().c_str(), 1);
    test::qt_app();
    window_manager_.start("openbox", {"--sm-disable"});
    window_manager_.waitForStarted(10000);
    // The accessibility registry must be up before the program starts, or it never registers.
    ready_ = window_manager_.state() == QProcess::Running &&
             run(VARNOCK_PYTHON, {VARNOCK_UI_PROBE, "ready"}, 30000, probe_environment("")).exit_code == 0;
  }
  ~Session() {
    window_manager_.kill();
    window_manager_.waitForFinished(5000);
    // Leave the X server before it goes away: a client whose server dies ends its process with
    // status 1.
    delete qApp;
  }
  bool ready() const { return ready_; }
  const std::string& display() const { return display_.name(); }

  // The probe finds the accessibility bus through D-Bus only: an X display would hand it the
  // address that bus's launcher left on that display's root window, which may belong to another
  // D-Bus session.
  static QProcessEnvironment probe_environment(const QString& bus) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    if (!bus.isEmpty()) env.insert("DBUS_SESSION_BUS_ADDRESS", bus);
    return env;
  }

 private:
  test::PrivateDisplay display_;
  QProcess window_manager_;
  bool ready_ = false;
};

Session& session() {
  static Session instance;
  return instance;
}

// ---- the widget tree as the accessibility bus shows it

// A running program as the probe finds it: its process id and the D-Bus session it registered on
// (empty: the session's own).
struct Target {
  qint64 pid = 0;
  QString bus;
};

struct UiNode {
  int depth = 0;
  QString role;
  QString name;
  QRect box;
  bool showing = false;
  QString window;  // name of the top-level window the node belongs to
};

std::vector<UiNode> ui_tree(const Target& app, QByteArray* raw = nullptr) {
  const Ran ran = run(VARNOCK_PYTHON, {VARNOCK_UI_PROBE, "tree", QString::number(app.pid)}, 30000,
                      session().probe_environment(app.bus));
  if (raw) *raw = ran.out;
  std::vector<UiNode> nodes;
  QString window;
  for (const QByteArray& line : ran.out.split('\n')) {
    const QStringList f = QString::fromUtf8(line).split('\t');
    if (f.size() != 8) continue;
    UiNode node;
    node.depth = f[0].toInt();
    node.role = f[1];
    node.name = f[2];
    node.box = QRect(f[3].toInt(), f[4].toInt(), f[5].toInt(), f[6].toInt());
    node.showing = f[7] == "1";
    if (node.depth == 1) window = node.name;
    node.window = window;
    nodes.push_back(node);
  }
  return nodes;
}

std::optional<UiNode> find_node(const std::vector<UiNode>& nodes, const QString& role, const QString& name,
                                const QString& window) {
  for (const UiNode& node : nodes)
    if (node.showing && node.role == role && node.name == name && node.window == window &&
        !node.box.isEmpty())
      return node;
  return std::nullopt;
}

std::optional<UiNode> wait_for_node(const Target& app, const QString& role, const QString& name,
                                    const QString& window, seconds limit = seconds(60)) {
  std::optional<UiNode> found;
  eventually([&] { return (found = find_node(ui_tree(app), role, name, window)).has_value(); }, limit, 500);
  return found;
}

// ---- real input

void move_pointer(QPoint at) {
  xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
  QTest::qWait(80);
}

void click(QPoint at) {
  move_pointer(at);
  xdotool({"click", "1"});
}

bool click_node(const Target& app, const QString& role, const QString& name, const QString& window) {
  const std::optional<UiNode> node = wait_for_node(app, role, name, window);
  if (!node) return false;
  click(node->box.center());
  return true;
}

bool click_button(const Target& app, const QString& text, const QString& window) {
  return click_node(app, "push button", text, window);
}

void drag(QPoint from, QPoint to) {
  move_pointer(from);
  xdotool({"mousedown", "1"});
  QTest::qWait(80);
  for (int step = 1; step <= 6; ++step) move_pointer(from + (to - from) * step / 6);
  xdotool({"mouseup", "1"});
  QTest::qWait(80);
}

// The close request a window manager sends when the user closes a window (xdotool's windowclose
// destroys the window instead, which no program survives cleanly).
bool request_close(const std::string& display, uint32_t window) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return false;
  }
  const auto atom = [&](const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    return value;
  };
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // A checked request is a round trip: the server has delivered the event before the connection
  // goes. Hung up right after a flush, the server may see the hang-up first and drop the unread
  // request (seen on an idle Xvfb, the same request lost many times in a row). An error (the
  // window already gone while the program ends) is no failure to ask.
  free(xcb_request_check(connection, xcb_send_event_checked(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                                            reinterpret_cast<const char*>(&event))));
  xcb_disconnect(connection);
  return true;
}

void save_screen_part(const QRect& part, const char* name) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QPixmap shot = screen->grabWindow(0, part.x(), part.y(), part.width(), part.height());
  EXPECT_TRUE(shot.save(QString::fromStdString((artifacts_dir() / name).string())));
}

// ---- the database, read from outside while the program may be writing it

using Row = std::vector<std::optional<std::string>>;

std::vector<Row> query(const fs::path& file, const std::string& sql) {
  std::vector<Row> rows;
  if (!fs::exists(file)) return rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        const auto* text = sqlite3_column_text(statement, c);
        row.push_back(text ? std::optional<std::string>(reinterpret_cast<const char*>(text)) : std::nullopt);
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

long long count_rows(const fs::path& file, const std::string& table) {
  const auto rows = query(file, "SELECT COUNT(*) FROM " + table);
  return rows.empty() || !rows[0][0] ? -1 : std::stoll(*rows[0][0]);
}

// ---- the pieces every test uses

// The verification service: players whose tag starts with CONFIRMED_PREFIX have an exact
// statistics profile, every other tag is unknown to it.
void answer_verify(const httplib::Request& request, httplib::Response& response) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  const std::string username =
      body.is_object() && body.contains("username") && body["username"].is_string() ? body["username"] : "";
  nlohmann::json answer = {{"results", nlohmann::json::array()}};
  if (QString::fromStdString(username).startsWith(CONFIRMED_PREFIX, Qt::CaseInsensitive))
    answer["results"].push_back({{"source_name", "Test Tracker"},
                                 {"source_type", "tracker"},
                                 {"source_url", "https://tracker.test/profile/" + username},
                                 {"matched_username", username},
                                 {"platform", "pc"},
                                 {"evidence_text", "Apex Legends ranked statistics"},
                                 {"confidence", 96}});
  response.set_content(answer.dump(), "application/json");
}

class Program {
 public:
  explicit Program(fs::path data_dir, QString bus = {})
      : data_dir_(std::move(data_dir)), bus_(std::move(bus)) {}
  ~Program() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(10000);
    }
  }

  bool start() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(session().display()));
    env.insert("VARNOCK_DATA_DIR", QString::fromStdString(data_dir_.string()));
    env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    env.insert("QT_QPA_PLATFORM", "xcb");
    if (!bus_.isEmpty()) env.insert("DBUS_SESSION_BUS_ADDRESS", bus_);
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(QString::fromStdString(data_dir_.parent_path().string()));
    process.start(VARNOCK_EXECUTABLE, {});
    return process.waitForStarted(20000);
  }

  Target target() const { return {process.processId(), bus_}; }

  // Waits for the main window, then moves it off the feed. Returns its X window id (0: none).
  uint32_t wait_for_main_window() {
    if (!wait_for_node(target(), "push button", "Start Scan", "Varnock", seconds(90))) return 0;
    // Other windows of the program may carry its name too (menus, popups, hidden dialogs): the main
    // window is the largest one of this process.
    const Ran found = xdotool({"search", "--all", "--onlyvisible", "--pid",
                               QString::number(process.processId()), "--name", "^Varnock$"});
    uint32_t window = 0;
    long largest = 0;
    for (const QByteArray& id : found.out.trimmed().split('\n')) {
      if (id.isEmpty()) continue;
      const Ran geometry = xdotool({"getwindowgeometry", "--shell", QString::fromLatin1(id)});
      long width = 0, height = 0;
      for (const QByteArray& line : geometry.out.split('\n')) {
        if (line.startsWith("WIDTH=")) width = line.mid(6).toLong();
        if (line.startsWith("HEIGHT=")) height = line.mid(7).toLong();
      }
      if (width * height > largest) {
        largest = width * height;
        window = id.toUInt();
      }
    }
    if (window == 0) return 0;
    xdotool({"windowmove", QString::number(window), QString::number(MAIN_WINDOW_AT.x()),
             QString::number(MAIN_WINDOW_AT.y())});
    // Wait until the window has moved, so later clicks land where the tree says.
    eventually(
        [&] {
          const auto frame = find_node(ui_tree(target()), "push button", "Start Scan", "Varnock");
          return frame && frame->box.x() >= MAIN_WINDOW_AT.x();
        },
        seconds(20), 300);
    return window;
  }

  // Closes the main window as a window manager would and waits for the program to end.
  bool close(uint32_t window, seconds limit = seconds(120)) {
    // Asked again while it keeps running, as a person clicks again: now and then a request is not
    // acted on (seen with the accessibility bridge on).
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limit.count() * 1000) {
      if (!request_close(session().display(), window)) return false;
      ++close_requests;
      if (process.waitForFinished(10000)) {
        if (close_requests > 1) std::fprintf(stderr, "closed after %d close requests\n", close_requests);
        return true;
      }
    }
    // Keep what the program was doing for whoever reads the failure.
    const Ran windows = xdotool({"search", "--name", "Varnock"});
    QByteArray tree;
    ui_tree(target(), &tree);
    const Ran stacks =
        run("gdb", {"-batch", "-p", QString::number(process.processId()), "-ex", "thread apply all bt 40"},
            120000);
    save_text_artifact("e2e-close-hang.txt", "close requested for window " + QByteArray::number(window) +
                                                 "\nwindows named Varnock:\n" + windows.out + "\nwidgets:\n" +
                                                 tree + "\n" + stacks.out + stacks.err);
    return false;
  }

  // Everything the program wrote to standard output so far.
  QByteArray out() {
    out_ += process.readAllStandardOutput();
    return out_;
  }

  QProcess process;
  int close_requests = 0;

 private:
  fs::path data_dir_;
  QString bus_;
  QByteArray out_;
};

// A D-Bus session bus of the test's own that can start the accessibility bus but has no
// notification service (nor any other service) on it.
class BareBus {
 public:
  BareBus() {
    const fs::path services = dir_ / "services";
    fs::create_directories(services);
    fs::copy_file("/usr/share/dbus-1/services/org.a11y.Bus.service", services / "org.a11y.Bus.service");
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
           "<servicedir>"
        << services.string()
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    daemon_.start("dbus-daemon", {"--config-file=" + QString::fromStdString((dir_ / "bus.conf").string()),
                                  "--nofork", "--print-address"});
    if (daemon_.waitForStarted(10000) && daemon_.waitForReadyRead(10000))
      address = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~BareBus() {
    daemon_.kill();
    daemon_.waitForFinished(5000);
    // Its accessibility bus left its address on the test display; later programs must not find it.
    run("xprop", {"-root", "-remove", "AT_SPI_BUS"});
  }

  QString address;

 private:
  test::TempDir dir_;
  QProcess daemon_;
};

// Watches the session bus for notifications sent to the desktop's notification service.
class NotificationWatch {
 public:
  NotificationWatch() {
    monitor_.start(
        "dbus-monitor",
        {"--session", "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"});
    monitor_.waitForStarted(10000);
    // The monitor prints its own name acquisition first: from then on it sees every call.
    eventually([&] { return !text().isEmpty(); }, seconds(10), 100);
  }
  ~NotificationWatch() {
    monitor_.kill();
    monitor_.waitForFinished(5000);
  }
  QString text() {
    seen_ += monitor_.readAllStandardOutput();
    return QString::fromUtf8(seen_);
  }

 private:
  QProcess monitor_;
  QByteArray seen_;
};

class DesktopSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session().ready()) << "no private X server, window manager or accessibility bus";
    server.on_post("/v1/verify", answer_verify);
    server.start();
    fs::create_directories(data_dir);
    std::ofstream(data_dir / "settings.json")
        << nlohmann::json{{"legal.accepted", true}, {"api.backend_url", server.base_url()}}.dump();
    // A new line every 3 s, three lines at a time: each stays for 9 s, several scan ticks.
    feed.start(
        VARNOCK_FEED_WINDOW,
        QStringList{QString::number(FEED_RECT.x()), QString::number(FEED_RECT.y()),
                    QString::number(FEED_RECT.width()), QString::number(FEED_RECT.height()), "3000", "3"} +
            FEED_LINES);
    ASSERT_TRUE(feed.waitForStarted(10000));
    ASSERT_TRUE(eventually(
        [] {
          return !xdotool({"search", "--onlyvisible", "--name", "^Kill feed$"}).out.isEmpty();
        },
        seconds(30)));
  }
  void TearDown() override {
    feed.kill();
    feed.waitForFinished(5000);
  }

  // Draws a zone over the feed in the zone editor and saves it.
  void draw_zone_over_feed(Program& program, bool save_screenshot) {
    ASSERT_TRUE(click_button(program.target(), "Draw Zone", "Varnock"));
    ASSERT_TRUE(wait_for_node(program.target(), "push button", "Save", "Draw Scan Zone"));
    // The canvas: the picture of the whole screen, one picture pixel per screen pixel.
    std::optional<UiNode> canvas;
    for (const UiNode& node : ui_tree(program.target()))
      if (node.window == "Draw Scan Zone" && node.showing && node.box.width() >= 1900 &&
          (node.role == "image" || node.role == "label"))
        canvas = node;
    ASSERT_TRUE(canvas) << "no zone canvas in the editor";
    // The zone's name: the feed is a kill feed.
    const auto names = wait_for_node(program.target(), "combo box", "champion_squad", "Draw Scan Zone");
    ASSERT_TRUE(names);
    click(names->box.center());
    ASSERT_TRUE(click_node(program.target(), "list item", "kill_feed", "Draw Scan Zone"));
    ASSERT_TRUE(wait_for_node(program.target(), "combo box", "kill_feed", "Draw Scan Zone", seconds(20)));
    QTest::qWait(300);  // let the editor paint before the pointer moves in
    const QPoint origin = canvas->box.topLeft();
    drag(origin + FEED_RECT.topLeft() + QPoint(2, 2), origin + FEED_RECT.bottomRight() - QPoint(2, 2));
    if (save_screenshot) {
      const auto dialog = wait_for_node(program.target(), "dialog", "Draw Scan Zone", "Draw Scan Zone");
      QTest::qWait(300);
      if (dialog) save_screen_part(dialog->box, "e2e-zone-editor.png");
    }
    ASSERT_TRUE(click_button(program.target(), "Save", "Draw Scan Zone"));
    ASSERT_TRUE(eventually([&] { return count_rows(database, "scan_zones") == 1; }, seconds(30)));
    const auto zone = query(database, "SELECT name, x, y, width, height, enabled FROM scan_zones");
    ASSERT_EQ(zone.size(), 1u);
    EXPECT_EQ(zone[0][0].value_or(""), "kill_feed");
    const int got[] = {std::stoi(*zone[0][1]), std::stoi(*zone[0][2]), std::stoi(*zone[0][3]),
                       std::stoi(*zone[0][4])};
    const int want[] = {FEED_RECT.x() + 2, FEED_RECT.y() + 2, FEED_RECT.width() - 4, FEED_RECT.height() - 4};
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(got[i], want[i], 3) << "zone field " << i << " drawn over the feed";
    EXPECT_EQ(zone[0][5].value_or(""), "1");
  }

  void start_scanning(Program& program) {
    ASSERT_TRUE(click_button(program.target(), "Start Scan", "Varnock"));
    ASSERT_TRUE(wait_for_node(program.target(), "push button", "Stop Scan", "Varnock", seconds(30)));
  }

  test::TempDir home;
  fs::path data_dir = home.path() / "data";
  fs::path database = data_dir / "varnock.sqlite";
  test::HttpTestServer server;
  QProcess feed;
};

// The player rows whose stored lookups reached `minimum` (display name, best confidence).
std::vector<Row> players_scored_at_least(const fs::path& database, int minimum) {
  return query(
      database,
      "SELECT p.display_name, MAX(l.confidence) FROM players p JOIN lookup_results l ON l.player_id = p.id "
      "GROUP BY p.id HAVING MAX(l.confidence) >= " +
          std::to_string(minimum));
}

TEST_F(DesktopSession, ScanIdentifyNotifyAndCloseCleanly) {
  NotificationWatch notifications;
  Program program(data_dir);
  ASSERT_TRUE(program.start());
  const uint32_t window = program.wait_for_main_window();
  ASSERT_NE(window, 0u) << program.process.readAllStandardError().toStdString();

  draw_zone_over_feed(program, /*save_screenshot=*/true);
  start_scanning(program);

  // Scan until the service's player is confirmed and announced, and some other player has been
  // looked up in vain.
  QString confirmed;
  const bool identified = eventually(
      [&] {
        const auto hits = players_scored_at_least(database, 95);
        if (hits.empty()) return false;
        confirmed = QString::fromStdString(hits[0][0].value_or(""));
        const auto misses =
            query(database,
                  "SELECT p.display_name FROM players p JOIN lookup_results l ON l.player_id = p.id "
                  "WHERE l.source_name = 'Varnock API'");
        return !misses.empty() && notifications.text().contains(confirmed);
      },
      seconds(150), 500);
  save_text_artifact("e2e-varnock-stderr.txt", program.process.readAllStandardError());
  ASSERT_TRUE(identified) << "players: " << count_rows(database, "players")
                          << ", service requests: " << server.request_count();
  EXPECT_TRUE(confirmed.startsWith(CONFIRMED_PREFIX)) << confirmed.toStdString();

  ASSERT_TRUE(click_button(program.target(), "Stop Scan", "Varnock"));
  ASSERT_TRUE(wait_for_node(program.target(), "push button", "Start Scan", "Varnock", seconds(60)));

  // The dashboard, as the user sees it and as the accessibility tree reads it.
  QByteArray tree_text;
  const std::vector<UiNode> tree = ui_tree(program.target(), &tree_text);
  save_text_artifact("e2e-dashboard-a11y.txt", tree_text);
  const auto frame = find_node(tree, "frame", "Varnock", "Varnock");
  ASSERT_TRUE(frame);
  save_screen_part(frame->box, "e2e-dashboard.png");
  EXPECT_TRUE(find_node(tree, "table cell", confirmed, "Varnock")) << "confirmed player on the dashboard";
  EXPECT_TRUE(find_node(tree, "table cell", "confirmed", "Varnock")) << "its label on the dashboard";

  ASSERT_TRUE(program.close(window));
  EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.process.exitCode(), 0);
  const QByteArray err = program.process.readAllStandardError();
  save_text_artifact("e2e-varnock-stderr.txt", err);
  EXPECT_EQ(program.process.readAllStandardOutput().toStdString(), "") << "notifications reached the daemon";

  // The database, after the program has gone.
  const auto matches = query(database, "SELECT id, ended_at FROM matches");
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_TRUE(matches[0][1].has_value()) << "closing stamps the match's end";
  EXPECT_GE(count_rows(database, "players"), 2);
  EXPECT_EQ(query(database, "SELECT COUNT(*) FROM encounters WHERE match_id IS NOT " + *matches[0][0])[0][0],
            std::optional<std::string>("0"))
      << "every encounter belongs to this run's match";

  const std::string name = confirmed.toStdString();
  const auto tracker = query(database,
                             "SELECT l.matched_username, l.confidence, l.source_type FROM lookup_results l "
                             "JOIN players p ON p.id = l.player_id WHERE l.source_name = 'Test Tracker'");
  ASSERT_FALSE(tracker.empty());
  for (const Row& row : tracker) {
    EXPECT_TRUE(QString::fromStdString(row[0].value_or("")).startsWith(CONFIRMED_PREFIX));
    EXPECT_EQ(row[1].value_or(""), "96") << "exact statistics profile";
    EXPECT_EQ(row[2].value_or(""), "tracker");
  }
  // A tag the service does not know: its first lookup grades 0 and nothing announced it.
  const auto unknown =
      query(database,
            "SELECT p.display_name, l.confidence FROM lookup_results l JOIN players p "
            "ON p.id = l.player_id WHERE l.source_name = 'Varnock API' ORDER BY l.id LIMIT 1");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0][1].value_or(""), "0");
  EXPECT_FALSE(notifications.text().contains(QString::fromStdString(unknown[0][0].value_or("?"))));

  // The service saw the lookups in the program's own request form.
  bool asked_for_confirmed = false;
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.target, "/v1/verify");
    EXPECT_EQ(request.header("User-Agent"), "Varnock/0.1 desktop");
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << request.body;
    EXPECT_EQ(body.value("game_name", ""), "Apex Legends");
    if (body.value("username", "") == name) asked_for_confirmed = true;
  }
  EXPECT_TRUE(asked_for_confirmed);
  const QString sent = notifications.text();
  EXPECT_TRUE(sent.contains("string \"Varnock\"")) << sent.toStdString();
}

TEST_F(DesktopSession, KilledWhileScanningRestartsWithItsHistory) {
  std::vector<Row> players_before;
  long long encounters_before = 0;
  {
    Program program(data_dir);
    ASSERT_TRUE(program.start());
    ASSERT_NE(program.wait_for_main_window(), 0u);
    draw_zone_over_feed(program, /*save_screenshot=*/false);
    start_scanning(program);
    ASSERT_TRUE(eventually([&] { return count_rows(database, "encounters") >= 2; }, seconds(120), 500));
    program.process.kill();  // SIGKILL, in the middle of scanning
    ASSERT_TRUE(program.process.waitForFinished(20000));
    EXPECT_EQ(program.process.exitStatus(), QProcess::CrashExit);
    players_before = query(database, "SELECT id, normalized_name FROM players ORDER BY id");
    encounters_before = count_rows(database, "encounters");
  }
  ASSERT_FALSE(players_before.empty());

  Program program(data_dir);
  ASSERT_TRUE(program.start());
  const uint32_t window = program.wait_for_main_window();
  ASSERT_NE(window, 0u) << program.process.readAllStandardError().toStdString();
  // At start-up the dashboard lists every stored player.
  const std::vector<UiNode> tree = ui_tree(program.target());
  const auto shown = query(database, "SELECT display_name FROM players ORDER BY id LIMIT 1");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(find_node(tree, "table cell", QString::fromStdString(*shown[0][0]), "Varnock"));

  ASSERT_TRUE(program.close(window));
  EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.process.exitCode(), 0);
  save_text_artifact("e2e-restart-stderr.txt", program.process.readAllStandardError());
  EXPECT_EQ(program.process.readAllStandardOutput().toStdString(), "");

  EXPECT_EQ(query(database, "SELECT id, normalized_name FROM players ORDER BY id"), players_before);
  EXPECT_EQ(count_rows(database, "encounters"), encounters_before);
  EXPECT_EQ(count_rows(database, "scan_zones"), 1);
  const auto matches = query(database, "SELECT ended_at FROM matches ORDER BY id");
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_FALSE(matches[0][0].has_value()) << "the killed run's match keeps no end time";
  EXPECT_TRUE(matches[1][0].has_value()) << "the closed run's match is stamped";
}

// Without a notification service the announcement is the program's one line on standard output.
TEST_F(DesktopSession, AnnouncesOnStandardOutputWithoutANotificationService) {
  BareBus bus;
  ASSERT_FALSE(bus.address.isEmpty());
  ASSERT_EQ(run(VARNOCK_PYTHON, {VARNOCK_UI_PROBE, "ready"}, 30000, session().probe_environment(bus.address))
                .exit_code,
            0);
  Program program(data_dir, bus.address);
  ASSERT_TRUE(program.start());
  const uint32_t window = program.wait_for_main_window();
  ASSERT_NE(window, 0u) << program.process.readAllStandardError().toStdString();
  draw_zone_over_feed(program, /*save_screenshot=*/false);
  start_scanning(program);

  const QByteArray expected = "Varnock: Varnock found a likely match: " + CONFIRMED_PREFIX.toUtf8();
  ASSERT_TRUE(eventually([&] { return program.out().contains(expected); }, seconds(150), 500))
      << "players: " << count_rows(database, "players");
  ASSERT_TRUE(program.close(window));
  EXPECT_EQ(program.process.exitCode(), 0);
  save_text_artifact("e2e-fallback-stderr.txt", program.process.readAllStandardError());

  // One line for the one announced player (its cool-down keeps it from repeating), nothing else.
  const QList<QByteArray> lines = program.out().trimmed().split('\n');
  ASSERT_EQ(lines.size(), 1) << program.out().toStdString();
  EXPECT_TRUE(lines[0].startsWith(expected)) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].endsWith(". Confidence: 96%. Source: Test Tracker.")) << lines[0].toStdString();
}

}  // namespace
}  // namespace varnock
