/*
 * Checks adding and removing an item's pictures: the order of the checks on the data, the
 * numbering within the item, the logged operations and the clean-up of thumbnails. Each picture
 * gets its number from a counter row kept per item, apart from the pictures themselves, so the
 * tests read the counter, the stored numbers and the log side by side. After a refusal these are
 * compared again to show that no number was used up and nothing was recorded.
 */
#include "notebook/images.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "oplog/clock.h"
#include "base/db.h"
#include "base/error.h"
#include "base/sql.h"
#include "notebook/thumbs.h"
#include "util/errors.h"
#include "util/temp_dir.h"

namespace qv::images {
namespace {

constexpr std::string_view kItem = "01J00000000000000000000AB1";

// Just the eight-byte PNG signature, with no image behind it. The same bytes are stored as jpeg
// and webp too, so the declared type is what add goes by.
const Bytes kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

class ImagesTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  Conn conn = db::open(dir.file("space.sqlite3"));
  clock::Clock clock = clock::Clock::load(conn);

  // Pictures refer to their item by foreign key, so one has to exist first. Its device is read
  // from sync_meta, as the id belongs to this database and is not known in advance.
  void SetUp() override {
    exec(conn,
         "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) VALUES "
         "(?1, '见图1', 'inbox', '2026-09-01T08:00:00.000Z', '2026-09-01T08:00:00.000Z', 'inbox', "
         "(SELECT value FROM sync_meta WHERE key = 'device_id'))",
         {kItem});
  }
  // Empty as long as the item has no counter row, which differs from a counter at zero.
  std::optional<int64_t> counter() {
    return query_row_opt(conn, "SELECT last_seq FROM item_image_counter WHERE item_id = ?1", {kItem},
                         [](const Row& r) { return r.integer(0); });
  }
  std::vector<int64_t> stored_seqs() {
    return query_rows(conn, "SELECT seq FROM item_image WHERE item_id = ?1 ORDER BY seq", {kItem},
                      [](const Row& r) { return r.integer(0); });
  }
  std::vector<std::string> ops(std::string_view image_id) {
    return query_rows(conn, "SELECT kind || ' ' || payload FROM oplog WHERE entity = 'image' AND entity_id = ?1 ORDER BY hlc",
                      {image_id}, [](const Row& r) { return r.text(0); });
  }
  int64_t op_count() { return query_int(conn, "SELECT count(*) FROM oplog"); }
};

TEST_F(ImagesTest, DataIsCheckedBeforeTheDatabaseInOrderEmptySizeType) {
  struct Case {
    size_t size;
    std::string mime, text;
  };
  // The first two cases break two rules at once, and the text shows which is checked first:
  // emptiness, then size, then type. Types match exactly, so neither capitals nor the short form
  // image/jpg pass.
  const Case cases[] = {
      {0, "text/html", "图片为空,无法保存"},
      {kMaxImageBytes + 1, "text/html", "图片过大(32 MB,上限 32 MB)"},
      {8, "image/PNG", "不支持的图片类型 image/PNG(仅支持 png / jpeg / webp / gif)"},
      {8, "image/jpg", "不支持的图片类型 image/jpg(仅支持 png / jpeg / webp / gif)"},
  };
  for (const Case& c : cases) {
    // An item id that names no item: touching the database would fail on its foreign key instead.
    EXPECT_EQ(test::error_text([&] { add(conn, clock, "01J000000000000000000NOPE0", Bytes(c.size, 0xAB), c.mime); }), c.text);
  }
  EXPECT_EQ(op_count(), 0);
}

TEST_F(ImagesTest, EveryAcceptedTypeAndTheLargestPictureAreStored) {
  for (std::string_view mime : {"image/png", "image/jpeg", "image/webp"}) add(conn, clock, kItem, kPng, mime);
  // The three pictures before it took numbers 1 to 3. Its size is exactly the limit, which is
  // inclusive.
  AddedImage largest = add(conn, clock, kItem, Bytes(kMaxImageBytes, 0x47), "image/gif");
  EXPECT_EQ(largest.seq, 4);
  EXPECT_EQ(query_int(conn, "SELECT length(data) FROM item_image WHERE id = ?1", {largest.id}),
            static_cast<int64_t>(kMaxImageBytes));
}

TEST_F(ImagesTest, NumbersOnlyGrowAndARemovalRecordsItsItem) {
  std::vector<AddedImage> added;
  for (int i = 0; i < 3; ++i) added.push_back(add(conn, clock, kItem, kPng, "image/png"));
  EXPECT_EQ(added[0].seq, 1);
  EXPECT_EQ(added[1].seq, 2);
  EXPECT_EQ(added[2].seq, 3);
  // The doubled braces are fmt's escape for single ones in the JSON.
  EXPECT_EQ(ops(added[0].id),
            std::vector<std::string>{fmt::format(R"(image_add {{"bytes":8,"item_id":"{}","mime":"image/png","seq":1,)"
                                                 R"("sha256":"4c4b6a3be1314ab86138bef4314dde022e600960d8689a2c8f8631802d20dab6"}})",
                                                 kItem)});

  remove(conn, clock, added[2].id);
  EXPECT_EQ(ops(added[2].id).back(), fmt::format(R"(image_tombstone {{"item_id":"{}"}})", kItem));
  // The removal leaves the counter at 3, so the next picture becomes 4 and the text 图3 can never
  // come to mean another picture.
  EXPECT_EQ(counter(), 3);
  EXPECT_EQ(add(conn, clock, kItem, kPng, "image/png").seq, 4);
  EXPECT_EQ(stored_seqs(), (std::vector<int64_t>{1, 2, 4}));
}

TEST_F(ImagesTest, TheMillionthNumberIsTheLastAndARefusalKeepsTheCounter) {
  // Seeding the counter one short of the limit saves a million adds. The next add takes 1000000
  // and the one after is refused.
  exec(conn, "INSERT INTO item_image_counter (item_id, last_seq) VALUES (?1, 999999)", {kItem});
  EXPECT_EQ(add(conn, clock, kItem, kPng, "image/png").seq, 1'000'000);
  const int64_t ops_before = op_count();
  EXPECT_EQ(test::error_text([&] { add(conn, clock, kItem, kPng, "image/png"); }), "该条目配图数已达上限(1000000),无法再添加");
  EXPECT_EQ(counter(), 1'000'000);
  EXPECT_EQ(stored_seqs(), std::vector<int64_t>{1'000'000});
  EXPECT_EQ(op_count(), ops_before);
  // The refusal must also close any transaction it opened.
  EXPECT_FALSE(conn.in_transaction());
}

// The data itself is valid here, so the call reaches the database and SQLite's own text comes
// back. No counter row may stay behind for the unknown item.
TEST_F(ImagesTest, AnItemThatDoesNotExistFailsOnItsForeignKey) {
  EXPECT_EQ(test::error_text([&] { add(conn, clock, "01J000000000000000000NOPE0", kPng, "image/png"); }),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM item_image_counter"), 0);
  EXPECT_EQ(op_count(), 0);
}

TEST_F(ImagesTest, RemovingAMissingPictureRecordsNothing) {
  AddedImage image = add(conn, clock, kItem, kPng, "image/png");
  remove(conn, clock, image.id);
  const int64_t ops_before = op_count();
  // A picture already removed and one that never existed get the same refusal, and no second
  // tombstone is logged.
  for (std::string_view id : {std::string_view(image.id), std::string_view("01J000000000000000000NOPE0")}) {
    EXPECT_EQ(test::error_text([&] { remove(conn, clock, id); }), "删除失败:图片不存在或已删除(影响 0 行)");
  }
  EXPECT_EQ(op_count(), ops_before);
}

TEST_F(ImagesTest, RemovingAPictureTakesItsThumbnail) {
  AddedImage image = add(conn, clock, kItem, kPng, "image/png");
  thumbs::put(conn, image.id, Bytes{0xFF, 0xD8, 0xFF, 0xE0});
  remove(conn, clock, image.id);
  // The thumbnail is the only one in the database, so a plain count is enough.
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM item_image_thumb"), 0);
}

}  // namespace
}  // namespace qv::images
