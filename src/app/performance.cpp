/*
 * Collects scan and latency samples and turns them, with process readings, into a snapshot and a
 * one-line label. Recording calls fill bounded queues whose averages the snapshot reports, while
 * CPU use is measured between one snapshot and the next. Taking a snapshot therefore changes
 * state: it moves the starting point for the following one.
 */
#include "app/performance.h"

#include <algorithm>
#include <charconv>
#include <numeric>

#include "platform/process_stats.h"

namespace varnock {

// Values keep their own type in the variant. A new limit must be added here by hand to appear in
// snapshots.
std::vector<std::pair<std::string, PerformanceLimits::Value>> PerformanceLimits::as_map() const {
  return {
      {"ocr_scan_interval_seconds", ocr_scan_interval_seconds},
      {"maximum_ocr_threads", maximum_ocr_threads},
      {"maximum_cpu_usage_target", maximum_cpu_usage_target},
      {"maximum_memory_cache_mb", maximum_memory_cache_mb},
      {"reduced_power_mode", reduced_power_mode},
      {"pause_while_minimized", pause_while_minimized},
      {"pause_when_game_window_inactive", pause_when_game_window_inactive},
      {"post_match_lookup_queue", post_match_lookup_queue},
  };
}

// Matched to the members by position; the wall and CPU probes share a type, so swapping them would
// still compile.
PerformanceProbes PerformanceProbes::system() {
  return {monotonic_seconds, process_cpu_seconds, logical_processor_count, allocated_bytes_now};
}

// The first readings are taken through probes_, not the moved-from parameter, which relies on
// probes_ being declared before the members it initialises. A sample size below 1 becomes 1, so
// the latest sample is always kept.
PerformanceMonitor::PerformanceMonitor(std::optional<PerformanceLimits> limits, int sample_size,
                                       PerformanceProbes probes)
    : limits_(limits.value_or(PerformanceLimits{})),
      sample_size_(static_cast<std::size_t>(std::max(1, sample_size))),
      probes_(std::move(probes)),
      previous_wall_(probes_.wall_seconds()),
      previous_cpu_(probes_.cpu_seconds()),
      baseline_bytes_(probes_.allocated_bytes()) {}

// Negative values count as 0, and the oldest samples leave first: with a bound of 3, adding 40 to
// 10, 20, 30 leaves 20, 30, 40.
void PerformanceMonitor::push_bounded(std::deque<double>& samples, double value, std::size_t bound) {
  samples.push_back(std::max(0.0, value));
  while (samples.size() > bound) samples.pop_front();
}

void PerformanceMonitor::record_scan(double duration_ms) {
  push_bounded(scan_durations_, duration_ms, sample_size_);
  // The total covers the whole run, unlike the queue, which forgets old scans.
  total_scan_ms_ += duration_ms;
}

void PerformanceMonitor::record_provider_latency(double duration_ms) {
  push_bounded(provider_latencies_, duration_ms, sample_size_);
}

namespace {
double mean(const std::deque<double>& values) {
  // No samples yet reads as 0 instead of dividing by zero.
  if (values.empty()) return 0.0;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}
}  // namespace

PerformanceSnapshot PerformanceMonitor::snapshot() {
  const double wall = probes_.wall_seconds();
  const double cpu = probes_.cpu_seconds();
  // The floor keeps two snapshots taken at the same instant from dividing by zero.
  const double wall_delta = std::max(wall - previous_wall_, 0.0001);
  const double cpu_delta = std::max(cpu - previous_cpu_, 0.0);
  previous_wall_ = wall;
  previous_cpu_ = cpu;

  const int processors = std::max(1, probes_.processor_count());
  PerformanceSnapshot s;
  // Share of the whole machine, not of one core: 1 s of CPU time over 2 s on 4 processors gives
  // 12.5.
  s.cpu_usage_percent = std::min(100.0, (cpu_delta / wall_delta) * 100.0 / processors);
  const std::size_t held = probes_.allocated_bytes();
  // Both counts are unsigned, so the comparison comes first; holding less than the baseline shows
  // 0 instead of wrapping to a huge number.
  s.memory_usage_mb = held > baseline_bytes_ ? static_cast<double>(held - baseline_bytes_) / 1048576.0 : 0.0;
  s.ocr_queue_size = ocr_queue_size_;
  s.average_scan_duration_ms = mean(scan_durations_);
  s.lookup_queue_size = lookup_queue_size_;
  s.provider_latency_ms = mean(provider_latencies_);
  s.dropped_scans = dropped_scans_;
  s.limits = limits_.as_map();
  return s;
}

namespace {
// One decimal place, independent of the C locale (Qt sets it from the environment on start).
std::string one_decimal(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  // to_chars writes no terminating zero, so the string is cut at end. A value too long for the
  // buffer yields "0.0".
  return ec == std::errc() ? std::string(buffer, end) : std::string("0.0");
}
}  // namespace

std::string performance_label_text(const PerformanceSnapshot& s) {
  return "CPU " + one_decimal(s.cpu_usage_percent) + "% | Memory " + one_decimal(s.memory_usage_mb) +
         " MB | Scan " + one_decimal(s.average_scan_duration_ms) + " ms | OCR queue " +
         std::to_string(s.ocr_queue_size) + " | Lookup queue " + std::to_string(s.lookup_queue_size) +
         " | Dropped " + std::to_string(s.dropped_scans);
}

}  // namespace varnock
