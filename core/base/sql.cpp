/*
 * Carries SQL text from a connection through a prepared statement to typed column values, turning
 * SQLite result codes into SqlError exceptions. A Stmt takes its statement from the cache inside
 * Conn or prepares one, then bind, step and the Row reads follow in that order, and the destructor
 * gives the statement back or finalizes it. The query steps reset and unbind before that
 * hand-back. A Stmt keeps a pointer to its Conn, so the Conn object must outlive it; exec_batch
 * works on the raw handle without the cache, and Transaction issues its BEGIN and COMMIT through
 * exec.
 */
#include "base/sql.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <climits>

#include "base/stmt_cache.h"
#include "base/util/text.h"

namespace qv {
namespace {

// Texts and statements this large are refused before SQLite sees them ("too big").
constexpr size_t kTooBig = static_cast<size_t>(INT_MAX);

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// ---- SqlError ----

SqlError SqlError::sqlite(int extended_code, std::string message) {
  if (message.empty()) message = sqlite3_errstr(extended_code);
  // The message is copied into what() here and only afterwards moved into message_; the order
  // matters.
  SqlError e(SqlErrorKind::Sqlite, message);
  e.code_ = extended_code;
  e.message_ = std::move(message);
  return e;
}

SqlError SqlError::no_row() { return SqlError(SqlErrorKind::NoRow, "Query returned no rows"); }

SqlError SqlError::wrong_param_count(int given, int expected) {
  SqlError e(SqlErrorKind::WrongParamCount,
             fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", given, expected));
  e.given_ = given;
  e.expected_ = expected;
  return e;
}

SqlError SqlError::column_out_of_range(int index) {
  SqlError e(SqlErrorKind::ColumnOutOfRange, fmt::format("Invalid column index: {}", index));
  e.index_ = index;
  return e;
}

SqlError SqlError::wrong_column_type(int index, std::string name, std::string storage_class) {
  SqlError e(SqlErrorKind::WrongColumnType,
             fmt::format("Invalid column type {} at index: {}, name: {}", storage_class, index, name));
  e.index_ = index;
  e.column_name_ = std::move(name);
  e.storage_class_ = std::move(storage_class);
  return e;
}

SqlError SqlError::conversion(int index, std::string storage_class, std::string cause) {
  SqlError e(SqlErrorKind::Conversion,
             fmt::format("Conversion error from type {} at index: {}, {}", storage_class, index, cause));
  e.index_ = index;
  e.storage_class_ = std::move(storage_class);
  return e;
}

// Masking to the low byte lets every extended form match: a UNIQUE violation is 2067, and 2067 &
// 0xFF is 19, SQLITE_CONSTRAINT.
bool SqlError::is_constraint() const { return kind_ == SqlErrorKind::Sqlite && primary_code() == SQLITE_CONSTRAINT; }

void throw_last_error(const Conn& conn, int rc) {
  int code = conn.raw() ? sqlite3_extended_errcode(conn.raw()) : rc;
  // The connection's extended code is used only if it describes the same failure as rc. With rc 19
  // and a stored 2067 the low bytes agree and 2067 is kept; with a stored 0 they differ and rc
  // itself is reported.
  if ((code & 0xFF) != (rc & 0xFF)) code = rc;
  throw SqlError::sqlite(code, conn.raw() ? sqlite3_errmsg(conn.raw()) : sqlite3_errstr(rc));
}

// ---- Conn ----

Conn::Conn() = default;
Conn::Conn(sqlite3* handle) : db_(handle), cache_(handle ? std::make_unique<StmtCache>(handle) : nullptr) {}
Conn::Conn(Conn&& other) noexcept : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  // Without this test a self-move would close the very handle it is about to take over.
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

// Defined here because destroying cache_ needs the complete StmtCache type, which the header only
// declares.
Conn::~Conn() { close(); }

void Conn::close() {
  // Idle statements go first, so the handle closes at once unless a statement is still in use.
  cache_.reset();
  if (db_) sqlite3_close_v2(db_);
  // Clearing the handle makes a second close, or the destructor after an explicit close, do
  // nothing.
  db_ = nullptr;
}

void Conn::drop_cached_statements() const {
  if (cache_) cache_->drop_idle();
}

void Conn::set_authorizer(Authorizer authorizer, void* context) const {
  drop_cached_statements();
  sqlite3_set_authorizer(db_, authorizer, context);
}

size_t Conn::cached_statement_count() const { return cache_ ? cache_->idle_count() : 0; }

Conn Conn::open(const std::string& path, int flags) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  // SQLite usually returns a handle even when opening fails. Wrapping it before rc is checked
  // means the throw below still closes it, after the error message has been read from it.
  Conn conn(handle);
  if (rc != SQLITE_OK) {
    if (!handle) throw SqlError::sqlite(rc, sqlite3_errstr(rc));
    throw_last_error(conn, rc);
  }
  sqlite3_extended_result_codes(handle, 1);
  return conn;
}

bool Conn::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
int64_t Conn::changes() const { return sqlite3_changes64(db_); }
int64_t Conn::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(stmt_); }

int Row::checked_type(int index) const {
  // Column indexes start at 0, unlike parameter positions: with 3 columns, 0 to 2 pass and 3 or -1
  // throws. SQLite leaves the result of an out-of-range read undefined, so the check comes first.
  if (index < 0 || index >= sqlite3_column_count(stmt_)) throw SqlError::column_out_of_range(index);
  return sqlite3_column_type(stmt_, index);
}

void Row::wrong_type(int index, int type) const {
  const char* name = sqlite3_column_name(stmt_, index);
  throw SqlError::wrong_column_type(index, name ? name : "", storage_class_name(type));
}

namespace {

std::string_view checked_text(sqlite3_stmt* stmt, int index) {
  // Text is fetched before its length, so that sqlite3_column_bytes counts the UTF-8 form just
  // produced. Taking the length from SQLite also keeps embedded NUL bytes. The view points into
  // SQLite's memory.
  auto data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  std::string_view value(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt, index)));
  if (!util::is_valid_utf8(value)) throw SqlError::conversion(index, "Text", "invalid utf-8 sequence");
  return value;
}

}  // namespace

