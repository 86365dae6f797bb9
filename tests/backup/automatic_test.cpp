// The automatic backup settings file, .backup-auto.json.
#include "backup/automatic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup_test_files.h"
#include "util/temp_dir.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using automatic::load_auto_file;
using automatic::save_auto_file;

// The "main" segment has to match the ledger key the entry sits under: kName is accepted under
// "main", and changing just that segment to "MAIN" gets it refused.
const std::string kUlid = "01JA0000000000000000000001";
const std::string kName = "quorvel-main-20250101T000000Z-" + kUlid + ".qvbak";
// Thirty-two hex digits, that is the 16 bytes a ledger salt must have; the salt cases below cut,
// lengthen or spoil this value.
const std::string kSalt = "000102030405060708090a0b0c0d0e0f";

// Pastes its arguments into the JSON unescaped, so a caller that wants a backslash or a tab has to
// pass the JSON escape itself.
std::string entry(const std::string& file, uint64_t seq, const std::string& dir = "/b", const std::string& salt = kSalt) {
  return "{\"file\": \"" + file + "\", \"dir\": \"" + dir + "\", \"salt\": \"" + salt + "\", \"seq\": " +
         std::to_string(seq) + "}";
}
// Serves both "released" and "last_retry", whose items have the same shape. Nothing is escaped
// here either: the C++ literal "a\\\\b" becomes a\\b in the JSON and loads as a\b.
std::string released(const std::string& file, const std::string& dir = "/b") {
  return "{\"file\": \"" + file + "\", \"dir\": \"" + dir + "\", \"why\": \"不见了\"}";
}
// Names the items f0 to f(n-1), with a separator before each one but the first; n = 0 gives "[]".
std::string released_list(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + released("f" + std::to_string(i));
  return "[" + out + "]";
}

// Each test gets a fresh temporary directory, and the config folder inside it is deliberately not
// created up front, so tests can see whether loading or saving creates it.
class AutoSettingsFile : public ::testing::Test {
 protected:
  fs::path config() const { return dir.path() / "config"; }
  fs::path settings() const { return config() / ".backup-auto.json"; }
  // Goes through raw bytes so that a byte order mark or invalid UTF-8 reaches the loader
  // unchanged.
  void write(const std::string& text) {
    fs::create_directories(config());
    test::write_file(settings(), Bytes(text.begin(), text.end()));
  }
  std::string text() const {
    const Bytes b = test::read_file(settings());
    return std::string(b.begin(), b.end());
  }
  // "ok", or the problem as "Corrupt:", "Invalid:" or "Io:" and its display text.
  std::string outcome(const std::string& file) {
    write(file);
    try {
      load_auto_file(settings());
      return "ok";
    } catch (const AutoFileProblem& p) {
      // Indexed by the numeric value of kind(), so this order must stay the same as that of the
      // enumerators.
      static const char* const kinds[] = {"Corrupt:", "Invalid:", "Io:"};
      return kinds[static_cast<int>(p.kind())] + p.text();
    }
  }
  test::TempDir dir;
};

// Borrows the wrapper text from AutoFileProblem itself, so the cases below pin the detail of each
// message and not the wording around it.
std::string invalid(const std::string& detail) { return "Invalid:" + AutoFileProblem::invalid(detail).text(); }

TEST_F(AutoSettingsFile, AbsentOrEmptyObjectIsTheDefault) {
  EXPECT_EQ(load_auto_file(settings()), AutoFile{});
  // Loading must not create the configuration directory as a side effect.
  EXPECT_FALSE(fs::exists(config()));
  write(" {}\n");
  EXPECT_EQ(load_auto_file(settings()), AutoFile{});
  save_auto_file(settings(), AutoFile{});
  // Compares the whole text, which fixes the key order, the two-space indent, null for unset
  // optional texts and the lack of a final newline.
  EXPECT_EQ(text(),
            "{\n  \"enabled\": false,\n  \"every_minutes\": 1440,\n  \"keep\": 3,\n  \"next_seq\": 0,\n"
            "  \"last_success_at\": null,\n  \"last_result\": null,\n  \"ledger\": {},\n  \"released\": [],\n"
            "  \"last_retry\": []\n}");
}

