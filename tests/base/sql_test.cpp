#include "base/sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <tuple>

#include "base/db.h"
#include "base/stmt_cache.h"

namespace qv {
namespace {

// Row order matters: the tests address these values by rowid, 1 for NULL up to 7 for the broken
// text. Column v has no declared type, so SQLite stores each value in the class it was written
// with. The last row is TEXT whose bytes C3 28 are not valid UTF-8.
Conn memory_db() {
  Conn conn = Conn::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  exec_batch(conn,
             "CREATE TABLE t (v);"
             "INSERT INTO t VALUES (NULL), (7), (2.5), ('text'), (x'00ff'), (x''), (CAST(x'C328' AS TEXT));");
  return conn;
}

// Runs a read that must throw and returns the kind of its SqlError; other exceptions pass through
// to the test runner. A read that succeeds is recorded as a failure here, so the Sqlite returned
// afterwards cannot make a test pass by accident.
SqlErrorKind kind_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const SqlError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "read succeeded";
  return SqlErrorKind::Sqlite;
}

// Every read kind against every storage class: no conversion ever happens.
TEST(QueryRow, ReadKindsNeverConvertStorageClasses) {
  Conn conn = memory_db();
  auto value_sql = [](int rowid) { return "SELECT v FROM t WHERE rowid = " + std::to_string(rowid); };
  // Starts at 1 and follows the INSERT order in memory_db(), so an enumerator is also the rowid
  // that value_sql selects.
  enum Row_ { Null = 1, Int, Real, Text, Blob, EmptyBlob, BadUtf8 };
  using K = SqlErrorKind;
  // The read callback holds its own expectations on the value. An empty error means the read must
  // not throw; otherwise the kind must match exactly.
  struct Case {
    int row;
    std::function<void(const Row&)> read;
    std::optional<K> error;
  };
  // NULL is a type error for the plain readers and an empty optional for the _or_null ones.
  // BadUtf8 has the TEXT class, so it passes the type check and fails later, as Conversion. Asking
  // for column 1 of a one-column result gives ColumnOutOfRange, not a type error.
  const std::vector<Case> cases = {
      {Text, [](const Row& r) { EXPECT_EQ(r.text(0), "text"); }, {}},
      {Int, [](const Row& r) { r.text(0); }, K::WrongColumnType},
      {Null, [](const Row& r) { r.text(0); }, K::WrongColumnType},
      {Blob, [](const Row& r) { r.text(0); }, K::WrongColumnType},
      {BadUtf8, [](const Row& r) { r.text(0); }, K::Conversion},
      {Null, [](const Row& r) { EXPECT_FALSE(r.text_or_null(0)); }, {}},
      {Real, [](const Row& r) { r.text_or_null(0); }, K::WrongColumnType},
      {Int, [](const Row& r) { EXPECT_EQ(r.integer(0), 7); }, {}},
      {Real, [](const Row& r) { r.integer(0); }, K::WrongColumnType},
      {Text, [](const Row& r) { r.integer(0); }, K::WrongColumnType},
      {Null, [](const Row& r) { r.integer(0); }, K::WrongColumnType},
      {Null, [](const Row& r) { EXPECT_FALSE(r.integer_or_null(0)); }, {}},
      {Int, [](const Row& r) { EXPECT_TRUE(r.boolean(0)); }, {}},
      {Null, [](const Row& r) { r.boolean(0); }, K::WrongColumnType},
      {Blob, [](const Row& r) { EXPECT_EQ(r.bytes(0), (Bytes{0x00, 0xff})); }, {}},
      {EmptyBlob, [](const Row& r) { EXPECT_TRUE(r.bytes(0).empty()); }, {}},
      {Text, [](const Row& r) { r.bytes(0); }, K::WrongColumnType},
      {Int, [](const Row& r) { r.integer(1); }, K::ColumnOutOfRange},
      // The uncopied views read by the same rules.
      {Text, [](const Row& r) { EXPECT_EQ(r.text_view(0), "text"); }, {}},
      {Int, [](const Row& r) { r.text_view(0); }, K::WrongColumnType},
      {BadUtf8, [](const Row& r) { r.text_view(0); }, K::Conversion},
      {Blob, [](const Row& r) { EXPECT_EQ(Bytes(r.blob(0).begin(), r.blob(0).end()), (Bytes{0x00, 0xff})); }, {}},
      {EmptyBlob, [](const Row& r) { EXPECT_TRUE(r.blob(0).empty()); }, {}},
      {Text, [](const Row& r) { r.blob(0); }, K::WrongColumnType},
  };
  for (const Case& c : cases) {
    // All cases share the same assertion lines, so the trace is what tells which row failed.
    SCOPED_TRACE("row " + std::to_string(c.row));
    // The read returns nothing, so the wrapper returns a dummy 0 as the result that query_row
    // passes on.
    auto run = [&] { query_row(conn, value_sql(c.row), {}, [&](const Row& r) { c.read(r); return 0; }); };
    if (c.error)
      EXPECT_EQ(kind_of(run), *c.error);
    else
      EXPECT_NO_THROW(run());
  }
  // Boolean reads any non-zero integer as true.
  EXPECT_TRUE(query_row(conn, "SELECT 2", {}, [](const Row& r) { return r.boolean(0); }));
  EXPECT_FALSE(query_row(conn, "SELECT 0", {}, [](const Row& r) { return r.boolean(0); }));
}

// The statement is an INSERT with RETURNING, so a single step would already add a row. The
// unchanged count of 7 at the end shows that both the surplus and the missing parameter are caught
// before the first step.
TEST(QueryRow, WrongParameterCountStepsNothing) {
  Conn conn = memory_db();
  for (auto [given, expected] : {std::pair{2, 1}, std::pair{0, 1}}) {
    Params params(static_cast<size_t>(given), Param(1));
    try {
      query_row(conn, "INSERT INTO t VALUES (?1) RETURNING v", params, [](const Row& r) { return r.integer(0); });
      FAIL();
    } catch (const SqlError& e) {
      EXPECT_EQ(e.kind(), SqlErrorKind::WrongParamCount);
      EXPECT_EQ(e.given(), given);
      EXPECT_EQ(e.expected(), expected);
    }
  }
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t"), 7);
}

// Separates three outcomes: no row, a row holding NULL, and a read that fails. The plain form
// throws NoRow for the first, while query_row_opt returns an empty optional.
TEST(QueryRow, NoRowAndTheOptionalForm) {
  Conn conn = memory_db();
  EXPECT_EQ(kind_of([&] { query_int(conn, "SELECT 1 FROM t WHERE 0"); }), SqlErrorKind::NoRow);
  auto text_or_null = [](const Row& r) { return r.text_or_null(0); };
  // Missing row versus a present row whose column is NULL.
  auto missing = query_row_opt(conn, "SELECT v FROM t WHERE rowid = 99", {}, text_or_null);
  // The result is an optional inside an optional: the outer one says that the row exists, the
  // inner one that its column is NULL.
  auto null_col = query_row_opt(conn, "SELECT v FROM t WHERE rowid = 1", {}, text_or_null);
  EXPECT_FALSE(missing.has_value());
  ASSERT_TRUE(null_col.has_value());
  EXPECT_FALSE(null_col->has_value());
  // Only no-row becomes absent: a failing read stays an error.
  EXPECT_EQ(kind_of([&] { query_row_opt(conn, "SELECT v FROM t WHERE rowid = 2", {}, text_or_null); }),
            SqlErrorKind::WrongColumnType);
  // The bound 7 equals the integer in row 2, while no row holds 8.
  EXPECT_TRUE(query_exists(conn, "SELECT 1 FROM t WHERE v = ?1", {7}));
  EXPECT_FALSE(query_exists(conn, "SELECT 1 FROM t WHERE v = ?1", {8}));
}

// sqlite3_bind_text binds NULL when it gets a null pointer, so an empty string needs a non-null
// one to stay TEXT. Both std::string() and a literal "" are tried, one for writing and one for the
// lookup.
TEST(QueryRow, EmptyTextBindsTextNotNull) {
  Conn conn = memory_db();
  exec(conn, "INSERT INTO t VALUES (?1)", {std::string()});
  // Row 6 is an empty BLOB, which SQLite does not treat as equal to empty TEXT, so only the row
  // just inserted counts.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t WHERE v = ?1", {""}), 1);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t WHERE v IS NULL"), 1);
  // An explicit nullptr does bind NULL, taking the count from the one seeded row to two.
  exec(conn, "INSERT INTO t VALUES (?1)", {nullptr});
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t WHERE v IS NULL"), 2);
}

// Both columns are read as arguments of make_tuple, so the integer 5 in the second one throws
// before a tuple exists and before the flag is set.
TEST(QueryRow, SecondColumnFailureDeliversNothing) {
  Conn conn = memory_db();
  bool delivered = false;
  EXPECT_EQ(kind_of([&] {
              query_row(conn, "SELECT 'a', 5", {}, [&](const Row& r) {
                auto t = std::make_tuple(r.text(0), r.text(1));
                delivered = true;
                return t;
              });
            }),
            SqlErrorKind::WrongColumnType);
  EXPECT_FALSE(delivered);
}

// Rows 'a' and 'b' have been read by the time the integer 3 fails. The exception replaces the
// result, so the caller never sees a partial list.
TEST(QueryRows, ThirdRowFailureReturnsNoRows) {
  Conn conn = memory_db();
  exec_batch(conn, "CREATE TABLE r (v); INSERT INTO r VALUES ('a'), ('b'), (3), ('d');");
  EXPECT_EQ(kind_of([&] { query_rows(conn, "SELECT v FROM r ORDER BY rowid", {}, [](const Row& r) { return r.text(0); }); }),
            SqlErrorKind::WrongColumnType);
  // Filtering on typeof skips the 3, so the same reader now gets through the table.
  auto rows = query_rows(conn, "SELECT v FROM r WHERE typeof(v) = 'text' ORDER BY rowid", {},
                         [](const Row& r) { return r.text(0); });
  EXPECT_EQ(rows, (std::vector<std::string>{"a", "b", "d"}));
}

TEST(QueryRows, SetCollapsesDuplicates) {
  Conn conn = memory_db();
  // UNION ALL keeps duplicates, so three rows come out of SQLite and it is the set that merges the
  // two 'a' values.
  auto set = query_text_set(conn, "SELECT 'a' UNION ALL SELECT 'b' UNION ALL SELECT 'a'", {},
                            [](const Row& r) { return r.text(0); });
  EXPECT_EQ(set, (std::set<std::string>{"a", "b"}));
}

TEST(Sql, FailuresCarryExtendedCodeAndMessage) {
  Conn conn = memory_db();
  exec_batch(conn, "CREATE TABLE u (k TEXT PRIMARY KEY NOT NULL); INSERT INTO u VALUES ('x');");
  try {
    exec(conn, "INSERT INTO u VALUES ('x')");
    FAIL();
  } catch (const SqlError& e) {
    EXPECT_EQ(e.kind(), SqlErrorKind::Sqlite);
    // An extended code carries the primary one in its low byte: SQLITE_CONSTRAINT_PRIMARYKEY is 19
    // | 6 << 8 = 1555. This comparison would fail if only the primary code 19 were kept.
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_TRUE(e.is_constraint());
    // SQLite words a primary key clash on such a table as a failed UNIQUE constraint, so that is
    // the word to look for.
    EXPECT_NE(e.message().find("UNIQUE"), std::string::npos);
  }
  try {
    // The misspelt keyword fails while the statement is compiled, so this covers errors that come
    // before any step.
    exec(conn, "SELEC 1");
    FAIL();
  } catch (const SqlError& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_ERROR);
    EXPECT_FALSE(e.is_constraint());
  }
}

