/*
 * Recomputes one item-topic link from the log and brings its item_topic row into line. apply_link
 * first settles whether both parents can carry a link, then lets link_alive_count choose between
 * insert and delete.
 */
#include "replay/replay_links.h"

#include <fmt/format.h>

#include "replay/replay_registers.h"
#include "replay/replay_steps_int.h"

namespace qv::replay {

using Kind = ApplyOutcome::Kind;

int64_t link_alive_count(const Conn& conn, std::string_view link_id) {
  // With adds a1 and a2 in the log and one remove listing a1, the count is 1.
  return query_int(conn,
                   "SELECT COUNT(*) FROM oplog a WHERE a.entity = 'link' AND a.entity_id = ?1 AND a.kind = 'link_add' "
                   "AND NOT EXISTS ( SELECT 1 FROM oplog r, json_each(COALESCE(json_extract(r.payload, '$.observed'), "
                   "'[]')) je WHERE r.entity = 'link' AND r.entity_id = ?1 AND r.kind = 'link_remove' AND je.value = "
                   "a.op_id)",
                   {link_id});
}

ApplyOutcome apply_link(const Conn& conn, std::string_view item_id, std::string_view topic_id) {
  const std::string link_id = fmt::format("{}:{}", item_id, topic_id);
  // Tombstones are asked first: a deleted parent has no row either, and would otherwise look like
  // one still to come.
  if (is_tombstoned(conn, "item", item_id) || is_tombstoned(conn, "topic", topic_id))
    return ApplyOutcome::of(Kind::HostTombstoned);
  if (!row_exists(conn, "items", item_id) || !row_exists(conn, "topics", topic_id))
    throw_dependency(fmt::format("回放依赖未到:link {} 的父实体行缺失且无 tombstone(引擎挂起重试,§5.3)", link_id));
  int64_t alive;
  try {
    alive = link_alive_count(conn, link_id);
  } catch (const SqlError& e) {
    throw_storage(db::shown_failure_text(fmt::format("OR-set 存活重算失败({})", link_id), e));
  }
  guarded_write(fmt::format("OR-set 行同步失败({})", link_id), [&] {
    // Both writes can be repeated: a second live add or a remove without a row changes nothing.
    if (alive > 0)
      exec(conn, "INSERT OR IGNORE INTO item_topic (item_id, topic_id) VALUES (?1, ?2)", {item_id, topic_id});
    else
      exec(conn, "DELETE FROM item_topic WHERE item_id = ?1 AND topic_id = ?2", {item_id, topic_id});
  });
  return ApplyOutcome::of(Kind::Applied);
}

}  // namespace qv::replay
