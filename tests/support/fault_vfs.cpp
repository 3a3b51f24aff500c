/*
 * Wraps SQLite's default VFS so that a chosen file operation can be made to fail. SQLite calls the
 * v_ functions for the file system and, through FILE_METHODS, the f_ functions for each open file.
 * Those that are fault points ask FaultVfs::check() first and return its code if it is not 0;
 * otherwise the call goes on to the real VFS, except for syncs, which end here. The counters live
 * in the single FaultVfs, so they are shared by all connections using this VFS. instance() must
 * have run before a connection can name it.
 */
#include "support/fault_vfs.h"

#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

namespace varnock::test {

namespace {

// Set by FaultVfs::instance() before registration; every v_ function relies on it being non-null.
sqlite3_vfs* real_vfs = nullptr;

// The wrapper's file: the real file's structure follows it in the same allocation.
struct FaultFile {
  // Must stay the first member: SQLite holds a pointer to it, and real_of() and kind_of() cast
  // that pointer back to the whole FaultFile.
  sqlite3_file base;
  sqlite3_file* real;
  const char* kind;
};

sqlite3_file* real_of(sqlite3_file* file) {
  return reinterpret_cast<FaultFile*>(file)->real;
}

const char* kind_of(sqlite3_file* file) {
  return reinterpret_cast<FaultFile*>(file)->kind;
}

const char* kind_of_flags(int flags) {
  if (flags & SQLITE_OPEN_MAIN_DB) return "db";
  if (flags & SQLITE_OPEN_MAIN_JOURNAL) return "journal";
  if (flags & SQLITE_OPEN_WAL) return "wal";
  if (flags & SQLITE_OPEN_SUPER_JOURNAL) return "super-journal";
  if (flags & SQLITE_OPEN_SUBJOURNAL) return "subjournal";
  return "temp";
}

// A result of 0 equals SQLITE_OK, so callers test it with "if (int rc = ...)" and carry on when
// nothing is to fail.
int fault(const char* call, const char* file, int code) {
  return FaultVfs::instance().check(call, file, code);
}

// ---- file methods

int f_close(sqlite3_file* file) {
  // Closing is no fault point, so real handles are released even while sticky faults are on.
  // SQLite owns the memory of the wrapper.
  return real_of(file)->pMethods->xClose(real_of(file));
}

int f_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  if (int rc = fault("xRead", kind_of(file), SQLITE_IOERR_READ)) return rc;
  return real_of(file)->pMethods->xRead(real_of(file), buffer, amount, offset);
}

int f_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  // Chosen before the check, which returns the code it was given: a full disk and a broken one
  // differ only here and in the size hint.
  const int code = FaultVfs::instance().write_fault() == WriteFault::kFull ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  if (int rc = fault("xWrite", kind_of(file), code)) return rc;
  return real_of(file)->pMethods->xWrite(real_of(file), buffer, amount, offset);
}

int f_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (int rc = fault("xTruncate", kind_of(file), SQLITE_IOERR_TRUNCATE)) return rc;
  return real_of(file)->pMethods->xTruncate(real_of(file), size);
}

// Syncs are fault points but reach no disk: the tests never cut the power, and flushing every
// step of thousands of writes would only make them slow.
int f_sync(sqlite3_file* file, int) {
  return fault("xSync", kind_of(file), SQLITE_IOERR_FSYNC);
}

int f_file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (int rc = fault("xFileSize", kind_of(file), SQLITE_IOERR_FSTAT)) return rc;
  return real_of(file)->pMethods->xFileSize(real_of(file), size);
}

int f_lock(sqlite3_file* file, int level) {
  // An I/O error, not SQLITE_BUSY, so SQLite's busy handler does not retry it.
  if (int rc = fault("xLock", kind_of(file), SQLITE_IOERR_LOCK)) return rc;
  return real_of(file)->pMethods->xLock(real_of(file), level);
}

int f_unlock(sqlite3_file* file, int level) {
  return real_of(file)->pMethods->xUnlock(real_of(file), level);
}

int f_check_reserved_lock(sqlite3_file* file, int* out) {
  return real_of(file)->pMethods->xCheckReservedLock(real_of(file), out);
}

int f_file_control(sqlite3_file* file, int op, void* arg) {
  // Only the controls that grow or flush the file stand for disk work that can fail.
  if (op == SQLITE_FCNTL_SIZE_HINT) {
    const int code =
        FaultVfs::instance().write_fault() == WriteFault::kFull ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    if (int rc = fault("xFileControl(SIZE_HINT)", kind_of(file), code)) return rc;
  } else if (op == SQLITE_FCNTL_SYNC) {
    // SQLite sends this control just before xSync on a database file, so one sync of that file can
    // pass two fault points.
    if (int rc = fault("xFileControl(SYNC)", kind_of(file), SQLITE_IOERR_FSYNC)) return rc;
  }
  return real_of(file)->pMethods->xFileControl(real_of(file), op, arg);
}