TEST(Sql, BlobsRoundTripAndTransactionsRollBackUnlessCommitted) {
  Conn conn = memory_db();
  Bytes bytes = {1, 2, 3};
  {
    // The scope ends without commit(), so the destructor rolls the insert back and the count below
    // is 0.
    Transaction tx(conn);
    exec(conn, "INSERT INTO t VALUES (?1)", {bytes});
  }
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t WHERE v = x'010203'"), 0);
  {
    Transaction tx(conn);
    exec(conn, "INSERT INTO t VALUES (?1)", {bytes});
    tx.commit();
  }
  EXPECT_EQ(query_row(conn, "SELECT v FROM t WHERE v = x'010203'", {}, [](const Row& r) { return r.bytes(0); }), bytes);
  EXPECT_FALSE(conn.in_transaction());
}

// A text given with its terminating NUL (or with one inside) ends there, as SQLite itself reads it,
// instead of preparing the empty rest forever.
TEST(Sql, BatchTextEndsAtANulByte) {
  Conn conn = memory_db();
  static constexpr char kText[] = "INSERT INTO t VALUES ('first');\0INSERT INTO t VALUES ('second');";
  // The explicit length takes in the bytes after the inner NUL. A view made from the bare pointer
  // would stop there and the second INSERT would never reach exec_batch.
  exec_batch(conn, std::string_view(kText, sizeof kText - 1));
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t WHERE v = 'first'"), 1);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t WHERE v = 'second'"), 0);
  static constexpr char kTerminated[] = "INSERT INTO t VALUES ('third');";
  // Here the length is the full sizeof, so the last byte of the view is the terminating NUL
  // itself.
  exec_batch(conn, std::string_view(kTerminated, sizeof kTerminated));
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t WHERE v = 'third'"), 1);
}

