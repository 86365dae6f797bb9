#include "sync/boot/boot_import.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "audit/boot_audit.h"
#include "sync/boot/boot_fixture.h"
#include "util/errors.h"

namespace qv::sync::boot {
namespace {

using nlohmann::json;
using Kind = BootImportOutcome::Kind;
using test::fs::path;

constexpr const char* kCopiedTables[] = {"items",        "topics",         "item_topic",    "item_image",
                                         "item_comment", "item_image_counter", "oplog",     "board_column",
                                         "space_profile", "device_profile"};

std::optional<std::string> meta(const Conn& conn, const char* key) { return select_meta_value(conn, key); }

std::vector<std::pair<std::string, std::string>> revisions(const Conn& conn) {
  return query_rows(conn, "SELECT item_id, content FROM item_revisions ORDER BY revision_id", {},
                    [](const Row& r) { return std::pair{r.text(0), r.text(1)}; });
}

class BootImportTest : public test::BootFixture {
 protected:
  // Imports, expecting a refusal that changed nothing of the joining database, left "boot"
  // detached and the connection usable; returns the text.
  std::string refused(const path& file, const BootImportOptions& options = {}) {
    const test::DbState before = test::db_state(joiner.conn);
    const BootImportOutcome out = import(file, options);
    EXPECT_EQ(out.kind, Kind::Refused) << out.text;
    EXPECT_FALSE(joiner.conn.in_transaction());
    EXPECT_FALSE(test::boot_attached(joiner.conn));
    EXPECT_EQ(test::db_state(joiner.conn), before) << out.text;
    return out.text;
  }
};

// A fresh joiner becomes the source's copy: every copied table equal, revisions in order, sealed
// as bootstrapped at epoch 2, its clock past every stamp, the snapshot detached, and the result
// passes the strict battery itself.
TEST_F(BootImportTest, FreshJoinerBecomesTheSpace) {
  const BootSnapshot snap = snapshot();
  const BootImportOutcome out = import(snap.path);
  ASSERT_EQ(out.kind, Kind::Imported) << out.text;
  EXPECT_EQ(out.text, "");
  auto count = [&](const char* table) {
    return static_cast<uint64_t>(query_int(source.conn, fmt::format("SELECT COUNT(*) FROM {}", table)));
  };
  EXPECT_EQ(out.stats, (BootImportStats{count("items"), count("topics"), count("item_topic"), count("item_image"),
                                        count("item_revisions"), count("oplog")}));
  for (const char* table : kCopiedTables) EXPECT_TRUE(test::same_rows(source.conn, joiner.conn, table)) << table;
  EXPECT_EQ(revisions(joiner.conn), revisions(source.conn));
  EXPECT_TRUE(meta(joiner.conn, "bootstrapped_at").has_value());
  EXPECT_EQ(meta(joiner.conn, "epoch"), "2");
  const clock::Hlc highest = clock::Hlc::parse(*select_max_hlc(joiner.conn));
  EXPECT_GE(joiner.clock.state(), highest.watermark());
  EXPECT_EQ(meta(joiner.conn, "last_hlc"), clock::encode_watermark(joiner.clock.state()));
  EXPECT_EQ(query_int(joiner.conn, "SELECT COUNT(*) FROM sync_replay_active"), 0);
  EXPECT_FALSE(test::boot_attached(joiner.conn));
  EXPECT_NO_THROW(strict_battery(joiner.conn));
  // Once bootstrapped, never again.
  EXPECT_EQ(refused(snap.path), "本机已完成过引导:同步走水位追赶,不再引导");
}

// A main space with notes of its own merges the snapshot: its rows stay, the snapshot's revisions
// follow its own with new numbers in their order, the built-in task columns take the newest title
// and the earliest tombstone of the merged log, each device keeps its alias row, and a picture
// counter present on both sides keeps the larger value.
TEST_F(BootImportTest, MainSpaceWithOwnNotesMergesTheSnapshot) {
  const sync::transport::ColumnGateState gate{};
  const std::string mine = notes::capture_note(joiner.conn, joiner.clock, "本机的想法");
  notes::edit_note(joiner.conn, joiner.clock, mine, "本机的想法(改)");
  const std::string my_task = task::create_task(joiner.conn, joiner.clock, "本机任务", std::nullopt, std::nullopt, std::nullopt);
  images::add(joiner.conn, joiner.clock, my_task, test::picture_bytes(3), "image/png");
  images::add(joiner.conn, joiner.clock, my_task, test::picture_bytes(4), "image/png");
  identity::set_device_alias(joiner.conn, joiner.clock, joiner.device(), "客厅");
  // Each write a few milliseconds after the last, so the two clocks order them as written.
  auto then = [](auto&& write) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    write();
  };
  then([&] { board::rename_column(joiner.conn, joiner.clock, "doing", "本机改名", gate); });
  then([&] { board::rename_column(source.conn, source.clock, "doing", "来源改名", gate); });  // newer
  then([&] { board::delete_column(source.conn, source.clock, "confirming", gate); });       // earlier
  then([&] { board::delete_column(joiner.conn, joiner.clock, "confirming", gate); });
  const std::string earliest = test::hlc_of(source.conn, "board_column", "confirming", "tombstone");
  const auto own_revisions = revisions(joiner.conn);
  const BootSnapshot snap = snapshot();
  // A counter row for the joiner's item in the snapshot: the larger of the two stays.
  test::tamper(snap.path, [&](const Conn& c) {
    exec(c, "PRAGMA foreign_keys = OFF");
    exec(c, "INSERT INTO item_image_counter (item_id, last_seq) VALUES (?1, 7)", {my_task});
  });

