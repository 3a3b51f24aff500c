/*
 * Lets the user record one global key combination and hands it to the caller's function on Save.
 * The editor can hold several chords, so the last one is taken both when recording ends and when
 * the combination is read. Save first runs the platform's check, then the caller's function, and
 * the dialog closes only when neither returns a problem. The dialog stores nothing itself, and
 * missing support for global keys shows a notice but disables no control.
 */
#include "app/dialogs/shortcuts_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace varnock {

ShortcutsDialog::ShortcutsDialog(const QString& current, const platform::GlobalKeysSupport& support,
                                 std::function<QString(const QString&)> apply)
    : apply_(std::move(apply)) {
  setWindowTitle("Shortcuts");
  setModal(true);
  setMinimumWidth(460);
  auto* layout = new QVBoxLayout(this);

  availability_label = new QLabel(support.reason, this);
  availability_label->setObjectName("shortcuts_availability");
  availability_label->setTextFormat(Qt::PlainText);
  availability_label->setWordWrap(true);
  // The reason text is set in either case, but takes up room only when global keys are
  // unavailable.
  availability_label->setVisible(!support.available);
  layout->addWidget(availability_label);

  auto* form = new QFormLayout;
  auto* row = new QHBoxLayout;
  key_edit = new QKeySequenceEdit(QKeySequence::fromString(current, QKeySequence::PortableText), this);
  key_edit->setObjectName("shortcuts_scan_key");
  clear_button = new QPushButton("Clear", this);
  clear_button->setObjectName("shortcuts_clear");
  row->addWidget(key_edit, 1);
  row->addWidget(clear_button);
  form->addRow("Start / stop scanning", row);
  layout->addLayout(form);

  auto* hint = new QLabel("Works while the game has the focus. Use Ctrl, Alt or Super with a key.", this);
  hint->setTextFormat(Qt::PlainText);
  hint->setWordWrap(true);
  layout->addWidget(hint);

  problem_label = new QLabel(this);
  problem_label->setObjectName("shortcuts_problem");
  problem_label->setTextFormat(Qt::PlainText);
  problem_label->setWordWrap(true);
  problem_label->setStyleSheet("color: #b00020;");
  problem_label->hide();
  layout->addWidget(problem_label);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
  buttons->setObjectName("shortcuts_buttons");
  layout->addWidget(buttons);

  connect(key_edit, &QKeySequenceEdit::editingFinished, this, &ShortcutsDialog::keep_one_chord);
  // Clearing leaves an empty sequence, which combination() reports as the empty text, meaning no
  // key. It takes effect only through Save.
  connect(clear_button, &QPushButton::clicked, key_edit, &QKeySequenceEdit::clear);
  connect(buttons, &QDialogButtonBox::accepted, this, &ShortcutsDialog::save);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Reads the last chord itself instead of relying on keep_one_chord(), so a Save pressed before
// recording has ended still gets a single chord. "Ctrl+K, Ctrl+F" gives "Ctrl+F". The empty test
// must come first, since count() - 1 would be -1.
QString ShortcutsDialog::combination() const {
  const QKeySequence sequence = key_edit->keySequence();
  if (sequence.isEmpty()) return {};
  return QKeySequence(sequence[sequence.count() - 1]).toString(QKeySequence::PortableText);
}

// The editor records up to four chords in a row; a global key is one, and the last one typed is
// the one the user meant. Trimmed once the recording ends, so the editor's own state stays whole.
void ShortcutsDialog::keep_one_chord() {
  if (trimming_) return;
  const QKeySequence sequence = key_edit->keySequence();
  if (sequence.count() <= 1) return;
  // The flag makes a nested call return at once, should setting the sequence lead back into this
  // method.
  trimming_ = true;
  key_edit->setKeySequence(QKeySequence(sequence[sequence.count() - 1]));
  trimming_ = false;
}

void ShortcutsDialog::show_problem(const QString& problem) {
  problem_label->setText(problem);
  problem_label->setVisible(!problem.isEmpty());
}

// The caller's function runs only for a combination that passed the check, so it never receives
// one already rejected. Showing the result even when it is empty removes the message of an earlier
// failed try. With no function given, a valid combination simply closes the dialog.
void ShortcutsDialog::save() {
  const QString chosen = combination();
  QString problem = platform::check_global_combination(chosen);
  if (problem.isEmpty() && apply_) problem = apply_(chosen);
  show_problem(problem);
  if (problem.isEmpty()) accept();
}

}  // namespace varnock
