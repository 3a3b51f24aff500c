// The update feed served by a hostile or broken server: the check runs on the GUI thread, so it
// must end within its time-outs and caps with a short failure name, and the event loop must run
// again afterwards.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string>
#include <variant>

#include "app/update_checker.h"
#include "platform/http_client.h"
#include "support/http_test_server.h"
#include "support/qt_app.h"

namespace varnock {
namespace {

using test::Hostile;
using test::HostileServers;

// The failure name, or empty when the metadata is read (every readable hostile answer names 0.2.0).
std::string expected_for(Hostile h) {
  switch (h) {
    case Hostile::EndlessBody:
    case Hostile::OversizedResults:
      return HTTP_RESPONSE_TOO_LARGE;
    case Hostile::SlowDrip:
      return HTTP_TIMEOUT;
    case Hostile::UntrustedTls:
      return HTTP_SSL_ERROR;
    case Hostile::RedirectLoop:
      return HTTP_TOO_MANY_REDIRECTS;
    case Hostile::TenThousandResults:
      return "";
    case Hostile::DeepNesting:
      return "JSONDecodeError";
    case Hostile::InvalidUtf8:
      return "UnicodeDecodeError";
    case Hostile::ResetMidBody:
      return HTTP_CONNECTION_ERROR;
  }
  return "?";
}

// Calls with a zero-time timer pending and checks it fires once the event loop is back.
UpdateInfo from_event_loop(const std::function<UpdateInfo()>& call, double& seconds) {
  test::qt_app();
  bool fired = false;
  QTimer::singleShot(0, [&fired] { fired = true; });
  const auto start = std::chrono::steady_clock::now();
  UpdateInfo info = call();
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!fired && std::chrono::steady_clock::now() < until) QCoreApplication::processEvents();
  EXPECT_TRUE(fired) << "the event loop did not run again after the check";
  return info;
}

TEST(UpdateHostileFeed, EveryCheckEndsWithItsFailureName) {
  const HostileServers servers;
  // 5 s to connect and per wait, 20 s for the whole exchange; the margin is for sanitizer builds.
  const double limit = 20.0 + 4.0;
  HttpClient shared;
  struct Client {
    const char* name;
    std::function<UpdateInfo(const std::string&)> check;
  };
  const Client clients[] = {
      {"check_for_update", [](const std::string& feed) { return check_for_update("0.1.0", feed); }},
      {"load_update_metadata",
       [&shared](const std::string& feed) {
         // The loader alone, with a session the caller keeps.
         UpdateInfo info;
         auto loaded = load_update_metadata(feed, &shared);
         if (auto* error = std::get_if<std::string>(&loaded)) {
           info.error = *error;
         } else {
           info.latest_version = std::get<ordered_json>(loaded).value("latest_version", "");
         }
         return info;
       }},
  };
  for (const Client& client : clients) {
    for (const Hostile h : test::all_hostile_behaviours()) {
      SCOPED_TRACE(std::string(client.name) + " / " + test::hostile_name(h));
      const std::string feed = servers.base_url(h) + "/update_metadata.json";
      double seconds = 0;
      const UpdateInfo info = from_event_loop([&] { return client.check(feed); }, seconds);
      EXPECT_EQ(info.error, expected_for(h));
      EXPECT_LT(seconds, limit);
      if (info.error.empty()) {
        EXPECT_EQ(info.latest_version, "0.2.0");
      } else if (client.name == std::string("check_for_update")) {
        EXPECT_EQ(info.latest_version, "0.1.0");
        EXPECT_FALSE(info.update_available);
        EXPECT_EQ(info.download_url, "");
      }
    }
  }
}

}  // namespace
}  // namespace varnock