  const BootImportOutcome out = import(snap.path);
  ASSERT_EQ(out.kind, Kind::Imported) << out.text;
  EXPECT_EQ(query_int(joiner.conn, "SELECT last_seq FROM item_image_counter WHERE item_id = ?1", {my_task}), 7);
  EXPECT_EQ(query_int(joiner.conn, "SELECT COUNT(*) FROM items WHERE id = ?1", {mine}), 1);
  auto merged = own_revisions;
  for (const auto& r : revisions(source.conn)) merged.push_back(r);
  EXPECT_EQ(revisions(joiner.conn), merged);
  EXPECT_EQ(board::select_column_field(joiner.conn, Schema::Own, board::ColumnField::Title, "doing"), "来源改名");
  EXPECT_EQ(select_column_tombstoned_at(joiner.conn, "confirming"), earliest);
  EXPECT_EQ(query_int(joiner.conn, "SELECT COUNT(*) FROM sync_board_column_tombstone_apply"), 0);
  EXPECT_EQ(identity::select_device_alias(joiner.conn, joiner.device()), std::optional<std::optional<std::string>>("客厅"));
  EXPECT_EQ(identity::select_device_alias(joiner.conn, source.device()), std::optional<std::optional<std::string>>("书房"));
  EXPECT_NO_THROW(strict_battery(joiner.conn));
}

// The smaller counter of the snapshot loses to the joiner's own.
TEST_F(BootImportTest, JoinersLargerCounterStays) {
  const std::string my_task = task::create_task(joiner.conn, joiner.clock, "本机任务", std::nullopt, std::nullopt, std::nullopt);
  for (uint8_t i = 0; i < 3; ++i) images::add(joiner.conn, joiner.clock, my_task, test::picture_bytes(i), "image/png");
  const BootSnapshot snap = snapshot();
  test::tamper(snap.path, [&](const Conn& c) {
    exec(c, "PRAGMA foreign_keys = OFF");
    exec(c, "INSERT INTO item_image_counter (item_id, last_seq) VALUES (?1, 1)", {my_task});
  });
  ASSERT_EQ(import(snap.path).kind, Kind::Imported);
  EXPECT_EQ(query_int(joiner.conn, "SELECT last_seq FROM item_image_counter WHERE item_id = ?1", {my_task}), 3);
}

// The space name from the merged log: a row with a NULL name when the newest op cleared it, no row
// when the log never named the space.
TEST_F(BootImportTest, SpaceNameRowFollowsTheLog) {
  test::RawOrigin peer{"0000000000000000000000DEV3", source.clock.state().wall_ms + 5000};
  replay::apply_remote_op(source.conn, source.clock,
                          peer.op("space", "profile", "set_field", {{"field", "name"}, {"value", nullptr}}));
  ASSERT_EQ(import(snapshot().path).kind, Kind::Imported);
  EXPECT_EQ(query_int(joiner.conn, "SELECT COUNT(*) FROM space_profile WHERE key = 'profile' AND name IS NULL"), 1);

  test::TempDir other;
  test::Space unnamed(other.file("unnamed.sqlite3"));
  notes::capture_note(unnamed.conn, unnamed.clock, "无名空间的想法");
  test::Space fresh(other.file("fresh.sqlite3"));
  const BootSnapshot snap = make_snapshot(unnamed.conn, other.path() / ".boot");
  ASSERT_EQ(import_snapshot(fresh.conn, fresh.clock, snap.path).kind, Kind::Imported);
  EXPECT_EQ(query_int(fresh.conn, "SELECT COUNT(*) FROM space_profile"), 0);
}

// File names that are legal on Linux attach: "%", "?", "#" are percent-encoded, "\" is a plain
// character of the name.
TEST_F(BootImportTest, AnyLegalPathAttaches) {
  EXPECT_EQ(snapshot_uri("/d/a%b?c#d\\e.sqlite3"), "file:///d/a%25b%3Fc%23d\\e.sqlite3?mode=ro");
  const BootSnapshot snap = snapshot();
  int n = 0;
  for (const char* name : {"a%25b", "what?", "no#1", "back\\slash"}) {
    SCOPED_TRACE(name);
    const path folder = dir.path() / name;
    std::filesystem::create_directories(folder);
    const path file = folder / "boot-recv-X.sqlite3";
    std::filesystem::copy_file(snap.path, file);
    test::Space fresh(dir.file(fmt::format("fresh{}.sqlite3", n++)));
    const BootImportOutcome out = import_snapshot(fresh.conn, fresh.clock, file);
    EXPECT_EQ(out.kind, Kind::Imported) << out.text;
  }
}

// One joiner per refusal of the pre-check; each refuses the import too, changing nothing.
TEST_F(BootImportTest, PrecheckRefusesEachKindOfJoiner) {
  struct Case {
    const char* name;
    std::function<void(test::Space&)> make;
    std::string text;  // the whole text, or its beginning when it ends in "…"
  };
  const std::string early = "这台设备有早于同步纪元的历史数据,只能作为账户首台,或清空后加入";
  const std::vector<Case> cases = {
      {"bootstrapped",
       [](test::Space& j) { exec(j.conn, "INSERT INTO sync_meta (key, value) VALUES ('bootstrapped_at', 'x')"); },
       "本机已完成过引导:同步走水位追赶,不再引导"},
      {"no device id",
       [](test::Space& j) {
         test::without_triggers(j.conn, [&] { exec(j.conn, "DELETE FROM sync_meta WHERE key = 'device_id'"); });
       },
       "sync_meta 缺 device_id(库损坏?)"},
      {"ops of another device",
       [](test::Space& j) {
         test::RawOrigin peer{"0000000000000000000000DEV3", j.clock.state().wall_ms + 5000};
         replay::apply_remote_op(j.conn, j.clock,
                                 peer.op("space", "profile", "set_field", {{"field", "name"}, {"value", "他"}}));
       },
       "本机已有同步历史(含他人设备的 op):走水位追赶,不再引导"},
      {"a row without op",
       [](test::Space& j) {
         exec(j.conn, "INSERT INTO topics (id, title, created_at, updated_at) VALUES (?1, '旧', 'x', 'x')", {ulid::mint()});
       },
       early},
      {"an op of an old shape",
       [](test::Space& j) {
         const std::string id = notes::capture_note(j.conn, j.clock, "旧形态");
         test::without_triggers(j.conn, [&] {
           exec(j.conn, "UPDATE oplog SET payload = json_remove(payload, '$.content') WHERE entity_id = ?1", {id});
         });
       },
       early + "(旧形态操作记录:op …"},
  };
  const BootSnapshot snap = snapshot();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Space j(dir.file(fmt::format("j{}.sqlite3", n++)));
    c.make(j);
    const std::string pre = test::error_text([&] { precheck_joiner(j.conn); });
    const test::DbState before = test::db_state(j.conn);
    const BootImportOutcome out = import_snapshot(j.conn, j.clock, snap.path);
    EXPECT_EQ(out.kind, Kind::Refused);
    EXPECT_EQ(out.text, pre);
    EXPECT_EQ(test::db_state(j.conn), before);
    if (c.text.ends_with("…"))
      EXPECT_TRUE(pre.starts_with(c.text.substr(0, c.text.size() - std::string("…").size()))) << pre;
    else
      EXPECT_EQ(pre, c.text);
  }
}

