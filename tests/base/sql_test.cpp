#include "base/sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

namespace qv {
namespace {

Conn memory_db() {
  Conn conn = Conn::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  exec_batch(conn,
             "CREATE TABLE t (v);"
             "INSERT INTO t VALUES (NULL), (7), (2.5), ('text'), (x'00ff'), (x''), (CAST(x'C328' AS TEXT));");
  return conn;
}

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
  enum Row_ { Null = 1, Int, Real, Text, Blob, EmptyBlob, BadUtf8 };
  using K = SqlErrorKind;
  struct Case {
    int row;
    std::function<void(const Row&)> read;
    std::optional<K> error;
  };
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("row " + std::to_string(c.row));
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

TEST(QueryRow, NoRowAndTheOptionalForm) {
  Conn conn = memory_db();
  EXPECT_EQ(kind_of([&] { query_int(conn, "SELECT 1 FROM t WHERE 0"); }), SqlErrorKind::NoRow);
  auto text_or_null = [](const Row& r) { return r.text_or_null(0); };
  // Missing row versus a present row whose column is NULL.
  auto missing = query_row_opt(conn, "SELECT v FROM t WHERE rowid = 99", {}, text_or_null);
  auto null_col = query_row_opt(conn, "SELECT v FROM t WHERE rowid = 1", {}, text_or_null);
  EXPECT_FALSE(missing.has_value());
  ASSERT_TRUE(null_col.has_value());
  EXPECT_FALSE(null_col->has_value());
  // Only no-row becomes absent: a failing read stays an error.
  EXPECT_EQ(kind_of([&] { query_row_opt(conn, "SELECT v FROM t WHERE rowid = 2", {}, text_or_null); }),
            SqlErrorKind::WrongColumnType);
  EXPECT_TRUE(query_exists(conn, "SELECT 1 FROM t WHERE v = ?1", {7}));
  EXPECT_FALSE(query_exists(conn, "SELECT 1 FROM t WHERE v = ?1", {8}));
}

TEST(QueryRow, EmptyTextBindsTextNotNull) {
  Conn conn = memory_db();
  exec(conn, "INSERT INTO t VALUES (?1)", {std::string()});
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t WHERE v = ?1", {""}), 1);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t WHERE v IS NULL"), 1);
  exec(conn, "INSERT INTO t VALUES (?1)", {nullptr});
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t WHERE v IS NULL"), 2);
}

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

TEST(QueryRows, ThirdRowFailureReturnsNoRows) {
  Conn conn = memory_db();
  exec_batch(conn, "CREATE TABLE r (v); INSERT INTO r VALUES ('a'), ('b'), (3), ('d');");
  EXPECT_EQ(kind_of([&] { query_rows(conn, "SELECT v FROM r ORDER BY rowid", {}, [](const Row& r) { return r.text(0); }); }),
            SqlErrorKind::WrongColumnType);
  auto rows = query_rows(conn, "SELECT v FROM r WHERE typeof(v) = 'text' ORDER BY rowid", {},
                         [](const Row& r) { return r.text(0); });
  EXPECT_EQ(rows, (std::vector<std::string>{"a", "b", "d"}));
}

TEST(QueryRows, SetCollapsesDuplicates) {
  Conn conn = memory_db();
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
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_TRUE(e.is_constraint());
    EXPECT_NE(e.message().find("UNIQUE"), std::string::npos);
  }
  try {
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
  exec_batch(conn, std::string_view(kText, sizeof kText - 1));
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t WHERE v = 'first'"), 1);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t WHERE v = 'second'"), 0);
  static constexpr char kTerminated[] = "INSERT INTO t VALUES ('third');";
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

}  // namespace
}  // namespace qv
