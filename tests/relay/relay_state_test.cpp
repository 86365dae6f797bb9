// quorvel-relay with --state-file, killed and started again: the accounts it made, the keys it
// registered, the admin flags and the removals hold; what was only queued is not promised. A state
// it cannot write stops its start, a full disk turns account changes into busy, and the owner's
// commands work on the state of a stopped relay.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "base/util/text.h"
#include "relay/src/state_file.h"
#include "sync/transport/signing.h"
#include "relay_command.h"
#include "relay_ids.h"
#include "relay_steps.h"
#include "util/relay_fixture.h"
#include "util/relay_peer.h"
#include "util/small_disk.h"
#include "util/temp_dir.h"

namespace qv::relay {
namespace {

using namespace qv::test;
using namespace sync::transport;
using sync::DeviceAction;

using namespace test_ids;
using namespace test_steps;
using test::SmallDisk;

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
  RelayPeer joiner(paired);
  register_by_pairing(relay, pa, joiner);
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
  // A public key is 32 bytes, as a login checks it: one of 31 or 33 would lock its device out.
  const auto with_key = [](const std::string& hex) {
    return R"({"accounts": {"x": {"revision": 1, "removed": [], "devices": {"d": {"pubkey": ")" + hex +
           R"(", "admin": true, "logged_in": false}}}}})";
  };
  for (const std::string& text : std::vector<std::string>{"{\"accounts\": {\"x\": {\"revision\": 1}}}", "[]", "not json",
                                 R"({"accounts": {"x": {"revision": 1e300, "devices": {}, "removed": []}}})",
                                 R"({"accounts": {"x": {"revision": -1, "devices": {}, "removed": []}}})",
                                 with_key(std::string(62, 'a')), with_key(std::string(66, 'a')),
                                 with_key(std::string(63, 'a')), with_key(std::string(64, 'g'))}) {
    { std::ofstream(file) << text; }
    EXPECT_THROW(RelayProcess({.state_file = file}), std::runtime_error) << text;
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  }
}

// The JSON state of an earlier relay: read once at start into the database, kept beside it, and
// not read again.
TEST_F(RelayState, AJsonStateIsCarriedOverOnceAndKeptBeside) {
  const TestDevice a = make_device(kAccount, kA), b = make_device(kAccount, kB);
  const nlohmann::json devices = {
      {kA, {{"pubkey", util::hex_lower(a.pubkey)}, {"admin", true}, {"logged_in", true}}},
      {kB, {{"pubkey", util::hex_lower(b.pubkey)}, {"admin", false}, {"logged_in", false}}}};
  const std::string json_text =
      nlohmann::json{{"accounts", {{kAccount, {{"revision", 7}, {"devices", devices}, {"removed", {kC}}}}}}}.dump();
  { std::ofstream(file) << json_text; }
  RelayProcess relay({.state_file = file});
  EXPECT_EQ(read_text(carried_over_json(file)), json_text);
  EXPECT_TRUE(read_text(file).starts_with(std::string("SQLite format 3\0", 16)));
  const nlohmann::json expected = {{"revision", 7},
                                   {"devices", {{{"device", kA}, {"admin", true}}, {{"device", kB}, {"admin", false}}}},
                                   {"removed", {kC}}};
  EXPECT_EQ(relay.state()["accounts"][kAccount], expected);
  EXPECT_EQ(login_refusal(relay, b), "");
  std::filesystem::remove(carried_over_json(file));
  relay.restart();  // from the database now
  EXPECT_EQ(relay.state()["accounts"][kAccount], expected);
  EXPECT_FALSE(std::filesystem::exists(carried_over_json(file)));
}

// A relay does not start on a state it could not keep: its folder missing, or on a disk that takes
// no write. Before it would have answered every account change and forgotten it at the restart.
TEST_F(RelayState, AStateThatCannotBeWrittenStopsTheStart) {
  const auto missing = dir.path() / "no-such-folder" / "state";
  const auto refused = run_relay({"--listen", "127.0.0.1:0", "--state-file", missing.string()}, 5);
  EXPECT_EQ(refused.exit_code, 2) << refused.output;
  EXPECT_NE(refused.output.find(missing.parent_path().string()), std::string::npos) << refused.output;

  SmallDisk disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "a read-only disk needs a tmpfs, which needs root";
  const auto state = disk.file("state");
  { RelayProcess relay({.state_file = state}); }  // a state that was written before
  ASSERT_TRUE(disk.make_read_only());
  const auto read_only = run_relay({"--listen", "127.0.0.1:0", "--state-file", state.string()}, 5);
  EXPECT_EQ(read_only.exit_code, 2) << read_only.output;
  EXPECT_NE(read_only.output.find(state.string()), std::string::npos) << read_only.output;
}

