/*
 * Searches a space's notes and names the place where an item is found, using only the guard's read
 * helpers. Queries are trimmed and checked before the space is opened, so a blank one is refused
 * whatever the space.
 */
#include "commands/search_commands.h"

#include "base/error.h"
#include "base/util/text.h"
#include "commands/guard.h"

namespace qv::commands {

namespace {

bool is_idea_stage(const std::string& stage) { return stage == "inbox" || stage == "filed"; }

// The query trimmed of Unicode White_Space; a blank one is refused.

std::string_view search_words(const std::string& query) {
  // The result is a view, not a copy, so the caller's query must outlive its use.
  const std::string_view trimmed = util::trim_white_space(query);
  if (trimmed.empty()) throw Error(kBlankQuery);
  return trimmed;
}

}  // namespace

std::vector<repo::SearchHit> search_notes(const std::string& space_id, const std::string& query,
                                          app::AppSpaces& spaces) {
  const std::string_view words = search_words(query);
  return read_space(*spaces.sup, space_id, [&](const Conn& conn) { return repo::search_notes(conn, words); });
}

SearchAnswer search_notes_paged(const std::string& space_id, const std::string& query, std::optional<size_t> limit,
                                std::optional<size_t> offset, app::AppSpaces& spaces) {
  // With neither bound the answer is the plain hit list. Either one selects a page: limit 20 alone
  // starts at offset 0, and offset 40 alone passes an empty limit on.
  if (!limit && !offset) return search_notes(space_id, query, spaces);
  const std::string_view words = search_words(query);
  return read_space_runtime(*spaces.sup, space_id, [&](const sync::supervisor::SpaceRuntime& runtime, const Conn& conn) {
    return runtime.search.page(conn, words, offset.value_or(0), limit);
  });
}

std::string location_label(const repo::ItemLocation& location) {
  // Sealed outranks archived, which outranks stage: an archived "filed" item is "trash-idea", a
  // live one "inbox".
  if (location.sealed) return "sealed";
  const bool idea = is_idea_stage(location.stage);
  if (location.archived) return idea ? "trash-idea" : "trash-task";
  return idea ? "inbox" : "task";
}

std::optional<std::string> locate_item(const std::string& space_id, const std::string& item_id,
                                       app::AppSpaces& spaces) {
  std::optional<repo::ItemLocation> location =
      read_space(*spaces.sup, space_id, [&](const Conn& conn) { return repo::locate_item(conn, item_id); });
  // An unknown id is an empty answer, not an error.
  if (!location) return std::nullopt;
  return location_label(*location);
}

}  // namespace qv::commands
