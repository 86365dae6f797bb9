// The trusted-write context of a space database.
//
// While the one-row table sync_replay_active holds its row, the guard triggers that honour it let a
// write pass that a local edit may not make (a row whose author is unknown, a sealed item's birth
// field, a stored picture row). Replay, stored picture bytes and moved comments write in it; restore
// and snapshot import will too. The row is set and cleared inside the writer's own transaction, so a
// rollback removes it as well and no other connection ever sees it.
#pragma once

namespace qv {
class Conn;
}

namespace qv::db {

class TrustedWrite {
 public:
  // Inserts the row. REQUIRES: conn is inside a transaction (panics otherwise: outside one the row
  // would outlive a crash and switch the guards off for good). Throws SqlError; a row already
  // present is a uniqueness failure.
  explicit TrustedWrite(const Conn& conn);
  TrustedWrite(const TrustedWrite&) = delete;
  TrustedWrite& operator=(const TrustedWrite&) = delete;
  // Deletes the row unless finish() ran; a failure is ignored, because the caller is then on its way
  // to the rollback that removes the row anyway.
  ~TrustedWrite();

  // Deletes the row; the writes after it are guarded again. Throws SqlError; the row is then still
  // there and the caller must roll back. The destructor does nothing after a finish, failed or not.
  void finish();

 private:
  const Conn* conn_;
  bool active_ = true;
};

}  // namespace qv::db
