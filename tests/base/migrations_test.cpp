// The migration history: its texts stay as released, every legacy text survives a crash, and the
// data conversions turn databases stopped at version N into their expected state.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/db.h"
#include "base/schema/epoch.h"
#include "fixtures/schema_fixture.h"
#include "fixtures/schema_v37_golden.h"
#include "base/sql.h"
#include "util/temp_dir.h"

namespace qv {
namespace {

// Gives the digest as lower-case hex, two digits per byte, so 64 characters for SHA-256.
// EVP_Digest returns 1 on success; on failure the caller gets a text that can equal no pin, so the
// comparison fails instead of passing by accident.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "EVP failed";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

int64_t user_version(const Conn& conn) { return pragma_int(conn, std::nullopt, "user_version"); }

// The rows of a query, each row's columns rendered by quote() and joined by "|".
std::vector<std::string> rows(const Conn& conn, const std::string& sql) {
  // Only column 0 is read, so a query that wants several values must build them into one text with
  // || in the SQL. The result keeps the query's row order, which is why the callers below that
  // expect several rows add an ORDER BY.
  return query_rows(conn, sql, {}, [](const Row& r) { return r.text(0); });
}

// ---- The table itself ----

// A released text never changes: a database that already passed a version never sees the change.
// A new schema change is a new version with its own pin.
TEST(MigrationTable, TextsArePinned) {
  // Entry i pins version i + 1. The hash covers every byte of the SQL text, so even a changed
  // space or comment inside a released text fails here.
  const char* const pins[] = {
      "fe843f8630969594e675ab223f4eee9ad37d6c412f2542b7f3cbfc96fd528852",  // 1
      "dcb15d5d7e2e3dca0d9fa98cc9ee47744d0635c41ad47312b84222123c211b62",  // 2
      "e41c0a5d1d52f3f8ad664493d5b6f98641b4bcaca8835da410a47b8e5061fc0f",  // 3
      "bd5b7ef4cea0c86bc6af3c53fb602380d9541b415f578d513a465de419041b88",  // 4
      "6dac15801a8c662abce608986472da9dd617d745438bdb79b2dcae3e8206a35c",  // 5
      "60bd1a926c3bcc71f6c8723b247aa8851f7003481b3c6d0935d408123ed985fb",  // 6
      "ca1f628b4673434babec4c9c823e7103c97b25f2219238ea85fb8c5bb01e349c",  // 7
      "94e82dac3baa9bfcf2a61bb6b178912f8a1dfc66563671a3b3f150f26b2b6e52",  // 8
      "ec31c9dd1fef76b937db4a0bdc936385c3fe0f292918edff115bee608bf70173",  // 9
      "59ff5b3f97935d734831e6f139e8c4b6bfb5bee75e8441eb205cfba5c8d85048",  // 10
      "289b38eebd63a976cd81ebc4c14d77435b3bb546befbefbd009284c55d8cfd9e",  // 11
      "c13f9fe25f7e607ebc9787a93c7b35c587c4efe936d53399fe8287973bf22fae",  // 12
      "f01c16acec4bac4abf8a2a47a89f532b605ead99951caeb3b69b60350a24fbdd",  // 13
      "20f27f342dd3b8b7ddfa1e685a1707ff7c21bec562e09a3c465e2c76bcee10bf",  // 14
      "34e4ff8580c9fee421f1af0f901a3d0195d8718bdb1fc490f2363f6d5e91cc56",  // 15
      "c0a2d4f69c38091097f36ccfc44f31c381121fe98b0ad8d71638e4f08ff565e6",  // 16
      "216260e107513c416cfd1e99f80b9baed1df77062579e296ee07974cfcd1c16c",  // 17
      "887ddb3b42a6480633539115ccf0702e95df6501f9bb3abb582fa6262c8c49b0",  // 18
      "04911e8da31409314e09c182403c0e7c175590824051108845385c2a0eacbfc7",  // 19
      "3ae07fbc49c7b335e5ec586e6953c91379a074cd56777c3bb60997f0c8fd08e2",  // 20
      "53016fa4d27870e1b569631ed1dee170dfec5ec401a2e568c1974885d6e955d7",  // 21
      "b9c7b1f538e0e9cbe26051484946dff31067570b9c761c6706576795794441aa",  // 22
      "be45e0f1cd5d8a43f9d17a6636b80935346a4fe2ad14afe09ef079b5f74e1ee7",  // 23
      "75e5697bf81cc2db9960b6a5a5807a7836a18d484d78f43c7d005d6f40fc199b",  // 24
      "419c0d991c0a22f3e7db1c9e900afac1afdda8f0f879823b1de3e92ff2b1f935",  // 25
      "9f21b8d25c16d399983206e9c33be23e11392567788eb0cdf53242fb0d73802e",  // 26
      "fa36b59e889bc41a3b4c9f8a95b9c45acab34287d4ac69d8fa11a6bfde721187",  // 27
      "69dfe994a91b3de158cc3458f611607a2923baf5173fecfb21ef473279ca38a8",  // 28
      "0bed74fbcef550266ca43a06bd38508f2b99931557db3cb43178adfa6946091b",  // 29
      "b68338075fd2483192bd972f8ab1184ac6971f521f5fa1b87bc3466eb3a97142",  // 30
      "ff5906766a6ad96bc83e097a92a893443a5556856efb62c58d93cafedda76eaf",  // 31
      "752984b2d325f5f66e4a9dbbc1dca28fec87cbc32e8b928eefe5e383bbecc754",  // 32
      "fd862c22bb7ad1d951454c380518dd695e1c5e957b51c3928a8150db52e1a682",  // 33
      "43be3b2f27e5484a2283c0e6297e3c3f8f10101c94d15d9fa3c429bc74ae85c9",  // 34
      "a6828a3426ea5266c978d0d05b9b07f933e168bba6b4f80004118a07fd1cfd44",  // 35
      "9130320a0a382255445c5ed5bfb7ee372b8d04bc2905adf5a0742191a79f4ccb",  // 36
      "125948b089e794d8fb53b95641b7d32a9fa2782cfc7711eb5ec21d897e5e09b4",  // 37
  };
  auto table = db::migrations();
  // An ASSERT, because the loop indexes pins by the table's size; a new version without a pin must
  // stop here rather than read past the array.
  ASSERT_EQ(table.size(), std::size(pins));
  for (size_t i = 0; i < table.size(); ++i) {
    // Versions run from 1 without gaps. LegacyCrash relies on this when it takes version v from
    // index v - 1.
    EXPECT_EQ(table[i].version, static_cast<int64_t>(i) + 1);
    EXPECT_EQ(table[i].foreign_keys,
              table[i].version == 36 ? db::ForeignKeys::DisabledDuringBody : db::ForeignKeys::Enforced);
    EXPECT_EQ(sha256_hex(table[i].sql), pins[i]) << "version " << table[i].version;
  }
}

// Version 29 must advance the number and leave the schema as it was, so the dump taken at 28 has
// to equal the one taken at 29.
TEST(MigrationTable, Version29ChangesNoObject) {
  test::TempDir dir;
  Conn conn = test::conn_at_version(dir.file("s.sqlite3"), 28);
  const std::string before = test::schema_dump(conn);
  db::migrate(conn, 29);
  EXPECT_EQ(user_version(conn), 29);
  EXPECT_EQ(test::schema_dump(conn), before);
}

// A legacy text interrupted after its COMMIT, before the runner wrote the version, used to be run
// again at the next open, and most texts cannot run twice. Each text now records its own version
// inside its transaction: running it by hand without the runner's write leaves a file that opens.
class LegacyCrash : public ::testing::TestWithParam<int64_t> {};

// Brings a file to v - 1, runs the text of v directly and expects it to have set user_version
// itself. The later db::open must then start at v + 1: if the text had not recorded v, the open
// would run it a second time. The final dump shows that the interrupted file ends with the same
// schema as the golden one.
TEST_P(LegacyCrash, TextCommittedWithoutTheRunnersWriteStillOpens) {
  const int64_t v = GetParam();
  test::TempDir dir;
  const auto path = dir.file("s.sqlite3");
  {
    // The inner scope closes this connection before db::open takes the same file, as a restart
    // after the crash would.
    Conn conn = test::conn_at_version(path, v - 1);
    exec_batch(conn, db::migrations()[v - 1].sql);
    EXPECT_EQ(user_version(conn), v);
  }
  Conn conn = db::open(path);
  EXPECT_EQ(user_version(conn), 37);
  EXPECT_EQ(test::schema_dump(conn), test::SCHEMA_V37_GOLDEN);
}

// Range leaves out its end, so the last version tested is kFirstRunnerVersion - 1.
INSTANTIATE_TEST_SUITE_P(EveryLegacyVersion, LegacyCrash, ::testing::Range<int64_t>(1, db::kFirstRunnerVersion));

// ---- Versions 1 to 14: notes and tasks ----

class MigrationFrom : public ::testing::Test {
 protected:
  // dir must stay declared before path: members are initialized in declaration order, and path is
  // built from dir. Each test gets its own directory, and connections local to a test body close
  // before the fixture removes it.
  test::TempDir dir;
  std::filesystem::path path = dir.file("space.sqlite3");
};

// Dated tasks come first by day (b, then a), then undated ones by falling priority (c with 3
// before d and e with 1). Equal priorities go by the newer updated_at (e before d), and full ties
// by id (f before g). Rows d, e and g, f are inserted against the expected order, so insertion
// order cannot pass for the rule. Each status counts from 0, hence h0.
TEST_F(MigrationFrom, Version8OrdersTasksByDueDayPriorityAndRecency) {
  Conn conn = test::conn_at_version(path, 7);
  exec_batch(conn, R"sql(
    INSERT INTO tasks (id, title, status, created_at, updated_at, due_on, priority) VALUES
      ('a', 'a', 'todo', 't', '1', '2026-03-01', NULL),
      ('b', 'b', 'todo', 't', '1', '2026-02-01', 1),
      ('c', 'c', 'todo', 't', '1', NULL, 3),
      ('d', 'd', 'todo', 't', '2', NULL, 1),
      ('e', 'e', 'todo', 't', '3', NULL, 1),
      ('g', 'g', 'todo', 't', '1', NULL, NULL),
      ('f', 'f', 'todo', 't', '1', NULL, NULL),
      ('h', 'h', 'doing', 't', '1', NULL, NULL);
  )sql");
  db::migrate(conn, 8);
  EXPECT_EQ(rows(conn, "SELECT id || position FROM tasks ORDER BY status DESC, position"),
            (std::vector<std::string>{"b0", "a1", "c2", "e3", "d4", "f5", "g6", "h0"}));
}

TEST_F(MigrationFrom, Version10TurnsSuggestionsIntoTodosAfterTheLiveOnes) {
  Conn conn = test::conn_at_version(path, 9);
  exec_batch(conn, R"sql(
    INSERT INTO tasks (id, title, status, created_at, updated_at, archived_at, position) VALUES
      ('t2', 't2', 'todo', 't', '1', NULL, 1),
      ('t1', 't1', 'todo', 't', '1', NULL, 0),
      ('s2', 's2', 'suggested', 't', '1', NULL, 1),
      ('s1', 's1', 'suggested', 't', '1', NULL, 0),
      ('x', 'x', 'todo', 't', '1', 'gone', 7),
      ('w', 'w', 'doing', 't', '1', NULL, 0);
    INSERT INTO rejected_suggestions VALUES ('r', 'task', 'fp', 't');
  )sql");
  db::migrate(conn, 10);
  // Adjacent literals join into one string, so the first expected row is "wdoing0". The
  // archived_at term in the ORDER BY puts the archived row after the live ones of its status,
  // whatever its position.
  EXPECT_EQ(rows(conn, "SELECT id || status || position FROM tasks ORDER BY status, archived_at IS NOT NULL, position"),
            (std::vector<std::string>{"w"
                                      "doing"
                                      "0",
                                      "t1"
                                      "todo"
                                      "0",
                                      "t2"
                                      "todo"
                                      "1",
                                      "s1"
                                      "todo"
                                      "2",
                                      "s2"
                                      "todo"
                                      "3",
                                      "x"
                                      "todo"
                                      "7"}));
  // The conversion must leave no trigger on tasks and drop rejected_suggestions even though it
  // holds a row. Foreign key enforcement must be on again for the same connection.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = 'tasks'"), 0);
  EXPECT_FALSE(query_exists(conn, "SELECT 1 FROM sqlite_schema WHERE name = 'rejected_suggestions'"));
  EXPECT_EQ(pragma_int(conn, std::nullopt, "foreign_keys"), 1);
}

// A link survives only if it is the oldest of both its note and its task, judged against the old
// set of links. So tc ends with no link: its only one loses to (ta, n2) on n2, although (ta, n2)
// is itself removed because ta's oldest is n1. The tasks themselves all stay.
TEST_F(MigrationFrom, Version12KeepsTheOldestLinkOfNoteAndTask) {
  Conn conn = test::conn_at_version(path, 11);
  exec_batch(conn, R"sql(
    INSERT INTO notes VALUES ('n1', 'n1', 'processed', 't'), ('n2', 'n2', 'processed', 't');
    INSERT INTO tasks (id, title, status, created_at, updated_at, position) VALUES
      ('ta', 'ta', 'todo', 't', 't', 0), ('tb', 'tb', 'todo', 't', 't', 1), ('tc', 'tc', 'todo', 't', 't', 2);
    INSERT INTO task_note (task_id, note_id) VALUES ('ta', 'n1'), ('tb', 'n1'), ('ta', 'n2'), ('tc', 'n2');
  )sql");
  db::migrate(conn, 12);
  // (tb, n1) is not its note's oldest link, (ta, n2) not its task's, (tc, n2) not its note's.
  EXPECT_EQ(rows(conn, "SELECT task_id || note_id FROM task_note"), std::vector<std::string>{"tan1"});
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM tasks"), 3);
}

// Covers each shape the merge has to handle: a linked pair with different texts (n1 and ta), a
// linked pair with the same text (n5 and tc), notes without a task in each of the three note
// states, and a task without a note (tb).
TEST_F(MigrationFrom, Version14MergesNotesAndTasksIntoItems) {
  Conn conn = test::conn_at_version(path, 13);
  // The later UPDATE of n1 leaves 'first' as its earlier revision and 'note text' as its current
  // text. The merge therefore has both an old history and a last text to carry over.
  exec_batch(conn, R"sql(
    INSERT INTO topics (id, title, created_at, updated_at) VALUES ('tp1', 'one', 't', 't'), ('tp2', 'two', 't', 't');
    INSERT INTO notes VALUES ('n1', 'first', 'processed', 'c1'), ('n2', 'inbox idea', 'inbox', 'c2'),
      ('n3', 'old', 'archived', 'c3'), ('n4', 'kept', 'processed', 'c4'), ('n5', 'same', 'processed', 'c5');
    UPDATE notes SET content = 'note text' WHERE id = 'n1';
    INSERT INTO tasks (id, title, status, created_at, updated_at, archived_at, due_on, priority, topic_id, position)
    VALUES ('ta', 'task title', 'doing', 'tc', 'u1', NULL, '2026-05-01', 2, 'tp2', 0),
           ('tb', 'lone task', 'done', 'tbc', 'u2', 'ar', NULL, NULL, 'tp1', 0),
           ('tc', 'same', 'todo', 'tcc', 'u3', NULL, NULL, NULL, 'tp1', 0);
    INSERT INTO task_note (task_id, note_id) VALUES ('ta', 'n1'), ('tc', 'n5');
    INSERT INTO note_topic VALUES ('n1', 'tp1'), ('n2', 'tp1'), ('n5', 'tp1');
  )sql");
  db::migrate(conn, 14);
  // quote() wraps text in quotes and renders null as NULL, so the joined columns stay
  // distinguishable. In the n1 row, the closing 20 is priority 2 followed by position 0.
  const std::string items =
      "SELECT quote(id) || quote(content) || quote(stage) || quote(created_at) || quote(updated_at) || "
      "quote(archived_at) || quote(due_on) || quote(priority) || quote(position) FROM items ORDER BY id";
  // A merged pair keeps the note's id and created_at and takes title, stage, updated_at, due day,
  // priority and position from the task. A lone note has no update time, so created_at fills it;
  // 'processed' and 'archived' both become 'filed', and only 'archived' also sets archived_at,
  // again from created_at. A lone task keeps its own id and values.
  EXPECT_EQ(rows(conn, items), (std::vector<std::string>{
                                   "'n1''task title''doing''c1''u1'NULL'2026-05-01'20",
                                   "'n2''inbox idea''inbox''c2''c2'NULLNULLNULLNULL",
                                   "'n3''old''filed''c3''c3''c3'NULLNULLNULL",
                                   "'n4''kept''filed''c4''c4'NULLNULLNULLNULL",
                                   "'n5''same''todo''c5''u3'NULLNULLNULL0",
                                   "'tb''lone task''done''tbc''u2''ar'NULLNULL0",
                               }));
  // An item gets the union of its note's topics and its task's topic. n1 ends with tp1 from the
  // note and tp2 from ta, while n5 and tc both name tp1 and yield one row, not a duplicate.
  EXPECT_EQ(rows(conn, "SELECT item_id || topic_id FROM item_topic ORDER BY 1"),
            (std::vector<std::string>{"n1tp1", "n1tp2", "n2tp1", "n5tp1", "tbtp1"}));
  // The note's old history first, then its last text as the newest revision, stamped with the
  // task's update; a note whose text equals the title adds nothing.
  EXPECT_EQ(rows(conn, "SELECT item_id || ':' || content FROM item_revisions ORDER BY revision_id"),
            (std::vector<std::string>{"n1:first", "n1:note text"}));
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM item_revisions WHERE content = 'note text' AND archived_at = 'u1'"),
            1);
  for (const char* gone : {"notes", "tasks", "note_topic", "task_note", "note_revisions"})
    EXPECT_FALSE(query_exists(conn, "SELECT 1 FROM sqlite_schema WHERE name = ?1", {gone})) << gone;
  // The connection is closed before the file is opened again; that open must carry the merged data
  // through the remaining versions, up to 37.
  conn.close();
  EXPECT_EQ(user_version(db::open(path)), 37);
}

// Lone notes and lone tasks both keep their ids in items, so an unlinked note and task that share
// an id collide. The text must then fail as a whole: the file stays at 13 with both rows and
// without a half-filled items table.
TEST_F(MigrationFrom, Version14FailsWholeOnATaskIdEqualToANoteId) {
  {
    Conn conn = test::conn_at_version(path, 13);
    exec_batch(conn, R"sql(
      INSERT INTO notes VALUES ('x', 'note', 'inbox', 't');
      INSERT INTO tasks (id, title, status, created_at, updated_at, position) VALUES ('x', 'task', 'todo', 't', 't', 0);
    )sql");
  }
  try {
    db::open(path);
    FAIL() << "merged two rows into one id";
  } catch (const SqlError& e) {
    // Any SqlError would reach this handler; the check makes sure it was the id collision and not,
    // say, a syntax error in the text.
    EXPECT_TRUE(e.is_constraint()) << e.what();
  }
  // db::open would try version 14 again and throw, so the unchanged file is inspected through the
  // fixture helper at version 13.
  Conn conn = test::conn_at_version(path, 13);
  EXPECT_EQ(user_version(conn), 13);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM notes") + query_int(conn, "SELECT COUNT(*) FROM tasks"), 2);
  EXPECT_FALSE(query_exists(conn, "SELECT 1 FROM sqlite_schema WHERE name = 'items'"));
}

// ---- Versions 15 to 37 ----

// Fills stage 'todo' of a version-20 database with count live tasks whose old integer positions run
// opposite to their ids, so the new keys must follow the positions.
void fill_todo_column(const Conn& conn, int count) {
  // Row i gets position (count - i) * 3, so with 3906 rows t00000 holds 11718 and t03905 holds 3.
  // The steps of 3 show that a row's rank, not its old number, decides the new key, and the
  // zero-padded ids sort as text in numeric order. The recursion starts with an unconditional row,
  // so count must be at least 1.
  exec(conn, fmt::format(R"sql(
    INSERT INTO items (id, content, stage, created_at, updated_at, position, born_stage)
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0})
    SELECT printf('t%05d', i), 'x', 'todo', 't', 't', ({0} - i) * 3, 'todo' FROM n
  )sql",
                         count));
}

