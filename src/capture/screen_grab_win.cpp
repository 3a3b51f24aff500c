#include <windows.h>

#include <stdexcept>
#include <string>

#include "capture/screen_grab.h"

namespace varnock::screen_grab {

namespace {

// A GDI handle released when it goes out of scope.
template <class Handle>
class Owned {
 public:
  Owned(Handle handle, void (*release)(Handle)) : handle(handle), release_(release) {}
  ~Owned() {
    if (handle) release_(handle);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  const Handle handle;

 private:
  void (*release_)(Handle);
};

[[noreturn]] void fail(const char* step) {
  throw std::runtime_error(std::string("The screen grab failed (") + step + ", error " +
                           std::to_string(GetLastError()) + ").");
}

}  // namespace

bool available() {
  return true;
}

std::optional<RgbImage> grab(const CaptureRegion& r) {
  // Physical pixels of the virtual screen whatever this thread's DPI awareness: zones are kept in
  // physical pixels, and a thread unaware of DPI would see a scaled-down, blurred screen.
  const DPI_AWARENESS_CONTEXT previous =
      SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  struct RestoreAwareness {
    DPI_AWARENESS_CONTEXT context;
    ~RestoreAwareness() {
      if (context) SetThreadDpiAwarenessContext(context);
    }
  } restore{previous};

  Owned<HDC> screen(GetDC(nullptr), [](HDC dc) { ReleaseDC(nullptr, dc); });
  if (!screen.handle) fail("GetDC");
  Owned<HDC> memory(CreateCompatibleDC(screen.handle), [](HDC dc) { DeleteDC(dc); });
  if (!memory.handle) fail("CreateCompatibleDC");

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = r.width;
  info.bmiHeader.biHeight = -r.height;  // negative: rows top to bottom
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  Owned<HBITMAP> bitmap(CreateDIBSection(memory.handle, &info, DIB_RGB_COLORS, &bits, nullptr, 0),
                        [](HBITMAP b) { DeleteObject(b); });
  if (!bitmap.handle || !bits) fail("CreateDIBSection");
  const HGDIOBJ old = SelectObject(memory.handle, bitmap.handle);
  // CAPTUREBLT takes layered windows too, where game overlays often draw their feeds.
  const BOOL copied =
      BitBlt(memory.handle, 0, 0, r.width, r.height, screen.handle, r.left, r.top, SRCCOPY | CAPTUREBLT);
  SelectObject(memory.handle, old);
  if (!copied) fail("BitBlt");
  GdiFlush();

  // 32-bit DIB pixels are B, G, R, unused.
  const std::size_t count = static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height);
  RgbImage image{r.width, r.height, std::vector<std::uint8_t>(count * 3)};
  const auto* in = static_cast<const std::uint8_t*>(bits);
  std::uint8_t* out = image.pixels.data();
  for (std::size_t i = 0; i < count; ++i, in += 4) {
    *out++ = in[2];
    *out++ = in[1];
    *out++ = in[0];
  }
  return image;
}

}  // namespace varnock::screen_grab
