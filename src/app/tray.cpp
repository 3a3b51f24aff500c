/*
 * Keeps a tray icon in step with the scanning state and with the presence of a tray host. The menu
 * and both images are built once, while check_host creates and destroys the icon itself as the
 * host comes and goes. A state set without an icon is kept in live_ and applied when one appears.
 * Clicks and menu choices leave as signals for the owner to act on.
 */
#include "app/tray.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QVariant>

#include "platform/desktop_notifier.h"

namespace varnock {

namespace {

constexpr int ICON_SIZE = 64;

QPixmap base_pixmap(const QIcon& icon) {
  if (!icon.isNull()) return icon.pixmap(ICON_SIZE, ICON_SIZE);
  // Without the program's icon file the tray still needs something to show.
  QPixmap pixmap(ICON_SIZE, ICON_SIZE);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor("#2072c7"));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(QRectF(4, 4, ICON_SIZE - 8, ICON_SIZE - 8), 12, 12);
  return pixmap;
}

QIcon with_live_dot(const QPixmap& base) {
  QPixmap pixmap = base;
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Measured from the pixmap itself, since QIcon may return one smaller than asked for. At 64
  // pixels the dot is 28.8 wide and starts at 34.2, one pixel short of the lower right edges.
  const qreal d = pixmap.width() * 0.45;
  const QRectF dot(pixmap.width() - d - 1, pixmap.height() - d - 1, d, d);
  painter.setPen(QPen(Qt::white, pixmap.width() / 20.0));
  painter.setBrush(QColor("#d32f2f"));
  painter.drawEllipse(dot);
  return QIcon(pixmap);
}

}  // namespace

Tray::Tray(const QIcon& icon, QObject* parent, int host_check_ms) : QObject(parent) {
  const QPixmap base = base_pixmap(icon);
  ready_icon_ = QIcon(base);
  live_icon_ = with_live_dot(base);

  menu_ = std::make_unique<QMenu>();
  menu_->setObjectName("tray_menu");
  toggle_action_ = menu_->addAction("Start Scan");
  toggle_action_->setObjectName("tray_toggle_scan");
  show_action_ = menu_->addAction("Show Varnock");
  show_action_->setObjectName("tray_show");
  menu_->addSeparator();
  quit_action_ = menu_->addAction("Quit");
  quit_action_->setObjectName("tray_quit");
  connect(toggle_action_, &QAction::triggered, this, &Tray::toggle_scan_requested);
  connect(show_action_, &QAction::triggered, this, &Tray::show_requested);
  connect(quit_action_, &QAction::triggered, this, &Tray::quit_requested);

  host_timer_ = new QTimer(this);
  host_timer_->setInterval(host_check_ms);
  connect(host_timer_, &QTimer::timeout, this, &Tray::check_host);
  host_timer_->start();
  // Shows the icon without waiting for the first timeout. Nobody can be connected to
  // icon_present_changed yet, so the owner must ask icon() after construction.
  check_host();
}

Tray::~Tray() {
  // The property holds a bare pointer, so it is cleared before the icon dies; qApp is null if the
  // application went first.
  if (icon_ && qApp) qApp->setProperty(APP_TRAY_ICON_PROPERTY, QVariant());
}

QString Tray::tooltip_for(bool live) {
  return live ? QString("Varnock: LIVE SCANNING") : QString("Varnock: READY");
}

void Tray::set_live(bool live) {
  live_ = live;
  apply_state();
}

void Tray::apply_state() {
  toggle_action_->setText(live_ ? "Stop Scan" : "Start Scan");
  if (!icon_) return;
  icon_->setIcon(live_ ? live_icon_ : ready_icon_);
  icon_->setToolTip(tooltip_for(live_));
}

void Tray::check_host() {
  const bool available = QSystemTrayIcon::isSystemTrayAvailable();
  // Acts only on a change, so the signal is not repeated at every check.
  if (available == static_cast<bool>(icon_)) return;
  if (available) {
    icon_ = std::make_unique<QSystemTrayIcon>();
    icon_->setObjectName("tray_icon");
    icon_->setContextMenu(menu_.get());
    connect(icon_.get(), &QSystemTrayIcon::activated, this, &Tray::on_activated);
    // A new icon knows nothing of the current state, so it gets its image and tooltip before it is
    // shown.
    apply_state();
    icon_->show();
    qApp->setProperty(APP_TRAY_ICON_PROPERTY, QVariant::fromValue<QObject*>(icon_.get()));
  } else {
    qApp->setProperty(APP_TRAY_ICON_PROPERTY, QVariant());
    icon_.reset();
  }
  emit icon_present_changed(available);
}

void Tray::on_activated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit show_requested();
}

}  // namespace varnock