TEST(Sql, PragmaReadWithSchemaPrefix) {
  Conn conn = memory_db();
  exec(conn, "ATTACH DATABASE ':memory:' AS boot");
  exec(conn, "PRAGMA boot.user_version = 5");
  EXPECT_EQ(pragma_int(conn, "boot", "user_version"), 5);
  EXPECT_EQ(pragma_int(conn, std::nullopt, "user_version"), 0);
}


// ---- the connection's statement cache ----

sqlite3_stmt* raw_of(const Conn& conn, std::string_view sql) { return Stmt(conn, sql).raw(); }

TEST(StmtCache, HandsBackAStatementResetAndWithoutBindings) {
  Conn conn = memory_db();
  // Column 0 echoes the parameter, so a binding that survives reuse would show up in the result;
  // column 1 is the 7 of row 2.
  const std::string sql = "SELECT ?1, v FROM t WHERE rowid = 2";
  sqlite3_stmt* first = nullptr;
  {
    Stmt stmt(conn, sql);
    stmt.bind({"left behind?"});
    ASSERT_TRUE(stmt.step());  // left mid-result: the cache resets it
    first = stmt.raw();
  }
  Stmt again(conn, sql);
  EXPECT_EQ(again.raw(), first);  // the same compiled statement, not a new prepare
  ASSERT_TRUE(again.step());
  // SQLite reads an unbound parameter as NULL, so an empty value here means the earlier text was
  // cleared.
  EXPECT_FALSE(again.row().text_or_null(0));
  EXPECT_EQ(again.row().integer(1), 7);
  // The query steps bind without copying: nothing of theirs stays bound after the call.
  std::string text = "borrowed";
  EXPECT_EQ(query_row(conn, "SELECT ?1", {text}, [](const Row& r) { return r.text(0); }), "borrowed");
  // Uses the same text as the query_row call above, so a binding left in the cached statement
  // would be visible here.
  Stmt after(conn, "SELECT ?1");
  ASSERT_TRUE(after.step());
  EXPECT_FALSE(after.row().text_or_null(0));
}

