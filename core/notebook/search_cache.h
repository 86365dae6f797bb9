// The matches of the last query searched in one space, kept so that the later pages of a long list
// are slices of one scan instead of a scan each.
//
// The list is kept while the space's change count (repo::change_count) is the one it was scanned
// at: a write through the connection or a commit by another one makes the next page scan again.
// Each answer carries the list's mark, which moves whenever an answer's list is not the one
// answered before under the same query (another query, or other rows or times after a scan). A
// page whose mark differs from the first page's belongs to another list: its offsets no longer
// line up with the pages read before it.
//
// REQUIRES: the caller holds the space's "db" lock for the connection it passes; the cache's own
// "search" mutex is taken after it (lock order: db, then search). One query is kept per cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/locks.h"
#include "notebook/repo_search.h"

namespace qv::repo {

class SearchCache {
 public:
  SearchCache() : last_("search") {}

  // The page [offset, offset + limit) of the query's hits, with the total and the list's mark.
  SearchPage page(const Conn& conn, std::string_view query, size_t offset, std::optional<size_t> limit);

 private:
  struct List {
    std::string query;
    ChangeCount at;  // read before the scan: a commit racing the scan makes the next call scan again
    SearchMatches matches;
    uint64_t mark = 0;
  };
  Mutex<std::optional<List>> last_;  // "search"
};

}  // namespace qv::repo
