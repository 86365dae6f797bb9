/*
 * Carries out file operations as direct POSIX calls and hands system failures back as error codes.
 * Callers reach them through files(), which reads a process-wide atomic slot that an override
 * swaps for its own lifetime and then puts back. A second implementation wraps another one: it
 * holds each operation against a list of fault rules, then returns the rule's error or passes the
 * operation on. Files it opens are wrapped as well, so later reads, writes and syncs meet the same
 * rules. Open files and locks own their descriptors and close them when destroyed.
 */
#include "base/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <utility>

#include "base/util/text.h"

namespace qv::platform {

std::string shown(const Path& path) { return util::lossy_utf8(path.native()); }
namespace {

// Has to run straight after the failed call, since a later one, even a close, may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Retries a call interrupted by a signal.
template <class Fn>
auto retry(Fn fn) {
  for (;;) {
    auto result = fn();
    // Only -1 with EINTR loops; any other result goes back with errno untouched, ready for
    // last_error.
    if (result != -1 || errno != EINTR) return result;
  }
}

// Closes a descriptor; a failing close is not reported (Linux releases the descriptor anyway).
void close_fd(int fd) { ::close(fd); }

// The flags decide what happens to an existing file: O_EXCL refuses it, O_TRUNC empties it. Mode
// 0600 applies only when the call creates the file.
std::error_code create_file(const Path& path, int flags) {
  int fd = retry([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600); });
  if (fd < 0) return last_error();
  close_fd(fd);
  return {};
}

std::error_code sync_path(const Path& path, int flags) {
  int fd = retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags); });
  if (fd < 0) return last_error();
  std::error_code error;
  // The error is taken before close_fd, which could change errno. A read-only descriptor is enough
  // for fsync, and a directory can be opened no other way.
  if (retry([&] { return ::fsync(fd); }) != 0) error = last_error();
  close_fd(fd);
  return error;
}

class RealOpenFile final : public OpenFile {
 public:
  explicit RealOpenFile(int fd) : fd_(fd) {}
  ~RealOpenFile() override { close_fd(fd_); }
  RealOpenFile(const RealOpenFile&) = delete;
  RealOpenFile& operator=(const RealOpenFile&) = delete;

  std::size_t read(std::span<uint8_t> into, std::error_code& error) override {
    error.clear();
    // Not retried: an interrupted read reaches the caller as an error. A return of 0 with a clear
    // error means end of file, or an empty buffer.
    ssize_t n = ::read(fd_, into.data(), into.size());
    if (n < 0) {
      error = last_error();
      return 0;
    }
    return static_cast<std::size_t>(n);
  }

  std::size_t write(std::span<const uint8_t> bytes, std::error_code& error) override {
    error.clear();
    // May take fewer bytes than given; write_all is the loop that finishes the rest.
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      error = last_error();
      return 0;
    }
    return static_cast<std::size_t>(n);
  }

  std::error_code sync() override {
    if (retry([&] { return ::fsync(fd_); }) != 0) return last_error();
    return {};
  }

 private:
  int fd_;
};

// Returns null exactly when error is set by the failed open. The mode matters only when flags
// contain O_CREAT.
std::unique_ptr<OpenFile> open_fd(const Path& path, int flags, std::error_code& error) {
  error.clear();
  int fd = retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, 0600); });
  if (fd < 0) {
    error = last_error();
    return nullptr;
  }
  return std::make_unique<RealOpenFile>(fd);
}

class RealFiles final : public Files {
 public:
  std::error_code create_exclusive(const Path& path) override { return create_file(path, O_EXCL); }

  std::error_code create_empty(const Path& path) override { return create_file(path, O_TRUNC); }

  std::error_code link(const Path& from, const Path& to) override {
    // linkat without AT_SYMLINK_FOLLOW links the name itself; it fails with EEXIST on any target.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return last_error();
    return {};
  }

  std::error_code rename(const Path& from, const Path& to) override {
    // Replaces an existing target in one step, where link refuses it.
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  std::error_code remove(const Path& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }

  bool exists(const Path& path, std::error_code& error) override {
    error.clear();
    struct stat st;
    // lstat looks at the name itself, so a dangling symbolic link counts as existing. ENOENT is a
    // plain "no"; any other failure also returns false but sets error, so callers must look at
    // error before taking false as absence.
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno != ENOENT) error = last_error();
    return false;
  }