// The key expected for rank n: "a" plus one digit for the first 62 ranks, then "b" plus two digits
// for the next 62 * 62 = 3844. That makes 3906 keys, so n must lie in 0 to 3905; a larger n would
// index past the digits. The digits stand in ASCII order, which makes byte order equal rank order.
std::string base62_key(int n) {
  static constexpr std::string_view digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  if (n < 62) return fmt::format("a{}", digits[n]);
  // For n = 62 the remainder is 0, giving "b00"; for n = 3905 it is 3843 = 61 * 62 + 61, giving
  // "bzz".
  return fmt::format("b{}{}", digits[(n - 62) / 62], digits[(n - 62) % 62]);
}

TEST_F(MigrationFrom, Version21GivesEachStageKeysA0ToBzzInOldOrder) {
  Conn conn = test::conn_at_version(path, 20);
  // Exactly as many rows as there are keys, so the whole range up to its last key is used.
  fill_todo_column(conn, 3906);
  exec_batch(conn, R"sql(
    INSERT INTO items (id, content, stage, created_at, updated_at, archived_at, position, born_stage) VALUES
      ('d1', 'live', 'done', 't', 't', NULL, 0, 'done'),
      ('d0', 'trashed', 'done', 't', 't', 'gone', 0, 'done'),
      ('i0', 'idea', 'inbox', 't', 't', NULL, NULL, 'inbox');
  )sql");
  db::migrate(conn, 21);
  std::vector<std::string> expected;
  for (int n = 0; n < 3906; ++n) expected.push_back(base62_key(n));
  // Reading by falling id follows the old positions upward: t03905 had the lowest and must get a0,
  // t00000 the highest and must get bzz.
  EXPECT_EQ(rows(conn, "SELECT position FROM items WHERE stage = 'todo' ORDER BY id DESC"), expected);
  EXPECT_EQ(expected[61], "az");
  EXPECT_EQ(expected[62], "b00");
  EXPECT_EQ(expected[3905], "bzz");
  // Text order is the old order: the keys sort as they were numbered.
  EXPECT_TRUE(std::is_sorted(expected.begin(), expected.end()));
  // The trash counts too, ties go by id; ideas keep no key.
  EXPECT_EQ(rows(conn, "SELECT id || coalesce(position, '-') FROM items WHERE stage <> 'todo' ORDER BY id"),
            (std::vector<std::string>{"d0a0", "d1a1", "i0-"}));
}

