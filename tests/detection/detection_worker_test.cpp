// link: varnock_alerts_mapping
// The detection thread: the same rows as reading in order on one thread, a window-side connection
// that reads while it writes, the queue figures, and closing while the service never answers.

#include "detection/detection_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/sqlite.h"
#include "support/detection_support.h"
#include "support/fake_clock.h"
#include "support/http_test_server.h"
#include "support/storage_support.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

using namespace std::chrono_literals;
using test::count_rows;
using test::feed_frame;

// The fixture seeds its fake clock with this value, and both the database and the pipeline take
// their time from that clock.
constexpr double kNow = 1715342400.0;  // 2024-05-10T12:00:00Z

// Collects the answers the worker hands back, on its thread.
class Answers {
 public:
  // The returned callable keeps a bare pointer to this object and runs on the worker's thread, so
  // an Answers must outlive the worker it is given to. The tests declare it before the worker,
  // which makes it the later one to be destroyed.
  DetectionWorker::Deliver deliver() {
    return [this](PipelineAnswer answer) {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.push_back(std::move(answer));
      changed_.notify_all();
    };
  }
  // The predicate is checked under the lock before sleeping, so answers that came in before the
  // call count and spurious wake-ups do no harm. Gives false if fewer than n have arrived when the
  // limit passes.
  bool wait_for(std::size_t n, std::chrono::seconds limit = 120s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return answers_.size() >= n; });
  }
  // Hands out a copy made under the lock, so the caller can loop over it while the worker may
  // still be delivering.
  std::vector<PipelineAnswer> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_.size();
  }

 private:
  // Guards answers_, which the worker's thread fills and the test's thread reads.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PipelineAnswer> answers_;
};

// Every stored row that the history shows, with ids replaced by the player's key, in a fixed order.
std::vector<std::string> history_rows(const std::filesystem::path& file) {
  // Three dumps at fixed positions: 0 players, 1 encounters, 2 look-up results. The last two are
  // sorted by row id, so comparing two files also compares the order in which their rows were
  // inserted.
  return {test::sqlite3_cli(file,
                            "SELECT normalized_name, display_name, game_name, first_seen_at, last_seen_at, "
                            "total_detections, highest_confidence FROM players ORDER BY normalized_name;"),
          test::sqlite3_cli(
              file,
              "SELECT p.normalized_name, e.match_id, e.source_zone, e.raw_ocr_text, e.detected_name, "
              "e.confidence, e.seen_at FROM encounters e JOIN players p ON p.id = e.player_id "
              "ORDER BY e.id;"),
          test::sqlite3_cli(file,
                            "SELECT p.normalized_name, l.source_name, l.source_type, l.source_url, "
                            "l.matched_username, l.confidence, l.evidence_text, l.last_checked_at "
                            "FROM lookup_results l JOIN players p ON p.id = l.player_id ORDER BY l.id;")};
}

class DetectionWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::offscreen_gui();
    // The route answers each look-up with this same EchoViper profile, whichever name was asked
    // for, so results do not depend on the request.
    service_.on_post("/v1/verify",
                     test::HttpTestServer::reply(200, R"({"results": [{"source_name": "StatsSite",
        "source_type": "tracker", "source_url": "https://t.example/p", "matched_username": "EchoViper",
        "confidence": 92}]})"));
    service_.start();
  }

  // The service's address is not part of this setup: it travels in the settings posted with each
  // job. The fixture never creates none.json.
  DetectionWorker::Setup setup(const std::filesystem::path& file) {
    DetectionWorker::Setup s;
    s.database = file;
    s.database_clock = clock_.clock();
    s.pipeline.wall_clock = clock_.clock();
    s.pipeline.verified_directory = dir_ / "none.json";
    return s;
  }

  // Members are destroyed in reverse order, so the service and the clock go before the directory.
  // Workers and databases local to a test are gone before all three.
  test::TempDir dir_;
  test::FakeClock clock_{kNow};
  test::HttpTestServer service_;
};

