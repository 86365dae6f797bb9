/*
 * Checks the recorders, which turn a change already made to the tables into oplog rows. The
 * create, set_field and image_add recorders read the stored row back and build a JSON payload from
 * it, so the row has to be written before the recorder is called; tombstones and links work from
 * their arguments, with a link removal also reading the log. The tests write rows with plain SQL,
 * call a recorder, usually inside one transaction, and compare the logged operations in stamp
 * order. A failed read-back carries the recorder's context, a field outside the fixed lists raises
 * Panic, and a failed append shows the bare database message.
 */
#include "oplog/recorders.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "oplog/clock.h"
#include "base/db.h"
#include "base/error.h"
#include "oplog/oplog.h"
#include "oplog/remote_op.h"
#include "base/sql.h"
#include "fixtures/repo_fixture.h"
#include "util/errors.h"
#include "util/temp_dir.h"
#include "base/util/ulid.h"

namespace qv::oplog {
namespace {

using nlohmann::json;

constexpr std::string_view kItem = "01J00000000000000000000IT1";
constexpr std::string_view kTopic = "01J00000000000000000000TP1";
using test::kPeer;

// Filled by position from the SELECT in ops(), so both must keep the same order.
struct Op {
  std::string op_id, hlc, entity, entity_id, kind, payload;
};

class RecordersTest : public test::RepoFixture {
 protected:
  clock::Clock clock = clock::Clock::load(conn);

