#pragma once

// One key combination that answers while another program has the focus. On X11 it is a passive
// grab of the key on every root window, made on Qt's own xcb connection and read back through a
// native event filter; it is grabbed with each state of Num Lock and Caps Lock too, since the X
// server matches a grab's modifiers exactly. Every grab is released when the object is destroyed
// or bound to another combination. On Windows it is RegisterHotKey for the GUI thread, whose
// WM_HOTKEY comes through the same kind of filter; the system itself keeps a held key from repeating.

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QString>
#include <cstdint>
#include <vector>

namespace varnock::platform {

struct GlobalKeysSupport {
  bool available = false;
  QString reason;  // why not, for the user; empty when available
};

// Whether this session can have global keys: on Linux only on Qt's xcb platform, and not inside a
// Wayland session, where an X11 grab sees only the keys typed into other X11 programs; on Windows
// on Qt's windows platform.
GlobalKeysSupport global_keys_support();  // asks the running QGuiApplication and the environment
GlobalKeysSupport global_keys_support(const QString& platform_name, bool wayland_session);

// What stops a combination (Qt's portable text, as QKeySequence reads it) from being a global key,
// or empty when nothing does: exactly one key with its modifiers, a key the platform has a name for, and
// Ctrl, Alt or Super with it — a plain letter or Shift+letter would be taken from every program
// (function keys may stand alone). The empty text is fine: it means no global key.
QString check_global_combination(const QString& combination);

class GlobalHotkey : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  enum class Status {
    Bound,        // the combination is grabbed
    Released,     // the empty combination: nothing is grabbed
    Unavailable,  // no global keys in this session (message says why)
    Invalid,      // the combination cannot be a global key (message says why)
    Taken,        // another program holds the combination
    Failed,       // the display server (X11) or Windows refused for another reason
  };
  struct Result {
    Status status = Status::Failed;
    QString message;  // for the status bar; empty for Bound and Released

    bool ok() const { return status == Status::Bound || status == Status::Released; }
  };

  explicit GlobalHotkey(QObject* parent = nullptr);
  ~GlobalHotkey() override;
  GlobalHotkey(const GlobalHotkey&) = delete;
  GlobalHotkey& operator=(const GlobalHotkey&) = delete;

  // Grabs the combination instead of the current one. On failure the current one stays bound.
  Result bind(const QString& combination);
  // Releases every grab.
  void release();
  // The bound combination in portable text; empty when none.
  const QString& combination() const { return combination_; }

  bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

 signals:
  // Once per press of the combination (held keys do not repeat it); delivered through the event
  // loop, never from inside the event filter.
  void activated();

 private:
#ifdef _WIN32
  int hotkey_id_ = 0;  // RegisterHotKey's id while one is registered, else 0
  bool filtering_ = false;
#else
  struct Grab {
    std::uint32_t root = 0;
    std::uint8_t keycode = 0;
    std::uint16_t modifiers = 0;
    bool operator==(const Grab&) const = default;
  };

  void ungrab(const std::vector<Grab>& grabs);

  std::vector<Grab> grabs_;
  std::vector<std::uint8_t> keycodes_;
  std::uint16_t modifiers_ = 0;    // the combination's own modifiers
  std::uint16_t lock_masks_ = 0;   // Num Lock and Caps Lock, ignored when matching
  bool held_ = false;
  std::uint32_t last_release_time_ = 0;
  bool filtering_ = false;
#endif
  QString combination_;
};

}  // namespace varnock::platform
