// The count statements and readers of the audit battery and the snapshot import.
//
// Every statement here lives on a Stmt of its own for the call only: a statement left on the
// attached "boot" schema would make the import's DETACH fail.
#include "audit/boot_audit.h"

#include <fmt/format.h>

#include "base/sql.h"
#include "notebook/board.h"

namespace qv::sync::boot {
namespace {

// Runs a statement that yields one integer in its first column. An aggregate without GROUP BY
// returns a row even on an empty table, so no_row signals a statement of another kind.
int64_t count_of(const Conn& conn, std::string_view sql, const Params& params = {}) {
  Stmt stmt(conn, sql);
  stmt.bind(params);
  if (!stmt.step()) throw SqlError::no_row();
  return stmt.row().integer(0);
}

// Maps the first row through fn, or gives none when there is no row; further rows are not read.
// When fn itself returns an optional, the result is nested: the outer level says whether a row
// exists, the inner whether its value is NULL. fn must return values that own their data, because
// the statement ends with this call.
template <class Fn>
auto row_of(const Conn& conn, std::string_view sql, const Params& params, Fn&& fn)
    -> std::optional<decltype(fn(std::declval<const Row&>()))> {
  Stmt stmt(conn, sql);
  stmt.bind(params);
  if (!stmt.step()) return std::nullopt;
  return fn(stmt.row());
}

// The prefix goes directly before a table name, so it brings its own dot or is empty.
std::string_view prefix(Schema schema) { return board::schema_prefix(schema); }

// The seed ids for SQL IN: "('inbox', 'filed', 'todo', 'doing', 'confirming', 'done')".
std::string seed_ids_sql() {
  // The ids are pasted between single quotes as they are, so a seed id must not contain a quote.
  std::string out = "(";
  for (const board::SeedColumn& seed : board::SEED_COLUMNS) {
    // The text starts out as "(", so a length above 1 means that an id is already there and a
    // comma is due.
    if (out.size() > 1) out += ", ";
    out += fmt::format("'{}'", seed.id);
  }
  return out + ")";
}

}  // namespace

// ---- birth backing ----------------------------------------------------------------------------

UnbackedCounts count_unbacked_rows(const Conn& conn) {
  UnbackedCounts c;
  // Each of the six counts compares a table with the birth kind of its entity: create for items,
  // topics, comments and columns, link_add for links, image_add for pictures.
  c.item = count_of(conn,
                    "SELECT COUNT(*) FROM items WHERE id NOT IN (SELECT entity_id FROM oplog WHERE entity = 'item' "
                    "AND kind = 'create')");
  c.topic = count_of(conn,
                     "SELECT COUNT(*) FROM topics WHERE id NOT IN (SELECT entity_id FROM oplog WHERE entity = 'topic' "
                     "AND kind = 'create')");
  // A link row has no id column in this statement; its op is found under the item id and topic id
  // joined by a colon, the same key that audit_link_or_set builds.
  c.link = count_of(conn,
                    "SELECT COUNT(*) FROM item_topic it WHERE NOT EXISTS (SELECT 1 FROM oplog WHERE entity = 'link' "
                    "AND kind = 'link_add' AND entity_id = it.item_id || ':' || it.topic_id)");
  c.image = count_of(conn,
                     "SELECT COUNT(*) FROM item_image WHERE id NOT IN (SELECT entity_id FROM oplog WHERE entity = "
                     "'image' AND kind = 'image_add')");
  c.comment = count_of(conn,
                       "SELECT COUNT(*) FROM item_comment WHERE id NOT IN (SELECT entity_id FROM oplog WHERE entity = "
                       "'comment' AND kind = 'create')");
  // The seeds are exempt by id, so a seed row passes with or without a create op.
  c.board_column = count_of(conn, fmt::format("SELECT COUNT(*) FROM board_column WHERE id NOT IN {} AND id NOT IN "
                                              "(SELECT entity_id FROM oplog WHERE entity = 'board_column' AND kind = "
                                              "'create')",
                                              seed_ids_sql()));
  return c;
}

// ---- last-writer-wins -------------------------------------------------------------------------

int64_t count_field_mismatches(const Conn& conn, Schema schema, std::string_view entity, std::string_view table,
                               std::string_view column, std::optional<std::string_view> create_field) {
  // The prefix stands before the table and before all three uses of oplog. Mixing schemas would
  // compare one database's rows with the other's log.
  const std::string_view p = prefix(schema);
  // A field that the create does not carry still takes part with NULL at the create's stamp, so a
  // row that was never set must hold NULL.
  const std::string create_value =
      create_field ? fmt::format("json_extract(payload, '$.{}')", *create_field) : std::string("NULL");
  const std::string sql = fmt::format(
      "SELECT COUNT(*) FROM {}{} t WHERE EXISTS (SELECT 1 FROM {}oplog WHERE entity = ?1 AND entity_id = t.id AND "
      "kind = 'create') AND NOT (t.{} IS ( SELECT value FROM ( SELECT hlc, {} AS value FROM {}oplog WHERE entity = "
      "?1 AND entity_id = t.id AND kind = 'create' UNION ALL SELECT hlc, json_extract(payload, '$.value') AS value "
      "FROM {}oplog WHERE entity = ?1 AND entity_id = t.id AND kind = 'set_field' AND json_extract(payload, "
      "'$.field') = '{}') ORDER BY hlc DESC LIMIT 1))",
      p, table, p, column, create_value, p, p, column);
  // One bound value serves every ?1 in the statement.
  return count_of(conn, sql, {entity});
}

namespace {

// All fields of one entity in one pass. The newest create of each row (a bare column beside MAX
// takes the values of the row holding the maximum) is set against, per field, the newest
// set_field of that field, found by one grouping of the entity's set_fields. The winner is the
// later of the two stamps; stamps are unique, so the rule equals the per-field statement's
// "ORDER BY hlc DESC LIMIT 1". The compared value is an expression without affinity on both forms,
// so SQL IS compares exactly as the per-field statement does.
template <size_t N>
FieldMismatches<N> all_field_mismatches(const Conn& conn, std::string_view entity, std::string_view table,
                                        const std::array<LwwField, N>& fields) {
  std::string pivot, sums;
  for (size_t i = 0; i < N; ++i) {
    const LwwField& f = fields[i];
    // Turns the rows per field into columns h0, v0, h1, v1 and so on. The inner grouping leaves
    // one row per entity and field, so MAX merely picks that row's value and does not compare
    // several. A set_field that wrote NULL still leaves its stamp in h, so it can win with NULL.
    pivot += fmt::format(", MAX(CASE WHEN field = '{0}' THEN h END) AS h{1}, MAX(CASE WHEN field = '{0}' THEN value "
                         "END) AS v{1}",
                         f.column, i);
    // The create's payload comes from the row aliased c, the newest create of the entity.
    const std::string create_value =
        f.create_field ? fmt::format("json_extract(c.payload, '$.{}')", *f.create_field) : std::string("NULL");
    // Without a set_field the stamp h is NULL, the comparison is not true and CASE falls to the
    // create's value. IS yields 0 or 1 and never NULL, so SUM counts the mismatches. Over no rows
    // SUM is NULL, which COALESCE turns into 0.
    sums += fmt::format("{}COALESCE(SUM(NOT (t.{} IS CASE WHEN s.h{} > c.hlc THEN s.v{} ELSE {} END)), 0)",
                        i ? ", " : "", f.column, i, i, create_value);
  }
  // The inner join to the creates leaves out rows without one, as the EXISTS of the per-field
  // statement does. The left join to the set_fields keeps rows whose fields were never set after
  // creation.
  const std::string sql = fmt::format(
      "SELECT {0} FROM {1} t JOIN (SELECT entity_id, payload, MAX(hlc) AS hlc FROM oplog WHERE entity = ?1 AND kind "
      "= 'create' GROUP BY entity_id) c ON c.entity_id = t.id LEFT JOIN (SELECT entity_id{2} FROM (SELECT entity_id, "
      "field, value, MAX(hlc) AS h FROM (SELECT entity_id, json_extract(payload, '$.field') AS field, "
      "json_extract(payload, '$.value') AS value, hlc FROM oplog WHERE entity = ?1 AND kind = 'set_field') GROUP BY "
      "entity_id, field) GROUP BY entity_id) s ON s.entity_id = t.id",
      sums, table, pivot);
  Stmt stmt(conn, sql);
  stmt.bind({entity});
  if (!stmt.step()) throw SqlError::no_row();
  FieldMismatches<N> out;
  // Result column i is the sum built for fields[i], so the counts keep the order of the field
  // table.
  for (size_t i = 0; i < N; ++i) out.counts[i] = stmt.row().integer(static_cast<int>(i));
  return out;
}

}  // namespace

// The array size in the return type has to match the length of ITEM_LWW_FIELDS; a new field there
// needs a new size here, or the call does not compile.
FieldMismatches<11> count_item_field_mismatches(const Conn& conn) {
  return all_field_mismatches(conn, kItems.entity, kItems.table, ITEM_LWW_FIELDS);
}

// In this table updated_at is paired with the create's created_at, so a topic without later
// updates must show its creation time in updated_at.
FieldMismatches<5> count_topic_field_mismatches(const Conn& conn) {
  return all_field_mismatches(conn, kTopics.entity, kTopics.table, TOPIC_LWW_FIELDS);
}

// ---- operations and their dependencies --------------------------------------------------------

int64_t count_duplicate_creates(const Conn& conn) {
  // Grouping covers entity and id together, so an item and a topic with the same id are not
  // duplicates. An entity with three creates counts once.
  return count_of(conn,
                  "SELECT COUNT(*) FROM (SELECT entity, entity_id FROM oplog WHERE kind IN ('create', 'image_add') "
                  "GROUP BY entity, entity_id HAVING COUNT(*) > 1)");
}

int64_t count_orphan_set_fields(const Conn& conn, EntityTable of) {
  // A create excuses the op whatever its stamp; one that comes too late is left to
  // count_set_fields_before_create. A tombstone excuses it only when older: with no row and no
  // create, a tombstone before the set_field passes and one after it leaves an orphan.
  return count_of(conn,
                  fmt::format("SELECT COUNT(*) FROM oplog o WHERE o.entity = ?1 AND o.kind = 'set_field' AND NOT "
                              "EXISTS (SELECT 1 FROM {} r WHERE r.id = o.entity_id) AND NOT EXISTS (SELECT 1 FROM "
                              "oplog x WHERE x.entity = ?1 AND x.entity_id = o.entity_id AND (x.kind = 'create' OR "
                              "(x.kind = 'tombstone' AND x.hlc < o.hlc)))",
                              of.table),
                  {of.entity});
}

// Equal stamps count as too late, since the create must be strictly older than the op that depends
// on it.
int64_t count_set_fields_before_create(const Conn& conn, EntityTable of) {
  return count_of(conn,
                  "SELECT COUNT(*) FROM oplog o WHERE o.entity = ?1 AND o.kind = 'set_field' AND EXISTS (SELECT 1 "
                  "FROM oplog c WHERE c.entity = ?1 AND c.entity_id = o.entity_id AND c.kind = 'create' AND c.hlc >= "
                  "o.hlc)",
                  {of.entity});
}

// The rule for set_field orphans applied to both parents, whose ids are read from the payload and
// not from the link's own id. An op that lacks both its item and its topic is still counted once,
// because the two tests are joined by OR.
int64_t count_orphan_link_ops(const Conn& conn) {
  return count_of(
      conn,
      "SELECT COUNT(*) FROM oplog o WHERE o.entity = 'link' AND o.kind IN ('link_add','link_remove') AND ( (NOT "
      "EXISTS (SELECT 1 FROM items i WHERE i.id = json_extract(o.payload,'$.item_id')) AND NOT EXISTS (SELECT 1 "
      "FROM oplog xi WHERE xi.entity='item' AND xi.entity_id = json_extract(o.payload,'$.item_id') AND "
      "(xi.kind='create' OR (xi.kind='tombstone' AND xi.hlc < o.hlc)))) OR (NOT EXISTS (SELECT 1 FROM topics t "
      "WHERE t.id = json_extract(o.payload,'$.topic_id')) AND NOT EXISTS (SELECT 1 FROM oplog xt WHERE "
      "xt.entity='topic' AND xt.entity_id = json_extract(o.payload,'$.topic_id') AND (xt.kind='create' OR "
      "(xt.kind='tombstone' AND xt.hlc < o.hlc)))))");
}

// One late parent is enough, and an op with two late parents counts once. Adds and removes are
// treated alike.
int64_t count_link_ops_before_create(const Conn& conn) {
  return count_of(conn,
                  "SELECT COUNT(*) FROM oplog o WHERE o.entity = 'link' AND o.kind IN ('link_add','link_remove') AND "
                  "( EXISTS (SELECT 1 FROM oplog ci WHERE ci.entity='item' AND "
                  "ci.entity_id=json_extract(o.payload,'$.item_id') AND ci.kind='create' AND ci.hlc >= o.hlc) OR "
                  "EXISTS (SELECT 1 FROM oplog ct WHERE ct.entity='topic' AND "
                  "ct.entity_id=json_extract(o.payload,'$.topic_id') AND ct.kind='create' AND ct.hlc >= o.hlc))");
}

// Pictures hang on an item alone, so there is one parent to compare. An image_add whose item has
// no create in the log is not counted here but judged by count_orphan_image_adds.
int64_t count_image_adds_before_create(const Conn& conn) {
  return count_of(conn,
                  "SELECT COUNT(*) FROM oplog o WHERE o.entity='image' AND o.kind='image_add' AND EXISTS (SELECT 1 "
                  "FROM oplog ci WHERE ci.entity='item' AND ci.entity_id=json_extract(o.payload,'$.item_id') AND "
                  "ci.kind='create' AND ci.hlc >= o.hlc)");
}

// The host may be gone, provided that its tombstone is older than the image_add or its create is
// still in the log.
int64_t count_orphan_image_adds(const Conn& conn) {
  return count_of(conn,
                  "SELECT COUNT(*) FROM oplog o WHERE o.entity='image' AND o.kind='image_add' AND NOT EXISTS (SELECT "
                  "1 FROM items i WHERE i.id = json_extract(o.payload,'$.item_id')) AND NOT EXISTS (SELECT 1 FROM "
                  "oplog x WHERE x.entity='item' AND x.entity_id = json_extract(o.payload,'$.item_id') AND "
                  "(x.kind='create' OR (x.kind='tombstone' AND x.hlc < o.hlc)))");
}

// Creates are not examined, as they depend on no earlier op. An op on a built-in column passes
// through the column's row, even when the log holds no create for it.
int64_t count_orphan_column_ops(const Conn& conn) {
  return count_of(conn,
                  "SELECT COUNT(*) FROM oplog o WHERE o.entity = 'board_column' AND o.kind IN ('set_field', "
                  "'tombstone') AND NOT EXISTS (SELECT 1 FROM board_column c WHERE c.id = o.entity_id) AND NOT EXISTS "
                  "(SELECT 1 FROM oplog x WHERE x.entity = 'board_column' AND x.entity_id = o.entity_id AND (x.kind = "
                  "'create' OR (x.kind = 'tombstone' AND x.hlc < o.hlc)))");
}

// Built-in columns without a create op in the log cannot be counted here, as there is no stamp to
// compare with.
int64_t count_column_ops_before_create(const Conn& conn) {
  return count_of(conn,
                  "SELECT COUNT(*) FROM oplog o WHERE o.entity = 'board_column' AND o.kind IN ('set_field', "
                  "'tombstone') AND EXISTS (SELECT 1 FROM oplog c WHERE c.entity = 'board_column' AND c.entity_id = "
                  "o.entity_id AND c.kind = 'create' AND c.hlc >= o.hlc)");
}

// Looks at every stage the log ever gave an item, in creates and in set_fields, including values
// that were overwritten later. A tombstoned column still satisfies the check, because its row
// stays. A create without a stage yields NULL, which matches no column and is therefore counted.
int64_t count_item_stages_without_column(const Conn& conn) {
  return count_of(conn,
                  "SELECT COUNT(*) FROM ( SELECT CASE WHEN o.kind = 'create' THEN json_extract(o.payload, '$.stage') "
                  "ELSE json_extract(o.payload, '$.value') END AS col FROM oplog o WHERE o.entity = 'item' AND "
                  "(o.kind = 'create' OR (o.kind = 'set_field' AND json_extract(o.payload, '$.field') = 'stage')) ) s "
                  "WHERE NOT EXISTS (SELECT 1 FROM board_column c WHERE c.id = s.col)");
}

// The same host rule as for pictures: a row, a create at any stamp, or an older tombstone of the
// item.
int64_t count_orphan_comment_creates(const Conn& conn) {
  return count_of(conn,
                  "SELECT COUNT(*) FROM oplog o WHERE o.entity='comment' AND o.kind='create' AND NOT EXISTS (SELECT 1 "
                  "FROM items i WHERE i.id = json_extract(o.payload,'$.item_id')) AND NOT EXISTS (SELECT 1 FROM oplog "
                  "x WHERE x.entity='item' AND x.entity_id = json_extract(o.payload,'$.item_id') AND "
                  "(x.kind='create' OR (x.kind='tombstone' AND x.hlc < o.hlc)))");
}

// A comment stamped the same as its item's create is counted too; the item must be strictly older.
int64_t count_comment_creates_before_item(const Conn& conn) {
  return count_of(conn,
                  "SELECT COUNT(*) FROM oplog o WHERE o.entity='comment' AND o.kind='create' AND EXISTS (SELECT 1 FROM "
                  "oplog ci WHERE ci.entity='item' AND ci.entity_id=json_extract(o.payload,'$.item_id') AND "
                  "ci.kind='create' AND ci.hlc >= o.hlc)");
}

// With distinct numbers per origin, a minimum of 1 and a maximum equal to the count leave no room
// for a hole. The numbers 1, 2, 4 give a count of 3 against a maximum of 4, and 2, 3 fail on the
// minimum.
int64_t count_origin_seq_gaps(const Conn& conn) {
  return count_of(conn,
                  "SELECT COUNT(*) FROM (SELECT origin FROM oplog GROUP BY origin HAVING COUNT(*) <> MAX(origin_seq) "
                  "OR MIN(origin_seq) <> 1)");
}

// Any tombstone excuses the missing row, whatever its stamp, since tombstones are final. DISTINCT
// counts an entity once even if it had several creates.
int64_t count_live_entities_without_row(const Conn& conn, EntityTable of) {
  return count_of(conn,
                  fmt::format("SELECT COUNT(*) FROM (SELECT DISTINCT entity_id FROM oplog o WHERE o.entity = ?1 AND "
                              "o.kind = 'create' AND NOT EXISTS (SELECT 1 FROM oplog t WHERE t.entity = ?1 AND "
                              "t.entity_id = o.entity_id AND t.kind = 'tombstone')) c WHERE NOT EXISTS (SELECT 1 FROM "
                              "{} r WHERE r.id = c.entity_id)",
                              of.table),
                  {of.entity});
}

// ---- tombstones -------------------------------------------------------------------------------

std::string_view entity_word(Tombstoned of) {
  switch (of) {
    case Tombstoned::Item: return "item";
    case Tombstoned::Topic: return "topic";
    case Tombstoned::Image: return "image";
    case Tombstoned::Comment: return "comment";
  }
  // Reached only for a value outside the enum.
  return {};
}

// Stamps play no part: one tombstone anywhere in the log is enough to forbid the row.
int64_t count_tombstoned_rows(const Conn& conn, Tombstoned of) {
  switch (of) {
    case Tombstoned::Item:
      return count_of(conn,
                      "SELECT COUNT(*) FROM items WHERE id IN (SELECT entity_id FROM oplog WHERE entity = 'item' AND "
                      "kind = 'tombstone')");
    case Tombstoned::Topic:
      return count_of(conn,
                      "SELECT COUNT(*) FROM topics WHERE id IN (SELECT entity_id FROM oplog WHERE entity = 'topic' AND "
                      "kind = 'tombstone')");
    // Pictures use their own op kind, image_tombstone, where the other three use tombstone.
    case Tombstoned::Image:
      return count_of(conn,
                      "SELECT COUNT(*) FROM item_image WHERE id IN (SELECT entity_id FROM oplog WHERE entity = 'image' "
                      "AND kind = 'image_tombstone')");
    case Tombstoned::Comment:
      return count_of(conn,
                      "SELECT COUNT(*) FROM item_comment WHERE id IN (SELECT entity_id FROM oplog WHERE entity = "
                      "'comment' AND kind = 'tombstone')");
  }
  return 0;
}

// Tests only whether a marker is present, not whether its value fits the op. A marker without a
// tombstone op is not counted here.
int64_t count_untombstoned_columns(const Conn& conn) {
  return count_of(conn,
                  "SELECT COUNT(*) FROM board_column c WHERE c.tombstoned_at IS NULL AND EXISTS (SELECT 1 FROM oplog o "
                  "WHERE o.entity = 'board_column' AND o.kind = 'tombstone' AND o.entity_id = c.id)");
}

// ---- pictures ---------------------------------------------------------------------------------

int64_t count_image_payload_mismatch(const Conn& conn) {
  // Both sides are compared with !=, which is not true when one of them is NULL, so a payload
  // without the key does not count as a mismatch.
  return count_of(conn,
                  "SELECT COUNT(*) FROM item_image r JOIN oplog o ON o.entity = 'image' AND o.kind = 'image_add' AND "
                  "o.entity_id = r.id WHERE r.item_id != json_extract(o.payload, '$.item_id') OR r.mime != "
                  "json_extract(o.payload, '$.mime')");
}

// For a blob SQLite's length is the number of bytes, which is what the op declares under "bytes".
int64_t count_image_length_mismatch(const Conn& conn) {
  return count_of(conn,
                  "SELECT COUNT(*) FROM item_image r JOIN oplog o ON o.entity = 'image' AND o.kind = 'image_add' AND "
                  "o.entity_id = r.id WHERE length(r.data) != json_extract(o.payload, '$.bytes')");
}

// Joins the two ops of one picture inside the log, with no row involved, so it also covers
// pictures that are already deleted. A tombstone whose image_add is absent finds no partner and is
// not counted.
int64_t count_image_tombstone_item_mismatch(const Conn& conn) {
  return count_of(conn,
                  "SELECT COUNT(*) FROM oplog t JOIN oplog a ON a.entity = 'image' AND a.kind = 'image_add' AND "
                  "a.entity_id = t.entity_id WHERE t.entity = 'image' AND t.kind = 'image_tombstone' AND "
                  "json_extract(t.payload, '$.item_id') != json_extract(a.payload, '$.item_id')");
}

// Counts pictures, not items: three pictures of one item without a counter give 3.
int64_t count_images_without_counter(const Conn& conn) {
  return count_of(conn,
                  "SELECT COUNT(*) FROM item_image WHERE item_id NOT IN (SELECT item_id FROM item_image_counter)");
}

// An item without pictures has a NULL maximum, the comparison is not true, and its counter passes.
// A counter of 3 beside a picture numbered 4 is counted; a counter above the maximum is fine.
int64_t count_counters_below_max_seq(const Conn& conn) {
  return count_of(conn,
                  "SELECT COUNT(*) FROM item_image_counter c WHERE c.last_seq < (SELECT MAX(seq) FROM item_image i "
                  "WHERE i.item_id = c.item_id)");
}

// The bound itself is still allowed; only values above it or below 0 are counted.
int64_t count_bad_image_counters(const Conn& conn, int64_t bound) {
  return count_of(conn, "SELECT COUNT(*) FROM item_image_counter WHERE last_seq < 0 OR last_seq > ?1", {bound});
}

// A missing counter row comes back as none and must not be read as 0, because the audit reports
// the two differently.
std::optional<int64_t> select_image_counter(const Conn& conn, std::string_view item_id) {
  return row_of(conn, "SELECT last_seq FROM item_image_counter WHERE item_id = ?1", {item_id},
                [](const Row& r) { return r.integer(0); });
}

// None means that the picture has no row, which is normal for a deleted one.
std::optional<int64_t> select_image_seq(const Conn& conn, std::string_view image_id) {
  return row_of(conn, "SELECT seq FROM item_image WHERE id = ?1", {image_id}, [](const Row& r) { return r.integer(0); });
}

// ---- registers --------------------------------------------------------------------------------

int64_t count_comment_audit(const Conn& conn, Schema schema, CommentCount count) {
  const std::string_view p = prefix(schema);
  switch (count) {
    case CommentCount::RowsWithoutCreate:
      return count_of(conn, fmt::format("SELECT COUNT(*) FROM {0}item_comment c WHERE NOT EXISTS ( SELECT 1 FROM "
                                        "{0}oplog o WHERE o.entity = 'comment' AND o.kind = 'create' AND o.entity_id = "
                                        "c.id)",
                                        p));
    // A comment may lack its row for two reasons: its own tombstone, or the tombstone of its item,
    // which takes the comments along. The item is taken from the create's payload, since there is
    // no row to ask.
    case CommentCount::LiveWithoutRow:
      return count_of(
          conn, fmt::format("SELECT COUNT(*) FROM ( SELECT DISTINCT o.entity_id AS cid FROM {0}oplog o WHERE o.entity "
                            "= 'comment' AND o.kind = 'create' AND NOT EXISTS (SELECT 1 FROM {0}oplog t WHERE t.entity "
                            "= 'comment' AND t.entity_id = o.entity_id AND t.kind = 'tombstone') AND NOT EXISTS "
                            "(SELECT 1 FROM {0}oplog it WHERE it.entity = 'item' AND it.kind = 'tombstone' AND "
                            "it.entity_id = json_extract(o.payload, '$.item_id'))) c WHERE NOT EXISTS (SELECT 1 FROM "
                            "{0}item_comment r WHERE r.id = c.cid)",
                            p));
    // Item, content and creation time must be equal and present. born_device is compared with IS
    // because it may be NULL on both sides, and "=" would then count a matching row as a mismatch.
    case CommentCount::RowsUnlikeCreate:
      return count_of(
          conn, fmt::format("SELECT COUNT(*) FROM {0}item_comment c WHERE NOT EXISTS ( SELECT 1 FROM {0}oplog o WHERE "
                            "o.entity = 'comment' AND o.kind = 'create' AND o.entity_id = c.id AND "
                            "json_extract(o.payload, '$.item_id') = c.item_id AND json_extract(o.payload, '$.content') "
                            "= c.content AND json_extract(o.payload, '$.created_at') = c.created_at AND "
                            "json_extract(o.payload, '$.born_device') IS c.born_device)",
                            p));
  }
  return 0;
}

int64_t count_space_audit(const Conn& conn, Schema schema, SpaceCount count) {
  const std::string_view p = prefix(schema);
  switch (count) {
    // COALESCE turns a missing kind, id or field into an empty text that differs from the expected
    // word. Without it the comparison would be NULL and the op would slip through the count.
    case SpaceCount::BadOps:
      return count_of(conn, fmt::format("SELECT COUNT(*) FROM {}oplog WHERE entity = 'space' AND ( COALESCE(kind, '') "
                                        "<> 'set_field' OR COALESCE(entity_id, '') <> 'profile' OR "
                                        "COALESCE(json_extract(payload, '$.field'), '') <> 'name')",
                                        p));
    case SpaceCount::Rows:
      return count_of(conn, fmt::format("SELECT COUNT(*) FROM {}space_profile", p));
    case SpaceCount::KeyedRows:
      // Compared with the plain row count by the audit, so that a row under another key shows up.
      return count_of(conn, fmt::format("SELECT COUNT(*) FROM {}space_profile WHERE key = 'profile'", p));
    case SpaceCount::Ops:
      return count_of(conn, fmt::format("SELECT COUNT(*) FROM {}oplog WHERE entity = 'space'", p));
    // The newest op decides, and NULL is a valid name: a row with a NULL name matches a last op
    // that cleared it. With no ops at all the subquery is NULL too, which is why the audit
    // compares rows with ops beforehand.
    case SpaceCount::NameMismatch:
      return count_of(conn, fmt::format("SELECT COUNT(*) FROM {0}space_profile s WHERE NOT (s.name IS ( SELECT "
                                        "json_extract(payload, '$.value') FROM {0}oplog WHERE entity = 'space' AND "
                                        "entity_id = 'profile' AND kind = 'set_field' ORDER BY hlc DESC LIMIT 1))",
                                        p));
  }
  return 0;
}

int64_t count_device_audit(const Conn& conn, Schema schema, DeviceCount count) {
  const std::string_view p = prefix(schema);
  switch (count) {
    // A device id must have 26 characters, each a digit or a capital letter. GLOB is case
    // sensitive, so one lower-case letter is enough to be counted.
    case DeviceCount::BadOps:
      return count_of(conn, fmt::format("SELECT COUNT(*) FROM {}oplog WHERE entity = 'device' AND ( COALESCE(kind, "
                                        "'') <> 'set_field' OR COALESCE(json_extract(payload, '$.field'), '') <> "
                                        "'alias' OR length(COALESCE(entity_id, '')) <> 26 OR COALESCE(entity_id, '') "
                                        "GLOB '*[^0-9A-Z]*')",
                                        p));
    // The same id form as for the ops, applied to the rows; COALESCE makes a NULL id fail on its
    // length.
    case DeviceCount::BadRowIds:
      return count_of(conn, fmt::format("SELECT COUNT(*) FROM {}device_profile WHERE length(COALESCE(device_id, '')) "
                                        "<> 26 OR COALESCE(device_id, '') GLOB '*[^0-9A-Z]*'",
                                        p));
    case DeviceCount::RowsWithoutOps:
      return count_of(conn, fmt::format("SELECT COUNT(*) FROM {0}device_profile p WHERE NOT EXISTS ( SELECT 1 FROM "
                                        "{0}oplog o WHERE o.entity = 'device' AND o.entity_id = p.device_id)",
                                        p));
    // Counts devices and not ops: a device with five alias ops and no row gives 1.
    case DeviceCount::DevicesWithoutRow:
      return count_of(conn, fmt::format("SELECT COUNT(*) FROM (SELECT DISTINCT entity_id FROM {0}oplog WHERE entity = "
                                        "'device') o WHERE NOT EXISTS ( SELECT 1 FROM {0}device_profile p WHERE "
                                        "p.device_id = o.entity_id)",
                                        p));
    // The alias of each row is set against the newest set_field of that same device; a cleared
    // alias matches a NULL row value through IS.
    case DeviceCount::AliasMismatch:
      return count_of(conn, fmt::format("SELECT COUNT(*) FROM {0}device_profile p WHERE NOT (p.alias IS ( SELECT "
                                        "json_extract(payload, '$.value') FROM {0}oplog WHERE entity = 'device' AND "
                                        "entity_id = p.device_id AND kind = 'set_field' ORDER BY hlc DESC LIMIT 1))",
                                        p));
  }
  return 0;
}

// ---- the joiner and the import ----------------------------------------------------------------

int64_t count_foreign_ops(const Conn& conn, std::string_view device_id) {
  // Zero means that each op with a recorded origin was made under the given device id; an empty
  // log gives zero as well.
  return count_of(conn, "SELECT COUNT(*) FROM oplog WHERE origin <> ?1", {device_id});
}

// Matches on the tail of the stamp, from its 24th character on, and not on the origin column. It
// needs the snapshot attached as "boot".
int64_t count_snapshot_ops_of_origin(const Conn& conn, std::string_view device_id) {
  return count_of(conn, "SELECT COUNT(*) FROM boot.oplog WHERE substr(hlc, 24) = ?1", {device_id});
}

int64_t joiner_user_version(const Conn& conn) { return count_of(conn, "PRAGMA user_version"); }

// Fails with a database error when no schema named "boot" is attached.
int64_t snapshot_user_version(const Conn& conn) { return count_of(conn, "PRAGMA boot.user_version"); }

// ---- readers ----------------------------------------------------------------------------------

std::optional<std::string> select_snapshot_device_id(const Conn& conn) {
  // None means that the snapshot holds no device_id entry; the caller decides what follows from
  // that.
  return row_of(conn, "SELECT value FROM boot.sync_meta WHERE key = 'device_id'", {},
                [](const Row& r) { return r.text(0); });
}

// Reads the main database's own table, unlike select_snapshot_device_id, which reads the attached
// one.
std::optional<std::string> select_meta_value(const Conn& conn, std::string_view key) {
  return row_of(conn, "SELECT value FROM sync_meta WHERE key = ?1", {key}, [](const Row& r) { return r.text(0); });
}

// MAX over an empty log still returns a row, holding NULL, so none here means an empty log and not
// a failed read. The largest text is the latest stamp, as stamps sort by time.
std::optional<std::string> select_max_hlc(const Conn& conn) {
  auto row = row_of(conn, "SELECT MAX(hlc) FROM oplog", {}, [](const Row& r) { return r.text_or_null(0); });
  if (!row) throw SqlError::no_row();
  return *row;
}

// Uses the same choice of winner as SpaceCount::NameMismatch. A caller must test the outer level
// before the inner: an op that cleared the name is not the same as no op.
std::optional<std::optional<std::string>> select_latest_space_name_op(const Conn& conn) {
  return row_of(conn,
                "SELECT json_extract(payload, '$.value') FROM oplog WHERE entity = 'space' AND entity_id = 'profile' "
                "AND kind = 'set_field' ORDER BY hlc DESC LIMIT 1",
                {}, [](const Row& r) { return r.text_or_null(0); });
}

// None means that the column exists and is not tombstoned. An unknown column throws, so the two
// cases cannot be confused.
std::optional<std::string> select_column_tombstoned_at(const Conn& conn, std::string_view column_id) {
  auto row = row_of(conn, "SELECT tombstoned_at FROM board_column WHERE id = ?1", {column_id},
                    [](const Row& r) { return r.text_or_null(0); });
  if (!row) throw SqlError::no_row();
  return *row;
}

// EXISTS yields a row with 0 or 1 in either case, so count_of does not throw for an item without a
// tombstone.
bool exists_item_tombstone(const Conn& conn, std::string_view item_id) {
  return count_of(conn,
                  "SELECT EXISTS(SELECT 1 FROM oplog WHERE entity = 'item' AND kind = 'tombstone' AND entity_id = ?1)",
                  {item_id}) != 0;
}

// SQLite answers with the single row "ok" when it finds nothing wrong; otherwise this is the first
// of its messages and the rest are not read.
std::string read_integrity_check(const Conn& conn) {
  auto row = row_of(conn, "PRAGMA main.integrity_check", {}, [](const Row& r) { return r.text(0); });
  if (!row) throw SqlError::no_row();
  return *row;
}

}  // namespace qv::sync::boot
