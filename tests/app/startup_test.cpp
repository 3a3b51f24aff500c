/*
 * Runs the whole start-up, from the agreement dialog to the exit status, against temporary
 * directories and an in-memory secret store. start() blocks while a dialog or the main window is
 * open, so the tests register test::when callbacks first; each is tried again until it returns
 * true. Results are copied into locals inside the callbacks and checked after start() returns.
 * Files stay in the data directory between two starts of the same test, which is how the second
 * one finds the stored acceptance.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "app/dialogs/text_dialogs.h"
#include "app/main_window.h"
#include "app/message_boxes.h"
#include "platform/secret_store.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

// The tests get no pointer to the window from start(), so it is looked up among the top-level
// widgets. Null means not visible yet, and the callbacks then wait for another try.
MainWindow* main_window() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* window = qobject_cast<MainWindow*>(w); window && window->isVisible()) return window;
  return nullptr;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qt_app();
    MessageBoxes::set_scripted(true);
    MessageBoxes::clear_shown();
    std::filesystem::create_directories(root.path() / "profiles");
  }
  void TearDown() override { MessageBoxes::set_scripted(false); }

  int start() { return start_varnock(test::qt_app(), secrets, root.path()); }

  test::TempDir root;
  test::TempDir data;
  // Built from data.path(), so it must be declared after data.
  test::ScopedEnv data_dir{"VARNOCK_DATA_DIR", (data.path() / "varnock").string()};
  MemorySecretStore secrets;
};

TEST_F(Startup, DecliningTheAgreementExitsBeforeAnythingIsWritten) {
  bool ok_was_disabled = false;
  test::when([&] {
    auto* dialog = qobject_cast<LegalDialog*>(QApplication::activeModalWidget());
    if (!dialog) return false;
    // Read before reject(), while the dialog is still open.
    ok_was_disabled = !dialog->buttons()->button(QDialogButtonBox::Ok)->isEnabled();
    dialog->reject();
    return true;
  });
  EXPECT_EQ(start(), 0);
  EXPECT_TRUE(ok_was_disabled);
  EXPECT_FALSE(std::filesystem::exists(data.path() / "varnock" / "varnock.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "varnock" / "settings.json"));
}

TEST_F(Startup, AcceptingOpensTheWindowAndTheNextStartSkipsTheAgreement) {
  test::when([&] {
    auto* dialog = qobject_cast<LegalDialog*>(QApplication::activeModalWidget());
    if (!dialog) return false;
    // OK is disabled until the box is ticked, and a disabled button ignores clicks, so the order
    // matters.
    dialog->agree_box()->setChecked(true);
    QTest::mouseClick(dialog->buttons()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    return true;
  });
  QString status;
  test::when([&] {
    MainWindow* window = main_window();
    if (!window) return false;
    status = window->status_text();
    // Closing the window lets start() return.
    window->close();
    return true;
  });
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(status, "Match started");
  EXPECT_TRUE(std::filesystem::exists(data.path() / "varnock" / "varnock.sqlite"));
  EXPECT_NE(test::read_file(data.path() / "varnock" / "settings.json").find("\"legal.accepted\": true"),
            std::string::npos);

  bool agreement_shown = false;
  test::when([&] {
    if (qobject_cast<LegalDialog*>(QApplication::activeModalWidget())) agreement_shown = true;
    MainWindow* window = main_window();
    if (!window) return false;
    window->close();
    return true;
  });
  EXPECT_EQ(start(), 0);
  EXPECT_FALSE(agreement_shown);
}

TEST_F(Startup, AnUnusableDatabaseIsReportedWithStatusOne) {
  std::filesystem::create_directories(data.path() / "varnock");
  test::write_file(data.path() / "varnock" / "varnock.sqlite", std::string(4096, 'x'));  // not SQLite
  // With the agreement already accepted no dialog opens, so this test needs no callback to get
  // start() past it.
  AppSettings(secrets).set("legal.accepted", "Yes");  // any letter case of yes counts
  EXPECT_EQ(start(), 1);
  // Stops the test here if nothing was recorded, as back() on an empty list is undefined.
  ASSERT_FALSE(MessageBoxes::shown().empty());
  EXPECT_EQ(MessageBoxes::shown().back().kind, MessageBoxes::Kind::Critical);
  EXPECT_TRUE(MessageBoxes::shown().back().text.startsWith("The encounter history could not be opened"));
  EXPECT_EQ(test::read_file(data.path() / "varnock" / "varnock.sqlite"), std::string(4096, 'x'))
      << "nothing overwritten";
}

}  // namespace
}  // namespace varnock
