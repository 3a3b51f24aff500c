#pragma once

// Readings about the running process for the performance readout.

#include <cstddef>

namespace varnock {

// User plus system CPU time of every thread of the process, in seconds.
double process_cpu_seconds();

// Monotonic clock in seconds (arbitrary origin).
double monotonic_seconds();

// Logical processors; at least 1, and 1 when the count cannot be determined.
int logical_processor_count();

// Bytes currently handed out by the process's allocator and not yet freed, counting every
// allocation made through malloc (Qt, OpenCV and Tesseract included), not only operator new.
// On Windows: the process's private committed bytes, which also count the heaps' free reserves.
std::size_t allocated_bytes_now();

}  // namespace varnock
