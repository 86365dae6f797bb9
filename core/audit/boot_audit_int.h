// Shared steps of the audits (internal to core/audit).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/db.h"
#include "base/error.h"
#include "base/sql.h"

namespace qv::sync::boot::detail {

// A count check: any count above 0 is the finding.
inline void fail_if_any(int64_t count, const std::string& text) {
  if (count > 0) throw Error(text);
}

}  // namespace qv::sync::boot::detail
