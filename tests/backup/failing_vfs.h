// A SQLite VFS over the default one that fails the nth write or sync (counted together, from 1)
// with SQLITE_IOERR, for connections opened on it by name. Rollback-journal files only (no shared
// memory, no memory mapping). Process-wide; tests use it from one thread.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace qv::test {

class FailingVfs {
 public:
  static constexpr const char* kName = "qv-failing-test";

  // Registers the VFS once; returns its name.
  static const char* install() {
    static bool installed = [] {
      base() = sqlite3_vfs_find(nullptr);
      static sqlite3_vfs vfs = *base();
      vfs.zName = kName;
      vfs.szOsFile = static_cast<int>(sizeof(File)) + base()->szOsFile;
      vfs.xOpen = open;
      vfs.pNext = nullptr;
      return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    }();
    return installed ? kName : nullptr;
  }

  // Fails the nth write or sync from now on (0: none), and restarts the count.
  static void arm(int nth) {
    counted() = 0;
    target() = nth;
  }
  // The writes and syncs counted since arm.
  static int counted_calls() { return counted(); }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };

  static sqlite3_vfs*& base() {
    static sqlite3_vfs* vfs = nullptr;
    return vfs;
  }
  static std::atomic<int>& counted() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& target() {
    static std::atomic<int> n{0};
    return n;
  }
  static bool fails_now() { return ++counted() == target(); }
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
    return real(f)->pMethods->xRead(real(f), out, n, at);
  }
  static int write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
    if (fails_now()) return SQLITE_IOERR_WRITE;
    return real(f)->pMethods->xWrite(real(f), in, n, at);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
  static int sync(sqlite3_file* f, int flags) {
    if (fails_now()) return SQLITE_IOERR_FSYNC;
    return real(f)->pMethods->xSync(real(f), flags);
  }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
  static int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
  static int unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
  static int check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
  static int file_control(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  }
  static int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int device_characteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    static const sqlite3_io_methods methods = {
        1,    close, read, write, truncate, sync, file_size, lock, unlock, check_reserved, file_control,
        sector_size, device_characteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    File* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    std::memset(file->real, 0, static_cast<size_t>(base()->szOsFile));
    int rc = base()->xOpen(base(), name, file->real, flags, out_flags);
    file->base.pMethods = file->real->pMethods ? &methods : nullptr;
    return rc;
  }
};

}  // namespace qv::test
