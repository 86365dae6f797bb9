/*
 * Runs the start-up sequence of the application against real databases in a temporary directory,
 * steered by environment variables, and checks what it starts, reports and leaves on disk. The
 * fixture redirects the data paths, calls setup_spaces with either the real operations or wrapped
 * ones, and keeps hold of the started spaces so that their tasks can be stopped before the runtime
 * goes away. A test that runs setup twice must call stop() in between if the first run started
 * anything. Failures surface as panics whose text is compared, and the last test drives the whole
 * setup(app) over fake desktop parts.
 */
#include "app/setup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>

#include "app/app.h"
#include "app/config.h"
#include "app/deep_links.h"
#include "app/windows.h"
#include "base/db.h"
#include "base/error.h"
#include "base/rt/runtime.h"
#include "base/util/ulid.h"
#include "oplog/clock.h"
#include "platform/fake_shell.h"
#include "platform/tray.h"
#include "util/temp_dir.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;

// The text of the panic the body raised; "" (and a test failure) when it raised none.
std::string panic_text(const std::function<void()>& body) {
  // Panic is the one type caught here; another exception passes through and fails the test as an
  // uncaught one, so a wrong error type is not mistaken for a panic.
  try {
    body();
  } catch (const Panic& p) {
    // Catching the exception does not reset the panicking mark on this thread, so it is cleared by
    // hand; tests here go on to run setup again on the same thread.
    clear_panicking();
    return p.what();
  }
  // ADD_FAILURE records the failure without leaving the function, so the caller still gets a
  // string to compare.
  ADD_FAILURE() << "expected a panic";
  return {};
}

// Changes environment variables and puts back the values found at the first change when it is
// destroyed. The environment belongs to the whole process, so without this one test's paths would
// leak into the next.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    // The old value is recorded at the first change only. KX_DB_PATH is unset in SetUp and may be
    // set again by use_test_mode(); saving on the second call would lose the value from before the
    // test.
    if (!saved_.contains(name)) {
      // A null result means the variable did not exist, kept as nullopt so that it differs from
      // one set to an empty string. The text is copied because the pointer from getenv may not
      // survive the setenv below.
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
  }
  // Goes through set() so that the old value is recorded before the variable is removed.
  void unset(const char* name) {
    set(name, "");
    ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Gives each test its own directory, runtime and handle, and tracks the spaces that setup started.
// Tests call run() for the spaces part of setup and stop() before running it again on the same
// data.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A KX_DB_PATH inherited from the caller's shell would switch setup to test mode, so the
    // normal data directory is the default here and use_test_mode() is the way out of it.
    env_.unset("KX_DB_PATH");
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    handle_.shell_runtime = &runtime_;
  }
  void TearDown() override { stop(); }

  // Must be called before run(), since the variable is read during setup. From then on main is the
  // database named here and the normal data directory is left alone.
  void use_test_mode() {
    std::filesystem::create_directories(dir_.path() / "db");
    env_.set("KX_DB_PATH", (dir_.path() / "db" / "main.sqlite3").string());
  }
  Path data_dir() const { return dir_.path() / "data" / "app.quorvel.notebook"; }

  // Two further spaces beside main, in listing order.
  std::vector<std::string> make_two_spaces() {
    std::filesystem::create_directories(data_dir());
    std::vector<std::string> ids{spaces::create_space(data_dir(), "甲").space_id,
                                 spaces::create_space(data_dir(), "乙").space_id};
    // Setup goes through the spaces in id order, which need not be the order of creation, so
    // ids[0] is the one handled first. Tests that expect a call sequence or an earlier space
    // depend on this.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  SpacesSetup run(const SetupOps& ops = real_setup_ops()) {
    SpacesSetup done = setup_spaces(handle_, ops);
    // Reached only when setup returns. After a panic started_ stays empty, so spaces started
    // before the failure have to reach runtimes_ some other way, as the start_space wrapper does.
    started_ = done.spaces;
    return done;
  }

  // Every space started, also by a setup that failed later, is stopped before the runtime ends.
  void stop() {
    if (started_) {
      // Adds to what the start_space wrapper may have collected already; after a successful
      // wrapped run the same runtime is therefore in the list twice.
      for (RuntimeRef& runtime : started_->sup->running_spaces()) runtimes_.push_back(runtime);
    }
    stop_sync_tasks(runtime_, runtimes_);
    runtimes_.clear();
    started_.reset();
  }

  // Members are destroyed in reverse order: the runtime references and the handle pointing at
  // runtime_ go before runtime_, and the directory goes last, after everything that uses files in
  // it.
  test::TempDir dir_;
  ScopedEnv env_;
  rt::Runtime runtime_{2, 1};
  AppHandle handle_;
  std::shared_ptr<AppSpaces> started_;
  std::vector<RuntimeRef> runtimes_;
};

