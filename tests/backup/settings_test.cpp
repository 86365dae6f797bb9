// The backup settings file, .backup.json, and the backup key.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "backup/coordinator.h"
#include "backup_test_files.h"
#include "base/platform/protect.h"
#include "util/temp_dir.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using coordinator::load_settings;
using coordinator::save_new_dir;
using coordinator::store_new_key;
using ProblemKind = SettingsProblem::Kind;

// The bytes 0 to 31 in hex, the same key as test_key() with no argument.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// A protector that opens nothing, or one whose per-user key file cannot be read.
class RefusingProtector : public platform::SecretProtector {
 public:
  explicit RefusingProtector(bool throws) : throws_(throws) {}
  std::vector<uint8_t> protect(std::span<const uint8_t>) override {
    if (throws_) throw Error("无法读取本机密钥文件 k:Permission denied");
    // With throws_ false, sealing works but opening gives no value, like a key sealed by someone
    // else; with it true, both calls throw.
    return std::vector<uint8_t>(72, 1);
  }
  std::optional<std::vector<uint8_t>> unprotect(std::span<const uint8_t>) override {
    if (throws_) throw Error("无法读取本机密钥文件 k:Permission denied");
    return std::nullopt;
  }

 private:
  bool throws_;
};

class BackupSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_protector(platform::fake_protector()); }
  // Tests swap in a RefusingProtector partway through, and the protector is shared by the whole
  // process, so it is taken out after each test.
  void TearDown() override { platform::set_protector(nullptr); }

  // Not created in SetUp, because some tests need the configuration directory to be absent.
  fs::path config() const { return dir.path() / "config"; }
  fs::path settings() const { return config() / ".backup.json"; }
  void write(const std::string& text) {
    fs::create_directories(config());
    // Written directly and not through the code under test, so a test can put in text that a save
    // would never produce.
    test::write_file(settings(), Bytes(text.begin(), text.end()));
  }
  std::string text() const {
    const Bytes b = test::read_file(settings());
    return std::string(b.begin(), b.end());
  }
  // The problem a load reports, as "kind:display text"; "ok" when it loads.
  std::string load_problem() {
    try {
      load_settings(settings());
      return "ok";
    } catch (const SettingsProblem& p) {
      // The kind appears as its number: 0 not set up, 1 half-written, 2 corrupt, 3 read or write
      // failure. Reordering the enum breaks the expected texts.
      return std::to_string(static_cast<int>(p.kind())) + ":" + p.text();
    }
  }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    // Iterating over a directory that does not exist would throw.
    if (!fs::exists(config())) return out;
    for (const auto& e : fs::directory_iterator(config())) {
      if (e.path().filename().string().starts_with(kSettingsTempPrefix)) out.push_back(e.path().filename());
    }
    return out;
  }

  test::TempDir dir;
};

std::string corrupt(const std::string& detail) {
  return "2:" + SettingsProblem::corrupt(detail).text();
}

TEST_F(BackupSettingsFile, AbsentFileIsNotSetUpOrHalfWritten) {
  EXPECT_EQ(load_problem(), "0:还没设置备份");  // no configuration directory at all
  fs::create_directories(config());
  test::write_file(config() / ".backup.json.tmp", {});  // no hyphen: not a temporary of ours
  EXPECT_EQ(load_problem(), "0:还没设置备份");
  // Loading must not create the file that it failed to find.
  EXPECT_FALSE(fs::exists(settings()));

  // b is created before a, yet the text and paths() must list a first, so the order comes from the
  // names and not from creation.
  const fs::path b = config() / ".backup.json.tmp-01JB0000000000000000000002";
  const fs::path a = config() / ".backup.json.tmp-01JA0000000000000000000001";
  test::write_file(b, {});
  fs::create_directory(a);  // a folder counts too
  EXPECT_EQ(load_problem(),
            "1:上次保存备份设置没写完(2 个半成品还在:" + a.string() + ", " + b.string() +
                ")——别删它们,也别重新设置(那会生成一把新钥、让已有备份再也打不开);先把配置目录恢复好");
  try {
    load_settings(settings());
  } catch (const SettingsProblem& p) {
    EXPECT_EQ(p.paths(), (std::vector<fs::path>{a, b}));
  }
  // With the file present, leftovers beside it are ignored.
  write("{\"key_hex\": \"" + kKeyHex + "\", \"dir\": \"/b\"}");
  EXPECT_EQ(load_problem(), "ok");
}

