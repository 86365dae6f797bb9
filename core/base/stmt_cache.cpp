/*
 * Keeps one connection's prepared statements for reuse by exact SQL text. A statement enters
 * through adopt() already in use, returns through give_back(), and can then be found by take().
 * The idle count covers only entries not in use, so each change of that flag or removal of an idle
 * entry must adjust it too.
 */
#include "base/stmt_cache.h"

#include <sqlite3.h>

#include <functional>

namespace qv {
namespace {

// Bytes from 0x80 up count as word characters, so a name touching a non-ASCII letter is part of a
// longer word.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The match must end at a word boundary on both sides: "aux" is found in "aux.t" but not in
// "aux_2".
bool contains_word(std::string_view text, std::string_view word) {
  if (word.empty() || word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (!equal_ignoring_case(text.substr(i, word.size()), word)) continue;
    const bool starts = i == 0 || !is_word_char(text[i - 1]);
    const bool ends = i + word.size() == text.size() || !is_word_char(text[i + word.size()]);
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

bool names_attached_schema(sqlite3* db, std::string_view sql) {
  // Index 0 is "main", 1 is "temp"; attached databases follow without gaps.
  for (int i = 2;; ++i) {
    const char* name = sqlite3_db_name(db, i);
    if (!name) return false;
    if (contains_word(sql, name)) return true;
  }
}

StmtCache::~StmtCache() { drop_idle(); }

sqlite3_stmt* StmtCache::take(std::string_view sql) {
  const size_t hash = std::hash<std::string_view>{}(sql);
  for (Entry& e : entries_) {
    // The hash goes before the text, so differing statements are mostly rejected without comparing
    // strings.
    if (e.in_use || e.hash != hash || e.sql != sql) continue;
    e.in_use = true;
    --idle_;
    return e.stmt;
  }
  return nullptr;
}

void StmtCache::adopt(std::string_view sql, sqlite3_stmt* stmt) {
  entries_.push_back(Entry{std::hash<std::string_view>{}(sql), std::string(sql), stmt, ++clock_, true, false});
}

void StmtCache::give_back(sqlite3_stmt* stmt) {
  auto it = entries_.begin();
  while (it != entries_.end() && it->stmt != stmt) ++it;
  // Not ours (the connection was closed or reassigned meanwhile), or dropped while in use.
  if (it == entries_.end() || it->stale) {
    // The idle count stays as it is, because a stale entry was in use and not counted.
    if (it != entries_.end()) entries_.erase(it);
    sqlite3_finalize(stmt);
    return;
  }
  // A failed step leaves its error in the reset's result; the statement itself stays usable.
  sqlite3_reset(stmt);
  // sqlite3_reset() keeps bound values, so they need their own call.
  sqlite3_clear_bindings(stmt);
  it->in_use = false;
  it->last_use = ++clock_;
  // The returned statement already has the newest clock value, so the 129th idle statement pushes
  // out an older one.
  if (++idle_ > kCapacity) evict_least_recent();
}

void StmtCache::evict_least_recent() {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (!it->in_use && (oldest == entries_.end() || it->last_use < oldest->last_use)) oldest = it;
  if (oldest == entries_.end()) return;
  sqlite3_finalize(oldest->stmt);
  entries_.erase(oldest);
  --idle_;
}

void StmtCache::drop_idle() {
  std::vector<Entry> kept;
  for (Entry& e : entries_) {
    if (e.in_use) {
      e.stale = true;
      // The entry must survive so that give_back() can still find its stale mark.
      kept.push_back(std::move(e));
    } else {
      sqlite3_finalize(e.stmt);
    }
  }
  entries_ = std::move(kept);
  idle_ = 0;
}

}  // namespace qv
