/*
 * Drives the settings, zone editor and privacy preview dialogs directly, with no main window: a
 * test fills in the widgets, calls save() or reject(), then looks at the settings, the secret
 * store or the database. Message boxes are scripted, so answers are queued before the call that
 * asks, and the boxes shown are read back afterwards. The zone editor gets real mouse events on
 * its canvas, and the resulting boxes are followed into screen coordinates.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <memory>

#include "app/dialogs/privacy_preview_dialog.h"
#include "app/dialogs/settings_dialogs.h"
#include "app/dialogs/zone_editor_dialog.h"
#include "app/message_boxes.h"
#include "app/qt_text.h"
#include "platform/secret_store.h"
#include "recognition/second_reader.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

class Dialogs : public ::testing::Test {
 protected:
  // The QApplication must exist before a widget is built. The list of shown boxes outlives a test,
  // so it is cleared to make back() refer to this test's own boxes.
  void SetUp() override {
    test::qt_app();
    MessageBoxes::set_scripted(true);
    MessageBoxes::clear_shown();
    settings = std::make_unique<AppSettings>(secrets, dir.path() / "settings.json");
  }
  // Scripting is a static switch shared by the whole process, so it is turned off again for
  // whatever runs next.
  void TearDown() override { MessageBoxes::set_scripted(false); }

  test::TempDir dir;
  MemorySecretStore secrets;
  // Declared last and so destroyed first, while the secret store it writes to and the directory of
  // its file still exist.
  std::unique_ptr<AppSettings> settings;
};

TEST_F(Dialogs, ApiSettingsTrimsAndKeepsTheTokenOutOfTheFile) {
  ApiSettingsDialog dialog(*settings);
  EXPECT_EQ(dialog.windowTitle(), "API Settings");
  EXPECT_EQ(dialog.device_token->echoMode(), QLineEdit::Password);
  dialog.lookup_disabled->setChecked(true);
  dialog.backend_url->setText("  https://verify.example.invalid  ");
  dialog.device_token->setText("  s3cret-token ");
  test::save_artifact(dialog, "api-settings.png");
  dialog.save();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(settings->get("api.backend_url"), "https://verify.example.invalid");
  EXPECT_TRUE(settings->get_bool("lookup.disabled"));
  EXPECT_EQ(secrets.stored(), std::optional<std::string>("s3cret-token"));
  // Looks for a part of the token, so a trimmed or untrimmed copy in the settings file would be
  // found alike.
  EXPECT_EQ(test::read_file(settings->path()).find("s3cret"), std::string::npos);

  // A second dialog shows that the token is read back from the store. Clearing the field must then
  // take it away; the check accepts a missing entry or an empty one.
  ApiSettingsDialog reopened(*settings);
  EXPECT_EQ(reopened.device_token->text(), "s3cret-token");
  reopened.device_token->clear();
  reopened.save();
  EXPECT_FALSE(secrets.stored().has_value() && !secrets.stored()->empty());
}

TEST_F(Dialogs, ApiSettingsShowsASecretStoreFailure) {
  secrets.make_unavailable();
  ApiSettingsDialog dialog(*settings);
  dialog.device_token->setText("abc");
  dialog.save();
  ASSERT_FALSE(MessageBoxes::shown().empty());
  EXPECT_EQ(MessageBoxes::shown().back().title, "API Settings");
  // The box must belong to the dialog, so that it appears over it and not over some other window.
  EXPECT_EQ(MessageBoxes::shown().back().parent, &dialog);
}

TEST_F(Dialogs, CancelWritesNothing) {
  // A missing file counts as empty text, so the comparison also works when nothing has been saved
  // yet.
  const auto before = std::filesystem::exists(settings->path()) ? test::read_file(settings->path()) : "";
  {
    ApiSettingsDialog dialog(*settings);
    dialog.backend_url->setText("https://changed.invalid");
    dialog.reject();
  }
  {
    VarnockDB db(dir.path() / "db.sqlite");
    PrivacyDialog dialog(*settings, db, [] {});
    dialog.blocklist->setPlainText("Someone");
    dialog.reject();
  }
  const auto after = std::filesystem::exists(settings->path()) ? test::read_file(settings->path()) : "";
  EXPECT_EQ(before, after);
}

TEST_F(Dialogs, PrivacyBlocklistLinesAndHistoryDeletion) {
  // Lines break at \n, \r, \r\n, U+2028 and the vertical tab; each is trimmed, empty ones are
  // dropped, and repeats and order are kept. The literal is split after \x0b because the D and e
  // of Delta are hex digits and would be read as part of the escape.
  EXPECT_EQ(blocklist_lines("Alpha\n\n   Bravo  \r\nAlpha\u2028Charlie\x0b"
                            "Delta\r"),
            (std::vector<std::string>{"Alpha", "Bravo", "Alpha", "Charlie", "Delta"}));

  settings->set("privacy.blocklist", ordered_json::array({"Sn1per_X", "Bravo_7"}));
  VarnockDB db(dir.path() / "db.sqlite");
  const RowId match = db.create_match("Apex Legends");
  db.save_detection("Bravo_7", "Apex Legends", "kill_feed", "x", 50, match);
  // A saved zone is there to show that deleting the history leaves zones alone.
  db.save_scan_zone("Apex Legends", "kill_feed", 1, 2, 300, 100, "selected_region");
  int refreshed = 0;
  PrivacyDialog dialog(*settings, db, [&] { ++refreshed; });
  EXPECT_EQ(dialog.windowTitle(), "Privacy Controls");
  EXPECT_EQ(dialog.blocklist->toPlainText(), "Sn1per_X\nBravo_7");
  test::save_artifact(dialog, "privacy-controls.png");

  // Refusing must leave the player in place and must not call the refresh callback, which is what
  // the counter records.
  MessageBoxes::queue_answer(false);
  dialog.delete_all_history();
  EXPECT_EQ(db.players().size(), 1u);
  EXPECT_EQ(refreshed, 0);
  EXPECT_EQ(MessageBoxes::shown().back().parent, &dialog);
  EXPECT_EQ(MessageBoxes::shown().back().title, "Delete History");

  MessageBoxes::queue_answer(true);
  dialog.delete_all_history();
  EXPECT_TRUE(db.players().empty());
  EXPECT_EQ(db.scan_zones().size(), 1u) << "zones stay";
  EXPECT_EQ(refreshed, 1);
  EXPECT_TRUE(dialog.isVisible()) << "the dialog stays open";

  // The padding and the blank line go, the repeated name stays, so two entries are stored.
  dialog.blocklist->setPlainText("  Echo \n\nEcho");
  dialog.local_only->setChecked(true);
  dialog.save();
  EXPECT_EQ(settings->get("privacy.blocklist"), ordered_json::array({"Echo", "Echo"}));
  EXPECT_TRUE(settings->get_bool("lookup.local_only"));
}

// Builds on Dialogs for the QApplication that the canvas and the images need.
class ZoneEditor : public Dialogs {
 protected:
  GameProfile profile() const {
    GameProfile p;
    p.game_name = "Apex Legends";
    p.supported_scan_zones = {"kill_feed", "squad_list"};
    p.scan_interval_seconds = 1.5;
    return p;
  }
  static QImage picture() {
    QImage image(800, 600, QImage::Format_RGB32);
    image.fill(QColor("#20242a"));
    return image;
  }
  // Points are in canvas coordinates and may lie outside the canvas, which the clipping test
  // relies on.
  static void drag(QWidget* canvas, QPoint from, QPoint to) {
    QTest::mousePress(canvas, Qt::LeftButton, {}, from);
    QTest::mouseMove(canvas, to);
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, to);
  }
};

TEST_F(ZoneEditor, DragsMakeOneNormalizedBoxLargerThanTenPixels) {
  // The default placement has no offset, so the zone's x is expected to equal the box's x further
  // down.
  ZoneEditorDialog dialog(profile(), "selected_region", picture(), ScreenPlacement{});
  EXPECT_EQ(dialog.windowTitle(), "Draw Scan Zone");
  EXPECT_EQ(dialog.size(), QSize(1000, 720));
  EXPECT_EQ(dialog.zone_names()->count(), 2);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  ZoneCanvas* canvas = dialog.canvas();
  EXPECT_FALSE(dialog.zone().has_value());

  // Both corner pixels belong to a QRect, so 100 to 110 is 11 wide and 100 to 130 is 31 high: just
  // over the limit of ten.
  drag(canvas, {100, 100}, {110, 130});
  ASSERT_TRUE(canvas->selected_rect().has_value());
  EXPECT_EQ(*canvas->selected_rect(), QRect(100, 100, 11, 31));

  // 300 to 305 is 6 pixels wide. The height of 101 doesn't make up for it, as both sides have to
  // pass the limit.
  drag(canvas, {300, 300}, {305, 400});  // too narrow: the earlier box stays
  EXPECT_EQ(*canvas->selected_rect(), QRect(100, 100, 11, 31));

  drag(canvas, {400, 300}, {200, 250});  // up and to the left
  // Taken corner by corner this drag has a width of 200 - 400 + 1 = -199, so the box has to be
  // normalized before it can serve as a capture region.
  const QRect box = *canvas->selected_rect();
  EXPECT_EQ(box, QRect(QPoint(400, 300), QPoint(200, 250)).normalized());
  EXPECT_GT(box.width(), 0);
  EXPECT_GT(box.height(), 0);
  // A new box replaces the earlier one instead of joining it.
  EXPECT_EQ(canvas->rects.size(), 1u);

  // The name is taken from the list when zone() is called, so it can be picked after drawing;
  // index 1 is the profile's second zone.
  dialog.zone_names()->setCurrentIndex(1);
  const std::optional<ScanZone> zone = dialog.zone();
  ASSERT_TRUE(zone.has_value());
  EXPECT_EQ(zone->name, "squad_list");
  EXPECT_EQ(zone->game, "Apex Legends");
  EXPECT_EQ(zone->source_type, "selected_region");
  EXPECT_EQ(zone->x, box.x());
  EXPECT_EQ(zone->width, box.width());
  EXPECT_DOUBLE_EQ(zone->scan_interval_seconds, 1.5);
  test::save_artifact(dialog, "zone-editor.png");
}

TEST_F(ZoneEditor, ReleaseOutsideIsClippedAndPlacementMovesTheZone) {
  ZoneEditorDialog dialog(profile(), "selected_region", picture(), ScreenPlacement{QPoint(1920, 40), 1.0});
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  // The picture is 800 by 600 and right() and bottom() name the last pixel inside, so the far
  // release ends at 799 and 599.
  drag(dialog.canvas(), {700, 500}, {5000, 5000});
  const QRect box = *dialog.canvas()->selected_rect();
  EXPECT_EQ(box.right(), 799);
  EXPECT_EQ(box.bottom(), 599);
  const ScanZone zone = *dialog.zone();
  // The placement's origin is added to the canvas position: x is 2620 and y is 540.
  EXPECT_EQ(zone.x, 1920 + 700);
  EXPECT_EQ(zone.y, 40 + 500);

  // With a scale of 2 positions and sizes both double: x goes from 10 to 20, and the 51 pixel wide
  // box becomes 102.
  ZoneEditorDialog scaled(profile(), "selected_region", picture(), ScreenPlacement{QPoint(0, 0), 2.0});
  scaled.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&scaled));
  drag(scaled.canvas(), {10, 10}, {60, 40});
  const ScanZone big = *scaled.zone();
  EXPECT_EQ(big.x, 20);
  EXPECT_EQ(big.width, 2 * scaled.canvas()->selected_rect()->width());
}

TEST_F(Dialogs, PrivacyPreviewDescribesEachZoneAndShowsTheFirst) {
  ScanZone feed{"kill_feed", "Apex Legends", "selected_region", 100, 100, 600, 220};
  // Set up to earn both warnings: its source is the entire monitor, and its width is zero.
  ScanZone broken{"lobby", "Apex Legends", "entire_monitor", 0, 0, 0, 50};
  QImage small(100, 50, QImage::Format_RGB888);
  small.fill(Qt::white);
  // The readers as this test build has them: the models made by set-up are found in the build tree.
  PrivacyPreviewDialog dialog({feed, broken}, small, qtext(readers_in_use(VARNOCK_BINARY_DIR)));
  EXPECT_EQ(dialog.windowTitle(), "Privacy Preview");
  ASSERT_NE(dialog.readers_label(), nullptr);
  EXPECT_TRUE(dialog.readers_label()->text().startsWith(
      "Text is read on this computer by Tesseract, and by a neural text reader where the background is cluttered "
      "or Tesseract is unsure of a word"))
      << dialog.readers_label()->text().toStdString();
  const QString text = dialog.text_box()->toPlainText();
  EXPECT_TRUE(text.startsWith("Zone: kill_feed\nGame: Apex Legends"));
  EXPECT_TRUE(text.contains("\n\n---\n\nZone: lobby"));
  // The faulty zone comes last, so its warnings close the text, in this order.
  EXPECT_TRUE(
      text.endsWith("Warnings:\n- Full-monitor capture is not recommended; select a smaller region or "
                    "window.\n- Capture region has invalid dimensions."));
  ASSERT_NE(dialog.picture_label(), nullptr);
  // The 100 by 50 picture is enlarged 5.2 times, which keeps its 2:1 shape.
  EXPECT_EQ(dialog.picture_label()->pixmap().size(), QSize(520, 260));
  test::save_artifact(dialog, "privacy-preview.png");

  // With no zones, picture or reader text the dialog still opens, and the two label accessors
  // return null, so callers have to check them.
  PrivacyPreviewDialog empty({}, std::nullopt);
  EXPECT_EQ(empty.text_box()->toPlainText(), NO_ZONES_TEXT);
  EXPECT_EQ(empty.picture_label(), nullptr);
  EXPECT_EQ(empty.readers_label(), nullptr);
}

}  // namespace
}  // namespace varnock
