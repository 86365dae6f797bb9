// The audit battery: proving a space database well formed and equal to what its own op log yields,
// and the count statements and readers behind it and behind the snapshot import.
//
// A database is trusted as a whole only after two things hold: its log is well formed (every op
// of a legal shape, op ids and stamps that parse, per origin a dense 1..n numbering whose stamps
// rise with it, no foreign-key violation, no row surviving its tombstone, picture counters that
// never lag), and every row is what that log yields under the replay rules (one birth op per row,
// no op older than the entity it hangs on, every replicated field its last-writer-wins winner, tag
// links the log's observed-remove set, picture numbers the log's reconciliation, picture bytes
// their declarations, the space, device and comment registers). A database that passes replays
// from its log to the same state on any device.
//
// Outcome of every audit: it returns, or it throws qv::Error with the text of its first finding
// (a failing statement is that statement's own database text). Later checks do not run. Callers
// put their own prefix around the text and decide what a failure undoes; audits never write.
//
// Counts and readers throw SqlError; they run on the database itself unless they take a
// board::Schema, whose prefix ("" or "boot.") stands before every table name, so that the import
// can run them on the attached snapshot too.
//
// Statements: every statement is prepared for its call and done with before the call returns,
// also on an early return; none is kept on the attached "boot" schema (a statement left there
// would make the import's DETACH fail).
//
// Threads and locks: none of their own. Callers hold the space's "db" mutex (import, snapshot
// making, account creation) or own a private connection (compaction), and own the transaction.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "notebook/board.h"

namespace qv {
class Conn;
}

