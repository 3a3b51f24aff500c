// The history dialog and the Shortcuts dialog with real widgets and a real database.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QUrl>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "app/dialogs/history_dialog.h"
#include "app/dialogs/shortcuts_dialog.h"
#include "app/message_boxes.h"
#include "app/qt_text.h"
#include "support/fake_clock.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

constexpr double T0 = 1714566896.0;  // 2024-05-01T12:34:56+00:00

// Stands in for the browser: QDesktopServices hands every URL of the registered schemes here.
class LinkCatcher : public QObject {
  Q_OBJECT
 public:
  // Registers this object for the refused schemes too, so a link that slips through the dialog's
  // check shows up in opened instead of leaving the test process.
  LinkCatcher() {
    for (const char* scheme : {"http", "https", "file", "javascript", "ftp", "data"})
      QDesktopServices::setUrlHandler(scheme, this, "open");
  }
  // The handlers are global to the process and point at this object, so each scheme set in the
  // constructor is unset before the object goes away.
  ~LinkCatcher() override {
    for (const char* scheme : {"http", "https", "file", "javascript", "ftp", "data"})
      QDesktopServices::unsetUrlHandler(scheme);
  }
  QList<QUrl> opened;

 public slots:
  // Must stay a slot named open: QDesktopServices finds it by that name through the meta-object,
  // which is also why the class has Q_OBJECT and the file includes its own .moc at the end.
  void open(const QUrl& url) { opened << url; }
};

// Gives each test a fresh database whose times come from a fake clock starting at T0. Message
// boxes are scripted for the length of the test, so none can block it, and the list of shown boxes
// starts empty.
class HistoryDialogTest : public ::testing::Test {
 protected:
  HistoryDialogTest() : clock(T0), db(dir / "varnock.sqlite", clock.clock()) {
    test::qt_app();
    MessageBoxes::set_scripted(true);
    MessageBoxes::clear_shown();
  }
  ~HistoryDialogTest() override { MessageBoxes::set_scripted(false); }

  // A player met in two matches, and once outside any, with two look-up results.
  RowId player_of_two_matches() {
    first_match = db.create_match("Apex Legends");
    const RowId id = db.save_detection("<b>Sn1per</b>_X", "Apex Legends", "kill_feed", "<b>Sn1per</b>_X knocked", 40,
                                       first_match);
    // One hour on, the second match and its sighting are stamped 13:34:56 UTC. The further 60
    // seconds below put the last sighting at 13:35:56, so all three times differ and their order
    // can be checked.
    clock.advance(3600);
    second_match = db.create_match("Apex Legends");
    db.save_detection("<b>Sn1per</b>_X", "Apex Legends", "squad_list", "[TAG] <b>Sn1per</b>_X", 55, second_match);
    clock.advance(60);
    // No match is passed here, which gives the history a row whose match column has nothing to
    // name.
    db.save_detection("<b>Sn1per</b>_X", "Apex Legends", "kill_feed", "outside", 30);
    LookupResult javascript;
    javascript.source_name = "hostile";
    javascript.source_type = "backend";
    javascript.source_url = "javascript:alert(1)";
    // Lower confidence and an earlier check time than the web result below, although this one is
    // stored first. The tests rely on it being listed second, in row 1.
    javascript.confidence = 50;
    javascript.last_checked_at = "2024-05-01T10:00:00+00:00";
    db.save_lookup_result(id, javascript);
    LookupResult web;
    web.source_name = "tracker";
    web.source_type = "backend";
    web.source_url = "https://tracker.example.invalid/p/sn1per";
    web.matched_username = "Sn1per_X";
    web.confidence = 81;
    web.last_checked_at = "2024-05-01T11:00:00+00:00";
    db.save_lookup_result(id, web);
    db.update_player_identity(id, {{"platform", "PC"}, {"steam_id", "7656119"}});
    // The name as the screen may give it; the normal write path would have trimmed the markup.
    db.conn().prepare("UPDATE players SET display_name = ? WHERE id = ?").bind(1, "<b>Sn1per</b>_X").bind(2, id).run();
    return id;
  }

  // Declaration order matters: db is built from the path in dir and from clock, so both come
  // before it and are destroyed after it.
  test::TempDir dir;
  test::FakeClock clock;
  VarnockDB db;
  RowId first_match = 0;
  RowId second_match = 0;
};

