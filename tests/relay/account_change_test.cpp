// The rules' account changes with a saver that answers when the test says: a change holds at once,
// is answered only once it is stored while other connections are served meanwhile, and one that
// cannot be stored is undone and answered Err "busy".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>

#include "base/util/text.h"
#include "relay/src/relay_rules.h"
#include "sync/transport/signing.h"
#include "relay_ids.h"
#include "relay_steps.h"
#include "util/relay_fixture.h"

namespace qv::relay {
namespace {

using namespace test_ids;
using namespace sync::transport;
using test_steps::bytes_of;

// A connection that keeps what the rules write to it.
struct RecordingLink : Link {
  bool push(Out out) override {
    if (out.kind == Out::Kind::Binary) got.push_back(*decode_server_msg(out.bytes));
    return true;
  }
  // The kinds received since the last call, by index of ServerMsg's variant.
  std::vector<size_t> take() {
    std::vector<size_t> kinds;
    for (const auto& m : got) kinds.push_back(m.kind.index());
    got.clear();
    return kinds;
  }
  std::vector<ServerMsg> got;
};

// Holds every save until the test lets it through or fails it.
struct HeldSaver : AccountSaver {
  void save(const std::string& account, const std::optional<StoredAccount>&, Done done) override {
    held.push_back({account, std::move(done)});
  }
  void mark_logged_in(const std::string&, const std::string& device) override { marks.push_back(device); }
  void finish(std::optional<std::string> failure = std::nullopt) {
    auto [account, done] = std::move(held.front());
    held.pop_front();
    done(failure);
  }
  std::deque<std::pair<std::string, Done>> held;
  std::vector<std::string> marks;
};

template <class M>
size_t kind_of() {
  return ServerMsg{M{}}.kind.index();
}

class AccountChanges : public ::testing::Test {
 protected:
  AccountChanges() {
    rules.store_accounts_with(&saver);
    for (uint64_t i = 0; i < 3; ++i) {
      links[i].id = i + 1;
      rules.on_open(links[i]);
      links[i].take();  // the Challenge
    }
  }

  void register_first(RecordingLink& link, const test::TestDevice& d) {
    const auto sig = sign_with_device_key(d.seed, signing_input_register_first(link.nonce, d.account, d.device, d.pubkey));
    rules.on_frame(link, encode_client_msg({ClientMsg::RegisterFirst{d.account, d.device, bytes_of(d.pubkey),
                                                                     bytes_of(sig), {}}}));
  }
  void login(RecordingLink& link, const test::TestDevice& d) {
    const auto sig = sign_with_device_key(d.seed, signing_input_auth(link.nonce, d.account, d.device));
    rules.on_frame(link, encode_client_msg({ClientMsg::Auth{d.account, d.device, bytes_of(sig), {}}}));
  }
  void admin(RecordingLink& link, const test::TestDevice& by, const std::string& target, sync::DeviceAction action) {
    const auto sig = sign_with_device_key(
        by.seed, signing_input_device_admin(link.nonce, by.account, by.device, target, action));
    rules.on_frame(link, encode_client_msg({ClientMsg::DeviceAdmin{by.account, target, action, bytes_of(sig)}}));
  }
  // Seeds the devices into the account, the first an admin when `first_admin`.
  void seed(const std::vector<test::TestDevice>& devices, bool first_admin = false) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : devices)
      list.push_back({{"device", d.device},
                      {"pubkey", util::hex_lower(d.pubkey)},
                      {"admin", first_admin && &d == &devices.front()}});
    EXPECT_EQ(rules.control({{"cmd", "seed"}, {"account", kAccount}, {"devices", list}})["ok"], true);
    saver.finish();
  }
  void ping(RecordingLink& link) { rules.on_frame(link, encode_client_msg({ClientMsg::Ping{}})); }