std::optional<std::string> Row::text_or_null(int index) const {
  int type = checked_type(index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) wrong_type(index, type);
  return std::string(checked_text(stmt_, index));
}

std::string_view Row::text_view(int index) const {
  int type = checked_type(index);
  if (type != SQLITE_TEXT) wrong_type(index, type);
  return checked_text(stmt_, index);
}

std::string Row::text(int index) const { return std::string(text_view(index)); }

std::optional<int64_t> Row::integer_or_null(int index) const {
  int type = checked_type(index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) wrong_type(index, type);
  return sqlite3_column_int64(stmt_, index);
}

int64_t Row::integer(int index) const {
  int type = checked_type(index);
  if (type != SQLITE_INTEGER) wrong_type(index, type);
  return sqlite3_column_int64(stmt_, index);
}

// Any non-zero integer counts as true, so 2 and -1 do too; NULL throws, as in integer.
bool Row::boolean(int index) const { return integer(index) != 0; }

std::span<const uint8_t> Row::blob(int index) const {
  int type = checked_type(index);
  if (type != SQLITE_BLOB) wrong_type(index, type);
  auto data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  // SQLite returns a null pointer for a zero-length BLOB, which becomes an empty span. NULL
  // columns were already rejected by the type check.
  return data ? std::span<const uint8_t>(data, static_cast<size_t>(n)) : std::span<const uint8_t>();
}

Bytes Row::bytes(int index) const {
  std::span<const uint8_t> data = blob(index);
  return Bytes(data.begin(), data.end());
}

// ---- Stmt ----

