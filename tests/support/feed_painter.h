#pragma once

// Game-like text for OCR and capture tests: a kill feed painted into a picture or shown in a real
// top-level window at a known place of the screen.

#include <QColor>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace varnock::test {

struct FeedStyle {
  QColor text;
  QColor background;
  QString family = QStringLiteral("DejaVu Sans");
  int pixel_size = 22;
  bool bold = false;
};

FeedStyle kill_feed_style();  // white text on a dark, slightly blue panel
FeedStyle light_style();      // dark text on a light page

// The lines drawn top to bottom from (left, top), one line every 1.6 text heights.
QImage paint_feed(const QStringList& lines, QSize size, const FeedStyle& style, int left = 16, int top = 16);

// A frameless window at a fixed place showing paint_feed's picture.
class FeedWindow : public QWidget {
 public:
  FeedWindow(const QString& title, const QStringList& lines, const QRect& geometry, const FeedStyle& style);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage picture_;
};

// Shows the window and waits until the X server has it on screen (mapped and painted).
bool show_and_wait(QWidget& window, int timeout_ms = 5000);

}  // namespace varnock::test
