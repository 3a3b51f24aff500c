// link: varnock_capture_screen
// The zone table as a user works it, on an X server of the test's own (its windows stand at fixed
// places and must not meet other tests' windows): switching zones on and off, editing them in place,
// removing them, the game box, an edit while scanning, Test Zone over a real feed, and the main
// window lying over part of a zone.

#include <gtest/gtest.h>

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/dialogs/zone_test_dialog.h"
#include "recognition/ocr_engine.h"
#include "app/main_window_probe.h"
#include "app/message_boxes.h"
#include "app/qt_text.h"
#include "support/feed_painter.h"
#include "support/main_window_fixture.h"
#include "support/private_display.h"
#include "support/storage_support.h"

namespace varnock {
namespace {

using test::count_rows;

// Column positions from 0 for ON to 7 for SECONDS, which must keep the order of the window's zone
// table. The enum is unscoped so that its values pass as the int columns QTableWidget takes.
enum Column { ON, NAME, SOURCE, X, Y, W, H, SECONDS };

// A set drops repeats and order, so comparisons against it say which players were stored, not how
// often or when.
std::set<std::string> player_names(const VarnockDB& db) {
  std::set<std::string> names;
  for (const PlayerRow& player : db.players()) names.insert(player.display_name);
  return names;
}

class ZoneTableTest : public test::MainWindowFixture {
 protected:
  static void SetUpTestSuite() {
    static const test::PrivateDisplay display;  // 1920 x 1080
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    // An application picks its X server from DISPLAY when it starts, so this must happen before
    // the first window is made. The display is static and therefore lasts until the process ends,
    // beyond the last test that draws on it.
    setenv("DISPLAY", display.name().c_str(), 1);
  }

  // The stored zone of the only row there is, or of row r.
  ScanZoneRow stored(RowId id) const {
    // Reads the database anew on each call, so a test compares what was really stored and not what
    // the window still holds. A missing id fails the test without stopping it and yields an empty
    // row, since a function that returns a value cannot use the ASSERT macros.
    for (const ScanZoneRow& row : db->scan_zones())
      if (row.id == id) return row;
    ADD_FAILURE() << "zone " << id << " is gone";
    return {};
  }

