// The schema a space database has at version 37: its objects, its texts and its rules.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "board_seed.h"
#include "db.h"
#include "epoch.h"
#include "sql.h"
#include "util/temp_dir.h"

namespace qv {
namespace {

// For an index or trigger, table is the table it belongs to; for a table it is its own name again.
// An index moved to another table therefore fails the comparison even if its name stays.
struct SchemaObject {
  std::string type, name, table;
  bool operator==(const SchemaObject&) const = default;
};

// Leaves out the indexes SQLite makes by itself for PRIMARY KEY and UNIQUE constraints, whose
// names are not chosen by the schema. Other internal tables are not filtered: an AUTOINCREMENT
// column, for instance, would add sqlite_sequence to the result. The sort makes the result
// independent of the order in which objects were created.
std::vector<SchemaObject> schema_objects(const Conn& conn) {
  return query_rows(conn,
                    "SELECT type, name, tbl_name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_autoindex_%' "
                    "ORDER BY type, name",
                    {}, [](const Row& r) { return SchemaObject{r.text(0), r.text(1), r.text(2)}; });
}

std::vector<std::string> columns_of(const Conn& conn, const std::string& table) {
  return query_rows(conn, "SELECT name FROM pragma_table_xinfo(?1) ORDER BY cid", {table},
                    [](const Row& r) { return r.text(0); });
}

// GoogleTest builds a new fixture for each test, so each starts from a database file that db::open
// has just created.
class FreshSpace : public ::testing::Test {
 protected:
  // Must stay declared before conn: members are destroyed in reverse order, so the connection goes
  // before the directory that holds its file.
  test::TempDir dir;
  Conn conn = db::open(dir.file("space.sqlite3"));
};

TEST_F(FreshSpace, ReachesVersion37WithExactlyTheSpecifiedObjects) {
  // user_version is stored in the database file, while foreign_keys is a setting of the connection
  // and is not saved. The second check is thus about what db::open does on every open, not about
  // the schema.
  EXPECT_EQ(pragma_int(conn, std::nullopt, "user_version"), 37);
  EXPECT_EQ(pragma_int(conn, std::nullopt, "foreign_keys"), 1);

  // Has to stay in the order of the query, by type and then by name in byte order, since the
  // vectors are compared position by position. For example, item_topic comes before items because
  // an underscore sorts before the letter s. A new object goes in at its sorted place, not at the
  // end.
  const std::vector<SchemaObject> expected = {
      {"index", "idx_board_column_position", "board_column"},
      {"index", "idx_item_comment_item", "item_comment"},
      {"index", "idx_item_revisions_item_id", "item_revisions"},
      {"index", "idx_item_topic_topic_id", "item_topic"},
      {"index", "idx_items_stage_created", "items"},
      {"index", "idx_items_stage_position", "items"},
      {"index", "idx_items_stage_updated", "items"},
      {"index", "idx_oplog_entity", "oplog"},
      {"index", "idx_oplog_hlc", "oplog"},
      {"index", "idx_oplog_origin_seq", "oplog"},
      {"table", "board_column", "board_column"},
      {"table", "device_profile", "device_profile"},
      {"table", "item_comment", "item_comment"},
      {"table", "item_image", "item_image"},
      {"table", "item_image_counter", "item_image_counter"},
      {"table", "item_image_thumb", "item_image_thumb"},
      {"table", "item_revisions", "item_revisions"},
      {"table", "item_topic", "item_topic"},
      {"table", "items", "items"},
      {"table", "oplog", "oplog"},
      {"table", "space_profile", "space_profile"},
      {"table", "sync_board_column_tombstone_apply", "sync_board_column_tombstone_apply"},
      {"table", "sync_meta", "sync_meta"},
      {"table", "sync_quarantine", "sync_quarantine"},
      {"table", "sync_replay_active", "sync_replay_active"},
      {"table", "topics", "topics"},
      {"trigger", "trg_board_column_birth_immutable", "board_column"},
      {"trigger", "trg_board_column_no_delete", "board_column"},
      {"trigger", "trg_board_column_no_tombstone_nonempty", "board_column"},
      {"trigger", "trg_board_column_system_no_tombstone", "board_column"},
      {"trigger", "trg_board_column_tombstone_consume", "board_column"},
      {"trigger", "trg_board_column_tombstone_reject", "board_column"},
      {"trigger", "trg_comment_born_device_required", "item_comment"},
      {"trigger", "trg_comment_immutable", "item_comment"},
      {"trigger", "trg_item_archive_on_edit", "items"},
      {"trigger", "trg_item_born_device_frozen", "items"},
      {"trigger", "trg_item_born_device_required", "items"},
      {"trigger", "trg_item_born_stage_frozen", "items"},
      {"trigger", "trg_item_born_stage_required", "items"},
      {"trigger", "trg_item_image_immutable", "item_image"},
      {"trigger", "trg_item_no_delete_live_organized", "items"},
      {"trigger", "trg_item_no_insert_done_at", "items"},
      {"trigger", "trg_item_no_insert_sealed", "items"},
      {"trigger", "trg_item_revision_immutable", "item_revisions"},
      {"trigger", "trg_item_seal_only_done", "items"},
      {"trigger", "trg_item_sealed_frozen", "items"},
      {"trigger", "trg_item_sealed_no_delete", "items"},
      {"trigger", "trg_item_stage_kind_coupling_insert", "items"},
      {"trigger", "trg_item_stage_kind_coupling_update", "items"},
      {"trigger", "trg_oplog_immutable", "oplog"},
      {"trigger", "trg_oplog_no_delete", "oplog"},
      {"trigger", "trg_sync_meta_device_id_frozen", "sync_meta"},
      {"trigger", "trg_sync_meta_device_id_no_delete", "sync_meta"},
  };
  // Equality works both ways: an object missing from the database fails, and so does one that is
  // not listed here, such as a leftover table or a view.
  EXPECT_EQ(schema_objects(conn), expected);

  // Readers that select every column rely on this physical order.
  const std::map<std::string, std::vector<std::string>> columns = {
      {"items",
       {"id", "content", "stage", "created_at", "updated_at", "archived_at", "due_on", "priority", "position",
        "sealed_at", "born_stage", "done_at", "born_device"}},
      {"topics", {"id", "title", "created_at", "updated_at", "color", "position", "kind"}},
      {"item_topic", {"item_id", "topic_id"}},
      {"item_revisions", {"revision_id", "item_id", "content", "archived_at"}},
      {"oplog", {"op_id", "hlc", "entity", "entity_id", "kind", "payload", "origin_seq", "origin"}},
      {"sync_meta", {"key", "value"}},
      {"sync_replay_active", {"flag"}},
      {"sync_quarantine",
       {"origin", "op_id", "origin_seq", "op_blob", "op_sha256", "reason", "error_stage", "relay_from_first",
        "relay_from_last", "validator_ver", "at"}},
      {"space_profile", {"key", "name"}},
      {"device_profile", {"device_id", "alias"}},
      {"board_column", {"id", "title", "kind", "system", "position", "created_at", "tombstoned_at"}},
      {"sync_board_column_tombstone_apply", {"column_id", "op_id", "from_hlc", "to_hlc", "mode"}},
      {"item_comment", {"id", "item_id", "content", "created_at", "born_device"}},
      {"item_image_counter", {"item_id", "last_seq"}},
      {"item_image", {"id", "item_id", "seq", "data", "mime", "created_at"}},
      {"item_image_thumb", {"image_id", "spec", "data", "created_at"}},
  };
  // Only the tables named in the map are visited, and nothing compares the map with the object
  // list above. A new table needs an entry in both, or its columns go unchecked. EXPECT lets the
  // loop go on, so one run reports every table that differs.
  for (const auto& [table, names] : columns) EXPECT_EQ(columns_of(conn, table), names) << table;
}

}  // namespace
}  // namespace qv
