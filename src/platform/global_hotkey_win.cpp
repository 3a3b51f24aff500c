/*
 * Turns the text of a key combination into a system-wide Windows hot key and reports its presses
 * through activated. bind() checks the desktop, parses the text, translates the Qt key to a
 * virtual-key code and registers it for the calling thread. Windows then posts WM_HOTKEY to that
 * thread, where the native event filter picks it out by id and queues the signal. A hotkey_id_ of
 * 0 means nothing is bound, and platform_knows_key() answers from the same lookup that bind()
 * uses.
 */
#include <windows.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMetaObject>

#include "platform/global_hotkey.h"
#include "platform/global_hotkey_keys.h"

namespace varnock::platform {

namespace {

// Searched from key to vk only, so several Qt keys may share one code, as Return and Enter do.
struct KeyCode {
  Qt::Key key;
  UINT vk;
};

constexpr KeyCode SPECIAL_KEYS[] = {
    {Qt::Key_Escape, VK_ESCAPE},
    {Qt::Key_Tab, VK_TAB},
    {Qt::Key_Backspace, VK_BACK},
    {Qt::Key_Return, VK_RETURN},
    {Qt::Key_Enter, VK_RETURN},
    {Qt::Key_Insert, VK_INSERT},
    {Qt::Key_Delete, VK_DELETE},
    {Qt::Key_Pause, VK_PAUSE},
    {Qt::Key_Print, VK_SNAPSHOT},
    {Qt::Key_Home, VK_HOME},
    {Qt::Key_End, VK_END},
    {Qt::Key_Left, VK_LEFT},
    {Qt::Key_Up, VK_UP},
    {Qt::Key_Right, VK_RIGHT},
    {Qt::Key_Down, VK_DOWN},
    {Qt::Key_PageUp, VK_PRIOR},
    {Qt::Key_PageDown, VK_NEXT},
    {Qt::Key_Space, VK_SPACE},
    {Qt::Key_Menu, VK_APPS},
    {Qt::Key_ScrollLock, VK_SCROLL},
    {Qt::Key_VolumeDown, VK_VOLUME_DOWN},
    {Qt::Key_VolumeMute, VK_VOLUME_MUTE},
    {Qt::Key_VolumeUp, VK_VOLUME_UP},
    {Qt::Key_MediaPlay, VK_MEDIA_PLAY_PAUSE},
    {Qt::Key_MediaStop, VK_MEDIA_STOP},
    {Qt::Key_MediaPrevious, VK_MEDIA_PREV_TRACK},
    {Qt::Key_MediaNext, VK_MEDIA_NEXT_TRACK},
    {Qt::Key_MediaPause, VK_MEDIA_PLAY_PAUSE},
    {Qt::Key_MediaTogglePlayPause, VK_MEDIA_PLAY_PAUSE},
};

// Read only for chords with the keypad flag. Digits are computed instead, and Enter has the same
// code as the main Return key.
constexpr KeyCode KEYPAD_KEYS[] = {
    {Qt::Key_Asterisk, VK_MULTIPLY}, {Qt::Key_Plus, VK_ADD},     {Qt::Key_Minus, VK_SUBTRACT},
    {Qt::Key_Period, VK_DECIMAL},    {Qt::Key_Slash, VK_DIVIDE}, {Qt::Key_Enter, VK_RETURN},
};

// The virtual-key code of a Qt key on this keyboard layout; 0 when there is none.
UINT virtual_key_for(int key, bool keypad) {
  // The keypad has to come first: Key_5 with the flag gives VK_NUMPAD0 + 5 = 0x65, but without it
  // falls through to the digit row's 0x35. Keypad keys that match nothing here, such as Home, go
  // on to the general lookup.
  if (keypad) {
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return VK_NUMPAD0 + static_cast<UINT>(key - Qt::Key_0);
    for (const KeyCode& k : KEYPAD_KEYS)
      if (k.key == key) return k.vk;
  }
  // Windows names F1 to F24.
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return VK_F1 + static_cast<UINT>(key - Qt::Key_F1);
  for (const KeyCode& k : SPECIAL_KEYS)
    if (k.key == key) return k.vk;
  // Letters and digits are their own codes; other characters depend on the layout.
  if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9)) return static_cast<UINT>(key);
  if ((key > 0x20 && key <= 0x7E) || (key >= 0xA0 && key <= 0xFF)) {
    // The low byte of the result is the key and the high byte its shift state, which is dropped
    // because the chord brings its own modifiers. On a US layout "!" gives 0x0131, so the key is
    // 0x31.
    const SHORT scan = VkKeyScanW(static_cast<WCHAR>(QChar(key).toLower().unicode()));
    if (scan != -1 && (scan & 0xFF) != 0xFF) return static_cast<UINT>(scan & 0xFF);
  }
  return 0;
}

// Ids for RegisterHotKey: an application's own range is 0x0000 to 0xBFFF.
int next_hotkey_id() {
  static int last = 0;
  // Runs from 1 to 0xBFFF and then back to 1. It skips 0, which hotkey_id_ uses for "not bound".
  last = last % 0xBFFF + 1;
  return last;
}

}  // namespace

