#include "notebook/write_frame.h"

#include "base/error.h"

namespace qv {

void throw_sql_as_error(const SqlError& error) { throw Error(db::failure_text(error)); }

void in_write_transaction_if_changed(const Conn& conn, const std::function<bool()>& body) {
  with_storage_text([&] {
    Transaction tx(conn);
    if (body())
      tx.commit();
    else
      tx.rollback();
  });
}

}  // namespace qv
