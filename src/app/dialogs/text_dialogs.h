#pragma once

// The small read-only dialogs: the first-launch agreement, a mode's rules and the account notice.

#include <QDialog>
#include <QString>

class QCheckBox;
class QDialogButtonBox;
class QPlainTextEdit;

namespace varnock {

class LegalDialog : public QDialog {
  Q_OBJECT
 public:
  LegalDialog();
  QCheckBox* agree_box() const { return agree_; }
  QDialogButtonBox* buttons() const { return buttons_; }

 private:
  QCheckBox* agree_;
  QDialogButtonBox* buttons_;
};

class ModePolicyDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ModePolicyDialog(const QString& mode);
  QPlainTextEdit* text_box() const { return text_; }

 private:
  QPlainTextEdit* text_;
};

class AccountDialog : public QDialog {
  Q_OBJECT
 public:
  AccountDialog();
  QPlainTextEdit* text_box() const { return text_; }

 private:
  QPlainTextEdit* text_;
};

}  // namespace varnock
