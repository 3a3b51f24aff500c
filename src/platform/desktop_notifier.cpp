#include "platform/desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <optional>

namespace varnock {

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");

std::atomic<int> connection_counter{0};

}  // namespace

std::string escape_notification_markup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct FreedesktopNotifier::Impl {
  QString connection_name;  // empty: the shared session bus
  int timeout_ms = DEFAULT_TIMEOUT_MS;
  // Whether the server reads the body as markup; asked once per server answer.
  std::optional<bool> body_markup;

  QDBusConnection connection() const {
    return connection_name.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(connection_name);
  }
};

FreedesktopNotifier::FreedesktopNotifier(const std::string& bus_address, int timeout_ms)
    : impl_(std::make_unique<Impl>()) {
  impl_->timeout_ms = timeout_ms > 0 ? timeout_ms : DEFAULT_TIMEOUT_MS;
  if (!bus_address.empty()) {
    impl_->connection_name = QStringLiteral("varnock-notifier-%1").arg(connection_counter.fetch_add(1));
    QDBusConnection::connectToBus(QString::fromStdString(bus_address), impl_->connection_name);
  }
}

FreedesktopNotifier::~FreedesktopNotifier() {
  if (!impl_->connection_name.isEmpty()) QDBusConnection::disconnectFromBus(impl_->connection_name);
}

bool FreedesktopNotifier::show(const DesktopNotification& notification) {
  QDBusConnection bus = impl_->connection();
  if (!bus.isConnected()) return false;

  // One deadline for the whole call, so a server that never answers costs at most timeout_ms in total.
  QElapsedTimer clock;
  clock.start();
  auto remaining = [&]() -> int { return impl_->timeout_ms - static_cast<int>(clock.elapsed()); };

  if (!impl_->body_markup) {
    QDBusMessage ask =
        QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("GetCapabilities"));
    QDBusMessage reply = bus.call(ask, QDBus::Block, remaining());
    if (reply.type() == QDBusMessage::ReplyMessage) {
      impl_->body_markup = reply.arguments().value(0).toStringList().contains(QStringLiteral("body-markup"));
    } else {
      const QString error = reply.errorName();
      // No server or no answer: Notify would fare no better.
      if (error == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown") ||
          error == QStringLiteral("org.freedesktop.DBus.Error.NoReply") ||
          error == QStringLiteral("org.freedesktop.DBus.Error.Timeout") ||
          error == QStringLiteral("org.freedesktop.DBus.Error.Disconnected") || remaining() <= 0) {
        return false;
      }
    }
  }
  if (remaining() <= 0) return false;

  // A server that would not say what it supports may still read markup: escaped, a name shows as
  // "&lt;3Kitty" at worst, while unescaped it could turn into a link or a picture.
  const std::string body = impl_->body_markup.value_or(true)
                               ? escape_notification_markup(notification.message)
                               : notification.message;
  QDBusMessage notify = QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("Notify"));
  notify << QString::fromStdString(notification.app_name) << static_cast<uint>(0) << QString()
         << QString::fromStdString(notification.title) << QString::fromStdString(body) << QStringList()
         << QVariantMap() << static_cast<int>(notification.expiry_ms);
  QDBusMessage reply = bus.call(notify, QDBus::Block, remaining());
  if (reply.type() != QDBusMessage::ReplyMessage) {
    // The server may have been replaced; ask its capabilities again next time.
    impl_->body_markup.reset();
    return false;
  }
  // Delivered means the server handed back a notification id.
  const QVariantList arguments = reply.arguments();
  return arguments.size() == 1 && arguments.front().metaType().id() == QMetaType::UInt;
}

std::unique_ptr<DesktopNotifier> make_desktop_notifier() {
  return std::make_unique<FreedesktopNotifier>();
}

}  // namespace varnock
