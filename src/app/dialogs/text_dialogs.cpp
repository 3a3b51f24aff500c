/*
 * Three small dialogs that put fixed or looked-up text into a read-only box. The agreement asks
 * for a decision: its result is accepted only through Ok, which is enabled while the box is
 * ticked. The other two only inform, so they share a Close button that ends them as rejected, and
 * their result carries no meaning.
 */
#include "app/dialogs/text_dialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/account.h"
#include "app/legal.h"
#include "app/modes.h"

namespace varnock {

namespace {
// Passes the length along because a string_view need not end in a null character.
QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QPlainTextEdit* read_only_text(const QString& text, int height, QWidget* parent) {
  auto* box = new QPlainTextEdit(parent);
  box->setObjectName("dialogText");
  box->setReadOnly(true);
  box->setPlainText(text);
  box->setFixedHeight(height);
  return box;
}

// Close has the reject role in Qt, so the button box emits rejected() and accepted() never fires
// here.
QDialogButtonBox* close_buttons(QDialog* dialog) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return buttons;
}
}  // namespace

LegalDialog::LegalDialog() {
  setWindowTitle("Varnock Agreement");
  setMinimumWidth(620);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(read_only_text(qs(LEGAL_AGREEMENT), 150, this));
  agree_ = new QCheckBox("I understand and agree.", this);
  agree_->setObjectName("agreeBox");
  layout->addWidget(agree_);
  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  QPushButton* ok = buttons_->button(QDialogButtonBox::Ok);
  // The toggled signal fires only on a change, so the disabled starting state must be set by hand
  // to match the unticked box. Unticking later disables Ok again.
  ok->setEnabled(false);
  connect(agree_, &QCheckBox::toggled, ok, &QPushButton::setEnabled);
  connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons_);
}

ModePolicyDialog::ModePolicyDialog(const QString& mode) {
  setWindowTitle(mode);
  setMinimumWidth(620);
  auto* layout = new QVBoxLayout(this);
  text_ = read_only_text(QString::fromStdString(mode_policy_text(mode.toStdString())), 160, this);
  layout->addWidget(text_);
  layout->addWidget(close_buttons(this));
}

AccountDialog::AccountDialog() {
  setWindowTitle("Account");
  setMinimumWidth(520);
  auto* layout = new QVBoxLayout(this);
  // The leading QString makes each + a QString concatenation; two plain literals could not be
  // added to each other.
  const QString text = qs(LOCAL_FIRST_MESSAGE) + "\n\n" +
                       "Optional account prompts are reserved for cloud sync, backup, subscriptions, paid "
                       "features, and multi-device history." +
                       "\n\n" + QString::fromStdString(account_prompt_for("cloud_sync"));
  text_ = read_only_text(text, 170, this);
  layout->addWidget(text_);
  layout->addWidget(close_buttons(this));
}

}  // namespace varnock
