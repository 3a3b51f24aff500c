// link: varnock_alerts nlohmann_json::nlohmann_json Qt6::DBus
#include "platform/desktop_notifier.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "alerts/capture_stdout.h"
#include "alerts/notifications.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

using test::StdoutCapture;
using test::TempDir;

// The notifier calls the server under this name and path, so the fake has to claim exactly these
// to be reached.
const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");

// Collects what the command prints until it closes its output. The exit status is dropped and a
// failed start gives an empty string, so callers judge success by the text alone.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// A bus daemon of the test's own with no service directories, so nothing can be activated on it: a bus
// without any notification server unless the test puts one there.
class PrivateBus {
 public:
  // The configuration must be on disk before the daemon starts, since the daemon reads its socket
  // path from there. The socket lies in the test's own directory, so buses of different tests do
  // not meet.
  PrivateBus() {
    const std::string socket = (dir_ / "bus").string();
    test::write_file(dir_ / "bus.conf",
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig>\n"
                     "  <type>session</type>\n"
                     "  <listen>unix:path=" +
                         socket +
                         "</listen>\n"
                         "  <auth>EXTERNAL</auth>\n"
                         "  <policy context=\"default\">\n"
                         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                         "    <allow eavesdrop=\"true\"/>\n"
                         "    <allow own=\"*\"/>\n"
                         "  </policy>\n"
                         "</busconfig>\n");
    const std::string out =
        run("dbus-daemon --config-file=" + (dir_ / "bus.conf").string() + " --fork --print-pid 2>/dev/null");
    // With no output atoi returns 0, which running() reports as not started. Tests assert
    // running() before they use the address, because address_ is set either way.
    pid_ = std::atoi(out.c_str());
    address_ = "unix:path=" + socket;
  }
  ~PrivateBus() {
    // The check matters beyond a failed start: kill with pid 0 would signal the whole process
    // group, the test itself included.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  // A copy would hold the same pid and signal the daemon a second time.
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  int pid_ = 0;
  std::string address_;
};

// A notification server of the test's own on a private bus: it records each Notify call and answers as
// told, or never answers.
class FakeServer : public QDBusVirtualObject {
 public:
  // no_capabilities: GetCapabilities fails, Notify is answered with an id.
  enum class Mode { answer_with_id, answer_without_id, error, silent, no_capabilities };

  FakeServer(const std::string& address, Mode mode, bool body_markup)
      : mode_(mode), body_markup_(body_markup), name_(QStringLiteral("fake-notification-server")) {
    // Handle calls on a thread of its own: the notifier blocks the main thread while it waits for us.
    moveToThread(&thread_);
    thread_.start();
    // Qt keeps the connection under name_, which lets the destructor find it again. The name is
    // the same for every instance, so only one FakeServer may be alive at a time.
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), name_);
    // The steps stop at the first failure and leave registered_ false. Tests assert registered()
    // before they create a notifier, so no call can arrive before the object is in place.
    registered_ = bus.isConnected() && bus.registerService(SERVICE) &&
                  bus.registerVirtualObject(PATH, this, QDBusConnection::SingleNode);
  }
  ~FakeServer() override {
    {
      // The inner scope ends this handle before disconnectFromBus, because Qt closes a connection
      // only when no QDBusConnection object refers to it any more.
      QDBusConnection bus(name_);
      bus.unregisterObject(PATH);
      bus.unregisterService(SERVICE);
    }
    QDBusConnection::disconnectFromBus(name_);
    // A QThread must not be destroyed while it runs, so the destructor ends its event loop and
    // waits for it before the members go.
    thread_.quit();
    thread_.wait();
  }

  bool registered() const { return registered_; }

  QString introspect(const QString&) const override { return {}; }

  // Returning true tells Qt that the message has been dealt with. Returning false would make Qt
  // send an error reply of its own, and the silent mode would no longer be silent.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before any reply is sent, so a test that has seen show() return finds the call in
    // the list. Capability queries are left out, which is why one notification gives exactly one
    // entry.
    if (message.member() == QStringLiteral("Notify")) calls_.push_back(message.arguments());
    switch (mode_) {
      case Mode::silent:
        return true;  // swallowed: no answer ever
      // Refuses every member, the capability query as well as Notify.
      case Mode::error:
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.Notifications.Error.Failed"),
                                                 QStringLiteral("refused")));
        return true;
      // Only the capability query is refused. Notify leaves the switch and is answered with an id
      // below.
      case Mode::no_capabilities:
        if (message.member() == QStringLiteral("GetCapabilities")) {
          connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                   QStringLiteral("no capabilities")));
          return true;
        }
        break;
      case Mode::answer_without_id:
      case Mode::answer_with_id:
        break;
    }
    // Reached in answer_without_id mode too, so there only the reply to Notify lacks its value.
    if (message.member() == QStringLiteral("GetCapabilities")) {
      QStringList caps{QStringLiteral("body")};
      if (body_markup_) caps << QStringLiteral("body-markup");
      connection.send(message.createReply(QVariant(caps)));
    } else if (mode_ != Mode::answer_without_id) {
      // The notification interface returns the id as an unsigned 32-bit number, and the cast gives
      // the reply that type. The value 42 is arbitrary.
      connection.send(message.createReply(QVariant::fromValue(static_cast<uint>(42))));
    } else {
      connection.send(message.createReply());
    }
    return true;
  }

  std::vector<QVariantList> calls() {
    // The list grows on the server's thread while the test reads it on the main one. The copy made
    // under the lock can be used without it.
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  Mode mode_;
  bool body_markup_;
  QString name_;
  QThread thread_;
  bool registered_ = false;
  std::mutex mutex_;
  std::vector<QVariantList> calls_;
};

