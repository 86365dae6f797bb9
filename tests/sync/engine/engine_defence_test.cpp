/*
 * Checks how the engine contains bad origins: quarantine for poisoned ops, freezing for forks, and
 * a breaker that refuses new origins once either fills up. Some tests send frames through
 * space.ops and so take the whole receive path, others call quarantine_op, freeze_origin or
 * trip_poison_breaker directly to reach a limit. Quarantine and breaker live both in the engine
 * and in the database and survive reassembly, while frozen origins live in memory only. Rows
 * inserted by hand are unknown to the engine's own set until it is reassembled. The last test
 * covers the rotation of image requests.
 */
#include <gtest/gtest.h>

#include "oplog/oplog_codec.h"
#include "recv_fixture.h"

namespace qv::sync::engine {
namespace {

using test::device;
using test::Origin;
using test::RecvSpace;

// An item create that replay refuses as poison: its content is no text.
RemoteOp poison(Origin& o) {
  RemoteOp op = o.create_item(device(80));
  op.payload["content"] = 5;
  return op;
}

// A poisoned op padded so that its JSON form is exactly `bytes` long.
RemoteOp poison_of_json_size(Origin& o, size_t bytes) {
  RemoteOp op = poison(o);
  op.payload["pad"] = "";
  // Measured with the empty pad already present, so its key and quotes are counted. Each 'p' then
  // adds exactly one byte, as it needs no escaping. `bytes` must not be below this base, or the
  // unsigned subtraction wraps.
  size_t base = oplog::serialize_remote_op_json(op).size();
  op.payload["pad"] = std::string(bytes - base, 'p');
  EXPECT_EQ(oplog::serialize_remote_op_json(op).size(), bytes);
  return op;
}

// Fills the table without telling the engine, which works for quota tests because the quota is
// counted over the table. Origins start at device(500) so that they don't meet those used in the
// tests, and the empty reason adds no bytes to the total.
void fill_quarantine(RecvSpace& space, int rows, size_t blob_bytes = 1) {
  for (int i = 0; i < rows; ++i)
    exec(space.conn,
         "INSERT INTO sync_quarantine (origin, op_id, origin_seq, op_blob, reason, error_stage, validator_ver, at) "
         "VALUES (?1, ?2, 1, zeroblob(?3), '', 'shape', 8, '2026-09-01T08:00:00.000Z')",
         {device(500 + i), device(1), static_cast<int64_t>(blob_bytes)});
}

void quarantine_direct(RecvSpace& space, const std::string& origin, RemoteOp op, const std::string& reason = "坏") {
  quarantine_op(space.engine, space.conn, origin, PendingOp{std::move(op), device(9), 0}, reason, space.out);
}

TEST(EngineDefence, PoisonIsQuarantinedAndLaterFramesDropped) {
  RecvSpace space;
  Origin a(device(1)), b(device(2));
  auto ok = a.create_item(device(70));
  // The three ops have sequences 1, 2 and 3. The first applies, the second is poison, and the
  // third is dropped with the slot instead of being kept for later.
  space.ops(device(9), a.id, {ok, poison(a), a.create_item(device(71))});
  EXPECT_EQ(space.watermark(a.id), 1);
  auto q = space.notices<EngineNotice::Quarantined>();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].origin, a.id);
  EXPECT_EQ(q[0].relayed_by, device(9));
  EXPECT_FALSE(space.engine.slots.contains(a.id));
  EXPECT_EQ(quarantine_summary(space.engine).quarantined, std::vector<std::string>{a.id});
  // In SQL, || with a NULL gives NULL, so this one string also proves that none of the joined
  // columns is NULL. The closing 1 says that no hash is stored when the blob is.
  EXPECT_EQ(query_row(space.conn,
                      "SELECT error_stage || '|' || relay_from_first || '|' || relay_from_last || '|' || validator_ver "
                      "|| '|' || typeof(op_blob) || '|' || origin_seq || '|' || (op_sha256 IS NULL) FROM sync_quarantine",
                      {}, [](const Row& r) { return r.text(0); }),
            "shape|" + device(9) + "|" + device(9) + "|8|blob|2|1");

