#include "app/join_space.h"
#include "base/rt/sleep.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <mutex>

#include "app/join_guards.h"
#include "app/join_progress.h"
#include "app/setup.h"
#include "base/error.h"
#include "base/rt/async_mutex.h"
#include "base/rt/race.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/rt/unbounded_channel.h"
#include "base/rt/watch.h"
#include "notebook/write_frame.h"
#include "spaces/db_hook.h"
#include "spaces/spaces_staging.h"
#include "sync/front_task.h"

namespace qv::app {

namespace {

namespace asio = boost::asio;
using spaces::StagingSlot;
using sync::supervisor::SyncTaskInputs;

constexpr std::string_view kCancelledInGrant = "已取消加入";
constexpr std::string_view kCancelledPairing = "已取消加入空间";
constexpr std::string_view kCleanupFailed = "{};且暂存清理失败(重启澄屿后自动清理):{}";
constexpr std::string_view kSessionGone = "同步会话意外退出";
constexpr std::string_view kBootFailed = "加入失败:{}";
constexpr std::string_view kBootFailedCleanup = "加入失败:{};且暂存清理失败(重启澄屿后自动清理):{}";
constexpr std::string_view kCancelledBooting =
    "已取消加入空间。若配对已完成,账户侧会留下一台闲置设备注册;重复取消后加不进时,联系运营者吊销闲置设备再试";
constexpr std::string_view kCancelledBootingCleanup = "已取消加入,但暂存清理失败(重启澄屿后自动清理):{}";
constexpr std::string_view kCloseFailed = "加入未完成(收尾失败,重启澄屿后重试):{}";
constexpr std::string_view kPublishFailed = "{}(暂存已清理;重启澄屿后可重试加入)";
constexpr std::string_view kMountFailed = "空间已加入,但装配失败:{}——重启澄屿后空间会出现";
constexpr std::chrono::milliseconds kForwarderDrain{500};
constexpr std::string_view kNameUnread = "空间名读取失败(列表稍后自会刷新):{}";

std::mutex g_settings_mutex;
JoinTimings g_timings;                           // guarded by g_settings_mutex
sync::supervisor::SyncTaskBody g_staging_body;  // guarded by g_settings_mutex

sync::supervisor::SyncTaskBody staging_sync_body() {
  {
    std::lock_guard lock(g_settings_mutex);
    if (g_staging_body) return g_staging_body;
  }
  return sync::transport::make_sync_task_body(sync_front_hooks());
}

// Completes once the cancel signal is true (a cancel given before the wait counts). The sender goes
// only after the attempt, so a closed watch also means the attempt is over.
rt::Awaitable<void> wait_cancel(rt::WatchReceiver<bool> cancel) {
  co_await cancel.wait_for([](bool cancelled) { return cancelled; });
}

// Deletes the staging files; the abandon failure's text, if any.
std::optional<std::string> abandon(std::optional<StagingSlot>& slot) {
  if (!slot) return std::nullopt;
  StagingSlot owned = std::move(*slot);
  slot.reset();
  try {
    StagingSlot::abandon(std::move(owned));
  } catch (const Error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// What the staging sync task is given and what the join task keeps of it.
struct StagingTask {
  StagingTask(rt::OneShotReceiver<StagingBootReport> report_rx, rt::UnboundedReceiver<StagingBootRefusal> refusal_rx)
      : report(std::move(report_rx)), refusals(std::move(refusal_rx)) {}
  rt::WatchSender<bool> stop{false};
  std::optional<sync::SessionRequestSender> requests;  // the join task's sender; dropped when publishing
  sync::supervisor::StatusCell status;
  rt::OneShotReceiver<StagingBootReport> report;
  rt::UnboundedReceiver<StagingBootRefusal> refusals;
  rt::TaskHandle task;        // also in the staging slot cell until stopped
  rt::TaskHandle forwarder;   // ends once the staging task has stopped (end_forwarder)
};

// One attempt: its cells and the join task's state.
class JoinAttempt {
 public:
  JoinAttempt(App& app, JoinSpaceRequest request, rt::WatchReceiver<bool> cancel,
              std::shared_ptr<StagingSlotCell> cell)
      : app_(app),
        spaces_(*app.spaces),
        request_(std::move(request)),
        cancel_(std::move(cancel)),
        cell_(std::move(cell)),
        reservation_(make_reservation_slot()),
        timings_(join_timings()) {}

  rt::Awaitable<JoinSpaceOutcome> run() {
    rt::AsyncMutex::Guard lifecycle = co_await spaces_.lifecycle.lock();
    sync::supervisor::ConfigTransitionGuard transition = spaces_.sup->begin_config_transition();
    progress("preparing");
    slot_.emplace(StagingSlot::create_joining(*spaces_.data_dir));
    progress("pairing");
    co_await pair();
    progress("booting");  // before the task starts, so the page never sees a count ahead of its phase
    start_staging_task();
    StagingBootReport report = co_await boot();
    progress("publishing");
    co_await stop_staging();
    staging_.reset();
    spaces::PublishedSpace published = publish();
    progress("integrating");
    std::vector<std::string> warnings;
    if (published.warning) warnings.push_back(*published.warning);
    if (report.text && !report.restart_needed) warnings.push_back(*report.text);
    JoinSpaceOutcome outcome = integrate(published, std::move(warnings));
    lifecycle.unlock();
    co_return outcome;
  }

 private:
  void progress(std::string_view phase) {
    post_page_events(app_.shell, {join_progress_event(request_.attempt_id, phase)});
  }

  // The grant check of the dialogue: nullopt takes the account.
  std::optional<std::string> check_grant(std::string_view account_id) {
    const std::string account(account_id);
    try {
      ensure_account_unbound(spaces_, std::nullopt, account);
      if (cancel_.current()) return std::string(kCancelledInGrant);
      reserve_unbound_account(spaces_, *reservation_, std::nullopt, account);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }

  rt::Awaitable<void> pair() {
    auto dialogue = sync::transport::account::run_joiner(
        request_.server_url, request_.code, slot_->conn(),
        [this](std::string_view account_id) { return check_grant(account_id); }, timings_.joiner);
    auto ended = co_await rt::race(std::move(dialogue), wait_cancel(cancel_));
    std::optional<std::string> failure =
        ended.index() == 0 ? std::get<0>(std::move(ended)) : std::string(kCancelledPairing);
    if (!failure) co_return;
    if (auto cleanup = abandon(slot_)) throw Error(fmt::format(fmt::runtime(kCleanupFailed), *failure, *cleanup));
    release_reserved_account(spaces_, *reservation_);
    throw Error(std::move(*failure));
  }

  void start_staging_task() {
    auto oplog = std::make_shared<sync::transport::OplogSignal>();
    sync::supervisor::SharedDb db = slot_->conn();
    {
      auto conn = db->lock();
      with_storage_text([&] { sync::transport::install_db_hook(*conn, oplog); });
    }
    auto [events, event_rx] = rt::unbounded_channel<sync::SyncEvent>();
    auto [requests, request_rx] = sync::session_request_channel(app_.runtime.executor());
    auto [report_tx, report_rx] = rt::oneshot<StagingBootReport>();
    auto [refusal_tx, refusal_rx] = rt::unbounded_channel<StagingBootRefusal>();
    auto cell = std::make_shared<Mutex<std::any>>("boot_commit");
    sync::transport::ctx_impl::place_boot_waiter(cell, {std::move(report_tx), std::move(refusal_tx)});
    staging_.emplace(std::move(report_rx), std::move(refusal_rx));
    StagingTask& staging = *staging_;
    staging.status = std::make_shared<Mutex<sync::SyncStatus>>("sync status");
    staging.requests.emplace(std::move(requests));

    SyncTaskInputs inputs{
        .boot_dir = spaces_.boot_dir,
        .lan = std::nullopt,
        .generation = 0,
        .db = std::move(db),
        .clock = slot_->clock(),
        .status = staging.status,
        .events = std::move(events),
        .requests = std::move(request_rx),
        .stop = staging.stop.subscribe(),
        .oplog = std::move(oplog),
        .cell = std::move(cell),
        .restart = std::make_shared<Mutex<std::optional<std::string>>>("restart"),
        .engine_ready = std::make_shared<std::atomic<bool>>(false),
        .peer_caps = std::make_shared<sync::supervisor::PeerCaps>(),
        .staging_task = true,
        .lan_enabled = false,
    };
    auto body = [](sync::supervisor::SyncTaskBody run, SyncTaskInputs in) -> rt::Awaitable<void> {
      (void)co_await run(std::move(in));
    };
    staging.task = rt::spawn(app_.runtime.executor(), body(staging_sync_body(), std::move(inputs)));
    cell_->store(staging.task);
    staging.forwarder = rt::spawn(app_.runtime.executor(),
                                  forward_join_progress(app_.shell, request_.attempt_id, slot_->space_id(),
                                                        std::move(event_rx)));
  }

  // Waits for the boot report; every other way out abandons the staging database and throws.
  rt::Awaitable<StagingBootReport> boot() {
    StagingTask& staging = *staging_;
    RefusalTally tally;
    bool report_open = true, refusals_open = true;
    for (;;) {
      auto next = co_await rt::race(next_report(report_open), staging.task.join(), wait_cancel(cancel_),
                                  next_refusal(refusals_open));
      switch (next.index()) {
        case 0: {
          auto got = std::get<0>(std::move(next));
          if (got) co_return std::move(*got);
          report_open = false;  // the waiter went unanswered: the task's end decides
          break;
        }
        case 1:
          co_await end_forwarder();
          co_return fail_boot(session_failure());
        case 2:
          co_await stop_staging();
          co_return cancel_boot();
        default: {
          auto refusal = std::get<3>(std::move(next));
          refusals_open = refusal.has_value();  // closed once the staging task has ended
          if (refusal && tally.all_refused(*refusal)) {
            co_await stop_staging();
            co_return fail_boot(refusal->reason);
          }
        }
      }
    }
  }

  // The boot report; once its waiter went unanswered, a wait that only the other arms end.
  rt::Awaitable<std::optional<StagingBootReport>> next_report(bool open) {
    if (open) co_return co_await staging_->report.recv();
    co_await never();
    co_return std::nullopt;
  }
  // The next refused import; once the staging task has ended, a wait that only the other arms end.
  rt::Awaitable<std::optional<StagingBootRefusal>> next_refusal(bool open) {
    if (open) co_return co_await staging_->refusals.recv();
    co_await never();
    co_return std::nullopt;
  }
  static rt::Awaitable<void> never() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
    co_await timer.async_wait(asio::use_awaitable);
  }

  std::string session_failure() const {
    std::optional<std::string> error = staging_->status->lock()->error;
    return error ? *error : std::string(kSessionGone);
  }

  [[noreturn]] StagingBootReport fail_boot(const std::string& failure) {
    if (auto cleanup = abandon(slot_)) throw Error(fmt::format(fmt::runtime(kBootFailedCleanup), failure, *cleanup));
    release_reserved_account(spaces_, *reservation_);
    throw Error(fmt::format(fmt::runtime(kBootFailed), failure));
  }

  [[noreturn]] StagingBootReport cancel_boot() {
    if (auto cleanup = abandon(slot_)) throw Error(fmt::format(fmt::runtime(kCancelledBootingCleanup), *cleanup));
    release_reserved_account(spaces_, *reservation_);
    throw Error(std::string(kCancelledBooting));
  }

  // Stops the staging task if the slot still holds it: the stop signal, at most the stop wait, then
  // an abort. Abandoned midway (the join dropped), the guard puts the handle back.
  rt::Awaitable<void> stop_staging() {
    StagingSlotGuard guard = take_staging_slot(cell_);
    if (!guard.task()) co_return;
    const rt::TaskHandle task = *guard.task();
    staging_->stop.send(true);
    auto ended = co_await rt::race(task.join(), rt::sleep_for(timings_.stop_staging));
    if (ended.index() == 1) {
      task.abort();
      (void)co_await task.join();
    }
    guard.stopped();
    co_await end_forwarder();
  }

  // The forwarder, once the staging task has ended: its event channel closes when the events the
  // task sent last (the toast of the refusal or of the import that ended the wait) have reached
  // the page; it is aborted if that takes longer than a moment.
  rt::Awaitable<void> end_forwarder() {
    const rt::TaskHandle forwarder = staging_->forwarder;
    (void)co_await rt::race(forwarder.join(), rt::sleep_for(kForwarderDrain));
    forwarder.abort();
  }

  spaces::PublishedSpace publish() {
    StagingSlot owned = std::move(*slot_);
    slot_.reset();
    spaces::CloseResult closed = StagingSlot::close(std::move(owned));
    if (auto* refused = std::get_if<spaces::Refused<StagingSlot>>(&closed)) {
      // The slot keeps its files for the start-up sweep; the reservation stays until a restart.
      throw Error(fmt::format(fmt::runtime(kCloseFailed), refused->error));
    }
    spaces::PublishResult published = StagingSlot::publish(std::get<spaces::ClosedStagingSlot>(std::move(closed)));
    if (auto* refused = std::get_if<spaces::Refused<spaces::ClosedStagingSlot>>(&published)) {
      try {
        StagingSlot::discard_files(std::move(refused->back));
      } catch (const Error& e) {
        throw Error(fmt::format(fmt::runtime(kCleanupFailed), refused->error, e.what()));
      }
      throw Error(fmt::format(fmt::runtime(kPublishFailed), refused->error));
    }
    return std::get<spaces::PublishedSpace>(std::move(published));
  }

  JoinSpaceOutcome integrate(const spaces::PublishedSpace& published, std::vector<std::string> warnings) {
    MountOutcome mounted = mount_space(spaces_, app_.handle, published.space_id, published.path);
    if (mounted.kind != MountOutcome::Kind::Mounted) {
      // The reservation stays: the published file is this account's space from the next start on.
      return JoinNeedsRestart{published.space_id, fmt::format(fmt::runtime(kMountFailed), mounted.text)};
    }
    release_reserved_account(spaces_, *reservation_);
    JoinIntegrated joined{published.space_id, std::nullopt, {}, std::move(warnings)};
    try {
      auto db = mounted.runtime->db;
      auto conn = db->lock();
      joined.name = with_storage_text([&] { return spaces::read_space_name(*conn); });
    } catch (const Error& e) {
      joined.warnings.push_back(fmt::format(fmt::runtime(kNameUnread), e.what()));
    }
    joined.status = sync_status_of(*mounted.runtime);
    return joined;
  }

  App& app_;
  AppSpaces& spaces_;
  JoinSpaceRequest request_;
  rt::WatchReceiver<bool> cancel_;
  std::shared_ptr<StagingSlotCell> cell_;
  std::unique_ptr<AccountReservationSlot> reservation_;
  JoinTimings timings_;
  std::optional<StagingSlot> slot_;
  std::optional<StagingTask> staging_;
};

// Puts a new cancel signal into `join_cancel`; refuses while an attempt holds one.
rt::WatchReceiver<bool> open_attempt(AppSpaces& spaces) {
  auto slot = spaces.join_cancel.lock();
  if (*slot) throw Error(std::string(kJoinBusyText));
  slot->emplace(false);
  return (*slot)->subscribe();
}

}  // namespace

JoinTimings join_timings() {
  std::lock_guard lock(g_settings_mutex);
  return g_timings;
}

void set_join_timings_for_tests(JoinTimings timings) {
  std::lock_guard lock(g_settings_mutex);
  g_timings = timings;
}

void set_staging_sync_body_for_tests(sync::supervisor::SyncTaskBody body) {
  std::lock_guard lock(g_settings_mutex);
  g_staging_body = std::move(body);
}

rt::Awaitable<JoinSpaceOutcome> join_space(App& app, JoinSpaceRequest request) {
  AppSpaces& spaces = *app.spaces;
  if (!spaces.data_dir) throw Error(std::string(kJoinTestModeText));
  rt::WatchReceiver<bool> cancel = open_attempt(spaces);
  auto cell = std::make_shared<StagingSlotCell>();
  JoinAttemptGuard guard(join_cancel_slot(app.spaces), cell, app.runtime.executor());
  JoinAttempt attempt(app, std::move(request), std::move(cancel), cell);
  co_return co_await attempt.run();
}

}  // namespace qv::app