// Every failing step of setup, made to fail in turn through its operation: the report text, and
// which operations had run (per-space pass first, then the item check and start pass).
TEST_F(SetupTest, EachFailingStepReportsItsTextAndStopsThere) {
  std::vector<std::string> ids = make_two_spaces();
  const std::string a = ids[0], b = ids[1];
  struct Case {
    std::string fail;  // "<operation> <space>"
    std::string want;
    size_t calls;  // how many operations ran, the failing one included
  };
  // The complete sequence of a successful run, 20 calls. Each failing case must produce a prefix
  // of it. There is no has_items entry for b, because a already answered yes.
  const std::vector<std::string> all = {
      "lock -",          "sweep -",           "list -",           "open main",      "heal_name main",
      "heal_topics main", "binding main",     "open " + a,        "heal_name " + a, "heal_topics " + a,
      "binding " + a,    "open " + b,         "heal_name " + b,   "heal_topics " + b, "binding " + b,
      "has_items main",  "start main",        "has_items " + a,   "start " + a,     "start " + b};
  const std::string x = "注入的失败";
  // The count is the position of the failing call in the list above. For "heal_topics " + b it is
  // 3 shared steps, 4 each for main and a, then open, heal_name and heal_topics of b: 14. Lock and
  // sweep errors are passed on without a prefix.
  std::vector<Case> cases = {
      {"", "", all.size()},
      {"lock -", x, 1},
      {"sweep -", x, 2},
      {"list -", "空间发现失败:" + x, 3},
      {"open main", "打开空间 main 库失败:" + x, 4},
      {"heal_name " + a, "空间 " + a + " 存量名补发失败:" + x, 9},
      {"heal_topics " + b, "空间 " + b + " 存量标签排序自愈失败:" + x, 14},
      {"binding " + a, "读空间 " + a + " 身份失败:" + x, 11},
      {"has_items main", "查空间 main 有无条目失败:" + x, 16},
      {"has_items " + a, "查空间 " + a + " 有无条目失败:" + x, 18},
      {"start " + b, "装配空间 runtime 失败:" + x, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    std::vector<std::string> calls;
    // The item check receives only a connection and runs after all spaces were opened, when
    // current already names the last one, so the space is looked up by its raw sqlite3 handle.
    std::map<sqlite3*, std::string> id_of;
    // The two heal operations get no id either, but they follow the open of their own space
    // directly, so the last opened name is the right one.
    std::string current;
    auto step = [&](const std::string& op, const std::string& id) {
      calls.push_back(op + " " + id);
      // The call is recorded before the throw, which is why the expected counts include the
      // failing one. The real operation behind it does not run.
      if (calls.back() == c.fail) throw Error(x);
    };
    SetupOps real = real_setup_ops();
    SetupOps ops = real;
    ops.acquire_writer_lock = [&](const Path& p) { step("lock", "-"); return real.acquire_writer_lock(p); };
    ops.sweep_joining_leftovers = [&](const Path& p) { step("sweep", "-"); real.sweep_joining_leftovers(p); };
    ops.list_space_files = [&](const Path& m, const std::optional<Path>& d) {
      step("list", "-");
      return real.list_space_files(m, d);
    };
    ops.open_db = [&](const Path& p) {
      // The main file has a fixed name; for the others the id is the file name without its
      // extension.
      current = p.filename() == spaces::kMainFileName ? "main" : p.stem().string();
      step("open", current);
      Conn conn = real.open_db(p);
      id_of[conn.raw()] = current;
      return conn;
    };
    ops.heal_space_name = [&](const Conn& cn, clock::Clock& k) { step("heal_name", current); real.heal_space_name(cn, k); };
    ops.heal_topic_positions = [&](const Conn& cn, clock::Clock& k) {
      step("heal_topics", current);
      real.heal_topic_positions(cn, k);
    };
    ops.read_account_binding = [&](const std::string& id, const Path& p, const Conn& cn, const std::string& dev) {
      step("binding", id);
      return real.read_account_binding(id, p, cn, dev);
    };
    // Space a holds items: the check stops there, so b is never asked.
    ops.space_has_items = [&](const Conn& cn) {
      step("has_items", id_of[cn.raw()]);
      return id_of[cn.raw()] == a;
    };
    ops.start_space = [&](const AppHandle& h, AppSpaces& s, const std::string& id, const Path& p, Conn cn,
                          clock::Clock k, std::optional<std::string> veto) {
      step("start", id);
      // Kept at once, not after setup returns: when "start " + b fails, main and a are already
      // running and stop() can reach them only through this list.
      runtimes_.push_back(real.start_space(h, s, id, p, std::move(cn), std::move(k), std::move(veto)));
      return runtimes_.back();
    };
    if (c.fail.empty()) {
      SpacesSetup done = run(ops);
      EXPECT_TRUE(done.any_items);
      EXPECT_EQ(done.spaces->sup->running_spaces().size(), 3u);
    } else {
      EXPECT_EQ(panic_text([&] { run(ops); }), c.want);
    }
    EXPECT_EQ(calls, std::vector<std::string>(all.begin(), all.begin() + c.calls));
    // The next case opens the same files again, so the spaces of this one must have stopped first.
    stop();
  }
}

TEST_F(SetupTest, RealFailuresHeldLockAndUnopenableSpace) {
  use_test_mode();
  std::filesystem::create_directories(dir_.path() / "db");
  Path lock = dir_.path() / "db" / "main.sqlite3.writer.lock";
  {
    // The lease lives until the end of this block. The second run below needs the lock free, or it
    // would report the lock again instead of the unreadable database.
    spaces::WriterLease held = spaces::acquire_writer_lock(lock);
    EXPECT_EQ(panic_text([&] { run(); }),
              "另一个澄屿进程正在使用此数据目录(写者锁被占:" + lock.string() + ")——请先退出那个进程再启动");
  }
  std::ofstream(dir_.path() / "db" / "main.sqlite3") << "this is not a database, only some text in its place";
  std::string text = panic_text([&] { run(); });
  EXPECT_TRUE(text.starts_with("打开空间 main 库失败:")) << text;
  EXPECT_NE(text.find("not a database"), std::string::npos) << text;
}

TEST_F(SetupTest, TestModeStartsOnlyMainAndTheLockSitsBesideTheDatabase) {
  use_test_mode();
  make_two_spaces();  // in the normal data directory: test mode never looks there
  SpacesSetup done = run();
  EXPECT_FALSE(done.any_items);
  EXPECT_TRUE(done.lease.held());
  // An empty data_dir is how test mode shows that there is no directory of further spaces.
  EXPECT_FALSE(done.spaces->data_dir);
  ASSERT_EQ(done.spaces->sup->running_spaces().size(), 1u);
  EXPECT_EQ(done.spaces->sup->running_spaces()[0]->id, "main");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "db" / "main.sqlite3.writer.lock"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "db" / ".boot"));
}

