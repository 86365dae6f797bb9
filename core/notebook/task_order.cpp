// Dragging a card: within its column or into another one, on a full or a filtered board.
#include <fmt/format.h>

#include <algorithm>

#include "notebook/board.h"
#include "base/error.h"
#include "oplog/frindex.h"
#include "oplog/recorders.h"
#include "notebook/repo.h"
#include "base/sql.h"
#include "syncconf/epoch_gate.h"
#include "notebook/task.h"

namespace qv::task {
namespace {

using Ids = std::vector<std::string>;
// The checks look at the ids where they are (the page's lists, the column as read): a drag in a
// long column then copies no id.
using Views = std::vector<std::string_view>;

Views sorted_views(const Ids& ids) {
  Views views(ids.begin(), ids.end());
  std::sort(views.begin(), views.end());
  return views;
}
bool has_duplicates(const Ids& ids) {
  const Views views = sorted_views(ids);
  return std::adjacent_find(views.begin(), views.end()) != views.end();
}
bool in_sorted(const Views& sorted, std::string_view id) { return std::binary_search(sorted.begin(), sorted.end(), id); }
bool contains(const Ids& ids, std::string_view id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// Whether a and b are equal once every id equal to skip is left out of both.
bool equal_without(const Ids& a, const Ids& b, std::string_view skip) {
  auto i = a.begin(), j = b.begin();
  while (true) {
    while (i != a.end() && *i == skip) ++i;
    while (j != b.end() && *j == skip) ++j;
    if (i == a.end() || j == b.end()) return i == a.end() && j == b.end();
    if (*i++ != *j++) return false;
  }
}

// Whether the ids of column that base lists are, in column order, exactly base (base free of
// duplicates, base_sorted its sorted views).
bool visible_order_matches(const Ids& column, const Ids& base, const Views& base_sorted) {
  auto next = base.begin();
  for (const std::string& id : column) {
    if (!in_sorted(base_sorted, id)) continue;
    if (next == base.end() || *next != id) return false;
    ++next;
  }
  return next == base.end();
}

// Whether two lists free of duplicates hold the same ids (b_sorted: b's sorted views).
bool same_ids(const Ids& a, const Ids& b, const Views& b_sorted) {
  return a.size() == b.size() && std::all_of(a.begin(), a.end(), [&](const std::string& id) { return in_sorted(b_sorted, id); });
}

// A key strictly between the card before the gap and the cards after it. A keyless card sorts
// before every keyed one, so a keyless card before the gap bounds nothing, and keyless cards after
// it are passed over to the first keyed one: the new card then lands right after them.
template <class It>
std::string key_in_gap(const Conn& conn, std::optional<std::string_view> before, It after_begin, It after_end) {
  std::optional<std::string> lower;
  if (before) lower = visible_position(conn, *before);
  std::optional<std::string> upper;
  for (auto it = after_begin; it != after_end && !upper; ++it) upper = visible_position(conn, *it);
  return frindex::key_between(lower, upper);
}

struct Drag {
  std::string_view id, from, to;
  bool across() const { return from != to; }
};

// The checks every drag makes first: the target, the card, and where the page believes it is.
void check_card(const Conn& conn, const Drag& drag, const ColumnGateState& gate) {
  check_target_column(conn, drag.to, gate);
  const std::optional<std::string> current = repo::select_live_item_stage(conn, drag.id);
  if (!current) throw Error(fmt::format("任务不存在或已归档:{}", drag.id));
  if (*current != drag.from)
    throw Error(fmt::format("看板已变化(任务当前在「{}」而非「{}」),已忽略本次排序,请重试", *current, drag.from));
}

// Moves the card into the target (an interim key at its bottom, done_at on entering 'done').
void move_into_target(const Conn& conn, const Drag& drag) {
  if (repo::move_task(conn, drag.id, drag.from, drag.to) != 1) throw Error("流转失败:任务状态已变化,已忽略本次操作");
}

// Writes the card's new key and records the drag.
void place_card(const Conn& conn, clock::Clock& clock, const Drag& drag, const std::string& key) {
  const int64_t changed = repo::set_task_position(conn, drag.id, drag.to, key);
  if (changed != 1) throw Error(fmt::format("排序写入失败(任务 {},影响 {} 行)", drag.id, changed));
  std::vector<std::string_view> fields;
  if (drag.across()) fields.push_back("stage");
  fields.push_back("position");
  if (drag.across() && drag.to == "done") fields.push_back("done_at");
  oplog::record_item_set_fields(conn, clock, drag.id, fields);
}

// The place in the full column (the card left out) where a filtered drop puts the card: right after
// its visible predecessor, else right before its visible successor, else after every card.
size_t insertion_point(const Views& column, const Ids& after, std::string_view id) {
  const size_t i = std::find(after.begin(), after.end(), id) - after.begin();
  auto place = [&](std::string_view x) { return size_t(std::find(column.begin(), column.end(), x) - column.begin()); };
  if (i > 0) return place(after[i - 1]) + 1;
  if (after.size() > 1) return place(after[1]);
  return column.size();
}

}  // namespace

void check_target_column(const Conn& conn, std::string_view column_id, const ColumnGateState& gate) {
  const std::optional<board::ColumnKindState> column = board::column_kind_state(conn, column_id);
  if (!column || column->kind != "task" || column->tombstoned) throw Error(fmt::format("非法的目标列:{}", column_id));
  if (!board::is_builtin_column(column_id)) sync::transport::board_columns_gate(conn, gate);
}

std::optional<std::string> visible_position(const Conn& conn, std::string_view task_id) {
  std::optional<std::string> key;
  try {
    key = repo::select_live_task_position(conn, task_id);
  } catch (const SqlError& e) {
    if (e.kind() == SqlErrorKind::WrongColumnType) return std::nullopt;  // a live task without a key
    throw;
  }
  if (!key) throw Error(fmt::format("看板已变化(任务 {} 已不在列内),已忽略本次排序,请重试", task_id));
  return key;
}

std::string key_between_neighbours(const Conn& conn, std::string_view task_id, const Ids& ids) {
  const auto at = std::find(ids.begin(), ids.end(), task_id);
  const std::optional<std::string_view> before =
      at == ids.begin() ? std::nullopt : std::optional<std::string_view>(*(at - 1));
  return key_in_gap(conn, before, at + 1, ids.end());
}

void reorder(const Conn& conn, clock::Clock& clock, std::string_view task_id, std::string_view from,
             std::string_view to, const Ids& base_target_ids, const Ids& ordered_ids, const ColumnGateState& gate) {
  const Drag drag{task_id, from, to};
  board::write_transaction(conn, [&] {
    check_card(conn, drag, gate);
    if (repo::list_column_item_ids(conn, to) != base_target_ids)
      throw Error("看板已变化(目标列顺序不一致),已忽略本次排序,请重试");
    if (has_duplicates(ordered_ids)) throw Error("排序列表含重复任务,已忽略");
    if (!contains(ordered_ids, task_id)) throw Error("排序列表必须包含被移动的任务");
    if (!equal_without(ordered_ids, base_target_ids, task_id))
      throw Error(drag.across() ? "跨列拖动不应改变目标列其它任务的顺序,已忽略"
                                : "一次拖动只移动一张卡:其余任务的顺序不应改变,已忽略");
    if (!drag.across() && ordered_ids == base_target_ids) return false;
    if (drag.across()) move_into_target(conn, drag);
    place_card(conn, clock, drag, key_between_neighbours(conn, task_id, ordered_ids));
    return true;
  });
}

void reorder_task_visible(const Conn& conn, clock::Clock& clock, std::string_view task_id, std::string_view from,
                          std::string_view to, const Ids& base_visible_ids, const Ids& visible_after,
                          const ColumnGateState& gate) {
  if (has_duplicates(visible_after)) throw Error("可见排序列表含重复任务,已忽略");
  if (has_duplicates(base_visible_ids)) throw Error("可见基准列表含重复任务,已忽略");
  if (!contains(visible_after, task_id)) throw Error("可见排序列表必须包含被移动的任务");
  const Drag drag{task_id, from, to};
  board::write_transaction(conn, [&] {
    check_card(conn, drag, gate);
    const Ids column = repo::list_column_item_ids(conn, to);
    const Views in_column = sorted_views(column);
    for (const std::string& id : base_visible_ids)
      if (!in_sorted(in_column, id)) throw Error("看板已变化(基准任务已不在该列),已忽略本次排序,请重试");
    const Views visible = sorted_views(base_visible_ids);
    if (!visible_order_matches(column, base_visible_ids, visible))
      throw Error("看板已变化(可见任务顺序不一致),已忽略本次排序,请重试");
    if (drag.across()) {
      if (contains(base_visible_ids, task_id)) throw Error("被移动的任务不应出现在目标列的基准集合中,已忽略");
      if (in_sorted(in_column, task_id)) throw Error("被移动的任务已在目标列,已忽略");
      // The base holds no task_id (checked above), so leaving it out of both compares after-minus-card to base.
      if (!equal_without(visible_after, base_visible_ids, task_id))
        throw Error("跨列拖动不应改变目标列其它可见任务的顺序,已忽略");
      move_into_target(conn, drag);
    } else {
      if (!same_ids(visible_after, base_visible_ids, visible))
        throw Error("可见排序列表与基准可见任务集合不一致,已忽略");
      if (!equal_without(visible_after, base_visible_ids, task_id))
        throw Error("一次拖动只移动一张卡:其余可见任务的顺序不应改变,已忽略");
      if (visible_after == base_visible_ids) return false;
    }
    // The column as it stood before the drop, without the card; hidden cards keep their places.
    Views rest;
    rest.reserve(column.size());
    for (const std::string& id : column)
      if (id != task_id) rest.push_back(id);
    const size_t k = insertion_point(rest, visible_after, task_id);
    const std::optional<std::string_view> before = k > 0 ? std::optional<std::string_view>(rest[k - 1]) : std::nullopt;
    place_card(conn, clock, drag, key_in_gap(conn, before, rest.begin() + k, rest.end()));
    return true;
  });
}

}  // namespace qv::task