  // An item as the repository writes it: born in its stage, on this device.
  void insert_item(std::string_view id, std::string_view stage = "inbox", Param position = nullptr,
                   Param due_on = nullptr, Param priority = nullptr) {
    // ?2 fills both stage and born_stage, and the subquery takes the device id from sync_meta, so
    // payloads can be compared with device(). Arguments left at nullptr are stored as NULL.
    exec(conn,
         "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device, position, "
         "due_on, priority) VALUES (?1, '买牛奶', ?2, '2026-09-01T08:00:00.000Z', '2026-09-01T08:00:00.000Z', ?2, "
         "(SELECT value FROM sync_meta WHERE key = 'device_id'), ?3, ?4, ?5)",
         {id, stage, std::move(position), std::move(due_on), std::move(priority)});
  }
  // color is not set here, so a later read-back of it gives null.
  void insert_topic(std::string_view id, std::string_view title = "工作") {
    exec(conn,
         "INSERT INTO topics (id, title, created_at, updated_at, position) "
         "VALUES (?1, ?2, '2026-09-01T08:00:00.000Z', '2026-09-01T08:00:00.000Z', 'a0')",
         {id, title});
  }
  // Runs body in one committed transaction, as a notebook write does.
  void in_tx(auto&& body) {
    // Table writes and log rows made by body commit together; if body throws, the guard drops
    // both.
    Transaction tx(conn);
    body();
    tx.commit();
  }
  // Sorting the encoded stamp as text gives stamp order, which can differ from insertion order
  // once a peer's operation is in the log.
  std::vector<Op> ops() {
    return query_rows(conn, "SELECT op_id, hlc, entity, entity_id, kind, payload FROM oplog ORDER BY hlc", {},
                      [](const Row& r) { return Op{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5)}; });
  }
  Op only_op() {
    auto all = ops();
    // ASSERT_EQ cannot be used in a function that returns a value, so a wrong count is reported
    // here and an empty log yields a blank Op, which fails the caller's comparisons instead of
    // reading past the end.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Op{} : all[0];
  }
  std::string device() const { return clock.device_id(); }
};

// Unset columns are written as null rather than left out, so the snapshot has the same members for
// each item. updated_at is in the row but not in the payload.
TEST_F(RecordersTest, ItemCreateRecordsTheBirthSnapshotInNameOrder) {
  insert_item(kItem);
  in_tx([&] { record_item_create(conn, clock, kItem); });
  Op op = only_op();
  EXPECT_EQ(op.entity, "item");
  EXPECT_EQ(op.entity_id, kItem);
  EXPECT_EQ(op.kind, "create");
  EXPECT_EQ(op.payload, fmt::format(R"({{"born_device":"{}","born_stage":"inbox","content":"买牛奶",)"
                                    R"("created_at":"2026-09-01T08:00:00.000Z","due_on":null,"position":null,)"
                                    R"("priority":null,"stage":"inbox"}})",
                                    device()));
}

TEST_F(RecordersTest, CreatesOfEveryEntityCarryTheStoredValues) {
  const std::string column = ulid::mint();
  const std::string comment = ulid::mint();
  // Unlike the item above, this one has its optional columns filled, so the payload must show
  // priority as the number 2 and the other two as strings.
  insert_item(kItem, "todo", "a0V", "2026-09-30", 2);
  insert_topic(kTopic);
  exec(conn,
       "INSERT INTO item_comment (id, item_id, content, created_at, born_device) VALUES "
       "(?1, ?2, '好', '2026-09-01T09:00:00.000Z', (SELECT value FROM sync_meta WHERE key = 'device_id'))",
       {comment, kItem});
  // system is stored as the integer 0 and has to appear in the payload as false.
  exec(conn,
       "INSERT INTO board_column (id, title, kind, system, position, created_at) "
       "VALUES (?1, '评审', 'task', 0, 'a6', '2026-09-01T10:00:00.000Z')",
       {column});

  // The recorder call is held as a function so that it runs later, inside its own transaction, and
  // not while the table is being built.
  struct Case {
    std::function<void()> record;
    std::string entity_id, payload;
  };
  // The topic payload leaves out position although the row holds 'a0', while items and board
  // columns do carry theirs. The last case uses the inbox column, which comes with the fixture's
  // database and is not inserted here.
  const Case cases[] = {
      {[&] { record_item_create(conn, clock, kItem); }, std::string(kItem),
       fmt::format(R"({{"born_device":"{}","born_stage":"todo","content":"买牛奶",)"
                   R"("created_at":"2026-09-01T08:00:00.000Z","due_on":"2026-09-30","position":"a0V",)"
                   R"("priority":2,"stage":"todo"}})",
                   device())},
      {[&] { record_topic_create(conn, clock, kTopic); }, std::string(kTopic),
       R"({"created_at":"2026-09-01T08:00:00.000Z","title":"工作"})"},
      {[&] { record_comment_create(conn, clock, comment); }, comment,
       fmt::format(R"({{"born_device":"{}","content":"好","created_at":"2026-09-01T09:00:00.000Z","item_id":"{}"}})",
                   device(), kItem)},
      {[&] { record_board_column_create(conn, clock, column); }, column,
       R"({"created_at":"2026-09-01T10:00:00.000Z","kind":"task","position":"a6","system":false,"title":"评审"})"},
      // A system column's stored 1 is recorded as true.
      {[&] { record_board_column_create(conn, clock, "inbox"); }, "inbox",
       R"({"created_at":"2026-08-24T00:00:00.000Z","kind":"idea","position":"a0","system":true,"title":"未归类"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entity_id);
    in_tx(c.record);
    // Local stamps rise with each append, so the last row in stamp order is the one this case just
    // recorded.
    Op op = ops().back();
    EXPECT_EQ(op.entity_id, c.entity_id);
    EXPECT_EQ(op.kind, "create");
    EXPECT_EQ(op.payload, c.payload);
  }
}

TEST_F(RecordersTest, AFailedReadBackIsShownInTheRecordersContextAndRecordsNothing) {
  // The done_at case needs an existing item: the row is found and the NULL in it is what fails.
  // The other cases in the table fail because their row is missing.
  insert_item(kItem);
  exec(conn, "INSERT INTO space_profile (key, name) VALUES ('profile', NULL)");
  const std::string missing = "01J0000000000000000MISSING";
  struct Case {
    std::function<void()> record;
    std::string text;
  };
  // The expected text is the recorder's context, with the id in brackets where it has one,
  // followed by the text of the underlying error. A change to either part shows up here.
  const Case cases[] = {
      {[&] { record_item_create(conn, clock, missing); }, fmt::format("读取条目出生快照失败({}):Query returned no rows", missing)},
      {[&] { record_topic_create(conn, clock, missing); }, fmt::format("读取标签出生快照失败({}):Query returned no rows", missing)},
      {[&] { record_comment_create(conn, clock, missing); }, fmt::format("读取留言出生快照失败({}):Query returned no rows", missing)},
      {[&] { record_board_column_create(conn, clock, missing); },
       fmt::format("读取看板列出生快照失败({}):Query returned no rows", missing)},
      {[&] { record_topic_set_fields(conn, clock, missing, {"title"}); },
       fmt::format("读取标签字段 title 失败({}):Query returned no rows", missing)},
      {[&] { record_board_column_set_fields(conn, clock, missing, {"position"}); },
       fmt::format("读取看板列字段 position 失败({}):Query returned no rows", missing)},
      {[&] { record_image_add(conn, clock, missing); }, fmt::format("读取配图元数据失败({}):Query returned no rows", missing)},
      {[&] { record_device_alias(conn, clock, kPeer); }, "读取设备别名失败(编排层应先落行):Query returned no rows"},
      // done_at is text that is never cleared: a NULL there is no value to record.
      {[&] { record_item_set_fields(conn, clock, kItem, {"done_at"}); },
       fmt::format("读取条目字段 done_at 失败({}):Invalid column type Null at index: 0, name: done_at", kItem)},
  };
  for (const Case& c : cases) {
    // Never committed, so whatever a case did is rolled back before the next one starts.
    Transaction tx(conn);
    EXPECT_EQ(test::shown_text(c.record), c.text);
  }
  // A profile row with a NULL name would be recorded as null, so the row itself has to go for the
  // read-back to fail.
  exec(conn, "DELETE FROM space_profile");
  EXPECT_EQ(test::shown_text([&] { record_space_name(conn, clock); }),
            "读取空间名失败(编排层应先落行):Query returned no rows");
  EXPECT_TRUE(ops().empty());
}

// The recorder reads the columns when it is called, not when they were changed. archived_at was
// set and cleared again before the call, so a single null is logged for it and the value in
// between leaves no trace.
TEST_F(RecordersTest, FieldListGivesOneOperationPerFieldWithRisingStamps) {
  insert_item(kItem, "todo", "a0", "2026-09-30", 3);
  insert_topic(kTopic);
  in_tx([&] {
    // Trash the task, then restore it without its priority and due date.
    exec(conn, "UPDATE items SET archived_at = '2026-09-02T00:00:00.000Z' WHERE id = ?1", {kItem});
    exec(conn, "UPDATE items SET archived_at = NULL, priority = NULL, due_on = NULL, position = 'a1' WHERE id = ?1",
         {kItem});
    record_item_set_fields(conn, clock, kItem, {"archived_at", "priority", "due_on", "position", "stage"});
    exec(conn, "UPDATE topics SET title = '生活', position = 'b0' WHERE id = ?1", {kTopic});
    record_topic_set_fields(conn, clock, kTopic, {"title", "position", "color"});
    exec(conn, "UPDATE board_column SET title = '本周' WHERE id = 'todo'");
    record_board_column_set_fields(conn, clock, "todo", {"title", "position"});
  });
  // Five item fields, three topic fields and two column fields make ten operations, in the order
  // the lists name them.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {std::string(kItem), R"({"field":"archived_at","value":null})"},
      {std::string(kItem), R"({"field":"priority","value":null})"},
      {std::string(kItem), R"({"field":"due_on","value":null})"},
      {std::string(kItem), R"({"field":"position","value":"a1"})"},
      {std::string(kItem), R"({"field":"stage","value":"todo"})"},
      {std::string(kTopic), R"({"field":"title","value":"生活"})"},
      {std::string(kTopic), R"({"field":"position","value":"b0"})"},
      {std::string(kTopic), R"({"field":"color","value":null})"},
      {"todo", R"({"field":"title","value":"本周"})"},
      {"todo", R"({"field":"position","value":"a2"})"},
  };
  // ops() is in stamp order, so list order and stamp order agree.
  auto all = ops();
  // Has to be ASSERT_EQ, because the loop below indexes expected by the positions of all.
  ASSERT_EQ(all.size(), expected.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].kind, "set_field");
    EXPECT_EQ(all[i].entity_id, expected[i].first);
    EXPECT_EQ(all[i].payload, expected[i].second);
    if (i > 0) {
      // Strictly less: operations recorded in one call still get separate stamps, so list order
      // survives a sort by hlc.
      EXPECT_LT(all[i - 1].hlc, all[i].hlc);
    }
  }
}

