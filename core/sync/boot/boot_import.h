// Importing a received snapshot of a space into the joining device's database.
//
// The joining database is checked first (it may be bootstrapped only once, holds only this
// device's own operations and no row without one), the snapshot is attached read-only as "boot",
// both are audited, and the space's tables are copied from it in one transaction marked as
// replay, so the schema's guard triggers admit the rows in their final state. What is derived
// from the op log (space name, device names, the built-in task columns) is rebuilt from the merged
// log, the result is audited as a whole, the database is marked bootstrapped and the clock moves
// past every imported stamp. Any failure before the commit leaves the joining database exactly as
// it was; the snapshot is detached on every way out.
//
// Snapshot path: SQLite opens it by URI, in which "%", "?" and "#" would change what file is
// opened; they are percent-encoded, so every legal file name attaches. A backslash is an ordinary
// file-name character here and stays as it is.
//
// Failures are qv::Error texts (a failing statement is its database text); import_snapshot
// returns its refusals as an outcome instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {
class Conn;
namespace clock {
class Clock;
}
}  // namespace qv

namespace qv::sync::boot {

// Rows inserted by six of the copy statements.
struct BootImportStats {
  uint64_t items = 0, topics = 0, links = 0, images = 0, revisions = 0, ops = 0;
  friend bool operator==(const BootImportStats&, const BootImportStats&) = default;
};

struct BootImportOutcome {
  enum class Kind {
    Imported,              // committed and detached
    ImportedDetachFailed,  // committed; "boot" is still attached: the connection must be replaced
    Refused,               // nothing of the joining database changed
  };
  Kind kind = Kind::Refused;
  BootImportStats stats;  // Imported and ImportedDetachFailed
  std::string text;       // ImportedDetachFailed and Refused; empty for Imported
};

// Where the import spends its time, in seconds (the benchmark reads it).
struct BootImportTimings {
  double pre_audits = 0;   // pre-checks, attach, versions and the audits of both databases
  double copies = 0;       // the copies and what is rebuilt from the merged log
  double post_audits = 0;  // the audits of the merged database
  double integrity = 0;    // integrity_check of both databases
  double commit = 0;       // the seal and the commit
};

struct BootImportOptions {
  // Called at the start of each step 1 ..= 20 with its number; for tests, which throw from it to
  // make that step fail (a step inside the transaction rolls back like any other failure).
  std::function<void(int step)> before_step;
  BootImportTimings* timings = nullptr;
};

// The sync_meta value stored under key; none without a row. Throws Error with the database text.
std::optional<std::string> read_meta(const Conn& conn, std::string_view key);

// Whether the joining database may still be bootstrapped: not bootstrapped, a device id, no op of
// another origin, no unbacked row, every op of a valid shape. Reads only. Throws Error with the
// refusal (a failing statement: its own text).
void precheck_joiner(const Conn& conn);

// Imports the snapshot file at snapshot_path into the joining space.
// REQUIRES: conn is the joining space's connection (opened with URI file names), not inside a
// transaction; the space's "db" and then "clock" mutexes are held for the whole call; no other
// connection writes the snapshot file. The caller deletes the file afterwards, whatever the outcome.
BootImportOutcome import_snapshot(const Conn& conn, clock::Clock& clock, const std::filesystem::path& snapshot_path,
                                  const BootImportOptions& options = {});

// The title, position and earliest tombstone of the four built-in task columns from the merged
// log (the built-in rows are never copied). A step of the import, inside its transaction.
void import_column_tombstones(const Conn& conn);

// The URI the snapshot is attached by: "file:///{}?mode=ro" with the absolute path, "%", "?" and
// "#" percent-encoded. Throws Error "快照路径不是合法 UTF-8" for a path that is not UTF-8.
std::string snapshot_uri(const std::filesystem::path& snapshot_path);

}  // namespace qv::sync::boot