// The frames of a short session: two zones, names coming and going, with a typed search and an
// uploaded text between the ticks.
std::vector<DetectionWorker::Job> session_jobs(const DetectionContext& context) {
  // Neighbouring ticks share a line, the way a kill feed keeps a line on screen while newer ones
  // arrive.
  const std::vector<QStringList> feed = {
      {"PixelRogue eliminated VellumTundra"},
      {"PixelRogue eliminated VellumTundra", "EchoViper knocked down Sn1perFox"},
      {"EchoViper knocked down Sn1perFox", "GhostRider_77 eliminated NightOwl"},
      {"GhostRider_77 eliminated NightOwl"},
      {"NightOwl eliminated EchoViper"},
  };
  std::vector<DetectionWorker::Job> jobs;
  // Gives seven jobs in this order: scan 0, scan 1, search, scan 2, scan 3, text, scan 4.
  for (std::size_t i = 0; i < feed.size(); ++i) {
    ScanJob scan;
    scan.context = context;
    scan.frames.push_back(feed_frame(1, "kill_feed", feed[i]));
    // The second frame is taken two ticks ahead, wrapping at the end: tick 0 pairs feed 0 with
    // feed 2, tick 3 pairs feed 3 with feed 0. The two frames of a scan therefore never have a
    // whole line in common.
    scan.frames.push_back(feed_frame(2, "kill_feed", feed[(i + 2) % feed.size()]));
    jobs.emplace_back(std::move(scan));
    if (i == 1) jobs.emplace_back(SearchJob{context, "TTV_Vellumcrow", "https://example.invalid/vellumcrow"});
    if (i == 3)
      jobs.emplace_back(TextJob{context, "Bravo_7 eliminated EchoViper", "uploaded_screenshot", 87});
  }
  return jobs;
}

TEST_F(DetectionWorkerTest, ReplayOnTheThreadStoresWhatReadingInOrderStores) {
  const auto settings =
      std::make_shared<PipelineSettings>(test::pipeline_settings({{"api.backend_url", service_.base_url()}}));

  // In order, on this thread.
  const std::filesystem::path direct_file = dir_ / "direct.sqlite";
  {
    VarnockDB db(direct_file, clock_.clock());
    DetectionContext context;
    context.game = context.stored_game = "Apex Legends";
    context.match_id = db.create_match("Apex Legends");
    OCREngine ocr;
    DetectionPipeline pipeline(db, ocr, setup(direct_file).pipeline);
    pipeline.apply_settings(*settings);
    for (const DetectionWorker::Job& job : session_jobs(context)) {
      // The branch is picked at compile time from the variant's type. A job type added later needs
      // its own line here, or this pass would skip it while the worker still receives it.
      std::visit(
          [&](const auto& j) {
            using T = std::decay_t<decltype(j)>;
            if constexpr (std::is_same_v<T, ScanJob>) pipeline.scan(j);
            if constexpr (std::is_same_v<T, SearchJob>) pipeline.search(j);
            if constexpr (std::is_same_v<T, TextJob>) pipeline.text(j);
          },
          job);
    }
  }

  // Handed over all at once to the worker, while the window's own connection reads.
  const std::filesystem::path worker_file = dir_ / "worker.sqlite";
  VarnockDB window_db(worker_file, clock_.clock());
  DetectionContext context;
  context.game = context.stored_game = "Apex Legends";
  // Encounters are compared with their match_id, so both files must produce the same id: each is
  // new and gets exactly one match.
  context.match_id = window_db.create_match("Apex Legends");
  Answers answers;
  const std::vector<DetectionWorker::Job> jobs = session_jobs(context);
  {
    DetectionWorker worker(setup(worker_file), answers.deliver());
    for (const DetectionWorker::Job& job : jobs) worker.post(settings, job);
    // One answer is expected per job. Waiting here matters because leaving the scope destroys the
    // worker, and the rows are compared afterwards.
    ASSERT_TRUE(answers.wait_for(jobs.size()));
  }
  std::vector<std::uint64_t> ids;
  for (const PipelineAnswer& answer : answers.all()) ids.push_back(answer.job_id);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "answers come back in the order of the jobs";

  const std::vector<std::string> expected = history_rows(direct_file);
  const std::vector<std::string> actual = history_rows(worker_file);
  EXPECT_EQ(actual[0], expected[0]) << "players";
  EXPECT_EQ(actual[1], expected[1]) << "encounters";
  EXPECT_EQ(actual[2], expected[2]) << "look-up results";
  // Two empty histories would also compare equal; this rules that out.
  EXPECT_GE(count_rows(window_db, "encounters"), 8) << "the session stored its sightings";
}

