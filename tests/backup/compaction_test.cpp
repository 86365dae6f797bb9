// Epoch compaction as a whole: the written log of a mixed space, the refusals before any change,
// every self-check made to fail through a seam (the database afterwards exactly as before), and
// the baseline replayed into a fresh space giving the same user tables.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "audit/boot_audit.h"
#include "audit/boot_space.h"
#include "backup/compaction.h"
#include "base/schema/epoch.h"
#include "util/errors.h"
#include "util/temp_dir.h"

namespace qv::test {
namespace {

// Runs epoch::compact on filled spaces and checks both outcomes. After a success the log must be
// one gapless series of ops under a new device id, stamped above everything older, with the user
// tables unchanged. After a refusal the error must read as expected and a snapshot taken before
// must equal one taken after. CompactSeams lets a test swap a DDL text, replace the audit or run
// code just before the self-checks, so that a check can be made to fail on purpose. The last test
// replays compacted logs into fresh spaces and compares the tables.
struct LogRow {
  std::string op_id, hlc, entity, entity_id, kind, payload;
  int64_t origin_seq;
  std::string origin;
};

// After a compaction there is one origin, so origin_seq alone gives the order; in a log of several
// origins the numbers repeat and hlc settles the ties.
std::vector<LogRow> log_rows(const Conn& conn) {
  return query_rows(conn,
                    "SELECT op_id, hlc, entity, entity_id, kind, payload, origin_seq, origin FROM oplog "
                    "ORDER BY origin_seq, hlc",
                    {}, [](const Row& r) {
                      return LogRow{r.text(0), r.text(1), r.text(2), r.text(3),
                                    r.text(4), r.text(5), r.integer(6), r.text(7)};
                    });
}

// Everything compaction might touch, to show that a refusal left the database as it was.
struct State {
  epoch::TableDump dump;
  epoch::MetaSnapshot meta;
  std::vector<std::string> log, schema, markers;
  friend bool operator==(const State&, const State&) = default;
};

// The values follow the order of State's fields. Rows of sqlite_schema without SQL, such as
// automatic indexes, are left out. Joining with NULL gives NULL in SQL, so COALESCE keeps the id
// of a column that has no tombstone.
State state_of(const Conn& conn) {
  return {epoch::dump_user_tables(conn), epoch::meta_snapshot(conn),
          epoch::query_text_rows(conn, "SELECT op_id||hlc||payload||origin_seq FROM oplog ORDER BY op_id"),
          epoch::query_text_rows(conn, "SELECT type||name||sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY name"),
          epoch::query_text_rows(conn, "SELECT id||COALESCE(tombstoned_at,'-') FROM board_column ORDER BY id")};
}

// Leaves one quarantined op and a breaker entry behind, both of which a successful compaction has
// to clear.
void put_quarantine_and_breaker(const Conn& conn) {
  exec(conn,
       "INSERT INTO sync_quarantine (origin, op_id, origin_seq, op_sha256, reason, error_stage, validator_ver, at) "
       "VALUES ('0000000000000000000000REMT', '01J00000000000000000000000', 3, 'ab', 'x', 'shape', 1, 'now')");
  exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('poison_breaker', '{}')");
}

class Compaction : public ::testing::Test {
 protected:
  // The order of these members matters: the space needs the directory's path, and fill_space needs
  // the open space.
  TempDir dir;
  Space s{dir.file("space.sqlite3")};
  Filled filled = fill_space(s);

