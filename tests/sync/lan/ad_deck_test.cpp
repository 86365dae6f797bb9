/*
 * Checks how LAN adverts are parsed, judged, stored, answered and numbered, from pure functions up
 * to sealed frames. The table tests call parse_ad_seq and check_ad without a database. AdDeckTest
 * then puts a LanAdverts on a real space; its tests feed it peer adverts and read the effect from
 * the returned outputs, the stored records, the status warning and the dial planner's patrol
 * instant. The session record `ad` carries what was answered, greeted and reported from one call
 * to the next, so the order of calls within a test matters. The later fixtures add a full cache
 * and delivery through a deck.
 */
#include "sync/lan/ad_deck.h"

#include <gtest/gtest.h>

#include "../deck/deck_fixture.h"
#include "base/error.h"
#include "sync/lan/ad_cache.h"
#include "sync/transport/lan_records.h"
#include "sync/transport/signing.h"

namespace qv::test {
namespace {

namespace ad = sync::transport::ad_deck;
using sync::lan::AdIgnore;
using sync::lan::AdKind;
using sync::lan::AdReject;
using sync::lan::AdStore;
using sync::lan::LanAd;
using sync::lan::LanListen;
using sync::lan::LanPeerAd;

// In milliseconds, like kDay. The tests subtract at most 41 days from it, so the unsigned ages do
// not wrap.
constexpr uint64_t kWall = 1'800'000'000'000;
constexpr uint64_t kDay = 86'400'000;

// Derives a real public key from the seed, because check_ad rejects 32 bytes that are no curve
// point. Another seed gives another key, which is how the tests provoke a key conflict.
Bytes point(uint8_t seed) {
  tr::Key32 k = key_of(seed);
  tr::PublicKey p = tr::device_signing_key(k);
  return Bytes(p.begin(), p.end());
}

// The defaults keep key and listener fixed, so advert(4) after advert(3) differs in its number
// alone, and advert(4, 2) brings a changed key.
LanAd advert(uint64_t seq, uint8_t key = 1, std::optional<LanListen> listen = LanListen{24618, {"192.168.1.30"}}) {
  return LanAd{point(key), seq, std::move(listen)};
}

// --- the pure checks ---------------------------------------------------------------------------

TEST(ParseAdSeq, AcceptsOnlyCanonicalDecimal) {
  struct Case {
    std::string text;
    std::optional<uint64_t> value;
    std::string error;
  };
  // The limits sit side by side: UINT64_MAX parses and the number one above it is out of range;
  // "0" is canonical while "007" is not. The rejected text is quoted in the message, with a line
  // break escaped.
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"7", 7, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"007", std::nullopt, "lan_ad_seq 有前导零(非规范形):\"007\""},
      {"+7", std::nullopt, "lan_ad_seq 不是十进制无符号整数:\"+7\""},
      {"", std::nullopt, "lan_ad_seq 不是十进制无符号整数:\"\""},
      {"7\n", std::nullopt, "lan_ad_seq 不是十进制无符号整数:\"7\\n\""},
      {"18446744073709551616", std::nullopt, "lan_ad_seq 越界:\"18446744073709551616\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.value) {
      EXPECT_EQ(sync::lan::parse_ad_seq(c.text), *c.value);
      continue;
    }
    try {
      sync::lan::parse_ad_seq(c.text);
      // Reached when nothing was thrown. The try block stands in for EXPECT_THROW because the
      // message itself is compared below.
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(CheckAd, LimitsKeysAndSequence) {
  // Exactly at the length limit; one more character makes the 46-byte case. Forty-five ones are no
  // IP address, yet the first case accepts them, so check_ad measures the text without parsing it.
  const std::string addr45(45, '1');
  // Received a day before kWall, so that an update, which must carry kWall, can be told from a
  // record left as it was.
  const LanPeerAd kept{point(1), false, 5, LanListen{24618, {"192.168.1.30"}}, kWall - kDay};
  LanPeerAd conflicted = kept;
  conflicted.key_conflict = true;
  Bytes not_point(32, 0);
  // Ed25519 encodes y with the low byte first. The array has the right length, so it passes the
  // length check and fails at the point check.
  not_point[0] = 2;  // y = 2 is no curve point
  struct Case {
    std::string name;
    std::optional<LanPeerAd> stored;
    LanAd ad;
    bool via_lan = false;
    std::string expect;  // "ignore", "first", "update", "conflict" or the rejection
  };
  // The last rows also fix the order of the checks. A changed key counts before number and port:
  // number 1 against the stored 5, with port 0, is still a conflict. A record already in conflict
  // ends the check before the 31-byte key is looked at.
  const std::vector<Case> cases = {
      {"first, 8 addresses of 45 bytes", std::nullopt, advert(1, 1, LanListen{9, std::vector(8, addr45)}), false,
       "first"},
      {"first without a listener", std::nullopt, advert(1, 1, std::nullopt), false, "first"},
      {"over a LAN link", std::nullopt, advert(1), true, "ignore"},
      {"9 addresses", std::nullopt, advert(1, 1, LanListen{9, std::vector(9, std::string("10.0.0.1"))}), false,
       "通告地址条数超上限"},
      {"a 46-byte address", std::nullopt, advert(1, 1, LanListen{9, {addr45 + "1"}}), false, "通告地址文本超上限"},
      {"port 0", std::nullopt, advert(1, 1, LanListen{0, {"10.0.0.1"}}), false, "通告端口为 0"},
      {"31-byte key", std::nullopt, LanAd{Bytes(31, 1), 1, std::nullopt}, false, "通告公钥长度不是 32B"},
      {"no point", std::nullopt, LanAd{not_point, 1, std::nullopt}, false, "通告公钥不是合法 Ed25519 曲线点"},
      {"newer", kept, advert(6), false, "update"},
      {"same number", kept, advert(5), false, "ignore"},
      {"older", kept, advert(4), false, "ignore"},
      {"another key, even older and with port 0", kept, advert(1, 2, LanListen{0, {}}), false, "conflict"},
      {"after a conflict, the old key", conflicted, advert(9), false, "ignore"},
      {"after a conflict, a bad key", conflicted, LanAd{Bytes(31, 1), 9, std::nullopt}, false, "ignore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sync::lan::AdOutcome out = sync::lan::check_ad(c.stored, c.ad, c.via_lan, kWall);
    if (auto* reject = std::get_if<AdReject>(&out)) {
      EXPECT_EQ(reject->reason, c.expect);
    } else if (std::holds_alternative<AdIgnore>(out)) {
      // Comparing with the expected word, rather than just failing, makes a wrong outcome print
      // what was expected instead.
      EXPECT_EQ("ignore", c.expect);
    } else {
      const AdStore& store = std::get<AdStore>(out);
      // Indexed by the numeric value of AdKind, so this list must stay in the order of that enum.
      const char* names[] = {"first", "update", "conflict"};
      EXPECT_EQ(names[static_cast<int>(store.kind)], c.expect);
      if (store.kind == AdKind::Conflict) {
        // Built from `kept`, which works because the one conflict case has `kept` as its stored
        // record. A new conflict case with another stored record would need its own expectation.
        LanPeerAd marked = kept;
        marked.key_conflict = true;
        EXPECT_EQ(store.record, marked);  // the first key and everything else stay
      } else {
        // A first advert and an update give the same record: everything comes from the advert plus
        // the current time, and nothing is merged from the stored one.
        EXPECT_EQ(store.record, (LanPeerAd{c.ad.pubkey, false, c.ad.ad_seq, c.ad.listen, kWall}));
      }
    }
  }
}

// --- the session's advert side on a real space -------------------------------------------------

class AdDeckTest : public DeckTest {
 protected:
  // Holds the database lock while `f` runs. The plain `auto` return type yields a copy, so the
  // result can be used after the lock is released.
  template <class F>
  auto with_db(F&& f) {
    auto conn = db->lock();
    return f(*conn);
  }

  // The body runs after the member initialisers, so `lan_adverts` already exists when the engine
  // is assembled and the owner of the advert records is set.
  AdDeckTest() {
    assemble();
    with_db([&](const Conn& c) { tr::set_lan_ad_owner(c, identity); });
  }
  std::optional<LanPeerAd> kept(const std::string& peer) {
    return with_db([&](const Conn& c) { return tr::load_lan_peer_ad(c, peer); });
  }
  // Records that cannot be decoded count too: the damaged-record test deletes one good record,
  // plants a bad one and still reads 64.
  int64_t kept_count() {
    return with_db([&](const Conn& c) { return tr::count_lan_peer_ads(c); });
  }
  // Writes the record directly, past check_ad and on_peer_ad, so a test can set up ages and
  // conflict flags without playing the adverts that lead there.
  void keep(const std::string& peer, const LanPeerAd& a) {
    with_db([&](const Conn& c) { tr::store_lan_peer_ad(c, peer, a); });
  }
  // Hellos in the outputs, by recipient.
  static std::vector<std::string> hello_targets(const EngineOutputs& outs) {
    std::vector<std::string> to;
    for (const auto& o : outs)
      if (auto* s = std::get_if<sync::engine::EngineOutput::Send>(&o.kind))
        if (std::holds_alternative<Msg::Hello>(s->msg.kind)) to.push_back(s->to);
    return to;
  }
  // Beware of the flags: here `to_me` comes before `via_lan`, while on_peer_ad takes them the
  // other way round. Each call uses the same session record `ad`, so an answer or a warning given
  // once affects later calls.
  EngineOutputs take(const std::string& sender, LanAd a, bool to_me = false, bool via_lan = false) {
    return lan_adverts.on_peer_ad(ad, sender, std::move(a), via_lan, to_me);
  }
  std::string warning() { return status_now().lan_warning.value_or(""); }

  // Read through the lambda below at the time of each call, so raising it in the middle of a test
  // moves the clock of the existing `lan_adverts`.
  uint64_t wall = kWall;
  // `ad::` names the namespace although the fixture also has a member `ad`, because lookup before
  // `::` passes over objects.
  ad::LanAdverts lan_adverts{ad::AdSpace{db, status, channel.first, identity, *host, [this] { return wall; }}};
};


TEST_F(AdDeckTest, ReplyRuleAndWhatIsKept) {
  // A first advert is answered even when sent to "*", and wakes the dial planner.
  host->dials->set_patrol_instant(now + std::chrono::hours(1));
  EXPECT_EQ(hello_targets(take(kDeckPeer, advert(3))), std::vector<std::string>{kDeckPeer});
  EXPECT_EQ(kept(kDeckPeer), (LanPeerAd{point(1), false, 3, LanListen{24618, {"192.168.1.30"}}, kWall}));
  // The instant was an hour ahead, so finding it at `now` shows that storing the advert pulled the
  // next dial pass forward.
  EXPECT_EQ(host->dials->patrol_instant(), now);

  // The same advert again: nothing written, nothing sent; addressed to this device: answered once.
  wall += 1000;
  EXPECT_TRUE(take(kDeckPeer, advert(3)).empty());
  EXPECT_EQ(hello_targets(take(kDeckPeer, advert(3), true)), std::vector<std::string>{kDeckPeer});
  // The one answer to an addressed Hello was spent on the line above, and an older number does not
  // earn another.
  EXPECT_TRUE(take(kDeckPeer, advert(2), true).empty());
  // The clock has moved on by 1000 ms, so a repeat that refreshed the record would show here.
  EXPECT_EQ(kept(kDeckPeer)->received_at, kWall);

  // Over a LAN link: nothing at all, even a newer one addressed to this device.
  const std::string other = device(10);
  EXPECT_TRUE(take(other, advert(1), true, true).empty());
  EXPECT_FALSE(kept(other));

  // A newer one is kept, a listener-less one too; the own id is never taken in.
  EXPECT_TRUE(take(kDeckPeer, advert(4, 1, std::nullopt)).empty());
  EXPECT_EQ(kept(kDeckPeer)->listen, std::nullopt);
  EXPECT_EQ(kept(kDeckPeer)->received_at, kWall + 1000);
  EXPECT_TRUE(take(identity.device_id, advert(1)).empty());
  EXPECT_FALSE(kept(identity.device_id));
  EXPECT_EQ(warning(), "");
}

// A Hello addressed here over the relay comes from a peer that now holds this device's advert: a
// dial it refused before it stored that advert is due again at once.
TEST_F(AdDeckTest, AHelloAddressedHereMakesAKeptPeerDueAgain) {
  take(kDeckPeer, advert(3));
  const auto later = now + std::chrono::hours(1);
  struct Case {
    const char* name;
    bool to_me, via_lan, due;
  };
  // The last two rows are alike on purpose: replies are limited to one, but each addressed Hello
  // makes the peer due again.
  for (const Case& c : {Case{"to everyone", false, false, false}, Case{"over a LAN link", true, true, false},
                        Case{"addressed here", true, false, true}, Case{"addressed here again", true, false, true}}) {
    SCOPED_TRACE(c.name);
    // Put back for each row, or the wake-up of one row would hide a missing one in the next.
    host->dials->set_patrol_instant(later);
    take(kDeckPeer, advert(3), c.to_me, c.via_lan);
    EXPECT_EQ(host->dials->patrol_instant(), c.due ? now : later);
  }
  take(kDeckPeer, advert(4, 2));  // another key: the peer is off the LAN for good
  host->dials->set_patrol_instant(later);
  // Addressed here over the relay, which woke the planner above; the conflict flag now prevents
  // it.
  take(kDeckPeer, advert(4, 2), true);
  EXPECT_EQ(host->dials->patrol_instant(), later);
}

TEST_F(AdDeckTest, RejectedAdvertsWarnOncePerPeer) {
  EXPECT_TRUE(take(kDeckPeer, advert(1, 1, LanListen{0, {"10.0.0.1"}}), true).empty());
  EXPECT_EQ(warning(), kDeckPeer + ":局域网通告不合法:通告端口为 0");
  // Cleared so that a second warning would be visible. The next advert has a different defect,
  // which shows that the limit is per peer and not per reason.
  tr::update_status(status, channel.first, [](SyncStatus& s) { s.lan_warning.reset(); });
  take(kDeckPeer, LanAd{Bytes(31, 1), 1, std::nullopt});
  EXPECT_EQ(warning(), "");  // already reported this session
  EXPECT_FALSE(kept(kDeckPeer));
  EXPECT_TRUE(ad.reported.contains(kDeckPeer));
  // A rejected advert gets no reply even when addressed here, so it does not use up the peer's one
  // answer.
  EXPECT_FALSE(ad.answered.contains(kDeckPeer));
}

// A store that fails keeps nothing, sends nothing and wakes no dial pass.
TEST_F(AdDeckTest, AFailedStoreDropsTheRepliesBuiltForIt) {
  // The trigger compares the first nine characters, the length of 'lan_peer:', so inserts of peer
  // adverts fail while other keys of sync_meta can still be written.
  with_db([](const Conn& c) {
    exec_batch(c,
               "CREATE TRIGGER no_ads BEFORE INSERT ON sync_meta WHEN substr(NEW.key, 1, 9) = 'lan_peer:' "
               "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  });
  host->dials->set_patrol_instant(now + std::chrono::hours(1));
  EXPECT_TRUE(take(kDeckPeer, advert(1), true).empty());
  EXPECT_FALSE(kept(kDeckPeer));
  // Left unmarked, so the failed attempt does not cost the peer its answer once storing works
  // again.
  EXPECT_FALSE(ad.answered.contains(kDeckPeer));
  EXPECT_NE(warning().find(kDeckPeer + ":"), std::string::npos);
  EXPECT_NE(warning().find("disk full"), std::string::npos);
  EXPECT_EQ(host->dials->patrol_instant(), now + std::chrono::hours(1));
}

// One toast per session, the device in lan_disabled, and the first key kept for good: later adverts,
// even with the first key again, change nothing.
TEST_F(AdDeckTest, ANewKeyDisablesTheLinkForGood) {
  take(kDeckPeer, advert(3));
  // Empties the queue, so that the toasts collected below stem from the three adverts that follow.
  drain_events();
  take(kDeckPeer, advert(4, 2));
  take(kDeckPeer, advert(5, 3));
  // The first key again, with a higher number: without the conflict flag this would be an ordinary
  // update.
  take(kDeckPeer, advert(9, 1));
  std::vector<std::string> toasts;
  for (const SyncEvent& e : drain_events())
    if (auto* t = std::get_if<SyncEvent::Toast>(&e.kind)) toasts.push_back(t->msg);
  EXPECT_EQ(toasts, std::vector<std::string>{"设备 " + kDeckPeer +
                                             " 的局域网身份钥与首次记下的不一致,已停用与它的直连(需人工核查)"});
  // Number, listener and time are still those of advert(3); the conflict changed the flag alone.
  EXPECT_EQ(kept(kDeckPeer), (LanPeerAd{point(1), true, 3, LanListen{24618, {"192.168.1.30"}}, kWall}));
  EXPECT_EQ(status_now().lan_disabled, std::vector<std::string>{kDeckPeer});
}

TEST_F(AdDeckTest, OwnAdvertKeepsItsNumberUntilTheListenRecordChanges) {
  host->link_set.listen = LanListen{4100, {"192.168.1.20", "10.0.0.5"}};
  std::optional<LanAd> first = lan_adverts.own_ad(ad);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ad_seq, 1u);
  const tr::PublicKey pubkey = tr::device_signing_key(identity.device_key);
  EXPECT_EQ(first->pubkey, Bytes(pubkey.begin(), pubkey.end()));
  EXPECT_EQ(first->listen, host->link_set.listen);
  // An unchanged listen record reuses the number, so asking repeatedly does not use up the
  // counter.
  EXPECT_EQ(lan_adverts.own_ad(ad)->ad_seq, 1u);
  EXPECT_EQ(with_db([](const Conn& c) { return tr::meta_get(c, "lan_ad_seq"); }), "1");

  // What the re-planning records as advertised does not stand for a drawn number.
  ad.advertised = LanListen{4100, {"10.0.0.5", "192.168.1.20"}};
  // Only the order of the addresses differs, and `advertised` already equals this record, yet a
  // new number is drawn: order counts, and the comparison does not rely on `advertised`.
  host->link_set.listen = LanListen{4100, {"10.0.0.5", "192.168.1.20"}};  // another order
  EXPECT_EQ(lan_adverts.own_ad(ad)->ad_seq, 2u);
  host->link_set.listen = LanListen{4101, {"10.0.0.5", "192.168.1.20"}};
  EXPECT_EQ(lan_adverts.own_ad(ad)->ad_seq, 3u);
  host->link_set.listen.reset();
  // Losing the listener is a change as well, so the advert goes out without one and takes number
  // 4.
  EXPECT_EQ(lan_adverts.own_ad(ad)->listen, std::nullopt);
  EXPECT_EQ(ad.ad_seq, 4u);
  EXPECT_TRUE(std::holds_alternative<tr::AdRecord::WithoutListener>(ad.advertised));

  // A new session draws a new number for the same record.
  tr::AdRecord next{true};
  // A fresh AdRecord and LanAdverts on the same database stand for a new session: the memory of
  // the last record is gone, but the stored counter goes on from 4 to 5.
  ad::LanAdverts next_adverts{ad::AdSpace{db, status, channel.first, identity, *host, [this] { return wall; }}};
  EXPECT_EQ(next_adverts.own_ad(next)->ad_seq, 5u);
  tr::AdRecord off{false};
  EXPECT_FALSE(next_adverts.own_ad(off));
}

TEST_F(AdDeckTest, TheLastNumberIsUsedAndThenAdvertsStop) {
  // One below UINT64_MAX, so the first draw takes the last number and the next change finds none
  // left.
  with_db([](const Conn& c) { tr::meta_set(c, "lan_ad_seq", "18446744073709551614"); });
  host->link_set.listen = LanListen{4100, {"192.168.1.20"}};
  EXPECT_EQ(lan_adverts.own_ad(ad)->ad_seq, UINT64_MAX);
  host->link_set.listen->port = 4101;
  EXPECT_FALSE(lan_adverts.own_ad(ad));
  EXPECT_TRUE(ad.stopped);
  EXPECT_EQ(warning(), "lan_ad_seq 已到 u64::MAX:本设备局域网通告停用(绝不回绕)");
  // Back to the listener that number UINT64_MAX was drawn for. It could be reused, but `stopped`
  // is decided first.
  host->link_set.listen->port = 4100;
  EXPECT_FALSE(lan_adverts.own_ad(ad));  // stopped for the session
}

TEST_F(AdDeckTest, ADamagedCounterStopsAdvertsWithItsText) {
  struct Case {
    std::string stored, warning;
    // Empty when the stored text must stop the adverts; otherwise the number drawn from it, as 0
    // gives 1.
    std::optional<uint64_t> next;
  };
  const std::vector<Case> cases = {
      {"007", "lan_ad_seq 有前导零(非规范形):\"007\"", std::nullopt},
      {"+7", "lan_ad_seq 不是十进制无符号整数:\"+7\"", std::nullopt},
      {"", "lan_ad_seq 不是十进制无符号整数:\"\"", std::nullopt},
      {"18446744073709551616", "lan_ad_seq 越界:\"18446744073709551616\"", std::nullopt},
      {"0", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    with_db([&](const Conn& conn) { tr::meta_set(conn, "lan_ad_seq", c.stored); });
    // The warning outlives a round, and the "0" row expects none, so it is cleared before each
    // case.
    tr::update_status(status, channel.first, [](SyncStatus& s) { s.lan_warning.reset(); });
    // New for each case, because `stopped` lasts as long as the session record and would carry
    // over from the damaged rows.
    tr::AdRecord session{true};
    ad::LanAdverts adverts_now{ad::AdSpace{db, status, channel.first, identity, *host, [this] { return wall; }}};
    std::optional<LanAd> own = adverts_now.own_ad(session);
    EXPECT_EQ(own ? std::optional(own->ad_seq) : std::nullopt, c.next);
    EXPECT_EQ(session.stopped, !c.next);
    EXPECT_EQ(warning(), c.warning);
  }
}

TEST_F(AdDeckTest, APeerComingOnlineIsGreetedOnceUnlessItsAdvertIsKept) {
  EXPECT_EQ(hello_targets(lan_adverts.on_peer_online(ad, kDeckPeer)), std::vector<std::string>{kDeckPeer});
  EXPECT_TRUE(lan_adverts.on_peer_online(ad, kDeckPeer).empty());

  const std::string known = device(10);
  // A record without a listener is enough to make the greeting unnecessary.
  keep(known, LanPeerAd{point(1), false, 1, std::nullopt, kWall});
  EXPECT_TRUE(lan_adverts.on_peer_online(ad, known).empty());
  EXPECT_FALSE(ad.greeted.contains(known));  // looked at again next time
  with_db([&](const Conn& c) { exec(c, "DELETE FROM sync_meta WHERE key = ?1", {"lan_peer:" + known}); });
  EXPECT_EQ(hello_targets(lan_adverts.on_peer_online(ad, known)), std::vector<std::string>{known});
}

// --- the cache limit and damaged records -------------------------------------------------------

class AdCacheTest : public AdDeckTest {
 protected:
  // 64 kept records of devices 100..163, received `age` ago; the one of device 130 older by a day.
  void fill(uint64_t age, bool conflicts = false) {
    // 100 to 163 makes 64 records, exactly the cache limit, so the next new peer has to displace
    // one or be refused.
    for (uint64_t i = 100; i < 164; ++i) {
      uint64_t at = kWall - age - (i == 130 ? kDay : 0);
      keep(device(i), LanPeerAd{point(1), conflicts, 1, std::nullopt, at});
    }
  }
};

TEST_F(AdCacheTest, AFullCacheGivesUpItsOldestUnusableRecord) {
  // Device 130 is then 32 days old and the others 31. One place is needed, so just the oldest goes
  // and the count stays 64.
  fill(31 * kDay);
  EXPECT_EQ(hello_targets(take(kDeckPeer, advert(1))), std::vector<std::string>{kDeckPeer});
  EXPECT_EQ(kept_count(), 64);
  EXPECT_TRUE(kept(kDeckPeer));
  EXPECT_FALSE(kept(device(130)));
  EXPECT_EQ(warning(), "");
}

TEST_F(AdCacheTest, AFullCacheOfUsableRecordsRefusesTheNewPeer) {
  // Two days less than in the test before, and nothing may go. Device 130 is exactly 30 days old
  // here and still keeps its place.
  fill(29 * kDay);
  EXPECT_TRUE(take(kDeckPeer, advert(1)).empty());
  EXPECT_EQ(warning(), kDeckPeer + ":局域网通告缓存已满(64 条):新对端的直连不可用,中转同步照常");
  EXPECT_FALSE(kept(kDeckPeer));
  EXPECT_EQ(kept_count(), 64);
  // The kept peers still update.
  take(device(100), advert(2));
  // An update reuses the peer's own record and needs no free place, so a full cache does not stop
  // it.
  EXPECT_EQ(kept(device(100))->ad_seq, 2u);
}

TEST_F(AdCacheTest, ConflictRecordsAreNeverGivenUp) {
  // Older than the records given up above, so it is the conflict flag that keeps them. Were one
  // dropped, check_ad would take the peer's changed key as a first one.
  fill(40 * kDay, true);
  take(kDeckPeer, advert(1));
  EXPECT_FALSE(kept(kDeckPeer));
  EXPECT_EQ(status_now().lan_warning, kDeckPeer + ":局域网通告缓存已满(64 条):新对端的直连不可用,中转同步照常");
}

TEST_F(AdCacheTest, DevicesOffTheArmedRosterGiveWayFirstByAge) {
  fill(1 * kDay);
  std::set<std::string> roster;
  for (uint64_t i = 100; i < 164; ++i)
    if (i != 140 && i != 150) roster.insert(device(i));
  roster.insert(kDeckPeer);
  *host->roster_gate->lock() = roster;
  // Overwrites the one-day-old record that fill() made, so the two devices off the roster differ
  // in age: five days for 150, one day for 140.
  keep(device(150), LanPeerAd{point(1), false, 1, std::nullopt, kWall - 5 * kDay});
  take(kDeckPeer, advert(1));
  EXPECT_TRUE(kept(kDeckPeer));
  EXPECT_FALSE(kept(device(150)));  // the older of the two off the roster
  // Off the roster as well, but one free place was enough.
  EXPECT_TRUE(kept(device(140)));
  EXPECT_TRUE(kept(device(130)));   // older, but on the roster and fresh
}

TEST_F(AdCacheTest, ADamagedRecordIsReplacedAndDiallingResumes) {
  fill(1 * kDay);
  with_db([&](const Conn& c) {
    // Removing one good record before planting the bad one keeps the total at 64, so the cache is
    // full when the peer's advert arrives.
    exec(c, "DELETE FROM sync_meta WHERE key = ?1", {"lan_peer:" + device(100)});
    tr::meta_set(c, "lan_peer:" + kDeckPeer, "zz");
  });
  ASSERT_EQ(kept_count(), 64);
  EXPECT_EQ(with_db([](const Conn& c) { return sync::lan::scan_lan_peer_ads(c).damaged.size(); }), 1u);
  // A record that cannot be read does not count as a kept advert, so the peer is greeted as if
  // unknown.
  EXPECT_EQ(hello_targets(lan_adverts.on_peer_online(ad, kDeckPeer)), std::vector<std::string>{kDeckPeer});
  EXPECT_EQ(hello_targets(take(kDeckPeer, advert(1))), std::vector<std::string>{kDeckPeer});
  EXPECT_EQ(kept(kDeckPeer)->ad_seq, 1u);
  // The damaged record was replaced under its own key, so no other peer had to make room.
  EXPECT_EQ(kept_count(), 64);
  EXPECT_EQ(warning(), "");
  EXPECT_TRUE(with_db([](const Conn& c) { return sync::lan::scan_lan_peer_ads(c).damaged.empty(); }));
}

// --- through the deck, with a fake relay leg ---------------------------------------------------

class AdThroughDeckTest : public AdDeckTest {
 protected:
  // `from` seals the message and `as` is the sender the deck is told; making them differ plays a
  // misdelivery. The default "*" means the Hello is not addressed to this device.
  void deliver(const std::string& from, const std::string& as, const Msg& m, const tr::Key32& key = kAccKey,
               const std::string& to = "*") {
    // A new deck for each frame, but the sink, the ledger, `ad` and `lan_adverts` belong to the
    // fixture, so the session state carries on between frames.
    dk::Deck d = deck(false);
    d.relay.emplace(dk::RelayLeg{sink, ledger, ad, lan_adverts});
    dk::accept_frame(d, as, to, seal(m, from, to, std::nullopt, key), PeerLane::Relay);
  }
  static Msg hello(LanAd a) { return Msg{Msg::Hello{{}, std::move(a), std::nullopt}}; }
};

TEST_F(AdThroughDeckTest, ReplaysForgeriesAndMisdeliveriesStoreNothing) {
  deliver(kDeckPeer, kDeckPeer, hello(advert(5)));
  ASSERT_TRUE(kept(kDeckPeer));
  EXPECT_EQ(sink.sent.size(), 1u);  // the reply to a first advert
  // Moved on so that a replay that rewrote the record would change received_at.
  wall += 1000;
  deliver(kDeckPeer, kDeckPeer, hello(advert(5)));  // replayed
  deliver(kDeckPeer, kDeckPeer, hello(advert(4)));  // older
  EXPECT_EQ(kept(kDeckPeer)->received_at, kWall);
  EXPECT_EQ(sink.sent.size(), 1u);

  const std::string x = device(10), y = device(11);
  deliver(x, x, hello(advert(1)), key_of(0x77));  // sealed under another account key
  deliver(x, y, hello(advert(1)));                // sealed by X, delivered as from Y
  EXPECT_FALSE(kept(x));
  EXPECT_FALSE(kept(y));
  // The one record is kDeckPeer's: neither the sealer nor the claimed sender gained one.
  EXPECT_EQ(kept_count(), 1);
}

TEST_F(AdThroughDeckTest, AThousandPeersLeaveSixtyFourRecords) {
  for (uint64_t i = 0; i < 1000; ++i) {
    const std::string peer = device(1000 + i);
    deliver(peer, peer, hello(advert(1)));
    if (i % 2 == 0) deliver(peer, peer, hello(advert(2)));  // a second advert adds no second warning
  }
  EXPECT_EQ(kept_count(), 64);
  // The clock stands still, so no record grows old enough to give way: the first 64 peers are kept
  // and the other 936 are reported once each.
  EXPECT_EQ(ad.reported.size(), 1000u - 64u);
  // These Hellos went to "*"; the replies to first adverts are not entered in `answered`, which
  // limits addressed ones.
  EXPECT_TRUE(ad.answered.empty());
  // The last peer is device(1000 + 999), and its warning has replaced the earlier ones.
  EXPECT_EQ(status_now().lan_warning, device(1999) + ":局域网通告缓存已满(64 条):新对端的直连不可用,中转同步照常");
}

}  // namespace
}  // namespace qv::test
