/*
 * Implements the conditional write transaction and the shared checks on row counts and titles.
 */
#include "notebook/write_frame.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/repo_time.h"
#include "base/util/text.h"

namespace qv {

void in_write_transaction_if_changed(const Conn& conn, const std::function<bool()>& body) {
  with_storage_text([&] {
    Transaction tx(conn);
    if (body())
      tx.commit();
    else
      tx.rollback();
  });
}

void expect_one(int64_t changed, std::string_view text_template) {
  // fmt::runtime is needed because the template is not a compile-time constant.
  if (changed != 1) throw Error(fmt::format(fmt::runtime(text_template), changed));
}

std::string_view checked_title(std::string_view title, std::string_view empty_text) {
  std::string_view trimmed = util::trim_white_space(title);
  if (trimmed.empty()) throw Error(std::string(empty_text));
  repo::check_content_len(trimmed.size());
  // The result is a view into title, so it must not outlive the caller's text.
  return trimmed;
}

}  // namespace qv