  // Commits a typed value as the table's own editor would: the cell's text changes once.
  static void type_into(QTableWidget* table, int row, int column, const QString& text) {
    // Changing the text makes the table emit its item-changed signal, as a finished edit does.
    // Callers look at the database straight afterwards, so checking and storing must be done by
    // the time this returns. Text equal to the present one would emit nothing.
    table->item(row, column)->setText(text);
  }
};

TEST_F(ZoneTableTest, EditsAreCheckedAndStoredWholeOrNotAtAll) {
  const RowId id = db->save_scan_zone("Apex Legends", "kill_feed", 100, 100, 600, 220, "selected_region", true, 2.0);
  MainWindow& w = open();
  MainWindowProbe p(w);
  QTableWidget* table = p.zone_table();
  ASSERT_EQ(table->rowCount(), 1);
  EXPECT_FALSE(table->item(0, SOURCE)->flags() & Qt::ItemIsEditable) << "scanning always copies the rectangle";
  EXPECT_FALSE(table->item(0, SECONDS)->flags() & Qt::ItemIsEditable) << "scanning uses the Scan seconds box";
  for (int column : {NAME, X, Y, W, H}) EXPECT_TRUE(table->item(0, column)->flags() & Qt::ItemIsEditable);

  struct Case {
    int column;
    QString typed;
    std::optional<QString> refusal;  // the warning's text; none when the value is stored
  };
  // The order matters, because all cases edit one zone and build on what earlier ones stored. The
  // first four leave it at 150, 40 with 700 x 11, the numbers the refusals quote. At y = -11 a
  // height of 11 covers rows -11 to -1, all above the screen; at -10 the last row is row 0. The
  // eleven-digit X is a whole number but too large for 32 bits, and is refused with the same
  // message as text.
  const Case cases[] = {
      {X, "150", std::nullopt},
      {Y, " 40 ", std::nullopt},
      {W, "700", std::nullopt},
      {H, "11", std::nullopt},
      {W, "12.5", "W must be a whole number."},
      {X, "", "X must be a whole number."},
      {Y, "1e3", "Y must be a whole number."},
      {H, "abc", "H must be a whole number."},
      {X, "99999999999", "X must be a whole number."},
      {W, "10", "W must be greater than 10."},
      {H, "-40", "H must be greater than 10."},
      {X, "5000", "The zone (5000, 40, 700 x 11) lies off every monitor; it must touch one."},
      {Y, "-11", "The zone (150, -11, 700 x 11) lies off every monitor; it must touch one."},
      {Y, "-10", std::nullopt},  // one row of pixels on the screen is enough to touch it
      {NAME, "no_such_zone", "The name must be one of the game profile's zone names."},
      {NAME, "squad_banner", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(("column " + std::to_string(c.column) + " typed '" + c.typed.toStdString() + "'"));
    // Boxes shown for earlier cases would otherwise still be in the record, and the size check
    // below must count this edit alone.
    MessageBoxes::clear_shown();
    const ScanZoneRow before = stored(id);
    type_into(table, 0, c.column, c.typed);
    const ScanZoneRow after = stored(id);
    if (c.refusal) {
      ASSERT_EQ(MessageBoxes::shown().size(), 1u);
      EXPECT_EQ(MessageBoxes::shown().back().title, "Scan Zone");
      EXPECT_EQ(MessageBoxes::shown().back().text, *c.refusal);
      // Compares all five editable values, not just the typed one, so a refusal that had altered a
      // neighbouring value would be caught as well.
      EXPECT_EQ(std::tie(after.name, after.x, after.y, after.width, after.height),
                std::tie(before.name, before.x, before.y, before.width, before.height))
          << "nothing of a refused edit is stored";
    } else {
      EXPECT_TRUE(MessageBoxes::shown().empty());
      EXPECT_EQ(w.status_text(), "Scan zone updated");
    }
    // The cell always shows what is stored.
    const QString shown = table->item(0, c.column)->text();
    // Built from the stored row and not from the typed text. This covers a refused edit, where the
    // cell must return to the old value, and an accepted one such as 40 typed with spaces, which
    // must show without them.
    const QString expected = c.column == NAME ? qtext(after.name)
                                              : QString::number(c.column == X   ? after.x
                                                                : c.column == Y ? after.y
                                                                : c.column == W ? after.width
                                                                                : after.height);
    EXPECT_EQ(shown, expected);
  }
  const ScanZoneRow last = stored(id);
  EXPECT_EQ(last.name, "squad_banner");
  EXPECT_EQ((std::vector<std::int64_t>{last.x, last.y, last.width, last.height}),
            (std::vector<std::int64_t>{150, -10, 700, 11}));
  // Source and interval are not editable here, so they must come through all the edits with the
  // values the zone was created with.
  EXPECT_EQ(last.source_type, "selected_region");
  EXPECT_DOUBLE_EQ(last.scan_interval_seconds, 2.0);
}

TEST_F(ZoneTableTest, TheNameIsChosenFromTheProfilesZoneNames) {
  const RowId id = db->save_scan_zone("Apex Legends", "kill_feed", 100, 100, 600, 220, "selected_region", true, 2.0);
  MainWindow& w = open();
  MainWindowProbe p(w);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  QTableWidget* table = p.zone_table();
  // Opens the cell's editor as a double click would. The combo box exists only while the cell is
  // being edited, so it is looked up by object name afterwards.
  table->editItem(table->item(0, NAME));
  auto* editor = table->findChild<QComboBox*>("zoneNameEditor");
  ASSERT_NE(editor, nullptr);
  QStringList offered;
  for (int i = 0; i < editor->count(); ++i) offered << editor->itemText(i);
  // List equality also fixes the order in which the names are offered.
  EXPECT_EQ(offered, QStringList({"champion_squad", "kill_feed", "squad_banner", "end_match_summary"}));
  EXPECT_EQ(editor->currentText(), "kill_feed");
  editor->setCurrentText("end_match_summary");
  // Choosing an entry changes just the combo box. Return is what tells the table to take the
  // value; Qt's item delegates queue that commit, so events are processed before the database is
  // read.
  QTest::keyClick(editor, Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_EQ(stored(id).name, "end_match_summary");
  EXPECT_EQ(table->item(0, NAME)->text(), "end_match_summary");
}

// At the default window size the name column shows the longest zone name whole, and the table
// does not scroll sideways.
TEST_F(ZoneTableTest, TheNameColumnIsReadableAtTheDefaultSize) {
  // Uses long texts for both the name and the source, so the two columns compete for room as hard
  // as they can in this test.
  db->save_scan_zone("Apex Legends", "end_match_summary", 100, 100, 600, 220, "capture_card_preview_window", true,
                     2.0);
  MainWindow& w = open();
  MainWindowProbe p(w);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  QTest::qWait(50);
  EXPECT_EQ(w.width(), 1240) << "the table's room comes from the default window, not a wider one";
  QTableWidget* table = p.zone_table();
  // The bare text width without cell margins, hence a lower bound for the column.
  const int needed = table->fontMetrics().horizontalAdvance("end_match_summary");
  EXPECT_GE(table->columnWidth(NAME), needed);
  EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
  // Right edge of the last column in viewport coordinates. This is checked besides the scroll bar,
  // because a bar that is merely hidden could still leave columns cut off.
  const int right = table->columnViewportPosition(SECONDS) + table->columnWidth(SECONDS);
  EXPECT_LE(right, table->viewport()->width()) << "every column shows";
  test::save_artifact(w, "main-window-zones.png");
}

TEST_F(ZoneTableTest, OnSwitchesTheZoneAtOnce) {
  const RowId id = db->save_scan_zone("Apex Legends", "kill_feed", 100, 100, 600, 220, "selected_region", true, 2.0);
  MainWindow& w = open();
  MainWindowProbe p(w);
  QTableWidgetItem* on = p.zone_table()->item(0, ON);
  EXPECT_TRUE(on->flags() & Qt::ItemIsUserCheckable);
  on->setCheckState(Qt::Unchecked);
  EXPECT_FALSE(stored(id).enabled);
  EXPECT_TRUE(w.configured_scan_zones().empty()) << "a zone switched off is not scanned";
  // The item is fetched again instead of using the earlier pointer: a table that is refilled after
  // a change deletes its old items.
  p.zone_table()->item(0, ON)->setCheckState(Qt::Checked);
  EXPECT_TRUE(stored(id).enabled);
  EXPECT_EQ(w.configured_scan_zones().size(), 1u);
}

TEST_F(ZoneTableTest, RemoveZoneAsksFirstAndRemovesOnlyTheSelectedZoneOnYes) {
  const RowId kept = db->save_scan_zone("Apex Legends", "kill_feed", 100, 100, 600, 220, "selected_region");
  const RowId removed = db->save_scan_zone("Apex Legends", "squad_banner", 10, 10, 300, 60, "selected_region");
  MainWindow& w = open();
  MainWindowProbe p(w);
  EXPECT_FALSE(p.remove_zone_button()->isEnabled()) << "nothing selected";
  EXPECT_FALSE(p.test_zone_button()->isEnabled());
  p.zone_table()->selectRow(1);
  EXPECT_EQ(w.selected_zone_id(), removed);
  ASSERT_TRUE(p.remove_zone_button()->isEnabled());

  // The answer has to be queued before the click, since click() runs the button's handler,
  // question included, before it returns.
  MessageBoxes::queue_answer(false);
  p.remove_zone_button()->click();
  ASSERT_EQ(MessageBoxes::shown().size(), 1u);
  EXPECT_EQ(MessageBoxes::shown().back().kind, MessageBoxes::Kind::Question);
  EXPECT_EQ(MessageBoxes::shown().back().title, "Remove Zone");
  EXPECT_EQ(MessageBoxes::shown().back().text,
            "Remove the zone \"squad_banner\" at 10, 10 (300 x 60)? It will no longer be scanned.");
  EXPECT_EQ(db->scan_zones().size(), 2u) << "No keeps it";

  MessageBoxes::queue_answer(true);
  p.remove_zone_button()->click();
  // Compared by id, so removing the wrong row would be noticed even though the count would be
  // right.
  const std::vector<ScanZoneRow> left = db->scan_zones();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, kept);
  EXPECT_EQ(p.zone_table()->rowCount(), 1);
  EXPECT_EQ(w.status_text(), "Scan zone removed");
  // The selection went with the removed row, so the button must not stay ready to act on the zone
  // that is left.
  EXPECT_FALSE(p.remove_zone_button()->isEnabled());
}

TEST_F(ZoneTableTest, TheTableFollowsTheGameBox) {
  db->save_scan_zone("Apex Legends", "kill_feed", 100, 100, 600, 220, "selected_region");
  db->save_scan_zone("Fortnite", "bus_driver_feed", 10, 10, 300, 60, "selected_region");
  // Both games have a kill_feed zone, so a table that filtered by zone name instead of by game
  // would show the wrong number of rows.
  db->save_scan_zone("Fortnite", "kill_feed", 20, 20, 300, 60, "selected_region");
  MainWindow& w = open();
  MainWindowProbe p(w);
  ASSERT_EQ(p.game_combo()->currentText(), "Apex Legends");
  EXPECT_EQ(p.zone_table()->rowCount(), 1);
  p.game_combo()->setCurrentText("Fortnite");
  ASSERT_EQ(p.zone_table()->rowCount(), 2);
  EXPECT_EQ(p.zone_table()->item(0, NAME)->text(), "bus_driver_feed");
  EXPECT_EQ(w.configured_scan_zones().size(), 2u) << "the table shows what a scan reads";
}

// Two feeds, one zone each. Editing the first zone between two ticks starts its name window over;
// the second zone's names become stable at the second tick as if nothing happened.
TEST_F(ZoneTableTest, AnEditDuringAScanResetsOnlyThatZone) {
  // The two areas do not overlap: the first covers rows 300 to 369, the second rows 420 to 489.
  // Neither zone can pick up the other's names.
  const QRect first(40, 300, 640, 70);
  const QRect second(40, 420, 640, 70);
  test::FeedWindow top("Feed one", {"PixelRogue eliminated VellumTundra"}, first, test::kill_feed_style());
  test::FeedWindow bottom("Feed two", {"EchoViper eliminated NightOwl"}, second, test::kill_feed_style());
  ASSERT_TRUE(test::show_and_wait(top));
  ASSERT_TRUE(test::show_and_wait(bottom));
  const RowId edited = db->save_scan_zone("Apex Legends", "kill_feed", first.x(), first.y(), first.width(),
                                          first.height(), "selected_region", true, 2.0);
  db->save_scan_zone("Apex Legends", "kill_feed", second.x(), second.y(), second.width(), second.height(),
                     "selected_region", true, 2.0);
  MainWindow& w = open();
  MainWindowProbe p(w);
  w.toggle_scan();
  ASSERT_TRUE(p.scan_timer().isActive());
  // Stops the timer but leaves scanning on, so the number of frames and the clock between them are
  // exactly what the test decides.
  p.scan_timer().stop();  // the test ticks by hand

  w.scan_enabled_zones();
  // Reading goes on after scan_enabled_zones returns, so the database is looked at once the jobs
  // are done.
  ASSERT_TRUE(p.wait_idle());
  EXPECT_TRUE(player_names(*db).empty()) << "one frame is not enough";

  // Ten pixels narrower is enough to count as a changed zone while the feed text stays inside it,
  // as the last tick confirms.
  type_into(p.zone_table(), 0, W, "630");
  ASSERT_EQ(stored(edited).width, 630);
  clock.advance(2);
  w.scan_enabled_zones();
  ASSERT_TRUE(p.wait_idle());
  // Names are stored at a zone's second frame. This tick is the second for the lower zone but the
  // first for the edited one, whose earlier frame no longer counts.
  EXPECT_EQ(player_names(*db), (std::set<std::string>{"EchoViper", "NightOwl"}))
      << "the edited zone starts over; the other keeps its first frame";

  clock.advance(2);
  // The edited zone now has its second frame since the edit, so its two names join the others.
  w.scan_enabled_zones();
  ASSERT_TRUE(p.wait_idle());
  EXPECT_EQ(player_names(*db), (std::set<std::string>{"EchoViper", "NightOwl", "PixelRogue", "VellumTundra"}));
}

TEST_F(ZoneTableTest, TestZoneShowsWhatTheEngineReadsAndStoresNothing) {
  const QRect at(100, 200, 700, 200);
  test::FeedWindow feed("Kill feed", {"PixelRogue eliminated VellumTundra", "EchoViper knocked down Sn1perFox"}, at,
                        test::kill_feed_style());
  ASSERT_TRUE(test::show_and_wait(feed));
  db->save_scan_zone("Apex Legends", "kill_feed", at.x(), at.y(), at.width(), at.height(), "selected_region");
  MainWindow& w = open();
  MainWindowProbe p(w);
  p.zone_table()->selectRow(0);
  ASSERT_TRUE(p.test_zone_button()->isEnabled());
  p.test_zone_button()->click();
  // Checked right after the click, before events are processed: the button must be off as soon as
  // the reading starts and on again once it has finished.
  EXPECT_FALSE(p.test_zone_button()->isEnabled()) << "one reading at a time";
  ASSERT_TRUE(p.wait_idle());

  ZoneTestDialog* dialog = p.zone_test_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), "Test Zone: kill_feed");
  QStringList tags;
  for (int i = 0; i < dialog->tag_list()->count(); ++i) tags << dialog->tag_list()->item(i)->text();
  for (const char* name : {"PixelRogue", "VellumTundra", "EchoViper", "Sn1perFox"})
    EXPECT_TRUE(tags.contains(name)) << name << " in " << tags.join(", ").toStdString() << " read from "
                                     << dialog->text_box()->toPlainText().toStdString();
  EXPECT_TRUE(dialog->text_box()->toPlainText().contains("PixelRogue"));
  EXPECT_FALSE(dialog->captured_picture()->pixmap().isNull());
  EXPECT_FALSE(dialog->engine_picture()->pixmap().isNull());
  // The zone is 700 pixels wide, so its picture is shrunk to 380 for display.
  EXPECT_EQ(dialog->captured_picture()->pixmap().width(), 380) << "a wide zone is shown scaled to fit";
  EXPECT_TRUE(p.test_zone_button()->isEnabled());
  // Which reader read the lines, and what the second reader did.
  EXPECT_TRUE(dialog->readers()->text().startsWith("Lines read by ")) << dialog->readers()->text().toStdString();
  EXPECT_TRUE(dialog->readers()->text().contains(". Second reader: ")) << dialog->readers()->text().toStdString();
  test::save_artifact(*dialog, "zone-test.png");

