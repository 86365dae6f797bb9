// The thumbnail cache (table item_image_thumb): purely local derived data.
//
// The page makes a thumbnail once (a 144 x 144 square crop, JPEG at quality 0.8) and hands it back;
// the native side keeps it and serves it from then on, and never decodes or resizes a picture
// itself. Nothing here records an operation or is synchronised; emptying the table is harmless, the
// page recomputes a missing thumbnail. A thumbnail goes with its picture (foreign-key cascade).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/fwd.h"

namespace qv::thumbs {

// The recipe the page makes thumbnails by. Every row is written with it and only rows carrying it
// are served, so changing it turns every stored thumbnail into a miss, with no migration.
inline constexpr std::string_view THUMB_SPEC = "144sq-jpeg80";
// The largest thumbnail; the schema's CHECK on item_image_thumb.data holds the same bound.
inline constexpr size_t MAX_THUMB_BYTES = 131072;

// The cached thumbnail of a picture, absent when there is none under THUMB_SPEC.
// Throws the SqlError itself.
std::optional<std::vector<uint8_t>> get(const Conn& conn, std::string_view image_id);

// Stores (or replaces) a picture's thumbnail: 1..MAX_THUMB_BYTES bytes of JPEG data. One statement,
// no transaction of its own. Throws Error with the user's text; a refusal touches no row.
void put(const Conn& conn, std::string_view image_id, std::span<const uint8_t> data);

}  // namespace qv::thumbs
