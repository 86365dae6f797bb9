// Fuzzes the import of a joining device's snapshot with a mutated database file: a snapshot of a
// filled space, made by the source's own code, changed by the input's patches (see fuzz_support.h,
// patched: overwritten, cut or lengthened). Whatever the bytes, the import refuses with the joining
// database as it was, or commits one that passes SQLite's integrity and foreign-key checks and is
// bootstrapped; the snapshot as it was made (an empty input, or patches that change nothing) must
// import.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_spaces.h"
#include "fuzz_support.h"
#include "sync/boot/boot_import.h"
#include "sync/boot/boot_snapshot.h"

namespace {

namespace fs = std::filesystem;
using qv::Conn;
using qv::fuzz::check;
using qv::sync::boot::BootImportOutcome;

struct Bases {
  qv::fuzz::InputFile snapshot{"snapshot.sqlite3"};
  fs::path joiner = snapshot.dir() / "joiner.sqlite3";
  std::vector<uint8_t> snapshot_bytes, joiner_bytes;

  Bases() {
    const fs::path source = snapshot.dir() / "source.sqlite3";
    qv::fuzz::make_filled_space(source);
    {
      Conn conn = qv::db::open(source);
      snapshot_bytes = qv::fuzz::read_bytes(qv::sync::boot::make_snapshot(conn, snapshot.dir() / ".boot").path);
    }
    {
      Conn conn = qv::db::open(joiner);
      qv::clock::Clock::load(conn);  // the joining device's id
    }
    joiner_bytes = qv::fuzz::read_bytes(joiner);
    check(!snapshot_bytes.empty() && !joiner_bytes.empty());
  }
};

const Bases& bases() {
  static const Bases b;
  return b;
}

int64_t count(const Conn& conn, const char* sql) { return qv::query_int(conn, sql); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bases& b = bases();
  const std::vector<uint8_t> snapshot = qv::fuzz::patched(b.snapshot_bytes, {data, size});
  b.snapshot.write(snapshot);
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(b.joiner.string() + suffix);
  qv::fuzz::InputFile::write_file(b.joiner, b.joiner_bytes);

  Conn conn = qv::db::open(b.joiner);
  qv::clock::Clock clock = qv::clock::Clock::load(conn);
  const BootImportOutcome outcome = qv::sync::boot::import_snapshot(conn, clock, b.snapshot.path());
  check(count(conn, "SELECT COUNT(*) FROM pragma_database_list WHERE name = 'boot'") ==
        (outcome.kind == BootImportOutcome::Kind::ImportedDetachFailed ? 1 : 0));
  if (outcome.kind == BootImportOutcome::Kind::Refused) {
    check(snapshot != b.snapshot_bytes && !outcome.text.empty());
    check(count(conn, "SELECT COUNT(*) FROM items") == 0);
    check(count(conn, "SELECT COUNT(*) FROM sync_meta WHERE key = 'bootstrapped_at'") == 0);
    return 0;
  }
  check(qv::query_row(conn, "PRAGMA main.integrity_check", {}, qv::first_text) == "ok");
  check(count(conn, "SELECT COUNT(*) FROM pragma_foreign_key_check") == 0);
  check(count(conn, "SELECT COUNT(*) FROM sync_meta WHERE key = 'bootstrapped_at'") == 1);
  return 0;
}