TEST_F(HistoryDialogTest, ShowsEveryEncounterNewestFirstWithItsMatch) {
  // Local time: the dialog shows stored UTC times in the user's zone.
  const char* old_tz = std::getenv("TZ");
  // tzset makes the C library reread TZ. Both calls come before the dialog is built, because it
  // fills its cells with local times as it opens.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const RowId id = player_of_two_matches();
  HistoryDialog dialog(db, id);
  EXPECT_TRUE(dialog.isModal());
  EXPECT_EQ(dialog.parent(), nullptr);
  // The tags must appear literally in the title and the name label, which shows that the name was
  // not taken as rich text.
  EXPECT_EQ(dialog.windowTitle(), "History: <b>Sn1per</b>_X");
  EXPECT_EQ(dialog.name_label->textFormat(), Qt::PlainText);
  EXPECT_EQ(dialog.name_label->text(), "<b>Sn1per</b>_X");

  QTableWidget* t = dialog.encounters;
  // Row 0 is the sighting outside any match, row 1 the one in the second match and row 2 the one
  // in the first.
  ASSERT_EQ(t->rowCount(), 3);
  // 12:34:56 UTC is 14:34:56 in Berlin's summer time.
  EXPECT_EQ(t->item(2, 0)->text(), "2024-05-01 14:34:56");
  EXPECT_EQ(t->item(1, 0)->text(), "2024-05-01 15:34:56");
  EXPECT_EQ(t->item(0, 0)->text(), "2024-05-01 15:35:56");
  EXPECT_EQ(t->item(0, 4)->text(), "—");
  // The match started at the same fake instant as the sighting in this row, so both cells carry
  // 15:34:56.
  EXPECT_EQ(t->item(1, 4)->text(), QString("#%1, started 2024-05-01 15:34:56").arg(second_match));
  EXPECT_EQ(t->item(2, 4)->text(), QString("#%1, started 2024-05-01 14:34:56").arg(first_match));
  EXPECT_EQ(t->item(1, 2)->text(), "squad_list");
  EXPECT_EQ(t->item(1, 3)->text(), "55");
  EXPECT_EQ(t->item(2, 1)->text(), "Apex Legends");

  // The raw text only on demand, for the selected encounter.
  EXPECT_FALSE(dialog.raw_text->isVisibleTo(&dialog));
  // The row is selected before the click, so the button has an encounter to show. The later
  // selectRow(2) changes the text without another click: once open, the raw text follows the
  // selection.
  t->selectRow(1);
  QTest::mouseClick(dialog.raw_text_button, Qt::LeftButton);
  EXPECT_TRUE(dialog.raw_text->isVisibleTo(&dialog));
  EXPECT_EQ(dialog.raw_text->toPlainText(), "[TAG] <b>Sn1per</b>_X");
  t->selectRow(2);
  EXPECT_EQ(dialog.raw_text->toPlainText(), "<b>Sn1per</b>_X knocked");

  ASSERT_EQ(dialog.lookups->rowCount(), 2);
  EXPECT_EQ(dialog.lookups->item(0, 0)->text(), "tracker");
  EXPECT_EQ(dialog.lookups->item(0, 5)->text(), "https://tracker.example.invalid/p/sn1per");
  EXPECT_EQ(dialog.lookups->item(1, 0)->text(), "hostile");
  // The label takes its 81 from the tracker result, not the 50 of the other one.
  EXPECT_EQ(dialog.label_label->text(), "likely (81)");
  EXPECT_TRUE(dialog.identity_label->text().contains("Platform: PC\n"));
  EXPECT_TRUE(dialog.identity_label->text().contains("Steam ID: 7656119"));
  // Only the platform and the Steam ID were stored, so a field without a value is still listed,
  // with a dash.
  EXPECT_TRUE(dialog.identity_label->text().contains("Xbox gamertag: —"));
  test::save_artifact(dialog, "history-dialog.png");

  if (old_tz) setenv("TZ", old_tz, 1); else unsetenv("TZ");
  tzset();
}