class DesktopNotifierTest : public ::testing::Test {
 protected:
  // An application object is set up before each test, as Qt's event loop needs one.
  void SetUp() override { test::qt_app(); }
};

TEST_F(DesktopNotifierTest, NotifyCarriesAppNameTitleBodyAndFiveSecondExpiry) {
  struct Case {
    FakeServer::Mode mode;
    bool body_markup;
    const char* message;
    const char* body_sent;
  };
  const auto answers = FakeServer::Mode::answer_with_id;
  // The body is escaped if the server reports body-markup or cannot say, and sent as written if it
  // reports plain text only. Escaping does not look for entities already present: "&amp;" in the
  // message becomes "&amp;amp;", so the user sees the characters as they were written.
  const Case cases[] = {
      {answers, true, "Varnock found a likely match: Tom&Jerry<3.",
       "Varnock found a likely match: Tom&amp;Jerry&lt;3."},
      {answers, false, "Varnock found a likely match: Tom&Jerry<3.",
       "Varnock found a likely match: Tom&Jerry<3."},
      {answers, true, "Varnock found a likely match: \u00C6r\u00F8n.",
       "Varnock found a likely match: \u00C6r\u00F8n."},
      {answers, true, "Varnock found a likely match: <img src=x><b>Ace</b>&amp;.",
       "Varnock found a likely match: &lt;img src=x&gt;&lt;b&gt;Ace&lt;/b&gt;&amp;amp;."},
      // Unknown capabilities: escaped, since the server may read markup.
      {FakeServer::Mode::no_capabilities, false, "Varnock found a likely match: <a href='x'>Ace</a>.",
       "Varnock found a likely match: &lt;a href='x'&gt;Ace&lt;/a&gt;."},
  };
  for (const Case& c : cases) {
    // Each case gets a new bus, so the service name is free and no earlier call is counted. The
    // objects go in reverse order: notifier, then server, then bus.
    PrivateBus bus;
    ASSERT_TRUE(bus.running());
    FakeServer server(bus.address(), c.mode, c.body_markup);
    ASSERT_TRUE(server.registered());
    FreedesktopNotifier notifier(bus.address());
    DesktopNotification n;
    n.title = "Varnock";
    n.message = c.message;
    StdoutCapture out;
    EXPECT_TRUE(notifier.show(n)) << c.message;
    // A delivered notification must leave standard output empty, since the printed line is only
    // the fallback.
    EXPECT_EQ(out.finish(), "");
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    const QVariantList& args = calls[0];
    // Notify takes eight arguments. Those at 2, 5 and 6 (icon, actions and hints) are not checked,
    // and the last is the expiry in milliseconds.
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[0].toString(), QStringLiteral("Varnock"));  // application name
    EXPECT_EQ(args[1].toUInt(), 0u);                           // replaces no earlier notification
    EXPECT_EQ(args[3].toString(), QStringLiteral("Varnock"));  // summary: the title
    EXPECT_EQ(args[4].toString().toStdString(), c.body_sent);
    EXPECT_EQ(args[7].toInt(), 5000);
  }
}

