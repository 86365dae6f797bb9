// Statement steps and counts of moving an item between two spaces, and the texts its failures are
// shown with. Each runs one statement on the connection of the space it names (source or target),
// inside the caller's transaction; the move itself, its checks and its operations are the
// caller's. Failures are the SqlError itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fwd.h"
#include "move/move_item.h"

namespace qv {
namespace repo {
struct ItemImage;
}
}  // namespace qv

namespace qv::move_item {

// ---- source space ----

// The item's picture counter; none when it has no counter row.
std::optional<int64_t> select_image_counter(const Conn& conn, std::string_view item_id);
// Rows with this id: whether the source item still exists when the move finishes.
int64_t count_item(const Conn& conn, std::string_view item_id);
// Tombstone operations of the item in the log: above 0, the source item is already gone.
int64_t count_item_tombstones(const Conn& conn, std::string_view item_id);
// The numbers of the item's pictures, compared with the numbers its text refers to.
std::set<int64_t> collect_id_set(const std::vector<repo::ItemImage>& images);

// While it lives, the connection's page cache holds enough pages for the item's pictures to be
// deleted without a page being written twice into the WAL (see finish_source_item); afterwards the
// cache is as it was. Its queries read lengths from the rows' headers, not the pictures' bytes.
class PictureDeleteCache {
 public:
  PictureDeleteCache(const Conn& conn, std::string_view item_id);
  ~PictureDeleteCache();
  PictureDeleteCache(const PictureDeleteCache&) = delete;
  PictureDeleteCache& operator=(const PictureDeleteCache&) = delete;

 private:
  const Conn& conn_;
  std::optional<int64_t> restore_;  // the cache_size to go back to
};

// The records of moves in flight, keyed by the source item (kMoveInFlightPrefix + item id); the
// value is the record's text (move_journal.cpp). Local rows of sync_meta; no operation.
std::string move_in_flight_key(std::string_view item_id);
void put_move_in_flight(const Conn& conn, std::string_view item_id, std::string_view value);
// Removes the item's record, if it has one.
void forget_move_in_flight(const Conn& conn, std::string_view item_id);
struct StoredInFlight {
  std::string item_id, value;
};
std::vector<StoredInFlight> select_moves_in_flight(const Conn& conn);
// The created_at of the item with this id; none without a row.
std::optional<std::string> select_item_created_at(const Conn& conn, std::string_view item_id);

// Step 3 on the item id: deletes it when unchanged() holds (called inside the step's transaction),
// and forgets its move in flight on every ending but a failure. Shared by finish_on_source and the
// start-up that finishes an interrupted move.
FinishResult finish_source_item(const Conn& source, clock::Clock& clock, std::string_view item_id,
                                const std::function<bool()>& unchanged);

// ---- target space ----

// The recorded id under which a copy of the item (one with its created_at) is in the target.
std::optional<std::string> copy_in_target(const Conn& target, const InFlight& record, std::string_view created_at);

// The tables whose fresh ids must be used neither by a row nor by the op log of the target.
enum class IdTable { Items, Images, Comments };
// Rows of the table with this id plus operations of the table's entity that name it; 0 means a
// freshly drawn id is free.
int64_t count_id_uses(const Conn& conn, std::string_view candidate_id, IdTable table);
// The topic with exactly this title (byte comparison), the smallest id when several share it.
std::optional<std::string> find_topic_by_title(const Conn& conn, std::string_view title);
// Write step: the moved item's picture counter; returns the rows inserted.
int64_t insert_image_counter(const Conn& conn, std::string_view item_id, int64_t last_seq);

// ---- contexts and texts of failed move steps ----
// A failed statement is shown as "{context}:{database text}" (db::in_step).

inline constexpr std::string_view kDeleteSourcePrepContext = "删除前置(临时归档)失败";
inline constexpr std::string_view kDeleteSourceContext = "删除源条目失败";
inline constexpr std::string_view kTargetWriteContext = "目标空间落行失败";
inline constexpr std::string_view kTargetDoneAtContext = "目标空间完成时刻落值失败";
inline constexpr std::string_view kTargetImageCounterContext = "目标空间「图N」水位落行失败";
std::string target_image_context(int64_t seq);
// A refusal of the target's item insert, or of the target itself, in the move's words.
std::string err_target_write(std::string_view error_text);
std::string err_target_unavailable(std::string_view error_text);

}  // namespace qv::move_item
