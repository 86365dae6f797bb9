// The comment commands: the two writes take "db" then "clock" and are refused while a restart is
// pending; the two reads take "db" alone and answer while a space waits for a restart. Arguments
// pass to the comment operations unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/app_spaces.h"
#include "notebook/comments.h"

namespace qv::commands {

std::string add_item_comment(const std::string& space_id, const std::string& item_id, const std::string& content,
                             app::AppSpaces& spaces);
void delete_item_comment(const std::string& space_id, const std::string& id, app::AppSpaces& spaces);
// cursor is the page's [created_at, id] pair, the next_cursor of the page before.
comments::CommentPage list_item_comments(const std::string& space_id, const std::string& item_id,
                                         const std::optional<std::pair<std::string, std::string>>& cursor,
                                         app::AppSpaces& spaces);
std::map<std::string, int64_t> item_comment_counts(const std::string& space_id, app::AppSpaces& spaces);

}  // namespace qv::commands