// On a full disk every account change is refused with busy and the reason logged; nothing refused
// is found after a restart, and once space is freed changes are stored again.
TEST_F(RelayState, OnAFullDiskAccountChangesAreAnsweredBusyAndNothingIsLost) {
  SmallDisk disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "a full disk needs a tmpfs, which needs root";
  const auto log = dir.file("relay.log");
  RelayProcess relay({.state_file = disk.file("state"), .log_file = log});
  const TestDevice a = make_device(kAccount, kA), b = make_device(kAccount, kB), paired = make_device(kAccount, kNew);
  create_account(relay, a);
  relay.control({{"cmd", "seed"},
                 {"account", kAccount},
                 {"devices", {{{"device", kB}, {"pubkey", util::hex_lower(b.pubkey)}}}}});
  RelayPeer pa(a);
  pa.login(relay);
  pa.expect<ServerMsg::Roster>();
  pa.expect<AccountStatusV1>();
  const nlohmann::json before = relay.state()["accounts"];

  disk.fill();
  const TestDevice stranger = make_device("01HZX3J4K5M6N7P8Q9R0STVWX2", "01HZX3J4K5M6N7P8Q9R0STVWX3");
  RelayPeer creator(stranger);
  creator.dial(relay);
  const auto first_sig = sign_with_device_key(
      stranger.seed, signing_input_register_first(creator.nonce(), stranger.account, stranger.device, stranger.pubkey));
  creator.send({ClientMsg::RegisterFirst{stranger.account, stranger.device, bytes_of(stranger.pubkey),
                                         bytes_of(first_sig), {}}});
  EXPECT_EQ(creator.expect<ServerMsg::Err>().code, "busy");
  for (const DeviceAction action : {DeviceAction::GrantAdmin, DeviceAction::Remove}) {
    const auto sig = sign_with_device_key(a.seed, signing_input_device_admin(pa.nonce(), kAccount, kA, kB, action));
    pa.send({ClientMsg::DeviceAdmin{kAccount, kB, action, bytes_of(sig)}});
    EXPECT_EQ(pa.expect<ServerMsg::Err>().code, "busy");
  }
  RelayPeer joiner(paired);
  register_by_pairing(relay, pa, joiner);
  EXPECT_EQ(pa.expect<ServerMsg::Err>().code, "busy");
  EXPECT_EQ(relay.state()["accounts"], before);
  EXPECT_NE(read_text(log).find("could not be stored"), std::string::npos);

  disk.free_space();
  const auto sig = sign_with_device_key(
      a.seed, signing_input_device_admin(pa.nonce(), kAccount, kA, kB, DeviceAction::GrantAdmin));
  pa.send({ClientMsg::DeviceAdmin{kAccount, kB, DeviceAction::GrantAdmin, bytes_of(sig)}});
  EXPECT_EQ(pa.expect<ServerMsg::DeviceAdminOk>().target, kB);
  const nlohmann::json after = relay.state()["accounts"];
  pa.hang_up();
  joiner.hang_up();
  relay.restart();
  EXPECT_EQ(relay.state()["accounts"], after);
  EXPECT_FALSE(after.contains(stranger.account));
  EXPECT_EQ(after[kAccount]["devices"].size(), 2u);
}

// The owner's commands on the state of a stopped relay: refused while one runs, then the list, a
// device revoked and an account dropped, which the relay knows when it starts again.
TEST_F(RelayState, TheOwnersCommandsListRevokeAndDropOnTheStoppedRelaysState) {
  RelayProcess relay({.state_file = file});
  const TestDevice a = make_device(kAccount, kA), b = make_device(kAccount, kB);
  const TestDevice other = make_device("01HZX3J4K5M6N7P8Q9R0STVWX2", kC);
  create_account(relay, a);
  seed_account(relay, {a, b});
  create_account(relay, other);
  EXPECT_EQ(login_refusal(relay, a), "");
  relay.state();  // answered once the login's mark is stored

  const auto held = run_relay({"accounts", "--state-file", file.string()});
  EXPECT_EQ(held.exit_code, 2);
  EXPECT_NE(held.output.find("in use by the running quorvel-relay (pid " + std::to_string(relay.pid()) + ")"),
            std::string::npos)
      << held.output;

  relay.kill();
  const auto listed = run_relay({"accounts", "--state-file", file.string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.output;
  EXPECT_EQ(listed.output, "account " + other.account + " (revision 1)\n  device " + kC +
                               " admin, never logged in\naccount " + kAccount + " (revision 2)\n  device " + kA +
                               " admin, logged in\n  device " + kB + " member, never logged in\n2 accounts, 3 devices\n");
  const auto revoked = run_relay({"revoke-device", "--state-file", file.string(), kB});
  EXPECT_EQ(revoked.exit_code, 0) << revoked.output;
  EXPECT_EQ(revoked.output, "device " + kB + " revoked from account " + kAccount + "\n");
  const auto dropped = run_relay({"drop-account", other.account, "--state-file", file.string()});
  EXPECT_EQ(dropped.output, "account " + other.account + " dropped with its 1 devices\n");
  const auto unknown = run_relay({"revoke-device", "--state-file", file.string(), kB});
  EXPECT_EQ(unknown.exit_code, 1) << unknown.output;
  EXPECT_EQ(run_relay({"accounts", "--state-file", (dir.path() / "elsewhere").string()}).exit_code, 2);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));

  relay.start();
  EXPECT_EQ(login_refusal(relay, b), kRefusedText);
  EXPECT_EQ(login_refusal(relay, other), kRefusedText);
  EXPECT_EQ(login_refusal(relay, a), "");
  EXPECT_EQ(relay.state()["accounts"][kAccount]["removed"], nlohmann::json::array({kB}));
  create_account(relay, other);  // its account id and device id are free again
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