  // Compaction refuses with exactly this text and changes nothing.
  void expect_refusal(const epoch::CompactSeams& seams, const std::string& text) {
    // Taken before the call, so the comparison at the end covers tables, meta, log, schema and
    // column markers together.
    State before = state_of(s.conn);
    EXPECT_EQ(error_text([&] { epoch::compact(s.conn, seams); }), text);
    // A transaction left open would make the next BEGIN on this connection fail and would hide
    // changes that are not yet undone.
    EXPECT_FALSE(s.conn.in_transaction());
    EXPECT_EQ(state_of(s.conn), before);
  }
  void expect_refusal(const std::string& text) { expect_refusal({}, text); }
};

TEST_F(Compaction, WritesAOneOriginBaselineAboveEveryOldStamp) {
  put_quarantine_and_breaker(s.conn);
  // These three keys are not part of the identity that compaction replaces, so their values must
  // come through unchanged.
  exec(s.conn, "INSERT INTO sync_meta (key, value) VALUES ('bootstrapped_at', 'b'), ('lan_ad_seq', '7'), "
               "('board_columns_latch', 'l')");
  const std::string old_max = *sync::boot::select_max_hlc(s.conn);
  const std::string old_marker = *sync::boot::select_column_tombstoned_at(s.conn, filled.column);
  const epoch::TableDump dump_before = epoch::dump_user_tables(s.conn);

  epoch::CompactReport report = epoch::compact(s.conn);

  EXPECT_TRUE(ulid::has_shape(report.new_device_id));
  EXPECT_NE(report.new_device_id, s.device());
  std::vector<LogRow> rows = log_rows(s.conn);
  // Stops here if the counts differ, since the loop below takes the row's index for its expected
  // number: row 0 must hold origin_seq 1, row 1 must hold 2, and so on.
  ASSERT_EQ(rows.size(), report.ops_written);
  ASSERT_GT(rows.size(), 8u);
  std::set<std::string> ids;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].origin_seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(rows[i].origin, report.new_device_id);
    EXPECT_TRUE(rows[i].hlc.ends_with(report.new_device_id));
    // Stamps compare correctly as plain strings because the time and counter parts have a fixed
    // width and come first. Being above the old maximum puts each new op after every op of the
    // replaced log.
    EXPECT_GT(rows[i].hlc, old_max);
    if (i) {
      EXPECT_GT(rows[i].hlc, rows[i - 1].hlc);
    }
    EXPECT_TRUE(ulid::has_shape(rows[i].op_id));
    ids.insert(rows[i].op_id);
  }
  EXPECT_EQ(ids.size(), rows.size());
  // The deleted column's marker is its new tombstone op's stamp; the register is empty again.
  std::string marker = *sync::boot::select_column_tombstoned_at(s.conn, filled.column);
  // The marker on the column and the stamp of its tombstone op have to agree. Had compaction kept
  // the old marker, it would name an op that is no longer in the log.
  EXPECT_EQ(marker, hlc_of(s.conn, "board_column", filled.column, "tombstone"));
  EXPECT_GT(marker, old_marker);
  EXPECT_EQ(query_row(s.conn, "SELECT COUNT(*) FROM sync_board_column_tombstone_apply", {},
                      [](const Row& r) { return r.integer(0); }),
            0);
  EXPECT_EQ(query_row(s.conn, "SELECT COUNT(*) FROM sync_quarantine", {}, [](const Row& r) { return r.integer(0); }), 0);
  epoch::MetaSnapshot meta = epoch::meta_snapshot(s.conn);
  EXPECT_FALSE(meta.contains("poison_breaker"));
  EXPECT_FALSE(meta.contains("last_pushed"));
  EXPECT_EQ(meta["epoch"], "2");
  EXPECT_EQ(meta["device_id"], report.new_device_id);
  EXPECT_EQ(meta["bootstrapped_at"], "b");
  EXPECT_EQ(meta["lan_ad_seq"], "7");
  EXPECT_EQ(meta["board_columns_latch"], "l");
  // Compaction rewrites the history, not the content, so the dump taken before it must still
  // match.
  EXPECT_EQ(epoch::dump_user_tables(s.conn), dump_before);
  sync::boot::strict_battery(s.conn);

  // A second compaction: another id, higher stamps.
  const std::string first_max = *sync::boot::select_max_hlc(s.conn);
  epoch::CompactReport second = epoch::compact(s.conn);
  EXPECT_NE(second.new_device_id, report.new_device_id);
  // The user tables did not change in between, so the same facts give the same number of ops.
  EXPECT_EQ(second.ops_written, report.ops_written);
  // front() is the lowest stamp of the new log, so one comparison covers all its rows.
  EXPECT_GT(log_rows(s.conn).front().hlc, first_max);
}

TEST_F(Compaction, EmptySpaceStillRunsEveryCheck) {
  TempDir other;
  Space empty{other.file("empty.sqlite3")};
  // Every seeded task column is part of the baseline, so a fresh space has eight ops.
  EXPECT_EQ(epoch::compact(empty.conn).ops_written, 8u);
}

