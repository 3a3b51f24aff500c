#pragma once

// The API Settings and Privacy Controls dialogs.

#include <QDialog>
#include <functional>

#include "storage/database.h"
#include "storage/settings.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace varnock {

class ApiSettingsDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ApiSettingsDialog(AppSettings& settings);
  // Writes the four values in one update (the token only to the secret store) and accepts. A
  // failure of either part is shown to the user; the dialog is accepted all the same, since
  // what could be written was written.
  void save();

  QCheckBox* lookup_disabled = nullptr;
  QCheckBox* local_only = nullptr;
  QLineEdit* backend_url = nullptr;
  QLineEdit* device_token = nullptr;

 private:
  AppSettings& settings_;
};

class PrivacyDialog : public QDialog {
  Q_OBJECT
 public:
  PrivacyDialog(AppSettings& settings, VarnockDB& db, std::function<void()> refresh_callback);
  void save();
  void delete_all_history();

  QCheckBox* local_only = nullptr;
  QCheckBox* save_debug = nullptr;
  QPlainTextEdit* blocklist = nullptr;
  QPushButton* delete_button = nullptr;

 private:
  AppSettings& settings_;
  VarnockDB& db_;
  std::function<void()> refresh_callback_;
};

// The blocklist box's lines: split at every line break, trimmed, blank lines dropped; order,
// letter case and duplicates kept.
std::vector<std::string> blocklist_lines(const QString& text);

}  // namespace varnock
