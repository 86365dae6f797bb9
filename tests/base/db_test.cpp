/*
 * Drives database opening, housekeeping and schema migration against real SQLite files in
 * temporary directories, and checks the housekeeping decision on plain numbers. Databases come
 * from open, which applies a migration table, or from raw_conn, which applies none, so a test
 * picks the state that migrate or open_maintenance finds. user_version witnesses how far a
 * migration walk got, and failure tests pair it with the schema or the transaction state. Entries
 * before version 29 run as legacy text that may carry its own BEGIN and COMMIT; from 29 on the
 * runner owns the transaction.
 */
#include "base/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "util/temp_dir.h"

namespace qv::db {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Binary mode keeps the bytes exact, so two snapshots of a database can be compared. A file that
// cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small table standing in for the program's: legacy texts bring their own transactions.
const Migration kSmallTable[] = {
    {1, ForeignKeys::Enforced, "BEGIN; CREATE TABLE parent (id TEXT PRIMARY KEY); COMMIT;"},
    {2, ForeignKeys::Enforced, "CREATE TABLE child (id TEXT, parent TEXT REFERENCES parent(id));"},
    {29, ForeignKeys::Enforced, "-- takes every database once through the runner's own path"},
    {30, ForeignKeys::Enforced,
     "CREATE TABLE log (x); CREATE TRIGGER trg_log AFTER INSERT ON log BEGIN SELECT 1; END;"},
};

Conn raw_conn(const std::filesystem::path& p) {
  Conn conn = Conn::open(p.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  exec(conn, "PRAGMA foreign_keys = ON");
  return conn;
}

// SQLite stores this number in the database header and starts it at 0, so it reads as the last
// version applied.
int64_t user_version(const Conn& c) { return pragma_int(c, std::nullopt, "user_version"); }

TEST(DbOpen, FreshFileIsMigratedWithItsSettings) {
  qv::test::TempDir dir;
  auto path = dir.file("space.sqlite3");
  Conn conn = open(path, kSmallTable);
  EXPECT_EQ(user_version(conn), 30);
  EXPECT_EQ(query_row(conn, "PRAGMA journal_mode", {}, [](const Row& r) { return r.text(0); }), "wal");
  EXPECT_EQ(pragma_int(conn, std::nullopt, "foreign_keys"), 1);
  EXPECT_EQ(pragma_int(conn, std::nullopt, "recursive_triggers"), 0);
  EXPECT_EQ(pragma_int(conn, std::nullopt, "busy_timeout"), 5000);
  EXPECT_EQ(pragma_int(conn, std::nullopt, "synchronous"), 2);  // FULL: every commit is on disk when it returns
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Opening again runs nothing: a changed body for an applied version is never seen.
  conn.close();
  // Version 1 is not above the stored 30, so this body must be skipped; running it would throw,
  // since the function does not exist.
  Migration changed[] = {{1, ForeignKeys::Enforced, "SELECT no_such_function();"}};
  EXPECT_NO_THROW(open(path, changed));
}

// The refusal names v37 although kSmallTable ends at 30, so the newest supported version is not
// taken from the table passed in.
TEST(DbOpen, NewerDatabaseIsRefusedUntouched) {
  qv::test::TempDir dir;
  auto path = dir.file("newer.sqlite3");
  {
    // The inner scope closes this connection before the snapshot is read.
    Conn conn = raw_conn(path);
    exec(conn, "PRAGMA user_version = 38");
  }
  std::string before = read_file(path);
  try {
    open(path, kSmallTable);
    FAIL();
  } catch (const SqlError& e) {
    EXPECT_STREQ(e.what(), "库版本 v38 比本程序(v37)新——请安装新版澄屿,不支持降级打开");
    EXPECT_EQ(e.code(), SQLITE_MISUSE);
  }
  // Switching to WAL rewrites the database header, so equal bytes also show that the refusal comes
  // before the journal mode is changed.
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(std::filesystem::exists(dir.file("newer.sqlite3-wal")));
}

// Makes a database of total_mib MiB of which free_mib MiB are free pages.
void make_sized_db(const std::filesystem::path& path, int total_mib, int free_mib) {
  Conn conn = raw_conn(path);
  // Page size and auto_vacuum must be set before the first table exists. With auto_vacuum off,
  // deleted rows leave their pages on the free list and the file keeps its size.
  exec_batch(conn, "PRAGMA page_size = 4096; PRAGMA journal_mode = WAL; PRAGMA auto_vacuum = NONE;"
                   "CREATE TABLE keep (b BLOB); CREATE TABLE drop_me (b BLOB);");
  const int per_row = 1 << 20;  // overflow pages of one MiB row, plus a page or so
  Transaction tx(conn);
  // For 100 and 9 this writes 91 rows that stay and 9 that are deleted below, about one MiB each.
  for (int i = 0; i < total_mib - free_mib; ++i) exec(conn, "INSERT INTO keep VALUES (zeroblob(?1))", {per_row});
  for (int i = 0; i < free_mib; ++i) exec(conn, "INSERT INTO drop_me VALUES (zeroblob(?1))", {per_row});
  tx.commit();
  exec(conn, "DELETE FROM drop_me");
  // Copies the WAL into the main file and empties it, so the page figures no longer depend on a
  // log.
  exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
}

TEST(DbMaintenance, ReclaimThresholds) {
  struct Case {
    int total_mib, free_mib;
    std::string expected_prefix;  // empty: no line at all
  };
  // 9 MiB passes the size gate but not the 30 % share, so it is only reported; 40 of 100 passes
  // both; 2 MiB fails the size gate and prints nothing. The few pages beyond the rows put 9 of 100
  // just under 9 %, shown as 8.
  const Case cases[] = {
      {100, 9, "INFO 库里有 9 MiB 空页(占 8%),未达回收占比闸(30%),这次不回收"},
      {100, 40, "INFO 开库回收空页:"},
      {20, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total_mib) + "/" + std::to_string(c.free_mib));
    qv::test::TempDir dir;
    make_sized_db(dir.file("db"), c.total_mib, c.free_mib);
    Conn conn = raw_conn(dir.file("db"));
    CaptureStderr();
    open_maintenance(conn);
    std::string err = GetCapturedStderr();
    // The empty case needs its own check, because every string starts with the empty prefix. rfind
    // from position 0 can match only at the start, which leaves the changing figures after the
    // prefix unchecked.
    if (c.expected_prefix.empty())
      EXPECT_EQ(err, "");
    else
      EXPECT_EQ(err.rfind(c.expected_prefix, 0), 0u) << err;
  }
}

// The decision at its exact edges: free bytes must exceed 8 MiB and the share must exceed 30 %.
TEST(DbMaintenance, DecisionEdges) {
  struct Case {
    PageFigures figures;
    Housekeeping expected;
  };
  // 4096 * 2048 is exactly 8 MiB and does not exceed it. In the third case 2049 * 10 / 3 + 1 is
  // 6831 pages, and 2049 of 6831 is about 29.996 %. At INT64_MAX the size gate passes, but clamped
  // products no longer compare as greater, so the share gate does not.
  const Case cases[] = {
      {{4096, 100'000, 2048}, Housekeeping::Silent},                      // exactly 8,388,608 free
      {{4096, 2049, 2048}, Housekeeping::Silent},                         // same, at 99 %
      {{4096, 2049 * 10 / 3 + 1, 2049}, Housekeeping::ReportIdle},       // just over 8 MiB, at 29 %
      {{4096, 10'000, 3000}, Housekeeping::ReportIdle},                   // exactly 30 %
      {{4096, 10'000, 3001}, Housekeeping::Reclaim},
      {{4096, 0, 0}, Housekeeping::Silent},
      {{INT64_MAX, INT64_MAX, INT64_MAX}, Housekeeping::ReportIdle},     // saturating products
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.figures.page_count) + "/" + std::to_string(c.figures.freelist_count));
    EXPECT_EQ(plan_housekeeping(c.figures), c.expected);
  }
}

TEST(DbMaintenance, BusyCheckpointIsReportedAndOpenStillSucceeds) {
  qv::test::TempDir dir;
  auto path = dir.file("db");
  Conn conn = open(path, kSmallTable);
  exec(conn, "INSERT INTO log VALUES (1)");
  Conn reader = raw_conn(path);
  // A plain BEGIN is deferred and takes no snapshot; the first read does. That read has to precede
  // the second insert, so that the WAL holds frames newer than the reader's view and cannot be
  // truncated.
  exec(reader, "BEGIN");
  query_int(reader, "SELECT COUNT(*) FROM log");  // holds a read snapshot on the WAL
  exec(conn, "INSERT INTO log VALUES (2)");
  // Replaces the 5000 ms set by open, so the blocked checkpoint need not wait that long.
  sqlite3_busy_timeout(conn.raw(), 10);
  CaptureStderr();
  open_maintenance(conn);
  EXPECT_EQ(GetCapturedStderr(), "INFO 收 WAL 时库正忙,本次未截断(下次开库再收)\n");
}

// ---- runner ----

TEST(Migrate, BodiesCannotManageTheirTransaction) {
  // Each body tries something reserved to the runner. Merely reading user_version is refused too,
  // whatever the schema prefix or letter case.
  const char* bodies[] = {
      "CREATE TABLE a (x); COMMIT;",
      "SAVEPOINT s; CREATE TABLE a (x);",
      "PRAGMA user_version = 99;",
      "PRAGMA main.USER_VERSION;",
      "ATTACH DATABASE ':memory:' AS other;",
      "DETACH DATABASE other;",
      "BEGIN; CREATE TABLE a (x);",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    qv::test::TempDir dir;
    // The first three entries stop at version 29, which makes 30 the next one due.
    Conn conn = open(dir.file("db"), std::span(kSmallTable, 3));
    Migration table[] = {{30, ForeignKeys::Enforced, body}};
    try {
      migrate(conn, INT64_MAX, table);
      FAIL();
    } catch (const SqlError& e) {
      // SQLite reports this code when an authorizer denies an action while a statement is
      // prepared, so the denied statement itself never runs.
      EXPECT_EQ(e.primary_code(), SQLITE_AUTH);
      EXPECT_NE(std::string(e.what()).find("not authorized"), std::string::npos);
    }
    EXPECT_EQ(user_version(conn), 29);
    EXPECT_FALSE(conn.in_transaction());
    // In the first body the table is created before COMMIT is denied, so its absence proves the
    // rollback.
    EXPECT_FALSE(query_exists(conn, "SELECT 1 FROM sqlite_schema WHERE name = 'a'"));
  }
}

// BEGIN and END inside a trigger are not transaction statements and must not be denied. Entry 29
// holds only a comment, yet the walk has to get past it.
TEST(Migrate, TriggerBodiesAndCommentOnlyBodiesPass) {
  qv::test::TempDir dir;
  Conn conn = open(dir.file("db"), kSmallTable);
  EXPECT_EQ(user_version(conn), 30);
  EXPECT_TRUE(query_exists(conn, "SELECT 1 FROM sqlite_schema WHERE name = 'trg_log'"));
}

TEST(Migrate, FailingBodyRollsBackAndStopsTheWalk) {
  qv::test::TempDir dir;
  Conn conn = open(dir.file("db"), std::span(kSmallTable, 3));
  // The first statement succeeds and the second fails, so table a must be rolled back; b stays
  // absent because entry 31 is never tried.
  Migration table[] = {{30, ForeignKeys::Enforced, "CREATE TABLE a (x); INSERT INTO nowhere VALUES (1);"},
                       {31, ForeignKeys::Enforced, "CREATE TABLE b (x);"}};
  EXPECT_THROW(migrate(conn, INT64_MAX, table), SqlError);
  EXPECT_EQ(user_version(conn), 29);
  EXPECT_FALSE(query_exists(conn, "SELECT 1 FROM sqlite_schema WHERE name IN ('a', 'b')"));
}

TEST(Migrate, DisabledDuringBodyChecksTheWholeDatabase) {
  qv::test::TempDir dir;
  Conn conn = open(dir.file("db"), std::span(kSmallTable, 3));
  // The child row refers to 'p'. With enforcement on, dropping parent would delete its rows
  // implicitly and fail on that reference.
  exec(conn, "INSERT INTO parent VALUES ('p')");
  exec(conn, "INSERT INTO child VALUES ('c', 'p')");
  // A body that rebuilds the parent keeping its rows passes with foreign keys off during the body.
  Migration good[] = {{36, ForeignKeys::DisabledDuringBody,
                       "CREATE TABLE carrier AS SELECT * FROM parent; DROP TABLE parent;"
                       "CREATE TABLE parent (id TEXT PRIMARY KEY); INSERT INTO parent SELECT * FROM carrier;"
                       "DROP TABLE carrier;"}};
  migrate(conn, INT64_MAX, good);
  EXPECT_EQ(user_version(conn), 36);
  EXPECT_EQ(pragma_int(conn, std::nullopt, "foreign_keys"), 1);

  // One that leaves a dangling reference is rolled back with code 787, foreign keys restored.
  Migration bad[] = {{37, ForeignKeys::DisabledDuringBody, "DELETE FROM parent;"}};
  // With enforcement off the DELETE itself succeeds, so the dangling child row is found only by
  // the check after the body.
  try {
    migrate(conn, INT64_MAX, bad);
    FAIL();
  } catch (const SqlError& e) {
    EXPECT_STREQ(e.what(), "迁移 0037 留下外键违例(表 child),已回滚");
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_FOREIGNKEY);
  }
  EXPECT_EQ(user_version(conn), 36);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM parent"), 1);
  EXPECT_EQ(pragma_int(conn, std::nullopt, "foreign_keys"), 1);
  EXPECT_FALSE(conn.in_transaction());
}

TEST(Migrate, RunnerRefusals) {
  struct Case {
    Migration entry;
    bool foreign_keys_on, open_transaction;
    std::string text;
  };
  // Every case starts from a new database at version 0, so its single entry is due whatever its
  // number.
  const Case cases[] = {
      {{5, ForeignKeys::DisabledDuringBody, "SELECT 1;"}, true, false,
       "迁移 0005 声明了 DisabledDuringBody,但 v29 以前的老路径不消费外键声明位(事务在 SQL 文件自己手里)——这条声明只会被静默忽略"},
      {{36, ForeignKeys::DisabledDuringBody, "SELECT 1;"}, true, true,
       "迁移 0036 声明 DisabledDuringBody,但进来时连接已在事务中——事务内 PRAGMA foreign_keys 是静默 no-op,拒绝在这种状态下开跑"},
      {{30, ForeignKeys::Enforced, "SELECT 1;"}, false, false,
       "迁移 0030 声明 Enforced,但这条连接上 foreign_keys 是关的——调用方必须先开外键再跑迁移"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    qv::test::TempDir dir;
    Conn conn = raw_conn(dir.file("db"));
    if (!c.foreign_keys_on) exec(conn, "PRAGMA foreign_keys = OFF");
    if (c.open_transaction) exec(conn, "BEGIN");
    Migration table[] = {c.entry};
    try {
      migrate(conn, INT64_MAX, table);
      FAIL();
    } catch (const SqlError& e) {
      EXPECT_EQ(e.what(), c.text);
      // The misuse code tells a refusal by the runner from a statement that failed in SQLite.
      EXPECT_EQ(e.code(), SQLITE_MISUSE);
    }
  }
}

// Entries 1 and 2 take the legacy path, which does not check the setting; entry 29 is the first to
// be refused, so the version stays at 2.
TEST(Migrate, ForeignKeysOffFailsAtTheFirstRunnerEntryAfterLegacyOnes) {
  qv::test::TempDir dir;
  Conn conn = raw_conn(dir.file("db"));
  exec(conn, "PRAGMA foreign_keys = OFF");
  EXPECT_THROW(migrate(conn, INT64_MAX, kSmallTable), SqlError);
  EXPECT_EQ(user_version(conn), 2);
}

TEST(Migrate, FailingLegacyTextLeavesNoOpenTransaction) {
  qv::test::TempDir dir;
  Conn conn = raw_conn(dir.file("db"));
  // The text opens a transaction and fails before its own COMMIT, so migrate has to roll back what
  // the text began.
  Migration table[] = {{1, ForeignKeys::Enforced, "BEGIN; CREATE TABLE a (x); INSERT INTO nowhere VALUES (1); COMMIT;"}};
  EXPECT_THROW(migrate(conn, INT64_MAX, table), SqlError);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(user_version(conn), 0);
  EXPECT_FALSE(query_exists(conn, "SELECT 1 FROM sqlite_schema WHERE name = 'a'"));
}

TEST(Migrate, TargetBoundsTheWalk) {
  qv::test::TempDir dir;
  Conn conn = raw_conn(dir.file("db"));
  // The target is inclusive: entry 2 runs, 29 does not. The second call resumes after the stored
  // version and applies 29 and 30.
  migrate(conn, 2, kSmallTable);
  EXPECT_EQ(user_version(conn), 2);
  migrate(conn, INT64_MAX, kSmallTable);
  EXPECT_EQ(user_version(conn), 30);
}

}  // namespace
}  // namespace qv::db