TEST_F(AutoSettingsFile, NotAcceptableJsonIsCorrupt) {
  // The well-formed counterpart of the broken ledger entries below. It has no outer braces; the
  // last check adds them and expects "ok", showing that the ledger shape itself is accepted.
  const std::string ledger_ok = "\"next_seq\": 9, \"ledger\": {\"main\": [" + entry(kName, 1) + "]}";
  // Unknown keys are tried at the top level, in a ledger entry and in a released item. The numbers
  // probe type limits: 4294967296 is one more than 32 unsigned bits hold and 18446744073709551616
  // one more than 64 bits hold, while 60.0 and 6e1 are whole values refused for being written as
  // floating point.
  const std::string cases[] = {
      "",
      "  \n",
      "\xEF\xBB\xBF{}",
      "{} x",
      "[]",
      "{\"extra\": 1}",
      "{\"next_seq\": 9, \"ledger\": {\"main\": [{\"file\": \"" + kName +
          "\", \"dir\": \"/b\", \"salt\": \"" + kSalt + "\", \"seq\": 1, \"x\": 0}]}}",
      "{\"released\": [{\"file\": \"a\", \"dir\": \"/b\", \"why\": \"w\", \"x\": 0}]}",
      "{\"keep\": 3, \"keep\": 3}",
      "{\"next_seq\": 9, \"ledger\": {\"main\": [{\"file\": \"" + kName + "\", \"dir\": \"/b\", \"salt\": \"" + kSalt + "\"}]}}",
      "{\"released\": [{\"file\": \"a\", \"dir\": \"/b\"}]}",
      "{\"released\": null}",
      "{\"keep\": -1}",
      "{\"every_minutes\": 4294967296}",
      "{\"every_minutes\": 60.0}",
      "{\"every_minutes\": 6e1}",
      "{\"next_seq\": 18446744073709551616}",
      "{\"enabled\": 1}",
      "{\"ledger\": []}",
  };
  for (const std::string& c : cases) {
    const std::string got = outcome(c);
    // Checks the fixed head and tail of the message and leaves the varying detail between them
    // open.
    EXPECT_TRUE(got.starts_with("Corrupt:自动备份设置读不了(JSON 不合法或有不认识的字段:")) << c << " → " << got;
    EXPECT_TRUE(got.ends_with(")——自动备份已停下。手动备份不受影响;这个文件里没有备份钥,确认无误后可以直接重置它")) << got;
  }
  // The byte 0xFF cannot occur in UTF-8. It is reported as a read problem, Io, and not as Corrupt,
  // although it sits inside otherwise well-formed JSON.
  EXPECT_EQ(outcome("{\"last_result\": \"\xFF\"}"), "Io:读写自动备份设置失败:读自动备份设置失败:内容不是合法 UTF-8");
  // Accepted: null for the optional texts, repeated space ids (the later list wins).
  EXPECT_EQ(outcome("{\"last_success_at\": null, \"last_result\": null, \"next_seq\": 18446744073709551615}"), "ok");
  // A repeated settings key is refused, but a repeated space id replaces the earlier list: one
  // entry with seq 2 remains. Had the lists been merged, the same file would appear twice in one
  // space, which is itself invalid.
  write("{\"next_seq\": 9, \"ledger\": {\"main\": [" + entry(kName, 1) + "], \"main\": [" + entry(kName, 2) + "]}}");
  const AutoFile twice = load_auto_file(settings());
  ASSERT_EQ(twice.ledger.at("main").size(), 1u);
  EXPECT_EQ(twice.ledger.at("main")[0].seq, 2u);
  EXPECT_EQ(outcome("{" + ledger_ok + "}"), "ok");
}

