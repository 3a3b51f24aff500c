/*
 * Copies a zone's rectangle from the screen into a packed RGB picture and can paint over the parts
 * that show the program's own windows. The constructor refuses sessions that cannot be captured
 * and sets up the copy method and the window stack reader that later calls rely on. A capture
 * first checks the zone against the monitors, then tries the native grab and falls back to Qt. For
 * blanking, the cover is worked out first, the picture is taken next, and the covered parts are
 * painted last.
 */
#include "capture/screen_capture.h"

#ifndef _WIN32
#include <xcb/xcb.h>
#endif

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRegion>
#include <QScreen>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "capture/screen_grab.h"
#include "platform/window_list.h"

namespace varnock {

namespace {

// Qt reports screens in device-independent pixels with the native top-left corner; zones are in
// physical pixels.
QRect physical_geometry(const QScreen* screen) {
  const QRect logical = screen->geometry();
  const qreal ratio = screen->devicePixelRatio();
  // Only the size is scaled, since the corner is native already: a 1536x864 screen at ratio 1.25
  // becomes 1920x1080.
  return QRect(logical.topLeft(), QSize(qRound(logical.width() * ratio), qRound(logical.height() * ratio)));
}

std::string describe(const CaptureRegion& r) {
  return "x=" + std::to_string(r.left) + ", y=" + std::to_string(r.top) +
         ", width=" + std::to_string(r.width) + ", height=" + std::to_string(r.height);
}

#ifndef _WIN32
xcb_connection_t* x11_connection() {
  // Qt gives a null interface when it does not run on X11, so the result is null there as well as
  // without an application.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}
#endif

// Where the native copy does not serve: each screen's share of the rectangle, painted into one picture.
RgbImage grab_qt(const CaptureRegion& r) {
  QImage canvas(r.width, r.height, QImage::Format_RGB888);
  canvas.fill(Qt::black);
  QPainter painter(&canvas);
  const QRect wanted(r.left, r.top, r.width, r.height);
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect geometry = physical_geometry(screen);
    const QRect part = wanted.intersected(geometry);
    if (part.isEmpty()) continue;
    // The grab position counts from the screen's own corner, not from the desktop's.
    const QPixmap shot =
        screen->grabWindow(0, part.x() - geometry.x(), part.y() - geometry.y(), part.width(), part.height());
    if (shot.isNull()) throw std::runtime_error("The screen grab failed.");
    painter.drawImage(QRect(part.topLeft() - wanted.topLeft(), part.size()), shot.toImage());
  }
  // The painter has to let go of the canvas before its rows are read.
  painter.end();
  RgbImage image{r.width, r.height,
                 std::vector<std::uint8_t>(static_cast<std::size_t>(r.width) * r.height * 3)};
  // QImage pads each row to a multiple of 4 bytes while RgbImage rows are packed, so rows are
  // copied one at a time: 5 pixels are 15 bytes here but take 16 in the canvas.
  for (int y = 0; y < r.height; ++y) {
    std::memcpy(image.pixels.data() + static_cast<std::size_t>(y) * r.width * 3, canvas.constScanLine(y),
                static_cast<std::size_t>(r.width) * 3);
  }
  return image;
}

}  // namespace

ScreenCapture::ScreenCapture() {
  // This test comes first because the platform name and the screen list below depend on the
  // application object.
  if (qGuiApp == nullptr) {
    throw std::runtime_error("Screen capture needs a desktop session, and none is open.");
  }
  if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
    throw std::runtime_error(
        "Screen capture is not available in a Wayland session. Log in to an X11 session to scan zones.");
  }
  if (QGuiApplication::screens().isEmpty()) {
    throw std::runtime_error("No screen is available to capture.");
  }
  native_ = screen_grab::available();
#ifdef _WIN32
  stack_reader_ = std::make_shared<platform::WindowStackReader>(nullptr);
#else
  // Other windows' stacking is known on X11; on other Linux platforms the covers stay empty.
  if (QGuiApplication::platformName() == QLatin1String("xcb"))
    stack_reader_ = std::make_shared<platform::WindowStackReader>(x11_connection());
#endif
}

std::vector<CaptureRegion> ScreenCapture::monitors() const {
  return desktop_monitors();
}

std::vector<CaptureRegion> desktop_monitors() {
  // Entry 0 is held back for the rectangle around all monitors and filled after the loop; single
  // monitors start at index 1. Two 1920x1080 screens side by side give 3840x1080 in entry 0.
  std::vector<CaptureRegion> result(1);
  QRect all;
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect g = physical_geometry(screen);
    // Uniting a null rectangle with another gives the other, so the first screen sets the bounds
    // without drawing in the point (0, 0).
    all = all.united(g);
    result.push_back(CaptureRegion{g.x(), g.y(), g.width(), g.height()});
  }
  result.front() = CaptureRegion{all.x(), all.y(), all.width(), all.height()};
  return result;
}

