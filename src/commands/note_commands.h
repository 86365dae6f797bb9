// The commands of the idea group: capture, edit, the trash, filing under topics, the crossings to
// and from the task board, and the idea listings and statistics.
//
// Every body reaches its space through one guard form (commands/guard.h) and calls exactly one
// notebook operation or storage read, passing its arguments exactly as they arrived: the domain
// trims, validates and refuses; the bodies have no rule of their own. The writes take the space's
// "db" then "clock" (write form); the listings take "db" alone and keep answering while the space
// waits for a restart (read form). No body emits an event: the page reloads after a success, and
// the sync side learns of each write through the op log.
//
// capture_note alone checks the foreground space first: the "foreground" mutex is held only for
// that comparison and released before any lock of the space is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_spaces.h"
#include "app/states.h"
#include "notebook/repo.h"

namespace qv::commands {


// ---- writes (write form) ------------------------------------------------------------------------

// The new idea's id.
std::string capture_note(const std::string& space_id, const std::string& content, app::AppSpaces& spaces,
                         app::ForegroundSpace& fg);
void edit_note(const std::string& space_id, const std::string& id, const std::string& content, app::AppSpaces& spaces);
void delete_note(const std::string& space_id, const std::string& id, app::AppSpaces& spaces);
void archive_note(const std::string& space_id, const std::string& id, app::AppSpaces& spaces);
void restore_note(const std::string& space_id, const std::string& id, app::AppSpaces& spaces);
void purge_note(const std::string& space_id, const std::string& id, app::AppSpaces& spaces);
// How many ideas left the trash (0 for an empty one).
uint64_t purge_archived(const std::string& space_id, app::AppSpaces& spaces);
// The item's id, the same text as id.
std::string promote_note_to_task(const std::string& space_id, const std::string& id, const std::string& title,
                                 app::AppSpaces& spaces);
void revert_task_to_inbox(const std::string& space_id, const std::string& id, app::AppSpaces& spaces);
// The id of the topic the idea is now filed under; the domain wants exactly one of the two.
std::string file_note_to_topic(const std::string& space_id, const std::string& id,
                               const std::optional<std::string>& topic_id, const std::optional<std::string>& new_title,
                               app::AppSpaces& spaces);
void remove_note_topic(const std::string& space_id, const std::string& id, const std::string& topic_id,
                       app::AppSpaces& spaces);

// ---- listings (read form) -----------------------------------------------------------------------

// limit (optional): only the first rows of the list, at most that many: a view's first screen is
// drawn before the whole list has been read and sent. after (optional): [created_at, rowid] of the
// last row read, so that a long list is read in pages by key (each call short, no answer too long
// for the page to take in at once, and no row repeated or skipped when the list changes between
// pages). Without either, the whole list as ever.
std::vector<repo::IdeaRow> list_ideas(const std::string& space_id, std::optional<size_t> limit,
                                      const std::optional<std::pair<std::string, int64_t>>& after,
                                      app::AppSpaces& spaces);
// Newest first (the storage read answers oldest first).
std::vector<repo::InboxNote> list_inbox(const std::string& space_id, app::AppSpaces& spaces);
std::vector<repo::IdeaRow> list_processed(const std::string& space_id, app::AppSpaces& spaces);
std::vector<repo::IdeaRow> list_archived(const std::string& space_id, app::AppSpaces& spaces);
// An id that names no item, or one never edited, has an empty history.
std::vector<repo::NoteRevision> list_note_history(const std::string& space_id, const std::string& id,
                                                  app::AppSpaces& spaces);
// week_start is compared with created_at as text, unparsed.
repo::IdeaStats idea_stats(const std::string& space_id, const std::string& week_start, app::AppSpaces& spaces);

}  // namespace qv::commands
