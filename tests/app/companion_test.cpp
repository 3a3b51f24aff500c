// link: varnock_capture_screen
// The main window's ways to stay out of the game's way, on an X server of the test's own (key grabs
// and the tray selection belong to a display): the tray host driving a scan, the global key while
// another client has the focus, a key another client holds, each player's history from the
// dashboard, and the export from the File menu.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QPainter>
#include <QPixmap>
#include <QTableWidget>
#include <QTest>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/dialogs/history_dialog.h"
#include "app/dialogs/shortcuts_dialog.h"
#include "app/main_window_probe.h"
#include "app/message_boxes.h"
#include "app/tray.h"
#include "platform/global_hotkey.h"
#include "support/main_window_fixture.h"
#include "support/private_display.h"
#include "support/qt_app.h"
#include "support/tray_host.h"
#include "support/xdotool.h"

namespace varnock {
namespace {

using test::xdotool;

// Another X client: a window of its own that takes the focus, and grabs of its own.
class OtherClient {
 public:
  // With a null display name xcb reads DISPLAY, so an OtherClient has to be built after
  // SetUpTestSuite has pointed that variable at the test's own server.
  OtherClient() : c_(xcb_connect(nullptr, nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  // Disconnecting makes the server destroy this client's window and drop its grabs, so a key stays
  // held just as long as the object lives.
  ~OtherClient() { xcb_disconnect(c_); }
  // A copy would share the connection and disconnect it twice.
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  void take_focus() {
    // The server refuses the focus to a window that isn't viewable, so the map comes first. The
    // closing sync() means the focus has been dealt with before the caller sends keys from another
    // process, whose requests have no fixed order against this connection's.
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, 1300, 50, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
    xcb_map_window(c_, w);
    sync();
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    sync();
  }
  // Grabs a keycode with the given modifiers on the root; true when the server granted it.
  bool grab(xcb_keycode_t keycode, std::uint16_t modifiers) {
    // The checked form keeps the error for xcb_request_check, which waits for the server's
    // verdict. If another client already holds the same key with the same modifiers, the server
    // answers with an access error.
    const xcb_void_cookie_t cookie = xcb_grab_key_checked(c_, 1, screen_->root, modifiers, keycode,
                                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(xcb_request_check(c_, cookie), &std::free);
    return !error;
  }
  // The keycode the server gives a keysym (a-z only: their keysym is their ASCII code).
  xcb_keycode_t keycode_of(char letter) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    // Both ends of the range are valid keycodes, hence the + 1: 8 to 255 gives 248.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> map(
        xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr),
        &std::free);
    // Zero can stand for "not found" here and at the end, because X keycodes start at 8.
    if (!map) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    // The reply is one flat table with keysyms_per_keycode entries for each keycode. With 7 per
    // keycode, i = 2 and j = 1 is entry 15, and the keycode is min_keycode + 2.
    for (int i = 0; i < count; ++i)
      for (int j = 0; j < map->keysyms_per_keycode; ++j)
        if (syms[i * map->keysyms_per_keycode + j] == static_cast<xcb_keysym_t>(letter))
          return static_cast<xcb_keycode_t>(setup->min_keycode + i);
    return 0;
  }

 private:
  // Forces a round trip. The server handles one connection's requests in order, so once this reply
  // is here all earlier requests have been carried out. The reply is allocated by xcb and belongs
  // to the caller, hence the free.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_;
  // Points into the connection's setup data: valid until the disconnect, and not to be freed by
  // itself.
  xcb_screen_t* screen_ = nullptr;
};

// A file that can't be opened reads as an empty string, so a check that some text is absent means
// little unless another check finds text in the same file.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CompanionTest : public test::MainWindowFixture {
 protected:
  // gtest runs this once, before the first fixture object of the suite is built. The static
  // display then serves all the suite's tests, so server state such as Num Lock carries over from
  // one test to the next.
  static void SetUpTestSuite() {
    static const test::PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.name().c_str(), 1);
  }
};

