// The SQLite layer: one connection type, prepared statements, typed row reads and the two query
// steps through which every module reads a space database.
//
// Read kinds never convert between storage classes: an INTEGER read as text is a wrong column type,
// never digits. Statements come from the connection's statement cache (base/stmt_cache.h): a use
// gets a statement that no other use holds, reset and without bindings, and hands it back when done.
// A failure is a qv::SqlError exception; where "no row" is an answer, the *_opt forms return
// std::optional instead.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qv {

class StmtCache;

using Bytes = std::vector<uint8_t>;

enum class SqlErrorKind {
  Sqlite,            // prepare, bind or step failed: extended code and the connection's message
  NoRow,             // query_row found no row
  WrongParamCount,   // given, expected
  ColumnOutOfRange,  // index
  WrongColumnType,   // index, column name, storage class found
  Conversion,        // index, storage class, cause (TEXT that is not UTF-8)
};

class SqlError : public std::runtime_error {
 public:
  static SqlError sqlite(int extended_code, std::string message);
  static SqlError no_row();
  static SqlError wrong_param_count(int given, int expected);
  static SqlError column_out_of_range(int index);
  static SqlError wrong_column_type(int index, std::string name, std::string storage_class);
  static SqlError conversion(int index, std::string storage_class, std::string cause);

  SqlErrorKind kind() const { return kind_; }
  int code() const { return code_; }                  // extended result code (Sqlite kind)
  int primary_code() const { return code_ & 0xFF; }
  const std::string& message() const { return message_; }  // SQLite's message (Sqlite kind)
  int index() const { return index_; }
  int given() const { return given_; }
  int expected() const { return expected_; }
  const std::string& column_name() const { return column_name_; }
  const std::string& storage_class() const { return storage_class_; }
  // True for constraint violations: CHECK, NOT NULL, UNIQUE, foreign key, a trigger's RAISE.
  bool is_constraint() const;

 private:
  SqlError(SqlErrorKind kind, std::string rendering) : std::runtime_error(std::move(rendering)), kind_(kind) {}
  SqlErrorKind kind_;
  int code_ = 0;
  std::string message_;
  int index_ = -1, given_ = 0, expected_ = 0;
  std::string column_name_, storage_class_;
};

// One bound parameter value. Text and blobs given as lvalues are borrowed for the call; rvalues are
// owned. NULL is std::nullopt / nullptr.
class Param {
 public:
  Param(std::nullptr_t) {}
  Param(std::nullopt_t) {}
  Param(int v) : value_(static_cast<int64_t>(v)) {}
  Param(int64_t v) : value_(v) {}
  Param(uint32_t v) : value_(static_cast<int64_t>(v)) {}
  Param(const char* v) : value_(std::string_view(v)) {}
  Param(std::string_view v) : value_(v) {}
  Param(const std::string& v) : value_(std::string_view(v)) {}
  Param(std::string&& v) : value_(std::move(v)) {}
  Param(std::span<const uint8_t> v) : value_(v) {}
  Param(const Bytes& v) : value_(std::span<const uint8_t>(v)) {}
  Param(Bytes&& v) : value_(std::move(v)) {}
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }
  Param(bool) = delete;  // say 0 or 1

  using Value = std::variant<std::monostate, int64_t, std::string_view, std::string, std::span<const uint8_t>, Bytes>;
  const Value& value() const { return value_; }

 private:
  Value value_;
};
using Params = std::vector<Param>;

// The one connection type. Owns the sqlite3 handle and its statement cache.
// REQUIRES: used by one thread at a time (the space's "db" mutex); the cache shares that guard.
class Conn {
 public:
  Conn();
  explicit Conn(sqlite3* handle);
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Opens with the given sqlite3_open_v2 flags; throws SqlError.
  static Conn open(const std::string& path, int flags);

  sqlite3* raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  bool in_transaction() const;
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  // Finalizes the cached statements, then closes. A statement still in use keeps the handle alive
  // (sqlite3_close_v2) until it is finalized.
  void close();

  // Finalizes every idle cached statement, so that only statements in use remain prepared on the
  // handle: a caller that refuses to close while statements exist calls this first.
  void drop_cached_statements() const;

  // Installs an authorizer (nullptr removes it). Cached statements are finalized first: they were
  // authorized when prepared, and the new authorizer must see every statement that runs under it.
  using Authorizer = int (*)(void*, int, const char*, const char*, const char*, const char*);
  void set_authorizer(Authorizer authorizer, void* context) const;

  // Idle statements in the cache (for tests and diagnostics).
  size_t cached_statement_count() const;

 private:
  friend class Stmt;
  sqlite3* db_ = nullptr;
  std::unique_ptr<StmtCache> cache_;  // null only for a connection without a handle
};

// One column read of the current row. The row functions call these by column index.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  std::string text(int index) const;
  std::optional<std::string> text_or_null(int index) const;
  // The text read where SQLite holds it, without a copy; read kinds as for text.
  // REQUIRES: used before the statement steps again or is reset.
  std::string_view text_view(int index) const;
  int64_t integer(int index) const;
  std::optional<int64_t> integer_or_null(int index) const;
  bool boolean(int index) const;
  Bytes bytes(int index) const;
  // The BLOB's bytes where SQLite holds them, without a copy; read kinds as for bytes.
  // REQUIRES: used before the statement steps again or is reset.
  std::span<const uint8_t> blob(int index) const;
  int column_count() const;

 private:
  int checked_type(int index) const;  // the storage class; throws ColumnOutOfRange
  [[noreturn]] void wrong_type(int index, int type) const;
  sqlite3_stmt* stmt_;
};

// The reader of a one-column text answer.
inline std::string first_text(const Row& r) { return r.text(0); }

