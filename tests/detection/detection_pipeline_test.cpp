// link: varnock_alerts_mapping
// The detection pipeline without a window: real OCR of painted feeds, a real SQLite file, a real
// local verification service and a fake clock.

#include "detection/detection_pipeline.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "identity/lookup.h"
#include "storage/sqlite.h"
#include "support/detection_support.h"
#include "support/fake_clock.h"
#include "support/feed_painter.h"
#include "support/http_test_server.h"
#include "support/storage_support.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

using test::count_rows;
using test::feed_frame;

constexpr double kNow = 1715342400.0;  // 2024-05-10T12:00:00Z

// VellumTundra is the one name the directory can confirm; the other names in these tests get no
// match from it.
const char* const kDirectory =
    R"({"profiles": [{"display_name": "VellumTundra", "game_names": ["Apex Legends"],
  "creator_usernames": {"twitch": "vellum_tv"}, "profile_url": "https://example.org/vellum",
  "evidence": ["Team captain"]}]})";

// Gives each test its own folder, database, match and fake clock. Time moves only when a test
// advances the clock, so frame windows and cooldowns do not depend on how fast the machine is. A
// test calls pipeline() first and then hands it jobs, which carry the context prepared here.
class DetectionPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::offscreen_gui();
    test::write_file(dir_ / "verified_profiles.json", kDirectory);
    db_ = std::make_unique<VarnockDB>(dir_ / "varnock.sqlite", clock_.clock());
    match_ = db_->create_match("Apex Legends");
    context_.game = "Apex Legends";
    context_.stored_game = "Apex Legends";
    context_.match_id = match_;
  }

  // Builds a new pipeline in place of the last one, so a reference from an earlier call dangles
  // after a second call. The settings are applied before it is returned, and the database and the
  // pipeline share one clock, so stored times and cooldowns agree.
  DetectionPipeline& pipeline(const ordered_json& overrides = ordered_json::object()) {
    DetectionPipeline::Options options;
    options.wall_clock = clock_.clock();
    options.verified_directory = dir_ / "verified_profiles.json";
    options.cancel = cancel_;
    pipeline_ = std::make_unique<DetectionPipeline>(*db_, ocr_, options);
    pipeline_->apply_settings(test::pipeline_settings(overrides));
    return *pipeline_;
  }

  // Makes a job with one zone, whose picture is the given lines painted as a feed. Tests add
  // further frames to the same job when they need several zones.
  ScanJob scan_of(const QStringList& lines, RowId zone_id = 1, const std::string& zone = "kill_feed") {
    ScanJob job;
    job.context = context_;
    job.frames.push_back(feed_frame(zone_id, zone, lines));
    return job;
  }

  // Declared first and so destroyed last: the database file lies in this folder and must be closed
  // before the folder goes.
  test::TempDir dir_;
  test::FakeClock clock_{kNow};
  std::unique_ptr<VarnockDB> db_;
  OCREngine ocr_;
  // Shared with the pipeline through its options, so a test can set it from another thread while a
  // job is running.
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  // Declared after the database and the OCR engine it is built on, so it is destroyed before them.
  std::unique_ptr<DetectionPipeline> pipeline_;
  DetectionContext context_;
  RowId match_ = 0;
};