TEST_F(CompanionTest, TheTrayMenuDrivesTheScanShowsTheWindowAndQuitEndsTheMatch) {
  // The host is up before the window opens, so the tray has somewhere to put its icon.
  test::TrayHost host;
  // The program's own icon, as an installed copy has it.
  std::filesystem::create_directories(root.path() / "assets");
  std::filesystem::copy_file(std::filesystem::path(VARNOCK_SOURCE_DIR) / "assets" / "varnock-icon.png",
                             root.path() / "assets" / "varnock-icon.png");
  MainWindow& w = open();
  MainWindowProbe p(w);
  Tray* tray = p.tray();
  ASSERT_NE(tray, nullptr);
  // The icon arrives through the event loop, not within open(), so the wait keeps events running
  // for up to ten seconds.
  ASSERT_TRUE(QTest::qWaitFor([&] { return tray->icon() != nullptr; }, 10000)) << "no icon beside a tray host";
  EXPECT_EQ(tray->icon()->toolTip(), "Varnock: READY");

  // A picture of the tray host's strip with the icon's menu under it, for the user's guide.
  {
    QTest::qWait(300);  // let the host lay the icon out
    QScreen* screen = QGuiApplication::primaryScreen();
    const int width = screen->geometry().width();
    const QPixmap strip = screen->grabWindow(0, width - 300, 0, 300, 34);
    const QPixmap menu = tray->menu()->grab();
    // The strip takes 34 rows, then come a 4 pixel gap, the menu and 4 more pixels. A 120 by 90
    // menu gives a 300 by 132 picture with the menu at x = 176, y = 38.
    QPixmap picture(300, 34 + menu.height() + 8);
    // A new QPixmap holds undefined pixels, and the strip and menu don't cover all of it.
    picture.fill(Qt::black);
    QPainter painter(&picture);
    painter.drawPixmap(0, 0, strip);
    painter.drawPixmap(300 - menu.width() - 4, 38, menu);
    painter.end();
    const std::filesystem::path artifacts = std::filesystem::path(VARNOCK_BINARY_DIR) / "artifacts";
    std::filesystem::create_directories(artifacts);
    picture.save(QString::fromStdString((artifacts / "tray.png").string()));
  }

  // The action is triggered directly, with no menu open. Timer, badge, tooltip and action text are
  // read at once, so they must have changed by the time trigger() returns.
  tray->toggle_scan_action()->trigger();
  EXPECT_TRUE(p.scan_timer().isActive());
  EXPECT_EQ(p.live_badge()->text(), "LIVE SCANNING");
  EXPECT_EQ(tray->icon()->toolTip(), "Varnock: LIVE SCANNING");
  EXPECT_EQ(tray->toggle_scan_action()->text(), "Stop Scan");
  tray->toggle_scan_action()->trigger();
  EXPECT_FALSE(p.scan_timer().isActive());
  EXPECT_EQ(tray->icon()->toolTip(), "Varnock: READY");

  // The badge's own button keeps the tray in step too.
  p.scan_button()->click();
  EXPECT_EQ(tray->toggle_scan_action()->text(), "Stop Scan");
  p.scan_button()->click();

  // The scan above ran with the main window hidden; the tray's show action is what brings it up.
  EXPECT_FALSE(w.isVisible());
  tray->show_action()->trigger();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

  // Read now, because the probe can't be used once the window is gone.
  const RowId match = *p.current_match_id();
  tray->quit_action()->trigger();
  EXPECT_FALSE(w.isVisible());
  // From here w, p and tray refer to destroyed objects and must not be touched.
  window.reset();  // what the program's end would do after the close
  // A new database object on the same file shows that the end time reached the disk, not just the
  // old object's memory.
  db = std::make_unique<VarnockDB>(data.path() / "varnock.sqlite");
  ASSERT_TRUE(db->match(match).has_value());
  EXPECT_TRUE(db->match(match)->ended_at.has_value()) << "Quit stamps the match end as closing does";
}

