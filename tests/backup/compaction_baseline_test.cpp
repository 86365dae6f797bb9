// The baseline: every fact of the current tables as one fresh op, in table order, with exact
// payload texts; and its writing into a rebuilt log.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit/boot_space.h"
#include "backup/compaction.h"
#include "base/trusted_write.h"
#include "util/errors.h"
#include "util/temp_dir.h"

namespace qv::test {
namespace {

using epoch::BaselineOp;

// Seeds a temporary space, asks epoch::reemit_state_as_ops for the ops that describe it and
// compares them as text. Each op is flattened to one line of entity, id, kind and payload, so a
// wrong order, a missing field or a changed payload byte shows up as a string mismatch. Rows come
// from raw SQL inside a trusted write where a test needs an exact state, and from the notes,
// board, images and comments calls elsewhere. The baseline is computed anew at each call, so a
// test can write rows, look, write more and look again.
std::vector<std::string> texts(const std::vector<BaselineOp>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) out.push_back(op.entity + " " + op.entity_id + " " + op.kind + " " + op.payload);
  return out;
}

// The ops of the seeded task columns, as a fresh space holds them.
std::vector<std::string> seeded_column_ops(const Conn& conn) {
  std::vector<std::string> out;
  // The ids stand in the order in which the baseline emits the columns, here alphabetical. Whole
  // vectors are compared, so another order fails. Four columns with a title op and a position op
  // each give the eight ops counted below.
  for (auto id : {"confirming", "doing", "done", "todo"}) {
    auto [title, position] = query_row(conn, "SELECT title, position FROM board_column WHERE id = ?1", {id},
                                       [](const Row& r) { return std::pair{r.text(0), r.text(1)}; });
    // The doubled braces are fmt's escape for a literal brace. The title is pasted in without JSON
    // escaping, so this expectation only holds for titles free of quotes and backslashes.
    out.push_back(fmt::format("board_column {} set_field {{\"field\":\"title\",\"value\":\"{}\"}}", id, title));
    out.push_back(fmt::format("board_column {} set_field {{\"field\":\"position\",\"value\":\"{}\"}}", id, position));
  }
  return out;
}

class Baseline : public ::testing::Test {
 protected:
  // Has to be declared before the space, which is built from its path; destruction runs in
  // reverse, so the space is gone before the directory object.
  TempDir dir;
  Space s{dir.file("space.sqlite3")};
  std::vector<std::string> ops() { return texts(epoch::reemit_state_as_ops(s.conn)); }
  // The ops of one entity, in baseline order.
  std::vector<std::string> ops_of(std::string_view entity_id) {
    std::vector<std::string> out;
    // Selects by entity_id alone and drops entity and id from the text, so the expected strings
    // start with the op's kind.
    for (const auto& op : epoch::reemit_state_as_ops(s.conn))
      if (op.entity_id == entity_id) out.push_back(op.kind + " " + op.payload);
    return out;
  }
  // Runs one statement in a transaction of its own. The inner block ends the TrustedWrite before
  // COMMIT, so the trust covers just this statement. SQLite has no nested BEGIN, so this must not
  // be called while a transaction is open.
  void trusted_exec(std::string_view sql, const Params& params = {}) {
    exec(s.conn, "BEGIN");
    {
      db::TrustedWrite trusted(s.conn);
      exec(s.conn, sql, params);
    }
    exec(s.conn, "COMMIT");
  }
};

TEST_F(Baseline, SeededOnlySpaceIsEightColumnOpsAndNothingForIdeaColumns) {
  EXPECT_EQ(ops(), seeded_column_ops(s.conn));
  EXPECT_EQ(ops().size(), 8u);
  // A renamed idea column still yields nothing.
  trusted_exec("UPDATE board_column SET title = '收件' WHERE id = 'inbox'");
  // The expected list never mentions inbox, so equality shows that the new title left no trace in
  // the baseline.
  EXPECT_EQ(ops(), seeded_column_ops(s.conn));
}

TEST_F(Baseline, ProfilesWithNullValues) {
  trusted_exec("INSERT INTO space_profile (key, name) VALUES ('profile', NULL)");
  trusted_exec("INSERT INTO device_profile (device_id, alias) VALUES ('01HQAAAAAAAAAAAAAAAAAAAAAA', NULL)");
  // The alias ends in a double quote, which the payload must carry as a backslash and a quote; the
  // expected text below doubles both once more for C++.
  trusted_exec("INSERT INTO device_profile (device_id, alias) VALUES ('01HQBBBBBBBBBBBBBBBBBBBBBB', '书房\"')");
  std::vector<std::string> got = ops();
  // Stops the test before got[0] to got[2] are read from a shorter vector. The profile ops come
  // first, so what follows them does not matter here.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "space profile set_field {\"field\":\"name\",\"value\":null}");
  EXPECT_EQ(got[1], "device 01HQAAAAAAAAAAAAAAAAAAAAAA set_field {\"field\":\"alias\",\"value\":null}");
  EXPECT_EQ(got[2], "device 01HQBBBBBBBBBBBBBBBBBBBBBB set_field {\"field\":\"alias\",\"value\":\"书房\\\"\"}");
}

TEST_F(Baseline, TopicOptionalFields) {
  struct Case {
    std::string updated_at;
    std::optional<std::string> color, position, kind;
    std::vector<std::string> expected;
  };
  const std::string created = "2026-09-01T08:00:00.000Z";
  const std::string create = "create {\"created_at\":\"2026-09-01T08:00:00.000Z\",\"title\":\"甲\"}";
  // In the first case updated_at equals created_at byte for byte, so the create alone is expected.
  // In the last, the three optional columns each add one set_field, in the order color, position,
  // kind; a column left null adds none.
  const std::vector<Case> cases = {
      {created, {}, {}, {}, {create}},
      {"2026-09-01T08:00:00Z", {}, {}, {},  // same instant, other bytes: still an op
       {create, "set_field {\"field\":\"updated_at\",\"value\":\"2026-09-01T08:00:00Z\"}"}},
      {created, "#ff0000", "a0", "project",
       {create, "set_field {\"field\":\"color\",\"value\":\"#ff0000\"}",
        "set_field {\"field\":\"position\",\"value\":\"a0\"}", "set_field {\"field\":\"kind\",\"value\":\"project\"}"}},
  };
  for (const Case& c : cases) {
    // A fresh id for each case keeps the topics of earlier cases, which stay in the table, out of
    // what ops_of returns.
    std::string id = ulid::mint();
    trusted_exec("INSERT INTO topics (id, title, created_at, updated_at, color, position, kind) VALUES "
                 "(?1, '甲', ?2, ?3, ?4, ?5, ?6)",
                 {id, created, c.updated_at, c.color, c.position, c.kind});
    EXPECT_EQ(ops_of(id), c.expected) << c.updated_at;
  }
}

TEST_F(Baseline, DeletedColumnsAndIdeaColumns) {
  const sync::transport::ColumnGateState gate{};
  std::string custom = board::create_column(s.conn, s.clock, "自定义", gate);
  // Renamed before it is deleted, to show that the create carries the current title rather than
  // the first title followed by a set_field.
  board::rename_column(s.conn, s.clock, custom, "改过名", gate);
  board::delete_column(s.conn, s.clock, "doing", gate);
  board::delete_column(s.conn, s.clock, custom, gate);
  // Reading the row after the deletion works because delete_column marks a column and keeps its
  // row; the baseline needs that row to write the create in front of the tombstone.
  auto [position, created_at] = query_row(s.conn, "SELECT position, created_at FROM board_column WHERE id = ?1",
                                          {custom}, [](const Row& r) { return std::pair{r.text(0), r.text(1)}; });
  EXPECT_EQ(ops_of(custom),
            (std::vector<std::string>{
                fmt::format("create {{\"created_at\":\"{}\",\"kind\":\"task\",\"position\":\"{}\",\"system\":false,"
                            "\"title\":\"改过名\"}}",
                            created_at, position),
                "tombstone {}"}));
  // A seeded column gets no create, even when deleted: its title and position are set, then the
  // tombstone follows.
  std::vector<std::string> doing = ops_of("doing");
  ASSERT_EQ(doing.size(), 3u);
  EXPECT_TRUE(doing[0].starts_with("set_field {\"field\":\"title\""));
  EXPECT_TRUE(doing[1].starts_with("set_field {\"field\":\"position\""));
  EXPECT_EQ(doing[2], "tombstone {}");
  EXPECT_TRUE(ops_of("inbox").empty());
  EXPECT_TRUE(ops_of("filed").empty());
}

TEST_F(Baseline, ItemsCarryCurrentStateAndLifecycleFieldsAfterTheCreate) {
  const std::string dev = s.device();
  // Inserts one item with due_on and priority null. updated_at is a day later than created_at, yet
  // no op for it is expected below, unlike with topics.
  auto put = [&](std::string id, std::string stage, std::optional<std::string> born_stage,
                 std::optional<std::string> position, std::optional<std::string> archived,
                 std::optional<std::string> sealed, std::optional<std::string> done, std::optional<std::string> born) {
    trusted_exec("INSERT INTO items (id, content, stage, created_at, updated_at, archived_at, due_on, priority, "
                 "position, sealed_at, born_stage, done_at, born_device) VALUES (?1, 'x', ?2, "
                 "'2026-09-01T08:00:00.000Z', '2026-09-02T08:00:00.000Z', ?3, NULL, NULL, ?4, ?5, ?6, ?7, ?8)",
                 {id, stage, archived, position, sealed, born_stage, done, born});
  };
  std::string trashed = "01J00000000000000000000001", sealed = "01J00000000000000000000002",
              bare = "01J00000000000000000000003";
  put(trashed, "done", "todo", "a0", "2026-09-03T00:00:00.000Z", {}, "2026-09-02T09:00:00.000Z", dev);
  put(sealed, "done", "todo", "a1", {}, "2026-09-04T00:00:00.000Z", "2026-09-02T10:00:00.000Z", dev);
  put(bare, "inbox", {}, {}, {}, {}, {}, {});
  EXPECT_EQ(ops_of(trashed),
            (std::vector<std::string>{
                "create {\"born_device\":\"" + dev +
                    "\",\"born_stage\":\"todo\",\"content\":\"x\",\"created_at\":\"2026-09-01T08:00:00.000Z\","
                    "\"due_on\":null,\"position\":\"a0\",\"priority\":null,\"stage\":\"done\"}",
                "set_field {\"field\":\"archived_at\",\"value\":\"2026-09-03T00:00:00.000Z\"}",
                "set_field {\"field\":\"done_at\",\"value\":\"2026-09-02T09:00:00.000Z\"}"}));
  std::vector<std::string> sealed_ops = ops_of(sealed);
  ASSERT_EQ(sealed_ops.size(), 3u);
  EXPECT_EQ(sealed_ops[1], "set_field {\"field\":\"sealed_at\",\"value\":\"2026-09-04T00:00:00.000Z\"}");
  EXPECT_EQ(sealed_ops[2], "set_field {\"field\":\"done_at\",\"value\":\"2026-09-02T10:00:00.000Z\"}");
  // Null columns that belong to the create are spelled out as null, while null lifecycle fields
  // produce no op at all, so one line is the whole result.
  EXPECT_EQ(ops_of(bare), (std::vector<std::string>{
                              "create {\"born_device\":null,\"born_stage\":null,\"content\":\"x\",\"created_at\":"
                              "\"2026-09-01T08:00:00.000Z\",\"due_on\":null,\"position\":null,\"priority\":null,"
                              "\"stage\":\"inbox\"}"}));
}

TEST_F(Baseline, LinksPicturesAndComments) {
  std::string item = notes::capture_note(s.conn, s.clock, "想法");
  std::string topic = notes::file_note_to_topic(s.conn, s.clock, item, std::nullopt, "主题");
  Bytes data = picture_bytes(3, 100);
  std::string image = images::add(s.conn, s.clock, item, data, "image/png").id;
  std::string comment = comments::add_item_comment(s.conn, s.clock, item, "留言");
  std::string created = query_row(s.conn, "SELECT created_at FROM item_comment WHERE id = ?1", {comment},
                                  [](const Row& r) { return r.text(0); });
  std::vector<BaselineOp> all = epoch::reemit_state_as_ops(s.conn);
  // Returns the first op of an entity, which is enough because this test makes one link, one
  // picture and one comment. On a miss it records a failure and hands back an empty op, so the
  // comparison fails too instead of reading past the end.
  auto find = [&](std::string_view entity) {
    for (const auto& op : all)
      if (op.entity == entity) return op;
    ADD_FAILURE() << entity;
    return BaselineOp{};
  };
  // A link has no id of its own: its entity_id is the item id and the topic id joined by a colon.
  EXPECT_EQ(find("link"), (BaselineOp{"link", item + ":" + topic, "link_add",
                                      "{\"item_id\":\"" + item + "\",\"topic_id\":\"" + topic + "\"}"}));
  // The payload describes the picture by size and SHA-256 and does not hold the data itself. The
  // 100 is the length asked of picture_bytes above.
  EXPECT_EQ(find("image"),
            (BaselineOp{"image", image, "image_add",
                        "{\"bytes\":100,\"item_id\":\"" + item + "\",\"mime\":\"image/png\",\"seq\":1,\"sha256\":\"" +
                            util::sha256_hex(data) + "\"}"}));
  EXPECT_EQ(find("comment"), (BaselineOp{"comment", comment, "create",
                                         "{\"born_device\":\"" + s.device() + "\",\"content\":\"留言\",\"created_at\":\"" +
                                             created + "\",\"item_id\":\"" + item + "\"}"}));
}

TEST_F(Baseline, TextThatIsNotUtf8IsAnErrorText) {
  // The byte FF cannot occur in UTF-8, and SQLite's CAST to TEXT keeps the bytes as they are, so
  // the invalid title really reaches the table.
  trusted_exec("INSERT INTO topics (id, title, created_at, updated_at) VALUES ('01J00000000000000000000009', "
               "CAST(X'FF41' AS TEXT), 'a', 'a')");
  std::string text = error_text([&] { epoch::reemit_state_as_ops(s.conn); });
  EXPECT_FALSE(text.empty());
}

}  // namespace
}  // namespace qv::test
