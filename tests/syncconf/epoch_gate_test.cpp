/*
 * Tests the checks that decide whether a space may sync or write board columns, all of them read
 * from rows in sync_meta. The first group reads a pending identity switch and the refusal it
 * causes; the second compares a held identity with the stored one. The last group covers the board
 * column gate, where board_columns_latch makes the decision, the view reports it without writing,
 * and board_columns_gate acts on it by throwing or by storing a latch. A latch is tied to one
 * account and, once committed, replaces the question whether the peers are ready.
 */
#include "syncconf/epoch_gate.h"

#include <gtest/gtest.h>

#include <map>

#include "base/db.h"
#include "base/error.h"
#include "base/platform/protect.h"
#include "base/sql.h"
#include "fixtures/sync_keys.h"
#include "util/temp_dir.h"

namespace qv::sync::transport {
namespace {

using qv::test::kDeviceId;
constexpr std::string_view kAccountA = "01HZY3M7Q8R9S0T1V2W3X4Y5AA";
constexpr std::string_view kAccountB = "01HZY3M7Q8R9S0T1V2W3X4Y5BB";

using qv::test::kAccKey;
using qv::test::kDevKey;
using qv::test::key_of;

// Gives back the error's text, or an empty string if the body went through, so comparing with ""
// means that nothing was refused. Exceptions that are not an Error pass on and fail the test.
std::string refusal_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& e) {
    return e.what();
  }
  return {};
}

// A space database with the clock's device_id row; keys protected by the test fake.
class EpochGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_protector(platform::fake_protector());
    conn_ = db::open(dir_.file("space.sqlite3"));
    // store_account is given no device id, so the identity takes its id from this row, which has
    // to exist before an identity is loaded.
    exec(conn_, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {kDeviceId});
  }
  void TearDown() override { platform::set_protector(nullptr); }

  Conn& conn() { return conn_; }
  void put(std::string_view key, std::string_view value) { meta_set(conn_, key, value); }
  std::optional<std::string> get(std::string_view key) { return meta_get(conn_, key); }
  void bind(std::string_view account) { store_account(conn_, account, kAccKey, kDevKey, "wss://relay.example", true); }

  // Declared before conn_, so the connection closes before the directory that holds its file goes
  // away.
  test::TempDir dir_;
  Conn conn_;
};

// A state key decides by itself, whatever material lies beside it. Without one, leftover material
// refuses sync, and if both keys are left the text names pending_device_key. The state is matched
// exactly: Prepared with a capital is unknown, and an empty value counts as a state, not as an
// absent one.
TEST_F(EpochGateTest, PendingEpochReadings) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> keys;
    PendingEpoch::Kind kind;
    std::optional<std::string> refusal;
  };
  using K = PendingEpoch::Kind;
  const Case cases[] = {
      {"no switch", {}, K::None, std::nullopt},
      {"only pending_pubkey",
       {{"pending_pubkey", "p"}},
       K::LeftoverMaterial,
       "pending 身份材料残留(pending_pubkey 无状态键):库状态异常,拒绝同步"},
      {"first material key named",
       {{"pending_pubkey", "p"}, {"pending_device_key", "k"}},
       K::LeftoverMaterial,
       "pending 身份材料残留(pending_device_key 无状态键):库状态异常,拒绝同步"},
      {"prepared",
       {{"pending_state", "prepared"}},
       K::Prepared,
       "纪元切换进行中(新身份已备、注册未确认):普通同步已封闸,请完成新身份注册与离线压实"},
      {"registered with its material",
       {{"pending_state", "registered"}, {"pending_device_id", "d"}, {"pending_device_key", "k"}, {"pending_pubkey", "p"}},
       K::Registered,
       "纪元切换进行中(新身份已注册):普通同步已封闸,完成离线压实后自动恢复"},
      {"capital P", {{"pending_state", "Prepared"}}, K::Unrecognized, "pending 身份状态异常:「Prepared」(库损坏?),拒绝同步"},
      {"empty state", {{"pending_state", ""}}, K::Unrecognized, "pending 身份状态异常:「」(库损坏?),拒绝同步"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one database, so the previous row's pending keys have to go first.
    exec(conn(), "DELETE FROM sync_meta WHERE key LIKE 'pending%'");
    for (const auto& [k, v] : c.keys) put(k, v);
    EXPECT_EQ(read_pending_epoch(conn()).kind, c.kind);
    EXPECT_EQ(load_pending_epoch(conn()), c.refusal);
  }
}

