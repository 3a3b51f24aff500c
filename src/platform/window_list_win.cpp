#include "platform/window_list_win.h"

#include <windows.h>
// after windows.h, which it needs
#include <dwmapi.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace varnock::platform {

namespace {

std::string narrow(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

std::string title_of(HWND window) {
  wchar_t buffer[512];
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == GetCurrentProcessId()) {
    // For its own windows GetWindowText sends WM_GETTEXT, which waits for their thread; a caller off
    // the GUI thread while the GUI thread waits for it would never return. Bounded instead.
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, sizeof(buffer) / sizeof(buffer[0]),
                             reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG | SMTO_BLOCK, 200, &copied)) {
      return {};
    }
    return narrow(buffer, static_cast<int>(copied));
  }
  // Another process's window: the caption the system keeps, without asking that process.
  return narrow(buffer, GetWindowTextW(window, buffer, sizeof(buffer) / sizeof(buffer[0])));
}

// The shell's facts about a window; its title only when asked (reading it may wait for the window's
// thread, see title_of).
WindowFacts facts_of(HWND window, bool with_title = true) {
  WindowFacts facts;
  facts.visible = IsWindowVisible(window) != FALSE;
  facts.minimized = IsIconic(window) != FALSE;
  DWORD cloaked = 0;
  // Without DWM (or where the attribute is unknown) nothing is cloaked.
  facts.cloaked =
      SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_CLOAKED, &cloaked, sizeof(cloaked))) && cloaked != 0;
  RECT frame{};
  // The visible frame, in physical pixels; the window rectangle adds invisible resize borders.
  if (FAILED(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof(frame))) &&
      !GetWindowRect(window, &frame)) {
    frame = RECT{};
  }
  facts.left = frame.left;
  facts.top = frame.top;
  facts.right = frame.right;
  facts.bottom = frame.bottom;
  if (with_title && facts.visible && !facts.cloaked) facts.title = title_of(window);
  return facts;
}

BOOL CALLBACK collect(HWND window, LPARAM data) {
  reinterpret_cast<std::vector<HWND>*>(data)->push_back(window);
  return TRUE;
}

}  // namespace

std::optional<TopLevelWindow> usable_window(const WindowFacts& facts) {
  if (!facts.visible || facts.cloaked || facts.minimized || facts.title.empty()) return std::nullopt;
  const long long width = static_cast<long long>(facts.right) - facts.left;
  const long long height = static_cast<long long>(facts.bottom) - facts.top;
  if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) return std::nullopt;
  return TopLevelWindow{facts.title, static_cast<int>(facts.left), static_cast<int>(facts.top),
                        static_cast<int>(width), static_cast<int>(height)};
}

std::vector<TopLevelWindow> list_top_level_windows(const char* /*display_name: one desktop here*/) {
  std::vector<HWND> handles;
  EnumWindows(collect, reinterpret_cast<LPARAM>(&handles));
  std::vector<TopLevelWindow> windows;
  // EnumWindows runs top of the Z order first; the list goes bottom first, as on X11 without a
  // window manager.
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
    if (auto window = usable_window(facts_of(*it))) windows.push_back(std::move(*window));
  }
  return windows;
}

StackedWindow stacked_window(std::uint32_t handle, const WindowFacts& facts) {
  auto clamp = [](long long v) { return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX)); };
  StackedWindow window;
  window.window = handle;
  window.client = handle;  // nothing wraps a top-level window here: the frame is the window's own
  window.x = clamp(facts.left);
  window.y = clamp(facts.top);
  window.width = clamp(std::max(0LL, static_cast<long long>(facts.right) - facts.left));
  window.height = clamp(std::max(0LL, static_cast<long long>(facts.bottom) - facts.top));
  window.viewable = facts.visible && !facts.cloaked && !facts.minimized && window.width > 0 && window.height > 0;
  return window;
}

// No connection to borrow and nothing to wait for: the Z order is the window manager's own list,
// read in one local call.
WindowStackReader::WindowStackReader(xcb_connection_t* connection, std::chrono::milliseconds timeout)
    : connection_(connection), timeout_(timeout) {}

std::optional<WindowStack> WindowStackReader::read() {
  std::vector<HWND> handles;
  if (!EnumWindows(collect, reinterpret_cast<LPARAM>(&handles))) return std::nullopt;
  WindowStack stack;
  stack.source = StackingSource::window_manager;
  stack.windows.reserve(handles.size());
  // EnumWindows runs top first; the stack goes bottom first. A window handle fits in 32 bits.
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
    const auto handle = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(*it));
    stack.windows.push_back(stacked_window(handle, facts_of(*it, /*with_title=*/false)));
  }
  return stack;
}

}  // namespace varnock::platform