Stmt::Stmt(const Conn& conn, std::string_view sql) : conn_(&conn) {
  // The limit also keeps the cast to int in the prepare call below from overflowing.
  if (sql.size() >= kTooBig) throw SqlError::sqlite(SQLITE_TOOBIG, "string or blob too big");
  StmtCache* cache = conn.cache_.get();
  cached_ = cache && !names_attached_schema(conn.raw(), sql);
  // On a cache hit cached_ stays true, so the destructor gives the statement back instead of
  // finalizing it.
  if (cached_ && (stmt_ = cache->take(sql))) return;
  // No tail pointer is requested, so just the first statement in the text is compiled; exec_batch
  // handles several.
  int rc = sqlite3_prepare_v3(conn.raw(), sql.data(), static_cast<int>(sql.size()),
                              cached_ ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr);
  if (rc != SQLITE_OK) throw_last_error(conn, rc);
  // Empty or comment-only text prepares without error but yields no statement, which is refused
  // here before anything can step it.
  if (!stmt_) throw SqlError::sqlite(SQLITE_MISUSE, "statement text holds no statement");
  if (cached_) cache->adopt(sql, stmt_);
}

Stmt::~Stmt() {
  if (!stmt_) return;
  // Once the connection has been closed its cache is gone, and a statement still out is finalized
  // here instead, which lets SQLite release the handle it kept alive.
  if (cached_ && conn_->cache_)
    conn_->cache_->give_back(stmt_);
  else
    sqlite3_finalize(stmt_);
}

void Stmt::bind(const Params& params, Binding binding) {
  // SQLite reports the highest parameter number, not how many appear: SQL using only ?1 and ?3
  // needs 3 values. A statement that was stepped must be reset before bind, or SQLite refuses the
  // new values.
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(params.size()) != expected)
    throw SqlError::wrong_param_count(static_cast<int>(params.size()), expected);
  sqlite3_clear_bindings(stmt_);
  const auto lifetime = binding == Binding::Borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT;
  for (int i = 0; i < expected; ++i) {
    int rc = SQLITE_OK;
    int pos = i + 1;
    auto bind_text = [&](std::string_view text) {
      if (text.size() >= kTooBig) throw SqlError::sqlite(SQLITE_TOOBIG, "string or blob too big");
      // A zero-length text still binds TEXT (never NULL): pass a non-null pointer.
      return sqlite3_bind_text64(stmt_, pos, text.data() ? text.data() : "", text.size(), lifetime,
                                 SQLITE_UTF8);
    };
    auto bind_blob = [&](std::span<const uint8_t> blob) {
      if (blob.size() >= kTooBig) throw SqlError::sqlite(SQLITE_TOOBIG, "string or blob too big");
      // Binding a null pointer as a blob would store NULL, so an empty span is bound as a
      // zero-length BLOB.
      return blob.empty() ? sqlite3_bind_zeroblob(stmt_, pos, 0)
                          : sqlite3_bind_blob64(stmt_, pos, blob.data(), blob.size(), lifetime);
    };
    // A reference, not a copy: under Borrowed, SQLite keeps pointers into strings and byte vectors
    // owned by params, so params itself must live until the bindings are cleared.
    const auto& v = params[static_cast<size_t>(i)].value();
    // The case numbers follow the order of alternatives in Param::Value; change both together.
    switch (v.index()) {
      case 0: rc = sqlite3_bind_null(stmt_, pos); break;
      case 1: rc = sqlite3_bind_int64(stmt_, pos, std::get<1>(v)); break;
      case 2: rc = bind_text(std::get<2>(v)); break;
      case 3: rc = bind_text(std::get<3>(v)); break;
      case 4: rc = bind_blob(std::get<4>(v)); break;
      case 5: rc = bind_blob(std::get<5>(v)); break;
    }
    if (rc != SQLITE_OK) throw_last_error(*conn_, rc);
  }
}

bool Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_last_error(*conn_, rc);
}

