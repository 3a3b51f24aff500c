// Text from outside the program (tags from the screen or the keyboard, answers of the verification
// service, game profile files, the blocklist, update notes) must be shown as written, never read as
// markup: "<img src=x>" in a tag must not load a picture, "<b>" must not turn bold.
//
// Each test feeds such text in through the real entry point, then sweeps every widget of the window or
// dialog: a label that holds it must be plain text, a tooltip must not hold it (tooltips read markup),
// and the places that should show it must show it character for character.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTextEdit>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/dialogs/privacy_preview_dialog.h"
#include "app/dialogs/settings_dialogs.h"
#include "app/dialogs/zone_editor_dialog.h"
#include "app/main_window.h"
#include "app/main_window_probe.h"
#include "app/message_boxes.h"
#include "app/qt_text.h"
#include "platform/desktop_notifier.h"
#include "platform/secret_store.h"
#include "storage/game_profiles.h"
#include "storage/sqlite.h"
#include "support/fake_clock.h"
#include "support/http_test_server.h"
#include "support/main_window_fixture.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

// One marker per kind of outside text, so a sweep tells which text reached which place.
// Ends in a word character: edge symbols are trimmed from a stored name.
const char* const TAG = "Ace<b>B</b>&amp;<img src=x>_";
const char* const GAME = "<i>Arena</i> & Co";
const char* const ZONE = "<u>feed</u>";
const char* const SOURCE = "<b>Svc</b>&lt;";
const char* const LINK = "https://x.invalid/<img src=y>";
const char* const NOTES = "<font color=red>note</font>";
const char* const BLOCKED = "<s>Blocked</s>";
const char* const NOTES_RELEASE = "<h1>Faster</h1><a href='x'>now</a>";

QString place_of(const QWidget* w) {
  return w->objectName().isEmpty() ? QString(w->metaObject()->className()) : w->objectName();
}

// Where a marker is shown literally, and where it would be read as markup.
struct Sweep {
  QStringList shown;
  QStringList as_markup;
};

Sweep sweep(QWidget* root, const QString& marker) {
  Sweep out;
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* w : widgets) {
    const QString where = place_of(w);
    if (w->toolTip().contains(marker) || w->whatsThis().contains(marker) || w->statusTip().contains(marker))
      out.as_markup << where + " tooltip";
    if (w->isWindow() && w->windowTitle().contains(marker)) out.shown << where + " title";
    if (auto* label = qobject_cast<QLabel*>(w); label && label->text().contains(marker)) {
      (label->textFormat() == Qt::PlainText ? out.shown : out.as_markup) << where;
    }
    if (auto* button = qobject_cast<QAbstractButton*>(w); button && button->text().contains(marker))
      out.shown << where;
    if (auto* line = qobject_cast<QLineEdit*>(w); line && line->text().contains(marker)) out.shown << where;
    if (auto* edit = qobject_cast<QPlainTextEdit*>(w); edit && edit->toPlainText().contains(marker))
      out.shown << where;
    // Set as markup, the marker's tags would be gone from the plain text: the place would then be
    // missing from `shown`.
    if (auto* edit = qobject_cast<QTextEdit*>(w); edit && edit->toPlainText().contains(marker))
      out.shown << where;
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
      for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemText(i).contains(marker)) out.shown << where;
        if (combo->itemData(i, Qt::ToolTipRole).toString().contains(marker))
          out.as_markup << where + " item tooltip";
      }
    }
    if (auto* table = qobject_cast<QTableWidget*>(w)) {
      for (int r = 0; r < table->rowCount(); ++r) {
        for (int c = 0; c < table->columnCount(); ++c) {
          const QTableWidgetItem* item = table->item(r, c);
          if (!item) continue;
          if (item->text().contains(marker)) out.shown << QStringLiteral("%1[%2]").arg(where).arg(c);
          if (item->toolTip().contains(marker) || item->whatsThis().contains(marker))
            out.as_markup << QStringLiteral("%1[%2] tooltip").arg(where).arg(c);
        }
      }
    }
  }
  return out;
}

class PlainTextTest : public test::MainWindowFixture {
 protected:
  GameProfile outside_profile() const {
    GameProfile profile;
    profile.game_name = GAME;
    profile.supported_scan_zones = {ZONE, "kill_feed"};
    return profile;
  }
};

