// Fuzzes the database inside a restored backup: the plaintext copy a backup of a filled space
// carries, made by the backup's own code, with the input's patches written over it (see
// fuzz_support.h, patched), taken through the restore's steps on the staged database (open,
// version and migration, integrity, identity and compaction, close). Whatever the bytes, a step
// refuses with a RestoreError, or the restored database passes SQLite's integrity and foreign-key
// checks, holds no sync configuration and carries the new device id; the copy as the backup made
// it (an empty input, or patches that change nothing) must restore.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/restore.h"
#include "backup/stripped_copy.h"
#include "base/db.h"
#include "fuzz_spaces.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
namespace restore = qv::backup::restore;
using qv::fuzz::check;

struct Base {
  qv::fuzz::InputFile staged{"staged.sqlite3"};
  std::vector<uint8_t> bytes;

  Base() {
    const fs::path source = staged.dir() / "source.sqlite3";
    const fs::path copy = staged.dir() / "copy.sqlite3";
    qv::fuzz::make_filled_space(source);
    check(!qv::backup::engine::write_stripped_snapshot(source, copy));
    bytes = qv::fuzz::read_bytes(copy);
    check(!bytes.empty());
  }
};

const Base& base() {
  static const Base b;
  return b;
}

// The restored database as the data directory would get it.
void check_restored(const fs::path& path, const std::string& device_id) {
  qv::Conn conn = qv::Conn::open(path.string(), SQLITE_OPEN_READONLY);
  check(qv::query_row(conn, "PRAGMA integrity_check", {}, qv::first_text) == "ok");
  check(qv::query_int(conn, "SELECT COUNT(*) FROM pragma_foreign_key_check") == 0);
  check(qv::query_int(conn, "SELECT COUNT(*) FROM sync_meta WHERE key = 'account_id'") == 0);
  check(qv::query_row(conn, "SELECT value FROM sync_meta WHERE key = 'device_id'", {}, qv::first_text) == device_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Base& b = base();
  const std::vector<uint8_t> copy = qv::fuzz::patched(b.bytes, {data, size});
  const fs::path& path = b.staged.write(copy);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(path.string() + suffix);

  std::optional<restore::ClosedRestore> closed;
  try {
    restore::StagedRestore staged = restore::open_staged_db(path);
    restore::check_and_migrate_version(staged, qv::db::kCurrentVersion);
    restore::check_integrity(staged);
    restore::reset_identity_and_compact(staged);
    closed = restore::close_and_flush(std::move(staged), {});
  } catch (const restore::RestoreError&) {
    check(copy != b.bytes);
    return 0;
  }
  check_restored(closed->path, closed->device_id);
  return 0;
}
