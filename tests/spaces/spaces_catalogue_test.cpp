// The space catalogue on real directories and real database files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/db.h"
#include "base/platform/protect.h"
#include "spaces/spaces.h"
#include "base/sql.h"
#include "syncconf/config.h"
#include "util/errors.h"
#include "util/temp_dir.h"

namespace qv::spaces {
namespace {

using test::error_text;

// 64 hex digits make a 32-byte key. Both k_acc and device_key take this value, because these tests
// need keys that parse, not keys that differ.
const std::string kKeyHex(64, 'a');

// Writes all four sync settings, because the probe refuses a space that holds just some of them.
// The connection closes on return, so a following probe reads a finished file.
void bind_account(const Path& path, const std::string& account) {
  Conn conn = db::open(path);
  sync::transport::meta_set(conn, "account_id", account);
  sync::transport::meta_set(conn, "k_acc", kKeyHex);
  sync::transport::meta_set(conn, "device_key", kKeyHex);
  sync::transport::meta_set(conn, "server_url", "wss://relay.invalid");
}

using test::touch;

// A ULID has 26 base32 characters of 5 bits each, 130 bits in all, while its value has 128. The
// first character may therefore be at most 7. The alphabet leaves out I, L, O and U, which is why
// a single such letter fails an otherwise good text.
TEST(SpacesCatalogue, CanonicalUlidTable) {
  struct Case {
    std::string text;
    bool canonical;
  } cases[] = {
      {"01HZY3K8M9Q2W5E7R4T6Y8U0PA", false},  // U
      {"01HZY3K8M9Q2W5E7R4T6Y8V0PA", true},   {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true},
      {"8ZZZZZZZZZZZZZZZZZZZZZZZZZ", false},   // above 128 bits
      {"01hzy3k8m9q2w5e7r4t6y8v0pa", false},   // lower case
      {"01HZY3K8M9Q2W5E7R4T6Y8V0P", false},    // 25 bytes
      {"01HZY3K8M9Q2W5E7R4T6Y8V0PAA", false},  // 27 bytes
      {"01HZY3K8M9Q2W5E7R4T6Y8V0PI", false},  {"01HZY3K8M9Q2W5E7R4T6Y8V0PL", false},
      {"01HZY3K8M9Q2W5E7R4T6Y8V0PO", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_canonical_ulid(c.text), c.canonical) << c.text;
}

// Builds a directory of near misses around three names that count. Companions, staging names,
// lower case, a first digit of 8, a 25-character id and an upper-case suffix must all be passed
// over without an error.
TEST(SpacesCatalogue, ListingTakesCanonicalSpaceNamesOnly) {
  test::TempDir dir;
  const std::string a = "01HZY3K8M9Q2W5E7R4T6Y8V0PA", b = "01HZY3K8M9Q2W5E7R4T6Y8V0P0";
  for (std::string name :
       {a + ".sqlite3", b + ".sqlite3", a + ".sqlite3-wal", b + ".sqlite3-shm",
        std::string("01hzy3k8m9q2w5e7r4t6y8v0pa.sqlite3"), std::string("8") + a.substr(1) + ".sqlite3",
        a.substr(1) + ".sqlite3", std::string("01HZY3K8M9Q2W5E7R4T6Y8V0PI.sqlite3"), ".joining-" + a + ".sqlite3",
        ".creating-" + b + ".sqlite3", std::string("notebook.sqlite3"), a + ".SQLITE3", std::string("writer.lock")})
    touch(dir.file(name));
  const Path main = dir.file("notebook.sqlite3");
  // Main comes first and the rest follow in id order, not in order of creation. The two ids differ
  // in the last character, and '0' sorts before 'A', so b precedes a although a was touched first.
  std::vector<SpaceFile> expected{{"main", main}, {b, dir.file(b + ".sqlite3")}, {a, dir.file(a + ".sqlite3")}};
  EXPECT_EQ(list_space_files(main, dir.path()), expected);

  // Without a data directory only main, whether or not it exists.
  EXPECT_EQ(list_space_files(dir.file("missing.sqlite3"), std::nullopt),
            (std::vector<SpaceFile>{{"main", dir.file("missing.sqlite3")}}));

  // The limit counts main too: main plus two spaces is 3, which exceeds 2 but fits the limit of 3
  // checked next. The error names every database found, in listing order, so the user can tell
  // which to move.
  EXPECT_EQ(error_text([&] { list_space_files(main, dir.path(), 2); }),
            "发现 3 个空间库,超过本版本上限 2:main, " + b + ", " + a +
                "。多出的库文件不是本版本创建的——请把多余的 <ULID>.sqlite3 移出数据目录再启动");
  EXPECT_EQ(list_space_files(main, dir.path(), 3).size(), 3u);
  {
    // The override lives in this block, so the last check below meets a real missing directory and
    // not an injected fault.
    platform::FaultyFiles files;
    platform::FilesOverride override_files(files);
    files.fail(platform::FileOp::ListDirEntry, std::errc::io_error, 2);
    // A read error partway through must fail the whole listing. A shortened list would make
    // existing spaces look absent.
    EXPECT_EQ(error_text([&] { list_space_files(main, dir.path()); }), "读空间目录项失败:Input/output error");
  }
  EXPECT_EQ(error_text([&] { list_space_files(main, dir.file("nope")); }),
            "读空间目录失败 " + dir.file("nope").string() + ":No such file or directory");
}

// Three spaces A, B, C probed from disk; the verdicts name the earlier space.
class SpacesConflicts : public ::testing::Test {
 protected:
  // The id is just a label here and need not match the file name. Verdicts are keyed by it, so a
  // test can call a space "B" whatever its path.
  SpaceIdentity probe(const std::string& id, const Path& path) { return probe_space(id, path); }
  // Keeps the order of its input, which matters: of two clashing spaces, the one later in the list
  // gets the verdict and the earlier one is named in the text.
  std::vector<AccountBinding> bindings(const std::vector<std::pair<std::string, Path>>& files) {
    std::vector<AccountBinding> out;
    for (const auto& [id, path] : files) out.push_back(binding_of(probe(id, path)));
    return out;
  }
  test::TempDir dir;
};

TEST_F(SpacesConflicts, HardLinkedDuplicateIsNotMounted) {
  CreatedSpace a = create_space(dir.path(), "甲");
  CreatedSpace c = create_space(dir.path(), "丙");
  // Today's ULIDs start with 0, so this name is valid and yet sorts after both created spaces.
  // Discovery below therefore meets the link second and blames it, not the original.
  const Path b = dir.file("7ZZZZZZZZZZZZZZZZZZZZZZZZZ.sqlite3");
  ASSERT_EQ(::link(a.path.c_str(), b.c_str()), 0);
  SpaceConflicts verdicts = check_space_conflicts(bindings({{a.space_id, a.path}, {"B", b}, {c.space_id, c.path}}));
  ASSERT_EQ(verdicts.size(), 1u);
  // The linked file shares the device id as well as the file identity. The stricter verdict has to
  // win, since turning off sync alone would still leave one database opened twice.
  EXPECT_EQ(verdicts.at("B").kind, ConflictKind::DoNotMount);
  EXPECT_EQ(verdicts.at("B").text,
            "与「" + a.space_id + "」实际是同一个库文件(符号链接/硬链接?)——同库两开会破坏写入次序");

  // Discovery refuses the first space with a conflict.
  const Path main = build_fresh_main(dir.path());
  EXPECT_EQ(error_text([&] { discover_spaces(main, dir.path()); }),
            "空间 7ZZZZZZZZZZZZZZZZZZZZZZZZZ:" + verdicts.at("B").text);
}

TEST_F(SpacesConflicts, CopiedDeviceIdDisablesSyncAndClaimsNoAccount) {
  CreatedSpace a = create_space(dir.path(), "甲");
  const Path b = dir.file("b.sqlite3");
  // The copy is a separate file with its own identity but carries the same device_id. Copying the
  // one file is enough, because create_space leaves the database closed with nothing beside it.
  std::filesystem::copy_file(a.path, b);
  bind_account(b, "ACCOUNT-Y");
  CreatedSpace c = create_space(dir.path(), "丙");
  bind_account(c.path, "ACCOUNT-Y");
  SpaceConflicts verdicts = check_space_conflicts(bindings({{a.space_id, a.path}, {"B", b}, {c.space_id, c.path}}));
  // B and C are both bound to ACCOUNT-Y, yet B is the sole entry. B has already lost sync through
  // its copied device id, so it does not count as the holder of the account and C keeps its sync.
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts.at("B").kind, ConflictKind::DisableSync);
  EXPECT_EQ(verdicts.at("B").text,
            "此空间与「" + a.space_id +
                "」的设备身份(device_id)相同——库文件是整库复制出来的?两库同身份上线会互相顶替、历史分叉");
}

TEST_F(SpacesConflicts, SharedAccountDisablesSyncOfTheLater) {
  CreatedSpace a = create_space(dir.path(), "甲");
  CreatedSpace b = create_space(dir.path(), "乙");
  CreatedSpace c = create_space(dir.path(), "丙");
  bind_account(a.path, "ACCOUNT-X");
  bind_account(c.path, "ACCOUNT-X");
  SpaceConflicts verdicts =
      check_space_conflicts(bindings({{a.space_id, a.path}, {b.space_id, b.path}, {c.space_id, c.path}}));
  // B has no account and so takes no part. C's verdict names A, the first holder of ACCOUNT-X, and
  // not its neighbour in the list.
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts.at(c.space_id).kind, ConflictKind::DisableSync);
  EXPECT_EQ(verdicts.at(c.space_id).text, "此空间与「" + a.space_id + "」配的是同一个同步账户——空间=账户,一空间一账户");
}

TEST(SpacesCatalogueDeath, RepeatedSpaceIdIsABug) {
  // Device ids and file identities differ between the two bindings, so the repeated "main" is the
  // one thing that can trigger the panic.
  AccountBinding one{"main", "D1", std::nullopt, {1, 1}};
  AccountBinding two{"main", "D2", std::nullopt, {1, 2}};
  EXPECT_THROW(check_space_conflicts({one, two}), Panic);
  // The panic leaves its mark on this thread. Clearing it keeps later tests in the same process
  // from running as if a panic were under way.
  clear_panicking();
}

class SpacesProbe : public ::testing::Test {
 protected:
  // The fake protector must be in place before create_space runs, and TearDown removes it again
  // because the setting is global to the process. The spaces around the name let a test see that
  // it is stored trimmed.
  void SetUp() override {
    platform::set_protector(platform::fake_protector());
    space = create_space(dir.path(), "  工作  ");
  }
  void TearDown() override { platform::set_protector(nullptr); }
  // Applies a change to the space file through a connection of its own, which is closed on return,
  // so the next probe sees the result. The dropped triggers stay dropped in that file.
  void edit(const std::function<void(const Conn&)>& change) {
    Conn conn = db::open(space.path);
    // The schema guards the device id; damage is made past its triggers.
    for (const std::string& name :
         query_rows(conn, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'sync_meta'", {},
                    [](const Row& r) { return r.text(0); }))
      exec(conn, "DROP TRIGGER \"" + name + "\"");
    change(conn);
  }
  // Probes under the label "S" instead of the real id, which keeps the expected texts fixed
  // although each created id is random.
  std::string probe_text() {
    return error_text([&] { probe_space("S", space.path); });
  }
  test::TempDir dir;
  CreatedSpace space;
};

TEST_F(SpacesProbe, ReadsAHealthySpace) {
  SpaceIdentity found = probe_space(space.space_id, space.path);
  EXPECT_EQ(found.name, "工作");
  EXPECT_TRUE(is_canonical_ulid(found.device_id));
  // No settings at all is a healthy state and reads as no account. Only a partial set is an error.
  EXPECT_EQ(found.account_id, std::nullopt);
  EXPECT_EQ(found.file_identity, file_identity(space.path));
  // The second probe finds the new account, so each probe reads the file afresh.
  bind_account(space.path, "ACC");
  EXPECT_EQ(probe_space(space.space_id, space.path).account_id, "ACC");

  // A probe beside the space's open read-write connection leaves that connection working.
  Conn live = db::open(space.path);
  exec(live, "INSERT INTO sync_meta (key, value) VALUES ('probe-marker', '1')");
  EXPECT_EQ(probe_space(space.space_id, space.path).account_id, "ACC");
  // This write comes after the probe has opened and closed the same file, so it would fail if the
  // probe had disturbed the live connection.
  exec(live, "UPDATE sync_meta SET value = '2' WHERE key = 'probe-marker'");
}

// Each case spoils one property of a new space and expects the text for that property. The two
// version cases give opposite advice: 36 is below 37 and calls for clearing local data, while 38
// is above it and calls for a newer program with the data kept.
TEST_F(SpacesProbe, RefusesDamagedFiles) {
  struct Case {
    std::function<void(const Conn&)> damage;
    std::string text;
  } cases[] = {
      {[](const Conn& c) { exec(c, "PRAGMA user_version = 36"); },
       "空间 S 的数据版本(36)与本程序(37)不符——库未经启动升级(扫描途中被替换?),请清本地数据后重新配对"},
      {[](const Conn& c) { exec(c, "PRAGMA user_version = 38"); },
       "空间 S 的数据版本(38)比本程序(37)新——请安装新版澄屿;不要清除数据"},
      {[](const Conn& c) {
         // With foreign keys on, SQLite runs an implicit DELETE before dropping a table, which
         // could fail or change other rows. Turned off, one of the 14 tables goes and nothing else
         // is touched.
         exec(c, "PRAGMA foreign_keys = 0");
         exec(c, "DROP TABLE item_comment");
       },
       "空间 S 缺核心表(13/14)——库结构残缺(版本号却声称当前),请清本地数据后重新配对"},
      {[](const Conn& c) { exec(c, "DELETE FROM sync_meta WHERE key = 'device_id'"); },
       "空间 S 缺设备身份(device_id)——库不完整,请清本地数据后重新配对"},
      {[](const Conn& c) { exec(c, "UPDATE sync_meta SET value = lower(value) WHERE key = 'device_id'"); },
       ""},  // filled below: names the stored value
      {[](const Conn& c) { sync::transport::meta_set(c, "account_id", "ACC"); },
       "空间 S 的同步配置残缺(四键只有部分在)——写入中断的库,请清本地数据后重新配对"},
  };
  for (Case& c : cases) {
    test::TempDir fresh;
    // Replaces the fixture's space, because edit and probe_text both work on space.path. Damage
    // from one case thus cannot reach the next.
    space = create_space(fresh.path(), "x");
    std::string device;
    edit([&](const Conn& conn) {
      c.damage(conn);
      // Read after the damage, so the lower-case case expects the value now stored. In the case
      // that deletes the id this yields an empty string, which goes unused.
      device = sync::transport::meta_get(conn, "device_id").value_or("");
    });
    // An empty text marks the one case whose message depends on a random id and can be built only
    // now.
    if (c.text.empty())
      c.text = "空间 S 的设备身份不是规范 ULID(「" + device + "」)——库被改动过,请清本地数据后重新配对";
    EXPECT_EQ(probe_text(), c.text);
  }
}

TEST_F(SpacesProbe, BadKeyIsToldApartFromPartialConfig) {
  // All four settings are written first, so the check for a partial set passes and the probe gets
  // as far as parsing device_key.
  bind_account(space.path, "ACC");
  edit([](const Conn& c) { sync::transport::meta_set(c, "device_key", "zz"); });
  // Only the start is compared, since the rest of the message is the parser's own reason.
  EXPECT_EQ(probe_text().rfind("空间 S 的同步配置损坏(device_key 不是合法密钥形态:", 0), 0u) << probe_text();
}

TEST_F(SpacesProbe, UnopenableFileAndDiscoveryStopsAtIt) {
  const Path main = dir.file("notebook.sqlite3");
  // SQLite does not look at the header when it opens a file, only at the first read. The failure
  // therefore shows up when user_version is read, not as a failed open.
  std::ofstream(main) << std::string(4096, 'g');
  std::string text = error_text([&] { discover_spaces(main, dir.path()); });
  EXPECT_EQ(text, "空间 main 读 user_version 失败:file is not a database");
  EXPECT_EQ(
      error_text([&] { probe_space("S", dir.path()); }).rfind("空间 S 库打不开(只读)" + dir.path().string() + ":", 0),
      0u);

  // The fault object also records calls. No fault is set here; the second discovery runs just to
  // collect the paths it touched, which must not include the space that comes after the broken
  // main.
  platform::FaultyFiles files;
  platform::FilesOverride override_files(files);
  error_text([&] { discover_spaces(main, dir.path()); });
  for (const auto& call : files.calls()) EXPECT_NE(call.path, space.path) << "a later file was probed";
}

// A file whose identity changes between the reads around the probe was swapped while being read.
class SwappingFiles : public platform::FaultyFiles {
 public:
  FileIdentity identity(const Path& path, std::error_code& error) override {
    FileIdentity id = FaultyFiles::identity(path, error);
    // The probe reads the identity once before and once after its work. Changing only the second
    // answer looks like a swapped file while the real file stays as it was.
    if (++reads_ == 2) id.file_index += 1;
    return id;
  }

