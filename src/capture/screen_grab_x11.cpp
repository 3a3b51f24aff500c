/*
 * Fetches a rectangle of the root window from the X server over the connection Qt already holds,
 * and repacks it as tightly packed RGB. available() tells whether this route applies to the
 * session. grab() then makes the request and asks layout_for() where the colour bytes sit in the
 * reply, returning nothing for a format it cannot unpack and throwing when the display fails.
 */
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "capture/screen_grab.h"

namespace varnock::screen_grab {

namespace {

// The connection stays Qt's, so callers must not close it. Null when there is no GUI application
// or Qt does not run on X11.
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
  // Depth counts the significant bits, not the storage: depth 24 is commonly sent as 32 bits per
  // pixel. With no matching format this stays 0 and the image is refused.
  int bits_per_pixel = 0;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == reply->depth) bits_per_pixel = it.data->bits_per_pixel;
  }
  if (bits_per_pixel != 32) return std::nullopt;
  const xcb_visualtype_t* visual = nullptr;
  // The break below leaves only the innermost loop; the !visual tests end the outer two.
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
  // A mask must fill one whole byte: 0xFF0000 matches shift 16, so index 2, which is byte 2 when
  // the low byte comes first and byte 1 otherwise. A 10-bit channel matches no shift and gives -1.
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

}  // namespace

// One GetImage request on the root window: exact pixels, virtual-desktop coordinates.
std::optional<RgbImage> grab(const CaptureRegion& r) {
  xcb_connection_t* c = x11_connection();
  if (!c || xcb_connection_has_error(c)) throw std::runtime_error("The connection to the display was lost.");
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_generic_error_t* error = nullptr;
  // xcb allocates replies and errors with malloc, hence std::free for both. The ~0u plane mask
  // asks for all bit planes.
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
  // Rows of 32-bit pixels need no padding, so 1920 x 1080 takes 8,294,400 bytes. The check keeps
  // the loop below from reading past the reply.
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

// Another Qt platform is an ordinary "no", while xcb without a connection is an error.
bool available() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
  if (x11_connection() == nullptr) throw std::runtime_error("Screen capture cannot reach the X display.");
  return true;
}

}  // namespace varnock::screen_grab
