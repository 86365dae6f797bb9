/*
 * Routes page calls by name: those starting "plugin:" run at once on the calling thread, the rest
 * become jobs for one worker thread with two queues. post appends a job under the mutex and wakes
 * the worker. loop takes the front of the ahead queue, or of the ordinary one when that is empty,
 * and runs it with the mutex released. Two thread-locals let the static run_waiting_ahead find its
 * own CommandThread and see whether it is already inside an ahead job.
 */
#include "app/bridge.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "app/panic_dialog.h"
#include "app/shell_operations.h"
#include "app/window_labels.h"
#include "base/error.h"
#include "base/log.h"

namespace qv::app {

bool command_trace_enabled() {
  // The environment is read once, at the first call; a later change has no effect. Values other
  // than exactly "1", such as "true", leave tracing off.
  static const bool enabled = [] {
    const char* value = std::getenv("QV_TRACE_COMMANDS");
    return value && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

namespace {

double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

// thread_ is the last member declared, so the mutex and both queues exist before loop can touch
// them.
CommandThread::CommandThread() : thread_([this] { loop(); }) {}

CommandThread::~CommandThread() {
  {
    // Setting the flag under the mutex keeps the worker from missing it between testing its wait
    // condition and going to sleep. The lock must be released before join, because the worker
    // needs it to finish.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void CommandThread::post(std::function<void()> job, Lane lane) {
  {
    std::lock_guard lock(mutex_);
    (lane == Lane::Ahead ? ahead_ : jobs_).push_back(std::move(job));
  }
  cv_.notify_one();
}

namespace {
// The command thread this thread is, and whether the job it runs now was posted ahead.
thread_local CommandThread* current_command_thread = nullptr;
thread_local bool running_ahead = false;

// Marks the job being run as posted ahead or not, for as long as it runs.
class AheadMark {
 public:
  explicit AheadMark(bool ahead) : before_(running_ahead) { running_ahead = ahead; }
  ~AheadMark() { running_ahead = before_; }
  AheadMark(const AheadMark&) = delete;
  AheadMark& operator=(const AheadMark&) = delete;

 private:
  bool before_;
};
}  // namespace

void CommandThread::run_job(std::function<void()>& job) {
  try {
    run_catching_panic(job);
  } catch (const std::exception& e) {
    log_warn(fmt::format("命令线程:未处理的异常:{}", e.what()));
  } catch (...) {
    report_panic_without_text();
  }
}

void CommandThread::run_waiting_ahead() {
  CommandThread* self = current_command_thread;
  // Without the second test, an ahead job calling this would start the next ahead job before
  // finishing itself.
  if (!self || running_ahead) return;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(self->mutex_);
      if (self->ahead_.empty()) return;
      job = std::move(self->ahead_.front());
      self->ahead_.pop_front();
    }
    AheadMark mark(true);
    run_job(job);
  }
}

void CommandThread::loop() {
  current_command_thread = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return closing_ || !ahead_.empty() || !jobs_.empty(); });
    const bool ahead = !ahead_.empty();
    auto& lane = ahead ? ahead_ : jobs_;
    // Reached with both queues empty only when closing_ is set, so queued jobs are drained before
    // the thread ends.
    if (lane.empty()) return;
    auto job = std::move(lane.front());
    lane.pop_front();
    // The mutex is not recursive: a job that posts or calls run_waiting_ahead would deadlock if it
    // were still held.
    lock.unlock();
    {
      AheadMark mark(ahead);
      run_job(job);
    }
    lock.lock();
  }
}

Bridge::Bridge(App& app, std::shared_ptr<CommandHandler> handler) : app_(app), handler_(std::move(handler)) {}

void Bridge::on_page_call(platform::PageCall call, platform::PageReplyRef reply) {
  if (call.name.starts_with("plugin:")) {
    run_shell_operation(app_, call, reply);
    return;
  }
  const auto lane = call.label == kCapture ? CommandThread::Lane::Ahead : CommandThread::Lane::InOrder;
  commands_.post([handler = handler_, call = std::move(call), reply = std::move(reply),
                   posted = std::chrono::steady_clock::now()] {
    // A list read for a page that has gone is not read at all: a reload must not wait behind the
    // long lists its old page asked for. Writes run whatever became of their page.
    if (call.name.starts_with("list_") && reply->page_gone()) {
      reply->reject(platform::kPageGoneText);
      return;
    }
    const auto started = std::chrono::steady_clock::now();
    if (!handler->invoke(call, reply)) reply->reject(fmt::format("Command {} not found", call.name));
    if (command_trace_enabled()) {
      log_info(fmt::format("命令 {}({}):排队 {:.1f} ms,执行 {:.1f} ms", call.name, call.label,
                           ms_between(posted, started), ms_between(started, std::chrono::steady_clock::now())));
    }
  }, lane);
}

}  // namespace qv::app