TEST_F(BackupSettingsFile, LoadRefusesWhatIsNotAcceptable) {
  const std::string hex = "\"key_hex\": \"" + kKeyHex + "\"";
  struct Case {
    std::string file;
    std::string outcome;  // "ok", a full corrupt detail, or "json" for any "JSON 不合法:" detail
  };
  // The malformed keys have 63 digits, 65 digits, and 64 characters of which the last is not hex,
  // so both length and alphabet are tested. Upper-case hex is accepted.
  const Case cases[] = {
      {"{" + hex + ", \"dir\": \"/b\"}", "ok"},
      {" \n{\"dir\": \"/b\", " + hex + "}\n\t", "ok"},
      {"{\"key_hex\": \"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\", \"dir\": \"/b\"}", "ok"},
      {"{" + hex + ", \"dir\": \" /b\"}", "ok"},
      {"{" + hex + ", \"dir\": \"/b\", \"x\": 1}", "json"},
      {"{" + hex + ", \"dir\": \"/b\", \"dir\": \"/c\"}", "json"},
      {"{" + hex + ", \"key_protected\": \"AAAA\", \"dir\": \"/b\"}", "json"},
      {"{\"dir\": \"/b\"}", "json"},
      {"{" + hex + "}", "json"},
      {"{" + hex + ", \"dir\": \"/b\"} x", "json"},
      {"{" + hex + ", \"dir\": 5}", "json"},
      {"[]", "json"},
      {"", "json"},
      {"\xEF\xBB\xBF{" + hex + ", \"dir\": \"/b\"}", "json"},
      {"{\"key_hex\": \"" + kKeyHex.substr(1) + "\", \"dir\": \"/b\"}", "key_hex 不是 32 字节十六进制"},
      {"{\"key_hex\": \"" + kKeyHex + "0\", \"dir\": \"/b\"}", "key_hex 不是 32 字节十六进制"},
      {"{\"key_hex\": \"" + kKeyHex.substr(1) + "g\", \"dir\": \"/b\"}", "key_hex 不是 32 字节十六进制"},
      {"{\"key_protected\": \"not base64!\", \"dir\": \"/b\"}", "key_protected 不是合法的 Base64"},
      {"{" + hex + ", \"dir\": \"   \"}", "dir 为空"},
      {"{" + hex + ", \"dir\": \"\\u3000\"}", "dir 为空"},
      {"{\"key_hex\": \"00\", \"dir\": \"\"}", "key_hex 不是 32 字节十六进制"},  // the key is checked first
  };
  for (const Case& c : cases) {
    write(c.file);
    const std::string got = load_problem();
    if (c.outcome == "ok") {
      EXPECT_EQ(got, "ok") << c.file;
    } else if (c.outcome == "json") {
      // Only the opening is compared, because what follows is the JSON parser's own wording.
      EXPECT_TRUE(got.starts_with("2:备份设置读不了(JSON 不合法:")) << c.file << " → " << got;
    } else {
      EXPECT_EQ(got, corrupt(c.outcome)) << c.file;
    }
  }
  write("{" + hex + ", \"dir\": \" /b\"}");
  // Blank text is refused as a directory, but a leading space in a real one belongs to the path
  // and must survive loading.
  EXPECT_EQ(load_settings(settings()).dir, fs::path(" /b"));
  EXPECT_EQ(load_settings(settings()).key, test::test_key());
}

