#pragma once

// The desktop notification seam. The interface is header-only and Qt-free, so the notification policy can
// call it without linking Qt; the freedesktop implementation (D-Bus) lives in
// varnock_platform_desktop_notifier; on Windows that library holds the notification area's balloon
// (TrayNotifier) instead.

#include <functional>
#include <memory>
#include <string>

namespace varnock {

struct DesktopNotification {
  std::string app_name = "Varnock";
  std::string title;
  std::string message;
  int expiry_ms = 5000;
};

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // True only when the notification service accepted the notification. Never blocks beyond the
  // implementation's bound, never throws and never prints.
  virtual bool show(const DesktopNotification& notification) = 0;
  // The same answer without waiting for it: done(delivered) is called once, later or at once.
  // By default the answer is waited for.
  virtual void show_async(const DesktopNotification& notification, std::function<void(bool)> done) {
    done(show(notification));
  }
};

// The freedesktop Notifications service (org.freedesktop.Notifications) over D-Bus.
// Needs a QCoreApplication (or QApplication) to exist while it is used.
class FreedesktopNotifier final : public DesktopNotifier {
 public:
  static constexpr int DEFAULT_TIMEOUT_MS = 2000;

  // bus_address empty: the session bus. Otherwise a D-Bus address such as "unix:path=/run/..."; used by
  // tests to point at a private bus. timeout_ms bounds the whole show() call.
  explicit FreedesktopNotifier(const std::string& bus_address = "", int timeout_ms = DEFAULT_TIMEOUT_MS);
  ~FreedesktopNotifier() override;
  FreedesktopNotifier(const FreedesktopNotifier&) = delete;
  FreedesktopNotifier& operator=(const FreedesktopNotifier&) = delete;

  bool show(const DesktopNotification& notification) override;
  // Asks over D-Bus without blocking; done runs on this object's thread (it needs that thread's
  // event loop), at the latest when timeout_ms has passed. Destroying the notifier first answers false.
  void show_async(const DesktopNotification& notification, std::function<void(bool)> done) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A balloon from the program's icon in the Windows notification area, which Windows 10 and later
// show as a toast under the application's identity. Plain text, fitted to the balloon's buffers.
// Needs a QApplication; the icon lives on its thread, and show() may be called from any thread (off
// that thread the balloon is queued to it). False when the desktop has no notification area.
class TrayNotifier final : public DesktopNotifier {
 public:
  TrayNotifier();
  ~TrayNotifier() override;
  TrayNotifier(const TrayNotifier&) = delete;
  TrayNotifier& operator=(const TrayNotifier&) = delete;

  bool show(const DesktopNotification& notification) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The application's own notification-area icon, while it shows one: a QObject* property of the
// application object. The Windows balloon comes from that icon rather than from a second one of its
// own. Whoever sets it clears it before the icon goes.
inline constexpr const char* APP_TRAY_ICON_PROPERTY = "varnock_app_tray_icon";

// The platform's notifier: freedesktop on Linux, the tray balloon on Windows.
std::unique_ptr<DesktopNotifier> make_desktop_notifier();

// Escapes &, < and > for servers that read the body as markup, so a name such as "<3Kitty" or "Tom&Jerry"
// shows as written.
std::string escape_notification_markup(const std::string& text);

}  // namespace varnock
