#include "notebook/write_frame.h"

#include "base/error.h"
#include "base/db.h"

namespace qv {

void throw_sql_as_error(const SqlError& error) { throw Error(db::sql_error_text(error)); }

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