int f_sector_size(sqlite3_file* file) {
  return real_of(file)->pMethods->xSectorSize(real_of(file));
}

int f_device_characteristics(sqlite3_file* file) {
  return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file));
}

int f_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return real_of(file)->pMethods->xShmMap(real_of(file), region, size, extend, out);
}

int f_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return real_of(file)->pMethods->xShmLock(real_of(file), offset, n, flags);
}

void f_shm_barrier(sqlite3_file* file) {
  real_of(file)->pMethods->xShmBarrier(real_of(file));
}

int f_shm_unmap(sqlite3_file* file, int delete_flag) {
  return real_of(file)->pMethods->xShmUnmap(real_of(file), delete_flag);
}

// Version 2: shared memory passes through (for a WAL file); memory mapping is not offered, so
// every page goes through xRead/xWrite where faults can strike.
const sqlite3_io_methods FILE_METHODS = {
    2,
    f_close,
    f_read,
    f_write,
    f_truncate,
    f_sync,
    f_file_size,
    f_lock,
    f_unlock,
    f_check_reserved_lock,
    f_file_control,
    f_sector_size,
    f_device_characteristics,
    f_shm_map,
    f_shm_lock,
    f_shm_barrier,
    f_shm_unmap,
    nullptr,
    nullptr,
};

// ---- VFS methods

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* wrapper = reinterpret_cast<FaultFile*>(file);
  // Cleared first, so that after an injected failure SQLite finds no methods and does not call
  // xClose on a real file that was never opened.
  wrapper->base.pMethods = nullptr;
  wrapper->real = reinterpret_cast<sqlite3_file*>(wrapper + 1);
  wrapper->kind = kind_of_flags(flags);
  if (int rc = fault("xOpen", wrapper->kind, SQLITE_CANTOPEN)) return rc;
  const int rc = real_vfs->xOpen(real_vfs, name, wrapper->real, flags, out_flags);
  // SQLite calls xClose whenever pMethods is set, also after a failed open.
  if (wrapper->real->pMethods != nullptr) wrapper->base.pMethods = &FILE_METHODS;
  return rc;
}

int v_delete(sqlite3_vfs*, const char* name, int) {
  if (int rc = fault("xDelete", name, SQLITE_IOERR_DELETE)) return rc;
  // The directory sync SQLite may ask for is dropped, for the same reason as in f_sync.
  return real_vfs->xDelete(real_vfs, name, /*syncDir=*/0);
}

int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  if (int rc = fault("xAccess", name, SQLITE_IOERR_ACCESS)) return rc;
  return real_vfs->xAccess(real_vfs, name, flags, out);
}

int v_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, size, out);
}

void* v_dl_open(sqlite3_vfs*, const char* name) {
  return real_vfs->xDlOpen(real_vfs, name);
}

void v_dl_error(sqlite3_vfs*, int size, char* out) {
  real_vfs->xDlError(real_vfs, size, out);
}

void (*v_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return real_vfs->xDlSym(real_vfs, handle, symbol);
}

void v_dl_close(sqlite3_vfs*, void* handle) {
  real_vfs->xDlClose(real_vfs, handle);
}

int v_randomness(sqlite3_vfs*, int size, char* out) {
  return real_vfs->xRandomness(real_vfs, size, out);
}

int v_sleep(sqlite3_vfs*, int micros) {
  return real_vfs->xSleep(real_vfs, micros);
}

int v_current_time(sqlite3_vfs*, double* out) {
  return real_vfs->xCurrentTime(real_vfs, out);
}

int v_get_last_error(sqlite3_vfs*, int size, char* out) {
  return real_vfs->xGetLastError(real_vfs, size, out);
}

// This entry exists from VFS version 2 on, which is why instance() refuses an older default VFS.
int v_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return real_vfs->xCurrentTimeInt64(real_vfs, out);
}

sqlite3_vfs fault_vfs_struct() {
  sqlite3_vfs vfs;
  std::memset(&vfs, 0, sizeof vfs);
  vfs.iVersion = 2;
  // SQLite allocates this many bytes per file. With 8-byte pointers a FaultFile takes 24 bytes, so
  // the real file's structure starts at byte 24, where v_open places it. Leaving out either part
  // would let the real VFS write past the allocation.
  vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + real_vfs->szOsFile;
  vfs.mxPathname = real_vfs->mxPathname;
  vfs.zName = FaultVfs::NAME;
  vfs.xOpen = v_open;
  vfs.xDelete = v_delete;
  vfs.xAccess = v_access;
  vfs.xFullPathname = v_full_pathname;
  vfs.xDlOpen = v_dl_open;
  vfs.xDlError = v_dl_error;
  vfs.xDlSym = v_dl_sym;
  vfs.xDlClose = v_dl_close;
  vfs.xRandomness = v_randomness;
  vfs.xSleep = v_sleep;
  vfs.xCurrentTime = v_current_time;
  vfs.xGetLastError = v_get_last_error;
  vfs.xCurrentTimeInt64 = v_current_time_int64;
  return vfs;
}

}  // namespace

