#include "platform/desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace varnock {

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
const QString INTERFACE = QStringLiteral("org.freedesktop.Notifications");

std::atomic<int> connection_counter{0};

// No server or no answer: Notify would fare no better.
bool capabilities_error_is_final(const QString& error) {
  return error == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown") ||
         error == QStringLiteral("org.freedesktop.DBus.Error.NoReply") ||
         error == QStringLiteral("org.freedesktop.DBus.Error.Timeout") ||
         error == QStringLiteral("org.freedesktop.DBus.Error.Disconnected");
}

// A server that would not say what it supports may still read markup: escaped, a name shows as
// "&lt;3Kitty" at worst, while unescaped it could turn into a link or a picture.
QDBusMessage notify_message(const DesktopNotification& notification, std::optional<bool> body_markup) {
  const std::string body =
      body_markup.value_or(true) ? escape_notification_markup(notification.message) : notification.message;
  QDBusMessage notify = QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("Notify"));
  notify << QString::fromStdString(notification.app_name) << static_cast<uint>(0) << QString()
         << QString::fromStdString(notification.title) << QString::fromStdString(body) << QStringList()
         << QVariantMap() << static_cast<int>(notification.expiry_ms);
  return notify;
}

// Delivered means the server handed back a notification id.
bool delivered(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage) return false;
  const QVariantList arguments = reply.arguments();
  return arguments.size() == 1 && arguments.front().metaType().id() == QMetaType::UInt;
}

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

  // Requests of show_async still waiting for an answer, with what to call when it comes.
  std::map<std::uint64_t, std::function<void(bool)>> pending;
  std::uint64_t next_request = 0;
  // Parent of the watchers of pending calls, so none outlives the notifier.
  QObject watchers;

  QDBusConnection connection() const {
    return connection_name.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(connection_name);
  }

  void watch(const QDBusPendingCall& call, std::function<void(const QDBusMessage&)> then) {
    auto* watcher = new QDBusPendingCallWatcher(call, &watchers);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [then = std::move(then)](QDBusPendingCallWatcher* w) {
                       w->deleteLater();
                       then(w->reply());
                     });
  }

  void finish(std::uint64_t id, bool ok) {
    const auto it = pending.find(id);
    if (it == pending.end()) return;
    std::function<void(bool)> done = std::move(it->second);
    pending.erase(it);
    done(ok);
  }

  ~Impl() {
    // Whoever waits still hears an answer.
    for (auto& [id, done] : std::exchange(pending, {})) done(false);
  }
};

FreedesktopNotifier::FreedesktopNotifier(const std::string& bus_address, int timeout_ms)
    : impl_(std::make_shared<Impl>()) {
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
    } else if (capabilities_error_is_final(reply.errorName()) || remaining() <= 0) {
      return false;
    }
  }
  if (remaining() <= 0) return false;

  QDBusMessage reply = bus.call(notify_message(notification, impl_->body_markup), QDBus::Block, remaining());
  // The server may have been replaced; ask its capabilities again next time.
  if (reply.type() != QDBusMessage::ReplyMessage) impl_->body_markup.reset();
  return delivered(reply);
}

void FreedesktopNotifier::show_async(const DesktopNotification& notification,
                                     std::function<void(bool)> done) {
  QDBusConnection bus = impl_->connection();
  if (!bus.isConnected()) {
    done(false);
    return;
  }
  // One deadline for both calls, as in show(); the answers come back through the event loop.
  const QDeadlineTimer deadline(impl_->timeout_ms);
  const std::uint64_t id = impl_->next_request++;
  impl_->pending.emplace(id, std::move(done));
  const std::weak_ptr<Impl> weak = impl_;

  auto notify = [weak, id, deadline, notification](QDBusConnection connection) {
    const auto impl = weak.lock();
    if (!impl) return;
    const int left = static_cast<int>(deadline.remainingTime());
    if (left <= 0) {
      impl->finish(id, false);
      return;
    }
    impl->watch(connection.asyncCall(notify_message(notification, impl->body_markup), left),
                [weak, id](const QDBusMessage& reply) {
                  const auto impl = weak.lock();
                  if (!impl) return;
                  // The server may have been replaced; ask its capabilities again next time.
                  if (reply.type() != QDBusMessage::ReplyMessage) impl->body_markup.reset();
                  impl->finish(id, delivered(reply));
                });
  };
  if (impl_->body_markup) {
    notify(bus);
    return;
  }
  QDBusMessage ask =
      QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("GetCapabilities"));
  impl_->watch(bus.asyncCall(ask, impl_->timeout_ms), [weak, id, deadline, notify,
                                                       bus](const QDBusMessage& reply) {
    const auto impl = weak.lock();
    if (!impl) return;
    if (reply.type() == QDBusMessage::ReplyMessage) {
      impl->body_markup = reply.arguments().value(0).toStringList().contains(QStringLiteral("body-markup"));
    } else if (capabilities_error_is_final(reply.errorName()) || deadline.hasExpired()) {
      impl->finish(id, false);
      return;
    }
    notify(bus);
  });
}

std::unique_ptr<DesktopNotifier> make_desktop_notifier() {
  return std::make_unique<FreedesktopNotifier>();
}

}  // namespace varnock
