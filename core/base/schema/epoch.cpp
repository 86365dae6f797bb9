/*
 * Fills the table name into the op log template; the search ends because "oplog" contains no
 * placeholder.
 */
#include "base/schema/epoch.h"

namespace qv::epoch {

std::string render_oplog_ddl() {
  constexpr std::string_view placeholder = "{name}";
  std::string out(OPLOG_TABLE_DDL);
  for (size_t at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, at))
    out.replace(at, placeholder.size(), "oplog");
  return out;
}

}  // namespace qv::epoch