TEST_F(AutoSettingsFile, ValuesBreakingARuleAreInvalid) {
  // Differs from kName in the ULID alone, so a pair of the two can clash over seq without also
  // being a duplicate file.
  const std::string ok_name2 = "quorvel-main-20250101T000000Z-01JA0000000000000000000002.qvbak";
  // The ids share their first eight characters, 01JA0000, and a file name carries just those eight
  // for such a space. The name in shared therefore fits both spaces, which lets the last case
  // reach the rule against one file in two ledgers.
  const std::string a_id = "01JA0000000000000000000001", b_id = "01JA0000000000000000000002";
  const std::string shared = "quorvel-01JA0000-20250101T000000Z-" + kUlid + ".qvbak";
  struct Case {
    std::string file;
    std::string outcome;
  };
  // The default next_seq of 9 lies above the seq values used below, so the "smaller than next_seq"
  // rule stays quiet unless a case passes its own value.
  auto ledger = [](const std::string& entries, uint64_t next = 9) {
    return "{\"next_seq\": " + std::to_string(next) + ", \"ledger\": {\"main\": [" + entries + "]}}";
  };
  // Limits are tried from both sides: keep 2 passes and 1 fails, 50 released items pass and 51
  // fail. Salts of 31 and 33 digits fail, as does one of 32 characters ending in "g", while
  // upper-case hex passes. A seq must be strictly below next_seq, so 5 with 5 fails, and it must
  // be unique within a space but may recur in another. The same file name may appear twice in a
  // space if the directories differ. In the last case the message names the smaller id first,
  // though the file lists it second.
  const Case cases[] = {
      {"{\"every_minutes\": 0}", invalid("every_minutes 至少是 1")},
      {"{\"every_minutes\": 1, \"keep\": 2}", "ok"},
      {"{\"keep\": 1}", invalid("keep 至少是 2(留 1 份等于每次把该空间的历史删光,而新产出那份可能恰好是数据被删之后的空库)")},
      {"{\"released\": " + released_list(50) + "}", "ok"},
      {"{\"released\": " + released_list(51) + "}", invalid("交还清单有 51 条,超过上界 50")},
      {"{\"released\": [" + released("") + "]}", invalid("交还清单里的文件名不是单纯的文件名:")},
      {"{\"released\": [" + released(".") + "]}", invalid("交还清单里的文件名不是单纯的文件名:.")},
      {"{\"released\": [" + released("..") + "]}", invalid("交还清单里的文件名不是单纯的文件名:..")},
      {"{\"last_retry\": [" + released("a/b") + "]}", invalid("交还清单里的文件名不是单纯的文件名:a/b")},
      {"{\"last_retry\": [" + released("a\\\\b") + "]}", invalid("交还清单里的文件名不是单纯的文件名:a\\b")},
      {"{\"released\": [" + released("C:x") + "]}", invalid("交还清单里的文件名不是单纯的文件名:C:x")},
      {"{\"released\": [" + released("...") + "]}", "ok"},
      {"{\"released\": [" + released("f", " \\t") + "]}", invalid("交还清单里 f 没有目录")},
      // The released list is checked whole before the retry list.
      {"{\"last_retry\": [" + released("..") + "], \"released\": [" + released("f", "") + "]}",
       invalid("交还清单里 f 没有目录")},
      {ledger(entry(kName, 1)), "ok"},
      {ledger(entry("quorvel-MAIN-20250101T000000Z-" + kUlid + ".qvbak", 1)),
       invalid("账里的 quorvel-MAIN-20250101T000000Z-" + kUlid + ".qvbak 不符合空间 main 的备份文件命名形")},
      {ledger(entry("quorvel-main-20250101T000000Z-01ja0000000000000000000001.qvbak", 1)),
       invalid("账里的 quorvel-main-20250101T000000Z-01ja0000000000000000000001.qvbak 不符合空间 main 的备份文件命名形")},
      {ledger(entry("quorvel-main-20250101T000000-" + kUlid + ".qvbak", 1)),
       invalid("账里的 quorvel-main-20250101T000000-" + kUlid + ".qvbak 不符合空间 main 的备份文件命名形")},
      {ledger(entry("quorvel-ma-in-20250101T000000Z-" + kUlid + ".qvbak", 1)),
       invalid("账里的 quorvel-ma-in-20250101T000000Z-" + kUlid + ".qvbak 不符合空间 main 的备份文件命名形")},
      {ledger(entry("x/" + kName, 1)), invalid("账里的文件名不是单纯的文件名:x/" + kName)},
      {ledger(entry(kName, 1, "/b", kSalt.substr(1))), invalid("账里 " + kName + " 的 salt 不是 16 字节十六进制")},
      {ledger(entry(kName, 1, "/b", kSalt + "0")), invalid("账里 " + kName + " 的 salt 不是 16 字节十六进制")},
      {ledger(entry(kName, 1, "/b", kSalt.substr(1) + "g")), invalid("账里 " + kName + " 的 salt 不是 16 字节十六进制")},
      {ledger(entry(kName, 1, "/b", "000102030405060708090A0B0C0D0E0F")), "ok"},
      {ledger(entry(kName, 1, "")), invalid("账里 " + kName + " 没有落点目录")},
      {ledger(entry(kName, 5) + ", " + entry(ok_name2, 5)), invalid("空间 main 的账里 seq 5 重复了")},
      {"{\"next_seq\": 9, \"ledger\": {\"main\": [" + entry(kName, 5) + "], \"" + a_id + "\": [" +
           entry("quorvel-01JA0000-20250101T000000Z-" + kUlid + ".qvbak", 5) + "]}}",
       "ok"},
      {ledger(entry(kName, 5), 5), invalid("账里 seq 5 不小于 next_seq 5 —— 序号回退过,产出先后不可信了")},
      {ledger(entry(kName, 1) + ", " + entry(kName, 2)), invalid(kName + " 在同一个空间的账里出现了两次")},
      {ledger(entry(kName, 1) + ", " + entry(kName, 2, "/c")), "ok"},
      {"{\"next_seq\": 9, \"ledger\": {\"" + b_id + "\": [" + entry(shared, 1) + "], \"" + a_id + "\": [" +
           entry(shared, 2) + "]}}",
       invalid(shared + " 同时记在空间 " + a_id + " 与 " + b_id + " 名下")},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.file), c.outcome) << c.file;
}