// Fields are handled one after another, so content has been appended by the time done_at turns out
// to be NULL. The recorder does not undo that itself; the caller has to let its transaction roll
// back when the exception passes through.
TEST_F(RecordersTest, AFailingFieldRollsBackTheWholeWrite) {
  insert_item(kItem);
  {
    Transaction tx(conn);
    exec(conn, "UPDATE items SET content = '买酸奶' WHERE id = ?1", {kItem});
    // A non-empty text means the call threw. shown_text absorbs the exception, so the rollback
    // here comes from leaving the block without a commit.
    EXPECT_FALSE(test::shown_text([&] { record_item_set_fields(conn, clock, kItem, {"content", "done_at"}); }).empty());
  }  // the caller's guard rolls back: the content op, the done_at failure and the update alike
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(query_row(conn, "SELECT content FROM items WHERE id = ?1", {kItem}, [](const Row& r) { return r.text(0); }),
            "买牛奶");
  // Revision rows made along with the content update must go as well.
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM item_revisions"), 0);
  // The failed write held the first append on this database. last_hlc is saved in the same
  // transaction, so after the rollback it is absent and not merely old.
  EXPECT_FALSE(clock::read_sync_meta(conn, "last_hlc").has_value());
}

// A field name becomes part of the SQL text and cannot be bound as a parameter, so it is checked
// against a fixed list first. A miss is a programming error and raises Panic, not SqlError.
TEST_F(RecordersTest, AFieldOutsideTheListIsABug) {
  insert_item(kItem);
  Transaction tx(conn);
  struct Case {
    std::function<void()> record;
    std::string text;
  };
  // born_device and kind are real columns but are not open to set_field. kTopic has no row in this
  // test, so getting the field message instead of "no rows" shows that the name is checked before
  // the table is read. The last case refuses priority, which record_item_set_fields accepts: the
  // text reader has a narrower list of its own.
  const Case cases[] = {
      {[&] { record_item_set_fields(conn, clock, kItem, {"born_device"}); }, "item set_field 不认识的字段(必是 bug):born_device"},
      {[&] { record_topic_set_fields(conn, clock, kTopic, {"id; DROP TABLE items"}); },
       "topic set_field 不认识的字段(必是 bug):id; DROP TABLE items"},
      {[&] { record_board_column_set_fields(conn, clock, "todo", {"kind"}); },
       "board_column set_field 不认识的字段(必是 bug):kind"},
      // The readers check their list as well before a name reaches the statement.
      {[&] { select_item_field_text(conn, "priority", kItem); }, "read-back of items field priority outside its fixed list (a bug)"},
  };
  for (const Case& c : cases) {
    try {
      c.record();
      ADD_FAILURE() << "no panic for " << c.text;
    } catch (const Panic& p) {
      // Resets the state a panic leaves behind, so the next case starts without it.
      clear_panicking();
      EXPECT_EQ(std::string(p.what()), c.text);
    }
  }
}

