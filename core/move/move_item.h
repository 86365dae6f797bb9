// Moving an item (an idea or a task) from the space it lives in (the source) to another open space
// (the target). Ids and history never cross spaces: the target gets a copy with fresh ids recorded
// as its own local operations, then the source item is deleted under an item tombstone.
//
// Three steps, each one transaction in one space, run in this order by the move command:
//   1. prepare_move on the source: refuses what cannot move and reads the whole MovePackage.
//   2. write_into_target on the target: writes the copy and its operations.
//   3. finish_on_source on the source: deletes the item if it still matches the package's fingerprint.
// REQUIRES of every step: the "db" and "clock" locks of that step's space held (db first), and never
// the other space's locks at the same time. Between the steps the source may change; the
// fingerprint is what catches that, so step 3 never deletes something other than what was copied.
//
// Failures: qv::Error with the text shown to the user; SQLite failures carry SQLite's own text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fwd.h"
#include "base/sql.h"

namespace qv::move_item {

using Digest = std::array<uint8_t, 32>;  // SHA-256

// The item row as the move reads it.
struct ItemFields {
  std::string content;
  std::string stage;
  std::string created_at;
  std::optional<std::string> due_on;
  std::optional<int64_t> priority;
  std::optional<std::string> archived_at, sealed_at, done_at;
  bool operator==(const ItemFields&) const = default;
};

struct TopicRef {
  std::string id, title;
  bool operator==(const TopicRef&) const = default;
};

// What "unchanged" means when the source is deleted: the row, its column's kind, its topics (a
// rename counts), its pictures and comments by length and digest, and its picture counter.
struct SourceFingerprint {
  struct Picture {
    std::string id;
    int64_t seq = 0;
    std::string mime;
    size_t length = 0;
    Digest sha256{};
    bool operator==(const Picture&) const = default;
  };
  struct Comment {
    std::string id, created_at;
    size_t length = 0;
    Digest sha256{};
    bool operator==(const Comment&) const = default;
  };
  ItemFields item;
  std::string column_kind;
  std::vector<TopicRef> topics;          // ascending topic id
  std::vector<Picture> pictures;         // ascending seq
  std::optional<int64_t> picture_counter;  // none without a counter row
  std::vector<Comment> comments;         // ascending comment id
  bool operator==(const SourceFingerprint&) const = default;
};

class PictureBuffer;

struct PictureCopy {
  std::string id;
  int64_t seq = 0;
  std::string mime;
  std::span<const uint8_t> data;  // inside the package's picture_bytes
};

struct CommentCopy {
  std::string id, content, created_at;
};

// Everything the copy needs, read in one transaction. Holds every picture's bytes until the move ends.
struct MovePackage {
  std::string source_item_id;
  ItemFields item;
  std::string column_kind;   // "idea" or "task"
  std::string target_stage;  // by target_stage()
  std::vector<PictureCopy> pictures;  // ascending seq
  std::shared_ptr<const PictureBuffer> picture_bytes;  // holds the pictures' bytes; copies share it
  std::vector<TopicRef> topics;       // ascending topic id
  std::vector<CommentCopy> comments;  // ascending comment id
  SourceFingerprint fingerprint;
};

// Step 1 endings other than an error.
struct ImagesPending {
  int64_t count = 0;  // pictures announced whose bytes have not arrived
};
struct DanglingRefs {
  std::vector<int64_t> seqs;  // picture numbers named by the content without a picture, ascending
};
using PrepareResult = std::variant<MovePackage, ImagesPending, DanglingRefs>;

// Step 3 endings other than an error.
struct Deleted {};
struct AlreadyGone {};  // deleted meanwhile through a recorded item tombstone
struct Kept {
  std::string reason;
};
using FinishResult = std::variant<Deleted, AlreadyGone, Kept>;

// The move command's result; to_json gives the object the page reads ("outcome" names the variant).
struct Moved {
  std::string new_id;
  bool source_already_gone = false;
};
struct CopiedButSourceKept {
  std::string new_id, reason;
};
struct CopiedButSourceUnconfirmed {
  std::string new_id, error;
};
using MoveOutcome = std::variant<Moved, CopiedButSourceKept, CopiedButSourceUnconfirmed, ImagesPending, DanglingRefs>;
std::string to_json(const MoveOutcome& outcome);

// Content limit of a moved item, in bytes (the same as for any item).
inline constexpr size_t kMaxContentBytes = 204800;

// Step 1. Reads only; every ending rolls its transaction back except Ready, which commits.
PrepareResult prepare_move(const Conn& source, std::string_view item_id);

// Step 2. Writes the copy with its operations in one transaction; returns the new item id. A
// failure leaves the target as it was.
std::string write_into_target(const Conn& target, clock::Clock& clock, const MovePackage& package);

// Step 3. Deletes the source item and records its tombstone when it still matches the package.
// Every ending but a failure also forgets the move in flight recorded for the item (see below).
FinishResult finish_on_source(const Conn& source, clock::Clock& clock, const MovePackage& package);

// ---- The move in flight ----
// Between step 2 and step 3 the item lives in both spaces. So that an interruption there (a crash,
// a power cut, a step 3 that failed or did not run) cannot leave it so, the source records the move
// before the target is written, in its own local table sync_meta under "move_in_flight:<item id>":
// the target space, the digest of the fingerprint that is copied, and the ids the copy may carry in
// the target. Step 3 forgets the record in its own transaction; start-up finishes what a record
// names (finish_interrupted_moves). The record is this device's state: nothing copies sync_meta
// rows into another device's database, and no operation is written for it.
inline constexpr std::string_view kMoveInFlightPrefix = "move_in_flight:";

struct InFlight {
  std::string target_space_id;
  Digest fingerprint{};  // fingerprint_digest of the package
  // The last id is the one the next copy takes; the ones before it are those of earlier attempts of
  // the same move (same item, target and fingerprint), one of which may already be in the target.
  std::vector<std::string> copy_ids;
  bool operator==(const InFlight&) const = default;
};

// Records the move in flight in one transaction of its own (flushed before it returns). A record
// of the same move keeps its ids and gains a fresh one; any other record of the item is replaced.
// REQUIRES: the source's locks, held since prepare_move read the package.
InFlight record_move_in_flight(const Conn& source, const MovePackage& package, std::string_view target_space_id);

// Step 2 of a recorded move. When a copy of an earlier attempt is in the target (a row under one of
// the recorded ids with the item's created_at), returns its id and writes nothing; otherwise writes
// the copy under the last recorded id, as write_into_target does.
std::string write_into_target(const Conn& target, clock::Clock& clock, const MovePackage& package,
                              const InFlight& in_flight);

// The SHA-256 of a fingerprint's fields in a fixed, length-prefixed encoding.
Digest fingerprint_digest(const SourceFingerprint& print);

// One open space at start-up; the caller owns the connection, no lock is needed.
struct SpaceAtStart {
  std::string space_id;
  const Conn* conn = nullptr;
  clock::Clock* clock = nullptr;
};
struct RecoveryNote {
  bool failed = false;  // a storage failure: the record stays for the next start
  std::string text;
};
// Finishes every move recorded in flight in these spaces. A record whose copy is in the target has
// its source item deleted as step 3 would delete it (unchanged fingerprint, no picture in transit;
// otherwise the item is kept); a record whose target holds no copy, or whose target space no longer
// exists, is forgotten and the source item stays. A record whose target is among `unopened`
// (present but not mounted) is kept for a later start. One note per record, for the start-up log.
std::vector<RecoveryNote> finish_interrupted_moves(const std::vector<SpaceAtStart>& spaces,
                                                   const std::vector<std::string>& unopened);

// The item's fingerprint. REQUIRES: inside the caller's transaction.
SourceFingerprint snapshot_source(const Conn& conn, std::string_view item_id);

// The stage a moved item lands in: "todo" for any task column, the same idea column for "inbox" and
// "filed"; any other combination is refused with its text.
std::string target_stage(std::string_view stage, std::string_view column_kind);

// A new ULID that neither the table nor the op log (under the entity) has ever used. Tables and
// entities: "items"/"item", "item_image"/"image", "item_comment"/"comment"; another table panics.
std::string fresh_id(const Conn& conn, std::string_view table, std::string_view entity);

struct MovedCommentRow {
  std::string id, item_id, content, created_at;
};
// Inserts comments whose author is unknown (born_device NULL). The schema accepts those only while
// sync_replay_active holds its row; this function sets and clears the marker around the comment
// inserts alone. On failure tx is rolled back and the Error thrown.
void insert_moved_comment_rows(const Conn& conn, Transaction& tx, const std::vector<MovedCommentRow>& rows);

}  // namespace qv::move_item
