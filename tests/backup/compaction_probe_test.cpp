// The schema probes against rebuilt op logs that lost one rule each, the table dump, and the small
// checks of schema rows, probe stamps and sync_meta values.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "audit/boot_space.h"
#include "backup/compaction.h"
#include "base/schema/epoch.h"
#include "util/errors.h"
#include "util/temp_dir.h"

namespace qv::test {
namespace {

// Gives epoch::probe_oplog_schema and the comparison helpers of compaction tables that differ from
// the current one in a known place. The fixture drops the op log, rebuilds it from edited DDL,
// runs the probes inside a transaction and reads the error text, which has to name the rule that
// was lost. The later tests turn to table dumps, schema rows and meta values, where the point is
// which differences count and how they are printed.
constexpr std::string_view kDevice = "01HQZZZZZZZZZZZZZZZZZZZZZZ";

class Probe : public ::testing::Test {
 protected:
  TempDir dir;
  Conn conn = db::open(dir.file("space.sqlite3"));

  // Replaces the op log by a table made from text, with the real indexes and, when asked, triggers.
  void rebuild(const std::string& table, bool triggers = true) {
    // In SQLite, dropping a table also drops its rows, indexes and triggers, so the indexes and
    // triggers must be made again after the new table.
    exec(conn, "DROP TABLE oplog");
    exec(conn, table);
    for (auto sql : epoch::OPLOG_INDEX_DDL) exec(conn, sql);
    if (triggers)
      for (auto sql : epoch::OPLOG_TRIGGER_DDL) exec(conn, sql);
  }
  int64_t probe_rows() {
    return query_row(conn, "SELECT COUNT(*) FROM oplog WHERE op_id LIKE '01PROBE%'", {},
                     [](const Row& r) { return r.integer(0); });
  }
  // Opens the transaction the probes run in and rolls it back whether or not they threw, so one
  // call leaves nothing for the next. The offset is the highest origin_seq the log already holds
  // for the device.
  std::string probe_error(uint64_t offset = 0) {
    exec(conn, "BEGIN");
    std::string text = error_text([&] { epoch::probe_oplog_schema(conn, kDevice, offset); });
    exec(conn, "ROLLBACK");
    return text;
  }
};

// Changes the first match only. If the text is not found, the failure is recorded and
// std::string::replace then throws out_of_range, so an edit that no longer fits the DDL cannot
// pass for a damaged table.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST_F(Probe, TheCurrentTablePassesAndKeepsNoProbeRow) {
  exec(conn, "BEGIN");
  epoch::probe_oplog_schema(conn, kDevice, 0);
  // Counted before the COMMIT and without a rollback, so the probes themselves must have removed
  // their rows.
  EXPECT_EQ(probe_rows(), 0);
  exec(conn, "COMMIT");
}

TEST_F(Probe, EachLostRuleIsNamed) {
  const std::string table = epoch::render_oplog_ddl();
  rebuild(replaced(table, "CHECK (json_valid(payload))", ""));
  EXPECT_EQ(probe_error(), "schema 探针:非法 JSON payload 竟被接受(约束丢失),拒绝提交");
  EXPECT_EQ(probe_rows(), 0);
  rebuild(replaced(table, "CHECK (origin_seq >= 1)", ""));
  EXPECT_EQ(probe_error(), "schema 探针:origin_seq = 0 竟被接受(约束丢失),拒绝提交");
  // Widens the rule instead of removing it: with the kind condition gone, a create on space gets
  // through.
  rebuild(replaced(table, "OR (entity = 'space' AND kind = 'set_field')", "OR (entity = 'space')"));
  EXPECT_EQ(probe_error(), "schema 探针:space create(寄存器无 create) 竟被接受(约束丢失),拒绝提交");
  // The table is whole here and only the triggers are absent, so the first thing to slip through
  // is the UPDATE.
  rebuild(table, false);
  EXPECT_EQ(probe_error(), "schema 探针:UPDATE oplog 竟被接受(约束丢失),拒绝提交");
  // A stamp is 13 characters, a dash, 8 counter digits, a dash and the device, so the device
  // starts at 13 + 1 + 8 + 1 + 1 = 24. Reading 8 characters from position 15 yields the counter
  // instead, hence 00000004 in the message.
  rebuild(replaced(table, "substr(hlc, 24)", "substr(hlc, 15, 8)"));
  EXPECT_EQ(probe_error(), fmt::format("schema 探针:生成列 origin「00000004」≠ HLC 设备后缀「{}」,拒绝提交", kDevice));
}

TEST_F(Probe, ProbesNeverMeetTheLogsOwnNumbers) {
  // The new id already holds origin_seq 1000000 to 1000005 (a baseline that long): the probes
  // number above the log, pass, and still catch a lost rule.
  for (uint32_t i = 0; i < 6; ++i)
    exec(conn,
         "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) VALUES (?1, ?2, 'item', ?3, "
         "'tombstone', '{}', ?4)",
         {ulid::mint(), clock::Hlc{std::string(kDevice), 1000, i}.encode(), "I" + std::to_string(i), 1000000 + i});
  exec(conn, "BEGIN");
  epoch::probe_oplog_schema(conn, kDevice, 1000005);
  exec(conn, "COMMIT");
  EXPECT_EQ(probe_rows(), 0);

  // Saves the rows before rebuild drops the table. origin is left out because SQLite refuses
  // inserts into a generated column; the other seven are listed in the order the SELECT * below
  // relies on.
  exec(conn, "CREATE TABLE keep AS SELECT op_id, hlc, entity, entity_id, kind, payload, origin_seq FROM oplog");
  rebuild(replaced(epoch::render_oplog_ddl(), "CHECK (json_valid(payload))", ""));
  exec(conn, "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) SELECT * FROM keep");
  EXPECT_EQ(probe_error(1000005), "schema 探针:非法 JSON payload 竟被接受(约束丢失),拒绝提交");
}

TEST_F(Probe, DumpOfEmptyTablesAndPictureDigests) {
  without_triggers(conn, [&] { exec(conn, "DELETE FROM board_column"); });
  epoch::TableDump dump = epoch::dump_user_tables(conn);
  // A fresh space has rows in board_column only, so with those deleted the dump is ten empty
  // tables.
  EXPECT_EQ(dump, epoch::TableDump(10));
  EXPECT_TRUE(epoch::rows_equal(dump, epoch::dump_user_tables(conn)));

  TempDir other;
  Space s{other.file("pics.sqlite3")};
  std::string item = notes::capture_note(s.conn, s.clock, "图");
  images::add(s.conn, s.clock, item, picture_bytes(5), "image/png");
  std::string b = images::add(s.conn, s.clock, item, picture_bytes(5), "image/png").id;
  epoch::TableDump before = epoch::dump_user_tables(s.conn);
  ASSERT_EQ(before[9].size(), 2u);
  const std::string digest = util::sha256_hex(picture_bytes(5));
  EXPECT_TRUE(before[9][0].ends_with("|" + digest));
  EXPECT_TRUE(before[9][1].ends_with("|" + digest));
  // Only the data changes. The dump sees it because each picture row ends in a digest of its
  // bytes.
  without_triggers(s.conn, [&] { exec(s.conn, "UPDATE item_image SET data = ?1 WHERE id = ?2", {picture_bytes(6), b}); });
  EXPECT_FALSE(epoch::rows_equal(before, epoch::dump_user_tables(s.conn)));
}

TEST(CompactionChecks, SchemaRowsIgnoreLayoutAndQuotesButNotComments) {
  TempDir dir;
  Conn conn = db::open(dir.file("space.sqlite3"));
  epoch::SchemaSnapshot current = epoch::oplog_schema_rows(conn);
  ASSERT_EQ(current.size(), 6u);  // 3 indexes, the table, 2 triggers
  // Rows are ordered by type, so the three indexes take places 0 to 2 and the table comes next.
  EXPECT_EQ(current[3].type, "table");
  auto rebuilt = [&](const std::string& table) {
    exec(conn, "DROP TABLE oplog");
    exec(conn, table);
    for (auto sql : epoch::OPLOG_INDEX_DDL) exec(conn, sql);
    for (auto sql : epoch::OPLOG_TRIGGER_DDL) exec(conn, sql);
    return epoch::oplog_schema_rows(conn);
  };
  std::string flat = epoch::render_oplog_ddl();
  for (char& c : flat)
    if (c == '\n') c = ' ';
  // A comment runs to the end of its line: keep the line breaks that end them.
  std::string relaid = replaced(replaced(epoch::render_oplog_ddl(), "(\n  op_id", "(\n\n\t op_id"), "oplog", "\"oplog\"");
  // An extra blank line, a tab and a quoted table name are layout, so the rows still compare
  // equal.
  EXPECT_EQ(rebuilt(relaid), current);
  // This edit alters the words of a comment, which SQLite keeps in the stored SQL, so it counts as
  // a difference.
  EXPECT_NE(rebuilt(replaced(epoch::render_oplog_ddl(), "-- the origin device's", "-- the origin  device")), current);
  // The ideographic space, the line break and the blank collapse into one space, the outer blanks
  // go, and the quotes around c vanish.
  EXPECT_EQ(epoch::normalise_schema_sql(" a\u3000\n b\"c\" "), "a bc");
}

TEST(CompactionChecks, ProbeStampVersionGateAndMetaValues) {
  EXPECT_EQ(epoch::probe_hlc(kDevice, 7), std::string("01fffffffffff-00000007-") + std::string(kDevice));
  epoch::MetaSnapshot meta{{"epoch", "a\"b\\\n\t\r"}};
  // A key that is absent is printed as None, while a present one is printed as Some with its
  // quotes, backslashes and control characters escaped.
  EXPECT_EQ(error_text([&] { epoch::expect_meta_value(meta, "device_id", "X"); }),
            "压实自验收:sync_meta.device_id 终值 None ≠ 期望(轮换被静默吞?),拒绝提交");
  EXPECT_EQ(error_text([&] { epoch::expect_meta_value(meta, "epoch", "2"); }),
            "压实自验收:sync_meta.epoch 终值 Some(\"a\\\"b\\\\\\n\\t\\r\") ≠ 期望(轮换被静默吞?),拒绝提交");
  epoch::expect_meta_value(meta, "epoch", "a\"b\\\n\t\r");

  TempDir dir;
  Conn conn = db::open(dir.file("space.sqlite3"));
  epoch::check_schema_version(conn);
  EXPECT_EQ(epoch::read_meta(conn, "no_such_key"), std::nullopt);
  EXPECT_EQ(error_text([] { epoch::expect_same_schema({{"t", "n", "s\"q"}}, {}); }),
            "压实自验收:oplog 重建前后 schema 不同构,拒绝提交。\n前:[(\"t\", \"n\", \"s\\\"q\")]\n后:[]");
}

}  // namespace
}  // namespace qv::test
