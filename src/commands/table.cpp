/*
 * Binds command names to their C++ bodies in one constant table that is built on first use and
 * only read afterwards. Each row wraps its body in a frame, which turns the named arguments of a
 * call and the app's shared state into the parameters of that body. A body that returns its answer
 * directly goes through sync_frame; one that returns an awaitable, such as create_space, goes
 * through async_frame. missing_bodies examines such a table for rows that have nothing to run, and
 * call_trace_text describes one call in a line of text, with the row's secret flag deciding
 * whether the arguments appear.
 */
#include "commands/table.h"

#include "commands/async_frame.h"
#include "commands/backup_commands.h"
#include "commands/board_commands.h"
#include "commands/comment_commands.h"
#include "commands/device_commands.h"
#include "commands/join_commands.h"
#include "commands/note_commands.h"
#include "commands/picture_commands.h"
#include "commands/search_commands.h"
#include "commands/shell_commands.h"
#include "commands/space_commands.h"
#include "commands/sync_commands.h"
#include "commands/task_commands.h"
#include "commands/topic_commands.h"

namespace qv::commands {

namespace {

// In a row, the items after the function follow the order of its parameters:
// rename_space(space_id, name, app, spaces) is framed as Text "spaceId", Text "name", AppParam,
// SpacesParam. The quoted words are the argument names used by the caller, so changing one here
// breaks the pages that send it. Neighbouring Text items have the same type: swapping "serverUrl"
// and "code" in the sync_pair_join row would still compile and give each string to the wrong
// parameter. The Opt items serve parameters that may be absent, such as the limit and offset of
// search_notes_paged.
std::vector<CommandEntry> build_table() {
  // The fields are positional: name, kind, secret flag, sync frame, async frame. A Sync row fills
  // the fourth and leaves the fifth null, an Async row the reverse, so changing a command's kind
  // means moving its frame as well. The flag is true where arguments or answer carry a code, as in
  // sync_pair_join and sync_recovery_code. The name need not be that of the function:
  // "search_notes" runs search_notes_paged, which still gives the whole list when limit and offset
  // are both missing. The braces form an initializer list, whose elements are copied into the
  // vector, so CommandEntry must stay copyable.
  return {
      {"capture_note", CommandKind::Sync, false, sync_frame(capture_note, Text{"spaceId"}, Text{"content"}, SpacesParam{}, FgParam{}), nullptr},
      {"edit_note", CommandKind::Sync, false, sync_frame(edit_note, Text{"spaceId"}, Text{"id"}, Text{"content"}, SpacesParam{}), nullptr},
      {"delete_note", CommandKind::Sync, false, sync_frame(delete_note, Text{"spaceId"}, Text{"id"}, SpacesParam{}), nullptr},
      {"archive_note", CommandKind::Sync, false, sync_frame(archive_note, Text{"spaceId"}, Text{"id"}, SpacesParam{}), nullptr},
      {"restore_note", CommandKind::Sync, false, sync_frame(restore_note, Text{"spaceId"}, Text{"id"}, SpacesParam{}), nullptr},
      {"purge_note", CommandKind::Sync, false, sync_frame(purge_note, Text{"spaceId"}, Text{"id"}, SpacesParam{}), nullptr},
      {"purge_archived", CommandKind::Sync, false, sync_frame(purge_archived, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"promote_note_to_task", CommandKind::Sync, false, sync_frame(promote_note_to_task, Text{"spaceId"}, Text{"id"}, Text{"title"}, SpacesParam{}), nullptr},
      {"revert_task_to_inbox", CommandKind::Sync, false, sync_frame(revert_task_to_inbox, Text{"spaceId"}, Text{"id"}, SpacesParam{}), nullptr},
      {"file_note_to_topic", CommandKind::Sync, false, sync_frame(file_note_to_topic, Text{"spaceId"}, Text{"id"}, OptText{"topicId"}, OptText{"newTitle"}, SpacesParam{}), nullptr},
      {"remove_note_topic", CommandKind::Sync, false, sync_frame(remove_note_topic, Text{"spaceId"}, Text{"id"}, Text{"topicId"}, SpacesParam{}), nullptr},
      {"list_ideas", CommandKind::Sync, false,
       sync_frame(list_ideas, Text{"spaceId"}, OptCount{"limit"}, OptTextIntPair{"after"}, SpacesParam{}), nullptr},
      {"list_inbox", CommandKind::Sync, false, sync_frame(list_inbox, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"list_processed", CommandKind::Sync, false, sync_frame(list_processed, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"list_archived", CommandKind::Sync, false, sync_frame(list_archived, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"list_note_history", CommandKind::Sync, false, sync_frame(list_note_history, Text{"spaceId"}, Text{"id"}, SpacesParam{}), nullptr},
      {"idea_stats", CommandKind::Sync, false, sync_frame(idea_stats, Text{"spaceId"}, Text{"weekStart"}, SpacesParam{}), nullptr},
      {"list_topics", CommandKind::Sync, false, sync_frame(list_topics, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"list_topics_full", CommandKind::Sync, false, sync_frame(list_topics_full, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"list_topic_tree", CommandKind::Sync, false, sync_frame(list_topic_tree, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"create_topic", CommandKind::Sync, false, sync_frame(create_topic, Text{"spaceId"}, Text{"title"}, SpacesParam{}), nullptr},
      {"update_topic", CommandKind::Sync, false, sync_frame(update_topic, Text{"spaceId"}, Text{"id"}, Text{"title"}, SpacesParam{}), nullptr},
      {"delete_topic", CommandKind::Sync, false, sync_frame(delete_topic, Text{"spaceId"}, Text{"id"}, SpacesParam{}), nullptr},
      {"merge_topics", CommandKind::Sync, false, sync_frame(merge_topics, Text{"spaceId"}, TextList{"sourceIds"}, Text{"targetId"}, OptText{"newTitle"}, SpacesParam{}), nullptr},
      {"reorder_topic", CommandKind::Sync, false, sync_frame(reorder_topic, Text{"spaceId"}, Text{"id"}, OptText{"prevId"}, OptText{"nextId"}, SpacesParam{}), nullptr},
      {"set_topic_color", CommandKind::Sync, false, sync_frame(set_topic_color, Text{"spaceId"}, Text{"id"}, OptText{"color"}, SpacesParam{}), nullptr},
      {"set_topic_kind", CommandKind::Sync, false, sync_frame(set_topic_kind, Text{"spaceId"}, Text{"id"}, OptText{"kind"}, SpacesParam{}), nullptr},
      {"add_task_topic", CommandKind::Sync, false,
       sync_frame(add_task_topic, Text{"spaceId"}, Text{"id"}, Text{"topicId"}, SpacesParam{}), nullptr},
      {"add_task_topic_by_title", CommandKind::Sync, false,
       sync_frame(add_task_topic_by_title, Text{"spaceId"}, Text{"id"}, Text{"title"}, SpacesParam{}), nullptr},
      {"remove_task_topic", CommandKind::Sync, false,
       sync_frame(remove_task_topic, Text{"spaceId"}, Text{"id"}, Text{"topicId"}, SpacesParam{}), nullptr},
      {"create_task", CommandKind::Sync, false,
       sync_frame(create_task, Text{"spaceId"}, Text{"title"}, OptText{"dueOn"}, OptInt{"priority"}, OptText{"topicId"}, SpacesParam{}, FgParam{}), nullptr},
      {"list_tasks", CommandKind::Sync, false,
       sync_frame(list_tasks, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"list_archived_tasks", CommandKind::Sync, false,
       sync_frame(list_archived_tasks, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"list_sealed_tasks", CommandKind::Sync, false,
       sync_frame(list_sealed_tasks, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"rename_task", CommandKind::Sync, false,
       sync_frame(rename_task, Text{"spaceId"}, Text{"id"}, Text{"title"}, SpacesParam{}), nullptr},
      {"set_task_due", CommandKind::Sync, false,
       sync_frame(set_task_due, Text{"spaceId"}, Text{"id"}, OptText{"dueOn"}, SpacesParam{}), nullptr},
      {"set_task_priority", CommandKind::Sync, false,
       sync_frame(set_task_priority, Text{"spaceId"}, Text{"id"}, OptInt{"priority"}, SpacesParam{}), nullptr},
      {"archive_task", CommandKind::Sync, false,
       sync_frame(archive_task, Text{"spaceId"}, Text{"id"}, SpacesParam{}), nullptr},
      {"restore_task", CommandKind::Sync, false,
       sync_frame(restore_task, Text{"spaceId"}, Text{"id"}, SpacesParam{}), nullptr},
      {"purge_task", CommandKind::Sync, false,
       sync_frame(purge_task, Text{"spaceId"}, Text{"id"}, SpacesParam{}), nullptr},
      {"purge_archived_tasks", CommandKind::Sync, false,
       sync_frame(purge_archived_tasks, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"seal_task", CommandKind::Sync, false,
       sync_frame(seal_task, Text{"spaceId"}, Text{"id"}, SpacesParam{}), nullptr},
      {"seal_done_tasks", CommandKind::Sync, false,
       sync_frame(seal_done_tasks, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"unseal_task", CommandKind::Sync, false,
       sync_frame(unseal_task, Text{"spaceId"}, Text{"id"}, SpacesParam{}), nullptr},
      {"update_task_status", CommandKind::Sync, false,
       sync_frame(update_task_status, Text{"spaceId"}, Text{"id"}, Text{"to"}, SpacesParam{}), nullptr},
      {"reorder_task", CommandKind::Sync, false,
       sync_frame(reorder_task, Text{"spaceId"}, Text{"id"}, Text{"fromStatus"}, Text{"toStatus"}, TextList{"baseTargetIds"}, TextList{"orderedIds"}, SpacesParam{}), nullptr},
      {"reorder_task_visible", CommandKind::Sync, false,
       sync_frame(reorder_task_visible, Text{"spaceId"}, Text{"id"}, Text{"fromStatus"}, Text{"toStatus"}, TextList{"baseVisibleIds"}, TextList{"visibleAfter"}, SpacesParam{}), nullptr},
      {"list_board_columns", CommandKind::Sync, false,
       sync_frame(list_board_columns, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"create_board_column", CommandKind::Sync, false,
       sync_frame(create_board_column, Text{"spaceId"}, Text{"title"}, SpacesParam{}), nullptr},
      {"rename_board_column", CommandKind::Sync, false,
       sync_frame(rename_board_column, Text{"spaceId"}, Text{"id"}, Text{"title"}, SpacesParam{}), nullptr},
      {"reorder_board_column", CommandKind::Sync, false,
       sync_frame(reorder_board_column, Text{"spaceId"}, Text{"id"}, OptText{"prevId"}, OptText{"nextId"}, SpacesParam{}), nullptr},
      {"delete_board_column", CommandKind::Sync, false,
       sync_frame(delete_board_column, Text{"spaceId"}, Text{"id"}, SpacesParam{}), nullptr},
      {"board_column_gate", CommandKind::Sync, false,
       sync_frame(board_column_gate, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"add_item_image", CommandKind::Sync, false,
       sync_frame(add_item_image, Text{"spaceId"}, Text{"itemId"}, Text{"mime"}, Text{"dataB64"}, SpacesParam{}), nullptr},
      {"list_item_images", CommandKind::Sync, false,
       sync_frame(list_item_images, Text{"spaceId"}, Text{"itemId"}, SpacesParam{}), nullptr},
      {"get_item_image", CommandKind::Sync, false,
       sync_frame(get_item_image, Text{"spaceId"}, Text{"imageId"}, SpacesParam{}), nullptr},
      {"get_item_thumb", CommandKind::Sync, false,
       sync_frame(get_item_thumb, Text{"spaceId"}, Text{"imageId"}, SpacesParam{}), nullptr},
      {"put_item_thumb", CommandKind::Sync, false,
       sync_frame(put_item_thumb, Text{"spaceId"}, Text{"imageId"}, Text{"dataB64"}, SpacesParam{}), nullptr},
      {"delete_item_image", CommandKind::Sync, false,
       sync_frame(delete_item_image, Text{"spaceId"}, Text{"imageId"}, SpacesParam{}), nullptr},
      {"list_spaces", CommandKind::Sync, false, sync_frame(list_spaces, SpacesParam{}), nullptr},
      {"rename_space", CommandKind::Sync, false,
       sync_frame(rename_space, Text{"spaceId"}, Text{"name"}, AppParam{}, SpacesParam{}), nullptr},
      {"get_foreground_space", CommandKind::Sync, false, sync_frame(get_foreground_space, FgParam{}), nullptr},
      {"set_foreground_space", CommandKind::Sync, false,
       sync_frame(set_foreground_space, Text{"spaceId"}, AppParam{}, SpacesParam{}, FgParam{}), nullptr},
      {"space_change_mark", CommandKind::Sync, false,
       sync_frame(space_change_mark, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"device_identity", CommandKind::Sync, false, sync_frame(device_identity, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"set_device_alias", CommandKind::Sync, false,
       sync_frame(set_device_alias, Text{"spaceId"}, Text{"deviceId"}, OptText{"alias"}, SpacesParam{}), nullptr},
      {"sync_status", CommandKind::Sync, false, sync_frame(sync_status, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"sync_recovery_code", CommandKind::Sync, true,
       sync_frame(sync_recovery_code, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"join_space_cancel", CommandKind::Sync, false, sync_frame(join_space_cancel, SpacesParam{}), nullptr},
      {"search_notes", CommandKind::Sync, false,
       sync_frame(search_notes_paged, Text{"spaceId"}, Text{"query"}, OptCount{"limit"}, OptCount{"offset"}, SpacesParam{}), nullptr},
      {"locate_item", CommandKind::Sync, false,
       sync_frame(locate_item, Text{"spaceId"}, Text{"itemId"}, SpacesParam{}), nullptr},
      {"backup_status", CommandKind::Sync, false, sync_frame(backup_status, AppParam{}), nullptr},
      {"backup_list", CommandKind::Sync, false, sync_frame(backup_list, AppParam{}), nullptr},
      {"backup_set_dir", CommandKind::Sync, false, sync_frame(backup_set_dir, AppParam{}, Text{"dir"}), nullptr},
      {"backup_open_dir", CommandKind::Sync, false, sync_frame(backup_open_dir, AppParam{}), nullptr},
      {"backup_set_auto", CommandKind::Sync, false, sync_frame(backup_set_auto, AppParam{}, Flag{"enabled"}), nullptr},
      {"backup_reset_auto", CommandKind::Sync, false, sync_frame(backup_reset_auto, AppParam{}), nullptr},
      {"backup_auto_status", CommandKind::Sync, false, sync_frame(backup_auto_status, AppParam{}), nullptr},
      {"backup_begin_setup", CommandKind::Sync, true, sync_frame(backup_begin_setup, AppParam{}, OptText{"dir"}), nullptr},
      {"backup_confirm_setup", CommandKind::Sync, true, sync_frame(backup_confirm_setup, AppParam{}, Text{"code"}), nullptr},
      {"backup_cancel_setup", CommandKind::Sync, false, sync_frame(backup_cancel_setup, AppParam{}), nullptr},
      {"add_item_comment", CommandKind::Sync, false,
       sync_frame(add_item_comment, Text{"spaceId"}, Text{"itemId"}, Text{"content"}, SpacesParam{}), nullptr},
      {"delete_item_comment", CommandKind::Sync, false,
       sync_frame(delete_item_comment, Text{"spaceId"}, Text{"id"}, SpacesParam{}), nullptr},
      {"list_item_comments", CommandKind::Sync, false,
       sync_frame(list_item_comments, Text{"spaceId"}, Text{"itemId"}, OptTextPair{"cursor"}, SpacesParam{}), nullptr},
      {"item_comment_counts", CommandKind::Sync, false,
       sync_frame(item_comment_counts, Text{"spaceId"}, SpacesParam{}), nullptr},
      {"wm_composited", CommandKind::Sync, false, sync_frame(wm_composited, AppParam{}), nullptr},
      {"consume_deep_link", CommandKind::Sync, false, sync_frame(consume_deep_link, PendingParam{}), nullptr},
      {"open_settings", CommandKind::Sync, false, sync_frame(open_settings, AppParam{}), nullptr},
      {"take_open_settings", CommandKind::Sync, false, sync_frame(take_open_settings, AppParam{}), nullptr},
      {"get_hotkeys", CommandKind::Sync, false, sync_frame(get_hotkeys, HotkeysParam{}), nullptr},
      {"set_hotkey", CommandKind::Sync, false, sync_frame(set_hotkey, HotkeysParam{}, Text{"which"}, Text{"accel"}), nullptr},
      {"hotkey_conflicts", CommandKind::Sync, false, sync_frame(hotkey_conflicts, HotkeysParam{}), nullptr},
      {"sync_pair_start", CommandKind::Async, true, nullptr, async_frame(sync_pair_start, Text{"spaceId"}, SpacesParam{})},
      {"sync_device_admin", CommandKind::Async, false, nullptr,
       async_frame(sync_device_admin, Text{"spaceId"}, Text{"deviceId"}, Action{"action"}, SpacesParam{})},
      {"sync_roster_refresh", CommandKind::Async, false, nullptr,
       async_frame(sync_roster_refresh, Text{"spaceId"}, SpacesParam{})},
      {"sync_set_server", CommandKind::Async, false, nullptr,
       async_frame(sync_set_server, Text{"spaceId"}, Text{"serverUrl"}, SpacesParam{})},
      {"sync_pair_join", CommandKind::Async, true, nullptr,
       async_frame(sync_pair_join, Text{"spaceId"}, Text{"serverUrl"}, Text{"code"}, SpacesParam{})},
      {"sync_create_account", CommandKind::Async, true, nullptr,
       async_frame(sync_create_account, Text{"spaceId"}, Text{"serverUrl"}, SpacesParam{})},
      {"join_space", CommandKind::Async, true, nullptr,
       async_frame(join_space, Text{"serverUrl"}, Text{"code"}, Text{"attemptId"}, AppParam{}, SpacesParam{})},
      {"create_space", CommandKind::Async, false, nullptr,
       async_frame(create_space, Text{"name"}, AppParam{}, SpacesParam{})},
      {"reset_space", CommandKind::Async, false, nullptr,
       async_frame(reset_space, Text{"spaceId"}, AppParam{}, SpacesParam{})},
      {"move_item_to_space", CommandKind::Async, false, nullptr,
       async_frame(move_item_to_space, Text{"spaceId"}, Text{"targetSpaceId"}, Text{"itemId"}, SpacesParam{})},
      {"backup_verify", CommandKind::Async, false, nullptr, async_frame(backup_verify, AppParam{}, Text{"path"})},
      {"backup_restore", CommandKind::Async, true, nullptr,
       async_frame(backup_restore, AppParam{}, SpacesParam{}, Text{"file"}, Text{"code"})},
      {"backup_run", CommandKind::Async, false, nullptr, async_frame(backup_run, AppParam{})},
      {"backup_retry_cleanup", CommandKind::Async, false, nullptr, async_frame(backup_retry_cleanup, AppParam{})},
  };
}

}  // namespace

// The one shared table. Callers get a const reference to the same vector each time, so the rows
// cannot be changed through it, and a pointer or reference to a row stays good until the static is
// destroyed at program exit. Code that keeps an entry for a running task may therefore hold its
// address instead of a copy, as long as the task ends before then.
const std::vector<CommandEntry>& command_table() {
  // A function-local static is initialized when control first reaches it, and the language makes
  // other threads that arrive meanwhile wait until it is finished. No mutex is needed here, and
  // the table does not depend on the order in which globals of other translation units are set up.
  // If build_table throws, for instance because memory runs out, the static counts as not
  // initialized and the next call tries again.
  static const std::vector<CommandEntry> table = build_table();
  return table;
}

// Collects the names of the rows whose has_body() is false, in table order; an empty list means
// that every row passed. The table is a parameter instead of a call to command_table(), so a small
// hand-made table can be examined too: with three rows of which only the second fails, the answer
// is that one name. Names are not compared with each other, so two failing rows of the same name
// give it twice, and an empty table gives an empty list.
std::vector<std::string> missing_bodies(const std::vector<CommandEntry>& table) {
  std::vector<std::string> names;
  // By reference: a copy of each entry would also copy the two frames it holds.
  for (const CommandEntry& entry : table) {
    // emplace_back constructs a separate std::string from the name, so the returned list stays
    // usable after a temporary table passed in is gone.
    if (!entry.has_body()) names.emplace_back(entry.name);
  }
  return names;
}

// The text has three forms, tested in this order: a secret command, a payload of raw bytes, a JSON
// payload. For locate_item called with spaceId "main" and itemId "a" it is: 命令 locate_item
// {"itemId":"a","spaceId":"main"}. The keys come out sorted because nlohmann::json keeps its
// objects in key order, not in the order the page sent them. The function only builds and returns
// the string; neither the entry nor the call is changed.
std::string call_trace_text(const CommandEntry& entry, const Call& call) {
  // The name goes in before any test, so all three forms tell which command was called, the secret
  // one included.
  std::string text = "命令 " + std::string(entry.name);
  // This must stay ahead of every look at the payload. For sync_pair_join the JSON form below
  // would write the pairing code into the text, and a secret command called with raw bytes must
  // also give this form, not the byte one. The flag covers the arguments as a whole: harmless ones
  // such as spaceId are left out along with the code.
  if (entry.secret) return text + " (参数不记录)";
  // Raw bytes are only mentioned, with neither content nor length. The test also protects the next
  // line: std::get for the JSON alternative throws std::bad_variant_access when the variant holds
  // RawBytes.
  if (std::holds_alternative<RawBytes>(call.payload)) return text + " (字节载荷)";
  return text + " " + std::get<nlohmann::json>(call.payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qv::commands