// One row more than the keys can number must raise an error rather than produce a duplicate or
// malformed key, and the failure must undo the whole step.
TEST_F(MigrationFrom, Version21RefusesAStageOf3907Rows) {
  {
    Conn conn = test::conn_at_version(path, 20);
    fill_todo_column(conn, 3907);
    EXPECT_THROW(db::migrate(conn, 21), SqlError);
  }
  Conn conn = test::conn_at_version(path, 20);
  EXPECT_EQ(user_version(conn), 20);
  // Every position is still an integer, so no row was left with a new text key.
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM items WHERE typeof(position) = 'integer'"), 3907);
}

// Each device's operations are numbered from 1 on their own, in stamp order. The rows go in
// shuffled, so insertion order would give wrong numbers. a1 and a2 share the first stamp value,
// 10, and differ only in the second, which must decide between them.
TEST_F(MigrationFrom, Version24NumbersEachOriginInStampOrder) {
  Conn conn = test::conn_at_version(path, 23);
  const std::string a = std::string(test::kDevA), b = std::string(test::kDevB);
  struct Op {
    std::string id, stamp;
  };
  const std::vector<Op> ops = {{"a3", test::hlc(30, 0, a)},
                               {"b2", test::hlc(25, 0, b)},
                               {"a1", test::hlc(10, 0, a)},
                               {"a2", test::hlc(10, 1, a)},
                               {"b1", test::hlc(20, 0, b)}};
  for (const Op& op : ops)
    exec(conn, "INSERT INTO oplog VALUES (?1, ?2, 'item', 'i', 'create', '{}')", {op.id, op.stamp});
  db::migrate(conn, 24);
  EXPECT_EQ(rows(conn, "SELECT op_id || ':' || origin_seq FROM oplog ORDER BY op_id"),
            (std::vector<std::string>{"a1:1", "a2:2", "a3:3", "b1:1", "b2:2"}));
  // origin must hold the device taken from the stamp: three of the five operations carry device a.
  EXPECT_EQ(query_int(conn, fmt::format("SELECT COUNT(*) FROM oplog WHERE origin = '{}'", a)), 3);
}

