#include "capture/screen_capture.h"

#include <xcb/xcb.h>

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

#include "platform/window_list.h"

namespace varnock {

namespace {

// Qt reports screens in device-independent pixels with the native top-left corner; zones are in
// physical pixels.
QRect physical_geometry(const QScreen* screen) {
  const QRect logical = screen->geometry();
  const qreal ratio = screen->devicePixelRatio();
  return QRect(logical.topLeft(), QSize(qRound(logical.width() * ratio), qRound(logical.height() * ratio)));
}

std::string describe(const CaptureRegion& r) {
  return "x=" + std::to_string(r.left) + ", y=" + std::to_string(r.top) +
         ", width=" + std::to_string(r.width) + ", height=" + std::to_string(r.height);
}

xcb_connection_t* x11_connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

// The byte layout of a 32-bit TrueColor image with 8-bit channels, as the X server sends it.
struct PixelLayout {
  int red = 0, green = 0, blue = 0;  // byte offsets inside one pixel
};

std::optional<PixelLayout> layout_for(xcb_connection_t* c, const xcb_get_image_reply_t* reply) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  int bits_per_pixel = 0;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == reply->depth) bits_per_pixel = it.data->bits_per_pixel;
  }
  if (bits_per_pixel != 32) return std::nullopt;
  const xcb_visualtype_t* visual = nullptr;
  for (auto s = xcb_setup_roots_iterator(setup); s.rem > 0 && !visual; xcb_screen_next(&s)) {
    for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem > 0 && !visual; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == reply->visual) {
          visual = v.data;
          break;
        }
      }
    }
  }
  if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR) return std::nullopt;
  auto byte_of = [&](std::uint32_t mask) -> int {
    for (int shift = 0; shift < 32; shift += 8) {
      if (mask == (0xFFu << shift)) {
        const int index = shift / 8;
        return setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST ? index : 3 - index;
      }
    }
    return -1;
  };
  PixelLayout layout{byte_of(visual->red_mask), byte_of(visual->green_mask), byte_of(visual->blue_mask)};
  if (layout.red < 0 || layout.green < 0 || layout.blue < 0) return std::nullopt;
  return layout;
}

// One GetImage request on the root window: exact pixels, virtual-desktop coordinates.
std::optional<RgbImage> grab_x11(const CaptureRegion& r) {
  xcb_connection_t* c = x11_connection();
  if (!c || xcb_connection_has_error(c)) throw std::runtime_error("The connection to the display was lost.");
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                                        static_cast<int16_t>(r.left), static_cast<int16_t>(r.top),
                                        static_cast<uint16_t>(r.width), static_cast<uint16_t>(r.height), ~0u),
                          &error),
      &std::free);
  if (error) {
    const int code = error->error_code;
    std::free(error);
    throw std::runtime_error("The screen grab failed (X error " + std::to_string(code) + ").");
  }
  if (!reply) throw std::runtime_error("The screen grab failed: no answer from the display.");
  const auto layout = layout_for(c, reply.get());
  if (!layout) return std::nullopt;  // an unusual visual: let Qt convert it
  const std::size_t count = static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height);
  if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < count * 4) {
    throw std::runtime_error("The screen grab returned fewer pixels than asked for.");
  }
  RgbImage image{r.width, r.height, std::vector<std::uint8_t>(count * 3)};
  const std::uint8_t* in = xcb_get_image_data(reply.get());
  std::uint8_t* out = image.pixels.data();
  for (std::size_t i = 0; i < count; ++i, in += 4) {
    *out++ = in[layout->red];
    *out++ = in[layout->green];
    *out++ = in[layout->blue];
  }
  return image;
}

