// The topic operations: create, rename, delete, merge, manual order, colour, kind, and the keys of
// new and legacy topics.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "base/error.h"
#include "oplog/frindex.h"
#include "notebook/name_checks.h"
#include "notebook/notes.h"
#include "oplog/oplog.h"
#include "oplog/recorders.h"
#include "notebook/repo.h"
#include "base/util/text.h"

namespace qv::notes {
namespace {

// Changes topics and their manual order, pairing row writes with op log records inside a write
// transaction. Titles are trimmed before the transaction and checked for uniqueness inside it, by
// check_title_free or by the caller of insert_keyed_topic. Order lives in a text key per topic:
// new and legacy topics get one after the greatest stored key through set_topic_position, while
// reorder_topic computes one between two neighbours. Those two key helpers open no transaction
// themselves and rely on the caller's.
constexpr std::string_view kEmptyTitle = "主题标题不能为空";

// Refuses a title another topic already holds; suffix follows the text ("" or ",已回滚").
void check_title_free(const Conn& conn, std::string_view title, std::optional<std::string_view> own_id,
                      std::string_view suffix) {
  // own_id lets a topic keep its title: renaming topic T to the title T already holds finds T
  // itself and passes. Without own_id, a holder of the title is always a refusal.
  std::optional<std::string> holder = repo::select_topic_id_by_title(conn, title);
  if (holder && (!own_id || *holder != *own_id)) throw Error(fmt::format("标签「{}」已存在{}", title, suffix));
}

// Takes the vector by value so that its strings can be moved into the set instead of copied.
std::set<std::string> collect_id_set(std::vector<std::string> ids) {
  return std::set<std::string>(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

// The key of a reorder's neighbour: none for an absent neighbour, a refusal for one that is gone
// or has no key (the list the user dragged in is stale).
std::optional<std::string> neighbour_topic_position(const Conn& conn, std::string_view label,
                                                    std::optional<std::string_view> neighbour_id) {
  // Only an absent id means an open side. A neighbour that is missing or has no key must be
  // refused, because passing on its empty key would look like an open side and put the topic in
  // the wrong place.
  if (!neighbour_id) return std::nullopt;
  std::optional<std::string> key = repo::select_topic_position(conn, *neighbour_id);
  if (!key) throw Error(fmt::format("{}标签已变化(不存在或未定序),已忽略本次排序,请重试", label));
  return key;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length is tested first, so an empty text never reaches color[0], and the loop stops at the
// first bad digit. "#12ab9F" passes; "#12ab9" has six characters and is refused.
void check_color(std::string_view color) {
  bool ok = color.size() == 7 && color[0] == '#';
  for (size_t i = 1; ok && i < color.size(); ++i) ok = is_hex_digit(color[i]);
  if (!ok) throw Error(fmt::format("颜色格式非法(应为 #RRGGBB):{}", color));
}

// The view points into the string passed in, so that optional must outlive it; callers pass named
// locals.
std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

// The row starts without a key, so it does not affect the search for the greatest key that
// follows. The create is recorded before the position, so the position operation refers to a topic
// already in the log.
std::string insert_keyed_topic(const Conn& conn, clock::Clock& clock, std::string_view title) {
  std::string id = repo::insert_topic(conn, title);
  oplog::record_topic_create(conn, clock, id);
  set_topic_position(conn, clock, id);
  return id;
}

std::string create_topic(const Conn& conn, clock::Clock& clock, std::string_view title) {
  // Trimming comes before the uniqueness check, so " A " collides with an existing "A".
  std::string_view trimmed = checked_title(title, kEmptyTitle);
  return in_write_transaction(conn, [&] {
    check_title_free(conn, trimmed, std::nullopt, "");
    return insert_keyed_topic(conn, clock, trimmed);
  });
}

void update_topic(const Conn& conn, clock::Clock& clock, std::string_view id, std::string_view title) {
  std::string_view trimmed = checked_title(title, kEmptyTitle);
  in_write_transaction(conn, [&] {
    check_title_free(conn, trimmed, id, "");
    expect_one(repo::rename_topic(conn, id, trimmed), "更新主题失败:主题不存在,影响行数 {}");
    oplog::record_topic_set_fields(conn, clock, id, {"title", "updated_at"});
  });
}

void delete_topic(const Conn& conn, clock::Clock& clock, std::string_view id) {
  in_write_transaction(conn, [&] {
    // The links go by cascade; the linked items keep their stages.
    expect_one(exec(conn, "DELETE FROM topics WHERE id = ?1", {id}), "删除主题失败:主题不存在,影响行数 {}");
    oplog::record_topic_tombstone(conn, clock, id);
  });
}

std::string merge_topics(const Conn& conn, clock::Clock& clock, const std::vector<std::string>& source_ids,
                         std::string_view target_id, std::optional<std::string_view> new_title) {
  if (source_ids.empty()) throw Error("没有要合并的源主题");
  // Holds views into source_ids, which outlives this check. A repeated source is refused here,
  // since its second turn in the loop below would find the topic already deleted.
  std::set<std::string_view> seen;
  for (const std::string& source : source_ids) {
    // The loop deletes its sources, so a target among them would be lost.
    if (source == target_id) throw Error("存续主题不能同时是被合并的源主题");
    if (!seen.insert(source).second) throw Error("源主题列表有重复");
  }
  std::optional<std::string_view> title;
  if (new_title) title = checked_title(*new_title, kEmptyTitle);

  return in_write_transaction(conn, [&] {
    if (!repo::topic_exists(conn, target_id)) throw Error(fmt::format("存续主题 {} 不存在,已回滚", target_id));
    // The items known to be on the target, growing as sources are folded in. With the target
    // holding {1}, source A {1, 2} and source B {2, 3}: A records removes for 1 and 2 and an add
    // for 2; B records removes for 2 and 3 and an add for 3.
    std::set<std::string> on_target = collect_id_set(repo::list_topic_item_ids(conn, target_id));
    for (const std::string& source : source_ids) {
      if (!repo::topic_exists(conn, source)) throw Error(fmt::format("源主题 {} 不存在,已回滚", source));
      // Read before the links move, because afterwards the source has no items left to list.
      std::vector<std::string> items = repo::list_topic_item_ids(conn, source);
      // Must precede the delete, whose cascade would otherwise take the source's links along with
      // the topic.
      repo::move_topic_links(conn, source, target_id);
      expect_one(exec(conn, "DELETE FROM topics WHERE id = ?1", {source}), "删除源主题失败(影响 {} 行),已回滚");
      for (const std::string& item : items) {
        oplog::record_link_remove(conn, clock, item, source);
        // An item of several sources that the target lacked gets exactly one link_add.
        if (on_target.insert(item).second) oplog::record_link_add(conn, clock, item, target_id);
      }
      oplog::record_topic_tombstone(conn, clock, source);
    }
    if (title) {
      // Runs after the sources are gone, and passing the target's own id lets it keep its present
      // title. A title held by a topic outside the merge rolls the whole merge back.
      check_title_free(conn, *title, target_id, ",已回滚");
      expect_one(repo::rename_topic(conn, target_id, *title), "更新存续主题失败(影响 {} 行),已回滚");
      oplog::record_topic_set_fields(conn, clock, target_id, {"title", "updated_at"});
    } else {
      expect_one(repo::touch_topic(conn, target_id), "更新存续主题失败(影响 {} 行),已回滚");
      oplog::record_topic_set_fields(conn, clock, target_id, {"updated_at"});
    }
    return std::string(target_id);
  });
}

void reorder_topic(const Conn& conn, clock::Clock& clock, std::string_view id, std::optional<std::string_view> prev_id,
                   std::optional<std::string_view> next_id) {
  in_write_transaction(conn, [&] {
    if (!repo::topic_exists(conn, id)) throw Error(fmt::format("标签不存在:{}", id));
    std::optional<std::string> lower = neighbour_topic_position(conn, "前一个", prev_id);
    std::optional<std::string> upper = neighbour_topic_position(conn, "后一个", next_id);
    // An absent bound leaves that side open: with only a previous neighbour the key sorts after
    // it, with only a next neighbour before it. No other topic's key is touched.
    std::string key = frindex::key_between(as_view(lower), as_view(upper));  // "a0" with neither
    expect_one(exec(conn, "UPDATE topics SET position = ?2 WHERE id = ?1", {id, key}),
               "标签排序写入失败:主题不存在,影响行数 {}");
    oplog::record_topic_set_fields(conn, clock, id, {"position"});
  });
}

void set_topic_color(const Conn& conn, clock::Clock& clock, std::string_view id,
                     std::optional<std::string_view> color) {
  if (color) check_color(*color);
  in_write_transaction(conn, [&] {
    // An absent colour is bound as NULL, so clearing and setting share this statement.
    expect_one(exec(conn, "UPDATE topics SET color = ?2 WHERE id = ?1", {id, color}),
               "设置标签颜色失败:主题不存在,影响行数 {}");
    oplog::record_topic_set_fields(conn, clock, id, {"color"});
  });
}

void set_topic_kind(const Conn& conn, clock::Clock& clock, std::string_view id, std::optional<std::string_view> kind) {
  std::optional<std::string_view> canonical;
  // "  work " becomes "work", while blank text leaves canonical empty and so clears the kind.
  if (kind && !util::trim_white_space(*kind).empty()) canonical = util::trim_white_space(*kind);
  nlohmann::json value = canonical ? nlohmann::json(std::string(*canonical)) : nlohmann::json(nullptr);
  // Uses the same check as received operations. Trimming has already removed outer white space,
  // but length and control characters can still be refused: 34 characters of three bytes each make
  // 102 bytes, above the limit of 100, and a tab inside the text is refused too.
  if (std::optional<std::string> refusal = replay::check_topic_kind(value)) throw Error(*refusal);
  in_write_transaction(conn, [&] {
    expect_one(exec(conn, "UPDATE topics SET kind = ?2 WHERE id = ?1", {id, canonical}),
               "设置标签类型失败:主题不存在,影响行数 {}");
    oplog::record_topic_set_fields(conn, clock, id, {"kind"});
  });
}

void set_topic_position(const Conn& conn, clock::Clock& clock, std::string_view id) {
  // Reads the greatest key afresh on each call, so consecutive calls in one transaction line up
  // one after another. With no keyed topic both bounds are open and the first key results.
  std::optional<std::string> last = repo::select_last_topic_position(conn);
  std::string key = frindex::key_between(as_view(last), std::nullopt);
  expect_one(exec(conn, "UPDATE topics SET position = ?2 WHERE id = ?1", {id, key}), "设置标签排序键失败:影响行数 {}");
  oplog::record_topic_set_fields(conn, clock, id, {"position"});
}

void heal_legacy_topic_positions(const Conn& conn, clock::Clock& clock) {
  // Read before the transaction begins; the locks the caller holds for the whole call keep the
  // list valid until the writes.
  const std::vector<std::string> unkeyed = with_storage_text([&] {
    return query_rows(conn, "SELECT id FROM topics WHERE position IS NULL ORDER BY updated_at ASC, id ASC", {},
                      [](const Row& r) { return r.text(0); });
  });
  if (unkeyed.empty()) return;
  in_write_transaction(conn, [&] {
    // List order becomes key order: for unkeyed X then Y, X goes after the greatest stored key and
    // Y after X. A failure rolls back all the new keys, and the next run starts from the same
    // list.
    for (const std::string& id : unkeyed) set_topic_position(conn, clock, id);
  });
}

}  // namespace qv::notes
