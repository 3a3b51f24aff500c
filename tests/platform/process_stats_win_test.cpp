/*
 * Checks the process statistics against work the tests do themselves: CPU seconds are compared
 * with wall seconds around a busy loop, and allocated bytes are compared before, during and after
 * one large heap block.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/process_stats.h"

namespace varnock {
namespace {

TEST(WindowsProcessStats, CpuTimeFollowsWorkInSeconds) {
  const double wall_start = monotonic_seconds();
  const double cpu_start = process_cpu_seconds();
  // volatile makes every addition a real load and store, so the loop cannot be optimised away.
  volatile unsigned long long sink = 0;
  while (monotonic_seconds() - wall_start < 0.3) {
    for (int i = 0; i < 10000; ++i) sink = sink + static_cast<unsigned long long>(i);
  }
  const double wall = monotonic_seconds() - wall_start;
  const double cpu = process_cpu_seconds() - cpu_start;
  // One busy thread: some of the wall time, never much more (a wrong tick unit is off by 10^n).
  EXPECT_GT(cpu, 0.01);
  EXPECT_LT(cpu, wall * 1.5 + 0.05);
  EXPECT_GE(logical_processor_count(), 1);
}

TEST(WindowsProcessStats, CommittedMemoryCountsALargeAllocation) {
  constexpr std::size_t size = 64u << 20;
  const std::size_t before = allocated_bytes_now();
  auto block = std::make_unique<char[]>(size);
  std::memset(block.get(), 1, size);
  const std::size_t during = allocated_bytes_now();
  // Of the 64 MiB block, 57.6 MiB must show; the tenth left over absorbs unrelated changes.
  EXPECT_GE(during, before + size * 9 / 10);
  block.reset();
  EXPECT_LT(allocated_bytes_now(), during - size / 2) << "freeing a large block returns it";
}

}  // namespace
}  // namespace varnock
