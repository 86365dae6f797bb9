/*
 * Checks the hotkey pair from its JSON file up to the keys grabbed from the desktop. The file
 * tests cover saving, loading and parsing on their own; the HotkeysTest fixture then drives start
 * and change against a fake registrar that logs each grab and can refuse chosen keys. A change is
 * checked first, then grabbed, then saved: a refused grab brings the old keys back, whereas a
 * failed save leaves the new ones in force. Accelerator parsing, which both the checks and the
 * lookups rest on, is tested last.
 */
#include "app/hotkeys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/error.h"
#include "base/platform/files.h"
#include "platform/fake_shell.h"
#include "util/errors.h"
#include "util/temp_dir.h"

namespace qv::app {
namespace {

using test::read_text;

// Dereferences the result unchecked, so the text must be one that parses; texts meant to fail go
// to parse_accelerator directly.
platform::Shortcut key(const char* text) { return *platform::parse_accelerator(text); }

TEST(HotkeysFileTest, GoldenBytesAndRoundTrip) {
  test::TempDir dir;
  auto file = dir.file("cfg") / ".hotkeys.json";  // the folder is created by the save
  HotkeyConfig config{"Ctrl+Shift+\"K\"", "Alt+中"};
  // save_hotkeys returns an error code if it fails and nothing on success, hence the negated
  // checks.
  ASSERT_FALSE(save_hotkeys(file, config));
  // The layout is fixed to the byte: two-space indent, escaped quotes, non-ASCII text written as
  // it is and no line break at the end.
  EXPECT_EQ(read_text(file), "{\n  \"capture\": \"Ctrl+Shift+\\\"K\\\"\",\n  \"notebook\": \"Alt+中\"\n}");
  EXPECT_EQ(load_hotkeys(file), config);
  // Without a path there is nowhere to save, which does not count as an error, and loading then
  // gives the defaults, as it does for an absent file.
  EXPECT_FALSE(save_hotkeys(std::nullopt, config));
  EXPECT_EQ(load_hotkeys(std::nullopt), default_hotkeys());
  EXPECT_EQ(load_hotkeys(dir.file("absent.json")), default_hotkeys());
}

TEST(HotkeysFileTest, AnyBrokenMemberGivesBothDefaults) {
  const std::vector<std::pair<const char*, std::optional<HotkeyConfig>>> cases = {
      {R"({"capture":"A+B","notebook":"C+D","x":1})", HotkeyConfig{"A+B", "C+D"}},
      {R"({"capture":"Ctrl+K"})", std::nullopt},
      {R"({"capture":"Ctrl+K","notebook":"Ctrl+L","capture":"Ctrl+J"})", std::nullopt},
      {R"({"capture":"Ctrl+K","notebook":5})", std::nullopt},
      {R"(["Ctrl+K","Ctrl+L"])", std::nullopt},
      {R"({"capture":"Ctrl+K","notebook":"Ctrl+L")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_hotkeys(text), want) << text;
}

TEST(HotkeysFileTest, AFailedSaveLeavesTheOldFileWhole) {
  test::TempDir dir;
  auto file = dir.file(".hotkeys.json");
  ASSERT_FALSE(save_hotkeys(file, default_hotkeys()));
  const std::string old = read_text(file);
  // Each round breaks another step of the save. The new text goes to a .tmp file and replaces the
  // old one only by the rename, so a failure at any of the three must leave the old bytes and no
  // .tmp behind. The override ends with its round, so faults do not add up.
  for (platform::FileOp op : {platform::FileOp::CreateEmpty, platform::FileOp::SyncFile, platform::FileOp::Rename}) {
    platform::FaultyFiles faulty;
    faulty.fail(op, std::errc::no_space_on_device);
    platform::FilesOverride use(faulty);
    EXPECT_EQ(save_hotkeys(file, HotkeyConfig{"Ctrl+K", "Ctrl+L"}), std::errc::no_space_on_device) << to_string(op);
    EXPECT_EQ(read_text(file), old) << to_string(op);
    EXPECT_FALSE(std::filesystem::exists(dir.file(".hotkeys.json.tmp"))) << to_string(op);
  }
}

class HotkeysTest : public ::testing::Test {
 protected:
  // hotkeys_ is built from the other members and must stay declared last. The file does not exist
  // until a change saves it, so its absence shows that nothing was saved.
  HotkeysTest() : hotkeys_(shell_, registrar_, conflicts_, dir_.file(".hotkeys.json")) {}
  test::TempDir dir_;
  platform::FakeShell shell_;
  platform::FakeHotkeyRegistrar registrar_;
  HotkeyConflicts conflicts_;
  Hotkeys hotkeys_;
};

TEST_F(HotkeysTest, AnUnparsableTextFallsBackAlone) {
  hotkeys_.start(HotkeyConfig{"Ctrl+Shift+K", "Ctrl+Nonsense"});
  EXPECT_EQ(hotkeys_.current(), (HotkeyConfig{"Ctrl+Shift+K", "Ctrl+Alt+M"}));
  // Lookup compares parsed shortcuts, not text, so case and the order of modifiers do not matter.
  // Ctrl+Alt+N finds no window because capture kept its own key and never took the default.
  EXPECT_EQ(hotkeys_.window_for(key("shift+ctrl+k")), "capture");
  EXPECT_EQ(hotkeys_.window_for(key("Ctrl+Alt+M")), "notebook");
  EXPECT_EQ(hotkeys_.window_for(key("Ctrl+Alt+N")), std::nullopt);
  EXPECT_TRUE(hotkeys_.conflicts().empty());
}

TEST_F(HotkeysTest, RefusalsInOrderChangeNothing) {
  hotkeys_.start(default_hotkeys());
  registrar_.clear_log();
  // The rows fix the order of the checks. "nonsense" with "K" is wrong twice and gets the modifier
  // message; with "Ctrl+Nope" it gets the unreadable-key message; only a readable key brings up
  // the unknown name, which is case-sensitive. The clash with the other window's key is found on
  // parsed shortcuts, so "alt+ctrl+n" equals Ctrl+Alt+N.
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      {"nonsense", "K", "请至少带一个修饰键(如 Ctrl、Alt)"},
      {"nonsense", "Ctrl+Nope", "没认出这个快捷键,换一个试试"},
      {"nonsense", "Ctrl+K+L", "没认出这个快捷键,换一个试试"},
      {"Capture", "Ctrl+Alt+K", "未知的热键项"},
      {"notebook", "Ctrl+Alt+N", "两个快捷键不能设成一样的"},
      {"notebook", "alt+ctrl+n", "两个快捷键不能设成一样的"},
  };
  for (const auto& [which, accel, text] : cases) {
    EXPECT_EQ(test::error_text([&] { hotkeys_.change(which, accel); }), text) << which << " " << accel;
  }
  EXPECT_TRUE(registrar_.log().empty());
  EXPECT_EQ(hotkeys_.current(), default_hotkeys());
  EXPECT_FALSE(std::filesystem::exists(dir_.file(".hotkeys.json")));
}

TEST_F(HotkeysTest, ARefusedGrabRestoresTheOldKeys) {
  hotkeys_.start(default_hotkeys());
  registrar_.clear_log();
  registrar_.set_taken({key("Ctrl+Alt+K")});
  testing::internal::CaptureStderr();
  EXPECT_EQ(test::error_text([&] { hotkeys_.change("notebook", "ctrl+alt+k"); }),
            "这个快捷键可能被别的程序占用了,没换成——换一个再试");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARN 改热键失败,已回滚:桌面不让注册 ctrl+alt+k\n");
  // A change releases everything and grabs both keys anew, even the one that stays. When the
  // second grab is refused, capture's key is already held, so all are released again before the
  // old pair is registered.
  EXPECT_EQ(registrar_.log(), (std::vector<std::string>{"unregister all", "register Ctrl+Alt+N", "register Ctrl+Alt+K",
                                                        "unregister all", "register Ctrl+Alt+N",
                                                        "register Ctrl+Alt+M"}));
  EXPECT_EQ(registrar_.registered(), (std::vector{key("Ctrl+Alt+N"), key("Ctrl+Alt+M")}));
  EXPECT_EQ(hotkeys_.current(), default_hotkeys());
  EXPECT_FALSE(std::filesystem::exists(dir_.file(".hotkeys.json")));
}

TEST_F(HotkeysTest, AChangeIsSavedAndEmptiesTheConflicts) {
  // The notebook key is taken during start, which notes it as a conflict but does not throw. It is
  // free again before the change, whose fresh grab of both keys empties the list.
  registrar_.set_taken({key("Ctrl+Alt+M")});
  hotkeys_.start(default_hotkeys());
  EXPECT_EQ(hotkeys_.conflicts(), (std::vector<std::string>{"Ctrl+Alt+M"}));
  registrar_.set_taken({});
  HotkeyConfig want{"Ctrl+Alt+N", "Ctrl+Shift+M"};
  EXPECT_EQ(hotkeys_.change("notebook", "Ctrl+Shift+M"), want);
  EXPECT_EQ(hotkeys_.current(), want);
  EXPECT_EQ(load_hotkeys(dir_.file(".hotkeys.json")), want);
  EXPECT_TRUE(hotkeys_.conflicts().empty());
}

TEST_F(HotkeysTest, AFailedSaveStillAnswersTheChange) {
  hotkeys_.start(default_hotkeys());
  platform::FaultyFiles faulty;
  // Rename is the last step of the save, reached after the keys were grabbed. The change therefore
  // returns the new pair and only warns, though no file was written.
  faulty.fail(platform::FileOp::Rename, std::errc::no_space_on_device);
  platform::FilesOverride use(faulty);
  testing::internal::CaptureStderr();
  EXPECT_EQ(hotkeys_.change("capture", "Ctrl+Shift+N"), (HotkeyConfig{"Ctrl+Shift+N", "Ctrl+Alt+M"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARN 热键配置存盘失败(改动已生效,重启后可能丢):" + std::make_error_code(std::errc::no_space_on_device).message() +
                "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.file(".hotkeys.json")));
}

// A change from another thread grabs the keys on the main thread (the fake's constructing thread).
TEST_F(HotkeysTest, GrabsRunOnTheMainThread) {
  hotkeys_.start(default_hotkeys());
  std::optional<HotkeyConfig> changed;
  std::thread caller([&] { changed = hotkeys_.change("capture", "Ctrl+Shift+N"); });
  int ran = 0;
  // The drain must come before the join: the caller waits in change for work that only this thread
  // can run, so joining first would hang. The loop gives up after 100 waits of 50 ms, about 5 s.
  for (int i = 0; i < 100 && ran == 0; ++i) ran = shell_.drain_within(std::chrono::milliseconds(50));
  caller.join();
  // The release and both grabs travel as a single job. changed needs no lock, as it is read after
  // the join.
  EXPECT_EQ(ran, 1);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->capture, "Ctrl+Shift+N");
}

TEST(AcceleratorTest, Parse) {
  EXPECT_EQ(platform::accelerator_text(key("control+option+f5")), "Ctrl+Alt+F5");
  EXPECT_EQ(key("Ctrl+Alt+N"), key("alt+ctrl+n"));
  // Refused are empty parts, a repeated modifier, a modifier after the key, modifiers without a
  // key, and function keys just outside the range at F0 and F25.
  for (const char* bad : {"", "+", "Ctrl+", "Ctrl++N", "Ctrl+Ctrl+N", "Ctrl+F25", "Ctrl+F0", "N+Ctrl", "Ctrl+Alt"}) {
    EXPECT_FALSE(platform::parse_accelerator(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::app
