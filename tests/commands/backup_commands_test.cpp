#include "commands/backup_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <fstream>

#include "base/db.h"
#include "base/error.h"
#include "base/platform/protect.h"
#include "base/sql.h"
#include "base/util/ulid.h"
#include "harness.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
using test::CommandHarness;
using test::Outcome;

// The program's table over a coordinator in a real temporary folder (test-mode paths beside a main
// database that holds a device id).
struct BackupCommandsTest : ::testing::Test {
  CommandHarness h;
  fs::path main_db = h.dir.file("main.sqlite3");

  BackupCommandsTest() {
    platform::set_protector(platform::fake_protector());
    Conn conn = db::open(main_db);
    exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {ulid::mint()});
    h.app.backup = std::make_shared<backup::BackupCoordinator>(backup::coordinator::paths_beside_db(main_db), "1.2.3");
  }
  nlohmann::json status() { return nlohmann::json::parse(h.call("backup_status").text); }
  std::string default_dir() const { return main_db.native() + ".backups"; }
  void set_up() {
    Outcome code = h.call("backup_begin_setup", R"({"dir":null})");
    ASSERT_TRUE(code.ok) << code.text;
    ASSERT_TRUE(h.call("backup_confirm_setup", nlohmann::json{{"code", nlohmann::json::parse(code.text).get<std::string>()}}.dump()).ok);
  }
};

TEST_F(BackupCommandsTest, CeremonyThroughTheCommands) {
  EXPECT_EQ(h.call("backup_status").text,
            R"({"configured":false,"dir":")" + default_dir() +
                R"(","blocked":null,"busy":null,"awaiting_ceremony":false,"problem":null})");
  EXPECT_EQ(h.call("backup_confirm_setup", R"({"code":"x"})").text, "没有正在进行的备份码核对");
  // A blank folder, however given, is the default folder (the coordinator would refuse "   ").
  std::vector<std::string> codes;
  for (const char* args : {R"({"dir":null})", "{}", R"({"dir":""})", R"({"dir":" \t "})"}) {
    Outcome out = h.call("backup_begin_setup", args);
    ASSERT_TRUE(out.ok) << args << ": " << out.text;
    std::string code = nlohmann::json::parse(out.text);
    EXPECT_EQ(code.size(), 64u);
    EXPECT_EQ(std::count(code.begin(), code.end(), '-'), 12);
    codes.push_back(code);
    EXPECT_EQ(status()["dir"], default_dir());
    EXPECT_EQ(status()["awaiting_ceremony"], true);
  }
  EXPECT_NE(codes[0], codes[3]);
  EXPECT_EQ(h.call("backup_confirm_setup", nlohmann::json{{"code", codes[2]}}.dump()).text,
            "和显示的备份码对不上,请照着一字一字再抄一遍(这一步就是为了确认你真抄下了)");
  EXPECT_EQ(h.call("backup_confirm_setup", R"({"code":5})").text.rfind("invalid args `code`", 0), 0u);
  Outcome confirmed = h.call("backup_confirm_setup", nlohmann::json{{"code", codes[3]}}.dump());
  EXPECT_TRUE(confirmed.ok);
  EXPECT_EQ(confirmed.text, "null");
  EXPECT_EQ(status()["configured"], true);
  EXPECT_EQ(status()["awaiting_ceremony"], false);
  EXPECT_EQ(h.call("backup_confirm_setup", nlohmann::json{{"code", codes[3]}}.dump()).text, "没有正在进行的备份码核对");
  EXPECT_FALSE(h.call("backup_begin_setup", "{}").ok);  // a set-up backup is never re-keyed
  EXPECT_EQ(h.call("backup_cancel_setup").text, "null");
}

TEST_F(BackupCommandsTest, FolderAndScheduleNeedASetUpBackupAndAFreeRunSlot) {
  const std::string not_set_up = "还没设置备份:先生成并抄下备份码";
  const std::string other = h.dir.file("别处").string();
  // Without settings there is no file to change the folder in: the settings' read error.
  EXPECT_EQ(h.call("backup_set_dir", nlohmann::json{{"dir", other}}.dump()).text.rfind("读写备份设置失败:", 0), 0u);
  EXPECT_EQ(h.call("backup_set_auto", R"({"enabled":true})").text, not_set_up);
  EXPECT_TRUE(h.call("backup_auto_status").ok);
  set_up();
  Outcome moved = h.call("backup_set_dir", nlohmann::json{{"dir", other}}.dump());
  ASSERT_TRUE(moved.ok) << moved.text;
  EXPECT_EQ(nlohmann::json::parse(moved.text)["dir"], other);
  Outcome on = h.call("backup_set_auto", R"({"enabled":true})");
  ASSERT_TRUE(on.ok) << on.text;
  EXPECT_EQ(nlohmann::json::parse(on.text)["enabled"], true);
  EXPECT_EQ(nlohmann::json::parse(h.call("backup_auto_status").text)["enabled"], true);
  EXPECT_EQ(nlohmann::json::parse(h.call("backup_reset_auto").text)["enabled"], false);
  {
    auto slot = h.app.backup->take_slot(backup::RunKind::Backup, backup::BackupError::Kind::BackupBusy);
    EXPECT_EQ(status()["busy"], "backup");
    const std::string busy = "现在有一趟备份在跑,等它结束再备份";
    EXPECT_EQ(h.call("backup_set_auto", R"({"enabled":true})").text, busy);
    EXPECT_EQ(h.call("backup_set_dir", nlohmann::json{{"dir", other}}.dump()).text, busy);
    EXPECT_EQ(h.call("backup_run").text, busy);
    EXPECT_EQ(h.call("backup_retry_cleanup").text, "现在有一趟备份在跑,等它结束再清扫");
  }
  EXPECT_EQ(status()["busy"], nullptr);
}

