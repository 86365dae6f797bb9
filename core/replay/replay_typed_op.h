// The typed op: what the shape check found in an op it let through.
//
// One struct per (entity, kind) of the vocabulary, holding the payload's values in the form replay
// writes them, already checked by validate_op_shape (replay_shape.h). The op's own coordinates
// (op_id, hlc, entity_id) stay in the RemoteOp, which the arms take beside the typed op. A field name
// of a set_field is one of its entity's known fields, so a writer may splice it into SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv::replay {

// NULL, an integer or a text: the column value of one field.
using FieldValue = std::variant<std::monostate, int64_t, std::string>;

struct ItemCreate {
  std::string content, created_at, stage;
  std::optional<std::string> born_stage;                    // NULL: born outside the board
  std::optional<std::string> due_on, position, born_device;  // absent or null: NULL
  std::optional<int64_t> priority;                          // absent or null: NULL
};
struct ItemSetField {
  std::string field;
  FieldValue value;
};
struct ItemTombstone {};

struct TopicCreate {
  std::string title, created_at;
};
struct TopicSetField {
  std::string field;
  FieldValue value;
};
struct TopicTombstone {};

// entity_id is item_id ":" topic_id.
struct LinkAdd {
  std::string item_id, topic_id;
};
struct LinkRemove {
  std::string item_id, topic_id;
  std::vector<std::string> observed;  // op_ids of the link_add ops its device had seen
};

struct ImageAdd {
  std::string item_id;
  int64_t seq = 0;  // 1..=kMaxImageSeq, the number its device gave
  std::string mime;
  int64_t bytes = 0;  // 1..=kMaxImageBytes
  std::string sha256;  // 64 lower-case hex digits
};
struct ImageTombstone {
  std::string item_id;
};

// The space's profile register (entity_id "profile") and a device's (entity_id the device id); the
// value is a text or NULL.
struct SpaceSetField {
  std::string field;
  FieldValue value;
};
struct DeviceSetField {
  std::string field;
  FieldValue value;
};

struct CommentCreate {
  std::string item_id, content, created_at;
  std::optional<std::string> born_device;  // NULL: the author is unknown
};
struct CommentTombstone {};

struct ColumnCreate {
  std::string title, kind, position, created_at;  // kind is "task"; system is always false
};
struct ColumnSetField {
  std::string field;
  FieldValue value;
};
struct ColumnTombstone {};

using TypedOp = std::variant<ItemCreate, ItemSetField, ItemTombstone, TopicCreate, TopicSetField, TopicTombstone,
                             LinkAdd, LinkRemove, ImageAdd, ImageTombstone, SpaceSetField, DeviceSetField,
                             CommentCreate, CommentTombstone, ColumnCreate, ColumnSetField, ColumnTombstone>;

}  // namespace qv::replay
