#pragma once

// The Popup Notifications dialog: every notification setting with a live preview.

#include <QDialog>
#include <QString>
#include <array>
#include <utility>

#include "alerts/notifications.h"
#include "storage/settings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace varnock {

class PopupSettingsDialog : public QDialog {
  Q_OBJECT
 public:
  // Label shown; value stored.
  static const std::array<std::pair<const char*, const char*>, 4> CHANNELS;
  static const std::array<std::pair<const char*, const char*>, 2> POSITIONS;

  explicit PopupSettingsDialog(AppSettings& settings);

  // The record the controls describe right now (normalized like every NotificationSettings).
  NotificationSettings preview_settings() const;
  void refresh_preview();
  // Writes all seventeen keys in one update and accepts.
  void save();
  const SettingsStatus& save_status() const { return save_status_; }

  QCheckBox* enabled = nullptr;
  QComboBox* channel = nullptr;
  QComboBox* position = nullptr;
  QCheckBox* do_not_disturb = nullptr;
  QCheckBox* sound = nullptr;
  QCheckBox* compact = nullptr;
  QCheckBox* show_confidence = nullptr;
  QSpinBox* minimum_confidence = nullptr;
  QSpinBox* minimum_ocr_confidence = nullptr;
  QSpinBox* minimum_identity_confidence = nullptr;
  QSpinBox* minimum_source_confidence = nullptr;
  QSpinBox* cooldown = nullptr;
  QSpinBox* global_cooldown = nullptr;
  QSpinBox* duration = nullptr;
  QLineEdit* accent_color = nullptr;
  QLineEdit* background_color = nullptr;
  QLineEdit* text_color = nullptr;
  QLabel* preview = nullptr;
  QPushButton* preview_button = nullptr;

 private:
  QWidget* color_row(QLineEdit*& field, const TextSetting& key);
  void pick_color(QLineEdit* field, std::string_view fallback);

  AppSettings& settings_;
  SettingsStatus save_status_;
};

}  // namespace varnock
