/*
 * Answers questions about a space's devices and sync state, and signals a running join to stop.
 * The identity, alias and recovery code bodies work on the space's database through the guard
 * forms, while the status comes from the live runtime. The cancel touches no space at all, just
 * the shared join_cancel slot.
 */
#include "commands/device_commands.h"

#include "app/sync_events.h"
#include "commands/guard.h"
#include "notebook/identity.h"
#include "oplog/clock.h"
#include "syncconf/recovery_code.h"

namespace qv::commands {

DeviceIdentityView device_identity(const std::string& space_id, app::AppSpaces& spaces) {
  return read_space(*spaces.sup, space_id, [](const Conn& conn) {
    DeviceIdentityView view;
    view.this_device = clock::Clock::load(conn).device_id();
    view.devices = identity::list_device_aliases(conn);
    return view;
  });
}

void set_device_alias(const std::string& space_id, const std::string& device_id,
                      const std::optional<std::string>& alias, app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) {
    // The view points into alias, which outlives the call because the operation runs before
    // write_space returns. An absent alias arrives as nullopt, distinct from an empty text.
    identity::set_device_alias(conn, clock, device_id, optional_view(alias));
  });
}

sync::SyncStatus sync_status(const std::string& space_id, app::AppSpaces& spaces) {
  // The temporary runtime reference lasts to the end of this full expression, so the runtime stays
  // alive while its status is read.
  return app::sync_status_of(*lookup_space(*spaces.sup, space_id));
}

std::string sync_recovery_code(const std::string& space_id, app::AppSpaces& spaces) {
  return read_space(*spaces.sup, space_id, [](const Conn& conn) { return sync::transport::recovery_code(conn); });
}

void join_space_cancel(app::AppSpaces& spaces) {
  // The slot stays locked through the test and the send, so the signal cannot be removed between
  // the two.
  auto slot = spaces.join_cancel.lock();
  if (*slot) (*slot)->send(true);
}

}  // namespace qv::commands