TEST_F(DetectionPipelineTest, ScanStoresNamesStableInTwoFramesAndAnnouncesDirectoryHits) {
  DetectionPipeline& p = pipeline();
  const QStringList feed = {"PixelRogue eliminated VellumTundra"};

  PipelineAnswer first = p.scan(scan_of(feed));
  EXPECT_TRUE(first.stable_names.empty()) << "one frame is not enough";
  EXPECT_FALSE(first.refresh_dashboard);
  ASSERT_TRUE(first.raw_text.has_value());
  EXPECT_NE(first.raw_text->find("VellumTundra"), std::string::npos);
  ASSERT_EQ(first.scan_ms.size(), 1u);
  EXPECT_GT(first.scan_ms[0], 0.0);
  // The text was read but nothing is stored yet: a name has to be stable before it counts as an
  // encounter, which keeps a single misread frame out of the database.
  EXPECT_EQ(count_rows(*db_, "encounters"), 0);

  clock_.advance(2);
  PipelineAnswer second = p.scan(scan_of(feed));
  EXPECT_TRUE(second.refresh_dashboard);
  std::vector<std::string> stable;
  for (const StableName& name : second.stable_names) stable.push_back(name.display_name);
  EXPECT_EQ(stable, (std::vector<std::string>{"PixelRogue", "VellumTundra"}));
  EXPECT_EQ(count_rows(*db_, "encounters"), 2);

  // The directory knows VellumTundra: stored by the look-up and again with the final score, and
  // announced; PixelRogue has no service to ask and scores too low to be announced.
  const RowId vellum = db_->find_player_by_normalized("vellumtundra")->id;
  const std::vector<LookupResultRow> rows = db_->lookup_results_for_player(vellum);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].source_name, "Varnock Verified");
  ASSERT_EQ(second.hits.size(), 1u);
  EXPECT_EQ(second.hits[0].player_name, "VellumTundra");
  EXPECT_EQ(second.hits[0].source_summary, "Varnock Verified");
  EXPECT_TRUE(second.hits[0].desktop);
  EXPECT_TRUE(second.hits[0].popup);
  EXPECT_EQ(second.hits[0].message,
            "Varnock found a likely match: VellumTundra. Confidence: 84%. Source: Varnock Verified.");

  // Four seconds after the first frame the feed is unchanged. Without the cooldown the same line
  // would be stored as a new sighting on every scan for as long as it stays on the screen.
  clock_.advance(2);
  PipelineAnswer third = p.scan(scan_of(feed));
  EXPECT_TRUE(third.stable_names.empty()) << "still in the emission cooldown";
  EXPECT_EQ(count_rows(*db_, "encounters"), 2);
}

TEST_F(DetectionPipelineTest, ZonesKeepTheirOwnStabilizersAndAnEditedZoneStartsOver) {
  DetectionPipeline& p = pipeline();
  ScanJob job = scan_of({"GhostRider_77 eliminated NightOwl"}, 1);
  // The same zone name with another id: the stabilizers must be keyed by id, or the names of both
  // zones would mix in one window.
  job.frames.push_back(feed_frame(2, "kill_feed", {"EchoViper eliminated StormBlade"}));
  p.scan(job);
  EXPECT_EQ(p.stabilizers().size(), 2u) << "two zones that share a name keep two windows";
  // Drops what zone 1 saw in the first scan. The second scan is then its first frame again, one
  // short of the two it needs, while zone 2 reaches two and reports its names.
  p.forget_zone(1);
  clock_.advance(2);
  const PipelineAnswer answer = p.scan(job);
  std::vector<std::string> stable;
  for (const StableName& name : answer.stable_names) stable.push_back(name.display_name);
  EXPECT_EQ(stable, (std::vector<std::string>{"EchoViper", "StormBlade"}))
      << "zone 1 starts over, zone 2 keeps its first frame";
}

TEST_F(DetectionPipelineTest, AZoneThatFailsDoesNotStopTheZonesAfterIt) {
  DetectionPipeline& p = pipeline();
  ScanJob job = scan_of({"PlayerOne eliminated Sn1per_X"});
  ZoneFrame off_screen;  // its capture failed
  off_screen.zone_id = 6;
  off_screen.zone_name = "lobby";
  off_screen.capture_error = "Zone lobby is outside every monitor";
  ZoneFrame empty;  // a picture without pixels: OCR refuses it
  empty.zone_id = 7;
  empty.zone_name = "scoreboard";
  // Both bad frames go in front of the good one, so an early exit at either of them would leave
  // raw_text empty. The statuses come out in the same order as the frames.
  job.frames.insert(job.frames.begin(), {off_screen, empty});
  const PipelineAnswer answer = p.scan(job);
  EXPECT_EQ(answer.scan_ms.size(), 2u) << "the refused zone still counts its time, the failed one none";
  EXPECT_EQ(answer.dropped_scans, 1);
  EXPECT_EQ(answer.statuses,
            (std::vector<std::string>{"Zone lobby is outside every monitor", "InvalidImage"}));
  ASSERT_TRUE(answer.raw_text.has_value()) << "the zone after both was read";
}