TEST_F(BackupSettingsFile, KeyIsSealedAndNeverFallsBackToClear) {
  const BackupKey key = store_new_key(settings(), "/home/u/备份", test::test_key());
  EXPECT_EQ(key, test::test_key());
  // The fake protector seals deterministically, so the whole text is known.
  const std::vector<uint8_t> sealed = platform::fake_protector()->protect(test::test_key());
  // libsodium's length macro counts the terminating zero byte: 72 sealed bytes would need 96
  // characters and 1 more. pop_back drops that byte before the text is compared.
  std::string base64(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(base64.data(), base64.size(), sealed.data(), sealed.size(), sodium_base64_VARIANT_ORIGINAL);
  base64.pop_back();
  EXPECT_EQ(text(), "{\n  \"key_protected\": \"" + base64 + "\",\n  \"dir\": \"/home/u/备份\"\n}");
  EXPECT_EQ(text().find(kKeyHex), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  // The file holds the key, so nobody but its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(temporaries().empty());
  const BackupSettings loaded = load_settings(settings());
  EXPECT_EQ(loaded.key, test::test_key());
  EXPECT_EQ(loaded.dir, fs::path("/home/u/备份"));

  // Another user's protection (or a lost per-user key file) cannot open it: Corrupt, not a key.
  platform::set_protector(std::make_shared<RefusingProtector>(false));
  EXPECT_EQ(load_problem(), corrupt("备份钥解不开(不是这个用户在这台机器上封存的,或本机密钥文件丢了、换了)"));
  platform::set_protector(std::make_shared<RefusingProtector>(true));
  EXPECT_EQ(load_problem(), corrupt("解封备份钥失败:无法读取本机密钥文件 k:Permission denied"));
}

TEST_F(BackupSettingsFile, StoreNewKeyOnlyFromNotSetUp) {
  store_new_key(settings(), "/b", test::test_key());
  const std::string before = text();
  // No fault is set here; the object serves to record the file operations made during the refused
  // call.
  platform::FaultyFiles faulty;
  {
    platform::FilesOverride use(faulty);
    try {
      store_new_key(settings(), "/c", test::test_key(7));
      ADD_FAILURE() << "a second key was stored";
    } catch (const SettingsProblem& p) {
      EXPECT_EQ(p.kind(), ProblemKind::Corrupt);
      EXPECT_EQ(p.detail(), "已经设置过备份了,不能重复生成钥");
    }
  }
  EXPECT_EQ(text(), before);
  for (const auto& call : faulty.calls()) {
    // The refusal has to come before anything is created, written or renamed, which comparing the
    // text alone would not show.
    EXPECT_TRUE(call.op == platform::FileOp::OpenRead) << platform::to_string(call.op);
  }

  // A half-written setup blocks a new key; so does a failing seal, which writes nothing.
  fs::remove(settings());
  test::write_file(config() / (std::string(kSettingsTempPrefix) + "01JA0000000000000000000001"), {});
  try {
    store_new_key(settings(), "/c", test::test_key(7));
    ADD_FAILURE();
  } catch (const SettingsProblem& p) {
    EXPECT_EQ(p.kind(), ProblemKind::HalfWritten);
  }
  // Removes the half-written leftover too, which would otherwise refuse the call before it reached
  // the sealing.
  fs::remove_all(config());
  platform::set_protector(std::make_shared<RefusingProtector>(true));
  try {
    store_new_key(settings(), "/c", test::test_key(7));
    ADD_FAILURE();
  } catch (const SettingsProblem& p) {
    EXPECT_EQ(p.text(), "读写备份设置失败:封存备份钥失败:无法读取本机密钥文件 k:Permission denied");
  }
  // The key must not end up in the file in clear when it cannot be sealed.
  EXPECT_FALSE(fs::exists(settings()));
}

TEST_F(BackupSettingsFile, SaveNewDirKeepsOrResealsTheKey) {
  try {
    // Changing the directory needs a key to carry over, so without a settings file it fails and
    // does not make a new key.
    save_new_dir(settings(), "/b");
    ADD_FAILURE();
  } catch (const SettingsProblem& p) {
    EXPECT_EQ(p.text(), "读写备份设置失败:读备份设置失败:No such file or directory");
  }
  // A valid clear key is sealed now.
  write("{\"key_hex\": \"" + kKeyHex + "\", \"dir\": \"/old\"}");
  save_new_dir(settings(), "/new");
  EXPECT_TRUE(text().starts_with("{\n  \"key_protected\": \"")) << text();
  EXPECT_EQ(load_settings(settings()).key, test::test_key());
  EXPECT_EQ(load_settings(settings()).dir, fs::path("/new"));
  // A sealed key is carried over as it stands.
  const std::string sealed = text().substr(0, text().find("\",\n"));
  save_new_dir(settings(), "/newer");
  EXPECT_EQ(text(), sealed + "\",\n  \"dir\": \"/newer\"\n}");
  // A clear key that is not a valid key is kept for the user to repair.
  write("{\"key_hex\": \"abc\", \"dir\": \"/old\"}");
  // An invalid key cannot be sealed, yet dropping it would lose what the user might still correct,
  // so the directory changes and the key text stays.
  save_new_dir(settings(), "/new");
  EXPECT_EQ(text(), "{\n  \"key_hex\": \"abc\",\n  \"dir\": \"/new\"\n}");
  // The byte FF never occurs in UTF-8, so this path cannot be stored as JSON text, and the file
  // must keep its earlier content.
  EXPECT_THROW(save_new_dir(settings(), fs::path("/bad\xFF")), SettingsProblem);
  EXPECT_EQ(text(), "{\n  \"key_hex\": \"abc\",\n  \"dir\": \"/new\"\n}");
}

TEST_F(BackupSettingsFile, FailedSaveLeavesTheOldFileAndNoTemporary) {
  store_new_key(settings(), "/b", test::test_key());
  const std::string before = text();
  struct Case {
    platform::FileOp op;
    std::string text;
  };
  // In the order in which a save goes: directory, temporary file, content, flush, rename. A failed
  // flush is reported with the same text as a failed write.
  const Case cases[] = {
      {platform::FileOp::CreateDirs, "建配置目录失败:Permission denied"},
      {platform::FileOp::CreateNew, "建临时配置失败:Permission denied"},
      {platform::FileOp::Write, "写临时配置失败:Permission denied"},
      {platform::FileOp::SyncFile, "写临时配置失败:Permission denied"},
      {platform::FileOp::Rename, "发布备份设置失败:Permission denied"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so a fault set for one operation does not carry over to the next.
    platform::FaultyFiles faulty;
    platform::FilesOverride use(faulty);
    faulty.fail(c.op, std::errc::permission_denied);
    try {
      save_new_dir(settings(), "/c");
      ADD_FAILURE() << platform::to_string(c.op);
    } catch (const SettingsProblem& p) {
      EXPECT_EQ(p.text(), "读写备份设置失败:" + c.text);
    }
    EXPECT_EQ(text(), before) << platform::to_string(c.op);
    // Matters most from Write onwards, when the temporary already exists: one left behind would
    // count as a half-written setup if the settings file were ever missing.
    EXPECT_TRUE(temporaries().empty()) << platform::to_string(c.op);
  }
  // A failed flush of the directory after the rename is logged; the save has happened.
  platform::FaultyFiles faulty;
  platform::FilesOverride use(faulty);
  faulty.fail(platform::FileOp::SyncDir, std::errc::io_error);
  // Must not throw: after the rename the new content is already in place, so reporting a failure
  // would be wrong.
  save_new_dir(settings(), "/c");
  EXPECT_EQ(load_settings(settings()).dir, fs::path("/c"));
  bool synced_after_rename = false, renamed = false;
  for (const auto& call : faulty.calls()) {
    // renamed is updated first and never reset, so a directory flush counts only if a rename came
    // before it.
    renamed = renamed || call.op == platform::FileOp::Rename;
    synced_after_rename = synced_after_rename || (renamed && call.op == platform::FileOp::SyncDir);
  }
  EXPECT_TRUE(synced_after_rename);
}

TEST_F(BackupSettingsFile, ReadFailuresAndPathsWithoutAParent) {
  write("{\"key_hex\": \"" + kKeyHex + "\", \"dir\": \"/b\"}");
  {
    platform::FaultyFiles faulty;
    platform::FilesOverride use(faulty);
    faulty.fail(platform::FileOp::Read, std::errc::io_error);
    // A file that exists but cannot be read is reported as kind 3 and not as missing, which would
    // invite the user to set up a new key.
    EXPECT_EQ(load_problem(), "3:读写备份设置失败:读备份设置失败:Input/output error");
  }
  EXPECT_EQ(coordinator::dir_text("/b/备份"), "/b/备份");
  try {
    coordinator::dir_text(fs::path("/b/\xFF"));
    ADD_FAILURE();
  } catch (const SettingsProblem& p) {
    EXPECT_EQ(p.text(), "读写备份设置失败:备份目录路径不是合法 UTF-8");
  }
  try {
    // A bare file name has an empty parent path, so there is no directory in which to put the
    // temporary file.
    coordinator::save_settings("relative.json", {coordinator::SettingsRecord::KeyMember::Hex, kKeyHex, "/b"});
    ADD_FAILURE();
  } catch (const SettingsProblem& p) {
    EXPECT_EQ(p.text(), "读写备份设置失败:配置路径没有父目录");
  }
}

}  // namespace
}  // namespace qv::backup
