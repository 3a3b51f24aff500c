#include <windows.h>
// after windows.h, which it needs
#include <psapi.h>

#include "platform/process_stats.h"

namespace varnock {

namespace {
// FILETIME durations count 100 ns ticks.
double seconds_of(const FILETIME& t) {
  const ULONGLONG ticks = (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<double>(ticks) / 1e7;
}
}  // namespace

double process_cpu_seconds() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
  return seconds_of(kernel) + seconds_of(user);
}

double monotonic_seconds() {
  static const double frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / frequency;
}

int logical_processor_count() {
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n >= 1 ? static_cast<int>(n) : 1;
}

std::size_t allocated_bytes_now() {
  // The process's commit charge (its private committed memory): every heap the C runtime, Qt,
  // OpenCV and Tesseract allocate from is in it. Walking the heaps instead would stop every
  // thread's allocations while the readout refreshes. PagefileUsage is that figure under its old
  // name, and the one Wine reports too.
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return 0;
  return counters.PagefileUsage;
}

}  // namespace varnock
