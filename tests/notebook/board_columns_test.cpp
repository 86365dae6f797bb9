// Column writes, the gate they consult, and the three audits.
#include <gtest/gtest.h>

#include "notebook/board.h"
#include "notebook/board_audit.h"
#include "oplog/clock.h"
#include "fixtures/repo_fixture.h"
#include "oplog/frindex.h"
#include "base/repo_time.h"
#include "base/platform/protect.h"
#include "syncconf/config.h"
#include "syncconf/epoch_gate.h"
#include "util/errors.h"

namespace qv::board {
namespace {

using sync::transport::ColumnGateState;
using test::error_text;

class BoardColumnsTest : public test::RepoFixture {
 protected:
  // The initialiser runs after the RepoFixture base is built, so conn is already open when the
  // clock is loaded from it.
  clock::Clock clk = clock::Clock::load(conn);
  // All flags are false here, which lets column writes through as long as no account is stored in
  // the space.
  ColumnGateState open_gate{};

  int64_t ops() { return query_int(conn, "SELECT COUNT(*) FROM oplog"); }
  // Empty while the column is live. Once it is deleted, this is the hlc of its tombstone
  // operation.
  std::optional<std::string> tombstone(std::string_view id) {
    return query_row(conn, "SELECT tombstoned_at FROM board_column WHERE id = ?1", {id},
                     [](const Row& r) { return r.text_or_null(0); });
  }
  std::string column_title(std::string_view id) {
    return query_row(conn, "SELECT title FROM board_column WHERE id = ?1", {id}, [](const Row& r) { return r.text(0); });
  }
};

TEST_F(BoardColumnsTest, CreateTrimsAndLandsAfterDone) {
  const std::string id = create_column(conn, clk, "  复盘\u3000", open_gate);
  const std::vector<BoardColumn> cols = list_columns(conn);
  // Six built-in columns plus the new one.
  ASSERT_EQ(cols.size(), 7u);
  EXPECT_EQ(cols.back().id, id);
  EXPECT_EQ(cols.back().title, "复盘");
  EXPECT_TRUE(cols.back().title_overridden);
  EXPECT_TRUE(cols.back().deletable);
  // Positions are compared as strings. 'done' is seeded with \"a5\", so a greater key puts the new
  // column at the end of the board.
  EXPECT_GT(*select_column_position(conn, id), std::string("a5"));
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM oplog WHERE entity = 'board_column' AND kind = 'create'"), 1);

  // The ideographic space U+3000 is trimmed like ASCII blanks, so a title made only of them counts
  // as empty.
  EXPECT_EQ(error_text([&] { create_column(conn, clk, " \u3000\t", open_gate); }), "列名不能为空");
  // The limit is inclusive and counted in bytes: 204800 bytes pass and one more is refused. A
  // Chinese character takes three bytes in UTF-8, hence the rough character count in the message.
  const std::string at_limit(repo::kContentLimitBytes, 'x');
  EXPECT_NO_THROW(create_column(conn, clk, at_limit, open_gate));
  EXPECT_EQ(error_text([&] { create_column(conn, clk, at_limit + "x", open_gate); }),
            "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件");
}

TEST_F(BoardColumnsTest, DeleteLogsRegistersThenMarks) {
  const std::string id = create_column(conn, clk, "临时", open_gate);
  delete_column(conn, clk, id, open_gate);
  const std::string hlc = query_row(
      conn, "SELECT hlc FROM oplog WHERE entity = 'board_column' AND entity_id = ?1 AND kind = 'tombstone'", {id},
      [](const Row& r) { return r.text(0); });
  // The marker must be the hlc of the logged tombstone, so that the row and its log tell the same
  // story.
  EXPECT_EQ(tombstone(id), hlc);
  // The register row exists only to permit the marker. It must be gone once the marker is set,
  // because the audit rejects leftovers.
  EXPECT_EQ(count_tombstone_apply_rows(conn), 0);
  // The tombstone is the newest op: nothing was logged after the marker was set.
  EXPECT_EQ(query_int(conn, "SELECT MAX(hlc) = ?1 FROM oplog", {hlc}), 1);

  const BoardColumn listed = list_columns(conn).back();
  // Deleting hides nothing from the listing: the row stays with its flag set, and deletable still
  // describes the kind of column, not whether a delete would succeed now.
  EXPECT_TRUE(listed.deleted);
  EXPECT_TRUE(listed.deletable);
  EXPECT_EQ(error_text([&] { delete_column(conn, clk, id, open_gate); }), "这一列已经删除了:" + id);
  EXPECT_EQ(error_text([&] { rename_column(conn, clk, id, "新名", open_gate); }),
            "这一列已删除,不可改名(已删的列是只读的)");
  EXPECT_EQ(error_text([&] { reorder_column(conn, clk, id, std::nullopt, std::nullopt, open_gate); }),
            "这一列已删除,不可排序(已删的列是只读的)");
}

TEST_F(BoardColumnsTest, DeleteRefusals) {
  struct Case {
    std::string id, text;
  } cases[] = {
      {"inbox", "「inbox」是系统列(灵感),不可删除"},
      {"filed", "「filed」是系统列(灵感),不可删除"},
      {"todo", "这一列是新任务的落点(转待办 / 新建任务都落在这里),不可删除;想换个说法可以改名"},
      {"done", "这一列承载「完成」(完成时刻、成就归档都认它),不可删除;想换个说法可以改名"},
      {"nowhere", "列不存在:nowhere"},
  };
  // The refusal texts differ by reason: system columns, the two task columns that other features
  // rely on, and an id that does not exist.
  for (const Case& c : cases) EXPECT_EQ(error_text([&] { delete_column(conn, clk, c.id, open_gate); }), c.text) << c.id;

  put_task("doing", "a0");
  EXPECT_EQ(list_columns(conn)[3].live_items, 1);
  EXPECT_EQ(error_text([&] { delete_column(conn, clk, "doing", open_gate); }), "该列还有 1 个未归档条目,请先移走再删除");
  // put_task writes its row without logging an operation, so zero here proves that none of the
  // refused deletes reached the log.
  EXPECT_EQ(ops(), 0);
  // Trashed and sealed items do not count and keep pointing at the deleted column.
  const std::string trashed = put_item({.stage = "confirming", .position = "a0", .archived_at = "2026-09-02T00:00:00.000Z"});
  delete_column(conn, clk, "confirming", open_gate);
  EXPECT_EQ(item_field(trashed, "stage"), "confirming");
  EXPECT_TRUE(tombstone("confirming").has_value());
}

TEST_F(BoardColumnsTest, RenameAndReorder) {
  rename_column(conn, clk, "todo", " 本周 ", open_gate);
  EXPECT_EQ(column_title("todo"), "本周");
  EXPECT_TRUE(list_columns(conn)[2].title_overridden);
  EXPECT_EQ(error_text([&] { rename_column(conn, clk, "filed", "x", open_gate); }), "「filed」是系统列(灵感),不可改名");
  EXPECT_EQ(error_text([&] { reorder_column(conn, clk, "filed", std::nullopt, std::nullopt, open_gate); }),
            "「filed」是系统列(灵感),不可排序");
  // A neighbour that does not exist refuses the whole move instead of being treated as an open
  // end; the message says which side was wrong.
  EXPECT_EQ(error_text([&] { reorder_column(conn, clk, "done", "ghost", std::nullopt, open_gate); }),
            "前一个的列已不存在,已忽略本次排序,请重试");
  EXPECT_EQ(error_text([&] { reorder_column(conn, clk, "done", std::nullopt, "ghost", open_gate); }),
            "后一个的列已不存在,已忽略本次排序,请重试");

  reorder_column(conn, clk, "done", "todo", "doing", open_gate);
  std::vector<std::string> order;
  for (const BoardColumn& c : list_columns(conn)) order.push_back(c.id);
  EXPECT_EQ(order, (std::vector<std::string>{"inbox", "filed", "todo", "done", "doing", "confirming"}));
  // A previous key not below the next one is the key's own refusal; nothing is written.
  const int64_t before = ops();
  EXPECT_NE(error_text([&] { reorder_column(conn, clk, "done", "confirming", "todo", open_gate); })
                .find("排序键无中间可插"),
            std::string::npos);
  EXPECT_EQ(ops(), before);

  // With neither neighbour given, the key is computed as for an empty board. The positions of the
  // other columns play no part.
  reorder_column(conn, clk, "doing", std::nullopt, std::nullopt, open_gate);
  EXPECT_EQ(select_column_position(conn, "doing"), frindex::key_between(std::nullopt, std::nullopt));
}

// A bound space: custom-column writes depend on the peers and store the latch in their transaction.
TEST_F(BoardColumnsTest, GateInUse) {
  // The protector is set before the account is stored and cleared at the end of the test, so that
  // later tests in the same process do not inherit it.
  platform::set_protector(platform::fake_protector());
  sync::transport::Key32 k{};
  sync::transport::store_account(conn, "01HZY3M7Q8R9S0T1V2W3X4Y5AA", k, k, "wss://relay.example", true);
  // The flags are positional. While the space is bound, this combination is refused because the
  // peers are not ready, the next one passes, and {true, false, false} is refused as a
  // configuration in transition.
  const ColumnGateState not_ready{false, true, false};
  const ColumnGateState ready{false, true, true};
  auto latch = [&] { return clock::read_sync_meta(conn, "board_columns_latch"); };

  EXPECT_EQ(error_text([&] { create_column(conn, clk, "复盘", not_ready); }), sync::transport::kPeersNotReadyText);
  EXPECT_EQ(error_text([&] { rename_column(conn, clk, "todo", "x", {true, false, false}); }),
            sync::transport::kConfigTransitionText);
  // A refused write leaves neither a column nor a log entry behind.
  EXPECT_EQ(list_columns(conn).size(), 6u);
  EXPECT_EQ(ops(), 0);

  // The gate passes and stores the latch, the write then fails: both go.
  EXPECT_EQ(error_text([&] { rename_column(conn, clk, "ghost", "x", ready); }), "列不存在:ghost");
  // A latch surviving a failed write would open the gate for good, as the last rename below shows,
  // without any column having been changed.
  EXPECT_FALSE(latch().has_value());

  const std::string id = create_column(conn, clk, "复盘", ready);
  // The stored value ends with the id of the account bound above.
  EXPECT_EQ(latch(), "board_columns_v1 01HZY3M7Q8R9S0T1V2W3X4Y5AA");
  // Latched for good: peers need not be asked again.
  EXPECT_NO_THROW(rename_column(conn, clk, id, "周复盘", not_ready));
  platform::set_protector(nullptr);
}

TEST_F(BoardColumnsTest, AuditsPassOnAFreshAndAnEditedBoard) {
  auto all_audits = [&] {
    audit_seed_columns(conn);
    audit_tombstone_apply_empty(conn);
    audit_column_log(conn, Schema::Own, "本库");
  };
  // The seed columns have no operations in the log, so the audit must accept untouched seeds as
  // they are.
  EXPECT_NO_THROW(all_audits());
  // The edits cover a renamed seed, a moved seed, a renamed custom column and a deleted seed. Each
  // goes through its operation, which keeps row and log in step.
  rename_column(conn, clk, "todo", "本周", open_gate);
  reorder_column(conn, clk, "doing", "done", std::nullopt, open_gate);
  const std::string id = create_column(conn, clk, "复盘", open_gate);
  rename_column(conn, clk, id, "周复盘", open_gate);
  delete_column(conn, clk, "confirming", open_gate);
  EXPECT_NO_THROW(all_audits());
  EXPECT_EQ(debug_form(std::nullopt), "None");
  // Inner quotes are escaped. The same form shows up in the audit messages, where a title reads as
  // Some(\"本周\").
  EXPECT_EQ(debug_form("a\"b"), "Some(\"a\\\"b\")");
}

TEST_F(BoardColumnsTest, AuditsCatchBareSqlEdits) {
  struct Case {
    const char* sql;
    // A std::function, because the table mixes plain audit functions with a lambda that binds the
    // schema and the label.
    std::function<void(const Conn&)> audit;
    std::string text;
  } cases[] = {
      {"UPDATE board_column SET title = '收件' WHERE id = 'inbox'", audit_seed_columns,
       "系统列「inbox」的 title 是「收件」,应为「未归类」(系统列不可改名)"},
      {"UPDATE board_column SET title = '本周' WHERE id = 'todo'",
       [](const Conn& c) { audit_column_log(c, Schema::Own, "本库"); },
       "看板列语义审计(本库):内置列「todo」的 title 是 Some(\"本周\"),按自身日志应为「待办」(状态与日志矛盾),整体回滚"},
      {"INSERT INTO sync_board_column_tombstone_apply (column_id, op_id, from_hlc, to_hlc, mode) "
       "VALUES ('doing', 'x', NULL, 'y', 'apply_min')",
       audit_tombstone_apply_empty,
       "墓碑授权表残留 1 行(常态恒空)——有路径绕过了 trg_board_column_tombstone_consume,整体拒;⛔ 别直接删了事,先查那条路径"},
  };
  for (const Case& c : cases) {
    // Never committed, so the edit lasts for one case only and the next starts from an unedited
    // board.
    Transaction tx(conn);
    exec(conn, c.sql);
    EXPECT_EQ(error_text([&] { c.audit(conn); }), c.text) << c.sql;
  }
  // A task seed renamed through the operation passes the column-log audit.
  rename_column(conn, clk, "todo", "本周", open_gate);
  EXPECT_NO_THROW(audit_column_log(conn, Schema::Own, "本库"));
  // A custom column edited behind its log fails the LWW count.
  const std::string id = create_column(conn, clk, "复盘", open_gate);
  // The log still says 复盘 while the row says 改过, which makes one title mismatch. Custom columns
  // are reported as a count, seeds by name.
  exec(conn, "UPDATE board_column SET title = '改过' WHERE id = ?1", {id});
  EXPECT_EQ(count_audit_rows(conn, Schema::Own, AuditCount::TitleMismatches), 1);
  // The label only fills the message; Schema::Own decides that this database is the one read.
  EXPECT_EQ(error_text([&] { audit_column_log(conn, Schema::Own, "快照"); }),
            "看板列语义审计(快照):1 个用户列的 title 与自身日志的 LWW 赢家不符(状态与日志矛盾),整体回滚");
}

TEST_F(BoardColumnsTest, ColumnLogAuditReadsAnAttachedSnapshot) {
  const std::string id = create_column(conn, clk, "复盘", open_gate);
  // VACUUM INTO writes a full copy, log included, to a new file. SQLite refuses it inside an open
  // transaction. Attached as boot, the copy is what Schema::Boot reads.
  exec(conn, "VACUUM INTO ?1", {dir.file("snap.sqlite3").string()});
  exec(conn, "ATTACH DATABASE ?1 AS boot", {dir.file("snap.sqlite3").string()});
  EXPECT_NO_THROW(audit_column_log(conn, Schema::Boot, "快照"));
  // Only the copy is changed. One mismatch in Boot and none in Own shows that the count does not
  // mix the two databases.
  exec(conn, "UPDATE boot.board_column SET position = 'b00' WHERE id = ?1", {id});
  EXPECT_EQ(count_audit_rows(conn, Schema::Boot, AuditCount::PositionMismatches), 1);
  EXPECT_EQ(count_audit_rows(conn, Schema::Own, AuditCount::PositionMismatches), 0);
  exec(conn, "DETACH DATABASE boot");
}

}  // namespace
}  // namespace qv::board