// Setup owns the backup coordinator's start-up sweep: an interrupted backup's plaintext copy is
// deleted before anything can back up; a staging area that cannot be trusted (a symlink) blocks
// backups and is one WARN line, and start-up goes on.
TEST_F(SetupTest, BackupCoordinatorIsMadeAndItsStagingSwept) {
  std::filesystem::create_directories(data_dir() / ".backup-staging");
  const Path leftover = data_dir() / ".backup-staging" / (ulid::mint() + ".sqlite3");
  std::ofstream(leftover) << "plain";
  {
    SpacesSetup normal = run();
    ASSERT_TRUE(normal.backup);
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_FALSE(normal.backup->block());
    EXPECT_EQ(normal.backup->paths().settings_file, data_dir() / ".backup.json");
    EXPECT_EQ(normal.backup->paths().data_dir, data_dir());
    // Stops the normal-mode spaces while normal still exists, and empties the tracked state before
    // the second setup takes started_ over.
    stop();
  }

  use_test_mode();
  const Path db = dir_.path() / "db" / "main.sqlite3";
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  // In test mode the staging area sits beside the database and takes its name with a suffix, so
  // the link is planted at that exact path.
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", db.native() + ".backup-staging");
  testing::internal::CaptureStderr();
  SpacesSetup beside = run();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(beside.backup);
  ASSERT_TRUE(beside.backup->block());
  EXPECT_NE(err.find("WARN " + *beside.backup->block()), std::string::npos) << err;
  EXPECT_FALSE(beside.backup->paths().data_dir);
}

