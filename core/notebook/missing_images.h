// Pictures that should be here but are not: operations travel without picture bytes, so an
// image_add in the op log may name a picture whose bytes have not arrived yet.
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

#include "base/fwd.h"

namespace qv::sync::engine {

// The set of missing picture ids; of one item only when item_id is given.
std::set<std::string> missing_image_ids(const Conn& conn, std::optional<std::string_view> item_id = std::nullopt);

// The number of the item's pictures announced but not arrived.
int64_t missing_images_of_item(const Conn& conn, std::string_view item_id);

}  // namespace qv::sync::engine
