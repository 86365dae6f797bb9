#include "backup/stripped_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "audit/boot_space.h"
#include "backup/coordinator.h"
#include "backup/engine.h"
#include "backup/snapshot_strip.h"
#include "notebook/thumbs.h"
#include "util/notebook_dump.h"
#include "util/temp_dir.h"

namespace qv::backup::engine {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A thumbnail whose bytes occur nowhere else: JPEG magic, then a pattern no other row holds.
Bytes marked_thumbnail() {
  Bytes data(6000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x80 + (i * 13) % 97);
  data[0] = 0xFF, data[1] = 0xD8, data[2] = 0xFF;
  return data;
}
std::string marker_of(const Bytes& thumbnail) { return std::string(thumbnail.begin() + 100, thumbnail.begin() + 164); }

// Every schema row, every row of every table and the header values VACUUM carries over.
std::string dump_database(const Conn& conn) {
  std::vector<std::string> queries = {"SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY rowid"};
  for (const std::string& table :
       query_rows(conn, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY rowid", {},
                  [](const Row& r) { return r.text(0); }))
    queries.push_back(fmt::format("SELECT * FROM \"{}\"", table));
  for (const char* pragma : {"page_size", "page_count", "freelist_count", "auto_vacuum", "user_version",
                             "application_id", "journal_mode", "integrity_check"})
    queries.push_back(fmt::format("PRAGMA {}", pragma));
  return test::dump_rows(conn, queries);
}

struct StrippedCopyTest : ::testing::Test {
  test::TempDir dir;
  fs::path live = dir.file("live.sqlite3");
  test::Space space{live};
  Bytes thumbnail = marked_thumbnail();

  StrippedCopyTest() {
    test::Filled filled = test::fill_space(space);
    thumbs::put(space.conn, filled.my_image, thumbnail);
    // What the notebook's schema never holds but a copy must keep: a counter of AUTOINCREMENT,
    // a table without an index, a header value.
    exec_batch(space.conn,
               "CREATE TABLE counted (n INTEGER PRIMARY KEY AUTOINCREMENT, t TEXT);"
               "INSERT INTO counted (t) VALUES ('a'), ('b'); DELETE FROM counted WHERE t = 'a';"
               "CREATE TABLE bare (b BLOB); INSERT INTO bare VALUES (randomblob(9000));"
               "PRAGMA application_id = 1234");
  }
};

// The one-pass copy holds what VACUUM INTO and the strip make: the same schema in the same order,
// the same rows with the same rowids, the same header values and number of pages, no free page,
// and no thumbnail nor any byte of one; it is in rollback-journal mode and only its owner reads it.
TEST_F(StrippedCopyTest, IsTheFileVacuumIntoAndTheStripMake) {
  const fs::path vacuumed = dir.file("vacuumed.sqlite3"), copied = dir.file("copied.sqlite3");
  exec(space.conn, "VACUUM INTO ?1", {vacuumed.string()});
  ASSERT_EQ(sync::boot::strip_derived_from_snapshot(vacuumed.string()), std::nullopt);
  ASSERT_EQ(write_stripped_snapshot(live, copied), std::nullopt);
  // The live database holds the thumbnail (in its WAL until a checkpoint).
  ASSERT_NE((file_bytes(live) + file_bytes(live.string() + "-wal")).find(marker_of(thumbnail)), std::string::npos);

  {
    Conn a = Conn::open(vacuumed.string(), SQLITE_OPEN_READONLY);
    Conn b = Conn::open(copied.string(), SQLITE_OPEN_READONLY);
    EXPECT_EQ(dump_database(a), dump_database(b));
    EXPECT_EQ(query_int(b, "SELECT COUNT(*) FROM item_image_thumb"), 0);
    EXPECT_EQ(query_int(b, "SELECT seq FROM sqlite_sequence WHERE name = 'counted'"), 2);
  }
  const std::string want = file_bytes(vacuumed), got = file_bytes(copied);
  // The header up to its counters: page size, file format (rollback journal, as a restore
  // requires), reserved bytes.
  EXPECT_EQ(got.substr(0, 24), want.substr(0, 24));
  EXPECT_EQ(got[18], 1);
  EXPECT_EQ(got.find(marker_of(thumbnail)), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(copied.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The copy never creates or replaces a file: neither a missing live database nor an existing
// snapshot; each gives the snapshot failure text.
TEST_F(StrippedCopyTest, CreatesNeitherTheLiveDatabaseNorOverAnExistingSnapshot) {
  const fs::path missing = dir.file("missing.sqlite3");
  const std::string text = write_stripped_snapshot(missing, dir.file("a.sqlite3")).value_or("");
  EXPECT_TRUE(text.starts_with("取快照失败:")) << text;
  EXPECT_FALSE(fs::exists(missing));

  const fs::path taken = dir.file("taken.sqlite3");
  std::ofstream(taken) << "mine";
  EXPECT_EQ(write_stripped_snapshot(live, taken),
            "取快照失败:" + std::make_error_code(std::errc::file_exists).message());
  EXPECT_EQ(file_bytes(taken), "mine");
}

// What only SQLite recreates (here the statistics of ANALYZE) is refused by the one-pass copy; the
// backup then takes VACUUM INTO and the strip, and its snapshot keeps the statistics but no
// thumbnail, as the one-pass copy's snapshot has no thumbnail either.
TEST_F(StrippedCopyTest, ABackupCopiesObjectsOnlySqliteRecreatesTheGeneralWay) {
  for (bool analyzed : {false, true}) {
    SCOPED_TRACE(analyzed);
    if (analyzed) exec(space.conn, "ANALYZE");
    EXPECT_EQ(holds_only_plain_objects(space.conn), !analyzed);
    if (analyzed) {
      EXPECT_EQ(write_stripped_snapshot(live, dir.file(ulid::mint() + ".sqlite3")),
                "取快照失败:库里有只有 SQLite 自己能重建的对象(虚表或统计表)");
    }

    const fs::path staging = dir.file("staging");
    BackupSettings settings{dir.file("backups"), {}};
    settings.key.fill(4);
    fs::create_directories(settings.dir);
    std::vector<std::string> steps;
    int64_t thumbnails = -1, statistics = -1;
    set_step_hook_for_tests([&](std::string_view step) {
      if (step == "frame") return;
      steps.emplace_back(step);
      if (step != "open_snapshot") return;
      for (const auto& entry : fs::directory_iterator(staging)) {
        Conn snapshot = Conn::open(entry.path().string(), SQLITE_OPEN_READONLY);
        thumbnails = query_int(snapshot, "SELECT COUNT(*) FROM item_image_thumb");
        statistics = query_int(snapshot, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'sqlite_stat1'");
        EXPECT_EQ(file_bytes(entry.path()).find(marker_of(thumbnail)), std::string::npos);
      }
    });
    spaces::SpaceIdentity identity{"main", live, "", std::nullopt, std::nullopt, spaces::file_identity(live)};
    BatchResult result = backup_space({identity}, settings, staging, "1.0");
    set_step_hook_for_tests({});
    ASSERT_TRUE(result.outcomes.at(0).made) << result.outcomes[0].failure.message;
    EXPECT_EQ(thumbnails, 0);
    EXPECT_EQ(statistics, analyzed ? 1 : 0);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "strip"), analyzed ? 1 : 0);
  }
}

}  // namespace
}  // namespace qv::backup::engine
