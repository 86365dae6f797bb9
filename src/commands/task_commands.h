// The task commands: creating tasks, carrying them through their life, tagging them and moving them
// on the board. Each body reaches its space through one form of the guard (guard.h) and calls one
// notebook operation; every refusal is the operation's or the guard's text, passed on unchanged.
//
// The writes take the space's "db" then "clock" lock and are refused while a restart is pending;
// the lists take "db" alone. The board moves read the column gate state after the restart check,
// under both locks (db → clock → live map → sync status → peer caps), and hand it to the operation,
// which consults it only for a custom target column.
//
// create_task compares the foreground space with spaceId first, under the "foreground" mutex alone
// (released before any lock of the space): a mismatch, letter case included, is refused with
// kForegroundChanged and nothing is looked up or written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_spaces.h"
#include "app/states.h"
#include "notebook/repo.h"

namespace qv::commands {

// ---- tagging ----
void add_task_topic(const std::string& space_id, const std::string& id, const std::string& topic_id,
                    app::AppSpaces& spaces);
std::string add_task_topic_by_title(const std::string& space_id, const std::string& id, const std::string& title,
                                    app::AppSpaces& spaces);
void remove_task_topic(const std::string& space_id, const std::string& id, const std::string& topic_id,
                       app::AppSpaces& spaces);

// ---- lifecycle ----
std::string create_task(const std::string& space_id, const std::string& title, const std::optional<std::string>& due_on,
                        std::optional<int64_t> priority, const std::optional<std::string>& topic_id,
                        app::AppSpaces& spaces, app::ForegroundSpace& fg);
std::vector<repo::TaskRow> list_tasks(const std::string& space_id, app::AppSpaces& spaces);
std::vector<repo::TaskRow> list_archived_tasks(const std::string& space_id, app::AppSpaces& spaces);
std::vector<repo::TaskRow> list_sealed_tasks(const std::string& space_id, app::AppSpaces& spaces);
void rename_task(const std::string& space_id, const std::string& id, const std::string& title, app::AppSpaces& spaces);
void set_task_due(const std::string& space_id, const std::string& id, const std::optional<std::string>& due_on,
                  app::AppSpaces& spaces);
void set_task_priority(const std::string& space_id, const std::string& id, std::optional<int64_t> priority,
                       app::AppSpaces& spaces);
void archive_task(const std::string& space_id, const std::string& id, app::AppSpaces& spaces);
void restore_task(const std::string& space_id, const std::string& id, app::AppSpaces& spaces);
void purge_task(const std::string& space_id, const std::string& id, app::AppSpaces& spaces);
uint64_t purge_archived_tasks(const std::string& space_id, app::AppSpaces& spaces);
void seal_task(const std::string& space_id, const std::string& id, app::AppSpaces& spaces);
uint64_t seal_done_tasks(const std::string& space_id, app::AppSpaces& spaces);
void unseal_task(const std::string& space_id, const std::string& id, app::AppSpaces& spaces);

// ---- board moves ----
void update_task_status(const std::string& space_id, const std::string& id, const std::string& to,
                        app::AppSpaces& spaces);
void reorder_task(const std::string& space_id, const std::string& id, const std::string& from_status,
                  const std::string& to_status, const std::vector<std::string>& base_target_ids,
                  const std::vector<std::string>& ordered_ids, app::AppSpaces& spaces);
void reorder_task_visible(const std::string& space_id, const std::string& id, const std::string& from_status,
                          const std::string& to_status, const std::vector<std::string>& base_visible_ids,
                          const std::vector<std::string>& visible_after, app::AppSpaces& spaces);

}  // namespace qv::commands
