/*
 * Adds a picture to an item under a fresh number and removes one by its id. Adding validates the
 * bytes and type, then raises the counter, inserts the row and records the operation in one
 * transaction, so a failure at any of these steps undoes the earlier ones.
 */
#include "notebook/images.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/error.h"
#include "oplog/recorders.h"
#include "base/db.h"
#include "notebook/repo.h"
#include "notebook/write_frame.h"
#include "base/sql.h"
#include "base/util/ulid.h"

namespace qv::images {
namespace {

constexpr std::array<std::string_view, 4> kMimeTypes = {"image/png", "image/jpeg", "image/webp", "image/gif"};

void check_picture(std::span<const uint8_t> data, std::string_view mime) {
  if (data.empty()) throw Error("图片为空,无法保存");
  // Exactly 33554432 bytes still passes. The text shows whole MiB rounded down: 40000000 bytes
  // reads as 38.
  if (data.size() > kMaxImageBytes)
    throw Error(fmt::format("图片过大({} MB,上限 {} MB)", data.size() / 1'048'576, kMaxImageBytes / 1'048'576));
  if (std::find(kMimeTypes.begin(), kMimeTypes.end(), mime) == kMimeTypes.end())
    throw Error(fmt::format("不支持的图片类型 {}(仅支持 png / jpeg / webp / gif)", mime));
}

}  // namespace

AddedImage add(const Conn& conn, clock::Clock& clock, std::string_view item_id, std::span<const uint8_t> data,
               std::string_view mime) {
  check_picture(data, mime);
  // The 0 is only a placeholder until the counter answers inside the transaction.
  AddedImage added{ulid::mint(), 0};
  in_write_transaction(conn, [&] {
    added.seq = next_image_seq(conn, item_id);
    // The rollback puts the counter back: a refused add does not use up a number.
    if (added.seq > kMaxImageSeq) throw Error(fmt::format("该条目配图数已达上限({}),无法再添加", kMaxImageSeq));
    int64_t changed = repo::insert_image_row(conn, added.id, item_id, added.seq, data, mime);
    if (changed != 1) throw Error(fmt::format("图片写入失败,影响 {} 行", changed));
    oplog::record_image_add(conn, clock, added.id);
  });
  return added;
}

void remove(const Conn& conn, clock::Clock& clock, std::string_view image_id) {
  in_write_transaction(conn, [&] {
    // Read before the delete, because the tombstone needs the item id and the row holding it is
    // about to go.
    std::optional<std::string> item_id = repo::select_image_item_id(conn, image_id);
    if (!item_id) throw Error("删除失败:图片不存在或已删除(影响 0 行)");
    int64_t changed = exec(conn, "DELETE FROM item_image WHERE id = ?1", {image_id});
    if (changed != 1) throw Error(fmt::format("删除失败:图片不存在或已删除(影响 {} 行)", changed));
    oplog::record_image_tombstone(conn, clock, image_id, *item_id);
  });
}

int64_t next_image_seq(const Conn& conn, std::string_view item_id) {
  // One statement both raises and reads the counter. The first call for an item inserts 1, the
  // next conflicts and returns 2; if picture 2 is then removed, the following call still returns
  // 3.
  return query_int(conn,
                   "INSERT INTO item_image_counter (item_id, last_seq) VALUES (?1, 1) "
                   "ON CONFLICT(item_id) DO UPDATE SET last_seq = last_seq + 1 RETURNING last_seq",
                   {item_id});
}

}  // namespace qv::images
