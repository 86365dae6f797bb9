/*
 * Exercises the coroutine building blocks: a wake-one signal, a mutex, a watched value, a one-shot
 * reply, a channel, and tasks with their runtime. Most tests start coroutines on an io_context and
 * run them on the test's own thread, so nothing moves between two calls of drain or run_until and
 * the order of steps is fixed. Tests about real threads use a Runtime pool and wait on futures
 * with a time limit. Senders, receivers and guards often sit in an optional, so that a reset makes
 * one side go away at a chosen moment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/rt/async_mutex.h"
#include "base/rt/oneshot.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/rt/unbounded_channel.h"
#include "base/rt/wake_signal.h"
#include "base/rt/watch.h"
#include "util/drain_io.h"

namespace qv::rt {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using asio::awaitable;

using test::drain;

// Runs handlers on this thread until `done` holds; fails after 5 s.
void run_until(asio::io_context& io, const std::function<bool()>& done) {
  // The limit is checked between handlers only, so a handler that blocks is not cut short.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "timed out";
      return;
    }
    // An io_context that ran out of work is stopped, and run_one_for would then return at once
    // without running anything posted since.
    io.restart();
    // Waiting in slices of 10 ms lets the loop look at done and the deadline again even when no
    // handler becomes ready.
    io.run_one_for(10ms);
  }
}

// Starts a coroutine on io. Coroutine lambdas here are named and outlive their coroutines: a
// coroutine reaches a lambda's captures through the lambda object.
void spawn_on(asio::io_context& io, awaitable<void> body) { asio::co_spawn(io, std::move(body), asio::detached); }

// --- wake-one signal ---

TEST(WakeSignal, RaisesWithNobodyWaitingAreKeptAsOnePermit) {
  asio::io_context io;
  WakeSignal signal;
  signal.raise();
  signal.raise();
  EXPECT_TRUE(signal.has_permit());

  int wakes = 0;
  auto waiter = [&]() -> awaitable<void> {
    for (;;) {
      co_await signal.wait();
      ++wakes;
    }
  };
  // The first wait uses up the stored permit, then the loop queues a second wait. That leaves one
  // wake, no permit and one waiter.
  spawn_on(io, waiter());
  drain(io);
  EXPECT_EQ(wakes, 1);  // two raises, one wake
  EXPECT_FALSE(signal.has_permit());
  EXPECT_EQ(signal.waiting(), 1u);

  signal.raise();
  drain(io);
  EXPECT_EQ(wakes, 2);
}

TEST(WakeSignal, WithTwoWaitersOneRaiseWakesOne) {
  asio::io_context io;
  WakeSignal signal;
  std::vector<int> woken;
  auto waiter = [&](int id) -> awaitable<void> {
    co_await signal.wait();
    woken.push_back(id);
  };
  spawn_on(io, waiter(1));
  spawn_on(io, waiter(2));
  drain(io);
  // Both waits must be queued before the raise, or it could be stored as a permit instead of being
  // handed to a waiter.
  ASSERT_EQ(signal.waiting(), 2u);

  signal.raise();
  drain(io);
  // The waiter that queued first is woken first.
  EXPECT_EQ(woken, std::vector<int>{1});
  EXPECT_EQ(signal.waiting(), 1u);
  EXPECT_FALSE(signal.has_permit());  // handed to the waiter, not stored

  signal.raise();
  drain(io);
  EXPECT_EQ(woken, (std::vector<int>{1, 2}));
}

TEST(WakeSignal, CancelledWaitLeavesTheQueueAndSwallowsNoRaise) {
  asio::io_context io;
  WakeSignal signal, give_up;
  std::optional<std::size_t> winner;
  auto waiter = [&]() -> awaitable<void> {
    // The operator ends when one arm finishes and cancels the other. The index names the winner: 0
    // for signal, 1 for give_up.
    auto result = co_await (signal.wait() || give_up.wait());
    winner = result.index();
  };
  spawn_on(io, waiter());
  drain(io);
  give_up.raise();
  run_until(io, [&] { return winner.has_value(); });
  EXPECT_EQ(*winner, 1u);
  // A cancelled wait left in the queue would take the next raise, and that wake would be lost.
  EXPECT_EQ(signal.waiting(), 0u);

  signal.raise();
  EXPECT_TRUE(signal.has_permit());  // kept for the next wait, not spent on the cancelled one
}

TEST(WakeSignal, WaitWokenThenCancelledPassesItsWakeOn) {
  asio::io_context io;
  WakeSignal a, b;
  std::optional<std::size_t> winner;
  auto waiter = [&]() -> awaitable<void> {
    auto result = co_await (a.wait() || b.wait());
    winner = result.index();
  };
  spawn_on(io, waiter());
  drain(io);
  // Both arms are woken in one turn: b resumes first and wins, so a is cancelled after its wake.
  b.raise();
  a.raise();
  run_until(io, [&] { return winner.has_value(); });
  EXPECT_EQ(*winner, 1u);
  // The raise of a had already been given to the losing wait. It comes back as a permit, so a
  // later wait still gets it.
  EXPECT_TRUE(a.has_permit());
}

TEST(WakeSignal, RaiseFromAPlainThreadWakesACoroutine) {
  Runtime runtime(2);
  WakeSignal signal;
  auto done = asio::co_spawn(runtime.executor(), signal.wait(), asio::use_future);
  while (signal.waiting() == 0) std::this_thread::sleep_for(1ms);
  // The loop above makes sure the wait is queued, so this raise has to resume a coroutine on the
  // pool from a thread outside it.
  std::thread([&] { signal.raise(); }).join();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

// --- asynchronous mutex ---

TEST(AsyncMutex, ServesWaitersInArrivalOrderAndSkipsOneThatGaveUp) {
  asio::io_context io;
  AsyncMutex mutex;
  WakeSignal give_up;
  // The guard is moved out of the coroutine that took the lock, so the mutex stays locked after
  // that coroutine ends, until held is reset.
  std::optional<AsyncMutex::Guard> held;
  auto take = [&]() -> awaitable<void> { held = co_await mutex.lock(); };
  spawn_on(io, take());
  drain(io);
  ASSERT_TRUE(held && held->owns_lock());

  std::vector<int> order;
  auto locker = [&](int id) -> awaitable<void> {
    if (id == 2) {
      // Only locker 2 can give up. If its lock wins, the guard lives inside result and is released
      // when the coroutine returns.
      auto result = co_await (mutex.lock() || give_up.wait());
      if (result.index() == 0) order.push_back(id);
      co_return;
    }
    auto guard = co_await mutex.lock();
    // The guard goes at the end of the coroutine, which passes the mutex to the next in line.
    order.push_back(id);
  };
  for (int id : {1, 2, 3, 4}) {
    spawn_on(io, locker(id));
    drain(io);  // each one queued before the next arrives
  }
  EXPECT_EQ(mutex.waiting(), 4u);
  give_up.raise();
  drain(io);
  EXPECT_EQ(mutex.waiting(), 3u);

  // One release is enough for the whole queue: 1 gets the mutex, then 3, then 4, each by the end
  // of the guard before it. The place of 2 is skipped.
  held.reset();
  drain(io);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));

  // Free again: a new lock goes through at once.
  bool locked = false;
  auto late = [&]() -> awaitable<void> {
    auto guard = co_await mutex.lock();
    locked = true;
  };
  spawn_on(io, late());
  drain(io);
  EXPECT_TRUE(locked);
}

TEST(AsyncMutex, LockCancelledAfterItWasHandedOverPassesItOn) {
  asio::io_context io;
  AsyncMutex mutex;
  WakeSignal other;
  std::optional<AsyncMutex::Guard> held;
  std::optional<std::size_t> winner;
  bool last_locked = false;
  auto take = [&]() -> awaitable<void> { held = co_await mutex.lock(); };
  auto race = [&]() -> awaitable<void> {
    auto result = co_await (mutex.lock() || other.wait());
    winner = result.index();
  };
  auto last = [&]() -> awaitable<void> {
    auto guard = co_await mutex.lock();
    last_locked = true;
  };
  // The order of the spawns sets up the case: take holds the mutex, race is first in the queue and
  // last stands behind it.
  spawn_on(io, take());
  spawn_on(io, race());
  spawn_on(io, last());
  drain(io);
  ASSERT_EQ(mutex.waiting(), 2u);

  // In one turn the other arm wins while the mutex is handed to the racing lock.
  other.raise();
  held.reset();
  // The mutex was handed to a lock that is then cancelled. If that lock kept it, last would wait
  // until the time limit.
  run_until(io, [&] { return winner.has_value() && last_locked; });
  EXPECT_EQ(*winner, 1u);
  EXPECT_TRUE(last_locked);
}

// --- watch ---

TEST(Watch, ReceiverSeesTheLatestValueAndTheSendersEnd) {
  asio::io_context io;
  auto [tx, rx] = watch<int>(0);
  // The sender is moved into an optional so that the test decides when it goes away.
  std::optional<WatchSender<int>> sender(std::move(tx));
  WatchReceiver<int> second = sender->subscribe();

  std::vector<int> seen, seen_by_second;
  bool ended = false;
  auto follow = [&](WatchReceiver<int>& receiver) -> awaitable<void> {
    while (auto value = co_await receiver.changed()) seen.push_back(*value);
    ended = true;
  };
  auto once = [&]() -> awaitable<void> {
    // Looks once only, so this receiver gets 3 and does not take the later 4.
    if (auto value = co_await second.changed()) seen_by_second.push_back(*value);
  };
  spawn_on(io, follow(rx));
  spawn_on(io, once());
  drain(io);
  EXPECT_TRUE(seen.empty());  // the initial value counts as seen

  // No handler runs between these sends, because the io_context runs only inside drain. Both
  // receivers therefore look after the third one.
  sender->send(1);
  sender->send(2);
  sender->send(3);
  drain(io);
  EXPECT_EQ(seen, std::vector<int>{3});  // three sends between two looks: one change, the latest value
  EXPECT_EQ(seen_by_second, std::vector<int>{3});

  sender->send(4);
  drain(io);
  EXPECT_EQ(seen, (std::vector<int>{3, 4}));

  // With its only sender gone, changed() gives nothing, which ends the loop in follow.
  sender.reset();
  drain(io);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(rx.sender_gone());
  EXPECT_EQ(rx.current(), 4);  // the value stays readable
}

TEST(Watch, WaitForLooksAtTheCurrentValueFirst) {
  asio::io_context io;
  auto [tx, rx] = watch<bool>(false);
  std::optional<WatchSender<bool>> sender(std::move(tx));
  auto is_true = [](bool v) { return v; };

  // The outer optional tells whether the wait has ended. The inner one holds the matching value,
  // or nothing if the sender went first.
  auto wait_true = [&](WatchReceiver<bool>& receiver, std::optional<std::optional<bool>>& out) -> awaitable<void> {
    out = co_await receiver.wait_for(is_true);
  };
  std::optional<std::optional<bool>> stopped;
  spawn_on(io, wait_true(rx, stopped));
  drain(io);
  EXPECT_FALSE(stopped);
  // A send whose value does not match must leave the wait pending.
  sender->send(false);
  drain(io);
  EXPECT_FALSE(stopped);
  sender->send(true);
  drain(io);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, std::optional<bool>(true));

  // Already true when the wait starts: at once.
  std::optional<std::optional<bool>> again;
  // The copy starts waiting with no further send to come, so only a look at the current value can
  // end its wait.
  WatchReceiver<bool> late = rx;
  spawn_on(io, wait_true(late, again));
  drain(io);
  EXPECT_TRUE(again && *again);

  // The sender goes without the value ever matching: nothing.
  auto [tx2, rx2] = watch<bool>(false);
  std::optional<WatchSender<bool>> sender2(std::move(tx2));
  std::optional<std::optional<bool>> gone;
  spawn_on(io, wait_true(rx2, gone));
  drain(io);
  sender2.reset();
  drain(io);
  ASSERT_TRUE(gone);
  // The wait ended, so the outer optional is set, but it carries no value.
  EXPECT_FALSE(*gone);
}

// --- one-shot reply ---

TEST(OneShot, ReceiverTellsAnAnswerFromASenderThatWentAway) {
  asio::io_context io;
  struct Case {
    const char* name;
    bool answer;
  };
  // As in the watch tests, the outer optional says that recv has returned and the inner one says
  // whether an answer came.
  auto receive = [](OneShotReceiver<std::string>& rx, std::optional<std::optional<std::string>>& out)
      -> awaitable<void> { out = co_await rx.recv(); };
  for (const Case& c : {Case{"answered", true}, Case{"sender dropped", false}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = oneshot<std::string>();
    std::optional<OneShotSender<std::string>> sender(std::move(tx));
    std::optional<std::optional<std::string>> got;
    spawn_on(io, receive(rx, got));
    drain(io);
    EXPECT_FALSE(got);
    if (c.answer) {
      // Sending needs an rvalue: the sender is given up with its one answer.
      EXPECT_TRUE(std::move(*sender).send("123456789-ABCD-EFGH"));
    }
    // Runs in both cases. After an answer, the sender's end must not replace it; without one, this
    // is what ends recv with nothing.
    sender.reset();
    drain(io);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.answer ? std::optional<std::string>("123456789-ABCD-EFGH") : std::nullopt);
  }
}

TEST(OneShot, AnswerToARequesterThatGaveUpIsRefused) {
  auto [tx, rx] = oneshot<int>();
  std::optional<OneShotReceiver<int>> receiver(std::move(rx));
  EXPECT_FALSE(tx.is_closed());
  receiver.reset();
  EXPECT_TRUE(tx.is_closed());
  // The return value is how the answering side learns that nobody will read the reply.
  EXPECT_FALSE(std::move(tx).send(7));
}

// --- unbounded channel ---

TEST(UnboundedChannel, ClosesWhenTheLastSenderGoes) {
  asio::io_context io;
  auto [tx, rx] = unbounded_channel<int>();
  // The sender is moved, not copied: a live third sender in tx would keep the channel open after
  // first and second are gone.
  std::optional<UnboundedSender<int>> first(std::move(tx));
  std::optional<UnboundedSender<int>> second(*first);

  std::vector<int> got;
  bool closed = false;
  auto drain_channel = [&](UnboundedReceiver<int>& receiver) -> awaitable<void> {
    while (auto item = co_await receiver.recv()) got.push_back(*item);
    closed = true;
  };
  // Nothing runs until drain, so both items are queued and first is already gone when the receiver
  // starts.
  spawn_on(io, drain_channel(rx));
  EXPECT_TRUE(first->send(1));
  EXPECT_TRUE(second->send(2));
  first.reset();
  drain(io);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_FALSE(closed);  // one sender is left

  EXPECT_TRUE(second->send(3));
  second.reset();  // queued items are still delivered after the close
  drain(io);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(closed);
}

TEST(UnboundedChannel, SendAfterTheReceiverIsGoneIsRefused) {
  auto [tx, rx] = unbounded_channel<std::string>();
  std::optional<UnboundedReceiver<std::string>> receiver(std::move(rx));
  // Accepted while the receiver exists, though it will never be read; a true result means queued,
  // not received.
  EXPECT_TRUE(tx.send("queued"));
  receiver.reset();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("dropped"));
}

TEST(UnboundedChannel, ManyPlainThreadsSendToOneCoroutine) {
  Runtime runtime(2);
  constexpr int kThreads = 4, kItems = 500;
  auto [tx, rx] = unbounded_channel<int>();
  auto collect = [](UnboundedReceiver<int>& receiver) -> awaitable<std::vector<int>> {
    std::vector<int> items;
    while (auto item = co_await receiver.recv()) items.push_back(*item);
    co_return items;
  };
  // The receiver is passed by reference, so rx has to stay alive until the future is ready.
  auto received = asio::co_spawn(runtime.executor(), collect(rx), asio::use_future);
  {
    std::optional<UnboundedSender<int>> sender(std::move(tx));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread owns a copy, made here on the test's thread before the original is reset.
      threads.emplace_back([copy = *sender, t]() mutable {
        // The number carries both sender and position: thread 2 with i = 7 sends 1007, and 1007 /
        // 500 = 2, 1007 % 500 = 7.
        for (int i = 0; i < kItems; ++i) copy.send(t * kItems + i);
      });
    }
    // From here only the threads' copies hold the channel open. It closes when the last of them
    // goes, which ends the loop in collect; keeping this sender would hold it open.
    sender.reset();
    for (auto& thread : threads) thread.join();
  }
  ASSERT_EQ(received.wait_for(5s), std::future_status::ready);
  std::vector<int> items = received.get();
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kThreads * kItems));
  // Each sender's items arrive in its own order.
  std::vector<int> next(kThreads, 0);
  // Items of different threads may be mixed in any way, so the check keeps one expected position
  // per thread.
  for (int item : items) {
    int t = item / kItems;
    EXPECT_EQ(item % kItems, next[t]++);
  }
}

// --- tasks ---

TEST(Task, JoinReportsHowTheTaskEnded) {
  set_panic_hook(nullptr);
  asio::io_context io;
  struct Case {
    const char* name;
    // A function that makes the coroutine, so that each body starts inside the loop. The lambda
    // stays in the table and outlives its coroutine.
    std::function<awaitable<void>()> body;
    TaskEnd end;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"finished", []() -> awaitable<void> { co_return; }, TaskEnd::Finished, ""},
      {"panicked", []() -> awaitable<void> {
         // The co_return after it is never reached, but it makes the lambda a coroutine. Without
         // it, the panic would come from the call of body in the test and not from the task.
         panic("不可能的情况");
         co_return;
       },
       TaskEnd::Panicked, "不可能的情况"},
      {"failed", []() -> awaitable<void> {
         throw Error("出错了");
         co_return;
       },
       TaskEnd::Failed, "出错了"},
  };
  auto join_into = [](TaskHandle& task, std::optional<TaskOutcome>& out) -> awaitable<void> {
    out = co_await task.join();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handle stays outside the joining coroutine, so finished() can still be asked after the
    // join.
    TaskHandle task = spawn(io.get_executor(), c.body());
    std::optional<TaskOutcome> joined;
    spawn_on(io, join_into(task, joined));
    run_until(io, [&] { return joined.has_value(); });
    EXPECT_EQ(joined->end, c.end);
    EXPECT_EQ(joined->text, c.text);
    EXPECT_TRUE(task.finished());
    EXPECT_FALSE(thread_panicking());  // the task's panic ended the task only
  }
}

TEST(Task, AbortEndsAWaitingTaskAndAJoinDeadlineLeavesItRunning) {
  asio::io_context io;
  WakeSignal never;
  TaskHandle task = spawn(io.get_executor(), never.wait());

  // A join raced against a deadline gives up; the task goes on.
  bool timed_out = false;
  auto join_with_deadline = [&]() -> awaitable<void> {
    // The timer takes real time, which is why run_until is used below. Index 1 means that the
    // deadline came before the task's end.
    asio::steady_timer deadline(co_await asio::this_coro::executor, 10ms);
    auto result = co_await (task.join() || deadline.async_wait(asio::use_awaitable));
    timed_out = result.index() == 1;
  };
  spawn_on(io, join_with_deadline());
  run_until(io, [&] { return timed_out; });
  // Cancelling the join cancels only the waiting for the task, not the task itself.
  EXPECT_FALSE(task.finished());

  task.abort();
  std::optional<TaskOutcome> joined;
  auto join = [&]() -> awaitable<void> { joined = co_await task.join(); };
  spawn_on(io, join());
  run_until(io, [&] { return joined.has_value(); });
  EXPECT_EQ(joined->end, TaskEnd::Cancelled);
  // The aborted wait has also left the signal's queue.
  EXPECT_EQ(never.waiting(), 0u);
  task.abort();  // after the end: nothing happens
  drain(io);
  // The outcome stays readable after a join and is not changed by the second abort.
  EXPECT_EQ(task.outcome()->end, TaskEnd::Cancelled);
}

TEST(Task, AbortFromAPlainThreadEndsATaskOnTheRuntime) {
  Runtime runtime(2);
  WakeSignal never;
  TaskHandle task = spawn(runtime.executor(), never.wait());
  while (never.waiting() == 0) std::this_thread::sleep_for(1ms);
  // The loop above lets the task reach its wait first, so the abort meets a suspended coroutine on
  // the pool, not one that has yet to start.
  std::thread([&] { task.abort(); }).join();
  auto joined = asio::co_spawn(runtime.executor(), task.join(), asio::use_future);
  ASSERT_EQ(joined.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(joined.get().end, TaskEnd::Cancelled);
}

TEST(Runtime, RunnerSurvivesAHandlerThatPanics) {
  set_panic_hook(nullptr);
  // With a single runner, the second handler must run on the thread that met the panic. A second
  // thread could hide the loss of the first.
  Runtime runtime(1);
  asio::post(runtime.executor(), [] { panic("handler panic"); });
  std::promise<bool> ran;
  // Also checks that the thread's panicking state was cleared before the next handler.
  asio::post(runtime.executor(), [&] { ran.set_value(!thread_panicking()); });
  auto result = ran.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// Asio keeps per-thread records (which strand a thread is running, its caches of coroutine frames
// and handler memory) that its inline code reads from inside our coroutines. A task that resumes on
// another thread of the pool must read the records of the thread it now runs on: a compiler that
// kept the first thread's address across a suspension would make it use that thread's records, and
// the frame caches of two threads would then be shared without a lock.
TEST(Runtime, ATaskResumedOnAnotherThreadReadsThatThreadsRecords) {
  constexpr int kTasks = 8;
  constexpr int kHops = 500;
  Runtime runtime(4);
  // Tasks on different strands run at the same time and share this counter.
  std::atomic<int> elsewhere{0};
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // Each task gets a strand of its own, so tasks move between threads independently while each
    // one stays in sequence.
    auto strand = asio::make_strand(runtime.executor());
    // Strand and counter are parameters, not captures: the temporary lambda is gone after this
    // statement, while its coroutine runs on with its own copy of the parameters.
    tasks.push_back(spawn(strand, [](asio::strand<Executor> own, std::atomic<int>& wrong) -> Awaitable<void> {
      for (int hop = 0; hop < kHops; ++hop) {
        co_await asio::post(asio::use_awaitable);  // any thread of the pool may resume it
        // The task resumes through its strand, so the answer should be true after every hop. It
        // comes from the per-thread records, and false means that those of another thread were
        // read.
        if (!own.running_in_this_thread()) ++wrong;
      }
    }(strand, elsewhere)));
  }
  for (const TaskHandle& task : tasks) {
    auto joined = asio::co_spawn(runtime.executor(), task.join(), asio::use_future);
    // All 8 tasks must end before the counter is read; together they make 8 * 500 = 4000 checks.
    ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(joined.get().end, TaskEnd::Finished);
  }
  EXPECT_EQ(elsewhere.load(), 0) << "resumptions that read the records of another thread";
}

}  // namespace
}  // namespace qv::rt