// The counter becomes the highest picture number in use and is never lowered. 'missing' has
// pictures 1 and 3 and gets 3, not the count 2; 'behind' rises from 1 to 4; 'ahead' keeps 9
// although its highest picture is 2; 'none' has no picture and gets no row.
TEST_F(MigrationFrom, Version23RepairsPictureCounters) {
  Conn conn = test::conn_at_version(path, 22);
  exec_batch(conn, R"sql(
    INSERT INTO sync_replay_active (flag) VALUES (1);
    INSERT INTO items (id, content, stage, created_at, updated_at, born_stage) VALUES
      ('missing', 'x', 'inbox', 't', 't', 'inbox'), ('behind', 'x', 'inbox', 't', 't', 'inbox'),
      ('ahead', 'x', 'inbox', 't', 't', 'inbox'), ('none', 'x', 'inbox', 't', 't', 'inbox');
    DELETE FROM sync_replay_active;
    INSERT INTO item_image VALUES ('m1', 'missing', 1, x'00', 'image/png', 't'), ('m3', 'missing', 3, x'00', 'image/png', 't'),
      ('b4', 'behind', 4, x'00', 'image/png', 't'), ('a2', 'ahead', 2, x'00', 'image/png', 't');
    INSERT INTO item_image_counter VALUES ('behind', 1), ('ahead', 9);
  )sql");
  db::migrate(conn, 23);
  EXPECT_EQ(rows(conn, "SELECT item_id || last_seq FROM item_image_counter ORDER BY item_id"),
            (std::vector<std::string>{"ahead9", "behind4", "missing3"}));
}

