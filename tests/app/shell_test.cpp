// The shell side of the application over the recording fake: the panic dialog, showing windows,
// the window-state saver, and the page bridge.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "app/clipboard.h"
#include "app/config.h"
#include "app/panic_dialog.h"
#include "app/setup.h"
#include "app/shell_operations.h"
#include "app/windows.h"
#include "base/error.h"
#include "base/rt/runtime.h"
#include "base/util/base64.h"
#include "base/util/json_strict.h"
#include "platform/assets.h"
#include "platform/fake_shell.h"
#include "platform/page_policy.h"
#include "util/nested_json.h"
#include "util/temp_dir.h"
#include "util/test_time.h"
#include "app/app_test_support.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using platform::FakeShell;

class RecordingReply : public platform::PageReply {
 public:
  void resolve(std::string value) override { set("ok " + value); }
  void reject(std::string text) override { set("err " + text); }
  bool page_gone() const override { return gone; }
  bool answered() {
    std::lock_guard lock(mutex);
    return !answer.empty();
  }
  std::string wait() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 5s, [&] { return !answer.empty(); });
    return answer;
  }
  std::thread::id thread;
  bool gone = false;  // the page that made the call has gone

 private:
  void set(std::string a) {
    std::lock_guard lock(mutex);
    if (!answer.empty()) return;
    answer = std::move(a);
    thread = std::this_thread::get_id();
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::string answer;
};

using test_support::NullHandler;

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    ::setenv("KX_DB_PATH", (dir_.path() / "main.sqlite3").c_str(), 1);
    shell_.create_windows(config_.windows, handler_);
    shell_.clear_log();
  }
  void TearDown() override {
    ::unsetenv("KX_DB_PATH");
    ::unsetenv("XDG_DATA_HOME");
  }
  std::filesystem::path state_file() { return dir_.path() / "app.quorvel.notebook" / ".window-state.e2e.json"; }

  test::TempDir dir_;
  FakeShell shell_;
  NullHandler handler_;
  GeneratedContext config_ = build_generated_context();
  rt::Runtime runtime_{1, 1};
  App app_{shell_, config_, runtime_, {"quorvel"}};
};

TEST_F(ShellTest, PanicDialogShowsTextAndPlaceWithoutHoldingWorkers) {
  EXPECT_EQ(panic_dialog_body("坏了", std::source_location::current()).find("坏了\n\n(位置:"), 0u);
  install_panic_dialog_hook();
  attach_panic_dialog(&shell_);
  int line = 0;
  try {
    line = __LINE__ + 1;
    panic("主线程上的失败");
  } catch (const Panic&) {
    clear_panicking();
  }
  // On a worker the dialog is posted and the worker goes on at once.
  std::thread([] {
    try {
      panic("工作线程上的失败");
    } catch (const Panic&) {
      clear_panicking();
    }
    report_panic_without_text();
  }).join();
  ASSERT_EQ(shell_.dialogs().size(), 1u);
  EXPECT_EQ(shell_.drain(), 2);
  uninstall_panic_dialog_hook();
  auto dialogs = shell_.dialogs();
  ASSERT_EQ(dialogs.size(), 3u);
  for (const auto& d : dialogs) EXPECT_EQ(d.title, "澄屿无法启动");
  EXPECT_EQ(dialogs[0].body, fmt::format("主线程上的失败\n\n(位置:{}:{})", __FILE__, line));
  EXPECT_TRUE(dialogs[1].body.starts_with("工作线程上的失败\n\n(位置:" + std::string(__FILE__) + ":"));
  EXPECT_TRUE(dialogs[2].body.starts_with("未知错误\n\n(位置:"));
  for (const auto& d : dialogs) EXPECT_TRUE(d.on_main_thread);
}

