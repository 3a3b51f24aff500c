// The tray icon against a real tray host (trayer) on an X server of the test's own.

#include "app/tray.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "support/private_display.h"
#include "support/qt_app.h"
#include "support/tray_host.h"
#include "support/xdotool.h"

namespace varnock {
namespace {

using namespace std::chrono_literals;
using test::TrayHost;

// A plain X connection of the test, for what the X server itself says.
class XView {
 public:
  XView() : c_(xcb_connect(nullptr, nullptr)) { root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }
  ~XView() { xcb_disconnect(c_); }
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;

  xcb_window_t tray_owner() {
    const char name[] = "_NET_SYSTEM_TRAY_S0";
    auto atom = reply(xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, sizeof name - 1, name), nullptr));
    if (!atom) return XCB_NONE;
    auto owner = reply(xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atom->atom), nullptr));
    return owner ? owner->owner : XCB_NONE;
  }
  xcb_window_t parent(xcb_window_t w) {
    auto tree = reply(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
    return tree ? tree->parent : XCB_NONE;
  }
  xcb_window_t root() const { return root_; }
  // The centre of a window in root coordinates.
  QPoint centre(xcb_window_t w) {
    auto geometry = reply(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr));
    auto moved = reply(xcb_translate_coordinates_reply(
        c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr));
    if (!geometry || !moved) return {};
    return {moved->dst_x + geometry->width / 2, moved->dst_y + geometry->height / 2};
  }

 private:
  template <typename T>
  static std::unique_ptr<T, decltype(&std::free)> reply(T* r) {
    return {r, &std::free};
  }
  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_NONE;
};

template <typename Predicate>
bool wait_for(Predicate done, int ms = 8000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (done()) return true;
    QTest::qWait(20);
  }
  return done();
}

// The window Qt docks into the tray for an icon.
QWidget* docked_icon_widget() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "QSystemTrayIconSys") return w;
  return nullptr;
}

// The icon's X window once the tray host has reparented it into its own (Qt may make the window
// anew for the tray's visual, so its id is read each time); XCB_NONE until then.
xcb_window_t embedded_icon_window(XView& x) {
  QWidget* widget = docked_icon_widget();
  if (!widget) return XCB_NONE;
  const auto window = static_cast<xcb_window_t>(widget->winId());
  const xcb_window_t parent = x.parent(window);
  return parent != XCB_NONE && parent != x.root() ? window : XCB_NONE;
}

using test::xdotool;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One tray selection per display: a server of the test's own, so tests beside it never meet
    // this host.
    static const test::PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.name().c_str(), 1);
    test::qt_app();
  }
};

TEST_F(TrayTest, AppearsWithTheHostFollowsTheBadgeAndGoesWithIt) {
  XView x;
  ASSERT_EQ(x.tray_owner(), static_cast<xcb_window_t>(XCB_NONE));
  Tray tray(QIcon(), nullptr, 50);
  QSignalSpy presence(&tray, &Tray::icon_present_changed);
  EXPECT_EQ(tray.icon(), nullptr) << "an icon without a tray host";
  QTest::qWait(200);
  EXPECT_EQ(tray.icon(), nullptr);

  TrayHost host;
  ASSERT_TRUE(wait_for([&] { return x.tray_owner() != XCB_NONE; })) << "trayer never took the tray selection";
  ASSERT_TRUE(wait_for([&] { return tray.icon() != nullptr; })) << "the icon did not follow the host";
  EXPECT_EQ(presence.count(), 1);
  EXPECT_TRUE(tray.icon()->isVisible());
  // Docked for real: trayer reparents the icon's window into its own.
  ASSERT_TRUE(wait_for([&] { return embedded_icon_window(x) != XCB_NONE; })) << "trayer never embedded the icon";

  EXPECT_EQ(tray.icon()->toolTip(), "Varnock: READY");
  EXPECT_EQ(tray.toggle_scan_action()->text(), "Start Scan");
  const QImage ready = tray.icon()->icon().pixmap(32, 32).toImage();
  tray.set_live(true);
  EXPECT_EQ(tray.icon()->toolTip(), "Varnock: LIVE SCANNING");
  EXPECT_EQ(docked_icon_widget()->toolTip(), "Varnock: LIVE SCANNING");
  EXPECT_EQ(tray.toggle_scan_action()->text(), "Stop Scan");
  EXPECT_NE(tray.icon()->icon().pixmap(32, 32).toImage(), ready) << "the live icon looks like the ready one";
  tray.set_live(false);
  EXPECT_EQ(tray.icon()->toolTip(), "Varnock: READY");
  EXPECT_EQ(tray.icon()->icon().pixmap(32, 32).toImage(), ready);

  host.stop();
  ASSERT_TRUE(wait_for([&] { return tray.icon() == nullptr; })) << "the icon outlived its host";
  EXPECT_EQ(presence.count(), 2);

  TrayHost again;  // a host that starts later is found too
  ASSERT_TRUE(wait_for([&] { return tray.icon() != nullptr; }));
}