// Bindings survive a reset, so the statement can run again with the same values. The returned code
// only repeats a failure that step has already thrown.
void Stmt::reset() { sqlite3_reset(stmt_); }

void Stmt::reset_and_clear() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// ---- steps ----

int64_t query_int(const Conn& conn, std::string_view sql, const Params& params) {
  // An aggregate such as max() over an empty table yields a row holding NULL, so it fails as a
  // wrong column type, not as NoRow.
  return query_row(conn, sql, params, [](const Row& r) { return r.integer(0); });
}

bool query_exists(const Conn& conn, std::string_view sql, const Params& params) {
  return query_row_opt(conn, sql, params, [](const Row&) { return true; }).has_value();
}

int64_t pragma_int(const Conn& conn, std::optional<std::string_view> schema, std::string_view name) {
  std::string sql = "PRAGMA ";
  if (schema) sql.append(*schema).push_back('.');
  sql.append(name);
  return query_int(conn, sql);
}

int64_t exec(const Conn& conn, std::string_view sql, const Params& params) {
  Stmt stmt(conn, sql);
  // Declared after stmt and therefore destroyed first: the statement is reset and its borrowed
  // bindings dropped before it is handed back, also when bind or step throws.
  detail::ResetOnExit reset{stmt};
  stmt.bind(params, Stmt::Binding::Borrowed);
  while (stmt.step()) {
  }
  // SQLite's count belongs to the last completed INSERT, UPDATE or DELETE; after another kind of
  // statement, such as BEGIN, the earlier count is returned.
  return conn.changes();
}

void exec_batch(const Conn& conn, std::string_view text) {
  if (text.size() >= kTooBig) throw SqlError::sqlite(SQLITE_TOOBIG, "string or blob too big");
  const char* tail = text.data();
  const char* end = text.data() + text.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    // Each statement is compiled only after the previous one has run, so in "CREATE TABLE t(x);
    // INSERT INTO t VALUES(1)" the INSERT finds its table. The remaining byte count bounds the
    // read, as the view need not end in NUL. No transaction is opened here, so work done before an
    // error is not undone by this function.
    int rc = sqlite3_prepare_v2(conn.raw(), tail, static_cast<int>(end - tail), &raw, &next);
    if (rc != SQLITE_OK) throw_last_error(conn, rc);
    if (!raw && next == tail) break;  // a NUL byte: SQLite reads no further, and neither do we
    tail = next;
    if (!raw) continue;  // only white space or comments were left
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      // Code and message are copied before sqlite3_finalize, which may overwrite the connection's
      // error state.
      int code = sqlite3_extended_errcode(conn.raw());
      std::string message = sqlite3_errmsg(conn.raw());
      sqlite3_finalize(raw);
      throw SqlError::sqlite(code, message);
    }
    sqlite3_finalize(raw);
  }
}

// ---- Transaction ----

Transaction::Transaction(const Conn& conn, Mode mode) : conn_(&conn) {
  // IMMEDIATE takes the write lock now, while a plain BEGIN waits until a statement needs a lock.
  // SQLite rejects BEGIN inside an open transaction, so guards cannot nest; if it throws, the
  // destructor does not run.
  exec(conn, mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (open_) rollback();
}

void Transaction::commit() {
  open_ = false;
  try {
    exec(*conn_, "COMMIT");
  } catch (...) {
    // A COMMIT that fails, for example with SQLITE_BUSY, can leave the transaction open, and open_
    // is already false, so the destructor would not end it. Calling sqlite3_exec directly ignores
    // a rollback failure and keeps the COMMIT error as the one rethrown.
    if (conn_->in_transaction()) sqlite3_exec(conn_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void Transaction::rollback() {
  open_ = false;
  // SQLite may already have rolled back on its own (e.g. after SQLITE_FULL); then there is nothing to do.
  if (conn_->in_transaction()) sqlite3_exec(conn_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace qv
