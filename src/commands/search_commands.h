// The search and locate commands: two reads of one space under its "db" lock alone (the restart
// reason is not consulted, so both answer while a space waits for a restart).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/app_spaces.h"
#include "notebook/repo.h"

namespace qv::commands {

inline constexpr const char* kBlankQuery = "搜索词不能为空";

// The query trimmed of Unicode White_Space; a blank one is refused with kBlankQuery before the
// space is looked up.
std::vector<repo::SearchHit> search_notes(const std::string& space_id, const std::string& query,
                                          app::AppSpaces& spaces);

// "search_notes" as the pages call it: every hit (the list of search_notes) when neither `limit`
// nor `offset` is given; with either, one page: {"total": every match, "hits": at most `limit` hits
// after the first `offset`, "mark": the list's mark}, which a long list of hits is read in as it is
// scrolled. The pages are slices of the space's last scan of the query while the space is unchanged
// (repo::SearchCache); a page whose mark differs from the first one's is of another list.
using SearchAnswer = std::variant<std::vector<repo::SearchHit>, repo::SearchPage>;
SearchAnswer search_notes_paged(const std::string& space_id, const std::string& query, std::optional<size_t> limit,
                                std::optional<size_t> offset, app::AppSpaces& spaces);

// Where the item lives: "sealed", "trash-idea", "trash-task", "inbox" or "task"; none when the space
// has no item with that id.
std::optional<std::string> locate_item(const std::string& space_id, const std::string& item_id,
                                       app::AppSpaces& spaces);

// The label of a located item (sealed wins over trashed; "inbox" and "filed" are the idea stages).
std::string location_label(const repo::ItemLocation& location);

}  // namespace qv::commands