// A prepared statement taken from the connection's cache, or prepared there when no idle one has
// this text; handed back on destruction. A text that names an attached database is prepared for
// this use alone and finalized afterwards, so DETACH never meets a statement of it.
class Stmt {
 public:
  Stmt(const Conn& conn, std::string_view sql);
  Stmt(Stmt&& other) noexcept
      : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)), cached_(other.cached_) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // How texts and blobs are bound: Copied lets the values go as soon as bind returns; Borrowed
  // leaves them with the caller, who keeps them alive until the statement is reset and cleared
  // (the query steps below do, within one call).
  enum class Binding { Copied, Borrowed };
  // Checks the parameter count and binds ?1, ?2, ... in order (clears earlier bindings).
  void bind(const Params& params, Binding binding = Binding::Copied);
  // Steps once: true when a row is ready, false at the end; throws on any failure.
  bool step();
  void reset();
  // Resets and drops every binding (nothing borrowed is referenced afterwards).
  void reset_and_clear();
  Row row() const { return Row(stmt_); }
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  const Conn* conn_;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
};

[[noreturn]] void throw_last_error(const Conn& conn, int rc);

namespace detail {
template <class Fn>
using RowValue = std::invoke_result_t<Fn, const Row&>;
// Ends a query step's use of its statement: reset, and no borrowed binding left behind.
struct ResetOnExit {
  Stmt& stmt;
  ~ResetOnExit() { stmt.reset_and_clear(); }
};

// Collects rows in chunks (a small first one, then 1024 rows each) and joins them once at the end,
// so a long listing moves each row once instead of once per reallocation and never holds a
// half-empty doubled buffer; a short one returns its first chunk as it is.
template <class T>
class ChunkedRows {
 public:
  void push(T&& value) {
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
      chunks_.emplace_back();
      chunks_.back().reserve(chunks_.size() == 1 ? kFirstChunk : kChunk);
    }
    chunks_.back().push_back(std::move(value));
  }
  std::vector<T> take() && {
    if (chunks_.empty()) return {};
    if (chunks_.size() == 1) return std::move(chunks_.front());
    size_t total = 0;
    for (const std::vector<T>& chunk : chunks_) total += chunk.size();
    std::vector<T> out = std::move(chunks_.front());
    out.reserve(total);
    for (size_t i = 1; i < chunks_.size(); ++i)
      for (T& value : chunks_[i]) out.push_back(std::move(value));
    return out;
  }

 private:
  static constexpr size_t kFirstChunk = 16, kChunk = 1024;
  std::vector<std::vector<T>> chunks_;
};
}  // namespace detail

// Single-row query step: binds, steps once, reads the row with fn. No row is SqlError NoRow.
template <class Fn>
detail::RowValue<Fn> query_row(Stmt& stmt, const Params& params, Fn&& fn) {
  detail::ResetOnExit reset{stmt};
  stmt.bind(params, Stmt::Binding::Borrowed);
  if (!stmt.step()) throw SqlError::no_row();
  return fn(stmt.row());
}
template <class Fn>
detail::RowValue<Fn> query_row(const Conn& conn, std::string_view sql, const Params& params, Fn&& fn) {
  Stmt stmt(conn, sql);
  return query_row(stmt, params, std::forward<Fn>(fn));
}

// The optional form: no row is an absent answer; every other failure stays an error.
template <class Fn>
std::optional<detail::RowValue<Fn>> query_row_opt(const Conn& conn, std::string_view sql, const Params& params,
                                                  Fn&& fn) {
  Stmt stmt(conn, sql);
  detail::ResetOnExit reset{stmt};
  stmt.bind(params, Stmt::Binding::Borrowed);
  if (!stmt.step()) return std::nullopt;
  return fn(stmt.row());
}

// Row reader: every row's value in statement order; the first failure returns nothing collected.
template <class Fn>
std::vector<detail::RowValue<Fn>> query_rows(const Conn& conn, std::string_view sql, const Params& params, Fn&& fn) {
  Stmt stmt(conn, sql);
  detail::ResetOnExit reset{stmt};
  stmt.bind(params, Stmt::Binding::Borrowed);
  detail::ChunkedRows<detail::RowValue<Fn>> out;
  while (stmt.step()) out.push(fn(stmt.row()));
  return std::move(out).take();
}

// Row reader collecting column texts into a set (duplicates collapse).
template <class Fn>
std::set<std::string> query_text_set(const Conn& conn, std::string_view sql, const Params& params, Fn&& fn) {
  Stmt stmt(conn, sql);
  detail::ResetOnExit reset{stmt};
  stmt.bind(params, Stmt::Binding::Borrowed);
  std::set<std::string> out;
  while (stmt.step()) out.insert(fn(stmt.row()));
  return out;
}

// Integer step: column 0 of the one row, read as integer.
int64_t query_int(const Conn& conn, std::string_view sql, const Params& params = {});
// Existence probe: true when the statement yields a row.
bool query_exists(const Conn& conn, std::string_view sql, const Params& params = {});
// Pragma value read: "PRAGMA [schema.]name" through the integer step.
int64_t pragma_int(const Conn& conn, std::optional<std::string_view> schema, std::string_view name);

// Runs one statement to its end (rows, e.g. of RETURNING, are skipped); returns the rows changed.
int64_t exec(const Conn& conn, std::string_view sql, const Params& params = {});
// Runs every statement of text in turn, stopping at the first error. A text of comments only
// runs nothing.
void exec_batch(const Conn& conn, std::string_view text);

// Transaction guard: rolls back unless committed.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  explicit Transaction(const Conn& conn, Mode mode = Mode::Immediate);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();
  void rollback();

 private:
  const Conn* conn_;
  bool open_ = true;
};

}  // namespace qv
