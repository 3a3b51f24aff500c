// link: PkgConfig::OPENCV
#include "app/performance.h"

#include <gtest/gtest.h>

#include <QImage>
#include <opencv2/core.hpp>

#include "platform/process_stats.h"

namespace varnock {
namespace {

// Hand-set readings in place of the real clocks, processor count and allocator. The probes capture
// this object's address, so changing a field changes what the monitor reads next. The object must
// therefore outlive the monitor and stay where it is once probes() has been called.
struct Readings {
  double wall = 100.0;
  double cpu = 10.0;
  int processors = 2;
  std::size_t bytes = 1000;
  PerformanceProbes probes() {
    return {[this] { return wall; }, [this] { return cpu; }, [this] { return processors; },
            [this] { return bytes; }};
  }
};

TEST(PerformanceMonitor, LabelBeforeAnyScanAndWithReadings) {
  Readings r;
  PerformanceMonitor monitor(std::nullopt, 50, r.probes());
  // No reading has moved since the monitor was built, so CPU and memory are zero although the raw
  // values are not.
  EXPECT_EQ(performance_label_text(monitor.snapshot()),
            "CPU 0.0% | Memory 0.0 MB | Scan 0.0 ms | OCR queue 0 | Lookup queue 0 | Dropped 0");

  PerformanceSnapshot s;
  s.cpu_usage_percent = 3.5;
  s.memory_usage_mb = 41.2;
  s.average_scan_duration_ms = 182.4;
  s.dropped_scans = 1;
  EXPECT_EQ(performance_label_text(s),
            "CPU 3.5% | Memory 41.2 MB | Scan 182.4 ms | OCR queue 0 | Lookup queue 0 | Dropped 1");
}

TEST(PerformanceMonitor, AveragesOnlyTheLastSamplesAndClampsNegatives) {
  Readings r;
  PerformanceMonitor monitor(std::nullopt, 50, r.probes());
  for (int i = 1; i <= 60; ++i) monitor.record_scan(i);  // the last 50 are 11..60
  // (11 + 60) / 2 = 35.5; an average over all 60 scans would be 30.5.
  EXPECT_DOUBLE_EQ(monitor.snapshot().average_scan_duration_ms, 35.5);

  PerformanceMonitor small(std::nullopt, 2, r.probes());
  small.record_scan(-5);
  small.record_scan(10);
  // The negative duration counts as a sample of 0, giving (0 + 10) / 2 = 5. Skipping it would give
  // 10, and keeping its sign 2.5.
  EXPECT_DOUBLE_EQ(small.snapshot().average_scan_duration_ms, 5.0);
  small.record_provider_latency(-1);
  EXPECT_DOUBLE_EQ(small.snapshot().provider_latency_ms, 0.0);
}

TEST(PerformanceMonitor, CpuShareOverProcessorsWithFloorAndCap) {
  struct Case {
    double wall_delta, cpu_delta;
    int processors;
    double expected;
  };
  // Expected is 100 * cpu / (wall * processors), held between 0 and 100: 1.0 / (1.0 * 8) gives
  // 12.5.
  const Case cases[] = {
      {1.0, 1.0, 8, 12.5},   // one busy core of eight
      {2.0, 1.0, 1, 50.0},   //
      {1.0, 0.5, 0, 50.0},   // unknown processor count divides by 1
      {0.0, 0.0, 2, 0.0},    // no time passed, nothing used
      {0.0, 1.0, 1, 100.0},  // the 0.0001 s floor, then the cap
      {1.0, -3.0, 1, 0.0},   // a CPU clock that went back counts as nothing
  };
  for (const auto& c : cases) {
    Readings r;
    r.processors = c.processors;
    PerformanceMonitor monitor(std::nullopt, 50, r.probes());
    // The clocks move only after construction, because the monitor measures from the values it
    // read then.
    r.wall += c.wall_delta;
    r.cpu += c.cpu_delta;
    EXPECT_DOUBLE_EQ(monitor.snapshot().cpu_usage_percent, c.expected)
        << c.wall_delta << " " << c.cpu_delta << " " << c.processors;
  }
}

TEST(PerformanceMonitor, CountsDroppedScansQueuesAndLimits) {
  Readings r;
  PerformanceLimits limits;
  limits.maximum_memory_cache_mb = 128;
  PerformanceMonitor monitor(limits, 50, r.probes());
  monitor.drop_scan();
  monitor.drop_scan();
  const auto s = monitor.snapshot();
  EXPECT_EQ(s.dropped_scans, 2);
  EXPECT_EQ(s.ocr_queue_size, 0);
  EXPECT_EQ(s.lookup_queue_size, 0);
  // An assertion rather than an expectation, since the lines below index up to element 7.
  ASSERT_EQ(s.limits.size(), 8u);
  EXPECT_EQ(s.limits[0].first, "ocr_scan_interval_seconds");
  // The limits come out in a fixed order, and the 128 set above has to arrive here as an int.
  EXPECT_EQ(std::get<int>(s.limits[3].second), 128);
  EXPECT_EQ(s.limits[7].first, "post_match_lookup_queue");
}

TEST(PerformanceMonitor, MemoryIsWhatWasAllocatedSinceCreation) {
  Readings r;
  r.bytes = 50 * 1048576;
  PerformanceMonitor monitor(std::nullopt, 50, r.probes());
  EXPECT_DOUBLE_EQ(monitor.snapshot().memory_usage_mb, 0.0);
  r.bytes += 3 * 1048576;
  EXPECT_DOUBLE_EQ(monitor.snapshot().memory_usage_mb, 3.0);
  r.bytes = 10;  // freed more than was taken since creation
  // The byte count is unsigned, so a bare subtraction would wrap to a huge figure instead of
  // reaching zero.
  EXPECT_DOUBLE_EQ(monitor.snapshot().memory_usage_mb, 0.0);
}

// The real facility sees what Qt and OpenCV allocate through malloc, and their release.
TEST(ProcessStats, RealAllocatorCountsLibraryAllocations) {
  PerformanceMonitor monitor;
  const double before = monitor.snapshot().memory_usage_mb;
  {
    QImage image(4000, 4000, QImage::Format_ARGB32);  // 61 MiB
    image.fill(Qt::green);
    cv::Mat matrix(4000, 4000, CV_8UC3, cv::Scalar(1, 2, 3));  // 46 MiB
    const double held = monitor.snapshot().memory_usage_mb;
    // 64,000,000 and 48,000,000 bytes are 61.0 and 45.8 MiB, together 106.8. The lower bound fails
    // if either buffer goes uncounted, and the upper one leaves room for small extras.
    EXPECT_GT(held - before, 100.0);
    EXPECT_LT(held - before, 140.0);
  }
  // Both buffers were released at the end of the block; the margin of 10 allows for memory the
  // libraries keep.
  EXPECT_LT(monitor.snapshot().memory_usage_mb - before, 10.0);
}

TEST(ProcessStats, ClocksAndProcessorCount) {
  EXPECT_GE(logical_processor_count(), 1);
  const double cpu0 = process_cpu_seconds();
  // Volatile keeps the compiler from removing the loop, which has to burn enough CPU time for the
  // clock to advance.
  volatile double sink = 0;
  for (int i = 0; i < 20'000'000; ++i) sink = sink + i * 0.5;
  EXPECT_GT(process_cpu_seconds(), cpu0);
  const double t0 = monotonic_seconds();
  EXPECT_GE(monotonic_seconds(), t0);
}

}  // namespace
}  // namespace varnock
