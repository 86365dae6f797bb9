#include "replay/replay_shape.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "notebook/board.h"
#include "oplog/clock.h"
#include "base/error.h"
#include "oplog/frindex.h"
#include "notebook/name_checks.h"
#include "oplog/remote_op.h"
#include "base/repo_time.h"
#include "base/util/json.h"
#include "base/util/timefmt.h"
#include "base/util/ulid.h"

namespace qv::replay {

using nlohmann::json;

namespace {

[[noreturn]] void unsupported(const std::string& text) { throw OpError(OpErrorKind::UnsupportedVocab, text); }

void refuse_if(const std::optional<std::string>& refusal) {
  if (refusal) throw_invalid(*refusal);
}

// A string's own text; any other value as compact JSON (a plain rendering of a non-text value).
std::string render_plain(const json& value) {
  return value.is_string() ? value.get<std::string>() : render_json(value);
}

std::string diagnostic_form(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "Null";
    case json::value_t::boolean:
      return fmt::format("Bool({})", value.get<bool>() ? "true" : "false");
    case json::value_t::string:
      return fmt::format("String({})", render_json(value));
    case json::value_t::array: {
      std::string out = "Array [";
      for (size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + diagnostic_form(value[i]);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        out += (first ? "" : ", ") + render_json(json(key)) + ": " + diagnostic_form(item);
        first = false;
      }
      return out + "}";
    }
    default:
      return fmt::format("Number({})", render_json(value));
  }
}

// Titles of topics and board columns have the same bound as every local write of a text.
std::optional<std::string> check_text_len(const std::string& title) {
  try {
    repo::check_content_len(title.size());
  } catch (const Error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

bool is_lower_hex64(const json* value) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_empty_object(const json& value) { return value.is_object() && value.empty(); }

std::vector<std::string> key_list(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, item] : object.items()) keys.push_back(key);
  return keys;
}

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
  if (value.is_null()) return std::monostate{};
  return value.get<std::string>();
}

// ---- item ------------------------------------------------------------------------------------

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
  if (frindex::validate(key))
    throw_invalid(fmt::format("item position 字符串不符 frindex 键形态(首字母 + 全字母数字):{}", key));
}