// The initializer runs once, and the order matters: the default VFS is looked up first because
// fault_vfs_struct() copies sizes from it. If it throws, the next call tries again. The FaultVfs
// object is never deleted, so it stays usable until the process ends.
FaultVfs& FaultVfs::instance() {
  static FaultVfs* const vfs = [] {
    sqlite3_initialize();
    real_vfs = sqlite3_vfs_find(nullptr);
    if (real_vfs == nullptr || real_vfs->iVersion < 2)
      throw std::runtime_error("no usable default SQLite VFS");
    // Static because SQLite keeps the pointer for as long as the VFS is registered.
    static sqlite3_vfs registered = fault_vfs_struct();
    if (sqlite3_vfs_register(&registered, /*makeDflt=*/0) != SQLITE_OK)
      throw std::runtime_error("cannot register the fault VFS");
    return new FaultVfs();
  }();
  return *vfs;
}

std::string dump_database(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string message = "cannot open " + path.string() + ": " + sqlite3_errmsg(db);
    // A failed open can still leave a handle that must be closed, after its message has been
    // copied.
    sqlite3_close(db);
    return message;
  }
  std::string out;
  std::vector<std::string> tables;
  // Errors become lines of the dump instead of exceptions, so a damaged database still gives text
  // that can be compared.
  const auto run = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      out += "error: " + std::string(sqlite3_errmsg(db)) + "\n";
      return;
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
    if (rc != SQLITE_DONE) out += "error: " + std::string(sqlite3_errmsg(db)) + "\n";
    sqlite3_finalize(s);
  };
  const auto text = [](sqlite3_stmt* s, int col) {
    const auto* t = sqlite3_column_text(s, col);
    // A NULL and the text 'NULL' look alike here; the type number put before each value tells them
    // apart, 5:NULL against 3:NULL.
    return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL");
  };
  run("PRAGMA integrity_check", [&](sqlite3_stmt* s) { out += "integrity " + text(s, 0) + "\n"; });
  run("SELECT type, name, sql FROM sqlite_master ORDER BY type, name", [&](sqlite3_stmt* s) {
    out += text(s, 0) + " " + text(s, 1) + ": " + text(s, 2) + "\n";
    // Only names are collected here; the rows are read once this query is finished.
    if (text(s, 0) == "table") tables.push_back(text(s, 1));
  });
  for (const auto& table : tables) {
    out += "-- " + table + "\n";
    // Ordering by rowid keeps the dump independent of the scan order SQLite would pick.
    run("SELECT * FROM \"" + table + "\" ORDER BY rowid", [&](sqlite3_stmt* s) {
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        out += c ? "|" : "";
        // A row holding the integer 1 and the text x comes out as "1:1|3:x".
        out += std::to_string(sqlite3_column_type(s, c)) + ":" + text(s, c);
      }
      out += "\n";
    });
  }
  sqlite3_close(db);
  return out;
}

void FaultVfs::arm(std::int64_t fail_at, FaultMode mode, WriteFault write) {
  fail_at_ = fail_at;
  mode_ = mode;
  write_ = write;
  calls_ = 0;
  failed_ = 0;
  first_failure_.clear();
}

// Leaves the failure count and first_failure_ in place, so they can still be read afterwards.
void FaultVfs::disarm() {
  fail_at_ = 0;
}

// Counts first, so the first call after arm() is number 1, and counts even when no fault is set.
// With fail_at 3, calls 1 and 2 pass; kOnce then fails call 3 alone, kSticky also 4, 5 and so on
// until disarm() or a new arm().
int FaultVfs::check(const char* call, const char* file, int fault_code) {
  ++calls_;
  if (fail_at_ <= 0) return 0;
  const bool fail = calls_ == fail_at_ || (mode_ == FaultMode::kSticky && calls_ > fail_at_);
  if (!fail) return 0;
  // Only the first failure is described, since in sticky mode the later ones follow from the same
  // setting.
  if (failed_++ == 0) {
    first_failure_ =
        std::string(call) + " " + (file != nullptr ? file : "(temp)") + " at call " + std::to_string(calls_);
  }
  return fault_code;
}

}  // namespace varnock::test
