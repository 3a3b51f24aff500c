/*
 * Grabs a key combination on the root window of each X screen and reports its presses through
 * activated. bind() translates the Qt key to a keysym and then to keycodes, finds which modifier
 * bits the server uses, and asks for one grab per screen, keycode and lock state. It adds new
 * grabs before dropping old ones, so a refusal leaves the earlier binding whole. The native event
 * filter compares key events with the keycodes, roots and masks that bind() stored, and folds
 * auto-repeat into one activation.
 */
#include "platform/global_hotkey.h"
#include "platform/global_hotkey_keys.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMetaObject>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <cstdlib>
#include <memory>

namespace varnock::platform {

namespace {

using hotkey_detail::is_function_key;

// xcb hands out replies and errors from malloc, and the caller must free them. A null one is fine,
// as unique_ptr then calls no deleter.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> take(T* reply) {
  return Reply<T>(reply, &std::free);
}

// Grabbed keys are reported to the client that made the grab, so the grabs must go over Qt's own
// connection for the event filter to see them. Qt owns it; it is not closed here. Null without an
// application or on a platform other than X11.
xcb_connection_t* qt_connection() {
  if (!qGuiApp) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

struct KeyName {
  Qt::Key key;
  xcb_keysym_t keysym;
};

// Keys outside Latin-1 whose X names differ from Qt's codes.
constexpr KeyName SPECIAL_KEYS[] = {
    {Qt::Key_Escape, XK_Escape},
    {Qt::Key_Tab, XK_Tab},
    {Qt::Key_Backtab, XK_ISO_Left_Tab},
    {Qt::Key_Backspace, XK_BackSpace},
    {Qt::Key_Return, XK_Return},
    {Qt::Key_Enter, XK_KP_Enter},
    {Qt::Key_Insert, XK_Insert},
    {Qt::Key_Delete, XK_Delete},
    {Qt::Key_Pause, XK_Pause},
    {Qt::Key_Print, XK_Print},
    {Qt::Key_SysReq, XK_Sys_Req},
    {Qt::Key_Home, XK_Home},
    {Qt::Key_End, XK_End},
    {Qt::Key_Left, XK_Left},
    {Qt::Key_Up, XK_Up},
    {Qt::Key_Right, XK_Right},
    {Qt::Key_Down, XK_Down},
    {Qt::Key_PageUp, XK_Prior},
    {Qt::Key_PageDown, XK_Next},
    {Qt::Key_Menu, XK_Menu},
    {Qt::Key_ScrollLock, XK_Scroll_Lock},
    {Qt::Key_VolumeDown, XF86XK_AudioLowerVolume},
    {Qt::Key_VolumeMute, XF86XK_AudioMute},
    {Qt::Key_VolumeUp, XF86XK_AudioRaiseVolume},
    {Qt::Key_MediaPlay, XF86XK_AudioPlay},
    {Qt::Key_MediaStop, XF86XK_AudioStop},
    {Qt::Key_MediaPrevious, XF86XK_AudioPrev},
    {Qt::Key_MediaNext, XF86XK_AudioNext},
    {Qt::Key_MediaPause, XF86XK_AudioPause},
    {Qt::Key_MediaTogglePlayPause, XF86XK_AudioPlay},
};

// Enter stands in both tables with the same keysym, so it means the keypad key with or without the
// keypad flag.
constexpr KeyName KEYPAD_KEYS[] = {
    {Qt::Key_Asterisk, XK_KP_Multiply}, {Qt::Key_Plus, XK_KP_Add},     {Qt::Key_Minus, XK_KP_Subtract},
    {Qt::Key_Period, XK_KP_Decimal},    {Qt::Key_Slash, XK_KP_Divide}, {Qt::Key_Enter, XK_KP_Enter},
};

// The X key name of a Qt key; 0 when there is none.
xcb_keysym_t keysym_for(int key, bool keypad) {
  // Keypad keys have keysyms of their own: Key_5 gives XK_KP_0 + 5 here, but plain 0x35 below.
  // Keys not matched in this block continue with the general rules.
  if (keypad) {
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return XK_KP_0 + static_cast<xcb_keysym_t>(key - Qt::Key_0);
    for (const KeyName& k : KEYPAD_KEYS)
      if (k.key == key) return k.keysym;
  }
  // The function keysyms are consecutive, so F12 is XK_F1 + 11.
  if (is_function_key(key)) return XK_F1 + static_cast<xcb_keysym_t>(key - Qt::Key_F1);
  for (const KeyName& k : SPECIAL_KEYS)
    if (k.key == key) return k.keysym;
  // Latin-1 keys share their codes with X; Qt names letters by their capitals, X's keys carry
  // the small letter.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<xcb_keysym_t>(key - Qt::Key_A + 'a');
  // Accented capitals sit 0x20 below their small letters: 0xC4 becomes 0xE4. 0xD7 is the
  // multiplication sign, which has no small form and keeps its code on the next line.
  if (key >= 0xC0 && key <= 0xDE && key != 0xD7) return static_cast<xcb_keysym_t>(key + 0x20);
  if ((key > 0x20 && key <= 0x7E) || (key >= 0xA0 && key <= 0xFF)) return static_cast<xcb_keysym_t>(key);
  if (key == Qt::Key_Space) return XK_space;
  return 0;
}

// The modifier bits that hold the given keys in the server's modifier map (Alt is not always
// Mod1, nor Num Lock always Mod2).
std::uint16_t modifier_mask_of(xcb_connection_t* c, xcb_key_symbols_t* symbols,
                               std::initializer_list<xcb_keysym_t> keysyms) {
  // One keysym can sit on several keycodes, and the left and right keys are looked up together.
  // The lookup returns a list ended by XCB_NO_SYMBOL, or null when no key carries the keysym.
  std::vector<xcb_keycode_t> wanted;
  for (xcb_keysym_t keysym : keysyms) {
    std::unique_ptr<xcb_keycode_t, decltype(&std::free)> codes(xcb_key_symbols_get_keycode(symbols, keysym),
                                                              &std::free);
    for (const xcb_keycode_t* k = codes.get(); k && *k != XCB_NO_SYMBOL; ++k) wanted.push_back(*k);
  }
  auto reply = take(xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
  // 0 also stands for "no such key", and bind() handles both alike.
  if (!reply) return 0;
  const xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(reply.get());
  const int per_modifier = reply->keycodes_per_modifier;
  std::uint16_t mask = 0;
  // The map has eight rows, Shift, Lock, Control and Mod1 to Mod5, of per_modifier entries each,
  // and the row number is the bit number. With 4 entries per row, a Num Lock code at index 17 is
  // in row 4, which gives 1 << 4 = 0x10, the Mod2 mask.
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int i = 0; i < per_modifier; ++i) {
      const xcb_keycode_t code = map[modifier * per_modifier + i];
      // Code 0 marks an unused slot.
      if (code != 0 && std::find(wanted.begin(), wanted.end(), code) != wanted.end())
        mask |= static_cast<std::uint16_t>(1u << modifier);
    }
  }
  return mask;
}

// An event's state also holds mouse button bits, which this mask removes before the filter
// compares modifiers.
constexpr std::uint16_t ALL_MODIFIERS = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_CONTROL |
                                        XCB_MOD_MASK_1 | XCB_MOD_MASK_2 | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 |
                                        XCB_MOD_MASK_5;

}  // namespace