TEST_F(ShellTest, FirstNotebookShowRestoresMaximizedOnlyOnce) {
  std::filesystem::create_directories(state_file().parent_path());
  std::ofstream(state_file()) << R"({"notebook": {"maximized": true}})";
  shell_.set_minimized("notebook", true);
  show_window(app_, "capture");
  show_window(app_, "notebook");
  show_window(app_, "notebook");
  EXPECT_EQ(shell_.log(), (std::vector<std::string>{
                              "show capture", "focus capture", "set_position notebook 0,0",
                              "set_size notebook 1920x1040", "unminimize notebook", "show notebook",
                              "maximize notebook", "focus notebook", "show notebook", "focus notebook"}));
  try {
    show_window(app_, "settings");
    ADD_FAILURE();
  } catch (const Panic& p) {
    clear_panicking();
    EXPECT_STREQ(p.what(), "window 'settings' must exist");
  }
}

TEST_F(ShellTest, SavedMaximizedIsReadOnlyAsABoolean) {
  std::filesystem::path file = dir_.file("state.json");
  struct Case {
    std::optional<std::string> text;
    bool maximized;
  };
  std::vector<Case> cases = {
      {std::nullopt, false},
      {"not json", false},
      {"[]", false},
      {R"({"capture": {"maximized": true}})", false},
      {R"({"notebook": {"maximized": 1}})", false},
      {R"({"notebook": {"maximized": "true"}})", false},
      {R"({"notebook": {"maximized": false}})", false},
      {R"({"notebook": {"width": 5, "maximized": true}})", true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(file);
    if (c.text) std::ofstream(file) << *c.text;
    EXPECT_EQ(saved_notebook_maximized(file), c.maximized) << c.text.value_or("(none)");
  }
}

TEST_F(ShellTest, CloseSavesAtOnceAndHidesAndStateRoundTrips) {
  shell_.show("notebook");
  shell_.set_size("notebook", 1111, 777);
  shell_.set_position("notebook", 40, 30);
  on_notebook_window_event(app_, platform::WindowEvent::CloseRequested);
  EXPECT_FALSE(shell_.is_visible("notebook"));
  FakeShell fresh;
  fresh.create_windows(config_.windows, handler_);
  restore_window_geometry(fresh, state_file());
  EXPECT_EQ(fresh.geometry("notebook")->rect, (platform::Rect{40, 30, 1111, 777}));
  EXPECT_EQ(fresh.geometry("capture")->rect, (platform::Rect{0, 0, 560, 140}));
}

// A save writes the other labels' members back, indented; a file nested beyond the readers'
// bound is read as unreadable, so a save replaces it instead of writing back a text that grows
// with the square of its depth.
TEST_F(ShellTest, ASaveKeepsOtherLabelsOnlyWithinTheNestingBound) {
  const std::filesystem::path file = dir_.file("state.json");
  shell_.set_size("notebook", 1111, 777);
  for (int depth : {qv::json::kMaxNestingDepth - 1, qv::json::kMaxNestingDepth}) {
    const std::string other = test::nested_json(depth);
    std::ofstream(file) << R"({"settings": )" << other << R"(, "notebook": {"width": 5}})";
    save_window_geometry(shell_, file);
    std::ifstream in(file);
    const nlohmann::json saved = nlohmann::json::parse(in);
    const bool kept = depth < qv::json::kMaxNestingDepth;
    EXPECT_EQ(saved.contains("settings"), kept) << depth;
    if (kept) {
      EXPECT_EQ(saved["settings"], nlohmann::json::parse(other));
    }
    EXPECT_EQ(saved["notebook"]["width"], 1111);
  }
}

// The quiet is the default, stretched by the test time factor on a slow build, so that a hundred
// milliseconds between signals stays far inside it however the machine schedules the test.
TEST_F(ShellTest, TenResizesAHundredMsApartGiveOneSaveAfterTheQuiet) {
  const std::chrono::milliseconds quiet = test::scaled(kWindowStateQuiet);
  std::vector<std::chrono::steady_clock::time_point> saves;
  WindowStateSaver saver(shell_, [&] { saves.push_back(std::chrono::steady_clock::now()); }, quiet);
  std::chrono::steady_clock::time_point last;
  for (int i = 0; i < 10; ++i) {
    saver.signal();
    last = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(shell_.drain(), 0);  // nothing posted within the burst
  }
  EXPECT_EQ(shell_.drain_within(quiet + test::scaled(1400ms)), 1);
  EXPECT_EQ(shell_.drain_within(quiet + 200ms), 0);
  ASSERT_EQ(saves.size(), 1u);
  auto delay = saves[0] - last;
  EXPECT_GE(delay, quiet);
  EXPECT_LT(delay, quiet + test::scaled(400ms));
}

class OrderedHandler : public CommandHandler {
 public:
  bool invoke(const platform::PageCall& call, const platform::PageReplyRef& reply) override {
    if (call.name == "list_held") {
      holding.set_value();
      released.wait();
    }
    std::lock_guard lock(mutex);
    seen.push_back(call.label + ":" + call.name);
    threads.push_back(std::this_thread::get_id());
    if (call.name == "boom") panic("命令体出错");
    if (call.name != "known" && !call.name.starts_with("list_")) return false;
    reply->resolve(call.args_json);
    return true;
  }
  std::mutex mutex;
  std::vector<std::string> seen;
  std::vector<std::thread::id> threads;
  std::promise<void> holding, release;  // "list_held" says it runs, then waits to be released
  std::shared_future<void> released = release.get_future().share();
};

TEST_F(ShellTest, BridgeRunsCommandsOffTheMainThreadInOrderAndEnforcesTheTable) {
  auto handler = std::make_shared<OrderedHandler>();
  Bridge bridge(app_, handler);
  struct Case {
    std::string label, name, args, want;
  };
  std::vector<Case> cases = {
      {"capture", "known", R"({"a":1})", R"(ok {"a":1})"},
      {"notebook", "boom", "{}", "(unanswered)"},
      {"notebook", "Known", "{}", "err Command Known not found"},
      {"notebook", "known ", "{}", "err Command known  not found"},
      {"capture", "plugin:window|close", "{}", "err plugin:window|close not allowed"},
      {"settings", "plugin:app|version", "{}", "err plugin:app|version not allowed"},
      {"notebook", "plugin:app|identifier", "{}", R"(ok "app.quorvel.notebook")"},
      {"capture", "plugin:window|hide", R"({"label":"notebook"})", "ok null"},
      {"capture", "plugin:opener|open_url", R"x({"url":"javascript:alert(1)"})x", "err 不打开这个地址:javascript:alert(1)"},
      {"capture", "plugin:opener|open_url", R"({"url":"https://example.org/"})", "ok null"},
      {"capture", "plugin:event|emit", R"({"event":"lang-changed","payload":{"lang":"en"}})", "ok null"},
      {"notebook", "plugin:webview|set_webview_zoom", R"({"value":1.3})", "ok null"},
      {"notebook", "plugin:webview|set_webview_zoom", R"({"value":0})", "err invalid args `value`: 需要正数"},
      {"notebook", "plugin:webview|set_webview_zoom", R"({"value":"2"})", "err invalid args `value`: 需要正数"},
      {"capture", "plugin:window|set_size", R"({"label":"settings","width":1,"height":1})", "err window 'settings' not found"},
      {"notebook", "plugin:process|restart", "{}", "err plugin:process|restart is not available yet"},
  };
  std::vector<std::shared_ptr<RecordingReply>> replies;
  for (const Case& c : cases) {
    replies.push_back(std::make_shared<RecordingReply>());
    bridge.on_page_call({c.label, c.name, c.args}, replies.back());
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].want == "(unanswered)") continue;
    EXPECT_EQ(replies[i]->wait(), cases[i].want) << cases[i].name;
  }
  EXPECT_EQ(handler->seen, (std::vector<std::string>{"capture:known", "notebook:boom", "notebook:Known", "notebook:known "}));
  for (auto id : handler->threads) EXPECT_NE(id, std::this_thread::get_id());
  auto log = shell_.log();
  for (const char* line : {"hide notebook", "open https://example.org/", "zoom notebook 1.3",
                            R"(emit capture lang-changed {"lang":"en"})", R"(emit notebook lang-changed {"lang":"en"})"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  }
}

// The capture window's calls pass the other windows' calls still waiting, never the one running, and
// each window's calls keep their order: a note saved while the notebook reads its lists is not held
// behind them.
TEST_F(ShellTest, BridgeRunsTheCaptureWindowsCallsAheadOfOtherWindowsWaitingOnes) {
  auto handler = std::make_shared<OrderedHandler>();
  Bridge bridge(app_, handler);
  std::vector<std::shared_ptr<RecordingReply>> replies;
  auto call = [&](const char* label, const char* name) {
    replies.push_back(std::make_shared<RecordingReply>());
    bridge.on_page_call({label, name, "{}"}, replies.back());
  };
  call("notebook", "list_held");
  handler->holding.get_future().wait();
  call("notebook", "list_topics");
  call("notebook", "known");
  call("capture", "known");
  call("notebook", "list_ideas");
  call("capture", "list_spaces");
  handler->release.set_value();
  for (auto& reply : replies) EXPECT_EQ(reply->wait(), "ok {}");
  std::lock_guard lock(handler->mutex);
  EXPECT_EQ(handler->seen, (std::vector<std::string>{"notebook:list_held", "capture:known", "capture:list_spaces",
                                                     "notebook:list_topics", "notebook:known", "notebook:list_ideas"}));
}

// A listing asked by a page that has gone is answered at once without being read; anything else of
// that page runs (a write must not be lost with its page).
TEST_F(ShellTest, BridgeSkipsTheListingsOfAPageThatHasGone) {
  auto handler = std::make_shared<OrderedHandler>();
  Bridge bridge(app_, handler);
  struct Case {
    std::string name;
    bool gone;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"list_ideas", true, std::string("err ") + platform::kPageGoneText},
      {"known", true, "ok {}"},
      {"list_ideas", false, "ok {}"},
  };
  for (const Case& c : cases) {
    auto reply = std::make_shared<RecordingReply>();
    reply->gone = c.gone;
    bridge.on_page_call({"notebook", c.name, "{}"}, reply);
    EXPECT_EQ(reply->wait(), c.want) << c.name << " " << c.gone;
  }
  std::lock_guard lock(handler->mutex);
  EXPECT_EQ(handler->seen, (std::vector<std::string>{"notebook:known", "notebook:list_ideas"}));
}