// If both levels shared one statement, the inner run would reset the outer one and disturb its
// loop. With separate statements the outer loop yields 1 and 2, and the inner query gives 1 and 2
// for each, hence four pairs.
TEST(StmtCache, NestedUsesOfOneTextGetTwoStatements) {
  Conn conn = memory_db();
  const std::string sql = "SELECT rowid FROM t WHERE rowid <= ?1 ORDER BY rowid";
  std::vector<std::pair<int64_t, int64_t>> pairs;
  {
    Stmt outer(conn, sql);
    outer.bind({2});
    while (outer.step()) {
      const int64_t a = outer.row().integer(0);
      // The inner query runs the same text while the outer one is mid-way.
      for (int64_t b : query_rows(conn, sql, {2}, [](const Row& r) { return r.integer(0); })) pairs.push_back({a, b});
      // query_rows has already handed its statement back, so this use can take that one, and two
      // statements are enough for the whole test.
      Stmt inner(conn, sql);
      EXPECT_NE(inner.raw(), outer.raw());
    }
  }
  EXPECT_EQ(pairs, (std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {1, 2}, {2, 1}, {2, 2}}));
  EXPECT_EQ(conn.cached_statement_count(), 2u);  // both are idle now; the next two uses get them
}

TEST(StmtCache, SchemaChangesReprepareTransparently) {
  Conn conn = memory_db();
  // Runs the same text each time, so after a migration it can meet a statement compiled for the
  // old table. SELECT * must then be compiled again for the new column to appear.
  auto columns = [&] { return query_row(conn, "SELECT * FROM m", {}, [](const Row& r) { return r.column_count(); }); };
  const db::Migration table[] = {
      {1, db::ForeignKeys::Enforced, "CREATE TABLE m (a); INSERT INTO m VALUES (1);"},
      {2, db::ForeignKeys::Enforced, "ALTER TABLE m ADD COLUMN b;"},
  };
  exec(conn, "PRAGMA foreign_keys = ON");
  // The number limits how far the table is applied: after 1 table m has column a only, after 2 it
  // has b as well.
  db::migrate(conn, 1, table);
  EXPECT_EQ(columns(), 1);
  db::migrate(conn, 2, table);
  EXPECT_EQ(columns(), 2);

  // ATTACH changes the schema too; a statement on the attached database is never cached, so DETACH
  // succeeds and the same text afterwards fails as a fresh prepare would.
  exec(conn, "ATTACH DATABASE ':memory:' AS boot");
  exec(conn, "CREATE TABLE boot.x (a)");
  // SQLite matches schema names without regard to case, so this quoted spelling means the attached
  // boot. Repeating it gives a cache that missed this spelling the chance to keep the statement.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM \"BOOT\".x"), 0);
  EXPECT_EQ(columns(), 2);
  // Without any cached statement the loop below would prove nothing.
  ASSERT_GT(conn.cached_statement_count(), 0u);
  // Walks every statement the connection still has, straight from SQLite, instead of relying on
  // the cache's own count.
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.raw(), nullptr); s; s = sqlite3_next_stmt(conn.raw(), s)) {
    std::string text = sqlite3_sql(s);
    // std::tolower is undefined for negative values other than EOF, and char may be signed, hence
    // the detour through unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(text.find("boot.x") == std::string::npos && text.find("boot\".x") == std::string::npos) << text;
  }
  exec(conn, "DETACH DATABASE boot");
  EXPECT_EQ(kind_of([&] { query_int(conn, "SELECT COUNT(*) FROM \"BOOT\".x"); }), SqlErrorKind::Sqlite);
}

