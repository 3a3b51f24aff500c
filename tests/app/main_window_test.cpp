/*
 * Drives the main window as a user would, over a real database, real screen capture and OCR, and
 * scripted message boxes. A test usually prepares settings and rows, opens the window, acts on it,
 * and waits with MainWindowProbe::wait_idle before it looks at widgets and tables, because scans,
 * uploads and searches finish in the background. Rows written straight to the database after
 * opening need a refresh call before the window shows them. Time for scans comes from a fake clock
 * that the tests move by hand, while popups run on real time.
 */
#include "app/main_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QTableWidget>
#include <QTest>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/dialogs/popup_settings_dialog.h"
#include "app/dialogs/text_dialogs.h"
#include "app/dialogs/zone_editor_dialog.h"
#include "app/main_window_probe.h"
#include "app/message_boxes.h"
#include "app/qt_text.h"
#include "platform/desktop_notifier.h"
#include "platform/secret_store.h"
#include "support/fake_clock.h"
#include "support/feed_painter.h"
#include "support/http_test_server.h"
#include "support/main_window_fixture.h"
#include "support/private_display.h"
#include "support/qt_app.h"
#include "support/storage_support.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

using test::count_rows;

// A cell without an item counts as an empty text, so that the position in the list stays equal to
// the row number. Tests depend on this when they turn indexOf into a row to select.
QStringList column_texts(QTableWidget* table, int column) {
  QStringList texts;
  for (int r = 0; r < table->rowCount(); ++r)
    texts << (table->item(r, column) ? table->item(r, column)->text() : "");
  return texts;
}

// Expects a header item in each column: horizontalHeaderItem returns null where none was set.
QStringList headers(QTableWidget* table) {
  QStringList texts;
  for (int c = 0; c < table->columnCount(); ++c) texts << table->horizontalHeaderItem(c)->text();
  return texts;
}

// An X server of the suite's own: the feeds these tests read stand at fixed places, where windows
// of tests running beside them on a shared display could cover them.
class MainWindowTest : public test::MainWindowFixture {
 protected:
  // Runs once before the first test of the suite. The display is a static local, so its server
  // lasts until the process ends, and DISPLAY has to be set before Qt connects to an X server,
  // since Qt reads it at that moment.
  static void SetUpTestSuite() {
    static const test::PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.name().c_str(), 1);
  }
};

TEST_F(MainWindowTest, BuildsTheWidgetTreeAndStartsTheMatch) {
  MainWindow& w = open();
  MainWindowProbe p(w);
  EXPECT_EQ(w.windowTitle(), "Varnock");
  EXPECT_EQ(w.size(), QSize(1240, 780));

  QStringList games;
  for (int i = 0; i < p.game_combo()->count(); ++i) games << p.game_combo()->itemText(i);
  EXPECT_EQ(games, QStringList({"Apex Legends", "Call of Duty", "Fortnite"}));
  EXPECT_EQ(p.mode_combo()->currentText(), "Live Mode");
  EXPECT_EQ(p.mode_combo()->itemText(1), "Post-Match Mode");
  EXPECT_EQ(p.source_combo()->count(), 7);
  EXPECT_EQ(p.source_combo()->currentText(), "selected_region");
  EXPECT_EQ(p.interval_spin()->minimum(), 1);
  EXPECT_EQ(p.interval_spin()->maximum(), 10);
  EXPECT_EQ(p.interval_spin()->value(), 2);
  EXPECT_EQ(headers(p.zone_table()), QStringList({"On", "Name", "Source", "X", "Y", "W", "H", "Seconds"}));
  EXPECT_EQ(headers(p.dashboard()),
            QStringList({"Player", "Seen", "Confidence", "Label", "Lookup", "Link", "Status", "Notes"}));
  EXPECT_EQ(p.zone_table()->objectName(), "zoneTable");
  EXPECT_EQ(p.dashboard()->objectName(), "dashboardTable");
  EXPECT_EQ(p.scan_button()->objectName(), "primaryButton");
  EXPECT_EQ(p.scan_button()->text(), "Start Scan");
  EXPECT_EQ(p.live_badge()->text(), "READY");
  EXPECT_EQ(p.live_badge()->objectName(), "liveBadge");
  // isHidden rather than isVisible: the window has not been shown here, so isVisible would be
  // false for every child whatever its own state.
  EXPECT_TRUE(p.dashboard_popup_top()->isHidden());
  EXPECT_TRUE(p.dashboard_popup_bottom()->isHidden());
  EXPECT_EQ(p.raw_ocr()->placeholderText(), "OCR text");
  EXPECT_EQ(p.performance_label()->text(),
            "CPU 0.0% | Memory 0.0 MB | Scan 0.0 ms | OCR queue 0 | Lookup queue 0");

  QStringList menus;
  for (QAction* action : w.menuBar()->actions()) menus << action->text();
  EXPECT_EQ(menus, QStringList({"File", "Settings", "Account", "Help"}));
  auto* splitter = w.findChild<QSplitter*>();
  ASSERT_NE(splitter, nullptr);
  EXPECT_EQ(splitter->count(), 2);

  EXPECT_EQ(w.status_text(), "Match started");
  // Opening the window already creates a match row. Its end stays unset until the window closes,
  // which ClosingStampsTheMatchEndAndClosesTheDatabase checks.
  ASSERT_TRUE(p.current_match_id().has_value());
  const std::optional<MatchRow> match = db->match(*p.current_match_id());
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->game_name, "Apex Legends");
  EXPECT_EQ(match->source_type, "selected_region");
  EXPECT_FALSE(match->ended_at.has_value());
  EXPECT_TRUE(std::filesystem::exists(root.path() / "profiles" / "apex_legends.json"));
}

