/*
 * Reads back a window of known colours to prove that the Windows screen grab returns the right
 * rectangle, with rows from top to bottom and bytes in red, green, blue order. QuadrantWindow
 * paints itself when Windows sends WM_PAINT, so its constructor handles messages for a while
 * before the test grabs. The grabbed area is centred on the point where the four colours meet, so
 * a shift of one pixel, a flip or a swapped channel changes a probed colour.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <array>

#include "capture/screen_grab.h"

namespace varnock {
namespace {

// A borderless window painted in four coloured quadrants, at a known place on the screen.
class QuadrantWindow {
 public:
  static constexpr int X = 200, Y = 150, W = 80, H = 60;
  static constexpr std::array<COLORREF, 4> COLOURS = {RGB(250, 20, 30), RGB(20, 240, 40), RGB(10, 30, 230),
                                                      RGB(200, 180, 20)};

  QuadrantWindow() {
    WNDCLASSW type{};
    type.lpfnWndProc = paint;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"VarnockGrabProbe";
    RegisterClassW(&type);
    handle_ = CreateWindowExW(WS_EX_TOPMOST, type.lpszClassName, L"grab probe", WS_POPUP | WS_VISIBLE, X, Y,
                              W, H, nullptr, nullptr, type.hInstance, nullptr);
    UpdateWindow(handle_);
    // Let the window system put it on screen before it is read back.
    for (int i = 0; i < 20; ++i) {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      Sleep(25);
    }
  }
  ~QuadrantWindow() { DestroyWindow(handle_); }
  QuadrantWindow(const QuadrantWindow&) = delete;
  QuadrantWindow& operator=(const QuadrantWindow&) = delete;

 private:
  static LRESULT CALLBACK paint(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message != WM_PAINT) return DefWindowProcW(window, message, w, l);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    for (int q = 0; q < 4; ++q) {
      // q % 2 is the column and q / 2 the row, so 0 is top left and 3 bottom right. For q = 3 the
      // rectangle runs from (40, 30) to (80, 60); FillRect leaves out the right and bottom edges,
      // so neighbours do not overlap.
      const RECT r{(q % 2) * W / 2, (q / 2) * H / 2, (q % 2 + 1) * W / 2, (q / 2 + 1) * H / 2};
      HBRUSH brush = CreateSolidBrush(COLOURS[q]);
      FillRect(dc, &r, brush);
      DeleteObject(brush);
    }
    EndPaint(window, &ps);
    return 0;
  }
  HWND handle_ = nullptr;
};

TEST(WindowsScreenGrab, CopiesTheRectangleRowsTopDownInRgbOrder) {
  QuadrantWindow window;
  ASSERT_TRUE(screen_grab::available());
  // The window's middle 40x30 pixels: a 20x15 corner of each quadrant.
  const CaptureRegion region{QuadrantWindow::X + 20, QuadrantWindow::Y + 15, 40, 30};
  const auto image = screen_grab::grab(region);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 40);
  ASSERT_EQ(image->height, 30);
  ASSERT_EQ(image->pixels.size(), 40u * 30u * 3u);
  const auto pixel = [&](int x, int y) {
    // Three bytes per pixel and no row padding: (39, 29) starts at (29 x 40 + 39) x 3 = 3597, the
    // last three of the 3600 bytes.
    const std::size_t at = (static_cast<std::size_t>(y) * 40 + x) * 3;
    return RGB(image->pixels[at], image->pixels[at + 1], image->pixels[at + 2]);
  };
  struct Probe {
    int x, y, quadrant;
  };
  // The first four probes are the corners of the picture. The other four surround its centre,
  // where the colour must change between x 19 and 20 and between y 14 and 15.
  for (const Probe p : {Probe{0, 0, 0}, Probe{39, 0, 1}, Probe{0, 29, 2}, Probe{39, 29, 3}, Probe{19, 14, 0},
                        Probe{20, 14, 1}, Probe{19, 15, 2}, Probe{20, 15, 3}}) {
    EXPECT_EQ(pixel(p.x, p.y), QuadrantWindow::COLOURS[p.quadrant]) << "at " << p.x << "," << p.y;
  }
}

}  // namespace
}  // namespace varnock
