// The schema a space database has at version 37: its objects, its texts and its rules.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/schema/board_seed.h"
#include "base/db.h"
#include "base/schema/epoch.h"
#include "fixtures/schema_fixture.h"
#include "fixtures/schema_v37_golden.h"
#include "base/sql.h"
#include "util/temp_dir.h"

namespace qv {
namespace {

// One row of sqlite_schema reduced to its identity. For an index or trigger, table is the table it
// hangs on; for a table it repeats the name. The CREATE text is left out, so this type cannot
// notice a changed body; the golden dump test covers that.
struct SchemaObject {
  std::string type, name, table;
  // EXPECT_EQ on two vectors compares element by element and needs this operator; a field added to
  // the struct joins the comparison automatically.
  bool operator==(const SchemaObject&) const = default;
};

// Returns the rows sorted by type and then name, so indexes come before tables and tables before
// triggers. An expected list must be written in that same order, because the vectors are compared
// position by position.
std::vector<SchemaObject> schema_objects(const Conn& conn) {
  // SQLite makes the sqlite_autoindex_ entries itself for UNIQUE and PRIMARY KEY constraints, so
  // they are left out. Other internal tables are not filtered: a sqlite_sequence table, which
  // appears once a table uses AUTOINCREMENT, would show up as an unexpected object.
  return query_rows(conn,
                    "SELECT type, name, tbl_name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_autoindex_%' "
                    "ORDER BY type, name",
                    {}, [](const Row& r) {
                      return SchemaObject{r.text(0), r.text(1), r.text(2)};
                    });
}

// Gives a table's column names in physical order. A table that does not exist yields an empty list
// rather than an error, which then fails against the expected names.
std::vector<std::string> columns_of(const Conn& conn, const std::string& table) {
  return query_rows(conn, "SELECT name FROM pragma_table_xinfo(?1) ORDER BY cid", {table},
                    [](const Row& r) { return r.text(0); });
}

// GoogleTest builds a new instance for each TEST_F, so each test starts from its own new database
// file and may drop or insert whatever it likes without disturbing the others.
class FreshSpace : public ::testing::Test {
 protected:
  // Declared before conn because conn's initializer asks it for a path, and because members are
  // destroyed in reverse order: the connection goes away before the directory object does.
  test::TempDir dir;
  // No test takes a separate migration step, so db::open alone has to turn a path with no database
  // into a complete version 37 space.
  Conn conn = db::open(dir.file("space.sqlite3"));
};

// Checks from the outside in: the version number, the connection's foreign key setting, the full
// list of objects, then each table's columns. A schema change has to update the lists here as well
// as the golden dump.
TEST_F(FreshSpace, ReachesVersion37WithExactlyItsObjects) {
  EXPECT_EQ(pragma_int(conn, std::nullopt, "user_version"), 37);
  // SQLite keeps this setting per connection and not in the file, so it shows what db::open did,
  // not what the schema holds. The rules further down about deletes that take dependent rows
  // along, and about a stage naming no column, depend on it being on.
  EXPECT_EQ(pragma_int(conn, std::nullopt, "foreign_keys"), 1);

  // Sorted the way schema_objects sorts, by type and then by name. A new object has to go into its
  // sorted place; appended at the end it would fail even though it exists.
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
  // Comparing the whole vector makes an extra object fail just as a missing one does, so a
  // leftover table or trigger cannot slip in unnoticed.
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
  // Both the names and their order must match. The rule table below relies on the order too, since
  // several of its INSERT statements name no columns: ('c2', 'x', 'idea', 0, 'c0', 't', NULL) only
  // means a user idea column while kind is third and system fourth. The table name is added to the
  // message because one assertion serves the whole map.
  for (const auto& [table, names] : columns) EXPECT_EQ(columns_of(conn, table), names) << table;
}

// Pins the seed rows twice, once as stored by the schema and once as held in board::SEED_COLUMNS,
// against a single expected list. Changing a seed on one side only makes this test fail.
TEST_F(FreshSpace, HoldsExactlyTheSixSeedColumns) {
  // Holds the seven columns of board_column in their physical order, so a stored row and a
  // constant from the C++ table can be brought to the same shape and compared as a whole.
  struct Seed {
    std::string id, title, kind;
    int64_t system;
    std::string position, created_at;
    // Optional because NULL means the column is live; an empty string would be a different value
    // and would not compare equal to std::nullopt.
    std::optional<std::string> tombstoned_at;
    bool operator==(const Seed&) const = default;
  };
  // No WHERE clause, so a seventh row would fail the comparison. The position keys are text, and
  // a0 to a5 sort as text into the order of the expected list.
  auto stored = query_rows(
      conn, "SELECT id, title, kind, system, position, created_at, tombstoned_at FROM board_column ORDER BY position",
      {}, [](const Row& r) {
        return Seed{r.text(0), r.text(1), r.text(2), r.integer(3), r.text(4), r.text(5), r.text_or_null(6)};
      });
  const std::vector<Seed> expected = {
      {"inbox", "未归类", "idea", 1, "a0", "2026-08-24T00:00:00.000Z", std::nullopt},
      {"filed", "已归类", "idea", 1, "a1", "2026-08-24T00:00:00.000Z", std::nullopt},
      {"todo", "待办", "task", 0, "a2", "2026-08-24T00:00:00.000Z", std::nullopt},
      {"doing", "进行中", "task", 0, "a3", "2026-08-24T00:00:00.000Z", std::nullopt},
      {"confirming", "待确认", "task", 0, "a4", "2026-08-24T00:00:00.000Z", std::nullopt},
      {"done", "已完成", "task", 0, "a5", "2026-08-24T00:00:00.000Z", std::nullopt},
  };
  EXPECT_EQ(stored, expected);
  // The domain's table is the same six rows, field by field and in the same order.
  ASSERT_EQ(board::SEED_COLUMNS.size(), expected.size());
  // The size assertion just above is an ASSERT, which leaves the test on a mismatch, so indexing
  // both sequences with the same i stays within bounds.
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& seed = board::SEED_COLUMNS[i];
    // The constants hold system as a truth value while the database stores an integer, hence the
    // conversion to 1 or 0. They carry no tombstone, so std::nullopt is supplied here. The extra
    // parentheses keep the preprocessor from reading the commas inside the braces as separate
    // macro arguments.
    EXPECT_EQ((Seed{std::string(seed.id), std::string(seed.title), std::string(seed.kind), seed.system ? 1 : 0,
                    std::string(seed.position), std::string(seed.created_at), std::nullopt}),
              expected[i]);
  }
  // The seed columns are part of the schema and not recorded as operations, so a new space starts
  // with an empty log.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM oplog"), 0);
}

// Compaction recreates these objects from the shared texts and compares sqlite_schema before and
// after, so the stored texts must be exactly the constants.
TEST_F(FreshSpace, StoresTheSharedOplogAndDeviceIdTextsVerbatim) {
  // Fetches the CREATE text SQLite keeps for one object. That text retains the spacing and
  // comments of the body, so the comparisons below are sensitive to formatting as well as to
  // meaning.
  auto stored_sql = [&](const std::string& name) {
    return query_row(conn, "SELECT sql FROM sqlite_schema WHERE name = ?1", {name},
                     [](const Row& r) { return r.text(0); });
  };
  EXPECT_EQ(stored_sql("oplog"), epoch::render_oplog_ddl());
  // The table text is a template with a {name} placeholder. This makes sure that rendering
  // replaced each occurrence; comparing the stored text with the rendered one would not by itself
  // explain a leftover placeholder.
  EXPECT_EQ(epoch::render_oplog_ddl().find("{name}"), std::string::npos);
  // The arrays are addressed by number from here on, so this also fixes their order: hlc, entity
  // and origin_seq for the indexes, then immutable and no_delete for the triggers. Reordering an
  // array breaks the test even if the schema stays the same.
  EXPECT_EQ(stored_sql("idx_oplog_hlc"), epoch::OPLOG_INDEX_DDL[0]);
  EXPECT_EQ(stored_sql("idx_oplog_entity"), epoch::OPLOG_INDEX_DDL[1]);
  EXPECT_EQ(stored_sql("idx_oplog_origin_seq"), epoch::OPLOG_INDEX_DDL[2]);
  EXPECT_EQ(stored_sql("trg_oplog_immutable"), epoch::OPLOG_TRIGGER_DDL[0]);
  EXPECT_EQ(stored_sql("trg_oplog_no_delete"), epoch::OPLOG_TRIGGER_DDL[1]);
  EXPECT_EQ(stored_sql("trg_sync_meta_device_id_frozen"), epoch::SYNC_META_DEVICE_ID_FROZEN_DDL);

  // What compaction does with them: drop the log, create it again from the texts, same schema rows.
  const std::string before = test::schema_dump(conn);
  // Dropping oplog removes its own indexes and triggers with it, and DROP TABLE does not fire the
  // delete trigger that protects the rows. The device id trigger sits on sync_meta, so it survives
  // that and needs its own DROP before it can be created again.
  exec_batch(conn, "DROP TABLE oplog; DROP TRIGGER trg_sync_meta_device_id_frozen;");
  // The table has to come back first, because the index and trigger texts that follow name it and
  // would fail without it.
  exec(conn, epoch::render_oplog_ddl());
  for (auto text : epoch::OPLOG_INDEX_DDL) exec(conn, text);
  for (auto text : epoch::OPLOG_TRIGGER_DDL) exec(conn, text);
  exec(conn, epoch::SYNC_META_DEVICE_ID_FROZEN_DDL);
  // rootpage differs, so the dump (which leaves it out) is the comparison.
  EXPECT_EQ(test::schema_dump(conn), before);
}

// A presence check for fourteen of the sixteen tables; item_image_thumb and sync_quarantine are
// not in this list. Unlike the exact object list above, it does not care about additional tables.
TEST_F(FreshSpace, HasTheFourteenCoreTables) {
  const std::vector<std::string> core = {"items",
                                         "topics",
                                         "item_topic",
                                         "item_revisions",
                                         "item_image",
                                         "item_image_counter",
                                         "sync_meta",
                                         "oplog",
                                         "sync_replay_active",
                                         "space_profile",
                                         "device_profile",
                                         "item_comment",
                                         "board_column",
                                         "sync_board_column_tombstone_apply"};
  // EXPECT rather than ASSERT lets the loop go on, so a single run names each table that is
  // missing.
  for (const auto& name : core)
    EXPECT_TRUE(query_exists(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", {name})) << name;
}

// The widest check: it compares the dumped schema with a stored copy, so a changed trigger body or
// CHECK expression is noticed even when the names and columns are the same. A deliberate schema
// change has to update the golden text.
TEST_F(FreshSpace, MatchesTheGoldenSchemaDump) { EXPECT_EQ(test::schema_dump(conn), test::SCHEMA_V37_GOLDEN); }

// The born-device guards test that the device_id row exists: without it a NULL comparison would let
// any value pass. A fresh space has no such row until the clock first starts.
TEST_F(FreshSpace, RefusesLocalBirthsBeforeTheDeviceIdExists) {
  // Right in each respect other than the missing device id: born_stage equals stage, and an inbox
  // idea carries no position. That leaves the born-device guard as the one rule that can refuse
  // it.
  const std::string item = fmt::format(
      "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) "
      "VALUES ('i1', 'x', 'inbox', 't', 't', 'inbox', '{}')",
      test::kDevA);
  // FAIL returns from the test function instead of throwing, so the handler below does not catch
  // it. If the insert is admitted, the test stops here and does not go on with a row that should
  // not exist.
  try {
    exec(conn, item);
    FAIL() << "inserted without a device id";
  } catch (const SqlError& e) {
    // The full text is compared because several triggers guard inserts into items; a mere error
    // could come from a different one and hide that the device guard let the row through.
    EXPECT_EQ(e.message(), "新条目必须如实记录出生设备(born_device = 本机 device_id)");
  }
  // The row in sync_replay_active marks writes as trusted, and the born-device guard steps aside
  // while it is there. The same statement that was just refused now goes in, which proves that the
  // guard was the only obstacle and supplies the item that the comment below refers to.
  exec(conn, "INSERT INTO sync_replay_active (flag) VALUES (1)");
  exec(conn, item);
  // The flag has to go before the comment is tried, otherwise the comment's guard would be off too
  // and the insert would be admitted.
  exec(conn, "DELETE FROM sync_replay_active");
  try {
    // The second device's id serves here merely as a well-formed comment id: the table refuses
    // lower-case ids and times without a fraction. With id, time and item all acceptable, only the
    // author rule is left to object.
    exec(conn, fmt::format("INSERT INTO item_comment (id, item_id, content, created_at, born_device) "
                           "VALUES ('{}', 'i1', 'c', '2026-08-24T00:00:00.000Z', '{}')",
                           test::kDevB, test::kDevA));
    FAIL() << "commented without a device id";
  } catch (const SqlError& e) {
    EXPECT_EQ(e.message(), "新留言必须如实记录出生设备(born_device = 本机 device_id)");
  }
}

// ---- The rules the schema enforces a second time ----

enum class Outcome { Ok, Raise, Constraint };
// One row of the rule table: a batch of SQL, whether it runs as a trusted write, and what must
// come of it. Build rows with ok, raises and refused, which fill in the fields that have no
// meaning for the chosen outcome.
struct Rule {
  // Goes into the trace of each failure, and is the only thing that tells apart rules sharing the
  // same statement or message.
  const char* what;
  const char* sql;  // a batch; placeholders {DEV} {DEV2} {COL} {H1}..{H5} are filled in
  bool flag;        // run while sync_replay_active holds its row
  Outcome outcome;
  const char* text;   // Raise: the exact message; Constraint: how SQLite's message begins
  const char* after;  // Ok only: a query that must give 1 afterwards (may be null)
};
// A rule whose batch must succeed. Always spell out flag when giving after: a query written in
// third place would convert from pointer to bool, turn the flag on and not be run as a check.
Rule ok(const char* what, const char* sql, bool flag = false, const char* after = nullptr) {
  return {what, sql, flag, Outcome::Ok, "", after};
}
// A rule that a trigger must refuse through RAISE. The text has to be the complete message, and
// flag comes last because most such rules run as ordinary local writes.
Rule raises(const char* what, const char* sql, const char* text, bool flag = false) {
  return {what, sql, flag, Outcome::Raise, text, nullptr};
}
// A rule that a CHECK, UNIQUE or FOREIGN KEY constraint must refuse. Only the beginning of the
// message is given, since SQLite can append the constraint or column concerned.
Rule refused(const char* what, const char* sql, const char* begins, bool flag = false) {
  return {what, sql, flag, Outcome::Constraint, begins, nullptr};
}

// Raised on insert and on update. In a task column position must be set; in an idea column
// position, due_on and priority must all be NULL. A stage that names no column gets this text as
// well. Trusted writes pass this trigger, so there an unknown stage is stopped by the foreign key
// instead.
constexpr const char* kCoupling = "stage 与列的 kind 耦合:任务列必须有排序键,灵感列必须没有排序键/截止/优先级";
// Applies to live items outside the inbox. In the fixture t_todo is refused, while i_inbox may be
// deleted directly and t_trash may go because archived_at is set. Trusted deletes pass.
constexpr const char* kTrashFirst = "只有未归类(inbox)灵感可直接硬删:其余请先移入回收站再彻底删除";
// Refuses edits while sealed_at is set. Clearing sealed_at together with a new position is the way
// out for a local write; trusted writes may edit a sealed item as it is.
constexpr const char* kSealedFrozen = "已归档的成就不可修改:请先取消归档";
// Changing tombstoned_at needs a row in sync_board_column_tombstone_apply giving column,
// operation, old stamp, new stamp and mode, and the operation must belong to that column and carry
// the new stamp. With the column at H2, apply_min may go to H1 but not H3; epoch_rebase may go to
// H3 but not H1, and may not start from NULL. A successful change consumes the row. Since all
// these refusals share one text, the rule's label says which condition was meant.
constexpr const char* kColumnRegister = "列的墓碑只能由登记的 tombstone writer 改写";
// A trusted write may change seq and nothing is relaxed for the bytes: the rules refuse new data
// even with the flag on.
constexpr const char* kImageImmutable = "item_image 只追加 / 删除,不可修改(换图请删旧加新;回放顺延仅改 seq)";
// These hold for trusted writes as well. The two rules on malformed position keys run with the
// flag on and still expect this message.
constexpr const char* kCheck = "CHECK constraint failed";
// SQLite words a clash on a primary key the same way, so this also serves for the second row in
// sync_replay_active.
constexpr const char* kUnique = "UNIQUE constraint failed";

// A space with a device id, a user column, items in several states, a link, a picture, a comment, and
// tombstone operations for the user column (stamps H1 < H2 < H3), 'filed' (H4) and 'todo' (H5).
constexpr const char* kFixture = R"sql(
INSERT INTO sync_meta (key, value) VALUES ('device_id', '{DEV}'), ('last_hlc', '{H1}');
INSERT INTO board_column (id, title, kind, system, position, created_at)
  VALUES ('{COL}', '我的列', 'task', 0, 'b0', '2026-09-01T00:00:00.000Z');
INSERT INTO items (id, content, stage, created_at, updated_at, position, born_stage, born_device) VALUES
  ('i_inbox', 'idea', 'inbox', 't0', 't0', NULL, 'inbox', '{DEV}'),
  ('t_todo', 'task', 'todo', 't0', 't0', 'a0', 'todo', '{DEV}'),
  ('t_done', 'done', 'done', 't0', 't0', 'a0', 'done', '{DEV}'),
  ('t_sealed', 'sealed', 'done', 't0', 't0', 'a1', 'done', '{DEV}'),
  ('t_trash', 'trashed', 'done', 't0', 't0', 'a2', 'done', '{DEV}');
UPDATE items SET sealed_at = 't1' WHERE id = 't_sealed';
UPDATE items SET archived_at = 't1' WHERE id = 't_trash';
INSERT INTO topics (id, title, created_at, updated_at) VALUES ('tp1', 'topic', 't0', 't0');
INSERT INTO item_topic (item_id, topic_id) VALUES ('i_inbox', 'tp1'), ('t_trash', 'tp1');
INSERT INTO item_image_counter (item_id, last_seq) VALUES ('t_todo', 1);
INSERT INTO item_image (id, item_id, seq, data, mime, created_at) VALUES ('img1', 't_todo', 1, x'89504e47', 'image/png', 't0');
INSERT INTO item_image_thumb (image_id, spec, data, created_at) VALUES ('img1', '144sq-jpeg80', x'ffd8ff', 't0');
INSERT INTO item_comment (id, item_id, content, created_at, born_device)
  VALUES ('{DEV2}', 't_todo', 'comment', '2026-09-01T00:00:00.000Z', '{DEV}');
INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) VALUES
  ('op_c1', '{H1}', 'board_column', '{COL}', 'tombstone', '{}', 1),
  ('op_c2', '{H2}', 'board_column', '{COL}', 'tombstone', '{}', 2),
  ('op_c3', '{H3}', 'board_column', '{COL}', 'tombstone', '{}', 3),
  ('op_filed', '{H4}', 'board_column', 'filed', 'tombstone', '{}', 4),
  ('op_todo', '{H5}', 'board_column', 'todo', 'tombstone', '{}', 5);
)sql";

// Item rows for inserts: every birth field right, so each rule breaks exactly one thing.
#define NEW_ITEM                                                                                \
  "INSERT INTO items (id, content, stage, created_at, updated_at, position, due_on, priority, " \
  "sealed_at, done_at, born_stage, born_device) VALUES "
// Tombstones the user column at H2 through a valid announcement.
#define COL_AT_H2                                                                                       \
  "INSERT INTO sync_board_column_tombstone_apply VALUES ('{COL}', 'op_c2', NULL, '{H2}', 'apply_min');" \
  "UPDATE board_column SET tombstoned_at = '{H2}' WHERE id = '{COL}';"

// Each entry starts from the untouched fixture, so entries are independent and their order is only
// for reading. A refusal should break exactly one thing, and many have a neighbour that is
// admitted with a small change: 131072 thumbnail bytes pass and 131073 do not, priority 3 passes
// and 4 does not. Pairs marked trusted show whether a rule yields to the flag. NEW_ITEM and
// COL_AT_H2 are string literals that join with the literal after them, so COL_AT_H2 ends in its
// own semicolon.
const Rule kRules[] = {
    // Due dates and task attributes.
    refused("impossible due day", "UPDATE items SET due_on = '2026-02-29' WHERE id = 't_todo'", kCheck),
    ok("leap day", "UPDATE items SET due_on = '2028-02-29' WHERE id = 't_todo'"),
    refused("non-canonical due day", "UPDATE items SET due_on = '2026-2-3' WHERE id = 't_todo'", kCheck),
    refused("an instant is no due day", "UPDATE items SET due_on = '2026-02-03T00:00:00Z' WHERE id = 't_todo'", kCheck),
    refused("priority 4", "UPDATE items SET priority = 4 WHERE id = 't_todo'", kCheck),
    ok("priority 3", "UPDATE items SET priority = 3 WHERE id = 't_todo'"),
    refused("key with a digit first", "UPDATE items SET position = '0a' WHERE id = 't_todo'", kCheck, true),
    refused("key with a dash", "UPDATE items SET position = 'a-1' WHERE id = 't_todo'", kCheck, true),

    // Stage coupling by the column's kind.
    raises("idea with a key", NEW_ITEM "('n', 'x', 'inbox', 't', 't', 'a0', NULL, NULL, NULL, NULL, 'inbox', '{DEV}')",
           kCoupling),
    ok("idea with a key, trusted",
       NEW_ITEM "('n', 'x', 'inbox', 't', 't', 'a0', NULL, NULL, NULL, NULL, 'inbox', '{DEV}')", true),
    raises("task without a key", NEW_ITEM "('n', 'x', 'todo', 't', 't', NULL, NULL, NULL, NULL, NULL, 'todo', '{DEV}')",
           kCoupling),
    ok("task in a user column", NEW_ITEM "('n', 'x', '{COL}', 't', 't', 'a0', NULL, 2, NULL, NULL, '{COL}', '{DEV}')"),
    raises("idea with a due day", "UPDATE items SET due_on = '2026-03-01' WHERE id = 'i_inbox'", kCoupling),
    raises("task moved to filed keeps its key", "UPDATE items SET stage = 'filed' WHERE id = 't_todo'", kCoupling),
    ok("task moved to filed keeps its key, trusted", "UPDATE items SET stage = 'filed' WHERE id = 't_todo'", true),
    ok("task moved to filed without key", "UPDATE items SET stage = 'filed', position = NULL WHERE id = 't_todo'"),
    raises("stage naming no column",
           NEW_ITEM "('n', 'x', 'nowhere', 't', 't', 'a0', NULL, NULL, NULL, NULL, 'nowhere', '{DEV}')", kCoupling),
    refused("stage naming no column, trusted",
            NEW_ITEM "('n', 'x', 'nowhere', 't', 't', 'a0', NULL, NULL, NULL, NULL, 'nowhere', '{DEV}')",
            "FOREIGN KEY constraint failed", true),

    // Births.
    raises("insert sealed", NEW_ITEM "('n', 'x', 'done', 't', 't', 'a5', NULL, NULL, 's', NULL, 'done', '{DEV}')",
           "新条目不能直接带归档标记"),
    ok("insert sealed, trusted", NEW_ITEM "('n', 'x', 'done', 't', 't', 'a5', NULL, NULL, 's', 'd', 'todo', NULL)",
       true),
    raises("insert with done_at", NEW_ITEM "('n', 'x', 'done', 't', 't', 'a5', NULL, NULL, NULL, 'd', 'done', '{DEV}')",
           "新条目不能直接带完成时间(done_at 由进入「已完成」时盖)"),
    raises("birth stage missing", NEW_ITEM "('n', 'x', 'inbox', 't', 't', NULL, NULL, NULL, NULL, NULL, NULL, '{DEV}')",
           "新条目必须如实记录出生态(born_stage = 插入时的 stage)"),
    raises("birth stage differs",
           NEW_ITEM "('n', 'x', 'inbox', 't', 't', NULL, NULL, NULL, NULL, NULL, 'filed', '{DEV}')",
           "新条目必须如实记录出生态(born_stage = 插入时的 stage)"),
    raises("birth device missing",
           NEW_ITEM "('n', 'x', 'inbox', 't', 't', NULL, NULL, NULL, NULL, NULL, 'inbox', NULL)",
           "新条目必须如实记录出生设备(born_device = 本机 device_id)"),
    raises("birth device of another device",
           NEW_ITEM "('n', 'x', 'inbox', 't', 't', NULL, NULL, NULL, NULL, NULL, 'inbox', '{DEV2}')",
           "新条目必须如实记录出生设备(born_device = 本机 device_id)"),
    ok("birth device of another device, trusted",
       NEW_ITEM "('n', 'x', 'inbox', 't', 't', NULL, NULL, NULL, NULL, NULL, 'inbox', '{DEV2}')", true),
    raises("birth stage rewritten, trusted", "UPDATE items SET born_stage = 'todo' WHERE id = 't_done'",
           "出生态是史实,不可修改", true),
    raises("birth device rewritten, trusted", "UPDATE items SET born_device = '{DEV2}' WHERE id = 't_done'",
           "出生设备是史实,不可修改", true),

    // Seal and delete guards.
    raises("delete a live task", "DELETE FROM items WHERE id = 't_todo'", kTrashFirst),
    ok("delete a live task, trusted", "DELETE FROM items WHERE id = 't_todo'", true),
    ok("delete a live inbox idea", "DELETE FROM items WHERE id = 'i_inbox'", false,
       "SELECT COUNT(*) = 0 FROM item_topic WHERE item_id = 'i_inbox'"),
    ok("delete a trashed task with its links and revisions",
       "UPDATE items SET content = 'edited' WHERE id = 't_trash'; DELETE FROM items WHERE id = 't_trash'", false,
       "SELECT (SELECT COUNT(*) FROM item_topic) = 1 AND (SELECT COUNT(*) FROM item_revisions) = 0"),
    raises("seal a todo task", "UPDATE items SET sealed_at = 's' WHERE id = 't_todo'",
           "只有「已完成」且不在回收站的任务可以归档"),
    raises("seal a trashed done task", "UPDATE items SET sealed_at = 's' WHERE id = 't_trash'",
           "只有「已完成」且不在回收站的任务可以归档"),
    ok("seal a live done task", "UPDATE items SET sealed_at = 's' WHERE id = 't_done'"),
    raises("edit a sealed task", "UPDATE items SET content = 'new' WHERE id = 't_sealed'", kSealedFrozen),
    ok("edit a sealed task, trusted", "UPDATE items SET content = 'new' WHERE id = 't_sealed'", true),
    ok("unseal with a new key", "UPDATE items SET sealed_at = NULL, position = 'a9' WHERE id = 't_sealed'"),
    raises("delete a sealed task", "DELETE FROM items WHERE id = 't_sealed'",
           "已归档的成就不可删除:先「取消归档」回看板,再走回收站"),
    ok("delete a sealed task, trusted", "DELETE FROM items WHERE id = 't_sealed'", true),
    ok("delete a topic keeps its items", "DELETE FROM topics WHERE id = 'tp1'", false,
       "SELECT (SELECT COUNT(*) FROM item_topic) = 0 AND (SELECT COUNT(*) FROM items) = 5"),

    // Revision archiving.
    ok("same content archives nothing", "UPDATE items SET content = 'idea' WHERE id = 'i_inbox'", false,
       "SELECT COUNT(*) = 0 FROM item_revisions"),
    ok("changed content archives the old text", "UPDATE items SET content = 'idea 2' WHERE id = 'i_inbox'", false,
       "SELECT COUNT(*) = 1 AND MIN(content) = 'idea' AND MIN(item_id) = 'i_inbox'"
       " AND MIN(archived_at) GLOB "
       "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z'"
       " FROM item_revisions"),
    ok("replayed edits archive too", "UPDATE items SET content = 'idea 3' WHERE id = 'i_inbox'", true,
       "SELECT COUNT(*) = 1 FROM item_revisions"),
    raises("revisions are append-only, trusted",
           "UPDATE items SET content = 'idea 4' WHERE id = 'i_inbox'; UPDATE item_revisions SET content = 'forged'",
           "历史版本不可修改(item_revisions 只追加)", true),

    // Op log vocabulary and immutability.
    refused("space create", "INSERT INTO oplog VALUES ('o', '{H6}', 'space', 'profile', 'create', '{}', 9)", kCheck),
    ok("space set_field", "INSERT INTO oplog VALUES ('o', '{H6}', 'space', 'profile', 'set_field', '{}', 9)"),
    refused("comment set_field", "INSERT INTO oplog VALUES ('o', '{H6}', 'comment', 'c', 'set_field', '{}', 9)",
            kCheck),
    ok("device set_field", "INSERT INTO oplog VALUES ('o', '{H6}', 'device', '{DEV}', 'set_field', '{}', 9)"),
    ok("board column create", "INSERT INTO oplog VALUES ('o', '{H6}', 'board_column', '{COL}', 'create', '{}', 9)"),
    refused("payload not JSON", "INSERT INTO oplog VALUES ('o', '{H6}', 'item', 'i', 'create', '{', 9)", kCheck),
    refused("origin_seq 0", "INSERT INTO oplog VALUES ('o', '{H6}', 'item', 'i', 'create', '{}', 0)", kCheck),
    refused("stamp reused", "INSERT INTO oplog VALUES ('o', '{H1}', 'item', 'i', 'create', '{}', 9)", kUnique),
    refused("number reused by its origin", "INSERT INTO oplog VALUES ('o', '{H6}', 'item', 'i', 'create', '{}', 1)",
            kUnique),
    ok("origin is the stamp's device", "SELECT 1", false,
       "SELECT COUNT(*) = 5 FROM oplog WHERE origin = '{DEV2}' AND origin = substr(hlc, length(hlc) - 25)"),
    raises("update an op, trusted", "UPDATE oplog SET payload = '[]' WHERE op_id = 'op_c1'", "op 是史实,不可改写",
           true),
    raises("delete an op, trusted", "DELETE FROM oplog WHERE op_id = 'op_c1'", "op 是史实,不可删除", true),

    // The device id and the trusted-write flag.
    raises("rewrite the device id, trusted", "UPDATE sync_meta SET value = '{DEV2}' WHERE key = 'device_id'",
           "设备身份不可改写", true),
    raises("delete the device id", "DELETE FROM sync_meta WHERE key = 'device_id'", "设备身份不可删除"),
    ok("last_hlc moves", "UPDATE sync_meta SET value = '{H2}' WHERE key = 'last_hlc'"),
    refused("a second flag row", "INSERT INTO sync_replay_active (flag) VALUES (1)", kUnique, true),
    refused("flag 2", "INSERT INTO sync_replay_active (flag) VALUES (2)", kCheck),

    // The tombstone register of board columns.
    raises("marker without announcement", "UPDATE board_column SET tombstoned_at = '{H2}' WHERE id = '{COL}'",
           kColumnRegister),
    ok("first marker announced", COL_AT_H2, false,
       "SELECT (SELECT tombstoned_at FROM board_column WHERE id = '{COL}') = '{H2}'"
       " AND NOT EXISTS (SELECT 1 FROM sync_board_column_tombstone_apply)"),
    raises("announcement backed by another stamp",
           "INSERT INTO sync_board_column_tombstone_apply VALUES ('{COL}', 'op_c1', NULL, '{H2}', 'apply_min');"
           "UPDATE board_column SET tombstoned_at = '{H2}' WHERE id = '{COL}'",
           kColumnRegister),
    raises("announcement backed by another column's op",
           "INSERT INTO sync_board_column_tombstone_apply VALUES ('{COL}', 'op_todo', NULL, '{H5}', 'apply_min');"
           "UPDATE board_column SET tombstoned_at = '{H5}' WHERE id = '{COL}'",
           kColumnRegister),
    ok("apply_min lowers",
       COL_AT_H2 "INSERT INTO sync_board_column_tombstone_apply VALUES ('{COL}', 'op_c1', '{H2}', '{H1}', 'apply_min');"
                 "UPDATE board_column SET tombstoned_at = '{H1}' WHERE id = '{COL}'"),
    raises("apply_min may not raise",
           COL_AT_H2
           "INSERT INTO sync_board_column_tombstone_apply VALUES ('{COL}', 'op_c3', '{H2}', '{H3}', 'apply_min');"
           "UPDATE board_column SET tombstoned_at = '{H3}' WHERE id = '{COL}'",
           kColumnRegister),
    ok("epoch_rebase raises", COL_AT_H2
       "INSERT INTO sync_board_column_tombstone_apply VALUES ('{COL}', 'op_c3', '{H2}', '{H3}', 'epoch_rebase');"
       "UPDATE board_column SET tombstoned_at = '{H3}' WHERE id = '{COL}'"),
    raises("epoch_rebase may not lower",
           COL_AT_H2
           "INSERT INTO sync_board_column_tombstone_apply VALUES ('{COL}', 'op_c1', '{H2}', '{H1}', 'epoch_rebase');"
           "UPDATE board_column SET tombstoned_at = '{H1}' WHERE id = '{COL}'",
           kColumnRegister),
    raises("epoch_rebase of a live column",
           "INSERT INTO sync_board_column_tombstone_apply VALUES ('{COL}', 'op_c2', NULL, '{H2}', 'epoch_rebase');"
           "UPDATE board_column SET tombstoned_at = '{H2}' WHERE id = '{COL}'",
           kColumnRegister),
    ok("same marker again needs no announcement",
       COL_AT_H2 "UPDATE board_column SET tombstoned_at = '{H2}' WHERE id = '{COL}'"),
    raises("never revived, announced or not",
           COL_AT_H2
           "INSERT INTO sync_board_column_tombstone_apply VALUES ('{COL}', 'op_c2', '{H2}', '{H2}', 'apply_min');"
           "UPDATE board_column SET tombstoned_at = NULL WHERE id = '{COL}'",
           kColumnRegister),
    raises("NULL over NULL in a title update",
           "UPDATE board_column SET title = 'x', tombstoned_at = NULL WHERE id = 'doing'", kColumnRegister),
    ok("title alone", "UPDATE board_column SET title = 'x' WHERE id = 'doing'"),
    raises("system column, announced",
           "INSERT INTO sync_board_column_tombstone_apply VALUES ('filed', 'op_filed', NULL, '{H4}', 'apply_min');"
           "UPDATE board_column SET tombstoned_at = '{H4}' WHERE id = 'filed'",
           "系统列不可删除", true),
    raises("column with a live item, announced",
           "INSERT INTO sync_board_column_tombstone_apply VALUES ('todo', 'op_todo', NULL, '{H5}', 'apply_min');"
           "UPDATE board_column SET tombstoned_at = '{H5}' WHERE id = 'todo'",
           "该列还有未归档条目,请先移走再删除"),
    ok("column with a live item, announced and trusted",
       "INSERT INTO sync_board_column_tombstone_apply VALUES ('todo', 'op_todo', NULL, '{H5}', 'apply_min');"
       "UPDATE board_column SET tombstoned_at = '{H5}' WHERE id = 'todo'",
       true, "SELECT COUNT(*) = 1 FROM items WHERE stage = 'todo'"),
    raises("kind changed", "UPDATE board_column SET kind = 'idea' WHERE id = '{COL}'",
           "kind/system 是出生字段,不可改写"),
    raises("system changed", "UPDATE board_column SET system = 1 WHERE id = '{COL}'",
           "kind/system 是出生字段,不可改写"),
    raises("column deleted, trusted", "DELETE FROM board_column WHERE id = '{COL}'", "列是史实,只可 tombstone 不可删行",
           true),
    refused("user idea column", "INSERT INTO board_column VALUES ('c2', 'x', 'idea', 0, 'c0', 't', NULL)", kCheck),

    // Pictures, thumbnails and comments.
    ok("thumbnail of 131072 bytes", "UPDATE item_image_thumb SET data = zeroblob(131072) WHERE image_id = 'img1'"),
    refused("thumbnail of 131073 bytes", "UPDATE item_image_thumb SET data = zeroblob(131073) WHERE image_id = 'img1'",
            kCheck),
    refused("thumbnail of no format", "UPDATE item_image_thumb SET spec = '' WHERE image_id = 'img1'", kCheck),
    refused("picture as bmp", "INSERT INTO item_image VALUES ('img2', 't_todo', 2, x'00', 'image/bmp', 't')", kCheck),
    ok("picture as gif", "INSERT INTO item_image VALUES ('img2', 't_todo', 2, x'00', 'image/gif', 't')"),
    refused("empty picture", "INSERT INTO item_image VALUES ('img2', 't_todo', 2, x'', 'image/gif', 't')", kCheck),
    refused("picture as text", "INSERT INTO item_image VALUES ('img2', 't_todo', 2, 'abc', 'image/gif', 't')", kCheck),
    refused("number taken in the item", "INSERT INTO item_image VALUES ('img2', 't_todo', 1, x'00', 'image/gif', 't')",
            kUnique),
    ok("same number in another item", "INSERT INTO item_image VALUES ('img2', 't_done', 1, x'00', 'image/gif', 't')"),
    raises("renumber a picture", "UPDATE item_image SET seq = 5 WHERE id = 'img1'", kImageImmutable),
    ok("renumber a picture, trusted", "UPDATE item_image SET seq = 5 WHERE id = 'img1'", true),
    raises("replace picture bytes, trusted", "UPDATE item_image SET data = x'01' WHERE id = 'img1'", kImageImmutable,
           true),
    ok("a picture's delete takes its thumbnail, not the counter", "DELETE FROM item_image WHERE id = 'img1'", false,
       "SELECT NOT EXISTS (SELECT 1 FROM item_image_thumb)"
       " AND (SELECT last_seq FROM item_image_counter WHERE item_id = 't_todo') = 1"),
    ok("an item's delete takes everything hanging off it", "DELETE FROM items WHERE id = 't_todo'", true,
       "SELECT NOT EXISTS (SELECT 1 FROM item_image) AND NOT EXISTS (SELECT 1 FROM item_image_thumb)"
       " AND NOT EXISTS (SELECT 1 FROM item_image_counter) AND NOT EXISTS (SELECT 1 FROM item_comment)"),
    refused("comment time without fraction",
            "INSERT INTO item_comment VALUES ('{DEV}', 't_todo', 'c', '2026-09-01T00:00:00Z', '{DEV}')", kCheck),
    refused("comment id in lower case",
            "INSERT INTO item_comment VALUES (lower('{DEV}'), 't_todo', 'c', '2026-09-01T00:00:00.000Z', '{DEV}')",
            kCheck),
    raises("comment without author",
           "INSERT INTO item_comment VALUES ('{DEV}', 't_todo', 'c', '2026-09-01T00:00:00.000Z', NULL)",
           "新留言必须如实记录出生设备(born_device = 本机 device_id)"),
    ok("moved comment without author, trusted",
       "INSERT INTO item_comment VALUES ('{DEV}', 't_todo', 'c', '2026-09-01T00:00:00.000Z', NULL)", true),
    raises("edit a comment, trusted", "UPDATE item_comment SET content = 'changed'", "留言不可编辑(只增与删),行是史实",
           true),

    // Profiles and quarantine.
    refused("space profile key", "INSERT INTO space_profile VALUES ('other', 'x')", kCheck),
    ok("space name cleared", "INSERT INTO space_profile VALUES ('profile', NULL)"),
    refused("device id of 25", "INSERT INTO device_profile VALUES (substr('{DEV}', 2), 'x')", kCheck),
    refused("device id in lower case", "INSERT INTO device_profile VALUES (lower('{DEV}'), 'x')", kCheck),
    refused("quarantine without record or digest",
            "INSERT INTO sync_quarantine VALUES ('{DEV2}', 'o', 1, NULL, NULL, 'r', 'shape', NULL, NULL, 1, 't')",
            kCheck),
    refused("quarantine stage",
            "INSERT INTO sync_quarantine VALUES ('{DEV2}', 'o', 1, x'00', NULL, 'r', 'parse', NULL, NULL, 1, 't')",
            kCheck),
};

// Takes the text by value so the shared template stays as it is. Braces that match no key are left
// alone, which is why the JSON payload '{}' in the fixture survives.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  // The search goes on after the inserted value, so a value containing its own key cannot loop
  // forever. Because the keys include the closing brace, {DEV} does not match inside {DEV2}, and
  // the order in which the map yields them does not matter.
  for (const auto& [key, value] : values)
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  return text;
}