// The controls widen after they are built (the window's style sheet, longer figures while scanning);
// the scrolling pane that holds them must still show them whole, without a sideways scroll bar.
TEST_F(MainWindowTest, ControlsPaneShowsTheStyledControlsWhole) {
  // Stored before the window opens, so the zone table has a filled row when the controls are
  // measured.
  db->save_scan_zone("Apex Legends", "kill_feed", 42, 122, 596, 196, "selected_region");
  MainWindow& w = open();
  MainWindowProbe p(w);
  // Short enough that the pane scrolls: its scroll bar takes width from the controls.
  w.resize(1240, 560);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // Figures as long as a busy scan gives them.
  p.performance_label()->setText(
      "CPU 100.0% | Memory 1234.5 MB | Scan 1234.5 ms | OCR queue 0 | Lookup queue 0");
  // Lets the event loop run so that the longer label text reaches the layout before anything is
  // measured.
  QTest::qWait(50);
  auto* pane = w.findChild<QScrollArea*>();
  ASSERT_NE(pane, nullptr);
  QWidget* controls = pane->widget();
  // The pane must be at least as wide as the least width its content asks for; otherwise Qt would
  // need the sideways scroll bar.
  EXPECT_GE(pane->viewport()->width(), controls->minimumSizeHint().width());
  EXPECT_FALSE(pane->horizontalScrollBar()->isVisible());
  for (QWidget* child : controls->findChildren<QWidget*>()) {
    // findChildren also returns nested widgets, whose geometry is relative to their own parent.
    // Only direct children of the controls can be compared with the viewport.
    if (!child->isVisible() || child->parentWidget() != controls) continue;
    EXPECT_LE(child->geometry().right(), pane->viewport()->width())
        << child->metaObject()->className() << " " << child->objectName().toStdString();
  }
}

TEST_F(MainWindowTest, StartUpListsEveryStoredPlayerThenOnlyThisMatch) {
  // The match and its player exist before the window opens, so they belong to an earlier run from
  // the window's point of view.
  const RowId old_match = db->create_match("Apex Legends");
  db->save_detection("OldTimer", "Apex Legends", "kill_feed", "OldTimer", 40, old_match);
  MainWindow& w = open();
  MainWindowProbe p(w);
  EXPECT_EQ(column_texts(p.dashboard(), 0), QStringList({"OldTimer"}));
  p.mode_combo()->setCurrentText("Post-Match Mode");  // any refresh narrows the list to this run's match
  // The player is still stored but was seen in old_match, and this run's match has no sightings
  // yet.
  EXPECT_EQ(p.dashboard()->rowCount(), 0);
}

TEST_F(MainWindowTest, ScanLoopStoresNamesStableInTwoOfThreeFrames) {
  // A real window painting a kill feed at a known place, scanned through the real capture and OCR.
  test::FeedWindow feed("Varnock test feed",
                        {"PixelRogue eliminated VellumTundra", "EchoViper knocked down Sn1perFox"},
                        QRect(40, 300, 640, 140), test::kill_feed_style());
  ASSERT_TRUE(test::show_and_wait(feed));
  MainWindow& w = open();
  MainWindowProbe p(w);
  // The zone has the same rectangle as the feed window above, so the capture holds the feed and
  // nothing around it.
  db->save_scan_zone("Apex Legends", "kill_feed", 40, 300, 640, 140, "selected_region", true, 2.0);
  db->save_scan_zone("Apex Legends", "kill_feed", 0, 0, 50, 50, "selected_region", false, 2.0);  // disabled
  // The zones were written straight to the database, so the table has to be told to reload.
  w.refresh_zones();
  EXPECT_EQ(p.zone_table()->item(0, 0)->checkState(), Qt::Checked);
  EXPECT_EQ(p.zone_table()->item(1, 0)->checkState(), Qt::Unchecked);
  EXPECT_EQ(column_texts(p.zone_table(), 7), QStringList({"2.0", "2.0"}));

  // Ten seconds become 10000 ms on the timer. Timer ticks stay far apart while the test asks for
  // its frames itself.
  p.interval_spin()->setValue(10);
  w.toggle_scan();
  ASSERT_TRUE(p.scan_timer().isActive());
  EXPECT_EQ(p.scan_timer().interval(), 10000);
  EXPECT_EQ(p.scan_button()->text(), "Stop Scan");
  EXPECT_EQ(p.live_badge()->text(), "LIVE SCANNING");
  EXPECT_EQ(w.status_text(), "Scanning visible screen zones");

  w.scan_enabled_zones();

  ASSERT_TRUE(p.wait_idle());
  EXPECT_EQ(p.dashboard()->rowCount(), 0) << "one frame is not enough";
  // The text was read although no player is listed yet, so the empty dashboard comes from the
  // stability rule and not from a failed read.
  EXPECT_FALSE(p.raw_ocr()->toPlainText().isEmpty());
  // The zone is scanned every 2.0 seconds by the fake clock, so the clock moves that far before
  // the second frame.
  clock.advance(2);
  w.scan_enabled_zones();
  ASSERT_TRUE(p.wait_idle());
  const QStringList names = column_texts(p.dashboard(), 0);
  for (const char* expected : {"PixelRogue", "VellumTundra", "EchoViper", "Sn1perFox"})
    EXPECT_TRUE(names.contains(expected)) << expected << " in " << names.join(", ").toStdString();
  // Each name is stored once, although it was read in two frames: the first reading only counted
  // towards stability.
  EXPECT_EQ(count_rows(*db, "encounters"), names.size());
  // Without a verification service each lookup stores its error result twice: once by the engine,
  // once with the final score.
  EXPECT_EQ(count_rows(*db, "lookup_results"), 2 * names.size());
  // OCR confidence alone grades the player: "likely" as Tesseract reads this feed, "confirmed" where
  // the second reader was asked and read the line alike.
  EXPECT_THAT(column_texts(p.dashboard(), 3).front().toStdString(), ::testing::AnyOf("likely", "confirmed"))
      << "OCR confidence alone grades the player";

  clock.advance(2);
  w.scan_enabled_zones();  // still on screen, but in its emission cooldown
  ASSERT_TRUE(p.wait_idle());
  // The count has not moved, so a name that stays on screen does not add a sighting with each
  // frame.
  EXPECT_EQ(count_rows(*db, "encounters"), names.size());

  w.toggle_scan();
  EXPECT_FALSE(p.scan_timer().isActive());
  EXPECT_EQ(p.scan_button()->text(), "Start Scan");
  EXPECT_EQ(w.status_text(), "Scan stopped");
}

