#pragma once

// Live readings about the scanner itself: CPU share, memory held, scan time, dropped scans.
// The monitor only observes; nothing throttles itself on its readings.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace varnock {

struct PerformanceLimits {
  double ocr_scan_interval_seconds = 2.0;
  int maximum_ocr_threads = 1;
  double maximum_cpu_usage_target = 25.0;
  int maximum_memory_cache_mb = 256;
  bool reduced_power_mode = false;
  bool pause_while_minimized = true;
  bool pause_when_game_window_inactive = true;
  bool post_match_lookup_queue = true;

  using Value = std::variant<double, int, bool>;
  // Field by field, in declaration order.
  std::vector<std::pair<std::string, Value>> as_map() const;
};

struct PerformanceSnapshot {
  double cpu_usage_percent = 0.0;
  double memory_usage_mb = 0.0;
  int ocr_queue_size = 0;
  double average_scan_duration_ms = 0.0;
  int lookup_queue_size = 0;
  double provider_latency_ms = 0.0;
  int dropped_scans = 0;
  std::vector<std::pair<std::string, PerformanceLimits::Value>> limits;
};

// What the monitor reads from the process; replaceable so tests control every reading.
struct PerformanceProbes {
  std::function<double()> wall_seconds;          // monotonic
  std::function<double()> cpu_seconds;           // all threads, user + system
  std::function<int()> processor_count;          // may answer < 1 when unknown
  std::function<std::size_t()> allocated_bytes;  // bytes currently held
  static PerformanceProbes system();
};

class PerformanceMonitor {
 public:
  explicit PerformanceMonitor(std::optional<PerformanceLimits> limits = std::nullopt, int sample_size = 50,
                              PerformanceProbes probes = PerformanceProbes::system());

  void record_scan(double duration_ms);
  void record_provider_latency(double duration_ms);
  void drop_scan() { ++dropped_scans_; }
  // Items waiting or being worked on by the detection thread: frames for OCR, names to identify.
  void set_queue_sizes(int ocr, int lookup) {
    ocr_queue_size_ = ocr;
    lookup_queue_size_ = lookup;
  }
  PerformanceSnapshot snapshot();

  const PerformanceLimits& limits() const { return limits_; }
  int dropped_scans() const { return dropped_scans_; }
  // Every recorded scan since the start, summed: how much of the GUI thread's time scanning took.
  double total_scan_ms() const { return total_scan_ms_; }

 private:
  static void push_bounded(std::deque<double>& samples, double value, std::size_t bound);

  PerformanceLimits limits_;
  std::size_t sample_size_;
  PerformanceProbes probes_;
  std::deque<double> scan_durations_;
  double total_scan_ms_ = 0.0;
  std::deque<double> provider_latencies_;
  int ocr_queue_size_ = 0;
  int lookup_queue_size_ = 0;
  int dropped_scans_ = 0;
  double previous_wall_;
  double previous_cpu_;
  // Memory is counted from the monitor's creation on: what the program held before is not shown.
  std::size_t baseline_bytes_;
};

// "CPU 3.5% | Memory 41.2 MB | Scan 182.4 ms | OCR queue 0 | Lookup queue 0 | Dropped 1"
std::string performance_label_text(const PerformanceSnapshot& snapshot);

// The label's text before the first refresh (no dropped count yet).
inline constexpr const char* INITIAL_PERFORMANCE_TEXT =
    "CPU 0.0% | Memory 0.0 MB | Scan 0.0 ms | OCR queue 0 | Lookup queue 0";

}  // namespace varnock
