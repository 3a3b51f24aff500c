#include <QApplication>
#include <QIcon>
#include <QMetaObject>
#include <QPointer>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QThread>
#include <QVariant>

#include "platform/balloon_text.h"
#include "platform/desktop_notifier.h"

namespace varnock {

struct TrayNotifier::Impl {
  QPointer<QSystemTrayIcon> icon;  // made on the GUI thread at the first balloon

  ~Impl() {
    if (!icon) return;
    // Removed from the notification area now when possible: a deleteLater after the last event
    // loop would leave a dead icon there until the mouse passes over it.
    if (icon->thread() == QThread::currentThread())
      delete icon.data();
    else
      icon->deleteLater();
  }

  // GUI thread only.
  void show(const QString& title, const QString& message, int expiry_ms) {
    // The application's own icon, when it shows one: one icon in the notification area, not two.
    auto* shared = qobject_cast<QSystemTrayIcon*>(qApp->property(APP_TRAY_ICON_PROPERTY).value<QObject*>());
    if (shared != nullptr && shared->isVisible()) {
      if (icon) delete icon.data();
      shared->showMessage(title, message, QSystemTrayIcon::Information, expiry_ms);
      return;
    }
    if (!icon) {
      QIcon picture = QApplication::windowIcon();
      if (picture.isNull()) picture = QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation);
      icon = new QSystemTrayIcon(picture);
      icon->setToolTip(QStringLiteral("Varnock"));
      icon->show();
    }
    icon->showMessage(title, message, QSystemTrayIcon::Information, expiry_ms);
  }
};

TrayNotifier::TrayNotifier() : impl_(std::make_shared<Impl>()) {}

TrayNotifier::~TrayNotifier() = default;

bool TrayNotifier::show(const DesktopNotification& notification) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (app == nullptr || !QSystemTrayIcon::isSystemTrayAvailable() || !QSystemTrayIcon::supportsMessages())
    return false;
  // The balloon shows plain text: a name such as "<3Kitty" is shown as written, unescaped.
  const QString title = QString::fromStdString(fit_balloon_text(notification.title, BALLOON_TITLE_UNITS));
  const QString message =
      QString::fromStdString(fit_balloon_text(notification.message, BALLOON_MESSAGE_UNITS));
  const int expiry_ms = notification.expiry_ms;
  if (QThread::currentThread() == app->thread()) {
    impl_->show(title, message, expiry_ms);
  } else {
    // The queued call keeps its own share of the state, so the notifier may go away meanwhile.
    QMetaObject::invokeMethod(
        app, [impl = impl_, title, message, expiry_ms] { impl->show(title, message, expiry_ms); },
        Qt::QueuedConnection);
  }
  return true;
}

std::unique_ptr<DesktopNotifier> make_desktop_notifier() {
  return std::make_unique<TrayNotifier>();
}

}  // namespace varnock
