/*
 * Two dialogs that copy stored settings into controls when built and write them back together on
 * Save. Cancel or Close drops the edits, since nothing is written while the user types. Both
 * dialogs edit the same local-only setting, each from the value read at its own construction, so
 * the later save wins. Deleting the history is the exception to this flow: it acts at once on the
 * database, whatever button closes the dialog afterwards.
 */
#include "app/dialogs/settings_dialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>

#include "app/message_boxes.h"
#include "app/qt_text.h"
#include "recognition/unicode_text.h"

namespace varnock {

namespace {
// Checks the type before converting, because get<std::string>() throws on a JSON value that is not
// a string. Such a value shows as an empty field instead.
QString text_setting(const AppSettings& settings, const TextSetting& key) {
  const ordered_json value = settings.get(key);
  return value.is_string() ? qtext(value.get<std::string>()) : QString();
}

// Stays silent on success, so the save methods can pass every update result through it without
// testing it first.
void report(QWidget* parent, const QString& title, const SettingsStatus& status) {
  if (!status.ok()) MessageBoxes::warning(parent, title, qtext(status.message()));
}
}  // namespace

ApiSettingsDialog::ApiSettingsDialog(AppSettings& settings) : settings_(settings) {
  setWindowTitle("API Settings");
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  lookup_disabled = new QCheckBox(this);
  lookup_disabled->setChecked(settings_.get(keys::LOOKUP_DISABLED));
  local_only = new QCheckBox(this);
  local_only->setChecked(settings_.get(keys::LOOKUP_LOCAL_ONLY));
  backend_url = new QLineEdit(text_setting(settings_, keys::API_BACKEND_URL), this);
  device_token = new QLineEdit(text_setting(settings_, keys::API_DEVICE_TOKEN), this);
  // Password mode only masks what is drawn; text() still returns the real token, which save()
  // relies on.
  device_token->setEchoMode(QLineEdit::Password);
  form->addRow("Disable lookup", lookup_disabled);
  form->addRow("Local-only mode", local_only);
  form->addRow("Varnock API URL", backend_url);
  form->addRow("Device token", device_token);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &ApiSettingsDialog::save);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// Trims the URL and the token, so spaces or a line end picked up by pasting are not stored. A
// cleared field is written as an empty string rather than left out of the update.
void ApiSettingsDialog::save() {
  ordered_json values = ordered_json::object();
  values[std::string(keys::LOOKUP_DISABLED.name)] = lookup_disabled->isChecked();
  values[std::string(keys::LOOKUP_LOCAL_ONLY.name)] = local_only->isChecked();
  values[std::string(keys::API_BACKEND_URL.name)] = utf8(backend_url->text().trimmed());
  values[std::string(keys::API_DEVICE_TOKEN.name)] = utf8(device_token->text().trimmed());
  report(this, "API Settings", settings_.update(values));
  accept();
}

// Turns "foo", a blank line, "  Bar " and "foo" into foo, Bar, foo. Splitting is done on code
// points by the unicode helper, so line breaks other than the newline character can count too,
// while trimming is left to QString.
std::vector<std::string> blocklist_lines(const QString& text) {
  std::vector<std::string> names;
  // Kept in a named variable that outlives the loop, so that string views into it stay valid while
  // the lines are read.
  const std::u32string code_points = unicode::to_code_points(utf8(text));
  for (std::u32string_view line : unicode::split_lines(code_points)) {
    const QString trimmed = qtext(unicode::to_utf8(line)).trimmed();
    if (!trimmed.isEmpty()) names.push_back(utf8(trimmed));
  }
  return names;
}

PrivacyDialog::PrivacyDialog(AppSettings& settings, VarnockDB& db, std::function<void()> refresh_callback)
    : settings_(settings), db_(db), refresh_callback_(std::move(refresh_callback)) {
  setWindowTitle("Privacy Controls");
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  local_only = new QCheckBox(this);
  local_only->setChecked(settings_.get(keys::LOOKUP_LOCAL_ONLY));
  save_debug = new QCheckBox(this);
  save_debug->setChecked(settings_.get(keys::SAVE_DEBUG_SCREENSHOTS));
  blocklist = new QPlainTextEdit(this);
  blocklist->setFixedHeight(90);
  QStringList lines;
  const ordered_json stored = settings_.get(keys::BLOCKLIST);
  // A stored value that is not an array gives an empty box, and entries that are not strings are
  // skipped. Since save() replaces the whole list with the box's lines, skipped entries are gone
  // after a save.
  if (stored.is_array())
    for (const auto& entry : stored)
      if (entry.is_string()) lines << qtext(entry.get<std::string>());
  blocklist->setPlainText(lines.join('\n'));
  form->addRow("Local-only mode", local_only);
  form->addRow("Save OCR screenshots", save_debug);
  form->addRow("Blocklist", blocklist);
  layout->addLayout(form);
  delete_button = new QPushButton("Delete All History", this);
  connect(delete_button, &QPushButton::clicked, this, &PrivacyDialog::delete_all_history);
  layout->addWidget(delete_button);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &PrivacyDialog::save);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

void PrivacyDialog::save() {
  ordered_json values = ordered_json::object();
  values[std::string(keys::LOOKUP_LOCAL_ONLY.name)] = local_only->isChecked();
  values[std::string(keys::SAVE_DEBUG_SCREENSHOTS.name)] = save_debug->isChecked();
  // Starts as an explicit array so that an empty box stores an empty list; a default JSON value
  // would be null.
  ordered_json names = ordered_json::array();
  for (const std::string& name : blocklist_lines(blocklist->toPlainText())) names.push_back(name);
  values[std::string(keys::BLOCKLIST.name)] = names;
  report(this, "Privacy Controls", settings_.update(values));
  accept();
}

// Runs straight from the button and leaves the dialog open. Declining the question returns before
// the database is touched. An exception is caught here because it must not travel through Qt's
// signal delivery, and the early return then skips the refresh, which is meant for a completed
// deletion.
void PrivacyDialog::delete_all_history() {
  if (!MessageBoxes::question(this, "Delete History", "Delete all Varnock encounter history?")) return;
  try {
    db_.delete_all_history();
  } catch (const std::exception& e) {
    MessageBoxes::warning(this, "Delete History", QString::fromUtf8(e.what()));
    return;
  }
  // The callback is optional, and calling an empty std::function would throw.
  if (refresh_callback_) refresh_callback_();
}

}  // namespace varnock
