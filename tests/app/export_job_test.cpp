/*
 * Checks the CSV export in two ways: through the direct call export_with_progress, and through an
 * ExportJob that reports its outcome with a finished signal. The fixture fills a database file
 * with 30 detections in one match, and each test then exports from that file by its path.
 */
#include "app/export_job.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <algorithm>
#include <QThread>

#include "support/qt_app.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

class ExportJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qt_app();
    VarnockDB db(dir / "varnock.sqlite");
    const RowId match = db.create_match("Apex Legends");
    // i % 7 gives only seven player names, so 30 exported rows mean one row per detection, not one
    // per player.
    for (int i = 0; i < 30; ++i)
      db.save_detection("Player_" + std::to_string(i % 7), "Apex Legends", "kill_feed", "raw", 60 + i, match);
  }
  test::TempDir dir;
};

TEST_F(ExportJobTest, ExportsOnAThreadOfItsOwn) {
  const ExportResult r = export_with_progress(nullptr, dir / "varnock.sqlite", dir / "out.csv", std::nullopt, 30);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.rows, 30u);
  const std::string text = test::read_file(dir / "out.csv");
  // The 31 line feeds are the 30 reported rows plus one more line, which r.rows leaves out.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 31);

  // The same through a job: its signals arrive on the thread that owns it.
  ExportJob job(dir / "varnock.sqlite", dir / "match.csv", 1);
  QThread* seen_on = nullptr;
  QObject::connect(&job, &ExportJob::finished, &job, [&] { seen_on = QThread::currentThread(); });
  QSignalSpy finished(&job, &ExportJob::finished);
  job.start();
  ASSERT_TRUE(finished.wait(20000));
  EXPECT_EQ(finished.at(0).at(0).toInt(), static_cast<int>(ExportResult::Status::Written));
  EXPECT_EQ(finished.at(0).at(1).toULongLong(), 30u);
  EXPECT_EQ(seen_on, QThread::currentThread());
}

TEST_F(ExportJobTest, ACancelledOrFailedJobWritesNothing) {
  test::write_file(dir / "out.csv", "old\n");
  ExportJob job(dir / "varnock.sqlite", dir / "out.csv", std::nullopt);
  QSignalSpy finished(&job, &ExportJob::finished);
  // Cancelling before start() makes the outcome certain, since a later cancel could lose the race
  // against a short export.
  job.cancel();
  job.start();
  ASSERT_TRUE(finished.wait(20000));
  EXPECT_EQ(finished.at(0).at(0).toInt(), static_cast<int>(ExportResult::Status::Cancelled));
  EXPECT_EQ(test::read_file(dir / "out.csv"), "old\n");

  const ExportResult missing =
      export_with_progress(nullptr, dir / "varnock.sqlite", dir / "no" / "such" / "dir.csv", std::nullopt, 30);
  EXPECT_EQ(missing.status, ExportResult::Status::Failed);
  EXPECT_FALSE(missing.error.empty());
}

}  // namespace
}  // namespace varnock