  // All four names were read, so empty tables mean that nothing was stored and not that there was
  // nothing to store.
  for (const char* table : {"players", "encounters", "lookup_results"})
    EXPECT_EQ(count_rows(*db, table), 0) << table << ": a test stores nothing";
  EXPECT_TRUE(p.raw_ocr()->toPlainText().isEmpty()) << "nor does it pass for a scan";
}

// Feeds hand-made bands to the summary function, so the wording is checked without a screen, a
// window or an OCR engine.
TEST(ZoneTestReaders, TheSummaryNamesEachReaderAndTheCache) {
  auto band = [](const char* reader, bool cached) {
    OCRTrace::Band b;
    b.reader = reader;
    b.from_cache = cached;
    return b;
  };
  struct Case {
    std::vector<OCRTrace::Band> bands;
    std::string note;
    QString expected;
  };
  // Bands are counted per reader, and readers with no band are left out. Cached bands count for
  // their reader too: two Tesseract bands, one of them cached, give Tesseract 2 with 1 from the
  // cache. The cache remark covers all readers together, and an empty list drops it along with the
  // counts.
  const Case cases[] = {
      {{band(ocr_readers::TESSERACT, false), band(ocr_readers::TESSERACT, true)},
       "not needed: every band read well, calm background (0.4 %)",
       "Lines read by Tesseract 2 (1 answered from the cache). Second reader: not needed: every band read well, "
       "calm background (0.4 %)."},
      {{band(ocr_readers::NEURAL, false), band(ocr_readers::BOTH, true), band(ocr_readers::TESSERACT, false)},
       "cluttered background (6.1 %): detector found 2 lines",
       "Lines read by Tesseract 1, the neural reader 1, both alike 1 (1 answered from the cache). Second reader: "
       "cluttered background (6.1 %): detector found 2 lines."},
      {{}, "unavailable: Tesseract alone", "No line was read. Second reader: unavailable: Tesseract alone."},
  };
  for (const Case& c : cases) {
    ZoneTestAnswer answer;
    answer.bands = c.bands;
    answer.second_reader = c.note;
    EXPECT_EQ(readers_summary(answer), c.expected);
  }
}

// The main window over the right part of a zone whose feed text stands in the left part: the feed is
// read, nothing of the window is. A zone wholly under the window is skipped with a message.
TEST_F(ZoneTableTest, TheProgramsOwnWindowIsNeverReadAsPlayers) {
  // The zone spans x 100 to 800. The window moved to x 450 leaves the left 350 pixels clear, and
  // the feed text stands there.
  const QRect at(100, 200, 700, 200);
  test::FeedWindow feed("Kill feed", {"PixelRogue eliminated", "NightOwl eliminated"}, at, test::kill_feed_style());
  ASSERT_TRUE(test::show_and_wait(feed));
  db->save_scan_zone("Apex Legends", "kill_feed", at.x(), at.y(), at.width(), at.height(), "selected_region");
  MainWindow& w = open();
  MainWindowProbe p(w);
  w.move(450, 150);  // its masthead ("Varnock Desktop Scanner") and controls lie over the zone's right half
  ASSERT_TRUE(test::show_and_wait(w));
  // A move takes effect in the X server some time after the call, and which part of the zone is
  // covered depends on where the window really is.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.geometry().topLeft() == QPoint(450, 150); }, 2000));

  w.toggle_scan();
  p.scan_timer().stop();
  // Three frames, one more than a name needs to be stored, which gives text from the window itself
  // a full chance to turn up as a player.
  for (int tick = 0; tick < 3; ++tick) {
    w.scan_enabled_zones();
    ASSERT_TRUE(p.wait_idle());
    clock.advance(2);
  }
  // An exact set, so a single word taken from the window's own controls would fail it.
  EXPECT_EQ(player_names(*db), (std::set<std::string>{"PixelRogue", "NightOwl"}));

  // Wholly under the window: not grabbed, not read, and the user is told.
  db->save_scan_zone("Apex Legends", "squad_banner", 600, 400, 300, 120, "selected_region");
  // Switches off the kill_feed zone, leaving the covered one as the sole zone to scan; otherwise
  // its reading would add a job and change the count below.
  db->set_scan_zone_enabled(db->scan_zones().front().id, false);
  // These changes went straight to the database and not through the table, so the window has to
  // load its zones again.
  w.refresh_zones();
  // The skip is decided before a job is started, so the count can be compared at once without
  // waiting for idle.
  const int before = p.jobs_in_flight();
  w.scan_enabled_zones();
  EXPECT_EQ(p.jobs_in_flight(), before) << "nothing to read";
  EXPECT_EQ(w.status_text(),
            "Scan zone squad_banner is under Varnock's own window: skipped until the window moves");
  // Ends the scan started above, so the window is not torn down in the middle of one.
  w.toggle_scan();
}

}  // namespace
}  // namespace varnock
