// The verification service answering in every hostile or broken way we can think of: each lookup
// must end within its time-outs and caps with an error value (never an exception, never a hang),
// and the GUI thread's event loop must run again afterwards, since the application makes these
// calls synchronously on it.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "identity/backend_client.h"
#include "identity/lookup.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "support/http_test_server.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

using test::Hostile;
using test::HostileServers;

// What a lookup should end with: the error name, or (no error) how many results.
struct Expected {
  std::optional<std::string> error;
  std::size_t results = 0;
};

Expected expected_for(Hostile h) {
  switch (h) {
    case Hostile::EndlessBody:
    case Hostile::OversizedResults:
      return {HTTP_RESPONSE_TOO_LARGE};
    case Hostile::SlowDrip:
      return {HTTP_TIMEOUT};
    case Hostile::UntrustedTls:
      return {HTTP_SSL_ERROR};
    case Hostile::RedirectLoop:
      return {HTTP_TOO_MANY_REDIRECTS};
    case Hostile::TenThousandResults:
      // Within the body cap, so the answer is read; only the first results are kept, since
      // each one is stored and scored on the GUI thread.
      return {std::nullopt, MAX_BACKEND_RESULTS};
    case Hostile::DeepNesting:
    case Hostile::InvalidUtf8:
      return {BACKEND_JSON_DECODE_ERROR};
    case Hostile::ResetMidBody:
      return {HTTP_CONNECTION_ERROR};
  }
  return {};
}

struct Outcome {
  std::vector<LookupResult> results;
  std::optional<std::string> error;
};

// Runs call with a zero-time timer pending, as a call from a slot would, and checks that the
// timer fires once control is back in the event loop.
Outcome call_from_event_loop(const std::function<Outcome()>& call, double& seconds) {
  test::qt_app();
  bool fired = false;
  QTimer::singleShot(0, [&fired] { fired = true; });
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome = call();
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(fired) << "the call is synchronous: no event runs during it";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!fired && std::chrono::steady_clock::now() < until) QCoreApplication::processEvents();
  EXPECT_TRUE(fired) << "the event loop did not run again after the call";
  return outcome;
}

class HostileService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servers_ = new HostileServers; }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  static HostileServers* servers_;
};

HostileServers* HostileService::servers_ = nullptr;

TEST_F(HostileService, TheClientEndsEveryExchangeWithItsErrorName) {
  BackendConfig config;
  config.timeout_seconds = 1.5;
  // Connect, then each wait, within the time-out; the whole exchange within four of them.
  const double limit = 4 * config.timeout_seconds + 3.0;
  auto session = std::make_shared<HttpClient>();  // shared, as the engine shares its session
  for (const Hostile h : test::all_hostile_behaviours()) {
    SCOPED_TRACE(test::hostile_name(h));
    config.base_url = servers_->base_url(h);
    BackendLookupClient client(config, session);
    double seconds = 0;
    const Outcome got = call_from_event_loop(
        [&] {
          auto [results, error] = client.lookup_username("Sn1per_X", "Fortnite", "");
          return Outcome{std::move(results), std::move(error)};
        },
        seconds);
    const Expected want = expected_for(h);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.results.size(), want.results);
    EXPECT_LT(seconds, limit);
    if (want.results > 0) {
      EXPECT_EQ(got.results.front().source_name, "S0");
      EXPECT_EQ(got.results.back().source_name, "S" + std::to_string(MAX_BACKEND_RESULTS - 1));
      EXPECT_EQ(got.results.back().confidence, 50);
    }
  }
}

class HostileServiceLookup : public HostileService {
 protected:
  test::TempDir dir_;
  MemorySecretStore secrets_;
  AppSettings settings_{secrets_, dir_ / "settings.json"};
  VarnockDB db_{dir_ / "varnock.sqlite"};
  LookupEngine engine_{&settings_, &db_};
};

// The engine as the application drives it: its own session, the default time-out, a stored
// player. A failure becomes the one "Varnock API" result, stored like any other.
TEST_F(HostileServiceLookup, EveryFailureBecomesTheServiceErrorResult) {
  engine_.set_verified_directory(dir_ / "no_directory.json");
  const double limit = 4 * BackendConfig{}.timeout_seconds + 6.0;
  int n = 0;
  for (const Hostile h : test::all_hostile_behaviours()) {
    SCOPED_TRACE(test::hostile_name(h));
    settings_.set("api.backend_url", servers_->base_url(h));
    const std::string tag = "Player" + std::to_string(++n);
    const RowId id = db_.save_detection(tag, "Fortnite", "kill_feed", tag, 90);
    double seconds = 0;
    const Outcome got = call_from_event_loop(
        [&] {
          return Outcome{engine_.lookup_username(tag, id, "Fortnite", ""), std::nullopt};
        },
        seconds);
    EXPECT_LT(seconds, limit);
    const Expected want = expected_for(h);
    if (want.error) {
      ASSERT_EQ(got.results.size(), 1u);
      const LookupResult& r = got.results[0];
      EXPECT_EQ(r.source_name, "Varnock API");
      EXPECT_EQ(r.source_type, "backend");
      EXPECT_EQ(r.matched_username, tag);
      EXPECT_EQ(r.error_status, want.error);
      EXPECT_EQ(r.confidence, 0);
    } else {
      EXPECT_EQ(got.results.size(), want.results);
    }
    EXPECT_EQ(db_.lookup_results_for_player(id).size(), got.results.size());
  }
}

}  // namespace
}  // namespace varnock
