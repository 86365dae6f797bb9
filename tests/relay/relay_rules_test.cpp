// The relay's rules against their own users: a pairing slot whose life runs out under a request, a
// removal racing the removed device's own requests, and an account left without devices.
#include <gtest/gtest.h>

#include <deque>

#include "relay_ids.h"
#include "rules_steps.h"

namespace qv::relay {
namespace {

using namespace test_ids;
using namespace rules_steps;
using sync::DeviceAction;
using Clock = std::chrono::steady_clock;

// Keeps every saved value; each save waits until the test lets it through.
struct KeepingSaver : AccountSaver {
  void save(const std::string& account, const std::optional<StoredAccount>& value, Done done) override {
    held.push_back({account, value, std::move(done)});
  }
  void mark_logged_in(const std::string&, const std::string&) override {}
  void finish_all() {
    while (!held.empty()) {
      auto [account, value, done] = std::move(held.front());
      held.pop_front();
      if (value) stored[account] = *value;
      else stored.erase(account);
      done(std::nullopt);
    }
  }
  struct Held {
    std::string account;
    std::optional<StoredAccount> value;
    Done done;
  };
  std::deque<Held> held;
  AccountMap stored;
};

class RelayRulesTest : public ::testing::Test {
 protected:
  RelayRulesTest() {
    rules.use_clock([this] { return now; });
    AccountMap accounts;
    StoredAccount acc;
    acc.devices[kA] = StoredDevice{bytes_of(a.pubkey), true, true};
    acc.devices[kB] = StoredDevice{bytes_of(b.pubkey), false, true};
    accounts[kAccount] = acc;
    rules.restore_accounts(accounts);
    saver.stored = accounts;
    rules.store_accounts_with(&saver);
    for (uint64_t i = 0; i < std::size(links); ++i) {
      links[i].id = i + 1;
      rules.on_open(links[i]);
    }
  }
  void ping(RecordingLink& link) { send(rules, link, {ClientMsg::Ping{}}); }