  // Follows symbolic links, unlike exists: a link and its target give the same device and inode
  // pair, as do two hard links to one file.
  FileIdentity identity(const Path& path, std::error_code& error) override {
    error.clear();
    // O_PATH: a handle without read access, which also never blocks on a FIFO.
    int fd = retry([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); });
    if (fd < 0) {
      error = last_error();
      return {};
    }
    struct stat st;
    FileIdentity id;
    if (::fstat(fd, &st) != 0) {
      error = last_error();
    } else {
      id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    }
    close_fd(fd);
    return id;
  }

  std::error_code sync_file(const Path& path) override { return sync_path(path, 0); }

  std::error_code sync_dir(const Path& dir) override { return sync_path(dir, O_DIRECTORY); }

  DirListing list_dir(const Path& dir) override {
    DirListing listing;
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) {
      listing.failure = DirListing::Failure::Open;
      listing.error = last_error();
      return listing;
    }
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
      // only an errno cleared beforehand tells the two apart.
      errno = 0;
      const dirent* entry = ::readdir(handle);
      if (!entry) {
        if (errno != 0) {
          // Names read before the failure stay in the listing, so a caller must check failure
          // before treating it as complete.
          listing.failure = DirListing::Failure::Read;
          listing.error = last_error();
        }
        break;
      }
      std::string name = entry->d_name;
      if (name != "." && name != "..") listing.names.push_back(std::move(name));
    }
    ::closedir(handle);
    return listing;
  }

  LockAttempt lock_exclusive(const Path& path) override {
    LockAttempt attempt;
    int fd = retry([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); });
    if (fd < 0) {
      attempt.status = LockStatus::OpenFailed;
      attempt.error = last_error();
      return attempt;
    }
    // LOCK_NB makes the attempt return at once instead of waiting. The lock belongs to this open
    // of the file, so a second attempt within the same process is refused as Held too.
    if (retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
      attempt.error = last_error();
      attempt.status =
          attempt.error == std::errc::operation_would_block ? LockStatus::Held : LockStatus::LockFailed;
      close_fd(fd);
      return attempt;
    }
    attempt.status = LockStatus::Locked;
    // The descriptor passes to the FileLock; closing it releases the lock. The lock file itself
    // stays on disk.
    attempt.lock = FileLock(fd);
    return attempt;
  }

  std::unique_ptr<OpenFile> open_read(const Path& path, std::error_code& error) override {
    return open_fd(path, O_RDONLY, error);
  }

  std::unique_ptr<OpenFile> create_new(const Path& path, std::error_code& error) override {
    // O_EXCL with O_CREAT also refuses a symbolic link in the name's place, dangling or not.
    return open_fd(path, O_WRONLY | O_CREAT | O_EXCL, error);
  }

  std::error_code create_dirs(const Path& dir) override {
    Path partial;
    for (const auto& part : dir) {
      // Builds the path one component at a time: "/a/b" tries "/", "/a", then "/a/b". Trying mkdir
      // first and accepting EEXIST means a directory made meanwhile by another process is no
      // failure. Directories made before a failure are left in place.
      partial /= part;
      if (::mkdir(partial.c_str(), 0700) == 0) continue;
      if (errno != EEXIST) return last_error();
      struct stat st;
      // stat follows links, so a symbolic link to a directory is accepted as a component, while a
      // regular file is refused.
      if (::stat(partial.c_str(), &st) != 0) return last_error();
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    }
    return {};
  }
};

std::atomic<Files*>& installed_files() {
  static std::atomic<Files*> slot{&real_files()};
  return slot;
}

}  // namespace

std::size_t FileIdentityHash::operator()(const FileIdentity& id) const noexcept {
  std::size_t h = std::hash<uint64_t>{}(id.volume_serial);
  // A plain xor would give 0 whenever both halves hash alike; the shifts and the added constant
  // avoid that and make the order of the halves count.
  return h ^ (std::hash<uint64_t>{}(id.file_index) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number, which the
  // system may hand to another file.
  if (this != &other) {
    if (fd_ >= 0) close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) close_fd(fd_);
}

std::error_code write_all(OpenFile& file, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    std::error_code error;
    std::size_t n = file.write(bytes, error);
    // An interrupted write took no bytes, so the same span is tried again.
    if (error == std::errc::interrupted) continue;
    if (error) return error;
    // No progress without an error would loop forever, so it becomes an I/O error.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    // With 10 bytes given and 4 written, the next round offers the remaining 6.
    bytes = bytes.subspan(n);
  }
  return {};
}

