/*
 * Tests two views of the desktop's top-level windows: a filtered list of the usable ones, and the
 * full stack in z-order, where a hidden window stays but is marked not viewable. The rules are
 * checked on plain WindowFacts values, with no real window involved. The system calls are checked
 * on popups of this process, which share the desktop with other programs' windows, so the tests
 * find their own by title or handle instead of expecting an exact list.
 */
#include "platform/window_list_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace varnock::platform {
namespace {

TEST(UsableWindow, KeepsOnlyVisibleUncloakedRestoredTitledWindowsWithPixels) {
  const WindowFacts shown{"Game", true, false, false, -1920, 100, -1280, 580};
  struct Case {
    const char* what;
    WindowFacts facts;
    bool kept;
  };
  // Each rejected case differs from the passing baseline in one respect, so a failure points at
  // the one rule that broke.
  const auto with = [&](auto change) {
    WindowFacts f = shown;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"shown, on a monitor left of the primary", shown, true},
      {"hidden", with([](WindowFacts& f) { f.visible = false; }), false},
      {"cloaked on another virtual desktop", with([](WindowFacts& f) { f.cloaked = true; }), false},
      {"minimized", with([](WindowFacts& f) { f.minimized = true; }), false},
      {"untitled", with([](WindowFacts& f) { f.title.clear(); }), false},
      {"no width", with([](WindowFacts& f) { f.right = f.left; }), false},
      {"inverted height", with([](WindowFacts& f) { f.bottom = f.top - 5; }), false},
      {"one pixel", with([](WindowFacts& f) { f.right = f.left + 1, f.bottom = f.top + 1; }), true},
  };
  for (const Case& c : cases) {
    const auto window = usable_window(c.facts);
    EXPECT_EQ(window.has_value(), c.kept) << c.what;
  }
  // Edges become a position and a size: -1280 - -1920 gives width 640 and 580 - 100 gives height
  // 480. The negative left edge must come through unchanged.
  EXPECT_EQ(usable_window(shown), (TopLevelWindow{"Game", -1920, 100, 640, 480}));
}

// A real top-level window of this process, shown at a known place.
class ProbeWindow {
 public:
  // Without WS_VISIBLE the window starts hidden, which lets a test look before and after show().
  // Creation can fail and leave a null handle, so tests assert handle() first.
  ProbeWindow(const wchar_t* title, int x, int y, int width, int height) {
    WNDCLASSW type{};
    type.lpfnWndProc = DefWindowProcW;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"VarnockWindowListProbe";
    RegisterClassW(&type);  // fails harmlessly when a window before this one registered it
    // A popup has no frame, so its frame bounds are exactly the rectangle asked for.
    handle_ = CreateWindowExW(0, type.lpszClassName, title, WS_POPUP, x, y, width, height, nullptr, nullptr,
                              type.hInstance, nullptr);
  }
  ~ProbeWindow() {
    if (handle_) DestroyWindow(handle_);
  }
  ProbeWindow(const ProbeWindow&) = delete;
  ProbeWindow& operator=(const ProbeWindow&) = delete;

  HWND handle() const { return handle_; }
  // Dispatches whatever the change of state has queued for this thread, so the window has handled
  // it before the test reads the desktop. The loop ends on an empty queue and does not wait.
  void show(int how) const {
    ShowWindow(handle_, how);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }

 private:
  HWND handle_ = nullptr;
};

int count_titled(const std::vector<TopLevelWindow>& windows, const std::string& title) {
  return static_cast<int>(std::count_if(windows.begin(), windows.end(),
                                        [&](const TopLevelWindow& w) { return w.title == title; }));
}

TEST(ListTopLevelWindows, FindsAShownWindowWithItsFrameAndDropsItWhenHidden) {
  // "Ö" and an emoji: the title comes back as UTF-8.
  ProbeWindow probe(L"Varnock probe \u00D6 \U0001F3AE", 130, 90, 320, 200);
  ASSERT_NE(probe.handle(), nullptr);
  // The same title in UTF-8: U+00D6 takes two bytes, C3 96, and U+1F3AE, a surrogate pair in the
  // wide string, takes four.
  const std::string title = "Varnock probe \xC3\x96 \xF0\x9F\x8E\xAE";

  EXPECT_EQ(count_titled(list_top_level_windows(), title), 0) << "not shown yet";
  probe.show(SW_SHOWNOACTIVATE);
  const auto windows = list_top_level_windows();
  const auto found =
      std::find_if(windows.begin(), windows.end(), [&](const TopLevelWindow& w) { return w.title == title; });
  ASSERT_NE(found, windows.end());
  EXPECT_EQ(*found, (TopLevelWindow{title, 130, 90, 320, 200}));

  probe.show(SW_MINIMIZE);
  EXPECT_EQ(count_titled(list_top_level_windows(), title), 0) << "minimized";
  probe.show(SW_HIDE);
  EXPECT_EQ(count_titled(list_top_level_windows(), title), 0) << "hidden";
}

