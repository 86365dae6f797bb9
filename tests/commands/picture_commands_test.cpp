/*
 * Drives the picture and thumbnail commands against the space "main", from base64 text in the
 * arguments to a data URL in the answer. The fixture captures one note, and its helpers attach
 * pictures to that note and list them. The tests pin the order of the checks as well as the
 * results: bad text is refused by the decoder before the space is looked up, and the storage's own
 * refusals come last. A thumbnail write adds a length check ahead of the decoder.
 */
#include <gtest/gtest.h>

#include "base/util/base64.h"
#include "commands/guard.h"
#include "commands/picture_commands.h"
#include "notebook/notes.h"
#include "space_harness.h"

namespace qv::commands::test {
namespace {

using nlohmann::json;

const std::vector<uint8_t> kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
const std::vector<uint8_t> kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

class PictureCommandsTest : public SpaceCommandTest {
 protected:
  PictureCommandsTest() {
    item = write_space(sup(), "main", [](Conn& c, clock::Clock& k) { return notes::capture_note(c, k, "带图"); });
  }
  json add(const std::vector<uint8_t>& data, const std::string& mime = "image/png") {
    // The answer goes through ok_json, which expects success, so the refusal tests build their
    // arguments by hand instead.
    return ok_json("add_item_image",
                   {{"spaceId", "main"}, {"itemId", item}, {"mime", mime}, {"dataB64", util::base64_encode(data)}});
  }
  std::string images() { return ok("list_item_images", {{"spaceId", "main"}, {"itemId", item}}); }
  std::string item;
};

TEST_F(PictureCommandsTest, AddListGetDelete) {
  EXPECT_EQ(images(), "[]");
  const json first = add({1, 2, 3});  // the bytes' format is not looked at
  EXPECT_EQ(first["seq"], 1);
  EXPECT_EQ(first["mime"], "image/png");
  const json second = add(kJpeg, "image/jpeg");
  // The bytes 1, 2, 3 encode to "AQID", and the answer is a JSON string, hence the quotes inside
  // the expected text.
  EXPECT_EQ(ok("get_item_image", {{"spaceId", "main"}, {"imageId", first["id"]}}), "\"data:image/png;base64,AQID\"");
  EXPECT_EQ(ok("delete_item_image", {{"spaceId", "main"}, {"imageId", first["id"]}}), "null");
  // The third picture gets 3 although one row is left at this point; numbering by row count would
  // give 2 and collide with the second.
  const json third = add({9});
  // Numbers are not reused: a gap where the first was.
  const std::string id2 = second["id"], id3 = third["id"];
  EXPECT_EQ(images(), R"([{"id":")" + id2 + R"(","seq":2,"mime":"image/jpeg"},{"id":")" + id3 +
                          R"(","seq":3,"mime":"image/png"}])");
  EXPECT_EQ(refused("get_item_image", {{"spaceId", "main"}, {"imageId", first["id"]}}),
            "图片不存在:" + first["id"].get<std::string>());
  EXPECT_FALSE(call("delete_item_image", {{"spaceId", "main"}, {"imageId", first["id"]}}).ok);
}

TEST_F(PictureCommandsTest, DecodeComesFirstAndStorageChecksTheRest) {
  // A bad text is refused with the decoder's text even for an unknown space.
  EXPECT_EQ(refused("add_item_image", {{"spaceId", "nowhere"}, {"itemId", item}, {"mime", "image/png"}, {"dataB64", "AQ ID"}}),
            "图片数据解码失败:Invalid symbol 32, offset 2.");
  // No whitespace is stripped: the newline is byte 10 at offset 4, right after the four valid
  // characters.
  EXPECT_EQ(refused("add_item_image", {{"spaceId", "main"}, {"itemId", item}, {"mime", "image/png"}, {"dataB64", "AQID\n"}}),
            "图片数据解码失败:Invalid symbol 10, offset 4.");
  EXPECT_EQ(refused("add_item_image", {{"spaceId", "nowhere"}, {"itemId", item}, {"mime", "image/png"}, {"dataB64", "AQID"}}),
            "未知空间:nowhere");
  // Empty data and an unknown MIME type are the storage's refusals.
  EXPECT_FALSE(call("add_item_image", {{"spaceId", "main"}, {"itemId", item}, {"mime", "image/png"}, {"dataB64", ""}}).ok);
  const std::string mime = refused("add_item_image", {{"spaceId", "main"}, {"itemId", item}, {"mime", "png"}, {"dataB64", "AQID"}});
  EXPECT_NE(mime.find("png"), std::string::npos) << mime;
  // None of the refused adds above left a row behind.
  EXPECT_EQ(images(), "[]");
}