Files& real_files() {
  static RealFiles files;
  return files;
}

Files& files() { return *installed_files().load(); }

// Overrides nest only if they end in reverse order, since each puts back what it found. The
// replacement must outlive the override, and references taken from files() earlier are not
// redirected.
FilesOverride::FilesOverride(Files& replacement) : previous_(installed_files().exchange(&replacement)) {}
FilesOverride::~FilesOverride() { installed_files().store(previous_); }

const char* to_string(FileOp op) {
  switch (op) {
    case FileOp::CreateExclusive: return "create_exclusive";
    case FileOp::CreateEmpty: return "create_empty";
    case FileOp::Link: return "link";
    case FileOp::Rename: return "rename";
    case FileOp::Remove: return "remove";
    case FileOp::Exists: return "exists";
    case FileOp::Identity: return "identity";
    case FileOp::SyncFile: return "sync_file";
    case FileOp::SyncDir: return "sync_dir";
    case FileOp::ListDir: return "list_dir";
    case FileOp::ListDirEntry: return "list_dir_entry";
    case FileOp::LockOpen: return "lock_open";
    case FileOp::Lock: return "lock";
    case FileOp::OpenRead: return "open_read";
    case FileOp::CreateNew: return "create_new";
    case FileOp::CreateDirs: return "create_dirs";
    case FileOp::Read: return "read";
    case FileOp::Write: return "write";
  }
  return "?";
}

void FaultyFiles::fail(FileOp op, std::error_code error, int nth, std::optional<Path> path) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{op, error, nth, std::move(path)});
}

void FaultyFiles::clear_faults() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

std::vector<FaultyFiles::Call> FaultyFiles::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Callers hold mutex_, as the rules' counters change here. The first rule that fires ends the
// search, so rules after it do not count this call.
std::error_code FaultyFiles::check(FileOp op, const Path& path, const Path& other) {
  for (Rule& rule : rules_) {
    if (rule.op != op) continue;
    // A rule with a path matches either name of a link or rename; one without a path matches every
    // call of its operation.
    if (rule.path && *rule.path != path && *rule.path != other) continue;
    ++rule.seen;
    // nth 0 fails every match; nth 2 lets the first match pass, fails the second and lets later
    // ones pass.
    if (rule.nth == 0 || rule.seen == rule.nth) return rule.error;
  }
  return {};
}

std::error_code FaultyFiles::enter(FileOp op, const Path& path, const Path& other) {
  std::lock_guard lock(mutex_);
  // Recorded before the rules are checked, so calls() also shows the calls that were made to fail.
  calls_.push_back(Call{op, path, other});
  return check(op, path, other);
}

// Applies the rules without recording, so single reads, writes and directory entries do not appear
// in calls().
std::error_code FaultyFiles::count(FileOp op, const Path& path) {
  std::lock_guard lock(mutex_);
  return check(op, path, {});
}

// An open file whose reads, writes and syncs pass the fault rules first.
class FaultyFiles::FaultyOpenFile final : public OpenFile {
 public:
  // Keeps a reference to the owner, which must therefore outlive each file it opened.
  FaultyOpenFile(FaultyFiles& owner, Path path, std::unique_ptr<OpenFile> inner)
      : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}

  std::size_t read(std::span<uint8_t> into, std::error_code& error) override {
    if ((error = owner_.count(FileOp::Read, path_))) return 0;
    return inner_->read(into, error);
  }
  std::size_t write(std::span<const uint8_t> bytes, std::error_code& error) override {
    if ((error = owner_.count(FileOp::Write, path_))) return 0;
    return inner_->write(bytes, error);
  }
  std::error_code sync() override {
    // Counts as SyncFile, so one rule covers both this and sync_file by path.
    if (auto error = owner_.enter(FileOp::SyncFile, path_)) return error;
    return inner_->sync();
  }

 private:
  FaultyFiles& owner_;
  Path path_;
  std::unique_ptr<OpenFile> inner_;
};

