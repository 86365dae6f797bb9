// "backup_restore" through the program's table: the restored space mounted and announced, a mount
// refused as a conflict answered with its warning and the file kept, a busy run slot refused; the
// configuration-transition flag is down again after every path.
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "backup/backup_code.h"
#include "backup/backup_test_files.h"
#include "base/db.h"
#include "base/platform/protect.h"
#include "base/sql.h"
#include "commands/backup_commands.h"
#include "commands/table.h"
#include "harness.h"
#include "oplog/clock.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
using test::CommandHarness;
using test::Outcome;

// Runs restores against the program's own command table, with a backup file made afresh for each
// test. The helpers expose what a restore leaves behind: the transition flag, the announcements
// and the database files in the data folder.
class RestoreCommandTest : public ::testing::Test {
 protected:
  RestoreCommandTest() : h(command_table()) {
    platform::set_protector(platform::fake_protector());
    fs::create_directories(data);
    // The sync task given to the supervisor finishes at once with no value, so a mounted space
    // counts as running without any real sync work.
    auto sup = sync::supervisor::Supervisor::create(
        h.runtime, 16, nullptr,
        [](sync::supervisor::SyncTaskInputs) -> rt::Awaitable<std::optional<std::string>> { co_return std::nullopt; });
    h.app.spaces = std::make_shared<app::AppSpaces>(sup, h.dir.file(".boot"), data);
    h.app.handle = app::AppHandle{&h.runtime, nullptr};
    h.app.backup = std::make_shared<backup::BackupCoordinator>(
        backup::coordinator::paths_in_app_dirs(h.dir.path(), data, h.dir.file("main.sqlite3")), "1.2.3");
    // One small space, backed up under the test key.
    fs::path source = h.dir.file("source.sqlite3");
    {
      // The inner scope closes the connection before the database file is read as plain bytes
      // below.
      Conn conn = db::open(source);
      (void)clock::Clock::load(conn);
      // Leaving WAL mode makes SQLite move the log's contents into the main file. The backup is
      // built from source.sqlite3 alone, so rows still in a separate log would be lost from it.
      exec(conn, "PRAGMA journal_mode = DELETE");
    }
    // The key must be the one that restore() encodes as the backup code, otherwise the code would
    // not match the file.
    qv::test::write_file(file, qv::test::backup_bytes(qv::test::read_file(source), 4096, qv::test::test_key()));
  }
  // The mount override is not part of the fixture and would carry over into the next test.
  // Clearing it here also covers a test that an ASSERT ended early.
  ~RestoreCommandTest() override { set_restore_mount_for_tests({}); }

  Outcome restore() {
    return h.call("backup_restore",
                  nlohmann::json{{"file", file.string()}, {"code", backup::encode_backup_code(qv::test::test_key())}}.dump());
  }
  bool flag() { return h.app.spaces->sup->config_transition(); }
  // Drains the shell first, so that queued emits are in the log before it is read, then keeps only
  // the space-name-changed lines.
  std::vector<std::string> events() {
    h.shell.drain();
    std::vector<std::string> out;
    for (const std::string& line : h.shell.log())
      if (line.find("space-name-changed") != std::string::npos) out.push_back(line);
    return out;
  }
  // Matches the exact extension, so side files such as "x.sqlite3-wal" are left out. Directory
  // order is unspecified, so the callers compare lists of at most one name.
  std::vector<std::string> databases() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(data))
      if (entry.path().extension() == ".sqlite3") out.push_back(entry.path().filename().string());
    return out;
  }

  // Must stay ahead of data and file: members are initialized in declaration order and both take
  // their paths from h.dir.
  CommandHarness h;
  fs::path data = h.dir.file("data");
  fs::path file = h.dir.file("source.qvbak");
};

TEST_F(RestoreCommandTest, RestoredSpaceIsMountedAndAnnouncedToBothWindows) {
  Outcome out = restore();
  ASSERT_TRUE(out.ok) << out.text;
  nlohmann::json report = nlohmann::json::parse(out.text);
  // The id is not known beforehand, so it is taken from the answer and used to build the expected
  // path and event payloads.
  const std::string id = report["space_id"];
  // An ordered_json keeps the keys as written here, so comparing the dumped text also pins the
  // order of the answer's fields.
  EXPECT_EQ(out.text, nlohmann::ordered_json({{"space_id", id},
                                      {"path", (data / (id + ".sqlite3")).string()},
                                      {"source_space_name", "澄屿 笔记"},
                                      {"created_at", "2025-01-01T00:00:00Z"},
                                      {"integrated", true},
                                      {"warnings", nlohmann::json::array()}})
                          .dump());
  const std::string payload = nlohmann::json{{"space", id}}.dump();
  // Exactly two events are expected, the notebook's before the capture window's.
  EXPECT_EQ(events(), (std::vector<std::string>{"emit notebook space-name-changed " + payload,
                                                "emit capture space-name-changed " + payload}));
  EXPECT_EQ(h.app.spaces->sup->running_spaces().size(), 1u);  // the new space runs
  EXPECT_FALSE(flag());
}

