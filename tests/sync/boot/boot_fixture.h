// A source space filled by the notebook's operations, a fresh joining space beside it, and the
// tools of the bootstrap tests: tampering a snapshot file as a rogue source would, comparing tables
// across two databases.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "audit/boot_space.h"
#include "sync/boot/boot_import.h"
#include "sync/boot/boot_snapshot.h"
#include "util/atomicity.h"
#include "util/temp_dir.h"

namespace qv::test {

namespace fs = std::filesystem;

// Edits a snapshot file on a plain connection of its own, its triggers set aside.
template <class Body>
void tamper(const fs::path& file, Body&& body) {
  Conn c = Conn::open(file.string(), SQLITE_OPEN_READWRITE);
  without_triggers(c, [&] { body(c); });
}

// Sorted rows of table in both databases are the same.
inline bool same_rows(const Conn& a, const Conn& b, const std::string& table) {
  return table_hash(a, table) == table_hash(b, table);
}

inline bool boot_attached(const Conn& conn) {
  return query_int(conn, "SELECT COUNT(*) FROM pragma_database_list WHERE name = 'boot'") > 0;
}

class BootFixture : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path boot_dir = dir.path() / ".boot";
  Space source{dir.file("source.sqlite3")};
  Filled f = fill_space(source);
  Space joiner{dir.file("joiner.sqlite3")};

  sync::boot::BootSnapshot snapshot() { return sync::boot::make_snapshot(source.conn, boot_dir); }
  sync::boot::BootImportOutcome import(const fs::path& path, const sync::boot::BootImportOptions& options = {}) {
    return sync::boot::import_snapshot(joiner.conn, joiner.clock, path, options);
  }
};

}  // namespace qv::test
