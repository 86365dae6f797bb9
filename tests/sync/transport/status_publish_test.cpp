/*
 * Tests the one path by which the sync status changes: update_status applies a change to the
 * shared record under its mutex and sends a snapshot only if the record really became different.
 * Published joins the record with both ends of an event channel, so a test can change the status
 * and then count and inspect what was sent. The rest covers the helpers around it: sorted lists,
 * the two JSON forms, toasts and picture names.
 */
#include "sync/transport/status_publish.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "sync/transport/status_events.h"

namespace qv::sync::transport {
namespace {

struct Published {
  supervisor::StatusCell cell = std::make_shared<Mutex<SyncStatus>>("sync status");
  std::pair<EventSender, rt::UnboundedReceiver<SyncEvent>> channel = rt::unbounded_channel<SyncEvent>();
  EventSender& events() { return channel.first; }
  void update(const std::function<void(SyncStatus&)>& change) { update_status(cell, events(), change); }
  // Takes what is queued without waiting. An event of another kind would make std::get throw and
  // so fail the test.
  std::vector<SyncStatus> drain() {
    std::vector<SyncStatus> out;
    while (auto event = channel.second.try_recv()) out.push_back(std::get<SyncEvent::Status>(event->kind).status);
    return out;
  }
};

TEST(UpdateStatus, PublishesOnlyRealChanges) {
  Published p;
  p.update([](SyncStatus& s) { s.skew = false; });  // the value it had
  EXPECT_TRUE(p.drain().empty());
  p.update([](SyncStatus& s) { s.error = "断了"; });
  p.update([](SyncStatus& s) { s.error = "断了"; });
  EXPECT_EQ(p.drain().size(), 1u);
  p.update([](SyncStatus& s) {  // adding a present origin with the same error: nothing
    add_sorted_unique(s.frozen, "A");
    s.error = "断了";
  });
  // The error is unchanged, but A is new to the frozen list, so this update publishes once. The
  // next one adds A again and publishes nothing.
  EXPECT_EQ(p.drain().size(), 1u);
  p.update([](SyncStatus& s) { add_sorted_unique(s.frozen, "A"); });
  EXPECT_TRUE(p.drain().empty());
  p.update([](SyncStatus& s) { s.roster.emplace(); });  // an empty roster is not an absent one
  auto sent = p.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].roster, std::vector<RosterEntry>{});
}

TEST(UpdateStatus, AClosedChannelStillChangesTheRecord) {
  Published p;
  { auto gone = std::move(p.channel.second); }
  // The receiver is already destroyed: the record must change whether or not anyone can hear of
  // it.
  p.update([](SyncStatus& s) { s.state = "online"; });
  EXPECT_EQ(p.cell->lock()->state, "online");
}

TEST(UpdateStatus, PoisonedMutexPanicsWithTheSyncSideText) {
  Published p;
  // The panic strikes while update_status holds the lock, which poisons the mutex. The next update
  // must then panic with this text instead of working on a half-changed record.
  run_catching_panic([&] { p.update([](SyncStatus&) { panic("boom"); }); });
  try {
    p.update([](SyncStatus& s) { s.skew = true; });
    ADD_FAILURE();
  } catch (const Panic& e) {
    // The panic is caught by hand here, so its state has to be cleared by hand too.
    clear_panicking();
    EXPECT_STREQ(e.what(), "status mutex poisoned");
  }
}

TEST(UpdateStatus, SnapshotsArriveInTheOrderOfTheChanges) {
  Published p;
  // Two threads add 10000 each. The snapshot at index i must show i + 1, which holds only if the
  // change and the send happen under one lock; otherwise a thread could send 6 ahead of another's
  // 5.
  auto bump = [&] {
    for (int i = 0; i < 10000; ++i) p.update([](SyncStatus& s) { ++s.peers_online; });
  };
  std::thread a(bump), b(bump);
  a.join();
  b.join();
  auto sent = p.drain();
  ASSERT_EQ(sent.size(), 20000u);
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i].peers_online, i + 1);
}

TEST(StatusLists, SortedWithoutDuplicates) {
  std::vector<std::string> list = {"A", "C"};
  add_sorted_unique(list, "B");
  add_sorted_unique(list, "A");
  add_sorted_unique(list, "ABC");
  add_sorted_unique(list, "AB");
  // Order is by plain string comparison, so a prefix comes first: AB, then ABC, then B.
  EXPECT_EQ(list, (std::vector<std::string>{"A", "AB", "ABC", "B", "C"}));
}

TEST(StatusJson, DeclarationOrderAsTextSortedAsValue) {
  SyncStatus s;
  s.state = "off";
  std::string text = status_json_text(s);
  EXPECT_EQ(text.substr(0, 40), R"({"configured":false,"state":"off","accou)");
  EXPECT_NE(text.find(R"("ops_notice":null,"roster":null})"), std::string::npos);
  nlohmann::json value = status_json_value(s);
  EXPECT_EQ(value.size(), 18u);
  // The text keeps the declaration order and starts with configured, while nlohmann::json sorts
  // its keys, which puts account_id first.
  EXPECT_EQ(value.begin().key(), "account_id");
  EXPECT_TRUE(value["roster"].is_null());
  s.roster = std::vector<RosterEntry>{{"D1", true}};
  EXPECT_EQ(status_json_value(s)["roster"], nlohmann::json::parse(R"([{"device":"D1","admin":true}])"));
  // An empty roster has to stay an array, since null already stands for a roster that is absent.
  s.roster.emplace();
  EXPECT_TRUE(status_json_value(s)["roster"].is_array());
}

TEST(StatusEvents, ToastsAndPictureNames) {
  Published p;
  send_toast(p.events(), "好了");
  auto event = p.channel.second.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<SyncEvent::Toast>(event->kind).msg, "好了");
  { auto gone = std::move(p.channel.second); }
  send_toast(p.events(), "无人听");  // lost silently
  // Each entry gives the old and the new number, and its name is left out.
  EXPECT_EQ(collect_names({{"a", 3, 4}, {"b", 5, 6}}), "图3→图4、图5→图6");
  EXPECT_EQ(collect_names({}), "");
}

}  // namespace
}  // namespace qv::sync::transport
