// The global key under an X server of the test's own: real key events from xdotool (through the
// XTEST extension) while a window of another client has the focus.

#include "platform/global_hotkey.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/private_display.h"
#include "support/qt_app.h"
#include "support/xdotool.h"

namespace varnock::platform {
namespace {

// Another X client: its own connection, a focused window of its own, and grabs of its own.
class OtherClient {
 public:
  OtherClient() : c_(xcb_connect(nullptr, nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    symbols_ = xcb_key_symbols_alloc(c_);
  }
  ~OtherClient() {
    xcb_key_symbols_free(symbols_);
    xcb_disconnect(c_);
  }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  xcb_window_t focused_window() {
    const xcb_window_t w = xcb_generate_id(c_);
    const std::uint32_t values[] = {screen_->white_pixel, XCB_EVENT_MASK_KEY_PRESS};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, 50, 50, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    xcb_map_window(c_, w);
    xcb_aux_sync();
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    xcb_aux_sync();
    return w;
  }
  xcb_window_t focus() {
    std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> reply(
        xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr), &std::free);
    return reply ? reply->focus : XCB_NONE;
  }
  xcb_keycode_t keycode(xcb_keysym_t keysym) {
    std::unique_ptr<xcb_keycode_t, decltype(&std::free)> codes(xcb_key_symbols_get_keycode(symbols_, keysym),
                                                              &std::free);
    return codes ? codes.get()[0] : 0;
  }
  // A checked grab: true when the server granted it.
  bool grab(xcb_keysym_t keysym, std::uint16_t modifiers) {
    const xcb_void_cookie_t cookie = xcb_grab_key_checked(c_, 1, screen_->root, modifiers, keycode(keysym),
                                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(xcb_request_check(c_, cookie), &std::free);
    return !error;
  }
  void ungrab(xcb_keysym_t keysym, std::uint16_t modifiers) {
    xcb_ungrab_key(c_, keycode(keysym), screen_->root, modifiers);
    xcb_aux_sync();
  }
  // The locked and pressed modifiers as the server keeps them.
  std::uint16_t modifier_state() {
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> reply(
        xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr), &std::free);
    return reply ? reply->mask : 0;
  }

 private:
  void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
  xcb_key_symbols_t* symbols_ = nullptr;
};

constexpr std::uint16_t CTRL_ALT = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
constexpr std::uint16_t NUM_LOCK = XCB_MOD_MASK_2;  // Xvfb's default map
constexpr std::uint16_t LOCK_VARIANTS[] = {0, NUM_LOCK, XCB_MOD_MASK_LOCK, NUM_LOCK | XCB_MOD_MASK_LOCK};
constexpr xcb_keysym_t KEY_S = 's';
constexpr xcb_keysym_t KEY_D = 'd';

using test::xdotool;

class GlobalHotkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server of the test's own: grabs, focus and lock states must not reach tests running
    // beside it on the session's display.
    static const test::PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.name().c_str(), 1);
    test::qt_app();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  }
  void TearDown() override {
    // Leave the locks off for the next test of this process.
    OtherClient probe;
    const std::uint16_t state = probe.modifier_state();
    if (state & NUM_LOCK) xdotool("key Num_Lock");
    if (state & XCB_MOD_MASK_LOCK) xdotool("key Caps_Lock");
  }

  // Presses the combination and waits for what the hotkey makes of it.
  static int activations_after(GlobalHotkey& hotkey, const std::string& keys) {
    QSignalSpy spy(&hotkey, &GlobalHotkey::activated);
    std::system(("xdotool key " + keys).c_str());
    spy.wait(1000);
    QTest::qWait(100);  // a second, wrong activation would be here by now
    return static_cast<int>(spy.count());
  }
};

TEST(GlobalKeys, OnlyX11SessionsHaveGlobalKeys) {
  EXPECT_TRUE(global_keys_support("xcb", false).available);
  const GlobalKeysSupport wayland = global_keys_support("wayland", false);
  EXPECT_FALSE(wayland.available);
  EXPECT_TRUE(wayland.reason.contains("Wayland")) << wayland.reason.toStdString();
  // An X11 program inside a Wayland session sees only the keys typed into X11 programs.
  EXPECT_FALSE(global_keys_support("xcb", true).available);
  const GlobalKeysSupport offscreen = global_keys_support("offscreen", false);
  EXPECT_FALSE(offscreen.available);
  EXPECT_TRUE(offscreen.reason.contains("offscreen")) << offscreen.reason.toStdString();
}

TEST(GlobalCombination, OneChordWithAStrongModifier) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"Ctrl+Alt+S", true}, {"Meta+F1", true},    {"F9", true},           {"Ctrl+Shift+Home", true},
      {"", true},           {"S", false},         {"Shift+S", false},     {"Ctrl+Alt+S, Ctrl+K", false},
      {"Ctrl+", false},     {"Ctrl+Alt", false},  {"NotAKey", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_global_combination(c.text).isEmpty(), c.ok)
        << c.text << ": " << check_global_combination(c.text).toStdString();
}

