#include "notebook/missing_images.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

  EXPECT_EQ(sync::engine::missing_image_ids(conn), (std::set<std::string>{pending, twice, of_other}));
  EXPECT_EQ(sync::engine::missing_image_ids(conn, item), (std::set<std::string>{pending, twice}));
  EXPECT_EQ(sync::engine::missing_images_of_item(conn, item), 2);
  EXPECT_EQ(sync::engine::missing_images_of_item(conn, other), 1);
  EXPECT_EQ(sync::engine::missing_images_of_item(conn, gone_item), 0);
  EXPECT_EQ(sync::engine::missing_images_of_item(conn, put_idea()), 0);
}

TEST_F(MissingImagesTest, StorageFailureIsTheDatabaseText) {
  exec(conn, "ALTER TABLE item_image RENAME TO item_image_gone");
  EXPECT_EQ(error_text([&] { sync::engine::missing_images_of_item(conn, "x"); }), "no such table: item_image");
}

}  // namespace
}  // namespace qv::test
