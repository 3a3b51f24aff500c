/*
 * Lets the user edit how notifications are delivered and how the popup looks, with a live preview,
 * and stores the result on Save. The constructor fills the widgets from the settings, and from
 * then on the widgets hold the working state. preview_settings gathers them into one
 * NotificationSettings, which both refresh_preview and save use, so the two cannot read the
 * widgets differently. Nothing is written to the settings before save, so Cancel simply drops the
 * edits.
 */
#include "app/dialogs/popup_settings_dialog.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

#include "alerts/notification_mapping.h"
#include "app/qt_text.h"

namespace varnock {

// Each pair is the text shown and the value stored. The first entry doubles as the choice for an
// unknown stored value, so the order matters beyond the display; preview_settings names the same
// default, "both".
const std::array<std::pair<const char*, const char*>, 4> PopupSettingsDialog::CHANNELS = {{
    {"Dashboard + Windows toast", "both"},
    {"Dashboard popup only", "dashboard"},
    {"Windows toast only", "native"},
    {"Off", "off"},
}};

// Same layout as CHANNELS, with "top" as the fallback.
const std::array<std::pair<const char*, const char*>, 2> PopupSettingsDialog::POSITIONS = {{
    {"Top of dashboard", "top"},
    {"Bottom of dashboard", "bottom"},
}};

namespace {
QCheckBox* check_box(bool checked, QWidget* parent) {
  auto* box = new QCheckBox(parent);
  box->setChecked(checked);
  return box;
}

QSpinBox* spin_box(int low, int high, int value, QWidget* parent) {
  auto* spin = new QSpinBox(parent);
  // The range has to come first: a new QSpinBox ends at 99 and would cut a value of 100 down to
  // that.
  spin->setRange(low, high);
  // A stored value outside the limits is pulled to the nearest one, so 500 in a range of 1 to 100
  // shows as 100. The stored number itself changes only when the user saves.
  spin->setValue(std::clamp(value, low, high));
  return spin;
}

// Works for a choice list of any length and selects by stored value, not by label.
template <std::size_t N>
QComboBox* choice_box(const std::array<std::pair<const char*, const char*>, N>& choices,
                      const std::string& value, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  // The stored value travels as the item's data, where findData looks for it and preview_settings
  // reads it back; labels can be reworded without touching the settings.
  for (const auto& [label, stored] : choices) combo->addItem(label, QString(stored));
  // findData gives -1 for an unknown value, which max turns into 0, the first entry. In CHANNELS
  // "native" gives index 2, and an unlisted word gives 0, "both".
  combo->setCurrentIndex(std::max(0, combo->findData(qtext(value))));
  return combo;
}
}  // namespace

// Loads the values while creating the widgets, then connects them and draws the first preview. The
// settings are held by reference for save, so they must outlive the dialog.
PopupSettingsDialog::PopupSettingsDialog(AppSettings& settings) : settings_(settings) {
  setWindowTitle("Popup Notifications");
  setMinimumWidth(640);
  setModal(true);
  // Supplies only the channel and the position; the other widgets read their keys directly.
  const NotificationSettings stored = _notification_settings_from_app_settings(settings_);

  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  enabled = check_box(settings_.get(keys::NOTIFICATIONS_ENABLED), this);
  channel = choice_box(CHANNELS, stored.popup_channel, this);
  position = choice_box(POSITIONS, stored.popup_position, this);
  do_not_disturb = check_box(settings_.get(keys::DO_NOT_DISTURB), this);
  sound = check_box(settings_.get(keys::NOTIFICATIONS_SOUND), this);
  compact = check_box(settings_.get(keys::POPUP_COMPACT), this);
  show_confidence = check_box(settings_.get(keys::SHOW_CONFIDENCE), this);
  minimum_confidence = spin_box(1, 100, settings_.get(keys::MINIMUM_CONFIDENCE), this);
  minimum_ocr_confidence = spin_box(1, 100, settings_.get(keys::MINIMUM_OCR_CONFIDENCE), this);
  minimum_identity_confidence = spin_box(1, 100, settings_.get(keys::MINIMUM_IDENTITY_CONFIDENCE), this);
  minimum_source_confidence = spin_box(1, 100, settings_.get(keys::MINIMUM_SOURCE_CONFIDENCE), this);
  // Both cooldowns may be 0, unlike the confidences, which start at 1, and the duration, which
  // starts at 2.
  cooldown = spin_box(0, 3600, settings_.get(keys::COOLDOWN_SECONDS), this);
  global_cooldown = spin_box(0, 60, settings_.get(keys::GLOBAL_COOLDOWN_SECONDS), this);
  duration = spin_box(2, 30, settings_.get(keys::POPUP_DURATION_SECONDS), this);

  form->addRow("Notifications enabled", enabled);
  form->addRow("Delivery", channel);
  form->addRow("Dashboard position", position);
  form->addRow("Do not disturb", do_not_disturb);
  form->addRow("Play sound", sound);
  form->addRow("Compact popup", compact);
  form->addRow("Show confidence", show_confidence);
  form->addRow("Minimum confidence", minimum_confidence);
  form->addRow("Minimum OCR confidence", minimum_ocr_confidence);
  form->addRow("Minimum identity confidence", minimum_identity_confidence);
  form->addRow("Minimum source confidence", minimum_source_confidence);
  form->addRow("Per-player cooldown seconds", cooldown);
  form->addRow("Global cooldown seconds", global_cooldown);
  form->addRow("Popup duration seconds", duration);
  // color_row creates the line edit and stores it in the member passed in. These three calls must
  // therefore come before the loop that connects the fields and before the first preview.
  form->addRow("Accent color", color_row(accent_color, keys::POPUP_ACCENT_COLOR));
  form->addRow("Background color", color_row(background_color, keys::POPUP_BACKGROUND_COLOR));
  form->addRow("Text color", color_row(text_color, keys::POPUP_TEXT_COLOR));
  layout->addLayout(form);

  preview = new QLabel(this);
  preview->setObjectName("popupPreview");
  preview->setWordWrap(true);
  preview->setTextFormat(Qt::PlainText);
  layout->addWidget(preview);
  preview_button = new QPushButton("Preview", this);
  preview_button->setObjectName("secondaryButton");
  layout->addWidget(preview_button);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);