TEST_F(MainWindowTest, ZoneOffTheScreenIsDroppedAndLaterZonesStillScan) {
  test::FeedWindow feed("Varnock test feed", {"GhostRider_77 eliminated NightOwl"}, QRect(40, 500, 560, 80),
                        test::kill_feed_style());
  ASSERT_TRUE(test::show_and_wait(feed));
  MainWindow& w = open();
  MainWindowProbe p(w);
  // Saved first so that it comes before the good zone, which shows whether one failed capture ends
  // the whole tick.
  db->save_scan_zone("Apex Legends", "lobby", 50000, 50000, 100, 100, "selected_region");
  db->save_scan_zone("Apex Legends", "kill_feed", 40, 500, 560, 80, "selected_region");
  w.toggle_scan();
  w.scan_enabled_zones();
  ASSERT_TRUE(p.wait_idle());
  EXPECT_EQ(p.performance().dropped_scans(), 1);
  EXPECT_FALSE(p.raw_ocr()->toPlainText().isEmpty()) << "the zone after the failed one was scanned";
  // The failure replaces the normal scanning message in the status bar.
  EXPECT_NE(w.status_text(), "Scanning visible screen zones");
  w.refresh_performance();
  // The dropped count is added at the end of the line once there is one; the line checked at
  // start-up has no such part.
  EXPECT_TRUE(p.performance_label()->text().endsWith("Dropped 1"));
}

TEST_F(MainWindowTest, UploadParsesAtOnceAndStoresTruncatedConfidence) {
  const QImage picture =
      test::paint_feed({"PlayerOne eliminated Sn1per_X"}, QSize(560, 80), test::kill_feed_style());
  const QString path = qpath(root.path() / "shot.png");
  ASSERT_TRUE(picture.save(path));
  MainWindow& w = open();
  MainWindowProbe p(w);

  // Queues the answer of the file dialog that upload_screenshot opens, so no real dialog waits for
  // input.
  MessageBoxes::queue_file(path);
  w.upload_screenshot();
  ASSERT_TRUE(p.wait_idle());
  // One picture is enough here. The live scan needs a name in two frames, but an upload has no
  // second frame to wait for.
  EXPECT_TRUE(column_texts(p.dashboard(), 0).contains("PlayerOne"));
  const std::vector<MatchEncounterRow> encounters = db->encounters_for_match(*p.current_match_id());
  ASSERT_FALSE(encounters.empty());
  EXPECT_EQ(encounters.front().encounter.source_zone, "uploaded_screenshot");

  // Boxes shown so far are counted first, so the checks below see exactly one new box for the
  // unreadable path and none for the cancelled dialog.
  const std::size_t boxes = MessageBoxes::shown().size();
  MessageBoxes::queue_file(qpath(root.path() / "missing.png"));
  w.upload_screenshot();
  ASSERT_TRUE(p.wait_idle());
  ASSERT_EQ(MessageBoxes::shown().size(), boxes + 1);
  EXPECT_EQ(MessageBoxes::shown().back().title, "OCR");

  w.upload_screenshot();  // the dialog cancelled: nothing happens

  ASSERT_TRUE(p.wait_idle());
  EXPECT_EQ(MessageBoxes::shown().size(), boxes + 1);
}