TEST_F(Compaction, PreChecksRefuseBeforeAnyChange) {
  struct Case {
    std::string name;
    std::function<void(const Conn&)> damage;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"v36", [](const Conn& c) { exec(c, "PRAGMA user_version = 36"); },
       "库版本 v36 ≠ 当前 v37:压实/认证不与 schema 迁移混流,先升级"},
      {"v38", [](const Conn& c) { exec(c, "PRAGMA user_version = 38"); },
       "库版本 v38 ≠ 当前 v37:压实/认证不与 schema 迁移混流,先升级"},
      {"picture without bytes",
       [&](const Conn& c) {
         // Deleting the row takes the picture's data with it, which compact reports as one picture
         // lacking bytes.
         without_triggers(c, [&] { exec(c, "DELETE FROM item_image WHERE id = ?1", {filled.my_image}); });
       },
       "压实前有 1 张图缺字节:先在线补齐(压实丢弃死 add,缺字节图会永失)"},
      {"no device_id",
       [](const Conn& c) { without_triggers(c, [&] { exec(c, "DELETE FROM sync_meta WHERE key = 'device_id'"); }); },
       "sync_meta 缺 device_id"},
  };
  for (const Case& c : cases) {
    TempDir copy_dir;
    // Each case damages its own copy, so the fixture's space stays whole for the next one. VACUUM
    // INTO keeps user_version, so the copy starts at the current version.
    exec(s.conn, "VACUUM INTO ?1", {copy_dir.file("c.sqlite3").string()});
    // Read-write without the create flag: a missing file is an error here, not a new empty
    // database.
    Conn copy = Conn::open(copy_dir.file("c.sqlite3").string(), 0x00000002 /* SQLITE_OPEN_READWRITE */);
    db::apply_base_settings(copy);
    c.damage(copy);
    // Taken after the damage, so equality below means that compact itself changed nothing.
    State before = state_of(copy);
    EXPECT_EQ(error_text([&] { epoch::compact(copy); }), c.text) << c.name;
    EXPECT_EQ(state_of(copy), before) << c.name;
  }
}

TEST_F(Compaction, RefusesConfiguredOrPendingSpaces) {
  const std::vector<std::string> config = {"account_id", "k_acc", "device_key", "server_url"};
  // The keys pile up from round to round. One to three of them are an incomplete configuration,
  // reported for instance as 3/4; the fourth makes it complete and brings the other message.
  for (size_t n = 1; n <= 4; ++n) {
    exec(s.conn, "INSERT INTO sync_meta (key, value) VALUES (?1, 'v')", {config[n - 1]});
    expect_refusal(n == 4 ? std::string("sync_meta 已有完整同步配置(已绑定账户):压实只处理未配置的库,拒绝压实")
                          : fmt::format("sync_meta 配置键残缺({}/4):不是合法库状态,拒绝压实", n));
  }
  // The configuration has to go first, or its own refusal could stand in for the one about pending
  // keys.
  exec(s.conn, "DELETE FROM sync_meta WHERE key IN ('account_id', 'k_acc', 'device_key', 'server_url')");
  for (auto key : {"pending_device_id", "pending_device_key", "pending_pubkey", "pending_state"}) {
    exec(s.conn, "INSERT INTO sync_meta (key, value) VALUES (?1, 'v')", {key});
    expect_refusal("未配置库不该有 pending 身份(状态残留),拒绝压实");
    // Removed again so that the next key is tested alone.
    exec(s.conn, "DELETE FROM sync_meta WHERE key = ?1", {key});
  }
}

TEST_F(Compaction, RefusesAnIntegrityFailure) {
  // A row in the table whose index does not know it: write the index away under writable_schema.
  TempDir copy_dir;
  auto path = copy_dir.file("c.sqlite3");
  exec(s.conn, "VACUUM INTO ?1", {path.string()});
  {
    Conn raw = Conn::open(path.string(), 0x00000002);
    exec(raw, "CREATE TABLE scratch (a TEXT)");
    exec(raw, "CREATE INDEX scratch_a ON scratch (a)");
    // Two rows are needed, since a single entry cannot be in the wrong order.
    exec(raw, "INSERT INTO scratch VALUES ('x'), ('y')");
    exec(raw, "PRAGMA writable_schema = ON");
    // Only the text of the index changes, not its entries: x and y stay stored in ascending order
    // while the schema now says descending, which integrity_check reports. The raw connection
    // closes at the end of the block, so the next one reads the edited schema.
    exec(raw, "UPDATE sqlite_schema SET sql = 'CREATE INDEX scratch_a ON scratch (a DESC)' WHERE name = 'scratch_a'");
  }
  Conn copy = Conn::open(path.string(), 0x00000002);
  db::apply_base_settings(copy);
  std::string text = error_text([&] { epoch::compact(copy); });
  // The middle of the message is SQLite's own report, so only the fixed beginning and end are
  // compared.
  EXPECT_TRUE(text.starts_with("压实前 integrity_check 不过:")) << text;
  EXPECT_TRUE(text.ends_with(",先修库")) << text;
}