// Leftover snapshot files are gone before any space opens, silently when all went; one that cannot
// be deleted (here a directory under a leftover's name) is one WARN line with the whole report.
TEST_F(SetupTest, BootLeftoversAreSweptAndWhatStaysIsOneWarnLine) {
  use_test_mode();
  const Path boot = dir_.path() / "db" / ".boot";
  std::filesystem::create_directories(boot);
  std::ofstream(boot / "boot-recv-01J0AAAAAAAAAAAAAAAAAAAAAA.sqlite3") << "plain";
  std::ofstream(boot / "keep.txt") << "mine";
  testing::internal::CaptureStderr();
  run();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("引导快照"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(boot / "boot-recv-01J0AAAAAAAAAAAAAAAAAAAAAA.sqlite3"));
  EXPECT_TRUE(std::filesystem::exists(boot / "keep.txt"));
  // The second run opens the same database, so the spaces from the first have to end here.
  stop();

  std::filesystem::create_directory(boot / "boot-snapshot-dir");
  testing::internal::CaptureStderr();
  run();
  err = testing::internal::GetCapturedStderr();
  // The count of deleted files is 0 because the first run already removed the plain leftover, and
  // keep.txt is not counted as one. The system's own message is used so that the expected text
  // follows the platform's wording.
  const std::string line = fmt::format(
      "WARN 引导快照清扫没做干净(这趟删了 0 个):1 项删不掉 —— 它们可能是**明文数据库的完整或半截残留**,建议手工删除。"
      "\n  {} —— 删不掉:{}\n",
      (boot / "boot-snapshot-dir").string(), std::make_error_code(std::errc::is_a_directory).message());
  EXPECT_NE(err.find(line), std::string::npos) << err;
}

