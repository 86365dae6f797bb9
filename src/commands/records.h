// The result records of the commands and the one writer that turns every answer into JSON.
//
// Writing rules, for every record: one JSON object whose snake_case keys come in the order written
// below (nlohmann::ordered_json keeps insertion order); every key every time, an absent value as
// null, a list as [] when empty, never null; integers without fraction or exponent. The text is
// compact and escapes only what JSON requires: the double quote, the backslash and the control
// characters below 0x20 (\b \t \n \f \r, else \u00XX in lower-case hex); every other character,
// Chinese included, is written as itself (invalid UTF-8 becomes U+FFFD). A tagged union is one flat
// object, its tag key first.
//
// The one exception is the payload of the event "sync-status": built as a nlohmann::json value,
// whose objects keep their members in ascending byte order of the names (sync_status_event_text).
//
// The records whose rows come from the notebook's storage are the repository's own types, and the
// backup run, status and automatic views are the coordinator's; the views below are the ones only
// the commands build.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/hotkeys.h"
#include "backup/coordinator.h"
#include "move/move_item.h"
#include "notebook/board.h"
#include "notebook/comments.h"
#include "notebook/identity.h"
#include "notebook/repo.h"
#include "spaces/sync_status.h"
#include "syncconf/epoch_gate.h"

namespace qv::commands {

using Json = nlohmann::ordered_json;

// ---- views built by the commands ----------------------------------------------------------------

// A picture or its cached thumbnail as a data URL.
struct ImageDataView {
  std::string url;
  bool thumb = false;
};

struct SpaceView {
  std::string id;
  std::optional<std::string> name;
  sync::SyncStatus status;
  bool alive = false;
};

struct JoinIntegrated {
  SpaceView space;
  std::vector<std::string> warnings;
};
struct JoinPublishedNeedsRestart {
  std::string space_id, error;
};
using JoinSpaceResult = std::variant<JoinIntegrated, JoinPublishedNeedsRestart>;  // tag "kind"

struct DeviceIdentityView {
  std::string this_device;
  std::vector<identity::DeviceAlias> devices;  // by device id
};

// The backup run, status and automatic views are the coordinator's own records.
using BackupMadeRow = backup::MadeEntry;
using BackupFailedRow = backup::FailedEntry;  // leftover_kind "unverified", "invalid"
using BackupRunReport = backup::BackupRunReport;
using BackupStatusView = backup::BackupStatusView;  // busy "backup", "cleanup", "restore"
using RestoreReport = backup::RestoreReport;
using BackupManifestView = backup::BackupManifestView;
using AutoBackupFileRow = backup::PathWhy;
using AutoBackupStatusView = backup::AutoBackupStatusView;
using BackupFileView = backup::BackupFileView;  // modified_ms none before 1970
using AutoBackupNotice = backup::AutoBackupNotice;  // the payload of "backup://auto"

// ---- the writer ---------------------------------------------------------------------------------
// answer_json gives the JSON value of a body's result: a text, a flag, an integer, an optional
// (null when absent), a list (an array), a map of counts (an object) or a record.

inline Json answer_json(const std::string& text) { return text; }
inline Json answer_json(const char* text) { return std::string(text); }  // never the bool overload
inline Json answer_json(bool flag) { return flag; }
inline Json answer_json(int64_t n) { return n; }
inline Json answer_json(uint64_t n) { return n; }
inline Json answer_json(uint32_t n) { return n; }
inline Json answer_json(const Json& value) { return value; }
Json answer_json(const std::map<std::string, int64_t>& counts);

// Notebook records.
Json answer_json(const repo::InboxNote& note);
Json answer_json(const repo::TopicChip& topic);  // a Topic whose kind is null
Json answer_json(const repo::TopicRow& topic);   // Topic
Json answer_json(const repo::TopicNode& node);
Json answer_json(const repo::IdeaRow& idea);
Json answer_json(const repo::SearchHit& hit);
Json answer_json(const repo::SearchPage& page);  // {"total", "hits", "mark"}
Json answer_json(const repo::TaskRow& task);
Json answer_json(const board::BoardColumn& column);
Json answer_json(const repo::NoteRevision& revision);
Json answer_json(const repo::ItemImage& image);
Json answer_json(const ImageDataView& image);
Json answer_json(const comments::ItemComment& comment);
Json answer_json(const comments::CommentPage& page);
Json answer_json(const repo::IdeaStats& stats);

// Space, device, sync, hotkey and backup records.
Json answer_json(const sync::SyncStatus& status);
Json answer_json(const sync::RosterEntry& entry);
Json answer_json(const SpaceView& space);
Json answer_json(const JoinSpaceResult& result);
Json answer_json(const move_item::MoveOutcome& outcome);
Json answer_json(const identity::DeviceAlias& row);  // DeviceAliasRow
Json answer_json(const DeviceIdentityView& view);
Json answer_json(sync::transport::ColumnGateView gate);  // BoardColumnGateView
Json answer_json(const app::HotkeyConfig& config);
Json answer_json(const BackupMadeRow& row);
Json answer_json(const BackupFailedRow& row);
Json answer_json(const BackupRunReport& report);
Json answer_json(const BackupStatusView& view);
Json answer_json(const RestoreReport& report);
Json answer_json(const BackupManifestView& view);
Json answer_json(const AutoBackupFileRow& row);
Json answer_json(const AutoBackupStatusView& view);
Json answer_json(const BackupFileView& view);
Json answer_json(const AutoBackupNotice& notice);

template <class T>
Json answer_json(const std::optional<T>& value) {
  return value ? answer_json(*value) : Json(nullptr);
}

template <class T>
Json answer_json(const std::vector<T>& list) {
  Json array = Json::array();
  for (const T& element : list) array.push_back(answer_json(element));
  return array;
}

template <class... T>
Json answer_json(const std::variant<T...>& value) {
  return std::visit([](const auto& held) { return answer_json(held); }, value);
}

// The compact JSON text of a value, as the page receives it.
std::string answer_text(const Json& value);

// The form of an answer's text: as written (UTF-8), or with every character past ASCII escaped
// (platform::ascii_json), which a page reply may send instead (PageReply::sends_ascii).
enum class TextForm { Utf8, Ascii };

// The text of a body's result: answer_text(answer_json(value)), byte for byte. The long lists of
// ideas and tasks are written straight from their rows, without the value tree in between, and in
// the Ascii form straight as ascii_json of that text (one pass over the rows instead of two over
// the whole text); any other value is written as UTF-8 in either form, and the reply converts it.
template <class T>
std::string answer_text_of(const T& value, TextForm = TextForm::Utf8) {
  return answer_text(answer_json(value));
}
std::string answer_text_of(const std::vector<repo::IdeaRow>& rows, TextForm form = TextForm::Utf8);
std::string answer_text_of(const std::vector<repo::TaskRow>& rows, TextForm form = TextForm::Utf8);

// The payload of "sync-status": {"space": id, "status": the record}, every object's members in
// ascending byte order of their names.
std::string sync_status_event_text(const std::string& space_id, const sync::SyncStatus& status);

}  // namespace qv::commands
