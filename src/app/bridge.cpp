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

CommandThread::CommandThread() : thread_([this] { loop(); }) {}

CommandThread::~CommandThread() {
  {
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

void CommandThread::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return closing_ || !ahead_.empty() || !jobs_.empty(); });
    auto& lane = ahead_.empty() ? jobs_ : ahead_;
    if (lane.empty()) return;
    auto job = std::move(lane.front());
    lane.pop_front();
    lock.unlock();
    try {
      run_catching_panic(job);
    } catch (const std::exception& e) {
      log_warn(fmt::format("命令线程:未处理的异常:{}", e.what()));
    } catch (...) {
      report_panic_without_text();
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
