/*
 * Replays hand-built remote ops into a temporary SQLite database and checks what comes of them. An
 * Origin stamps and numbers the ops of a pretend device, the fixture's apply or refusal hands them
 * to apply_remote_op, and the tests then read the outcome, the tables, the op log and the clock.
 * Stamps are fixed when an op is built, so a test builds ops in stamp order and applies them in
 * whatever order it wants to examine. The fixture's database, clock and two origins are shared by
 * its helpers, while tests that loop over orders open a fresh database per round. Picture tests
 * also deliver bytes through apply_image_bytes, which depends on an image_add already replayed.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "oplog/clock.h"
#include "base/db.h"
#include "oplog/remote_op.h"
#include "replay/replay.h"
#include "replay/replay_images.h"
#include "replay/replay_links.h"
#include "base/sql.h"
#include "notebook/notes.h"
#include "util/atomicity.h"
#include "util/errors.h"
#include "util/field_set.h"
#include "util/small_disk.h"
#include "util/temp_dir.h"
#include "base/util/sha256.h"
#include "base/util/text.h"
#include "base/util/ulid.h"

namespace qv::replay {
namespace {

using nlohmann::json;
using Kind = ApplyOutcome::Kind;

// Fixed ids let the helpers and the expected messages name the same row. Reusing them across tests
// causes no clash, because a database never outlives its test or loop round.
constexpr const char* kItem = "01J00000000000000000000AT1";
constexpr const char* kTopic = "01J00000000000000000000TP1";
constexpr const char* kColumn = "01J00000000000000000000C01";

// A device that authors ops: its stamps rise by one millisecond per op.
struct Origin {
  // Goes into every stamp, so two origins standing at the same millisecond still produce different
  // stamps.
  std::string id;
  // The millisecond of the next stamp, not of the last one: op() reads it and then raises it.
  // Tests move it by hand to place one origin before or after another.
  uint64_t wall_ms;
  int64_t seq = 0;
  // Building an op uses up a millisecond and a sequence number even if the op is never applied.
  // With wall_ms 100, the first op is stamped 100 with number 1 and the second 101 with number 2.
  // A copy of an op keeps its id, stamp and number, which is how the tests send the same op again.
  RemoteOp op(std::string entity, std::string entity_id, std::string kind, json payload) {
    return RemoteOp{ulid::mint(), clock::Hlc{id, wall_ms++, 0}.encode(), std::move(entity), std::move(entity_id),
                    std::move(kind), std::move(payload), ++seq};
  }
};

json item_create_payload(const std::string& content = "见图3") {
  return {{"content", content}, {"created_at", "2026-09-01T08:00:00.000Z"}, {"stage", "todo"}, {"born_stage", "todo"},
          {"position", "a0"},   {"priority", nullptr},                      {"due_on", nullptr}};
}
using test::set;

class ReplayTest : public ::testing::Test {
 protected:
  // Declared before the connection so that it is destroyed after it: the database is closed before
  // its folder goes. The clock is loaded from the connection and so comes third.
  test::TempDir dir;
  Conn conn = db::open(dir.file("space.sqlite3"));
  clock::Clock clock = clock::Clock::load(conn);
  // Both origins start at the same millisecond. A test that needs one to be later has to move its
  // wall_ms, since calling op() on one does not advance the other.
  Origin a{"01J0000000000000000000DEVA", 0x190000000000};
  Origin b{"01J0000000000000000000DEVB", 0x190000000000};

  // Keeps only the outcome's kind. A refused op throws out of here and fails the test, so expected
  // refusals go through refusal() instead.
  Kind apply(const RemoteOp& op) { return apply_remote_op(conn, clock, op).kind; }
  // Returns the error so the caller can check kind and text. Exceptions of other types pass
  // through and fail the test.
  OpError refusal(const RemoteOp& op) {
    try {
      apply_remote_op(conn, clock, op);
    } catch (const OpError& e) {
      return e;
    }
    // An op that was applied after all is reported here, and the empty Storage error returned
    // below merely lets the caller carry on; its own checks may then fail as well.
    ADD_FAILURE() << "expected an OpError for " << op.entity << "/" << op.kind;
    return OpError(OpErrorKind::Storage, "");
  }
  int64_t count(const std::string& sql, const Params& params = {}) { return query_int(conn, sql, params); }
  int64_t oplog_rows() { return count("SELECT COUNT(*) FROM oplog"); }
  // The column name is formatted into the SQL, since a bound parameter cannot stand for a column;
  // pass literals only. A NULL comes back as the text "NULL", and the item is always kItem.
  std::string item_text(const char* column) {
    return query_row(conn, fmt::format("SELECT {} FROM items WHERE id = ?1", column), {kItem},
                     [](const Row& r) { return r.text_or_null(0).value_or("NULL"); });
  }
  // The ASSERT leaves only this helper, not the test that called it, so after a failed create the
  // test still runs on and reports further failures.
  void create_item(Origin& o, const std::string& content = "见图3") {
    ASSERT_EQ(apply(o.op("item", kItem, "create", item_create_payload(content))), Kind::Applied);
  }
  void create_topic(Origin& o) {
    ASSERT_EQ(apply(o.op("topic", kTopic, "create", {{"title", "t"}, {"created_at", "2026-09-01T08:00:00.000Z"}})),
              Kind::Applied);
  }
};

// ---- transaction contract ----------------------------------------------------------------------

TEST_F(ReplayTest, DuplicateWritesNothingAndLeavesTheClock) {
  // This first op carries a's starting millisecond, which is why the clock is expected to stand at
  // exactly that value after it.
  RemoteOp op = a.op("item", kItem, "create", item_create_payload());
  ASSERT_EQ(apply(op), Kind::Applied);
  EXPECT_EQ(clock.state().wall_ms, 0x190000000000u);
  auto last = clock::read_sync_meta(conn, "last_hlc");
  int64_t rows = oplog_rows();
  // A payload with the members in another order is the same op.
  RemoteOp again = op;
  // Only the payload is replaced; id, stamp and number stay those of the first op. The comparison
  // must therefore go by content and not by the text of the JSON.
  again.payload = json::parse(R"({"due_on":null,"priority":null,"position":"a0","born_stage":"todo","stage":"todo",)"
                              R"("created_at":"2026-09-01T08:00:00.000Z","content":"见图3"})");
  EXPECT_EQ(apply(again), Kind::Duplicate);
  EXPECT_EQ(oplog_rows(), rows);
  EXPECT_EQ(clock::read_sync_meta(conn, "last_hlc"), last);
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(ReplayTest, SameOpIdWithOtherContentIsRefused) {
  create_item(a);
  RemoteOp op = a.op("item", kItem, "set_field", set("priority", 1));
  ASSERT_EQ(apply(op), Kind::Applied);
  RemoteOp other_seq = op;
  // The payload is untouched, so the sequence number alone makes this a different op under a known
  // id.
  other_seq.origin_seq += 7;
  for (const RemoteOp& changed : {other_seq}) {
    OpError e = refusal(changed);
    EXPECT_EQ(e.kind(), OpErrorKind::InvalidOp);
    EXPECT_EQ(e.text(), fmt::format("op {} 已在日志但内容/坐标不同(分叉或数据损坏),拒收", op.op_id));
  }
  // 1 versus 1.0 in a member the shape check leaves free (a tombstone payload is not looked at).
  RemoteOp tomb = a.op("topic", kTopic, "tombstone", {{"n", 1}});
  ASSERT_EQ(apply(tomb), Kind::Applied);
  RemoteOp tomb_float = tomb;
  // nlohmann's == holds 1 and 1.0 equal, so a plain comparison of the two payloads would call this
  // a duplicate. The expected refusal needs a comparison that tells integers from floats.
  tomb_float.payload["n"] = 1.0;
  OpError e = refusal(tomb_float);
  EXPECT_EQ(e.kind(), OpErrorKind::InvalidOp);
  EXPECT_EQ(e.text(), fmt::format("op {} 已在日志但内容/坐标不同(分叉或数据损坏),拒收", tomb.op_id));
}

TEST_F(ReplayTest, DependencyMissingLeavesNoTraceAndAppliesLater) {
  // Built first so that its stamp is the smaller one. Were the edit the older of the two, it would
  // end as Superseded after the create instead of Applied.
  RemoteOp create = a.op("item", kItem, "create", item_create_payload());
  RemoteOp edit = a.op("item", kItem, "set_field", set("content", "新"));
  OpError e = refusal(edit);
  EXPECT_EQ(e.kind(), OpErrorKind::DependencyMissing);
  EXPECT_EQ(e.text(), fmt::format("回放依赖未到:item {} 的 set_field 先于 create(引擎挂起重试,§5.3)", kItem));
  EXPECT_EQ(oplog_rows(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_replay_active"), 0);
  // A refused op must not move the clock either: it still stands at zero, as in a new database.
  EXPECT_EQ(clock.state().wall_ms, 0u);
  ASSERT_EQ(apply(create), Kind::Applied);
  // The very same op goes in again, id and stamp unchanged. Had the refusal left a log row behind,
  // this would be a Duplicate.
  EXPECT_EQ(apply(edit), Kind::Applied);
  EXPECT_EQ(item_text("content"), "新");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_replay_active"), 0);
}

// The frame's own steps fail as Storage with the SQLite text and leave the database as it was: a
// flag row left over from elsewhere, and a flag that cannot be cleared.
TEST_F(ReplayTest, FailuresOfTheTrustedWriteFrameAreStorageAndLeaveNoTrace) {
  struct Case {
    std::string name, setup, text, teardown;
  };
  // The two cases fail at opposite ends of the frame. A row already in the table makes setting the
  // flag break its UNIQUE constraint, while the trigger lets the flag be set and aborts its
  // deletion, when there is already work to roll back.
  for (const Case& c : std::vector<Case>{
           {"flag left over", "INSERT INTO sync_replay_active (flag) VALUES (1)",
            "UNIQUE constraint failed: sync_replay_active.flag", "DELETE FROM sync_replay_active"},
           {"flag kept",
            "CREATE TRIGGER keep_flag BEFORE DELETE ON sync_replay_active BEGIN SELECT RAISE(ABORT, 'kept'); END",
            "kept", "DROP TRIGGER keep_flag"},
       }) {
    exec(conn, c.setup);
    // Taken after the setup, so the planted flag row or trigger belongs to the state that must be
    // found unchanged.
    const test::DbState before = test::db_state(conn);
    OpError e = refusal(a.op("topic", kTopic, "create", {{"title", "t"}, {"created_at", "2026-09-01T08:00:00.000Z"}}));
    EXPECT_EQ(e.kind(), OpErrorKind::Storage) << c.name;
    EXPECT_EQ(e.text(), c.text) << c.name;
    EXPECT_FALSE(conn.in_transaction()) << c.name;
    EXPECT_EQ(test::db_state(conn), before) << c.name;
    exec(conn, c.teardown);
  }
  // The same connection must still be usable once the obstacles are gone, and the topic's create
  // succeeds only because neither refused create left a topic behind.
  create_topic(a);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_replay_active"), 0);
}

// A full disk refuses an op as Storage in the program's words, before SQLite's, and leaves no trace;
// once there is room the same op applies.
TEST(ReplayFullDisk, RefusedInTheProgramsWordsAndAppliedOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  test::SmallDisk disk(4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  // Opened while there is still room, because creating the schema needs disk space of its own.
  Conn conn = db::open(disk.file("space.sqlite3"));
  clock::Clock clock = clock::Clock::load(conn);
  exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)");  // the op's first page then needs the disk
  disk.fill();
  Origin a{"01J0000000000000000000DEVA", 0x190000000000};
  const RemoteOp op = a.op("item", kItem, "create", item_create_payload());
  try {
    apply_remote_op(conn, clock, op);
    ADD_FAILURE() << "applied on a full disk";
  } catch (const OpError& e) {
    EXPECT_EQ(e.kind(), OpErrorKind::Storage);
    EXPECT_EQ(e.text(), fmt::format("{}:database or disk is full", db::kDiskFullWords));
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM oplog"), 0);
  // The refused op is reused as it is, so Applied also proves that the failure recorded nothing
  // under its id.
  disk.free_space();
  EXPECT_EQ(apply_remote_op(conn, clock, op).kind, Kind::Applied);
}

TEST_F(ReplayTest, ReusedStampOrNumberIsInvalid) {
  RemoteOp first = a.op("item", kItem, "create", item_create_payload());
  ASSERT_EQ(apply(first), Kind::Applied);
  // Comes from another device with its own op id, so the borrowed stamp is what collides. The next
  // op is the mirror case: a new stamp from the same device, but the number of its first op, 1
  // instead of 2.
  RemoteOp same_stamp = b.op("topic", kTopic, "create", {{"title", "t"}, {"created_at", "x"}});
  same_stamp.hlc = first.hlc;
  RemoteOp same_number = a.op("topic", kTopic, "create", {{"title", "t"}, {"created_at", "x"}});
  same_number.origin_seq = first.origin_seq;
  for (const RemoteOp& op : {same_stamp, same_number}) {
    OpError e = refusal(op);
    EXPECT_EQ(e.kind(), OpErrorKind::InvalidOp);
    // Only the beginning is compared; what follows the colon is left open.
    EXPECT_TRUE(e.text().starts_with(fmt::format("远端 op 入库失败({}):", op.op_id))) << e.text();
  }
  EXPECT_EQ(oplog_rows(), 1);
}

TEST_F(ReplayTest, UnparsableStampIsRefusedBeforeAnyTransaction) {
  RemoteOp op = a.op("item", kItem, "create", item_create_payload());
  op.hlc = "not-a-stamp";
  OpError e = refusal(op);
  EXPECT_EQ(e.kind(), OpErrorKind::InvalidOp);
  EXPECT_EQ(e.text(), "非法的 HLC 编码:not-a-stamp");
  EXPECT_EQ(oplog_rows(), 0);
}

// ---- stamps and timestamps at the ends of the calendar -----------------------------------------

TEST_F(ReplayTest, StampBeyondTheYear9999IsInvalidAndLeavesTheClock) {
  create_item(a);
  const clock::Watermark before = clock.state();
  const auto last = clock::read_sync_meta(conn, "last_hlc");
  const int64_t rows = oplog_rows();
  // The first mark is the largest wall time and counter the clock's constants allow, the second
  // the tightest case: one millisecond past the last accepted stamp, with a counter of zero.
  for (const clock::Watermark mark : {clock::Watermark{clock::kMaxWallMs, clock::kMaxCounter},
                                      clock::Watermark{clock::kLatestStampWallMs + 1, 0}}) {
    RemoteOp op = a.op("item", kItem, "set_field", set("content", "x"));
    // The op is built normally and only then given the bad stamp, so its id and number are fresh
    // and the stamp is the sole ground for refusal.
    op.hlc = clock::Hlc{a.id, mark.wall_ms, mark.counter}.encode();
    OpError e = refusal(op);
    EXPECT_EQ(e.kind(), OpErrorKind::InvalidOp);
    EXPECT_EQ(e.text(), "HLC 墙钟超出 9999-12-31T23:59:59.999Z,对端时钟已坏:" + op.hlc);
  }
  EXPECT_EQ(clock.state(), before);
  EXPECT_EQ(clock::read_sync_meta(conn, "last_hlc"), last);
  EXPECT_EQ(oplog_rows(), rows);
  EXPECT_EQ(item_text("content"), "见图3");
}

TEST_F(ReplayTest, FullCounterAYearAheadStillLetsLocalWritesThrough) {
  // 365 days of 86,400,000 ms put the stamp 31,536,000,000 ms ahead of this machine's time, so
  // real time cannot overtake it during the test.
  const uint64_t ahead = clock::now_ms() + 365ull * 86'400'000;
  RemoteOp op = a.op("item", kItem, "create", item_create_payload());
  op.hlc = clock::Hlc{a.id, ahead, clock::kMaxCounter}.encode();
  ASSERT_EQ(apply(op), Kind::Applied);
  EXPECT_EQ(clock.state(), (clock::Watermark{ahead, clock::kMaxCounter}));

  notes::capture_note(conn, clock, "本地一条");
  const std::string local = query_row(conn, "SELECT hlc FROM oplog WHERE origin = ?1", {clock.device_id()},
                                      [](const Row& r) { return r.text(0); });
  // The full counter cannot be raised within the same millisecond, so the local stamp carries
  // over: wall time plus one, counter back to 0. It does not fall back to the machine's own, much
  // earlier time.
  EXPECT_EQ(local, (clock::Hlc{clock.device_id(), ahead + 1, 0}).encode());
  // This compares the encoded texts, so it also relies on the encoding sorting in time order.
  EXPECT_GT(local, op.hlc);
}

TEST_F(ReplayTest, TimestampsOfEveryFourDigitYearAreApplied) {
  create_item(a);
  // Besides both ends of the four-digit years, 1677-01-01 and 2262-12-31 lie just outside what a
  // signed 64-bit count of nanoseconds since 1970 can hold, so a conversion through such a count
  // would spoil them.
  const char* created[] = {"0000-01-01T00:00:00.000Z", "0005-03-01T12:00:00.250Z", "1677-01-01T00:00:00.000Z",
                           "2262-12-31T00:00:00.000Z", "2300-06-15T08:30:00.001Z", "9999-12-31T23:59:59.999Z"};
  for (const char* at : created) {
    const std::string id = ulid::mint();
    EXPECT_EQ(apply(a.op("comment", id, "create",
                         {{"item_id", kItem}, {"content", "c"}, {"created_at", at}, {"born_device", nullptr}})),
              Kind::Applied)
        << at;
    EXPECT_EQ(query_row(conn, "SELECT created_at FROM item_comment WHERE id = ?1", {id},
                        [](const Row& r) { return r.text(0); }),
              at);
  }
  // done_at takes any RFC 3339 text, also one whose offset carries it past the year 9999.
  for (const char* at : {"2300-06-15T08:30:00.001Z", "9999-12-31T23:30:00-01:00"}) {
    // The second value is 10000-01-01T00:30 in UTC and must still come back letter for letter. It
    // replaces the first because its op has the later stamp.
    EXPECT_EQ(apply(a.op("item", kItem, "set_field", set("done_at", at))), Kind::Applied) << at;
    EXPECT_EQ(item_text("done_at"), at);
  }
}

// ---- registers and tombstones ------------------------------------------------------------------

TEST_F(ReplayTest, LastWriterWinsInEitherOrder) {
  for (bool newer_first : {false, true}) {
    // A database per round: the log of the first round would otherwise affect the second.
    test::TempDir other;
    Conn c = db::open(other.file("s.sqlite3"));
    clock::Clock k = clock::Clock::load(c);
    // From 100 the stamps run: create 100, older 101, newer 102, other_field 103.
    Origin x{"01J0000000000000000000DEVX", 100};
    RemoteOp create = x.op("item", kItem, "create", item_create_payload());
    RemoteOp older = x.op("item", kItem, "set_field", set("content", "older"));
    RemoteOp newer = x.op("item", kItem, "set_field", set("content", "newer"));
    RemoteOp other_field = x.op("item", kItem, "set_field", set("priority", 2));
    apply_remote_op(c, k, create);
    // The latest stamp, 103, goes in first on purpose. The content edits at 101 and 102 still
    // apply after it, so the last writer is decided per field and not per item.
    EXPECT_EQ(apply_remote_op(c, k, other_field).kind, Kind::Applied);
    EXPECT_EQ(apply_remote_op(c, k, newer_first ? newer : older).kind, Kind::Applied);
    EXPECT_EQ(apply_remote_op(c, k, newer_first ? older : newer).kind, newer_first ? Kind::Superseded : Kind::Applied);
    // Has no WHERE and so counts on the database holding this one item.
    EXPECT_EQ(query_row(c, "SELECT content || '/' || priority FROM items", {}, [](const Row& r) { return r.text(0); }),
              "newer/2");
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM item_revisions WHERE item_id = ?1", {kItem}) > 0, true);
  }
}

TEST_F(ReplayTest, SetFieldOlderThanCreateIsSuperseded) {
  RemoteOp stale = b.op("item", kItem, "set_field", set("content", "old"));
  // The stale edit took b's first millisecond, which left b one higher; adding ten and copying the
  // value to a stamps the create 11 ms after the edit.
  b.wall_ms += 10;
  a.wall_ms = b.wall_ms;
  create_item(a);
  EXPECT_EQ(apply(stale), Kind::Superseded);
  EXPECT_EQ(item_text("content"), "见图3");
  EXPECT_EQ(oplog_rows(), 2);  // recorded all the same
  // a.wall_ms already points at the next stamp, so minus one is the create's own. The older edit,
  // though logged later, must not pull the clock back below it.
  EXPECT_GE(clock.state().wall_ms, a.wall_ms - 1);
}

TEST_F(ReplayTest, TombstoneIsFinal) {
  // No create has arrived for this item, yet its tombstone is applied rather than made to wait. A
  // set_field in the same position would be DependencyMissing.
  EXPECT_EQ(apply(a.op("item", kItem, "tombstone", json::object())), Kind::Applied);
  EXPECT_EQ(apply(a.op("item", kItem, "set_field", set("content", "x"))), Kind::Tombstoned);
  EXPECT_EQ(apply(b.op("item", kItem, "create", item_create_payload())), Kind::Tombstoned);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
  // The comment itself has no tombstone; its item has. The separate outcome tells the two apart.
  EXPECT_EQ(apply(b.op("comment", "01J00000000000000000000CM1", "create",
                       {{"item_id", kItem}, {"content", "c"}, {"created_at", "2026-09-01T08:00:00.000Z"},
                        {"born_device", nullptr}})),
            Kind::HostTombstoned);
}

TEST_F(ReplayTest, TombstoneCascadesThroughSealedItems) {
  create_item(a);
  create_topic(a);
  ASSERT_EQ(apply(a.op("link", std::string(kItem) + ":" + kTopic, "link_add", {{"item_id", kItem}, {"topic_id", kTopic}})),
            Kind::Applied);
  ASSERT_EQ(apply(a.op("item", kItem, "set_field", set("sealed_at", "2026-09-02T08:00:00.000Z"))), Kind::Applied);
  // b has not issued an op yet, so this tombstone's stamp is older than a's sealing edit, and
  // still the item goes along with its link.
  EXPECT_EQ(apply(b.op("item", kItem, "tombstone", json::object())), Kind::Applied);
  // Counts cannot be negative, so a sum of 0 means both tables are empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM items") + count("SELECT COUNT(*) FROM item_topic"), 0);
}

TEST_F(ReplayTest, SpaceNameClearedWithNullKeepsTheRow) {
  EXPECT_EQ(apply(a.op("space", "profile", "set_field", set("name", "家"))), Kind::Applied);
  EXPECT_EQ(apply(a.op("space", "profile", "set_field", set("name", nullptr))), Kind::Applied);
  EXPECT_EQ(count("SELECT COUNT(*) FROM space_profile WHERE key = 'profile' AND name IS NULL"), 1);
}

// ---- links -------------------------------------------------------------------------------------

TEST_F(ReplayTest, ObservedRemoveInEitherOrderLeavesNoRowAndAConcurrentAddSurvives) {
  create_item(a);
  create_topic(a);
  const std::string link = std::string(kItem) + ":" + kTopic;
  const json ends = {{"item_id", kItem}, {"topic_id", kTopic}};
  RemoteOp add = a.op("link", link, "link_add", ends);
  json observed = ends;
  // An array of one op id: the adds that the removing device had seen.
  observed["observed"] = {add.op_id};
  RemoteOp remove = a.op("link", link, "link_remove", observed);
  // Its id is missing from the observed list, so the remove has no hold on it, whichever arrives
  // first.
  RemoteOp concurrent = b.op("link", link, "link_add", ends);
  auto rows = [&] { return count("SELECT COUNT(*) FROM item_topic"); };

  EXPECT_EQ(apply(remove), Kind::Applied);  // the remove first: the add then counts as observed
  EXPECT_EQ(rows(), 0);
  // Reported as Applied although no row appears: the op is accepted, but the earlier remove
  // already covers its id.
  EXPECT_EQ(apply(add), Kind::Applied);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(apply(concurrent), Kind::Applied);
  EXPECT_EQ(rows(), 1);
  json empty = ends;
  empty["observed"] = json::array();
  // Stamped later than b's own add, yet it observed nothing and so removes nothing. Removal goes
  // by the listed ids, not by stamps.
  EXPECT_EQ(apply(b.op("link", link, "link_remove", empty)), Kind::Applied);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(link_alive_count(conn, link), 1);
}

TEST_F(ReplayTest, LinkToATombstonedEndIsHostTombstoned) {
  const std::string link = std::string(kItem) + ":" + kTopic;
  const json ends = {{"item_id", kItem}, {"topic_id", kTopic}};
  OpError e = refusal(a.op("link", link, "link_add", ends));
  EXPECT_EQ(e.kind(), OpErrorKind::DependencyMissing);
  ASSERT_EQ(apply(a.op("topic", kTopic, "tombstone", json::object())), Kind::Applied);
  // The item has never arrived either, but a tombstoned end outweighs a missing one: waiting could
  // not bring the link to life.
  EXPECT_EQ(apply(a.op("link", link, "link_add", ends)), Kind::HostTombstoned);
}

// ---- board columns -----------------------------------------------------------------------------

TEST_F(ReplayTest, ColumnTombstonesEndAtTheSmallerStampInEitherOrder) {
  for (bool smaller_first : {false, true}) {
    test::TempDir other;
    Conn c = db::open(other.file("s.sqlite3"));
    clock::Clock k = clock::Clock::load(c);
    Origin x{"01J0000000000000000000DEVX", 100}, y{"01J0000000000000000000DEVY", 100};
    RemoteOp create = x.op("board_column", kColumn, "create",
                           {{"title", "T"}, {"kind", "task"}, {"system", false}, {"position", "a6"},
                            {"created_at", "2026-09-01T08:00:00.000Z"}});
    RemoteOp small = x.op("board_column", kColumn, "tombstone", json::object());
    // x has used 100 and 101 and stands at 102, so the large tombstone is stamped 107 against 101
    // for the small one.
    y.wall_ms = x.wall_ms + 5;
    RemoteOp large = y.op("board_column", kColumn, "tombstone", json::object());
    ASSERT_EQ(apply_remote_op(c, k, create).kind, Kind::Applied);
    EXPECT_EQ(apply_remote_op(c, k, smaller_first ? small : large).kind, Kind::Applied);
    // Here the smaller stamp wins, the reverse of a field edit. Arriving second, the small one
    // replaces the stored time and is Applied, while the large one is Superseded.
    EXPECT_EQ(apply_remote_op(c, k, smaller_first ? large : small).kind,
              smaller_first ? Kind::Superseded : Kind::Applied);
    EXPECT_EQ(query_row(c, "SELECT tombstoned_at FROM board_column WHERE id = ?1", {kColumn},
                        [](const Row& r) { return r.text(0); }),
              small.hlc);
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM sync_board_column_tombstone_apply"), 0);
    // A rename of the tombstoned column still applies.
    EXPECT_EQ(apply_remote_op(c, k, y.op("board_column", kColumn, "set_field", set("title", "U"))).kind, Kind::Applied);
  }
}

TEST_F(ReplayTest, SeedColumnTombstoneAndMissingColumn) {
  create_item(a);  // a live item in todo does not stop a received tombstone
  EXPECT_EQ(apply(a.op("board_column", "todo", "tombstone", json::object())), Kind::Applied);
  EXPECT_EQ(item_text("stage"), "todo");
  // Unlike an item's tombstone, a column's must wait for its create.
  OpError e = refusal(a.op("board_column", kColumn, "tombstone", json::object()));
  EXPECT_EQ(e.kind(), OpErrorKind::DependencyMissing);
  EXPECT_EQ(e.text(), fmt::format("回放依赖未到:board_column {} 的 tombstone 先于 create(引擎挂起重试,§5.3)", kColumn));
  json moved = item_create_payload();
  moved["stage"] = kColumn;
  OpError missing = refusal(a.op("item", "01J00000000000000000000AT2", "create", moved));
  EXPECT_EQ(missing.kind(), OpErrorKind::DependencyMissing);
}

// ---- pictures ----------------------------------------------------------------------------------

class PictureTest : public ReplayTest {
 protected:
  // Seven bytes, the length quoted in an expected message below. It need not be a real picture:
  // these tests exercise the length and hash checks.
  const Bytes png = {0x89, 'P', 'N', 'G', 1, 2, 3};
  RemoteOp add(Origin& o, const std::string& image_id, int64_t seq) {
    // Size and hash are always those of png, so delivering png passes the check, and any other
    // bytes fail it.
    return o.op("image", image_id, "image_add",
                {{"item_id", kItem}, {"seq", seq}, {"mime", "image/png"}, {"bytes", png.size()},
                 {"sha256", util::sha256_hex(png)}});
  }
  std::map<std::string, int64_t> numbers() {
    std::map<std::string, int64_t> out;
    // Dereferenced without a check, so call this only when the item has a numbering.
    auto numbering = image_effective_numbers(conn, kItem);
    for (auto& [id, n] : numbering->by_image) out[id] = n.seq;
    return out;
  }
};

TEST_F(PictureTest, EffectiveNumberingTable) {
  struct Case {
    std::vector<int64_t> declared;
    std::vector<int64_t> effective;
  };
  // A number already taken moves to one past the highest in use, not into a gap. For 2, 5, 2 the
  // third picture becomes 6 although 3 is free. For 1, 1, 2 the second becomes 2, which in turn
  // pushes the third to 3.
  for (const Case& c : std::vector<Case>{{{3, 3}, {3, 4}}, {{1, 1, 2}, {1, 2, 3}}, {{2, 5, 2}, {2, 5, 6}}}) {
    test::TempDir other;
    Conn conn2 = db::open(other.file("s.sqlite3"));
    clock::Clock k = clock::Clock::load(conn2);
    Origin o{"01J0000000000000000000DEVX", 100};
    apply_remote_op(conn2, k, o.op("item", kItem, "create", item_create_payload()));
    std::vector<std::string> ids;
    for (int64_t seq : c.declared) {
      ids.push_back(ulid::mint());
      apply_remote_op(conn2, k, add(o, ids.back(), seq));
    }
    auto numbering = image_effective_numbers(conn2, kItem);
    ASSERT_TRUE(numbering);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(numbering->by_image[ids[i]].seq, c.effective[i]);
    // The counter must follow the numbers in effect, not those declared: for 3, 3 it is 4.
    EXPECT_EQ(query_int(conn2, "SELECT last_seq FROM item_image_counter WHERE item_id = ?1", {kItem}),
              *std::max_element(c.effective.begin(), c.effective.end()));
  }
}

TEST_F(PictureTest, MovingPastTheCapIsRefused) {
  create_item(a);
  // The cap itself is still allowed. With a second claim on it, one of the two pictures would have
  // to become 1000001.
  ASSERT_EQ(apply(add(a, ulid::mint(), 1'000'000)), Kind::Applied);
  OpError e = refusal(add(b, ulid::mint(), 1'000'000));
  EXPECT_EQ(e.kind(), OpErrorKind::InvalidOp);
  EXPECT_EQ(e.text(), "「图N」有效编号超上限 1000000(撞号顺延)");
}

TEST(PictureRefs, RewriteTable) {
  struct Case {
    std::string text;
    std::optional<std::string> rewritten;
  };
  const std::map<int64_t, int64_t> map = {{3, 4}, {2, 7}};
  // Digits are read as one whole number: 图30 is 30 and not 3 followed by a 0, and 图02 is 2, which
  // maps to 7. nullopt means nothing was changed, also where the digits exceed 64 bits.
  for (const Case& c : std::vector<Case>{
           {"见图3", "见图4"},
           {"「图3」与「图3」", "「图4」与「图4」"},
           {"图30 不动", std::nullopt},
           {"孤图 图 末尾图", std::nullopt},
           {"图02", "图7"},
           {"图99999999999999999999 太长", std::nullopt},
       }) {
    EXPECT_EQ(scan_image_refs(c.text, map), c.rewritten) << c.text;
  }
  EXPECT_EQ(scan_image_refs("图3、图02、图、图30"), (std::set<int64_t>{2, 3, 30}));
}

TEST_F(PictureTest, TheLastTextWriterRewritesEvenWithoutTheBytes) {
  // This device wrote the text and added picture P as 图3; its bytes have not arrived here. Another
  // device's picture with a smaller stamp claims 3 as well, so P moves to 4 and the text follows.
  Origin self{clock.device_id(), a.wall_ms + 10};
  RemoteOp earlier = add(a, ulid::mint(), 3);
  RemoteOp create = self.op("item", kItem, "create", item_create_payload("见图3"));
  ASSERT_EQ(apply(create), Kind::Applied);
  std::string p = ulid::mint();
  ASSERT_EQ(apply(add(self, p, 3)), Kind::Applied);
  ASSERT_EQ(apply(self.op("item", kItem, "set_field", set("content", "见「图3」"))), Kind::Applied);
  // Applied last but stamped first, so it keeps 3 and p, declared 3 as well, is moved to 4.
  ApplyOutcome outcome = apply_remote_op(conn, clock, earlier);
  EXPECT_EQ(outcome.kind, Kind::Renumbered);
  EXPECT_TRUE(outcome.text_rewritten);
  EXPECT_EQ(outcome.renumbered, (std::vector<Renumbering>{{p, 3, 4}}));
  EXPECT_EQ(item_text("content"), "见「图4」");
  // The correction is one content set_field of this device, stamped after the replayed op.
  auto recorded = query_row(conn,
                            "SELECT hlc, json_extract(payload, '$.value') FROM oplog WHERE origin = ?1 AND "
                            "kind = 'set_field' ORDER BY hlc DESC LIMIT 1",
                            {clock.device_id()}, [](const Row& r) { return std::pair(r.text(0), r.text(1)); });
  EXPECT_GT(recorded.first, earlier.hlc);
  EXPECT_EQ(recorded.second, "见「图4」");
  EXPECT_EQ(numbers()[p], 4);
}

TEST_F(PictureTest, OnlyTheLastTextWriterAndOnlyOlderPictures) {
  create_item(a, "见图3");  // written by another device: no rewrite here
  std::string p = ulid::mint();
  ApplyOutcome first = apply_remote_op(conn, clock, add(a, p, 3));
  ASSERT_EQ(first.kind, Kind::Applied);
  // Stores a row for the picture. Without one there would be no stored number to move, and the add
  // below could not report Renumbered.
  ASSERT_EQ(apply_image_bytes(conn, p, png).kind, ImageBytesOutcome::Kind::Stored);
  RemoteOp older = add(b, ulid::mint(), 3);
  older.hlc = clock::Hlc{b.id, 1, 0}.encode();
  ApplyOutcome moved = apply_remote_op(conn, clock, older);
  EXPECT_EQ(moved.kind, Kind::Renumbered);  // the stored row moved
  EXPECT_FALSE(moved.text_rewritten);
  EXPECT_EQ(item_text("content"), "见图3");
  // count() merely reads one integer, here the picture's number itself rather than a number of
  // rows.
  EXPECT_EQ(count("SELECT seq FROM item_image WHERE id = ?1", {p}), 4);
}

TEST_F(PictureTest, BytesAreCheckedBeforeTheTombstoneTest) {
  create_item(a);
  std::string p = ulid::mint();
  // Without an image_add there is no declared length or hash to check the bytes against, so they
  // are refused.
  EXPECT_EQ(test::error_text([&] { apply_image_bytes(conn, p, png); }),
            fmt::format("字节到达但日志无 image_add(引擎只该对已应用的 add 拉字节):{}", p));
  ASSERT_EQ(apply(add(a, p, 1)), Kind::Applied);
  Bytes longer = png;
  longer.push_back(0);
  // The extra byte breaks the hash as well; the message naming the length shows that it is checked
  // first.
  EXPECT_EQ(test::error_text([&] { apply_image_bytes(conn, p, longer); }),
            fmt::format("图字节验货失败({}):长度 8 != op 声明的 7", p));
  ASSERT_EQ(apply(a.op("image", p, "image_tombstone", {{"item_id", kItem}})), Kind::Applied);
  Bytes wrong = png;
  // Keeps the length at seven, so only the hash can object. Although the picture is tombstoned by
  // now, wrong bytes are an error and only matching ones are quietly discarded.
  wrong[0] = 0;
  EXPECT_EQ(test::error_text([&] { apply_image_bytes(conn, p, wrong); }), fmt::format("图字节验货失败({}):sha256 不符", p));
  EXPECT_EQ(apply_image_bytes(conn, p, png).kind, ImageBytesOutcome::Kind::Discarded);
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_image"), 0);
}

TEST_F(PictureTest, BytesGetTheCurrentEffectiveNumber) {
  create_item(a);
  std::string first = ulid::mint(), second = ulid::mint();
  ASSERT_EQ(apply(add(a, first, 2)), Kind::Applied);
  // Puts the second picture's stamp behind the first's, so it is the second that has to give way.
  b.wall_ms = a.wall_ms + 10;
  ASSERT_EQ(apply(add(b, second, 2)), Kind::Applied);  // no rows yet: nothing to renumber
  ImageBytesOutcome stored = apply_image_bytes(conn, second, png);
  EXPECT_EQ(stored.kind, ImageBytesOutcome::Kind::Stored);
  // The first picture's bytes never arrive, but its add alone holds number 2, so the second is
  // stored as 3.
  EXPECT_EQ(stored.seq, 3);
  EXPECT_EQ(apply_image_bytes(conn, second, png).kind, ImageBytesOutcome::Kind::AlreadyPresent);
  // A new op id for a picture that already has an add, so this is no harmless repeat of a known
  // op, and it is refused.
  OpError dup = refusal(add(b, second, 5));
  EXPECT_EQ(dup.text(), fmt::format("回放异常:image {} 已有 image_add,重复的 add 拒收", second));
}

TEST_F(PictureTest, HostAndPictureTombstones) {
  std::string p = ulid::mint();
  OpError waiting = refusal(add(a, p, 1));
  EXPECT_EQ(waiting.kind(), OpErrorKind::DependencyMissing);
  EXPECT_EQ(waiting.text(),
            fmt::format("回放依赖未到:image {} 的宿主 item {} 行缺失且无 tombstone(引擎挂起重试,§5.3)", p, kItem));
  create_item(a);
  // A tombstone before its add deletes nothing; the add then reports the picture as tombstoned.
  ASSERT_EQ(apply(b.op("image", p, "image_tombstone", {{"item_id", kItem}})), Kind::Applied);
  // A newly built add, since the one refused above was not kept. Its host is alive by now, so the
  // outcome comes from the picture's own tombstone.
  EXPECT_EQ(apply(add(a, p, 1)), Kind::Tombstoned);
  EXPECT_EQ(apply_image_bytes(conn, p, png).kind, ImageBytesOutcome::Kind::Discarded);
  // A tombstone naming another host than the add is refused.
  std::string q = ulid::mint();
  ASSERT_EQ(apply(add(a, q, 2)), Kind::Applied);
  OpError other = refusal(b.op("image", q, "image_tombstone", {{"item_id", "01J00000000000000000000AT9"}}));
  EXPECT_EQ(other.text(), fmt::format("image_tombstone 的 item_id 与其 add 不一致:01J00000000000000000000AT9 vs {}", kItem));
  ASSERT_EQ(apply(b.op("item", kItem, "tombstone", json::object())), Kind::Applied);
  // A picture id never seen before, so only the item's tombstone can be the cause.
  EXPECT_EQ(apply(add(a, ulid::mint(), 3)), Kind::HostTombstoned);
}

TEST_F(ReplayTest, SecondCreatesAreRefused) {
  create_item(a);
  // Built by b with an op id of its own, so it cannot pass as a Duplicate of a's create.
  OpError item = refusal(b.op("item", kItem, "create", item_create_payload()));
  EXPECT_EQ(item.text(), fmt::format("回放异常:item {} 的 create 撞上已存在的行", kItem));
  const std::string comment = "01J00000000000000000000CM1";
  json payload = {{"item_id", kItem}, {"content", "c"}, {"created_at", "2026-09-01T08:00:00.000Z"}, {"born_device", nullptr}};
  ASSERT_EQ(apply(a.op("comment", comment, "create", payload)), Kind::Applied);
  ASSERT_EQ(apply(a.op("comment", comment, "tombstone", json::object())), Kind::Applied);
  // The logged create still counts after the comment's tombstone, so the answer is a refusal and
  // not Tombstoned. An item whose tombstone came before any create answers Tombstoned instead.
  OpError again = refusal(b.op("comment", comment, "create", payload));
  EXPECT_EQ(again.kind(), OpErrorKind::InvalidOp);
  EXPECT_EQ(again.text(), fmt::format("回放异常:comment {} 已有 create,重复的 create 拒收", comment));
}

}  // namespace
}  // namespace qv::replay
