#include "replay/replay.h"

#include <fmt/format.h>

#include <variant>

#include "oplog/clock.h"
#include "base/error.h"
#include "oplog/oplog.h"
#include "oplog/remote_op.h"
#include "replay/replay_columns.h"
#include "replay/replay_images.h"
#include "replay/replay_links.h"
#include "replay/replay_registers.h"
#include "replay/replay_shape.h"
#include "base/sql.h"
#include "base/trusted_write.h"
#include "base/util/json_strict.h"

namespace qv::replay {

void throw_invalid(const std::string& text) { throw OpError(OpErrorKind::InvalidOp, text); }
void throw_storage(const std::string& text) { throw OpError(OpErrorKind::Storage, text); }
void throw_dependency(const std::string& text) { throw OpError(OpErrorKind::DependencyMissing, text); }

void throw_write_failure(std::string_view context, const SqlError& error) {
  std::string text = db::shown_failure_text(context, error);
  if (error.is_constraint()) throw_invalid(text);
  throw_storage(text);
}

void throw_storage_failure(const SqlError& error) { throw_storage(db::shown_storage_text(error)); }

const char* to_string(ApplyOutcome::Kind kind) {
  switch (kind) {
    case ApplyOutcome::Kind::Applied: return "Applied";
    case ApplyOutcome::Kind::Duplicate: return "Duplicate";
    case ApplyOutcome::Kind::Superseded: return "Superseded";
    case ApplyOutcome::Kind::Tombstoned: return "Tombstoned";
    case ApplyOutcome::Kind::HostTombstoned: return "HostTombstoned";
    case ApplyOutcome::Kind::Renumbered: return "Renumbered";
  }
  return "?";
}

const char* to_string(OpErrorKind kind) {
  switch (kind) {
    case OpErrorKind::UnsupportedVocab: return "UnsupportedVocab";
    case OpErrorKind::InvalidOp: return "InvalidOp";
    case OpErrorKind::DependencyMissing: return "DependencyMissing";
    case OpErrorKind::Storage: return "Storage";
  }
  return "?";
}

OpPresence lookup_op_by_id(const Conn& conn, const RemoteOp& op) {
  auto stored = query_row_opt(
      conn, "SELECT hlc, entity, entity_id, kind, payload, origin_seq FROM oplog WHERE op_id = ?1", {op.op_id},
      [](const Row& r) {
        return RemoteOp{"", r.text(0), r.text(1), r.text(2), r.text(3), nlohmann::json(r.text(4)), r.integer(5)};
      });
  if (!stored) return OpPresence::Absent;
  nlohmann::json payload;
  try {
    payload = json::parse_unique_members(stored->payload.get<std::string>());
  } catch (const Error&) {
    panic("oplog payload 必须是合法 JSON");
  }
  bool same = stored->hlc == op.hlc && stored->entity == op.entity && stored->entity_id == op.entity_id &&
              stored->kind == op.kind && stored->origin_seq == op.origin_seq && json::strict_equal(payload, op.payload);
  return same ? OpPresence::Identical : OpPresence::Differs;
}

namespace {

// The arms as one visitor: the variant makes every op kind of the vocabulary name its arm.
template <class... Arms>
struct ArmTable : Arms... {
  using Arms::operator()...;
};
template <class... Arms>
ArmTable(Arms...) -> ArmTable<Arms...>;

ApplyOutcome dispatch(const Conn& conn, clock::Clock& clock, const RemoteOp& op, const clock::Hlc& hlc,
                      const TypedOp& typed) {
  return std::visit(
      ArmTable{
          [&](const ItemCreate& v) { return apply_item_create(conn, op, v); },
          [&](const ItemSetField& v) { return apply_item_set_field(conn, op, v); },
          [&](const ItemTombstone&) { return apply_entity_tombstone(conn, "items", op.entity_id); },
          [&](const TopicCreate& v) { return apply_topic_create(conn, op, v); },
          [&](const TopicSetField& v) { return apply_topic_set_field(conn, op, v); },
          [&](const TopicTombstone&) { return apply_entity_tombstone(conn, "topics", op.entity_id); },
          [&](const CommentCreate& v) { return apply_comment_create(conn, op, v); },
          [&](const CommentTombstone&) { return apply_entity_tombstone(conn, "item_comment", op.entity_id); },
          [&](const SpaceSetField& v) { return apply_space_set_field(conn, op, v); },
          [&](const DeviceSetField& v) { return apply_device_set_field(conn, op, v); },
          [&](const LinkAdd& v) { return apply_link(conn, v.item_id, v.topic_id); },
          [&](const LinkRemove& v) { return apply_link(conn, v.item_id, v.topic_id); },
          [&](const ColumnCreate& v) { return apply_column_create(conn, op, v); },
          [&](const ColumnSetField& v) { return apply_column_set_field(conn, op, v); },
          [&](const ColumnTombstone&) { return apply_column_tombstone(conn, op); },
          [&](const ImageAdd& v) { return apply_image_add(conn, clock, op, hlc, v); },
          [&](const ImageTombstone& v) { return apply_image_tombstone(conn, op, v); },
      },
      typed);
}

// Runs one step of the transaction frame; a failure that is no OpError is a failure of the database
// or the clock (Storage). Returns what the step returns, so a guard can be built by it in place.
template <class Fn>
auto storage_step(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const OpError&) {
    throw;
  } catch (const SqlError& e) {
    throw_storage_failure(e);
  } catch (const Error& e) {
    throw_storage(e.what());
  }
}

}  // namespace

ApplyOutcome apply_remote_op(const Conn& conn, clock::Clock& clock, const RemoteOp& op) {
  clock::Hlc hlc;
  try {
    hlc = clock::Hlc::parse(op.hlc);
  } catch (const Error& e) {
    throw_invalid(e.what());
  }
  const TypedOp typed = validate_op_shape(op);

  // The guard rolls back on every way out but the commit; ROLLBACK's own failure is ignored, so the
  // first failure met is the one returned.
  Transaction tx = storage_step([&] { return Transaction(conn, Transaction::Mode::Deferred); });
  OpPresence presence = storage_step([&] { return lookup_op_by_id(conn, op); });
  if (presence == OpPresence::Identical) return ApplyOutcome::of(ApplyOutcome::Kind::Duplicate);
  if (presence == OpPresence::Differs)
    throw_invalid(fmt::format("op {} 已在日志但内容/坐标不同(分叉或数据损坏),拒收", op.op_id));

  db::TrustedWrite trusted = storage_step([&] { return db::TrustedWrite(conn); });
  try {
    oplog::append_remote(conn, op);
  } catch (const SqlError& e) {
    throw_write_failure(fmt::format("远端 op 入库失败({})", op.op_id), e);
  }
  // The arms report their own failures as OpError; anything else that escapes one is a failure of
  // the database or the clock, not of the op.
  ApplyOutcome outcome = storage_step([&] { return dispatch(conn, clock, op, hlc, typed); });
  // On a failed persist the clock may stay ahead in memory; harmless, as the next stamp is greater.
  storage_step([&] { clock::observe(clock, conn, hlc); });
  storage_step([&] { trusted.finish(); });
  storage_step([&] { tx.commit(); });
  return outcome;
}

}  // namespace qv::replay
