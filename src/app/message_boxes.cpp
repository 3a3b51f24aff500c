/*
 * Runs the program's modal boxes and file dialogs, or stands in for them when scripted. One shared
 * state holds the mode flag, a queue for each kind of reply and a record of the boxes asked for.
 * Boxes are recorded first, then either answered from their queue or built and run; file dialogs
 * go through the same switch but leave no record. Replies have to be queued before the call that
 * consumes them, since an empty queue counts as a refusal or a cancel.
 */
#include "app/message_boxes.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <vector>

namespace varnock {

namespace {
// Each kind of reply has its own queue, so the order matters only within one kind: a queued path
// is never used up by a Yes/No question.
struct Script {
  bool scripted = false;
  std::deque<bool> answers;
  std::deque<QString> files;
  std::deque<int> choices;
  std::vector<MessageBoxes::Shown> shown;
};
// A function-local static, built on first use, so every caller shares one state and none can reach
// it before it is constructed.
Script& script() {
  static Script s;
  return s;
}

// The next queued path for a file dialog in scripted mode; empty (cancelled) when none is queued.
QString next_scripted_file() {
  if (script().files.empty()) return {};
  QString path = script().files.front();
  script().files.pop_front();
  return path;
}
}  // namespace

// Recording comes before the mode check, so shown() also lists boxes that really appeared. In
// scripted mode the function returns before any widget is created.
void MessageBoxes::show(Kind kind, QWidget* parent, const QString& title, const QString& text) {
  script().shown.push_back({kind, title, text, parent});
  if (script().scripted) return;
  QMessageBox box(parent);
  box.setWindowTitle(title);
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  box.setIcon(kind == Kind::Warning    ? QMessageBox::Warning
              : kind == Kind::Critical ? QMessageBox::Critical
                                       : QMessageBox::Information);
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
}

void MessageBoxes::information(QWidget* parent, const QString& title, const QString& text) {
  show(Kind::Information, parent, title, text);
}

void MessageBoxes::warning(QWidget* parent, const QString& title, const QString& text) {
  show(Kind::Warning, parent, title, text);
}

void MessageBoxes::critical(QWidget* parent, const QString& title, const QString& text) {
  show(Kind::Critical, parent, title, text);
}

// With answers true, false queued, three scripted calls return true, false, false, the last
// because the queue has run out.
bool MessageBoxes::question(QWidget* parent, const QString& title, const QString& text) {
  script().shown.push_back({Kind::Question, title, text, parent});
  if (script().scripted) {
    if (script().answers.empty()) return false;
    const bool yes = script().answers.front();
    script().answers.pop_front();
    return yes;
  }
  QMessageBox box(parent);
  box.setWindowTitle(title);
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  box.setIcon(QMessageBox::Question);
  box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
  // Enter on an untouched box then means No, so a deletion or similar step needs a deliberate Yes.
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

QString MessageBoxes::open_file_name(QWidget* parent, const QString& caption, const QString& directory,
                                     const QString& filter) {
  if (script().scripted) return next_scripted_file();
  return QFileDialog::getOpenFileName(parent, caption, directory, filter);
}

QString MessageBoxes::save_file_name(QWidget* parent, const QString& caption, const QString& suggested,
                                     const QString& filter) {
  if (script().scripted) return next_scripted_file();
  return QFileDialog::getSaveFileName(parent, caption, suggested, filter);
}

// The result is a position in answers: with "Keep" and "Replace", choosing "Replace" gives 1. A
// scripted index is returned as queued.
int MessageBoxes::choice(QWidget* parent, const QString& title, const QString& text, const QStringList& answers) {
  script().shown.push_back({Kind::Question, title, text, parent});
  if (script().scripted) {
    if (script().choices.empty()) return -1;
    const int index = script().choices.front();
    script().choices.pop_front();
    return index;
  }
  QMessageBox box(parent);
  box.setWindowTitle(title);
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  box.setIcon(QMessageBox::Question);
  // Buttons are kept in the order of answers, because the loop below turns the clicked pointer
  // back into an index. Custom buttons have no standard code that exec() could return.
  std::vector<QAbstractButton*> buttons;
  for (const QString& answer : answers) buttons.push_back(box.addButton(answer, QMessageBox::AcceptRole));
  box.addButton(QMessageBox::Cancel);
  box.exec();
  for (std::size_t i = 0; i < buttons.size(); ++i)
    if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
  // Cancel was never put into the list, so it matches nothing and ends here.
  return -1;
}

// Only the mode changes; replies still queued and boxes already recorded stay.
void MessageBoxes::set_scripted(bool scripted) {
  script().scripted = scripted;
}
void MessageBoxes::queue_answer(bool yes) {
  script().answers.push_back(yes);
}
void MessageBoxes::queue_file(const QString& path) {
  script().files.push_back(path);
}
void MessageBoxes::queue_choice(int index) {
  script().choices.push_back(index);
}
const std::vector<MessageBoxes::Shown>& MessageBoxes::shown() {
  return script().shown;
}
void MessageBoxes::clear_shown() {
  script().shown.clear();
}

}  // namespace varnock
