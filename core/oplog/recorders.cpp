/*
 * Reads back a row the caller has just changed, on the same connection, and hands the result to
 * append as an oplog operation. Constant tables drive most of the work: a FieldTable lists the
 * columns recorded one at a time, and a Snapshot pairs a birth query with the function that shapes
 * its row into JSON. record_set_fields and record_create walk those tables, while the public
 * recorders choose which one applies. Item, topic, column and image removals build their payload
 * from the arguments, and a link removal queries the log itself. No state is kept between calls,
 * so the caller's write has to come first.
 */
#include "oplog/recorders.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <span>

#include "base/error.h"
#include "base/db.h"
#include "base/sql.h"
#include "base/util/sha256.h"
#include "base/util/text.h"

namespace qv::oplog {
namespace {

using nlohmann::json;

// ---- Shared steps ----

template <class T>
json nullable(const std::optional<T>& value) {
  // An empty optional becomes an explicit JSON null, so the member stays in the payload and a
  // cleared value can be told from an absent one.
  return value ? json(*value) : json(nullptr);
}

// Runs a read-back; its SqlError travels as a db::StepFailure named by context (a callable building
// the recorder's text), which the caller's write frame shows as "{context}:{SQLite text}".
template <class Read, class Context>
auto read_back(Read&& read, Context&& context) {
  // Context is a lambda in most callers but a plain string in the space and device recorders, so
  // in_step has to take both forms.
  return db::in_step(std::forward<Context>(context), std::forward<Read>(read));
}

// Item "A" and topic "B" give "A:B". record_link_remove finds earlier adds by this exact text, so
// a change of order or separator would cut it off from the link_add operations already in the log.
std::string link_entity_id(std::string_view item_id, std::string_view topic_id) {
  return fmt::format("{}:{}", item_id, topic_id);
}

using util::sha256_hex;

// ---- Field lists ----

enum class ReadKind { Text, TextOrNull, IntegerOrNull };

// The kind selects the Row getter: Text reads a plain string, the OrNull kinds read an optional
// whose empty state is recorded as null.
struct Field {
  std::string_view name;
  ReadKind kind;
};

// One entity whose columns are recorded as set_field operations. The names below are the only ones
// ever spliced into a statement.
struct FieldTable {
  // The entity goes into the operation and the table into the SQL text. They can differ, as with
  // "item" and "items", so they are not interchangeable.
  std::string_view entity;
  std::string_view table;
  // A view only: the listed arrays are namespace constants, so the span and the pointers
  // find_field returns stay valid for the whole run.
  std::span<const Field> fields;
  const char* unknown_field;  // panic text, {}: the name
  // Both texts go through fmt::runtime, so their placeholders are not checked at compile time. A
  // text with more {} than the arguments named here would throw while the message is being built.
  const char* read_failed;    // {}: field, id (the SQLite text follows after ":")
};

// The kind also decides which public reader accepts a column: done_at is Text, so
// select_item_field_text takes it and select_item_field_opt_text panics on it.
constexpr Field kItemFields[] = {
    {"content", ReadKind::Text},          {"stage", ReadKind::Text},
    {"done_at", ReadKind::Text},          {"due_on", ReadKind::TextOrNull},
    {"position", ReadKind::TextOrNull},   {"sealed_at", ReadKind::TextOrNull},
    {"archived_at", ReadKind::TextOrNull}, {"priority", ReadKind::IntegerOrNull},
};
constexpr Field kTopicFields[] = {
    {"title", ReadKind::TextOrNull},    {"color", ReadKind::TextOrNull},      {"kind", ReadKind::TextOrNull},
    {"position", ReadKind::TextOrNull}, {"updated_at", ReadKind::TextOrNull},
};
constexpr Field kColumnFields[] = {{"title", ReadKind::Text}, {"position", ReadKind::Text}};

constexpr FieldTable kItems{"item", "items", kItemFields, "item set_field 不认识的字段(必是 bug):{}",
                            "读取条目字段 {} 失败({})"};
constexpr FieldTable kTopics{"topic", "topics", kTopicFields, "topic set_field 不认识的字段(必是 bug):{}",
                             "读取标签字段 {} 失败({})"};
constexpr FieldTable kColumns{"board_column", "board_column", kColumnFields,
                              "board_column set_field 不认识的字段(必是 bug):{}", "读取看板列字段 {} 失败({})"};

// Exact comparison, in list order; nullptr means the name is not recordable, and both callers turn
// that into a panic.
const Field* find_field(const FieldTable& table, std::string_view name) {
  for (const Field& field : table.fields)
    if (field.name == name) return &field;
  return nullptr;
}

// "SELECT {field} FROM {table} WHERE id = ?1" for a field of the table's list read with kind.
template <class Read>
auto select_listed_field(const Conn& conn, const FieldTable& table, ReadKind kind, std::string_view field,
                         std::string_view id, Read&& read) {
  const Field* listed = find_field(table, field);
  // A listed name is refused too when the kind differs: "priority" asked for as Text panics, since
  // the getter passed in read would not fit the column.
  if (!listed || listed->kind != kind)
    panic(fmt::format("read-back of {} field {} outside its fixed list (a bug)", table.table, field));
  // SQLite can bind a value but not a column name, so the name must be part of the text. It is
  // taken from the constant list entry and not from the argument, while the id stays a bound
  // parameter.
  return query_row(conn, fmt::format("SELECT {} FROM {} WHERE id = ?1", listed->name, table.table), {id},
                   std::forward<Read>(read));
}

// Each lambda wraps its getter's result in json, which gives the three cases one return type. A
// new ReadKind needs a case here, or it ends in the panic below.
json select_field_value(const Conn& conn, const FieldTable& table, const Field& field, std::string_view id) {
  switch (field.kind) {
    case ReadKind::Text:
      return select_listed_field(conn, table, field.kind, field.name, id, [](const Row& r) { return json(r.text(0)); });
    case ReadKind::TextOrNull:
      return select_listed_field(conn, table, field.kind, field.name, id,
                                 [](const Row& r) { return nullable(r.text_or_null(0)); });
    case ReadKind::IntegerOrNull:
      return select_listed_field(conn, table, field.kind, field.name, id,
                                 [](const Row& r) { return nullable(r.integer_or_null(0)); });
  }
  panic("unknown read kind");
}

void record_set_fields(const Conn& conn, clock::Clock& clock, const FieldTable& table, std::string_view id,
                       const std::vector<std::string_view>& fields) {
  // One operation per list entry: an empty list appends nothing, and a name given twice is
  // recorded twice.
  for (std::string_view name : fields) {
    const Field* field = find_field(table, name);
    if (!field) panic(fmt::format(fmt::runtime(table.unknown_field), name));
    // The value is read just before its own append. select_listed_field looks the name up again;
    // that check matters for the public readers, which pass it names straight from their callers.
    json value = read_back([&] { return select_field_value(conn, table, *field, id); },
                           [&] { return fmt::format(fmt::runtime(table.read_failed), name, id); });
    append(conn, clock, table.entity, id, "set_field", {{"field", name}, {"value", std::move(value)}});
  }
}

// ---- Birth snapshots ----

struct Snapshot {
  std::string_view entity;
  const char* sql;
  const char* read_failed;  // {}: id (the SQLite text follows after ":")
  // A plain function pointer, so the lambdas below must capture nothing; this also lets the
  // snapshots be constants.
  json (*members)(const Row&);
};

constexpr Snapshot kItemSnapshot{
    "item", "SELECT content, stage, created_at, born_stage, due_on, priority, position, born_device FROM items WHERE id = ?1",
    "读取条目出生快照失败({})", [](const Row& r) {
      // The numbers are positions in the SELECT list, so a column inserted in the middle of the
      // query shifts the ones after it. Each inner pair starts with a string, which is what makes
      // nlohmann::json build an object here and not an array.
      return json{{"content", r.text(0)},         {"stage", r.text(1)},
                  {"created_at", r.text(2)},      {"born_stage", r.text(3)},
                  {"due_on", nullable(r.text_or_null(4))}, {"priority", nullable(r.integer_or_null(5))},
                  {"position", nullable(r.text_or_null(6))}, {"born_device", nullable(r.text_or_null(7))}};
    }};
// Color, kind, position and updated_at are not part of a topic's birth; they enter the log through
// record_topic_set_fields.
constexpr Snapshot kTopicSnapshot{"topic", "SELECT title, created_at FROM topics WHERE id = ?1",
                                  "读取标签出生快照失败({})", [](const Row& r) {
                                    return json{{"title", r.text(0)}, {"created_at", r.text(1)}};
                                  }};
// The entity id names only the comment, so item_id in the payload is what ties it to its item.
constexpr Snapshot kCommentSnapshot{
    "comment", "SELECT item_id, content, created_at, born_device FROM item_comment WHERE id = ?1",
    "读取留言出生快照失败({})", [](const Row& r) {
      return json{{"item_id", r.text(0)},
                  {"content", r.text(1)},
                  {"created_at", r.text(2)},
                  {"born_device", nullable(r.text_or_null(3))}};
    }};
constexpr Snapshot kColumnSnapshot{
    "board_column", "SELECT title, kind, system, position, created_at FROM board_column WHERE id = ?1",
    "读取看板列出生快照失败({})", [](const Row& r) {
      return json{{"title", r.text(0)},
                  {"kind", r.text(1)},
                  {"system", r.integer(2) == 1},
                  {"position", r.text(3)},
                  {"created_at", r.text(4)}};
    }};

void record_create(const Conn& conn, clock::Clock& clock, const Snapshot& snapshot, std::string_view id) {
  // The read completes before the append, so a missing row or a failed query leaves no create
  // operation behind.
  json payload = read_back([&] { return query_row(conn, snapshot.sql, {id}, snapshot.members); },
                           [&] { return fmt::format(fmt::runtime(snapshot.read_failed), id); });
  append(conn, clock, snapshot.entity, id, "create", std::move(payload));
}

}  // namespace

// ---- Creates ----

void record_item_create(const Conn& conn, clock::Clock& clock, std::string_view item_id) {
  record_create(conn, clock, kItemSnapshot, item_id);
}
void record_topic_create(const Conn& conn, clock::Clock& clock, std::string_view topic_id) {
  record_create(conn, clock, kTopicSnapshot, topic_id);
}
void record_comment_create(const Conn& conn, clock::Clock& clock, std::string_view comment_id) {
  record_create(conn, clock, kCommentSnapshot, comment_id);
}
void record_board_column_create(const Conn& conn, clock::Clock& clock, std::string_view column_id) {
  record_create(conn, clock, kColumnSnapshot, column_id);
}

// ---- Field changes ----

void record_item_set_fields(const Conn& conn, clock::Clock& clock, std::string_view item_id,
                            const std::vector<std::string_view>& fields) {
  record_set_fields(conn, clock, kItems, item_id, fields);
}
void record_topic_set_fields(const Conn& conn, clock::Clock& clock, std::string_view topic_id,
                             const std::vector<std::string_view>& fields) {
  record_set_fields(conn, clock, kTopics, topic_id, fields);
}
void record_board_column_set_fields(const Conn& conn, clock::Clock& clock, std::string_view column_id,
                                    const std::vector<std::string_view>& fields) {
  record_set_fields(conn, clock, kColumns, column_id, fields);
}

void record_space_name(const Conn& conn, clock::Clock& clock) {
  json value = read_back([&] { return nullable(select_space_name(conn)); }, "读取空间名失败(编排层应先落行)");
  // The entity id "profile" is fixed, matching the one key select_space_name reads.
  append(conn, clock, "space", "profile", "set_field", {{"field", "name"}, {"value", std::move(value)}});
}

void record_device_alias(const Conn& conn, clock::Clock& clock, std::string_view device_id) {
  // select_device_alias throws when the device has no row, so the null recorded here can only mean
  // a stored NULL alias.
  json value = read_back([&] { return nullable(select_device_alias(conn, device_id)); }, "读取设备别名失败(编排层应先落行)");
  append(conn, clock, "device", device_id, "set_field", {{"field", "alias"}, {"value", std::move(value)}});
}

// ---- Removals ----

void record_item_tombstone(const Conn& conn, clock::Clock& clock, std::string_view item_id) {
  // json::object() gives {}, where a default-constructed json would be null. The item row itself
  // is not queried here.
  append(conn, clock, "item", item_id, "tombstone", json::object());
}
void record_topic_tombstone(const Conn& conn, clock::Clock& clock, std::string_view topic_id) {
  append(conn, clock, "topic", topic_id, "tombstone", json::object());
}
Appended record_board_column_tombstone(const Conn& conn, clock::Clock& clock, std::string_view column_id) {
  return append(conn, clock, "board_column", column_id, "tombstone", json::object());
}
void record_image_tombstone(const Conn& conn, clock::Clock& clock, std::string_view image_id,
                            std::string_view item_id) {
  // The entity id covers only the picture, so the payload has to carry the item it belonged to.
  append(conn, clock, "image", image_id, "image_tombstone", {{"item_id", item_id}});
}

// ---- Links ----

void record_link_add(const Conn& conn, clock::Clock& clock, std::string_view item_id, std::string_view topic_id) {
  // Adding the same link again appends another link_add under the same entity id, and a later
  // remove lists both.
  append(conn, clock, "link", link_entity_id(item_id, topic_id), "link_add",
            {{"item_id", item_id}, {"topic_id", topic_id}});
}

void record_link_remove(const Conn& conn, clock::Clock& clock, std::string_view item_id, std::string_view topic_id) {
  const std::string link_id = link_entity_id(item_id, topic_id);
  // Must run before the append below. With adds X and then Y in the log, observed becomes
  // ["X","Y"]; with none it is an empty array, and the remove is recorded all the same.
  std::vector<std::string> observed =
      query_rows(conn, "SELECT op_id FROM oplog WHERE entity = 'link' AND entity_id = ?1 AND kind = 'link_add' ORDER BY hlc",
                 {link_id}, [](const Row& r) { return r.text(0); });
  append(conn, clock, "link", link_id, "link_remove",
            {{"item_id", item_id}, {"topic_id", topic_id}, {"observed", std::move(observed)}});
}

// ---- Pictures ----

void record_image_add(const Conn& conn, clock::Clock& clock, std::string_view image_id) {
  // Holds its own strings because the row's memory is valid only while the statement stands on
  // that row; the blob is hashed and measured inside the callback for the same reason.
  struct Read {
    std::string item_id, mime, sha256_hex;
    int64_t seq, bytes;
  };
  const Read read = read_back(
      [&] {
        return query_row(conn, "SELECT item_id, seq, mime, data FROM item_image WHERE id = ?1", {image_id},
                         [](const Row& r) {
                           // Hashed where SQLite holds the bytes: a picture may be megabytes.
                           const std::span<const uint8_t> data = r.blob(3);
                           // The values follow the member order of Read, not the SELECT order: seq
                           // is column 1 but comes fourth.
                           return Read{r.text(0), r.text(2), sha256_hex(data), r.integer(1),
                                       static_cast<int64_t>(data.size())};
                         });
      },
      [&] { return fmt::format("读取配图元数据失败({})", image_id); });
  // Goes through the other overload so both paths build one payload shape. The views in the
  // figures point into read, which outlives the call.
  record_image_add(conn, clock, image_id, {read.item_id, read.seq, read.mime, read.bytes, read.sha256_hex});
}

// Makes no query: the figures go into the payload exactly as the caller gives them.
void record_image_add(const Conn& conn, clock::Clock& clock, std::string_view image_id,
                      const ImageAddFigures& figures) {
  append(conn, clock, "image", image_id, "image_add",
         {{"item_id", figures.item_id},
          {"seq", figures.seq},
          {"mime", figures.mime},
          {"bytes", figures.bytes},
          {"sha256", figures.sha256_hex}});
}

// ---- Read-backs ----

std::optional<std::string> select_space_name(const Conn& conn) {
  return query_row(conn, "SELECT name FROM space_profile WHERE key = 'profile'", {},
                   [](const Row& r) { return r.text_or_null(0); });
}

std::optional<std::optional<std::string>> find_device_alias(const Conn& conn, std::string_view device_id) {
  return query_row_opt(conn, "SELECT alias FROM device_profile WHERE device_id = ?1", {device_id},
                       [](const Row& r) { return r.text_or_null(0); });
}

std::optional<std::string> select_device_alias(const Conn& conn, std::string_view device_id) {
  auto stored = find_device_alias(conn, device_id);
  // Without this throw, a device with no row would look the same as one whose alias was cleared,
  // since both would come back as nullopt.
  if (!stored) throw SqlError::no_row();
  return *stored;
}

// The fixed kind narrows the item list to its Text columns; "due_on" is listed but panics here.
std::string select_item_field_text(const Conn& conn, std::string_view field, std::string_view item_id) {
  return select_listed_field(conn, kItems, ReadKind::Text, field, item_id, [](const Row& r) { return r.text(0); });
}

std::optional<std::string> select_item_field_opt_text(const Conn& conn, std::string_view field,
                                                      std::string_view item_id) {
  return select_listed_field(conn, kItems, ReadKind::TextOrNull, field, item_id,
                             [](const Row& r) { return r.text_or_null(0); });
}

std::optional<int64_t> select_item_field_opt_int(const Conn& conn, std::string_view field, std::string_view item_id) {
  return select_listed_field(conn, kItems, ReadKind::IntegerOrNull, field, item_id,
                             [](const Row& r) { return r.integer_or_null(0); });
}

// All topic columns are TextOrNull, so here the kind check refuses no listed name.
std::optional<std::string> select_topic_field(const Conn& conn, std::string_view field, std::string_view topic_id) {
  return select_listed_field(conn, kTopics, ReadKind::TextOrNull, field, topic_id,
                             [](const Row& r) { return r.text_or_null(0); });
}

std::string select_column_field(const Conn& conn, std::string_view field, std::string_view column_id) {
  return select_listed_field(conn, kColumns, ReadKind::Text, field, column_id, [](const Row& r) { return r.text(0); });
}

}  // namespace qv::oplog
