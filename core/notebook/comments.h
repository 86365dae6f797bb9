// Comments on an item (table item_comment): added and deleted, never edited.
//
// A comment's row is history: the schema refuses every UPDATE and any insert outside replay whose
// born_device is not this device. Each write runs in one transaction together with its operation,
// so no comment exists without its create and none disappears here without its tombstone. A
// comment that goes with its item's row (cascade) gets no tombstone of its own.
//
// Pages list one item's comments newest first by keyset on the index (item_id, created_at, id):
// created_at is the fixed-width 24-character text, so text order is time order, and ties are broken
// by id, so paging never skips or repeats a comment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fwd.h"

namespace qv::comments {

inline constexpr int64_t kMaxCommentsPerItem = 500;
inline constexpr size_t kPageRows = 50;
inline constexpr size_t kPageContentBytes = 262144;  // summed over a page; its first row is always taken

struct ItemComment {
  std::string id, content, created_at;
  std::optional<std::string> born_device;  // null: author unknown (a comment moved in from another space)
};

// The (created_at, id) of the last comment of a page; the page sends it back for the next one.
struct CommentCursor {
  std::string created_at, id;
  bool operator==(const CommentCursor&) const = default;
};

struct CommentPage {
  std::vector<ItemComment> rows;           // newest first
  std::optional<CommentCursor> next_cursor;  // the last row's, whenever the page has a row
  bool has_more = false;
};

// Item id -> number of its comments; items without comments are absent. Trashed and sealed items
// count like any other. Throws Error with SQLite's text.
std::map<std::string, int64_t> item_comment_counts(const Conn& conn);

// One page: at most kPageRows rows and kPageContentBytes of content (a single larger comment forms
// a page of its own), after the cursor when one is given. An id that names no comment's item gives
// an empty page. Throws Error with SQLite's text.
CommentPage list_item_comments(const Conn& conn, std::string_view item_id, const std::optional<CommentCursor>& cursor);

// Adds a comment with the trimmed content, authored by this device; returns its id. The content
// (1 to 204800 bytes once trimmed) and the item id's canonical form are checked before the
// database is touched. REQUIRES: no open transaction; "db" then "clock" locks held.
// Records: comment create.
std::string add_item_comment(const Conn& conn, clock::Clock& clock, std::string_view item_id,
                             std::string_view content);

// Deletes a comment; an id that names none is a success that records nothing.
// REQUIRES: as add_item_comment. Records: comment tombstone.
void delete_item_comment(const Conn& conn, clock::Clock& clock, std::string_view comment_id);

}  // namespace qv::comments
