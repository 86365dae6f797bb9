#include "sync/boot/boot_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "backup/snapshot_strip.h"
#include "base/util/text.h"
#include "sync/boot/boot_fixture.h"
#include "util/errors.h"

namespace qv::sync::boot {
namespace {

using test::fs::path;

std::string file_bytes(const path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<path> boot_files(const path& dir) {
  std::vector<path> out;
  if (std::filesystem::exists(dir))
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

class BootSnapshotTest : public test::BootFixture {
 protected:
  // Key rows as a bound space holds them, each a 64-hex text found nowhere else in the database.
  std::vector<std::string> store_keys() {
    std::vector<std::string> texts;
    uint8_t first = 0x40;
    for (const char* key : {"k_acc", "device_key", "pending_device_key"}) {
      Bytes k(32);
      for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + 3 * i);
      first += 0x21;
      texts.push_back(util::hex_lower(k));
      exec(source.conn, "INSERT INTO sync_meta (key, value) VALUES (?1, ?2)", {key, texts.back()});
    }
    return texts;
  }
};

// The copy holds the source's tables and its device id, none of its key rows and none of their
// texts anywhere in its bytes, also when secure_delete is off: the keys are deleted before the
// strip rebuilds the file. Size and digest are the file's; the file is 0600 in a 0700 folder.
TEST_F(BootSnapshotTest, SnapshotCarriesTheSpaceWithoutKeysOrThumbnails) {
  const std::vector<std::string> keys = store_keys();
  exec(source.conn, "INSERT INTO item_image_thumb (image_id, spec, data, created_at) VALUES (?1, 's', x'01', 'now')",
       {f.my_image});
  for (bool secure_delete : {true, false}) {
    SCOPED_TRACE(secure_delete);
    const BootSnapshot snap = make_snapshot(source.conn, boot_dir, {.secure_delete = secure_delete});
    const std::string name = snap.path.filename().string();
    EXPECT_EQ(name.substr(0, 14), "boot-snapshot-");
    EXPECT_TRUE(ulid::has_shape(name.substr(14, 26)));
    EXPECT_EQ(name.substr(40), ".sqlite3");
    const std::string bytes = file_bytes(snap.path);
    EXPECT_EQ(snap.bytes, bytes.size());
    EXPECT_EQ(snap.sha256, util::sha256(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    for (const std::string& key : keys) EXPECT_EQ(bytes.find(key), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(snap.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(boot_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    Conn copy = Conn::open(snap.path.string(), SQLITE_OPEN_READONLY);
    EXPECT_EQ(query_int(copy, "SELECT COUNT(*) FROM sync_meta WHERE key IN ('k_acc', 'device_key', 'pending_device_key')"), 0);
    EXPECT_EQ(query_row(copy, "SELECT value FROM sync_meta WHERE key = 'device_id'", {}, [](const Row& r) { return r.text(0); }),
              source.device());
    EXPECT_EQ(query_int(copy, "SELECT COUNT(*) FROM item_image_thumb"), 0);
    for (const char* table : {"items", "topics", "item_topic", "item_image", "item_image_counter", "item_comment",
                              "item_revisions", "board_column", "oplog", "space_profile", "device_profile"})
      EXPECT_TRUE(test::same_rows(source.conn, copy, table)) << table;
    copy.close();
    std::filesystem::remove(snap.path);
  }
}

// A source that fails the strict battery gives the battery's text inside the prefix, and no file.
TEST_F(BootSnapshotTest, FailingBatteryMakesNoFile) {
  exec(source.conn, "INSERT INTO topics (id, title, created_at, updated_at) VALUES (?1, '野', ?2, ?2)",
       {ulid::mint(), "2026-09-01T08:00:00.000Z"});
  const std::string text = test::error_text([&] { snapshot(); });
  EXPECT_TRUE(text.starts_with("本空间尚未通过纪元认证,不能作为引导源(严格审计:导入后语义审计:存在无 op 背书的行(item 0 / topic 1"))
      << text;
  EXPECT_TRUE(text.ends_with(")——先在锚点执行压实/认证")) << text;
  EXPECT_TRUE(boot_files(boot_dir).empty());
}

// A failure after the copy exists deletes it: a trigger copied with the database refuses the
// strip's deletion of thumbnails. A folder entry in the way fails before anything is written.
TEST_F(BootSnapshotTest, FailureAfterCreatingTheFileLeavesNothing) {
  exec(source.conn, "INSERT INTO item_image_thumb (image_id, spec, data, created_at) VALUES (?1, 's', x'01', 'now')",
       {f.my_image});
  exec(source.conn,
       "CREATE TRIGGER keep_thumbs BEFORE DELETE ON item_image_thumb BEGIN SELECT RAISE(ABORT, '缩略图不许删'); END");
  EXPECT_EQ(test::error_text([&] { snapshot(); }), "剥快照里的派生数据失败:缩略图不许删");
  EXPECT_TRUE(boot_files(boot_dir).empty());

  platform::FaultyFiles faulty;
  faulty.fail(platform::FileOp::CreateExclusive, std::errc::file_exists);
  platform::FilesOverride use(faulty);
  EXPECT_EQ(test::error_text([&] { snapshot(); }),
            "VACUUM INTO 快照失败:" + std::make_error_code(std::errc::file_exists).message());
  EXPECT_TRUE(boot_files(boot_dir).empty());
}

TEST(SnapshotStrip, RefusesWhatIsNotAnOpenableSnapshot) {
  test::TempDir dir;
  const path missing = dir.file("missing.sqlite3");
  EXPECT_TRUE(strip_derived_from_snapshot(missing.string()).value_or("").starts_with("打开快照剥派生数据失败:"));
  EXPECT_FALSE(std::filesystem::exists(missing));
  const path garbage = dir.file("garbage.sqlite3");
  std::ofstream(garbage) << std::string(4096, 'x');
  EXPECT_TRUE(strip_derived_from_snapshot(garbage.string()).value_or("").starts_with("剥快照里的派生数据失败:"));
}

}  // namespace
}  // namespace qv::sync::boot