// Has no JSON check on payload and no rule for entity and kind pairs, but the same columns, key
// and origin expression. The baseline can therefore still be written, and the refusal comes from
// comparing the schema.
constexpr std::string_view kTableWithoutPayloadCheck = R"sql(CREATE TABLE oplog (
  op_id TEXT NOT NULL PRIMARY KEY,
  hlc TEXT NOT NULL,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  origin_seq INTEGER NOT NULL CHECK (origin_seq >= 1),
  origin TEXT GENERATED ALWAYS AS (substr(hlc, 24)) VIRTUAL
))sql";

TEST_F(Compaction, SelfChecksRefuseAndLeaveTheDatabaseAsItWas) {
  put_quarantine_and_breaker(s.conn);
  // Indexes sort before the table, so the printed list of the old schema starts with this one.
  const std::string before_rows =
      "[(\"index\", \"idx_oplog_entity\", \"CREATE INDEX idx_oplog_entity ON oplog (entity, entity_id)\"), ";

  epoch::CompactSeams table;
  table.oplog_table_ddl = kTableWithoutPayloadCheck;
  State before = state_of(s.conn);
  std::string text = error_text([&] { epoch::compact(s.conn, table); });
  EXPECT_TRUE(text.starts_with("压实自验收:oplog 重建前后 schema 不同构,拒绝提交。\n前:" + before_rows)) << text;
  EXPECT_NE(text.find("\n后:[("), std::string::npos);
  // The DDL is printed in normalised form, which is why the line breaks of the constant appear
  // here as single spaces.
  EXPECT_NE(text.find("(\"table\", \"oplog\", \"CREATE TABLE oplog ( op_id TEXT NOT NULL PRIMARY KEY, hlc TEXT NOT "
                      "NULL, entity TEXT NOT NULL, entity_id TEXT NOT NULL, kind TEXT NOT NULL, payload TEXT NOT NULL,"),
            std::string::npos);
  EXPECT_EQ(state_of(s.conn), before);

  epoch::CompactSeams triggers;
  // The triggers keep their names but do nothing, which shows that the comparison looks at their
  // text and not just at their presence.
  triggers.oplog_trigger_ddl = {"CREATE TRIGGER trg_oplog_immutable AFTER INSERT ON oplog BEGIN SELECT 1; END",
                                "CREATE TRIGGER trg_oplog_no_delete AFTER INSERT ON oplog BEGIN SELECT 1; END"};
  text = error_text([&] { epoch::compact(s.conn, triggers); });
  EXPECT_TRUE(text.starts_with("压实自验收:oplog 重建前后 schema 不同构,拒绝提交。")) << text;
  EXPECT_EQ(state_of(s.conn), before);

  epoch::CompactSeams user_row;
  // Runs after the new log is written and before the checks, so the changed content is in no op
  // and the dump differs from the one taken at the start.
  user_row.before_checks = [&](const Conn& c) {
    without_triggers(c, [&] { exec(c, "UPDATE items SET content = '改了' WHERE id = ?1", {filled.idea}); });
  };
  user_row.battery = [](const Conn&) {};  // the dump, not the audit, is the check under test
  expect_refusal(user_row, "压实自验收:用户数据表与压实前不相等(必是 bug),拒绝提交");

  epoch::CompactSeams outside_key;
  // Compaction removes last_pushed, so a value that turns up again before the checks is reported
  // as a change.
  outside_key.before_checks = [](const Conn& c) { exec(c, "INSERT INTO sync_meta (key, value) VALUES ('last_pushed', '0')"); };
  expect_refusal(outside_key, "压实自验收:sync_meta 白名单外的键「last_pushed」被改动(必是 bug),拒绝提交");

  epoch::CompactSeams changed_key;
  // The key must exist before compaction begins, so that deleting it in the seam is a loss. It
  // shows that a vanished key counts as changed just as an added one does.
  exec(s.conn, "INSERT INTO sync_meta (key, value) VALUES ('lan_ad_seq', '7')");
  changed_key.before_checks = [](const Conn& c) { exec(c, "DELETE FROM sync_meta WHERE key = 'lan_ad_seq'"); };
  expect_refusal(changed_key, "压实自验收:sync_meta 白名单外的键「lan_ad_seq」被改动(必是 bug),拒绝提交");

  epoch::CompactSeams breaker;
  breaker.before_checks = [](const Conn& c) { exec(c, "INSERT INTO sync_meta (key, value) VALUES ('poison_breaker', 'x')"); };
  expect_refusal(breaker, "压实自验收:poison_breaker 未复位(清除被吞?),拒绝提交");

  epoch::CompactSeams epoch_value;
  // Replaces the expected 2 by a value with a quote and a line break, so the message also shows
  // how such characters are escaped.
  epoch_value.before_checks = [](const Conn& c) { exec(c, "UPDATE sync_meta SET value = '3\"\n' WHERE key = 'epoch'"); };
  expect_refusal(epoch_value, "压实自验收:sync_meta.epoch 终值 Some(\"3\\\"\\n\") ≠ 期望(轮换被静默吞?),拒绝提交");

  epoch::CompactSeams quarantine;
  // The helper also writes poison_breaker. Deleting that again leaves the quarantined row as the
  // only leftover, so the message can only be about it.
  quarantine.before_checks = [](const Conn& c) { put_quarantine_and_breaker(c); exec(c, "DELETE FROM sync_meta WHERE key = 'poison_breaker'"); };
  expect_refusal(quarantine, "压实自验收:sync_quarantine 仍余 1 行(清除被吞?),拒绝提交");

  epoch::CompactSeams freeze;
  // Same trigger name, but its WHEN clause matches only a key called none. An update of device_id
  // therefore gets through, and the check that tries one notices.
  freeze.device_id_frozen_ddl =
      "CREATE TRIGGER trg_sync_meta_device_id_frozen BEFORE UPDATE ON sync_meta FOR EACH ROW WHEN OLD.key = 'none' "
      "BEGIN SELECT RAISE(ABORT, '设备身份不可改写'); END";
  expect_refusal(freeze, "压实自验收:device_id 冻结触发器失效(改得动),拒绝提交");

  epoch::CompactSeams battery;
  // An error thrown by the audit must reach the caller with its text unchanged and still undo the
  // compaction.
  battery.battery = [](const Conn&) { throw Error("审计不过"); };
  expect_refusal(battery, "审计不过");

  epoch::CompactSeams real_battery;  // the real battery sees the changed row too
  real_battery.before_checks = user_row.before_checks;
  // A new snapshot is needed because the lan_ad_seq row was added after the first one was taken.
  State still = state_of(s.conn);
  EXPECT_FALSE(error_text([&] { epoch::compact(s.conn, real_battery); }).empty());
  EXPECT_EQ(state_of(s.conn), still);
}

