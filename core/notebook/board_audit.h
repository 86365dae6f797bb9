// The three audits of a database's board columns against their own rules and op log, and the count
// statements behind the column-log audit. The snapshot import runs them on the joining database and
// on the attached snapshot; the semantic battery and the move between spaces on the space itself.
//
// Each audit reads only and stops at its first failing check: a failure is the qv::Error with that
// check's text (a failing statement included), and the caller abandons the whole operation.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/fwd.h"
#include "notebook/board.h"

namespace qv::board {

// The six seeds: every birth field as migrated; the two system columns also keep their title and
// place and carry no tombstone. Titles and places of the task seeds are the user's.
void audit_seed_columns(const Conn& conn);

// The tombstone register is empty at rest.
void audit_tombstone_apply_empty(const Conn& conn);

// The column log of the database under schema: vocabulary, no operation on a system column, no
// create of a built-in column, every created column has its row, every field equals its log's
// last-writer-wins winner, every marker is the smallest tombstone stamp. label names the database
// in the texts ("本机", "快照", "本库").
void audit_column_log(const Conn& conn, Schema schema, std::string_view label);

// The count statements of the column-log audit; 0 means the rule holds.
enum class AuditCount {
  BadVocabulary,           // board_column ops outside create / set_field title|position / tombstone
  SystemColumnOps,         // any op on "inbox" or "filed"
  BuiltinCreates,          // creates of one of the six seeds
  CreatedWithoutRow,       // column ids with a create and no row
  TombstoneNotMinimum,     // markers other than the smallest tombstone stamp of their log
  TitleMismatches,         // created columns whose title is not their log's winner
  PositionMismatches,      // the same for position
};
// Throws the Error with the database's text when the statement fails.
int64_t count_audit_rows(const Conn& conn, Schema schema, AuditCount count);

// The Debug rendering a value is shown with in the seed-log texts: None, or Some("...") escaped.
std::string debug_form(const std::optional<std::string>& value);

}  // namespace qv::board
