// Replay of received operations.
//
// A received operation (RemoteOp) is shape-checked into a typed op (replay_shape.h,
// replay_typed_op.h), then applied in a transaction of its own by apply_remote_op: the op row goes
// into the log exactly as received, the arm of its (entity, kind) writes the typed op's effect under
// the merge rules (replay_registers.h, replay_links.h, replay_columns.h, replay_images.h), and the
// clock observes the stamp. Either all of it happens or
// nothing does; a failure leaves the database as it was, so the sync engine can offer the op again.
//
// Errors: every refusal is an OpError exception carrying its kind and exact text. The arms throw it;
// the transaction of apply_remote_op rolls back on it and passes it on.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"

namespace qv {
class Conn;
class SqlError;
struct RemoteOp;
namespace clock {
class Clock;
}
}  // namespace qv

namespace qv::replay {

// The storage-error text of the SQLite layer, under the name replay's callers know.
using db::sql_error_text;

enum class OpErrorKind {
  UnsupportedVocab,   // outside this version's vocabulary: the engine holds the origin until an upgrade
  InvalidOp,          // malformed or illegal in this state: retrying cannot help, the origin is quarantined
  DependencyMissing,  // a row it needs has not arrived: the engine offers the op again later
  Storage,            // a database or clock failure that is not the op's fault
};

class OpError : public std::runtime_error {
 public:
  OpError(OpErrorKind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  OpErrorKind kind() const { return kind_; }
  std::string text() const { return what(); }

 private:
  OpErrorKind kind_;
};

[[noreturn]] void throw_invalid(const std::string& text);
[[noreturn]] void throw_storage(const std::string& text);
[[noreturn]] void throw_dependency(const std::string& text);

// The write-error rule of every final write: "{context}:{SQLite text}", InvalidOp for a constraint
// violation (CHECK, NOT NULL, UNIQUE, foreign key, a trigger's RAISE), Storage otherwise. A full
// disk's text starts with the program's words (db::shown_failure_text), as the user is shown it.
[[noreturn]] void throw_write_failure(std::string_view context, const SqlError& error);
// A failure of the database outside a final write: Storage with db::shown_storage_text.
[[noreturn]] void throw_storage_failure(const SqlError& error);

// One picture whose 「图N」 number moved.
struct Renumbering {
  std::string image_id;
  int64_t old_seq = 0;
  int64_t new_seq = 0;
  friend bool operator==(const Renumbering&, const Renumbering&) = default;
};

struct ApplyOutcome {
  enum class Kind {
    Applied,         // recorded and written
    Duplicate,       // an identical op was already in the log; nothing written
    Superseded,      // recorded; a newer write holds the field, or a column has an older tombstone
    Tombstoned,      // recorded; the entity is tombstoned
    HostTombstoned,  // recorded; the item or topic it hangs on is tombstoned
    Renumbered,      // recorded; picture numbers of one item moved (see renumbered, text_rewritten)
  };
  Kind kind = Kind::Applied;
  // Renumbered only: the moved pictures, largest new number first, and whether this device
  // rewrote the item's text (and so recorded one content set_field of its own).
  std::vector<Renumbering> renumbered;
  bool text_rewritten = false;

  static ApplyOutcome of(Kind kind) { return ApplyOutcome{kind, {}, false}; }
};

const char* to_string(ApplyOutcome::Kind kind);
const char* to_string(OpErrorKind kind);

// Applies one received op. REQUIRES: conn is the space's read-write connection, not inside a
// transaction; the space's "db" then "clock" locks are held for the whole call. Returns the arm's
// outcome (Duplicate: the clock did not observe the op again). Throws OpError, after which the
// database is exactly as before the call (the op is not in the log).
ApplyOutcome apply_remote_op(const Conn& conn, clock::Clock& clock, const RemoteOp& op);

enum class OpPresence { Absent, Identical, Differs };

// Compares the stored op with the same op_id with the given one: coordinates byte for byte, the
// payload as JSON values in which 1 and 1.0 differ and member order does not matter.
// Throws SqlError for a failed read.
OpPresence lookup_op_by_id(const Conn& conn, const RemoteOp& op);

}  // namespace qv::replay
