// Replay arms of the field registers and tombstones (items, topics, comments, the space profile and
// device profiles), and the predicates every arm shares.
//
// Every field is a last-writer-wins register: a set_field lands only when its stamp is the newest of
// all ops that wrote that field of that entity, the create included. A tombstone is final: it deletes
// the row (foreign keys cascade), and every later op on the entity is recorded but changes nothing.
// An op that needs a row that was never seen is DependencyMissing; creates never overwrite.
//
// REQUIRES of every arm: inside apply_remote_op's transaction, the op already in the log, the
// replay flag row present, and the typed op the one validate_op_shape gave for the op. Arms throw
// OpError; predicates report a failed read as Storage.
#pragma once

#include <string>
#include <string_view>

#include "replay/replay.h"

namespace qv::replay {

struct ItemCreate;
struct ItemSetField;
struct TopicCreate;
struct TopicSetField;
struct CommentCreate;
struct SpaceSetField;
struct DeviceSetField;

// Only the fixed names items, topics, item_comment, board_column and item_image (spliced in).
bool row_exists(const Conn& conn, std::string_view table, std::string_view id);
// The log holds a tombstone of the entity ("image_tombstone" for pictures).
bool is_tombstoned(const Conn& conn, std::string_view entity, std::string_view entity_id);
// The newest stamp of the ops that wrote this field (the create included); nothing when none did.
std::optional<std::string> select_field_max_hlc(const Conn& conn, std::string_view entity, std::string_view entity_id,
                                                std::string_view field);
// True only when hlc is that newest stamp.
bool field_winner(const Conn& conn, std::string_view entity, std::string_view entity_id, std::string_view field,
                  std::string_view hlc);
// DependencyMissing when the board column has no row (a tombstoned column still has one).
void require_column(const Conn& conn, std::string_view column_id, std::string_view label, std::string_view item_id);

ApplyOutcome apply_item_create(const Conn& conn, const RemoteOp& op, const ItemCreate& item);
ApplyOutcome apply_item_set_field(const Conn& conn, const RemoteOp& op, const ItemSetField& set);
ApplyOutcome apply_topic_create(const Conn& conn, const RemoteOp& op, const TopicCreate& topic);
ApplyOutcome apply_topic_set_field(const Conn& conn, const RemoteOp& op, const TopicSetField& set);
ApplyOutcome apply_comment_create(const Conn& conn, const RemoteOp& op, const CommentCreate& comment);
ApplyOutcome apply_space_set_field(const Conn& conn, const RemoteOp& op, const SpaceSetField& set);
ApplyOutcome apply_device_set_field(const Conn& conn, const RemoteOp& op, const DeviceSetField& set);
// table: items, topics or item_comment. Applied whether or not a row was there.
ApplyOutcome apply_entity_tombstone(const Conn& conn, std::string_view table, std::string_view entity_id);

}  // namespace qv::replay