// ---- property: the baseline replayed into a fresh space rebuilds the same user tables ---------

// The dump without what is per device by design: revisions, items' updated_at, pictures'
// created_at and the picture counters.
epoch::TableDump comparable(const Conn& conn) {
  // Tables 6 and 7 are emptied whole, and in tables 2 and 9 one field per row is blanked, so that
  // what remains can be equal in two spaces.
  epoch::TableDump d = epoch::dump_user_tables(conn);
  d[6].clear();
  d[7].clear();
  for (auto& row : d[2]) {  // id|content|stage|created_at|updated_at|...
    size_t p = 0;
    // Each step moves p just past the next bar, so after four steps it stands at the start of the
    // fifth field. The erase stops before the following bar and leaves an empty field, so the
    // later ones keep their places. A bar inside the content would shift the cut, so the texts
    // used here must not contain one.
    for (int i = 0; i < 4; ++i) p = row.find('|', p) + 1;
    row.erase(p, row.find('|', p) - p);
  }
  for (auto& row : d[9]) {  // id|item_id|seq|mime|created_at|digest
    size_t p = 0;
    for (int i = 0; i < 4; ++i) p = row.find('|', p) + 1;
    row.erase(p, row.find('|', p) - p);
  }
  return d;
}

void random_space(Space& s, uint32_t seed) {
  // The generator is seeded by the caller, so a seed named in a failure can be run again. Each of
  // the 30 rounds draws one of nine actions.
  std::mt19937 rng(seed);
  const sync::transport::ColumnGateState gate{};
  const Conn& c = s.conn;
  clock::Clock& k = s.clock;
  std::vector<std::string> items, topics;
  for (int i = 0; i < 30; ++i) {
    switch (rng() % 9) {
      case 0: items.push_back(notes::capture_note(c, k, fmt::format("想法 {}", i))); break;
      // The remainder plus one gives 1 to 3, never 0.
      case 1: items.push_back(task::create_task(c, k, fmt::format("任务 {}", i), std::nullopt, int(rng() % 3) + 1, std::nullopt)); break;
      case 2: topics.push_back(notes::create_topic(c, k, fmt::format("主题 {}", i))); break;
      case 3:
        // The index is a remainder by the vector's size, so an empty vector would mean dividing by
        // zero. Early rounds often have no item or topic yet and then do nothing.
        if (!items.empty() && !topics.empty()) {
          // An action that the space refuses with an Error counts as a round without effect; any
          // other exception still fails the test.
          try { notes::file_note_to_topic(c, k, items[rng() % items.size()], topics[rng() % topics.size()], std::nullopt); } catch (const Error&) {}
        }
        break;
      case 4:
        if (!items.empty()) {
          try { images::add(c, k, items[rng() % items.size()], picture_bytes(uint8_t(i)), "image/png"); } catch (const Error&) {}
        }
        break;
      case 5:
        if (!items.empty()) {
          // The quotes in the comment's text must survive being escaped into a payload and parsed
          // back at replay.
          try { comments::add_item_comment(c, k, items[rng() % items.size()], fmt::format("留言\"{}\"", i)); } catch (const Error&) {}
        }
        break;
      case 6:
        if (!items.empty()) {
          try { task::update_task_status(c, k, items[rng() % items.size()], rng() % 2 ? "doing" : "done", gate); } catch (const Error&) {}
        }
        break;
      case 7: {
        std::string col = board::create_column(c, k, fmt::format("列 {}", i), gate);
        // About half of the new columns are deleted at once, so the baseline also has to carry
        // creates that are followed by tombstones.
        if (rng() % 2) board::delete_column(c, k, col, gate);
        break;
      }
      case 8:
        if (!items.empty()) {
          try { notes::edit_note(c, k, items[rng() % items.size()], fmt::format("改 {}", i)); } catch (const Error&) {}
        }
        break;
    }
  }
}