TEST_F(DesktopNotifierTest, AnythingButAnIdIsNotDelivered) {
  struct Case {
    const char* what;
    FakeServer::Mode mode;
  };
  const Case cases[] = {
      {"error reply", FakeServer::Mode::error},
      {"reply without an id", FakeServer::Mode::answer_without_id},
  };
  for (const Case& c : cases) {
    PrivateBus bus;
    ASSERT_TRUE(bus.running());
    FakeServer server(bus.address(), c.mode, true);
    ASSERT_TRUE(server.registered());
    FreedesktopNotifier notifier(bus.address());
    StdoutCapture out;
    // An answer that brings no id counts as a failure just like a refusal. The caller gets false,
    // and the text is printed once as title, colon and message.
    EXPECT_FALSE(send_desktop_notification(&notifier, "Varnock", "hello")) << c.what;
    EXPECT_EQ(out.finish(), "Varnock: hello\n") << c.what;
  }
}

TEST_F(DesktopNotifierTest, BusWithoutServerOrNoBusFallsBackToTheOneLine) {
  PrivateBus bus;
  ASSERT_TRUE(bus.running());
  // Two different failures: the first bus accepts the connection but nobody owns the service name,
  // while the second address has no socket to connect to.
  const std::string addresses[] = {bus.address(), "unix:path=/nonexistent/varnock-test-bus"};
  for (const std::string& address : addresses) {
    FreedesktopNotifier notifier(address);
    StdoutCapture out;
    EXPECT_FALSE(send_desktop_notification(
        &notifier, "Varnock", "Varnock found a likely match: Ace. Confidence: 90%. Source: Varnock API."))
        << address;
    EXPECT_EQ(out.finish(),
              "Varnock: Varnock found a likely match: Ace. Confidence: 90%. Source: Varnock API.\n")
        << address;
  }
}

TEST_F(DesktopNotifierTest, AServerThatNeverAnswersCostsNoMoreThanTheBound) {
  PrivateBus bus;
  ASSERT_TRUE(bus.running());
  // The silent mode swallows the capability query as well as Notify. With a separate wait of about
  // two seconds for each, the call would take about four and exceed the limit of roughly 3.5.
  FakeServer server(bus.address(), FakeServer::Mode::silent, true);
  ASSERT_TRUE(server.registered());
  FreedesktopNotifier notifier(bus.address());
  DesktopNotification n;
  n.title = "Varnock";
  n.message = "hello";
  QElapsedTimer timer;
  // Started after the bus and the server are up, so their start does not count against the limit.
  timer.start();
  EXPECT_FALSE(notifier.show(n));
  // The whole call shares one deadline of about two seconds; the margin absorbs a loaded machine.
  EXPECT_LT(timer.elapsed(), FreedesktopNotifier::DEFAULT_TIMEOUT_MS + 1500);
}

