/*
 * Paints lines of text into an image once and lets a window copy that image to the screen, so a
 * picture test and a capture test get the same layout. The window's constructor does all text
 * drawing, and a paint event only blits the stored result.
 */
#include "support/feed_painter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QTest>

namespace varnock::test {

FeedStyle kill_feed_style() {
  return FeedStyle{QColor(255, 255, 255), QColor(24, 28, 40)};
}

FeedStyle light_style() {
  return FeedStyle{QColor(20, 20, 20), QColor(236, 236, 230)};
}

QImage paint_feed(const QStringList& lines, QSize size, const FeedStyle& style, int left, int top) {
  QImage image(size, QImage::Format_RGB888);
  image.fill(style.background);
  QPainter painter(&image);
  QFont font(style.family);
  font.setPixelSize(style.pixel_size);
  font.setBold(style.bold);
  painter.setFont(font);
  painter.setPen(style.text);
  const QFontMetrics metrics(font);
  // drawText takes a baseline, so adding the ascent puts the top of the first line at `top`.
  int baseline = top + metrics.ascent();
  for (const QString& line : lines) {
    painter.drawText(left, baseline, line);
    // Multiplying first keeps the fraction until the end: a height of 26 gives 208 / 5 = 41, while
    // 8 / 5 alone would be 1.
    baseline += metrics.height() * 8 / 5;
  }
  return image;
}

FeedWindow::FeedWindow(const QString& title, const QStringList& lines, const QRect& geometry,
                       const FeedStyle& style)
    : picture_(paint_feed(lines, geometry.size(), style)) {
  setWindowTitle(title);
  setWindowFlag(Qt::FramelessWindowHint);
  setGeometry(geometry);
}

void FeedWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawImage(0, 0, picture_);
}

bool show_and_wait(QWidget& window, int timeout_ms) {
  window.show();
  if (!QTest::qWaitForWindowExposed(&window, timeout_ms)) return false;
  window.repaint();
  QApplication::processEvents();
  QApplication::sync();
  QTest::qWait(50);  // let the server finish the drawing it was sent
  return true;
}

}  // namespace varnock::test