TEST_F(DetectionPipelineTest, TextIsParsedAtOnceWithTheBlocklistAndTheConfidenceCap) {
  DetectionPipeline& p = pipeline({{"privacy.blocklist", {"Sn1per_X"}}});
  TextJob job;
  job.context = context_;
  // "sn1per_x" and "SN1PER_X" are both the blocked name in other letter case. "Sn1per_X1" merely
  // begins with it and must be kept, so the blocklist cannot be a prefix or substring test.
  job.raw_text = "sn1per_x eliminated Bravo_7\nSN1PER_X knocked Sn1per_X1";
  job.source_zone = "uploaded_screenshot";
  // Above the top of the scale on purpose: it must be stored as 100.
  job.ocr_confidence = 140;
  const PipelineAnswer answer = p.text(job);
  EXPECT_TRUE(answer.refresh_dashboard);
  // A map compares the full set of players, so a blocked name or an action word stored by mistake
  // fails the test as well. One text is enough here; the two-frame rule applies to scans.
  std::map<std::string, std::int64_t> stored;  // display name -> confidence
  for (const PlayerRow& player : db_->players()) stored[player.display_name] = player.highest_confidence;
  EXPECT_EQ(stored, (std::map<std::string, std::int64_t>{{"Bravo_7", 100}, {"Sn1per_X1", 100}}))
      << "blocked in any letter case, only the exact name, confidence capped at 100";

  TextJob nothing = job;
  nothing.raw_text = "";
  EXPECT_TRUE(p.text(nothing).refresh_dashboard) << "a text without names still redraws";
}

TEST_F(DetectionPipelineTest, UploadReadsTheFileOrWarns) {
  DetectionPipeline& p = pipeline();
  const QImage picture =
      test::paint_feed({"PlayerOne eliminated Sn1per_X"}, QSize(560, 80), test::kill_feed_style());
  const std::filesystem::path file = dir_ / "shot.png";
  ASSERT_TRUE(picture.save(QString::fromStdString(file.string())));
  UploadJob job{context_, file};
  const PipelineAnswer answer = p.upload(job);
  EXPECT_FALSE(answer.ocr_warning.has_value());
  EXPECT_TRUE(answer.refresh_dashboard);
  const std::vector<MatchEncounterRow> encounters = db_->encounters_for_match(match_);
  ASSERT_FALSE(encounters.empty());
  // An upload job names no zone, so the pipeline supplies this label itself.
  EXPECT_EQ(encounters[0].encounter.source_zone, "uploaded_screenshot");

  job.path = dir_ / "missing.png";
  const PipelineAnswer missing = p.upload(job);
  // An unreadable file comes back as a warning inside the answer, not as an exception, and nothing
  // is redrawn because nothing was stored.
  EXPECT_EQ(missing.ocr_warning, "FileNotFound");
  EXPECT_FALSE(missing.refresh_dashboard);
}

TEST_F(DetectionPipelineTest, SearchWithAndWithoutProfileLink) {
  DetectionPipeline& p = pipeline();
  SearchJob job{context_, "TTV_Vellumcrow", "https://example.invalid/vellumcrow"};
  PipelineAnswer answer = p.search(job);
  EXPECT_TRUE(answer.refresh_dashboard);
  // Normalizing drops the underscore and the capitals but keeps the prefix, hence the double v:
  // "TTV_Vellumcrow" becomes "ttvvellumcrow".
  const RowId id = db_->find_player_by_normalized("ttvvellumcrow")->id;
  const std::vector<LookupResultRow> rows = db_->lookup_results_for_player(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source_name, "manual");
  EXPECT_EQ(rows[0].source_type, "creator");
  EXPECT_EQ(rows[0].evidence_text, "Apex Legends");
  ASSERT_EQ(answer.hits.size(), 1u) << "a typed link is announced whatever its score";
  EXPECT_EQ(answer.hits[0].source_summary, "manual profile");

  // The same job without a link: the tag is still stored as a player, with the dot dropped, but
  // there is nothing to announce.
  job.profile_url.clear();
  job.tag = "Delta.V";
  answer = p.search(job);
  EXPECT_TRUE(db_->find_player_by_normalized("deltav").has_value());
  EXPECT_TRUE(answer.hits.empty());

  job.tag = "!!!";
  answer = p.search(job);
  EXPECT_FALSE(answer.refresh_dashboard) << "a tag that cleans to nothing changes nothing";
  // Only the two usable tags left a player behind; "!!!" added no row.
  EXPECT_EQ(count_rows(*db_, "players"), 2);
}

