// The page bridge on the application side: every page call the shell accepted ends here.
//
// - A shell operation ("plugin:<group>|<operation>") is checked against the permission table of
//   the generated configuration and, when allowed, run on the main thread (shell_operations.h).
// - Every other name goes to the command handler (app::invoke_handler, filled by the command
//   layer). Calls are handed to it one at a time, in arrival order, on the command thread, never on
//   the main thread: synchronous bodies run there to completion, asynchronous ones start a task on
//   the runtime and return. The capture window's calls go ahead of the calls of other windows still
//   waiting, and a long count (the idea statistics) lets them in between its steps
//   (CommandThread::run_waiting_ahead): a note saved while the notebook reads its lists after the
//   last change is not held behind those reads, and each window's own calls keep their order. A name
//   the handler does not know is answered "Command {} not found".
//   A listing ("list_…", a read) whose page has gone by its turn is answered without being run.
//
// A body that panics ends only its call: its answer becomes the shell's "call not answered" text and
// the command thread goes on.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/shell.h"

namespace qv::app {

struct App;

// The command dispatcher's seam. invoke answers the call through reply (now or later) and returns
// true, or returns false without answering when the name is not a command.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual bool invoke(const platform::PageCall& call, const platform::PageReplyRef& reply) = 0;
};

// One thread that runs handed-over jobs one at a time: the jobs posted ahead first, each lane in the
// order its jobs came.
class CommandThread {
 public:
  enum class Lane { Ahead, InOrder };
  CommandThread();
  ~CommandThread();  // runs the jobs already queued, then ends
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;
  void post(std::function<void()> job, Lane lane = Lane::InOrder);

  // Called by a long job between its steps, holding no lock: runs the jobs posted ahead that wait
  // now, there and then, so that they wait for one step of it instead of the whole. Does nothing
  // off a command thread and inside a job posted ahead (the ahead lane keeps its order).
  static void run_waiting_ahead();

 private:
  void loop();
  static void run_job(std::function<void()>& job);
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> ahead_;  // guarded by mutex_
  std::deque<std::function<void()>> jobs_;   // guarded by mutex_
  bool closing_ = false;                    // guarded by mutex_
  std::thread thread_;
};

// Whether QV_TRACE_COMMANDS=1 is set: each call is then written as an INFO line when it starts
// (commands::Dispatcher) and, when its body returns, with the time it waited in the queue and the time
// its body ran (for an asynchronous command, only the start of its task).
bool command_trace_enabled();

class Bridge {
 public:
  Bridge(App& app, std::shared_ptr<CommandHandler> handler);

  // REQUIRES: main thread.
  void on_page_call(platform::PageCall call, platform::PageReplyRef reply);

 private:
  App& app_;
  std::shared_ptr<CommandHandler> handler_;
  CommandThread commands_;
};

}  // namespace qv::app
