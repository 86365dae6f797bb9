/*
 * Checks the file layer on real temporary directories, then the FaultyFiles double that injects
 * errors into it. The first tests call real_files() and confirm the outcome with direct POSIX
 * calls or by reading contents back. The FaultyFiles tests arm a failure with fail, make the
 * matching call and check both the returned error and that other calls still reach the disk.
 * Results travel as std::error_code, whose zero value means success, so EXPECT_FALSE around a call
 * states that it worked.
 */
#include "base/platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "util/file_mode.h"
#include "util/temp_dir.h"

namespace qv::platform {
namespace {

using test::TempDir;

// The temporary stream is closed at the end of the statement, so the bytes are there for the next
// call. An existing file is overwritten.
void write_file(const Path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A missing file reads as an empty string, so comparing with "" alone does not prove that the file
// exists.
std::string read_file(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Files are created 0600 whatever the caller's umask allows beyond that.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, which the destructor puts back, even when an ASSERT leaves
  // the test early. The mask belongs to the whole process, not to one thread.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

using test::mode_of;

TEST(Files, LinkNeverReplacesAnExistingTarget) {
  TempDir dir;
  Files& fs = real_files();
  write_file(dir.file(".creating-x.sqlite3"), "new");
  write_file(dir.file("x.sqlite3"), "old");

  // Unlike rename, a hard link fails when the target name is taken, so a finished file can be
  // published without overwriting another.
  EXPECT_EQ(fs.link(dir.file(".creating-x.sqlite3"), dir.file("x.sqlite3")), std::errc::file_exists);
  EXPECT_EQ(read_file(dir.file("x.sqlite3")), "old");

  ASSERT_FALSE(fs.link(dir.file(".creating-x.sqlite3"), dir.file("y.sqlite3")));
  std::error_code e1, e2;
  // Both names now lead to one file, so their identities match. Each call has its own error code,
  // so neither can hide the other's failure.
  EXPECT_EQ(fs.identity(dir.file(".creating-x.sqlite3"), e1), fs.identity(dir.file("y.sqlite3"), e2));
  EXPECT_FALSE(e1);
  EXPECT_FALSE(e2);
}

TEST(Files, ExclusiveCreateRefusesAnyExistingNameAndMakesMode0600) {
  TempDir dir;
  Files& fs = real_files();
  // This mask would let group and others read a new file, so a mode of 0600 must come from the
  // create call itself.
  ScopedUmask umask(022);
  const Path staging = dir.file(".joining-x.sqlite3");

  ASSERT_FALSE(fs.create_exclusive(staging));
  EXPECT_EQ(mode_of(staging), 0600);
  EXPECT_EQ(fs.create_exclusive(staging), std::errc::file_exists);

  // A symbolic link in the way is refused too; its target is not created.
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("link").c_str()), 0);
  // Exclusive creation does not follow a link in the last path component, even a dangling one;
  // following it would create the target elsewhere.
  EXPECT_EQ(fs.create_exclusive(dir.file("link")), std::errc::file_exists);
  std::error_code error;
  EXPECT_FALSE(fs.exists(dir.file("elsewhere"), error));

  // create_empty truncates an existing file and makes a new one 0600.
  write_file(dir.file(".reset-main.journal"), "stale");
  ASSERT_FALSE(fs.create_empty(dir.file(".reset-main.journal")));
  EXPECT_EQ(read_file(dir.file(".reset-main.journal")), "");
  ASSERT_FALSE(fs.create_empty(dir.file("fresh")));
  EXPECT_EQ(mode_of(dir.file("fresh")), 0600);
}

TEST(Files, LockHeldByAnotherProcessIsReportedAsHeld) {
  TempDir dir;
  Files& fs = real_files();
  const Path lock_path = dir.file("writer.lock");
  write_file(lock_path, "keep");

  // The child reports over locked_pipe and then waits on release_pipe, so the order of events is
  // fixed without sleeping.
  int locked_pipe[2], release_pipe[2];
  ASSERT_EQ(::pipe(locked_pipe), 0);
  ASSERT_EQ(::pipe(release_pipe), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls in the child.
    int fd = ::open(lock_path.c_str(), O_RDWR);
    // The file is opened after the fork, so the flock belongs to the child's own open and not to
    // one shared with the parent. 'L' means locked and 'F' failed; LOCK_NB keeps it from waiting.
    char byte = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'L' : 'F';
    (void)!::write(locked_pipe[1], &byte, 1);
    (void)!::read(release_pipe[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(locked_pipe[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'L');

  LockAttempt attempt = fs.lock_exclusive(lock_path);
  // Contention has its own status, apart from a lock call that fails for another reason, and
  // carries no usable lock.
  EXPECT_EQ(attempt.status, LockStatus::Held);
  EXPECT_EQ(attempt.error, std::errc::operation_would_block);
  EXPECT_FALSE(attempt.lock.held());

  // The byte wakes the child, whose exit closes its descriptor and drops the lock. Waiting for
  // that exit is what makes the next attempt certain to find the lock free.
  ASSERT_EQ(::write(release_pipe[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {locked_pipe[0], locked_pipe[1], release_pipe[0], release_pipe[1]}) ::close(fd);

  LockAttempt ours = fs.lock_exclusive(lock_path);
  ASSERT_EQ(ours.status, LockStatus::Locked);
  EXPECT_TRUE(ours.lock.held());
  EXPECT_EQ(read_file(lock_path), "keep");  // never truncated
  // A second open in this process is another holder too.
  EXPECT_EQ(fs.lock_exclusive(lock_path).status, LockStatus::Held);
  // Assigning an empty FileLock gives up the lock held so far, so the next attempt succeeds.
  ours.lock = FileLock();
  EXPECT_EQ(fs.lock_exclusive(lock_path).status, LockStatus::Locked);
}

// Identity follows symbolic links to the file behind them, so a, its hard link and its symlink
// compare equal, while b differs.
TEST(Files, IdentityTellsPathsOfOneFileFromOtherFiles) {
  TempDir dir;
  Files& fs = real_files();
  write_file(dir.file("a"), "a");
  write_file(dir.file("b"), "b");
  ASSERT_FALSE(fs.link(dir.file("a"), dir.file("hard")));
  ASSERT_EQ(::symlink(dir.file("a").c_str(), dir.file("soft").c_str()), 0);

  std::error_code error;
  FileIdentity a = fs.identity(dir.file("a"), error);
  ASSERT_FALSE(error);
  EXPECT_EQ(fs.identity(dir.file("hard"), error), a);
  EXPECT_EQ(fs.identity(dir.file("soft"), error), a);
  EXPECT_NE(fs.identity(dir.file("b"), error), a);
  EXPECT_FALSE(error);
  // Equal identities must hash alike, or a hashed container would treat two names of one file as
  // two files.
  EXPECT_EQ(FileIdentityHash{}(fs.identity(dir.file("hard"), error)), FileIdentityHash{}(a));

  fs.identity(dir.file("missing"), error);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

TEST(Files, RemoveRenameExistsSyncAndListing) {
  TempDir dir;
  Files& fs = real_files();
  std::error_code error;
  write_file(dir.file("notebook.sqlite3-wal"), "wal");
  write_file(dir.file("old"), "new contents");
  write_file(dir.file("settings.json"), "old contents");
  ASSERT_EQ(::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);

  EXPECT_TRUE(fs.exists(dir.file("dangling"), error));  // a name, even if it leads nowhere
  EXPECT_FALSE(fs.exists(dir.file("notebook.sqlite3"), error));
  EXPECT_FALSE(error);

  // The names are compared as a set because directory order is not fixed. The exact match also
  // shows that "." and ".." are left out.
  DirListing listing = fs.list_dir(dir.path());
  EXPECT_EQ(listing.failure, DirListing::Failure::None);
  EXPECT_EQ(std::set<std::string>(listing.names.begin(), listing.names.end()),
            (std::set<std::string>{"notebook.sqlite3-wal", "old", "settings.json", "dangling"}));
  DirListing missing = fs.list_dir(dir.file("no-such-dir"));
  // A directory that cannot be opened is told apart from one that fails while being read.
  EXPECT_EQ(missing.failure, DirListing::Failure::Open);
  EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);

  // Rename replaces an existing target, the opposite of link.
  EXPECT_FALSE(fs.rename(dir.file("old"), dir.file("settings.json")));
  EXPECT_EQ(read_file(dir.file("settings.json")), "new contents");

  EXPECT_FALSE(fs.sync_file(dir.file("settings.json")));
  EXPECT_FALSE(fs.sync_dir(dir.path()));
  // The rename took this name away, so syncing it must report the missing file.
  EXPECT_EQ(fs.sync_file(dir.file("old")), std::errc::no_such_file_or_directory);

  EXPECT_FALSE(fs.remove(dir.file("notebook.sqlite3-wal")));
  // Removing a name that is already gone is an error, not a silent success.
  EXPECT_EQ(fs.remove(dir.file("notebook.sqlite3-wal")), std::errc::no_such_file_or_directory);
}

TEST(FaultyFiles, EveryStepReportsAnInjectedFailure) {
  TempDir dir;
  write_file(dir.file("a"), "a");
  const std::error_code eio = std::make_error_code(std::errc::io_error);
  struct Case {
    FileOp op;
    std::function<std::error_code(Files&)> call;
  };
  // The lambdas below capture these by reference, which holds because they run only inside this
  // test. a exists, b does not.
  const Path a = dir.file("a"), b = dir.file("b");
  const std::vector<Case> cases = {
      {FileOp::CreateExclusive, [&](Files& f) { return f.create_exclusive(b); }},
      {FileOp::CreateEmpty, [&](Files& f) { return f.create_empty(b); }},
      {FileOp::Link, [&](Files& f) { return f.link(a, b); }},
      {FileOp::Rename, [&](Files& f) { return f.rename(a, b); }},
      {FileOp::Remove, [&](Files& f) { return f.remove(a); }},
      {FileOp::Exists,
       [&](Files& f) {
         std::error_code e;
         // A failed check also returns false, so a caller has to look at the error to tell it from
         // an absent name.
         EXPECT_FALSE(f.exists(a, e));
         return e;
       }},
      {FileOp::Identity,
       [&](Files& f) {
         std::error_code e;
         f.identity(a, e);
         return e;
       }},
      {FileOp::SyncFile, [&](Files& f) { return f.sync_file(a); }},
      {FileOp::SyncDir, [&](Files& f) { return f.sync_dir(dir.path()); }},
      {FileOp::ListDir,
       [&](Files& f) {
         DirListing l = f.list_dir(dir.path());
         EXPECT_EQ(l.failure, DirListing::Failure::Open);
         return l.error;
       }},
      {FileOp::ListDirEntry,
       [&](Files& f) {
         DirListing l = f.list_dir(dir.path());
         EXPECT_EQ(l.failure, DirListing::Failure::Read);
         // With no count given, the first entry read already fails, so no name is collected.
         EXPECT_TRUE(l.names.empty());
         return l.error;
       }},
      {FileOp::LockOpen,
       [&](Files& f) {
         LockAttempt l = f.lock_exclusive(b);
         EXPECT_EQ(l.status, LockStatus::OpenFailed);
         return l.error;
       }},
      {FileOp::Lock,
       [&](Files& f) {
         LockAttempt l = f.lock_exclusive(b);
         // An I/O error from the lock step gives LockFailed; only the would-block error counts as
         // Held, as the next test shows.
         EXPECT_EQ(l.status, LockStatus::LockFailed);
         return l.error;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.op));
    // A new double per case keeps one armed failure from reaching the next.
    FaultyFiles faulty;
    faulty.fail(c.op, eio);
    EXPECT_EQ(c.call(faulty), eio);
    // Had the rename or removal run, a would be missing and read as empty.
    EXPECT_EQ(read_file(a), "a");  // the real step did not run
  }
}

TEST(FaultyFiles, CountsMatchingCallsFiltersByPathAndRecordsCalls) {
  TempDir dir;
  write_file(dir.file("staging"), "s");
  write_file(dir.file("journal"), "");
  FaultyFiles faulty;
  // The third argument selects which matching call fails: 2 fails the second link and lets the
  // first and third through, while 0 fails both journal syncs. The path filter leaves the sync of
  // staging alone.
  faulty.fail(FileOp::Link, std::errc::io_error, 2);
  faulty.fail(FileOp::SyncFile, std::errc::io_error, 0, dir.file("journal"));
  faulty.fail(FileOp::Lock, std::errc::operation_would_block);
  faulty.fail(FileOp::ListDirEntry, std::errc::io_error, 2);

  EXPECT_FALSE(faulty.link(dir.file("staging"), dir.file("one")));
  EXPECT_EQ(faulty.link(dir.file("staging"), dir.file("two")), std::errc::io_error);
  EXPECT_FALSE(faulty.link(dir.file("staging"), dir.file("three")));

  EXPECT_EQ(faulty.sync_file(dir.file("journal")), std::errc::io_error);
  EXPECT_EQ(faulty.sync_file(dir.file("journal")), std::errc::io_error);
  EXPECT_FALSE(faulty.sync_file(dir.file("staging")));

  EXPECT_EQ(faulty.lock_exclusive(dir.file("writer.lock")).status, LockStatus::Held);

  DirListing listing = faulty.list_dir(dir.path());
  EXPECT_EQ(listing.failure, DirListing::Failure::Read);
  EXPECT_EQ(listing.names.size(), 1u);  // the entry read before the failing one

  std::vector<FaultyFiles::Call> calls = faulty.calls();
  // Three links take places 0 to 2, three syncs 3 to 5, the lock attempt 6 and 7 because opening
  // and locking count separately, and the listing 8. Calls made to fail are recorded too, as entry
  // 1 shows.
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[1].op, FileOp::Link);
  EXPECT_EQ(calls[1].other, dir.file("two"));
  EXPECT_EQ(calls[3].op, FileOp::SyncFile);
  EXPECT_EQ(calls[7].op, FileOp::Lock);

  {
    // files() returns the double only while this object lives; the end of the block brings back
    // the real one.
    FilesOverride override(faulty);
    EXPECT_EQ(&files(), &faulty);
  }
  EXPECT_EQ(&files(), &real_files());
}

}  // namespace
}  // namespace qv::platform