ItemCreate check_item_create(const RemoteOp& op) {
  const json& p = op.payload;
  const std::string& content = require_text_field(p, "content");
  const std::string& created_at = require_text_field(p, "created_at");
  const json* stage = member(p, "stage");
  if (!stage) throw_invalid("item create 缺 stage");
  check_stage_value(*stage);
  const json* born_stage = member(p, "born_stage");
  if (!born_stage) throw_invalid("item create 缺 born_stage");
  if (!born_stage->is_null() && !(born_stage->is_string() && is_column_id(born_stage->get_ref<const std::string&>())))
    throw_invalid(fmt::format("item born_stage 期待列 id 或 null:{}", render_json(*born_stage)));
  if (const json* due_on = member(p, "due_on")) check_due_on_value(*due_on);
  if (const json* priority = member(p, "priority")) check_priority_value(*priority);
  if (const json* position = member(p, "position")) check_item_position_value(*position);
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

void check_item_field(const std::string& field, const json& value) {
  if (field == "stage") return check_stage_value(value);
  if (field == "content") {
    if (!value.is_string()) throw_invalid(fmt::format("item 字段 {} 期待字符串,收到:{}", field, render_json(value)));
    return;
  }
  if (field == "due_on") return check_due_on_value(value);
  if (field == "priority") return check_priority_value(value);
  if (field == "position") return check_item_position_value(value);
  if (field == "archived_at" || field == "sealed_at") {
    if (!value.is_string() && !value.is_null())
      throw_invalid(fmt::format("item 字段 {} 期待字符串或 null,收到:{}", field, render_json(value)));
    return;
  }
  if (field == "done_at") {
    if (!value.is_string())
      throw_invalid(fmt::format("done_at 期待 RFC3339 字符串(只增不清,不接受 null):{}", render_json(value)));
    std::string error;
    const auto& text = value.get_ref<const std::string&>();
    if (!timefmt::parse_rfc3339(text, &error))
      throw_invalid(fmt::format("done_at 非合法 RFC3339 时间戳({}):{}", text, error));
    return;
  }
  if (field == "created_at" || field == "born_stage" || field == "born_device")
    throw_invalid(fmt::format("item 字段 {} 是出生/史实字段,协议禁 set_field", field));
  unsupported(fmt::format("item set_field 不认识的字段:{}", field));
}

FieldValue check_item_set_field(const std::string& field, const json& value) {
  check_item_field(field, value);
  return parse_item_field_value(field, value);
}

// ---- topic -----------------------------------------------------------------------------------

TopicCreate check_topic_create(const RemoteOp& op) {
  const std::string& title = require_text_field(op.payload, "title");
  refuse_if(check_text_len(title));
  return TopicCreate{title, require_text_field(op.payload, "created_at")};
}

FieldValue check_topic_set_field(const std::string& field, const json& value) {
  if (field == "title" || field == "updated_at" || field == "color" || field == "position")
    return parse_topic_field_value(field, value);
  if (field == "kind") {
    refuse_if(check_topic_kind(value));
    return text_or_null_value(value);
  }
  if (field == "created_at") throw_invalid("topic 字段 created_at 是出生字段,协议禁 set_field");
  unsupported(fmt::format("topic set_field 不认识的字段:{}", field));
}

// ---- space, device ---------------------------------------------------------------------------

FieldValue check_space_set_field(const std::string& field, const json& value) {
  if (field == "name") {
    refuse_if(check_space_name(value));
    return text_or_null_value(value);
  }
  unsupported(fmt::format("space set_field 不认识的字段:{}", field));
}

FieldValue check_device_set_field(const std::string& field, const json& value) {
  if (field == "alias") {
    refuse_if(check_device_alias(value));
    return text_or_null_value(value);
  }
  unsupported(fmt::format("device set_field 不认识的字段:{}", field));
}

// ---- board column ----------------------------------------------------------------------------

FieldValue check_column_set_field(const std::string& field, const json& value) {
  if (field == "title" || field == "position") return parse_column_field_value(field, value);
  if (field == "kind" || field == "system" || field == "created_at" || field == "tombstoned_at")
    throw_invalid(fmt::format("board_column 字段 {} 是出生/墓碑字段,协议禁 set_field", field));
  unsupported(fmt::format("board_column set_field 不认识的字段:{}", field));
}

ColumnCreate check_column_create(const RemoteOp& op) {
  const json& p = op.payload;
  if (!ulid::is_strict(op.entity_id))
    throw_invalid(fmt::format(
        "board_column create 的 entity_id 必须是 26 位严格 ULID(六个种子不发 create),收到:{}", op.entity_id));
  if (!p.is_object()) throw_invalid("board_column create 的 payload 必须是对象");
  require_exact_members(p, {"title", "kind", "system", "position", "created_at"}, "board_column create");
  auto present = [&](std::string_view name) -> const json& {
    const json* value = member(p, name);
    if (!value) panic("上一句已核键在");
    return *value;
  };
  const json& title = present("title");
  parse_column_field_value("title", title);
  const json& kind = present("kind");
  if (kind != json("task"))
    throw_invalid(fmt::format("board_column create 的 kind 只能是 'task'(用户建不出灵感列),收到:{}",
                              render_diagnostic(&kind)));
  const json& system = present("system");
  if (system != json(false))
    throw_invalid(fmt::format("board_column create 的 system 只能是 false(系统列由 schema 提供),收到:{}",
                              render_diagnostic(&system)));
  const json& position = present("position");
  parse_column_field_value("position", position);
  const std::string& created_at = require_text_field(p, "created_at");
  refuse_if(check_canonical_timestamp("board_column created_at", created_at));
  return ColumnCreate{title.get<std::string>(), kind.get<std::string>(), position.get<std::string>(), created_at};
}

// ---- comment ---------------------------------------------------------------------------------

void check_comment_id(const RemoteOp& op) {
  if (!ulid::has_shape(op.entity_id))
    throw_invalid(fmt::format("comment op 的 entity_id 必须是 26 位规范 ULID,收到:{}", op.entity_id));
}

CommentCreate check_comment_create(const RemoteOp& op) {
  const json& p = op.payload;
  check_comment_id(op);
  if (!p.is_object()) throw_invalid("comment create 的 payload 必须是对象");
  require_exact_members(p, {"item_id", "content", "created_at", "born_device"}, "comment create");
  const json& item_id = *member(p, "item_id");
  if (!item_id.is_string() || !ulid::has_shape(item_id.get_ref<const std::string&>()))
    throw_invalid(fmt::format("comment create 的 item_id 必须是 26 位规范 ULID,收到:{}", render_plain(item_id)));
  const std::string& content = require_text_field(p, "content");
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

// ---- link, image -----------------------------------------------------------------------------

TypedOp check_link(const RemoteOp& op) {
  const std::string& item_id = require_text_field(op.payload, "item_id");
  const std::string& topic_id = require_text_field(op.payload, "topic_id");
  if (op.entity_id != item_id + ":" + topic_id)
    throw_invalid(fmt::format("link op 的 entity_id 与 payload 不一致:{} vs {}:{}", op.entity_id, item_id, topic_id));
  if (op.kind != "link_remove") return LinkAdd{item_id, topic_id};
  const json* observed = member(op.payload, "observed");
  if (!observed || !observed->is_array() ||
      !std::all_of(observed->begin(), observed->end(), [](const json& v) { return v.is_string(); }))
    throw_invalid(fmt::format("link_remove 的 observed 必带且为字符串数组(严格纪元),收到:{}",
                              render_diagnostic(observed)));
  return LinkRemove{item_id, topic_id, observed->get<std::vector<std::string>>()};
}

constexpr std::array<std::string_view, 4> kImageMimes = {"image/png", "image/jpeg", "image/webp", "image/gif"};

ImageAdd check_image_add(const RemoteOp& op) {
  const json& p = op.payload;
  const std::string& item_id = require_text_field(p, "item_id");
  int64_t seq = require_int_field(p, "seq");
  if (seq < 1 || seq > kMaxImageSeq) throw_invalid(fmt::format("image_add 的 seq 越界(1..={}):{}", kMaxImageSeq, seq));
  const std::string& mime = require_text_field(p, "mime");
  if (std::find(kImageMimes.begin(), kImageMimes.end(), mime) == kImageMimes.end())
    throw_invalid(fmt::format("image_add 的 mime 不在白名单:{}", mime));
  int64_t bytes = require_int_field(p, "bytes");
  if (bytes < 1 || bytes > kMaxImageBytes) throw_invalid(fmt::format("image_add 的 bytes 越界:{}", bytes));
  const json* sha = member(p, "sha256");
  if (!is_lower_hex64(sha))
    throw_invalid(fmt::format("image_add 的 sha256 必带且为 64 位小写 hex(严格纪元),收到:{}", render_diagnostic(sha)));
  return ImageAdd{item_id, seq, mime, bytes, sha->get<std::string>()};
}

// ---- dispatch --------------------------------------------------------------------------------

using FieldRule = FieldValue (*)(const std::string& field, const json& value);

template <class SetField>
SetField check_set_field(const RemoteOp& op, FieldRule rule) {
  const std::string& field = require_text_field(op.payload, "field");
  const json& value = require_value_key(op.payload);
  FieldValue typed = rule(field, value);
  return SetField{field, std::move(typed)};
}

}  // namespace

TypedOp validate_op_shape(const RemoteOp& op) {
  refuse_if(clock::check_received_stamp_wall(op.hlc));
  const std::string& e = op.entity;
  const std::string& k = op.kind;
  if (e == "item" && k == "create") return check_item_create(op);
  if (e == "item" && k == "set_field") return check_set_field<ItemSetField>(op, check_item_set_field);
  if (e == "item" && k == "tombstone") return ItemTombstone{};
  if (e == "topic" && k == "create") return check_topic_create(op);
  if (e == "topic" && k == "set_field") return check_set_field<TopicSetField>(op, check_topic_set_field);
  if (e == "topic" && k == "tombstone") return TopicTombstone{};
  if (e == "link" && (k == "link_add" || k == "link_remove")) return check_link(op);
  if (e == "image" && k == "image_add") return check_image_add(op);
  if (e == "image" && k == "image_tombstone") return ImageTombstone{require_text_field(op.payload, "item_id")};
  if (e == "space" && k == "set_field") {
    if (op.entity_id != "profile")
      throw_invalid(fmt::format("space op 的 entity_id 必须是 'profile'(单例寄存器),收到:{}", op.entity_id));
    return check_set_field<SpaceSetField>(op, check_space_set_field);
  }
  if (e == "device" && k == "set_field") {
    if (!clock::is_canonical_device_id(op.entity_id))
      throw_invalid(fmt::format("device op 的 entity_id 必须是 26 位规范 ULID(设备身份),收到:{}", op.entity_id));
    return check_set_field<DeviceSetField>(op, check_device_set_field);
  }
  if (e == "comment" && k == "create") return check_comment_create(op);
  if (e == "comment" && k == "tombstone") {
    check_comment_id(op);
    if (!is_empty_object(op.payload))
      throw_invalid(fmt::format("comment tombstone 的 payload 必须是空对象,收到:{}", render_json(op.payload)));
    return CommentTombstone{};
  }
  if (e == "board_column" && k == "create") return check_column_create(op);
  if (e == "board_column" && (k == "set_field" || k == "tombstone")) {
    refuse_if(check_column_entity_id(op.entity_id));
    if (k == "set_field") return check_set_field<ColumnSetField>(op, check_column_set_field);
    if (!is_empty_object(op.payload))
      throw_invalid(fmt::format("board_column tombstone 的 payload 必须是空对象,收到:{}", render_json(op.payload)));
    return ColumnTombstone{};
  }
  unsupported(fmt::format("未知 op entity/kind:{}/{}", e, k));
}

std::string render_json(const json& value) { return qv::json::compact_text(value); }

std::string render_diagnostic(const json* value) {
  return value ? fmt::format("Some({})", diagnostic_form(*value)) : "None";
}

std::string render_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + render_json(json(names[i]));
  return out + "]";
}