TEST(ListTopLevelWindows, LeavesOutUntitledWindows) {
  ProbeWindow untitled(L"", 10, 10, 50, 50);
  ASSERT_NE(untitled.handle(), nullptr);
  untitled.show(SW_SHOWNOACTIVATE);
  for (const TopLevelWindow& w : list_top_level_windows()) EXPECT_FALSE(w.title.empty());
}

TEST(StackedWindow, IsViewableOnlyWhenShownUncloakedRestoredAndWithPixels) {
  const WindowFacts shown{"", true, false, false, 10, 20, 110, 70};
  EXPECT_EQ(stacked_window(42, shown), (StackedWindow{42, 42, 10, 20, 100, 50, true}))
      << "untitled windows still cover what lies beneath";
  struct Case {
    const char* what;
    void (*change)(WindowFacts&);
  };
  const Case hidden[] = {
      {"hidden", [](WindowFacts& f) { f.visible = false; }},
      {"cloaked", [](WindowFacts& f) { f.cloaked = true; }},
      {"minimized", [](WindowFacts& f) { f.minimized = true; }},
      {"inverted", [](WindowFacts& f) { f.right = f.left - 10; }},
  };
  for (const Case& c : hidden) {
    WindowFacts f = shown;
    c.change(f);
    const StackedWindow w = stacked_window(42, f);
    EXPECT_FALSE(w.viewable) << c.what;
    // The inverted case has right at 10 - 10 = 0, a raw width of -10; the entry must still not
    // carry a negative width.
    EXPECT_GE(w.width, 0) << c.what;
  }
}

// Goes through uintptr_t because a handle is pointer-sized. Cutting it to 32 bits loses nothing,
// since Windows handles have only 32 significant bits.
std::uint32_t id_of(HWND window) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window));
}

TEST(WindowStackReader, ReadsTheZOrderBottomFirstWithEachWindowsRectangle) {
  ProbeWindow lower(L"Varnock lower", 40, 40, 200, 100);
  ProbeWindow upper(L"Varnock upper", 100, 60, 200, 100);
  ASSERT_NE(lower.handle(), nullptr);
  ASSERT_NE(upper.handle(), nullptr);
  lower.show(SW_SHOWNOACTIVATE);
  upper.show(SW_SHOWNOACTIVATE);
  // Puts upper on top explicitly instead of relying on the order of showing. The zeros are ignored
  // because of the NOMOVE and NOSIZE flags.
  SetWindowPos(upper.handle(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);

  WindowStackReader reader(nullptr);
  const auto stack = reader.read();
  ASSERT_TRUE(stack.has_value());
  const auto at = [&](HWND h) {
    return std::find_if(stack->windows.begin(), stack->windows.end(),
                        [&](const StackedWindow& w) { return w.window == id_of(h); });
  };
  const auto lower_it = at(lower.handle());
  const auto upper_it = at(upper.handle());
  // A window not found would give end(), which lies after every entry, so the order check below
  // could pass with upper missing.
  ASSERT_NE(lower_it, stack->windows.end());
  ASSERT_NE(upper_it, stack->windows.end());
  EXPECT_LT(lower_it, upper_it) << "bottom first";
  EXPECT_EQ(*upper_it, (StackedWindow{id_of(upper.handle()), id_of(upper.handle()), 100, 60, 200, 100, true}));

  upper.show(SW_HIDE);
  const auto after = reader.read();
  ASSERT_TRUE(after.has_value());
  // Searches the second snapshot afresh, as at() looks only in the first. The hidden window must
  // still be listed, unlike in list_top_level_windows().
  const auto hidden = std::find_if(after->windows.begin(), after->windows.end(),
                                   [&](const StackedWindow& w) { return w.window == id_of(upper.handle()); });
  ASSERT_NE(hidden, after->windows.end());
  EXPECT_FALSE(hidden->viewable);
}

}  // namespace
}  // namespace varnock::platform
