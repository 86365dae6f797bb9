// The statement cache of one connection: idle prepared statements kept by their SQL text, so that a
// hot path (a capture, a replayed op, BEGIN and COMMIT) compiles its statements and their trigger
// programs once per connection instead of once per use. Nothing observable changes: a statement
// handed out is reset and has no bindings, and SQLite re-prepares a cached statement by itself when
// the schema changed under it (a migration, an ATTACH).
//
// Invariants:
//   - A statement in use is never handed out again: a nested use of the same text gets a second
//     statement, and both may then sit idle side by side.
//   - At most kCapacity statements are idle; the least recently used one is finalized first.
//   - drop_idle() finalizes every idle statement and marks the ones in use so that they are
//     finalized, not kept, when handed back. The connection calls it before it closes and whenever
//     an authorizer is set, so an authorizer sees every statement that runs while it is installed.
//
// Internal to the SQLite layer: Conn owns one, Stmt takes from it and gives back to it.
// REQUIRES: the cache is used under the same guard as its connection (one thread at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qv {

class StmtCache {
 public:
  static constexpr size_t kCapacity = 128;

  explicit StmtCache(sqlite3* db) : db_(db) {}
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  ~StmtCache();  // finalizes the idle statements; statements in use belong to their users

  // An idle statement prepared from exactly this text, now marked in use; nullptr when there is none.
  sqlite3_stmt* take(std::string_view sql);
  // Registers a statement the caller has just prepared (with SQLITE_PREPARE_PERSISTENT) as in use.
  void adopt(std::string_view sql, sqlite3_stmt* stmt);
  // Hands a statement back: it is reset and its bindings cleared, then kept idle or finalized. A
  // statement the cache does not know (or no longer wants) is finalized.
  void give_back(sqlite3_stmt* stmt);
  // Finalizes every idle statement; statements in use are finalized when they come back.
  void drop_idle();

  size_t idle_count() const { return idle_; }

 private:
  struct Entry {
    size_t hash;
    std::string sql;
    sqlite3_stmt* stmt;
    uint64_t last_use;
    bool in_use;
    bool stale;  // dropped while in use: finalize when it comes back
  };
  void evict_least_recent();

  sqlite3* db_;
  std::vector<Entry> entries_;  // idle and in use; small, so a linear scan over hashes is fastest
  size_t idle_ = 0;
  uint64_t clock_ = 0;
};

// True when the text names a database attached to db (any schema but "main" and "temp") as a word,
// ignoring ASCII case. Such statements are never cached: DETACH then never meets one of them.
bool names_attached_schema(sqlite3* db, std::string_view sql);

}  // namespace qv