TEST_F(TrayTest, ClicksAndTheMenuDriveTheSignals) {
  XView x;
  TrayHost host;
  ASSERT_TRUE(wait_for([&] { return x.tray_owner() != XCB_NONE; }));
  Tray tray(QIcon(), nullptr, 50);
  ASSERT_TRUE(wait_for([&] { return embedded_icon_window(x) != XCB_NONE; }));
  QTest::qWait(200);  // let trayer lay the icon out
  const QPoint centre = x.centre(embedded_icon_window(x));
  ASSERT_FALSE(centre.isNull());

  QSignalSpy show(&tray, &Tray::show_requested);
  QSignalSpy toggle(&tray, &Tray::toggle_scan_requested);
  QSignalSpy quit(&tray, &Tray::quit_requested);
  xdotool("mousemove " + std::to_string(centre.x()) + " " + std::to_string(centre.y()) + " click 1");
  ASSERT_TRUE(show.wait(3000)) << "a click on the icon did not ask to show the window";

  tray.set_live(true);
  xdotool("mousemove " + std::to_string(centre.x()) + " " + std::to_string(centre.y()) + " click 3");
  ASSERT_TRUE(wait_for([&] { return tray.menu()->isVisible(); })) << "a right click did not open the menu";
  QAction* stop = tray.toggle_scan_action();
  EXPECT_EQ(stop->text(), "Stop Scan");
  const QPoint item = tray.menu()->mapToGlobal(tray.menu()->actionGeometry(stop).center());
  xdotool("mousemove " + std::to_string(item.x()) + " " + std::to_string(item.y()) + " click 1");
  ASSERT_TRUE(toggle.wait(3000)) << "the menu's Stop Scan did nothing";
  EXPECT_EQ(show.count(), 1);

  tray.show_action()->trigger();
  EXPECT_EQ(show.count(), 2);
  tray.quit_action()->trigger();
  EXPECT_EQ(quit.count(), 1);
  EXPECT_EQ(toggle.count(), 1);
}

TEST_F(TrayTest, ClosingTheWindowStillEndsTheProgram) {
  XView x;
  TrayHost host;
  ASSERT_TRUE(wait_for([&] { return x.tray_owner() != XCB_NONE; }));
  Tray tray(QIcon(), nullptr, 50);
  ASSERT_TRUE(wait_for([&] { return tray.icon() != nullptr; }));
  EXPECT_TRUE(QApplication::quitOnLastWindowClosed());

  QWidget window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTimer::singleShot(100, &window, &QWidget::close);
  QTimer::singleShot(8000, [] { QApplication::exit(2); });  // still running: the tray kept it alive
  EXPECT_EQ(QApplication::exec(), 0);
}

}  // namespace
}  // namespace varnock
