// Counts the pages a connection's commits write into its WAL, so a benchmark can report what a
// transaction costs on disk beside its time: every dirty page of a commit becomes one WAL frame
// (page size plus a 24-byte frame header), and the commit's fsync and the later checkpoints grow
// with them. Takes over the connection's WAL hook and does the automatic checkpoint itself, as
// SQLite's own hook does at the connection's threshold.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace qv::bench {

class WalMeter {
 public:
  // REQUIRES: db in WAL mode; the meter outlives every commit on it.
  explicit WalMeter(sqlite3* db) : db_(db) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA wal_autocheckpoint", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      threshold_ = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_wal_hook(db, &WalMeter::on_commit, this);
  }
  ~WalMeter() { sqlite3_wal_autocheckpoint(db_, threshold_); }
  WalMeter(const WalMeter&) = delete;
  WalMeter& operator=(const WalMeter&) = delete;

  int64_t frames() const { return frames_; }
  int64_t commits() const { return commits_; }

 private:
  static int on_commit(void* self, sqlite3* db, const char* name, int pages_in_wal) {
    auto* meter = static_cast<WalMeter*>(self);
    // A WAL that was checkpointed and restarted holds only this commit's frames.
    meter->frames_ += pages_in_wal >= meter->last_ ? pages_in_wal - meter->last_ : pages_in_wal;
    meter->last_ = pages_in_wal;
    ++meter->commits_;
    if (meter->threshold_ > 0 && pages_in_wal >= meter->threshold_) sqlite3_wal_checkpoint(db, name);
    return SQLITE_OK;
  }

  sqlite3* db_;
  int threshold_ = 1000;
  int last_ = 0;
  int64_t frames_ = 0, commits_ = 0;
};

}  // namespace qv::bench
