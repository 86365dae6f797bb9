#include "notebook/missing_images.h"

#include <string>

#include "base/error.h"
#include "base/db.h"
#include "base/sql.h"
#include "notebook/write_frame.h"

namespace qv::sync::engine {

namespace {

constexpr std::string_view kMissingImages =
    "SELECT a.entity_id FROM oplog a WHERE a.entity = 'image' AND a.kind = 'image_add' "
    "AND NOT EXISTS (SELECT 1 FROM oplog t WHERE t.entity = 'image' AND t.entity_id = a.entity_id "
    "AND t.kind = 'image_tombstone') "
    "AND NOT EXISTS (SELECT 1 FROM oplog p WHERE p.entity = 'item' AND p.entity_id = json_extract(a.payload, "
    "'$.item_id') AND p.kind = 'tombstone') "
    "AND NOT EXISTS (SELECT 1 FROM item_image r WHERE r.id = a.entity_id)";
constexpr std::string_view kOfOneItem = " AND json_extract(a.payload, '$.item_id') = ?1";

}  // namespace

std::set<std::string> missing_image_ids(const Conn& conn, std::optional<std::string_view> item_id) {
  auto read_id = [](const Row& r) { return r.text(0); };
  return with_storage_text([&] {
    if (!item_id) return query_text_set(conn, kMissingImages, {}, read_id);
    return query_text_set(conn, std::string(kMissingImages) + std::string(kOfOneItem), {*item_id}, read_id);
  });
}

int64_t missing_images_of_item(const Conn& conn, std::string_view item_id) {
  return static_cast<int64_t>(missing_image_ids(conn, item_id).size());
}

}  // namespace qv::sync::engine
