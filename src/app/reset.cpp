#include "app/reset.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/db.h"
#include "base/error.h"
#include "base/log.h"
#include "base/rt/race.h"
#include "base/rt/task.h"

namespace qv::app {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using sync::supervisor::SharedDb;

namespace {

// A cancelled pause ends early without an error: the caller checks its deadline and stops itself.
rt::Awaitable<void> pause_for(std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Polls until `holder` is the only holder of its cell; false once the deadline has passed first.
template <class Cell>
rt::Awaitable<bool> wait_sole_holder(const Cell& holder, Clock::time_point deadline, std::chrono::milliseconds poll) {
  for (;;) {
    if (holder.sole_holder()) co_return true;
    if (Clock::now() >= deadline) co_return false;
    co_await pause_for(poll);
  }
}

// Waits for the sync task's end until the deadline; false when the deadline came first (the task
// may then still be running). An abnormal end is logged and tolerated.
rt::Awaitable<bool> wait_task_end(const std::string& space_id, const rt::TaskHandle& task, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto ended = co_await rt::race(task.join(), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (ended.index() == 1) co_return false;
  const rt::TaskOutcome& outcome = std::get<0>(ended);
  if (outcome.end != rt::TaskEnd::Finished) {
    log_warn(fmt::format("空间 {} 传输任务异常退出(重置继续):{}", space_id, outcome.text));
  }
  co_return true;
}

// Steps 5 to 10: stop the space's sync task, become the only holder of the runtime and then of its
// connection, close the connection, and only then drop the rest of the runtime. Every wait checks
// the one deadline.
rt::Awaitable<void> release_runtime(AppSpaces& spaces, const std::string& space_id, RuntimeRef runtime,
                                    const ResetTimings& timings) {
  const Clock::time_point deadline = Clock::now() + timings.deadline;
  spaces.sup->close_lan_seat(space_id, runtime->generation);
  runtime->stop.send(true);

  std::optional<rt::TaskHandle> task = std::exchange(*runtime->join.lock(), std::nullopt);
  if (task && !co_await wait_task_end(space_id, *task, deadline)) {
    throw Error(fmt::format("空间 {} 传输任务未在时限内退出——空间保持封锁(重置未完成),重启应用后重试", space_id));
  }
  task.reset();

  if (!co_await wait_sole_holder(runtime, deadline, timings.poll)) {
    throw Error(fmt::format("空间 {} 的运行时仍被引用(有命令未放手)——空间保持封锁,重启应用后重试", space_id));
  }
  // The connection goes first: the tasks that wind the space's sync down still hold it, and until
  // they let go the rest of the runtime (clock, status, the request and stop senders, the flags)
  // stays as they knew it.
  if (!co_await wait_sole_holder(runtime->db, deadline, timings.poll)) {
    throw Error(
        fmt::format("空间 {} 的库连接仍被引用(收尾任务未在时限内放手)——空间保持封锁,重启应用后重试", space_id));
  }
  Conn conn = std::move(*runtime->db->lock());
  conn.close();  // no handle on the space file stays open for the file step
  // Dropping the request and stop senders closes their channels.
  runtime.reset();
}

void file_step(const AppSpaces& spaces, const std::string& space_id) {
  try {
    if (space_id == spaces::kMainSpaceId) {
      spaces::reset_main(*spaces.data_dir);
    } else {
      spaces::remove_space_files(*spaces.data_dir, space_id);
    }
  } catch (const std::runtime_error& e) {  // Error or SqlError
    throw Error(fmt::format("重置文件步失败(空间已封锁,重启应用后自动恢复):{}", e.what()));
  }
}

void reopen_main(const AppHandle& app, AppSpaces& spaces) {
  const Path path = *spaces.data_dir / spaces::kMainFileName;
  Conn conn;
  try {
    conn = db::open(path);
  } catch (const SqlError& e) {
    throw Error(fmt::format("重开新主库失败:{}", e.what()));
  }
  std::optional<clock::Clock> clock;
  try {
    clock.emplace(clock::Clock::load(conn));  // the rebuilt main mints a new device id
  } catch (const std::runtime_error& e) {  // Error or SqlError
    conn.close();
    throw Error(fmt::format("新主库时钟失败:{}", e.what()));
  }
  start_space(app, spaces, std::string(spaces::kMainSpaceId), path, std::move(conn), std::move(*clock), std::nullopt);
}

}  // namespace

rt::Awaitable<void> reset_space_impl(const AppHandle& app, AppSpaces& spaces, std::string space_id,
                                     ResetTimings timings) {
  if (!spaces.data_dir) throw Error("测试模式(KX_DB_PATH)不重置空间");
  // Checked before the slot is taken: a Resetting slot under a malformed id could never be cleared.
  if (space_id != spaces::kMainSpaceId && !spaces::is_canonical_ulid(space_id)) {
    throw Error(fmt::format("空间 id 形态不对:{}", space_id));
  }
  rt::AsyncMutex::Guard lifecycle = co_await spaces.lifecycle.lock();

  sync::supervisor::ResetTakeover takeover = spaces.sup->begin_reset(space_id);
  if (takeover.runtime) co_await release_runtime(spaces, space_id, std::move(*takeover.runtime), timings);

  file_step(spaces, space_id);
  spaces.sup->end_reset(space_id, takeover.generation);
  if (space_id == spaces::kMainSpaceId) reopen_main(app, spaces);
}

}  // namespace qv::app
