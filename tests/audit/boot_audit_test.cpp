/*
 * Damages notebook spaces in known ways and checks that the boot audits report each damage in the
 * exact words expected. Ctx builds a filled space with two foreign devices, whose raw ops can make
 * the log contradict the tables, while plain SQL makes the tables contradict the log. The finding
 * helper turns an audit's Error into text, with an empty string for a pass. Further tests cover
 * healthy edges that must pass, the order in which the battery stops, random damage compared with
 * a slower per-field count, and the small readers the audits rest on.
 */
#include "audit/boot_audit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "audit/boot_space.h"
#include "util/errors.h"
#include "util/temp_dir.h"

namespace qv::sync::boot {
namespace {

using nlohmann::json;
using test::RawOrigin;

// The text an audit ends with; "" when it passed.
std::string finding(const std::function<void()>& audit) {
  // Only Error becomes text. Any other exception leaves the helper and fails the test, so a
  // breakdown of another type is not taken for a finding.
  try {
    audit();
  } catch (const Error& e) {
    return e.what();
  }
  return {};
}

// A space filled by the notebook's operations, and two devices that write raw ops into its log.
struct Ctx {
  // Members are built in this order and depend on it: the space needs the directory, filling needs
  // the space, and the later device reads the clock after filling, so its stamps lie beyond those
  // of the filled space.
  test::TempDir dir;
  test::Space s{dir.file("space.sqlite3")};
  test::Filled f = test::fill_space(s);
  // A device whose stamps follow every stamp of the space.
  RawOrigin later{"0000000000000000000000DEV1", s.clock.state().wall_ms + 1000};
  // A device whose stamps precede every stamp of the space.
  RawOrigin earlier{"0000000000000000000000DEV2", 0x100};