 private:
  // Counts over the life of the object, so each probe under test needs a new instance.
  int reads_ = 0;
};

TEST_F(SpacesProbe, FileSwappedDuringTheProbe) {
  SwappingFiles files;
  platform::FilesOverride override_files(files);
  EXPECT_EQ(probe_text(), "空间 S 的库文件在读取途中被替换(" + space.path.string() + ")");
}

TEST_F(SpacesProbe, DiscoveryListsSpacesInOrder) {
  Path main = build_fresh_main(dir.path());
  std::vector<SpaceIdentity> found = discover_spaces(main, dir.path());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].space_id, "main");
  // Main is built without a name, and that reads as no value, not as an empty string.
  EXPECT_EQ(found[0].name, std::nullopt);
  EXPECT_EQ(found[1].space_id, space.space_id);
}

TEST_F(SpacesProbe, AccountBindingOfAnOpenSpace) {
  bind_account(space.path, "ACC");
  Conn conn = db::open(space.path);
  AccountBinding b = read_account_binding(space.space_id, space.path, conn, "DEV");
  EXPECT_EQ(b.account_id, "ACC");
  // The space file holds a ULID as its device id, so getting "DEV" back shows that the binding
  // takes the caller's value while the account comes from the database.
  EXPECT_EQ(b.device_id, "DEV");
  EXPECT_EQ(b.file_identity, file_identity(space.path));
  EXPECT_EQ(error_text([&] { file_identity(dir.file("gone")); }),
            "读文件身份失败 " + dir.file("gone").string() + ":No such file or directory");
}

}  // namespace
}  // namespace qv::spaces
