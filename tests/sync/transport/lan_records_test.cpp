/*
 * Exercises the LAN records kept in a space's sync_meta table, the start, stop and replan calls
 * that work with a LAN seat, and the sealing of a LAN frame. The record tests write through the
 * store functions or straight into the table with meta_set and then read back, so the key layout
 * is pinned along with the values. The presence tests pass a FakeSeat that counts calls and can
 * refuse to open. They share one SyncShared, and start_lan sets its listen record only after an
 * engine has been assembled.
 */
#include "sync/transport/lan_records.h"

#include <gtest/gtest.h>

#include "../engine/serve_fixture.h"
#include "base/error.h"
#include "base/platform/protect.h"
#include "fixtures/sync_keys.h"
#include "link_fixture.h"
#include "sync/codec/crypto.h"
#include "sync/transport/status_events.h"

namespace qv::sync::transport {
namespace {

using test::device;


// Everything but seq and conflict is fixed, so two adverts built here compare equal exactly when
// those two arguments match.
lan::LanPeerAd ad(uint64_t seq, bool conflict = false) {
  return lan::LanPeerAd{Bytes(32, 0x42), conflict, seq, lan::LanListen{4100, {"192.168.1.9"}}, 1700000000000};
}

// Reads the raw stored text past the record parsers; an absent key gives nullopt.
std::optional<std::string> meta(const Conn& conn, std::string_view key) { return meta_get(conn, key); }

// The fake protector is taken out again after each test so that no later test inherits it.
class LanRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_protector(platform::fake_protector()); }
  void TearDown() override { platform::set_protector(nullptr); }
  test::ServeSpace space;
};

TEST_F(LanRecordsTest, StoredAdvertsRoundTripInKeyOrder) {
  // Device 9 is written before device 2, so the order checked below comes from the keys and not
  // from insertion.
  store_lan_peer_ad(space.conn, device(9), ad(3, true));
  store_lan_peer_ad(space.conn, device(2), ad(5));
  store_lan_peer_ad(space.conn, device(9), ad(4, true));  // replaces
  EXPECT_EQ(count_lan_peer_ads(space.conn), 2);
  PeerAdList all = list_lan_peer_ads(space.conn);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, device(2));
  EXPECT_EQ(all[1].second, ad(4, true));
  // Device 9 is listed because its advert carries the conflict flag; device 2's does not.
  EXPECT_EQ(lan_disabled_peers(space.conn), std::vector<std::string>{device(9)});
  EXPECT_FALSE(load_lan_peer_ad(space.conn, device(7)));

  // Upper-case hex reads like its lower-case form.
  std::string upper = *meta(space.conn, "lan_peer:" + device(2));
  // The cast to unsigned char matters because toupper is undefined for negative char values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  meta_set(space.conn, "lan_peer:" + device(2), upper);
  EXPECT_EQ(*load_lan_peer_ad(space.conn, device(2)), ad(5));
}

TEST_F(LanRecordsTest, ADamagedAdvertFailsTheListing) {
  store_lan_peer_ad(space.conn, device(2), ad(5));
  // Three hex digits cannot make whole bytes. One such row fails the whole listing, although
  // device 2's advert is intact, and the error names the peer whose row is damaged.
  meta_set(space.conn, "lan_peer:" + device(3), "abc");
  try {
    list_lan_peer_ads(space.conn);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), device(3) + " 的局域网通告缓存不是 hex:不是偶数长度的 hex:3 字符");
  }
}

// A key that matches the prefix only when case is folded belongs to nobody: it is not counted, not
// listed and survives the owner check, and nothing panics.
TEST_F(LanRecordsTest, PrefixIsMatchedByteForByte) {
  store_lan_peer_ad(space.conn, device(2), ad(5));
  meta_set(space.conn, "LAN_PEER:x", "zz");
  // In SQL LIKE an underscore matches any one character, so a prefix match by pattern would also
  // take this key.
  meta_set(space.conn, "lanXpeer:y", "zz");
  EXPECT_EQ(count_lan_peer_ads(space.conn), 1);
  EXPECT_EQ(list_lan_peer_ads(space.conn).size(), 1u);
  SyncIdentity id;
  id.account_id = std::string(test::kAccountId);
  id.device_id = device(0);
  // This test recorded no owner before, yet the call still drops device 2's advert.
  set_lan_ad_owner(space.conn, id);
  EXPECT_EQ(count_lan_peer_ads(space.conn), 0);
  EXPECT_EQ(meta(space.conn, "LAN_PEER:x"), "zz");
  EXPECT_EQ(meta(space.conn, "lanXpeer:y"), "zz");
}