TEST_F(DetectionWorkerTest, TheWindowsConnectionReadsEveryCommittedRowWithoutWaiting) {
  const std::filesystem::path file = dir_ / "varnock.sqlite";
  VarnockDB window_db(file, clock_.clock());
  // The window must never wait for a lock: with no patience at all, a read that had to wait fails.
  window_db.conn().set_busy_timeout_ms(0);
  DetectionContext context;
  context.game = context.stored_game = "Apex Legends";
  context.match_id = window_db.create_match("Apex Legends");

  // Rows promised by delivered answers. Atomic because the worker's thread adds to it while the
  // test's thread reads it.
  std::atomic<int> committed{0};
  constexpr int kJobs = 40;
  // Each text names two players, so an answer stands for two rows and 40 jobs end at 80.
  DetectionWorker worker(setup(file), [&](PipelineAnswer) { committed.fetch_add(2); });
  const auto settings = std::make_shared<PipelineSettings>(test::pipeline_settings());
  for (int i = 0; i < kJobs; ++i) {
    // The index makes the names unique to their job: job 3 reads "Alpha3_x eliminated Bravo3_y".
    const std::string a = "Alpha" + std::to_string(i) + "_x", b = "Bravo" + std::to_string(i) + "_y";
    worker.post(settings, TextJob{context, a + " eliminated " + b, "kill_feed", 80});
  }
  int reads = 0;
  for (;;) {
    // The counter must be read before the query. Read afterwards, it could include an answer
    // delivered in between, whose rows the query had no chance to see.
    const int before = committed.load();
    const std::size_t visible = window_db.encounters_for_match(*context.match_id).size();
    ++reads;
    ASSERT_GE(visible, static_cast<std::size_t>(before)) << "a delivered answer's rows are visible";
    // Tests the value loaded before the query, so the last read happened after the final answer.
    if (before == 2 * kJobs) break;
  }
  EXPECT_EQ(window_db.encounters_for_match(*context.match_id).size(), static_cast<std::size_t>(2 * kJobs));
  // More than one pass means the first read took place before all the answers were in.
  EXPECT_GT(reads, 1);
}

TEST_F(DetectionWorkerTest, QueueFiguresCountWaitingAndRunningWork) {
  test::HttpTestServer silent;
  silent.on_post("/v1/verify", silent.stall(600));
  silent.start();
  const std::filesystem::path file = dir_ / "varnock.sqlite";
  VarnockDB window_db(file, clock_.clock());
  DetectionContext context;
  context.game = context.stored_game = "Apex Legends";
  context.match_id = window_db.create_match("Apex Legends");
  Answers answers;
  DetectionWorker worker(setup(file), answers.deliver());
  const auto settings =
      std::make_shared<PipelineSettings>(test::pipeline_settings({{"api.backend_url", silent.base_url()}}));

  // The text holds two names. Once the server has seen a request, the first look-up is under way
  // and cannot finish, which makes the figures below stable.
  worker.post(settings, TextJob{context, "Bravo_7 eliminated Zed_42", "kill_feed", 80});
  while (silent.request_count() == 0) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(worker.lookup_queue(), 2) << "one name being looked up, one waiting";
  ScanJob scan;
  scan.context = context;
  scan.frames.push_back(feed_frame(1, "kill_feed", {"PixelRogue eliminated VellumTundra"}));
  scan.frames.push_back(feed_frame(2, "kill_feed", {"EchoViper knocked down Sn1perFox"}));
  worker.post(settings, scan);
  // The scan waits behind the stalled text job. This figure counts frames, two for the one scan,
  // whereas unfinished() counts jobs: the text and the scan.
  EXPECT_EQ(worker.ocr_queue(), 2);
  EXPECT_EQ(worker.unfinished(), 2u);

  worker.stop();
  EXPECT_EQ(worker.ocr_queue(), 0);
  EXPECT_EQ(worker.lookup_queue(), 0);
  EXPECT_EQ(answers.size(), 0u) << "nothing is delivered once closing";
}

TEST_F(DetectionWorkerTest, ClosingWhileTheServiceNeverAnswersKeepsTheSightingsAndEndsTheThread) {
  test::HttpTestServer silent;
  silent.on_post("/v1/verify", silent.stall(600));
  silent.start();
  const std::filesystem::path file = dir_ / "varnock.sqlite";
  VarnockDB window_db(file, clock_.clock());
  DetectionContext context;
  context.game = context.stored_game = "Apex Legends";
  context.match_id = window_db.create_match("Apex Legends");
  {
    DetectionWorker worker(setup(file), [](PipelineAnswer) {});
    const auto settings =
        std::make_shared<PipelineSettings>(test::pipeline_settings({{"api.backend_url", silent.base_url()}}));
    worker.post(settings, TextJob{context, "Bravo_7 eliminated Zed_42", "kill_feed", 80});
    while (silent.request_count() == 0) std::this_thread::sleep_for(5ms);
    worker.stop();  // returns once the request is aborted and the thread has ended
  }
  // The sightings are stored although no look-up ever completed, so they do not depend on the
  // service's answer.
  EXPECT_EQ(count_rows(window_db, "encounters"), 2) << "both sightings are kept";
  EXPECT_EQ(count_rows(window_db, "lookup_results"), 0) << "no half-finished identification";
  // Stopping during the first name's look-up means the second name is never sent.
  EXPECT_EQ(silent.request_count(), 1u);
  EXPECT_EQ(test::sqlite3_cli(file, "PRAGMA integrity_check;"), "ok\n");
}

}  // namespace
}  // namespace varnock
