/*
 * Works out from the op log which pictures are announced but not stored, and reads stored ones
 * chunk by chunk. The counts are sizes of the id set, so they follow the same rule as the list.
 * For streaming, the caller keeps an ImageStream and asks for chunk after chunk; each call looks
 * the row up again before it opens the blob.
 */
#include "notebook/missing_images.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "base/error.h"
#include "base/db.h"
#include "base/sql.h"
#include "notebook/write_frame.h"

namespace qv::sync::engine {

namespace {

// Any tombstone cancels the add, whatever their order in the log, since no stamps are compared.
// The text ends inside the WHERE clause so that a further condition can be appended.
constexpr std::string_view kMissingImages =
    "SELECT a.entity_id FROM oplog a WHERE a.entity = 'image' AND a.kind = 'image_add' "
    "AND NOT EXISTS (SELECT 1 FROM oplog t WHERE t.entity = 'image' AND t.entity_id = a.entity_id "
    "AND t.kind = 'image_tombstone') "
    "AND NOT EXISTS (SELECT 1 FROM oplog p WHERE p.entity = 'item' AND p.entity_id = json_extract(a.payload, "
    "'$.item_id') AND p.kind = 'tombstone') "
    "AND NOT EXISTS (SELECT 1 FROM item_image r WHERE r.id = a.entity_id)";
// Only valid after kMissingImages: it relies on the alias a and on ?1 being otherwise unused
// there.
constexpr std::string_view kOfOneItem = " AND json_extract(a.payload, '$.item_id') = ?1";
constexpr std::string_view kImagesOfItem =
    "SELECT entity_id FROM oplog WHERE entity = 'image' AND kind = 'image_add' AND json_extract(payload, "
    "'$.item_id') = ?1";
constexpr std::string_view kImageAtRowid = "SELECT id, length(data) FROM item_image WHERE rowid = ?1";

// Closes the blob handle on every way out, so none outlives the caller's "db" mutex.
struct BlobHandle {
  sqlite3_blob* blob = nullptr;
  ~BlobHandle() {
    if (blob) sqlite3_blob_close(blob);
  }
};

Bytes read_blob_range(const Conn& conn, int64_t rowid, int64_t offset, int64_t n) {
  BlobHandle handle;
  // The flag 0 opens the blob read-only.
  int rc = sqlite3_blob_open(conn.raw(), "main", "item_image", "data", rowid, 0, &handle.blob);
  if (rc != SQLITE_OK) throw_last_error(conn, rc);
  // The blob API has no seek of its own: an offset past the end is refused here in its words.
  if (offset > sqlite3_blob_bytes(handle.blob)) throw Error("invalid seek to position past end of blob");
  // The narrowing casts below hold: n is at most one chunk, and offset was just found to be no
  // larger than the blob's size, itself an int.
  Bytes out(static_cast<size_t>(n));
  // A read past the end fails whole (SQLITE_ERROR), so a short blob never yields a short chunk.
  rc = sqlite3_blob_read(handle.blob, out.data(), static_cast<int>(n), static_cast<int>(offset));
  if (rc != SQLITE_OK) throw_last_error(conn, rc);
  return out;
}

}  // namespace

std::set<std::string> missing_image_ids(const Conn& conn, std::optional<std::string_view> item_id) {
  auto read_id = [](const Row& r) { return r.text(0); };
  return with_storage_text([&] {
    // Collecting into a set makes a picture added twice count once.
    if (!item_id) return query_text_set(conn, kMissingImages, {}, read_id);
    return query_text_set(conn, std::string(kMissingImages) + std::string(kOfOneItem), {*item_id}, read_id);
  });
}

int64_t missing_images_of_item(const Conn& conn, std::string_view item_id) {
  return static_cast<int64_t>(missing_image_ids(conn, item_id).size());
}

int64_t count_missing_images(const Conn& conn) {
  return static_cast<int64_t>(missing_image_ids(conn).size());
}

std::vector<std::string> image_ids_of_item(const Conn& conn, std::string_view item_id) {
  return with_storage_text(
      [&] { return query_rows(conn, kImagesOfItem, {item_id}, [](const Row& r) { return r.text(0); }); });
}

uint32_t image_chunk_count(int64_t length) {
  if (length <= 0) return 1;
  // Rounds up: 262144 bytes give 1 chunk, 262145 give 2.
  return static_cast<uint32_t>((length + kImageChunkBytes - 1) / kImageChunkBytes);
}

std::optional<ImageRowAt> select_image_by_rowid(const Conn& conn, int64_t rowid) {
  return query_row_opt(conn, kImageAtRowid, {rowid}, [](const Row& r) { return ImageRowAt{r.text(0), r.integer(1)}; });
}

std::optional<Bytes> read_image_chunk(const Conn& conn, const ImageStream& stream, uint32_t idx) {
  if (idx >= image_chunk_count(stream.length))
    throw Error(fmt::format("内部错:块序号 {} 越过 {} 的总块数", idx, stream.image_id));
  return with_storage_text([&]() -> std::optional<Bytes> {
    std::optional<ImageRowAt> row = select_image_by_rowid(conn, stream.rowid);
    // SQLite may give a deleted row's rowid to a new one, so the rowid alone doesn't prove it is
    // the same picture. The length must match too, because the offsets are computed from it.
    if (!row || row->id != stream.image_id || row->length != stream.length) return std::nullopt;
    const int64_t offset = static_cast<int64_t>(idx) * kImageChunkBytes;
    // The last chunk is cut to what remains. A length of 600000 makes 3 chunks; idx 2 starts at
    // 524288 and reads 75712 bytes. For an empty picture n is 0.
    const int64_t n = std::min<int64_t>(kImageChunkBytes, stream.length - offset);
    return read_blob_range(conn, stream.rowid, offset, n);
  });
}

}  // namespace qv::sync::engine