TEST_F(DetectionPipelineTest, ServiceResultsFollowTheSettingsOfEachJob) {
  test::HttpTestServer first;
  // Both results name the same player, so they must be merged into a single hit whose summary
  // lists the two sources. The summary's order is not that of this reply, where StreamSite comes
  // first.
  first.on_post("/v1/verify", test::HttpTestServer::reply(200, R"({"results": [{"source_name": "StreamSite",
      "source_type": "creator", "source_url": "https://s.example/a", "matched_username": "Bravo_7",
      "confidence": 90}, {"source_name": "StatsSite", "source_type": "tracker", "source_url": "https://t.example/a",
      "matched_username": "Bravo_7", "confidence": 85}]})"));
  first.start();
  test::HttpTestServer second;
  // This service fails each request. The job must still finish, without hits, and the count of 1
  // below shows that the failed request is not repeated within it.
  second.on_post("/v1/verify", test::HttpTestServer::reply(503, "{}"));
  second.start();

  DetectionPipeline& p = pipeline({{"api.backend_url", first.base_url()}});
  TextJob job{context_, "Bravo_7", "kill_feed", 70};
  PipelineAnswer answer = p.text(job);
  ASSERT_EQ(answer.hits.size(), 1u);
  EXPECT_EQ(answer.hits[0].player_name, "Bravo_7");
  EXPECT_EQ(answer.hits[0].source_summary, "StatsSite + StreamSite");
  clock_.advance(5);  // past the gate's global cooldown

  // Another service from the next job on, with a fresh engine; a raised threshold silences hits.
  PipelineSettings changed = test::pipeline_settings(
      {{"api.backend_url", second.base_url()}, {"notifications.minimum_confidence", 100}});
  // The generation goes up together with the new address, marking the look-up settings as changed.
  changed.lookup_generation = 1;
  p.apply_settings(changed);
  job.raw_text = "Kilo_9";
  answer = p.text(job);
  EXPECT_TRUE(answer.hits.empty());
  EXPECT_EQ(second.request_count(), 1u);
  // Still the one request from the first job: after apply_settings the old address is no longer
  // asked.
  EXPECT_EQ(first.request_count(), 1u);
}

TEST_F(DetectionPipelineTest, ClosingAbortsTheLookUpAndKeepsTheSighting) {
  test::HttpTestServer silent;
  silent.on_post("/v1/verify", silent.stall(600));
  silent.start();
  DetectionPipeline& p = pipeline({{"api.backend_url", silent.base_url()}});
  // Waits until the request has reached the server before it cancels, so the flag is set in the
  // middle of a look-up. Set any earlier, it could stop the job before a look-up began, and the
  // abort itself would go untested.
  std::thread closer([&] {
    while (silent.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel_->store(true);
  });
  TextJob job{context_, "Bravo_7 eliminated Zed_42", "kill_feed", 70};
  const PipelineAnswer answer = p.text(job);
  // The thread uses the server and the flag by reference, so it is joined before the test can
  // leave this scope.
  closer.join();
  EXPECT_TRUE(answer.cancelled);
  EXPECT_TRUE(answer.hits.empty());
  // Two names but one request: sightings are stored without waiting for look-ups, so cancelling
  // during the first name's look-up loses neither of them, and the second name's look-up does not
  // start.
  EXPECT_EQ(count_rows(*db_, "encounters"), 2) << "both sightings are stored";
  EXPECT_EQ(count_rows(*db_, "lookup_results"), 0) << "an aborted look-up stores nothing";
  EXPECT_EQ(silent.request_count(), 1u) << "no look-up starts once closing";
}

}  // namespace
}  // namespace varnock
