// Step 2 of a move: the copy written into the target space.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "notebook/board_audit.h"
#include "base/error.h"
#include "move/move_item.h"
#include "move/move_steps_int.h"
#include "notebook/notes.h"
#include "oplog/recorders.h"
#include "base/db.h"
#include "base/trusted_write.h"
#include "base/util/text.h"
#include "notebook/repo.h"
#include "notebook/write_frame.h"

namespace qv::move_item {

namespace {

void check_stage(const MovePackage& package) {
  std::string stage = target_stage(package.item.stage, package.column_kind);
  if (stage != package.target_stage)
    throw Error(fmt::format("{}:移动包的目标列是「{}」,而源身份({}/{})算出的是「{}」", "条目的列身份自相矛盾",
                            package.target_stage, package.column_kind, package.item.stage, stage));
}

std::string insert_item(const Conn& conn, clock::Clock& clock, const MovePackage& package, std::string id) {
  const ItemFields& item = package.item;
  int64_t inserted = 0;
  try {
    std::optional<std::string_view> due_on;
    if (item.due_on) due_on = *item.due_on;
    inserted = repo::insert_moved_item(conn, id, item.content, package.target_stage, item.created_at, due_on,
                                       item.priority);
  } catch (const Error& e) {
    throw Error(err_target_write(e.what()));
  }
  if (inserted != 1) throw Error(fmt::format("目标空间落行失败(影响 {} 行)", inserted));
  oplog::record_item_create(conn, clock, id);

  // The schema refuses a done_at in an insert: it follows as a change of its own.
  if (item.done_at) {
    const int64_t changed = db::in_step(kTargetDoneAtContext, [&] {
      return exec(conn, "UPDATE items SET done_at = ?2 WHERE id = ?1", {id, *item.done_at});
    });
    if (changed != 1) throw Error(fmt::format("目标空间完成时刻落值失败(影响 {} 行)", changed));
    oplog::record_item_set_fields(conn, clock, id, {"done_at"});
  }
  return id;
}

// One link per distinct title, to the target's topic of that title or to a new one.
void link_topics(const Conn& conn, clock::Clock& clock, const MovePackage& package, std::string_view item_id) {
  std::set<std::string> titles;
  for (const TopicRef& topic : package.topics) titles.insert(topic.title);
  for (const std::string& title : titles) {
    std::optional<std::string> topic_id = find_topic_by_title(conn, title);
    if (!topic_id) {
      topic_id = repo::insert_topic(conn, title);
      oplog::record_topic_create(conn, clock, *topic_id);
      notes::set_topic_position(conn, clock, *topic_id);
    }
    repo::insert_item_topic(conn, item_id, *topic_id);
    oplog::record_link_add(conn, clock, item_id, *topic_id);
  }
}

// The fingerprint's entry of a picture of the package (both lists are in ascending seq).
const SourceFingerprint::Picture& picture_print(const MovePackage& package, const PictureCopy& picture) {
  for (const SourceFingerprint::Picture& print : package.fingerprint.pictures)
    if (print.id == picture.id && print.length == picture.data.size()) return print;
  panic(fmt::format("移动包里的配图 {} 不在指纹里(必是 bug)", picture.id));
}

// The picture rows: same numbers, mime and bytes under fresh ids; returns the ids in the package's
// order.
std::vector<std::string> insert_picture_rows(const Conn& conn, const MovePackage& package, std::string_view item_id) {
  std::vector<std::string> ids;
  for (const PictureCopy& picture : package.pictures) {
    std::string id = fresh_id(conn, "item_image", "image");
    const int64_t inserted = db::in_step([&] { return target_image_context(picture.seq); }, [&] {
      return repo::insert_image_row(conn, id, item_id, picture.seq, picture.data, picture.mime);
    });
    if (inserted != 1)
      throw Error(fmt::format("目标空间图片落行失败(图{},影响 {} 行)", picture.seq, inserted));
    ids.push_back(std::move(id));
  }
  return ids;
}

// The counter, at the highest copied number, and the pictures' operations.
void record_pictures(const Conn& conn, clock::Clock& clock, const MovePackage& package, std::string_view item_id,
                     const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  db::in_step(kTargetImageCounterContext, [&] { insert_image_counter(conn, item_id, package.pictures.back().seq); });
  // The figures of each new row are those of the source picture it was written from: its bytes were
  // hashed once, for the fingerprint, and are not read back from the target to be hashed again.
  for (size_t i = 0; i < ids.size(); ++i) {
    const PictureCopy& picture = package.pictures[i];
    const std::string digest = util::hex_lower(picture_print(package, picture).sha256);
    oplog::record_image_add(conn, clock, ids[i],
                            {item_id, picture.seq, picture.mime, static_cast<int64_t>(picture.data.size()), digest});
  }
}

}  // namespace

void insert_moved_comment_rows(const Conn& conn, Transaction& tx, const std::vector<MovedCommentRow>& rows) {
  auto fail = [&](const std::string& text) {
    tx.rollback();
    throw Error(text);
  };
  std::optional<db::TrustedWrite> trusted;
  try {
    trusted.emplace(conn);
  } catch (const SqlError& e) {
    fail(db::failure_text("进入可信写入语境失败", e));
  }
  std::optional<std::string> failure;
  for (const MovedCommentRow& row : rows) {
    try {
      exec(conn,
           "INSERT INTO item_comment (id, item_id, content, created_at, born_device) VALUES (?1, ?2, ?3, ?4, NULL)",
           {row.id, row.item_id, row.content, row.created_at});
    } catch (const SqlError& e) {
      failure = db::failure_text("目标空间留言落行失败", e);
      break;
    }
  }
  // The marker goes whatever happened above: only these inserts may run unguarded.
  try {
    trusted->finish();
  } catch (const SqlError& e) {
    failure = db::failure_text("退出可信写入语境失败", e);
  }
  if (failure) fail(*failure);
}

namespace {

void check_content_length(const MovePackage& package) {
  if (package.item.content.size() > kMaxContentBytes)
    throw Error(fmt::format("内容太长({} 字节,上限 {} 字节、约 6 万字)——超长文本请拆条或存文件",
                            package.item.content.size(), kMaxContentBytes));
}

// The copy and its operations, inside the caller's transaction; new_item_id() gives the copy's id
// once the target has passed its checks.
std::string write_copy(const Conn& target, clock::Clock& clock, const MovePackage& package, Transaction& tx,
                       const std::function<std::string()>& new_item_id) {
  check_stage(package);
  try {
    board::audit_seed_columns(target);
  } catch (const Error& e) {
    throw Error(err_target_unavailable(e.what()));
  }
  std::string item_id = new_item_id();
  // The pictures' rows go in before everything else. They are so many pages that most reach the WAL
  // before the commit, each page leaving the cache as the oldest of those written: a page written
  // before them and again after them (the op log's, the clock's, the item's) would be rewritten in
  // place in the WAL, and the commit would then read back every later frame to checksum it again.
  // Their rows refer to the item that follows, so the foreign keys wait until the item is in.
  exec(target, "PRAGMA defer_foreign_keys = ON");
  const std::vector<std::string> picture_ids = insert_picture_rows(target, package, item_id);
  insert_item(target, clock, package, item_id);
  exec(target, "PRAGMA defer_foreign_keys = OFF");
  link_topics(target, clock, package, item_id);
  record_pictures(target, clock, package, item_id, picture_ids);

  if (!package.comments.empty()) {
    // Ids minted within one millisecond are in random order, and comments page by (created_at, id):
    // the new ids are handed out ascending so that comments sharing a created_at keep their order.
    std::vector<std::string> ids;
    for (size_t i = 0; i < package.comments.size(); ++i) ids.push_back(fresh_id(target, "item_comment", "comment"));
    std::sort(ids.begin(), ids.end());
    std::vector<MovedCommentRow> rows;
    for (size_t i = 0; i < package.comments.size(); ++i)
      rows.push_back({ids[i], item_id, package.comments[i].content, package.comments[i].created_at});
    insert_moved_comment_rows(target, tx, rows);
    for (const MovedCommentRow& row : rows) oplog::record_comment_create(target, clock, row.id);
  }
  return item_id;
}

}  // namespace

std::string write_into_target(const Conn& target, clock::Clock& clock, const MovePackage& package) {
  check_content_length(package);
  return in_write_transaction(target, [&](Transaction& tx) {
    return write_copy(target, clock, package, tx, [&] { return fresh_id(target, "items", "item"); });
  });
}

std::string write_into_target(const Conn& target, clock::Clock& clock, const MovePackage& package,
                              const InFlight& in_flight) {
  check_content_length(package);
  return in_write_transaction(target, [&](Transaction& tx) {
    if (std::optional<std::string> earlier = copy_in_target(target, in_flight, package.item.created_at))
      return *earlier;
    return write_copy(target, clock, package, tx, [&] {
      // The id is the recorded one, so that start-up finds the copy; it is fresh, as fresh_id's are.
      const std::string& id = in_flight.copy_ids.back();
      if (count_id_uses(target, id, IdTable::Items) != 0) throw Error("连续铸出已占用的 ULID(概率上不可能,数据异常)");
      return id;
    });
  });
}

}  // namespace qv::move_item
