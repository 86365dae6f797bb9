/*
 * Checks how ops are read out of the log in batches and how a work moves on as those batches are
 * settled. The fixture holds one space and one set of works: a test gives the peer a plan or a
 * catchup entry, takes a batch, looks at the position stored with the batch in flight, then
 * commits or releases it through an OpsCredential. Until it is settled, another take yields
 * BatchInFlight, so the order take, inspect, settle matters. Where only the row reader is of
 * interest, read_ops is called directly, with no work involved.
 */
#include <gtest/gtest.h>

#include "sync/engine/ops_serve.h"
#include "serve_fixture.h"
#include "util/errors.h"

namespace qv::sync::ops_serve {
namespace {

using test::device;
using test::error_text;

class OpsBatchTest : public ::testing::Test {
 protected:
  test::ServeSpace space;
  SharedWorks works = make_works();
  std::string peer = device(1);

  // A work for peer with the given plan active.
  void plan(PlanScope scope, int64_t bound, PlanCursor at = pos::Start{}) {
    auto g = lock_works(*works);
    // Creates the work if the peer has none, so that find below can be dereferenced.
    ensure_work(*g, peer, 0);
    g->find(peer)->active = ServePlan{std::move(scope), std::move(at), bound};
  }
  BatchAnswer take() {
    auto g = lock_works(*works);
    return next_batch(*g->find(peer), space.conn);
  }
  OpsBatch take_batch() {
    BatchAnswer a = take();
    // EXPECT, because ASSERT needs a function returning void. On a mismatch the caller gets an
    // empty batch and the test runs on.
    EXPECT_TRUE(std::holds_alternative<OpsBatch>(a));
    return std::holds_alternative<OpsBatch>(a) ? std::get<OpsBatch>(a) : OpsBatch{};
  }
  // Dereferences inflight unchecked, so call it between a take and the commit or release of that
  // batch.
  NextPosition next_of() {
    auto g = lock_works(*works);
    return g->find(peer)->inflight->next;
  }
  std::optional<NextPosition> next_of_or_none() {
    auto g = lock_works(*works);
    auto& inflight = g->find(peer)->inflight;
    return inflight ? std::optional(inflight->next) : std::nullopt;
  }
  void commit(const OpsBatch& b) { OpsCredential(works, peer, b.work_id, b.seq).commit(); }
  std::vector<int64_t> seqs(const OpsBatch& b) {
    std::vector<int64_t> out;
    for (const auto& op : b.ops) out.push_back(op.origin_seq);
    return out;
  }
};

// A batch filled to 500 rows cannot tell that the origin is finished, so the plan needs three
// commits: InOrigin 501, then an empty batch to After, then an empty batch to PlanEnd.
TEST_F(OpsBatchTest, FiveHundredRowsThenAfter) {
  std::string a = device(10);
  space.put_ops(a, 1, 500);
  plan(Full{}, oplog_rowid_bound(space.conn));
  OpsBatch b = take_batch();
  EXPECT_EQ(b.ops.size(), 500u);
  EXPECT_FALSE(b.complete);
  EXPECT_EQ(next_of(), NextPosition(pos::InOrigin{a, 501}));
  EXPECT_TRUE(std::holds_alternative<BatchInFlight>(take()));
  commit(b);
  b = take_batch();
  EXPECT_TRUE(b.ops.empty());
  EXPECT_EQ(next_of(), NextPosition(pos::After{a}));
  commit(b);
  b = take_batch();
  EXPECT_EQ(next_of(), NextPosition(pos::PlanEnd{}));
  commit(b);
  EXPECT_TRUE(std::holds_alternative<BatchIdle>(take()));
}

TEST_F(OpsBatchTest, LargeOpTravelsAlone) {
  std::string a = device(10);
  space.put_ops(a, 1, 1);
  space.put_ops(a, 2, 1, 300000);
  space.put_ops(a, 3, 1);
  std::vector<std::vector<int64_t>> got;
  // next_seq runs 2, 3, 4, and 4 ends the loop. The large op neither joins the batch of op 1 nor
  // lets op 3 into its own.
  for (int64_t from = 1; from <= 3;) {
    OpsBatch b = read_ops(space.conn, a, from, kNoRowBound);
    got.push_back(seqs(b));
    from = b.next_seq;
  }
  EXPECT_EQ(got, (std::vector<std::vector<int64_t>>{{1}, {2}, {3}}));
  // An op larger than the batch limit is still delivered; otherwise the origin could not get past
  // it.
  EXPECT_GT(read_ops(space.conn, a, 2, kNoRowBound).bytes, kBatchBytes);
}

TEST_F(OpsBatchTest, SixtyFourEmptyOriginsMoveThePlanOnce) {
  std::map<std::string, int64_t> held;
  space.put_origins(100, 70);
  for (uint64_t i = 0; i < 70; ++i) {
    // Reading starts one past the watermark, and INT64_MAX has no successor.
    held[device(100 + i)] = i == 69 ? INT64_MAX : 1;
  }
  plan(Fine{held, watermark_estimate(held)}, oplog_rowid_bound(space.conn));
  OpsBatch b = take_batch();
  EXPECT_TRUE(b.ops.empty());
  // One batch gives up after 64 origins without rows, 100 to 163, and commits that progress
  // instead of scanning all 70.
  EXPECT_EQ(next_of(), NextPosition(pos::After{device(163)}));
  commit(b);
  b = take_batch();  // the rest, the last origin skipped at 2^63-1
  EXPECT_EQ(next_of(), NextPosition(pos::PlanEnd{}));
}

TEST_F(OpsBatchTest, RowBoundLeavesLaterRowsToCatchups) {
  std::string a = device(10), b_origin = device(11);
  space.put_ops(a, 1, 3);
  space.put_ops(b_origin, 1, 2);
  std::map<std::string, int64_t> held{{a, 1}};
  // The bound is taken before ops 4 and 5 are written, so their rows lie above it and this plan
  // leaves them out.
  plan(Fine{held, watermark_estimate(held)}, oplog_rowid_bound(space.conn));
  space.put_ops(a, 4, 2);
  OpsBatch b = take_batch();
  EXPECT_EQ(seqs(b), (std::vector<int64_t>{2, 3}));
  // Two rows do not fill the batch, so the plan leaves the origin at once, without the extra empty
  // batch that a full one needs.
  EXPECT_EQ(next_of(), NextPosition(pos::After{a}));
  commit(b);
  EXPECT_EQ(seqs(take_batch()), (std::vector<int64_t>{1, 2}));  // b_origin, absent from the map: from 1
  EXPECT_EQ(seqs(read_ops(space.conn, a, 4, kNoRowBound)), (std::vector<int64_t>{4, 5}));
}

TEST_F(OpsBatchTest, EmptyLogAndLastSequenceNumber) {
  EXPECT_EQ(oplog_rowid_bound(space.conn), 0);
  plan(Full{}, 0);
  take_batch();
  EXPECT_EQ(next_of(), NextPosition(pos::PlanEnd{}));

  std::string a = device(10);
  // The next sequence number after this op would overflow, so the read fails instead of returning
  // a wrapped next_seq.
  space.put_ops(a, INT64_MAX, 1);
  EXPECT_EQ(error_text([&] { read_ops(space.conn, a, 1, kNoRowBound); }),
            "内部错:" + a + " 的 origin_seq 到了 i64::MAX,无法续号");
}

TEST_F(OpsBatchTest, ReleaseRereadsCommitMovesOn) {
  std::string a = device(10);
  space.put_ops(a, 1, 3);
  {
    auto g = lock_works(*works);
    register_catchup(*g, peer, a, 2, 0);
  }
  OpsBatch b = take_batch();
  EXPECT_EQ(seqs(b), (std::vector<int64_t>{2, 3}));
  // Release leaves the entry at 2, so the same rows are read again, under the next credential
  // number.
  OpsCredential(works, peer, b.work_id, b.seq).release();
  OpsBatch again = take_batch();
  EXPECT_EQ(seqs(again), seqs(b));
  EXPECT_EQ(again.seq, b.seq + 1);
  { OpsCredential dropped(works, peer, again.work_id, again.seq); }  // dropped unsettled: released
  b = take_batch();
  EXPECT_EQ(seqs(b), seqs(again));
  commit(b);
  EXPECT_EQ(next_of_or_none(), std::nullopt);
  EXPECT_TRUE(take_batch().ops.empty());  // moved on: the entry's origin has nothing more
}

TEST_F(OpsBatchTest, CatchupLoweredInFlightKeepsLowerStart) {
  std::string a = device(10);
  space.put_ops(a, 1, 8);
  {
    auto g = lock_works(*works);
    register_catchup(*g, peer, a, 5, 0);
  }
  // Carries ops 5 to 8. The want from 2 arrives while it is in flight.
  OpsBatch b = take_batch();
  {
    auto g = lock_works(*works);
    register_catchup(*g, peer, a, 2, 1);
  }
  commit(b);
  auto g = lock_works(*works);
  // Committing 5 to 8 must not drop the entry or move it to 9, or ops 2 to 4 would be lost to the
  // peer.
  EXPECT_EQ(g->find(peer)->catchup, (std::vector<CatchupEntry>{{a, 2}}));
}

TEST_F(OpsBatchTest, CredentialCounterExhausted) {
  plan(Full{}, 0);
  {
    auto g = lock_works(*works);
    g->find(peer)->credential_seq = UINT64_MAX;
  }
  EXPECT_EQ(error_text([&] { take(); }), "内部错:凭据发号器耗尽");
  auto g = lock_works(*works);
  // The failed take leaves nothing in flight, so there is no batch that no credential could
  // settle.
  EXPECT_FALSE(g->find(peer)->inflight);
}

}  // namespace
}  // namespace qv::sync::ops_serve