TEST_F(PlainTextTest, TheMainWindowShowsOutsideTextAsWritten) {
  // Any file name will do: the game's name is what the file says.
  test::write_file(root.path() / "profiles" / "zz_arena.json", profile_json(outside_profile()));
  test::HttpTestServer service;
  const std::string answer = R"({"results": [{"source_name": ")" + std::string(SOURCE) +
                             R"(", "source_type": "tracker", "source_url": ")" + LINK +
                             R"(", "matched_username": ")" + TAG + R"(", "confidence": 95}]})";
  service.on_post("/v1/verify", test::HttpTestServer::reply(200, answer));
  service.start();
  settings->set("api.backend_url", service.base_url());
  settings->set("notifications.minimum_confidence", 0);

  MainWindow& w = open();
  MainWindowProbe probe(w);
  probe.game_combo()->setCurrentText(GAME);
  ASSERT_EQ(probe.game_combo()->currentText(), GAME);
  probe.mode_combo()->setCurrentIndex(1);  // post-match: the link column shows the address
  w.add_default_region();                  // named after the profile's first zone
  probe.manual_name()->setText(TAG);
  w.manual_search();
  ASSERT_TRUE(probe.wait_idle());
  ASSERT_EQ(probe.dashboard()->rowCount(), 1);
  {
    Statement notes(db->conn(), "UPDATE players SET user_notes = ?");
    notes.bind(1, NOTES);
    notes.run();
  }
  w.refresh_dashboard();
  // The gate has a cooldown per name; this popup stands for a hit with the service's source.
  w.show_dashboard_popup(TAG, 95, SOURCE);

  struct Place {
    const char* marker;
    QStringList expected;  // places that must show it, as written
  };
  const Place places[] = {
      {TAG, {"dashboardTable[0]", "dashboardPopup", "QLineEdit"}},
      {GAME, {"QComboBox"}},
      {ZONE, {"zoneTable[1]"}},
      {SOURCE, {"dashboardTable[4]", "dashboardPopup"}},
      {LINK, {"dashboardTable[5]"}},
      {NOTES, {"dashboardTable[7]"}},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.marker);
    const Sweep found = sweep(&w, QString::fromUtf8(p.marker));
    EXPECT_TRUE(found.as_markup.isEmpty()) << found.as_markup.join(", ").toStdString();
    for (const QString& expected : p.expected)
      EXPECT_TRUE(found.shown.contains(expected))
          << expected.toStdString() << " not in " << found.shown.join(", ").toStdString();
  }

  // The desktop notifier gets the text as written; escaping for the server is its own business.
  ASSERT_FALSE(notifier->shown.empty());
  EXPECT_NE(notifier->shown.back().message.find(TAG), std::string::npos);
  EXPECT_NE(notifier->shown.back().message.find(SOURCE), std::string::npos);
}

// Modal dialogs opened with outside text, each swept while it is built.
TEST_F(PlainTextTest, DialogsShowOutsideTextAsWritten) {
  settings->set("privacy.blocklist", ordered_json::array({BLOCKED}));
  ScanZone zone;
  zone.name = ZONE;
  zone.game = GAME;
  zone.width = 10;
  zone.height = 10;
  QImage picture(40, 30, QImage::Format_RGB888);
  picture.fill(Qt::white);

  struct Case {
    const char* what;
    std::function<std::unique_ptr<QWidget>()> make;
    const char* marker;
    QString expected;
  };
  const Case cases[] = {
      {"blocklist", [&] { return std::make_unique<PrivacyDialog>(*settings, *db, [] {}); }, BLOCKED,
       "QPlainTextEdit"},
      {"privacy preview", [&] { return std::make_unique<PrivacyPreviewDialog>(std::vector{zone}, picture); },
       ZONE, "privacyText"},
      {"zone editor names",
       [&] {
         return std::make_unique<ZoneEditorDialog>(outside_profile(), "selected_region", picture,
                                                   ScreenPlacement{});
       },
       ZONE, "QComboBox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::unique_ptr<QWidget> dialog = c.make();
    const Sweep found = sweep(dialog.get(), QString::fromUtf8(c.marker));
    EXPECT_TRUE(found.as_markup.isEmpty()) << found.as_markup.join(", ").toStdString();
    EXPECT_TRUE(found.shown.contains(c.expected)) << found.shown.join(", ").toStdString();
  }
}

// The real message boxes, not the scripted record: opened, swept while open, then answered.
TEST_F(PlainTextTest, MessageBoxesShowOutsideTextAsWritten) {
  MessageBoxes::set_scripted(false);
  const QString text = QStringLiteral("Could not read ") + QString::fromUtf8(TAG);

  // Sweeps the box that is open now and closes it; returns false until one is open.
  Sweep found;
  QString title_seen;
  auto sweep_and_close = [&](const QString& marker) {
    return [&, marker] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return false;
      found = sweep(box, marker);
      title_seen = box->windowTitle();
      box->done(QMessageBox::No);
      return true;
    };
  };

  struct Case {
    const char* what;
    std::function<void()> open;
  };
  const Case cases[] = {
      {"information", [&] { MessageBoxes::information(nullptr, "OCR", text); }},
      {"warning", [&] { MessageBoxes::warning(nullptr, "OCR", text); }},
      {"critical", [&] { MessageBoxes::critical(nullptr, "OCR", text); }},
      {"question", [&] { EXPECT_FALSE(MessageBoxes::question(nullptr, "Delete Player", text)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    found = {};
    test::when(sweep_and_close(QString::fromUtf8(TAG)));
    c.open();
    EXPECT_TRUE(found.as_markup.isEmpty()) << found.as_markup.join(", ").toStdString();
    EXPECT_TRUE(found.shown.contains("qt_msgbox_label")) << found.shown.join(", ").toStdString();
  }

  // Release notes come from the update feed, which may be a web address.
  std::filesystem::create_directories(root.path() / "desktop");
  test::write_file(root.path() / "desktop" / "update_metadata.json",
                   std::string(R"({"latest_version": "9.0.0", "release_notes": ")") + NOTES_RELEASE +
                       R"(", "download_url": "https://x.invalid/<b>"})");
  MainWindow& w = open();
  MainWindowProbe probe(w);
  found = {};
  test::when(sweep_and_close(QString::fromUtf8(NOTES_RELEASE)));
  w.check_updates();
  EXPECT_EQ(title_seen, "Updates");
  EXPECT_TRUE(found.as_markup.isEmpty()) << found.as_markup.join(", ").toStdString();
  EXPECT_TRUE(found.shown.contains("qt_msgbox_label")) << found.shown.join(", ").toStdString();
}

}  // namespace
}  // namespace varnock
