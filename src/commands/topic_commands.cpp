/*
 * Passes each topic call to one storage read or one notebook operation, run inside the guard's
 * read or write form. Arguments are captured by reference and go in unchanged, except that
 * optional strings are turned into optional views first. Bodies keep nothing between calls, so
 * they can be called in any order, and a result comes straight from the operation.
 */
#include "commands/topic_commands.h"

#include "commands/guard.h"
#include "commands/note_commands.h"
#include "notebook/notes.h"

namespace qv::commands {

// ---- listings -----------------------------------------------------------------------------------

std::vector<repo::TopicRow> list_topics(const std::string& space_id, app::AppSpaces& spaces) {
  return read_space(*spaces.sup, space_id, [](const Conn& conn) { return repo::list_topics(conn); });
}

std::vector<repo::TopicNode> list_topics_full(const std::string& space_id, app::AppSpaces& spaces) {
  // The flag is what separates the two trees. With topic A holding two live ideas and topic B
  // none, true answers A and B, while false, used by list_topic_tree, answers only A.
  return read_space(*spaces.sup, space_id, [](const Conn& conn) { return repo::topic_tree(conn, true); });
}

std::vector<repo::TopicNode> list_topic_tree(const std::string& space_id, app::AppSpaces& spaces) {
  return read_space(*spaces.sup, space_id, [](const Conn& conn) { return repo::topic_tree(conn, false); });
}

// ---- writes -------------------------------------------------------------------------------------

std::string create_topic(const std::string& space_id, const std::string& title, app::AppSpaces& spaces) {
  return write_space(*spaces.sup, space_id,
                     [&](Conn& conn, clock::Clock& clock) { return notes::create_topic(conn, clock, title); });
}

void update_topic(const std::string& space_id, const std::string& id, const std::string& title, app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) { notes::update_topic(conn, clock, id, title); });
}

void set_topic_color(const std::string& space_id, const std::string& id, const std::optional<std::string>& color,
                     app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id,
              [&](Conn& conn, clock::Clock& clock) { notes::set_topic_color(conn, clock, id, optional_view(color)); });
}

void set_topic_kind(const std::string& space_id, const std::string& id, const std::optional<std::string>& kind,
                    app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id,
              [&](Conn& conn, clock::Clock& clock) { notes::set_topic_kind(conn, clock, id, optional_view(kind)); });
}

void reorder_topic(const std::string& space_id, const std::string& id, const std::optional<std::string>& prev_id,
                   const std::optional<std::string>& next_id, app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) {
    // The two neighbours have the same type, so their order matters: a drop between a and b passes
    // a, then b; a drop at the front passes absent, then the first topic's id.
    notes::reorder_topic(conn, clock, id, optional_view(prev_id), optional_view(next_id));
  });
}

std::string merge_topics(const std::string& space_id, const std::vector<std::string>& source_ids,
                         const std::string& target_id, const std::optional<std::string>& new_title,
                         app::AppSpaces& spaces) {
  // The whole source list goes into one write_space call, so all sources are merged under a single
  // hold of the locks. An empty list or a repeated id isn't filtered here.
  return write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) {
    return notes::merge_topics(conn, clock, source_ids, target_id, optional_view(new_title));
  });
}

void delete_topic(const std::string& space_id, const std::string& id, app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) { notes::delete_topic(conn, clock, id); });
}

}  // namespace qv::commands
