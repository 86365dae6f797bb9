// The task operations: create, move, fields, topics, trash and the achievement archive.
#include <fmt/format.h>

#include "notebook/board.h"
#include "base/error.h"
#include "notebook/notes.h"
#include "oplog/oplog.h"
#include "oplog/recorders.h"
#include "notebook/repo.h"
#include "syncconf/epoch_gate.h"
#include "notebook/task.h"
#include "base/util/text.h"

namespace qv::task {
namespace {

// Shared by create_task and rename_task, so a blank title is refused with the same text in both.
constexpr std::string_view kEmptyTitle = "任务标题不能为空";

// No value means no priority and passes; a given one must be 1, 2 or 3, so 0 and 4 both throw.
// Callers run this before opening the transaction, so a bad value costs no write lock.
void check_priority(std::optional<int64_t> priority) {
  if (priority && (*priority < 1 || *priority > 3))
    throw Error(fmt::format("优先级只能是 1/2/3(低/中/高)或不设,收到 {}", *priority));
}

// Adapts a body without a result to board::write_transaction, whose body answers whether something
// changed. The answer here is true whenever the body returns, even if it returned early without
// writing; a body that must refuse has to throw.
void in_transaction(const Conn& conn, const std::function<void()>& body) {
  board::write_transaction(conn, [&] {
    body();
    return true;
  });
}

}  // namespace

// Writes the row, its position, the create record and the optional topic link in one transaction,
// so a failure at any step leaves no half-made task. Returns the new id.
std::string create_task(const Conn& conn, clock::Clock& clock, std::string_view title,
                        std::optional<std::string_view> due_on, std::optional<int64_t> priority,
                        std::optional<std::string_view> topic_id) {
  // The trimmed title is copied, because checked_title returns a view into the caller's text.
  const std::string stored(checked_title(title, kEmptyTitle));
  check_priority(priority);
  std::string id;
  in_transaction(conn, [&] {
    id = repo::create_task(conn, stored, due_on, priority);
    // Pinned to the top, so the create's snapshot carries the top key.
    const std::string top = repo::select_first_position_excluding(conn, "todo", id);
    const int64_t changed = repo::set_task_position(conn, id, "todo", top);
    if (changed != 1) throw Error(fmt::format("置顶写入失败(任务 {},影响 {} 行)", id, changed));
    oplog::record_item_create(conn, clock, id);
    // The link is recorded after the item's create, so the log names the item before anything
    // refers to it.
    if (topic_id) {
      repo::insert_item_topic(conn, id, *topic_id);
      oplog::record_link_add(conn, clock, id, *topic_id);
    }
  });
  return id;
}

// Moves a live task to another task column without choosing a place in it; dragging to a chosen
// place is done by reorder. All checks run inside the transaction, so the stage read here is the
// one the move relies on.
void update_task_status(const Conn& conn, clock::Clock& clock, std::string_view task_id, std::string_view to,
                        const ColumnGateState& gate) {
  in_transaction(conn, [&] {
    const std::optional<std::string> from = repo::select_live_item_stage(conn, task_id);
    if (!from) throw Error(fmt::format("任务不存在或已归档: {}", task_id));
    const std::string refusal = fmt::format("非法的状态流转:{} → {}", *from, to);
    // A move to the column the task is already in is refused, with the same text as an unusable
    // target, and does not count as a quiet success.
    if (*from == to) throw Error(refusal);
    const std::optional<board::ColumnKindState> target = board::column_kind_state(conn, to);
    // The target must exist, hold tasks and not be tombstoned; an idea column fails on its kind.
    if (!target || target->kind != "task" || target->tombstoned) throw Error(refusal);
    // Built-in columns skip the gate; a move into any other column has to pass it first.
    if (!board::is_builtin_column(to)) sync::transport::board_columns_gate(conn, gate);
    if (repo::move_task(conn, task_id, *from, to) != 1)
      throw Error(fmt::format("流转失败:任务状态已变化(期望 {}),已忽略本次操作", *from));
    // The move also gives the card a new key in the target column, so position is recorded along
    // with stage. done_at joins them only on entering 'done'.
    std::vector<std::string_view> fields{"stage", "position"};
    if (to == "done") fields.push_back("done_at");
    oplog::record_item_set_fields(conn, clock, task_id, fields);
  });
}

void set_task_priority(const Conn& conn, clock::Clock& clock, std::string_view task_id,
                       std::optional<int64_t> priority) {
  check_priority(priority);
  in_transaction(conn, [&] {
    // expect_one puts the affected row count into the text's "{}" and throws unless it is 1, so
    // the operation below is recorded only for a task that was really updated.
    expect_one(repo::set_task_priority(conn, task_id, priority), "设置优先级失败:任务不存在或已归档,影响行数 {}");
    oplog::record_item_set_fields(conn, clock, task_id, {"priority"});
  });
}

void set_task_due(const Conn& conn, clock::Clock& clock, std::string_view task_id,
                  std::optional<std::string_view> due_on) {
  in_transaction(conn, [&] {
    expect_one(repo::set_task_due(conn, task_id, due_on), "设置截止日期失败:任务不存在或已归档,影响行数 {}");
    oplog::record_item_set_fields(conn, clock, task_id, {"due_on"});
  });
}

void rename_task(const Conn& conn, clock::Clock& clock, std::string_view task_id, std::string_view title) {
  const std::string stored(checked_title(title, kEmptyTitle));
  in_transaction(conn, [&] {
    expect_one(repo::rename_task(conn, task_id, stored), "重命名失败:任务不存在或已归档,影响行数 {}");
    oplog::record_item_set_fields(conn, clock, task_id, {"content"});
  });
}

void add_task_topic(const Conn& conn, clock::Clock& clock, std::string_view task_id, std::string_view topic_id) {
  in_transaction(conn, [&] {
    if (!repo::select_live_item_stage(conn, task_id)) throw Error("打标签失败:任务不存在或已归档");
    // A topic the task already has ends the body here: no second row and no second operation, and
    // the caller sees success.
    if (repo::item_has_topic(conn, task_id, topic_id)) return;
    repo::insert_item_topic(conn, task_id, topic_id);
    oplog::record_link_add(conn, clock, task_id, topic_id);
  });
}

// Finds the topic by its trimmed title or creates it, then links it. Both happen in one
// transaction, so a failed link does not leave a newly created topic behind.
std::string add_task_topic_by_title(const Conn& conn, clock::Clock& clock, std::string_view task_id,
                                    std::string_view title) {
  const std::string_view trimmed = util::trim_white_space(title);
  if (trimmed.empty()) throw Error("标签名不能为空");
  repo::check_content_len(trimmed.size());
  std::string topic_id;
  in_transaction(conn, [&] {
    // Checked before the topic lookup, so an archived or unknown task never causes a topic to be
    // created.
    if (!repo::select_live_item_stage(conn, task_id)) throw Error("打标签失败:任务不存在或已归档");
    std::optional<std::string> found = repo::select_topic_id_by_title(conn, trimmed);
    topic_id = found ? *found : notes::insert_keyed_topic(conn, clock, trimmed);
    // topic_id is already set at this point, so an existing link still returns the topic's id.
    if (repo::item_has_topic(conn, task_id, topic_id)) return;
    repo::insert_item_topic(conn, task_id, topic_id);
    oplog::record_link_add(conn, clock, task_id, topic_id);
  });
  return topic_id;
}

void remove_task_topic(const Conn& conn, clock::Clock& clock, std::string_view task_id, std::string_view topic_id) {
  in_transaction(conn, [&] {
    if (!repo::select_live_item_stage(conn, task_id)) throw Error("去标签失败:任务不存在或已归档");
    // The removal is recorded only when a row was deleted; taking off a topic the task does not
    // have is a silent no-op.
    if (exec(conn, "DELETE FROM item_topic WHERE item_id = ?1 AND topic_id = ?2", {task_id, topic_id}) == 1)
      oplog::record_link_remove(conn, clock, task_id, topic_id);
  });
}

void archive_task(const Conn& conn, clock::Clock& clock, std::string_view task_id) {
  in_transaction(conn, [&] {
    expect_one(repo::archive_task(conn, task_id), "删除失败:只有活跃任务(未归档)可移入回收站,影响行数 {}");
    oplog::record_item_set_fields(conn, clock, task_id, {"archived_at"});
  });
}

void restore_task(const Conn& conn, clock::Clock& clock, std::string_view task_id) {
  in_transaction(conn, [&] {
    // Only a task's column: a trashed idea must not be given a key in an idea column.
    const std::optional<std::string> stage = repo::select_item_stage(conn, task_id);
    // An unknown id has no stage and so no column, and fails in the check below just like an item
    // in a column of another kind. Past that check stage is known to hold a value, which makes the
    // dereference in the restore valid.
    const std::optional<board::ColumnKindState> column =
        stage ? board::column_kind_state(conn, *stage) : std::nullopt;
    if (!column || column->kind != "task") throw Error(fmt::format("还原失败:任务不存在:{}", task_id));
    expect_one(repo::restore_task(conn, task_id, *stage), "还原失败:这条任务不在回收站,影响行数 {}");
    // position is recorded as well, because the restored card gets a key in its column again.
    oplog::record_item_set_fields(conn, clock, task_id, {"archived_at", "position"});
  });
}

void purge_task(const Conn& conn, clock::Clock& clock, std::string_view task_id) {
  in_transaction(conn, [&] {
    // The conditions repeat the trash's definition: a live, sealed or non-task item matches
    // nothing, the count is 0 and expect_one throws before a tombstone is recorded.
    expect_one(exec(conn,
                    fmt::format("DELETE FROM items WHERE id = ?1 AND stage IN {} AND archived_at IS NOT NULL "
                                "AND sealed_at IS NULL",
                                repo::TASK_COLUMNS_SQL),
                    {task_id}),
               "彻底删除失败:这条任务不在回收站,影响行数 {}");
    oplog::record_item_tombstone(conn, clock, task_id);
  });
}

int64_t purge_archived_tasks(const Conn& conn, clock::Clock& clock) {
  int64_t deleted = 0;
  in_transaction(conn, [&] {
    // Listed before the delete, since the tombstones need the ids and the rows are gone
    // afterwards.
    const std::vector<repo::TaskRow> trashed = repo::list_archived_tasks(conn);
    deleted = exec(conn, fmt::format("DELETE FROM items WHERE stage IN {} AND archived_at IS NOT NULL "
                                     "AND sealed_at IS NULL",
                                     repo::TASK_COLUMNS_SQL));
    // The list and the delete select rows by separate queries. If 5 were listed but 4 deleted, the
    // tombstones would not match the rows, so the whole purge is undone. An empty trash passes as
    // 0 and 0.
    if (deleted != static_cast<int64_t>(trashed.size()))
      throw Error(fmt::format("清空回收站不一致:点名 {} 条、实删 {} 条,已回滚", trashed.size(), deleted));
    for (const repo::TaskRow& row : trashed) oplog::record_item_tombstone(conn, clock, row.id);
  });
  return deleted;
}

void seal_task(const Conn& conn, clock::Clock& clock, std::string_view task_id) {
  in_transaction(conn, [&] {
    expect_one(repo::seal_task(conn, task_id), "归档失败:只有「已完成」的任务可以归档,影响行数 {}");
    oplog::record_item_set_fields(conn, clock, task_id, {"sealed_at"});
  });
}

int64_t seal_done_tasks(const Conn& conn, clock::Clock& clock) {
  int64_t sealed = 0;
  in_transaction(conn, [&] {
    // The ids are taken before sealing, so that each sealed task gets its own operation; the count
    // check below catches any difference between this list and what the update touched.
    const std::vector<std::string> ids = repo::list_column_item_ids(conn, "done");
    sealed = repo::seal_done_tasks(conn);
    if (sealed != static_cast<int64_t>(ids.size()))
      throw Error(fmt::format("一键归档不一致:点名 {} 条、实归 {} 条,已回滚", ids.size(), sealed));
    for (const std::string& id : ids) oplog::record_item_set_fields(conn, clock, id, {"sealed_at"});
  });
  return sealed;
}

void unseal_task(const Conn& conn, clock::Clock& clock, std::string_view task_id) {
  in_transaction(conn, [&] {
    expect_one(repo::unseal_task(conn, task_id), "取消归档失败:这条任务不在归档里,影响行数 {}");
    // Unlike sealing, this records position too, as the task returns to its column with a key.
    oplog::record_item_set_fields(conn, clock, task_id, {"sealed_at", "position"});
  });
}

}  // namespace qv::task