TEST_F(MainWindowTest, ManualSearchWithAndWithoutProfileLink) {
  MainWindow& w = open();
  MainWindowProbe p(w);
  // Blanks around the name and the link must be trimmed. The lookup below also shows the
  // normalized form: lower case, without the underscore.
  p.manual_name()->setText("  TTV_Vellumcrow ");
  p.manual_url()->setText(" https://example.invalid/vellumcrow ");
  w.manual_search();
  ASSERT_TRUE(p.wait_idle());
  ASSERT_EQ(p.dashboard()->rowCount(), 1);
  const std::optional<PlayerRow> player = db->find_player_by_normalized("ttvvellumcrow");
  ASSERT_TRUE(player.has_value());
  const std::vector<LookupResultRow> rows = db->lookup_results_for_player(player->id);
  // The entered link is stored as the only result, with the current game as its evidence text.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source_name, "manual");
  EXPECT_EQ(rows[0].source_type, "creator");
  EXPECT_EQ(rows[0].source_url, "https://example.invalid/vellumcrow");
  EXPECT_EQ(rows[0].evidence_text, "Apex Legends");
  // Live Mode holds the link back and shows a notice in its place. Switching the mode refreshes
  // the table, and the same stored row then shows its address.
  EXPECT_EQ(column_texts(p.dashboard(), 5), QStringList({"Available post-match"}));
  p.mode_combo()->setCurrentText("Post-Match Mode");
  EXPECT_EQ(column_texts(p.dashboard(), 5), QStringList({"https://example.invalid/vellumcrow"}));

  // Without a link the name alone is enough to add a player, so the dashboard grows to two rows.
  p.manual_url()->clear();
  p.manual_name()->setText("Delta.V");
  w.manual_search();
  ASSERT_TRUE(p.wait_idle());
  EXPECT_EQ(p.dashboard()->rowCount(), 2);

  p.manual_name()->setText("!!!");  // cleans to nothing: nothing stored, nothing refreshed
  w.manual_search();
  ASSERT_TRUE(p.wait_idle());
  EXPECT_EQ(count_rows(*db, "players"), 2);
}

TEST_F(MainWindowTest, BlocklistIgnoreDeleteAndMarkImportant) {
  MainWindow& w = open();
  MainWindowProbe p(w);
  settings->set("privacy.blocklist", ordered_json::array({"Sn1per_X"}));
  // Feeds text in directly, without capture, and two spellings of the blocked name differ only in
  // case. Sn1per_X1 is one character longer and must get through, so the blocklist compares whole
  // names and not beginnings.
  w.process_ocr_text("sn1per_x eliminated Bravo_7\nSN1PER_X knocked Sn1per_X1", "kill_feed", 80);
  ASSERT_TRUE(p.wait_idle());
  QStringList names = column_texts(p.dashboard(), 0);
  EXPECT_FALSE(names.contains("sn1per_x"));
  EXPECT_FALSE(names.contains("SN1PER_X"));
  EXPECT_TRUE(names.contains("Bravo_7"));
  EXPECT_TRUE(names.contains("Sn1per_X1"));

  const int bravo = static_cast<int>(names.indexOf("Bravo_7"));
  p.dashboard()->setCurrentCell(bravo, 0);
  w.ignore_selected_player();
  // The row is looked up by name again before each action, so the test does not depend on the
  // selection or the row order surviving the one before.
  p.dashboard()->setCurrentCell(static_cast<int>(column_texts(p.dashboard(), 0).indexOf("Bravo_7")), 0);
  w.ignore_selected_player();
  // Bravo_7 was ignored twice but is listed once. Ignoring also leaves the stored player in the
  // dashboard, or the following steps could not select it.
  EXPECT_EQ(settings->get("privacy.blocklist"), ordered_json::array({"Sn1per_X", "Bravo_7"}));

  p.dashboard()->setCurrentCell(static_cast<int>(column_texts(p.dashboard(), 0).indexOf("Bravo_7")), 0);
  // Taken while the row is selected: the optional is empty without a selection, and the id is
  // needed to look for the player after deletion.
  const RowId bravo_id = *w.selected_player_id();
  w.mark_selected_important();
  EXPECT_EQ(db->player(bravo_id)->user_label, "important");

  p.dashboard()->setCurrentCell(static_cast<int>(column_texts(p.dashboard(), 0).indexOf("Bravo_7")), 0);
  // The scripted answer must be queued before the call that asks. The first answer declines and
  // the player stays; the second confirms and both the row and the dashboard entry go.
  MessageBoxes::queue_answer(false);
  w.delete_selected_player();
  EXPECT_TRUE(db->player(bravo_id).has_value());
  EXPECT_EQ(MessageBoxes::shown().back().title, "Delete Player");
  EXPECT_EQ(MessageBoxes::shown().back().text, "Delete selected player?");
  p.dashboard()->setCurrentCell(static_cast<int>(column_texts(p.dashboard(), 0).indexOf("Bravo_7")), 0);
  MessageBoxes::queue_answer(true);
  w.delete_selected_player();
  EXPECT_FALSE(db->player(bravo_id).has_value());
  EXPECT_FALSE(column_texts(p.dashboard(), 0).contains("Bravo_7"));
}

