// The op log wake signal of a space, and the SQLite update hook that raises it.
//
// Local commands never talk to the sync side: they write their rows and their operation into the
// space's `oplog` table, and that is all. The space's connection carries an update hook that raises
// the space's OplogSignal whenever a row of a table named "oplog" changes; the relay session, the
// link-set loop and the LAN link writers wait on the signal and then read what is new. Because the
// signal stores at most one permit, a transaction of many operations wakes them once.
#pragma once

#include <cstdint>
#include <memory>

#include "base/fwd.h"
#include "base/rt/wake_signal.h"

namespace qv::sync::transport {

// One per start of a space, shared by reference counting between the update hook and the waiters.
// A wake-one signal with one stored permit (see rt::WakeSignal).
class OplogSignal final : public rt::WakeSignal {};

// The update-hook callback. Raises the signal once when the table name is exactly "oplog" (byte
// for byte: "OPLOG" does not count), whatever the change (insert, update, delete, also of a
// transaction later rolled back) and in the main or any attached database. The action, the
// database name and the row id are not used. It runs inside SQLite on the writing thread, which
// holds the space's "db" mutex: it touches neither the connection nor any lock of the program, and
// never blocks.
void on_db_update(OplogSignal& signal, int action, const char* database, const char* table, int64_t rowid);

// Installs on_db_update as the connection's update hook. The hook holds a reference to the signal
// until it is replaced or the connection is closed; installing again replaces the earlier hook and
// drops its reference. Throws SqlError. REQUIRES: no statement of the connection is running, and
// the caller has the connection to itself (under its "db" mutex when it is shared).
void install_db_hook(const Conn& conn, std::shared_ptr<OplogSignal> signal);

}  // namespace qv::sync::transport