namespace hotkey_detail {

const char* const KEY_SYSTEM = "Windows";

bool platform_knows_key(int key, bool keypad) {
  return virtual_key_for(key, keypad) != 0;
}

}  // namespace hotkey_detail

using hotkey_detail::ParsedCombination;

GlobalKeysSupport global_keys_support(const QString& platform_name, bool /*wayland_session: not here*/) {
  if (platform_name != "windows") {
    return {false, QString("Global keys are not available: they need a Windows desktop (this one runs on "
                           "\"%1\").")
                       .arg(platform_name)};
  }
  return {true, {}};
}

// Without an application object the name is "none", which is refused, so bind() returns before it
// reaches qGuiApp.
GlobalKeysSupport global_keys_support() {
  return global_keys_support(qGuiApp ? QGuiApplication::platformName() : QString("none"), false);
}

GlobalHotkey::GlobalHotkey(QObject* parent) : QObject(parent) {}

GlobalHotkey::~GlobalHotkey() {
  release();
}

// Can be called repeatedly, since each system call is guarded by its own state. Windows ties a hot
// key to the thread that registered it, so this must run on the thread that called bind().
void GlobalHotkey::release() {
  if (hotkey_id_ != 0) UnregisterHotKey(nullptr, hotkey_id_);
  hotkey_id_ = 0;
  combination_.clear();
  if (filtering_ && qGuiApp) {
    qGuiApp->removeNativeEventFilter(this);
    filtering_ = false;
  }
}

// Blank text releases the key, but only where global keys are supported; elsewhere it also reports
// Unavailable. Each result other than Bound and Released leaves the previous key working.
GlobalHotkey::Result GlobalHotkey::bind(const QString& combination) {
  const GlobalKeysSupport support = global_keys_support();
  if (!support.available) return {Status::Unavailable, support.reason};
  if (combination.trimmed().isEmpty()) {
    release();
    return {Status::Released, {}};
  }
  const ParsedCombination parsed = hotkey_detail::parse(combination);
  if (!parsed.problem.isEmpty()) return {Status::Invalid, parsed.problem};
  // The normalised spelling lets two ways of writing one chord compare equal below.
  const QString text = QKeySequence(parsed.chord).toString(QKeySequence::PortableText);
  const Qt::KeyboardModifiers mods = parsed.chord.keyboardModifiers();
  const UINT vk = virtual_key_for(parsed.chord.key(), mods.testFlag(Qt::KeypadModifier));
  // A held key does not repeat the message.
  UINT modifiers = MOD_NOREPEAT;
  // Ctrl+Alt+K becomes MOD_NOREPEAT, MOD_CONTROL and MOD_ALT with code 0x4B. The keypad flag has
  // no bit here; it has already chosen vk.
  if (mods.testFlag(Qt::ShiftModifier)) modifiers |= MOD_SHIFT;
  if (mods.testFlag(Qt::ControlModifier)) modifiers |= MOD_CONTROL;
  if (mods.testFlag(Qt::AltModifier)) modifiers |= MOD_ALT;
  if (mods.testFlag(Qt::MetaModifier)) modifiers |= MOD_WIN;

  // The new one is registered before the old one goes, so a refusal keeps the old one.
  const int id = next_hotkey_id();
  if (!RegisterHotKey(nullptr, id, modifiers, vk)) {
    // Read at once, before another system call can overwrite it.
    const DWORD error = GetLastError();
    if (error == ERROR_HOTKEY_ALREADY_REGISTERED) {
      // This program's own registration of the same combination counts as bound.
      if (hotkey_id_ != 0 && combination_ == text) return {Status::Bound, {}};
      return {Status::Taken,
              QString("The global key %1 is already taken by another program; choose another in Shortcuts.")
                  .arg(text)};
    }
    return {Status::Failed, QString("Windows refused the global key %1 (error %2).").arg(text).arg(error)};
  }
  // For a moment both registrations stand under different ids, so removing the old id cannot touch
  // the new one.
  if (hotkey_id_ != 0) UnregisterHotKey(nullptr, hotkey_id_);
  hotkey_id_ = id;
  combination_ = text;
  if (!filtering_) {
    qGuiApp->installNativeEventFilter(this);
    filtering_ = true;
  }
  return {Status::Bound, {}};
}

bool GlobalHotkey::nativeEventFilter(const QByteArray& event_type, void* message, qintptr*) {
  if (hotkey_id_ == 0 || event_type != "windows_generic_MSG") return false;
  const MSG* msg = static_cast<const MSG*>(message);
  // wParam carries the id given at registration. Messages for other ids pass on, so several
  // GlobalHotkey objects can filter side by side.
  if (msg->message != WM_HOTKEY || static_cast<int>(msg->wParam) != hotkey_id_) return false;
  // Queued, so receivers run after this filter has returned and may call bind() or release()
  // themselves.
  QMetaObject::invokeMethod(this, &GlobalHotkey::activated, Qt::QueuedConnection);
  return true;
}

}  // namespace varnock::platform