TEST_F(LanRecordsTest, OwnerChangeDropsRecordsTogether) {
  SyncIdentity id;
  id.account_id = std::string(test::kAccountId);
  id.device_id = device(0);
  set_lan_ad_owner(space.conn, id);
  store_lan_peer_ad(space.conn, device(2), ad(5));
  // Written by hand so that the sequence can be seen to stay or go along with the adverts.
  meta_set(space.conn, "lan_ad_seq", "7");

  set_lan_ad_owner(space.conn, id);  // unchanged: nothing goes
  EXPECT_EQ(count_lan_peer_ads(space.conn), 1);
  EXPECT_EQ(meta(space.conn, "lan_ad_seq"), "7");

  // The owner is stored as account/device, so a new device id under the same account already
  // counts as a change. The sequence goes with the adverts; an absent one starts again at 1, as
  // the cases in the next test show.
  id.device_id = device(1);
  set_lan_ad_owner(space.conn, id);
  EXPECT_EQ(count_lan_peer_ads(space.conn), 0);
  EXPECT_FALSE(meta(space.conn, "lan_ad_seq"));
  EXPECT_EQ(meta(space.conn, "lan_ad_owner"), std::string(test::kAccountId) + "/" + device(1));
}

TEST_F(LanRecordsTest, AdSeqIsCanonicalAndNeverWraps) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<uint64_t> next;  // none: refused with error, stored value kept
    std::string error;
  };
  // An absent row counts as 0 and gives 1; "41" gives 42. 18446744073709551614 is the last value
  // that can still be advanced: its successor, the uint64_t maximum, is handed out once and then
  // refused as exhausted. One above that maximum does not parse and is reported as out of range
  // instead.
  const std::vector<Case> cases = {
      {std::nullopt, 1, ""},
      {"41", 42, ""},
      {"0", 1, ""},
      {"18446744073709551614", 18446744073709551615ull, ""},
      {"007", std::nullopt, "lan_ad_seq 有前导零(非规范形):\"007\""},
      {"", std::nullopt, "lan_ad_seq 不是十进制无符号整数:\"\""},
      {"-1", std::nullopt, "lan_ad_seq 不是十进制无符号整数:\"-1\""},
      {"18446744073709551616", std::nullopt, "lan_ad_seq 越界:\"18446744073709551616\""},
      {"18446744073709551615", std::nullopt, std::string(kLanAdSeqExhausted)},
  };
  for (const Case& c : cases) {
    // The cases share one database, so the previous row must go first; the absent case depends on
    // there being no row.
    exec(space.conn, "DELETE FROM sync_meta WHERE key = 'lan_ad_seq'");
    if (c.stored) meta_set(space.conn, "lan_ad_seq", *c.stored);
    if (c.next) {
      // The call both returns the new number and stores it, so the next call continues from there.
      EXPECT_EQ(lan_ad_seq(space.conn), *c.next) << c.stored.value_or("(absent)");
      EXPECT_EQ(meta(space.conn, "lan_ad_seq"), std::to_string(*c.next));
    } else {
      try {
        lan_ad_seq(space.conn);
        ADD_FAILURE() << *c.stored;
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      // A refusal must leave the stored text as it was, not repair or reset it.
      EXPECT_EQ(meta(space.conn, "lan_ad_seq"), c.stored);
    }
  }
}

TEST(ListenRecord, PrivateAddressesOnlyFirstEight) {
  // Neither address is in a private range (the second is link-local), so the record keeps its port
  // but has no addresses.
  std::vector<lan::IfaceNet> ifaces = {{{203, 0, 113, 4}, 24}, {{169, 254, 3, 3}, 16}};
  EXPECT_EQ(listen_record(4100, ifaces), (lan::LanListen{4100, {}}));
  for (uint8_t i = 1; i <= 10; ++i) ifaces.push_back({{10, 0, 0, i}, 24});
  // Also private, but the eleventh candidate after the ten above. The cap keeps the first eight in
  // interface order, so it is cut off with the last two of the ten.
  ifaces.push_back({{172, 16, 0, 1}, 12});
  lan::LanListen got = listen_record(4100, ifaces);
  ASSERT_EQ(got.addrs.size(), 8u);
  EXPECT_EQ(got.addrs.front(), "10.0.0.1");
  EXPECT_EQ(got.addrs.back(), "10.0.0.8");
}

// A LAN seat that records what the presence asked of it.
class FakeSeat final : public LanSeat {
 public:
  // One private and one public interface: just the first may appear in a listen record.
  std::vector<lan::IfaceNet> ifaces = {{{192, 168, 1, 20}, 24}, {{8, 8, 8, 8}, 8}};
  // While set, opening throws this text before the counter moves, so opened counts successful
  // opens.
  std::optional<std::string> refuse;
  int opened = 0, released = 0, planned = 0;
  std::vector<lan::IfaceNet> listen_addrs() override { return ifaces; }
  uint16_t open_runtime_seat(const SyncIdentity&, const supervisor::SharedDb&, SyncShared&) override {
    if (refuse) throw Error(*refuse);
    ++opened;
    return 4100;
  }
  void release_seats() override { ++released; }
  void plan_dials(const SyncIdentity&, const supervisor::SharedDb&, SyncShared&, bool) override { ++planned; }
};