TEST_F(MainWindowTest, DashboardColumnsFollowTheRules) {
  MainWindow& w = open();
  MainWindowProbe p(w);
  const RowId zero =
      db->save_detection("ZeroHero", "Apex Legends", "kill_feed", "x", 0, p.current_match_id());
  // Two sightings of the same name become one dashboard row with a count of 2.
  db->save_detection("TwiceSeen", "Apex Legends", "kill_feed", "x", 0, p.current_match_id());
  db->save_detection("TwiceSeen", "Apex Legends", "kill_feed", "x", 0, p.current_match_id());
  db->save_detection("OcrOnly", "Apex Legends", "kill_feed", "x", 92, p.current_match_id());
  (void)zero;
  w.refresh_dashboard();
  // Rows are found by name, so the test makes no claim about the sort order.
  const QStringList names = column_texts(p.dashboard(), 0);
  const int z = static_cast<int>(names.indexOf("ZeroHero"));
  const int t = static_cast<int>(names.indexOf("TwiceSeen"));
  const int o = static_cast<int>(names.indexOf("OcrOnly"));
  ASSERT_GE(z, 0);
  ASSERT_GE(t, 0);
  ASSERT_GE(o, 0);
  // A confidence of zero is shown as a figure, not as a blank cell.
  EXPECT_EQ(p.dashboard()->item(z, 2)->text(), "0");
  EXPECT_EQ(p.dashboard()->item(z, 3)->text(), "unknown");
  EXPECT_EQ(p.dashboard()->item(z, 3)->foreground().color().name(), "#666666");
  EXPECT_EQ(p.dashboard()->item(z, 4)->text(), "Unknown");
  EXPECT_EQ(p.dashboard()->item(z, 6)->text(), "Unknown");
  EXPECT_EQ(p.dashboard()->item(t, 1)->text(), "2");
  // The second sighting alone changes the status to this text, even at confidence 0.
  EXPECT_EQ(p.dashboard()->item(t, 6)->text(), "Seen before");
  EXPECT_EQ(p.dashboard()->item(o, 2)->text(), "92");
  EXPECT_EQ(p.dashboard()->item(o, 3)->text(), "likely");
  EXPECT_EQ(p.dashboard()->item(o, 3)->foreground().color().name(), "#2072c7");
  // Neither player has a look-up result. The one read at 92 shows as being searched, while the one
  // at 0 shows Unknown.
  EXPECT_EQ(p.dashboard()->item(o, 4)->text(), "Searching");
  // The name cell carries the player's id as user data, which ties a row to its player without
  // relying on the displayed text.
  EXPECT_EQ(p.dashboard()->item(o, 0)->data(Qt::UserRole).toLongLong(),
            db->find_player_by_normalized("ocronly")->id);
}

TEST_F(MainWindowTest, MarkupInNamesIsShownAsPlainText) {
  MainWindow& w = open();
  MainWindowProbe p(w);
  // The tags must reach the table cell unchanged, as characters of the name.
  p.manual_name()->setText("Bob<img src=x>_");
  w.manual_search();
  ASSERT_TRUE(p.wait_idle());
  ASSERT_EQ(p.dashboard()->rowCount(), 1);
  EXPECT_EQ(p.dashboard()->item(0, 0)->text(), "Bob<img src=x>_");
  w.show_dashboard_popup("<b>Bold</b>", 90, "<i>src</i>");
  // A QLabel guesses by default whether its text is rich text, so the format has to be set for
  // names read from the screen.
  EXPECT_EQ(p.dashboard_popup_top()->textFormat(), Qt::PlainText);
  EXPECT_TRUE(p.dashboard_popup_top()->text().contains("<b>Bold</b>"));
}

TEST_F(MainWindowTest, PopupsFollowPositionChannelAndDuration) {
  MainWindow& w = open();
  MainWindowProbe p(w);
  // The window must be on screen here, because isVisible is false for children of a hidden window
  // even after they are shown.
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // The probe hands out the window's own settings, so a change applies to the next popup without a
  // reload.
  p.notification_settings().popup_position = "bottom";
  p.notification_settings().popup_duration_seconds = 2;
  w.show_dashboard_popup("Bravo_7", 84, "Varnock Verified");
  EXPECT_TRUE(p.dashboard_popup_bottom()->isVisible());
  EXPECT_FALSE(p.dashboard_popup_top()->isVisible());
  EXPECT_EQ(p.dashboard_popup_bottom()->text(),
            "Varnock found a likely match: Bravo_7. Confidence: 84%. Source: Varnock Verified.");
  EXPECT_TRUE(p.dashboard_popup_bottom()->styleSheet().contains("padding: 13px 16px"));

  p.notification_settings().popup_position = "top";
  w.show_dashboard_popup("Bravo_7", 84, "Varnock Verified");
  // Moving the popup to the top also has to hide the one still showing at the bottom.
  EXPECT_TRUE(p.dashboard_popup_top()->isVisible());
  EXPECT_FALSE(p.dashboard_popup_bottom()->isVisible());
  // The duration is 2 seconds of real time, which the fake clock does not shorten. The check
  // repeats with the event loop running and gives up after 4 seconds.
  QTRY_VERIFY_WITH_TIMEOUT(!p.dashboard_popup_top()->isVisible(), 4000);

  // Both labels are hidden by now, so a popup that ignored the channel would show up.
  for (const char* channel : {"native", "off"}) {
    p.notification_settings().popup_channel = channel;
    w.show_dashboard_popup("Bravo_7", 84, "Varnock Verified");
    EXPECT_FALSE(p.dashboard_popup_top()->isVisible()) << channel;
    EXPECT_FALSE(p.dashboard_popup_bottom()->isVisible()) << channel;
  }
}

