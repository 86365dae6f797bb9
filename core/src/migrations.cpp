// The migration table of space databases. Append-only: a released version's text never changes.
#include "db.h"

namespace qv::db {

std::span<const Migration> migrations() { return {}; }

}  // namespace qv::db
