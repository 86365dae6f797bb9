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
#include <optional>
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

struct PictureCopy {
  std::string id;
  int64_t seq = 0;
  std::string mime;
  Bytes data;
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
FinishResult finish_on_source(const Conn& source, clock::Clock& clock, const MovePackage& package);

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
