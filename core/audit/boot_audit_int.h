// Shared steps of the audits (internal to core/audit).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/db.h"
#include "base/error.h"
#include "base/sql.h"

namespace qv::sync::boot::detail {

// Runs an audit body; a failing statement ends the audit with the database's own text.
template <class Body>
void audited(Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (const SqlError& e) {
    throw Error(db::sql_error_text(e));
  }
}

// A count check: any count above 0 is the finding.
inline void fail_if_any(int64_t count, const std::string& text) {
  if (count > 0) throw Error(text);
}

}  // namespace qv::sync::boot::detail