TEST_F(BackupCommandsTest, OpenDirMakesTheFolderAndHandsItsFileUriToTheOpener) {
  Outcome out = h.call("backup_open_dir");
  EXPECT_EQ(out.text, "null");
  EXPECT_TRUE(fs::is_directory(default_dir()));
  set_up();
  // A folder name with a space, Chinese and shell characters reaches the opener only as a URI.
  fs::path odd = h.dir.path() / "备 份;$(x)";
  ASSERT_TRUE(h.call("backup_set_dir", nlohmann::json{{"dir", odd.string()}}.dump()).ok);
  fs::remove_all(odd);
  h.shell.clear_log();
  EXPECT_EQ(h.call("backup_open_dir").text, "null");
  EXPECT_TRUE(fs::is_directory(odd));
  auto log = h.shell.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "open " + file_uri(odd));
  EXPECT_EQ(file_uri("/a b/备;$"), "file:///a%20b/%E5%A4%87%3B%24");
  // A file where the folder should be: the folder cannot be made, the opener is not asked.
  fs::remove_all(odd);
  std::ofstream(odd) << "x";
  h.shell.clear_log();
  Outcome refused = h.call("backup_open_dir");
  EXPECT_EQ(refused.text.rfind("打不开 " + odd.string() + ":", 0), 0u) << refused.text;
  EXPECT_TRUE(h.shell.log().empty());
}

TEST_F(BackupCommandsTest, RunAndCleanupAnswerTheirRecords) {
  EXPECT_EQ(h.call("backup_run").text, "还没设置备份:先生成并抄下备份码");
  set_up();
  Outcome run = h.call("backup_run");
  ASSERT_TRUE(run.ok) << run.text;
  nlohmann::json report = nlohmann::json::parse(run.text);
  ASSERT_EQ(report["made"].size(), 1u) << run.text;
  EXPECT_EQ(report["made"][0]["space_id"], "main");
  EXPECT_TRUE(fs::is_regular_file(report["made"][0]["path"].get<std::string>()));
  EXPECT_GT(report["made"][0]["bytes"].get<uint64_t>(), 0u);
  EXPECT_EQ(run.text.substr(run.text.find("],\"failed\"")), R"(],"failed":[],"skipped":0,"fatal":null,"blocked":null})");

  // A symlinked staging area is never trusted: the sweep blocks backups until a clean sweep.
  fs::path staging = main_db.native() + ".backup-staging";
  fs::remove_all(staging);
  fs::create_directories(h.dir.path() / "elsewhere");
  fs::create_directory_symlink(h.dir.path() / "elsewhere", staging);
  Outcome dirty = h.call("backup_retry_cleanup");
  ASSERT_TRUE(dirty.ok) << dirty.text;
  EXPECT_NE(nlohmann::json::parse(dirty.text)["blocked"], nullptr);
  EXPECT_FALSE(h.call("backup_run").ok);
  fs::remove(staging);
  Outcome clean = h.call("backup_retry_cleanup");
  ASSERT_TRUE(clean.ok) << clean.text;
  EXPECT_EQ(nlohmann::json::parse(clean.text)["blocked"], nullptr);
  EXPECT_EQ(nlohmann::json::parse(clean.text)["configured"], true);
}

// A blocking job that panics answers the command's own text with the panic's, and the pool goes on.
TEST(BackupCommandsPanicTest, APanickingJobAnswersTheNotRunText) {
  CommandHarness h;  // no coordinator registered: the job's lookup panics
  EXPECT_EQ(h.call("backup_run").text, "备份任务没跑起来:BackupCoordinator must be registered before the pages call");
  EXPECT_EQ(h.call("backup_retry_cleanup").text,
            "清扫任务没跑起来:BackupCoordinator must be registered before the pages call");
  // The pool's one thread is no longer marked as panicking (a lock it unwinds is not poisoned).
  std::promise<bool> marked;
  boost::asio::post(h.runtime.blocking_executor(), [&] { marked.set_value(thread_panicking()); });
  EXPECT_FALSE(marked.get_future().get());
}

}  // namespace
}  // namespace qv::commands
