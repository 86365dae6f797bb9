/*
 * Checks the commands for the desktop shell: compositing, the pending deep link, the request to
 * open settings, and the hotkeys. Each test builds its own harness, calls commands by name and
 * reads either the answer text or the shell's log of window and event actions. Several commands
 * hand out a stored value once, so the order of calls within a test matters.
 */
#include "commands/shell_commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"

namespace qv::commands {
namespace {

using test::CommandHarness;

bool logged(const CommandHarness& h, const std::string& line) {
  auto log = h.shell.log();
  return std::find(log.begin(), log.end(), line) != log.end();
}

TEST(ShellCommandsTest, CompositingIsTheDesktops) {
  CommandHarness h;
  EXPECT_EQ(h.call("wm_composited").text, "true");
  h.shell.set_composited(false);
  EXPECT_EQ(h.call("wm_composited").text, "false");
}

TEST(ShellCommandsTest, DeepLinkIsTakenOnce) {
  CommandHarness h;
  // Until the deep-link slot is set up, the command reports missing state, which differs from the
  // null it gives for an empty slot.
  EXPECT_EQ(h.call("consume_deep_link").text, "state `pending` is not registered for command `consume_deep_link`");
  h.app.pending_deep_link.emplace();
  *h.app.pending_deep_link->url.lock() = "quorvel://open?space=main&item=X";
  EXPECT_EQ(h.call("consume_deep_link").text, "\"quorvel://open?space=main&item=X\"");
  EXPECT_EQ(h.call("consume_deep_link").text, "null");
}

TEST(ShellCommandsTest, SettingsRequestWaitsOnceForTheNotebook) {
  CommandHarness h;
  EXPECT_EQ(h.call("take_open_settings").text, "false");
  EXPECT_EQ(h.call("open_settings").text, "null");
  // Two requests leave a single flag, so the first take below answers true and the second false.
  EXPECT_EQ(h.call("open_settings").text, "null");
  EXPECT_TRUE(logged(h, "show notebook"));
  EXPECT_TRUE(logged(h, "emit notebook open-settings null"));
  EXPECT_TRUE(logged(h, "emit capture open-settings null"));
  EXPECT_EQ(h.call("take_open_settings").text, "true");
  EXPECT_EQ(h.call("take_open_settings").text, "false");
}

TEST(ShellCommandsTest, OpenSettingsFromTheCommandThreadShowsOnTheMainThread) {
  CommandHarness h;
  auto reply = h.reply();
  std::thread command_thread([&] { h.dispatcher.invoke(platform::PageCall{"capture", "open_settings", "{}"}, reply); });
  while (reply->answers().empty()) h.shell.drain_within(std::chrono::milliseconds(50));
  // Joining comes after the drain loop because the command may be waiting for work that this
  // thread has to run.
  command_thread.join();
  EXPECT_EQ(reply->answers().at(0).text, "null");
  EXPECT_TRUE(logged(h, "show notebook"));
}

TEST(ShellCommandsTest, Hotkeys) {
  CommandHarness h;
  // The combination must be taken before the hotkeys start, as the conflict arises when they are
  // registered.
  h.registrar.set_taken({*platform::parse_accelerator("Ctrl+Alt+N")});
  h.hotkeys.start(app::default_hotkeys());
  EXPECT_EQ(h.call("get_hotkeys").text, R"({"capture":"Ctrl+Alt+N","notebook":"Ctrl+Alt+M"})");
  EXPECT_EQ(h.call("hotkey_conflicts").text, R"(["Ctrl+Alt+N"])");
  // The missing key is reported first, although the value of "accel" has the wrong type as well.
  EXPECT_EQ(h.call("set_hotkey", R"({"accel":5})").text,
            "invalid args `which` for command `set_hotkey`: command set_hotkey missing required key which");
  EXPECT_EQ(h.call("set_hotkey", R"({"which":"capture","accel":"Ctrl+Shift+N"})").text,
            R"({"capture":"Ctrl+Shift+N","notebook":"Ctrl+Alt+M"})");
  EXPECT_EQ(h.call("hotkey_conflicts").text, "[]");
  EXPECT_EQ(h.call("set_hotkey", R"({"which":"Capture","accel":"Ctrl+Alt+K"})").text, "未知的热键项");
}

}  // namespace
}  // namespace qv::commands
