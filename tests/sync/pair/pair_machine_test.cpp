/*
 * Drives the two pairing state machines, Opener and Joiner, against each other in memory: the blob
 * in a Send step from one is handed to on_wire of the other. Exchange plays one complete run with
 * fixed scalars and keeps each blob, so the table tests can bring a fresh machine to a chosen
 * point by replaying a prefix and then feed it one wrong event. Results are compared as short
 * texts, either the list of steps or the error. Separate tests cover a mistyped code, undecodable
 * input, the validation of the grant, what step texts may print and the constructor preconditions.
 */
#include "sync/pair/pair_machine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/error.h"
#include "base/util/text.h"
#include "sync/pair/pair_code.h"

namespace qv::sync::pair {
namespace {

using K = PairError::Kind;

const std::string kAccount = "01HZX3J4K5M6N7P8Q9R0STVWXY";
const std::string kDevice = "01HZY3M7Q8R9S0T1V2W3X4Y5Z6";
const std::string kSecret = "04HMASW9";
constexpr uint64_t kSlot = 42;
// The other 29 bytes of each scalar are zero. Tests that replay recorded blobs must pass these
// same scalars, because the MACs and sealed payloads depend on the key they lead to.
const std::array<uint8_t, 32> kX{1, 2, 3}, kY{4, 5, 6};

// The key filler 0xA5 is repeated in NoStepTextShowsTheAccountKey, which searches for it, so both
// places must change together.
AccountGrant grant_of(std::string account = kAccount, std::string url = "wss://relay.example/ws") {
  return {std::move(account), Bytes(32, 0xA5), std::move(url)};
}

// "Send(Pake)", "GrantPending(<account>)", "Register(<device>)", "Granted", "Finished".
std::string name(const PairStep& step) {
  if (const auto* s = std::get_if<PairStep::Send>(&step.kind)) {
    // The blob is decoded again so that the name reflects what really goes on the wire. One that
    // does not decode shows as "Send(?)" and fails the text comparison instead of crashing the
    // test.
    const auto wire = decode_pair_wire(s->blob);
    return "Send(" + std::string(wire ? std::visit([](const auto& k) { return k.kName; }, wire->kind) : "?") + ")";
  }
  if (const auto* g = std::get_if<PairStep::GrantPending>(&step.kind)) return "GrantPending(" + g->account_id + ")";
  if (const auto* r = std::get_if<PairStep::Register>(&step.kind)) return "Register(" + r->device_id + ")";
  if (std::holds_alternative<PairStep::Granted>(step.kind)) return "Granted";
  return "Finished";
}

// An error replaces the step list. A success without steps gives an empty string, which is why
// some expected log lines end right after the colon.
std::string names(const PairResult& r) {
  if (!r.ok()) return pair_error_text(*r.error);
  std::string out;
  for (const auto& s : r.steps) out += (out.empty() ? "" : " ") + name(s);
  return out;
}

// The message has the full length of a SPAKE2 message, a side byte and 32 bytes of point, so it is
// the point that has to be refused: all 0xFF is no canonical Ed25519 encoding.
Bytes garbage_point_pake() {
  Bytes msg(33, 0xFF);
  msg[0] = 0x42;
  return encode_pair_wire({PairWire::Pake{msg}});
}

// Throws when the step is missing or is not a Send, so an exchange that goes off course stops
// there. The reference points into r, which must outlive it.
const Bytes& blob(const PairResult& r, size_t i) { return std::get<PairStep::Send>(r.steps.at(i).kind).blob; }

// Both machines with fixed scalars, and the blobs of one whole exchange between them. The same
// scalars give the same key exchange, so a fresh pair of machines accepts these blobs.
struct Exchange {
  // Must stay declared before joiner, whose initialiser reads device.public_key; members are
  // initialised in declaration order.
  DeviceKey device = gen_device_key();
  Opener opener{kSlot, kSecret, grant_of(), kX};
  Joiner joiner{kSlot, kSecret, kDevice, device.public_key, kY};
  std::vector<std::string> log;  // one line per call: who, then the steps
  std::vector<PairStep> all_steps;
  Bytes pake_a, pake_b, confirm_b, confirm_a, grant, enroll, done;

