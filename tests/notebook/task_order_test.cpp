// Dragging cards on a full and on a filtered board.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "notebook/board.h"
#include "oplog/clock.h"
#include "fixtures/repo_fixture.h"
#include "oplog/frindex.h"
#include "base/platform/protect.h"
#include "notebook/repo.h"
#include "syncconf/config.h"
#include "syncconf/epoch_gate.h"
#include "notebook/task.h"
#include "util/errors.h"

namespace qv::task {
namespace {

using test::error_text;
using Ids = std::vector<std::string>;

class TaskOrderTest : public test::RepoFixture {
 protected:
  clock::Clock clk = clock::Clock::load(conn);
  ColumnGateState gate{};

  int64_t ops() { return query_int(conn, "SELECT COUNT(*) FROM oplog"); }
  Ids column(std::string_view id) { return repo::list_column_item_ids(conn, id); }
  std::vector<std::string> fields_of(std::string_view id) {
    return query_rows(conn,
                      "SELECT json_extract(payload, '$.field') FROM oplog WHERE entity_id = ?1 AND kind = 'set_field' "
                      "ORDER BY hlc",
                      {id}, [](const Row& r) { return r.text(0); });
  }
  // Cards named in column order with keys a1, a2, ...
  Ids fill(std::string_view stage, int n) {
    Ids ids;
    for (int i = 0; i < n; ++i) ids.push_back(put_task(std::string(stage), fmt::format("a{}", i + 1)));
    return ids;
  }
};

TEST_F(TaskOrderTest, WithinAColumn) {
  const Ids c = fill("doing", 3);  // A B C
  reorder(conn, clk, c[2], "doing", "doing", c, {c[0], c[2], c[1]}, gate);
  EXPECT_EQ(column("doing"), (Ids{c[0], c[2], c[1]}));
  EXPECT_EQ(fields_of(c[2]), (Ids{"position"}));
  const std::optional<std::string> updated = item_field(c[2], "updated_at");

  // The same place again: nothing written, nothing recorded.
  const int64_t before = ops();
  reorder(conn, clk, c[2], "doing", "doing", column("doing"), column("doing"), gate);
  reorder_task_visible(conn, clk, c[2], "doing", "doing", column("doing"), column("doing"), gate);
  EXPECT_EQ(ops(), before);
  EXPECT_EQ(item_field(c[2], "updated_at"), updated);
}

TEST_F(TaskOrderTest, RefusalsOfTheFullBoard) {
  const Ids c = fill("doing", 3);
  const Ids t = fill("todo", 1);
  const std::string gone = board::create_column(conn, clk, "旧", gate);
  board::delete_column(conn, clk, gone, gate);
  const int64_t before = ops();
  struct Case {
    std::string id, from, to;
    Ids base, after;
    std::string text;
  } cases[] = {
      {c[0], "doing", "doing", {c[0], c[1]}, {c[1], c[0]}, "看板已变化(目标列顺序不一致),已忽略本次排序,请重试"},
      {c[0], "doing", "doing", c, {c[2], c[1], c[0]}, "一次拖动只移动一张卡:其余任务的顺序不应改变,已忽略"},
      {c[0], "doing", "doing", c, {c[0], c[0], c[1], c[2]}, "排序列表含重复任务,已忽略"},
      {c[0], "doing", "doing", c, {c[1], c[2]}, "排序列表必须包含被移动的任务"},
      {c[0], "todo", "doing", c, c, "看板已变化(任务当前在「doing」而非「todo」),已忽略本次排序,请重试"},
      {t[0], "todo", "doing", c, {c[1], t[0], c[0], c[2]}, "跨列拖动不应改变目标列其它任务的顺序,已忽略"},
      {t[0], "todo", "inbox", {}, {t[0]}, "非法的目标列:inbox"},
      {t[0], "todo", "ghost", {}, {t[0]}, "非法的目标列:ghost"},
      {t[0], "todo", gone, {}, {t[0]}, "非法的目标列:" + gone},
      {"nobody", "todo", "doing", c, c, "任务不存在或已归档:nobody"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(error_text([&] { reorder(conn, clk, k.id, k.from, k.to, k.base, k.after, gate); }), k.text) << k.text;
  EXPECT_EQ(ops(), before);
  EXPECT_EQ(column("doing"), c);
}

TEST_F(TaskOrderTest, AcrossColumnsIntoDone) {
  const Ids d = fill("done", 2);
  const std::string card = put_task("doing", "a1");
  reorder(conn, clk, card, "doing", "done", d, {d[0], card, d[1]}, gate);
  EXPECT_EQ(column("done"), (Ids{d[0], card, d[1]}));
  EXPECT_EQ(fields_of(card), (Ids{"stage", "position", "done_at"}));
  EXPECT_EQ(item_field(card, "done_at"), item_field(card, "updated_at"));
  // Into an empty column: the first key of an empty list.
  reorder(conn, clk, card, "done", "confirming", {}, {card}, gate);
  EXPECT_EQ(item_field(card, "position"), frindex::key_between(std::nullopt, std::nullopt));
}

TEST_F(TaskOrderTest, SharedKeysCannotTakeACardBetweenThem) {
  const std::string a = put_task("doing", "a1");
  const std::string b = put_task("doing", "a1");
  const std::string c = put_task("doing", "a2");
  const Ids base = column("doing");
  const Ids after = {base[0], c, base[1]};
  EXPECT_NE(error_text([&] { reorder(conn, clk, c, "doing", "doing", base, after, gate); }).find("排序键无中间可插"),
            std::string::npos);
  EXPECT_EQ(column("doing"), base);
  (void)a, (void)b;
}

// A column holds A, h1, B, h2, C with h1 and h2 hidden; the page shows A, B, C.
TEST_F(TaskOrderTest, FilteredDragKeepsHiddenCardsInPlace) {
  struct Case {
    const char* stage;
    int moved;                  // index into {A, B, C}
    std::vector<int> after;     // indices into {A, B, C} as the page shows them after the drop
    std::vector<int> expected;  // indices into {A, h1, B, h2, C}
  } cases[] = {
      {"doing", 2, {0, 2, 1}, {0, 4, 1, 2, 3}},       // C between A and B: A, C, h1, B, h2
      {"confirming", 2, {2, 0, 1}, {4, 0, 1, 2, 3}},  // C on top: C, A, h1, B, h2
      {"done", 0, {1, 0, 2}, {1, 2, 0, 3, 4}},        // A below B: h1, B, A, h2, C
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stage);
    const Ids all = fill(k.stage, 5);
    const Ids visible = {all[0], all[2], all[4]};
    Ids after, expected;
    for (int i : k.after) after.push_back(visible[i]);
    for (int i : k.expected) expected.push_back(all[i]);
    reorder_task_visible(conn, clk, visible[k.moved], k.stage, k.stage, visible, after, gate);
    EXPECT_EQ(column(k.stage), expected);
    EXPECT_EQ(fields_of(visible[k.moved]), (Ids{"position"}));
  }
}

TEST_F(TaskOrderTest, FilteredDragAcrossColumns) {
  const Ids target = fill("confirming", 3);  // v0, h, v1
  const Ids visible = {target[0], target[2]};
  const std::string card = put_task("doing", "a1");
  // To the top of the visible list: right before v0, nothing hidden above it.
  reorder_task_visible(conn, clk, card, "doing", "confirming", visible, {card, target[0], target[2]}, gate);
  EXPECT_EQ(column("confirming"), (Ids{card, target[0], target[1], target[2]}));

  // Into a column whose visible list is empty: after every hidden card.
  const Ids hidden = fill("done", 2);
  reorder_task_visible(conn, clk, card, "confirming", "done", {}, {card}, gate);
  EXPECT_EQ(column("done"), (Ids{hidden[0], hidden[1], card}));
  EXPECT_EQ(fields_of(card), (Ids{"stage", "position", "stage", "position", "done_at"}));
}

TEST_F(TaskOrderTest, RefusalsOfTheFilteredBoard) {
  const Ids c = fill("doing", 4);  // v0 h v1 v2
  const Ids vis = {c[0], c[2], c[3]};
  const std::string other = put_task("todo", "a1");
  const int64_t before = ops();
  struct Case {
    std::string id, from, to;
    Ids base, after;
    std::string text;
  } cases[] = {
      {c[0], "doing", "doing", vis, {c[0], c[0], c[2]}, "可见排序列表含重复任务,已忽略"},
      {c[0], "doing", "doing", {c[0], c[0]}, {c[0]}, "可见基准列表含重复任务,已忽略"},
      {c[0], "doing", "doing", vis, {c[2], c[3]}, "可见排序列表必须包含被移动的任务"},
      {c[0], "doing", "doing", {c[0], other}, {other, c[0]}, "看板已变化(基准任务已不在该列),已忽略本次排序,请重试"},
      {c[0], "doing", "doing", {c[2], c[0]}, {c[0], c[2]}, "看板已变化(可见任务顺序不一致),已忽略本次排序,请重试"},
      {c[0], "doing", "doing", vis, {c[0], c[2], c[1]}, "可见排序列表与基准可见任务集合不一致,已忽略"},
      {c[0], "doing", "doing", vis, {c[3], c[2], c[0]}, "一次拖动只移动一张卡:其余可见任务的顺序不应改变,已忽略"},
      {other, "todo", "doing", vis, {c[2], other, c[0], c[3]}, "跨列拖动不应改变目标列其它可见任务的顺序,已忽略"},
      {other, "todo", "doing", {c[0], other}, {c[0], other}, "看板已变化(基准任务已不在该列),已忽略本次排序,请重试"},
      {other, "doing", "doing", vis, {other, c[0]}, "看板已变化(任务当前在「todo」而非「doing」),已忽略本次排序,请重试"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(error_text([&] { reorder_task_visible(conn, clk, k.id, k.from, k.to, k.base, k.after, gate); }), k.text)
        << k.text;
  EXPECT_EQ(ops(), before);
  // A card added meanwhile but hidden does not stale the visible order.
  put_task("doing", "a5");
  reorder_task_visible(conn, clk, c[3], "doing", "doing", vis, {c[3], c[0], c[2]}, gate);
  EXPECT_EQ(column("doing").front(), c[3]);
}

// A keyless card (a merge of two devices' edits) sorts first; drags around it still land.
TEST_F(TaskOrderTest, KeylessCardInTheColumn) {
  const std::string keyless = put_item({.stage = "doing"});
  const Ids keyed = fill("doing", 2);
  const Ids all = column("doing");
  ASSERT_EQ(all.front(), keyless);
  // Filtered: the keyless card hidden, keyed[1] dropped on top of the visible list.
  reorder_task_visible(conn, clk, keyed[1], "doing", "doing", keyed, {keyed[1], keyed[0]}, gate);
  EXPECT_EQ(column("doing"), (Ids{keyless, keyed[1], keyed[0]}));
  // Unfiltered: dropped right after the keyless card, and above it (the nearest place a key reaches).
  reorder(conn, clk, keyed[0], "doing", "doing", column("doing"), {keyless, keyed[0], keyed[1]}, gate);
  EXPECT_EQ(column("doing"), (Ids{keyless, keyed[0], keyed[1]}));
  reorder(conn, clk, keyed[1], "doing", "doing", column("doing"), {keyed[1], keyless, keyed[0]}, gate);
  EXPECT_EQ(column("doing"), (Ids{keyless, keyed[1], keyed[0]}));
  // Into a column of keyless cards only.
  const std::string lone = put_item({.stage = "confirming"});
  reorder_task_visible(conn, clk, keyed[0], "doing", "confirming", {}, {keyed[0]}, gate);
  EXPECT_EQ(column("confirming"), (Ids{lone, keyed[0]}));
}

// A drag into a custom column of a bound space asks the gate; a drag that changes nothing keeps no latch.
TEST_F(TaskOrderTest, CustomTargetsAskTheGate) {
  const std::string custom = board::create_column(conn, clk, "复盘", gate);
  const std::string card = put_task("todo", "a1");
  platform::set_protector(platform::fake_protector());
  sync::transport::Key32 k{};
  sync::transport::store_account(conn, "01HZY3M7Q8R9S0T1V2W3X4Y5AA", k, k, "wss://relay.example", true);
  EXPECT_EQ(error_text([&] { reorder(conn, clk, card, "todo", custom, {}, {card}, {false, true, false}); }),
            sync::transport::kPeersNotReadyText);
  EXPECT_EQ(error_text([&] { reorder_task_visible(conn, clk, card, "todo", custom, {}, {card}, {false, true, false}); }),
            sync::transport::kPeersNotReadyText);
  EXPECT_EQ(item_field(card, "stage"), "todo");
  reorder_task_visible(conn, clk, card, "todo", custom, {}, {card}, {false, true, true});
  EXPECT_EQ(item_field(card, "stage"), custom);
  EXPECT_TRUE(clock::read_sync_meta(conn, "board_columns_latch").has_value());
  platform::set_protector(nullptr);
}

}  // namespace
}  // namespace qv::task
