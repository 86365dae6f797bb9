/*
 * Composes the SQL that creates the op log's table or rebuilds it through oplog_new. Both table
 * builders splice the entity and kind pairs from vocabulary() into the table's CHECK. A rebuild
 * then copies the rows, drops the old table, renames the new one and creates the indexes and
 * triggers again, since the old table took them with it.
 */
#include "base/schema/oplog_history_int.h"

#include <fmt/format.h>

#include "base/schema/epoch.h"
#include "base/schema/compose_int.h"

namespace qv::schema {
namespace {

constexpr std::string_view kFirstPairs =
    R"sql(    (entity IN ('item', 'topic') AND kind IN ('create', 'set_field', 'tombstone'))
    OR (entity = 'link' AND kind IN ('link_add', 'link_remove'))
    OR (entity = 'image' AND kind IN ('image_add', 'image_tombstone'))
)sql";
constexpr std::string_view kSpacePair = "    OR (entity = 'space' AND kind = 'set_field')\n";
constexpr std::string_view kDevicePair = "    OR (entity = 'device' AND kind = 'set_field')\n";
constexpr std::string_view kCommentPairs = "    OR (entity = 'comment' AND kind IN ('create', 'tombstone'))\n";

// Pairs only accumulate, so rows admitted earlier still pass after a rebuild: 20 and 24 give the
// first pairs, 28 adds space, 33 device and 35 comment.
std::string vocabulary(int64_t version) {
  std::string pairs(kFirstPairs);
  if (version >= 28) pairs += kSpacePair;
  if (version >= 33) pairs += kDevicePair;
  if (version >= 35) pairs += kCommentPairs;
  return pairs;
}

// origin is not in the column list because SQLite refuses inserts into a generated column.
constexpr std::string_view kCopyAsIs =
    R"sql(INSERT INTO oplog_new (op_id, hlc, entity, entity_id, kind, payload, origin_seq)
SELECT op_id, hlc, entity, entity_id, kind, payload, origin_seq FROM oplog;
)sql";

// The origin is the stamp's text from its 24th character on. Rows from origins a, b, a, in stamp
// order, get 1, 1, 2.
constexpr std::string_view kCopyNumbered =
    R"sql(INSERT INTO oplog_new (op_id, hlc, entity, entity_id, kind, payload, origin_seq)
SELECT op_id, hlc, entity, entity_id, kind, payload,
  ROW_NUMBER() OVER (PARTITION BY substr(hlc, 24) ORDER BY hlc)
FROM oplog;
)sql";

}  // namespace

std::string oplog_first_form() {
  std::string table = fmt::format(R"sql(CREATE TABLE oplog (
  op_id TEXT NOT NULL PRIMARY KEY,
  hlc TEXT NOT NULL,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL CHECK (json_valid(payload)),
  CHECK (
{}  )
);
)sql",
                                  vocabulary(20));
  // The third index is left out here and joins with the numbered form.
  return table + statements({epoch::OPLOG_INDEX_DDL[0], epoch::OPLOG_INDEX_DDL[1], epoch::OPLOG_TRIGGER_DDL[0],
                             epoch::OPLOG_TRIGGER_DDL[1]});
}

std::string oplog_indexes_and_triggers() {
  return statements({epoch::OPLOG_INDEX_DDL[0], epoch::OPLOG_INDEX_DDL[1], epoch::OPLOG_INDEX_DDL[2],
                     epoch::OPLOG_TRIGGER_DDL[0], epoch::OPLOG_TRIGGER_DDL[1]});
}

std::string oplog_rebuild(int64_t version, bool number_per_origin) {
  std::string table = fmt::format(R"sql(DROP TABLE IF EXISTS oplog_new;
CREATE TABLE oplog_new (
  op_id TEXT NOT NULL PRIMARY KEY,
  hlc TEXT NOT NULL,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL CHECK (json_valid(payload)),
  origin_seq INTEGER NOT NULL CHECK (origin_seq >= 1),
  origin TEXT GENERATED ALWAYS AS (substr(hlc, 24)) VIRTUAL,
  CHECK (
{}  )
);
)sql",
                                  vocabulary(version));
  return table + std::string(number_per_origin ? kCopyNumbered : kCopyAsIs) +
         "DROP TABLE oplog;\nALTER TABLE oplog_new RENAME TO oplog;\n" + oplog_indexes_and_triggers();
}

}  // namespace qv::schema