  // Hands the result back so that run() can take the blobs out of it after they are logged.
  PairResult record(std::string who, PairResult r) {
    log.push_back(who + ": " + names(r));
    for (const auto& s : r.steps) all_steps.push_back(s);
    return r;
  }
  // Works once per object, since both machines are in Ended afterwards. Each call needs a blob or
  // a state produced by an earlier one, so the order is fixed.
  void run() {
    auto r = record("opener", opener.on_peer_joined());
    pake_a = blob(r, 0);
    r = record("joiner", joiner.on_wire(pake_a));
    // The joiner answers one Pake with two messages, and the opener must get them in this order:
    // its own key exists only after pake_b, and confirm_b is checked against that key.
    pake_b = blob(r, 0), confirm_b = blob(r, 1);
    record("opener", opener.on_wire(pake_b));
    r = record("opener", opener.on_wire(confirm_b));
    confirm_a = blob(r, 0), grant = blob(r, 1);
    record("joiner", joiner.on_wire(confirm_a));
    record("joiner", joiner.on_wire(grant));
    // The joiner stops at GrantPending until approve() is called; the Enroll message comes out of
    // that call, not out of the grant's arrival.
    r = record("joiner", joiner.approve());
    enroll = blob(r, 0);
    record("opener", opener.on_wire(enroll));
    // Done is held back until the registration is reported, so the joiner gets Granted only after
    // the opener's side has registered the device.
    r = record("opener", opener.on_registered());
    done = blob(r, 0);
    record("joiner", joiner.on_wire(done));
  }
};

TEST(PairMachines, WholeExchangeInTableOrder) {
  Exchange ex;
  ex.run();
  const std::vector<std::string> want = {
      "opener: Send(Pake)",
      "joiner: Send(Pake) Send(Confirm)",
      "opener: ",
      "opener: Send(Confirm) Send(Grant)",
      "joiner: ",
      "joiner: GrantPending(" + kAccount + ")",
      "joiner: Send(Enroll)",
      "opener: Register(" + kDevice + ")",
      "opener: Send(Done) Finished",
      "joiner: Granted",
  };
  // Comparing the whole log catches a missing, an extra and a misplaced step alike.
  EXPECT_EQ(ex.log, want);
  // Index 7 counts steps, not calls: the opener's Pake is 0, the joiner's Pake and Confirm 1 and
  // 2, the opener's Confirm and Grant 3 and 4, GrantPending 5, Enroll 6, Register 7.
  const auto& reg = std::get<PairStep::Register>(ex.all_steps[7].kind);
  EXPECT_EQ(reg.pubkey, ex.device.public_key);
  EXPECT_EQ(std::get<PairStep::Granted>(ex.all_steps.back().kind).grant, grant_of());
  EXPECT_EQ(ex.opener.state_name(), "Ended");
  EXPECT_EQ(ex.joiner.state_name(), "Ended");
}

TEST(PairMachines, WrongCodeFailsAtTheOpenerBeforeAnyGrant) {
  Opener opener(kSlot, kSecret, grant_of());
  // Only the last character differs from kSecret.
  Joiner joiner(kSlot, "04HMASWA", kDevice, gen_device_key().public_key);
  const auto pake_a = opener.on_peer_joined();
  const auto answer = joiner.on_wire(blob(pake_a, 0));
  ASSERT_TRUE(answer.ok());  // SPAKE2 itself does not notice
  EXPECT_TRUE(opener.on_wire(blob(answer, 0)).ok());
  // The joiner's MAC comes from a different key, so the mismatch appears here. The empty step list
  // matters as much as the error: neither the opener's MAC nor the grant goes out.
  const auto confirm = opener.on_wire(blob(answer, 1));
  EXPECT_EQ(confirm.error, (PairError{K::CodeMismatch, {}}));
  EXPECT_TRUE(confirm.steps.empty());
  EXPECT_EQ(opener.state_name(), "Ended");
}

// Expects a blob known to hold a Confirm; the decoded value is used without a test for failure.
Bytes mac_of(const Bytes& confirm_blob) { return std::get<PairWire::Confirm>(decode_pair_wire(confirm_blob)->kind).value; }
Bytes confirm_with(Bytes mac) { return encode_pair_wire({PairWire::Confirm{std::move(mac)}}); }

// Every failure but an undecodable blob ends the machine: one table for both roles, each case a
// state reached by a prefix of the whole exchange, an event and the error text.
TEST(PairMachines, RefusalsEndTheMachine) {
  Exchange ref;
  ref.run();
  Bytes tampered_grant = ref.grant;
  // The altered blob still decodes as a Grant, so the error must come from decryption.
  tampered_grant.back() ^= 1;
  // The payload is authentic and sealed under the right session key, but for the grant purpose.
  // Since the purpose is bound into the sealing, opening it as an enrolment must fail.
  const Bytes grant_as_enroll =
      encode_pair_wire({PairWire::Enroll{std::get<PairWire::Grant>(decode_pair_wire(ref.grant)->kind).value}});
  // The wrong-length MACs keep the genuine bytes and differ only by one byte at the end, so a
  // comparison over the shorter length alone would accept them.
  Bytes mac33 = mac_of(ref.confirm_b);
  mac33.push_back(0);
  Bytes mac31 = mac_of(ref.confirm_b);
  mac31.pop_back();
  Bytes opener_mac33 = mac_of(ref.confirm_a);
  opener_mac33.push_back(0);
  Bytes opener_mac31 = mac_of(ref.confirm_a);
  opener_mac31.pop_back();

  using OpenerEvent = std::function<PairResult(Opener&)>;
  using JoinerEvent = std::function<PairResult(Joiner&)>;
  // The blob is captured by value, so each event owns its bytes and can be run on any number of
  // machines.
  const auto o_wire = [](Bytes b) { return OpenerEvent([b](Opener& o) { return o.on_wire(b); }); };
  const auto j_wire = [](Bytes b) { return JoinerEvent([b](Joiner& j) { return j.on_wire(b); }); };
  const OpenerEvent joined = [](Opener& o) { return o.on_peer_joined(); };
  const OpenerEvent registered = [](Opener& o) { return o.on_registered(); };
  const JoinerEvent approve = [](Joiner& j) { return j.approve(); };
  // A prefix of n runs the first n events on a fresh machine. For the opener 1 means joined, 2 has
  // the key, 3 has sent the grant and awaits the enrolment, and 5 has ended.
  const std::vector<OpenerEvent> opener_script = {joined, o_wire(ref.pake_b), o_wire(ref.confirm_b), o_wire(ref.enroll), registered};
  // For the joiner, prefix 3 is the GrantPending stop, 4 is after approval and 5 has ended.
  const std::vector<JoinerEvent> joiner_script = {j_wire(ref.pake_a), j_wire(ref.confirm_a), j_wire(ref.grant), approve, j_wire(ref.done)};

  const std::string opener_wrong = "配对协议乱序:opener 收到与当前步骤不符的消息";
  const std::string joiner_wrong = "配对协议乱序:joiner 收到与当前步骤不符的消息";
  const std::string no_join = "配对协议乱序:此刻不该有人入槽";
  const std::string no_registered = "配对协议乱序:此刻不该有注册回执";
  const std::string approve_only = "配对协议乱序:approve 只在 GrantPending 停点合法";
  const std::string mismatch = "配对码校验不过(对端输入的配对码不对?)";
  const std::string decrypt = "配对材料解密失败";

  // Each row holds the prefix length, the event, the expected text and a description for failure
  // output. In the row {3, registered}, the machine sees joined, pake_b and confirm_b, then a
  // registration that no enrolment asked for.
  const std::tuple<size_t, OpenerEvent, std::string, std::string> opener_cases[] = {
      {0, o_wire(ref.pake_b), opener_wrong, "Pake before Joined"},
      {1, joined, no_join, "second Joined"},
      {1, registered, no_registered, "Registered before the enrolment"},
      {3, registered, no_registered, "Registered while awaiting the enrolment"},
      {2, o_wire(ref.done), opener_wrong, "Done sent to the opener"},
      {2, o_wire(ref.pake_b), opener_wrong, "second Pake"},
      {1, o_wire(ref.confirm_b), opener_wrong, "Confirm before Pake"},
      {1, o_wire(garbage_point_pake()), "配对密钥交换失败", "Pake without a valid point"},
      {2, o_wire(confirm_with(mac31)), mismatch, "31-byte MAC"},
      {2, o_wire(confirm_with(mac33)), mismatch, "33-byte MAC"},
      {3, o_wire(grant_as_enroll), decrypt, "payload sealed as a grant"},
      {5, joined, no_join, "Joined after the end"},
      {5, o_wire(ref.enroll), opener_wrong, "message after the end"},
  };
  for (const auto& [prefix, event, want, what] : opener_cases) {
    // A new machine per row, because the refusal under test ends it. Slot, secret and scalar match
    // the reference run, otherwise its confirm_b would not verify.
    Opener opener(kSlot, kSecret, grant_of(), kX);
    for (size_t i = 0; i < prefix; ++i) ASSERT_TRUE(opener_script[i](opener).ok()) << what;
    EXPECT_EQ(names(event(opener)), want) << what;
    EXPECT_EQ(opener.state_name(), "Ended") << what;
  }

  const std::tuple<size_t, JoinerEvent, std::string, std::string> joiner_cases[] = {
      {0, j_wire(ref.grant), joiner_wrong, "Grant before the MACs"},
      {1, j_wire(ref.grant), joiner_wrong, "Grant before the opener's MAC"},
      {0, j_wire(ref.confirm_a), joiner_wrong, "Confirm before Pake"},
      {0, approve, approve_only, "approve before the grant"},
      {4, approve, approve_only, "approve twice"},
      {1, j_wire(confirm_with(opener_mac31)), mismatch, "31-byte MAC"},
      {1, j_wire(confirm_with(opener_mac33)), mismatch, "33-byte MAC"},
      {2, j_wire(tampered_grant), decrypt, "tampered grant"},
      {3, j_wire(ref.done), joiner_wrong, "Done before approve"},
      {5, j_wire(ref.done), joiner_wrong, "message after the end"},
  };
  for (const auto& [prefix, event, want, what] : joiner_cases) {
    // kY again gives the session key of the reference run, so the recorded confirm_a and grant are
    // accepted in the prefix.
    Joiner joiner(kSlot, kSecret, kDevice, ref.device.public_key, kY);
    for (size_t i = 0; i < prefix; ++i) ASSERT_TRUE(joiner_script[i](joiner).ok()) << what;
    EXPECT_EQ(names(event(joiner)), want) << what;
    EXPECT_EQ(joiner.state_name(), "Ended") << what;
  }
}

TEST(PairMachines, UndecodableBlobLeavesTheStateAsItWas) {
  Exchange ref;
  ref.run();
  // Bytes that are no pairing message at all, unlike the garbage point, which decodes and fails
  // later.
  const Bytes junk = {0xFF, 0x00};
  const std::string decode = "配对消息无法解码(两端版本不一致?)";
  Opener opener(kSlot, kSecret, grant_of(), kX);
  Joiner joiner(kSlot, kSecret, kDevice, ref.device.public_key, kY);
  EXPECT_EQ(names(joiner.on_wire(junk)), decode);
  EXPECT_EQ(joiner.state_name(), "Fresh");
  ASSERT_TRUE(opener.on_peer_joined().ok());
  ASSERT_TRUE(joiner.on_wire(ref.pake_a).ok());
  ASSERT_TRUE(opener.on_wire(ref.pake_b).ok());
  EXPECT_EQ(names(opener.on_wire(junk)), decode);
  EXPECT_EQ(names(opener.on_wire({})), decode);
  EXPECT_EQ(opener.state_name(), "AwaitConfirm");
  // The genuine Confirm still works after two undecodable blobs, so the key material survived too,
  // not just the state name.
  EXPECT_EQ(names(opener.on_wire(ref.confirm_b)), "Send(Confirm) Send(Grant)");
  // In Ended an undecodable blob is still Decode.
  EXPECT_EQ(names(ref.opener.on_wire(junk)), decode);
}

TEST(PairMachines, GrantChecksRunInOrder) {
  Exchange ref;  // only for the device key
  // The grant has two faults, a lowercase account id and an empty server URL. The opener takes it
  // as it is; the joiner must report the account id, which shows that this check runs before the
  // one on the URL.
  Opener opener(kSlot, kSecret, grant_of("01nsa5n4i7z4a5t7z6f1ewaeee", ""));
  // No fixed scalar is needed, since only blobs from this live exchange are passed on.
  Joiner joiner(kSlot, kSecret, kDevice, ref.device.public_key);
  const auto a = opener.on_peer_joined();
  const auto b = joiner.on_wire(blob(a, 0));
  ASSERT_TRUE(opener.on_wire(blob(b, 0)).ok());
  const auto c = opener.on_wire(blob(b, 1));
  ASSERT_TRUE(joiner.on_wire(blob(c, 0)).ok());
  EXPECT_EQ(names(joiner.on_wire(blob(c, 1))), "配对材料不合法:account_id 不是合法 ULID");
  EXPECT_EQ(joiner.state_name(), "Ended");
}

TEST(PairMachines, NoStepTextShowsTheAccountKey) {
  Exchange ex;
  ex.run();
  const Bytes key(32, 0xA5);
  // The key is searched for as raw bytes and as hex in either case, in the text of each step of a
  // whole exchange, Send and Granted included.
  const std::string raw(key.begin(), key.end()), hex_lower = util::hex_lower(key);
  std::string hex_upper = hex_lower;
  for (char& c : hex_upper) c = static_cast<char>(toupper(c));
  for (const auto& step : ex.all_steps) {
    const std::string text = fmt::format("{}", step);
    EXPECT_EQ(text.find(raw), std::string::npos) << text;
    EXPECT_EQ(text.find(hex_lower), std::string::npos) << text;
    EXPECT_EQ(text.find(hex_upper), std::string::npos) << text;
  }
  // For the key, the text gives only its length.
  EXPECT_EQ(debug_text(ex.all_steps.back()),
            "Granted(AccountGrant { account_id: \"" + kAccount + "\", k_acc: <32 bytes>, server_url: \"wss://relay.example/ws\" })");
}

// A 31-byte account key or device public key is a caller's mistake, so it throws Panic instead of
// returning a PairError.
TEST(PairMachines, ConstructorPreconditionsPanic) {
  AccountGrant short_key = grant_of();
  short_key.k_acc.pop_back();
  EXPECT_THROW(Opener(kSlot, kSecret, short_key), Panic);
  EXPECT_THROW(Joiner(kSlot, kSecret, kDevice, Bytes(31, 1)), Panic);
}

}  // namespace
}  // namespace qv::sync::pair
