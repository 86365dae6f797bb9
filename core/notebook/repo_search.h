// The search's list of matches, kept apart from the hits read for a page of it, so that the pages
// of one long list can be sliced from one scan (search_cache.h keeps it between calls).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notebook/repo.h"

namespace qv::repo {

// Every item matching one query, as its time and row number: the search's order (newest first,
// equal times newest row first) is put in place only as far as a slice needs it.
class SearchMatches {
 public:
  static SearchMatches scan(const Conn& conn, std::string_view query);

  size_t size() const { return matches_.size(); }
  // The same for two scans that found the same rows at the same times, whatever their order.
  uint64_t fingerprint() const { return fingerprint_; }
  // Row numbers of [from, to) of the search's order (to is clamped to the size).
  std::vector<int64_t> slice(size_t from, size_t to);

 private:
  struct Match {
    size_t at;  // where the match's time lies in times_
    uint32_t size;
    int64_t rowid;
  };
  void order_through(size_t from, size_t to);

  // The times end to end in one text: a long list costs no allocation per match.
  std::string times_;
  std::vector<Match> matches_;
  size_t ordered_ = 0;  // matches_[0, ordered_) are the list's first ones, in order
  uint64_t fingerprint_ = 0;
};

// The page [offset, offset + limit) of the matches: their number and the page's hits, read in full
// with their topics. A row gone since the scan is left out (the list's owner scans again when the
// space has changed, so this happens only while another connection writes meanwhile).
SearchPage read_search_page(const Conn& conn, SearchMatches& matches, size_t offset, std::optional<size_t> limit);

}  // namespace qv::repo
