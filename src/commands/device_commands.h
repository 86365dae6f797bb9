// The device and sync read-outs of a space: this device's id there with the local names given to
// devices (aliases), setting or clearing an alias, the sync status, the account's recovery code, and
// the cancel of a running "join a space" attempt.
//
// device_identity: read form, with both reads under one hold of "db" (so the id and the list come
//   from one state of the database); the device id is read by loading a fresh clock, which is then
//   dropped: the runtime's live clock is neither locked nor changed.
// set_device_alias: write form; the rules (canonical id, trimming, an unchanged alias writes
//   nothing) are identity::set_device_alias's.
// sync_status: the runtime lookup, then the "sync status" mutex only (no restart or veto check).
// sync_recovery_code: read form; the code is a secret: it is answered to the page and never logged
//   (the table marks the command secret) or stored.
// join_space_cancel: sends true on the cancel signal in `join_cancel`, if any; a send nobody hears
//   is ignored. It neither waits for the attempt nor empties the slot (the attempt's guard does).
#pragma once

#include <optional>
#include <string>

#include "app/app_spaces.h"
#include "commands/records.h"

namespace qv::commands {

DeviceIdentityView device_identity(const std::string& space_id, app::AppSpaces& spaces);
void set_device_alias(const std::string& space_id, const std::string& device_id,
                      const std::optional<std::string>& alias, app::AppSpaces& spaces);
sync::SyncStatus sync_status(const std::string& space_id, app::AppSpaces& spaces);
std::string sync_recovery_code(const std::string& space_id, app::AppSpaces& spaces);
void join_space_cancel(app::AppSpaces& spaces);

}  // namespace qv::commands