// Version 34 recovers born_device from each item's newest create operation, for sealed items too.
TEST_F(MigrationFrom, Version34RecoversBornDeviceFromTheNewestCreate) {
  Conn conn = test::conn_at_version(path, 33);
  const std::string a = std::string(test::kDevA), b = std::string(test::kDevB);
  struct Case {
    const char* item;
    const char* born_device;                  // before, or null
    std::vector<std::string> payload_values;  // born_device members of its creates, oldest stamp first
    std::optional<std::string> expected;
  };
  // A recovered value must be JSON text of 26 characters from the id alphabet, which has no lower
  // case and no letter I; the 26-digit number has the right length but the wrong type. An existing
  // value is not overwritten. Only the newest create counts: in newest_unusable its null is final,
  // and the usable older value is not taken instead.
  const std::vector<Case> cases = {
      {"canonical", nullptr, {fmt::format("\"{}\"", a)}, a},
      {"lower_case", nullptr, {fmt::format("\"{}\"", std::string("01hqaaaaaaaaaaaaaaaaaaaaaa"))}, std::nullopt},
      {"too_short", nullptr, {fmt::format("\"{}\"", a.substr(1))}, std::nullopt},
      {"not_text", nullptr, {"12345678901234567890123456"}, std::nullopt},
      {"excluded_letter", nullptr, {"\"01HQIIIIIIIIIIIIIIIIIIIIII\""}, std::nullopt},
      {"already_set", "01HQBBBBBBBBBBBBBBBBBBBBBB", {fmt::format("\"{}\"", a)}, b},
      {"newest_wins", nullptr, {fmt::format("\"{}\"", b), fmt::format("\"{}\"", a)}, a},
      {"newest_unusable", nullptr, {fmt::format("\"{}\"", a), "null"}, std::nullopt},
      {"no_create", nullptr, {}, std::nullopt},
      {"sealed", nullptr, {fmt::format("\"{}\"", a)}, a},
  };
  exec(conn, "INSERT INTO sync_replay_active (flag) VALUES (1)");
  // Both counters run on across all cases, so within a case a later payload has a later stamp, and
  // each operation of the one device b has its own id and origin_seq.
  int64_t stamp = 100, seq = 0;
  for (const Case& c : cases) {
    const bool sealed = std::string_view(c.item) == "sealed";
    exec(conn,
         "INSERT INTO items (id, content, stage, created_at, updated_at, position, sealed_at, born_stage, born_device) "
         "VALUES (?1, 'x', 'done', 't', 't', ?2, ?3, 'done', ?4)",
         {c.item, fmt::format("a{}", seq), sealed ? Param("s") : Param(nullptr),
          c.born_device ? Param(c.born_device) : Param(nullptr)});
    // The parameters stand in braces, which C++ evaluates from left to right, so the closing seq
    // already has the value that ++seq gave the id. The first operation is op1 with origin_seq 1.
    for (const std::string& value : c.payload_values)
      exec(conn,
           "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) VALUES (?1, ?2, 'item', ?3, "
           "'create', ?4, ?5)",
           {fmt::format("op{}", ++seq), test::hlc(++stamp, 0, b), c.item, fmt::format("{{\"born_device\":{}}}", value),
            seq});
  }
  exec(conn, "DELETE FROM sync_replay_active");
  db::migrate(conn, 34);
  for (const Case& c : cases) {
    auto got = query_row(conn, "SELECT born_device FROM items WHERE id = ?1", {c.item},
                         [](const Row& r) { return r.text_or_null(0); });
    EXPECT_EQ(got, c.expected) << c.item;
  }
  // The flag was cleared before the migration, and the migration must not leave one of its own
  // behind.
  EXPECT_FALSE(query_exists(conn, "SELECT 1 FROM sync_replay_active"));
  try {
    // The migration itself had to write born_device, so this checks that the guard on that column
    // is active afterwards and refuses with its own message, not through some other constraint.
    exec(conn, "UPDATE items SET born_device = NULL WHERE id = 'canonical'");
    FAIL() << "the birth freeze is back";
  } catch (const SqlError& e) {
    EXPECT_EQ(e.message(), "出生设备是史实,不可修改");
  }
}

