#include "platform/process_stats.h"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define VARNOCK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNOCK_ASAN 1
#endif
#endif

#ifdef VARNOCK_ASAN
// Declared here: GCC ships the sanitizer runtime without its interface headers.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer runtime's own name
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace varnock {

namespace {
double seconds_of(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

double process_cpu_seconds() {
  return seconds_of(CLOCK_PROCESS_CPUTIME_ID);
}

double monotonic_seconds() {
  return seconds_of(CLOCK_MONOTONIC);
}

int logical_processor_count() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n >= 1 ? static_cast<int>(n) : 1;
}

std::size_t allocated_bytes_now() {
#ifdef VARNOCK_ASAN
  // Under AddressSanitizer glibc's allocator is bypassed; the sanitizer's own counter is the
  // faithful one.
  return __sanitizer_get_current_allocated_bytes();
#else
  // glibc has no allocation hooks any more; mallinfo2 walks every arena and reports the bytes in
  // use, both from the heaps (uordblks) and from separately mapped large blocks (hblkhd), so it
  // sees what C libraries allocate too, which a counting operator new would miss.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace varnock
