// Pictures that should be here but are not, and the stored ones read in chunks for streaming:
// operations travel without picture bytes, so an image_add in the op log may name a picture whose
// bytes have not arrived yet, and a peer that has them streams them in 262144-byte chunks.
//
// A picture is missing when an image_add names it, no image_tombstone cancels it, its item (the
// add's "$.item_id") has no item tombstone, and item_image has no row with its id.
//
// REQUIRES: the caller holds the space's "db" mutex. A failing statement throws qv::Error with the
// database's text.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fwd.h"

namespace qv::sync::engine {

// The set of missing picture ids; of one item only when item_id is given.
std::set<std::string> missing_image_ids(const Conn& conn, std::optional<std::string_view> item_id = std::nullopt);

// The number of the item's pictures announced but not arrived.
int64_t missing_images_of_item(const Conn& conn, std::string_view item_id);

// The number of missing pictures in the whole space.
int64_t count_missing_images(const Conn& conn);

// Every picture id an image_add gave the item, tombstoned or not, stored or not, in no particular
// order (an id added twice appears twice). The engine drops these from its missing list when the
// item dies.
std::vector<std::string> image_ids_of_item(const Conn& conn, std::string_view item_id);

// ---- Chunks of a stored picture ----

constexpr uint32_t kImageChunkBytes = 262144;

// What a serving stream fixed when it started: the picture, its item_image row and its length.
struct ImageStream {
  std::string image_id;
  int64_t rowid = 0;
  int64_t length = 0;
};

// max(1, ceil(length / 262144)): an empty picture is one empty chunk.
uint32_t image_chunk_count(int64_t length);

// The id and length(data) of the item_image row with that rowid; absent when there is none.
struct ImageRowAt {
  std::string id;
  int64_t length = 0;
};
std::optional<ImageRowAt> select_image_by_rowid(const Conn& conn, int64_t rowid);

// Chunk idx of the stream's picture, read through incremental blob I/O (read-only), so a picture
// of many MiB is never loaded whole for one chunk. Nothing when the row is gone or now holds
// another picture or another length: the caller ends the stream (a row can be replaced between
// two chunks, since the "db" mutex is let go in between). An idx at or past the chunk count
// throws "内部错:块序号 {} 越过 {} 的总块数"; a failed statement, open or read throws the
// database's text. REQUIRES: "db" held for the call; no blob handle outlives it.
std::optional<std::vector<uint8_t>> read_image_chunk(const Conn& conn, const ImageStream& stream, uint32_t idx);

}  // namespace qv::sync::engine