namespace qv::sync::boot {

using board::Schema;

// ---- batteries (boot_audit_log.cpp) -----------------------------------------------------------

// The strict battery, in order: op shapes (wrapped as audit_imported_op_shapes wraps them), origin
// order, seq holes and foreign keys, tombstoned rows, picture counters, the semantic audit, the
// seed columns, the empty tombstone register. Run before a space becomes the first device of an
// account, before it serves as a snapshot source, and on a compacted restored space.
void strict_battery(const Conn& conn);

// ---- log structure (boot_audit_log.cpp) -------------------------------------------------------

// Every op's payload parses (a member named twice is refused: the SQL audits and replay would read
// different values) and its RemoteOp passes replay's shape check. "op {} 形态不过严格校验:{}".
void audit_op_shapes(const Conn& conn);
// audit_op_shapes with any failure (a failing statement too) as "导入后 op-shape 审计不过:{},整体回滚".
void audit_imported_op_shapes(const Conn& conn);
// op ids are ULID texts (either case), stamps parse, and per origin the stamp rises with origin_seq.
void audit_origin_order(const Conn& conn);
// origin_seq is exactly 1..n per origin; PRAGMA foreign_key_check of the main database is empty.
void audit_seq_holes_and_fks(const Conn& conn);
// No item, topic, picture or comment row survives its tombstone; tombstoned columns carry the marker.
void audit_tombstoned_rows(const Conn& conn);
// Every picture has its counter row and no counter is below its item's highest picture number.
void audit_image_counters(const Conn& conn);

// ---- rows against the log (boot_audit_rows.cpp) -----------------------------------------------

// Every row of the main database against its log: the checks below and the board's column log,
// space, device and comment audits on "本库".
void audit_semantics(const Conn& conn);
// At most one create or image_add per entity.
void audit_create_multiplicity(const Conn& conn);
// The tag links equal the live links of the log's observed-remove set.
void audit_link_or_set(const Conn& conn);
// Counters within bounds, no counter below the log's high-water mark (tombstoned items exempt), and
// every picture row numbered as the log's reconciliation numbers it.
void audit_image_numbering(const Conn& conn);
// Picture rows agree with their image_add: item, MIME, length and, when declared, SHA-256.
void audit_image_payloads(const Conn& conn);
// The registers of one database (schema), named by label ("本机", "快照", "本库") in the texts.
void audit_space_profile(const Conn& conn, Schema schema, std::string_view label);
void audit_device_profile(const Conn& conn, Schema schema, std::string_view label);
void audit_comments(const Conn& conn, Schema schema, std::string_view label);

// ---- counts (boot_counts.cpp) -----------------------------------------------------------------

// Rows that no birth op backs, per table; the six built-in columns are the schema's and exempt.
struct UnbackedCounts {
  int64_t item = 0, topic = 0, link = 0, image = 0, comment = 0, board_column = 0;
  int64_t sum() const { return item + topic + link + image + comment + board_column; }
  friend bool operator==(const UnbackedCounts&, const UnbackedCounts&) = default;
};
UnbackedCounts count_unbacked_rows(const Conn& conn);
inline UnbackedCounts count_rows_without_ops(const Conn& conn) { return count_unbacked_rows(conn); }

// A replicated column and the payload key its create op carries it under (none: the create
// contributes NULL).
struct LwwField {
  std::string_view column;
  std::optional<std::string_view> create_field;
};
inline constexpr std::array<LwwField, 11> ITEM_LWW_FIELDS = {{
    {"content", "content"},
    {"stage", "stage"},
    {"created_at", "created_at"},
    {"due_on", "due_on"},
    {"priority", "priority"},
    {"archived_at", std::nullopt},
    {"sealed_at", std::nullopt},
    {"born_stage", "born_stage"},
    {"position", "position"},
    {"done_at", std::nullopt},
    {"born_device", "born_device"},
}};
inline constexpr std::array<LwwField, 5> TOPIC_LWW_FIELDS = {{
    {"title", "title"},
    {"updated_at", "created_at"},
    {"color", std::nullopt},
    {"position", std::nullopt},
    {"kind", std::nullopt},
}};

// Rows of table that have a create op and whose column IS NOT the winner of the newest of that
// create and the entity's set_fields of the column (SQL IS: NULL equals NULL; a text never equals a
// number). entity is bound as ?1.
int64_t count_field_mismatches(const Conn& conn, Schema schema, std::string_view entity, std::string_view table,
                               std::string_view column, std::optional<std::string_view> create_field);
inline int64_t count_field_mismatches_row(const Conn& conn, Schema schema, std::string_view entity,
                                          std::string_view table, std::string_view column,
                                          std::optional<std::string_view> create_field) {
  return count_field_mismatches(conn, schema, entity, table, column, create_field);
}
// Every field of ITEM_LWW_FIELDS (entity "item") or TOPIC_LWW_FIELDS (entity "topic") in one pass
// over the rows; the counts, in the table's order, equal count_field_mismatches for each field.
// The import and the strict battery use this form.
template <size_t N>
struct FieldMismatches {
  std::array<int64_t, N> counts{};
};
FieldMismatches<11> count_item_field_mismatches(const Conn& conn);
FieldMismatches<5> count_topic_field_mismatches(const Conn& conn);

// An entity that rows of a table stand for: ("item", "items") or ("topic", "topics").
struct EntityTable {
  std::string_view entity, table;
};
inline constexpr EntityTable kItems{"item", "items"};
inline constexpr EntityTable kTopics{"topic", "topics"};

// Operations and their dependencies. An op depends on an entity that has a row, or a create in the
// log, or a tombstone older than the op; an orphan has none of these.
int64_t count_duplicate_creates(const Conn& conn);  // entities, not ops
int64_t count_orphan_set_fields(const Conn& conn, EntityTable of);
int64_t count_set_fields_before_create(const Conn& conn, EntityTable of);
int64_t count_orphan_link_ops(const Conn& conn);
int64_t count_link_ops_before_create(const Conn& conn);
int64_t count_image_adds_before_create(const Conn& conn);
int64_t count_orphan_image_adds(const Conn& conn);
int64_t count_orphan_column_ops(const Conn& conn);
int64_t count_column_ops_before_create(const Conn& conn);
int64_t count_item_stages_without_column(const Conn& conn);
int64_t count_orphan_comment_creates(const Conn& conn);
int64_t count_comment_creates_before_item(const Conn& conn);
int64_t count_origin_seq_gaps(const Conn& conn);  // origins
int64_t count_live_entities_without_row(const Conn& conn, EntityTable of);

// Rows that survive their tombstone, by entity word ("item", "topic", "image", "comment").
enum class Tombstoned { Item, Topic, Image, Comment };
std::string_view entity_word(Tombstoned of);
int64_t count_tombstoned_rows(const Conn& conn, Tombstoned of);
// Columns with a tombstone op and no marker.
int64_t count_untombstoned_columns(const Conn& conn);

// Pictures.
int64_t count_image_payload_mismatch(const Conn& conn);
int64_t count_image_length_mismatch(const Conn& conn);
int64_t count_image_tombstone_item_mismatch(const Conn& conn);
int64_t count_images_without_counter(const Conn& conn);
int64_t count_counters_below_max_seq(const Conn& conn);
int64_t count_bad_image_counters(const Conn& conn, int64_t bound);
// The item's counter, none without a counter row (the audit shows that as None).
std::optional<int64_t> select_image_counter(const Conn& conn, std::string_view item_id);
// The picture's seq, none without a row (the audit skips it).
std::optional<int64_t> select_image_seq(const Conn& conn, std::string_view image_id);

// The register audits' counts, in the order the audits run them.
enum class CommentCount { RowsWithoutCreate, LiveWithoutRow, RowsUnlikeCreate };
int64_t count_comment_audit(const Conn& conn, Schema schema, CommentCount count);
enum class SpaceCount { BadOps, Rows, KeyedRows, Ops, NameMismatch };
int64_t count_space_audit(const Conn& conn, Schema schema, SpaceCount count);
enum class DeviceCount { BadOps, BadRowIds, RowsWithoutOps, DevicesWithoutRow, AliasMismatch };
int64_t count_device_audit(const Conn& conn, Schema schema, DeviceCount count);

// The joiner and the import.
int64_t count_foreign_ops(const Conn& conn, std::string_view device_id);              // origin <> ?1
int64_t count_snapshot_ops_of_origin(const Conn& conn, std::string_view device_id);   // in boot.oplog
int64_t joiner_user_version(const Conn& conn);
int64_t snapshot_user_version(const Conn& conn);

// ---- readers ----------------------------------------------------------------------------------

std::optional<std::string> select_snapshot_device_id(const Conn& conn);  // boot.sync_meta
std::optional<std::string> select_meta_value(const Conn& conn, std::string_view key);
std::optional<std::string> select_max_hlc(const Conn& conn);  // one row, NULL on an empty log
// outer: a space name op exists; inner: its value (none when it cleared the name).
std::optional<std::optional<std::string>> select_latest_space_name_op(const Conn& conn);
// The column's marker; no row is the SqlError NoRow.
std::optional<std::string> select_column_tombstoned_at(const Conn& conn, std::string_view column_id);
bool exists_item_tombstone(const Conn& conn, std::string_view item_id);
// The first row of "PRAGMA main.integrity_check": the joining database alone.
std::string read_integrity_check(const Conn& conn);

}  // namespace qv::sync::boot