TEST_F(MainWindowTest, PopupSettingsDialogSavesInOneWriteAndCancelWritesNothing) {
  // Three stored values the dialog cannot use as they are: odd case, a number above 100 and a
  // colour that is not in hex form. It must open with native selected, 100 and the default colour.
  settings->set("notifications.popup_channel", "NATIVE");
  settings->set("notifications.minimum_confidence", 150);
  settings->set("notifications.popup_accent_color", "red");
  {
    PopupSettingsDialog dialog(*settings);
    EXPECT_EQ(dialog.windowTitle(), "Popup Notifications");
    EXPECT_EQ(dialog.channel->currentText(), "Windows toast only");
    EXPECT_EQ(dialog.minimum_confidence->value(), 100);
    EXPECT_EQ(dialog.accent_color->text(), "#8cff70");
    EXPECT_EQ(dialog.preview->text(),
              "Varnock found a likely match: TTV_Vellumcrow. Confidence: 100%. Source: Twitch + tracker.");
    dialog.accent_color->setText("blue");
    EXPECT_TRUE(dialog.preview->styleSheet().contains("#8cff70"))
        << "an invalid colour previews as the default";
    // Hiding the confidence removes its whole sentence from the preview, not just the figure.
    dialog.show_confidence->setChecked(false);
    EXPECT_EQ(dialog.preview->text(),
              "Varnock found a likely match: TTV_Vellumcrow. Source: Twitch + tracker.");
    dialog.reject();
  }
  // Still 150: correcting a value for display does not write it back when the dialog is dismissed.
  EXPECT_EQ(settings->get("notifications.minimum_confidence"), 150);

  PopupSettingsDialog dialog(*settings);
  dialog.minimum_confidence->setValue(85);
  dialog.save();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(dialog.save_status().ok());
  // Parses the file itself instead of asking settings, which proves that the values reached the
  // disk.
  const ordered_json reread = ordered_json::parse(test::read_file(settings->path()));
  EXPECT_EQ(reread["notifications.minimum_confidence"], 85);
  // Saving writes the corrected forms of all these fields, even those the user did not touch. The
  // duration was not set by this test, so its 7 is the default, written along with the rest.
  EXPECT_EQ(reread["notifications.popup_channel"], "native");
  EXPECT_EQ(reread["notifications.popup_accent_color"], "#8cff70");
  EXPECT_EQ(reread["notifications.popup_duration_seconds"], 7);
}

TEST_F(MainWindowTest, DrawZoneStoresTheBoxAndAddRegionTheDefault) {
  MainWindow& w = open();
  MainWindowProbe p(w);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // draw_zone blocks in a modal dialog, so the steps have to be set up before it is called. The
  // function returns false until the dialog is visible and true once it has done its work.
  test::when([] {
    auto* dialog = qobject_cast<ZoneEditorDialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return false;
    QWidget* canvas = dialog->canvas();
    // Drags from lower right to upper left, the direction in which a box needs its corners put in
    // order.
    QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(300, 200));
    QTest::mouseMove(canvas, QPoint(120, 150));
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(120, 150));
    test::save_artifact(*dialog, "zone-editor-drawn.png");
    dialog->accept();
    return true;
  });
  w.draw_zone();
  std::vector<ScanZoneRow> zones = db->scan_zones("Apex Legends");
  ASSERT_EQ(zones.size(), 1u);
  // Built from the same two points as the drag, so the expected edges follow QRect's own
  // arithmetic for swapped corners.
  const QRect box = QRect(QPoint(300, 200), QPoint(120, 150)).normalized();
  EXPECT_EQ(zones[0].x, box.x());
  EXPECT_EQ(zones[0].y, box.y());
  EXPECT_EQ(zones[0].width, box.width());
  const std::string first_name = w.current_profile()->supported_scan_zones.front();
  // The first zone name of the profile is the preselected one, since the test does not choose any.
  EXPECT_EQ(zones[0].name, first_name);
  EXPECT_EQ(column_texts(p.zone_table(), 1), QStringList({qtext(first_name)}));

  test::when([] {
    auto* dialog = qobject_cast<ZoneEditorDialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return false;
    dialog->accept();  // saved without a box
    return true;
  });
  w.draw_zone();
  EXPECT_EQ(MessageBoxes::shown().back().title, "Scan Zone");
  EXPECT_EQ(MessageBoxes::shown().back().text, "Draw a box before saving.");
  // The refused save leaves the zone drawn earlier as the only one stored.
  EXPECT_EQ(db->scan_zones("Apex Legends").size(), 1u);

  // A new zone takes its interval from this box: 3 is stored as 3.0 seconds and shown with one
  // decimal.
  p.interval_spin()->setValue(3);
  w.add_default_region();
  w.add_default_region();
  zones = db->scan_zones("Apex Legends");
  ASSERT_EQ(zones.size(), 3u);
  EXPECT_EQ(zones[2].x, 100);
  EXPECT_EQ(zones[2].width, 600);
  EXPECT_EQ(zones[2].height, 220);
  EXPECT_DOUBLE_EQ(zones[2].scan_interval_seconds, 3.0);
  EXPECT_EQ(column_texts(p.zone_table(), 7).back(), "3.0");

  // The zones belong to one game. Choosing another empties the table without deleting them, as the
  // way back to three rows shows.
  p.game_combo()->setCurrentText("Fortnite");  // the table shows the zones a scan would read
  EXPECT_EQ(p.zone_table()->rowCount(), 0);
  p.game_combo()->setCurrentText("Apex Legends");
  EXPECT_EQ(p.zone_table()->rowCount(), 3);
}

