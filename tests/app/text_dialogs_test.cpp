/*
 * Drives the fixed-text dialogs as real widgets and compares what they show with the constants and
 * functions the program exports, so most wording is not repeated here. Tests that build widgets go
 * through the fixture, which calls qt_app() first because Qt widgets need a running application
 * object. The last test calls plain functions and therefore uses TEST without the fixture.
 */
#include "app/dialogs/text_dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "app/account.h"
#include "app/legal.h"
#include "app/modes.h"
#include "support/qt_app.h"

namespace varnock {
namespace {

class TextDialogs : public ::testing::Test {
 protected:
  void SetUp() override { test::qt_app(); }
};

TEST_F(TextDialogs, AgreementOkFollowsTheCheckBox) {
  LegalDialog dialog;
  EXPECT_EQ(dialog.windowTitle(), "Varnock Agreement");
  EXPECT_EQ(dialog.minimumWidth(), 620);
  QPushButton* ok = dialog.buttons()->button(QDialogButtonBox::Ok);
  ASSERT_NE(ok, nullptr);
  EXPECT_FALSE(dialog.agree_box()->isChecked());
  EXPECT_FALSE(ok->isEnabled());
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  // Click the indicator at the box's left edge, as a person would.
  const auto tick = [&] {
    QTest::mouseClick(dialog.agree_box(), Qt::LeftButton, {}, QPoint(8, dialog.agree_box()->height() / 2));
  };
  tick();
  EXPECT_TRUE(ok->isEnabled());
  tick();
  EXPECT_FALSE(ok->isEnabled());
  // The second tick left the box clear and OK disabled, and a disabled button ignores clicks, so a
  // third tick is needed before OK can accept.
  tick();
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.findChild<QPlainTextEdit*>()->toPlainText().toStdString(), LEGAL_AGREEMENT);
}

TEST_F(TextDialogs, AgreementCancelRejects) {
  LegalDialog dialog;
  dialog.show();
  QTest::mouseClick(dialog.buttons()->button(QDialogButtonBox::Cancel), Qt::LeftButton);
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST_F(TextDialogs, ModeRulesShowTheModesText) {
  for (const char* mode : {"Live Mode", "Post-Match Mode"}) {
    ModePolicyDialog dialog(mode);
    EXPECT_EQ(dialog.windowTitle(), mode);
    EXPECT_EQ(dialog.text_box()->toPlainText().toStdString(), mode_policy_text(mode));
    EXPECT_TRUE(dialog.text_box()->isReadOnly());
    EXPECT_EQ(dialog.text_box()->height(), 160);
  }
}

TEST_F(TextDialogs, AccountNoticeHasThreeParagraphs) {
  AccountDialog dialog;
  EXPECT_EQ(dialog.windowTitle(), "Account");
  const QStringList paragraphs = dialog.text_box()->toPlainText().split("\n\n");
  // An assertion, because the indexes below would run past the end of a shorter list.
  ASSERT_EQ(paragraphs.size(), 3);
  EXPECT_EQ(paragraphs[0].toStdString(), LOCAL_FIRST_MESSAGE);
  EXPECT_EQ(paragraphs[2], "Cloud sync will require an account in a later phase.");
}

TEST(Account, PromptsFallBackToTheLocalFirstMessage) {
  EXPECT_TRUE(account_required_for("backup"));
  // Feature keys are matched by case: backup needs an account, Backup counts as an unknown key.
  EXPECT_FALSE(account_required_for("Backup"));
  EXPECT_EQ(account_prompt_for("pro_features"), "Some Pro features may require an account later.");
  EXPECT_EQ(account_prompt_for("scan_zones"), LOCAL_FIRST_MESSAGE);
}

}  // namespace
}  // namespace varnock