TEST_F(EpochGateTest, IdentityCheck) {
  bind(kAccountA);
  const std::optional<SyncIdentity> mine = load_identity(conn());
  ASSERT_TRUE(mine);
  EXPECT_TRUE(identity_unchanged(conn(), kAccountA, kDeviceId, kAccKey, kDevKey));

  Key32 other_dev = kDevKey;
  // Flips one bit in the last byte, so a comparison that stopped early would miss it.
  other_dev[31] ^= 1;
  EXPECT_FALSE(identity_unchanged(conn(), kAccountB, kDeviceId, kAccKey, kDevKey)) << "account";
  EXPECT_FALSE(identity_unchanged(conn(), kAccountA, "01HZY3M7Q8R9S0T1V2W3X4Y5Z7", kAccKey, kDevKey)) << "device";
  // The device key is passed in the account key's place, so a key that is valid elsewhere must not
  // match here.
  EXPECT_FALSE(identity_unchanged(conn(), kAccountA, kDeviceId, kDevKey, kDevKey)) << "account key";
  EXPECT_FALSE(identity_unchanged(conn(), kAccountA, kDeviceId, kAccKey, other_dev)) << "device key";
  SyncIdentity copy = *mine;
  copy.server_url = "ws://other";
  EXPECT_TRUE(copy.same_identity(*mine)) << "the server address takes no part";
  copy.device_key = other_dev;
  EXPECT_FALSE(copy.same_identity(*mine));

  // From here on the connection is the space's shared one, behind its "db" mutex.
  Mutex<Conn> db("db", std::move(conn_));
  // Holds the mutex only for the one change. The identity checks are given the mutex and lock it
  // themselves, so they must be called outside this helper.
  auto with_db = [&](auto&& body) {
    auto guard = db.lock();
    body(*guard);
  };
  EXPECT_FALSE(identity_rotated(db, *mine));
  EXPECT_TRUE(identity_unchanged_locked(db, kAccountA, kDeviceId, kAccKey, kDevKey));

  with_db([](Conn& c) { set_server_url(c, "ws://elsewhere.example/"); });
  EXPECT_FALSE(identity_rotated(db, *mine)) << "a change of server keeps the identity";

  with_db([](Conn& c) { meta_set(c, "pending_state", "prepared"); });
  EXPECT_TRUE(identity_rotated(db, *mine)) << "a pending switch stops the old identity though it is still stored";
  // Removing the state brings the answer back to false: it is read from the database at each call
  // and not remembered.
  with_db([](Conn& c) { exec(c, "DELETE FROM sync_meta WHERE key = 'pending_state'"); });
  EXPECT_FALSE(identity_rotated(db, *mine));

  // From here on the stored identity can't be read in full. Each such case counts as rotated
  // instead of throwing, so work under the old identity stops when in doubt.
  with_db([](Conn& c) { exec(c, "DELETE FROM sync_meta WHERE key = 'k_acc'"); });
  EXPECT_TRUE(identity_rotated(db, *mine)) << "a damaged configuration";
  with_db([](Conn& c) { clear_sync_config(c); });
  EXPECT_TRUE(identity_rotated(db, *mine)) << "unbound";
  with_db([](Conn& c) { exec(c, "DROP TABLE sync_meta"); });
  EXPECT_TRUE(identity_rotated(db, *mine)) << "a database failure";
}