// Without waiting: the call returns at once and the answer arrives through the event loop, with
// the fallback line when it is not delivered; a notifier destroyed first still answers.
TEST_F(DesktopNotifierTest, AsynchronousNotificationsAnswerThroughTheEventLoop) {
  struct Case {
    const char* what;
    FakeServer::Mode mode;
    bool delivered;
  };
  const Case cases[] = {
      {"delivered", FakeServer::Mode::answer_with_id, true},
      {"refused", FakeServer::Mode::error, false},
      {"never answered", FakeServer::Mode::silent, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateBus bus;
    ASSERT_TRUE(bus.running());
    FakeServer server(bus.address(), c.mode, true);
    ASSERT_TRUE(server.registered());
    // The short timeout of 500 ms lets the silent case fail quickly, far inside the ten seconds
    // the loop below allows.
    FreedesktopNotifier notifier(bus.address(), 500);
    StdoutCapture out;
    // Unset means no answer yet, which a plain bool could not tell from a refusal.
    std::optional<bool> answer;
    send_desktop_notification_async(&notifier, "Varnock", "hello",
                                    [&](bool delivered) { answer = delivered; });
    // Has to be checked before events are processed, since the loop below is what lets the answer
    // in.
    EXPECT_FALSE(answer.has_value()) << "the caller does not wait for the server";
    QElapsedTimer waited;
    waited.start();
    while (!answer && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.delivered);
    EXPECT_EQ(out.finish(), c.delivered ? "" : "Varnock: hello\n");
  }

  PrivateBus bus;
  ASSERT_TRUE(bus.running());
  FakeServer server(bus.address(), FakeServer::Mode::silent, true);
  ASSERT_TRUE(server.registered());
  // Declared outside the block because the callback writes to it while the notifier is being
  // destroyed.
  std::optional<bool> answer;
  {
    FreedesktopNotifier notifier(bus.address());
    DesktopNotification n;
    n.message = "hello";
    notifier.show_async(n, [&](bool delivered) { answer = delivered; });
  }
  // No events are processed in this part, so the answer must have been given by the time the block
  // ended. Without it a caller could wait forever for a callback.
  EXPECT_EQ(answer, std::optional<bool>(false)) << "destroyed before the server answered";
}

// The real notification server of the test session.
TEST_F(DesktopNotifierTest, DunstReceivesTheNotification) {
  // The process id tells this notification from those of earlier runs that may still be in the
  // history.
  const std::string tag = "Dunst" + std::to_string(::getpid());
  const std::string message =
      "Varnock found a likely match: " + tag + "&Co<3. Confidence: 91%. Source: Twitch.";
  FreedesktopNotifier notifier;  // the session bus, where dunst runs
  StdoutCapture out;
  EXPECT_TRUE(send_desktop_notification(&notifier, "Varnock", message));
  EXPECT_EQ(out.finish(), "");

  // dunst lists a notification in its history once it has been closed.
  nlohmann::json found;
  // Up to 40 rounds with a pause of 50 ms, about two seconds plus the time of the commands. Each
  // round closes everything again, because the notification may not have been on display in the
  // round before.
  for (int attempt = 0; attempt < 40 && found.is_null(); ++attempt) {
    run("dunstctl close-all 2>/dev/null");
    const std::string history = run("dunstctl history 2>/dev/null");
    // Parsing without exceptions turns empty or broken output into a discarded value, so a
    // dunstctl that does not answer costs one round instead of ending the test.
    auto parsed = nlohmann::json::parse(history, nullptr, false);
    if (!parsed.is_discarded() && parsed.contains("data")) {
      // The history is a list of lists, hence the two loops.
      for (const auto& group : parsed["data"]) {
        for (const auto& entry : group) {
          if (entry["body"]["data"].get<std::string>().find(tag) != std::string::npos) found = entry;
        }
      }
    }
    if (found.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(found.is_null()) << "dunst never listed the notification";
  EXPECT_EQ(found["appname"]["data"], "Varnock");
  EXPECT_EQ(found["summary"]["data"], "Varnock");
  // dunst reads the body as markup; the escaped text shows the name as written.
  EXPECT_EQ(found["body"]["data"], escape_notification_markup(message));
  // The same five seconds that Notify carries as 5000 milliseconds.
  EXPECT_EQ(found["timeout"]["data"], 5'000'000);  // microseconds
}

TEST(NotificationMarkup, EscapesOnlyTheMarkupCharacters) {
  // The ampersand must not be replaced after the angle brackets: "<" would first become "&lt;" and
  // then "&amp;lt;". Quotes and characters outside ASCII pass unchanged.
  EXPECT_EQ(escape_notification_markup("a&b<c>d \"e' \u00C6"), "a&amp;b&lt;c&gt;d \"e' \u00C6");
  EXPECT_EQ(escape_notification_markup(""), "");
}

}  // namespace
}  // namespace varnock
