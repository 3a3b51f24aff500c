#pragma once

// The Shortcuts settings: the global key that starts and stops scanning.

#include <QDialog>
#include <QString>
#include <functional>

#include "platform/global_hotkey.h"

class QKeySequenceEdit;
class QLabel;
class QPushButton;

namespace varnock {

class ShortcutsDialog : public QDialog {
  Q_OBJECT
 public:
  // current: the stored combination in Qt's portable text (empty for none). support: whether this
  // session has global keys; when not, the dialog says why and still edits the setting. apply:
  // called by Save with the chosen combination (portable text, empty for none); it returns a
  // problem to show, and the dialog stays open, or the empty text, and the dialog is accepted.
  ShortcutsDialog(const QString& current, const platform::GlobalKeysSupport& support,
                  std::function<QString(const QString&)> apply = {});

  // The combination in the editor, in portable text; empty for none.
  QString combination() const;
  void save();

  QKeySequenceEdit* key_edit = nullptr;
  QPushButton* clear_button = nullptr;
  QLabel* availability_label = nullptr;  // hidden while global keys are available
  QLabel* problem_label = nullptr;

 private:
  void keep_one_chord();
  void show_problem(const QString& problem);

  std::function<QString(const QString&)> apply_;
  bool trimming_ = false;
};

}  // namespace varnock
