// The idea operations: capture, edit, filing, the trash, deletion, promotion and revert.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/error.h"
#include "notebook/notes.h"
#include "oplog/oplog.h"
#include "oplog/recorders.h"
#include "notebook/repo.h"
#include "base/util/text.h"

namespace qv::notes {
namespace {

// Applies one change to an idea as a guard, a row write and the operation recorded for it, all
// inside the lambda given to in_write_transaction. Argument checks that need no row come before
// the transaction. Guards that read the row run inside it, so the stage they saw still holds when
// the write lands. Row counts go to expect_one with the refusal text, and recording comes last
// because the record calls receive only ids and field names, never values. The helpers in the
// unnamed namespace expect to be called within that transaction.
constexpr std::string_view kInbox = "inbox";
constexpr std::string_view kFiled = "filed";

bool is_idea_stage(std::string_view stage) { return stage == kInbox || stage == kFiled; }

// The stage and trash state of an item that must exist; refuses a missing one and one in the trash.
std::string live_item_stage(const Conn& conn, std::string_view id, std::string_view in_trash_text) {
  // No row means the idea is missing; a row with archived_at set means it is in the trash. The two
  // get different texts, and the caller supplies the second.
  std::optional<repo::StageArchived> row = repo::select_item_stage_archived(conn, id);
  if (!row) throw Error(err_note_not_found());
  if (row->archived_at) throw Error(std::string(in_trash_text));
  return row->stage;
}

// As live_item_stage, and the item must be an idea.
std::string live_idea_stage(const Conn& conn, std::string_view id, std::string_view in_trash_text,
                            std::string_view not_idea_text) {
  // The trash test runs before the stage test, so a trashed task is refused with the trash text,
  // not with the text for non-ideas.
  std::string stage = live_item_stage(conn, id, in_trash_text);
  if (!is_idea_stage(stage)) throw Error(std::string(not_idea_text));
  return stage;
}

void record_fields(const Conn& conn, clock::Clock& clock, std::string_view id,
                   const std::vector<std::string_view>& fields) {
  oplog::record_item_set_fields(conn, clock, id, fields);
}

// REQUIRES: title or topic_id is set, since topic_id is dereferenced unchecked when title is
// absent; title wins if both are. Running inside the caller's transaction keeps the title lookup
// and the insert together, so no second topic with that title can slip in between.
std::string resolve_topic(const Conn& conn, clock::Clock& clock, std::optional<std::string_view> topic_id,
                          std::optional<std::string_view> title) {
  if (title) {
    if (std::optional<std::string> existing = repo::select_topic_id_by_title(conn, *title)) return *existing;
    return insert_keyed_topic(conn, clock, *title);
  }
  if (!repo::topic_exists(conn, *topic_id)) throw Error(fmt::format("主题 {} 不存在,已回滚", *topic_id));
  return std::string(*topic_id);
}

}  // namespace

std::string capture_note(const Conn& conn, clock::Clock& clock, std::string_view content) {
  // The limit is applied to the byte size. Blank content is not refused here, unlike in edit_note.
  repo::check_content_len(content.size());
  return in_write_transaction(conn, [&] {
    std::string id = repo::capture_note(conn, content);
    oplog::record_item_create(conn, clock, id);
    return id;
  });
}

void edit_note(const Conn& conn, clock::Clock& clock, std::string_view id, std::string_view content) {
  // The trim serves this test only: " a " passes and is stored with its spaces, while a text of
  // spaces alone is refused.
  if (util::trim_white_space(content).empty()) throw Error("灵感内容不能为空");
  repo::check_content_len(content.size());
  in_write_transaction(conn, [&] {
    live_item_stage(conn, id, "回收站中的条目不可编辑");  // any stage: tasks are edited here too
    std::optional<std::string> current = repo::select_item_content(conn, id);
    if (!current) throw Error(err_note_not_found());
    // The comparison is byte for byte, so adding one trailing space counts as a change. Throwing
    // before the update means an unchanged text yields neither a revision nor an operation.
    if (*current == content) throw Error("内容未改变,无需保存");
    expect_one(repo::update_content(conn, id, content), "写入新内容失败(影响 {} 行)");
    record_fields(conn, clock, id, {"content"});
  });
}

std::string file_note_to_topic(const Conn& conn, clock::Clock& clock, std::string_view id,
                               std::optional<std::string_view> topic_id, std::optional<std::string_view> new_title) {
  static constexpr std::string_view kExactlyOne = "必须且只能指定一个主题(已有 id 或新标题)";
  std::optional<std::string_view> title;
  // Both given or neither given is refused, a title alone is trimmed and checked, and an id alone
  // leaves title empty so that resolve_topic looks the id up.
  if (new_title) {
    if (topic_id) throw Error(std::string(kExactlyOne));
    title = checked_title(*new_title, "新主题标题不能为空");
  } else if (!topic_id) {
    throw Error(std::string(kExactlyOne));
  }
  return in_write_transaction(conn, [&] {
    std::string stage = live_idea_stage(conn, id, "回收站中的条目不能归类", "只有灵感可以归类到标签");
    // An idea already in 'filed' skips this step, so adding a second topic records no stage
    // operation.
    if (stage == kInbox) {
      expect_one(repo::file_note(conn, id), "移动灵感到已整理失败(影响 {} 行),已回滚");
      record_fields(conn, clock, id, {"stage"});
    }
    // A failure here or in the link insert also undoes the stage change above. A new topic records
    // its creation and key inside this call, so the link_add that follows names a topic the log
    // already has.
    std::string topic = resolve_topic(conn, clock, topic_id, title);
    repo::insert_item_topic(conn, id, topic);  // an existing link fails on the primary key
    oplog::record_link_add(conn, clock, id, topic);
    return topic;
  });
}

void remove_note_topic(const Conn& conn, clock::Clock& clock, std::string_view id, std::string_view topic_id) {
  in_write_transaction(conn, [&] {
    std::string stage =
        live_idea_stage(conn, id, "回收站中的条目不能改标签", "只有灵感可以在这里去标签(任务请在看板去标签)");
    // Zero deleted rows leaves the lambda early, before the stage test. An idea in 'filed' whose
    // topics were all deleted therefore stays there when a link it lacks is removed.
    if (exec(conn, "DELETE FROM item_topic WHERE item_id = ?1 AND topic_id = ?2", {id, topic_id}) == 0) return;
    oplog::record_link_remove(conn, clock, id, topic_id);
    // Tested after the delete, so only the remaining links count. With topics A and B, removing A
    // keeps the idea in 'filed'; removing B then moves it to 'inbox'.
    if (stage == kFiled && !repo::item_has_any_topic(conn, id)) {
      expect_one(repo::unfile_note(conn, id), "回退未归类失败(影响 {} 行),已回滚");
      record_fields(conn, clock, id, {"stage"});
    }
  });
}

void archive_note(const Conn& conn, clock::Clock& clock, std::string_view id) {
  in_write_transaction(conn, [&] {
    // The guard is in the repository's own statement: a missing idea, a trashed one and a task all
    // change 0 rows and share this one refusal.
    expect_one(repo::archive_note(conn, id), "移入回收站失败:这条灵感不存在或已在回收站,影响行数 {}");
    record_fields(conn, clock, id, {"archived_at"});
  });
}

void restore_note(const Conn& conn, clock::Clock& clock, std::string_view id) {
  in_write_transaction(conn, [&] {
    expect_one(repo::restore_note(conn, id), "还原失败:这条灵感不在回收站,影响行数 {}");
    record_fields(conn, clock, id, {"archived_at"});
  });
}

void purge_note(const Conn& conn, clock::Clock& clock, std::string_view id) {
  in_write_transaction(conn, [&] {
    // The conditions sit in the DELETE itself, so a live idea or a task matches nothing. The
    // column subquery is a program constant formatted into the text; the id is bound.
    int64_t deleted = exec(conn,
                           fmt::format("DELETE FROM items WHERE id = ?1 AND stage IN {} AND archived_at IS NOT NULL "
                                       "AND sealed_at IS NULL",
                                       repo::IDEA_COLUMNS_SQL),
                           {id});
    expect_one(deleted, "彻底删除失败:这条灵感不在回收站,删除行数 {}");
    oplog::record_item_tombstone(conn, clock, id);
  });
}

int64_t purge_archived(const Conn& conn, clock::Clock& clock) {
  return in_write_transaction(conn, [&] {
    // The ids are read before the delete, because afterwards no row is left to name in the
    // tombstones.
    std::vector<repo::IdeaRow> trashed =
        repo::query_notes(conn, "i.stage IN {} AND i.archived_at IS NOT NULL AND i.sealed_at IS NULL",
                          "i.archived_at DESC");
    int64_t deleted = exec(
        conn,
        fmt::format("DELETE FROM items WHERE stage IN {} AND archived_at IS NOT NULL AND sealed_at IS NULL",
                    repo::IDEA_COLUMNS_SQL));
    const auto listed = static_cast<int64_t>(trashed.size());
    // The list and the DELETE state the same condition separately and must be changed together. If
    // 3 ideas were listed but 2 deleted, the tombstones would not match the rows, so the throw
    // rolls everything back. An empty trash gives 0 and 0, records nothing and returns 0.
    if (deleted != listed)
      throw Error(fmt::format("清空回收站不一致:点名 {} 条、实删 {} 条,已回滚", listed, deleted));
    for (const repo::IdeaRow& idea : trashed) oplog::record_item_tombstone(conn, clock, idea.id);
    return deleted;
  });
}

void delete_inbox_note(const Conn& conn, clock::Clock& clock, std::string_view id) {
  in_write_transaction(conn, [&] {
    // An idea that was filed or trashed in the meantime no longer matches and is refused instead
    // of deleted.
    int64_t deleted =
        exec(conn, "DELETE FROM items WHERE id = ?1 AND stage = 'inbox' AND archived_at IS NULL", {id});
    expect_one(deleted, "删除失败:这条灵感已不在收件箱(可能已被整理或已删除),删除行数 {}");
    oplog::record_item_tombstone(conn, clock, id);
  });
}

std::string promote_note_to_task(const Conn& conn, clock::Clock& clock, std::string_view id, std::string_view title) {
  std::string_view trimmed = checked_title(title, "待办标题不能为空");
  return in_write_transaction(conn, [&] {
    live_idea_stage(conn, id, "回收站中的条目不能转为待办", "只有灵感(未归类/已归类)可以转为待办");
    std::optional<std::string> current = repo::select_item_content(conn, id);
    if (!current) throw Error(err_note_not_found());
    // The stored content is compared with the trimmed title. Content " milk " promoted with the
    // title "milk" is rewritten and recorded; content "milk" is left alone, so no content
    // operation arises.
    if (*current != trimmed) {
      expect_one(repo::update_content(conn, id, trimmed), "更新待办标题失败(影响 {} 行),已回滚");
      record_fields(conn, clock, id, {"content"});
    }
    expect_one(repo::promote_note_to_task(conn, id), "转为待办失败(影响 {} 行),已回滚");
    record_fields(conn, clock, id, {"stage", "position"});
    return std::string(id);
  });
}

void revert_task_to_inbox(const Conn& conn, clock::Clock& clock, std::string_view id) {
  in_write_transaction(conn, [&] {
    // An idea also gives no stage here, so it gets the first refusal; the second is for live tasks
    // in other columns.
    std::optional<std::string> stage = repo::select_live_item_stage(conn, id);
    if (!stage) throw Error("任务不存在或在回收站,无法撤回");
    if (*stage != "todo") throw Error("只有「待办」中的任务可以撤回为灵感");
    std::string_view target = repo::item_has_any_topic(conn, id) ? kFiled : kInbox;
    expect_one(repo::revert_task_to_note(conn, id, target), "撤回失败(影响 {} 行),已回滚");
    // Due day and priority are recorded even if they were already empty, so the operations state
    // the whole result of the revert.
    record_fields(conn, clock, id, {"stage", "position", "due_on", "priority"});
  });
}

}  // namespace qv::notes