  const Limits limits{.slot_lifetime = std::chrono::milliseconds(1500)};
  Clock::time_point now = Clock::now();
  RelayRules rules{limits, false};
  KeepingSaver saver;
  RecordingLink links[4];
  const test::TestDevice a = test::make_device(kAccount, kA), b = test::make_device(kAccount, kB),
                         c = test::make_device(kAccount, kC), added = test::make_device(kAccount, kNew);
};

// A RegisterDevice on a joined slot whose life has just run out: the slot is closed and the request
// refused, with another, older slot of the same opener expired too, and the relay goes on.
TEST_F(RelayRulesTest, ARegisterDeviceOnAnExpiredSlotIsRefusedAndTheRelayGoesOn) {
  login(rules, links[0], a);
  ASSERT_NE(open_and_join(rules, links[0], links[1]), 0u);
  now += std::chrono::milliseconds(500);
  ASSERT_NE(open_and_join(rules, links[0], links[2]), 0u);
  links[1].take();
  links[2].take();
  links[0].take();
  now += std::chrono::milliseconds(1600);  // both have run out
  register_device(rules, links[0], a, added);
  ASSERT_EQ(links[0].got.size(), 1u);
  EXPECT_EQ(std::get<ServerMsg::Err>(links[0].got[0].kind).msg, "no pairing in progress");
  for (RecordingLink* joiner : {&links[1], &links[2]}) {
    ASSERT_EQ(joiner->got.size(), 1u);
    EXPECT_EQ(std::get<ServerMsg::PairPeer>(joiner->got[0].kind).event, sync::transport::PairEvent::Closed);
  }
  EXPECT_FALSE(rules.waits_in_slot(links[1]));
  EXPECT_FALSE(rules.accounts().at(kAccount).devices.contains(kNew));
  links[3].take();
  send(rules, links[3], {ClientMsg::Ping{}});
  EXPECT_EQ(links[3].take(), std::vector{kind_of<ServerMsg::Pong>()});
}

// A slot expiring while nothing is sent on it is closed at the next frame anyone sends, and a joiner
// asked about waits no more.
TEST_F(RelayRulesTest, AnExpiredSlotIsClosedAtTheNextFrameAndItsJoinerWaitsNoMore) {
  login(rules, links[0], a);
  ASSERT_NE(open_and_join(rules, links[0], links[1]), 0u);
  EXPECT_TRUE(rules.waits_in_slot(links[1]));
  links[1].take();
  now += limits.slot_lifetime;
  EXPECT_FALSE(rules.waits_in_slot(links[1]));
  EXPECT_EQ(links[1].take(), std::vector{kind_of<ServerMsg::PairPeer>()});
  ping(links[3]);
  EXPECT_TRUE(links[1].got.empty()) << "told twice";
}

// An admin removes B while B, pairing a new device in, sends RegisterDevice. From the moment the
// removal is decided B can do nothing: its session and slot end, its request places nothing, and
// no device with an empty key is ever made or stored.
TEST_F(RelayRulesTest, ARemovedDeviceCanDoNothingFromTheMomentItsRemovalIsDecided) {
  login(rules, links[0], a);
  login(rules, links[1], b);
  ASSERT_NE(open_and_join(rules, links[1], links[2]), 0u);
  for (auto& link : links) link.take();
  admin(rules, links[0], a, kB, DeviceAction::Remove);
  ASSERT_EQ(saver.held.size(), 1u);  // decided, on its way to the disk
  EXPECT_EQ(links[1].closes, 1u);
  EXPECT_EQ(links[2].take(), std::vector{kind_of<ServerMsg::PairPeer>()}) << "its slot ends with it";
  register_device(rules, links[1], b, added);
  send(rules, links[1], {ClientMsg::Send{1, kA, sync::transport::Lane::Mail, Bytes{1}}});
  EXPECT_TRUE(links[1].take().empty()) << "a removed device is answered nothing";
  EXPECT_FALSE(rules.accounts().at(kAccount).devices.contains(kB));
  saver.finish_all();
  EXPECT_EQ(links[0].last<ServerMsg::DeviceAdminOk>()->target, kB);
  // The account's next change stores no device B.
  admin(rules, links[0], a, kA, DeviceAction::GrantAdmin);
  saver.finish_all();
  EXPECT_FALSE(saver.stored.at(kAccount).devices.contains(kB));
  EXPECT_EQ(rules.accounts(), saver.stored);
}

// A connection whose session the relay ended (a newer login of its device) logs in as nobody
// else: what it never wrote goes back to its own device's mailbox, not to another device's.
TEST_F(RelayRulesTest, AConnectionWhoseSessionEndedGivesItsEnvelopesBackToItsOwnDevice) {
  login(rules, links[0], a);
  login(rules, links[1], a);
  EXPECT_EQ(links[0].closes, 1u);
  links[0].take();
  login(rules, links[0], b);
  EXPECT_FALSE(links[0].account.has_value());
  EXPECT_EQ(links[0].last<ServerMsg::Authed>(), nullptr);
  rules.on_gone(links[1]);
  rules.on_gone(links[0], {ServerMsg::Deliver{kB, kA, Bytes{7}}});
  ASSERT_EQ(rules.mailboxes().size(), 1u);
  EXPECT_EQ(rules.mailboxes().begin()->first, (std::pair<std::string, std::string>{kAccount, kA}));
}

// A device that leaves is answered, then closed; the last one leaving drops its account, which
// then no longer counts against the relay's account limit.
TEST_F(RelayRulesTest, TheLastDeviceLeavingDropsItsAccount) {
  login(rules, links[0], a);
  login(rules, links[1], b);
  for (auto& link : links) link.take();
  admin(rules, links[1], b, kB, DeviceAction::Remove);
  send(rules, links[1], {ClientMsg::RosterReq{1}});
  login(rules, links[1], a);  // not even a login as another device, which its close would end
  EXPECT_TRUE(links[1].take().empty()) << "it has left, its requests place nothing";
  EXPECT_EQ(links[1].closes, 0u) << "closed only once answered";
  saver.finish_all();
  EXPECT_EQ(links[1].take(), std::vector{kind_of<ServerMsg::DeviceAdminOk>()});
  EXPECT_EQ(links[1].closes, 1u);
  admin(rules, links[0], a, kA, DeviceAction::Remove);
  EXPECT_FALSE(rules.accounts().contains(kAccount));
  saver.finish_all();
  EXPECT_FALSE(saver.stored.contains(kAccount));
  EXPECT_EQ(links[0].closes, 1u);
}

// A closed relay says so before it checks anything else, and closes the connection: not whether the
// account exists, its device id is taken or the signature holds.
TEST_F(RelayRulesTest, AClosedRelayRefusesACreationBeforeCheckingAnything) {
  struct Case {
    std::string name;
    Registration registration;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"closed", {.closed = true}, "1 account, registration closed (--close-registration)"},
      {"at the limit", {.max_accounts = 1}, "1 account, registration closed: --max-accounts 1 reached"},
  };
  for (const Case& c : cases) {
    RelayRules closed(Limits{.registration = c.registration}, false);
    closed.restore_accounts(saver.stored);
    EXPECT_EQ(closed.registration_summary(), c.summary);
    const test::TestDevice forged = test::make_device(kAccount, kC);  // an existing account
    for (const test::TestDevice& d : {a, forged, test::make_device("01HZX3J4K5M6N7P8Q9R0STVWX2", kA)}) {
      RecordingLink link;
      closed.on_open(link);
      link.take();
      register_first(closed, link, d);
      ASSERT_EQ(link.got.size(), 1u) << c.name;
      EXPECT_EQ(std::get<ServerMsg::Err>(link.got[0].kind).msg, "registration closed") << c.name;
      EXPECT_EQ(link.closes, 1u) << c.name;
    }
  }
  RelayRules open(Limits{.registration = {.max_accounts = 3}}, false);
  EXPECT_EQ(open.registration_summary(), "0 accounts, registration open for 3 more (--max-accounts 3)");
  EXPECT_EQ(rules.registration_summary(), "1 account, registration open to anyone who reaches the relay");
}

}  // namespace
}  // namespace qv::relay
