// The statement steps and counts that moving an item between spaces runs on either space.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "oplog/clock.h"
#include "fixtures/repo_fixture.h"
#include "move/move_steps_int.h"
#include "oplog/oplog.h"
#include "notebook/repo.h"
#include "util/errors.h"

namespace qv::move_item {
namespace {

class MoveSteps : public test::RepoFixture {};

// The lookup compares the title exactly as given, with no trimming and no case folding. When
// several topics share a title the smallest id wins, so repeated moves settle on the same topic
// whatever order the rows were inserted in.
TEST_F(MoveSteps, TopicByTitleIsTheSmallestIdOfExactlyThatTitle) {
  exec(conn, "INSERT INTO topics (id, title, created_at, updated_at) VALUES "
             "('01HQZZ0000000000000000000Z', 'Work', 't', 't'), ('01HQ000000000000000000000B', 'Work', 't', 't'), "
             "('01HQ000000000000000000000A', 'work', 't', 't')");
  // The id ending in B was inserted second but sorts first, because '0' comes before 'Z' at the
  // fifth character. The lowercase 'work' row has a smaller id still and must not be picked.
  EXPECT_EQ(find_topic_by_title(conn, "Work"), "01HQ000000000000000000000B");
  EXPECT_EQ(find_topic_by_title(conn, "work"), "01HQ000000000000000000000A");
  EXPECT_EQ(find_topic_by_title(conn, " Work"), std::nullopt);
  EXPECT_EQ(find_topic_by_title(conn, "WORK"), std::nullopt);
}

TEST_F(MoveSteps, PictureCounterAndNumbers) {
  const std::string item = put_idea();
  EXPECT_EQ(select_image_counter(conn, item), std::nullopt);
  EXPECT_EQ(insert_image_counter(conn, item, 5), 1);
  EXPECT_EQ(select_image_counter(conn, item), 5);
  // A second counter for the same item is a constraint error, not an overwrite, so the step may
  // run only while the item has no counter row.
  EXPECT_TRUE(test::sql_error([&] { insert_image_counter(conn, item, 6); }).is_constraint());

  repo::insert_image_row(conn, "IMG5", item, 5, Bytes{1}, "image/png");
  repo::insert_image_row(conn, "IMG1", item, 1, Bytes{1}, "image/png");
  // The numbers come back as stored, here 5 and 1 with the gap between them kept.
  EXPECT_EQ(collect_id_set(repo::list_item_images(conn, item)), (std::set<int64_t>{1, 5}));
  EXPECT_TRUE(collect_id_set({}).empty());
}

TEST_F(MoveSteps, IdUsesCountRowsAndOperations) {
  clock::Clock clock = clock::Clock::load(conn);
  const std::string row_only = put_idea();
  const std::string log_only = ulid::mint();
  oplog::append(conn, clock, "item", log_only, "tombstone", nlohmann::json::object());
  const std::string image_log_only = ulid::mint();
  oplog::append(conn, clock, "image", image_log_only, "image_tombstone", {{"item_id", row_only}});

  EXPECT_EQ(count_id_uses(conn, ulid::mint(), IdTable::Items), 0);
  // The image tombstone above names row_only in its payload, yet the count stays at 1: an
  // operation counts for the id it is about, not for ids it mentions.
  EXPECT_EQ(count_id_uses(conn, row_only, IdTable::Items), 1);
  EXPECT_EQ(count_id_uses(conn, log_only, IdTable::Items), 1);
  EXPECT_EQ(count_id_uses(conn, log_only, IdTable::Images), 0);  // another entity's id
  EXPECT_EQ(count_id_uses(conn, image_log_only, IdTable::Images), 1);
  EXPECT_EQ(count_id_uses(conn, row_only, IdTable::Comments), 0);

  // These two look at one side each: count_item at rows only, count_item_tombstones at the log
  // only.
  EXPECT_EQ(count_item(conn, row_only), 1);
  EXPECT_EQ(count_item(conn, log_only), 0);
  EXPECT_EQ(count_item_tombstones(conn, log_only), 1);
  EXPECT_EQ(count_item_tombstones(conn, row_only), 0);
}

TEST_F(MoveSteps, FailureTexts) {
  SqlError e = test::sql_error([&] { exec(conn, "INSERT INTO items (id) VALUES ('x')"); });
  const std::string db_text = e.message();
  // With an empty message the comparisons below would pass without showing that SQLite's text is
  // appended.
  ASSERT_FALSE(db_text.empty());
  EXPECT_EQ(db::failure_text(kDeleteSourcePrepContext, e), "删除前置(临时归档)失败:" + db_text);
  EXPECT_EQ(db::failure_text(kDeleteSourceContext, e), "删除源条目失败:" + db_text);
  EXPECT_EQ(err_target_write("原因"), "目标空间落行失败:原因");
  EXPECT_EQ(db::failure_text(kTargetDoneAtContext, e), "目标空间完成时刻落值失败:" + db_text);
  EXPECT_EQ(db::failure_text(target_image_context(3), e), "目标空间图片落行失败(图3):" + db_text);
  EXPECT_EQ(db::failure_text(kTargetImageCounterContext, e), "目标空间「图N」水位落行失败:" + db_text);
  EXPECT_EQ(err_target_unavailable("原因"), "目标空间不可用:原因");
  // A failure that is not SQLite's own is shown with its rendering.
  EXPECT_EQ(db::failure_text(kDeleteSourceContext, SqlError::no_row()),
            std::string("删除源条目失败:") + SqlError::no_row().what());
}

}  // namespace
}  // namespace qv::move_item