// A second name of a space's file is never opened read-write (no WAL of its own), and is listed as
// not loaded; a whole-file copy (same device identity) is opened and runs with its sync off.
TEST_F(SetupTest, HardLinkedDuplicateIsNeverOpenedAndCopyRunsWithSyncOff) {
  std::vector<std::string> ids = make_two_spaces();
  const std::string a = ids[0], copy = ids[1];
  // Replaces the second space's file with a byte copy of the first, so two separate files carry
  // the same device_id. The ids were sorted, so a comes first and the copy is the one that loses
  // its sync.
  std::filesystem::remove(spaces::space_db_path(data_dir(), copy));
  std::filesystem::copy_file(spaces::space_db_path(data_dir(), a), spaces::space_db_path(data_dir(), copy));
  const std::string link = "7ZZZZZZZZZZZZZZZZZZZZZZZZZ";  // listed last
  Path link_path = spaces::space_db_path(data_dir(), link);
  std::filesystem::create_hard_link(spaces::space_db_path(data_dir(), a), link_path);

  SpacesSetup done = run();
  std::string earlier_same_file = "与「" + a + "」实际是同一个库文件(符号链接/硬链接?)——同库两开会破坏写入次序";
  ASSERT_EQ(done.spaces->unmounted.size(), 1u);
  EXPECT_EQ(done.spaces->unmounted[0],
            std::pair(link, earlier_same_file + ",此空间未装载;请把该文件移出数据目录"));
  // SQLite names its WAL and shared-memory files after the path it opened, so their absence beside
  // the link shows that this name was not opened, while the check on a's -wal shows that an open
  // space does leave one.
  EXPECT_FALSE(std::filesystem::exists(link_path.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(link_path.string() + "-shm"));
  EXPECT_TRUE(std::filesystem::exists(spaces::space_db_path(data_dir(), a).string() + "-wal"));
  // Main, a and the copy run; the hard link is the one left out.
  EXPECT_EQ(done.spaces->sup->running_spaces().size(), 3u);
  std::optional<std::string> veto = done.spaces->sup->runtime(copy)->veto_reason();
  ASSERT_TRUE(veto);
  EXPECT_TRUE(veto->starts_with("此空间与「" + a + "」的设备身份(device_id)相同")) << *veto;
  EXPECT_TRUE(veto->ends_with(";已停用此空间的同步(本地照常可用)")) << *veto;
  EXPECT_FALSE(done.spaces->sup->runtime(a)->veto_reason());
}

TEST_F(SetupTest, SpaceHasItemsCountsTrashedItems) {
  test::TempDir dir;
  Conn conn = db::open(dir.file("s.sqlite3"));
  clock::Clock clock = clock::Clock::load(conn);
  EXPECT_FALSE(space_has_items(conn));
  // The row has archived_at set, so a check that skipped archived items would wrongly report the
  // space as empty.
  exec(conn,
       "INSERT INTO items (id, content, stage, born_stage, created_at, updated_at, archived_at, born_device) "
       "VALUES ('01J00000000000000000000001', 'x', 'inbox', 'inbox', 't', 't', 't', ?1)",
       {clock.device_id()});
  EXPECT_TRUE(space_has_items(conn));
}

TEST(CommandLineDeepLink, FirstLongEnoughSchemeArgumentWins) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {{"quorvel"}, std::nullopt},
      {{"quorvel", "quorvel://open?space=main"}, "quorvel://open?space=main"},
      {{"quorvel", "quorvel://a", "quorvel://open?acc=x"}, "quorvel://a"},
      {{"quorvel", "quorvel:/", "quorvel://"}, "quorvel://"},  // the bare prefix is 10 bytes
      {{"quorvel", "--automation", "QUORVEL://open?space=main"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(command_line_deep_link(c.argv), c.want);
}

// Ignores every event; it exists because create_windows needs a handler.
class QuietHandler : public platform::ShellHandler {
  void on_page_call(platform::PageCall, platform::PageReplyRef) override {}
  void on_window_event(const std::string&, platform::WindowEvent) override {}
  void on_page_loaded(const std::string&) override {}
};

// The desktop steps of the whole setup: the command line's link, the listener of later links, a
// hotkey another program holds (a conflict whose label the tray still shows), and the tray.
TEST_F(SetupTest, DesktopStepsTakeTheLinkListenRecordConflictsAndBuildTheTray) {
  use_test_mode();
  platform::FakeShell shell;
  QuietHandler handler;
  GeneratedContext config = build_generated_context();
  shell.create_windows(config.windows, handler);
  platform::FakeHotkeyRegistrar registrar;
  registrar.set_taken({*platform::parse_accelerator("Ctrl+Alt+N")});
  // Only observes the tray: the factory hands ownership over, so the pointer is usable while app
  // lives, hence the checks inside the block.
  platform::FakeTray* tray = nullptr;
  {
    App app(shell, config, runtime_, {"quorvel", "quorvel://open?item=1"});
    app.hotkeys = std::make_unique<Hotkeys>(shell, registrar, app.hotkey_conflicts, std::nullopt);
    app.deep_links = std::make_unique<DeepLinkFacility>(std::vector<std::string>{"quorvel"});
    app.tray_factory = [&](const std::vector<platform::TrayItem>& items, platform::TrayHandlers handlers) {
      auto made = std::make_unique<platform::FakeTray>(items, std::move(handlers));
      tray = made.get();
      return made;
    };
    setup(app);
    // This test calls setup(app) directly instead of run(), so the spaces must be handed to the
    // fixture by hand for stop() to find them.
    started_ = app.spaces;
    EXPECT_EQ(*app.pending_deep_link->url.lock(), "quorvel://open?item=1");
    EXPECT_EQ(*app.hotkey_conflicts.list.lock(), std::vector<std::string>{"Ctrl+Alt+N"});
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->items()[0].accelerator, "Ctrl+Alt+N");
    EXPECT_EQ(tray->items()[1].accelerator, "Ctrl+Alt+M");
    // A later link replaces the pending one from the command line; the two are not queued.
    app.deep_links->deliver({"quorvel", "quorvel://open?item=2"});
    EXPECT_EQ(*app.pending_deep_link->url.lock(), "quorvel://open?item=2");
    // Spaces and window saver are ended while app, shell and config still exist.
    stop();
    app.window_saver.reset();
  }
}

}  // namespace
}  // namespace qv::app
