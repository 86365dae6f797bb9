#include "notebook/search_cache.h"

#include <atomic>
#include <utility>

namespace qv::repo {
namespace {

// Marks are unique in the process, so a list of one runtime is never taken for one of another.
uint64_t next_mark() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

}  // namespace

SearchPage SearchCache::page(const Conn& conn, std::string_view query, size_t offset, std::optional<size_t> limit) {
  const ChangeCount now = change_count(conn);
  auto last = last_.lock();
  if (!last->has_value() || (*last)->query != query || (*last)->at != now) {
    SearchMatches matches = SearchMatches::scan(conn, query);
    const bool same_list = last->has_value() && (*last)->query == query &&
                           (*last)->matches.size() == matches.size() &&
                           (*last)->matches.fingerprint() == matches.fingerprint();
    const uint64_t mark = same_list ? (*last)->mark : next_mark();
    last->emplace(List{std::string(query), now, std::move(matches), mark});
  }
  SearchPage page = read_search_page(conn, (*last)->matches, offset, limit);
  page.mark = (*last)->mark;
  return page;
}

}  // namespace qv::repo