TEST_F(RestoreCommandTest, AMountConflictKeepsTheFileAndWarnsOnce) {
  bool flag_during_mount = false;
  // Replaces the mount with one that only reports a conflict. It samples the flag while it runs,
  // which proves that the flag is up during the mount and not merely down afterwards.
  set_restore_mount_for_tests([&](app::AppSpaces&, const app::AppHandle&, const std::string&, const fs::path&) {
    flag_during_mount = flag();
    return app::MountOutcome{app::MountOutcome::Kind::Conflict, "和空间 main 是同一台设备", {}};
  });
  Outcome out = restore();
  ASSERT_TRUE(out.ok) << out.text;
  nlohmann::json report = nlohmann::json::parse(out.text);
  // A conflict is still a successful answer: the restored file exists, and only integrated and the
  // warning tell that the space was not mounted.
  EXPECT_EQ(report["integrated"], false);
  ASSERT_EQ(report["warnings"].size(), 1u);
  const std::string warning = report["warnings"][0];
  EXPECT_TRUE(warning.starts_with("⚠ 恢复出来的库已经落在盘上(" + report["path"].get<std::string>() + ")")) << warning;
  EXPECT_NE(warning.find("但它的身份与已有空间撞上了,这一趟没装配进来:和空间 main 是同一台设备"), std::string::npos);
  // A space that was not mounted is not announced, yet its database remains as the only one in the
  // data folder.
  EXPECT_EQ(events(), std::vector<std::string>{});
  EXPECT_EQ(databases(), std::vector<std::string>{report["space_id"].get<std::string>() + ".sqlite3"});
  EXPECT_TRUE(flag_during_mount);
  EXPECT_FALSE(flag());
}

TEST_F(RestoreCommandTest, RefusalsLowerTheFlag) {
  {
    // Holds the run slot as a backup would. The scope releases it, so the refusals further down
    // come from their own causes and not from a busy slot.
    auto slot = h.app.backup->try_take_slot(backup::RunKind::Backup, nullptr);
    ASSERT_TRUE(slot);
    Outcome busy = restore();
    EXPECT_FALSE(busy.ok);
    EXPECT_EQ(busy.text, "现在有一趟备份在跑,等它结束再恢复");
    EXPECT_FALSE(flag());
  }
  // The file does not exist either, but the answer is about the code, so the code is judged before
  // a missing file is reported.
  Outcome wrong = h.call("backup_restore", R"({"file":"/nowhere.qvbak","code":"U"})");
  EXPECT_EQ(wrong.text, "备份码不对(抄漏了一位?):恢复码含无效字符「U」");
  EXPECT_EQ(h.call("backup_restore", R"({"file":"x"})").text.rfind("invalid args `code`", 0), 0u) << "argument check";
  EXPECT_FALSE(flag());
  // No refused restore may leave a database behind or announce a space.
  EXPECT_EQ(databases(), std::vector<std::string>{});
  EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(RestoreCommandTest, ListAndVerifyAnswerThroughTheTable) {
  const std::string not_set_up = "还没设置备份:先生成并抄下备份码";
  EXPECT_EQ(h.call("backup_list").text, not_set_up);
  EXPECT_EQ(h.call("backup_verify", R"({"path":"/x.qvbak"})").text, not_set_up);
  Outcome code = h.call("backup_begin_setup", R"({"dir":null})");
  ASSERT_TRUE(code.ok) << code.text;
  ASSERT_TRUE(h.call("backup_confirm_setup", nlohmann::json{{"code", nlohmann::json::parse(code.text)}}.dump()).ok);
  const fs::path folder = h.app.backup->configured_settings().dir;
  // Takes the key from the code the setup displayed, so that the file written next is encrypted
  // for this configured backup and verify can open it.
  const backup::BackupKey key = backup::decode_backup_code(nlohmann::json::parse(code.text).get<std::string>());
  // The content is a 5000-byte pattern and not a database. Verify answers plain_bytes 5000 for it,
  // so it does not require the content to be SQLite.
  qv::test::write_file(folder / "a.qvbak", qv::test::backup_bytes(qv::test::pattern(5000), 4096, key));
  nlohmann::json listed = nlohmann::json::parse(h.call("backup_list").text);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["file_name"], "a.qvbak");
  Outcome verified = h.call("backup_verify", nlohmann::json{{"path", (folder / "a.qvbak").string()}}.dump());
  ASSERT_TRUE(verified.ok) << verified.text;
  EXPECT_EQ(verified.text,
            R"({"space_id":"main","space_name":"澄屿 笔记","created_at":"2025-01-01T00:00:00Z","app_version":"0.1.0","plain_bytes":5000})");
  // No a.bak was written; the name's extension alone decides this answer.
  EXPECT_EQ(h.call("backup_verify", nlohmann::json{{"path", (folder / "a.bak").string()}}.dump()).text,
            "这不是一个 .qvbak 文件");
}

}  // namespace
}  // namespace qv::commands
