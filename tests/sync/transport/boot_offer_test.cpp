/*
 * Checks that prepare_boot_snapshot offers a snapshot file while each picture has its bytes and
 * offers none otherwise, by taking one item_image row out and putting it back.
 */
#include <gtest/gtest.h>

#include "../boot/boot_fixture.h"
#include "sync/transport/frame_hooks.h"

namespace qv::sync::transport {
namespace {

class BootOffer : public test::BootFixture {};

TEST_F(BootOffer, OfferedOnlyWhileNoPictureLacksItsBytes) {
  // The bytes of one picture have not arrived.
  test::without_triggers(source.conn, [&] {
    // Sets the row aside so that the very same bytes can return for the second half.
    exec(source.conn, "CREATE TABLE held AS SELECT * FROM item_image WHERE id = ?1", {f.their_image});
    exec(source.conn, "DELETE FROM item_image WHERE id = ?1", {f.their_image});
  });
  EXPECT_EQ(prepare_boot_snapshot(source.conn, boot_dir), std::nullopt);
  // The directory may be absent or empty, but a refused offer must not leave a file.
  EXPECT_FALSE(std::filesystem::exists(boot_dir) && !std::filesystem::is_empty(boot_dir));

  test::without_triggers(source.conn, [&] {  // now they have
    exec(source.conn, "INSERT INTO item_image SELECT * FROM held");
    exec(source.conn, "DROP TABLE held");
  });
  std::optional<boot::BootSnapshot> offered = prepare_boot_snapshot(source.conn, boot_dir);
  ASSERT_TRUE(offered);
  EXPECT_TRUE(std::filesystem::exists(offered->path));
  EXPECT_EQ(offered->bytes, std::filesystem::file_size(offered->path));
}

}  // namespace
}  // namespace qv::sync::transport