  // Connected only after the widgets have their values, so filling them does not trigger a preview
  // while others are still missing. The explicit call at the end draws the first one.
  connect(preview_button, &QPushButton::clicked, this, &PopupSettingsDialog::refresh_preview);
  connect(channel, &QComboBox::currentIndexChanged, this, &PopupSettingsDialog::refresh_preview);
  connect(position, &QComboBox::currentIndexChanged, this, &PopupSettingsDialog::refresh_preview);
  connect(minimum_confidence, &QSpinBox::valueChanged, this, &PopupSettingsDialog::refresh_preview);
  connect(duration, &QSpinBox::valueChanged, this, &PopupSettingsDialog::refresh_preview);
  connect(compact, &QCheckBox::toggled, this, &PopupSettingsDialog::refresh_preview);
  connect(show_confidence, &QCheckBox::toggled, this, &PopupSettingsDialog::refresh_preview);
  for (QLineEdit* field : {accent_color, background_color, text_color})
    connect(field, &QLineEdit::textChanged, this, &PopupSettingsDialog::refresh_preview);
  // Save goes to save, which closes the dialog itself; connecting accepted straight to accept
  // would close it without storing anything.
  connect(buttons, &QDialogButtonBox::accepted, this, &PopupSettingsDialog::save);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  refresh_preview();
}

// Returns the row for the form and hands the line edit back through field. The stored colour
// passes through sanitize_hex_color together with the key's fallback, and a value that is not a
// string is treated as empty text.
QWidget* PopupSettingsDialog::color_row(QLineEdit*& field, const TextSetting& key) {
  const std::string_view fallback = key.fallback;
  auto* row = new QWidget(this);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  const ordered_json stored = settings_.get(key);
  field = new QLineEdit(
      qtext(sanitize_hex_color(stored.is_string() ? stored.get<std::string>() : std::string(), fallback)),
      row);
  auto* pick = new QPushButton("Pick", row);
  pick->setObjectName("secondaryButton");
  layout->addWidget(field, 1);
  layout->addWidget(pick);
  // The lambda runs long after this call has returned, so it captures the pointer by value.
  // fallback is only a view, so the text behind it must last as long as the button.
  QLineEdit* target = field;
  connect(pick, &QPushButton::clicked, this, [this, target, fallback] { pick_color(target, fallback); });
  return row;
}

// The field may hold half-typed text, so the picker starts from the sanitized form and the field
// itself is left alone until a colour is chosen.
void PopupSettingsDialog::pick_color(QLineEdit* field, std::string_view fallback) {
  const QString start = qtext(sanitize_hex_color(utf8(field->text()), fallback));
  const QColor chosen = QColorDialog::getColor(QColor(start), this, "Choose popup color");
  // Cancelling the picker gives an invalid colour, and the field keeps its text. Red 255, green
  // 128, blue 0 is written as "#ff8000", without alpha; setting the text also refreshes the
  // preview through textChanged.
  if (chosen.isValid()) field->setText(chosen.name(QColor::HexRgb).toLower());
}