TEST_F(MainWindowTest, ProfileWithoutZoneNamesStoresNothing) {
  GameProfile empty;
  empty.game_name = "Aaa Empty Game";
  // Saved before the window opens, because the game list is filled then. The name sorts ahead of
  // the shipped games, so the window starts on it.
  ASSERT_TRUE(save_profile(empty, root.path() / "profiles").ok());
  MainWindow& w = open();
  MainWindowProbe p(w);
  EXPECT_EQ(p.game_combo()->currentText(), "Aaa Empty Game");
  // The profile offers no name for a zone, so the default region is reported in a box and not
  // stored.
  w.add_default_region();
  EXPECT_EQ(MessageBoxes::shown().back().title, "Scan Zone");
  EXPECT_TRUE(db->scan_zones().empty());
}

TEST_F(MainWindowTest, UpdateCheckBoxes) {
  MainWindow& w = open();
  MainWindowProbe p(w);
  w.check_updates();  // nothing shipped: the missing-file failure
  EXPECT_EQ(MessageBoxes::shown().back().title, "Updates");
  EXPECT_EQ(MessageBoxes::shown().back().text, "Update check unavailable: FileNotFoundError");

  std::filesystem::create_directories(root.path() / "desktop");
  // The version is above the running 0.1.0. The box puts the notes and the address in paragraphs
  // of their own and keeps the tags as text.
  test::write_file(
      root.path() / "desktop" / "update_metadata.json",
      R"({"latest_version": "0.2.0", "release_notes": "<b>Faster</b>", "download_url": "https://x.invalid"})");
  w.check_updates();
  EXPECT_EQ(MessageBoxes::shown().back().text,
            "Varnock 0.2.0 is available.\n\n<b>Faster</b>\n\nhttps://x.invalid");
  // The box belongs to the main window.
  EXPECT_EQ(MessageBoxes::shown().back().parent, &w);

  // The same version as the running one is not an update, and the other two fields may be left
  // out.
  test::write_file(root.path() / "desktop" / "update_metadata.json", R"({"latest_version": "0.1.0"})");
  w.check_updates();
  EXPECT_EQ(MessageBoxes::shown().back().text, "Varnock is up to date (0.1.0).");
}

TEST_F(MainWindowTest, DialogScreenshots) {
  PopupSettingsDialog popup(*settings);
  test::save_artifact(popup, "popup-settings.png");
  ModePolicyDialog rules("Live Mode");
  test::save_artifact(rules, "mode-rules.png");
  AccountDialog account;
  test::save_artifact(account, "account.png");
  LegalDialog agreement;
  test::save_artifact(agreement, "agreement.png");
  // Only the last picture is looked for, under the build directory; the others are there for
  // people to view.
  EXPECT_TRUE(
      std::filesystem::exists(std::filesystem::path(VARNOCK_BINARY_DIR) / "artifacts" / "agreement.png"));
}

TEST_F(MainWindowTest, ClosingStampsTheMatchEndAndClosesTheDatabase) {
  MainWindow& w = open();
  MainWindowProbe p(w);
  // Read before closing, because the id is needed to find the match again afterwards.
  const RowId match = *p.current_match_id();
  w.toggle_scan();
  w.close();
  EXPECT_FALSE(p.scan_timer().isActive());
  // The window is destroyed before the file is opened a second time. A fresh connection then shows
  // that the end time is on disk, not just in the window's own connection.
  window.reset();
  VarnockDB reopened(data.path() / "varnock.sqlite");
  ASSERT_TRUE(reopened.match(match)->ended_at.has_value());
}

// A service that holds every request until the test lets it go.
class HeldService {
 public:
  HeldService() {
    // The handler waits on the server's side in steps of 5 ms. It also watches stopping(), so
    // shutting the server down is not held up by a request still waiting.
    server_.on_post("/v1/verify", [this](const httplib::Request&, httplib::Response& res) {
      while (!released_ && !server_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      res.set_content(R"({"results": []})", "application/json");
    });
    server_.start();
  }
  // The body runs before the members are destroyed, so a waiting request is let go before server_
  // shuts down.
  ~HeldService() { release(); }
  std::string url() const { return server_.base_url(); }
  void release() { released_ = true; }
  // Runs the window's event loop (it must stay responsive) until the service has a request.
  bool wait_for_request() {
    QElapsedTimer waited;
    waited.start();
    // Ends with the first request or after 60 seconds, and then returns false if none came.
    // Blocking here instead would stop the window from handling its own events.
    while (server_.request_count() == 0 && waited.elapsed() < 60000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return server_.request_count() > 0;
  }

 private:
  test::HttpTestServer server_;
  // Written by the test's thread and read by the server's, hence atomic.
  std::atomic<bool> released_{false};
};

TEST_F(MainWindowTest, SearchAndUploadButtonsAreBusyUntilTheirAnswerIsShown) {
  HeldService service;
  // Set before the window opens, so its look-ups go to the held service.
  settings->set("api.backend_url", service.url());
  MainWindow& w = open();
  MainWindowProbe p(w);
  p.manual_name()->setText("Bravo_7");
  w.manual_search();
  ASSERT_TRUE(service.wait_for_request());
  EXPECT_FALSE(p.search_button()->isEnabled()) << "while its look-up is in flight";
  EXPECT_EQ(p.jobs_in_flight(), 1);
  // Has to come before wait_idle, since the search cannot finish while its request is held.
  service.release();
  ASSERT_TRUE(p.wait_idle());
  EXPECT_TRUE(p.search_button()->isEnabled());
  // The service answered with no results, and the searched name is listed all the same.
  EXPECT_EQ(column_texts(p.dashboard(), 0), QStringList({"Bravo_7"}));

  const QImage picture =
      test::paint_feed({"PlayerOne eliminated Sn1per_X"}, QSize(560, 80), test::kill_feed_style());
  const QString path = qpath(root.path() / "shot.png");
  ASSERT_TRUE(picture.save(path));
  MessageBoxes::queue_file(path);
  w.upload_screenshot();
  // Checked before the event loop runs again. The service has been released by now, so this upload
  // is not held up by it.
  EXPECT_FALSE(p.upload_button()->isEnabled());
  ASSERT_TRUE(p.wait_idle());
  EXPECT_TRUE(p.upload_button()->isEnabled());
}

TEST_F(MainWindowTest, TicksAreSkippedWhileOneIsInFlightAndStopKeepsWhatWasRead) {
  test::FeedWindow feed("Varnock test feed", {"PixelRogue eliminated VellumTundra"}, QRect(40, 300, 640, 80),
                        test::kill_feed_style());
  ASSERT_TRUE(test::show_and_wait(feed));
  MainWindow& w = open();
  MainWindowProbe p(w);
  db->save_scan_zone("Apex Legends", "kill_feed", 40, 300, 640, 80, "selected_region");
  w.toggle_scan();
  w.scan_enabled_zones();
  w.scan_enabled_zones();  // skipped, never queued: the first is still being read
  // One job, not two: the second call left nothing behind to run later.
  EXPECT_EQ(p.jobs_in_flight(), 1);
  ASSERT_TRUE(p.wait_idle());
  clock.advance(2);
  w.scan_enabled_zones();
  w.toggle_scan();  // stopped while the second frame is read: it is still stored
  ASSERT_TRUE(p.wait_idle());
  // Two names, each stored once. One frame stores nothing, so the frame that was being read when
  // the scan stopped must have counted.
  EXPECT_EQ(count_rows(*db, "encounters"), 2);
  EXPECT_EQ(w.status_text(), "Scan stopped");
}

TEST_F(MainWindowTest, ClosingWhileTheServiceNeverAnswers) {
  HeldService service;  // released only when the test ends
  settings->set("api.backend_url", service.url());
  MainWindow& w = open();
  MainWindowProbe p(w);
  const RowId match = *p.current_match_id();
  p.manual_name()->setText("Bravo_7");
  w.manual_search();
  ASSERT_TRUE(service.wait_for_request());
  w.close();  // aborts the request, ends the thread, stamps the match, closes the file
  // Destroying the window must also end in good time, although the service has not answered.
  window.reset();
  VarnockDB reopened(data.path() / "varnock.sqlite");
  EXPECT_TRUE(reopened.match(match)->ended_at.has_value());
  EXPECT_EQ(count_rows(reopened, "encounters"), 1) << "the sighting is kept";
  EXPECT_EQ(count_rows(reopened, "lookup_results"), 0) << "nothing half-identified";
}

TEST_F(MainWindowTest, ScreenshotOfAPopulatedWindow) {
  MainWindow& w = open();
  MainWindowProbe p(w);
  // Written straight to the database so that the picture does not depend on OCR; the refresh calls
  // below bring the rows into the tables.
  for (const char* name : {"PixelRogue", "VellumTundra", "EchoViper", "Sn1per_X"})
    db->save_detection(name, "Apex Legends", "kill_feed", name, 88, p.current_match_id());
  db->save_scan_zone("Apex Legends", "kill_feed", 100, 100, 600, 220, "selected_region");
  w.refresh_zones();
  w.refresh_dashboard();
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // Gives the window time to paint after it is exposed, so the picture shows the filled tables.
  QTest::qWait(200);
  const std::filesystem::path artifacts = std::filesystem::path(VARNOCK_BINARY_DIR) / "artifacts";
  std::filesystem::create_directories(artifacts);
  EXPECT_TRUE(w.grab().save(qpath(artifacts / "main-window.png")));
}

}  // namespace
}  // namespace varnock