TEST_F(PictureCommandsTest, ThumbnailsThroughTheCache) {
  const std::string id = add(kPng)["id"];
  const json sid = "main";
  // Before a thumbnail is stored, the command falls back to the full picture and says so with
  // "thumb":false.
  EXPECT_EQ(ok("get_item_thumb", {{"spaceId", sid}, {"imageId", id}}),
            R"({"url":")" + util::data_url("image/png", kPng) + R"(","thumb":false})");
  EXPECT_EQ(ok("put_item_thumb", {{"spaceId", sid}, {"imageId", id}, {"dataB64", util::base64_encode(kJpeg)}}), "null");
  EXPECT_EQ(ok("get_item_thumb", {{"spaceId", sid}, {"imageId", id}}),
            R"({"url":")" + util::data_url("image/jpeg", kJpeg) + R"(","thumb":true})");
  // PNG bytes are refused as not JPEG; a bad text by the decoder, before the lookup.
  EXPECT_FALSE(call("put_item_thumb", {{"spaceId", sid}, {"imageId", id}, {"dataB64", util::base64_encode(kPng)}}).ok);
  EXPECT_EQ(refused("put_item_thumb", {{"spaceId", "nowhere"}, {"imageId", id}, {"dataB64", "/9j"}}),
            "缩略图数据解码失败:Invalid padding");
  // Deleting the picture takes its thumbnail along.
  ok("delete_item_image", {{"spaceId", sid}, {"imageId", id}});
  EXPECT_EQ(refused("get_item_thumb", {{"spaceId", sid}, {"imageId", id}}), "图片不存在:" + id);
}

TEST_F(PictureCommandsTest, ThumbnailTextLengthBoundary) {
  const std::string id = add(kPng)["id"];
  // 131,072 bytes of JPEG data encode to exactly 174,764 characters.
  std::vector<uint8_t> largest(131072, 0x11);
  // The JPEG start is laid over the filler because a thumbnail that does not look like JPEG is
  // refused, which would hide the length check.
  std::copy(kJpeg.begin(), kJpeg.end(), largest.begin());
  const std::string text = util::base64_encode(largest);
  // 131072 bytes make 43691 groups of three, the last one padded, and 43691 * 4 = 174764.
  ASSERT_EQ(text.size(), kMaxThumbTextBytes);
  EXPECT_EQ(ok("put_item_thumb", {{"spaceId", "main"}, {"imageId", id}, {"dataB64", text}}), "null");
  // One character more is also bad base64 and the space is unknown, so the length text shows that
  // the length is checked before both.
  EXPECT_EQ(refused("put_item_thumb", {{"spaceId", "nowhere"}, {"imageId", id}, {"dataB64", text + "A"}}),
            "缩略图数据过长(174765 字符,上限 174764),拒绝回存");
  // The restart refusal holds for the cache write too; the reads go on.
  *main->restart->lock() = "引擎装配失败";
  EXPECT_EQ(refused("put_item_thumb", {{"spaceId", "main"}, {"imageId", id}, {"dataB64", text}}),
            "此空间需要重启澄屿完成初始同步装配:引擎装配失败");
  EXPECT_EQ(ok_json("get_item_thumb", {{"spaceId", "main"}, {"imageId", id}})["thumb"], true);
}

}  // namespace
}  // namespace qv::commands::test