const json* member(const json& payload, std::string_view name) {
  if (!payload.is_object()) return nullptr;
  auto found = payload.find(name);
  return found == payload.end() ? nullptr : &*found;
}

std::optional<int64_t> json_integer(const json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

const std::string& require_text_field(const json& payload, std::string_view name) {
  const json* value = member(payload, name);
  if (!value || !value->is_string())
    throw_invalid(fmt::format("payload 的 {} 期待字符串,收到:{}", name, render_diagnostic(value)));
  return value->get_ref<const std::string&>();
}

int64_t require_int_field(const json& payload, std::string_view name) {
  const json* value = member(payload, name);
  if (value) {
    if (auto number = json_integer(*value)) return *number;
    if (value->is_number()) throw_invalid(fmt::format("payload 的 {} 期待整数,收到:{}", name, render_json(*value)));
  }
  throw_invalid(fmt::format("payload 的 {} 期待整数,收到:{}", name, render_diagnostic(value)));
}

const json& require_value_key(const json& payload) {
  const json* value = member(payload, "value");
  if (!value) throw_invalid("payload 缺 value 键");
  return *value;
}

std::optional<std::string> optional_text_field(const json& payload, std::string_view name) {
  const json* value = member(payload, name);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string())
    throw_invalid(fmt::format("payload 的 {} 期待字符串或 null,收到:{}", name, render_diagnostic(value)));
  return value->get<std::string>();
}

