/*
 * Reads and writes cached JPEG thumbnails by picture id, refusing unsuitable data before it
 * reaches the database.
 */
#include "notebook/thumbs.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/db.h"
#include "base/repo_time.h"
#include "base/sql.h"
#include "notebook/write_frame.h"

namespace qv::thumbs {
namespace {

// Looks only at the three leading bytes, not at the rest of the picture. The size test comes
// first, so shorter data is never indexed.
bool is_jpeg(std::span<const uint8_t> data) {
  return data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

}  // namespace

std::optional<std::vector<uint8_t>> get(const Conn& conn, std::string_view image_id) {
  return query_row_opt(conn, "SELECT data FROM item_image_thumb WHERE image_id = ?1 AND spec = ?2",
                       {image_id, THUMB_SPEC}, [](const Row& r) { return r.bytes(0); });
}

void put(const Conn& conn, std::string_view image_id, std::span<const uint8_t> data) {
  if (data.empty()) throw Error("缩略图为空,拒绝回存");
  if (data.size() > MAX_THUMB_BYTES)
    throw Error(fmt::format("缩略图过大({} 字节,上限 {}),拒绝回存", data.size(), MAX_THUMB_BYTES));
  if (!is_jpeg(data)) throw Error("缩略图不是 JPEG(规格声明的是 jpeg),拒绝回存");
  // The conflict target is image_id alone, so a picture has one row and a thumbnail stored under
  // an older spec is overwritten, not kept beside the new one.
  step_or_error("缩略图回存失败", [&] {
    exec(conn,
         "INSERT INTO item_image_thumb (image_id, spec, data, created_at) VALUES (?1, ?2, ?3, ?4) "
         "ON CONFLICT(image_id) DO UPDATE SET spec = excluded.spec, data = excluded.data, "
         "created_at = excluded.created_at",
         {image_id, THUMB_SPEC, data, repo::now_rfc3339()});
  });
}

}  // namespace qv::thumbs