namespace hotkey_detail {

const char* const KEY_SYSTEM = "X11";

// Says only that the key has an X name. Whether the attached keyboard has such a key is found out
// in bind().
bool platform_knows_key(int key, bool keypad) {
  return keysym_for(key, keypad) != 0;
}

}  // namespace hotkey_detail

using hotkey_detail::ParsedCombination;

GlobalKeysSupport global_keys_support(const QString& platform_name, bool wayland_session) {
  // The session counts as well as the platform name, because under XWayland Qt runs on "xcb"
  // although the desktop is Wayland.
  if (platform_name.startsWith("wayland", Qt::CaseInsensitive) || wayland_session) {
    return {false,
            "Global keys are not available on Wayland: it does not let a program see keys typed into "
            "other programs."};
  }
  if (platform_name != "xcb") {
    return {false, QString("Global keys are not available: they need an X11 session (this one runs on "
                           "\"%1\").")
                       .arg(platform_name)};
  }
  return {true, {}};
}

GlobalKeysSupport global_keys_support() {
  const QString platform = qGuiApp ? QGuiApplication::platformName() : QString("none");
  const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
                       qEnvironmentVariable("XDG_SESSION_TYPE").compare("wayland", Qt::CaseInsensitive) == 0;
  GlobalKeysSupport support = global_keys_support(platform, wayland);
  // bind() uses the connection without testing it again and relies on this check.
  if (support.available && !qt_connection())
    support = {false, "Global keys are not available: there is no X11 connection."};
  return support;
}

GlobalHotkey::GlobalHotkey(QObject* parent) : QObject(parent) {}

GlobalHotkey::~GlobalHotkey() {
  release();
}

