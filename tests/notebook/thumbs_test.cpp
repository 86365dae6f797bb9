/*
 * Checks storing and reading thumbnails against a real database file in a temporary directory.
 * Each test starts with one item holding one picture, then puts bytes for that picture's id and
 * reads them back. A put replaces the picture's row, and a get answers only when the row carries
 * the current spec. Refusals are compared by their exact text.
 */
#include "notebook/thumbs.h"

#include <gtest/gtest.h>

#include "oplog/clock.h"
#include "base/db.h"
#include "base/error.h"
#include "notebook/images.h"
#include "base/sql.h"
#include "util/errors.h"
#include "util/temp_dir.h"

namespace qv::thumbs {
namespace {

// Just the three leading bytes are JPEG; the rest is filler, chosen to tell two images apart. The
// size must be at least 3, as the marker is written without a check.
Bytes jpeg(size_t size, uint8_t fill = 0x11) {
  Bytes data(size, fill);
  data[0] = 0xFF, data[1] = 0xD8, data[2] = 0xFF;
  return data;
}

// Declaration order matters: the connection needs the directory and the clock needs the
// connection.
class ThumbsTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  Conn conn = db::open(dir.file("space.sqlite3"));
  clock::Clock clock = clock::Clock::load(conn);
  std::string image;

  void SetUp() override {
    exec(conn,
         "INSERT INTO items (id, content, stage, created_at, updated_at, born_stage, born_device) VALUES "
         "('01J00000000000000000000AB1', '图1', 'inbox', '2026-09-01T08:00:00.000Z', '2026-09-01T08:00:00.000Z', "
         "'inbox', (SELECT value FROM sync_meta WHERE key = 'device_id'))");
    image = images::add(conn, clock, "01J00000000000000000000AB1", Bytes{1, 2, 3}, "image/webp").id;
  }
  int64_t thumb_rows() { return query_int(conn, "SELECT count(*) FROM item_image_thumb"); }
};

TEST_F(ThumbsTest, OnlyARowOfTheCurrentRecipeIsServed) {
  EXPECT_FALSE(get(conn, image).has_value());
  // The data starts with the JPEG marker, so the outdated spec alone can be why get returns
  // nothing.
  exec(conn,
       "INSERT INTO item_image_thumb (image_id, spec, data, created_at) "
       "VALUES (?1, '96sq-png', X'FFD8FF00', '2026-09-01T08:00:00.000Z')",
       {image});
  EXPECT_FALSE(get(conn, image).has_value());

  const Bytes data = jpeg(64);
  put(conn, image, data);
  EXPECT_EQ(get(conn, image), data);
  EXPECT_EQ(query_row(conn, "SELECT spec FROM item_image_thumb WHERE image_id = ?1", {image},
                      [](const Row& r) { return r.text(0); }),
            "144sq-jpeg80");
}

TEST_F(ThumbsTest, RefusalsLeaveTheStoredThumbnailAlone) {
  const Bytes stored = jpeg(32);
  put(conn, image, stored);
  struct Case {
    Bytes data;
    std::string text;
  };
  // 131072 + 1 gives the 131073 in the message. Two bytes are too short for the marker, and the
  // last case is a PNG signature.
  const Case cases[] = {
      {{}, "缩略图为空,拒绝回存"},
      {jpeg(MAX_THUMB_BYTES + 1), "缩略图过大(131073 字节,上限 131072),拒绝回存"},
      {{0xFF, 0xD8}, "缩略图不是 JPEG(规格声明的是 jpeg),拒绝回存"},
      {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, "缩略图不是 JPEG(规格声明的是 jpeg),拒绝回存"},
  };
  for (const Case& c : cases) EXPECT_EQ(test::error_text([&] { put(conn, image, c.data); }), c.text);
  EXPECT_EQ(get(conn, image), stored);
}

TEST_F(ThumbsTest, ASecondPutReplacesTheRowAndTheLargestIsAccepted) {
  put(conn, image, jpeg(16));
  const Bytes largest = jpeg(MAX_THUMB_BYTES, 0x22);
  put(conn, image, largest);
  EXPECT_EQ(thumb_rows(), 1);
  EXPECT_EQ(get(conn, image), largest);
}

TEST_F(ThumbsTest, APictureThatDoesNotExistIsAStoreFailureWithoutAnOperation) {
  // Counted before both puts, so neither the refused nor the accepted one may add to the log.
  const int64_t ops = query_int(conn, "SELECT count(*) FROM oplog");
  EXPECT_EQ(test::error_text([&] { put(conn, "01J000000000000000000NOPE0", jpeg(8)); }),
            "缩略图回存失败:FOREIGN KEY constraint failed");
  put(conn, image, jpeg(8));
  EXPECT_EQ(thumb_rows(), 1);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM oplog"), ops);
}

}  // namespace
}  // namespace qv::thumbs
