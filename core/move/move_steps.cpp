/*
 * Supplies the SQL and the error texts from which a move between two spaces is assembled. The free
 * functions keep no state and open no transaction, so the caller chooses the connection and what
 * commits together. The in-flight records share one key scheme: move_in_flight_key adds the prefix
 * for writing and deleting, and select_moves_in_flight strips it again to return the item id.
 * PictureDeleteCache does hold state: it has to be constructed before the pictures are deleted,
 * and its destructor puts the connection's cache setting back.
 */
#include "move/move_steps_int.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/db.h"
#include "notebook/repo.h"
#include "base/sql.h"
#include "notebook/write_step.h"

namespace qv::move_item {

std::optional<int64_t> select_image_counter(const Conn& conn, std::string_view item_id) {
  return query_row_opt(conn, "SELECT last_seq FROM item_image_counter WHERE item_id = ?1", {item_id},
                       [](const Row& r) { return r.integer(0); });
}

int64_t count_item(const Conn& conn, std::string_view item_id) {
  return query_int(conn, "SELECT COUNT(*) FROM items WHERE id = ?1", {item_id});
}

// Asks the log rather than items, so it still answers once the row is gone.
int64_t count_item_tombstones(const Conn& conn, std::string_view item_id) {
  return query_int(conn, "SELECT COUNT(*) FROM oplog WHERE entity = 'item' AND entity_id = ?1 AND kind = 'tombstone'",
                   {item_id});
}

namespace {

// 64 << 10 is 65536 KiB, that is 64 MiB.
constexpr int64_t kLargestDeleteCacheKib = int64_t{64} << 10;

}  // namespace

PictureDeleteCache::PictureDeleteCache(const Conn& conn, std::string_view item_id) : conn_(conn) {
  // The freed pages are zeroed and stay dirty until the commit; as the cache fills, SQLite writes
  // the older ones to the WAL. The page of a picture's row is written again after the overflow
  // pages of each picture are freed, and it must not have left the cache meanwhile; in practice a
  // page stays there for about a third of the cache, so the cache takes four of the largest picture.
  const int64_t largest =
      query_int(conn, "SELECT COALESCE(MAX(length(data)), 0) FROM item_image WHERE item_id = ?1", {item_id});
  // A largest picture of 3 MiB gives 3072 * 4 + 1024 = 13312 KiB; an item without pictures gives
  // 1024. The cap takes over above 16128 KiB for one picture.
  const int64_t wanted_kib = std::min(largest / 1024 * 4 + 1024, kLargestDeleteCacheKib);
  const int64_t current = pragma_int(conn, std::nullopt, "cache_size");
  // SQLite reports cache_size in KiB when negative and in pages when positive: -2000 is 2000 KiB,
  // while 2000 pages of 4096 bytes are 8000 KiB.
  const int64_t current_kib = current < 0 ? -current : current * pragma_int(conn, std::nullopt, "page_size") / 1024;
  // The cache is only ever enlarged. On this return restore_ stays empty and the destructor does
  // nothing.
  if (wanted_kib <= current_kib) return;
  exec(conn, fmt::format("PRAGMA cache_size = -{}", wanted_kib));
  // Kept as it was read, sign included, so that the same unit, pages or KiB, is put back.
  restore_ = current;
}

PictureDeleteCache::~PictureDeleteCache() {
  if (!restore_) return;
  // An exception leaving a destructor would end the program, so a failed restore is swallowed.
  try {
    exec(conn_, fmt::format("PRAGMA cache_size = {}", *restore_));
  } catch (const SqlError&) {
    // The cache stays larger: it costs memory, never a result.
  }
}

std::string move_in_flight_key(std::string_view item_id) {
  return std::string(kMoveInFlightPrefix) + std::string(item_id);
}

// One row per item: a second attempt overwrites the first one's text. Ids that must survive have
// to be read from the old value beforehand, as record_move_in_flight does.
void put_move_in_flight(const Conn& conn, std::string_view item_id, std::string_view value) {
  exec(conn,
       "INSERT INTO sync_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
       {move_in_flight_key(item_id), value});
}

void forget_move_in_flight(const Conn& conn, std::string_view item_id) {
  exec(conn, "DELETE FROM sync_meta WHERE key = ?1", {move_in_flight_key(item_id)});
}

// The prefix is compared with substr, not LIKE, so case counts and no character acts as a
// wildcard. substr counts from 1: after a prefix of 5 characters the item id begins at character
// 6.
std::vector<StoredInFlight> select_moves_in_flight(const Conn& conn) {
  return query_rows(conn,
                    "SELECT substr(key, length(?1) + 1), value FROM sync_meta WHERE substr(key, 1, length(?1)) = ?1 "
                    "ORDER BY key",
                    {kMoveInFlightPrefix}, [](const Row& r) { return StoredInFlight{r.text(0), r.text(1)}; });
}

std::optional<std::string> select_item_created_at(const Conn& conn, std::string_view item_id) {
  return query_row_opt(conn, "SELECT created_at FROM items WHERE id = ?1", {item_id},
                       [](const Row& r) { return r.text(0); });
}

// Collects each picture's seq, not its row id; repeated numbers collapse into one.
std::set<int64_t> collect_id_set(const std::vector<repo::ItemImage>& images) {
  std::set<int64_t> seqs;
  for (const repo::ItemImage& image : images) seqs.insert(image.seq);
  return seqs;
}

// The log is counted as well because an id whose row was deleted may still be named by operations.
// One row and one operation give 2, and callers only need to know whether the sum is 0.
int64_t count_id_uses(const Conn& conn, std::string_view candidate_id, IdTable table) {
  struct Names {
    std::string_view table, entity;
  };
  const Names names = table == IdTable::Items    ? Names{"items", "item"}
                      : table == IdTable::Images ? Names{"item_image", "image"}
                                                 : Names{"item_comment", "comment"};
  // A table name cannot be a bound parameter, so it is formatted in; it comes from the fixed names
  // above, while the id and entity are bound.
  return query_int(conn,
                   fmt::format("SELECT (SELECT COUNT(*) FROM {} WHERE id = ?1) + "
                               "(SELECT COUNT(*) FROM oplog WHERE entity = ?2 AND entity_id = ?1)",
                               names.table),
                   {candidate_id, names.entity});
}

std::optional<std::string> find_topic_by_title(const Conn& conn, std::string_view title) {
  return query_row_opt(conn, "SELECT id FROM topics WHERE title = ?1 ORDER BY id LIMIT 1", {title},
                       [](const Row& r) { return r.text(0); });
}

int64_t insert_image_counter(const Conn& conn, std::string_view item_id, int64_t last_seq) {
  return step::write(conn, "INSERT INTO item_image_counter (item_id, last_seq) VALUES (?1, ?2)", {item_id, last_seq});
}

std::string err_target_write(std::string_view error_text) {
  return fmt::format("{}:{}", kTargetWriteContext, error_text);
}

std::string target_image_context(int64_t seq) { return fmt::format("目标空间图片落行失败(图{})", seq); }

std::string err_target_unavailable(std::string_view error_text) {
  return fmt::format("目标空间不可用:{}", error_text);
}

}  // namespace qv::move_item
