/*
 * Exercises the two ways a row gets into the oplog table: append stamps and numbers a local
 * operation, while append_remote stores a received one with the stamp, origin and number it came
 * with. The clock, the helpers and the direct SQL checks share the fixture's connection, so the
 * tests read back what the calls wrote. A local append has two effects with different lifetimes:
 * the row belongs to the transaction and goes with a rollback, while the clock object in memory
 * keeps the step it took. Refusals by the table's constraints reach the caller as SqlError.
 */
#include "oplog/oplog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "oplog/clock.h"
#include "base/db.h"
#include "base/error.h"
#include "oplog/remote_op.h"
#include "base/db.h"
#include "base/sql.h"
#include "fixtures/repo_fixture.h"
#include "util/temp_dir.h"
#include "base/util/ulid.h"
#include "base/util/wallclock.h"

namespace qv::oplog {
namespace {

using nlohmann::json;

using test::kPeer;

// Filled by position in stored(), so the member order has to match that SELECT's column order.
struct StoredOp {
  std::string op_id, hlc, entity, entity_id, kind, payload, origin;
  int64_t origin_seq;
};

class OplogTest : public test::RepoFixture {
 protected:
  // conn belongs to the base class and is ready before this initializer runs, which load needs.
  clock::Clock clock = clock::Clock::load(conn);

  // Without the commit the guard would roll the row back when it leaves scope.
  Appended append_committed(json payload = json::object()) {
    Transaction tx(conn);
    Appended out = append(conn, clock, "item", "01J0000000000000000000ITEM", "set_field", std::move(payload));
    tx.commit();
    return out;
  }
  // where is pasted into the statement as SQL text; the default 1 is true for every row. Ordering
  // by rowid gives insertion order, independent of the stamps.
  std::vector<StoredOp> stored(std::string_view where = "1") {
    return query_rows(conn,
                      fmt::format("SELECT op_id, hlc, entity, entity_id, kind, payload, origin, origin_seq "
                                  "FROM oplog WHERE {} ORDER BY rowid",
                                  where),
                      {}, [](const Row& r) {
                        return StoredOp{r.text(0), r.text(1), r.text(2), r.text(3),
                                        r.text(4), r.text(5), r.text(6), r.integer(7)};
                      });
  }
  // The stamp is derived from seq, so ops with different numbers also differ in stamp: seq 7 gives
  // wall 1007, counter 0. The op id is minted afresh, so two calls with one seq clash in stamp and
  // number but not in id.
  RemoteOp peer_op(int64_t seq, json payload = json::object()) {
    clock::Hlc stamp{std::string(kPeer), 1'000 + static_cast<uint64_t>(seq), 0};
    return RemoteOp{ulid::mint(), stamp.encode(), "topic", "01J000000000000000000TOPIC", "set_field",
                    std::move(payload), seq};
  }
  int64_t count_ops() { return query_int(conn, "SELECT count(*) FROM oplog"); }
};

TEST_F(OplogTest, AppendStoresTheStampedNumberedRow) {
  Appended first = append_committed(json{{"field", "title"}});
  ASSERT_TRUE(ulid::is_strict(first.op_id));
  clock::Hlc stamp = clock::Hlc::parse(first.hlc);
  EXPECT_EQ(stamp.device_id, clock.device_id());
  // The append also saved the clock's position: last_hlc holds the watermark of the stamp just
  // handed out.
  EXPECT_EQ(clock::read_sync_meta(conn, "last_hlc"), clock::encode_watermark(stamp.watermark()));

  auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].op_id, first.op_id);
  EXPECT_EQ(rows[0].hlc, first.hlc);
  EXPECT_EQ(rows[0].entity, "item");
  EXPECT_EQ(rows[0].entity_id, "01J0000000000000000000ITEM");
  EXPECT_EQ(rows[0].kind, "set_field");
  EXPECT_EQ(rows[0].payload, R"({"field":"title"})");
  EXPECT_EQ(rows[0].origin, clock.device_id());
  EXPECT_EQ(rows[0].origin_seq, 1);
}

// Members are set as stage, content, born_device, n and come out sorted by name, because json
// keeps object keys in a sorted map. Chinese text stays as raw UTF-8.
TEST_F(OplogTest, PayloadIsCompactWithMembersInNameOrder) {
  json payload = json::object();
  payload["stage"] = "idea";
  payload["content"] = "买 牛奶";
  payload["born_device"] = clock.device_id();
  payload["n"] = json::array({1, 2.5, nullptr, true});
  append_committed(std::move(payload));
  EXPECT_EQ(stored()[0].payload,
            fmt::format(R"({{"born_device":"{}","content":"买 牛奶","n":[1,2.5,null,true],"stage":"idea"}})",
                        clock.device_id()));
}

TEST_F(OplogTest, LocalNumbersRunWithoutGaps) {
  EXPECT_EQ(select_next_origin_seq(conn, clock.device_id()), 1);
  append_committed();
  {
    // Rolled back: the stamp is spent, the number is given again.
    Transaction tx(conn);
    append(conn, clock, "item", "x", "tombstone", json::object());
  }
  // The rolled-back append held number 2, so this one gets 2 again and the rows end up as 1, 2, 3.
  Appended second = append_committed();
  append_committed();
  auto rows = stored();
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].origin_seq, static_cast<int64_t>(i + 1));
  EXPECT_EQ(rows[1].hlc, second.hlc);
  // Encoded stamps are compared as text, so the encoding must sort the way the stamps do.
  EXPECT_LT(rows[0].hlc, rows[1].hlc);
  EXPECT_LT(rows[1].hlc, rows[2].hlc);
}

