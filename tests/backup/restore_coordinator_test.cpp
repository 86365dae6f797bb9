// The coordinator's operations on backup files: the order of the restore's checks, the staging
// block a plaintext copy left behind sets and a clean sweep lifts, the folder listing and the
// verification of one file.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "restore_fixture.h"

namespace qv::test {
namespace {

using backup::BackupCoordinator;
using backup::BackupError;

// Drives a BackupCoordinator against real files in a temporary directory and compares its refusals
// with their exact texts. Restores run with the code typed by the user, while listing, verifying
// and running backups first need a folder set up through begin_setup and confirm_setup. Inputs
// that are wrong in one way, or in several at once, show which check comes first. The coordinator
// keeps state between calls, a slot for the running operation and a block after a failed cleanup,
// so the tests also look at both after a refusal.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

class RestoreCoordinatorTest : public RestoreFixture {
 protected:
  // Data directory, staging area and settings as the program lays them out.
  BackupCoordinator coordinator{backup::coordinator::paths_in_app_dirs(dir.path(), data, dir.file("main.sqlite3")),
                                "1.2.3"};
  std::string code = backup::encode_backup_code(key);

  std::string refused_restore(BackupCoordinator& c, const std::string& file, const std::string& typed) {
    try {
      c.restore_file(file, typed);
    } catch (const BackupError& e) {
      // Looked at after each refusal, since a slot still held would make the next call fail as
      // busy instead of for its own reason.
      EXPECT_FALSE(c.backup_dir().busy) << "the slot is released";
      return e.text();
    }
    ADD_FAILURE() << "restored";
    return "";
  }
  // The databases of the data directory (not the staging area).
  std::vector<std::string> spaces_in_data() {
    std::vector<std::string> out;
    for (const std::string& name : names_in(data))
      if (name.ends_with(".sqlite3")) out.push_back(name);
    return out;
  }
  // Sets backups up in folder; returns the stored key.
  backup::BackupKey set_up(const fs::path& folder) {
    // begin_setup returns the code to be shown, and confirm_setup takes it back as the user's
    // proof of having copied it. Decoding that code gives the key that files must be sealed with
    // to verify here.
    std::string shown = coordinator.begin_setup(folder.string());
    coordinator.confirm_setup(shown);
    return backup::decode_backup_code(shown);
  }
};

TEST_F(RestoreCoordinatorTest, RestoreChecksComeInOrder) {
  const fs::path file = backup_of(empty_db("s.sqlite3"));
  {
    auto slot = coordinator.try_take_slot(backup::RunKind::Backup, nullptr);
    ASSERT_TRUE(slot);
    try {
      // Both arguments are empty, so the text about the running backup shows that the slot is
      // tried before the file name or the code is looked at.
      coordinator.restore_file("", "");
      ADD_FAILURE();
    } catch (const BackupError& e) {
      EXPECT_EQ(e.text(), "现在有一趟备份在跑,等它结束再恢复");
    }
    EXPECT_EQ(coordinator.backup_dir().busy, "backup");  // the holder keeps it
  }
  BackupCoordinator test_mode(backup::coordinator::paths_beside_db(dir.file("main.sqlite3")), "1.2.3");
  EXPECT_EQ(refused_restore(test_mode, "", ""), "测试模式(KX_DB_PATH)不恢复空间");
  EXPECT_EQ(refused_restore(coordinator, " \t ", code), "要恢复哪一份?先选一个 .qvbak 文件");
  // Neither a FIFO (opening it would wait for a writer) nor a folder is opened.
  const fs::path fifo = dir.file("pipe.qvbak");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(refused_restore(coordinator, fifo.string(), code), "这不是一个普通文件(管道、设备或目录),不恢复");
  EXPECT_EQ(refused_restore(coordinator, dir.path().string(), code), "这不是一个普通文件(管道、设备或目录),不恢复");

  std::string with_u = code;
  // U is not in kAlphabet, so the code is refused for its character although its length is right.
  with_u[0] = 'U';
  std::string short_code = code.substr(0, code.size() - 1);
  std::string padded = code;
  // Setting the lowest bit of the last character's index keeps both length and alphabet valid, so
  // only the final check can refuse the code. If the last character is G (index 16), for example,
  // it becomes H (index 17).
  padded.back() = kAlphabet[kAlphabet.find(padded.back()) | 1];  // a padding bit set
  const std::vector<std::pair<std::string, std::string>> bad_codes = {
      {with_u, "恢复码含无效字符「U」"},
      {short_code, "恢复码长度不对(有效字符 51 个,应为 52 个)"},
      {padded, "恢复码校验不过,请核对最后一组"},
  };
  for (const auto& [typed, why] : bad_codes)
    EXPECT_EQ(refused_restore(coordinator, file.string(), typed), "备份码不对(抄漏了一位?):" + why) << typed;
  // A well-formed code of another key passes the decoding and is refused only when compared with
  // the file.
  EXPECT_EQ(refused_restore(coordinator, file.string(), backup::encode_backup_code(test_key(9))),
            "这份备份不是你输入的这个备份码的:码抄错了,或者选错了文件");
  EXPECT_EQ(names_in(data / ".backup-staging"), std::vector<std::string>{});
  EXPECT_EQ(spaces_in_data(), std::vector<std::string>{});

  // Lower case without hyphens, padded with white space, on a machine where backups were never set
  // up: the typed code is the key.
  std::string loose;
  for (char c : code)
    if (c != '-') loose += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  backup::RestoreOutcome restored = coordinator.restore_file("  " + file.string() + "\n", " " + loose + " ");
  EXPECT_EQ(restored.path_text, (data / (restored.space.space_id + ".sqlite3")).string());
  EXPECT_EQ(spaces_in_data(), std::vector<std::string>{restored.space.space_id + ".sqlite3"});
  EXPECT_FALSE(coordinator.backup_dir().busy);
  EXPECT_FALSE(coordinator.block());
}

TEST_F(RestoreCoordinatorTest, APlaintextCopyLeftBehindBlocksUntilACleanSweep) {
  set_up(dir.file("backups"));
  {
    Conn main = db::open(dir.file("main.sqlite3"));
    (void)clock::Clock::load(main);
  }
  fs::path fk = make_db("fk.sqlite3", [](Space& s) {
    without_triggers(s.conn, [&] {
      exec(s.conn, "PRAGMA foreign_keys = OFF");
      // Neither the item nor the topic exists, so this one row breaks two foreign keys, the 2 in
      // the text below. Enforcement has to be off for the insert to succeed. The backup itself is
      // intact, so the restore fails only after the plaintext has been written out.
      exec(s.conn, "INSERT INTO item_topic (item_id, topic_id) VALUES ('NOITEM', 'NOTOPIC')");
    });
  });
  const fs::path file = backup_of(fk);
  std::string text;
  {
    platform::FaultyFiles faulty;
    platform::FilesOverride override(faulty);
    faulty.fail(platform::FileOp::Remove, std::errc::permission_denied, 0);
    text = refused_restore(coordinator, file.string(), code);
  }
  const std::string prefix = "这份备份解出来的库有 2 条外键违例,不恢复;另外:";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  // The refusal carries two reasons, the foreign keys and the copy that could not be removed. The
  // second part is cut out and reused, as the block must repeat it word for word.
  const std::string left = text.substr(prefix.size());
  const std::string stop = "明文临时文件删不掉,整批停下(不再产生新的明文副本):" + left;
  EXPECT_EQ(coordinator.block(), stop);
  EXPECT_EQ(coordinator.backup_dir().blocked, stop);
  try {
    coordinator.run_now();
    ADD_FAILURE();
  } catch (const BackupError& e) {
    EXPECT_EQ(e.text(), stop);
  }
  EXPECT_EQ(refused_restore(coordinator, file.string(), code), stop);  // restores are refused too

  // The faulty files went out of scope above, so removal works again and the sweep can lift the
  // block.
  backup::BackupStatusView after = coordinator.retry_cleanup();
  EXPECT_EQ(after.blocked, std::nullopt);
  EXPECT_EQ(names_in(data / ".backup-staging"), std::vector<std::string>{});
  EXPECT_NO_THROW(coordinator.run_now());
}

TEST_F(RestoreCoordinatorTest, ListingShowsBackupFilesNewestFirst) {
  try {
    coordinator.list_backups();
    ADD_FAILURE();
  } catch (const BackupError& e) {
    EXPECT_EQ(e.text(), "还没设置备份:先生成并抄下备份码");
  }
  const fs::path folder = dir.file("backups");
  set_up(folder);
  // A folder that was set up but has since vanished lists as empty, not as an error.
  fs::remove_all(folder);
  EXPECT_TRUE(coordinator.list_backups().empty());

  fs::create_directories(folder / "b.qvbak");
  auto put = [&](const std::string& name, int64_t seconds, long nanos) {
    write_file(folder / name, Bytes(name.size(), 1));
    const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  // This name is nothing but the extension and the next has it in upper case. Both get the newest
  // time, so they would head the list if they were taken for backups.
  put(".qvbak", 1'700'000'000, 0);
  put("a.QVBAK", 1'700'000'000, 0);
  // d and c share one time and d is written first, so their order in the result comes from the
  // name.
  put("d.qvbak", 1'600'000'000, 999'999);
  put("c.qvbak", 1'600'000'000, 999'999);
  put("e.qvbak", 1'650'000'000, 0);
  // One day before the epoch: the file is still listed, last, but its time has no unsigned
  // millisecond value and stays empty.
  put("old.qvbak", -86'400, 500'000'000);
  fs::create_symlink(folder / "e.qvbak", folder / "link.qvbak");

  std::vector<backup::BackupFileView> listed = coordinator.list_backups();
  std::vector<std::string> order;
  for (const auto& file : listed) order.push_back(file.file_name);
  EXPECT_EQ(order, (std::vector<std::string>{"e.qvbak", "c.qvbak", "d.qvbak", "old.qvbak"}));
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].path, (folder / "e.qvbak").string());
  EXPECT_EQ(listed[0].bytes, 7u);
  EXPECT_EQ(listed[0].modified_ms, 1'650'000'000'000u);
  EXPECT_EQ(listed[1].modified_ms, 1'600'000'000'000u);  // truncated to the millisecond
  EXPECT_EQ(listed[3].modified_ms, std::nullopt);
}

TEST_F(RestoreCoordinatorTest, VerifyingTakesOnlyFilesOfTheBackupFolder) {
  try {
    coordinator.verify_file("/nowhere/x.qvbak");
    ADD_FAILURE();
  } catch (const BackupError& e) {
    EXPECT_EQ(e.text(), "还没设置备份:先生成并抄下备份码");
  }
  const fs::path folder = dir.file("backups");
  const backup::BackupKey stored = set_up(folder);
  fs::create_directories(folder / "sub");
  // Sealed with the stored key, so the copies in the wrong place or under the wrong name would
  // verify if they were read; their refusals come from the path alone.
  const Bytes good = backup_bytes(pattern(10'000), 4096, stored);
  write_file(folder / "sub" / "a.qvbak", good);
  write_file(folder / "x.bak", good);
  write_file(folder / "good.qvbak", good);
  write_file(folder / "other.qvbak", backup_bytes(pattern(100), 4096, test_key(9)));
  auto refusal_of = [&](const fs::path& path) {
    try {
      coordinator.verify_file(path.string());
    } catch (const BackupError& e) {
      return e.text();
    }
    return std::string("verified");
  };
  const std::string outside = fmt::format("只能验备份目录({})里的文件", folder.string());
  EXPECT_EQ(refusal_of(folder / "sub" / "a.qvbak"), outside);
  // No such file exists, yet the answer is about the folder: the place is checked before the file
  // is looked for.
  EXPECT_EQ(refusal_of(dir.file("good.qvbak")), outside);
  EXPECT_EQ(refusal_of(folder / "x.bak"), "这不是一个 .qvbak 文件");
  EXPECT_EQ(refusal_of(folder / "absent.bak"), "这不是一个 .qvbak 文件");  // never opened
  ASSERT_EQ(::mkfifo((folder / "pipe.qvbak").c_str(), 0600), 0);
  EXPECT_EQ(refusal_of(folder / "pipe.qvbak"), "这不是一个普通文件(管道、设备或目录),不验");
  // Passes the checks on folder, name and file type, and is refused by its key check, since it was
  // sealed with a key other than the stored one.
  EXPECT_EQ(refusal_of(folder / "other.qvbak"), "这份备份不是当前备份码对应的");
  // The folder compared canonically: a path through "sub/.." is the folder itself.
  backup::BackupManifestView view = coordinator.verify_file((folder / "sub" / ".." / "good.qvbak").string());
  const backup::TrailerMeta meta = test_meta();
  EXPECT_EQ(view.space_id, meta.space_id);
  EXPECT_EQ(view.space_name, meta.space_name);
  EXPECT_EQ(view.created_at, meta.created_at);
  EXPECT_EQ(view.app_version, meta.app_version);
  EXPECT_EQ(view.plain_bytes, 10'000u);
}

}  // namespace
}  // namespace qv::test