// Drains the fake's queue until the reply has its answer (the reads post their steps in turn).
std::string drained_answer(FakeShell& shell, RecordingReply& reply) {
  for (int i = 0; i < 50 && !reply.answered(); ++i) shell.drain_within(100ms);
  return reply.wait();
}

// The clipboard operations answer once the clipboard's owner has (the fake answers through its
// queue), in the form the pages read.
TEST_F(ShellTest, ClipboardOperationsAnswerAfterTheOwnerInThePagesForm) {
  Bridge bridge(app_, std::make_shared<OrderedHandler>());
  auto call = [&](const std::string& name, const std::string& args) {
    auto reply = std::make_shared<RecordingReply>();
    bridge.on_page_call({"capture", "plugin:clipboard|" + name, args}, reply);
    return reply;
  };
  auto read = [&](const std::string& name) {
    auto reply = call(name, "{}");
    EXPECT_FALSE(reply->answered()) << name << " answered before the owner did";
    return drained_answer(shell_, *reply);
  };
  const std::string empty_picture = R"(ok {"width":0,"height":0,"rgba":""})";
  EXPECT_EQ(read("read_text"), "err 剪贴板里没有文本");
  EXPECT_EQ(read("read_image"), empty_picture);

  const std::string link = "quorvel://open?space=main&item=01JABCDEFGHJKMNPQRSTVWXYZ0";
  platform::ClipboardImage red_and_clear{2, 1, {255, 0, 0, 255, 0, 0, 0, 0}};
  shell_.set_clipboard(link, red_and_clear);
  EXPECT_EQ(read("read_text"), "ok \"" + link + "\"");
  EXPECT_EQ(read("read_image"), R"(ok {"width":2,"height":1,"rgba":"/wAA/wAAAAA="})");

  // A write refused for its arguments leaves the clipboard as it was.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"width":0,"height":1,"rgba":""})", "剪贴板图尺寸不对:0×1"},
      {R"({"width":1,"height":1})", "invalid args `rgba`: 需要文本"},
      {R"({"width":1,"height":1,"rgba":"AAAA AAA="})", "剪贴板图的像素不是 base64:Invalid symbol 32, offset 4."},
      {R"({"width":2,"height":2,"rgba":"/wAA/wAAAAA="})", "剪贴板图尺寸对不上:2×2 却有 8 字节"},
      {R"({"width":65536,"height":65536,"rgba":"/wAA/wAAAAA="})", "剪贴板图尺寸对不上:65536×65536 却有 8 字节"},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(call("write_image", args)->wait(), "err " + text) << args;
  EXPECT_EQ(shell_.clipboard_image(), red_and_clear);

  platform::ClipboardImage blue{1, 2, {0, 0, 255, 255, 0, 0, 255, 128}};
  EXPECT_EQ(call("write_image", R"({"width":1,"height":2,"rgba":"AAD//wAA/4A="})")->wait(), "ok null");
  EXPECT_EQ(shell_.clipboard_image(), blue);
  EXPECT_EQ(read("read_image"), R"(ok {"width":1,"height":2,"rgba":"AAD//wAA/4A="})");
  EXPECT_EQ(read("read_text"), "err 剪贴板里没有文本");
}

// Asked for a PNG, the read answers an owner's PNG file as it came, its size from its header; an
// owner without one (or with bytes that are no PNG) is answered in the pixels' form.
TEST_F(ShellTest, ClipboardPictureReadAsTheOwnersPngWhereItOffersOne) {
  Bridge bridge(app_, std::make_shared<OrderedHandler>());
  auto read_png_form = [&] {
    auto reply = std::make_shared<RecordingReply>();
    bridge.on_page_call({"capture", "plugin:clipboard|read_image", R"({"format":"png"})"}, reply);
    return drained_answer(shell_, *reply);  // the PNG, then the pixels
  };
  // A PNG header of a 640 × 3 picture, and a byte of its data.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x02\x80\0\0\0\x03\x08\x06\0\0\0", 29) +
                          std::string("\x11\x22\x33\x44", 4) + "x";
  const platform::ClipboardImage red{1, 1, {255, 0, 0, 255}};
  shell_.set_clipboard(std::nullopt, red);
  struct Case {
    std::optional<std::string> offered;
    std::string want;
  };
  const std::vector<Case> cases = {
      {png, "ok {\"width\":640,\"height\":3,\"png\":\"" + util::base64_encode(
                {reinterpret_cast<const uint8_t*>(png.data()), png.size()}) + "\"}"},
      {std::nullopt, R"(ok {"width":1,"height":1,"rgba":"/wAA/w=="})"},
      {std::string("GIF89a") + std::string(40, 'x'), R"(ok {"width":1,"height":1,"rgba":"/wAA/w=="})"},
      {png.substr(0, 32), R"(ok {"width":1,"height":1,"rgba":"/wAA/w=="})"},  // cut inside its header
  };
  for (const Case& c : cases) {
    shell_.set_clipboard_png(c.offered);
    EXPECT_EQ(read_png_form(), c.want) << (c.offered ? c.offered->size() : 0);
  }
  shell_.set_clipboard(std::nullopt, std::nullopt);
  shell_.set_clipboard_png(std::nullopt);
  EXPECT_EQ(read_png_form(), R"(ok {"width":0,"height":0,"rgba":""})");
}

// A reply whose answer is held up (or panics) on the thread that gives it, as a page's long answer
// or a broken reply would be.
class HeldReply : public platform::PageReply {
 public:
  explicit HeldReply(bool panics = false) : panics_(panics) {}
  void resolve(std::string value) override {
    if (panics_) panic("回复坏了");
    entered_.set_value();
    release_.get_future().wait();
    recorded.resolve(std::move(value));
  }
  void reject(std::string text) override {
    panicking_when_rejected = thread_panicking();
    recorded.reject(text);
  }
  void wait_entered() { ASSERT_EQ(entered_.get_future().wait_for(5s), std::future_status::ready); }
  void release() { release_.set_value(); }
  RecordingReply recorded;
  bool panicking_when_rejected = true;

 private:
  bool panics_;
  std::promise<void> entered_, release_;
};

// A window's picture reads run one at a time, the next only once the one before has answered; the
// other window's reads do not wait for them.
TEST_F(ShellTest, ClipboardPictureReadsOfAWindowRunOneAtATime) {
  Bridge bridge(app_, std::make_shared<OrderedHandler>());
  shell_.set_clipboard(std::nullopt, platform::ClipboardImage{1, 1, {255, 0, 0, 255}});
  const std::string red = R"(ok {"width":1,"height":1,"rgba":"/wAA/w=="})";
  auto read = [&](const std::string& label, platform::PageReplyRef reply) {
    bridge.on_page_call({label, "plugin:clipboard|read_image", "{}"}, std::move(reply));
  };
  auto held = std::make_shared<HeldReply>();
  auto second = std::make_shared<RecordingReply>();
  auto other_window = std::make_shared<RecordingReply>();
  read("capture", held);
  read("capture", second);
  read("notebook", other_window);
  shell_.drain();
  held->wait_entered();
  EXPECT_EQ(drained_answer(shell_, *other_window), red);
  shell_.drain_within(300ms);
  EXPECT_FALSE(second->answered()) << "read while the window's first read was still answering";
  held->release();
  EXPECT_EQ(held->recorded.wait(), red);
  EXPECT_EQ(drained_answer(shell_, *second), red);

  // A page gone while its read waited is answered without a read; a window's waiting reads are bounded.
  auto blocker = std::make_shared<HeldReply>();
  auto gone = std::make_shared<RecordingReply>();
  gone->gone = true;
  read("capture", blocker);
  read("capture", gone);
  std::vector<std::shared_ptr<RecordingReply>> waiting;
  for (size_t i = 1; i < kMaxWaitingPictureReads; ++i) read("capture", waiting.emplace_back(std::make_shared<RecordingReply>()));
  auto refused = std::make_shared<RecordingReply>();
  read("capture", refused);
  EXPECT_EQ(refused->wait(), "err 剪贴板图的读取排满了,稍后再粘贴");
  shell_.drain();
  blocker->wait_entered();
  blocker->release();
  EXPECT_EQ(drained_answer(shell_, *gone), std::string("err ") + platform::kPageGoneText);
  for (const auto& reply : waiting) EXPECT_EQ(drained_answer(shell_, *reply), red);
}

// A panic while a picture read answers ends that read only: it is refused with the panic's text,
// logged, the thread's mark cleared, and the window's next read runs.
TEST_F(ShellTest, APanicInAClipboardPictureReadEndsOnlyThatRead) {
  Bridge bridge(app_, std::make_shared<OrderedHandler>());
  shell_.set_clipboard(std::nullopt, platform::ClipboardImage{1, 1, {255, 0, 0, 255}});
  auto broken = std::make_shared<HeldReply>(true);
  auto next = std::make_shared<RecordingReply>();
  testing::internal::CaptureStderr();
  bridge.on_page_call({"capture", "plugin:clipboard|read_image", "{}"}, broken);
  bridge.on_page_call({"capture", "plugin:clipboard|read_image", "{}"}, next);
  EXPECT_EQ(drained_answer(shell_, *next), R"(ok {"width":1,"height":1,"rgba":"/wAA/w=="})");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(broken->recorded.wait(), "err 读剪贴板图失败:回复坏了");
  EXPECT_FALSE(broken->panicking_when_rejected);
  EXPECT_NE(err.find("读剪贴板图的线程因 panic 结束:回复坏了"), std::string::npos) << err;
}

// The automatic backup's notices reach every window, on the main thread, whichever thread sends them.
TEST_F(ShellTest, AutoBackupNoticesGoToEveryWindowOnTheMainThread) {
  EmitToAllWindows emit = emit_to_all_windows(app_);
  std::thread([&] { emit(kAutoBackupEvent, R"({"reason":"ran:1","text":"坏"})"); }).join();
  EXPECT_TRUE(shell_.log().empty()) << "posted, not emitted from the sender's thread";
  shell_.drain();
  std::vector<std::string> want;
  for (const platform::WindowSpec& window : config_.windows)
    want.push_back("emit " + window.label + R"( backup://auto {"reason":"ran:1","text":"坏"})");
  EXPECT_EQ(shell_.log(), want);
}

// Every operation the permission table allows is run by the shell's table, but for these, which no
// page calls: a new one is added here or given a runner, never forgotten.
TEST(GeneratedContext, TheShellRunsEveryAllowedOperationButTheListedOnes) {
  const std::vector<std::string> not_built = {
      "plugin:app|bundle_type", "plugin:app|register_listener", "plugin:app|remove_listener",
      "plugin:app|shell_version", "plugin:app|supports_multiple_windows", "plugin:deep-link|get_current",
      "plugin:deep-link|register", "plugin:process|restart", "plugin:webview|get_all_webviews",
      "plugin:webview|toggle_devtools", "plugin:webview|webview_position", "plugin:webview|webview_size",
      "plugin:window|available_monitors", "plugin:window|cursor_position", "plugin:window|inner_position",
      "plugin:window|is_always_on_top", "plugin:window|is_closable", "plugin:window|is_decorated",
      "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
      "plugin:window|is_maximizable", "plugin:window|is_minimizable", "plugin:window|is_resizable",
      "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
      "plugin:window|theme", "plugin:window|title"};
  EXPECT_EQ(shell_operations_not_built(build_generated_context()), not_built);
}

TEST(GeneratedContext, WindowsPermissionsAndDigests) {
  GeneratedContext c = build_generated_context();
  const platform::WindowSpec* capture = find_window(c, "capture");
  const platform::WindowSpec* notebook = find_window(c, "notebook");
  ASSERT_TRUE(capture && notebook);
  EXPECT_EQ(std::tuple(capture->width, capture->height, capture->transparent, capture->always_on_top,
                       capture->decorated, capture->resizable),
            std::tuple(560, 140, true, true, false, false));
  EXPECT_EQ(std::tuple(notebook->width, notebook->height, notebook->min_size, notebook->decorated),
            std::tuple(1040, 680, std::optional(std::pair(900, 600)), true));
  EXPECT_EQ(c.identifier, "app.quorvel.notebook");
  EXPECT_EQ(c.deep_link_scheme, "quorvel");
  EXPECT_TRUE(shell_operation_allowed(c, "notebook", "plugin:window|start_dragging"));
  EXPECT_FALSE(shell_operation_allowed(c, "notebook", "plugin:window|destroy"));
  EXPECT_FALSE(shell_operation_allowed(c, "other", "plugin:window|show"));
  ASSERT_FALSE(c.script_digests.empty());
  for (const auto& [path, digest] : c.script_digests) {
    EXPECT_EQ(digest, platform::csp_digest(*platform::unpack_asset(path))) << path;
  }
  for (const std::string page : {"/index.html", "/notebook.html"}) {
    auto inline_digests = platform::inline_script_digests(*platform::unpack_asset(page));
    ASSERT_FALSE(inline_digests.empty()) << page;
    EXPECT_EQ(c.page_policies.at(page), platform::content_security_policy(inline_digests));
  }
}

}  // namespace
}  // namespace qv::app
