/*
 * Drives LookupEngine end to end with a real database and settings file in a temporary directory,
 * a local HTTP server and a clock the tests move by hand. A lookup passes through fixed stages and
 * stops at the first that answers: the off switches, the player's stored rows if recent enough,
 * the verified directory, then the service. Fresh results, failures included, are stored under the
 * player when an id is given, and so feed the cache stage of the next call. Many tests therefore
 * check the rows and the server's request count as well as the returned results, to show which
 * stage answered.
 */
#include "identity/lookup.h"

#include <gtest/gtest.h>

#include <climits>

#include "identity/scoring.h"
#include "storage/sqlite.h"
#include "support/fake_clock.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

using test::FakeClock;
using test::HttpTestServer;
using test::TempDir;

// In seconds, the unit of the fake clock, so ages can be written as kNow - 2 * kDay.
constexpr double kDay = 86400.0;
// 2024-05-10T12:00:00Z
constexpr double kNow = 1715342400.0;

// The directory's one profile. Tests that look up Vellum can be answered by it, while tests that
// must reach the service use other names.
const char* const kDirectory = R"({"profiles": [{"display_name": "Vellum", "game_names": ["Fortnite"],
  "creator_usernames": {"twitch": "vellum_tv"}, "profile_url": "https://example.org/vellum",
  "evidence": ["Team captain"]}]})";

// Sets neither a time stamp nor an error status; store() adds the stamp where the age of a row
// matters.
LookupResult lr(std::string source, std::string type, std::string url, std::string matched,
                std::string platform = "", std::string evidence = "", int confidence = 0) {
  LookupResult r;
  r.source_name = std::move(source);
  r.source_type = std::move(type);
  r.source_url = std::move(url);
  r.matched_username = std::move(matched);
  r.platform = std::move(platform);
  r.evidence_text = std::move(evidence);
  r.confidence = confidence;
  return r;
}

// Gives each test its own engine, database, settings and server, so no rows or requests carry over
// between tests.
class LookupEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir_ / "verified_profiles.json", kDirectory);
    // The handler reads status_ and answer_ when a request arrives, so a test can change the reply
    // between lookups without registering it again.
    server_.on_post("/v1/verify", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status_;
      res.set_content(answer_, "application/json");
    });
    server_.start();
    settings_.set("api.backend_url", server_.base_url());
    engine_.set_verified_directory(dir_ / "verified_profiles.json");
    // The engine and the database share one clock; otherwise the age of a row would be measured
    // against a different time from the one it was stamped with.
    engine_.set_clock(clock_.clock());
  }

  // Lookup results are stored under a player row, so a test needs this id before it can fill or
  // read the cache.
  RowId player(const std::string& name) {
    return db_.save_detection(name, "Fortnite", "kill_feed", name, 90);
  }
  std::vector<LookupResultRow> rows(RowId id) { return db_.lookup_results_for_player(id); }

  // Stores a result under the player with the given stamp, as a past lookup would have.
  void store(RowId id, LookupResult r, std::string stamp) {
    // The stamp is set before saving and must survive the save, because the cache tests rely on
    // the age it gives.
    r.last_checked_at = std::move(stamp);
    db_.save_lookup_result(id, r);
  }

  // Order matters here: members are built from top to bottom and destroyed in reverse. The
  // directory must exist before the files in it and outlive them, and engine_ comes last because
  // it keeps pointers to settings_ and db_.
  TempDir dir_;
  FakeClock clock_{kNow};
  MemorySecretStore secrets_;
  AppSettings settings_{secrets_, dir_ / "settings.json"};
  VarnockDB db_{dir_ / "varnock.sqlite", clock_.clock()};
  HttpTestServer server_;
  int status_ = 200;
  // An empty result list is itself reported as the failure "no_backend_results", so a test that
  // wants a match from the service must replace this.
  std::string answer_ = R"({"results": []})";
  LookupEngine engine_{&settings_, &db_};
};