  space.out.clear();
  // A frame for a quarantined origin is dropped without a notice, but its relay is still recorded
  // as the last one, here device(7) in place of device(9).
  space.ops(device(7), a.id, {a.create_item(device(72))});
  EXPECT_TRUE(space.out.empty());
  EXPECT_EQ(select_quarantine_relay_from_last(space.conn, a.id), device(7));
  // The same relay can still deliver another origin's ops: the block is on the origin, not on who
  // passes it on.
  space.ops(device(7), b.id, b.items(2));
  EXPECT_EQ(space.watermark(b.id), 2);
}

TEST(EngineDefence, StoredOpAndReasonLimits) {
  RecvSpace space;
  Origin a(device(1)), b(device(2));
  // 262144 bytes (256 KiB) is the largest JSON form still stored as a blob. One byte more, as for
  // b below, leaves the blob NULL and keeps a hash of 64 characters instead.
  quarantine_direct(space, a.id, poison_of_json_size(a, 262144));
  std::string reason;
  for (int i = 0; i < 200; ++i) reason += "坏";  // 600 bytes
  quarantine_direct(space, b.id, poison_of_json_size(b, 262145), reason);
  // -1 stands for NULL, which keeps a missing value apart from an empty one. The cast to BLOB
  // makes length count bytes, where text would be counted in characters.
  auto row = [&](const std::string& origin) {
    return query_row(space.conn,
                     "SELECT COALESCE(length(op_blob), -1), COALESCE(length(op_sha256), -1), length(CAST(reason AS "
                     "BLOB)) FROM sync_quarantine WHERE origin = ?1",
                     {origin}, [](const Row& r) {
                       return std::tuple<int64_t, int64_t, int64_t>{r.integer(0), r.integer(1), r.integer(2)};
                     });
  };
  EXPECT_EQ(row(a.id), (std::tuple<int64_t, int64_t, int64_t>{262144, -1, 3}));
  // The 600 byte reason is cut to 510, which is 170 whole characters of 3 bytes, so the cut never
  // splits a character.
  EXPECT_EQ(row(b.id), (std::tuple<int64_t, int64_t, int64_t>{-1, 64, 510}));
}

TEST(EngineDefence, QuotaTripsTheBreakerAndStillWrites) {
  {
    RecvSpace space;
    // 62 rows plus a's make 63, still under the quota. b's row is the 64th: it trips the breaker
    // and is written all the same, so the op that hits the limit isn't lost.
    fill_quarantine(space, 62);
    Origin a(device(1)), b(device(2));
    quarantine_direct(space, a.id, poison(a));
    EXPECT_FALSE(space.engine.poison_breaker);
    quarantine_direct(space, b.id, poison(b));
    EXPECT_EQ(space.engine.poison_breaker, "隔离额度到顶(行数或总字节)");
    EXPECT_EQ(space.count("SELECT COUNT(*) FROM sync_quarantine"), 64);
    EXPECT_EQ(space.notices<EngineNotice::BreakerTripped>().size(), 1u);
    EXPECT_EQ(*select_poison_breaker(space.conn), "隔离额度到顶(行数或总字节)");
  }
  // The byte quota is inclusive: a total of 16777216 (16 MiB) trips and one byte less doesn't. The
  // filler row takes total - 1000 bytes and the op the other 1000, with an empty reason so that
  // nothing else adds to the sum.
  for (auto [total, trips] : std::vector<std::pair<int64_t, bool>>{{16777215, false}, {16777216, true}}) {
    RecvSpace space;
    Origin a(device(1));
    RemoteOp op = poison_of_json_size(a, 1000);
    fill_quarantine(space, 1, static_cast<size_t>(total - 1000));
    quarantine_direct(space, a.id, op, "");
    EXPECT_EQ(space.engine.poison_breaker.has_value(), trips) << total;
  }
}

TEST(EngineDefence, RewriteKeepsTheFirstRelay) {
  RecvSpace space;
  Origin a(device(1));
  quarantine_op(space.engine, space.conn, a.id, PendingOp{poison(a), device(9), 0}, "一", space.out);
  // Quarantining an origin again replaces the reason and the last relay, but who brought the first
  // bad op must stay on record.
  quarantine_op(space.engine, space.conn, a.id, PendingOp{poison(a), device(8), 0}, "二", space.out);
  EXPECT_EQ(query_row(space.conn, "SELECT relay_from_first || relay_from_last || reason FROM sync_quarantine", {},
                      [](const Row& r) { return r.text(0); }),
            device(9) + device(8) + "二");
}

