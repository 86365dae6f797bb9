/*
 * Queues remote ops per origin, runs apply_pending, and checks the result in watermarks, slots,
 * notices and database rows. Queuing only fills an origin's slot; nothing reaches the tables until
 * apply_pending drains it, so each scenario first stores and then applies. An origin's ops apply
 * in sequence order, and one that can't apply yet holds back those behind it, while other origins
 * go on. Notices pile up in space.out over several calls, so the counts are totals since the last
 * clear.
 */
#include <gtest/gtest.h>

#include "recv_fixture.h"
#include "util/errors.h"

namespace qv::sync::engine {
namespace {

using test::device;
using test::Origin;
using test::RecvSpace;

// Puts one op into its origin's slot without applying it, with device(9) as the relay. Ops built
// by the same Origin carry sequence numbers 1, 2, 3 and so on, so they must be stored under that
// Origin's id.
void store(RecvSpace& space, const std::string& origin, RemoteOp op) {
  // The size has to be taken before the next line moves `op` away.
  uint64_t size = ops_serve::op_cbor_size(op);
  origin_slot(space.engine, space.conn, origin, PendingOp{std::move(op), device(9), size}, space.out);
}

TEST(EngineApply, WaitingOriginAppliesAfterItsDependency) {
  RecvSpace space;
  Origin a(device(1)), b(device(2));
  const std::string item = device(70);
  b.wall = a.wall - 10;  // the create is older than the edit
  store(space, a.id, a.set_content(item, "from a"));  // a drains first and waits on b's create
  store(space, b.id, b.create_item(item));
  // One call is enough: a is suspended on the missing item, b's create goes in, and a is tried
  // again within the same call. Both watermarks reach 1 and the emptied slots are removed.
  apply_pending(space.engine, space.conn, *space.clock, space.out);
  EXPECT_EQ(space.notices<EngineNotice::Suspended>().size(), 1u);
  EXPECT_EQ(space.watermark(a.id), 1);
  EXPECT_EQ(space.watermark(b.id), 1);
  EXPECT_TRUE(space.engine.slots.empty());
  EXPECT_EQ(query_row(space.conn, "SELECT content FROM items WHERE id = ?1", {item},
                      [](const Row& r) { return r.text(0); }),
            "from a");

  // The same waiting text again adds no notice; another text adds one.
  space.out.clear();
  // Item device(71) is never created, so this op, a's second, stays at the head of the slot
  // through all the calls below.
  store(space, a.id, a.set_content(device(71), "x"));
  apply_pending(space.engine, space.conn, *space.clock, space.out);
  std::string first = space.notices<EngineNotice::Suspended>().at(0).text;
  // With wait_reason cleared the origin no longer looks suspended, yet the next drain must stay
  // silent. Repeats are therefore told by the text itself and not by this field alone.
  space.engine.slots[a.id].wait_reason.reset();
  apply_pending(space.engine, space.conn, *space.clock, space.out);
  EXPECT_EQ(space.notices<EngineNotice::Suspended>().size(), 1u);
  // Pointing the queued op at another missing item changes the waiting text, which is what lets a
  // second notice out.
  space.engine.slots[a.id].pending.begin()->second.op.entity_id = device(72);
  space.engine.slots[a.id].wait_reason.reset();
  apply_pending(space.engine, space.conn, *space.clock, space.out);
  ASSERT_EQ(space.notices<EngineNotice::Suspended>().size(), 2u);
  EXPECT_NE(space.notices<EngineNotice::Suspended>()[1].text, first);
}

TEST(EngineApply, UnknownVocabularyHoldsTheOrigin) {
  RecvSpace space;
  Origin a(device(1));
  store(space, a.id, a.op("space", "profile", "set_field", {{"field", "motto"}, {"value", "x"}}));
  // This create would apply by itself, but it has sequence 2 behind the unknown field at 1. Both
  // stay queued and the watermark stays 0.
  store(space, a.id, a.create_item(device(70)));
  apply_pending(space.engine, space.conn, *space.clock, space.out);
  EXPECT_EQ(space.watermark(a.id), 0);
  EXPECT_EQ(space.engine.slots.at(a.id).pending.size(), 2u);
  EXPECT_EQ(count_waiting_origins(space.engine), 1u);
  EXPECT_EQ(space.notices<EngineNotice::Suspended>().at(0).text, "space set_field 不认识的字段:motto");
  // An unknown field means waiting, not poison, so no quarantine row may appear.
  EXPECT_EQ(space.count("SELECT COUNT(*) FROM sync_quarantine"), 0);
}

TEST(EngineApply, SpaceRenamedOnlyWhenApplied) {
  RecvSpace space;
  Origin a(device(1)), b(device(2));
  b.wall = a.wall - 100;  // b's rename is older
  store(space, a.id, a.op("space", "profile", "set_field", {{"field", "name"}, {"value", "新名"}}));
  apply_pending(space.engine, space.conn, *space.clock, space.out);
  EXPECT_EQ(space.notices<EngineNotice::SpaceRenamed>().size(), 1u);
  store(space, b.id, b.op("space", "profile", "set_field", {{"field", "name"}, {"value", "旧名"}}));
  apply_pending(space.engine, space.conn, *space.clock, space.out);
  // The older rename still counts as applied and moves b's watermark; it just loses to the newer
  // name, so no second notice is sent.
  EXPECT_EQ(space.watermark(b.id), 1);
  EXPECT_EQ(space.notices<EngineNotice::SpaceRenamed>().size(), 1u) << "superseded: no rename";
}

TEST(EngineApply, DatabaseFailureLeavesTheOpAtTheHead) {
  RecvSpace space;
  Origin a(device(1));
  auto ops = a.items(2);
  // SQLite looks up no_such_table only when the trigger fires, so creating the trigger succeeds
  // and the first insert into oplog fails.
  exec_batch(space.conn,
             "CREATE TEMP TRIGGER fail_next BEFORE INSERT ON main.oplog BEGIN INSERT INTO no_such_table VALUES (1); "
             "END;");
  store(space, a.id, ops[0]);
  store(space, a.id, ops[1]);
  EXPECT_NE(test::error_text([&] { apply_pending(space.engine, space.conn, *space.clock, space.out); })
                .find("no such table"),
            std::string::npos);
  // The pending map is keyed by sequence number. The failed op must still be there as 1, or the
  // retry after the trigger is dropped would face a gap and never reach 2.
  EXPECT_EQ(space.engine.slots.at(a.id).pending.begin()->first, 1);
  EXPECT_EQ(space.engine.slots.at(a.id).pending.size(), 2u);
  exec_batch(space.conn, "DROP TRIGGER temp.fail_next;");
  apply_pending(space.engine, space.conn, *space.clock, space.out);
  EXPECT_EQ(space.watermark(a.id), 2);
}

TEST(EngineApply, PicturesJoinAndLeaveTheMissingList) {
  RecvSpace space;
  Origin a(device(1));
  const std::string item = device(70), image = device(71);
  store(space, a.id, a.create_item(item));
  store(space, a.id,
        a.op("image", image, "image_add",
             {{"item_id", item}, {"seq", 1}, {"mime", "image/png"}, {"bytes", 4},
              {"sha256", std::string(64, '0')}}));
  apply_pending(space.engine, space.conn, *space.clock, space.out);
  // Only the image's record has arrived, not its bytes, so its id is listed as missing.
  EXPECT_EQ(space.engine.missing_images, (std::set<std::string>{image}));
  // The tombstone names the item, not the image; the image leaves the list because its owner is
  // gone.
  store(space, a.id, a.op("item", item, "tombstone", nlohmann::json::object()));
  apply_pending(space.engine, space.conn, *space.clock, space.out);
  EXPECT_TRUE(space.engine.missing_images.empty());
}

}  // namespace
}  // namespace qv::sync::engine