TEST(StmtCache, FailingStepLeavesTheStatementReusable) {
  Conn conn = memory_db();
  exec_batch(conn, "CREATE TABLE u (k TEXT PRIMARY KEY NOT NULL); INSERT INTO u VALUES ('x');");
  const std::string sql = "INSERT INTO u VALUES (?1)";
  sqlite3_stmt* failed = nullptr;
  {
    Stmt stmt(conn, sql);
    stmt.bind({"x"});
    EXPECT_THROW(stmt.step(), SqlError);
    failed = stmt.raw();
  }
  // The pointer is only compared. Equality shows that the failed statement went back to the cache
  // instead of being replaced.
  EXPECT_EQ(raw_of(conn, sql), failed);
  // exec returns the number of changed rows, so 1 confirms that the reused statement really
  // inserted.
  EXPECT_EQ(exec(conn, sql, {"y"}), 1);
  try {
    exec(conn, sql, {"y"});
    FAIL();
  } catch (const SqlError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  EXPECT_EQ(exec(conn, sql, {"z"}), 1);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM u"), 3);
}

TEST(StmtCache, BoundedAndEmptiedBeforeCloseAndOnEveryAuthorizer) {
  Conn conn = memory_db();
  // Each number makes a different text, 300 in all, which is enough to fill the cache to its
  // limit.
  for (int i = 0; i < 300; ++i) query_int(conn, "SELECT " + std::to_string(i));
  EXPECT_EQ(conn.cached_statement_count(), StmtCache::kCapacity);
  sqlite3_stmt* recent = raw_of(conn, "SELECT 299");
  EXPECT_EQ(raw_of(conn, "SELECT 299"), recent);  // the least recently used ones went first

  // Dropping leaves only statements in use, which is what a checked close refuses on.
  {
    Stmt in_use(conn, "SELECT 1");
    conn.drop_cached_statements();
    // sqlite3_next_stmt with a null statement returns the first one on the connection. Finding
    // in_use there and nothing after it means that every idle statement was finalized.
    EXPECT_EQ(sqlite3_next_stmt(conn.raw(), nullptr), in_use.raw());
    EXPECT_EQ(sqlite3_next_stmt(conn.raw(), in_use.raw()), nullptr);
  }
  EXPECT_EQ(conn.cached_statement_count(), 0u);  // dropped while in use: finalized when handed back
  EXPECT_EQ(sqlite3_next_stmt(conn.raw(), nullptr), nullptr);

  // An authorizer sees statements that were cached before it was installed.
  query_int(conn, "SELECT COUNT(*) FROM t");
  ASSERT_EQ(conn.cached_statement_count(), 1u);
  // SQLite consults this callback while compiling. COUNT(*) names no column, yet SQLite still
  // reports a SQLITE_READ for the table. The table argument can be null for other actions, so it
  // is tested before a string is built from it.
  auto deny_reads_of_t = [](void*, int action, const char* table, const char*, const char*, const char*) {
    return action == SQLITE_READ && table && std::string(table) == "t" ? SQLITE_DENY : SQLITE_OK;
  };
  conn.set_authorizer(deny_reads_of_t, nullptr);
  EXPECT_EQ(conn.cached_statement_count(), 0u);
  try {
    query_int(conn, "SELECT COUNT(*) FROM t");
    FAIL();
  } catch (const SqlError& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_AUTH);
  }
  conn.set_authorizer(nullptr, nullptr);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t"), 7);

}

TEST(QueryRows, LongListingsKeepEveryRowInOrder) {
  Conn conn = memory_db();
  // For n = 0 the recursive query still produces its first row, i = 1; the outer WHERE ?1 > 0
  // removes it, so the listing is really empty.
  for (int n : {0, 1, 16, 17, 5000}) {
    auto rows = query_rows(conn,
                           "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ?1) "
                           "SELECT i, printf('row %d', i) FROM c WHERE ?1 > 0",
                           {n}, [](const Row& r) { return std::make_tuple(r.integer(0), r.text(1)); });
    ASSERT_EQ(rows.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(rows[static_cast<size_t>(i)], std::make_tuple(int64_t{i + 1}, "row " + std::to_string(i + 1)));
  }
}

}  // namespace
}  // namespace qv
