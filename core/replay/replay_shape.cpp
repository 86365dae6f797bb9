/*
 * Checks the form of a received op and turns its JSON payload into the typed op that the replay
 * arms take. validate_op_shape checks the stamp, finds the rule for the op's entity and kind in
 * kOpShapes and runs it. Field changes share one path: check_set_field hands the name and value to
 * take_field, which looks up the entity's FieldTable and lets the field's rule check and convert
 * the value. No database is read here, so whether a named row or column exists is left to the
 * arms. A bad value ends as InvalidOp, an unknown word as UnsupportedVocab.
 */
#include "replay/replay_shape.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "notebook/board.h"
#include "oplog/clock.h"
#include "base/error.h"
#include "oplog/frindex.h"
#include "notebook/name_checks.h"
#include "oplog/remote_op.h"
#include "base/repo_time.h"
#include "base/util/timefmt.h"
#include "base/util/ulid.h"

namespace qv::replay {

using nlohmann::json;

namespace {

// Being noreturn, this can end take_field and validate_op_shape, which have no value to return
// there.
[[noreturn]] void unsupported(const std::string& text) { throw OpError(OpErrorKind::UnsupportedVocab, text); }

// Bridges the two styles of check: those that return a refusal text, with nothing meaning the
// value passed, and the rules here, which throw.
void refuse_if(const std::optional<std::string>& refusal) {
  if (refusal) throw_invalid(*refusal);
}

// Titles of topics and board columns have the same bound as every local write of a text.
std::optional<std::string> check_text_len(const std::string& title) {
  // The bound is shared with code that throws a plain Error; catching it here lets refuse_if
  // report it as an invalid op. The size counts bytes, so three Chinese characters in UTF-8 count
  // as 9.
  try {
    repo::check_content_len(title.size());
  } catch (const Error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// A null pointer stands for an absent member and fails like a wrong type, so callers can pass the
// result of member() straight in. Uppercase digits fail as well.
bool is_lower_hex64(const json* value) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// JSON null and an empty array do not pass: the value must be an object.
bool is_empty_object(const json& value) { return value.is_object() && value.empty(); }

std::vector<std::string> key_list(const json& object) {
  std::vector<std::string> keys;
  // nlohmann::json keeps an object's members sorted by key, so the list comes out in the order
  // that require_exact_members compares against.
  for (const auto& [key, item] : object.items()) keys.push_back(key);
  return keys;
}

// Refuses a missing member as well as an extra one, so afterwards callers may dereference member()
// for the expected names. The payload must already be known to be an object. The expected names
// are sorted in a copy, because the refusal text quotes them in the order the caller wrote.
void require_exact_members(const json& payload, const std::vector<std::string>& expected, std::string_view what) {
  std::vector<std::string> received = key_list(payload);
  std::vector<std::string> sorted_expected = expected;
  std::sort(sorted_expected.begin(), sorted_expected.end());
  if (received != sorted_expected)
    throw_invalid(fmt::format("{} 的 payload 必须恰含 {},收到:{}", what, render_name_list(expected),
                              render_name_list(received)));
}

// A value the checks let through as null or text.
FieldValue text_or_null_value(const json& value) {
  // Other types must have been refused before: get would throw the JSON library's own exception,
  // not an OpError.
  if (value.is_null()) return std::monostate{};
  return value.get<std::string>();
}

// ---- item values (a create and a set_field take them alike) ----------------------------------

void check_stage_value(const json& value) {
  if (!value.is_string() || !is_column_id(value.get_ref<const std::string&>()))
    throw_invalid(fmt::format("item stage 既不是内置列、也不是 26 位严格 ULID:{}", render_json(value)));
}

void check_due_on_value(const json& value) {
  if (!value.is_null() && !(value.is_string() && is_calendar_date(value.get_ref<const std::string&>())))
    throw_invalid(fmt::format("item due_on 期待规范日历日 YYYY-MM-DD 或 null:{}", render_json(value)));
}

void check_priority_value(const json& value) {
  if (value.is_null()) return;
  // Anything json_integer cannot read is refused along with the range, so 1, 2 and 3 pass while 0
  // and 4 do not.
  auto number = json_integer(value);
  if (!number || *number < 1 || *number > 3)
    throw_invalid(fmt::format("item priority 期待 1/2/3 或 null:{}", render_json(value)));
}

// A stored position later becomes a neighbour of key_between, so only a valid key is accepted; NULL
// is a legal merge result.
void check_item_position_value(const json& value) {
  if (value.is_null()) return;
  if (!value.is_string())
    throw_invalid(fmt::format("item position 期待合法 frindex 键或 null(严格纪元):{}", render_json(value)));
  const auto& key = value.get_ref<const std::string&>();
  // validate returns a refusal text, so a value here means the key is bad. That text is replaced
  // by one that names the item's position.
  if (frindex::validate(key))
    throw_invalid(fmt::format("item position 字符串不符 frindex 键形态(首字母 + 全字母数字):{}", key));
}

// ---- set_field: one table of field rules per entity --------------------------------------------

// The value one set_field writes, with the names its refusal texts quote.
struct Field {
  std::string_view entity, name;
  // A reference into the op's payload: a Field lives only for the call of its rule, and the rule
  // returns a value that owns its data.
  const json& value;
};

// A rule checks a field's value and gives it in the form its column stores.
using FieldRule = FieldValue (*)(const Field& field);

struct FieldEntry {
  std::string_view name;
  FieldRule rule;
};

// An entity's writable fields, and the fields its create fixed for good (a set_field of one is
// refused as InvalidOp; any other name is vocabulary this device does not know).
struct FieldTable {
  std::string_view entity;
  std::span<const FieldEntry> writable;
  std::span<const std::string_view> fixed;
  std::string_view fixed_as;  // how a refusal names the fixed fields
};

// Checks the type alone; title_value builds on it and adds the length bound.
FieldValue text_value(const Field& f) {
  if (!f.value.is_string())
    throw_invalid(fmt::format("{} 字段 {} 期待字符串,收到:{}", f.entity, f.name, render_json(f.value)));
  return f.value.get<std::string>();
}

FieldValue text_or_null(const Field& f) {
  if (!f.value.is_string() && !f.value.is_null())
    throw_invalid(fmt::format("{} 字段 {} 期待字符串或 null,收到:{}", f.entity, f.name, render_json(f.value)));
  return text_or_null_value(f.value);
}

FieldValue title_value(const Field& f) {
  FieldValue title = text_value(f);
  // std::get cannot fail here, because text_value returns a text or throws.
  refuse_if(check_text_len(std::get<std::string>(title)));
  return title;
}

// The position of a topic or a board column: a sort key, never cleared.
FieldValue sort_key_value(const Field& f) {
  // Null gets its own refusal text ahead of the type check. This is the difference from an item's
  // position, where null is a legal value.
  if (f.value.is_null()) throw_invalid(fmt::format("{} 字段 {} 不接受 null(排序键永不清)", f.entity, f.name));
  if (!f.value.is_string())
    throw_invalid(fmt::format("{} {} 期待 frindex 键字符串,收到:{}", f.entity, f.name, render_json(f.value)));
  refuse_if(frindex::validate(f.value.get_ref<const std::string&>()));
  return f.value.get<std::string>();
}

// A short name (space name, device alias, topic kind): text or null, in its canonical form.
template <std::optional<std::string> (*check)(const json&)>
FieldValue name_value(const Field& f) {
  // The check is a template argument, so each instance is a plain function whose address fits
  // FieldRule. It must refuse everything but null and text, since text_or_null_value relies on
  // that.
  refuse_if(check(f.value));
  return text_or_null_value(f.value);
}

FieldValue item_stage(const Field& f) {
  check_stage_value(f.value);
  return f.value.get<std::string>();
}

FieldValue item_due_on(const Field& f) {
  check_due_on_value(f.value);
  return text_or_null_value(f.value);
}

FieldValue item_priority(const Field& f) {
  check_priority_value(f.value);
  if (f.value.is_null()) return std::monostate{};
  // Dereferenced without a test because check_priority_value has already refused every non-null
  // value that json_integer cannot read.
  return *json_integer(f.value);
}

FieldValue item_position(const Field& f) {
  check_item_position_value(f.value);
  return text_or_null_value(f.value);
}

// Done only grows: a done_at is never cleared.
FieldValue item_done_at(const Field& f) {
  if (!f.value.is_string())
    throw_invalid(fmt::format("done_at 期待 RFC3339 字符串(只增不清,不接受 null):{}", render_json(f.value)));
  std::string error;
  const auto& text = f.value.get_ref<const std::string&>();
  if (!timefmt::parse_rfc3339(text, &error)) throw_invalid(fmt::format("done_at 非合法 RFC3339 时间戳({}):{}", text, error));
  // The text is stored as it was received; parsing only proves that it is a timestamp and does not
  // bring it into one form.
  return text;
}

// This table is also the whitelist that lets apply_entity_set_field splice the name into its
// UPDATE, so each name has to be a column of items. The rule for stage must keep giving a text,
// which that function takes out with std::get.
constexpr FieldEntry kItemWritable[] = {
    {"stage", item_stage},          {"content", text_value},        {"due_on", item_due_on},
    {"priority", item_priority},    {"position", item_position},    {"archived_at", text_or_null},
    {"sealed_at", text_or_null},    {"done_at", item_done_at},
};
constexpr std::string_view kItemFixed[] = {"created_at", "born_stage", "born_device"};

// As with items, the names are spliced into an UPDATE and must be columns of topics. updated_at is
// listed because setting another topic field does not touch it.
constexpr FieldEntry kTopicWritable[] = {
    {"title", title_value},      {"updated_at", text_value},
    {"color", text_or_null},     {"position", sort_key_value},
    {"kind", name_value<check_topic_kind>},
};
constexpr std::string_view kTopicFixed[] = {"created_at"};

constexpr FieldEntry kSpaceWritable[] = {{"name", name_value<check_space_name>}};
constexpr FieldEntry kDeviceWritable[] = {{"alias", name_value<check_device_alias>}};

constexpr FieldEntry kColumnWritable[] = {{"title", title_value}, {"position", sort_key_value}};
constexpr std::string_view kColumnFixed[] = {"kind", "system", "created_at", "tombstoned_at"};

constexpr FieldTable kItemFields{"item", kItemWritable, kItemFixed, "出生/史实字段"};
constexpr FieldTable kTopicFields{"topic", kTopicWritable, kTopicFixed, "出生字段"};
constexpr FieldTable kSpaceFields{"space", kSpaceWritable, {}, ""};
constexpr FieldTable kDeviceFields{"device", kDeviceWritable, {}, ""};
constexpr FieldTable kColumnFields{"board_column", kColumnWritable, kColumnFixed, "出生/墓碑字段"};

// A name ends in one of three ways. For an item, "stage" runs its rule, "born_stage" is InvalidOp
// because the create fixed it, and a name in neither list is UnsupportedVocab.
FieldValue take_field(const FieldTable& table, const std::string& name, const json& value) {
  for (const FieldEntry& entry : table.writable) {
    if (entry.name == name) return entry.rule(Field{table.entity, name, value});
  }
  if (std::find(table.fixed.begin(), table.fixed.end(), name) != table.fixed.end())
    throw_invalid(fmt::format("{} 字段 {} 是{},协议禁 set_field", table.entity, name, table.fixed_as));
  unsupported(fmt::format("{} set_field 不认识的字段:{}", table.entity, name));
}

template <class SetField>
TypedOp check_set_field(const RemoteOp& op, const FieldTable& table) {
  // The name and the presence of a value are settled before the field's rule runs. Both are
  // references into the payload; the returned SetField holds its own copies.
  const std::string& field = require_text_field(op.payload, "field");
  const json& value = require_value_key(op.payload);
  FieldValue typed = take_field(table, field, value);
  return SetField{field, std::move(typed)};
}

// ---- creates and the other kinds ---------------------------------------------------------------

TypedOp check_item_create(const RemoteOp& op) {
  // Unlike the creates of columns and comments, this one asks for no exact set of members: those
  // it does not read do not cause a refusal.
  const json& p = op.payload;
  const std::string& content = require_text_field(p, "content");
  const std::string& created_at = require_text_field(p, "created_at");
  const json* stage = member(p, "stage");
  if (!stage) throw_invalid("item create 缺 stage");
  check_stage_value(*stage);
  const json* born_stage = member(p, "born_stage");
  // born_stage may be null but not absent, while the four members below may be either.
  if (!born_stage) throw_invalid("item create 缺 born_stage");
  if (!born_stage->is_null() && !(born_stage->is_string() && is_column_id(born_stage->get_ref<const std::string&>())))
    throw_invalid(fmt::format("item born_stage 期待列 id 或 null:{}", render_json(*born_stage)));
  if (const json* due_on = member(p, "due_on")) check_due_on_value(*due_on);
  if (const json* priority = member(p, "priority")) check_priority_value(*priority);
  if (const json* position = member(p, "position")) check_item_position_value(*position);
  // A rule shared through the header, which returns its refusal instead of throwing; refuse_if
  // makes it an InvalidOp.
  if (const json* born_device = member(p, "born_device")) refuse_if(validate_device_id_value(*born_device));
  // The optional members passed as null or text (priority as null or an integer), so reading them
  // cannot fail any more.
  return ItemCreate{content,
                    created_at,
                    stage->get<std::string>(),
                    optional_text_field(p, "born_stage"),
                    optional_text_field(p, "due_on"),
                    optional_text_field(p, "position"),
                    optional_text_field(p, "born_device"),
                    optional_int_field(p, "priority")};
}

TypedOp check_topic_create(const RemoteOp& op) {
  const std::string& title = require_text_field(op.payload, "title");
  refuse_if(check_text_len(title));
  return TopicCreate{title, require_text_field(op.payload, "created_at")};
}

TypedOp check_space_set_field(const RemoteOp& op) {
  // apply_space_set_field writes one fixed row whatever the id, while field_winner searches the
  // log by entity_id. A second id would therefore compete for the same row without being compared
  // by stamp.
  if (op.entity_id != "profile")
    throw_invalid(fmt::format("space op 的 entity_id 必须是 'profile'(单例寄存器),收到:{}", op.entity_id));
  return check_set_field<SpaceSetField>(op, kSpaceFields);
}

TypedOp check_device_set_field(const RemoteOp& op) {
  if (!clock::is_canonical_device_id(op.entity_id))
    throw_invalid(fmt::format("device op 的 entity_id 必须是 26 位规范 ULID(设备身份),收到:{}", op.entity_id));
  return check_set_field<DeviceSetField>(op, kDeviceFields);
}

TypedOp check_column_create(const RemoteOp& op) {
  const json& p = op.payload;
  // Stricter than check_column_entity_id, which also lets built-in task columns through: those may
  // be changed but not created by an op.
  if (!ulid::is_strict(op.entity_id))
    throw_invalid(fmt::format(
        "board_column create 的 entity_id 必须是 26 位严格 ULID(六个种子不发 create),收到:{}", op.entity_id));
  // Must come before the member check, which lists the payload's keys as those of an object.
  if (!p.is_object()) throw_invalid("board_column create 的 payload 必须是对象");
  require_exact_members(p, {"title", "kind", "system", "position", "created_at"}, "board_column create");
  // require_exact_members has proved every name present, so a null pointer here would be an error
  // in this function, not in the op; hence panic and not a refusal.
  auto present = [&](std::string_view name) -> const json& {
    const json* value = member(p, name);
    if (!value) panic("上一句已核键在");
    return *value;
  };
  const json& title = present("title");
  // Called for its checks alone, with the result dropped; the text is read from the JSON again at
  // the end. Sharing the set_field rule keeps a create from bringing in a title that a later
  // change could not set.
  title_value(Field{kColumnFields.entity, "title", title});
  const json& kind = present("kind");
  // Comparing whole JSON values checks type and content at once.
  if (kind != json("task"))
    throw_invalid(fmt::format("board_column create 的 kind 只能是 'task'(用户建不出灵感列),收到:{}",
                              render_diagnostic(&kind)));
  const json& system = present("system");
  // The number 0 is refused too, since nlohmann::json does not treat a number and a boolean as
  // equal.
  if (system != json(false))
    throw_invalid(fmt::format("board_column create 的 system 只能是 false(系统列由 schema 提供),收到:{}",
                              render_diagnostic(&system)));
  const json& position = present("position");
  sort_key_value(Field{kColumnFields.entity, "position", position});
  const std::string& created_at = require_text_field(p, "created_at");
  refuse_if(check_canonical_timestamp("board_column created_at", created_at));
  // Four texts in a row: the order must follow the members of ColumnCreate, because the compiler
  // would accept two of them swapped.
  return ColumnCreate{title.get<std::string>(), kind.get<std::string>(), position.get<std::string>(), created_at};
}

TypedOp check_column_set_field(const RemoteOp& op) {
  // Refuses the two system columns before the field is even looked at.
  refuse_if(check_column_entity_id(op.entity_id));
  return check_set_field<ColumnSetField>(op, kColumnFields);
}

TypedOp check_column_tombstone(const RemoteOp& op) {
  refuse_if(check_column_entity_id(op.entity_id));
  if (!is_empty_object(op.payload))
    throw_invalid(fmt::format("board_column tombstone 的 payload 必须是空对象,收到:{}", render_json(op.payload)));
  return ColumnTombstone{};
}

void check_comment_id(const RemoteOp& op) {
  if (!ulid::has_shape(op.entity_id))
    throw_invalid(fmt::format("comment op 的 entity_id 必须是 26 位规范 ULID,收到:{}", op.entity_id));
}

TypedOp check_comment_create(const RemoteOp& op) {
  const json& p = op.payload;
  check_comment_id(op);
  if (!p.is_object()) throw_invalid("comment create 的 payload 必须是对象");
  require_exact_members(p, {"item_id", "content", "created_at", "born_device"}, "comment create");
  // Dereferenced without a test because require_exact_members has just proved the member present;
  // born_device below relies on the same.
  const json& item_id = *member(p, "item_id");
  if (!item_id.is_string() || !ulid::has_shape(item_id.get_ref<const std::string&>()))
    throw_invalid(fmt::format("comment create 的 item_id 必须是 26 位规范 ULID,收到:{}", render_plain(item_id)));
  const std::string& content = require_text_field(p, "content");
  // Comments share the length bound of titles, although the helper's parameter is called title.
  refuse_if(check_text_len(content));
  const std::string& created_at = require_text_field(p, "created_at");
  refuse_if(check_canonical_timestamp("comment created_at", created_at));
  const json* born_device = member(p, "born_device");
  if (!born_device->is_null() &&
      !(born_device->is_string() && ulid::has_shape(born_device->get_ref<const std::string&>())))
    throw_invalid(fmt::format("comment create 的 born_device 必须是 26 位规范 ULID 或 null(作者未知),收到:{}",
                              render_diagnostic(born_device)));
  return CommentCreate{item_id.get<std::string>(), content, created_at, optional_text_field(p, "born_device")};
}

TypedOp check_comment_tombstone(const RemoteOp& op) {
  check_comment_id(op);
  if (!is_empty_object(op.payload))
    throw_invalid(fmt::format("comment tombstone 的 payload 必须是空对象,收到:{}", render_json(op.payload)));
  return CommentTombstone{};
}

TypedOp check_link(const RemoteOp& op) {
  const std::string& item_id = require_text_field(op.payload, "item_id");
  const std::string& topic_id = require_text_field(op.payload, "topic_id");
  // apply_link builds the link's id anew from the two parts and searches the log with it, so an op
  // logged under another id would not be counted. Item A and topic B require exactly "A:B".
  if (op.entity_id != item_id + ":" + topic_id)
    throw_invalid(fmt::format("link op 的 entity_id 与 payload 不一致:{} vs {}:{}", op.entity_id, item_id, topic_id));
  // Both link kinds share this function up to here; an add needs no observed list and leaves
  // before it is asked for.
  if (op.kind != "link_remove") return LinkAdd{item_id, topic_id};
  const json* observed = member(op.payload, "observed");
  // An empty array passes, since all_of holds for no elements: such a remove observes no add and
  // takes none away. A missing list is refused instead of being read as empty.
  if (!observed || !observed->is_array() ||
      !std::all_of(observed->begin(), observed->end(), [](const json& v) { return v.is_string(); }))
    throw_invalid(fmt::format("link_remove 的 observed 必带且为字符串数组(严格纪元),收到:{}",
                              render_diagnostic(observed)));
  return LinkRemove{item_id, topic_id, observed->get<std::vector<std::string>>()};
}

// Compared byte for byte, so "image/PNG" is not accepted.
constexpr std::array<std::string_view, 4> kImageMimes = {"image/png", "image/jpeg", "image/webp", "image/gif"};

TypedOp check_image_add(const RemoteOp& op) {
  const json& p = op.payload;
  const std::string& item_id = require_text_field(p, "item_id");
  int64_t seq = require_int_field(p, "seq");
  // Both ends are allowed: 1 and kMaxImageSeq pass, 0 does not.
  if (seq < 1 || seq > kMaxImageSeq) throw_invalid(fmt::format("image_add 的 seq 越界(1..={}):{}", kMaxImageSeq, seq));
  const std::string& mime = require_text_field(p, "mime");
  if (std::find(kImageMimes.begin(), kImageMimes.end(), mime) == kImageMimes.end())
    throw_invalid(fmt::format("image_add 的 mime 不在白名单:{}", mime));
  int64_t bytes = require_int_field(p, "bytes");
  if (bytes < 1 || bytes > kMaxImageBytes) throw_invalid(fmt::format("image_add 的 bytes 越界:{}", bytes));
  const json* sha = member(p, "sha256");
  // Once this passes, sha is known to be non-null and a text, which the return below relies on.
  if (!is_lower_hex64(sha))
    throw_invalid(fmt::format("image_add 的 sha256 必带且为 64 位小写 hex(严格纪元),收到:{}", render_diagnostic(sha)));
  return ImageAdd{item_id, seq, mime, bytes, sha->get<std::string>()};
}

// ---- the vocabulary: one rule per (entity, kind) -----------------------------------------------

struct OpShape {
  std::string_view entity, kind;
  // A plain function pointer, so an entry can be a named function or a lambda without captures.
  // The lambda must return TypedOp itself; those that build a single op type say so explicitly, as
  // the deduced type would not fit the pointer.
  TypedOp (*check)(const RemoteOp& op);
};

// A new kind of op needs its line here, or validate_op_shape reports it as unknown vocabulary.
// Each pair appears once, so the order of the lines does not matter.
constexpr OpShape kOpShapes[] = {
    {"item", "create", check_item_create},
    {"item", "set_field", [](const RemoteOp& op) { return check_set_field<ItemSetField>(op, kItemFields); }},
    {"item", "tombstone", [](const RemoteOp&) -> TypedOp { return ItemTombstone{}; }},
    {"topic", "create", check_topic_create},
    {"topic", "set_field", [](const RemoteOp& op) { return check_set_field<TopicSetField>(op, kTopicFields); }},
    {"topic", "tombstone", [](const RemoteOp&) -> TypedOp { return TopicTombstone{}; }},
    {"link", "link_add", check_link},
    {"link", "link_remove", check_link},
    {"image", "image_add", check_image_add},
    {"image", "image_tombstone",
     [](const RemoteOp& op) -> TypedOp { return ImageTombstone{require_text_field(op.payload, "item_id")}; }},
    {"space", "set_field", check_space_set_field},
    {"device", "set_field", check_device_set_field},
    {"comment", "create", check_comment_create},
    {"comment", "tombstone", check_comment_tombstone},
    {"board_column", "create", check_column_create},
    {"board_column", "set_field", check_column_set_field},
    {"board_column", "tombstone", check_column_tombstone},
};

}  // namespace

TypedOp validate_op_shape(const RemoteOp& op) {
  // The stamp comes first, so an op with a bad stamp is refused as invalid even when its entity or
  // kind is unknown.
  refuse_if(clock::check_received_stamp_wall(op.hlc));
  for (const OpShape& shape : kOpShapes) {
    // Both words must match: "link" with "create" finds no line and falls through to the refusal
    // below.
    if (shape.entity == op.entity && shape.kind == op.kind) return shape.check(op);
  }
  unsupported(fmt::format("未知 op entity/kind:{}/{}", op.entity, op.kind));
}

std::optional<std::string> validate_device_id_value(const json& value) {
  if (value.is_null() || (value.is_string() && ulid::has_shape(value.get_ref<const std::string&>())))
    return std::nullopt;
  return fmt::format("item born_device 期待 26 位规范 ULID 或 null:{}", render_json(value));
}

// Parses the text and writes the instant back; only a text that comes out unchanged is canonical.
// "2024-01-02T03:04:05Z" is a valid time but is written back with ".000Z", so it is refused, and
// so is a text with the offset +08:00.
std::optional<std::string> check_canonical_timestamp(std::string_view label, std::string_view text) {
  std::string error;
  auto instant = timefmt::parse_rfc3339(text, &error);
  if (!instant) return fmt::format("{} 非合法 RFC3339 时间戳({}):{}", label, text, error);
  // Every parsed instant can be written back; one that an offset moves out of the years 0000-9999
  // comes out in the expanded form, which matches no 24-character text.
  if (timefmt::format_millis(*instant) != text)
    return fmt::format("{} 必须是定宽规范串 YYYY-MM-DDTHH:MM:SS.sssZ(恰 24 字节,UTC),收到:{}", label, text);
  return std::nullopt;
}

bool is_calendar_date(std::string_view t) {
  // The size is tested first, which makes the fixed positions read below valid.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  // Gives -1 for a run with a non-digit in it: "2024" is 2024, "20x4" is -1. Signs and spaces
  // therefore fail as well.
  auto digits = [&](size_t from, size_t n) {
    int64_t v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return int64_t{-1};
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  int64_t y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  // Catches the -1 of each part before the casts to unsigned, which would turn it into a huge
  // number. Year 0 passes this line, month 0 and day 0 do not.
  if (y < 0 || m < 1 || d < 1) return false;
  return timefmt::is_valid_date(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

// Decides on form alone; require_column later asks whether the column has a row.
bool is_column_id(std::string_view id) { return board::is_builtin_column(id) || ulid::is_strict(id); }

std::optional<std::string> check_column_entity_id(std::string_view id) {
  // Asked before the general form, so these two get a refusal of their own.
  if (id == "inbox" || id == "filed")
    return fmt::format("board_column {} 是系统列(灵感两列),永不接受任何 op(不变量 2)", id);
  if (!is_column_id(id)) return fmt::format("board_column op 的 entity_id 既不是内置任务列、也不是 26 位严格 ULID:{}", id);
  return std::nullopt;
}

}  // namespace qv::replay
