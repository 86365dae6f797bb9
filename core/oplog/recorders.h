// The recorders of local operations: one per kind of local write of shared data.
//
// A recorder never takes its payload from the caller. It reads back the row the caller has just
// written and records what the table now holds, so the operation describes the stored state exactly
// (defaults, triggers and position keys included) and replay elsewhere reproduces the same row.
// Payload members are stored in ascending name order (the op log's payload text).
//
// REQUIRES of every recorder: inside the caller's write transaction on conn, after the caller's own
// row change, with the space's "db" and "clock" locks held. Nothing here begins or commits.
// A failure is the SqlError itself: a failed read-back as a db::StepFailure named by the recorder
// ("读取标签字段 title 失败({id})"), a failed append bare. The caller's write frame shows it and rolls
// back, so nothing is half recorded. A field name outside a recorder's list is a broken invariant
// and panics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oplog/oplog.h"

namespace qv::oplog {

// ---- Creates: the new row's birth snapshot ----

// item: born_device, born_stage, content, created_at, due_on, position, priority, stage.
void record_item_create(const Conn& conn, clock::Clock& clock, std::string_view item_id);
// topic: created_at, title.
void record_topic_create(const Conn& conn, clock::Clock& clock, std::string_view topic_id);
// comment: born_device, content, created_at, item_id.
void record_comment_create(const Conn& conn, clock::Clock& clock, std::string_view comment_id);
// board_column: created_at, kind, position, system (true exactly when stored 1), title.
void record_board_column_create(const Conn& conn, clock::Clock& clock, std::string_view column_id);

// ---- Field changes: one "set_field" {field, value} per name, in list order, rising stamps ----
// The first failure ends the list; operations already appended go with the caller's rollback.

// Fields: content, stage, done_at (text); due_on, position, sealed_at, archived_at (text or null);
// priority (integer or null).
void record_item_set_fields(const Conn& conn, clock::Clock& clock, std::string_view item_id,
                            const std::vector<std::string_view>& fields);
// Fields: title, color, kind, position, updated_at (text or null).
void record_topic_set_fields(const Conn& conn, clock::Clock& clock, std::string_view topic_id,
                             const std::vector<std::string_view>& fields);
// Fields: title, position (text).
void record_board_column_set_fields(const Conn& conn, clock::Clock& clock, std::string_view column_id,
                                    const std::vector<std::string_view>& fields);
// space "profile", field "name"; a NULL name records null (the name was cleared).
// REQUIRES: the space_profile row is written.
void record_space_name(const Conn& conn, clock::Clock& clock);
// device <device_id>, field "alias"; a NULL alias records null.
// REQUIRES: the device_profile row of the device is written.
void record_device_alias(const Conn& conn, clock::Clock& clock, std::string_view device_id);

// ---- Removals ----

// Empty payloads.
void record_item_tombstone(const Conn& conn, clock::Clock& clock, std::string_view item_id);
void record_topic_tombstone(const Conn& conn, clock::Clock& clock, std::string_view topic_id);
// Recorded before the column is marked: the caller stores the returned stamp as its tombstoned_at.
Appended record_board_column_tombstone(const Conn& conn, clock::Clock& clock, std::string_view column_id);
// {item_id}: the item the removed picture belonged to, which the caller read before deleting it.
void record_image_tombstone(const Conn& conn, clock::Clock& clock, std::string_view image_id,
                            std::string_view item_id);

// ---- Links (entity id "item_id:topic_id") ----

// {item_id, topic_id}.
void record_link_add(const Conn& conn, clock::Clock& clock, std::string_view item_id, std::string_view topic_id);
// {item_id, observed, topic_id}: observed lists the op id of every link_add of the link in the local
// log, received ones included, in stamp order, also those an earlier remove observed already. A
// remove thus cancels exactly the adds this device had seen; a concurrent add elsewhere survives it.
void record_link_remove(const Conn& conn, clock::Clock& clock, std::string_view item_id, std::string_view topic_id);

// ---- Pictures ----

// {bytes, item_id, mime, seq, sha256}: the stored data's length and its SHA-256 as 64 lower-case hex
// digits. The bytes themselves never enter the log; devices fetch them and check both figures.
void record_image_add(const Conn& conn, clock::Clock& clock, std::string_view image_id);
// The same payload from figures the caller already has: for a row it has just inserted from bytes
// it hashed itself (a moved picture), so that megabytes are not read back and hashed again.
struct ImageAddFigures {
  std::string_view item_id;
  int64_t seq = 0;
  std::string_view mime;
  int64_t bytes = 0;
  std::string_view sha256_hex;
};
void record_image_add(const Conn& conn, clock::Clock& clock, std::string_view image_id,
                      const ImageAddFigures& figures);

// ---- Read-backs ----
// Each reads the current value right after the write it records; a missing row is a failure
// (SqlError NoRow), since the caller writes the row first. A field name is spliced into the
// statement only after it was found in the reader's fixed list (another name panics).

std::optional<std::string> select_space_name(const Conn& conn);
// The device's alias row: nullopt when the device has none, an inner nullopt for a cleared alias.
std::optional<std::optional<std::string>> find_device_alias(const Conn& conn, std::string_view device_id);
// The same read with a missing row as a failure (SqlError::no_row).
std::optional<std::string> select_device_alias(const Conn& conn, std::string_view device_id);
// stage, content or done_at; a NULL is a wrong column type.
std::string select_item_field_text(const Conn& conn, std::string_view field, std::string_view item_id);
// due_on, position, sealed_at or archived_at.
std::optional<std::string> select_item_field_opt_text(const Conn& conn, std::string_view field,
                                                      std::string_view item_id);
// priority.
std::optional<int64_t> select_item_field_opt_int(const Conn& conn, std::string_view field, std::string_view item_id);
// title, color, kind, position or updated_at.
std::optional<std::string> select_topic_field(const Conn& conn, std::string_view field, std::string_view topic_id);
// title or position; a NULL is a wrong column type.
std::string select_column_field(const Conn& conn, std::string_view field, std::string_view column_id);

}  // namespace qv::oplog
