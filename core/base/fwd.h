// Forward declarations of the types most headers name only by reference: the connection, the
// transaction guard and the storage failure (base/sql.h) and the space's clock (oplog/clock.h).
// A header that only passes them on includes this, so that it neither repeats the declarations
// nor pulls in the SQLite layer.
#pragma once

namespace qv {
class Conn;
class Transaction;
class SqlError;
namespace clock {
class Clock;
}
}  // namespace qv
