// The global key on Windows: RegisterHotKey for this thread, real key presses through SendInput.

#include <gtest/gtest.h>
#include <windows.h>

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include "platform/global_hotkey.h"

namespace varnock::platform {
namespace {

// The application is a function static, built on the first call and shared by the later ones,
// since a process may hold just one. QGuiApplication keeps references to argc and argv, so both
// must outlive it and are static too.
QGuiApplication& gui_app() {
  static int argc = 1;
  static char name[] = "global_hotkey_win_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
  return app;
}

// Sends the whole chord in one SendInput call: keys go down in the order given and come up in
// reverse, so the modifiers must be listed first to be held around the last key. {VK_CONTROL,
// VK_MENU, VK_F11} gives six events: Ctrl, Alt, F11 down, then F11, Alt, Ctrl up.
void press(std::initializer_list<WORD> keys) {
  std::vector<INPUT> inputs;
  for (WORD key : keys) {
    INPUT down{};
    down.type = INPUT_KEYBOARD;
    down.ki.wVk = key;
    inputs.push_back(down);
  }
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
    INPUT up{};
    up.type = INPUT_KEYBOARD;
    up.ki.wVk = *it;
    up.ki.dwFlags = KEYEVENTF_KEYUP;
    inputs.push_back(up);
  }
  SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

TEST(GlobalKeysWindows, OnlyTheWindowsPlatformHasThem) {
  EXPECT_TRUE(global_keys_support("windows", false).available);
  const GlobalKeysSupport offscreen = global_keys_support("offscreen", false);
  EXPECT_FALSE(offscreen.available);
  EXPECT_NE(offscreen.reason.indexOf("offscreen"), -1) << offscreen.reason.toStdString();
}

TEST(GlobalCombinationWindows, NeedsAKeyWindowsCanName) {
  struct Case {
    const char* text;
    bool ok;
  };
  // F24 is the last function key with a Windows virtual-key code, so F24 passes and F25 does not.
  // The empty text passes because binding it means releasing the key.
  const Case cases[] = {
      {"Ctrl+Alt+S", true}, {"Meta+F", true},   {"F13", true},       {"Ctrl+Num+5", true},
      {"Ctrl+F24", true},   {"Ctrl+F25", false}, {"S", false},        {"Shift+S", false},
      {"Ctrl+Alt", false},  {"", true},          {"Ctrl+A, B", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_global_combination(c.text).isEmpty(), c.ok) << c.text << ": "
                                                                 << check_global_combination(c.text).toStdString();
  EXPECT_NE(check_global_combination("Ctrl+F25").indexOf("Windows has no name"), -1);
}

TEST(GlobalHotkeyWindows, ACombinationHeldElsewhereIsTakenAndFreedWhenItMoves) {
  gui_app();
  GlobalHotkey first;
  GlobalHotkey second;
  ASSERT_EQ(first.bind("Ctrl+Alt+F9").status, GlobalHotkey::Status::Bound);
  EXPECT_EQ(first.bind("Ctrl+Alt+F9").status, GlobalHotkey::Status::Bound) << "binding its own again";
  const GlobalHotkey::Result taken = second.bind("Ctrl+Alt+F9");
  EXPECT_EQ(taken.status, GlobalHotkey::Status::Taken);
  EXPECT_NE(taken.message.indexOf("already taken"), -1) << taken.message.toStdString();
  EXPECT_TRUE(second.combination().isEmpty());

  // Moving the first object to F10 has to give up F9, which the second object's bind then proves
  // by succeeding.
  ASSERT_EQ(first.bind("Ctrl+Alt+F10").status, GlobalHotkey::Status::Bound);
  EXPECT_EQ(first.combination(), "Ctrl+Alt+F10");
  EXPECT_EQ(second.bind("Ctrl+Alt+F9").status, GlobalHotkey::Status::Bound) << "the old one was released";
  EXPECT_EQ(first.bind("").status, GlobalHotkey::Status::Released);
  EXPECT_EQ(second.bind("F13").status, GlobalHotkey::Status::Bound);
}

TEST(GlobalHotkeyWindows, APressActivatesOnce) {
  gui_app();
  GlobalHotkey hotkey;
  ASSERT_EQ(hotkey.bind("Ctrl+Alt+F11").status, GlobalHotkey::Status::Bound);
  QSignalSpy activated(&hotkey, &GlobalHotkey::activated);
  press({VK_CONTROL, VK_MENU, VK_F11});
  EXPECT_TRUE(activated.wait(3000));
  // wait() returns at the first activation, so this extra time lets a wrong second one arrive
  // before the count is read.
  QTest::qWait(300);
  EXPECT_EQ(activated.count(), 1);

  // No signal is expected here, so the test waits a fixed time and checks that the count is still
  // 1.
  press({VK_CONTROL, VK_F11});
  QTest::qWait(500);
  EXPECT_EQ(activated.count(), 1) << "without Alt it is another combination";
}

}  // namespace
}  // namespace varnock::platform