// One row is recorded twice in a single transaction, first with a NULL name and then with a set
// one. Both operations stay in the log, so a later value does not replace or merge with the
// earlier one.
TEST_F(RecordersTest, SpaceNameAndDeviceAliasRecordTheStoredValueOrNull) {
  in_tx([&] {
    exec(conn, "INSERT INTO space_profile (key, name) VALUES ('profile', NULL)");
    record_space_name(conn, clock);
    exec(conn, "UPDATE space_profile SET name = '家'");
    record_space_name(conn, clock);
    // The alias belongs to the peer, so the operation's entity_id must be kPeer and not this
    // device's id.
    exec(conn, "INSERT INTO device_profile (device_id, alias) VALUES (?1, NULL)", {kPeer});
    record_device_alias(conn, clock, kPeer);
  });
  auto all = ops();
  ASSERT_EQ(all.size(), 3u);
  // Joins entity, id and payload into one string so that a single comparison covers all three.
  EXPECT_EQ(all[0].entity + "/" + all[0].entity_id + " " + all[0].payload, R"(space/profile {"field":"name","value":null})");
  EXPECT_EQ(all[1].payload, R"({"field":"name","value":"家"})");
  EXPECT_EQ(all[2].entity + "/" + all[2].entity_id + " " + all[2].payload,
            fmt::format(R"(device/{} {{"field":"alias","value":null}})", kPeer));
}

