// The test relay's rules, seen from devices that log in with the device's own transport.
#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/util/text.h"
#include "sync/codec/crypto.h"
#include "sync/transport/frame_hooks.h"
#include "sync/transport/signing.h"
#include "relay_ids.h"
#include "relay_steps.h"
#include "util/relay_fixture.h"
#include "util/relay_peer.h"

namespace qv::relay {
namespace {

using namespace qv::test;
using namespace sync::transport;
using sync::DeviceAction;

using namespace test_ids;
using test_steps::blob;

// A Msg::Ops of two operations from A, the kind of frame the relay carries most.
sync::engine::Msg ops_from_a() {
  using sync::engine::Msg;
  return Msg{Msg::Ops{kA,
                      {RemoteOp{kNew, std::string(49, 'h'), "item", kC, "create", {{"content", "一条"}}, 1},
                       RemoteOp{kB, std::string(49, 'i'), "item", kC, "set_field", {{"field", "stage"}}, 2}}}};
}

ClientMsg send_to(uint64_t n, const std::string& to, Lane lane, std::string_view body) {
  return {ClientMsg::Send{n, to, lane, blob(body)}};
}

class RelayServer : public ::testing::Test {
 protected:
  RelayServer() { seed_account(relay_, {a_.device(), b_.device(), c_.device()}); }

  // Logs in and takes the greeting: Peer for each device already online, the Roster, the account
  // status.
  void login(RelayPeer& peer, const std::vector<std::string>& online_before) {
    peer.login(relay_);
    for (const auto& d : online_before) EXPECT_EQ(peer.expect<ServerMsg::Peer>(), (ServerMsg::Peer{d, true}));
    peer.expect<ServerMsg::Roster>();
    EXPECT_EQ(peer.expect<AccountStatusV1>().seat_quota, 16u);
  }

