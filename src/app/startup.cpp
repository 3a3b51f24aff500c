/*
 * Leads from the stored settings to the running event loop, ending early when a step fails. The
 * agreement is asked for only while its flag is unset, and the database is opened only after that.
 */
#include "app/startup.h"

#include <QApplication>
#include <exception>
#include <memory>

#include "app/dialogs/text_dialogs.h"
#include "app/main_window.h"
#include "app/message_boxes.h"
#include "app/qt_text.h"
#include "storage/database.h"

namespace varnock {

bool agreement_required(const AppSettings& settings) {
  return !settings.get(keys::LEGAL_ACCEPTED);
}

SettingsStatus accept_agreement(AppSettings& settings) {
  return settings.set(std::string(keys::LEGAL_ACCEPTED.name), true);
}

int start_varnock(QApplication& app, SecretStore& secrets, const std::filesystem::path& root) {
  AppSettings settings(secrets);
  if (agreement_required(settings)) {
    LegalDialog dialog;
    if (dialog.exec() != QDialog::Accepted) return 0;
    const SettingsStatus status = accept_agreement(settings);
    // An acceptance that could not be saved ends the start, so the program does not run on an
    // unrecorded agreement.
    if (!status.error.empty()) {
      MessageBoxes::critical(nullptr, "Varnock", "The settings could not be saved:\n" + qtext(status.error));
      return 1;
    }
  }

  std::unique_ptr<VarnockDB> db;
  try {
    db = std::make_unique<VarnockDB>(default_data_dir() / "varnock.sqlite");
  } catch (const std::exception& e) {
    MessageBoxes::critical(nullptr, "Varnock",
                           "The encounter history could not be opened:\n" + QString::fromUtf8(e.what()));
    return 1;
  }

  MainWindow::Options options;
  options.root = root;
  // Declared after settings and db, so it is destroyed before them and never outlives what it was
  // given.
  MainWindow window(settings, *db, options);
  window.show();
  return app.exec();
}

}  // namespace varnock