// Snapshots a rogue source could send (a real snapshot altered by SQL) are refused with the first
// finding, before or after the copy, and the joining database stays as it was.
TEST_F(BootImportTest, TamperedSnapshotsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const Conn&)> tamper;
    std::function<std::string()> text;  // "" ends: compare the beginning only
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"an edited row",
       [&](const Conn& c) { exec(c, "UPDATE items SET content = '被改' WHERE id = ?1", {f.task}); },
       [] { return std::string("导入后语义审计:有 item 的 content 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚"); }},
      {"an op of the joiner's origin",
       [&](const Conn& c) {
         test::RawOrigin forged{joiner.device(), source.clock.state().wall_ms + 1000};
         test::append_raw(c, forged.op("topic", f.topic, "set_field", {{"field", "color"}, {"value", nullptr}}));
       },
       [] { return std::string("导入后发现 1 条以本机 device_id 为 origin 的 op(快照伪造本机历史),整体回滚"); }},
      {"an op of a bad shape",
       [&](const Conn& c) {
         exec(c, "UPDATE oplog SET payload = json_remove(payload, '$.content') WHERE entity = 'item' AND entity_id = ?1 "
                 "AND kind = 'create'",
              {f.task});
       },
       [&] {
         return fmt::format("导入后 op-shape 审计不过:op {} 形态不过严格校验:",
                            query_row(source.conn, "SELECT op_id FROM oplog WHERE entity_id = ?1 AND kind = 'create'",
                                      {f.task}, [](const Row& r) { return r.text(0); }));
       },
       true},
      {"a space name without op", [](const Conn& c) { exec(c, "DELETE FROM oplog WHERE entity = 'space'"); },
       [] { return std::string("space 语义审计(快照):space_profile 有行但无任何 space op 背书(行在无 op),整体回滚"); }},
      {"a tombstoned row and a seq hole",
       [&](const Conn& c) {
         const int64_t next = query_int(c, "SELECT MAX(origin_seq) FROM oplog WHERE origin = ?1", {source.device()}) + 2;
         test::RawOrigin src{source.device(), source.clock.state().wall_ms + 1000, next - 1};
         test::append_raw(c, src.op("item", f.idea, "tombstone", json::object()));
       },
       [] { return std::string("1 个已 tombstone 的 item 仍有行(墓碑不可逆),快照损坏?整体回滚"); }},
      {"another schema version", [](const Conn& c) { exec(c, "PRAGMA user_version = 36"); },
       [] { return std::string("快照版本不同(对端库 v36,本机 v37):请两端升级到同一版本后重新引导"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BootSnapshot snap = snapshot();
    test::tamper(snap.path, c.tamper);
    const std::string text = refused(snap.path);
    if (c.prefix)
      EXPECT_TRUE(text.starts_with(c.text())) << text;
    else
      EXPECT_EQ(text, c.text());
    if (std::string_view(c.name) == "a tombstoned row and a seq hole") {
      Conn copy = Conn::open(snap.path.string(), SQLITE_OPEN_READONLY);
      EXPECT_EQ(test::error_text([&] { strict_battery(copy); }), "1 个 origin 的 seq 有洞,快照损坏?整体回滚");
    }
  }
  EXPECT_NO_THROW(notes::capture_note(joiner.conn, joiner.clock, "连接仍可用"));
}

TEST_F(BootImportTest, OwnSnapshotAndUnattachableFilesAreRefused) {
  const BootSnapshot own = make_snapshot(joiner.conn, boot_dir);
  EXPECT_EQ(refused(own.path), "快照来自本机自己(引导编排出错),拒导入");
  const std::string text = refused(dir.file("missing.sqlite3"));
  EXPECT_TRUE(text.starts_with("挂载快照失败:")) << text;
}

// A failure forced at each step inside the transaction rolls everything back.
TEST_F(BootImportTest, FailureAtAnyStepLeavesTheJoinerAsItWas) {
  const BootSnapshot snap = snapshot();
  for (int failing = 1; failing <= 19; ++failing) {
    SCOPED_TRACE(failing);
    BootImportOptions options;
    options.before_step = [&](int step) {
      if (step == failing) throw Error(fmt::format("第 {} 步失败", step));
    };
    EXPECT_EQ(refused(snap.path, options), fmt::format("第 {} 步失败", failing));
    EXPECT_FALSE(meta(joiner.conn, "bootstrapped_at").has_value());
    EXPECT_EQ(query_int(joiner.conn, "SELECT COUNT(*) FROM sync_replay_active"), 0);
  }
  ASSERT_EQ(import(snap.path).kind, Kind::Imported);
}

// A statement still open on the snapshot after the commit keeps DETACH from succeeding: the import
// is done, and the outcome says the connection must be replaced.
TEST_F(BootImportTest, OpenStatementOnTheSnapshotFailsTheDetach) {
  const BootSnapshot snap = snapshot();
  std::optional<Stmt> held;
  BootImportOptions options;
  options.before_step = [&](int step) {
    if (step != 20) return;
    held.emplace(joiner.conn, "SELECT op_id FROM boot.oplog");
    held->bind({});
    held->step();
  };
  const BootImportOutcome out = import(snap.path, options);
  EXPECT_EQ(out.kind, Kind::ImportedDetachFailed);
  EXPECT_TRUE(out.text.starts_with("卸载快照失败(连接仍挂着引导库,须以新连接重开):")) << out.text;
  EXPECT_TRUE(meta(joiner.conn, "bootstrapped_at").has_value());
  EXPECT_TRUE(test::boot_attached(joiner.conn));
  held.reset();
  exec(joiner.conn, "DETACH DATABASE boot");
}

}  // namespace
}  // namespace qv::sync::boot
