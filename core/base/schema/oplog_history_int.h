// The op log's earlier forms. Its vocabulary grew version by version (20, 28, 33, 35; the final form,
// of version 37, is epoch::OPLOG_TABLE_DDL); each growth rebuilt the table with its rows unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace qv::schema {

// Version 20: the first log, without per-origin numbering, with its two indexes and two triggers.
std::string oplog_first_form();

// A rebuild by rename into the numbered form with the vocabulary admitted at version (24, 28, 33 or
// 35), recreating the three indexes and two triggers. number_per_origin: version 24's conversion,
// which numbers each origin's rows 1, 2, 3, ... in stamp order; otherwise every row is copied as it is.
// Only valid while no trigger of another table names oplog (renaming re-checks every trigger).
std::string oplog_rebuild(int64_t version, bool number_per_origin);

// The three indexes and two triggers of the numbered log, each statement followed by ";\n".
std::string oplog_indexes_and_triggers();

}  // namespace qv::schema