TEST_F(MigrationFrom, Version36KeepsItemsOfEveryStageAndTheirChildren) {
  Conn conn = test::conn_at_version(path, 35);
  exec_batch(conn, R"sql(
    INSERT INTO sync_replay_active (flag) VALUES (1);
    INSERT INTO items (id, content, stage, created_at, updated_at, archived_at, due_on, priority, position, sealed_at,
                       born_stage, done_at, born_device) VALUES
      ('i_inbox', 'a', 'inbox', 'c', 'u', NULL, NULL, NULL, NULL, NULL, 'inbox', NULL, NULL),
      ('i_filed', 'b', 'filed', 'c', 'u', 'gone', NULL, NULL, NULL, NULL, 'inbox', NULL, '01HQAAAAAAAAAAAAAAAAAAAAAA'),
      ('t_todo', 'c', 'todo', 'c', 'u', NULL, '2026-05-01', 3, 'a0', NULL, 'todo', NULL, NULL),
      ('t_doing', 'd', 'doing', 'c', 'u', NULL, NULL, 1, 'a0', NULL, NULL, NULL, NULL),
      ('t_confirming', 'e', 'confirming', 'c', 'u', NULL, NULL, NULL, 'b00', NULL, 'todo', NULL, NULL),
      ('t_done', 'f', 'done', 'c', 'u', NULL, NULL, NULL, 'a0', 's', 'todo', 'd', NULL);
    INSERT INTO topics (id, title, created_at, updated_at) VALUES ('tp', 't', 'c', 'u');
    INSERT INTO item_topic VALUES ('i_inbox', 'tp'), ('t_done', 'tp');
    UPDATE items SET content = 'c2' WHERE id = 't_todo';
    INSERT INTO item_comment VALUES ('01HQCCCCCCCCCCCCCCCCCCCCCC', 't_doing', 'hi', '2026-09-01T00:00:00.000Z', NULL);
    INSERT INTO item_image_counter VALUES ('t_todo', 1);
    INSERT INTO item_image VALUES ('img', 't_todo', 1, x'00', 'image/png', 'c');
    INSERT INTO item_image_thumb VALUES ('img', '144sq-jpeg80', x'ffd8ff', 'c');
    DELETE FROM sync_replay_active;
  )sql");
  // All thirteen values of each item are captured, so a column lost or swapped while items is
  // rebuilt shows up as a difference.
  const std::string items_sql =
      "SELECT quote(id) || quote(content) || quote(stage) || quote(created_at) || quote(updated_at) || "
      "quote(archived_at) || quote(due_on) || quote(priority) || quote(position) || quote(sealed_at) || "
      "quote(born_stage) || quote(done_at) || quote(born_device) FROM items ORDER BY id";
  // One digit per child table: topics, revisions, comments, picture counters, pictures,
  // thumbnails. The setup gives 2 topic links and one row in each other table, the revision coming
  // from the UPDATE of t_todo, hence "211111".
  const std::string children_sql =
      "SELECT (SELECT COUNT(*) FROM item_topic) || (SELECT COUNT(*) FROM item_revisions) || "
      "(SELECT COUNT(*) FROM item_comment) || (SELECT COUNT(*) FROM item_image_counter) || "
      "(SELECT COUNT(*) FROM item_image) || (SELECT COUNT(*) FROM item_image_thumb)";
  const auto items_before = rows(conn, items_sql);
  ASSERT_EQ(rows(conn, children_sql), std::vector<std::string>{"211111"});

  db::migrate(conn, 36);
  EXPECT_EQ(user_version(conn), 36);
  // The body ran with enforcement off, so the runner must have switched it on again.
  EXPECT_EQ(pragma_int(conn, std::nullopt, "foreign_keys"), 1);
  EXPECT_EQ(rows(conn, items_sql), items_before);
  EXPECT_EQ(rows(conn, children_sql), std::vector<std::string>{"211111"});
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM items WHERE stage NOT IN (SELECT id FROM board_column)"), 0);
  EXPECT_FALSE(query_exists(conn, "PRAGMA foreign_key_check"));
  // The cascades now run against the rebuilt table.
  exec(conn, "DELETE FROM items WHERE id = 'i_filed'");
  exec(conn, "UPDATE items SET archived_at = 'gone' WHERE id = 't_todo'");
  exec(conn, "DELETE FROM items WHERE id = 't_todo'");
  // i_filed has no children. Deleting t_todo takes its revision, counter and picture, and the
  // thumbnail goes with the picture; the two topic links and the comment belong to other items and
  // stay, which gives "201000".
  EXPECT_EQ(rows(conn, children_sql), std::vector<std::string>{"201000"});
}

