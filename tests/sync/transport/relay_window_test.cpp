/*
 * Checks the window that lets one piece of relay data, an op batch or an image, be in flight at a
 * time, together with the images waiting behind it. occupy hands out a ticket, and a receipt must
 * match both its number and its kind to free the window. An op batch also carries an OpsCredential
 * tied to the shared works: commit moves the plan on, while rollback, or dropping it unsettled,
 * clears the in-flight mark so that the batch can be served again. Registry sets up such batches
 * by hand and exposes the works, wake signal, status and events that show the effects.
 */
#include "sync/transport/relay_window.h"

#include <gtest/gtest.h>

#include "../engine/serve_fixture.h"
#include "util/errors.h"

namespace qv::sync::transport {
namespace {

using test::device;
using test::error_text;

// A registry whose works each have one batch in flight, and the credentials for them.
struct Registry {
  ops_serve::SharedWorks works = ops_serve::make_works();
  std::shared_ptr<rt::WakeSignal> signal = std::make_shared<rt::WakeSignal>();
  supervisor::StatusCell status = std::make_shared<Mutex<SyncStatus>>("sync status");
  std::pair<EventSender, rt::UnboundedReceiver<SyncEvent>> events = rt::unbounded_channel<SyncEvent>();

  OpSupply in_flight(const std::string& target) {
    {
      auto guard = ops_serve::lock_works(*works);
      // Creates the work if it is new and overwrites it otherwise, so a target can be put in
      // flight again after its batch was settled.
      ops_serve::ServeWork& work = guard->works[target];
      work.work_id = 77;
      work.active = ops_serve::ServePlan{ops_serve::Full{}, ops_serve::pos::Start{}, 1};
      work.inflight = ops_serve::InflightBatch{ops_serve::BatchSource::PlanSeek, ops_serve::pos::Start{},
                                               ops_serve::pos::PlanEnd{}, 3};
    }
    // 77 and 3 repeat the work_id and the last field of the batch above. Keep the pairs equal,
    // because the credential has to refer to the batch in flight.
    return OpSupply{target, {}, OpsCredential(works, signal, target, 77, 3, StatusSink{status, events.first})};
  }
  bool flying(const std::string& target) {
    auto guard = ops_serve::lock_works(*works);
    // find is dereferenced unchecked, so the target must have gone through in_flight before.
    return guard->find(target)->inflight.has_value();
  }
  bool plan_left(const std::string& target) {
    auto guard = ops_serve::lock_works(*works);
    return guard->find(target)->active.has_value();
  }
};

ImageSupply image(const std::string& peer, std::string image_id = "img", uint64_t size = 1) {
  return ImageSupply{peer, std::move(image_id), "tr", size, 0};
}

TEST(RelayWindow, ASecondOccupyFailsAndReleasesItsBatch) {
  Registry r;
  RelayWindow window;
  EXPECT_EQ(window.occupy(r.in_flight(device(1))), 0u);
  EXPECT_TRUE(window.last_was_ops());
  // The refused supply is destroyed unsettled, which is what releases device 2's batch and raises
  // the wake signal; device 1's batch is untouched.
  EXPECT_EQ(error_text([&] { window.occupy(r.in_flight(device(2))); }), "内部错:中转数据窗口已占,不许再占一枚");
  EXPECT_FALSE(r.flying(device(2)));  // released, to be served again
  EXPECT_TRUE(r.signal->has_permit());
  EXPECT_TRUE(r.flying(device(1)));
  EXPECT_EQ(error_text([&] { window.occupy(image(device(3))); }), "内部错:中转数据窗口已占,不许再占一枚");
  // Neither refused attempt used up a ticket.
  EXPECT_EQ(window.next_ticket(), 1u);
}

TEST(RelayWindow, AReceiptForAnotherTicketNamesBothAndKeepsTheFlight) {
  RelayWindow window;
  EXPECT_EQ(error_text([&] { window.take_inflight_blob(2); }),
            "内部错:收到数据回执(Blob/RelayDataTicket(2)),但中转数据窗口是空的");
  window.set_next_ticket_for_tests(6);
  ASSERT_EQ(window.occupy(image(device(1))), 6u);
  EXPECT_FALSE(window.last_was_ops());
  EXPECT_EQ(error_text([&] { window.take_inflight_blob(5); }),
            "内部错:数据回执的窗口凭据对不上(Blob/RelayDataTicket(5) vs Blob/RelayDataTicket(6))");
  // The number is right but the kind is wrong, so this fails too. After both mismatches the image
  // is still in flight and can be taken with its own ticket.
  EXPECT_EQ(error_text([&] { window.take_inflight_ops(6); }),
            "内部错:数据回执的窗口凭据对不上(Ops/RelayDataTicket(6) vs Blob/RelayDataTicket(6))");
  EXPECT_EQ(window.in_flight(), (std::pair{RelayDataKind::Blob, uint64_t{6}}));
  EXPECT_EQ(window.take_inflight_blob(6).peer, device(1));
  EXPECT_FALSE(window.busy());
}

TEST(RelayWindow, TicketCounterRefusesAtItsEnd) {
  Registry r;
  RelayWindow window;
  // The maximum itself is not handed out. The refusal must still release the batch and leave the
  // window empty.
  window.set_next_ticket_for_tests(UINT64_MAX);
  EXPECT_EQ(error_text([&] { window.occupy(r.in_flight(device(1))); }), "内部错:中转窗口凭据发号器耗尽");
  EXPECT_FALSE(r.flying(device(1)));
  EXPECT_FALSE(window.busy());
}

TEST(RelayWindow, SixteenPeersHoldPlacesCountingTheInFlightOne) {
  RelayWindow window;
  for (uint64_t i = 1; i <= 16; ++i) ASSERT_TRUE(window.queue_supply(image(device(i))));
  EXPECT_FALSE(window.queue_supply(image(device(17))));

  RelayWindow other;
  ASSERT_EQ(other.occupy(image(device(99))), 0u);
  // The image in flight already holds one of the 16 places, so 15 further peers fit and the next
  // is refused.
  for (uint64_t i = 1; i <= 15; ++i) ASSERT_TRUE(other.queue_supply(image(device(i))));
  EXPECT_FALSE(other.queue_supply(image(device(16))));
  // Device 99 already has its place through the image in flight, so 16 images may wait while the
  // number of peers stays at 16.
  EXPECT_TRUE(other.queue_supply(image(device(99), "next")));  // the in-flight peer's own
  EXPECT_EQ(other.waiting().size(), 16u);

  Registry r;  // an op batch in flight takes no place
  RelayWindow ops;
  ops.occupy(r.in_flight(device(50)));
  for (uint64_t i = 1; i <= 16; ++i) ASSERT_TRUE(ops.queue_supply(image(device(i))));
}

TEST(RelayWindow, ReplacementKeepsItsPlaceAndRequeueYieldsToNewer) {
  RelayWindow window;
  window.queue_supply(image(device(1), "a"));
  window.queue_supply(image(device(2), "b"));
  // A peer has one waiting image at most: the newer one takes over the older one's position
  // instead of joining the end.
  window.queue_supply(image(device(1), "a2"));
  ASSERT_EQ(window.waiting().size(), 2u);
  EXPECT_EQ(window.waiting()[0].image_id, "a2");
  window.requeue_supply(image(device(2), "old"));  // a newer one of that peer waits
  EXPECT_EQ(window.waiting()[1].image_id, "b");
  // Nothing of device 3 is waiting, so here the requeued image is kept.
  window.requeue_supply(image(device(3), "c"));
  EXPECT_EQ(window.waiting().size(), 3u);
}

TEST(RelayWindow, ClearKeepsTheCounterAndReleasesTheFlight) {
  Registry r;
  RelayWindow window;
  window.occupy(r.in_flight(device(1)));
  window.queue_supply(image(device(2)));
  // The cursor and the ticket counter both outlive clear, so the next ticket is 1 and a late
  // receipt for ticket 0 cannot match it.
  window.ops_cursor = device(1);
  window.clear();
  EXPECT_FALSE(window.busy());
  EXPECT_TRUE(window.waiting().empty());
  EXPECT_FALSE(r.flying(device(1)));
  EXPECT_EQ(window.ops_cursor, device(1));
  EXPECT_EQ(window.occupy(image(device(3))), 1u);
}

TEST(OpsCredential, SettledExactlyOnce) {
  Registry r;
  {
    OpSupply committed = r.in_flight(device(1));
    // The batch runs from Start to PlanEnd, so committing it finishes the plan and active becomes
    // empty.
    committed.credential.commit();
    EXPECT_TRUE(r.signal->has_permit());
    EXPECT_FALSE(r.plan_left(device(1)));  // the plan moved past the batch
    // in_flight first sets up a fresh plan and batch for the same device, since the commit ended
    // the earlier ones.
    r.in_flight(device(1)).credential.rollback();
  }  // neither is released again on drop
  EXPECT_FALSE(r.flying(device(1)));
  EXPECT_FALSE(r.events.second.try_recv());

  // A supply dropped after its work was reset (the batch is no longer in flight) warns once.
  {
    OpSupply stale = r.in_flight(device(2));
    // Declared after stale, so the lock is released before stale is destroyed; its rollback goes
    // through the same works.
    auto guard = ops_serve::lock_works(*r.works);
    guard->find(device(2))->inflight.reset();
  }
  EXPECT_EQ(r.status->lock()->lan_warning, "ops 供流凭据回滚失败(在飞位已不是这一笔):内部错:没有在飞的那一笔");
  EXPECT_TRUE(r.events.second.try_recv());
}

TEST(OpsCredential, SettlingASpentCredentialPanics) {
  Registry r;
  OpSupply supply = r.in_flight(device(1));
  supply.credential.commit();
  // run_catching_panic returns false when the callable panicked, hence the negation.
  bool panicked = !run_catching_panic([&] { supply.credential.rollback(); });
  EXPECT_TRUE(panicked);
}

TEST(RelayWindow, ClearUnknownMarkResetsTheFloor) {
  Registry r;
  // The commit leaves a work for device 1 with nothing in flight, on which the floor can be set.
  r.in_flight(device(1)).credential.commit();
  {
    auto guard = ops_serve::lock_works(*r.works);
    guard->find(device(1))->session_floor = 4;
  }
  // Without a peer nothing is reset: the floor of 4 stays until device 1 is named.
  clear_unknown_mark(r.works, std::nullopt);
  clear_unknown_mark(r.works, device(9));  // no work: nothing
  EXPECT_EQ(ops_serve::lock_works(*r.works)->find(device(1))->session_floor, 4u);
  clear_unknown_mark(r.works, device(1));
  EXPECT_FALSE(ops_serve::lock_works(*r.works)->find(device(1))->session_floor);
}

TEST(ImageSupply, ChunkCountRoundsUpAndIsAtLeastOne) {
  // A chunk holds 262144 bytes: exactly that size is one chunk, one byte more makes two, and an
  // empty image still counts as one.
  for (auto [size, chunks] : std::vector<std::pair<uint64_t, uint32_t>>{
           {0, 1}, {1, 1}, {262144, 1}, {262145, 2}, {3 * 262144, 3}})
    EXPECT_EQ(image(device(1), "i", size).chunk_count(), chunks) << size;
}

}  // namespace
}  // namespace qv::sync::transport