// A removal lists the op ids of the link_add operations it finds in the log for that link. Adds
// already covered by an earlier removal are listed again, so the second removal names three: the
// first add, the peer's and the second add.
TEST_F(RecordersTest, LinkRemoveObservesEveryAddInStampOrder) {
  insert_item(kItem);
  insert_topic(kTopic);
  // A link has no id of its own; its entity_id is the item id and the topic id joined by a colon.
  const std::string link = fmt::format("{}:{}", kItem, kTopic);
  in_tx([&] { record_link_add(conn, clock, kItem, kTopic); });
  in_tx([&] { record_link_remove(conn, clock, kItem, kTopic); });
  // A peer's add, stamped between this device's remove and its second add (the peer's id sorts after
  // this device's at an equal watermark), counts as seen too.
  const std::string peer_add = ulid::mint();
  // Must be taken before the next local add, because that add moves clock.state() past this point.
  const clock::Hlc peer_stamp{std::string(kPeer), clock.state().wall_ms, clock.state().counter};
  in_tx([&] {
    // append_remote leaves the local clock alone, so the next add is stamped from the clock's own
    // position and sorts after the peer's. The entity_id must match link exactly for the removal
    // to find this add.
    append_remote(conn, RemoteOp{peer_add, peer_stamp.encode(), "link",
                                 link, "link_add", json{{"item_id", kItem}, {"topic_id", kTopic}}, 1});
  });
  in_tx([&] { record_link_add(conn, clock, kItem, kTopic); });
  in_tx([&] { record_link_remove(conn, clock, kItem, kTopic); });

  auto all = ops();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].kind, "link_add");
  EXPECT_EQ(all[0].entity_id, link);
  EXPECT_EQ(all[0].payload, fmt::format(R"({{"item_id":"{}","topic_id":"{}"}})", kItem, kTopic));
  EXPECT_EQ(all[1].payload, fmt::format(R"({{"item_id":"{}","observed":["{}"],"topic_id":"{}"}})", kItem,
                                        all[0].op_id, kTopic));
  EXPECT_EQ(all[2].op_id, peer_add);
  EXPECT_EQ(all[4].kind, "link_remove");
  // The ids appear in stamp order, with the peer's between the two local ones.
  EXPECT_EQ(all[4].payload, fmt::format(R"({{"item_id":"{}","observed":["{}","{}","{}"],"topic_id":"{}"}})", kItem,
                                        all[0].op_id, peer_add, all[3].op_id, kTopic));

  // A link that was never added records an empty observed set.
  in_tx([&] { record_link_remove(conn, clock, kItem, "01J00000000000000000000TP2"); });
  // The second topic has no row in topics, yet the removal succeeds, because it looks at the log
  // and not at the tables. The empty list is written out rather than omitted.
  EXPECT_EQ(ops().back().payload,
            fmt::format(R"({{"item_id":"{}","observed":[],"topic_id":"01J00000000000000000000TP2"}})", kItem));
}

