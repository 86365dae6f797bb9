#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/bridge.h"
#include "base/error.h"

namespace qv::app {
namespace {

using Lane = CommandThread::Lane;

// What ran, in order, on the command thread.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
};

// A long job that lets the waiting ahead jobs in between its two steps; the jobs posted ahead while
// it runs wait for its first step only, in their order, and those posted in order wait for all of it.
// Inside a job posted ahead and off the command thread, run_waiting_ahead does nothing.
TEST(CommandThread, AheadJobsRunBetweenTheStepsOfALongJobInTheirOrder) {
  Journal journal;
  std::promise<void> posted;
  std::shared_future<void> all_posted = posted.get_future().share();
  std::promise<void> started;
  std::promise<void> done;
  {
    CommandThread thread;
    thread.post([&] {
      journal.add("long: step 1");
      started.set_value();
      all_posted.wait();
      CommandThread::run_waiting_ahead();
      journal.add("long: step 2");
    });
    started.get_future().wait();
    thread.post([&] { journal.add("in order"); });
    thread.post([&] {
      journal.add("ahead 1");
      CommandThread::run_waiting_ahead();  // inside an ahead job: ahead 2 still waits its turn
      journal.add("ahead 1 ends");
    }, Lane::Ahead);
    thread.post([&] { journal.add("ahead 2"); }, Lane::Ahead);
    thread.post([&] { done.set_value(); });
    CommandThread::run_waiting_ahead();  // off the command thread: nothing
    posted.set_value();
    done.get_future().wait();
  }
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"long: step 1", "ahead 1", "ahead 1 ends", "ahead 2",
                                                      "long: step 2", "in order"}));
}

// A job let in between the steps that throws or panics ends only itself.
TEST(CommandThread, AFailingAheadJobLetInEndsOnlyItself) {
  Journal journal;
  std::promise<void> started;
  std::promise<void> go;
  std::promise<void> done;
  {
    CommandThread thread;
    thread.post([&] {
      started.set_value();
      go.get_future().wait();
      CommandThread::run_waiting_ahead();
      journal.add("long ends");
      done.set_value();
    });
    started.get_future().wait();
    thread.post([] { throw std::runtime_error("失败"); }, Lane::Ahead);
    thread.post([] { panic("不可能"); }, Lane::Ahead);
    thread.post([&] { journal.add("ahead after"); }, Lane::Ahead);
    go.set_value();
    done.get_future().wait();
  }
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"ahead after", "long ends"}));
}

}  // namespace
}  // namespace qv::app