// Loads the fixture once and then judges each rule inside a transaction that is rolled back. This
// avoids a new database per rule and still gives each the same starting state.
TEST(SchemaRules, EachRuleRefusesOrAdmitsItsStatement) {
  test::TempDir dir;
  Conn conn = db::open(dir.file("space.sqlite3"));
  // The stamps differ only in their first number, 1001 to 1006, which gives the order H1 < H2 that
  // the tombstone rules need. All are made with the second device's id, so the log's origin is
  // {DEV2} while births carry {DEV}; one rule checks this by taking the last 26 characters of hlc.
  // H6 is absent from the fixture and therefore free for new operations, whereas reusing H1 must
  // hit the unique stamp.
  const std::map<std::string, std::string> values = {
      {"{DEV}", std::string(test::kDevA)},       {"{DEV2}", std::string(test::kDevB)},
      {"{COL}", "01HQCCCCCCCCCCCCCCCCCCCCCC"},   {"{H1}", test::hlc(1001, 0, test::kDevB)},
      {"{H2}", test::hlc(1002, 0, test::kDevB)}, {"{H3}", test::hlc(1003, 0, test::kDevB)},
      {"{H4}", test::hlc(1004, 0, test::kDevB)}, {"{H5}", test::hlc(1005, 0, test::kDevB)},
      {"{H6}", test::hlc(1006, 0, test::kDevB)},
  };
  // Runs without the flag, so the fixture must itself obey the local rules. The device id is
  // written first because births are checked against it, the user column precedes the items, and
  // sealed_at is set by an UPDATE because inserting a sealed item is refused.
  exec_batch(conn, fill(kFixture, values));

  for (const Rule& rule : kRules) {
    // Lives for one pass of the loop and adds the rule's label to whatever fails in it, including
    // failures raised from the shared assertions below.
    SCOPED_TRACE(rule.what);
    Transaction txn(conn);
    // Written after the transaction has begun, so the rollback takes it away again. Outside of it,
    // the flag would stay on and switch off guards for the rules that follow.
    if (rule.flag) exec(conn, "INSERT INTO sync_replay_active (flag) VALUES (1)");
    // Kept outside the try block so that the outcome is judged in one place: empty means the batch
    // was admitted, which is itself a failure for two of the three outcomes.
    std::optional<SqlError> failure;
    try {
      // Catches only SqlError; any other exception ends the whole test. In a batch of several
      // statements the earlier ones prepare the case: the append-only rule first edits an item so
      // that a revision row exists, since an UPDATE touching no rows would fire no row trigger.
      exec_batch(conn, fill(rule.sql, values));
    } catch (const SqlError& e) {
      failure = e;
    }
    switch (rule.outcome) {
      case Outcome::Ok:
        if (failure) {
          // ADD_FAILURE records the problem and carries on, so the rollback is still reached and
          // the remaining rules still run. FAIL would leave the test at the first broken rule.
          ADD_FAILURE() << failure->what();
        } else if (rule.after) {
          // The query runs in the same transaction and so sees the batch's effects. SQL
          // comparisons yield 1 or 0, which makes 1 mean that the statement held. For the deleted
          // trashed task, the fixture's two topic links drop to one and the revision made by the
          // edit is gone, so both halves are true.
          EXPECT_EQ(query_int(conn, fill(rule.after, values)), 1) << rule.after;
        }
        break;
      case Outcome::Raise:
        if (!failure) {
          ADD_FAILURE() << "admitted";
        } else {
          // This extended code is what RAISE in a trigger produces. It separates a refusal by a
          // trigger from one by a CHECK or a key, which would carry a different code.
          EXPECT_EQ(failure->code(), SQLITE_CONSTRAINT_TRIGGER);
          // Exact equality shows which trigger spoke. Deleting t_sealed must give the text about
          // sealed items, not the one about moving an item to the trash first, though that item is
          // also live and outside the inbox.
          EXPECT_EQ(failure->message(), rule.text);
        }
        break;
      case Outcome::Constraint:
        if (!failure) {
          ADD_FAILURE() << "admitted";
        } else {
          // Rules out other SQL errors, such as a misspelt table in the rule's own text, which
          // would otherwise look like a refusal.
          EXPECT_TRUE(failure->is_constraint());
          // Searching backwards from position 0 can match only at the very start, so this is a
          // prefix test: it gives 0 for a message beginning with the text and npos for anything
          // else. The full message is printed because the tail names the constraint or columns.
          EXPECT_EQ(failure->message().rfind(rule.text, 0), 0u) << failure->message();
        }
        break;
    }
    // Undoes the batch and the flag row whether the batch succeeded or threw. Without it, the user
    // column tombstoned at H2 by one rule would no longer have the NULL marker that the next
    // announcements state as the old value.
    txn.rollback();
  }
}

}  // namespace
}  // namespace qv
