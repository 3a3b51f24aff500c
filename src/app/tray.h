#pragma once

// The tray icon: present only while the desktop has a tray host, and watching for one to appear
// or go. Its icon and tooltip follow the live badge; its menu starts or stops scanning, shows the
// window and quits. It never keeps the program alive: closing the window still ends it.

#include <QIcon>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <memory>

class QAction;
class QMenu;
class QTimer;

namespace varnock {

class Tray : public QObject {
  Q_OBJECT

 public:
  // icon: the program's own; the live state shows it with a red dot. host_check_ms: how often the
  // tray host is looked for (one small X request while there is none).
  explicit Tray(const QIcon& icon, QObject* parent = nullptr, int host_check_ms = 2000);
  ~Tray() override;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Follows the live badge: READY or LIVE SCANNING.
  void set_live(bool live);
  bool live() const { return live_; }

  // The icon while a tray host exists, else null.
  QSystemTrayIcon* icon() const { return icon_.get(); }
  QMenu* menu() const { return menu_.get(); }
  QAction* toggle_scan_action() const { return toggle_action_; }
  QAction* show_action() const { return show_action_; }
  QAction* quit_action() const { return quit_action_; }

  // Looks for the tray host now instead of at the next check.
  void check_host();

  static QString tooltip_for(bool live);

 signals:
  void toggle_scan_requested();
  // A click on the icon, or its menu's Show Varnock.
  void show_requested();
  void quit_requested();
  // The icon came (a host appeared) or went.
  void icon_present_changed(bool present);

 private:
  void apply_state();
  void on_activated(QSystemTrayIcon::ActivationReason reason);

  QIcon ready_icon_;
  QIcon live_icon_;
  bool live_ = false;
  std::unique_ptr<QMenu> menu_;
  QAction* toggle_action_ = nullptr;
  QAction* show_action_ = nullptr;
  QAction* quit_action_ = nullptr;
  std::unique_ptr<QSystemTrayIcon> icon_;
  QTimer* host_timer_ = nullptr;
};

}  // namespace varnock
