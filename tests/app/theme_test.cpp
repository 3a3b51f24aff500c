/*
 * Renders buttons in a shown window under the program's style sheet and checks the pixels and
 * palettes that result, not the sheet's text. The fixture builds one button per look and a label,
 * and waits for exposure before a test samples them. The last test shows where the sheet stops
 * applying.
 */
#include "app/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "support/qt_app.h"

namespace varnock {
namespace {

// The colour a button paints at the middle of its left edge area (inside the border, away from text).
QColor fill_of(QPushButton* button) {
  // Both coordinates are image pixels. At a device pixel ratio of 1 a button 40 high is sampled at
  // (6, 20); at a ratio of 2 the same x would lie 3 logical pixels in.
  const QImage image = button->grab().toImage();
  return image.pixelColor(6, image.height() / 2);
}

class Theme : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qt_app();
    window = std::make_unique<QMainWindow>();
    window->setStyleSheet(_app_stylesheet());
    auto* central = new QWidget;
    auto* layout = new QHBoxLayout(central);
    for (auto [text, name] : {std::pair{"Start Scan", "primaryButton"},
                              {"Upload Screenshot", "secondaryButton"},
                              {"Delete Player", "dangerButton"},
                              {"Search", ""}}) {
      auto* button = new QPushButton(text);
      // The empty name of Search matches none of the three named looks, which yields the plain
      // one.
      button->setObjectName(name);
      button->setMinimumSize(160, 40);
      layout->addWidget(button);
      buttons.push_back(button);
    }
    label = new QLabel("Game");
    layout->addWidget(label);
    window->setCentralWidget(central);
    window->resize(900, 120);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }

  std::unique_ptr<QMainWindow> window;
  // Borrowed pointers in creation order, which the tests use as indexes 0 to 3. The window owns
  // the buttons through its central widget.
  std::vector<QPushButton*> buttons;
  QLabel* label = nullptr;
};

TEST_F(Theme, NamedButtonsWearTheirColours) {
  EXPECT_EQ(fill_of(buttons[0]).name(), "#8cff70");  // primary: green
  EXPECT_EQ(fill_of(buttons[1]).name(), "#101923");  // secondary: darker than plain
  EXPECT_EQ(fill_of(buttons[2]).name(), "#25121a");  // danger: dark red
  EXPECT_EQ(fill_of(buttons[3]).name(), "#162333");  // plain
  EXPECT_EQ(buttons[0]->palette().color(QPalette::ButtonText).name(), "#071008");
  EXPECT_EQ(buttons[2]->palette().color(QPalette::ButtonText).name(), "#ffd9dd");
}

TEST_F(Theme, LabelsTakeTheLabelColourAndTheSheetIsStable) {
  EXPECT_EQ(label->palette().color(QPalette::WindowText).name(), "#d7e4ee");
  EXPECT_EQ(_app_stylesheet(), _app_stylesheet());
}

TEST_F(Theme, DialogsWithoutParentKeepThePlatformLook) {
  QWidget dialog;  // created without a parent, like every dialog of the program
  auto* button = new QPushButton("OK", &dialog);
  button->setObjectName("primaryButton");
  button->setMinimumSize(160, 40);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  // A style sheet reaches the widget it is set on and its descendants. This dialog is neither, so
  // the same object name changes nothing.
  EXPECT_NE(fill_of(button).name(), "#8cff70");
}

}  // namespace
}  // namespace varnock