// Reads all the input widgets, so it can run only once the constructor has created them. A new
// setting has to be added here and in save.
NotificationSettings PopupSettingsDialog::preview_settings() const {
  NotificationSettings s;
  // The "Notifications enabled" box travels as desktop_popup, and save writes that field back
  // under NOTIFICATIONS_ENABLED.
  s.desktop_popup = enabled->isChecked();
  s.sound = sound->isChecked();
  s.minimum_confidence = minimum_confidence->value();
  s.minimum_ocr_confidence = minimum_ocr_confidence->value();
  s.minimum_identity_confidence = minimum_identity_confidence->value();
  s.minimum_source_confidence = minimum_source_confidence->value();
  s.cooldown_seconds = cooldown->value();
  s.global_cooldown_seconds = global_cooldown->value();
  s.do_not_disturb = do_not_disturb->isChecked();
  // An index below zero means that nothing is selected; the defaults are the first entries of
  // CHANNELS and POSITIONS.
  const QString channel_value = channel->currentIndex() >= 0 ? channel->currentData().toString() : "both";
  const QString position_value = position->currentIndex() >= 0 ? position->currentData().toString() : "top";
  s.popup_channel = utf8(channel_value);
  s.popup_position = utf8(position_value);
  s.popup_accent_color = utf8(accent_color->text());
  s.popup_background_color = utf8(background_color->text());
  s.popup_text_color = utf8(text_color->text());
  s.popup_duration_seconds = duration->value();
  s.popup_compact = compact->isChecked();
  s.show_confidence = show_confidence->isChecked();
  return s;
}

// Redraws both the sample text and its style from the current widgets, saved or not.
void PopupSettingsDialog::refresh_preview() {
  const NotificationSettings s = preview_settings();
  // The chosen minimum serves as the sample player's confidence: with the box at 70, the message
  // is built for 70. Whether it appears in the text follows the "Show confidence" box.
  preview->setText(qtext(notification_message("TTV_Vellumcrow", minimum_confidence->value(),
                                              "Twitch + tracker", s.show_confidence)));
  preview->setStyleSheet(qtext(_dashboard_popup_stylesheet(s)));
}

void PopupSettingsDialog::save() {
  const NotificationSettings s = preview_settings();
  // The values are collected in one object and handed over in a single update, so there is one
  // status for the whole save.
  ordered_json values = ordered_json::object();
  values[std::string(keys::NOTIFICATIONS_ENABLED.name)] = s.desktop_popup;
  values[std::string(keys::NOTIFICATIONS_SOUND.name)] = s.sound;
  values[std::string(keys::MINIMUM_CONFIDENCE.name)] = s.minimum_confidence;
  values[std::string(keys::MINIMUM_OCR_CONFIDENCE.name)] = s.minimum_ocr_confidence;
  values[std::string(keys::MINIMUM_IDENTITY_CONFIDENCE.name)] = s.minimum_identity_confidence;
  values[std::string(keys::MINIMUM_SOURCE_CONFIDENCE.name)] = s.minimum_source_confidence;
  values[std::string(keys::COOLDOWN_SECONDS.name)] = s.cooldown_seconds;
  values[std::string(keys::GLOBAL_COOLDOWN_SECONDS.name)] = s.global_cooldown_seconds;
  values[std::string(keys::DO_NOT_DISTURB.name)] = s.do_not_disturb;
  // These fields wrap their content, and value() takes out the plain value for the JSON object.
  values[std::string(keys::POPUP_CHANNEL.name)] = s.popup_channel.value();
  values[std::string(keys::POPUP_POSITION.name)] = s.popup_position.value();
  values[std::string(keys::POPUP_ACCENT_COLOR.name)] = s.popup_accent_color.value();
  values[std::string(keys::POPUP_BACKGROUND_COLOR.name)] = s.popup_background_color.value();
  values[std::string(keys::POPUP_TEXT_COLOR.name)] = s.popup_text_color.value();
  values[std::string(keys::POPUP_DURATION_SECONDS.name)] = s.popup_duration_seconds.value();
  values[std::string(keys::POPUP_COMPACT.name)] = s.popup_compact;
  values[std::string(keys::SHOW_CONFIDENCE.name)] = s.show_confidence;
  // The outcome is kept in save_status_ because accept closes the dialog whether or not the update
  // succeeded.
  save_status_ = settings_.update(values);
  accept();
}

}  // namespace varnock
