/*
 * Checks the path of a sync event to the pages in three stages. page_events_of turns one event
 * into page events with JSON payloads, ShellEventSink emits them to the windows a shell has, and
 * forward_sync_events moves events from a channel into the sink it is given. The first test is a
 * table of conversions, the second reads the fake shell's log back, and the third runs the
 * forwarder as a runtime task with a recording sink in place of the shell.
 */
#include "app/sync_events.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <mutex>

#include "app/config.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "platform/fake_shell.h"

namespace qv::app {
namespace {

using sync::SyncEvent;

class NoHandler : public platform::ShellHandler {
 public:
  void on_page_call(platform::PageCall, platform::PageReplyRef) override {}
  void on_window_event(const std::string&, platform::WindowEvent) override {}
  void on_page_loaded(const std::string&) override {}
};

// Drains the shell before reading its log, so that pending emits are counted. Cutting five
// characters drops the "emit " prefix and leaves window, event name and payload.
std::vector<std::string> emitted(platform::FakeShell& shell) {
  shell.drain();
  std::vector<std::string> out;
  for (const std::string& line : shell.log())
    if (line.starts_with("emit ")) out.push_back(line.substr(5));
  return out;
}

TEST(SyncEvents, EachVariantBecomesItsPageEventsWithSortedPayloads) {
  sync::SyncStatus status;
  status.configured = true;
  status.state = "online";
  status.account_id = "ACC";
  status.peers_online = 2;
  status.quarantined = {"D1"};
  status.roster = std::vector<sync::RosterEntry>{{"D2", false}};
  // Keys stand in alphabetical order and unset optionals appear as null. The comparison is on
  // text, so a reordered or omitted key fails it.
  const std::string status_payload =
      R"({"space":"S","status":{"account_id":"ACC","clock_skew":false,"configured":true,"device_id":null,)"
      R"("error":null,"frozen":[],"lan_disabled":[],"lan_peers":0,"lan_warning":null,"ops_notice":null,)"
      R"("peers_online":2,"poison_breaker":null,"quarantined":["D1"],"roster":[{"admin":false,"device":"D2"}],)"
      R"("server_url":null,"skew":false,"state":"online","suspended":0}})";
  struct Case {
    SyncEvent event;
    std::vector<PageEvent> expected;
  };
  // SpaceNameChanged is the one case with two page events, capture before notebook. In the last
  // case 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so the
  // total has to stay an integer up to the payload.
  const Case cases[] = {
      {{SyncEvent::Status{status}}, {{"notebook", "sync-status", status_payload}}},
      {{SyncEvent::Changed{}}, {{"notebook", "sync-changed", R"({"space":"S"})"}}},
      {{SyncEvent::SpaceNameChanged{}},
       {{"capture", "space-name-changed", R"({"space":"S"})"}, {"notebook", "space-name-changed", R"({"space":"S"})"}}},
      {{SyncEvent::Toast{"已同步\n\"好\""}}, {{"notebook", "sync-toast", R"({"msg":"已同步\n\"好\"","space":"S"})"}}},
      {{SyncEvent::Pair{"done", "配对完成"}},
       {{"notebook", "sync-pair", R"({"detail":"配对完成","phase":"done","space":"S"})"}}},
      {{SyncEvent::Boot{0, 0}}, {{"notebook", "sync-boot", R"({"received":0,"space":"S","total":0})"}}},
      {{SyncEvent::Boot{-1, 9007199254740993}},
       {{"notebook", "sync-boot", R"({"received":-1,"space":"S","total":9007199254740993})"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(page_events_of("S", c.event), c.expected) << c.event.kind.index();
  EXPECT_EQ(sync_status_payload("S", status), status_payload);
}

TEST(SyncEvents, ShellSinkDeliversToExistingWindowsOnly) {
  NoHandler handler;
  {
    platform::FakeShell shell;  // no windows yet: nothing is delivered, nothing is kept
    ShellEventSink sink(shell);
    sink.deliver("S", SyncEvent{SyncEvent::Changed{}});
    EXPECT_TRUE(emitted(shell).empty());
  }
  platform::FakeShell shell;
  shell.create_windows(build_generated_context().windows, handler);
  shell.hide("notebook");  // a hidden window still receives
  ShellEventSink sink(shell);
  sink.deliver("A", SyncEvent{SyncEvent::SpaceNameChanged{}});
  sink.deliver("B", SyncEvent{SyncEvent::Changed{}});
  EXPECT_EQ(emitted(shell), (std::vector<std::string>{R"(capture space-name-changed {"space":"A"})",
                                                      R"(notebook space-name-changed {"space":"A"})",
                                                      R"(notebook sync-changed {"space":"B"})"}));
}

class LineSink : public SyncEventSink {
 public:
  // Runs on a runtime thread while the test thread may call seen(), hence the lock here and the
  // copy returned there.
  void deliver(const std::string& space_id, SyncEvent event) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(space_id + ":" + std::to_string(event.kind.index()));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST(SyncEvents, ForwarderDeliversWhatIsQueuedThenEndsWithTheChannel) {
  rt::Runtime runtime(2, 1);
  auto sink = std::make_shared<LineSink>();
  auto [sender, receiver] = rt::unbounded_channel<SyncEvent>();
  sender.send(SyncEvent{SyncEvent::Changed{}});
  sender.send(SyncEvent{SyncEvent::Boot{0, 0}});
  sender.send(SyncEvent{SyncEvent::Toast{"x"}});
  rt::TaskHandle task = rt::spawn(runtime.executor(), forward_sync_events(sink, "S", std::move(receiver)));
  { auto last = std::move(sender); }  // the last sender goes with events still queued
  auto done = boost::asio::co_spawn(runtime.executor(), task.join(), boost::asio::use_future);
  // Waiting with a limit comes before get(), which would block for good if the forwarder did not
  // end when its channel closed.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(done.get().end, rt::TaskEnd::Finished);
  // The numbers are variant indexes in sending order: 1 is Changed, 5 is Boot and 3 is Toast.
  EXPECT_EQ(sink->seen(), (std::vector<std::string>{"S:1", "S:5", "S:3"}));
}

}  // namespace
}  // namespace qv::app
