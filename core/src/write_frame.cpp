/*
 * Runs a body inside a transaction that commits only when the body reports a change, and rethrows
 * SQL failures as Error.
 */
#include "write_frame.h"

#include "error.h"
#include "replay.h"

namespace qv {

void throw_sql_as_error(const SqlError& error) { throw Error(replay::sql_error_text(error)); }

void in_write_transaction_if_changed(const Conn& conn, const std::function<bool()>& body) {
  try {
    Transaction tx(conn);
    if (body())
      tx.commit();
    else
      tx.rollback();
  } catch (const SqlError& e) {
    throw_sql_as_error(e);
  }
}

}  // namespace qv
