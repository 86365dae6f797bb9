/*
 * Tests the state that one space's sync connections share: how it starts, how assemble_engine
 * fills its engine slot, and when it is torn down and built anew. The fixture supplies a space
 * database, loopback links and fake pumps; most tests bind an account, create the shared state and
 * then assemble. assemble_engine returns text only on failure, and nullopt covers both a running
 * engine and a space that is not ready for one, so the tests also look at the slot and the engine
 * flag. The later tests drive the functions that work on this state or beside it: resend debts,
 * the roster gate, the status summary, op batches and snapshot offers.
 */
#include "sync/transport/shared.h"

#include <gtest/gtest.h>

#include "../engine/serve_fixture.h"
#include "base/platform/protect.h"
#include "fixtures/sync_keys.h"
#include "link_fixture.h"
#include "sync/transport/frame_hooks.h"
#include "sync/transport/status_events.h"
#include "syncconf/config.h"

namespace qv::sync::transport {
namespace {

using test::device;


class SharedTest : public ::testing::Test {
 protected:
  // The protector is global to the process and has to be set before bind stores the keys; TearDown
  // takes it away again so that no other test inherits it.
  void SetUp() override { platform::set_protector(platform::fake_protector()); }
  void TearDown() override { platform::set_protector(nullptr); }

  // With bootstrapped false the account is stored but the space counts as incomplete, which is
  // what holds the engine back. The identity is read back from the database, so it matches what
  // the stored rows say.
  void bind(bool bootstrapped) {
    store_account(space.conn, test::kAccountId, test::kAccKey, test::kDevKey, "wss://relay.example", bootstrapped);
    identity = *load_identity(space.conn);
  }
  // The flag, the capabilities and the pumps are shared pointers that the fixture keeps as well,
  // so a test can see through its own copies what SyncShared does to them.
  std::unique_ptr<SyncShared> make_shared(bool lan_enabled = true) {
    return std::make_unique<SyncShared>(SyncSharedInputs{lan_enabled, std::nullopt, engine_flag, peer_caps, pumps});
  }
  // Each call uses up one link sequence number, and a later teardown does not give it back.
  void add_link(SyncShared& shared, const std::string& peer) {
    shared.link_set.attach(*shared.link_set.take_link_seq(), identity.device_id, net.link(peer, 0x20));
  }
  // Logs an image_add for image device(71) on item device(72) without storing any bytes, so the
  // picture is known but missing.
  void add_missing_picture() {
    exec(space.conn,
         "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) VALUES (?1, ?2, 'image', ?3, "
         "'image_add', ?4, 1)",
         {device(70), clock::Hlc{device(4), 1, 0}.encode(), device(71),
          R"({"item_id":")" + device(72) + R"(","seq":1,"bytes":10,"sha256":"00"})"});
  }