TEST(EngineDefence, FreezeLimitTripsTheBreakerOnce) {
  RecvSpace space;
  // The first 16 calls freeze device(100) to device(115). The 17th finds the limit reached, so it
  // trips the breaker and device(116) itself isn't frozen.
  for (int i = 0; i < 17; ++i) freeze_origin(space.engine, space.conn, device(100 + i), "分叉", space.out);
  EXPECT_EQ(space.engine.frozen.size(), 16u);
  EXPECT_FALSE(space.engine.frozen.contains(device(116)));
  const std::string text = "冻结 origin 数达上限 16(分叉风暴/伪造 origin):此后拒收一切尚未冻结/隔离在册的 origin 的帧";
  EXPECT_EQ(space.engine.poison_breaker, text);
  freeze_origin(space.engine, space.conn, device(117), "分叉", space.out);
  // The first reason wins: neither another freeze nor a direct trip may change the text in the
  // engine or the database, or send a second notice.
  trip_poison_breaker(space.engine, space.conn, "另一个", space.out);
  EXPECT_EQ(space.notices<EngineNotice::BreakerTripped>().size(), 1u);
  EXPECT_EQ(*select_poison_breaker(space.conn), text);
}

TEST(EngineDefence, SetBreakerRefusesNewOriginsOnly) {
  RecvSpace space;
  Origin known(device(1)), fresh(device(2));
  // This op is applied before the breaker is set, which is what makes the origin a known one
  // later.
  space.ops(device(9), known.id, known.items(1));
  trip_poison_breaker(space.engine, space.conn, "闸", space.out);
  space.out.clear();
  space.ops(device(9), fresh.id, fresh.items(1));
  // The second frame is refused as well but not reported, since the origin is already in
  // breaker_refused.
  space.ops(device(9), fresh.id, fresh.items(1));
  auto refused = space.notices<EngineNotice::Refused>();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].text, "poison-breaker 已置位(闸):拒收 origin " + fresh.id + " 的帧");
  EXPECT_EQ(space.watermark(fresh.id), 0);
  space.ops(device(9), known.id, known.items(1));
  EXPECT_EQ(space.watermark(known.id), 2);

  // A non-canonical origin, and any origin past 256 refused ones, is kept nowhere and not reported.
  space.out.clear();
  space.ops(device(9), std::string(100000, 'x'), fresh.items(1));
  for (int i = 0; i < 300; ++i) space.ops(device(9), device(1000 + i), Origin(device(1000 + i)).items(1));
  EXPECT_EQ(space.engine.breaker_refused.size(), kMaxBreakerRefused);
  EXPECT_FALSE(space.engine.breaker_refused.contains(std::string(100000, 'x')));
  // `fresh` already holds one of the places and its notice was cleared, so one fewer new origin is
  // reported than the set holds.
  EXPECT_EQ(space.notices<EngineNotice::Refused>().size(), kMaxBreakerRefused - 1);

  // With 16 frozen, even a known origin's frames are refused.
  for (int i = 0; i < 16; ++i) space.engine.frozen[device(2000 + i)] = "x";
  // 16 is the freeze limit. At that point being known no longer helps, and the watermark stays at
  // the 2 reached above.
  space.ops(device(9), known.id, known.items(1));
  EXPECT_EQ(space.watermark(known.id), 2);

  // Reassembled: the breaker and the quarantine stay, nothing is frozen.
  quarantine_direct(space, device(3), poison(fresh));
  space.reassemble();
  EXPECT_EQ(space.engine.poison_breaker, "闸");
  EXPECT_TRUE(space.engine.quarantined.contains(device(3)));
  EXPECT_TRUE(space.engine.frozen.empty());
}

