// The board's columns as the storage sees them: the facts about built-in columns, the lookups that
// writers make before an item lands in a column, the live-item count and the column listing.
//
// A column is a row of board_column; an item's stage is the id of the column it is in. Rows are
// never deleted: a deleted column keeps its row with tombstoned_at set to the clock stamp of its
// tombstone operation. Columns are always read in the order (position, id); two columns may share
// a key after a merge.
//
// Readers take the space's connection, held by the caller, and throw SqlError; a missing row is an
// absent answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fwd.h"
#include "base/schema/board_seed.h"

namespace qv {
namespace sync::transport {
struct ColumnGateState;
}
}  // namespace qv

namespace qv::board {

// ---- facts about column ids (read nothing, cannot fail) ---------------------------------------

// is_builtin_column(id): one of the six built-in ids (base/schema/board_seed.h).
// "inbox" or "filed".
bool is_idea_column(std::string_view id);
// False only for a built-in id whose title is its seed title byte for byte.
bool is_title_overridden(std::string_view id, std::string_view title);
// Why this column cannot be deleted, or none: every system column, "todo" (where new tasks land)
// and "done" (which carries completion) have a text.
std::optional<std::string> system_column_refusal(std::string_view id, bool system);

// "('inbox', 'filed', 'todo', 'doing', 'confirming', 'done')" and the four task seeds the same way,
// for SQL IN clauses.
std::string builtin_column_ids_sql();
std::string builtin_task_column_ids_sql();

// ---- counts -----------------------------------------------------------------------------------

// Live items of the column: stage equal to the id, archived_at NULL, sealed_at NULL.
int64_t count_live_items(const Conn& conn, std::string_view column_id);
// Rows of the tombstone register; 0 outside a column tombstone write.
int64_t count_tombstone_apply_rows(const Conn& conn);

// ---- lookups ----------------------------------------------------------------------------------

struct ColumnKindState {
  std::string kind;  // "idea" or "task"
  bool tombstoned = false;
};
// The column an item is about to land in; none when no such column exists.
std::optional<ColumnKindState> column_kind_state(const Conn& conn, std::string_view column_id);

struct ColumnSystemTombstone {
  int64_t system = 0;  // 0 or 1, read as an integer
  std::optional<std::string> tombstoned_at;
};
std::optional<ColumnSystemTombstone> select_column_system_tombstone(const Conn& conn, std::string_view column_id);

std::optional<std::string> select_column_position(const Conn& conn, std::string_view column_id);
// The greatest key of all columns, deleted ones included.
std::optional<std::string> select_last_column_position(const Conn& conn);

// The database a column audit reads: the space's own, or the snapshot attached as "boot".
enum class Schema { Own, Boot };
std::string_view schema_prefix(Schema schema);  // "" or "boot."
// The two column fields that operations change.
enum class ColumnField { Title, Position };
std::string_view field_name(ColumnField field);  // "title" or "position"

// The field's stored value; none when the column has no row.
std::optional<std::string> select_column_field(const Conn& conn, Schema schema, ColumnField field,
                                               std::string_view column_id);
// The value of the newest set_field of that field in the log: none when no such operation exists,
// a present row with no value when its value is JSON null.
std::optional<std::optional<std::string>> select_column_field_winner(const Conn& conn, Schema schema,
                                                                     std::string_view column_id, ColumnField field);
// The statement texts of the two readers above (?1 the column id, ?2 the field name for the winner).
std::string column_field_sql(Schema schema, ColumnField field);
std::string column_field_winner_sql(Schema schema);

// ---- listing ----------------------------------------------------------------------------------

// One listed column.
struct BoardColumn {
  std::string id, title, kind;
  bool system = false;
  bool title_overridden = false;
  bool deleted = false;
  int64_t live_items = 0;
  bool deletable = false;
};

// One row of the listing query, in (position, id) order.
struct ColumnRow {
  std::string id, title, kind;
  bool system = false;
  std::string position;
  bool deleted = false;
};
// Every column, deleted ones included, in list order.
std::vector<ColumnRow> select_column_rows(const Conn& conn);
// Turns listed rows into records, counting each column's live items; the first failing count ends
// the listing with its SqlError and no record.
std::vector<BoardColumn> collect_column_rows(const Conn& conn, const std::vector<ColumnRow>& rows);

// ---- the write frame of the board and task operations ------------------------------------------

// Runs body in one transaction (BEGIN, body, COMMIT). body returns false when it wrote nothing worth
// keeping (a drag to the place the card already has): the transaction is then rolled back, so not
// even a latch the gate stored survives. Any failure rolls everything back, op log included; a
// SqlError leaves as the Error with the database's text, a Panic passes through unchanged.
void write_transaction(const Conn& conn, const std::function<bool()>& body);

// ---- column operations ------------------------------------------------------------------------
//
// The four writes take the space's connection and clock (db lock, then clock lock, held by the
// caller) and the gate state the caller collected under the same locks. Each runs in one
// transaction whose first step is sync::transport::board_columns_gate: a refused gate, like every
// other refusal, is the qv::Error with its text and changes nothing. Titles are trimmed of
// White_Space; an empty one and one longer than the content limit are refused before any write.

// Every column, deleted ones included, in (position, id) order, with its live-item count.
std::vector<BoardColumn> list_columns(const Conn& conn);
// A custom task column after every existing column (deleted ones included); returns its id.
std::string create_column(const Conn& conn, clock::Clock& clock, std::string_view title,
                          const sync::transport::ColumnGateState& gate);
void rename_column(const Conn& conn, clock::Clock& clock, std::string_view column_id, std::string_view title,
                   const sync::transport::ColumnGateState& gate);
// Drops the column between the two neighbours (either may be absent); a deleted neighbour's key is
// still used.
void reorder_column(const Conn& conn, clock::Clock& clock, std::string_view column_id,
                    std::optional<std::string_view> previous_id, std::optional<std::string_view> next_id,
                    const sync::transport::ColumnGateState& gate);
// Tombstones a column without live items. The order is fixed by the schema: the tombstone operation
// is logged first, then the register row that authorises the marker, then the marker itself (which
// consumes the register row).
void delete_column(const Conn& conn, clock::Clock& clock, std::string_view column_id,
                   const sync::transport::ColumnGateState& gate);

// The step of rename and reorder: the column exists, is not a system column and is not deleted,
// else the Error naming the action ("改名" or "排序").
void check_column_editable(const Conn& conn, std::string_view column_id, std::string_view action);

}  // namespace qv::board