// Real key events through XTEST while a window of another client has the focus, Num Lock off and on.
TEST_F(CompanionTest, TheGlobalKeyStartsAndStopsScanningWhileAnotherProgramHasTheFocus) {
  // The setting has to be there before open(), which binds the key.
  ASSERT_TRUE(settings->set("shortcuts.toggle_scan", "Ctrl+Alt+S").ok());
  MainWindow& w = open();
  MainWindowProbe p(w);
  // A key that can't be bound would put its own message here, as the test with the held key shows.
  EXPECT_EQ(w.status_text(), "Match started") << "the key was bound without a word";
  EXPECT_EQ(p.hotkey()->combination(), "Ctrl+Alt+S");
  OtherClient other;
  other.take_focus();

  // The key comes from another process by way of the server, so its effect has to be awaited with
  // the event loop running.
  xdotool("key ctrl+alt+s");
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.scan_timer().isActive(); }, 5000));
  EXPECT_EQ(p.live_badge()->text(), "LIVE SCANNING");

  // X counts Num Lock as a modifier and matches grabs exactly: a grab for Ctrl+Alt+S alone doesn't
  // fire while it is on. The same key must now stop the scan that it started.
  xdotool("key Num_Lock");
  xdotool("key ctrl+alt+s");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !p.scan_timer().isActive(); }, 5000)) << "Num Lock on";
  EXPECT_EQ(w.status_text(), "Scan stopped");
  // Switches the lock off again for the tests that follow on the same server.
  xdotool("key Num_Lock");
}