TEST_F(EpochGateTest, GateTable) {
  struct Case {
    const char* name;
    std::optional<std::string_view> bound_to;
    std::map<std::string, std::string> keys;
    // The three flags are, in order, a configuration change in progress, sync configured, and
    // peers ready.
    ColumnGateState state;
    BoardColumnsGate::Kind kind;
  };
  using K = BoardColumnsGate::Kind;
  // A latch is the marker, a space and the account id; a marker without an account does not count,
  // as the last row shows.
  const std::string latch_a = "board_columns_v1 " + std::string(kAccountA);
  // A transition wins over everything, even a valid latch. Next, a space with no account, no
  // leftovers and no configuration is Unbound, whatever the peers say. A latch for the bound
  // account then settles it without the peers. What remains depends on them: ready peers give
  // LatchNow only if there is an account to latch for, so an unbound but configured space stays at
  // Peers.
  const Case cases[] = {
      {"unbound, not configured", std::nullopt, {}, {false, false, false}, K::Unbound},
      {"unbound, peers irrelevant", std::nullopt, {}, {false, false, true}, K::Unbound},
      {"unbound but configured", std::nullopt, {}, {false, true, true}, K::Peers},
      {"leftover bootstrapped_at", std::nullopt, {{"bootstrapped_at", "2024-05-01T00:00:00.000Z"}}, {}, K::Peers},
      {"leftover pending_pubkey", std::nullopt, {{"pending_pubkey", "p"}}, {false, false, true}, K::Peers},
      {"transition while unbound", std::nullopt, {}, {true, false, false}, K::ConfigTransition},
      {"transition beats a latch", kAccountA, {{"board_columns_latch", latch_a}}, {true, true, true},
       K::ConfigTransition},
      {"bound, peers not ready", kAccountA, {}, {false, true, false}, K::Peers},
      {"bound, peers ready", kAccountA, {}, {false, true, true}, K::LatchNow},
      {"bound and latched", kAccountA, {{"board_columns_latch", latch_a}}, {false, false, false}, K::Latched},
      {"latch of account A, bound to B", kAccountB, {{"board_columns_latch", latch_a}}, {false, true, false},
       K::Peers},
      {"latch without account", kAccountA, {{"board_columns_latch", "board_columns_v1"}}, {false, true, false},
       K::Peers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The latch is deleted separately, so that no row inherits one from the row before. The
    // account is stored ahead of the row's own keys, which are then laid on top of it.
    clear_sync_config(conn());
    exec(conn(), "DELETE FROM sync_meta WHERE key = 'board_columns_latch'");
    if (c.bound_to) store_account(conn(), *c.bound_to, kAccKey, kDevKey, "wss://r", false);
    for (const auto& [k, v] : c.keys) put(k, v);

    BoardColumnsGate gate = board_columns_latch(conn(), c.state);
    EXPECT_EQ(gate.kind, c.kind);
    if (c.kind == K::LatchNow) {
      // The caller writes the latch with this id, so it must be the account bound now.
      EXPECT_EQ(gate.account_id, *c.bound_to);
    }

    const auto latch_before = get("board_columns_latch");
    const ColumnGateView view = board_columns_gate_view(conn(), c.state);
    EXPECT_EQ(get("board_columns_latch"), latch_before) << "the view never writes";
    // Unbound, LatchNow and Latched all appear as Allowed, because the view tells only whether a
    // write may go ahead.
    const ColumnGateView expected_view = c.kind == K::ConfigTransition ? ColumnGateView::ConfigTransition
                                         : c.kind == K::Peers          ? ColumnGateView::Peers
                                                                       : ColumnGateView::Allowed;
    EXPECT_EQ(view, expected_view);
    // The gate itself runs last: for LatchNow it stores the latch, which would change the answers
    // checked above. For an allowed write, refusal_text must be empty to match a body that did not
    // throw.
    EXPECT_EQ(refusal_of([&] { board_columns_gate(conn(), c.state); }), refusal_text(expected_view));
  }
}

TEST_F(EpochGateTest, WriteGateLatchBelongsToTheCallersTransaction) {
  bind(kAccountA);
  // Both states are configured and differ only in whether the peers are ready.
  const ColumnGateState ready{false, true, true}, unknown{false, true, false};
  {
    Transaction tx(conn());
    board_columns_gate(conn(), ready);
    EXPECT_EQ(get("board_columns_latch"), "board_columns_v1 " + std::string(kAccountA));
    tx.rollback();  // the board write failed after the gate
  }
  // The rollback takes the latch away together with the failed write, so the next write depends on
  // the peers again. Had the gate committed by itself, the space would be latched with no board
  // write behind it.
  EXPECT_EQ(get("board_columns_latch"), std::nullopt);
  EXPECT_EQ(refusal_of([&] { board_columns_gate(conn(), unknown); }), kPeersNotReadyText);

  {
    Transaction tx(conn());
    board_columns_gate(conn(), ready);
    tx.commit();
  }
  // Latched for good: later writes need no peer information.
  EXPECT_EQ(refusal_of([&] { board_columns_gate(conn(), unknown); }), "");
  // Even a state with no flag set passes, because the stored latch is enough for the bound
  // account.
  EXPECT_EQ(refusal_of([&] { board_columns_gate(conn(), {}); }), "");

  // Bound to another account, the old latch serves nothing; the new account stores its own.
  clear_sync_config(conn());
  bind(kAccountB);
  EXPECT_EQ(refusal_of([&] { board_columns_gate(conn(), unknown); }), kPeersNotReadyText);
  // Replaces the latch of account A with one for B.
  board_columns_gate(conn(), ready);
  EXPECT_EQ(get("board_columns_latch"), "board_columns_v1 " + std::string(kAccountB));
}

TEST_F(EpochGateTest, GateReportsADamagedConfiguration) {
  // An address without an account or keys is neither bound nor unbound. The gate must refuse it
  // with its own text and not let it pass as an unbound space.
  put("server_url", "wss://only-this");
  EXPECT_EQ(refusal_of([&] { board_columns_gate(conn(), {}); }), kPartialConfigText);
  // The view has no value for a damaged configuration, so it throws as well.
  EXPECT_THROW(board_columns_gate_view(conn(), {}), Error);
}

}  // namespace
}  // namespace qv::sync::transport
