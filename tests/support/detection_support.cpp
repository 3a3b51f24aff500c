/*
 * Lets tests feed the detection pipeline without a screen: it starts Qt on the offscreen platform
 * once per process and paints feed lines into a tightly packed RGB frame.
 */
#include "support/detection_support.h"

#include <QGuiApplication>
#include <QImage>
#include <memory>

#include "support/feed_painter.h"

namespace varnock::test {

void offscreen_gui() {
  static std::unique_ptr<QGuiApplication> app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QGuiApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "detection_test";
    static char* argv[] = {name, nullptr};
    return std::make_unique<QGuiApplication>(argc, argv);
  }();
}

ZoneFrame feed_frame(RowId zone_id, const std::string& zone_name, const QStringList& lines) {
  const QImage picture =
      paint_feed(lines, QSize(640, 140), kill_feed_style()).convertToFormat(QImage::Format_RGB888);
  ZoneFrame frame;
  frame.zone_id = zone_id;
  frame.zone_name = zone_name;
  frame.picture.width = picture.width();
  frame.picture.height = picture.height();
  const auto row_bytes = static_cast<std::size_t>(picture.width()) * 3;
  frame.picture.pixels.resize(row_bytes * static_cast<std::size_t>(picture.height()));
  // QImage pads rows to 4 bytes (a width of 641 gives 1923 + 1), so each row is copied without its
  // padding.
  for (int y = 0; y < picture.height(); ++y)
    std::copy_n(picture.constScanLine(y), row_bytes,
                frame.picture.pixels.data() + row_bytes * static_cast<std::size_t>(y));
  frame.capture_ms = 1.0;
  return frame;
}

}  // namespace varnock::test