RgbImage ScreenCapture::capture_region(const ScanZone& zone) const {
  const CaptureRegion r = zone.as_capture_region();
  // An empty region leaves nothing uncovered and would pass the monitor test below, so it is
  // refused here.
  if (r.width < 1 || r.height < 1) {
    throw std::runtime_error("The zone has no pixels to capture (" + describe(r) + ").");
  }
  // Rectangles beyond X11's 16-bit coordinates cannot lie on any monitor.
  const std::int64_t right = static_cast<std::int64_t>(r.left) + r.width;
  const std::int64_t bottom = static_cast<std::int64_t>(r.top) + r.height;
  QRegion uncovered;
  if (r.left < -32768 || r.top < -32768 || right > 32767 || bottom > 32767) {
    // Any non-empty region serves: it leads to the error below without building a QRegion from the
    // outsized rectangle.
    uncovered = QRegion(0, 0, 1, 1);
  } else {
    uncovered = QRegion(r.left, r.top, r.width, r.height);
    // What is left after taking away every monitor lies on none of them. A zone across two
    // adjoining monitors passes, while one reaching from 1800 to 2000 on a single 1920-wide
    // monitor keeps an 80-pixel strip and is refused.
    for (const QScreen* screen : QGuiApplication::screens()) uncovered -= QRegion(physical_geometry(screen));
  }
  if (!uncovered.isEmpty()) {
    throw std::runtime_error("The zone lies partly or wholly outside every monitor (" + describe(r) + ").");
  }
  if (native_) {
    // A native grab without a result is not an error; the Qt copy below takes over.
    if (auto image = screen_grab::grab(r)) return std::move(*image);
  }
  return grab_qt(r);
}

std::vector<OwnWindowCover> ScreenCapture::own_window_covers(
    const std::vector<ScanZone>& zones, const std::vector<std::uint32_t>& own_windows) const {
  // One cover per zone, in the same order; without a stack reader or own windows they all stay
  // empty.
  std::vector<OwnWindowCover> covers(zones.size());
  if (!stack_reader_ || own_windows.empty() || zones.empty()) return covers;
  // A single read serves all zones, so their covers agree on one stacking order.
  const std::optional<platform::WindowStack> stack = stack_reader_->read();
  // Empty covers would claim that no own window is in view, so a failed read throws instead.
  if (!stack) throw std::runtime_error("The display did not say in time which windows are on top.");
  for (std::size_t i = 0; i < zones.size(); ++i)
    covers[i] = varnock::own_window_cover(zones[i].as_capture_region(), stack->windows, own_windows);
  return covers;
}

OwnWindowCover ScreenCapture::own_window_cover(const ScanZone& zone,
                                               const std::vector<std::uint32_t>& own_windows) const {
  return own_window_covers({zone}, own_windows).front();
}

OwnWindowsBlanked ScreenCapture::capture_without_own_windows(
    const ScanZone& zone, const std::vector<std::uint32_t>& own_windows) const {
  return capture_without_own_windows(zone, own_window_cover(zone, own_windows));
}

OwnWindowsBlanked ScreenCapture::capture_without_own_windows(const ScanZone& zone,
                                                             const OwnWindowCover& cover) const {
  OwnWindowsBlanked result;
  result.cover = cover;
  // With nothing else to see, the screen is not read and the picture keeps its default value;
  // check the cover before using the picture.
  if (cover.wholly_covered) return result;
  result.picture = capture_region(zone);
  // The cover's rectangles count from the zone's corner, so a cover passed in must belong to this
  // zone.
  blank_own_windows(result.picture, cover);
  return result;
}

std::vector<std::uint32_t> own_visible_window_ids() {
  std::vector<std::uint32_t> ids;
  if (qGuiApp == nullptr) return ids;
  for (const QWindow* window : QGuiApplication::topLevelWindows()) {
    // A visible window has its native window; asking a hidden one for its id would create one.
    if (window->isVisible() && window->handle() != nullptr)
      ids.push_back(static_cast<std::uint32_t>(window->winId()));
  }
  return ids;
}

std::filesystem::path ScreenCapture::capture_region_to_file(const ScanZone& zone,
                                                            const std::filesystem::path& output) const {
  // The file gets the zone as it appears on screen, with own windows left in.
  const RgbImage image = capture_region(zone);
  std::error_code ec;
  // A bare file name has no parent folder to create, and a folder that already exists is not an
  // error.
  if (output.has_parent_path()) {
    std::filesystem::create_directories(output.parent_path(), ec);
    if (ec) throw std::runtime_error("Could not create the folder " + output.parent_path().string() + ".");
  }
  // This QImage uses the pixel buffer without copying it, so the captured image must outlive it.
  // The row length is passed because QImage would otherwise expect rows padded to 4 bytes.
  const QImage picture(image.pixels.data(), image.width, image.height,
                       static_cast<qsizetype>(image.width) * 3, QImage::Format_RGB888);
  if (!picture.save(QString::fromStdString(output.string()))) {
    throw std::runtime_error("Could not save the capture to " + output.string() + ".");
  }
  return output;
}

}  // namespace varnock