  RelayProcess relay_;
  RelayPeer a_{make_device(kAccount, kA)}, b_{make_device(kAccount, kB)}, c_{make_device(kAccount, kC)};
};

TEST_F(RelayServer, ThreeDevicesPresenceEnvelopesAndReceipts) {
  login(a_, {});
  login(b_, {kA});
  EXPECT_EQ(a_.expect<ServerMsg::Peer>(), (ServerMsg::Peer{kB, true}));

  // A sealed Msg::Ops frame passes unchanged, and B opens it to the same ops.
  sync::crypto::Key32 account_key;
  account_key.fill(0x5A);
  const sync::engine::Msg sent = ops_from_a();
  const Bytes sealed = sync::crypto::seal(account_key, {kAccount, kA, kB, sync::KeyKind::Op}, sent);
  a_.send({ClientMsg::Send{1, kB, Lane::Mail, sealed}});
  const auto delivered = b_.expect<ServerMsg::Deliver>();
  EXPECT_EQ(delivered, (ServerMsg::Deliver{kA, kB, sealed}));
  EXPECT_EQ(a_.expect<ServerMsg::Ack>().n, 1u);
  const OpenedFrame opened = open_frame(kAccount, account_key, delivered.from, delivered.to, delivered.blob);
  const auto* message = std::get_if<OpenedFrame::Message>(&opened.kind);
  ASSERT_NE(message, nullptr);
  const auto& got = std::get<sync::engine::Msg::Ops>(message->msg.kind);
  const auto& want = std::get<sync::engine::Msg::Ops>(sent.kind);
  EXPECT_EQ(got.origin, want.origin);
  ASSERT_EQ(got.ops.size(), want.ops.size());
  for (size_t i = 0; i < got.ops.size(); ++i) {
    EXPECT_EQ(got.ops[i].op_id, want.ops[i].op_id);
    EXPECT_EQ(got.ops[i].hlc, want.ops[i].hlc);
    EXPECT_EQ(got.ops[i].entity, want.ops[i].entity);
    EXPECT_EQ(got.ops[i].entity_id, want.ops[i].entity_id);
    EXPECT_EQ(got.ops[i].kind, want.ops[i].kind);
    EXPECT_EQ(got.ops[i].payload, want.ops[i].payload);
    EXPECT_EQ(got.ops[i].origin_seq, want.ops[i].origin_seq);
  }

  a_.send(send_to(2, kC, Lane::Direct, "direct"));
  EXPECT_EQ(a_.expect<ServerMsg::Nack>(), (ServerMsg::Nack{2, "not_online"}));
  a_.send(send_to(3, kC, Lane::Mail, "kept"));
  EXPECT_EQ(a_.expect<ServerMsg::Ack>().n, 3u);
  a_.send(send_to(4, "*", Lane::Mail, "all-1"));
  EXPECT_EQ(a_.expect<ServerMsg::Ack>().n, 4u);
  EXPECT_EQ(b_.expect<ServerMsg::Deliver>(), (ServerMsg::Deliver{kA, "*", blob("all-1")}));
  EXPECT_EQ(relay_.state()["mailbox"][kC], 1);  // "*" is for online devices only

  // C logs in: both others first (ascending), its roster and status, then its mail.
  login(c_, {kA, kB});
  EXPECT_EQ(c_.expect<ServerMsg::Deliver>(), (ServerMsg::Deliver{kA, kC, blob("kept")}));
  EXPECT_EQ(a_.expect<ServerMsg::Peer>(), (ServerMsg::Peer{kC, true}));
  EXPECT_EQ(b_.expect<ServerMsg::Peer>(), (ServerMsg::Peer{kC, true}));

  // "*" reaches B and C once each; receipts of a burst come in order, one per n.
  b_.send(send_to(1, "*", Lane::Mail, "all-2"));
  for (uint64_t n = 2; n <= 6; ++n) b_.send(send_to(n, n % 2 ? kA : kC, Lane::Direct, "b" + std::to_string(n)));
  for (uint64_t n = 1; n <= 6; ++n) EXPECT_EQ(b_.expect<ServerMsg::Ack>().n, n);
  EXPECT_EQ(a_.expect<ServerMsg::Deliver>(), (ServerMsg::Deliver{kB, "*", blob("all-2")}));
  EXPECT_EQ(c_.expect<ServerMsg::Deliver>(), (ServerMsg::Deliver{kB, "*", blob("all-2")}));
  for (uint64_t n : {3, 5}) EXPECT_EQ(a_.expect<ServerMsg::Deliver>().blob, blob("b" + std::to_string(n)));
  for (uint64_t n : {2, 4, 6}) EXPECT_EQ(c_.expect<ServerMsg::Deliver>().blob, blob("b" + std::to_string(n)));
  EXPECT_TRUE(a_.quiet() && c_.quiet());

  // Ping answered; a session that goes away is announced.
  c_.send({ClientMsg::Ping{}});
  c_.expect<ServerMsg::Pong>();
  c_.hang_up();
  EXPECT_EQ(a_.expect<ServerMsg::Peer>(), (ServerMsg::Peer{kC, false}));
  EXPECT_EQ(b_.expect<ServerMsg::Peer>(), (ServerMsg::Peer{kC, false}));
}

TEST_F(RelayServer, ReceiptFaults) {
  login(a_, {});
  login(b_, {kA});
  a_.expect<ServerMsg::Peer>();
  relay_.fault({{"receipts", "nack"}, {"receipt_code", "busy"}});
  a_.send(send_to(1, kB, Lane::Mail, "x"));
  EXPECT_EQ(a_.expect<ServerMsg::Nack>(), (ServerMsg::Nack{1, "busy"}));
  EXPECT_TRUE(b_.quiet());
  relay_.fault({{"receipts", "drop"}});
  a_.send(send_to(2, kB, Lane::Mail, "y"));
  b_.expect<ServerMsg::Deliver>();
  EXPECT_TRUE(a_.quiet());
  relay_.fault({{"receipts", "delay"}, {"receipt_delay_ms", 400}});
  const auto t0 = std::chrono::steady_clock::now();
  a_.send(send_to(3, kB, Lane::Mail, "z"));
  EXPECT_EQ(a_.expect<ServerMsg::Ack>().n, 3u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
}

TEST_F(RelayServer, NewLoginReplacesTheOlderConnection) {
  login(a_, {});
  login(b_, {kA});
  a_.expect<ServerMsg::Peer>();
  RelayPeer b2(b_.device());
  login(b2, {kA});
  EXPECT_EQ(b_.error_of_next(), kClosedByServerText);
  EXPECT_TRUE(a_.quiet());  // B never went offline
  a_.send(send_to(1, kB, Lane::Direct, "to the new one"));
  EXPECT_EQ(b2.expect<ServerMsg::Deliver>().blob, blob("to the new one"));
}

TEST_F(RelayServer, PairingRelayRegisterAndClose) {
  login(a_, {});
  a_.send({ClientMsg::PairOpen{}});
  const uint64_t slot = a_.expect<ServerMsg::PairSlot>().slot;
  EXPECT_LE(slot, 999'999'999u);

  RelayPeer joiner(make_device(kAccount, kNew));
  joiner.dial(relay_);
  joiner.send({ClientMsg::PairJoin{slot + 1 > 999'999'999 ? 0 : slot + 1}});
  EXPECT_EQ(joiner.expect<ServerMsg::Err>().code, "bad_slot");
  joiner.send({ClientMsg::PairJoin{slot}});
  EXPECT_EQ(a_.expect<ServerMsg::PairPeer>().event, PairEvent::Joined);

  // Relayed unchanged and in order, both ways, only between the parties.
  for (const char* m : {"pake", "confirm", "enroll"}) joiner.send({ClientMsg::PairMsg{slot, blob(m)}});
  for (const char* m : {"pake", "confirm", "enroll"})
    EXPECT_EQ(a_.expect<ServerMsg::PairMsg>(), (ServerMsg::PairMsg{slot, blob(m)}));
  a_.send({ClientMsg::PairMsg{slot, blob("grant")}});
  EXPECT_EQ(joiner.expect<ServerMsg::PairMsg>(), (ServerMsg::PairMsg{slot, blob("grant")}));

  // The opener registers the joiner's key, signed with its own.
  const auto& nd = joiner.device();
  const auto input = signing_input_register_device(kAccount, kNew, nd.pubkey);
  const auto sig = sign_with_device_key(a_.device().seed, input);
  const ClientMsg reg{ClientMsg::RegisterDevice{kAccount, kNew, Bytes(nd.pubkey.begin(), nd.pubkey.end()),
                                                Bytes(sig.begin(), sig.end())}};
  const uint64_t revision = relay_.state()["accounts"][kAccount]["revision"];
  a_.send(reg);
  EXPECT_EQ(a_.expect<ServerMsg::Registered>().device, kNew);
  const auto roster = a_.expect<ServerMsg::Roster>();
  EXPECT_GT(roster.revision, revision);
  EXPECT_FALSE(roster.request);
  EXPECT_EQ(roster.devices.size(), 4u);

  a_.send({ClientMsg::PairClose{slot}});
  EXPECT_EQ(joiner.expect<ServerMsg::PairPeer>().event, PairEvent::Closed);
  // The same request outside a live slot is refused; a captured one is no use later.
  a_.send(reg);
  EXPECT_EQ(a_.expect<ServerMsg::Err>().code, "bad_request");

  // The registered device logs in with its key.
  RelayPeer fresh(nd);
  login(fresh, {kA});
}

TEST_F(RelayServer, PairingPartyGoneAndCutRegistrationRepeated) {
  login(a_, {});
  const auto& nd = make_device(kAccount, kNew);
  const auto sig = sign_with_device_key(a_.device().seed, signing_input_register_device(kAccount, kNew, nd.pubkey));
  const ClientMsg reg{ClientMsg::RegisterDevice{kAccount, kNew, Bytes(nd.pubkey.begin(), nd.pubkey.end()),
                                                Bytes(sig.begin(), sig.end())}};
  for (int round = 0; round < 2; ++round) {  // cut after Registered, then paired again
    a_.send({ClientMsg::PairOpen{}});
    const uint64_t slot = a_.expect<ServerMsg::PairSlot>().slot;
    a_.send(reg);  // no joiner yet
    EXPECT_EQ(a_.expect<ServerMsg::Err>().code, "bad_request");
    RelayPeer joiner(nd);
    joiner.dial(relay_);
    joiner.send({ClientMsg::PairJoin{slot}});
    a_.expect<ServerMsg::PairPeer>();
    a_.send(reg);
    EXPECT_EQ(a_.expect<ServerMsg::Registered>().device, kNew) << round;
    a_.expect<ServerMsg::Roster>();
    joiner.hang_up();
    EXPECT_EQ(a_.expect<ServerMsg::PairPeer>().event, PairEvent::Left);
  }
}

TEST_F(RelayServer, DeviceAdminRemoveDropsTheTarget) {
  login(a_, {});
  login(b_, {kA});
  a_.expect<ServerMsg::Peer>();
  const auto admin_msg = [&](const Bytes& nonce, const std::string& target, DeviceAction action) {
    const auto sig =
        sign_with_device_key(a_.device().seed, signing_input_device_admin(nonce, kAccount, kA, target, action));
    return ClientMsg{ClientMsg::DeviceAdmin{kAccount, target, action, Bytes(sig.begin(), sig.end())}};
  };
  // Bound to this session's nonce: one signed for another nonce is refused.
  a_.send(admin_msg(Bytes(32, 0), kB, DeviceAction::Remove));
  EXPECT_EQ(a_.expect<ServerMsg::Err>().code, "auth_failed");
  // Only an admin may administer.
  {
    const auto sig = sign_with_device_key(
        b_.device().seed, signing_input_device_admin(b_.nonce(), kAccount, kB, kA, DeviceAction::Remove));
    b_.send({ClientMsg::DeviceAdmin{kAccount, kA, DeviceAction::Remove, Bytes(sig.begin(), sig.end())}});
    // Not the login's refusal: the device shows the message ("服务器拒绝:本设备没有管理权限").
    EXPECT_EQ(b_.expect<ServerMsg::Err>(), (ServerMsg::Err{"bad_request", "本设备没有管理权限"}));
  }

  const uint64_t revision = relay_.state()["accounts"][kAccount]["revision"];
  a_.send(admin_msg(a_.nonce(), kB, DeviceAction::Remove));
  EXPECT_EQ(a_.expect<ServerMsg::DeviceAdminOk>(), (ServerMsg::DeviceAdminOk{kB, DeviceAction::Remove}));
  // Peer false and the new roster, in either order.
  bool saw_peer = false, saw_roster = false;
  for (int i = 0; i < 2; ++i) {
    ServerMsg m = a_.next();
    if (auto* p = std::get_if<ServerMsg::Peer>(&m.kind)) saw_peer = *p == ServerMsg::Peer{kB, false};
    if (auto* r = std::get_if<ServerMsg::Roster>(&m.kind)) {
      saw_roster = r->revision > revision && r->devices.size() == 2;
    }
  }
  EXPECT_TRUE(saw_peer && saw_roster);
  EXPECT_EQ(b_.error_of_next(), kClosedByServerText);

  RelayPeer again(b_.device());
  try {
    again.login(relay_);
    ADD_FAILURE() << "a removed device logged in";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "服务器拒绝(账户被封禁,或本设备未注册/已吊销)");
  }

  a_.send(admin_msg(a_.nonce(), kC, DeviceAction::GrantAdmin));
  a_.expect<ServerMsg::DeviceAdminOk>();
  EXPECT_GT(a_.expect<ServerMsg::Roster>().revision, revision + 1);
  a_.send({ClientMsg::RosterReq{7}});
  const auto asked = a_.expect<ServerMsg::Roster>();
  EXPECT_EQ(asked.request, 7u);
  EXPECT_EQ(asked.devices, (std::vector<sync::RosterEntry>{{kA, true}, {kC, true}}));
}

TEST_F(RelayServer, AnyDeviceMayLeaveAndTheOthersHearOfIt) {
  login(a_, {});
  login(b_, {kA});
  a_.expect<ServerMsg::Peer>();
  const uint64_t revision = relay_.state()["accounts"][kAccount]["revision"];
  // B is no admin: it may remove itself, and nothing else.
  const auto sig = sign_with_device_key(
      b_.device().seed, signing_input_device_admin(b_.nonce(), kAccount, kB, kB, DeviceAction::Remove));
  b_.send({ClientMsg::DeviceAdmin{kAccount, kB, DeviceAction::Remove, Bytes(sig.begin(), sig.end())}});
  EXPECT_EQ(b_.expect<ServerMsg::DeviceAdminOk>(), (ServerMsg::DeviceAdminOk{kB, DeviceAction::Remove}));
  bool saw_peer = false, saw_roster = false;
  for (int i = 0; i < 2; ++i) {
    ServerMsg m = a_.next();
    if (auto* p = std::get_if<ServerMsg::Peer>(&m.kind)) saw_peer = *p == ServerMsg::Peer{kB, false};
    if (auto* r = std::get_if<ServerMsg::Roster>(&m.kind)) saw_roster = r->revision > revision;
  }
  EXPECT_TRUE(saw_peer && saw_roster) << saw_peer << saw_roster;
}

TEST_F(RelayServer, UndecodableClientFrameClosesAndUnplacedFramesAreDropped) {
  login(a_, {});
  // A Send before any login, and a PairMsg for no slot: dropped, nothing answers them.
  RelayPeer anon(make_device(kAccount, kNew));
  anon.dial(relay_);
  anon.send(send_to(1, kA, Lane::Mail, "x"));
  a_.send({ClientMsg::PairMsg{12345, blob("x")}});
  EXPECT_TRUE(anon.quiet() && a_.quiet());
  const uint8_t garbage[] = {0xFF, 0x00};
  a_.send_raw(garbage);
  EXPECT_EQ(a_.error_of_next(), kClosedByServerText);
}

// With the account key, the relay tells sealed kinds apart: every third Ops frame on its way to C
// is lost (direct and "*" deliveries counted together), the sender is acked all the same, and
// other kinds and frames it cannot open pass.
TEST_F(RelayServer, DropSwitchLosesEveryThirdOpsFrameToOneDevice) {
  login(a_, {});
  login(b_, {kA});
  login(c_, {kA, kB});
  a_.expect<ServerMsg::Peer>();
  a_.expect<ServerMsg::Peer>();
  b_.expect<ServerMsg::Peer>();
  sync::crypto::Key32 account_key;
  account_key.fill(0x5A);
  relay_.control({{"cmd", "session_fault"},
                  {"frame_key_hex", util::hex_lower(account_key)},
                  {"drop_every", 3},
                  {"drop_kind", "Ops"},
                  {"drop_to", kC}});
  auto sealed = [&](const std::string& to, const sync::engine::Msg& msg, sync::KeyKind kind) {
    return sync::crypto::seal(account_key, {kAccount, kA, to, kind}, msg);
  };
  using sync::engine::Msg;
  const std::vector<std::pair<std::string, Bytes>> frames = {
      {kC, sealed(kC, ops_from_a(), sync::KeyKind::Op)},                  // Ops 1
      {kC, sealed(kC, Msg{Msg::Want{kA, 1}}, sync::KeyKind::Ctl)},        // not counted
      {"*", sealed("*", ops_from_a(), sync::KeyKind::Op)},                // Ops 2
      {kC, blob("not sealed at all, so of no kind the relay can tell")},  // "?"
      {kC, sealed(kC, ops_from_a(), sync::KeyKind::Op)},                  // Ops 3: lost
      {"*", sealed("*", ops_from_a(), sync::KeyKind::Op)},                // Ops 4
      {"*", sealed("*", ops_from_a(), sync::KeyKind::Op)},                // Ops 5
      {"*", sealed("*", ops_from_a(), sync::KeyKind::Op)},                // Ops 6: lost to C only
  };
  for (uint64_t n = 1; n <= frames.size(); ++n)
    a_.send({ClientMsg::Send{n, frames[n - 1].first, Lane::Direct, frames[n - 1].second}});
  for (uint64_t n = 1; n <= frames.size(); ++n) EXPECT_EQ(a_.expect<ServerMsg::Ack>().n, n);
  for (size_t k : {0, 1, 2, 3, 5, 6}) EXPECT_EQ(c_.expect<ServerMsg::Deliver>().blob, frames[k].second) << k;
  for (size_t k : {2, 5, 6, 7}) EXPECT_EQ(b_.expect<ServerMsg::Deliver>().blob, frames[k].second) << k;
  EXPECT_TRUE(c_.quiet() && b_.quiet());

  const nlohmann::json log = relay_.control({{"cmd", "sealed"}, {"device", kA}});
  std::vector<std::string> kinds;
  for (const auto& s : log["sent"]) kinds.push_back(s["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"Ops", "Want", "Ops", "?", "Ops", "Ops", "Ops", "Ops"}));
  EXPECT_EQ(relay_.control({{"cmd", "sealed"}, {"device", kC}})["dropped"], nlohmann::json::array({"Ops", "Ops"}));
}

}  // namespace
}  // namespace qv::relay

namespace qv::relay {
namespace {

using namespace qv::test;
using namespace sync::transport;
using namespace test_ids;

// What one account may hold: mailbox bytes for its offline devices (and mailboxes for them only),
// and live pairing slots.
TEST(RelayLimits, MailboxBytesAndPairingSlotsPerAccount) {
  RelayProcess relay({.args = {"--mailbox-bytes", "1000", "--slot-limit", "2"}});
  RelayPeer a(make_device(kAccount, kA)), b(make_device(kAccount, kB));
  seed_account(relay, {a.device(), b.device()});
  a.login(relay);
  a.expect<ServerMsg::Roster>();
  a.expect<AccountStatusV1>();
  const Bytes six_hundred(600, 0x42);
  a.send({ClientMsg::Send{1, kB, Lane::Mail, six_hundred}});
  EXPECT_EQ(a.expect<ServerMsg::Ack>().n, 1u);
  a.send({ClientMsg::Send{2, kB, Lane::Mail, six_hundred}});
  EXPECT_EQ(a.expect<ServerMsg::Nack>(), (ServerMsg::Nack{2, "busy"}));
  b.login(relay);
  for (int i = 0; i < 3; ++i) b.next();  // Peer, Roster, status
  EXPECT_EQ(b.expect<ServerMsg::Deliver>().blob, six_hundred);
  b.hang_up();
  a.expect<ServerMsg::Peer>();
  a.expect<ServerMsg::Peer>();
  a.send({ClientMsg::Send{3, kB, Lane::Mail, six_hundred}});  // the mailbox was emptied
  EXPECT_EQ(a.expect<ServerMsg::Ack>().n, 3u);
  a.send({ClientMsg::Send{4, kNew, Lane::Mail, six_hundred}});  // no device of the account: no mailbox
  EXPECT_EQ(a.expect<ServerMsg::Nack>(), (ServerMsg::Nack{4, "not_online"}));

  a.send({ClientMsg::PairOpen{}});
  const uint64_t first = a.expect<ServerMsg::PairSlot>().slot;
  a.send({ClientMsg::PairOpen{}});
  a.expect<ServerMsg::PairSlot>();
  a.send({ClientMsg::PairOpen{}});
  EXPECT_EQ(a.expect<ServerMsg::Err>().code, "busy");
  a.send({ClientMsg::PairClose{first}});
  a.send({ClientMsg::PairOpen{}});
  a.expect<ServerMsg::PairSlot>();
}

}  // namespace
}  // namespace qv::relay