TEST_F(CompanionTest, AKeyAnotherProgramHoldsIsReportedInTheStatusBar) {
  OtherClient other;
  const xcb_keycode_t s = other.keycode_of('s');
  ASSERT_NE(s, 0);
  // Mod1 is the modifier that Alt is normally mapped to. The grab must come before open(), so that
  // the window finds the key already taken.
  ASSERT_TRUE(other.grab(s, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
  ASSERT_TRUE(settings->set("shortcuts.toggle_scan", "Ctrl+Alt+S").ok());
  MainWindow& w = open();
  EXPECT_TRUE(w.status_text().startsWith("Global scan key: ")) << w.status_text().toStdString();
  EXPECT_TRUE(w.status_text().contains("Ctrl+Alt+S")) << w.status_text().toStdString();
}

TEST_F(CompanionTest, TheShortcutsDialogStoresAndBindsTheNewKey) {
  MainWindow& w = open();
  MainWindowProbe p(w);
  EXPECT_TRUE(p.hotkey()->combination().isEmpty());
  // Set up beforehand because open_shortcuts() doesn't return until the modal dialog closes.
  // Returning false says the dialog isn't there yet.
  test::when([] {
    auto* dialog = qobject_cast<ShortcutsDialog*>(QApplication::activeModalWidget());
    if (!dialog) return false;
    dialog->key_edit->setKeySequence(QKeySequence("Ctrl+Alt+D"));
    test::save_artifact(*dialog, "shortcuts.png");
    dialog->save();
    return true;
  });
  w.open_shortcuts();
  EXPECT_EQ(settings->get("shortcuts.toggle_scan"), "Ctrl+Alt+D");
  EXPECT_EQ(p.hotkey()->combination(), "Ctrl+Alt+D");
  OtherClient other;
  other.take_focus();
  // Pressing the key shows that the new binding works at the server without the window being
  // reopened.
  xdotool("key ctrl+alt+d");
  ASSERT_TRUE(QTest::qWaitFor([&] { return p.scan_timer().isActive(); }, 5000));
  w.toggle_scan();
}

TEST_F(CompanionTest, HistoryOpensForTheSelectedPlayerFromTheButtonAndTheRowMenu) {
  // This match exists before open() starts the current one, so the player ends up with one
  // encounter in each of two matches.
  const RowId earlier = db->create_match("Apex Legends");
  db->save_detection("PixelRogue", "Apex Legends", "kill_feed", "PixelRogue eliminated", 88, earlier);
  MainWindow& w = open();
  MainWindowProbe p(w);
  db->save_detection("PixelRogue", "Apex Legends", "kill_feed", "PixelRogue eliminated", 91, *p.current_match_id());
  // The detection went straight into the database, so the dashboard has to be told to read it.
  w.refresh_dashboard();
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

  // With no row selected the click must leave just a message; a modal dialog here would hold up
  // the test, as nothing is waiting to close it.
  p.history_button()->click();
  EXPECT_EQ(w.status_text(), "History: select a player first");

  ASSERT_GE(p.dashboard()->rowCount(), 1);
  p.dashboard()->selectRow(0);
  QStringList seen;
  int encounters = 0;
  // Serves both ways of opening the dialog. It copies what it needs first, then reject() ends the
  // modal loop and lets the opening call return.
  const auto read_and_close = [&] {
    auto* dialog = qobject_cast<HistoryDialog*>(QApplication::activeModalWidget());
    if (!dialog) return false;
    if (seen.isEmpty()) test::save_artifact(*dialog, "history.png");
    seen << dialog->name_label->text();
    encounters = dialog->encounters->rowCount();
    dialog->reject();
    return true;
  };
  test::when(read_and_close);
  p.history_button()->click();
  ASSERT_EQ(seen.size(), 1);
  EXPECT_TRUE(seen.back().contains("PixelRogue"));
  EXPECT_EQ(encounters, 2) << "both matches' encounters";

  // The row's context menu.
  test::when([] {
    // The menu is closed before the action is triggered, because the action opens a modal dialog
    // and may not return until that is closed.
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return false;
    for (QAction* action : menu->actions()) {
      if (action->text() == "History") {
        menu->close();
        action->trigger();
        return true;
      }
    }
    return false;
  });
  // Both waiters are in place before the menu opens: the one above looks for a popup, this one for
  // the modal dialog that follows.
  test::when(read_and_close);
  const QRect cell = p.dashboard()->visualItemRect(p.dashboard()->item(0, 0));
  // Emits the signal a right click would cause, with a point inside the first row in the table's
  // viewport coordinates.
  emit p.dashboard()->customContextMenuRequested(cell.center());
  (void)QTest::qWaitFor([&] { return seen.size() == 2; }, 5000);
  ASSERT_EQ(seen.size(), 2);
}

TEST_F(CompanionTest, ExportWritesTheCurrentMatchOrEveryMatchToTheChosenFile) {
  const RowId earlier = db->create_match("Apex Legends");
  db->save_detection("OldTimer", "Apex Legends", "kill_feed", "OldTimer eliminated", 70, earlier);
  MainWindow& w = open();
  MainWindowProbe p(w);
  db->save_detection("VellumTundra", "Apex Legends", "kill_feed", "raw", 90, *p.current_match_id());

  // Looks the entry up by its visible texts, so renaming the menu or the entry makes the assertion
  // below fail.
  QAction* export_action = nullptr;
  for (QAction* menu : w.menuBar()->actions())
    if (menu->text() == "File")
      for (QAction* entry : menu->menu()->actions())
        if (entry->text() == "Export History...") export_action = entry;
  ASSERT_NE(export_action, nullptr);

  const std::filesystem::path match_file = data.path() / "match.csv";
  // Answers are queued before the trigger, since the export asks for the scope and then the file
  // while trigger() runs. Choice 0 is the current match, 1 is all matches.
  MessageBoxes::queue_choice(0);
  MessageBoxes::queue_file(QString::fromStdString(match_file.string()));
  export_action->trigger();
  const std::string match_csv = read_text(match_file);
  EXPECT_NE(match_csv.find("VellumTundra"), std::string::npos) << match_csv;
  EXPECT_EQ(match_csv.find("OldTimer"), std::string::npos) << "only the current match";
  EXPECT_EQ(w.status_text(), "Exported 1 encounter(s) to " + QString::fromStdString(match_file.string()));

  const std::filesystem::path all_file = data.path() / "all";  // the extension is added
  MessageBoxes::queue_choice(1);
  MessageBoxes::queue_file(QString::fromStdString(all_file.string()));
  export_action->trigger();
  const std::string all_csv = read_text(data.path() / "all.csv");
  EXPECT_NE(all_csv.find("OldTimer"), std::string::npos);
  EXPECT_NE(all_csv.find("VellumTundra"), std::string::npos);

  MessageBoxes::queue_choice(-1);  // the question closed: nothing is asked or written after it
  // Boxes from the two exports above are already in the list, so the check is on the difference:
  // one more, the question itself.
  const std::size_t shown = MessageBoxes::shown().size();
  export_action->trigger();
  EXPECT_EQ(MessageBoxes::shown().size(), shown + 1);
}

}  // namespace
}  // namespace varnock