TEST_F(OplogTest, TwoAppendsInOneMillisecondDifferOnlyInTheCounter) {
  // Fixes the time at 1,700,000,000,000 ms, given in nanoseconds, so both appends see one wall_ms
  // and the counter has to keep their stamps apart.
  wallclock::set_source_for_tests([] { return int64_t{1'700'000'000'000} * 1'000'000; });
  Appended a = append_committed();
  Appended b = append_committed();
  // The fixed source is not tied to this clock object, so it is removed to keep it out of later
  // tests.
  wallclock::set_source_for_tests(nullptr);
  clock::Hlc sa = clock::Hlc::parse(a.hlc), sb = clock::Hlc::parse(b.hlc);
  EXPECT_EQ(sa.wall_ms, sb.wall_ms);
  EXPECT_EQ(sa.counter + 1, sb.counter);
  EXPECT_EQ(stored()[1].origin_seq, stored()[0].origin_seq + 1);
}

TEST_F(OplogTest, ReceivedOpsOfAnotherOriginDoNotMoveTheLocalNumber) {
  append_committed();
  {
    Transaction tx(conn);
    for (int64_t seq = 1; seq <= 40; ++seq) append_remote(conn, peer_op(seq));
    tx.commit();
  }
  // Numbers are counted per origin: forty peer rows give 41 for the peer, while the local device
  // goes from 1 to 2.
  EXPECT_EQ(select_next_origin_seq(conn, kPeer), 41);
  append_committed();
  EXPECT_EQ(stored(fmt::format("origin = '{}'", clock.device_id())).back().origin_seq, 2);
}

TEST_F(OplogTest, AppendRemoteStoresTheOpAsReceived) {
  RemoteOp op = peer_op(7, json::parse(R"({ "z" : 1, "a" : { "y" : [ 1 , 2 ], "b" : "x" }, "future_key": 3 })"));
  const clock::Watermark before = clock.state();
  append_remote(conn, op);
  auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].op_id, op.op_id);
  EXPECT_EQ(rows[0].hlc, op.hlc);
  EXPECT_EQ(rows[0].origin, kPeer);
  EXPECT_EQ(rows[0].origin_seq, 7);
  // The payload is kept by value, not byte for byte: whitespace goes and members are sorted at
  // both levels, but the unfamiliar future_key stays.
  EXPECT_EQ(rows[0].payload, R"({"a":{"b":"x","y":[1,2]},"future_key":3,"z":1})");
  EXPECT_EQ(clock.state(), before);  // replay observes, not the writer
}

TEST_F(OplogTest, SchemaRefusalsReachTheCaller) {
  const std::string device = clock.device_id();
  // A local op outside the vocabulary fails at the insert, after the clock has moved on.
  const clock::Watermark before = clock.state();
  try {
    append(conn, clock, "space", "profile", "create", json::object());
    FAIL() << "inserted";
  } catch (const SqlError& e) {
    EXPECT_TRUE(e.is_constraint());
    EXPECT_TRUE(db::sql_error_text(e).starts_with("CHECK constraint failed: ")) << e.what();
  }
  EXPECT_GT(clock.state(), before);

  // Received ops: a taken (origin, origin_seq), a taken stamp, a taken op id, a number below 1.
  RemoteOp first = peer_op(1);
  append_remote(conn, first);
  // The next three ops start from a fresh peer_op(2) and change one field to clash with first, so
  // a single constraint can fail in each. zero_seq needs no change: its stamp has wall 1000,
  // unlike the 1001 of first.
  RemoteOp same_seq = peer_op(2);
  same_seq.origin_seq = 1;
  RemoteOp same_hlc = peer_op(2);
  same_hlc.hlc = first.hlc;
  RemoteOp same_id = peer_op(2);
  same_id.op_id = first.op_id;
  RemoteOp zero_seq = peer_op(0);
  const std::pair<RemoteOp, const char*> refused[] = {
      {same_seq, "UNIQUE constraint failed: oplog.origin, oplog.origin_seq"},
      {same_hlc, "UNIQUE constraint failed: oplog.hlc"},
      {same_id, "UNIQUE constraint failed: oplog.op_id"},
      {zero_seq, "CHECK constraint failed: origin_seq >= 1"},
  };
  for (const auto& [op, text] : refused) {
    try {
      append_remote(conn, op);
      // ADD_FAILURE lets the remaining cases run, where FAIL would leave the test.
      ADD_FAILURE() << text;
    } catch (const SqlError& e) {
      EXPECT_TRUE(e.is_constraint()) << text;
      EXPECT_EQ(db::sql_error_text(e), text);
    }
  }
  EXPECT_EQ(count_ops(), 1);
}

// A SQLite error shows its message without the code; a failure with no SQLite message, such as a
// missing row, shows its own text.
TEST(ReplaySqlErrorText, RendersSqliteMessageOrTheFailure) {
  EXPECT_EQ(db::sql_error_text(SqlError::sqlite(1811, "op 是史实,不可改写")), "op 是史实,不可改写");
  EXPECT_EQ(db::sql_error_text(SqlError::no_row()), "Query returned no rows");
}

}  // namespace
}  // namespace qv::oplog
