/*
 * Moves an item between two SQLite databases in three steps and checks what each step leaves
 * behind. prepare_move reads the item from the source into a package or names a reason to refuse,
 * write_into_target stores a copy and returns its new id, and finish_on_source compares the source
 * with the same package and deletes, keeps or reports it gone. The steps must run in that order,
 * because the last one judges changes against what the first one read. Each side records its
 * operations with its own clock, so tests check the rows and the operation log together. The
 * fixture gives every test new databases, but cases looped inside one test share them.
 */
#include "move/move_item.h"
#include "replay/replay_images.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "notebook/board.h"
#include "oplog/clock.h"
#include "notebook/comments.h"
#include "notebook/images.h"
#include "notebook/notes.h"
#include "move/move_fixture.h"
#include "move/move_steps_int.h"
#include "oplog/oplog.h"
#include "oplog/recorders.h"
#include "notebook/repo.h"
#include "notebook/thumbs.h"
#include "base/util/ulid.h"
#include "syncconf/epoch_gate.h"
#include "util/errors.h"

namespace qv::test {
namespace {

using namespace qv::move_item;

using MoveItemTest = MoveFixture;

TEST_F(MoveItemTest, StageMap) {
  struct Case {
    std::string stage, kind, expected;
  };
  for (const Case& c : std::vector<Case>{{"todo", "task", "todo"},
                                         {"done", "task", "todo"},
                                         {"01HQCUSTOMCOLUMN0000000000", "task", "todo"},
                                         {"inbox", "idea", "inbox"},
                                         {"filed", "idea", "filed"}})
    EXPECT_EQ(target_stage(c.stage, c.kind), c.expected) << c.stage;
  EXPECT_EQ(error_text([] { target_stage("todo", "idea"); }),
            "条目的列身份自相矛盾:列「todo」的 kind 是「idea」,这个组合在健康的库里不可能出现,拒绝移动");
}

// A reference is 图 with digits directly after it, and the digits are read as one number, so 图10
// gives 10 and not 1. 图x has no digit and 地图 3 has a space in between, so neither counts. The
// result is a set, which also drops repeats.
TEST_F(MoveItemTest, ImageRefsAreTuFollowedByDigits) {
  EXPECT_EQ(replay::scan_image_refs("见图2和图10,图,图x,地图 3"), (std::set<int64_t>{2, 10}));
  EXPECT_TRUE(replay::scan_image_refs("图").empty());
}

TEST_F(MoveItemTest, DoneTaskFromCustomColumnLandsFirstInTodoWithItsDoneAt) {
  // The custom column exists in the source alone, so the copy cannot simply reuse its id as a
  // stage.
  const std::string column = board::create_column(conn, source_clock, "复盘", sync::transport::ColumnGateState{});
  const std::string id =
      put_item({.stage = column, .position = "a0", .done_at = "2026-09-02T10:00:00.000Z", .content = "写周报"});
  // This row holds the same position, a0, as the item about to move, so a copied position would
  // tie with it. It is inserted with plain SQL and leaves no operation, which lets the log check
  // below list the move's operations alone.
  exec(target, "INSERT INTO items (id, content, stage, created_at, updated_at, position, born_stage, born_device) "
               "VALUES ('01HQEXISTINGTASK0000000000', '已有', 'todo', 't', 't', 'a0', 'todo', ?1)",
       {kTargetDevice});

  MovePackage package = ready(id);
  EXPECT_EQ(package.target_stage, "todo");
  const std::string new_id = write_into_target(target, target_clock, package);

  auto row = query_row(target, "SELECT stage, done_at, content, born_device, born_stage FROM items WHERE id = ?1",
                       {new_id}, [](const Row& r) {
                         return std::vector<std::string>{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4)};
                       });
  EXPECT_EQ(row, (std::vector<std::string>{"todo", "2026-09-02T10:00:00.000Z", "写周报", std::string(kTargetDevice),
                                           "todo"}));
  // To come first the copy needs a new position that sorts before a0.
  EXPECT_EQ(query_row(target, "SELECT id FROM items WHERE stage = 'todo' ORDER BY position LIMIT 1", {},
                      [](const Row& r) { return r.text(0); }),
            new_id);
  // The create operation is followed by one set_field, which the next query shows to be done_at.
  // The completion time therefore reaches the log as its own operation and not just as a column
  // value in the row.
  EXPECT_EQ(target_ops(), (std::vector<std::string>{"item:create", "item:set_field"}));
  EXPECT_EQ(query_row(target, "SELECT json_extract(payload, '$.field') FROM oplog WHERE kind = 'set_field'", {},
                      [](const Row& r) { return r.text(0); }),
            "done_at");