TEST_F(MigrationFrom, Version37CarriesEveryOperationAcross) {
  Conn conn = test::conn_at_version(path, 36);
  const std::string b = std::string(test::kDevB);
  const std::string column = "01HQCCCCCCCCCCCCCCCCCCCCCC";
  exec(conn, "INSERT INTO board_column VALUES (?1, 'mine', 'task', 0, 'b0', '2026-09-01T00:00:00.000Z', NULL)",
       {column});
  // The operations differ in entity and kind and come from two devices, so o1 and o4 both have
  // origin_seq 1 without clashing.
  const std::vector<std::vector<std::string>> ops = {
      {"o1", test::hlc(1, 0, b), "item", "i1", "create", R"({"content":"x"})", "1"},
      {"o2", test::hlc(2, 0, b), "link", "i1:tp", "link_add", R"({"observed":[]})", "2"},
      {"o3", test::hlc(3, 0, b), "comment", "c1", "tombstone", "{}", "3"},
      {"o4", test::hlc(4, 0, std::string(test::kDevA)), "device", b, "set_field", R"({"field":"alias"})", "1"},
  };
  // All values are bound as text, so origin_seq is cast to an integer; quote() in the query below
  // would show a type changed on the way.
  for (const auto& op : ops)
    exec(conn,
         "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
         "CAST(?7 AS INTEGER))",
         {op[0], op[1], op[2], op[3], op[4], op[5], op[6]});
  // origin is read although the insert names no such column, so its derived value has to come out
  // the same after the table is rebuilt.
  const std::string log_sql =
      "SELECT quote(op_id) || quote(hlc) || quote(entity) || quote(entity_id) || quote(kind) || quote(payload) || "
      "quote(origin_seq) || quote(origin) FROM oplog ORDER BY op_id";
  const auto before = rows(conn, log_sql);
  conn.close();

  conn = db::open(path);
  EXPECT_EQ(rows(conn, log_sql), before);
  // The stored DDL must match the rendered one character for character, not just in its columns.
  EXPECT_EQ(
      query_row(conn, "SELECT sql FROM sqlite_schema WHERE name = 'oplog'", {}, [](const Row& r) { return r.text(0); }),
      epoch::render_oplog_ddl());
  EXPECT_FALSE(query_exists(conn, "SELECT 1 FROM sqlite_schema WHERE name = 'oplog_carry'"));
  // The column tombstone guard reads the new log: an announced tombstone backed by it lands.
  const std::string stamp = test::hlc(5, 0, b);
  // The three steps depend on their order: the tombstone operation enters the log, then an apply
  // row announces it by op id and stamp, and then the column is updated with the same stamp.
  // Sequence 4 follows b's operations 1 to 3. origin is a generated column, so the insert gives
  // only seven values.
  exec(conn, "INSERT INTO oplog VALUES ('o5', ?1, 'board_column', ?2, 'tombstone', '{}', 4)", {stamp, column});
  exec(conn, "INSERT INTO sync_board_column_tombstone_apply VALUES (?1, 'o5', NULL, ?2, 'apply_min')", {column, stamp});
  exec(conn, "UPDATE board_column SET tombstoned_at = ?1 WHERE id = ?2", {stamp, column});
  // The successful update uses up its announcement, so the apply table is empty again.
  EXPECT_FALSE(query_exists(conn, "SELECT 1 FROM sync_board_column_tombstone_apply"));
}

}  // namespace
}  // namespace qv