TEST_F(LookupEngineTest, SwitchedOffGivesOneLocalResultAndTouchesNothing) {
  const RowId id = player("Vellum");
  // A day-old row and a directory entry could both answer for this name, so the single local
  // result proves that the switches are checked before either.
  store(id, lr("Old", "search", "", "Vellum"), format_utc_seconds(kNow - kDay));
  for (const std::string key : {"lookup.local_only", "lookup.disabled"}) {
    SCOPED_TRACE(key);
    // Both switches are cleared first, so each pass shows that one of them alone is enough.
    settings_.set("lookup.local_only", false);
    settings_.set("lookup.disabled", false);
    settings_.set(key, true);
    const auto results = engine_.lookup_username("Vellum", id, "Fortnite", "psn");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].source_name, "local");
    EXPECT_EQ(results[0].source_type, "local");
    EXPECT_EQ(results[0].matched_username, "Vellum");
    EXPECT_EQ(results[0].platform, "psn");
    // The whole text is pinned, including the alphabetical keys and the spaces after separators,
    // since this is the form in which results are written to the database.
    EXPECT_EQ(
        results[0].evidence_json(),
        R"({"api_response_summary": "", "cached": false, "confidence": 0, "error_status": "lookups_disabled", )"
        R"("evidence_text": "", "last_checked_at": "", "matched_username": "Vellum", "platform": "psn", )"
        R"("source_name": "local", "source_type": "local", "source_url": ""})");
  }
  EXPECT_EQ(rows(id).size(), 1u);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(LookupEngineTest, WithoutPlayerIdNothingIsCachedOrStored) {
  const RowId id = player("Sn1per_X");
  store(id, lr("Old", "search", "", "Sn1per_X"), format_utc_seconds(kNow - kDay));
  answer_ = R"({"results": [{"source_name": "Svc", "matched_username": "Sn1per_X", "confidence": 70}]})";
  // An id of 0 counts as no id. The recent row stored above must not be served in either case, so
  // each pass makes its own request, two in all.
  for (const std::optional<RowId> absent : {std::optional<RowId>{}, std::optional<RowId>{0}}) {
    const auto results = engine_.lookup_username("Sn1per_X", absent);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].source_name, "Svc");
    EXPECT_FALSE(results[0].cached);
  }
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(rows(id).size(), 1u);
  // The directory is asked too.
  EXPECT_EQ(engine_.lookup_username("vellum", std::nullopt, "Fortnite")[0].source_name, "Varnock Verified");
}

TEST_F(LookupEngineTest, RecentStoredRowsAreServedFromTheCache) {
  const RowId id = player("Vellum");
  // Both rows are young enough for the cache age in force when the setting is untouched.
  store(id, lr("Tracker", "tracker", "https://t.example/1", "Vellum", "pc", "stats", 91),
        format_utc_seconds(kNow - 2 * kDay));
  store(id, lr("Older", "search", "", "Vellum"), format_utc_seconds(kNow - 3 * kDay));

  // The directory would match, but it is never read: make it unreadable to prove it.
  test::write_file(dir_ / "verified_profiles.json", "not json");
  const auto cached = engine_.lookup_username("Vellum", id, "Fortnite");
  ASSERT_EQ(cached.size(), 2u);
  EXPECT_EQ(cached[0].source_name, "Tracker");  // newest first
  EXPECT_EQ(cached[0].source_url, "https://t.example/1");
  EXPECT_EQ(cached[0].confidence, 91);
  EXPECT_EQ(cached[0].evidence_text, "stats");
  EXPECT_EQ(cached[0].platform, "");  // has no column of its own
  EXPECT_EQ(cached[0].last_checked_at, format_utc_seconds(kNow - 2 * kDay));
  EXPECT_FALSE(cached[0].error_status.has_value());
  for (const auto& r : cached) EXPECT_TRUE(r.cached);
  EXPECT_EQ(rows(id).size(), 2u);  // nothing stored
  EXPECT_EQ(server_.request_count(), 0u);

  // force_refresh passes the cache by.
  test::write_file(dir_ / "verified_profiles.json", kDirectory);
  // The cached rows are still recent, so only the refresh flag can have led the lookup on to the
  // directory.
  EXPECT_EQ(engine_.lookup_username("Vellum", id, "Fortnite", "", true)[0].source_name, "Varnock Verified");
}

