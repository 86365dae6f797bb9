// The commands of the topic group: three listings (read form) and seven writes (write form).
//
// As with the idea commands (note_commands.h), each body calls exactly one storage read or one
// notebook operation with its arguments as received; trimming and checking titles, colours and
// kinds, title uniqueness, ordering keys and the op log all belong to the domain.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/app_spaces.h"
#include "notebook/repo.h"

namespace qv::commands {

// ---- listings (read form) -----------------------------------------------------------------------

// Every topic in topic order, each answered as a Topic (its position dropped).
std::vector<repo::TopicRow> list_topics(const std::string& space_id, app::AppSpaces& spaces);
// Every topic in topic order with its live filed ideas, newest first.
std::vector<repo::TopicNode> list_topics_full(const std::string& space_id, app::AppSpaces& spaces);
// Only the topics holding a live filed idea, the topic with the newest idea first.
std::vector<repo::TopicNode> list_topic_tree(const std::string& space_id, app::AppSpaces& spaces);

// ---- writes (write form) ------------------------------------------------------------------------

// The new topic's id.
std::string create_topic(const std::string& space_id, const std::string& title, app::AppSpaces& spaces);
void update_topic(const std::string& space_id, const std::string& id, const std::string& title, app::AppSpaces& spaces);
// Absent clears the colour.
void set_topic_color(const std::string& space_id, const std::string& id, const std::optional<std::string>& color,
                     app::AppSpaces& spaces);
// Absent (or blank, by the domain's trim) clears the kind.
void set_topic_kind(const std::string& space_id, const std::string& id, const std::optional<std::string>& kind,
                    app::AppSpaces& spaces);
// Between the two neighbours; an absent one leaves that side open.
void reorder_topic(const std::string& space_id, const std::string& id, const std::optional<std::string>& prev_id,
                   const std::optional<std::string>& next_id, app::AppSpaces& spaces);
// The surviving topic's id, target_id itself.
std::string merge_topics(const std::string& space_id, const std::vector<std::string>& source_ids,
                         const std::string& target_id, const std::optional<std::string>& new_title,
                         app::AppSpaces& spaces);
void delete_topic(const std::string& space_id, const std::string& id, app::AppSpaces& spaces);

}  // namespace qv::commands