  test::ServeSpace space;
  SyncIdentity identity;
  // Starts as true so that StartsEmpty can tell a flag cleared by the construction from one that
  // was never set.
  supervisor::EngineFlag engine_flag = std::make_shared<std::atomic<bool>>(true);
  supervisor::PeerCapsCell peer_caps = std::make_shared<supervisor::PeerCaps>();
  test::Loopback net;  // outlives the pumps that hold its sockets
  // Members are destroyed in reverse order of declaration, so this has to stay below net.
  std::shared_ptr<test::FakePumps> pumps = std::make_shared<test::FakePumps>();
};

TEST_F(SharedTest, StartsEmpty) {
  // Recorded before the construction: the check below shows that capabilities left from earlier do
  // not survive it.
  peer_caps->record(device(3), {"x"});
  auto shared = make_shared();
  EXPECT_FALSE(*engine_flag);
  EXPECT_FALSE(peer_caps->has(device(3), "x"));
  EXPECT_FALSE(shared->engine);
  EXPECT_TRUE(roster_gate_allows(*shared, device(5)));  // the gate starts absent
  EXPECT_FALSE(shared->dials->patrol_instant());
}

TEST_F(SharedTest, NoEngineBeforeTheSpaceIsComplete) {
  bind(false);
  auto shared = make_shared();
  add_link(*shared, "P");
  // The second round starts from the state the first one left, so it shows that waiting for
  // completeness is repeatable and not an error. The link is gone after the first round although
  // no engine was built.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(assemble_engine(*shared, space.conn, identity), std::nullopt);
    EXPECT_FALSE(shared->engine);
    EXPECT_FALSE(*engine_flag);
    EXPECT_EQ(shared->link_set.size(), 0u);
  }
}

TEST_F(SharedTest, TheSameIdentityKeepsEverythingAnotherTearsDown) {
  bind(true);
  auto shared = make_shared();
  ASSERT_EQ(assemble_engine(*shared, space.conn, identity), std::nullopt);
  ASSERT_TRUE(shared->engine);
  EXPECT_TRUE(*engine_flag);
  EXPECT_TRUE(shared->dials->patrol_instant());
  add_link(*shared, "P");
  // Fills the window, the debt and the link set, so that the second assembly has something to lose
  // if it wrongly tears down.
  shared->relay_window.occupy(ImageSupply{"P", "img", "tr", 1, 0});
  shared->resend_debt = 0;
  ops_serve::SharedWorks works = shared->ops_works;
  engine::SyncEngine* engine = &shared->engine->engine;
  // The tick serves as a mark: 42 survives only while the same engine stays in the slot, and a new
  // engine starts at 0.
  engine->tick = 42;

  ASSERT_EQ(assemble_engine(*shared, space.conn, identity), std::nullopt);
  EXPECT_EQ(shared->engine->engine.tick, 42u);
  EXPECT_EQ(shared->link_set.size(), 1u);
  EXPECT_EQ(shared->ops_works, works);
  EXPECT_TRUE(shared->relay_window.busy());

  // Each change touches one part of the identity: a single bit of the account key, the device id,
  // or the account id. Every pass starts from the original identity, so it also differs from the
  // one assembled in the pass before.
  for (auto change : std::vector<std::function<void(SyncIdentity&)>>{
           [](SyncIdentity& id) { id.k_acc[0] ^= 1; }, [](SyncIdentity& id) { id.device_id = device(9); },
           [](SyncIdentity& id) { id.account_id = "01BX5ZZKBKACTAV9WEVGEMMVRZ"; }}) {
    SyncIdentity other = identity;
    change(other);
    // The previous teardown emptied the link set, so each pass needs a new link, a new mark and
    // the current works pointer to compare against.
    add_link(*shared, "P");
    shared->engine->engine.tick = 42;
    works = shared->ops_works;
    ASSERT_EQ(assemble_engine(*shared, space.conn, other), std::nullopt);
    ASSERT_TRUE(shared->engine);
    EXPECT_EQ(shared->engine->engine.tick, 0u);  // assembled anew
    EXPECT_EQ(shared->link_set.size(), 0u);
    EXPECT_NE(shared->ops_works, works);
    // The engine and the shared state must point at the same new works, or one side would change a
    // set that the other never sees.
    EXPECT_EQ(shared->engine->engine.works, shared->ops_works);
    EXPECT_FALSE(shared->relay_window.busy());
    EXPECT_FALSE(shared->resend_debt);
  }
  // Counters are never reset by a teardown.
  EXPECT_EQ(shared->link_set.next_link_seq(), 4u);
  // One occupy makes the next ticket 1. The link number above is 4 because one link was attached
  // before the loop and one in each of its three passes.
  EXPECT_EQ(shared->relay_window.next_ticket(), 1u);
}

TEST_F(SharedTest, ALanEnabledSpaceStillListsItsMissingPictures) {
  bind(true);
  add_missing_picture();
  auto shared = make_shared(true);
  ASSERT_EQ(assemble_engine(*shared, space.conn, identity), std::nullopt);
  // The set holds the image's id, device(71), and not the id of the item it belongs to,
  // device(72).
  EXPECT_EQ(shared->engine->engine.missing_images, std::set<std::string>{device(71)});
  EXPECT_FALSE(shared->engine->engine.images_off);
}

TEST_F(SharedTest, AssemblyFailureLeavesTheSlotEmpty) {
  bind(true);
  auto shared = make_shared();
  // Removing a table that the assembly reads forces a failure halfway. The returned text names the
  // failed read and carries SQLite's own message.
  exec(space.conn, "DROP TABLE sync_quarantine");
  EXPECT_EQ(assemble_engine(*shared, space.conn, identity),
            "引擎装配失败:读 sync_quarantine(no such table: sync_quarantine)");
  EXPECT_FALSE(shared->engine);
  EXPECT_FALSE(*engine_flag);
}

TEST_F(SharedTest, ResendDebtAndRosterGate) {
  auto shared = make_shared();
  EXPECT_EQ(open_resend_debt(*shared), std::nullopt);
  EXPECT_EQ(open_resend_debt(*shared), std::nullopt);
  EXPECT_EQ(shared->resend_debt, 1u);
  // The counter is at its end, so the next call fails even though a debt is already open. The open
  // debt stays at 1: it is neither cleared nor replaced by a wrapped number.
  shared->next_resend_debt = UINT64_MAX;
  EXPECT_EQ(open_resend_debt(*shared), "内部错:对账重发债的发号器耗尽");
  EXPECT_EQ(shared->resend_debt, 1u);

  // Until a set is put in, the gate lets everyone through; from then on only its members pass. The
  // second check goes through lan_net on the same cell, so both readers follow one roster.
  shared->roster_gate->lock()->emplace(std::set<std::string>{device(1)});
  EXPECT_TRUE(roster_gate_allows(*shared, device(1)));
  EXPECT_FALSE(lan_net::roster_gate_admits(shared->roster_gate, device(2)));
}

TEST_F(SharedTest, LinkSummaryCountsLinksAndMirrorsTheEngine) {
  bind(true);
  auto shared = make_shared();
  SyncStatus status;
  // Old values go in first, because a refresh has to replace what is there and not just add to it.
  status.frozen = {"old"};
  status.suspended = 3;
  status.poison_breaker = "x";
  add_link(*shared, "B");
  add_link(*shared, "A");
  refresh_link_summary(*shared, status);  // no engine: the engine fields clear
  EXPECT_EQ(status.lan_peers, 2u);
  EXPECT_EQ(*shared->link_set.active_view()->lock(), (std::set<std::string>{"A", "B"}));
  EXPECT_TRUE(status.frozen.empty());
  EXPECT_EQ(status.suspended, 0u);
  EXPECT_FALSE(status.poison_breaker);

  ASSERT_EQ(assemble_engine(*shared, space.conn, identity), std::nullopt);  // tears the links down
  // Only the origins reach the status, in sorted order and without their reasons. A slot with a
  // wait reason adds one to the suspended count.
  shared->engine->engine.frozen = {{"Z", "r"}, {"M", "r"}};
  shared->engine->engine.quarantined = {"Q"};
  shared->engine->engine.slots["S"].wait_reason = "等";
  refresh_link_summary(*shared, status);
  EXPECT_EQ(status.lan_peers, 0u);
  EXPECT_TRUE(shared->link_set.active_view()->lock()->empty());
  EXPECT_EQ(status.frozen, (std::vector<std::string>{"M", "Z"}));
  EXPECT_EQ(status.quarantined, std::vector<std::string>{"Q"});
  EXPECT_EQ(status.suspended, 1u);
}

TEST_F(SharedTest, APeerUnknownAgainInANewSessionIsCancelledOnce) {
  bind(true);
  auto shared = make_shared();
  auto status = std::make_shared<Mutex<SyncStatus>>("sync status");
  auto [events, received] = rt::unbounded_channel<SyncEvent>();
  drop_unknown_catchups(*shared, status, events, device(1));  // no engine: nothing
  ASSERT_EQ(assemble_engine(*shared, space.conn, identity), std::nullopt);
  // Gives device(1) a piece of work, so that there is a supply to cancel once a session exists.
  ops_serve::ensure_work(*ops_serve::lock_works(*shared->ops_works), device(1), 0);
  drop_unknown_catchups(*shared, status, events, device(1));  // no session yet: nothing
  // Three different sessions in which the peer is still unknown must lead to a single published
  // warning.
  for (uint64_t session = 1; session <= 3; ++session) {
    shared->engine->engine.relay_session = session;
    drop_unknown_catchups(*shared, status, events, device(1));
  }
  // The warning says that the session changed, the device is still unknown, and its op catch-up
  // supply was cancelled.
  EXPECT_EQ(status->lock()->lan_warning, "换了一条会话仍不认识 " + device(1) + ":已取消它的 op 追赶供流");
  EXPECT_TRUE(received.try_recv());
  EXPECT_FALSE(received.try_recv());  // the same warning again publishes nothing
}

// --- take_ops_batch over the space's shared connection --------------------------------------------

TEST_F(SharedTest, TakingBatches) {
  bind(true);
  space.put_ops(device(10), 1, 3);
  // The connection moves into the context, so from here on the database is reached only through
  // context.db.
  OpSupplyContext context{identity, supervisor::make_shared_db(std::move(space.conn)), ops_serve::make_works(),
                          std::make_shared<rt::WakeSignal>(), std::nullopt};
  auto take = [&] { return take_ops_batch(context, device(1)).kind; };
  EXPECT_TRUE(std::holds_alternative<OpsBatchOutcome::Idle>(take()));

  ops_serve::register_catchup(*ops_serve::lock_works(*context.works), device(1), device(10), 1, 0);
  auto first = take();
  ASSERT_TRUE(std::holds_alternative<OpsBatchOutcome::Batch>(first));
  // This refers into first, which therefore has to stay alive: it holds the credential for the
  // batch in flight.
  OpSupply& supply = std::get<OpsBatchOutcome::Batch>(first).supply;
  EXPECT_EQ(supply.target, device(1));
  EXPECT_EQ(supply.ops.origin, device(10));
  EXPECT_EQ(supply.ops.ops.size(), 3u);
  // The credential is still open, so the same target gets no second batch. The commit below ends
  // that step and frees the way for the next catch-up.
  EXPECT_TRUE(std::holds_alternative<OpsBatchOutcome::Busy>(take()));
  supply.credential.commit();

  // A catch-up past the end reads nothing: its step is settled at once.
  ops_serve::register_catchup(*ops_serve::lock_works(*context.works), device(1), device(10), 50, 0);
  EXPECT_TRUE(std::holds_alternative<OpsBatchOutcome::Settled>(take()));
  EXPECT_TRUE(std::holds_alternative<OpsBatchOutcome::Idle>(take()));

  // No work is left, and the call just before answered Idle. IdentityChanged now shows that the
  // identity check comes ahead of the search for work, and that a pending switch is enough to fail
  // it.
  meta_set(*context.db->lock(), "pending_state", "prepared");
  EXPECT_TRUE(std::holds_alternative<OpsBatchOutcome::IdentityChanged>(take()));
}

TEST_F(SharedTest, SnapshotOfferWaitsForPictureBytes) {
  bind(true);
  add_missing_picture();
  // No snapshot is prepared while a picture's bytes are missing; nullopt means there is nothing to
  // offer yet.
  EXPECT_EQ(prepare_boot_snapshot(space.conn, space.dir.file("boot")), std::nullopt);

  std::filesystem::path file = space.dir.file("offer.snap");
  { std::ofstream(file) << "x"; }
  // The state owns both the path and an open stream on a real file, so the test can see that
  // discarding clears the state and also deletes the file.
  std::optional<BootSendState> sending{BootSendState{device(3), boot::BootSnapshot{file, 1, {}}, std::ifstream(file)}};
  discard_partial_file(sending);
  EXPECT_FALSE(sending);
  EXPECT_FALSE(std::filesystem::exists(file));
  discard_partial_file(sending);  // nothing left: nothing happens

  // The refusal goes back to the requester and names the image and the transfer; the request's
  // last field, 2, is not repeated.
  auto deny = blob_deny(ChunkRequest{device(4), "img", "tr", 2});
  EXPECT_EQ(deny.to, device(4));
  EXPECT_EQ(std::get<engine::Msg::BlobDeny>(deny.msg.kind), (engine::Msg::BlobDeny{"img", "tr"}));
}

}  // namespace
}  // namespace qv::sync::transport