TEST(EngineDefence, RevalidationReadmitsWhatNowPasses) {
  RecvSpace space;
  Origin a(device(1)), b(device(2)), c(device(3));
  space.ops(device(9), a.id, a.items(1));
  // a has applied sequence 1, so this op is number 2 and fits straight onto its watermark once it
  // is let back in.
  RemoteOp passes = a.create_item(device(90));
  auto put = [&](const std::string& origin, const RemoteOp& op, int version) {
    std::string json = oplog::serialize_remote_op_json(op);
    exec(space.conn,
         "INSERT INTO sync_quarantine (origin, op_id, origin_seq, op_blob, reason, error_stage, relay_from_last, "
         "validator_ver, at) VALUES (?1, ?2, ?3, ?4, 'r', 'shape', ?5, ?6, '2026-09-01T08:00:00.000Z')",
         {origin, op.op_id, op.origin_seq, Bytes(json.begin(), json.end()), device(9), version});
  };
  // Version 7 is older than the 8 which the engine writes, so both rows are due for another check.
  put(a.id, passes, 7);
  put(b.id, poison(b), 7);
  // This row has only a hash, so there is no op to replay. It stays quarantined and keeps version
  // 1, even though that is outdated.
  exec(space.conn,
       "INSERT INTO sync_quarantine (origin, op_id, origin_seq, op_sha256, reason, error_stage, validator_ver, at) "
       "VALUES (?1, ?2, 1, 'ab', 'r', 'shape', 1, '2026-09-01T08:00:00.000Z')",
       {c.id, device(1)});
  // The engine must be rebuilt first, as the rows were inserted behind its back and its
  // quarantined set doesn't have them yet.
  space.reassemble();
  revalidate_quarantine(space.engine, space.conn, *space.clock, space.out);
  EXPECT_EQ(space.watermark(a.id), 2);
  EXPECT_FALSE(space.engine.quarantined.contains(a.id));
  // The op from the blob is applied first, so the request for a's later ops starts from 2 and not
  // from 1.
  EXPECT_EQ(space.wants(), (std::vector<std::tuple<std::string, std::string, int64_t>>{{"*", a.id, 2}}));
  // b fails again and is stamped with version 8, which keeps it out of later rounds under the same
  // validator.
  EXPECT_EQ(space.count("SELECT validator_ver FROM sync_quarantine WHERE origin = '" + b.id + "'"), 8);
  EXPECT_EQ(space.count("SELECT validator_ver FROM sync_quarantine WHERE origin = '" + c.id + "'"), 1);
  EXPECT_FALSE(space.engine.revalidate_pending);

  // A full batch of 16 leaves more to do.
  for (int i = 0; i < 16; ++i) {
    Origin o(device(300 + i));
    put(o.id, poison(o), 7);
  }
  // b is at version 8 by now, so just these 16 rows are due. A full batch can't tell whether more
  // follow, so the flag stays set until the next round finds nothing.
  revalidate_quarantine(space.engine, space.conn, *space.clock, space.out);
  EXPECT_TRUE(space.engine.revalidate_pending);
  revalidate_quarantine(space.engine, space.conn, *space.clock, space.out);
  EXPECT_FALSE(space.engine.revalidate_pending);
}

TEST(EngineDefence, BlobWantBatchesRotateWithoutRepeats) {
  RecvSpace space;
  for (int i = 0; i < 40; ++i) space.engine.missing_images.insert(device(600 + i));
  // 40 ids at 32 a round: the first takes device(600) to device(631), the second the remaining 8
  // from device(632) and then starts again at the front.
  EngineOutputs first = blob_want_round(space.engine);
  EngineOutputs second = blob_want_round(space.engine);
  ASSERT_EQ(first.size(), 32u);
  auto id = [](const EngineOutput& o) {
    return std::get<Msg::BlobWant>(std::get<EngineOutput::Send>(o.kind).msg.kind).image_id;
  };
  EXPECT_EQ(id(second[0]), device(632));
  EXPECT_EQ(id(second[8]), device(600)) << "wraps";
  // Back at the start, the window covers device(600) to device(631) and includes device(616),
  // which is already queued. The other 31 are added to that one, making 32.
  space.engine.want_offset = 0;
  EngineOutputs queued = collect_refs({device(616)});
  queue_blob_wants(space.engine, queued);
  EXPECT_EQ(queued.size(), 32u) << "the one already asked for is not repeated";
  EXPECT_TRUE(collect_refs({}).empty());
}

}  // namespace
}  // namespace qv::sync::engine