TEST_F(GlobalHotkeyTest, FiresWhileAnotherWindowHasTheFocusWhateverTheLocks) {
  OtherClient other;
  const xcb_window_t window = other.focused_window();
  ASSERT_EQ(other.focus(), window);

  GlobalHotkey hotkey;
  const GlobalHotkey::Result bound = hotkey.bind("Ctrl+Alt+S");
  ASSERT_TRUE(bound.ok()) << bound.message.toStdString();
  EXPECT_EQ(hotkey.combination(), "Ctrl+Alt+S");

  struct Locks {
    const char* name;
    const char* keys;  // pressed once to turn the locks on
    std::uint16_t state;
  } locks[] = {
      {"no locks", "", 0},
      {"Num Lock", "Num_Lock", NUM_LOCK},
      {"Num Lock and Caps Lock", "Caps_Lock", NUM_LOCK | XCB_MOD_MASK_LOCK},
      {"Caps Lock", "Num_Lock", XCB_MOD_MASK_LOCK},
  };
  for (const Locks& l : locks) {
    SCOPED_TRACE(l.name);
    if (*l.keys) xdotool(std::string("key ") + l.keys);
    ASSERT_EQ(other.modifier_state() & (NUM_LOCK | XCB_MOD_MASK_LOCK), l.state) << "the locks did not change";
    EXPECT_EQ(activations_after(hotkey, "ctrl+alt+s"), 1);
    EXPECT_EQ(activations_after(hotkey, "ctrl+alt+d"), 0);
    EXPECT_EQ(activations_after(hotkey, "ctrl+s"), 0);
    EXPECT_EQ(other.focus(), window) << "the other window lost the focus";
  }
}

TEST_F(GlobalHotkeyTest, AHeldKeyActivatesOnce) {
  GlobalHotkey hotkey;
  ASSERT_TRUE(hotkey.bind("Ctrl+Alt+S").ok());
  QSignalSpy spy(&hotkey, &GlobalHotkey::activated);
  // Long enough for the server's key repeat (660 ms delay, then 25 per second).
  xdotool("keydown ctrl+alt+s sleep 1.2 keyup s keyup alt keyup ctrl");
  QTest::qWait(300);
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(activations_after(hotkey, "ctrl+alt+s"), 1) << "the release was missed";
}

TEST_F(GlobalHotkeyTest, ACombinationAnotherClientHoldsIsReported) {
  OtherClient other;
  for (const std::uint16_t held : {std::uint16_t(CTRL_ALT), std::uint16_t(CTRL_ALT | NUM_LOCK)}) {
    SCOPED_TRACE(held);
    ASSERT_TRUE(other.grab(KEY_S, held));
    GlobalHotkey hotkey;
    const GlobalHotkey::Result taken = hotkey.bind("Ctrl+Alt+S");
    EXPECT_EQ(taken.status, GlobalHotkey::Status::Taken);
    EXPECT_TRUE(taken.message.contains("Ctrl+Alt+S")) << taken.message.toStdString();
    EXPECT_TRUE(taken.message.contains("already taken")) << taken.message.toStdString();
    EXPECT_EQ(hotkey.combination(), "");
    other.ungrab(KEY_S, held);
    // Nothing of the failed attempt stays grabbed: the other client gets every variant.
    for (const std::uint16_t variant : LOCK_VARIANTS) {
      const auto mods = static_cast<std::uint16_t>(CTRL_ALT | variant);
      EXPECT_TRUE(other.grab(KEY_S, mods)) << "left grabbed: " << mods;
      other.ungrab(KEY_S, mods);
    }
  }
}

TEST_F(GlobalHotkeyTest, RebindingReleasesTheOldGrabAndAFailedOneKeepsIt) {
  OtherClient other;
  auto hotkey = std::make_unique<GlobalHotkey>();
  ASSERT_TRUE(hotkey->bind("Ctrl+Alt+S").ok());
  EXPECT_FALSE(other.grab(KEY_S, CTRL_ALT | NUM_LOCK)) << "the Num Lock variant was not grabbed";

  ASSERT_TRUE(hotkey->bind("Ctrl+Alt+D").ok());
  EXPECT_EQ(activations_after(*hotkey, "ctrl+alt+s"), 0);
  EXPECT_EQ(activations_after(*hotkey, "ctrl+alt+d"), 1);
  for (const std::uint16_t variant : LOCK_VARIANTS) {
    const auto mods = static_cast<std::uint16_t>(CTRL_ALT | variant);
    EXPECT_TRUE(other.grab(KEY_S, mods)) << "the old grab was kept: " << mods;
  }

  // Ctrl+Alt+S is now the other client's: the attempt fails and Ctrl+Alt+D stays bound.
  const GlobalHotkey::Result refused = hotkey->bind("Ctrl+Alt+S");
  EXPECT_EQ(refused.status, GlobalHotkey::Status::Taken);
  EXPECT_EQ(hotkey->combination(), "Ctrl+Alt+D");
  EXPECT_EQ(activations_after(*hotkey, "ctrl+alt+d"), 1);

  // Binding nothing, and destruction, release everything.
  EXPECT_EQ(hotkey->bind("").status, GlobalHotkey::Status::Released);
  EXPECT_TRUE(other.grab(KEY_D, CTRL_ALT));
  other.ungrab(KEY_D, CTRL_ALT);
  ASSERT_TRUE(hotkey->bind("Ctrl+Alt+D").ok());
  hotkey.reset();
  EXPECT_TRUE(other.grab(KEY_D, CTRL_ALT | NUM_LOCK | XCB_MOD_MASK_LOCK));
}

TEST_F(GlobalHotkeyTest, AnInvalidCombinationIsRefusedBeforeTheServer) {
  GlobalHotkey hotkey;
  const GlobalHotkey::Result plain = hotkey.bind("S");
  EXPECT_EQ(plain.status, GlobalHotkey::Status::Invalid);
  EXPECT_FALSE(plain.message.isEmpty());
  EXPECT_EQ(hotkey.combination(), "");
}

}  // namespace
}  // namespace varnock::platform
