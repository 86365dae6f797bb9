// Space databases for the audit and bootstrap tests: one filled by the notebook's own operations
// (and a picture renumbered by replay), a device that writes raw ops of its own, and the tools to
// damage a database the way a rogue copy would (triggers set aside, rows edited by SQL).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/db.h"
#include "base/sql.h"
#include "base/util/sha256.h"
#include "base/util/ulid.h"
#include "notebook/board.h"
#include "notebook/comments.h"
#include "notebook/identity.h"
#include "notebook/images.h"
#include "notebook/notes.h"
#include "notebook/task.h"
#include "oplog/clock.h"
#include "oplog/remote_op.h"
#include "replay/replay.h"
#include "replay/replay_images.h"
#include "spaces/spaces.h"
#include "syncconf/epoch_gate.h"

namespace qv::test {

// A space database on disk and its clock (the clock mints the device id on first load).
struct Space {
  explicit Space(const std::filesystem::path& path) : conn(db::open(path)), clock(clock::Clock::load(conn)) {}
  Conn conn;
  clock::Clock clock;
  const std::string& device() const { return clock.device_id(); }
};

// What fill_space made, for tests that damage or check one of its rows.
struct Filled {
  std::string idea, filed_idea, task, topic, gone_topic, column, comment;
  std::string my_image, their_image;  // their_image was added by another device and renumbered ours
  std::string purged_with_comment;    // an item deleted after it got a comment
};

inline Bytes picture_bytes(uint8_t seed, size_t n = 64) {
  Bytes data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
  return data;
}

// Another device writing ops straight into a log: its stamps rise by one millisecond per op.
struct RawOrigin {
  std::string id;
  uint64_t wall_ms;
  int64_t seq = 0;
  RemoteOp op(std::string entity, std::string entity_id, std::string kind, nlohmann::json payload) {
    return RemoteOp{ulid::mint(), clock::Hlc{id, wall_ms++, 0}.encode(), std::move(entity), std::move(entity_id),
                    std::move(kind), std::move(payload), ++seq};
  }
};

// Appends op to the log as it is, with no replay: the table rows stay as they were.
inline void append_raw(const Conn& conn, const RemoteOp& op) {
  exec(conn,
       "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
       "?7)",
       {op.op_id, op.hlc, op.entity, op.entity_id, op.kind, op.payload.dump(), op.origin_seq});
}

inline std::string hlc_of(const Conn& conn, std::string_view entity, std::string_view entity_id, std::string_view kind) {
  return query_row(conn, "SELECT hlc FROM oplog WHERE entity = ?1 AND entity_id = ?2 AND kind = ?3 ORDER BY hlc LIMIT 1",
                   {entity, entity_id, kind}, [](const Row& r) { return r.text(0); });
}

// Runs body with every trigger of the database set aside (and put back afterwards): SQL that a
// rogue copy could hold, which the schema's guards refuse on a live space.
template <class Body>
void without_triggers(const Conn& conn, Body&& body, std::string_view schema = "main") {
  const std::vector<std::pair<std::string, std::string>> triggers =
      query_rows(conn, fmt::format("SELECT name, sql FROM {}.sqlite_schema WHERE type = 'trigger'", schema), {},
                 [](const Row& r) { return std::pair{r.text(0), r.text(1)}; });
  for (const auto& [name, sql] : triggers) exec(conn, fmt::format("DROP TRIGGER {}.{}", schema, name));
  body();
  for (const auto& [name, sql] : triggers) exec(conn, sql);
}

// Fills a space by the notebook's operations: a space name and a device alias, ideas filed under
// topics with a tag added and removed, an edited idea, a task linked, moved and commented, a custom
// column created, renamed and deleted, a deleted topic, a deleted comment, an item deleted after
// its comment, pictures, and a picture of another device whose earlier stamp renumbers ours.
inline Filled fill_space(Space& s) {
  const sync::transport::ColumnGateState gate{};
  const Conn& c = s.conn;
  clock::Clock& k = s.clock;
  Filled f;
  spaces::set_space_name(c, k, "工作区");
  identity::set_device_alias(c, k, s.device(), "书房");
  f.idea = notes::capture_note(c, k, "一条想法");
  f.filed_idea = notes::capture_note(c, k, "另一条想法");
  f.topic = notes::file_note_to_topic(c, k, f.idea, std::nullopt, "主题甲");
  notes::remove_note_topic(c, k, f.idea, f.topic);
  notes::file_note_to_topic(c, k, f.filed_idea, f.topic, std::nullopt);
  notes::edit_note(c, k, f.filed_idea, "另一条想法(改)");
  f.gone_topic = notes::create_topic(c, k, "要删的主题");
  notes::delete_topic(c, k, f.gone_topic);
  f.task = task::create_task(c, k, "一个任务", std::nullopt, 2, f.topic);
  task::update_task_status(c, k, f.task, "doing", gate);
  f.column = board::create_column(c, k, "自定义列", gate);
  board::rename_column(c, k, f.column, "改名的列", gate);
  board::delete_column(c, k, f.column, gate);
  f.comment = comments::add_item_comment(c, k, f.task, "一条留言");
  comments::delete_item_comment(c, k, comments::add_item_comment(c, k, f.task, "删掉的留言"));
  f.purged_with_comment = notes::capture_note(c, k, "会被删的想法");
  comments::add_item_comment(c, k, f.purged_with_comment, "宿主会被删");
  notes::delete_inbox_note(c, k, f.purged_with_comment);
  f.my_image = images::add(c, k, f.task, picture_bytes(1), "image/png").id;
  images::add(c, k, f.task, picture_bytes(2), "image/png");
  // Another device added a picture numbered 1 just before ours: replay numbers it 1 and moves ours.
  const clock::Hlc mine = clock::Hlc::parse(hlc_of(c, "image", f.my_image, "image_add"));
  const Bytes theirs = picture_bytes(9);
  f.their_image = ulid::mint();
  RemoteOp add{ulid::mint(),
               clock::Hlc{"0000000000000000000000REMT", mine.wall_ms, mine.counter}.encode(),
               "image",
               f.their_image,
               "image_add",
               {{"item_id", f.task},
                {"seq", 1},
                {"mime", "image/png"},
                {"bytes", theirs.size()},
                {"sha256", util::sha256_hex(theirs)}},
               1};
  replay::apply_remote_op(c, k, add);
  replay::apply_image_bytes(c, f.their_image, theirs);
  return f;
}

}  // namespace qv::test
