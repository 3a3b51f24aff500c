#pragma once

// An SQLite VFS that passes every call on to the default one but can make a chosen file call
// fail, for tests of how the database code meets I/O errors. Open a connection with the VFS
// name "varnock-fault"; arm() picks the call to fail by its number among the fault points
// (opens, deletes, existence checks, reads, writes, truncations, syncs, size queries, locks,
// and the file controls that extend or sync a file) counted from the arm() call on. Syncs are
// counted and can fail, but reach no disk.

#include <cstdint>
#include <filesystem>
#include <string>

namespace varnock::test {

enum class FaultMode {
  kOnce,    // only the chosen call fails; a later retry succeeds
  kSticky,  // the chosen call and every fault point after it fail, as on a dead disk
};

// What a failing write reports.
enum class WriteFault {
  kIoError,  // SQLITE_IOERR_WRITE
  kFull,     // SQLITE_FULL, as on a full disk
};

class FaultVfs {
 public:
  static constexpr const char* NAME = "varnock-fault";

  // Registers the VFS (once per process) and returns the one instance.
  static FaultVfs& instance();

  // Resets the count; call number fail_at (1-based) fails. 0 only counts.
  void arm(std::int64_t fail_at, FaultMode mode = FaultMode::kOnce, WriteFault write = WriteFault::kIoError);
  // Stops failing; the count goes on.
  void disarm();

  // Fault points passed since arm().
  std::int64_t calls() const { return calls_; }
  // Whether a call has failed since arm().
  bool hit() const { return failed_ > 0; }
  std::int64_t failed() const { return failed_; }
  // The first call made to fail, e.g. "xWrite journal @512+512", for messages.
  const std::string& first_failure() const { return first_failure_; }

  // Called by the VFS for each fault point: the SQLite result code to return, 0 to go ahead.
  int check(const char* call, const char* file, int fault_code);
  WriteFault write_fault() const { return write_; }

 private:
  FaultVfs() = default;

  std::int64_t fail_at_ = 0;
  std::int64_t calls_ = 0;
  std::int64_t failed_ = 0;
  FaultMode mode_ = FaultMode::kOnce;
  WriteFault write_ = WriteFault::kIoError;
  std::string first_failure_;
};

// The whole database file as text: integrity check, schema, and every row of every table
// (sqlite_sequence included), each value with its type. Opens the file read-write through
// SQLite's default VFS, so a hot journal a failed write left is rolled back first, as the next
// start of the program would do.
std::string dump_database(const std::filesystem::path& path);

}  // namespace varnock::test
