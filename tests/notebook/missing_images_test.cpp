/*
 * Checks how pictures that were announced but have not arrived are found, and how a stored picture
 * is read in chunks. The first half builds log entries with and without matching rows and compares
 * the sets and counts derived from them. The second half stores pictures, describes each as a
 * stream of id, rowid and length, and reads it back by chunk index, including after the row behind
 * the stream has been replaced.
 */
#include "notebook/missing_images.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "oplog/clock.h"
#include "fixtures/repo_fixture.h"
#include "oplog/oplog.h"
#include "notebook/repo.h"
#include "util/errors.h"

namespace qv::test {
namespace {

class MissingImagesTest : public RepoFixture {
 protected:
  clock::Clock clk = clock::Clock::load(conn);

  // Logs the add without storing a row, which is the state of a picture whose bytes have not come.
  void announce(std::string_view image_id, std::string_view item_id) {
    oplog::append(conn, clk, "image", image_id, "image_add", {{"item_id", item_id}});
  }
  void log(std::string_view entity, std::string_view id, std::string_view kind, nlohmann::json payload = nlohmann::json::object()) {
    oplog::append(conn, clk, entity, id, kind, std::move(payload));
  }
};

TEST_F(MissingImagesTest, AnnouncedPicturesWithoutBytesAreMissingOnceEach) {
  const std::string item = put_idea();
  const std::string other = put_idea();
  // Each id takes its own path: stored, still awaited, tombstoned, announced twice, belonging to
  // another item, and belonging to a deleted item.
  const std::string arrived = ulid::mint(), pending = ulid::mint(), cancelled = ulid::mint(),
                    twice = ulid::mint(), of_other = ulid::mint(), of_gone = ulid::mint();
  const std::string gone_item = ulid::mint();

  announce(arrived, item);
  repo::insert_image_row(conn, arrived, item, 1, Bytes{1, 2, 3}, "image/png");
  announce(pending, item);
  announce(cancelled, item);
  log("image", cancelled, "image_tombstone", {{"item_id", item}});
  announce(twice, item);
  announce(twice, item);
  announce(of_other, other);
  announce(of_gone, gone_item);
  log("item", gone_item, "tombstone");

  // A picture is missing when it was announced, has no row, and neither it nor its item has a
  // tombstone. The repeated announcement counts once, so the total is three: pending, twice and
  // of_other.
  EXPECT_EQ(sync::engine::missing_image_ids(conn), (std::set<std::string>{pending, twice, of_other}));
  EXPECT_EQ(sync::engine::missing_image_ids(conn, item), (std::set<std::string>{pending, twice}));
  EXPECT_EQ(sync::engine::missing_images_of_item(conn, item), 2);
  EXPECT_EQ(sync::engine::missing_images_of_item(conn, other), 1);
  EXPECT_EQ(sync::engine::missing_images_of_item(conn, gone_item), 0);
  EXPECT_EQ(sync::engine::missing_images_of_item(conn, put_idea()), 0);
  EXPECT_EQ(sync::engine::count_missing_images(conn), 3);
  // What the item ever received: tombstoned, stored and repeated adds included.
  std::vector<std::string> received = sync::engine::image_ids_of_item(conn, item);
  // Unlike the missing set, this list keeps repeats, so twice stands in it two times. Both sides
  // are sorted because the order is not part of the check.
  std::vector<std::string> expected{arrived, pending, cancelled, twice, twice};
  std::sort(received.begin(), received.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(received, expected);
  EXPECT_EQ(sync::engine::image_ids_of_item(conn, put_idea()), std::vector<std::string>{});
}

class ImageChunkTest : public MissingImagesTest {
 protected:
  const std::string item = put_idea();

  // A picture whose byte i is i * 7 mod 251, so a chunk read from the wrong offset shows.
  static Bytes pattern(size_t n) {
    Bytes out(n);
    // Byte 262144, the first of the second chunk, is 198, while byte 0 is 0, so reading the wrong
    // chunk cannot go unnoticed.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 % 251);
    return out;
  }
  sync::engine::ImageStream store(const std::string& id, const Bytes& data, int64_t seq = 1) {
    repo::insert_image_row(conn, id, item, seq, data, "image/png");
    // last_insert_rowid must be read before another insert on this connection, or the stream would
    // point at a different row.
    return {id, conn.last_insert_rowid(), static_cast<int64_t>(data.size())};
  }
};

TEST_F(ImageChunkTest, ChunksCoverThePictureAndTheLastIsShort) {
  // Even an empty picture has one chunk.
  EXPECT_EQ(sync::engine::image_chunk_count(0), 1u);
  struct Case {
    size_t length;
    std::vector<size_t> chunk_sizes;
  };
  // One byte past a full chunk adds a chunk of size 1, while an exact multiple ends on a full
  // chunk with no empty one after it.
  const Case cases[] = {
      {1, {1}}, {262144, {262144}}, {262145, {262144, 1}}, {3 * 262144, {262144, 262144, 262144}}};
  int seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes data = pattern(c.length);
    const auto stream = store(ulid::mint(), data, ++seq);
    ASSERT_EQ(sync::engine::image_chunk_count(stream.length), c.chunk_sizes.size());
    Bytes joined;
    for (uint32_t i = 0; i < c.chunk_sizes.size(); ++i) {
      std::optional<Bytes> chunk = sync::engine::read_image_chunk(conn, stream, i);
      ASSERT_TRUE(chunk);
      EXPECT_EQ(chunk->size(), c.chunk_sizes[i]);
      joined.insert(joined.end(), chunk->begin(), chunk->end());
    }
    EXPECT_EQ(joined, data);
    const uint32_t count = static_cast<uint32_t>(c.chunk_sizes.size());
    // The index equal to the count is the first one out of range. It raises an error, whereas a
    // vanished row merely gives an empty result.
    EXPECT_EQ(error_text([&] { sync::engine::read_image_chunk(conn, stream, count); }),
              fmt::format("内部错:块序号 {} 越过 {} 的总块数", count, stream.image_id));
  }
}

// Between two chunks the row may be deleted, or deleted and its rowid taken by another picture or
// by the same picture with other bytes: the stream answers nothing rather than foreign bytes.
TEST_F(ImageChunkTest, ReplacedOrVanishedRowAnswersNothing) {
  const std::string id = ulid::mint();
  const auto stream = store(id, pattern(262145));
  ASSERT_TRUE(sync::engine::read_image_chunk(conn, stream, 0));

  exec(conn, "DELETE FROM item_image WHERE rowid = ?1", {stream.rowid});
  EXPECT_FALSE(sync::engine::read_image_chunk(conn, stream, 1));

  const auto other = store(ulid::mint(), pattern(262145), 2);
  // The premise of the next check: SQLite has handed the freed rowid to the new picture. Both are
  // 262145 bytes long, so only the image id tells them apart.
  ASSERT_EQ(other.rowid, stream.rowid);
  EXPECT_FALSE(sync::engine::read_image_chunk(conn, stream, 1));

  exec(conn, "DELETE FROM item_image WHERE rowid = ?1", {stream.rowid});
  // Now id and rowid both match and the length alone differs, by one byte. Chunk 0 would be full
  // in either picture, yet the old stream must get nothing, while the new one reads it.
  const auto shorter = store(id, pattern(262144), 3);
  ASSERT_EQ(shorter.rowid, stream.rowid);
  EXPECT_FALSE(sync::engine::read_image_chunk(conn, stream, 0));
  EXPECT_TRUE(sync::engine::read_image_chunk(conn, shorter, 0));
}

TEST_F(ImageChunkTest, StorageFailureIsTheDatabaseText) {
  const auto stream = store(ulid::mint(), pattern(10));
  // Renaming the table makes the next query fail, so the text compared is SQLite's own.
  exec(conn, "ALTER TABLE item_image RENAME TO item_image_gone");
  EXPECT_EQ(error_text([&] { sync::engine::read_image_chunk(conn, stream, 0); }), "no such table: item_image");
}

TEST_F(MissingImagesTest, StorageFailureIsTheDatabaseText) {
  // The query fails on the absent table, so it does not matter that "x" names no item.
  exec(conn, "ALTER TABLE item_image RENAME TO item_image_gone");
  EXPECT_EQ(error_text([&] { sync::engine::missing_images_of_item(conn, "x"); }), "no such table: item_image");
}

}  // namespace
}  // namespace qv::test
