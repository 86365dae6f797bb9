/*
 * Pictures and thumbnails come in as Base64 text and leave as data URLs, with the storage work
 * done in lambdas that the guard helpers call with the space's connection. Checks that need only
 * the text run first, outside those lambdas. Picture writes go through write_space, which also
 * supplies a clock, while the thumbnail write gets a connection alone.
 */
#include "commands/picture_commands.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/util/base64.h"
#include "commands/guard.h"
#include "notebook/images.h"
#include "notebook/thumbs.h"

namespace qv::commands {

namespace {

// Rethrows a decoder failure as Error with the command's own prefix. The prefix is a plain char
// pointer, so e.what() is wrapped in a std::string to make + join texts.
std::vector<uint8_t> decode_or_refuse(const std::string& text, const char* refusal_prefix) {
  try {
    return util::base64_decode(text);
  } catch (const util::Base64Error& e) {
    throw Error(refusal_prefix + std::string(e.what()));
  }
}

Error missing_picture(const std::string& image_id) { return Error("图片不存在:" + image_id); }

}  // namespace

repo::ItemImage add_item_image(const std::string& space_id, const std::string& item_id, const std::string& mime,
                               const std::string& data_b64, app::AppSpaces& spaces) {
  const std::vector<uint8_t> data = decode_or_refuse(data_b64, "图片数据解码失败:");
  images::AddedImage added = write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) {
    return images::add(conn, clock, item_id, data, mime);
  });
  return repo::ItemImage{std::move(added.id), added.seq, mime};
}

std::vector<repo::ItemImage> list_item_images(const std::string& space_id, const std::string& item_id,
                                              app::AppSpaces& spaces) {
  return read_space(*spaces.sup, space_id, [&](const Conn& conn) { return repo::list_item_images(conn, item_id); });
}

std::string get_item_image(const std::string& space_id, const std::string& image_id, app::AppSpaces& spaces) {
  return read_space(*spaces.sup, space_id, [&](const Conn& conn) {
    std::optional<repo::ImageData> image = repo::select_image(conn, image_id);
    if (!image) throw missing_picture(image_id);
    return util::data_url(image->mime, image->data);
  });
}

ImageDataView get_item_thumb(const std::string& space_id, const std::string& image_id, app::AppSpaces& spaces) {
  return read_space(*spaces.sup, space_id, [&](const Conn& conn) {
    // A cached thumbnail answers at once, so the picture row is read, and its absence noticed,
    // only when the cache has none.
    if (std::optional<std::vector<uint8_t>> thumb = thumbs::get(conn, image_id)) {
      return ImageDataView{util::data_url("image/jpeg", *thumb), true};
    }
    std::optional<repo::ImageData> image = repo::select_image(conn, image_id);
    if (!image) throw missing_picture(image_id);
    return ImageDataView{util::data_url(image->mime, image->data), false};
  });
}

void put_item_thumb(const std::string& space_id, const std::string& image_id, const std::string& data_b64,
                    app::AppSpaces& spaces) {
  // Counts characters of Base64, not bytes: 131,072 bytes make 43,691 groups of up to three, and
  // 43,691 * 4 = 174,764. A text of exactly that length still passes.
  if (data_b64.size() > kMaxThumbTextBytes) {
    throw Error(fmt::format("缩略图数据过长({} 字符,上限 {}),拒绝回存", data_b64.size(), kMaxThumbTextBytes));
  }
  const std::vector<uint8_t> data = decode_or_refuse(data_b64, "缩略图数据解码失败:");
  write_space_db(*spaces.sup, space_id, [&](Conn& conn) { thumbs::put(conn, image_id, data); });
}

void delete_item_image(const std::string& space_id, const std::string& image_id, app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) { images::remove(conn, clock, image_id); });
}

}  // namespace qv::commands
