// Deep links, the second launch and the tray over the recording shell.
#include "app/deep_links.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/app.h"
#include "app/config.h"
#include "app/tray.h"
#include "base/rt/runtime.h"
#include "platform/fake_shell.h"
#include "util/temp_dir.h"
#include "app/app_test_support.h"

namespace qv::app {
namespace {

using test_support::NullHandler;

// The members are built before SetUp runs, so the environment variables set there reach only code
// that looks them up later. app_ is built from shell_, config_ and runtime_ and therefore stands
// after them.
class DeepLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    ::setenv("KX_DB_PATH", (dir_.path() / "main.sqlite3").c_str(), 1);
    shell_.create_windows(config_.windows, handler_);
    app_.pending_deep_link.emplace();
    app_.deep_links = std::make_unique<DeepLinkFacility>(std::vector<std::string>{"quorvel"});
    // Records the raw payload before passing it on, so a test of the second launch can check both
    // the JSON handed over and what on_deep_link made of it.
    app_.deep_links->listen([this](const std::string& payload) {
      payloads_.push_back(payload);
      on_deep_link(app_, payload);
    });
    // Drops what the window creation logged, so that effects() starts empty in each test.
    shell_.clear_log();
  }
  void TearDown() override {
    ::unsetenv("KX_DB_PATH");
    ::unsetenv("XDG_DATA_HOME");
  }
  // Copies the link while the lock's temporary is still alive; the caller holds no lock
  // afterwards.
  std::optional<std::string> pending() { return *app_.pending_deep_link->url.lock(); }
  // The log's lines that show a window or send the event.
  std::vector<std::string> effects() {
    std::vector<std::string> lines;
    for (const std::string& line : shell_.log()) {
      if (line.starts_with("show ") || line.find("deep-link-open") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  test::TempDir dir_;
  platform::FakeShell shell_;
  NullHandler handler_;
  GeneratedContext config_ = build_generated_context();
  rt::Runtime runtime_{1, 1};
  App app_{shell_, config_, runtime_, {"quorvel"}};
  std::vector<std::string> payloads_;
};

// One accepted link shows the notebook first and then sends the event to both windows. The event
// carries null: the link itself waits in pending_deep_link.
const std::vector<std::string> kOpened = {"show notebook", "emit capture deep-link-open null",
                                          "emit notebook deep-link-open null"};

TEST_F(DeepLinkTest, PayloadsThatChangeNothing) {
  // One bad part spoils the whole payload: text after the array, a trailing comma, a bare string,
  // a number among the strings, or an entry that is no URL, even with a good link beside it.
  // Well-formed foreign links are merely passed over, which here leaves nothing to store.
  for (const char* payload : {R"(["https://example.com/","mailto:a@b.c"])", R"(["quorvel://open"] x)",
                              R"(["quorvel://open"],)", R"("quorvel://open")", R"(["quorvel://open", 5])",
                              R"(["not a url", "quorvel://open"])", R"(["quorvel:/"])", "", "[]"}) {
    on_deep_link(app_, payload);
    EXPECT_EQ(pending(), std::nullopt) << payload;
  }
  EXPECT_TRUE(effects().empty());
}

TEST_F(DeepLinkTest, TheFirstProgramLinkIsStoredInItsWrittenFormAndTheLatestWins) {
  // The foreign link is skipped and the second entry is taken. Its scheme is lowercased and the
  // space in "01J 2" becomes %20, while the blanks and line break around the array do no harm.
  on_deep_link(app_, " [\"https://example.com/\", \"QUORVEL://open?space=main&item=01J 2\"]\r\n");
  EXPECT_EQ(pending(), "quorvel://open?space=main&item=01J%202");
  EXPECT_EQ(effects(), kOpened);
  on_deep_link(app_, R"(["quorvel://open?item=second"])");
  EXPECT_EQ(pending(), "quorvel://open?item=second");
}

TEST(SerializeUrlTest, WrittenForms) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"quorvel://open?acc=a%7Cb&space=s&item=i", "quorvel://open?acc=a%7Cb&space=s&item=i"},
      {"  Quorvel://Open/x y?q=\"1\"#f g\n", "quorvel://Open/x%20y?q=%221%22#f%20g"},
      {"quor\tvel://op\nen", "quorvel://open"},
      {"quorvel://open?标签=一", "quorvel://open?%E6%A0%87%E7%AD%BE=%E4%B8%80"},
      {"HTTPS://Example.COM", "https://example.com/"},
      {"quorvel://a b", std::nullopt},
      {"quorvel://host:99999", std::nullopt},
      {"http:no-host", std::nullopt},
      {"1abc:x", std::nullopt},
      {"no scheme", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(serialize_url(text), want) << text;
}

TEST_F(DeepLinkTest, ASecondLaunchShowsCaptureOrHandsItsLinkOn) {
  on_second_instance(app_, {"/usr/bin/quorvel"}, "/");
  EXPECT_EQ(effects(), std::vector<std::string>{"show capture"});
  EXPECT_EQ(pending(), std::nullopt);

  shell_.clear_log();
  // The program path is left out and the remaining arguments travel as one JSON array through the
  // listener. Within one payload the first link wins, so item=1 is stored and item=2 is not.
  on_second_instance(app_, {"/usr/bin/quorvel", "quorvel://open?item=1", "quorvel://open?item=2"}, "/");
  EXPECT_EQ(payloads_.back(), R"(["quorvel://open?item=1","quorvel://open?item=2"])");
  EXPECT_EQ(pending(), "quorvel://open?item=1");
  EXPECT_EQ(effects(), kOpened);  // the notebook, not the capture window

  shell_.clear_log();
  on_second_instance(app_, {"/usr/bin/quorvel", "quorvel:/"}, "/");  // too short to be a link
  EXPECT_EQ(effects(), std::vector<std::string>{"show capture"});
  EXPECT_EQ(pending(), "quorvel://open?item=1");
}

TEST_F(DeepLinkTest, TheTrayShowsWindowsQuitsAndItsLabelsFollowTheHotkeys) {
  // A borrowed pointer: the factory hands ownership of the tray back to build_tray and keeps only
  // this address for firing events.
  platform::FakeTray* tray = nullptr;
  build_tray(app_, [&](const std::vector<platform::TrayItem>& items, platform::TrayHandlers handlers) {
    auto made = std::make_unique<platform::FakeTray>(items, std::move(handlers));
    tray = made.get();
    return made;
  });
  ASSERT_TRUE(tray);
  std::vector<std::string> items;
  for (const auto& item : tray->items()) items.push_back(item.id + " " + item.label + " " + item.accelerator);
  EXPECT_EQ(items, (std::vector<std::string>{"show 记一笔 Ctrl+Alt+N", "notebook 打开澄屿 Ctrl+Alt+M", "quit 退出 "}));

  tray->fire_menu("show");
  tray->fire_menu("notebook");
  // An unknown id does nothing, so these four triggers give three effects; the last comes from the
  // icon, whose activation shows the notebook.
  tray->fire_menu("other");
  tray->fire_icon(platform::TrayIconEvent::Activate);
  EXPECT_EQ(effects(), (std::vector<std::string>{"show capture", "show notebook", "show notebook"}));

  // Each label is set on its own: the readable text is shown, and the unreadable one blanks its
  // item instead of leaving the old Ctrl+Alt+M there.
  set_tray_accelerators(app_, "Ctrl+Shift+K", "Ctrl+Nonsense");
  EXPECT_EQ(tray->items()[0].accelerator, "Ctrl+Shift+K");
  EXPECT_EQ(tray->items()[1].accelerator, "");  // the menu cannot read it

  shell_.clear_log();
  tray->fire_menu("quit");
  // Searches the full log because effects() would filter the quit line out.
  auto log = shell_.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "quit 0"), log.end());
}

}  // namespace
}  // namespace qv::app
