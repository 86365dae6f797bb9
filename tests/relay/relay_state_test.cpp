// quorvel-relay with --state-file, killed and started again: the accounts it made, the keys it
// registered, the admin flags and the removals hold; what was only queued is not promised.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "base/util/text.h"
#include "sync/transport/signing.h"
#include "relay_ids.h"
#include "relay_steps.h"
#include "util/relay_fixture.h"
#include "util/relay_peer.h"
#include "util/temp_dir.h"

namespace qv::relay {
namespace {

using namespace qv::test;
using namespace sync::transport;
using sync::DeviceAction;

using namespace test_ids;
using namespace test_steps;

void admin(RelayPeer& a, const std::string& target, DeviceAction action) {
  const auto sig = sign_with_device_key(
      a.device().seed, signing_input_device_admin(a.nonce(), kAccount, a.device().device, target, action));
  a.send({ClientMsg::DeviceAdmin{kAccount, target, action, bytes_of(sig)}});
  EXPECT_EQ(a.expect<ServerMsg::DeviceAdminOk>().target, target);
  a.expect<ServerMsg::Roster>();
}

class RelayState : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir.file("relay-state.json");
};

TEST_F(RelayState, AccountsKeysAdminFlagsAndRemovalsOutliveAKill) {
  RelayProcess relay({.state_file = file});
  // A makes the account on its own connection; B and C are seeded; kNew comes in by pairing.
  const TestDevice a = make_device(kAccount, kA), b = make_device(kAccount, kB), c = make_device(kAccount, kC);
  const TestDevice paired = make_device(kAccount, kNew);
  create_account(relay, a);
  nlohmann::json more = nlohmann::json::array();
  for (const TestDevice* d : {&b, &c}) more.push_back({{"device", d->device}, {"pubkey", util::hex_lower(d->pubkey)}});
  relay.control({{"cmd", "seed"}, {"account", kAccount}, {"devices", more}});

  RelayPeer pa(a);
  pa.login(relay);
  pa.expect<ServerMsg::Roster>();
  pa.expect<AccountStatusV1>();
  pa.send({ClientMsg::PairOpen{}});
  const uint64_t slot = pa.expect<ServerMsg::PairSlot>().slot;
  RelayPeer joiner(paired);
  joiner.dial(relay);
  joiner.send({ClientMsg::PairJoin{slot}});
  pa.expect<ServerMsg::PairPeer>();
  const auto reg_sig = sign_with_device_key(a.seed, signing_input_register_device(kAccount, kNew, paired.pubkey));
  pa.send({ClientMsg::RegisterDevice{kAccount, kNew, bytes_of(paired.pubkey), bytes_of(reg_sig)}});
  pa.expect<ServerMsg::Registered>();
  pa.expect<ServerMsg::Roster>();
  admin(pa, kB, DeviceAction::GrantAdmin);
  admin(pa, kC, DeviceAction::Remove);
  const nlohmann::json before = relay.state()["accounts"];
  joiner.hang_up();
  pa.hang_up();

  relay.restart();
  const nlohmann::json after = relay.state()["accounts"];
  EXPECT_EQ(after, before);
  EXPECT_EQ(after[kAccount]["removed"], nlohmann::json::array({kC}));
  EXPECT_EQ(login_refusal(relay, c), kRefusedText);
  EXPECT_EQ(login_refusal(relay, paired), "");
  // B is an admin still: its removal of the paired device is taken.
  RelayPeer pb(b);
  pb.login(relay);
  pb.expect<ServerMsg::Roster>();
  pb.expect<AccountStatusV1>();
  admin(pb, kNew, DeviceAction::Remove);
  EXPECT_GT(relay.state()["accounts"][kAccount]["revision"], before[kAccount]["revision"]);
  // A second account with A's id is refused: the first one is known.
  RelayPeer again(a);
  again.dial(relay);
  const auto sig = sign_with_device_key(a.seed, signing_input_register_first(again.nonce(), kAccount, kA, a.pubkey));
  again.send({ClientMsg::RegisterFirst{kAccount, kA, bytes_of(a.pubkey), bytes_of(sig), {}}});
  EXPECT_EQ(again.expect<ServerMsg::Err>().code, "not_first");

  // A change after the restart is kept as well, and nothing of a save is left beside the file.
  relay.restart();
  EXPECT_EQ(login_refusal(relay, paired), kRefusedText);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST_F(RelayState, AStateFileItCannotReadStopsTheStartAndStaysAsItWas) {
  // A revision that is not a whole number is refused, not converted (1e300 does not fit; -1 would wrap).
  for (const std::string text : {"{\"accounts\": {\"x\": {\"revision\": 1}}}", "[]", "not json",
                                 R"({"accounts": {"x": {"revision": 1e300, "devices": {}, "removed": []}}})",
                                 R"({"accounts": {"x": {"revision": -1, "devices": {}, "removed": []}}})"}) {
    { std::ofstream(file) << text; }
    EXPECT_THROW(RelayProcess({.state_file = file}), std::runtime_error) << text;
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  }
}

TEST_F(RelayState, WithoutAStateFileARestartedRelayKnowsNoAccount) {
  RelayProcess relay;
  const TestDevice a = make_device(kAccount, kA);
  seed_account(relay, {a});
  const uint16_t port = relay.port();
  relay.kill();
  EXPECT_FALSE(relay.running());
  relay.start();
  EXPECT_EQ(relay.port(), port);
  EXPECT_EQ(login_refusal(relay, a), kRefusedText);
}

}  // namespace
}  // namespace qv::relay
