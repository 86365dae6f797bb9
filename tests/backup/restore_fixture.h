// Space databases and their backup files for the restore tests: plain database files made by the
// notebook's operations or by hand, backed up with write_backup (any recorded user_version) or by a
// real backup run, and a coordinator with a data directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "audit/boot_space.h"
#include "backup/backup_code.h"
#include "backup/coordinator.h"
#include "backup/engine.h"
#include "backup/restore.h"
#include "backup_test_files.h"
#include "base/db.h"
#include "base/platform/protect.h"
#include "base/sql.h"
#include "syncconf/config.h"
#include "util/temp_dir.h"

namespace qv::test {

namespace fs = std::filesystem;

// A quarantined op and a poison breaker: what compaction must clear.
inline void put_quarantine_and_breaker(const Conn& conn) {
  exec(conn,
       "INSERT INTO sync_quarantine (origin, op_id, origin_seq, op_sha256, reason, error_stage, validator_ver, at) "
       "VALUES ('0000000000000000000000REMT', '01J00000000000000000000000', 3, 'ab', 'x', 'shape', 1, 'now')");
  exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('poison_breaker', '{}')");
}

class RestoreFixture : public ::testing::Test {
 protected:
  RestoreFixture() {
    platform::set_protector(platform::fake_protector());
    fs::create_directories(data);
  }

  // A space database file made by fill, left alone on disk in rollback-journal mode (in WAL mode
  // with wal = true).
  fs::path make_db(const std::string& name, const std::function<void(Space&)>& fill, bool wal = false) {
    fs::path path = dir.file(name);
    {
      Space s(path);
      fill(s);
      if (!wal) exec(s.conn, "PRAGMA journal_mode = DELETE");
    }
    return path;
  }
  fs::path empty_db(const std::string& name) {
    return make_db(name, [](Space&) {});
  }

  // The backup file of a plaintext database file, recording user_version, written with write_backup.
  fs::path backup_of(const fs::path& db, int64_t user_version = 37, uint32_t chunk = 4096) {
    backup::TrailerMeta meta = test_meta();
    meta.user_version = user_version;
    fs::path out = dir.file(db.filename().string() + ".qvbak");
    write_file(out, backup_bytes(read_file(db), chunk, key, test_salt(), meta));
    return out;
  }

  backup::restore::RestoredSpace restore(const fs::path& file) {
    return backup::restore::restore_from_file(file, key, staging, data);
  }
  // The restore's error text; "" (and a test failure) when it succeeded.
  std::string refusal(const fs::path& file) {
    try {
      restore(file);
    } catch (const backup::restore::RestoreError& e) {
      return e.message();
    }
    ADD_FAILURE() << "restored " << file;
    return "";
  }

  TempDir dir;
  fs::path staging = dir.file("staging");
  fs::path data = dir.file("data");
  backup::BackupKey key = test_key(5);
};

}  // namespace qv::test