TEST_F(LookupEngineTest, CacheAgeFollowsTheSettingAtEveryCall) {
  const RowId id = player("Vellum");
  store(id, lr("Tracker", "tracker", "", "Vellum"), format_utc_seconds(kNow - 2 * kDay));
  // A stamp ahead of the clock, as left behind by a clock that was later set back, counts as
  // recent.
  store(id, lr("Future", "search", "", "Vellum"), format_utc_seconds(kNow + kDay));
  struct Case {
    ordered_json days;
    std::vector<std::string> sources;  // cached sources, or empty when the lookup went on
  };
  // A row is kept if its stamp is not older than now minus the given days. At 2 the two-day-old
  // row sits exactly on the bound and stays; at 0 the bound is now, so only the future row passes;
  // at -5 the bound lies five days ahead, past both. The extreme integers must not overflow when
  // turned into seconds. Text and null must still yield an age that covers two days.
  const std::vector<Case> cases = {
      {7, {"Future", "Tracker"}},
      {2, {"Future", "Tracker"}},
      {1, {"Future"}},
      {0, {"Future"}},
      {-5, {}},
      {INT_MAX, {"Future", "Tracker"}},
      {INT_MIN, {}},
      {"3", {"Future", "Tracker"}},
      {nullptr, {"Future", "Tracker"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days.dump());
    settings_.set("lookup.cache_days", c.days);
    std::vector<std::string> sources;
    for (const auto& r : engine_.cached_results(id)) sources.push_back(r.source_name);
    EXPECT_EQ(sources, c.sources);
  }
  settings_.set("lookup.cache_days", 1);
  // One recent row is enough to end the lookup: the expired row is left out, and the directory is
  // not asked although it knows this name.
  const auto results = engine_.lookup_username("Vellum", id, "Fortnite");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].source_name, "Future");
}

TEST_F(LookupEngineTest, StoredTimesAreReadAsInstants) {
  const RowId id = player("Vellum");
  const auto row_id = db_.save_lookup_result(id, lr("Naive", "search", "", "Vellum"));
  // Writes the column directly, so that stamps in forms the engine does not produce itself can be
  // tried.
  auto set_stamp = [&](RowId row, const std::string& stamp) {
    db_.conn()
        .prepare("UPDATE lookup_results SET last_checked_at = ? WHERE id = ?")
        .bind(1, stamp)
        .bind(2, row)
        .run();
  };
  set_stamp(row_id, "2024-05-01T12:00:00");  // no offset: UTC
  settings_.set("lookup.cache_days", 7);
  const double horizon_at_noon = 1714564800.0 + 7 * kDay;  // 2024-05-01T12:00:00Z plus seven days
  struct Case {
    std::string stamp;
    double now;
    bool kept;
  };
  // 14:00 at +02:00 is the same instant as 12:00 UTC, so both expire together, one second past the
  // horizon. A bare date means midnight, which moves the horizon twelve hours earlier. For the
  // unreadable stamps the clock stands 23 days before 1 May, so month 13 would be kept if it
  // rolled over into the next year; it has to be rejected as no date at all.
  const std::vector<Case> cases = {
      {"2024-05-01T12:00:00", horizon_at_noon, true},
      {"2024-05-01T12:00:00", horizon_at_noon + 1, false},
      {"2024-05-01T14:00:00+02:00", horizon_at_noon, true},
      {"2024-05-01T14:00:00+02:00", horizon_at_noon + 1, false},
      {"2024-05-01 12:00:00Z", horizon_at_noon, true},
      {"2024-05-01", horizon_at_noon - 12 * 3600, true},
      {"2024-05-01", horizon_at_noon - 12 * 3600 + 1, false},
      {"", horizon_at_noon - 30 * kDay, false},
      {"yesterday", horizon_at_noon - 30 * kDay, false},
      {"2024-13-01T00:00:00", horizon_at_noon - 30 * kDay, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    set_stamp(row_id, c.stamp);
    // The clock may jump backwards between rows, which works because the age limit is worked out
    // anew in each call.
    clock_.set(c.now);
    EXPECT_EQ(engine_.cached_results(id).size(), c.kept ? 1u : 0u);
  }
}

TEST_F(LookupEngineTest, DirectoryMatchIsStoredAtOnceAndTheServiceIsNotAsked) {
  const RowId id = player("Vellum");
  // Matching ignores case, but the result carries the spelling from the directory, not the one
  // that was asked for.
  const auto results = engine_.lookup_username("VELLUM", id, "Fortnite");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].source_name, "Varnock Verified");
  EXPECT_EQ(results[0].matched_username, "Vellum");
  EXPECT_EQ(results[0].confidence, 96);
  EXPECT_EQ(server_.request_count(), 0u);
  const auto stored = rows(id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].source_name, "Varnock Verified");
  EXPECT_EQ(stored[0].confidence, 96);
  EXPECT_EQ(stored[0].last_checked_at, format_utc_seconds(kNow));  // stamped when stored
}

