/*
 * Carries a space's item comments between the page and the notebook's comment operations. The
 * writes go through write_space and the reads through read_space, so lookup, locking and refusals
 * are settled before an operation runs, and a refusal leaves as an exception.
 */
#include "commands/comment_commands.h"

#include "commands/guard.h"

namespace qv::commands {

std::string add_item_comment(const std::string& space_id, const std::string& item_id, const std::string& content,
                             app::AppSpaces& spaces) {
  // The lambda can capture the arguments by reference because write_space runs it before
  // returning; the new id comes back by value, after the locks are released.
  return write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) {
    return comments::add_item_comment(conn, clock, item_id, content);
  });
}

void delete_item_comment(const std::string& space_id, const std::string& id, app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id,
              [&](Conn& conn, clock::Clock& clock) { comments::delete_item_comment(conn, clock, id); });
}

comments::CommentPage list_item_comments(const std::string& space_id, const std::string& item_id,
                                         const std::optional<std::pair<std::string, std::string>>& cursor,
                                         app::AppSpaces& spaces) {
  std::optional<comments::CommentCursor> from;
  // An absent cursor leaves from empty, which asks for the first page. A pair such as ("t5", "c9")
  // becomes CommentCursor{"t5", "c9"}: created_at first, then id, both unparsed.
  if (cursor) from = comments::CommentCursor{cursor->first, cursor->second};
  return read_space(*spaces.sup, space_id,
                    [&](const Conn& conn) { return comments::list_item_comments(conn, item_id, from); });
}

std::map<std::string, int64_t> item_comment_counts(const std::string& space_id, app::AppSpaces& spaces) {
  return read_space(*spaces.sup, space_id, [](const Conn& conn) { return comments::item_comment_counts(conn); });
}

}  // namespace qv::commands