TEST_F(AutoSettingsFile, SavedRecordReadsBack) {
  AutoFile record;
  record.enabled = true;
  record.next_seq = 3;
  record.last_success_at = "2025-01-01T00:00:00.000Z";
  record.last_result = "备份了 2 个空间";
  // The seq of 2 has to stay below the next_seq of 3 set above, or the load would refuse the saved
  // record.
  record.ledger["main"] = {{kName, "C:\\备份", kSalt, 2}};
  record.released = {{"a.qvbak", "/b", "不是自己产的"}};
  record.last_retry = {{"b.qvbak", "/b", "删不掉"}};
  save_auto_file(settings(), record);  // the configuration directory is created
  EXPECT_EQ(load_auto_file(settings()), record);
  const std::string saved = text();
  EXPECT_NE(saved.find("\"dir\": \"C:\\\\备份\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"ledger\": {\n    \"main\": [\n      {\n        \"file\": "), std::string::npos) << saved;
  EXPECT_FALSE(saved.ends_with("\n"));
}

TEST_F(AutoSettingsFile, LoadSweepsOnlyItsTemporaries) {
  // The sweep goes by the prefix ending in "tmp-", so an empty suffix is enough to be removed, but
  // the name without the dash stays. A directory stays even when its name matches. The sweep
  // happens although there is no settings file to load.
  fs::create_directories(config());
  for (const char* name : {".backup-auto.json.tmp-01JA0000000000000000000001", ".backup-auto.json.tmp-",
                           ".backup-auto.json.tmp", "other"})
    test::write_file(config() / name, {});
  fs::create_directory(config() / ".backup-auto.json.tmp-folder");
  EXPECT_EQ(load_auto_file(settings()), AutoFile{});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(config())) left.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".backup-auto.json.tmp", ".backup-auto.json.tmp-folder", "other"}));
}