// SetUp leaves the engine out on purpose, so that a test can call start_lan before assemble().
class LanPresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_protector(platform::fake_protector());
    // The account has to be stored before its identity can be loaded, and the connection is moved
    // away last. From then on the database is reached through db, not space.conn.
    store_account(space.conn, test::kAccountId, test::kAccKey, test::kDevKey, "wss://relay.example", true);
    identity = *load_identity(space.conn);
    db = supervisor::make_shared_db(std::move(space.conn));
  }
  void TearDown() override { platform::set_protector(nullptr); }
  void assemble() {
    // The connection stays locked while the engine is assembled, and the lock ends with this
    // helper.
    auto conn = db->lock();
    ASSERT_FALSE(assemble_engine(shared, *conn, identity));
  }

  test::ServeSpace space;
  SyncIdentity identity;
  supervisor::SharedDb db;
  supervisor::StatusCell status = std::make_shared<Mutex<SyncStatus>>("sync status");
  std::pair<EventSender, rt::UnboundedReceiver<SyncEvent>> events = rt::unbounded_channel<SyncEvent>();
  SyncShared shared{SyncSharedInputs{true, std::nullopt, std::make_shared<std::atomic<bool>>(false),
                                     std::make_shared<supervisor::PeerCaps>(), std::make_shared<test::FakePumps>()}};
  std::shared_ptr<FakeSeat> seat = std::make_shared<FakeSeat>();
};

TEST_F(LanPresenceTest, StartNeedsAnEngineAndShowsRefusals) {
  start_lan(seat, shared, db, status, events.first, identity);  // no engine yet
  EXPECT_FALSE(shared.link_set.listen);
  // Without an engine the seat is released rather than opened.
  EXPECT_EQ(seat->released, 1);
  assemble();
  start_lan(seat, shared, db, status, events.first, identity);
  EXPECT_EQ(shared.link_set.listen, (lan::LanListen{4100, {"192.168.1.20"}}));
  // A refusal after a successful start must also withdraw the listen record left by that start,
  // and its text reaches lan_warning unchanged.
  seat->refuse = "本 runtime 的局域网席位已撤销(空间正在停机或重置)";
  start_lan(seat, shared, db, status, events.first, identity);
  EXPECT_FALSE(shared.link_set.listen);
  EXPECT_EQ(status->lock()->lan_warning, seat->refuse);
  stop_lan(seat, shared, status, events.first);
  EXPECT_FALSE(shared.engine);
  // The count was 1 after the first start, so the three calls since then released the seat once in
  // total.
  EXPECT_EQ(seat->released, 2);
}

TEST_F(LanPresenceTest, SecondReplanSendsNoHello) {
  assemble();
  AdRecord ads(true);
  EXPECT_FALSE(replan_lan(db, status, events.first, identity, seat, shared, &ads).empty());
  ASSERT_TRUE(std::holds_alternative<lan::LanListen>(ads.advertised));
  EXPECT_EQ(std::get<lan::LanListen>(ads.advertised), (lan::LanListen{4100, {"192.168.1.20"}}));
  // The record in ads already equals the current listen record, so there is nothing to send. Dials
  // are still planned, which is why the count reaches 2.
  EXPECT_TRUE(replan_lan(db, status, events.first, identity, seat, shared, &ads).empty());
  EXPECT_EQ(seat->planned, 2);
  seat->ifaces.push_back({{10, 1, 1, 1}, 8});  // the listen record changed: advertise again
  EXPECT_FALSE(replan_lan(db, status, events.first, identity, seat, shared, &ads).empty());
  // With no AdRecord passed, the replan returns nothing to send.
  EXPECT_TRUE(replan_lan(db, status, events.first, identity, seat, shared, nullptr).empty());
}

TEST(SealLanFrame, LabelFollowsTheMessageKind) {
  struct Case {
    engine::Msg msg;
    KeyKind kind;
  };
  const std::vector<Case> cases = {{engine::Msg{engine::Msg::Want{}}, KeyKind::Ctl},
                                   {engine::Msg{engine::Msg::BlobDeny{}}, KeyKind::Blob}};
  for (const Case& c : cases) {
    const std::string from = device(1);
    Frame frame = seal_lan_frame(test::kAccKey, test::kAccountId, from, "*", c.msg);
    std::span<const uint8_t> body(*frame);
    // The frame begins with its length prefix, which must be skipped before decoding. body is a
    // view into frame, so frame has to outlive it.
    lan::LanWire wire = lan::decode_wire(body.subspan(lan::kLengthPrefixBytes), true);
    const auto& f = std::get<lan::LanWire::Frame>(wire.kind);
    EXPECT_EQ(f.to, "*");
    // The header is rebuilt as a receiver would, with the kind expected for this message; getting
    // an engine::Msg back shows that the frame was sealed under that label.
    crypto::SealHeader header{test::kAccountId, from, "*", c.kind};
    EXPECT_TRUE(std::holds_alternative<engine::Msg>(crypto::open<engine::Msg>(test::kAccKey, header, f.blob)));
  }
}

}  // namespace
}  // namespace qv::sync::transport
