// The frame of every local write of the notebook: one write transaction that holds the row changes
// and their operations; whatever the body throws rolls both back, and a storage failure reaches the
// user as SQLite's own text.
#pragma once

#include <functional>
#include <type_traits>

#include "base/sql.h"

namespace qv {

// Throws the storage failure as a qv::Error carrying SQLite's text.
[[noreturn]] void throw_sql_as_error(const SqlError& error);

// Runs body inside one write transaction and commits; returns what body returns. A SqlError (from
// BEGIN, a statement or COMMIT) is thrown as qv::Error with SQLite's text.
template <class Body>
std::invoke_result_t<Body&> in_write_transaction(const Conn& conn, Body&& body) {
  try {
    Transaction tx(conn);
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
      body();
      tx.commit();
    } else {
      auto result = body();
      tx.commit();
      return result;
    }
  } catch (const SqlError& e) {
    throw_sql_as_error(e);
  }
}

// As in_write_transaction, but commits only when body answers true (something changed); an answer
// of false rolls back, so a write that turned out to be a no-op leaves nothing behind.
void in_write_transaction_if_changed(const Conn& conn, const std::function<bool()>& body);

}  // namespace qv
