#pragma once

// A main window over a fresh data directory: agreement accepted, a profiles folder holding an empty
// verified directory (the window writes the shipped game profiles beside it), message boxes
// scripted, desktop notifications recorded and a fake wall clock. Tests derive from it and call
// open() once they have put what they need into the settings, the database or the profiles folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/main_window.h"
#include "app/message_boxes.h"
#include "platform/desktop_notifier.h"
#include "platform/secret_store.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "support/fake_clock.h"
#include "support/feed_painter.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

namespace varnock::test {

// Records what would have been shown on the desktop; the real notifier has its own tests.
class RecordingNotifier : public DesktopNotifier {
 public:
  bool show(const DesktopNotification& notification) override {
    shown.push_back(notification);
    return deliver;
  }
  std::vector<DesktopNotification> shown;
  bool deliver = true;
};

class MainWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    MessageBoxes::set_scripted(true);
    MessageBoxes::clear_shown();
    std::filesystem::create_directories(root.path() / "profiles");
    write_file(root.path() / "profiles" / "verified_profiles.json", R"({"profiles": []})");
    settings = std::make_unique<AppSettings>(secrets, data.path() / "settings.json");
    settings->set("legal.accepted", true);
    // Key grabs are shared by every test on the display: a test that wants the global key sets one.
    settings->set("shortcuts.toggle_scan", "");
    db = std::make_unique<VarnockDB>(data.path() / "varnock.sqlite");
  }

  void TearDown() override {
    window.reset();
    MessageBoxes::set_scripted(false);
  }

  MainWindow& open() {
    MainWindow::Options options;
    options.root = root.path();
    options.notifier = notifier;
    options.wall_clock = clock.clock();
    // The feeds tests paint are windows of this process, yet stand for another program's.
    options.own_windows = [] {
      std::vector<std::uint32_t> ids;
      for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && dynamic_cast<FeedWindow*>(widget) == nullptr)
          ids.push_back(static_cast<std::uint32_t>(widget->winId()));
      return ids;
    };
    window = std::make_unique<MainWindow>(*settings, *db, options);
    return *window;
  }

  TempDir root;
  TempDir data;
  MemorySecretStore secrets;
  FakeClock clock{2'000'000'000.0};
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::unique_ptr<AppSettings> settings;
  std::unique_ptr<VarnockDB> db;
  std::unique_ptr<MainWindow> window;
};

}  // namespace varnock::test