  // The source item goes only in this last step, and its tombstone is what tells a deletion from a
  // row that merely vanished.
  EXPECT_TRUE(std::holds_alternative<Deleted>(finish_on_source(conn, source_clock, package)));
  EXPECT_EQ(count_item(conn, id), 0);
  EXPECT_EQ(count_item_tombstones(conn, id), 1);
}

// The source's file keeps no readable trace of a moved item: its pictures, their thumbnails and its
// counter go, their freed pages are zeroed, and the item's tombstone is the one operation recorded.
TEST_F(MoveItemTest, TheSourceFileKeepsNoTraceOfAMovedItem) {
  const std::string marker = "QV-MOVED-PICTURE";
  // The 16-byte marker is repeated 768 times to reach 12288 bytes. Any leftover run of 31 bytes or
  // more then contains one whole marker, so even a small remnant of a page would be found.
  Bytes data;
  while (data.size() < 3 * 4096) data.insert(data.end(), marker.begin(), marker.end());
  const std::string id = put_item({.stage = "filed", .content = "图1 图2"});
  for (int64_t seq : {1, 2}) picture(id, seq, data);
  // Gives the thumbnail table a row to lose, so that the check for an empty table further down
  // means something.
  thumbs::put(conn, query_row(conn, "SELECT id FROM item_image WHERE item_id = ?1 AND seq = 1", {id},
                              [](const Row& r) { return r.text(0); }),
              Bytes{0xFF, 0xD8, 0xFF, 1, 2, 3});
  // Every open checkpoints the WAL into the file this way; the file is then all there is.
  auto file_holds_marker = [&] {
    // TRUNCATE copies the write-ahead log into the database file and cuts the log to zero length.
    // Without it the search could read a file that does not yet reflect the latest commits.
    exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
    std::ifstream file(dir.file("space.sqlite3"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return bytes.find(marker) != std::string::npos;
  };
  // Shows that the search does find the pictures before the move; otherwise the final check could
  // pass without proving anything.
  ASSERT_TRUE(file_holds_marker());
  // Counted after the pictures were recorded, so the one extra operation expected later belongs to
  // the move.
  const int64_t ops_before = count(conn, "SELECT COUNT(*) FROM oplog");

  MovePackage package = ready(id);
  write_into_target(target, target_clock, package);
  ASSERT_TRUE(std::holds_alternative<Deleted>(finish_on_source(conn, source_clock, package)));

  // Whole tables can be counted here because this test puts pictures on one item only.
  for (const char* table : {"item_image", "item_image_thumb", "item_image_counter"})
    EXPECT_EQ(count(conn, fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM oplog"), ops_before + 1);
  EXPECT_EQ(count_item_tombstones(conn, id), 1);
  EXPECT_FALSE(file_holds_marker());
}

// The pictures' bytes are read into one buffer that copies of the package share: a copy still holds
// them when the package it was copied from is gone, small pictures and ones of several MiB alike.
// Deleting large pictures grows the source's page cache for the delete alone.
TEST_F(MoveItemTest, PictureBytesOutliveThePackageTheyWereReadInto) {
  // The second list places a 1-byte picture between one of 3 MiB and one of 1 MiB, so a wrong
  // offset into the shared buffer would show up in a neighbour's bytes.
  for (const std::vector<size_t>& sizes : {std::vector<size_t>{3, 5000}, {size_t{3} << 20, 1, size_t{1} << 20}}) {
    SCOPED_TRACE(sizes.front());
    const std::string id = put_item({.content = "图1 图2"});
    std::vector<Bytes> pictures;
    for (size_t i = 0; i < sizes.size(); ++i) {
      Bytes data(sizes[i]);
      // The start value differs by picture: the first begins 0, 7, 14 and the second 1, 8, 15,
      // each wrapping at 256. Swapped or shifted pictures therefore fail the comparison.
      for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7 + i);
      picture(id, static_cast<int64_t>(i + 1), data);
      pictures.push_back(std::move(data));
    }
    // Read before the move so that the setting can be compared after the delete, which must put
    // the old value back.
    const int64_t cache_before = count(conn, "PRAGMA cache_size");
    // Held in an optional so that reset can destroy the original while the copy lives on; both
    // later steps then use the copy alone.
    std::optional<MovePackage> original = ready(id);
    const MovePackage copy = *original;
    original.reset();

    const std::string new_id = write_into_target(target, target_clock, copy);
    // Compares the full contents in number order, which catches bytes that were freed or
    // overwritten after the original went.
    EXPECT_EQ(query_rows(target, "SELECT data FROM item_image WHERE item_id = ?1 ORDER BY seq", {new_id},
                         [](const Row& r) { return r.bytes(0); }),
              pictures);
    EXPECT_TRUE(std::holds_alternative<Deleted>(finish_on_source(conn, source_clock, copy)));
    EXPECT_EQ(count(conn, "PRAGMA cache_size"), cache_before);
  }
}

// The target writes the pictures' rows before the item's, their foreign keys deferred until the item
// is in: a refused item takes the pictures with it, and the keys are enforced at once again.
TEST_F(MoveItemTest, ATargetThatRefusesTheItemKeepsNoneOfItsPictures) {
  const std::string id = put_item({.content = "图1"});
  picture(id, 1);
  const int64_t ops_before = count(target, "SELECT COUNT(*) FROM oplog");
  // The trigger makes the insert into items fail inside SQLite, at a point where the picture rows
  // are already written. Being temporary, it belongs to this connection and is not stored in the
  // database file.
  exec(target, "CREATE TEMP TRIGGER refuse_item BEFORE INSERT ON main.items BEGIN SELECT RAISE(ABORT, '拒收'); END");

  // The trigger's own message must survive behind the prefix that names the failing step.
  EXPECT_EQ(error_text([&] { write_into_target(target, target_clock, ready(id)); }), "目标空间落行失败:拒收");
  for (const char* table : {"items", "item_image", "item_image_counter"})
    EXPECT_EQ(count(target, fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  EXPECT_EQ(count(target, "SELECT COUNT(*) FROM oplog"), ops_before);
  // SQLite clears this setting at each commit or rollback, so 0 also fits a transaction that has
  // really ended.
  EXPECT_EQ(count(target, "PRAGMA defer_foreign_keys"), 0);
}

TEST_F(MoveItemTest, IdeasKeepTheirColumnWithoutPosition) {
  for (std::string stage : {"inbox", "filed"}) {
    const std::string new_id = write_into_target(target, target_clock, ready(put_idea(stage)));
    // Unlike a task, an idea is not sent to a fixed column: inbox stays inbox and filed stays
    // filed.
    EXPECT_EQ(query_row(target, "SELECT stage FROM items WHERE id = ?1", {new_id}, [](const Row& r) { return r.text_or_null(0); }), stage);
    // The stage check just above proves that the row exists, so the null found here is the
    // position's own.
    EXPECT_EQ(query_row(target, "SELECT position FROM items WHERE id = ?1", {new_id}, [](const Row& r) { return r.text_or_null(0); }), std::nullopt);
  }
}

TEST_F(MoveItemTest, PicturesKeepNumbersAndCounterIsHighestCopied) {
  const std::string id = put_item({.content = "图1 图2 图5"});
  // Each picture gets ten bytes per number, giving lengths 10, 20 and 50, so the number and length
  // pairs below show that no picture changed its number. The gap between 2 and 5 must survive,
  // since the text refers to pictures by number.
  for (int64_t seq : {1, 2, 5}) picture(id, seq, Bytes(seq * 10, static_cast<uint8_t>(seq)));
  // Sets the source counter to 7, above its highest picture, as if later pictures had been
  // removed.
  exec(conn, "INSERT OR REPLACE INTO item_image_counter (item_id, last_seq) VALUES (?1, 7)", {id});

  const std::string new_id = write_into_target(target, target_clock, ready(id));
  auto seqs = query_rows(target, "SELECT seq, length(data) FROM item_image WHERE item_id = ?1 ORDER BY seq", {new_id},
                         [](const Row& r) { return std::pair{r.integer(0), r.integer(1)}; });
  EXPECT_EQ(seqs, (std::vector<std::pair<int64_t, int64_t>>{{1, 10}, {2, 20}, {5, 50}}));
  // The counter starts from the highest number copied, 5, and the source's 7 is not carried over.
  EXPECT_EQ(query_int(target, "SELECT last_seq FROM item_image_counter WHERE item_id = ?1", {new_id}), 5);
  EXPECT_EQ(count(target, "SELECT COUNT(*) FROM oplog WHERE kind = 'image_add'"), 3);
}

TEST_F(MoveItemTest, RefusalsWriteNothing) {
  // The text names picture 2 while pictures 1 and 3 exist, so only 2 is reported; pictures that
  // the text never mentions are no obstacle.
  const std::string dangling = put_item({.content = "见图2"});
  picture(dangling, 1);
  picture(dangling, 3);
  PrepareResult result = prepare_move(conn, dangling);
  ASSERT_TRUE(std::holds_alternative<DanglingRefs>(result));
  EXPECT_EQ(std::get<DanglingRefs>(result).seqs, (std::vector<int64_t>{2}));
  EXPECT_EQ(to_json(std::get<DanglingRefs>(result)), R"({"outcome":"dangling_refs","seqs":[2]})");

  // The same text passes once picture 2 is there, which ties the refusal to the missing number and
  // not to the wording.
  const std::string fine = put_item({.content = "见图2"});
  picture(fine, 1);
  picture(fine, 2);
  EXPECT_TRUE(std::holds_alternative<MovePackage>(prepare_move(conn, fine)));

  const std::string pending = put_idea();
  // An image_add operation without a picture row stands for a picture whose bytes have not
  // arrived. It is refused with a count, because copying now would lose that picture.
  oplog::append(conn, source_clock, "image", ulid::mint(), "image_add", {{"item_id", pending}});
  result = prepare_move(conn, pending);
  ASSERT_TRUE(std::holds_alternative<ImagesPending>(result));
  EXPECT_EQ(to_json(std::get<ImagesPending>(result)), R"({"outcome":"images_pending","count":1})");

  // Archived and sealed items fail with one shared message. These are errors, whereas dangling or
  // pending pictures come back as results the caller can inspect.
  const std::string trashed = put_item({.archived_at = "2026-09-03T00:00:00.000Z"});
  const std::string sealed = put_item({.stage = "done", .position = "a0", .sealed_at = "2026-09-03T00:00:00.000Z",
                                       .done_at = "2026-09-02T00:00:00.000Z"});
  for (const std::string& id : {trashed, sealed})
    EXPECT_EQ(error_text([&] { prepare_move(conn, id); }), "回收站/成就归档中的条目不能移动(史实轴,先还原)");
  EXPECT_EQ(error_text([&] { prepare_move(conn, ulid::mint()); }), "条目不存在");

  EXPECT_EQ(count(target, "SELECT COUNT(*) FROM items"), 0);
  EXPECT_EQ(count(target, "SELECT COUNT(*) FROM oplog"), 0);
  // Neither the refusals nor the errors may leave a transaction open on the source, or the next
  // write there would run inside it.
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(MoveItemTest, TopicsLinkByTitleAndCommentsKeepTheirOrder) {
  const std::string id = put_idea();
  // Two source topics share one title, so matching by title must fold them into one: three links
  // in the source become two in the copy.
  const std::string shared = put_topic("读书"), twin = put_topic("读书"), fresh = put_topic("旅行");
  for (const std::string& t : {shared, twin, fresh}) link(id, t);
  exec(target, "INSERT INTO topics (id, title, created_at, updated_at, position) VALUES "
               "('01HQTARGETTOPIC00000000000', '读书', 't', 't', 'a0')");
  // Same created_at: only the ids order them, in the source and in the copy.
  trusted([&] {
    exec(conn, "INSERT INTO item_comment (id, item_id, content, created_at) VALUES "
               "('01HQCOMMENT000000000000001', ?1, '第一条', '2026-09-01T09:00:00.000Z'), "
               "('01HQCOMMENT000000000000002', ?1, '第二条', '2026-09-01T09:00:00.000Z')", {id});
  });

  const std::string new_id = write_into_target(target, target_clock, ready(id));
  // The third column is 1 when the topic sorts after the target's existing a0, which is how the
  // newly made topic shows that it was added at the end.
  auto links = query_rows(target,
                          "SELECT t.id, t.title, t.position > 'a0' FROM item_topic it JOIN topics t ON "
                          "t.id = it.topic_id WHERE it.item_id = ?1 ORDER BY t.title",
                          {new_id}, [](const Row& r) { return std::tuple{r.text(0), r.text(1), r.integer(2)}; });
  ASSERT_EQ(links.size(), 2u);
  // Titles are taken in byte order: 旅行 (new, keyed after the others) before 读书 (the target's own).
  EXPECT_EQ(std::get<1>(links[0]), "旅行");
  EXPECT_EQ(std::get<2>(links[0]), 1);
  // The link points at the id the target already had, so no second 读书 is created.
  EXPECT_EQ(std::get<0>(links[1]), "01HQTARGETTOPIC00000000000");

  // Sorting by id shows that the new ids were given out in the source's order. A null born_device
  // means that the copied comments claim no device of origin.
  auto comments_rows = query_rows(target,
                                  "SELECT content, born_device IS NULL FROM item_comment WHERE item_id = ?1 ORDER BY id",
                                  {new_id}, [](const Row& r) { return std::pair{r.text(0), r.integer(1)}; });
  EXPECT_EQ(comments_rows, (std::vector<std::pair<std::string, int64_t>>{{"第一条", 1}, {"第二条", 1}}));
  // The trusted-write flag must be gone after the move; a row left here would keep later writes in
  // that context.
  EXPECT_EQ(count(target, "SELECT COUNT(*) FROM sync_replay_active"), 0);
  // The order matters to whoever applies the log: a link follows its item and topic, and comments
  // follow the item. Only 旅行 has a topic:create, since 读书 was already present.
  EXPECT_EQ(target_ops(), (std::vector<std::string>{"item:create", "topic:create", "topic:set_field", "link:link_add",
                                                    "link:link_add", "comment:create", "comment:create"}));
}

// What happens to the source between the steps decides how the move ends.
TEST_F(MoveItemTest, ChangesBetweenTheStepsKeepTheSource) {
  struct Case {
    std::string name;
    // Runs after the copy is written and before the finish step, the one window in which the
    // source can drift from the package.
    std::function<void(const Conn& conn, clock::Clock& clk, const std::string& id, const std::string& topic)> meanwhile;
  };
  // All cases share this reason, so the caller learns that something changed but not which part.
  const std::string kChanged = "源条目在移动期间被改动(内容/标签/配图/状态有变),已保留";
  for (const Case& c : std::vector<Case>{
           {"comment added",
            [](const Conn& c, clock::Clock& clk, const std::string& id, const std::string&) {
              comments::add_item_comment(c, clk, id, "又一条");
            }},
           {"topic renamed",
            [](const Conn& c, clock::Clock&, const std::string&, const std::string& topic) {
              // The topic's id and its link stay the same here, so this case fails unless titles
              // are compared as well.
              exec(c, "UPDATE topics SET title = '改名' WHERE id = ?1", {topic});
            }},
           {"content edited",
            [](const Conn& c, clock::Clock&, const std::string& id, const std::string&) {
              exec(c, "UPDATE items SET content = '改了' WHERE id = ?1", {id});
            }},
           // Pictures are compared by id, number, mime and length: their bytes never change.
           {"picture added",
            [](const Conn& c, clock::Clock&, const std::string& id, const std::string&) {
              // Adds the row without recording an operation; the change must be noticed from the
              // rows themselves.
              repo::insert_image_row(c, ulid::mint(), id, 2, Bytes{1, 2, 3}, "image/png");
            }},
           {"picture removed",
            [](const Conn& c, clock::Clock& clk, const std::string& id, const std::string&) {
              images::remove(c, clk, query_row(c, "SELECT id FROM item_image WHERE item_id = ?1", {id},
                                               [](const Row& r) { return r.text(0); }));
            }},
           {"picture renumbered by replay",
            [](const Conn& c, clock::Clock&, const std::string& id, const std::string&) {
              // The flag row surrounds this single update and is removed again, so the finish step
              // itself does not run in the replay context.
              exec(c, "INSERT INTO sync_replay_active (flag) VALUES (1)");
              exec(c, "UPDATE item_image SET seq = 4 WHERE item_id = ?1", {id});
              exec(c, "DELETE FROM sync_replay_active");
            }},
       }) {
    // Every case uses its own item and topic, as kept items and their copies pile up in the shared
    // databases; the checks below therefore count by id.
    const std::string id = put_idea();
    const std::string topic = put_topic("t-" + c.name);
    link(id, topic);
    picture(id, 1);
    MovePackage package = ready(id);
    write_into_target(target, target_clock, package);
    c.meanwhile(conn, source_clock, id, topic);
    FinishResult finished = finish_on_source(conn, source_clock, package);
    // An assertion is needed here because std::get on the next line throws if the result holds
    // another alternative.
    ASSERT_TRUE(std::holds_alternative<Kept>(finished)) << c.name;
    EXPECT_EQ(std::get<Kept>(finished).reason, kChanged) << c.name;
    EXPECT_EQ(count_item(conn, id), 1) << c.name;
    EXPECT_EQ(count_item_tombstones(conn, id), 0) << c.name;
  }
}

TEST_F(MoveItemTest, SourceGoneMeanwhile) {
  const std::string id = put_idea();
  MovePackage package = ready(id);
  const std::string new_id = write_into_target(target, target_clock, package);

  // A plain delete records no tombstone. A missing row alone does not prove that the user deleted
  // the item, so the finish step reports an error and does not assume success.
  exec(conn, "DELETE FROM items WHERE id = ?1", {id});
  EXPECT_EQ(error_text([&] { finish_on_source(conn, source_clock, package); }),
            fmt::format("源条目 {} 已消失但日志里没有删除记录(数据异常)", id));

  // With the tombstone in the log the same package can be finished after the earlier failure, and
  // the result is AlreadyGone and not Deleted.
  oplog::record_item_tombstone(conn, source_clock, id);
  FinishResult finished = finish_on_source(conn, source_clock, package);
  EXPECT_TRUE(std::holds_alternative<AlreadyGone>(finished));
  EXPECT_EQ(to_json(Moved{new_id, true}),
            fmt::format(R"({{"outcome":"moved","new_id":"{}","source_already_gone":true}})", new_id));
}

TEST_F(MoveItemTest, PicturesArrivingAfterPrepareKeepTheSource) {
  const std::string id = put_idea();
  MovePackage package = ready(id);
  write_into_target(target, target_clock, package);
  // The picture is announced after the package was read. Deleting the item now would lose it, so
  // the source stays, with a reason that invites a retry in place of the general one for changes.
  oplog::append(conn, source_clock, "image", ulid::mint(), "image_add", {{"item_id", id}});
  FinishResult finished = finish_on_source(conn, source_clock, package);
  ASSERT_TRUE(std::holds_alternative<Kept>(finished));
  EXPECT_EQ(std::get<Kept>(finished).reason, "源条目有 1 张配图字节尚未到齐(稍后重试删除)");
}

TEST_F(MoveItemTest, TargetFailuresLeaveTheTargetUnchanged) {
  // The oversized text goes straight into the package, past the source's own handling, so the
  // limit is tested where the target is written: 204800 bytes plus one.
  MovePackage package = ready(put_item({.content = "x"}));
  package.item.content.assign(kMaxContentBytes + 1, 'a');
  EXPECT_EQ(error_text([&] { write_into_target(target, target_clock, package); }),
            "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件");

  package = ready(put_idea());
  // A system column must carry its expected title; a target where it differs is refused before
  // anything of the item remains.
  exec(target, "UPDATE board_column SET title = '收件' WHERE id = 'inbox'");
  EXPECT_EQ(error_text([&] { write_into_target(target, target_clock, package); }),
            "目标空间不可用:系统列「inbox」的 title 是「收件」,应为「未归类」(系统列不可改名)");

  // Both failures are covered by these counts, since neither package may leave a row or an
  // operation behind.
  EXPECT_EQ(count(target, "SELECT COUNT(*) FROM items"), 0);
  EXPECT_EQ(count(target, "SELECT COUNT(*) FROM oplog"), 0);
  EXPECT_FALSE(target.in_transaction());
}

// The moved comments are written in the trusted-write context; failing to enter or to leave it
// rolls the target back with its own text.
TEST_F(MoveItemTest, TrustedContextFailuresRollTheTargetBack) {
  struct Case {
    std::string name, setup, expected;
  };
  // In the first case the flag is already set, so entering breaks its UNIQUE constraint. In the
  // second the trigger blocks the delete that would clear the flag, so leaving fails.
  for (const Case& c : std::vector<Case>{
           {"enter", "INSERT INTO sync_replay_active (flag) VALUES (1)",
            "进入可信写入语境失败:UNIQUE constraint failed: sync_replay_active.flag"},
           {"leave",
            "CREATE TRIGGER keep_flag BEFORE DELETE ON sync_replay_active BEGIN SELECT RAISE(ABORT, 'kept'); END",
            "退出可信写入语境失败:kept"},
       }) {
    // The setup runs inside the transaction that the function rolls back. The flag row or trigger
    // thus vanishes with it, and the next case starts from a clean target.
    Transaction tx(target);
    exec(target, c.setup);
    // The list of comments is empty, yet both errors appear, so the context is entered and left
    // even when there is nothing to write.
    EXPECT_EQ(error_text([&] { insert_moved_comment_rows(target, tx, {}); }), c.expected) << c.name;
    // Checked while tx is still in scope: the rollback has to come from the function and not from
    // the end of the block.
    EXPECT_FALSE(target.in_transaction()) << c.name;
    EXPECT_EQ(count(target, "SELECT COUNT(*) FROM sync_replay_active"), 0) << c.name;
  }
}

TEST_F(MoveItemTest, FreshIdRefusesUnknownTables) {
  // topics is a real table in the target and is still refused, so a caller with a new kind of row
  // must extend the accepted names first.
  EXPECT_THROW(fresh_id(target, "topics", "topic"), Panic);
  clear_panicking();
  // A ULID is written as 26 characters.
  EXPECT_EQ(fresh_id(target, "items", "item").size(), 26u);
}

TEST_F(MoveItemTest, OutcomeJson) {
  // Both outcomes carry new_id because the copy exists either way; one gives the reason the source
  // was kept, the other the error that left its state unknown.
  EXPECT_EQ(to_json(CopiedButSourceKept{"N", "r"}), R"({"outcome":"copied_but_source_kept","new_id":"N","reason":"r"})");
  EXPECT_EQ(to_json(CopiedButSourceUnconfirmed{"N", "e"}),
            R"({"outcome":"copied_but_source_unconfirmed","new_id":"N","error":"e"})");
}

}  // namespace
}  // namespace qv::test
