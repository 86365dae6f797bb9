// The file steps of the data directory behind one interface, so that tests can make any step fail
// (the tests run as root, so permissions cannot provoke failures).
//
// Every step reports a failure as a std::error_code of the system category: its message() is the
// system's text for the failing call, which the callers put into their own texts. Absence is
// std::errc::no_such_file_or_directory, an existing name std::errc::file_exists.
//
// Crash safety is the callers' design: a database gets its final name by link() only when complete,
// and sync_file()/sync_dir() make a created marker or a new name survive a power cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace qv::platform {

using Path = std::filesystem::path;

// A path as messages show it: its bytes, with every invalid UTF-8 sequence replaced by U+FFFD.
std::string shown(const Path& path);

// The identity of a file on disk: equal exactly when two paths lead to one file (hard links and
// symbolic links to one file give equal identities). Here the device and the inode number.
struct FileIdentity {
  uint64_t volume_serial = 0;
  uint64_t file_index = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const noexcept;
};

// An exclusive lock on a whole file, held through its open descriptor. The lock ends when the
// FileLock is destroyed or the process ends (the system releases it with the descriptor). It is a
// flock() lock: unlike POSIX record locks, closing another descriptor of the file does not drop it.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class LockStatus {
  Locked,      // the lock is ours
  Held,        // another open of the file holds it (another process, as a rule)
  OpenFailed,  // the lock file could not be opened or created
  LockFailed,  // locking failed for another reason
};

struct LockAttempt {
  LockStatus status = LockStatus::LockFailed;
  std::error_code error;  // set unless Locked
  FileLock lock;          // held when Locked
};

struct DirListing {
  enum class Failure { None, Open, Read };
  std::vector<std::string> names;  // directory order, without "." and ".."; those read before a failure
  Failure failure = Failure::None;
  std::error_code error;
};

// One open file, read or written through its descriptor (closed when destroyed). Each call is one
// system call: read() may return fewer bytes than asked, and 0 only at the end of the file;
// write() may take fewer bytes than given. An interrupted call is reported, not retried.
class OpenFile {
 public:
  virtual ~OpenFile() = default;
  virtual std::size_t read(std::span<uint8_t> into, std::error_code& error) = 0;
  virtual std::size_t write(std::span<const uint8_t> bytes, std::error_code& error) = 0;
  // Flushes the file's data and metadata to stable storage.
  virtual std::error_code sync() = 0;
};

// Writes all bytes: a short write goes on with the rest, an interrupted one is repeated, and a write
// that takes no byte is the failure io_error.
std::error_code write_all(OpenFile& file, std::span<const uint8_t> bytes);

class Files {
 public:
  virtual ~Files() = default;

  // Creates an empty file with mode 0600, failing with file_exists when any entry has that name;
  // the descriptor is closed at once.
  virtual std::error_code create_exclusive(const Path& path) = 0;
  // Creates an empty file with mode 0600, or truncates an existing one to empty.
  virtual std::error_code create_empty(const Path& path) = 0;
  // Gives the file `from` the second name `to`; fails with file_exists when `to` exists: an
  // existing file is never replaced.
  virtual std::error_code link(const Path& from, const Path& to) = 0;
  // Renames `from` to `to`, replacing `to` atomically when it exists.
  virtual std::error_code rename(const Path& from, const Path& to) = 0;
  // Removes one name (not a directory).
  virtual std::error_code remove(const Path& path) = 0;
  // Whether any entry has that name (a dangling symbolic link counts). `error` is set only for a
  // failure other than absence; the answer is then false.
  virtual bool exists(const Path& path, std::error_code& error) = 0;
  // The identity of the file the path leads to, read from an open handle of it.
  virtual FileIdentity identity(const Path& path, std::error_code& error) = 0;
  // Flushes the file's data and metadata to stable storage.
  virtual std::error_code sync_file(const Path& path) = 0;
  // Flushes a directory, so that names created, linked or removed in it survive a crash.
  virtual std::error_code sync_dir(const Path& dir) = 0;
  virtual DirListing list_dir(const Path& dir) = 0;
  // Opens the lock file (creating it with mode 0600, never truncating) and takes an exclusive lock
  // on the whole file without waiting.
  virtual LockAttempt lock_exclusive(const Path& path) = 0;
  // Opens an existing file for reading (a final symbolic link is followed).
  virtual std::unique_ptr<OpenFile> open_read(const Path& path, std::error_code& error) = 0;
  // Creates a new file with mode 0600 and opens it for writing, failing with file_exists when any
  // entry (a dangling symbolic link too) has that name.
  virtual std::unique_ptr<OpenFile> create_new(const Path& path, std::error_code& error) = 0;
  // Creates the directory and its missing ancestors, each with mode 0700; existing ones are left.
  virtual std::error_code create_dirs(const Path& dir) = 0;
};