  RelayRules rules{Limits{}, false};
  HeldSaver saver;
  RecordingLink links[3];
  const test::TestDevice a = test::make_device(kAccount, kA), b = test::make_device(kAccount, kB);
};

TEST_F(AccountChanges, ACreationIsAnsweredOnceStoredWhileOthersAreServed) {
  register_first(links[0], a);
  EXPECT_TRUE(links[0].take().empty()) << "answered before it was stored";
  ASSERT_EQ(saver.held.size(), 1u);
  EXPECT_EQ(saver.held.front().first, kAccount);
  ping(links[1]);  // another connection is served meanwhile
  EXPECT_EQ(links[1].take(), std::vector{kind_of<ServerMsg::Pong>()});
  // The account holds at once: a second creation of it is not_first.
  register_first(links[2], test::make_device(kAccount, kC));
  ASSERT_EQ(links[2].got.size(), 1u);
  EXPECT_EQ(std::get<ServerMsg::Err>(links[2].got[0].kind).code, "not_first");
  saver.finish();
  EXPECT_EQ(links[0].take(), std::vector{kind_of<ServerMsg::Authed>()});
  EXPECT_TRUE(saver.held.empty());
}

TEST_F(AccountChanges, AChangeThatCannotBeStoredIsUndoneAndAnsweredBusy) {
  register_first(links[0], a);
  saver.finish("disk full");
  ASSERT_EQ(links[0].got.size(), 1u);
  EXPECT_EQ(std::get<ServerMsg::Err>(links[0].got[0].kind).code, "busy");
  EXPECT_FALSE(rules.accounts().contains(kAccount));
  // Undone whole: the device id is free again, and the account can be created anew.
  register_first(links[1], a);
  saver.finish();
  EXPECT_EQ(links[1].take(), std::vector{kind_of<ServerMsg::Authed>()});

  // A logged-in admin's grant: refused busy while stored, the roster back as it was.
  seed({b});
  const StoredAccount before = rules.accounts().at(kAccount);
  login(links[2], a);
  links[2].take();
  admin(links[2], a, kB, sync::DeviceAction::GrantAdmin);
  EXPECT_TRUE(rules.accounts().at(kAccount).devices.at(kB).admin) << "holds at once";
  // A second change of the account while the first is on its way: busy at once.
  admin(links[2], a, kB, sync::DeviceAction::Remove);
  ASSERT_EQ(links[2].got.size(), 1u);
  EXPECT_EQ(std::get<ServerMsg::Err>(links[2].got[0].kind).code, "busy");
  links[2].take();
  saver.finish("disk full");
  EXPECT_EQ(links[2].take(), std::vector{kind_of<ServerMsg::Err>()});
  StoredAccount expected = before;
  expected.devices.at(kA).logged_in = true;
  EXPECT_EQ(rules.accounts().at(kAccount), expected);
  EXPECT_EQ(saver.marks, std::vector{kA});
  EXPECT_EQ(rules.changes_in_flight(), 0u);
}

// A first login's mark is no change: it neither waits for one on its way nor makes a change busy,
// and an undo keeps it.
TEST_F(AccountChanges, AFirstLoginIsMarkedBesideAChangeOnItsWay) {
  seed({a, b}, true);
  login(links[0], a);
  links[0].take();
  admin(links[0], a, kB, sync::DeviceAction::GrantAdmin);
  ASSERT_EQ(saver.held.size(), 1u);
  login(links[1], b);
  EXPECT_EQ(links[1].got.front().kind.index(), kind_of<ServerMsg::Authed>());
  EXPECT_EQ(saver.marks, (std::vector{kA, kB}));
  EXPECT_EQ(saver.held.size(), 1u);
  saver.finish("disk full");
  EXPECT_TRUE(rules.accounts().at(kAccount).devices.at(kB).logged_in) << "the undo kept the mark";
  EXPECT_FALSE(rules.accounts().at(kAccount).devices.at(kB).admin);
}

}  // namespace
}  // namespace qv::relay