TEST_F(RecordersTest, ImageAddCarriesTheSizeAndDigestOfTheStoredBytes) {
  insert_item(kItem);
  const std::string image = ulid::mint();
  // The data is bound as Bytes, so it is stored as a blob of three bytes. seq is also 3, but it
  // comes from its own column and not from the length.
  exec(conn,
       "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) "
       "VALUES (?1, ?2, 3, ?3, 'image/png', '2026-09-01T08:00:00.000Z')",
       {image, kItem, Bytes{'a', 'b', 'c'}});
  in_tx([&] { record_image_add(conn, clock, image); });
  Op op = only_op();
  EXPECT_EQ(op.entity + "/" + op.kind, "image/image_add");
  EXPECT_EQ(op.entity_id, image);
  // The digest is SHA-256 of the bytes "abc" in lowercase hex. The picture itself is not in the
  // payload, only its size and digest.
  EXPECT_EQ(op.payload,
            fmt::format(R"({{"bytes":3,"item_id":"{}","mime":"image/png","seq":3,)"
                        R"("sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}})",
                        kItem));

  // Data stored as text is no picture: the read-back refuses it.
  const std::string text_image = ulid::mint();
  // The table's own check would refuse text in data, so checks are switched off for this one
  // insert and restored before the recorder runs.
  exec(conn, "PRAGMA ignore_check_constraints = ON");
  exec(conn,
       "INSERT INTO item_image (id, item_id, seq, data, mime, created_at) "
       "VALUES (?1, ?2, 4, 'abc', 'image/png', '2026-09-01T08:00:00.000Z')",
       {text_image, kItem});
  exec(conn, "PRAGMA ignore_check_constraints = OFF");
  Transaction tx(conn);
  // Index 3 is the zero-based place of data in the read-back SELECT, so reordering that
  // statement's columns changes this text.
  EXPECT_EQ(test::shown_text([&] { record_image_add(conn, clock, text_image); }),
            fmt::format("读取配图元数据失败({}):Invalid column type Text at index: 3, name: data", text_image));
}

// The item, topic and image have no rows here: tombstones need nothing from the tables, so they
// can be recorded after the row is deleted. Only the image's payload has content, the item id
// passed in by the caller.
TEST_F(RecordersTest, RemovalsRecordTheirPayloads) {
  // Declared outside the lambda because its op id and stamp are compared after the commit.
  Appended column_stone;
  in_tx([&] {
    record_item_tombstone(conn, clock, kItem);
    record_topic_tombstone(conn, clock, kTopic);
    record_image_tombstone(conn, clock, "01J00000000000000000000IM1", kItem);
    column_stone = record_board_column_tombstone(conn, clock, "doing");
  });
  auto all = ops();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].entity + " " + all[0].kind + " " + all[0].payload, "item tombstone {}");
  EXPECT_EQ(all[1].entity + " " + all[1].kind + " " + all[1].payload, "topic tombstone {}");
  EXPECT_EQ(all[2].entity + " " + all[2].kind + " " + all[2].payload,
            fmt::format(R"(image image_tombstone {{"item_id":"{}"}})", kItem));
  EXPECT_EQ(all[3].entity + " " + all[3].kind + " " + all[3].payload, "board_column tombstone {}");
  // The column's tombstoned_at is set to this stamp afterwards, so it must be the stored one.
  EXPECT_EQ(column_stone.op_id, all[3].op_id);
  EXPECT_EQ(column_stone.hlc, all[3].hlc);
}

TEST_F(RecordersTest, AFailedAppendIsItsOwnText) {
  // A temporary trigger on this connection makes the insert into oplog fail with a known message.
  // The tombstone recorder reads nothing back, so that insert is what fails, and the message must
  // arrive without the context prefix that read-back failures get.
  exec(conn, "CREATE TEMP TRIGGER refuse_ops BEFORE INSERT ON main.oplog BEGIN SELECT RAISE(ABORT, '日志已满'); END");
  Transaction tx(conn);
  EXPECT_EQ(test::shown_text([&] { record_item_tombstone(conn, clock, kItem); }), "日志已满");
}

}  // namespace
}  // namespace qv::oplog
