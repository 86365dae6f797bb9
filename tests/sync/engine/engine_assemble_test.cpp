/*
 * Builds engines from hand-written database rows and checks what assemble, init_missing_images,
 * same_op and op_cbor_size make of them. assemble reads identity, progress, quarantine and breaker
 * from the tables and throws with the failing step in its text. The missing image list isn't part
 * of that: init_missing_images derives it afterwards, once per engine.
 */
#include <gtest/gtest.h>

#include "base/sql.h"
#include "oplog/oplog_codec.h"
#include "sync/engine/engine.h"
#include "sync/engine/ops_serve.h"
#include "serve_fixture.h"
#include "util/errors.h"

namespace qv::sync::engine {
namespace {

using test::device;
using test::error_text;

// Writes a row straight to the table, so only an engine assembled afterwards knows of it. The row
// holds a hash and no op blob.
void quarantine(const Conn& conn, const std::string& origin) {
  exec(conn,
       "INSERT INTO sync_quarantine (origin, op_id, origin_seq, op_sha256, reason, error_stage, validator_ver, at) "
       "VALUES (?1, ?2, 1, 'ab', 'bad', 'shape', 8, '2026-09-01T08:00:00.000Z')",
       {origin, device(99)});
}

// Each call makes new works and a new PeerCaps, so two engines on the same connection share
// nothing but the database.
SyncEngine assemble_on(const Conn& conn, bool images_off = false) {
  return assemble(conn, images_off, ops_serve::make_works(), std::make_shared<supervisor::PeerCaps>());
}

TEST(EngineAssemble, ReadsTheRecordFromTheDatabase) {
  test::ServeSpace space;
  space.put_ops(space.self, 1, 7);
  // The three ops of another origin must not count: both local marks below come from the 7 ops of
  // space.self.
  space.put_ops(device(5), 1, 3);
  quarantine(space.conn, device(9));
  // Inserted after device(9) but expected before it, which shows that the summary is sorted and
  // not in row order.
  quarantine(space.conn, device(3));
  exec(space.conn, "INSERT INTO sync_meta (key, value) VALUES ('poison_breaker', '隔离区满')");

  SyncEngine engine = assemble_on(space.conn);
  EXPECT_EQ(engine.device_id, space.self);
  EXPECT_EQ(engine.local_registered_upto, 7);
  EXPECT_EQ(engine.tombstone_scan_upto, 7);
  EXPECT_EQ(engine.poison_breaker, "隔离区满");
  EXPECT_TRUE(engine.revalidate_pending);
  EXPECT_EQ(engine.max_pending_ops, 10000u);
  EXPECT_EQ(engine.max_pending_bytes, 67108864u);
  EXPECT_EQ(engine.max_slots, 64u);
  QuarantineSummary summary = quarantine_summary(engine);
  EXPECT_EQ(summary.quarantined, (std::vector<std::string>{device(3), device(9)}));
  EXPECT_EQ(summary.poison_breaker, "隔离区满");

  engine.slots[device(5)].wait_reason = "等依赖";
  // operator[] creates an empty slot. It has no wait_reason, so the count stays at 1: a slot alone
  // doesn't make an origin waiting.
  engine.slots[device(6)];
  EXPECT_EQ(count_waiting_origins(engine), 1u);
}

TEST(EngineAssemble, Failures) {
  test::ServeSpace space(false);
  EXPECT_EQ(error_text([&] { assemble_on(space.conn); }), "引擎装配失败:sync_meta 缺 device_id(Query returned no rows)");

  // With device_id in place, assembly gets past its first failure and reaches the quarantine read,
  // which now fails on the dropped table.
  exec(space.conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {space.self});
  exec(space.conn, "DROP TABLE sync_quarantine");
  EXPECT_EQ(error_text([&] { assemble_on(space.conn); }),
            "引擎装配失败:读 sync_quarantine(no such table: sync_quarantine)");
}

TEST(EngineAssemble, MissingImagesAreDerivedOnce) {
  test::ServeSpace space;
  // Only the oplog row is inserted, with no image bytes anywhere, so the derivation must report
  // device(71) as missing.
  exec(space.conn,
       "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) VALUES (?1, ?2, 'image', ?3, "
       "'image_add', ?4, 1)",
       {device(70), clock::Hlc{device(4), 1, 0}.encode(), device(71),
        R"({"item_id":")" + device(72) + R"(","seq":1,"bytes":10,"sha256":"00"})"});
  SyncEngine engine = assemble_on(space.conn);
  init_missing_images(engine, space.conn);
  EXPECT_EQ(engine.missing_images, (std::set<std::string>{device(71)}));
  engine.missing_images.clear();  // a pull took it
  // The refusal has to come before the list is touched. Deriving again would bring back
  // device(71), which a pull has already taken.
  EXPECT_EQ(error_text([&] { init_missing_images(engine, space.conn); }),
            "引擎装配初始化只许一次(重复派生会破坏缺图清单与在飞拉流的互斥)");
  EXPECT_TRUE(engine.missing_images.empty());

  SyncEngine off = assemble_on(space.conn, true);
  // The ban on a second call is kept per engine, so this first call on `off` doesn't throw; with
  // images off it just leaves the list empty.
  init_missing_images(off, space.conn);
  EXPECT_TRUE(off.missing_images.empty());
}

TEST(EngineAssemble, SameOpAndCborSize) {
  RemoteOp a{device(1), clock::Hlc{device(2), 5, 0}.encode(), "item", device(3), "set_field",
             nlohmann::json::parse(R"({"a":1,"b":"x"})"), 4};
  RemoteOp b = a;
  // The same fields in another order parse to an equal object, since nlohmann::json keeps object
  // keys sorted by default.
  b.payload = nlohmann::json::parse(R"({"b":"x","a":1})");
  EXPECT_TRUE(same_op(a, b));
  // nlohmann's own == calls 1 and 1.0 equal, so same_op has to be stricter than a plain comparison
  // of payloads.
  b.payload = nlohmann::json::parse(R"({"a":1.0,"b":"x"})");
  EXPECT_FALSE(same_op(a, b));
  b = a;
  b.origin_seq = 5;
  EXPECT_FALSE(same_op(a, b));
  std::vector<uint8_t> bytes;
  oplog::serialize_remote_op_cbor(a, bytes);
  // The computed size must match the real encoding to the byte, because the size is taken without
  // keeping the encoded bytes.
  EXPECT_EQ(ops_serve::op_cbor_size(a), bytes.size());
}

}  // namespace
}  // namespace qv::sync::engine