  const Conn& conn() const { return s.conn; }
  // Gives the payload of one logged op. Cases reuse it to forge an op with the right shape, so
  // that the audit meets the intended damage first.
  json payload_of(std::string_view entity, std::string_view id, std::string_view kind) {
    return json::parse(query_row(conn(), "SELECT payload FROM oplog WHERE entity = ?1 AND entity_id = ?2 AND kind = ?3",
                                 {entity, id, kind}, [](const Row& r) { return r.text(0); }));
  }
  std::string op_id_of(std::string_view entity, std::string_view id, std::string_view kind) {
    return query_row(conn(), "SELECT op_id FROM oplog WHERE entity = ?1 AND entity_id = ?2 AND kind = ?3",
                     {entity, id, kind}, [](const Row& r) { return r.text(0); });
  }
  // Writes to the log without applying the op to the item and topic tables. A raw tombstone, for
  // instance, leaves its row standing, which is the contradiction some cases need.
  void append(const RemoteOp& op) { test::append_raw(conn(), op); }
  void title_edits(RawOrigin& o, std::initializer_list<int64_t> seqs) {
    for (int64_t seq : seqs) {
      // The next op takes the number after o.seq, so setting it to one less places the edit
      // exactly. For 1, 2, 4 the last edit starts from 3 and leaves 3 out. For 2, 3 the gap lies
      // before the first op, which counts as a hole too.
      o.seq = seq - 1;
      append(o.op("topic", f.topic, "set_field", {{"field", "title"}, {"value", fmt::format("标题{}", seq)}}));
    }
  }
};

// The fixture inherits the context so that test bodies can use its members directly. The
// corruption table builds its own contexts instead, one for each case.
class BootAuditTest : public ::testing::Test, protected Ctx {};

TEST(BootAuditFresh, FreshSpacePassesAndAProfileRowWithoutOpFails) {
  test::TempDir dir;
  test::Space s(dir.file("fresh.sqlite3"));
  // An empty log with no profile row is consistent, so the battery has to pass before the unbacked
  // row goes in.
  EXPECT_EQ(finding([&] { strict_battery(s.conn); }), "");
  exec(s.conn, "INSERT INTO space_profile (key, name) VALUES ('profile', '无源')");
  EXPECT_EQ(finding([&] { strict_battery(s.conn); }),
            "space 语义审计(本库):space_profile 有行但无任何 space op 背书(行在无 op),整体回滚");
}

// The space built by the notebook's operations passes, and so do the healthy edges the audits must
// not mistake for damage: a set_field after an older tombstone of an entity without create, a space
// name and a device alias cleared to NULL by their newest op. The deleted item's comment (gone by
// cascade, no comment tombstone) is part of the filled space.
TEST_F(BootAuditTest, SpaceOfTheNotebooksOperationsPasses) {
  // Without this clean start, the same result at the end would not show that the added ops were
  // the healthy part.
  ASSERT_EQ(finding([&] { strict_battery(conn()); }), "");
  const std::string ghost = ulid::mint();
  // The order matters: the tombstone gets the older stamp, so the set_field after it is an edit to
  // something already deleted. The same two ops in reverse order are an orphan in the corruption
  // table.
  append(later.op("topic", ghost, "tombstone", json::object()));
  append(later.op("topic", ghost, "set_field", {{"field", "title"}, {"value", "墓后"}}));
  // Stamps 5000 ms ahead let the peer's null name win over the one the space already has. The op
  // goes through apply_remote_op, so table and log change together, unlike with append.
  RawOrigin peer{"0000000000000000000000DEV3", s.clock.state().wall_ms + 5000};
  replay::apply_remote_op(conn(), s.clock, peer.op("space", "profile", "set_field", {{"field", "name"}, {"value", nullptr}}));
  identity::set_device_alias(conn(), s.clock, s.device(), std::nullopt);
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM space_profile WHERE name IS NULL"), 1);
  EXPECT_EQ(finding([&] { strict_battery(conn()); }), "");
}

// The expected text is a function because ids and stamps differ from one context to the next and
// can be known only after the damage is done.
struct Corruption {
  const char* name;
  std::function<void(Ctx&)> damage;
  std::function<std::string(Ctx&)> expected;
  // The audit that reports it (the strict battery unless an earlier member would catch it first).
  std::function<void(const Conn&)> audit = strict_battery;
};

// One damage per check, each with the exact text of the first finding.
TEST(BootAudit, EachSingleCorruptionGivesItsFirstFinding) {
  const std::vector<Corruption> cases = {
      {"duplicate create",
       [](Ctx& t) { t.append(t.later.op("item", t.f.task, "create", t.payload_of("item", t.f.task, "create"))); },
       [](Ctx&) { return std::string("导入后语义审计:1 个实体有重复 create/image_add(每实体恰一条),整体回滚"); }},
      {"unbacked topic",
       [](Ctx& t) {
         // Plain SQL adds the row without an op, so the finding counts one topic and zero for the
         // other tables.
         exec(t.conn(), "INSERT INTO topics (id, title, created_at, updated_at) VALUES (?1, '野', ?2, ?2)",
              {ulid::mint(), "2026-09-01T08:00:00.000Z"});
       },
       [](Ctx&) {
         return std::string(
             "导入后语义审计:存在无 op 背书的行(item 0 / topic 1 / link 0 / image 0 / comment 0 / board_column 0)——严格纪元下每行"
             "必有恰一条 create/link_add/image_add 背书(pre-0020 遗产先在锚点压实;看板列的六个内置种子是 schema 提供的、按 id "
             "显式豁免),整体回滚");
       }},
      {"orphan set_field",
       [](Ctx& t) {
         t.append(t.later.op("topic", ulid::mint(), "set_field", {{"field", "title"}, {"value", "孤"}}));
       },
       [](Ctx&) {
         return std::string("导入后语义审计:1 条 topic set_field 指向无行且无 tombstone 的实体(孤儿,live 挂起),整体回滚");
       }},
      {"set_field before its entity's only, younger tombstone",
       [](Ctx& t) {
         // A tombstone excuses only edits that come after it. Here the edit is older than the
         // entity's sole tombstone, so it is still an orphan and gives the same text as with no
         // tombstone at all.
         const std::string ghost = ulid::mint();
         t.append(t.later.op("topic", ghost, "set_field", {{"field", "title"}, {"value", "孤"}}));
         t.append(t.later.op("topic", ghost, "tombstone", json::object()));
       },
       [](Ctx&) {
         return std::string("导入后语义审计:1 条 topic set_field 指向无行且无 tombstone 的实体(孤儿,live 挂起),整体回滚");
       }},
      {"link_add and image_add older than their item",
       [](Ctx& t) {
         // The stamps of the earlier device precede the task's create, so both ops refer to an
         // item that did not exist at that time. One link and one image make the count of 2.
         t.append(t.earlier.op("link", t.f.task + ":" + t.f.topic, "link_add",
                               {{"item_id", t.f.task}, {"topic_id", t.f.topic}}));
         // Length and digest are taken from the same bytes, so the payload agrees with itself and
         // the fault is in its early stamp.
         const Bytes data = test::picture_bytes(5);
         t.append(t.earlier.op("image", ulid::mint(), "image_add",
                               {{"item_id", t.f.task}, {"seq", 9}, {"mime", "image/png"}, {"bytes", data.size()},
                                {"sha256", util::sha256_hex(data)}}));
       },
       [](Ctx&) {
         return std::string("导入后语义审计:2 条 link/image_add 的父 create 晚于它(依赖倒序,live 挂起),整体回滚");
       }},
      {"late parents are reported only after the orphan checks passed",
       [](Ctx& t) {
         t.append(t.earlier.op("link", t.f.task + ":" + t.f.topic, "link_add",
                               {{"item_id", t.f.task}, {"topic_id", t.f.topic}}));
         // A copy of a real comment payload with a fresh host id has the right shape but no host.
         // The early link from above is present as well, and the expected text names just the
         // orphan.
         json orphan = t.payload_of("comment", t.f.comment, "create");
         orphan["item_id"] = ulid::mint();
         t.append(t.later.op("comment", ulid::mint(), "create", orphan));
       },
       [](Ctx&) {
         return std::string("导入后语义审计:1 条 comment create 的宿主无行且无更早 tombstone(孤儿,live 挂起),整体回滚");
       }},
      {"born_device as a JSON number",
       [](Ctx& t) {
         // The key stays and its value becomes a number, so the item's row no longer agrees with
         // its log. The semantics audit runs alone because the battery checks payload shapes
         // first.
         test::without_triggers(t.conn(), [&] {
           exec(t.conn(),
                "UPDATE oplog SET payload = json_set(payload, '$.born_device', 123) WHERE entity = 'item' AND "
                "entity_id = ?1 AND kind = 'create'",
                {t.f.task});
         });
       },
       [](Ctx&) {
         return std::string("导入后语义审计:有 item 的 born_device 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚");
       },
       audit_semantics},
      {"a tag link its link_remove observed",
       [](Ctx& t) {
         // The log holds a link_remove for this pair, so putting the row back gives the table 3
         // links where the log leaves 2 alive.
         exec(t.conn(), "INSERT INTO item_topic (item_id, topic_id) VALUES (?1, ?2)", {t.f.idea, t.f.topic});
       },
       [](Ctx&) {
         return std::string("导入后语义审计:标签关联终态与自身日志的 OR-set 结果不符(表 3 条 vs 日志存活 2 条),整体回滚");
       }},
      {"counter above the bound",
       [](Ctx& t) {
         // The bound of 1000000 is itself allowed, so 1000001 is the smallest value that goes over
         // it.
         exec(t.conn(), "UPDATE item_image_counter SET last_seq = 1000001 WHERE item_id = ?1", {t.f.task});
       },
       [](Ctx&) { return std::string("导入后语义审计:1 个「图N」counter 越界(<0 或 > 上限 1000000),整体回滚"); }},
      {"live item with pictures and no counter",
       [](Ctx& t) { exec(t.conn(), "DELETE FROM item_image_counter WHERE item_id = ?1", {t.f.task}); },
       [](Ctx& t) {
         // The log shows pictures up to number 3 for this item. A deleted counter row is reported
         // as None and not as 0.
         return fmt::format("导入后语义审计:item {} 的「图N」counter None < 日志高水位 3(快照损坏/伪造),整体回滚", t.f.task);
       },
       audit_semantics},
      {"pictures without counter and a counter lagging",
       [](Ctx& t) {
         // The two faults are counted apart. Deleting the task's counter accounts for 3 under the
         // absent rows. The idea has no counter until images::add creates one, and setting that
         // back to 0 leaves it behind its new picture, the 1 under lagging.
         exec(t.conn(), "DELETE FROM item_image_counter WHERE item_id = ?1", {t.f.task});
         images::add(t.conn(), t.s.clock, t.f.idea, test::picture_bytes(6), "image/png");
         exec(t.conn(), "UPDATE item_image_counter SET last_seq = 0 WHERE item_id = ?1", {t.f.idea});
       },
       [](Ctx&) { return std::string("「图N」计数器校验不过(缺行 3 / 落后 1),快照损坏?整体回滚"); }},
      {"picture bytes unlike their digest",
       [](Ctx& t) {
         // Only the stored bytes change. The image_add op keeps the digest of the old ones, so
         // hashing the new bytes gives a different value.
         test::without_triggers(t.conn(), [&] {
           exec(t.conn(), "UPDATE item_image SET data = ?1 WHERE id = ?2", {test::picture_bytes(77), t.f.my_image});
         });
       },
       [](Ctx& t) {
         return fmt::format("导入后语义审计:图 {} 的字节 sha256 与 image_add 声明不符,整体回滚", t.f.my_image);
       }},
      {"seq 1, 2, 4", [](Ctx& t) { t.title_edits(t.later, {1, 2, 4}); },
       [](Ctx&) { return std::string("1 个 origin 的 seq 有洞,快照损坏?整体回滚"); }},
      {"seq 2, 3", [](Ctx& t) { t.title_edits(t.later, {2, 3}); },
       [](Ctx&) { return std::string("1 个 origin 的 seq 有洞,快照损坏?整体回滚"); }},
      {"stamp falling while seq rises",
       [](Ctx& t) {
         // The first edit is stamped after a step of 5 ms forward. Going back 3 puts the second
         // edit below the first, yet still beyond the space's own stamps, so the origin's order is
         // the one thing wrong.
         t.later.wall_ms += 5;
         t.title_edits(t.later, {1});
         t.later.wall_ms -= 3;
         t.title_edits(t.later, {2});
       },
       [](Ctx& t) {
         // Reads the stamps in seq order, so the first is the higher one and the message shows the
         // fall from it to the second.
         std::vector<std::string> h = query_rows(t.conn(), "SELECT hlc FROM oplog WHERE origin = ?1 ORDER BY origin_seq",
                                                 {t.later.id}, [](const Row& r) { return r.text(0); });
         return fmt::format("origin {} 双序矛盾(seq 升而 hlc {} → {} 不升),整体回滚", t.later.id, h.at(0), h.at(1));
       }},
      {"row surviving its tombstone",
       [](Ctx& t) { t.append(t.later.op("item", t.f.idea, "tombstone", json::object())); },
       [](Ctx&) { return std::string("1 个已 tombstone 的 item 仍有行(墓碑不可逆),快照损坏?整体回滚"); }},
      {"tombstoned column without its marker",
       [](Ctx& t) {
         // A deleted column keeps its row and is marked by tombstoned_at. Clearing that while its
         // tombstone op stays in the log would bring the column back.
         test::without_triggers(t.conn(), [&] {
           exec(t.conn(), "UPDATE board_column SET tombstoned_at = NULL WHERE id = ?1", {t.f.column});
         });
       },
       [](Ctx&) {
         return std::string("1 个已 tombstone 的 board_column 没盖墓碑标记(列的墓碑是标志位不是删行,marker 空 = 复活),快照损坏?整体回滚");
       }},
      {"leftover tombstone register row",
       [](Ctx& t) {
         // This table has to be empty at rest, so one row of any content is a finding. The stamp
         // comes from an op that is built but never appended, which gives a well-formed value
         // without touching the log.
         exec(t.conn(),
              "INSERT INTO sync_board_column_tombstone_apply (column_id, op_id, from_hlc, to_hlc, mode) VALUES ('doing', "
              "?1, NULL, ?2, 'apply_min')",
              {ulid::mint(), t.later.op("x", "x", "x", {}).hlc});
       },
       [](Ctx&) {
         return std::string("墓碑授权表残留 1 行(常态恒空)——有路径绕过了 trg_board_column_tombstone_consume,整体拒;⛔ "
                            "别直接删了事,先查那条路径");
       }},
      {"space name unlike its newest op",
       [](Ctx& t) { exec(t.conn(), "UPDATE space_profile SET name = '别名'"); },
       [](Ctx&) {
         return std::string("space 语义审计(本库):space_profile.name 与日志 LWW 赢家不符(状态与日志矛盾),整体回滚");
       }},
      {"device op with a lower-case id",
       [](Ctx& t) {
         // The field and value are valid and the id alone is wrong, since device ids must be in
         // canonical upper case. The device audit is called by itself, and the label passed to it
         // appears in the text.
         t.append(t.later.op("device", "01hqaaaaaaaaaaaaaaaaaaaaaa", "set_field", {{"field", "alias"}, {"value", "x"}}));
       },
       [](Ctx&) {
         return std::string("device 语义审计(本库):1 条 device op 词汇/坐标非法(寄存器只认 set_field/alias,entity_id "
                            "须为规范 device_id),整体回滚");
       },
       [](const Conn& c) { audit_device_profile(c, Schema::Own, "本库"); }},
  };
  for (const Corruption& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx t;  // each case damages a space of its own
    c.damage(t);
    // Damage has to come first, because the expected text may read ids and stamps back from the
    // damaged space.
    EXPECT_EQ(finding([&] { c.audit(t.conn()); }), c.expected(t));
    // The one-pass field counts equal the statement of each field on every damaged space.
    const FieldMismatches<11> items = count_item_field_mismatches(t.conn());
    // The counts array follows the order of ITEM_LWW_FIELDS, so index i must mean the same field
    // on both sides. The generic statement is slower to repeat but simple enough to serve as the
    // reference.
    for (size_t i = 0; i < ITEM_LWW_FIELDS.size(); ++i)
      EXPECT_EQ(items.counts[i], count_field_mismatches(t.conn(), Schema::Own, "item", "items",
                                                        ITEM_LWW_FIELDS[i].column, ITEM_LWW_FIELDS[i].create_field))
          << ITEM_LWW_FIELDS[i].column;
  }
}

// A payload missing a key its kind requires fails the battery at the shape audit, wrapped, and
// nothing after it runs (the seq hole added as well is never reported).
TEST_F(BootAuditTest, BadShapeStopsTheBatteryFirst) {
  // Triggers are off while a logged payload is rewritten. Removing the content key leaves valid
  // JSON that lacks something an item create needs.
  test::without_triggers(conn(), [&] {
    exec(conn(),
         "UPDATE oplog SET payload = json_remove(payload, '$.content') WHERE entity = 'item' AND entity_id = ?1 AND "
         "kind = 'create'",
         {f.task});
  });
  // Seq 2 with no seq 1 is a hole that the battery would report if it went on after the shape
  // audit.
  title_edits(later, {2});
  const std::string text = finding([&] { strict_battery(conn()); });
  // The shape check's own message stands between this head and the closing words, so only the two
  // ends are compared.
  const std::string head = fmt::format("导入后 op-shape 审计不过:op {} 形态不过严格校验:", op_id_of("item", f.task, "create"));
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  EXPECT_TRUE(text.ends_with(",整体回滚")) << text;
}

// Random damage to item and topic fields: the one-pass counts equal the per-field statement kept as the oracle.
TEST_F(BootAuditTest, OnePassFieldCountsMatchThePerFieldStatements) {
  // The fixed seed repeats the choice of table, field and value from run to run. The damaged row
  // still varies, because SQLite's random() picks it.
  std::mt19937 rng(20261215);
  // These are SQL literals pasted into the statement as they stand, quotes included. They mix
  // text, null and numbers, so type differences are compared too.
  const std::vector<std::string> values = {"'x'", "NULL", "'2026-01-01'", "1", "'a5'", "'done'", "123"};
  // Rounds share one space, so damage piles up and later comparisons run on rows with several
  // wrong fields.
  for (int round = 0; round < 40; ++round) {
    const bool item = rng() % 2 == 0;
    // The two field lists are arrays of different lengths, 11 and 5, so both are copied to vectors
    // to give the conditional one type. The reference keeps the temporary alive for the round.
    const auto& fields = item ? std::vector<LwwField>(ITEM_LWW_FIELDS.begin(), ITEM_LWW_FIELDS.end())
                              : std::vector<LwwField>(TOPIC_LWW_FIELDS.begin(), TOPIC_LWW_FIELDS.end());
    const LwwField& field = fields[rng() % fields.size()];
    test::without_triggers(conn(), [&] {
      // A failing CHECK leaves that round's rows as they were.
      try {
        exec(conn(), fmt::format("UPDATE {} SET {} = {} WHERE rowid IN (SELECT rowid FROM {} ORDER BY random() LIMIT 1)",
                                 item ? "items" : "topics", field.column, values[rng() % values.size()],
                                 item ? "items" : "topics"));
      } catch (const SqlError&) {
      }
    });
    const FieldMismatches<11> items = count_item_field_mismatches(conn());
    for (size_t i = 0; i < ITEM_LWW_FIELDS.size(); ++i)
      ASSERT_EQ(items.counts[i], count_field_mismatches(conn(), Schema::Own, "item", "items", ITEM_LWW_FIELDS[i].column,
                                                        ITEM_LWW_FIELDS[i].create_field));
    const FieldMismatches<5> topics = count_topic_field_mismatches(conn());
    for (size_t i = 0; i < TOPIC_LWW_FIELDS.size(); ++i)
      ASSERT_EQ(topics.counts[i], count_field_mismatches(conn(), Schema::Own, "topic", "topics",
                                                         TOPIC_LWW_FIELDS[i].column, TOPIC_LWW_FIELDS[i].create_field));
  }
  // Damage was done and found.
  int64_t total = 0;
  for (int64_t n : count_item_field_mismatches(conn()).counts) total += n;
  for (int64_t n : count_topic_field_mismatches(conn()).counts) total += n;
  // Equal counts alone would also hold if the updates had all been refused and both sides stayed
  // at zero.
  EXPECT_GT(total, 0);
}

// op ids in either case pass; anything else that is no ULID, or a stamp that does not parse, fails.
TEST_F(BootAuditTest, OriginOrderChecksIdsAndStamps) {
  RemoteOp op = later.op("topic", f.topic, "set_field", {{"field", "title"}, {"value", "新"}});
  std::string lower = op.op_id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  op.op_id = lower;
  append(op);
  EXPECT_EQ(finding([&] { audit_origin_order(conn()); }), "");
  RemoteOp bad_id = later.op("topic", f.topic, "set_field", {{"field", "title"}, {"value", "新"}});
  bad_id.op_id = "01HQAAAAAAAAAAAAAAAAAAAAAI";
  append(bad_id);
  EXPECT_EQ(finding([&] { audit_origin_order(conn()); }), "日志有非法 op_id「01HQAAAAAAAAAAAAAAAAAAAAAI」,快照损坏?整体回滚");
  // The bad id is removed because the audit ends at its first finding and would not reach the
  // stamp. The deletion leaves a gap in the device's seqs, yet the text expected next is still the
  // one about the stamp.
  test::without_triggers(conn(), [&] { exec(conn(), "DELETE FROM oplog WHERE op_id = ?1", {bad_id.op_id}); });
  RemoteOp bad_hlc = later.op("topic", f.topic, "set_field", {{"field", "title"}, {"value", "新"}});
  // Replaces the character at index 13 with a plus sign and keeps the length, so the stamp fails
  // by its content and not by its size.
  bad_hlc.hlc = bad_hlc.hlc.substr(0, 13) + "+" + bad_hlc.hlc.substr(14);
  append(bad_hlc);
  EXPECT_EQ(finding([&] { audit_origin_order(conn()); }),
            fmt::format("日志有非法 hlc「{0}」(非法的 HLC 编码:{0}),整体回滚", bad_hlc.hlc));
}

// The readers' absent answers.
TEST_F(BootAuditTest, ReadersTellAbsentFromNull) {
  // The outer optional says whether a name op exists and the inner one whether that op set a name
  // or null. Here both are filled, while the fresh space below has no op and gives an empty outer
  // one.
  EXPECT_EQ(select_latest_space_name_op(conn()), std::optional<std::optional<std::string>>(std::string("工作区")));
  EXPECT_FALSE(exists_item_tombstone(conn(), f.task));
  // The item's row is gone, so the answer has to come from the tombstone in the log.
  EXPECT_TRUE(exists_item_tombstone(conn(), f.purged_with_comment));
  // The idea holds no picture at this point, so it has no counter row, which is different from a
  // counter of 0.
  EXPECT_EQ(select_image_counter(conn(), f.idea), std::nullopt);
  EXPECT_EQ(read_integrity_check(conn()), "ok");
  // An unknown column raises NoRow and does not return an empty value, because an empty marker
  // already means a column that is still alive.
  EXPECT_EQ(test::sql_error([&] { select_column_tombstoned_at(conn(), "nope"); }).kind(), SqlErrorKind::NoRow);
  test::TempDir d;
  test::Space fresh(d.file("fresh.sqlite3"));
  EXPECT_EQ(select_latest_space_name_op(fresh.conn), std::nullopt);
  // An empty log has no highest stamp, and the reader says so with an empty optional.
  EXPECT_EQ(select_max_hlc(fresh.conn), std::nullopt);
}

}  // namespace
}  // namespace qv::sync::boot
