// The join staging slot: the database ".joining-<ULID>.sqlite3" in which a join builds a space
// (pairing stores the account keys, the snapshot bootstrap fills the tables) before it gets its
// final name "<ULID>.sqlite3".
//
// The slot owns the staging files for the whole attempt and ends in one of two ways: closed and then
// published (or discarded), or abandoned with its files deleted. A live or half-closed slot that is
// dropped deletes its files; a closed slot that is dropped leaves them to the start-up join sweep.
//
// Invariants of a live slot: it holds both the connection and the clock; the staging database keeps
// the "delete" rollback journal (never WAL), so once closed it is one file that can be linked into
// place; it has no space name and no sync configuration of its own making.
//
// References: conn() and clock() hand out leases of the same cells a running space uses (SharedDb,
// SharedClock), whose holder counts are exact; close and abandon go on only as the sole holder. The
// join task's abort guards (the cell holding the transport task's handle) are the application's and
// are not built here.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "oplog/clock.h"
#include "base/locks.h"
#include "spaces/space_runtime.h"
#include "spaces/spaces.h"
#include "base/sql.h"

namespace qv::spaces {

// The cells of a running space's database and clock ("db" and "clock" mutexes).
using StagingDb = sync::supervisor::SharedDb;
using StagingClock = sync::supervisor::SharedClock;

// A slot whose connection is closed. Dropping it leaves its files (the join sweep removes them).
struct ClosedStagingSlot {
  std::string space_id;
  Path path;
};

struct PublishedSpace {
  std::string space_id;
  Path path;                           // "<id>.sqlite3"
  std::optional<std::string> warning;  // the staging name could not be removed
};

// An operation that handed its input back with the reason.
template <class T>
struct Refused {
  T back;
  std::string error;
};

class StagingSlot;
using CloseResult = std::variant<ClosedStagingSlot, Refused<StagingSlot>>;
using PublishResult = std::variant<PublishedSpace, Refused<ClosedStagingSlot>>;

class StagingSlot {
 public:
  // Creates, migrates and checks a new staging database in data_dir. Any failure leaves no file.
  static StagingSlot create_joining(const Path& data_dir);

  StagingSlot(StagingSlot&& other) noexcept;
  StagingSlot& operator=(StagingSlot&& other) noexcept;
  StagingSlot(const StagingSlot&) = delete;
  StagingSlot& operator=(const StagingSlot&) = delete;
  ~StagingSlot();

  const std::string& space_id() const { return space_id_; }
  const Path& path() const { return path_; }

  // One more reference to the shared cell. REQUIRES: a live slot (else a panic).
  StagingDb conn() const;
  StagingClock clock() const;

  // Refused, with the slot back, while another reference to the connection or the clock lives, when
  // the connection cannot be closed, or when a "-wal"/"-shm" is found beside the closed file (the
  // slot then has no connection; closing again goes straight to that check).
  static CloseResult close(StagingSlot&& slot);
  // Deletes the files; when another reference still holds the connection, or it cannot be closed,
  // they stay for the start-up sweep and an error is thrown. The slot is finished either way.
  static void abandon(StagingSlot&& slot);
  // Links the closed file to "<id>.sqlite3" (never replacing an existing file), then removes the
  // staging name.
  static PublishResult publish(ClosedStagingSlot&& closed);
  // Deletes the closed slot's files (throws the deletion's text).
  static void discard_files(ClosedStagingSlot&& closed);

 private:
  StagingSlot(std::string space_id, Path path, StagingDb db, StagingClock clock);
  static Refused<StagingSlot> refuse(StagingSlot&& slot, std::string error);

  std::string space_id_;
  Path path_;
  StagingDb db_;        // absent once closed
  StagingClock clock_;  // present exactly when db_ is
  bool done_ = false;   // true once the slot no longer owns its files
};

// The checks of a fresh staging database: journal mode "delete", no name row, no `space` operation,
// no sync identity. Throws the refusal text.
void check_fresh_staging_db(const Conn& conn);

}  // namespace qv::spaces
