/*
 * Holds a marker row for the span of trusted writes. finish() disarms the destructor before
 * deleting, so a failed delete is thrown once and not retried.
 */
#include "base/trusted_write.h"

#include "base/error.h"
#include "base/sql.h"

namespace qv::db {

TrustedWrite::TrustedWrite(const Conn& conn) : conn_(&conn) {
  if (!conn.in_transaction()) panic("trusted write outside a transaction");
  exec(conn, "INSERT INTO sync_replay_active (flag) VALUES (1)");
}

TrustedWrite::~TrustedWrite() {
  if (!active_) return;
  run_cleanup([&] { exec(*conn_, "DELETE FROM sync_replay_active"); });
}

void TrustedWrite::finish() {
  active_ = false;
  exec(*conn_, "DELETE FROM sync_replay_active");
}

}  // namespace qv::db