TEST_F(LookupEngineTest, ServiceResultsAndFailuresAreReturnedAndStored) {
  struct Case {
    std::string title;
    std::string backend_url;  // "" keeps the test server
    int status;
    std::string answer;
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;  // source, error status
  };
  // One failed entry does not spoil an answer: B keeps its own "quota" status beside A. A list
  // that is empty or absent becomes a failure, and an empty body is a JSON error only with status
  // 200, because the 503 is reported before any parsing. A blank address counts as not configured.
  const std::vector<Case> cases = {
      {"results",
       "",
       200,
       R"({"results": [{"source_name": "A", "matched_username": "Sn1per_X", "confidence": 88.2},
                       {"source_name": "B", "error_status": "quota"}]})",
       {{"A", std::nullopt}, {"B", "quota"}}},
      {"empty results", "", 200, R"({"results": []})", {{"Varnock API", "no_backend_results"}}},
      {"empty object", "", 200, "{}", {{"Varnock API", "no_backend_results"}}},
      {"rate limited", "", 429, "{}", {{"Varnock API", "rate_limited"}}},
      {"server error", "", 503, "", {{"Varnock API", "http_503"}}},
      {"not JSON", "", 200, "", {{"Varnock API", "JSONDecodeError"}}},
      {"not configured", " ", 200, "{}", {{"Varnock API", "backend_not_configured"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case needs a new player, since the results of the previous one, even failures, would
    // otherwise be served from the cache.
    const RowId id = player("Player" + std::to_string(++n));
    status_ = c.status;
    answer_ = c.answer;
    settings_.set("api.backend_url", c.backend_url.empty() ? server_.base_url() : c.backend_url);
    const auto results = engine_.lookup_username("Player" + std::to_string(n), id, "Fortnite", "");
    std::vector<std::pair<std::string, std::optional<std::string>>> got;
    for (const auto& r : results) got.emplace_back(r.source_name, r.error_status);
    EXPECT_EQ(got, c.expected);
    const auto stored = rows(id);
    // Must stop the test on a mismatch, as stored[0] is read below.
    ASSERT_EQ(stored.size(), results.size());
    if (results[0].source_name == "Varnock API") {
      EXPECT_EQ(results[0].source_type, "backend");
      EXPECT_EQ(results[0].matched_username, "Player" + std::to_string(n));
      // The error status has to be in the stored JSON, or a later cached read could not tell the
      // failure from a match. The dereference holds because each expected "Varnock API" entry
      // above names an error.
      EXPECT_NE(stored[0].evidence_json.find("\"error_status\": \"" + *c.expected[0].second + "\""),
                std::string::npos);
    }
  }
}

TEST_F(LookupEngineTest, TokenFromTheSettingsAndOneSessionPerEngine) {
  settings_.set("api.device_token", "s3cret");
  // With no player id there is no cache, and the name is not in the directory, so each call
  // reaches the server.
  engine_.lookup_username("A1", std::nullopt);
  settings_.set("api.device_token", "");
  engine_.lookup_username("A2", std::nullopt);
  const auto got = server_.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("Authorization"), "Bearer s3cret");
  // The token is read again for each lookup, and an empty one drops the header instead of sending
  // a bare "Bearer".
  EXPECT_FALSE(got[1].has_header("Authorization"));
  EXPECT_EQ(got[1].body, R"({"username": "A2", "game_name": "", "platform": ""})");
  // Two requests over one connection show that the engine keeps its HTTP session between lookups,
  // even when the token changes.
  EXPECT_EQ(engine_.session()->connections_opened(), 1);
}

