// Pictures of an item (table item_image): adding one with the item's next number, removing one.
//
// A picture is never modified; replacing one is a removal and an add. Its number N (「图N」 in the
// item's text) comes from the item's row of item_image_counter, which holds the highest number ever
// handed out and only grows: a removed picture's number is never reused and the others keep theirs.
// Each call is one transaction that writes the row and records its operation, so other devices
// replay it. Neither looks at the item's stage, trash or seal state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/fwd.h"

namespace qv::images {

inline constexpr size_t kMaxImageBytes = 33'554'432;  // 32 MiB, inclusive
inline constexpr int64_t kMaxImageSeq = 1'000'000;    // the highest number an item can hand out

struct AddedImage {
  std::string id;  // a new ULID
  int64_t seq;
};

// Stores a picture (1..kMaxImageBytes bytes of image/png, image/jpeg, image/webp or image/gif) under
// the item's next number and records its image_add. The data is checked before the database is
// touched. REQUIRES: no open transaction on conn; the space's "db" then "clock" locks held.
// Throws Error with the user's text (a database failure: SQLite's text); nothing is left behind.
AddedImage add(const Conn& conn, clock::Clock& clock, std::string_view item_id, std::span<const uint8_t> data,
               std::string_view mime);

// Deletes a picture (its cached thumbnail goes with it) and records its image_tombstone. The item's
// counter is left as it is. Same requirements and errors as add.
void remove(const Conn& conn, clock::Clock& clock, std::string_view image_id);

// Creates the item's counter at 1 or raises it by one, and answers the new value: the number of the
// item's next picture. REQUIRES: inside the caller's transaction. Throws SqlError (an item id that
// names no item fails on the foreign key).
int64_t next_image_seq(const Conn& conn, std::string_view item_id);

}  // namespace qv::images