TEST(CompactionProperty, BaselineReplaysToTheSameUserTables) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    TempDir dir;
    Space s{dir.file("a.sqlite3")};
    fill_space(s);
    random_space(s, seed);
    // From here the log holds nothing but the baseline, so the fresh space can learn the content
    // from those ops alone.
    epoch::compact(s.conn);
    Space fresh{dir.file("b.sqlite3")};
    // Replayed in the order of origin_seq, which puts an entity's create before the ops that
    // change or delete it.
    for (const LogRow& r : log_rows(s.conn)) {
      RemoteOp op{r.op_id, r.hlc, r.entity, r.entity_id, r.kind, nlohmann::json::parse(r.payload), r.origin_seq};
      replay::apply_remote_op(fresh.conn, fresh.clock, op);
      if (r.entity == "image") {
        // The image_add op has only the size and digest, so the bytes are fetched from the
        // compacted space and applied separately, after the op that announces the picture.
        Bytes data = query_row(s.conn, "SELECT data FROM item_image WHERE id = ?1", {r.entity_id},
                               [](const Row& row) { return row.bytes(0); });
        replay::apply_image_bytes(fresh.conn, r.entity_id, data);
      }
    }
    // The fresh space has its own device row; the profile rows travel in the baseline.
    epoch::TableDump a = comparable(s.conn), b = comparable(fresh.conn);
    EXPECT_EQ(a, b) << "seed " << seed;
  }
}

}  // namespace
}  // namespace qv::test
