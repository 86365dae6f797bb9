// The baseline of a new epoch: the current state of the user tables re-emitted as fresh ops, and
// their writing into the rebuilt op log.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "backup/compaction.h"
#include "backup/compaction_readers_int.h"
#include "base/db.h"
#include "base/error.h"
#include "base/sql.h"
#include "base/util/json.h"
#include "base/util/sha256.h"
#include "base/util/ulid.h"
#include "notebook/board.h"
#include "oplog/clock.h"

namespace qv::epoch {
namespace {

using Json = nlohmann::json;

// An absent value becomes an explicit JSON null, so its member stays in the payload instead of
// vanishing.
Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json or_null(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

struct Emitter {
  std::vector<BaselineOp>& out;
  // Serialises the payload at once, so the list holds the final log text. Ops are only appended:
  // the order of calls becomes the order of stamps.
  void op(std::string_view entity, std::string entity_id, std::string_view kind, const Json& payload) {
    out.push_back({std::string(entity), std::move(entity_id), std::string(kind), qv::json::compact_text(payload)});
  }
  void set_field(std::string_view entity, const std::string& id, std::string_view field, Json value) {
    op(entity, id, "set_field", Json{{"field", field}, {"value", std::move(value)}});
  }
};

void emit_space(const Conn& conn, Emitter& e) {
  if (auto row = select_space_name(conn)) e.set_field("space", "profile", "name", or_null(*row));
}

void emit_devices(const Conn& conn, Emitter& e) {
  Stmt stmt(conn, "SELECT device_id, alias FROM device_profile ORDER BY device_id");
  while (stmt.step()) {
    Row r = stmt.row();
    // A device without an alias still gets its op, with a null value; the optional topic fields
    // below are skipped when null.
    e.set_field("device", r.text(0), "alias", or_null(r.text_or_null(1)));
  }
}

void emit_topics(const Conn& conn, Emitter& e) {
  Stmt stmt(conn, "SELECT id, title, created_at, updated_at, color, position, kind FROM topics ORDER BY id");
  while (stmt.step()) {
    Row r = stmt.row();
    std::string id = r.text(0), created_at = r.text(2), updated_at = r.text(3);
    auto color = r.text_or_null(4), position = r.text_or_null(5), kind = r.text_or_null(6);
    e.op("topic", id, "create", Json{{"title", r.text(1)}, {"created_at", created_at}});
    // The create payload carries no updated_at, so a separate op records it only when it differs.
    // A topic with equal times and no color, position or kind yields exactly one op; one with a
    // later updated_at and a color yields three.
    if (updated_at != created_at) e.set_field("topic", id, "updated_at", updated_at);
    if (color) e.set_field("topic", id, "color", *color);
    if (position) e.set_field("topic", id, "position", *position);
    if (kind) e.set_field("topic", id, "kind", *kind);
  }
}

void emit_columns(const Conn& conn, Emitter& e) {
  Stmt stmt(conn, "SELECT id, title, kind, system, position, created_at, tombstoned_at FROM board_column ORDER BY id");
  while (stmt.step()) {
    Row r = stmt.row();
    std::string id = r.text(0), title = r.text(1), kind = r.text(2);
    int64_t system = r.integer(3);
    std::string position = r.text(4), created_at = r.text(5);
    auto tombstoned_at = r.text_or_null(6);
    if (board::is_idea_column(id)) continue;  // the schema's own, never in the log
    // A built-in column gets no create op: only its title and position are re-emitted, and its
    // kind, system flag and created_at stay out of the log.
    if (board::is_builtin_column(id)) {
      e.set_field("board_column", id, "title", title);
      e.set_field("board_column", id, "position", position);
    } else {
      e.op("board_column", id, "create",
           Json{{"title", title}, {"kind", kind}, {"system", system == 1}, {"position", position},
                {"created_at", created_at}});
    }
    // Follows the column's own create or field ops, so the tombstone takes the later stamp.
    // write_baseline finds this op again by its entity and kind, so both spellings must match
    // there.
    if (tombstoned_at) e.op("board_column", id, "tombstone", Json::object());
  }
}

void emit_items(const Conn& conn, Emitter& e) {
  Stmt stmt(conn,
            "SELECT id, content, stage, created_at, born_stage, due_on, priority, position, archived_at, sealed_at, "
            "done_at, born_device FROM items ORDER BY id");
  while (stmt.step()) {
    Row r = stmt.row();
    std::string id = r.text(0);
    // Nullable members are written as null inside the create op. The three times archived_at,
    // sealed_at and done_at are not part of it and follow as their own ops, only when set.
    e.op("item", id, "create",
         Json{{"content", r.text(1)},
              {"stage", r.text(2)},
              {"created_at", r.text(3)},
              {"born_stage", or_null(r.text_or_null(4))},
              {"due_on", or_null(r.text_or_null(5))},
              {"priority", or_null(r.integer_or_null(6))},
              {"position", or_null(r.text_or_null(7))},
              {"born_device", or_null(r.text_or_null(11))}});
    auto archived_at = r.text_or_null(8), sealed_at = r.text_or_null(9), done_at = r.text_or_null(10);
    if (archived_at) e.set_field("item", id, "archived_at", *archived_at);
    if (sealed_at) e.set_field("item", id, "sealed_at", *sealed_at);
    if (done_at) e.set_field("item", id, "done_at", *done_at);
  }
}

void emit_links(const Conn& conn, Emitter& e) {
  Stmt stmt(conn, "SELECT item_id, topic_id FROM item_topic ORDER BY item_id, topic_id");
  while (stmt.step()) {
    Row r = stmt.row();
    std::string item_id = r.text(0), topic_id = r.text(1);
    // A link has no id column here, so its entity id joins the two: item "A" and topic "B" give
    // "A:B". The payload repeats both ids separately.
    e.op("link", item_id + ":" + topic_id, "link_add", Json{{"item_id", item_id}, {"topic_id", topic_id}});
  }
}

void emit_images(const Conn& conn, Emitter& e) {
  Stmt stmt(conn, "SELECT id, item_id, seq, mime, data FROM item_image ORDER BY item_id, seq");
  while (stmt.step()) {
    Row r = stmt.row();
    // The bytes are read only to measure and hash them; the op carries the length and the digest,
    // not the picture. One picture is held at a time. compact refuses a database with missing
    // picture bytes before this runs.
    Bytes data = r.bytes(4);
    e.op("image", r.text(0), "image_add",
         Json{{"item_id", r.text(1)},
              {"seq", r.integer(2)},
              {"mime", r.text(3)},
              {"bytes", static_cast<int64_t>(data.size())},
              {"sha256", util::sha256_hex(data)}});
  }
}

void emit_comments(const Conn& conn, Emitter& e) {
  Stmt stmt(conn, "SELECT id, item_id, content, created_at, born_device FROM item_comment ORDER BY id");
  while (stmt.step()) {
    Row r = stmt.row();
    e.op("comment", r.text(0), "create",
         Json{{"item_id", r.text(1)},
              {"content", r.text(2)},
              {"created_at", r.text(3)},
              {"born_device", or_null(r.text_or_null(4))}});
  }
}

// A deleted column's new tombstone op, whose stamp becomes the column's marker.
struct ColumnTombstone {
  std::string column_id, op_id, hlc;
};

// Moves the marker in two steps: first a row registers the change from the old stamp to the new
// one, naming the tombstone op, then the column is updated. The old marker has to be read before
// the update overwrites it.
void rebase_column_marker(const Conn& conn, const ColumnTombstone& t) {
  std::optional<std::string> old_marker = with_storage_text([&] {
    return query_row(conn, "SELECT tombstoned_at FROM board_column WHERE id = ?1", {t.column_id},
                     [](const Row& r) { return r.text_or_null(0); });
  });
  step_or_error([&] { return fmt::format("登记列「{}」的压实墓碑授权失败", t.column_id); }, [&] {
    exec(conn,
         "INSERT INTO sync_board_column_tombstone_apply (column_id, op_id, from_hlc, to_hlc, mode) "
         "VALUES (?1, ?2, ?3, ?4, 'epoch_rebase')",
         {t.column_id, t.op_id, old_marker, t.hlc});
  });
  step_or_error([&] { return fmt::format("压实重写列「{}」的墓碑标记失败", t.column_id); }, [&] {
    exec(conn, "UPDATE board_column SET tombstoned_at = ?1 WHERE id = ?2", {t.hlc, t.column_id});
  });
}

}  // namespace

// The order of these calls is a rule, since write_baseline stamps in list order: topics and items
// come before the links that name them, and items before their pictures and comments. Each reader
// of several rows sorts by key, so unchanged tables give the same list.
std::vector<BaselineOp> reemit_state_as_ops(const Conn& conn) {
  std::vector<BaselineOp> out;
  Emitter e{out};
  with_storage_text([&] {
    emit_space(conn, e);
    emit_devices(conn, e);
    emit_topics(conn, e);
    emit_columns(conn, e);
    emit_items(conn, e);
    emit_links(conn, e);
    emit_images(conn, e);
    emit_comments(conn, e);
  });
  return out;
}

void write_baseline(const Conn& conn, clock::Clock& clock, const std::vector<BaselineOp>& baseline) {
  std::vector<ColumnTombstone> tombstones;
  {
    // Held in an optional so that preparing it can fail inside with_storage_text while the
    // statement outlives that lambda. The enclosing block destroys it before the markers are
    // re-based.
    std::optional<Stmt> insert;
    with_storage_text([&] {
      insert.emplace(conn,
                     "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    });
    // Raised before each bind, so five ops are numbered 1 to 5. The same count reaches
    // probe_oplog_schema as its offset, which keeps the probe rows' numbers above these.
    int64_t seq = 0;
    for (const BaselineOp& op : baseline) {
      std::string hlc = with_storage_text([&] { return clock::tick(clock, conn).encode(); });
      std::string op_id = ulid::mint();
      ++seq;
      try {
        insert->bind({op_id, hlc, op.entity, op.entity_id, op.kind, op.payload, seq});
        insert->step();
        insert->reset();
      } catch (const SqlError& e) {
        insert->reset();
        throw Error(fmt::format("写基线 op 失败({}/{} {}):{}", op.entity, op.kind, op.entity_id, db::sql_error_text(e)));
      }
      // The op id and stamp are moved out only now, after the insert has used them. Column
      // tombstones are collected rather than applied, so the loop does nothing but fill the log.
      if (op.entity == "board_column" && op.kind == "tombstone")
        tombstones.push_back({op.entity_id, std::move(op_id), std::move(hlc)});
    }
  }
  // Runs once every op is in the log, so each registered op id already exists there; rebuild_oplog
  // creates the log's indexes and triggers only after this returns.
  for (const ColumnTombstone& t : tombstones) rebase_column_marker(conn, t);
}

}  // namespace qv::epoch