// Any other platform: each screen's share of the rectangle, painted into one picture.
RgbImage grab_qt(const CaptureRegion& r) {
  QImage canvas(r.width, r.height, QImage::Format_RGB888);
  canvas.fill(Qt::black);
  QPainter painter(&canvas);
  const QRect wanted(r.left, r.top, r.width, r.height);
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect geometry = physical_geometry(screen);
    const QRect part = wanted.intersected(geometry);
    if (part.isEmpty()) continue;
    const QPixmap shot =
        screen->grabWindow(0, part.x() - geometry.x(), part.y() - geometry.y(), part.width(), part.height());
    if (shot.isNull()) throw std::runtime_error("The screen grab failed.");
    painter.drawImage(QRect(part.topLeft() - wanted.topLeft(), part.size()), shot.toImage());
  }
  painter.end();
  RgbImage image{r.width, r.height,
                 std::vector<std::uint8_t>(static_cast<std::size_t>(r.width) * r.height * 3)};
  for (int y = 0; y < r.height; ++y) {
    std::memcpy(image.pixels.data() + static_cast<std::size_t>(y) * r.width * 3, canvas.constScanLine(y),
                static_cast<std::size_t>(r.width) * 3);
  }
  return image;
}

}  // namespace

ScreenCapture::ScreenCapture() {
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
  x11_ = QGuiApplication::platformName() == QLatin1String("xcb");
  if (x11_ && x11_connection() == nullptr) {
    throw std::runtime_error("Screen capture cannot reach the X display.");
  }
  if (x11_) stack_reader_ = std::make_shared<platform::WindowStackReader>(x11_connection());
}

std::vector<CaptureRegion> ScreenCapture::monitors() const {
  return desktop_monitors();
}

std::vector<CaptureRegion> desktop_monitors() {
  std::vector<CaptureRegion> result(1);
  QRect all;
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect g = physical_geometry(screen);
    all = all.united(g);
    result.push_back(CaptureRegion{g.x(), g.y(), g.width(), g.height()});
  }
  result.front() = CaptureRegion{all.x(), all.y(), all.width(), all.height()};
  return result;
}

RgbImage ScreenCapture::capture_region(const ScanZone& zone) const {
  const CaptureRegion r = zone.as_capture_region();
  if (r.width < 1 || r.height < 1) {
    throw std::runtime_error("The zone has no pixels to capture (" + describe(r) + ").");
  }
  // Rectangles beyond X11's 16-bit coordinates cannot lie on any monitor.
  const std::int64_t right = static_cast<std::int64_t>(r.left) + r.width;
  const std::int64_t bottom = static_cast<std::int64_t>(r.top) + r.height;
  QRegion uncovered;
  if (r.left < -32768 || r.top < -32768 || right > 32767 || bottom > 32767) {
    uncovered = QRegion(0, 0, 1, 1);
  } else {
    uncovered = QRegion(r.left, r.top, r.width, r.height);
    for (const QScreen* screen : QGuiApplication::screens()) uncovered -= QRegion(physical_geometry(screen));
  }
  if (!uncovered.isEmpty()) {
    throw std::runtime_error("The zone lies partly or wholly outside every monitor (" + describe(r) + ").");
  }
  if (x11_) {
    if (auto image = grab_x11(r)) return std::move(*image);
  }
  return grab_qt(r);
}

std::vector<OwnWindowCover> ScreenCapture::own_window_covers(
    const std::vector<ScanZone>& zones, const std::vector<std::uint32_t>& own_windows) const {
  std::vector<OwnWindowCover> covers(zones.size());
  if (!stack_reader_ || own_windows.empty() || zones.empty()) return covers;
  const std::optional<platform::WindowStack> stack = stack_reader_->read();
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
  if (cover.wholly_covered) return result;
  result.picture = capture_region(zone);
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
  const RgbImage image = capture_region(zone);
  std::error_code ec;
  if (output.has_parent_path()) {
    std::filesystem::create_directories(output.parent_path(), ec);
    if (ec) throw std::runtime_error("Could not create the folder " + output.parent_path().string() + ".");
  }
  const QImage picture(image.pixels.data(), image.width, image.height,
                       static_cast<qsizetype>(image.width) * 3, QImage::Format_RGB888);
  if (!picture.save(QString::fromStdString(output.string()))) {
    throw std::runtime_error("Could not save the capture to " + output.string() + ".");
  }
  return output;
}

}  // namespace varnock