std::unique_ptr<OpenFile> FaultyFiles::open_read(const Path& path, std::error_code& error) {
  // The assignment also clears error when no rule fires. An injected failure returns before the
  // inner call, so nothing is opened; the other operations here follow the same order.
  if ((error = enter(FileOp::OpenRead, path))) return nullptr;
  auto inner = inner_.open_read(path, error);
  if (!inner) return nullptr;
  return std::make_unique<FaultyOpenFile>(*this, path, std::move(inner));
}

std::unique_ptr<OpenFile> FaultyFiles::create_new(const Path& path, std::error_code& error) {
  if ((error = enter(FileOp::CreateNew, path))) return nullptr;
  auto inner = inner_.create_new(path, error);
  if (!inner) return nullptr;
  return std::make_unique<FaultyOpenFile>(*this, path, std::move(inner));
}

std::error_code FaultyFiles::create_dirs(const Path& dir) {
  if (auto error = enter(FileOp::CreateDirs, dir)) return error;
  return inner_.create_dirs(dir);
}

std::error_code FaultyFiles::create_exclusive(const Path& path) {
  if (auto error = enter(FileOp::CreateExclusive, path)) return error;
  return inner_.create_exclusive(path);
}

std::error_code FaultyFiles::create_empty(const Path& path) {
  if (auto error = enter(FileOp::CreateEmpty, path)) return error;
  return inner_.create_empty(path);
}

std::error_code FaultyFiles::link(const Path& from, const Path& to) {
  if (auto error = enter(FileOp::Link, from, to)) return error;
  return inner_.link(from, to);
}

std::error_code FaultyFiles::rename(const Path& from, const Path& to) {
  if (auto error = enter(FileOp::Rename, from, to)) return error;
  return inner_.rename(from, to);
}

std::error_code FaultyFiles::remove(const Path& path) {
  if (auto error = enter(FileOp::Remove, path)) return error;
  return inner_.remove(path);
}

bool FaultyFiles::exists(const Path& path, std::error_code& error) {
  if ((error = enter(FileOp::Exists, path))) return false;
  return inner_.exists(path, error);
}

FileIdentity FaultyFiles::identity(const Path& path, std::error_code& error) {
  if ((error = enter(FileOp::Identity, path))) return {};
  return inner_.identity(path, error);
}

std::error_code FaultyFiles::sync_file(const Path& path) {
  if (auto error = enter(FileOp::SyncFile, path)) return error;
  return inner_.sync_file(path);
}

std::error_code FaultyFiles::sync_dir(const Path& dir) {
  if (auto error = enter(FileOp::SyncDir, dir)) return error;
  return inner_.sync_dir(dir);
}

DirListing FaultyFiles::list_dir(const Path& dir) {
  DirListing failed;
  if ((failed.error = enter(FileOp::ListDir, dir))) {
    failed.failure = DirListing::Failure::Open;
    return failed;
  }
  DirListing listing = inner_.list_dir(dir);
  // Taken only now, because enter locks the same non-recursive mutex and the inner listing runs
  // without it.
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < listing.names.size(); ++i) {
    if (auto error = check(FileOp::ListDirEntry, dir, {})) {
      // Keeps the names before the failing entry: a rule with nth 3 fires at i = 2 and leaves two
      // names, like a directory read that breaks off midway.
      listing.names.resize(i);
      listing.failure = DirListing::Failure::Read;
      listing.error = error;
      break;
    }
  }
  return listing;
}

LockAttempt FaultyFiles::lock_exclusive(const Path& path) {
  LockAttempt attempt;
  if ((attempt.error = enter(FileOp::LockOpen, path))) {
    attempt.status = LockStatus::OpenFailed;
    return attempt;
  }
  // Opening and locking have separate rules, both checked before the inner call, so an injected
  // lock failure creates no lock file. An injected operation_would_block is reported as Held, as
  // real contention is.
  if ((attempt.error = enter(FileOp::Lock, path))) {
    attempt.status =
        attempt.error == std::errc::operation_would_block ? LockStatus::Held : LockStatus::LockFailed;
    return attempt;
  }
  return inner_.lock_exclusive(path);
}

}  // namespace qv::platform
