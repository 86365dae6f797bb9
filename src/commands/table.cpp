#include "commands/table.h"

#include "commands/async_frame.h"
#include "commands/backup_commands.h"
#include "commands/shell_commands.h"

namespace qv::commands {

namespace {

std::vector<CommandEntry> build_table() {
  // Seam: the bodies of the notebook, space, device, search, backup and comment commands, and of
  // the fourteen asynchronous sync, space and backup commands, come with their own subsystems;
  // until then their entries have no runner.
  return {
      {"capture_note", CommandKind::Sync, false, nullptr, nullptr},
      {"edit_note", CommandKind::Sync, false, nullptr, nullptr},
      {"delete_note", CommandKind::Sync, false, nullptr, nullptr},
      {"archive_note", CommandKind::Sync, false, nullptr, nullptr},
      {"restore_note", CommandKind::Sync, false, nullptr, nullptr},
      {"purge_note", CommandKind::Sync, false, nullptr, nullptr},
      {"purge_archived", CommandKind::Sync, false, nullptr, nullptr},
      {"promote_note_to_task", CommandKind::Sync, false, nullptr, nullptr},
      {"revert_task_to_inbox", CommandKind::Sync, false, nullptr, nullptr},
      {"file_note_to_topic", CommandKind::Sync, false, nullptr, nullptr},
      {"remove_note_topic", CommandKind::Sync, false, nullptr, nullptr},
      {"list_ideas", CommandKind::Sync, false, nullptr, nullptr},
      {"list_inbox", CommandKind::Sync, false, nullptr, nullptr},
      {"list_processed", CommandKind::Sync, false, nullptr, nullptr},
      {"list_archived", CommandKind::Sync, false, nullptr, nullptr},
      {"list_note_history", CommandKind::Sync, false, nullptr, nullptr},
      {"idea_stats", CommandKind::Sync, false, nullptr, nullptr},
      {"list_topics", CommandKind::Sync, false, nullptr, nullptr},
      {"list_topics_full", CommandKind::Sync, false, nullptr, nullptr},
      {"list_topic_tree", CommandKind::Sync, false, nullptr, nullptr},
      {"create_topic", CommandKind::Sync, false, nullptr, nullptr},
      {"update_topic", CommandKind::Sync, false, nullptr, nullptr},
      {"delete_topic", CommandKind::Sync, false, nullptr, nullptr},
      {"merge_topics", CommandKind::Sync, false, nullptr, nullptr},
      {"reorder_topic", CommandKind::Sync, false, nullptr, nullptr},
      {"set_topic_color", CommandKind::Sync, false, nullptr, nullptr},
      {"set_topic_kind", CommandKind::Sync, false, nullptr, nullptr},
      {"add_task_topic", CommandKind::Sync, false, nullptr, nullptr},
      {"add_task_topic_by_title", CommandKind::Sync, false, nullptr, nullptr},
      {"remove_task_topic", CommandKind::Sync, false, nullptr, nullptr},
      {"create_task", CommandKind::Sync, false, nullptr, nullptr},
      {"list_tasks", CommandKind::Sync, false, nullptr, nullptr},
      {"list_archived_tasks", CommandKind::Sync, false, nullptr, nullptr},
      {"list_sealed_tasks", CommandKind::Sync, false, nullptr, nullptr},
      {"rename_task", CommandKind::Sync, false, nullptr, nullptr},
      {"set_task_due", CommandKind::Sync, false, nullptr, nullptr},
      {"set_task_priority", CommandKind::Sync, false, nullptr, nullptr},
      {"archive_task", CommandKind::Sync, false, nullptr, nullptr},
      {"restore_task", CommandKind::Sync, false, nullptr, nullptr},
      {"purge_task", CommandKind::Sync, false, nullptr, nullptr},
      {"purge_archived_tasks", CommandKind::Sync, false, nullptr, nullptr},
      {"seal_task", CommandKind::Sync, false, nullptr, nullptr},
      {"seal_done_tasks", CommandKind::Sync, false, nullptr, nullptr},
      {"unseal_task", CommandKind::Sync, false, nullptr, nullptr},
      {"update_task_status", CommandKind::Sync, false, nullptr, nullptr},
      {"reorder_task", CommandKind::Sync, false, nullptr, nullptr},
      {"reorder_task_visible", CommandKind::Sync, false, nullptr, nullptr},
      {"list_board_columns", CommandKind::Sync, false, nullptr, nullptr},
      {"create_board_column", CommandKind::Sync, false, nullptr, nullptr},
      {"rename_board_column", CommandKind::Sync, false, nullptr, nullptr},
      {"reorder_board_column", CommandKind::Sync, false, nullptr, nullptr},
      {"delete_board_column", CommandKind::Sync, false, nullptr, nullptr},
      {"board_column_gate", CommandKind::Sync, false, nullptr, nullptr},
      {"add_item_image", CommandKind::Sync, false, nullptr, nullptr},
      {"list_item_images", CommandKind::Sync, false, nullptr, nullptr},
      {"get_item_image", CommandKind::Sync, false, nullptr, nullptr},
      {"get_item_thumb", CommandKind::Sync, false, nullptr, nullptr},
      {"put_item_thumb", CommandKind::Sync, false, nullptr, nullptr},
      {"delete_item_image", CommandKind::Sync, false, nullptr, nullptr},
      {"list_spaces", CommandKind::Sync, false, nullptr, nullptr},
      {"rename_space", CommandKind::Sync, false, nullptr, nullptr},
      {"get_foreground_space", CommandKind::Sync, false, nullptr, nullptr},
      {"set_foreground_space", CommandKind::Sync, false, nullptr, nullptr},
      {"device_identity", CommandKind::Sync, false, nullptr, nullptr},
      {"set_device_alias", CommandKind::Sync, false, nullptr, nullptr},
      {"sync_status", CommandKind::Sync, false, nullptr, nullptr},
      {"sync_recovery_code", CommandKind::Sync, true, nullptr, nullptr},
      {"join_space_cancel", CommandKind::Sync, false, nullptr, nullptr},
      {"search_notes", CommandKind::Sync, false, nullptr, nullptr},
      {"locate_item", CommandKind::Sync, false, nullptr, nullptr},
      {"backup_status", CommandKind::Sync, false, sync_frame(backup_status, AppParam{}), nullptr},
      {"backup_list", CommandKind::Sync, false, nullptr, nullptr},
      {"backup_set_dir", CommandKind::Sync, false, sync_frame(backup_set_dir, AppParam{}, Text{"dir"}), nullptr},
      {"backup_open_dir", CommandKind::Sync, false, sync_frame(backup_open_dir, AppParam{}), nullptr},
      {"backup_set_auto", CommandKind::Sync, false, sync_frame(backup_set_auto, AppParam{}, Flag{"enabled"}), nullptr},
      {"backup_reset_auto", CommandKind::Sync, false, sync_frame(backup_reset_auto, AppParam{}), nullptr},
      {"backup_auto_status", CommandKind::Sync, false, sync_frame(backup_auto_status, AppParam{}), nullptr},
      {"backup_begin_setup", CommandKind::Sync, true, sync_frame(backup_begin_setup, AppParam{}, OptText{"dir"}), nullptr},
      {"backup_confirm_setup", CommandKind::Sync, true, sync_frame(backup_confirm_setup, AppParam{}, Text{"code"}), nullptr},
      {"backup_cancel_setup", CommandKind::Sync, false, sync_frame(backup_cancel_setup, AppParam{}), nullptr},
      {"add_item_comment", CommandKind::Sync, false, nullptr, nullptr},
      {"delete_item_comment", CommandKind::Sync, false, nullptr, nullptr},
      {"list_item_comments", CommandKind::Sync, false, nullptr, nullptr},
      {"item_comment_counts", CommandKind::Sync, false, nullptr, nullptr},
      {"wm_composited", CommandKind::Sync, false, sync_frame(wm_composited), nullptr},
      {"consume_deep_link", CommandKind::Sync, false, sync_frame(consume_deep_link, PendingParam{}), nullptr},
      {"open_settings", CommandKind::Sync, false, sync_frame(open_settings, AppParam{}), nullptr},
      {"take_open_settings", CommandKind::Sync, false, sync_frame(take_open_settings, AppParam{}), nullptr},
      {"get_hotkeys", CommandKind::Sync, false, sync_frame(get_hotkeys, HotkeysParam{}), nullptr},
      {"set_hotkey", CommandKind::Sync, false, sync_frame(set_hotkey, HotkeysParam{}, Text{"which"}, Text{"accel"}), nullptr},
      {"hotkey_conflicts", CommandKind::Sync, false, sync_frame(hotkey_conflicts, HotkeysParam{}), nullptr},
      {"sync_pair_start", CommandKind::Async, true, nullptr, nullptr},
      {"sync_device_admin", CommandKind::Async, false, nullptr, nullptr},
      {"sync_roster_refresh", CommandKind::Async, false, nullptr, nullptr},
      {"sync_set_server", CommandKind::Async, false, nullptr, nullptr},
      {"sync_pair_join", CommandKind::Async, true, nullptr, nullptr},
      {"sync_create_account", CommandKind::Async, true, nullptr, nullptr},
      {"join_space", CommandKind::Async, true, nullptr, nullptr},
      {"create_space", CommandKind::Async, false, nullptr, nullptr},
      {"reset_space", CommandKind::Async, false, nullptr, nullptr},
      {"move_item_to_space", CommandKind::Async, false, nullptr, nullptr},
      {"backup_verify", CommandKind::Async, false, nullptr, nullptr},
      {"backup_restore", CommandKind::Async, true, nullptr, nullptr},
      {"backup_run", CommandKind::Async, false, nullptr, async_frame(backup_run, AppParam{})},
      {"backup_retry_cleanup", CommandKind::Async, false, nullptr, async_frame(backup_retry_cleanup, AppParam{})},
  };
}

}  // namespace

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = build_table();
  return table;
}

std::vector<std::string> missing_bodies(const std::vector<CommandEntry>& table) {
  std::vector<std::string> names;
  for (const CommandEntry& entry : table) {
    if (!entry.has_body()) names.emplace_back(entry.name);
  }
  return names;
}

std::string call_trace_text(const CommandEntry& entry, const Call& call) {
  std::string text = "命令 " + std::string(entry.name);
  if (entry.secret) return text + " (参数不记录)";
  if (std::holds_alternative<RawBytes>(call.payload)) return text + " (字节载荷)";
  return text + " " + std::get<nlohmann::json>(call.payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qv::commands