std::optional<int64_t> optional_int_field(const json& payload, std::string_view name) {
  const json* value = member(payload, name);
  if (!value || value->is_null()) return std::nullopt;
  if (auto number = json_integer(*value)) return number;
  if (value->is_number()) throw_invalid(fmt::format("payload 的 {} 期待整数,收到:{}", name, render_json(*value)));
  throw_invalid(fmt::format("payload 的 {} 期待整数或 null,收到:{}", name, render_diagnostic(value)));
}

std::optional<std::string> validate_device_id_value(const json& value) {
  if (value.is_null() || (value.is_string() && ulid::has_shape(value.get_ref<const std::string&>())))
    return std::nullopt;
  return fmt::format("item born_device 期待 26 位规范 ULID 或 null:{}", render_json(value));
}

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
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  auto digits = [&](size_t from, size_t n) {
    int64_t v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return int64_t{-1};
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  int64_t y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (y < 0 || m < 1 || d < 1) return false;
  return timefmt::is_valid_date(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

bool is_column_id(std::string_view id) { return board::is_builtin_column(id) || ulid::is_strict(id); }

std::optional<std::string> check_column_entity_id(std::string_view id) {
  if (id == "inbox" || id == "filed")
    return fmt::format("board_column {} 是系统列(灵感两列),永不接受任何 op(不变量 2)", id);
  if (!is_column_id(id)) return fmt::format("board_column op 的 entity_id 既不是内置任务列、也不是 26 位严格 ULID:{}", id);
  return std::nullopt;
}

FieldValue parse_item_field_value(std::string_view field, const json& value) {
  if (field == "stage" || field == "content" || field == "done_at") {
    if (!value.is_string()) throw_invalid(fmt::format("item 字段 {} 期待字符串,收到:{}", field, render_json(value)));
    return value.get<std::string>();
  }
  if (field == "due_on" || field == "position" || field == "sealed_at" || field == "archived_at") {
    if (value.is_null()) return std::monostate{};
    if (!value.is_string())
      throw_invalid(fmt::format("item 字段 {} 期待字符串或 null,收到:{}", field, render_json(value)));
    return value.get<std::string>();
  }
  if (field == "priority") {
    if (value.is_null()) return std::monostate{};
    if (auto number = json_integer(value)) return *number;
    if (value.is_number()) throw_invalid(fmt::format("item 字段 priority 期待整数,收到:{}", render_json(value)));
    throw_invalid(fmt::format("item 字段 priority 期待整数或 null,收到:{}", render_json(value)));
  }
  throw_invalid(fmt::format("item set_field 不认识的字段:{}", field));
}

FieldValue parse_topic_field_value(std::string_view field, const json& value) {
  if (field == "kind" || field == "color") {
    if (value.is_null()) return std::monostate{};
    if (!value.is_string())
      throw_invalid(fmt::format("topic 字段 {} 期待字符串或 null,收到:{}", field, render_json(value)));
    return value.get<std::string>();
  }
  if (field == "title" || field == "updated_at") {
    if (!value.is_string()) throw_invalid(fmt::format("topic 字段 {} 期待字符串,收到:{}", field, render_json(value)));
    if (field == "title") refuse_if(check_text_len(value.get_ref<const std::string&>()));
    return value.get<std::string>();
  }
  if (field == "position") {
    if (value.is_null()) throw_invalid("topic 字段 position 不接受 null(排序键永不清)");
    if (!value.is_string()) throw_invalid(fmt::format("topic position 期待 frindex 键字符串,收到:{}", render_json(value)));
    refuse_if(frindex::validate(value.get_ref<const std::string&>()));
    return value.get<std::string>();
  }
  throw_invalid(fmt::format("topic set_field 不认识的字段:{}", field));
}

FieldValue parse_column_field_value(std::string_view field, const json& value) {
  if (field == "title") {
    if (!value.is_string())
      throw_invalid(fmt::format("board_column 字段 title 期待字符串,收到:{}", render_json(value)));
    refuse_if(check_text_len(value.get_ref<const std::string&>()));
    return value.get<std::string>();
  }
  if (field == "position") {
    if (value.is_null()) throw_invalid("board_column 字段 position 不接受 null(排序键永不清)");
    if (!value.is_string())
      throw_invalid(fmt::format("board_column position 期待 frindex 键字符串,收到:{}", render_json(value)));
    refuse_if(frindex::validate(value.get_ref<const std::string&>()));
    return value.get<std::string>();
  }
  throw_invalid(fmt::format("board_column set_field 不认识的字段:{}", field));
}

}  // namespace qv::replay
