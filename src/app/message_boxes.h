#pragma once

// Every modal message box and file dialog of the program goes through here, so tests can answer
// them in advance instead of blocking on a nested event loop. Texts are always shown as plain
// text: names come from the screen or the keyboard and must never be read as markup.

#include <QString>
#include <QStringList>
#include <deque>
#include <vector>

class QWidget;

namespace varnock {

class MessageBoxes {
 public:
  enum class Kind { Information, Warning, Critical, Question };
  struct Shown {
    Kind kind;
    QString title;
    QString text;
    QWidget* parent;
  };

  static void information(QWidget* parent, const QString& title, const QString& text);
  static void warning(QWidget* parent, const QString& title, const QString& text);
  static void critical(QWidget* parent, const QString& title, const QString& text);
  // Yes/No question; true only for Yes.
  static bool question(QWidget* parent, const QString& title, const QString& text);
  // An existing file chosen by the user, or empty when cancelled.
  static QString open_file_name(QWidget* parent, const QString& caption, const QString& directory,
                                const QString& filter);

  // A file to write, chosen by the user (the dialog asks before replacing one), or empty when
  // cancelled.
  static QString save_file_name(QWidget* parent, const QString& caption, const QString& suggested,
                                const QString& filter);
  // A question with its own answers, one button each: the index of the button chosen, or -1 when
  // the box was closed.
  static int choice(QWidget* parent, const QString& title, const QString& text, const QStringList& answers);

  // Test hooks: in scripted mode nothing is shown; boxes are recorded, questions take the queued
  // answers (No when none is queued) and file dialogs the queued paths (cancel when none).
  static void set_scripted(bool scripted);
  static void queue_answer(bool yes);
  static void queue_file(const QString& path);  // for open and save dialogs alike
  static void queue_choice(int index);             // -1 when none is queued
  static const std::vector<Shown>& shown();
  static void clear_shown();

 private:
  static void show(Kind kind, QWidget* parent, const QString& title, const QString& text);
};

}  // namespace varnock