TEST_F(AutoSettingsFile, FailedSaveLeavesTheOldFileAndNoTemporary) {
  save_auto_file(settings(), AutoFile{});
  const std::string before = text();
  AutoFile changed;
  changed.enabled = true;
  // Fails one step of a save at a time: creating the temporary, writing it, syncing it, renaming
  // it over the settings. Write and sync share one message.
  const std::pair<platform::FileOp, std::string> cases[] = {
      {platform::FileOp::CreateNew, "建临时设置失败:Permission denied"},
      {platform::FileOp::Write, "写临时设置失败:Permission denied"},
      {platform::FileOp::SyncFile, "写临时设置失败:Permission denied"},
      {platform::FileOp::Rename, "发布自动备份设置失败:Permission denied"},
  };
  for (const auto& [op, message] : cases) {
    platform::FaultyFiles faulty;
    platform::FilesOverride use(faulty);
    faulty.fail(op, std::errc::permission_denied);
    try {
      save_auto_file(settings(), changed);
      // Reached if the save returns normally despite the injected fault.
      ADD_FAILURE() << platform::to_string(op);
    } catch (const AutoFileProblem& p) {
      EXPECT_EQ(p.text(), "读写自动备份设置失败:" + message);
    }
    EXPECT_EQ(text(), before);
    // One directory entry means the settings file alone is left, so the temporary was removed
    // after the failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(config()), {}), 1) << platform::to_string(op);
  }
  {
    platform::FaultyFiles faulty;
    platform::FilesOverride use(faulty);
    // Just the read is made to fail, so outcome() can still write the file first. A file that
    // cannot be read must raise Io and not pass for an absent one, which would load as the
    // defaults.
    faulty.fail(platform::FileOp::Read, std::errc::io_error);
    EXPECT_EQ(outcome(before), "Io:读写自动备份设置失败:读自动备份设置失败:Input/output error");
  }
}

TEST(AutoSettingsHelpers, BareNamesAndReleasedPaths) {
  // A single letter before a colon counts as a drive prefix and is refused; two letters or a digit
  // before it are accepted. "..." is an ordinary name, unlike "." and "..".
  for (const char* bare : {"a.qvbak", "...", "备份.qvbak", "ab:c", "1:x"}) EXPECT_TRUE(automatic::is_bare_file_name(bare)) << bare;
  for (const char* not_bare : {"", ".", "..", "a/b", "/a", "a\\b", "\\", "C:x", "c:", "a:b"})
    EXPECT_FALSE(automatic::is_bare_file_name(not_bare)) << not_bare;

  EXPECT_EQ(automatic::released_from_path("/b/备份/a.qvbak", "删不掉"), (Released{"a.qvbak", "/b/备份", "删不掉"}));
  // Without both a directory part and a file name there is no result.
  EXPECT_EQ(automatic::released_from_path("a.qvbak", "w"), std::nullopt);
  EXPECT_EQ(automatic::released_from_path("/b/", "w"), std::nullopt);
  EXPECT_EQ(automatic::released_from_path(fs::path("/b/\xFF.qvbak"), "w"), std::nullopt);
  // Invalid UTF-8 in the directory is replaced by U+FFFD, the bytes EF BF BD, whereas in the file
  // name it yields no result at all.
  EXPECT_EQ(automatic::released_from_path(fs::path("/\xFF/a.qvbak"), "w"), (Released{"a.qvbak", "/\xEF\xBF\xBD", "w"}));
}

}  // namespace
}  // namespace qv::backup
