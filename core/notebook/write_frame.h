// The frame of every local write of the notebook, and the one place where a storage failure becomes
// the user's text: one write transaction holds the row changes and their operations; whatever the
// body throws rolls both back, and a SqlError reaches the user as db::sql_error_text shows it (SQLite's
// own text, or "{context}:{text}" for a step that named itself with db::in_step).
//
// Reads and steps outside a write transaction (opening a file, a listing) use with_storage_text or
// step_or_error (base/db.h), so that no module converts a SqlError itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/db.h"
#include "base/sql.h"

namespace qv {

namespace write_frame_detail {
// body() or body(tx): a body that must roll back before it throws (a trusted insert that leaves its
// context first) takes the transaction.
template <class Body>
decltype(auto) run_body(Body& body, Transaction& tx) {
  if constexpr (std::is_invocable_v<Body&, Transaction&>)
    return body(tx);
  else
    return body();
}
template <class Body>
using BodyResult = decltype(run_body(std::declval<Body&>(), std::declval<Transaction&>()));
}  // namespace write_frame_detail

// Runs body inside one write transaction and commits; returns what body returns. A SqlError (from
// BEGIN, a statement or COMMIT) is thrown as qv::Error with its text. body takes no argument, or the
// Transaction& when it must roll back early.
template <class Body>
write_frame_detail::BodyResult<Body> in_write_transaction(const Conn& conn, Body&& body) {
  using Result = write_frame_detail::BodyResult<Body>;
  return with_storage_text([&]() -> Result {
    Transaction tx(conn);
    if constexpr (std::is_void_v<Result>) {
      write_frame_detail::run_body(body, tx);
      tx.commit();
    } else {
      Result result = write_frame_detail::run_body(body, tx);
      tx.commit();
      return result;
    }
  });
}

// As in_write_transaction, but commits only when body answers true (something changed); an answer
// of false rolls back, so a write that turned out to be a no-op leaves nothing behind.
void in_write_transaction_if_changed(const Conn& conn, const std::function<bool()>& body);

// ---- checks every local write shares ----

// A statement that must change exactly one row: any other count is the Error text_template with the
// count in place of its "{}".
void expect_one(int64_t changed, std::string_view text_template);

// A title as stored (topics, tasks, board columns): trimmed of Unicode White_Space; a blank one is
// the Error empty_text, one over the content limit the content-length text.
std::string_view checked_title(std::string_view title, std::string_view empty_text);

}  // namespace qv