TEST_F(LookupEngineTest, StoredFailureComesBackAsAFailureNotAMatch) {
  settings_.set("api.backend_url", "");
  const RowId id = player("Sn1per_X");
  const auto first = engine_.lookup_username("Sn1per_X", id, "Fortnite");
  ASSERT_EQ(first.size(), 1u);
  // The application stores each fresh result a second time with its final score.
  for (auto r : first) {
    // r is a copy, so first stays as the engine returned it and the score is not affected by the
    // change.
    r.confidence = score_lookup("Sn1per_X", first, 0).confidence;
    db_.save_lookup_result(id, r);
  }

  clock_.advance(3600);
  const auto second = engine_.lookup_username("Sn1per_X", id, "Fortnite");
  // One row was stored by the engine and one by the loop above; the cache returns both without
  // merging them.
  ASSERT_EQ(second.size(), 2u);
  for (const auto& r : second) {
    EXPECT_TRUE(r.cached);
    EXPECT_EQ(r.source_name, "Varnock API");
    EXPECT_EQ(r.matched_username, "Sn1per_X");
    // The failure carries the player's own name, so if this status were lost in storage it would
    // look like an exact username match.
    EXPECT_EQ(r.error_status, std::optional<std::string>("backend_not_configured"));
  }
  const Score score = score_lookup("Sn1per_X", second, 1);
  EXPECT_EQ(score.confidence, 67);
  EXPECT_EQ(score.label, "possible");
}

TEST_F(LookupEngineTest, ManualProfileResult) {
  // Without a separate profile name the typed name is used. The type stays "creator" although the
  // link points to Twitch: it is not derived from the address.
  const auto typed = engine_.manual_profile_result("Sn1per_X", "manual", "https://twitch.tv/sniper",
                                                   std::nullopt, "Call of Duty");
  EXPECT_EQ(typed.source_name, "manual");
  EXPECT_EQ(typed.source_type, "creator");
  EXPECT_EQ(typed.source_url, "https://twitch.tv/sniper");
  EXPECT_EQ(typed.matched_username, "Sn1per_X");
  EXPECT_EQ(typed.evidence_text, "Call of Duty");
  EXPECT_EQ(typed.last_checked_at, format_utc_seconds(kNow));
  EXPECT_EQ(typed.confidence, 0);
  EXPECT_FALSE(typed.error_status.has_value());
  // An empty profile name is treated like an absent one, so a blank field cannot produce a result
  // without a name.
  EXPECT_EQ(engine_.manual_profile_result("Sn1per_X", "manual", "u", std::string()).matched_username,
            "Sn1per_X");

  const RowId id = player("Sn1per_X");
  // Here a type and a player id are given as well, and the id is what causes the result to be
  // stored.
  const auto stored =
      engine_.manual_profile_result("Sn1per_X", "manual", "u", std::string("sniper_tv"), "", "twitch", id);
  EXPECT_EQ(stored.matched_username, "sniper_tv");
  EXPECT_EQ(stored.source_type, "twitch");
  ASSERT_EQ(rows(id).size(), 1u);
  EXPECT_EQ(rows(id)[0].matched_username, "sniper_tv");
}

TEST(LookupSettings, TextOfAServiceSetting) {
  // Null, false and zero become empty text, which the engine takes as not configured; turned into
  // "null" or "false" they would pass for a real address or token. Other values keep their JSON
  // form, such as 5 as "5".
  const std::vector<std::pair<ordered_json, std::string>> cases = {{"https://x", "https://x"},
                                                                   {"", ""},
                                                                   {nullptr, ""},
                                                                   {false, ""},
                                                                   {0, ""},
                                                                   {0.0, ""},
                                                                   {true, "true"},
                                                                   {5, "5"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(setting_text(value), text) << value.dump();
}

}  // namespace
}  // namespace varnock