// The operating system's file steps.
Files& real_files();

// The file steps every module uses: real_files() unless a test has put others in place.
Files& files();

// Puts `replacement` in place of files() for its lifetime. For tests; not thread-safe against
// concurrent users of files().
class FilesOverride {
 public:
  explicit FilesOverride(Files& replacement);
  ~FilesOverride();
  FilesOverride(const FilesOverride&) = delete;
  FilesOverride& operator=(const FilesOverride&) = delete;

 private:
  Files* previous_;
};

enum class FileOp {
  CreateExclusive,
  CreateEmpty,
  Link,
  Rename,
  Remove,
  Exists,
  Identity,
  SyncFile,
  SyncDir,
  ListDir,       // opening the directory
  ListDirEntry,  // reading one entry; counted per entry, not recorded in calls()
  LockOpen,      // opening the lock file
  Lock,          // taking the lock; would_block (operation_would_block) reports Held
  OpenRead,
  CreateNew,
  CreateDirs,
  Read,   // one read of an open file; counted per call, not recorded in calls()
  Write,  // one write of an open file; counted per call, not recorded in calls()
  // An open file's sync() counts as SyncFile.
};
const char* to_string(FileOp op);

// File steps for tests: passes every call to `inner` (the real steps by default) unless a fault
// rule matches it, and records every call. Thread-safe.
class FaultyFiles : public Files {
 public:
  struct Call {
    FileOp op;
    Path path;
    Path other;  // the target of link and rename
  };

  explicit FaultyFiles(Files& inner = real_files()) : inner_(inner) {}

  // Makes the nth matching call of `op` fail with `error` (counting from 1; 0 fails every
  // matching one). With `path`, only calls naming that path (either path of link and rename) match.
  void fail(FileOp op, std::error_code error, int nth = 1, std::optional<Path> path = std::nullopt);
  void fail(FileOp op, std::errc error, int nth = 1, std::optional<Path> path = std::nullopt) {
    fail(op, std::make_error_code(error), nth, std::move(path));
  }
  void clear_faults();
  std::vector<Call> calls() const;

  std::error_code create_exclusive(const Path& path) override;
  std::error_code create_empty(const Path& path) override;
  std::error_code link(const Path& from, const Path& to) override;
  std::error_code rename(const Path& from, const Path& to) override;
  std::error_code remove(const Path& path) override;
  bool exists(const Path& path, std::error_code& error) override;
  FileIdentity identity(const Path& path, std::error_code& error) override;
  std::error_code sync_file(const Path& path) override;
  std::error_code sync_dir(const Path& dir) override;
  DirListing list_dir(const Path& dir) override;
  LockAttempt lock_exclusive(const Path& path) override;
  std::unique_ptr<OpenFile> open_read(const Path& path, std::error_code& error) override;
  std::unique_ptr<OpenFile> create_new(const Path& path, std::error_code& error) override;
  std::error_code create_dirs(const Path& dir) override;

 private:
  class FaultyOpenFile;

  struct Rule {
    FileOp op;
    std::error_code error;
    int nth;
    std::optional<Path> path;
    int seen = 0;
  };
  // Records the call and gives the injected error, if a rule matches.
  std::error_code enter(FileOp op, const Path& path, const Path& other = {});
  std::error_code check(FileOp op, const Path& path, const Path& other);  // REQUIRES: mutex_ held
  // Matches a rule without recording the call (the reads and writes of an open file).
  std::error_code count(FileOp op, const Path& path);

  Files& inner_;
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;  // guarded by mutex_
  std::vector<Call> calls_;  // guarded by mutex_
};

}  // namespace qv::platform