TEST_F(HistoryDialogTest, NotesAreSavedAndTheMarkCleared) {
  const RowId id = player_of_two_matches();
  // The mark is written straight to the table before the dialog is built, so the dialog finds it
  // when it loads.
  db.conn().prepare("UPDATE players SET user_label = 'important' WHERE id = ?").bind(1, id).run();
  HistoryDialog dialog(db, id);
  QSignalSpy changed(&dialog, &HistoryDialog::player_changed);
  EXPECT_EQ(dialog.mark_label->text(), "important");
  EXPECT_TRUE(dialog.clear_mark_button->isEnabled());

  // A line break and tags check that the notes are stored and read back character for character.
  dialog.notes_edit->setPlainText("camps the ridge\n<i>not markup</i>");
  QTest::mouseClick(dialog.save_notes_button, Qt::LeftButton);
  EXPECT_EQ(db.player(id)->user_notes, "camps the ridge\n<i>not markup</i>");
  EXPECT_EQ(changed.count(), 1);

  // Clearing the mark writes to the database and updates the mark's widgets, but must leave the
  // notes editor alone. Reloading the editor from the stored row would throw away this text.
  dialog.notes_edit->setPlainText("typed, not saved yet");
  QTest::mouseClick(dialog.clear_mark_button, Qt::LeftButton);
  EXPECT_EQ(db.player(id)->user_label, "");
  EXPECT_EQ(dialog.mark_label->text(), "None");
  EXPECT_FALSE(dialog.clear_mark_button->isEnabled());
  EXPECT_EQ(dialog.notes_edit->toPlainText(), "typed, not saved yet") << "clearing the mark lost the typed notes";
  // One signal for each of the two writes, the saved notes and the cleared mark. changed() then
  // still reports true for the dialog as a whole.
  EXPECT_EQ(changed.count(), 2);
  EXPECT_TRUE(dialog.changed());

  // A second dialog loads from the database, so it shows the saved notes and not the text typed
  // afterwards in the first.
  HistoryDialog reopened(db, id);
  EXPECT_EQ(reopened.notes_edit->toPlainText(), "camps the ridge\n<i>not markup</i>");
  EXPECT_TRUE(MessageBoxes::shown().empty());
}

TEST_F(HistoryDialogTest, OnlyWebLinksReachTheBrowser) {
  LinkCatcher browser;
  const RowId id = player_of_two_matches();
  HistoryDialog dialog(db, id);

  // Goes through the button, so the refusal also has to reach the status label. The loop further
  // down calls open_link directly and looks at its return value.
  dialog.lookups->selectRow(1);  // javascript:
  QTest::mouseClick(dialog.open_link_button, Qt::LeftButton);
  EXPECT_TRUE(browser.opened.isEmpty());
  EXPECT_EQ(dialog.status_label->text(), "Only http and https links are opened.");

  // The first three have a scheme that is not allowed. The next two have an allowed scheme but no
  // host, and the last has a host-like text but no scheme, so checking the scheme alone would not
  // be enough.
  for (const char* refused : {"file:///etc/passwd", "ftp://example.invalid/x", "data:text/html,<b>x</b>",
                              "https://", "http:/no-host", "tracker.example.invalid/p"}) {
    EXPECT_FALSE(dialog.open_link(refused)) << refused;
  }
  EXPECT_TRUE(browser.opened.isEmpty());

  dialog.lookups->selectRow(0);
  QTest::mouseClick(dialog.open_link_button, Qt::LeftButton);
  ASSERT_EQ(browser.opened.size(), 1);
  EXPECT_EQ(browser.opened[0], QUrl("https://tracker.example.invalid/p/sn1per"));
  // QUrl lower-cases the scheme when it parses, so capitals in the text do not get a web link
  // refused.
  EXPECT_TRUE(dialog.open_link("HTTP://Example.invalid/a"));
  EXPECT_EQ(browser.opened.size(), 2);
}

TEST_F(HistoryDialogTest, APlayerNoLongerStored) {
  const RowId id = player_of_two_matches();
  HistoryDialog dialog(db, id);
  // The row vanishes while the dialog is open. Saving then has to notice that the player is gone,
  // empty the encounter table and disable the button, rather than report notes as saved.
  db.delete_player(id);
  dialog.notes_edit->setPlainText("too late");
  dialog.save_notes();
  EXPECT_EQ(dialog.name_label->text(), "This player is no longer stored.");
  EXPECT_FALSE(dialog.save_notes_button->isEnabled());
  EXPECT_EQ(dialog.encounters->rowCount(), 0);

  // An id that was not stored when the dialog opens ends in the same state as one deleted later.
  HistoryDialog missing(db, 9999);
  EXPECT_EQ(missing.name_label->text(), "This player is no longer stored.");
  EXPECT_FALSE(missing.clear_mark_button->isEnabled());
}

class ShortcutsDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { test::qt_app(); }
  // Global keys are available and no reason is given, so the dialog has nothing to explain and its
  // availability label stays hidden.
  const platform::GlobalKeysSupport x11{true, {}};
};

TEST_F(ShortcutsDialogTest, RecordsOneChordAndAppliesIt) {
  QStringList applied;
  // The callback's return value is the verdict: a null QString means the key was applied and lets
  // save() accept the dialog, while a text is a problem to show.
  ShortcutsDialog dialog("Ctrl+Alt+S", x11, [&](const QString& c) {
    applied << c;
    return QString();
  });
  EXPECT_TRUE(dialog.isModal());
  EXPECT_EQ(dialog.combination(), "Ctrl+Alt+S");
  EXPECT_FALSE(dialog.availability_label->isVisibleTo(&dialog));
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

  // Two chords in a row keep the last.
  dialog.key_edit->setFocus();
  // QKeySequenceEdit can gather several chords into one sequence while it records. combination()
  // therefore has to pick the last chord itself, even before the recording ends.
  QTest::keyClick(dialog.key_edit, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
  QTest::keyClick(dialog.key_edit, Qt::Key_F8, Qt::MetaModifier);
  EXPECT_EQ(dialog.combination(), "Meta+F8");
  // Once the recording ends the editor shows that chord alone.
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.key_edit->keySequence().count() == 1; }, 5000));
  EXPECT_EQ(dialog.key_edit->keySequence().toString(QKeySequence::PortableText), "Meta+F8");
  test::save_artifact(dialog, "shortcuts-dialog.png");
  dialog.save();
  EXPECT_EQ(applied, QStringList{"Meta+F8"});
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(ShortcutsDialogTest, ProblemsKeepTheDialogOpen) {
  int calls = 0;
  // This callback always reports a problem, so save() has to show the text and leave the dialog
  // open. The counter tells later whether the callback was asked again.
  ShortcutsDialog dialog("Ctrl+Alt+S", x11, [&](const QString&) {
    ++calls;
    return QString("The global key Ctrl+Alt+S is already taken by another program; choose another in Shortcuts.");
  });
  dialog.show();
  dialog.save();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(dialog.problem_label->isVisible());
  EXPECT_TRUE(dialog.problem_label->text().contains("already taken"));

  dialog.key_edit->setKeySequence(QKeySequence(Qt::Key_S));  // a plain letter: refused before applying
  dialog.save();
  // The count is still 1, so the dialog's own check refused the key before the callback was
  // reached.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(dialog.problem_label->text().contains("Ctrl, Alt or Super")) << dialog.problem_label->text().toStdString();

  QStringList applied;
  ShortcutsDialog clearing("Ctrl+Alt+S", x11, [&](const QString& c) {
    applied << c;
    return QString();
  });
  // Having no shortcut is a valid choice, unlike a plain letter: the callback is asked once and
  // the dialog closes as accepted.
  QTest::mouseClick(clearing.clear_button, Qt::LeftButton);
  clearing.save();
  EXPECT_EQ(applied, QStringList{""});
  EXPECT_EQ(clearing.result(), QDialog::Accepted);
}

TEST_F(ShortcutsDialogTest, SaysWhenGlobalKeysAreNotAvailable) {
  // Uses the real support check rather than a made-up value, so the label is compared with the
  // reason users would get.
  const platform::GlobalKeysSupport wayland = platform::global_keys_support("wayland", true);
  ShortcutsDialog dialog("Ctrl+Alt+S", wayland);
  EXPECT_TRUE(dialog.availability_label->isVisibleTo(&dialog));
  EXPECT_EQ(dialog.availability_label->text(), wayland.reason);
  EXPECT_TRUE(dialog.availability_label->text().contains("Wayland"));
  EXPECT_EQ(dialog.availability_label->textFormat(), Qt::PlainText);
}

}  // namespace
}  // namespace varnock

#include "history_dialogs_test.moc"
