// Fuzzes the database inside a restored backup: the plaintext copy a backup carries, made by the
// backup's own code, changed by the input's patches (see fuzz_support.h, patched), taken through the
// restore's own steps after decryption (finish_restore: open, version and migration, integrity,
// identity and compaction, close, placement). The input's first byte picks the schema version the
// backup was written at, one of those the restore accepts: 0 (and an empty input) the program's own,
// with a filled space; an older one, with the empty space of that version, which the restore must
// migrate. Whatever the bytes, a step refuses with a RestoreError, or the restored database passes
// SQLite's integrity and foreign-key checks, is at the program's version, holds no sync
// configuration and carries the new device id. The copy as the backup made it (no patch, or patches
// that change nothing) must restore, or, from a version before the device id, be refused for the
// want of it (kNoIdentityText) and for nothing else.
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/restore.h"
#include "backup/stripped_copy.h"
#include "base/db.h"
#include "base/util/ulid.h"
#include "fuzz_spaces.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
namespace restore = qv::backup::restore;
using qv::fuzz::check;
constexpr int64_t kCurrent = qv::db::kCurrentVersion;

// A space database at an older schema version, as that version's program left it: empty, with the
// device id its clock stored from the version that keeps one (sync_meta) on.
void make_space_at(const fs::path& path, int64_t version) {
  qv::Conn conn = qv::Conn::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  qv::db::apply_base_settings(conn);
  qv::exec(conn, "PRAGMA foreign_keys = 1");
  qv::db::migrate(conn, version);
  if (qv::query_exists(conn, "SELECT 1 FROM sqlite_schema WHERE name = 'sync_meta'"))
    qv::exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {qv::ulid::mint()});
}

// What the restore must answer the copy as the backup made it: a space of a version before the
// device id is refused at the identity step, every other one restores.
constexpr std::string_view kNoIdentityText = "重建这份库的本机身份失败:sync_meta 缺 device_id";

struct Bases {
  qv::fuzz::InputFile staged{"staged.sqlite3"};
  fs::path data_dir = staged.dir() / "data";
  struct Copy {
    std::vector<uint8_t> bytes;
    bool has_identity;
  };
  std::array<std::optional<Copy>, kCurrent + 1> copies;  // by version, made when first drawn

  Bases() { fs::create_directory(data_dir); }

  // The plaintext copy a backup of a space at this version carries.
  const Copy& copy_at(int64_t version) {
    std::optional<Copy>& copy = copies[static_cast<size_t>(version)];
    if (copy) return *copy;
    const fs::path source = staged.dir() / ("source-" + std::to_string(version) + ".sqlite3");
    const fs::path stripped = staged.dir() / "copy.sqlite3";
    if (version == kCurrent)
      qv::fuzz::make_filled_space(source);
    else
      make_space_at(source, version);
    check(!qv::backup::engine::write_stripped_snapshot(source, stripped));
    {
      qv::Conn conn = qv::Conn::open(stripped.string(), SQLITE_OPEN_READONLY);
      copy = Copy{{}, qv::query_exists(conn, "SELECT 1 FROM sqlite_schema WHERE name = 'sync_meta'")};
    }
    copy->bytes = qv::fuzz::read_bytes(stripped);
    fs::remove(stripped);
    return *copy;
  }
};

Bases& bases() {
  static Bases b;
  return b;
}

// The restored database as the data directory has it.
void check_restored(const fs::path& path, const std::string& device_id) {
  qv::Conn conn = qv::Conn::open(path.string(), SQLITE_OPEN_READONLY);
  check(qv::query_row(conn, "PRAGMA integrity_check", {}, qv::first_text) == "ok");
  check(qv::query_int(conn, "SELECT COUNT(*) FROM pragma_foreign_key_check") == 0);
  check(qv::query_int(conn, "PRAGMA user_version") == kCurrent);
  check(qv::query_int(conn, "SELECT COUNT(*) FROM sync_meta WHERE key = 'account_id'") == 0);
  check(qv::query_row(conn, "SELECT value FROM sync_meta WHERE key = 'device_id'", {}, qv::first_text) == device_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bases& b = bases();
  const int64_t version = size == 0 ? kCurrent : kCurrent - data[0] % (kCurrent + 1);
  const Bases::Copy& base = b.copy_at(version);
  const std::vector<uint8_t> copy = qv::fuzz::patched(base.bytes, {data + (size > 0), size - (size > 0)});
  const fs::path& path = b.staged.write(copy);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(path.string() + suffix);

  qv::backup::Trailer trailer;
  trailer.created_at = "2026-01-01T00:00:00Z";
  trailer.user_version = version;
  std::optional<restore::RestoredSpace> space;
  {
    qv::backup::engine::PlaintextSnapshot snapshot(path);  // its drop deletes what the restore left
    try {
      space = restore::finish_restore(snapshot, trailer, b.data_dir);
    } catch (const restore::RestoreError& e) {
      if (copy != base.bytes) return 0;
      if (!base.has_identity && e.what() == kNoIdentityText) return 0;
      std::fprintf(stderr, "the backup's own copy (v%lld) was refused: %s\n", static_cast<long long>(version),
                   e.what());
      std::abort();
    }
  }
  check(base.has_identity || copy != base.bytes);
  check_restored(space->path, space->device_id);
  for (const fs::path& file : qv::backup::engine::snapshot_files(space->path)) fs::remove(file);
  return 0;
}