void GlobalHotkey::ungrab(const std::vector<Grab>& grabs) {
  xcb_connection_t* c = qt_connection();
  // With nothing to let go the round trip is saved. The connection may be missing when the object
  // outlives the application.
  if (!c || grabs.empty()) return;
  for (const Grab& g : grabs) xcb_ungrab_key(c, g.keycode, g.root, g.modifiers);
  // A round trip: once this returns the server has let go, so a program that asks for the key
  // right after (or the user retrying) finds it free.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void GlobalHotkey::release() {
  ungrab(grabs_);
  grabs_.clear();
  keycodes_.clear();
  combination_.clear();
  // The release of a key that is down now will not be seen once the filter is gone. Left true,
  // held_ would make the next binding's first press look like a repeat.
  held_ = false;
  if (filtering_ && qGuiApp) {
    qGuiApp->removeNativeEventFilter(this);
    filtering_ = false;
  }
}

// Members change only after the server has accepted all new grabs; until then each failure returns
// with the old binding in place. Blank text releases the key and counts as success.
GlobalHotkey::Result GlobalHotkey::bind(const QString& combination) {
  const GlobalKeysSupport support = global_keys_support();
  if (!support.available) return {Status::Unavailable, support.reason};
  if (combination.trimmed().isEmpty()) {
    release();
    return {Status::Released, {}};
  }
  const ParsedCombination parsed = hotkey_detail::parse(combination);
  if (!parsed.problem.isEmpty()) return {Status::Invalid, parsed.problem};
  const QString text = QKeySequence(parsed.chord).toString(QKeySequence::PortableText);

  xcb_connection_t* c = qt_connection();
  // The keyboard map is fetched for each bind, so keycodes follow the layout in force at that
  // time.
  std::unique_ptr<xcb_key_symbols_t, decltype(&xcb_key_symbols_free)> symbols(xcb_key_symbols_alloc(c),
                                                                              &xcb_key_symbols_free);
  if (!symbols) return {Status::Failed, "Cannot read the keyboard map of the X server."};
  const Qt::KeyboardModifiers mods = parsed.chord.keyboardModifiers();
  const xcb_keysym_t keysym = keysym_for(parsed.chord.key(), mods.testFlag(Qt::KeypadModifier));
  std::vector<xcb_keycode_t> keycodes;
  {
    std::unique_ptr<xcb_keycode_t, decltype(&std::free)> codes(xcb_key_symbols_get_keycode(symbols.get(), keysym),
                                                              &std::free);
    for (const xcb_keycode_t* k = codes.get(); k && *k != XCB_NO_SYMBOL; ++k)
      if (std::find(keycodes.begin(), keycodes.end(), *k) == keycodes.end()) keycodes.push_back(*k);
  }
  // The key has a name in X, but no key on the present keyboard produces it.
  if (keycodes.empty()) return {Status::Invalid, QString("No key of this keyboard types \"%1\".").arg(text)};

  std::uint16_t alt = modifier_mask_of(c, symbols.get(), {XK_Alt_L, XK_Alt_R});
  std::uint16_t super = modifier_mask_of(c, symbols.get(), {XK_Super_L, XK_Super_R});
  const std::uint16_t num_lock = modifier_mask_of(c, symbols.get(), {XK_Num_Lock});
  // If the map does not tell, the customary places are used, Mod1 for Alt and Mod4 for Super. Num
  // Lock gets no such default: a mask of 0 just means there is no bit to ignore.
  if (alt == 0) alt = XCB_MOD_MASK_1;
  if (super == 0) super = XCB_MOD_MASK_4;
  std::uint16_t modifiers = 0;
  if (mods.testFlag(Qt::ShiftModifier)) modifiers |= XCB_MOD_MASK_SHIFT;
  if (mods.testFlag(Qt::ControlModifier)) modifiers |= XCB_MOD_MASK_CONTROL;
  if (mods.testFlag(Qt::AltModifier)) modifiers |= alt;
  if (mods.testFlag(Qt::MetaModifier)) modifiers |= super;
  const std::uint16_t locks = static_cast<std::uint16_t>(num_lock | XCB_MOD_MASK_LOCK);
  // The server matches a grab's modifiers exactly, so with Caps Lock on a plain Ctrl+K grab would
  // not fire. Each lock state therefore needs its own grab: with Num Lock on Mod2, Ctrl+K is
  // grabbed as 0x04, 0x14, 0x02 | 0x04 = 0x06, and 0x16.
  const std::uint16_t lock_states[] = {0, num_lock, XCB_MOD_MASK_LOCK, locks};

  std::vector<Grab> wanted;
  for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem > 0; xcb_screen_next(&it)) {
    for (xcb_keycode_t keycode : keycodes) {
      for (std::uint16_t lock : lock_states) {
        const Grab g{it.data->root, keycode, static_cast<std::uint16_t>(modifiers | lock)};
        // When num_lock is 0 the four lock states shrink to two different ones, and the duplicates
        // are left out here.
        if (std::find(wanted.begin(), wanted.end(), g) == wanted.end()) wanted.push_back(g);
      }
    }
  }

  // Checked grabs: the server answers each one, and BadAccess names a combination another
  // client holds. A grab this client already holds is simply made again.
  std::vector<Grab> added;
  // All requests go out before the first answer is awaited, so the grabs do not each cost a round
  // trip.
  std::vector<xcb_void_cookie_t> cookies;
  for (const Grab& g : wanted) {
    // Grabs already held must stay out of added, because a failure ungrabs everything in it and
    // would take the working binding along.
    if (std::find(grabs_.begin(), grabs_.end(), g) != grabs_.end()) continue;
    added.push_back(g);
    cookies.push_back(xcb_grab_key_checked(c, /*owner_events=*/0, g.root, g.modifiers, g.keycode,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  }
  int error_code = 0;
  // Each cookie is checked even after a failure, so that no answer is left behind; the first error
  // code is the one reported.
  for (const xcb_void_cookie_t& cookie : cookies) {
    auto error = take(xcb_request_check(c, cookie));
    if (error && error_code == 0) error_code = error->error_code;
  }
  // All or nothing: if one of the four lock states is refused, the others just granted are given
  // back too.
  if (error_code != 0) {
    // Ungrabbing a key this client never got leaves another client's grab alone.
    ungrab(added);
    if (error_code == XCB_ACCESS)
      return {Status::Taken,
              QString("The global key %1 is already taken by another program; choose another in Shortcuts.")
                  .arg(text)};
    return {Status::Failed, QString("The X server refused the global key %1 (error %2).").arg(text).arg(error_code)};
  }

  // Going from Ctrl+K to Ctrl+J drops the old grabs; binding the same chord again drops none.
  std::vector<Grab> dropped;
  for (const Grab& g : grabs_)
    if (std::find(wanted.begin(), wanted.end(), g) == wanted.end()) dropped.push_back(g);
  ungrab(dropped);
  xcb_flush(c);

  // From here on the event filter works with the new combination.
  grabs_ = std::move(wanted);
  keycodes_.assign(keycodes.begin(), keycodes.end());
  modifiers_ = modifiers;
  lock_masks_ = locks;
  combination_ = text;
  held_ = false;
  if (!filtering_) {
    qGuiApp->installNativeEventFilter(this);
    filtering_ = true;
  }
  return {Status::Bound, {}};
}

bool GlobalHotkey::nativeEventFilter(const QByteArray& event_type, void* message, qintptr*) {
  if (grabs_.empty() || event_type != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit only marks an event sent by a client through SendEvent; the type is in the lower
  // seven.
  const std::uint8_t type = event->response_type & 0x7F;
  if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
  // Press and release share one layout.
  const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
  if (std::find(keycodes_.begin(), keycodes_.end(), key->detail) == keycodes_.end()) return false;
  // With owner_events at 0, a grabbed key is reported on the root window it was grabbed on. The
  // same key reported on one of this program's own windows is ordinary typing and goes on to Qt.
  const bool on_root = std::any_of(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.root == key->event; });
  if (!on_root) return false;

  // Modifiers are not compared on release, because the user may let go of Ctrl before K. Otherwise
  // held_ would stay set and the next press would be lost.
  if (type == XCB_KEY_RELEASE) {
    held_ = false;
    last_release_time_ = key->time;
    return true;
  }
  // Lock bits are removed so that they do not count: Ctrl+K with Num Lock on Mod2 arrives as 0x14
  // and leaves 0x04. Any other extra modifier makes the press a different chord.
  const std::uint16_t pressed = key->state & ALL_MODIFIERS & static_cast<std::uint16_t>(~lock_masks_);
  if (pressed != modifiers_) return false;
  // A held key repeats: as presses alone (detectable repeat), or as release and press pairs that
  // share one time stamp. Either way it is one activation.
  const bool repeat = held_ || (last_release_time_ != 0 && key->time == last_release_time_);
  // Set for repeats too, since the release half of a pair has just cleared it. A press at time 100
  // activates; a release and a press both at 600 do not; after a release at 700, a press at 900
  // does.
  held_ = true;
  if (!repeat) QMetaObject::invokeMethod(this, &GlobalHotkey::activated, Qt::QueuedConnection);
  return true;
}

}  // namespace varnock::platform
