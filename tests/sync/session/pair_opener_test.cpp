/*
 * Drives a PairOpener by hand, without a relay or a connection: the tests feed it a start, slots,
 * pairing steps, receipts and failures, and check the actions it returns. shape() flattens those
 * actions to short strings, so their kind and order can be compared in one expectation. Most tests
 * call hold_slot() first, because carrying out steps needs a held slot. The opener keeps its phase
 * between calls, so the order of calls within a test matters.
 */
#include "sync/session/pair_opener.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "base/error.h"
#include "sync/pair/pair_code.h"
#include "sync/transport/signing.h"
#include "util/relay_fixture.h"

namespace qv::sync::transport {
namespace {

using Clock = std::chrono::steady_clock;
using pair::PairStep;

// A compact picture of an action list: "send PairMsg", "send? PairClose" (best effort),
// "report done", "code", "answer <text>", "end <text>".
std::vector<std::string> shape(const PairActions& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) {
    // An action kind without a branch here would add no string, so a new kind needs one to show up
    // in the expected lists.
    if (auto* s = std::get_if<PairAction::Send>(&a.kind)) {
      const std::string_view name = std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kName; }, s->frame.kind);
      out.push_back(fmt::format("send{} {}", s->best_effort ? "?" : "", name));
    } else if (auto* r = std::get_if<PairAction::Report>(&a.kind)) {
      out.push_back("report " + r->event.phase);
    } else if (std::holds_alternative<PairAction::AnswerCode>(a.kind)) {
      out.push_back("code");
    } else if (auto* f = std::get_if<PairAction::AnswerFailure>(&a.kind)) {
      out.push_back("answer " + f->text);
    } else if (auto* e = std::get_if<PairAction::EndSession>(&a.kind)) {
      out.push_back("end " + e->text);
    }
  }
  return out;
}

class PairOpenerTest : public ::testing::Test {
 protected:
  // identity() reads device, so device must stay declared before opener: members are initialised
  // in declaration order.
  PairOpenerTest() : device(test::make_device(test_account(), test_device())), opener(identity()) {}
  static std::string test_account() { return "01HQ00000000000000000000AC"; }
  static std::string test_device() { return "01HQ00000000000000000000D7"; }
  SyncIdentity identity() {
    auto id = device.identity("ws://relay.test");
    id.k_acc.fill(7);
    return id;
  }
  // Works again after a failed pairing, since a failure leaves none behind. An ASSERT that fails
  // in here returns only from this helper; the calling test runs on.
  void hold_slot(uint64_t slot = 42) {
    opener.start(pair::gen_secret(), Clock::now());
    ASSERT_EQ(shape(opener.on_slot(slot, Clock::now())), std::vector<std::string>{"code"});
  }
  // A result without an error; the failing case below fills the second member itself.
  static pair::PairResult steps(std::vector<PairStep> s) { return {std::move(s), {}}; }

  test::TestDevice device;
  PairOpener opener;
};

TEST_F(PairOpenerTest, StepsAreCarriedOutInOrderAndAJoinerStepStopsThem) {
  using V = std::vector<std::string>;
  hold_slot();
  EXPECT_EQ(shape(opener.carry_out(steps({}))), V{});
  V want{"send PairMsg", "end "};
  want[1] += kJoinerStepText;
  // Three steps give two actions: the first Send goes out, GrantPending ends the session, and the
  // Send after it is dropped.
  EXPECT_EQ(shape(opener.carry_out(steps({{PairStep::Send{{1}}}, {PairStep::GrantPending{"x"}}, {PairStep::Send{{2}}}}))),
            want);
  EXPECT_EQ(opener.phase(), PairOpener::Phase::SlotHeld);  // the session ends; the pairing goes with it
  // Done goes out before the pairing ends and before "done".
  EXPECT_EQ(shape(opener.carry_out(steps({{PairStep::Send{{3}}}, {PairStep::Finished{}}}))),
            (V{"send PairMsg", "report done"}));
  EXPECT_EQ(opener.phase(), PairOpener::Phase::None);
}

TEST_F(PairOpenerTest, RegistrationIsSignedByThisDevice) {
  hold_slot();
  std::array<uint8_t, 32> seed{}, pk{};
  randombytes_buf(seed.data(), seed.size());
  pk = device_signing_key(seed);
  auto actions = opener.carry_out(steps({{PairStep::Register{"01HQ00000000000000000000N1", pk}}}));
  ASSERT_EQ(actions.size(), 1u);
  const auto& frame = std::get<PairAction::Send>(actions[0].kind).frame;
  const auto& reg = std::get<ClientMsg::RegisterDevice>(frame.kind);
  EXPECT_EQ(reg.account, test_account());
  EXPECT_EQ(reg.new_device, "01HQ00000000000000000000N1");
  // The signed input is rebuilt from the account, the new id and the new key, then checked against
  // this device's own public key; pk is only part of what is signed.
  EXPECT_TRUE(signature_valid(device.pubkey, signing_input_register_device(test_account(), reg.new_device, pk),
                              reg.sig_by_old));
}

TEST_F(PairOpenerTest, FailingTellsTheRequesterOnlyWhileItWaitsAndClosesOnlyAHeldSlot) {
  using V = std::vector<std::string>;
  EXPECT_EQ(shape(opener.fail("x", true)), V{});  // no pairing: nothing at all
  opener.start(pair::gen_secret(), Clock::now());
  // Started but no slot yet: the requester still waits for its code, so it gets the text, and
  // there is no slot to close.
  EXPECT_EQ(shape(opener.fail("gone", true)), (V{"answer gone", "report failed"}));
  hold_slot();
  // The code was already handed out, so nobody is answered; false also leaves out the PairClose.
  EXPECT_EQ(shape(opener.fail("gone", false)), (V{"report failed"}));
  hold_slot();
  // An error in the result fails the pairing even with no steps, and this path does close the held
  // slot.
  EXPECT_EQ(shape(opener.carry_out({{}, pair::PairError{pair::PairError::Kind::Decrypt, {}}})),
            (V{"send? PairClose", "report failed"}));
}

TEST_F(PairOpenerTest, StraySlotsAndReceiptsLeaveTheHeldPairingAlone) {
  using V = std::vector<std::string>;
  EXPECT_EQ(shape(opener.on_slot(5, Clock::now())), (V{"send? PairClose"}));  // nobody asked
  hold_slot(42);
  EXPECT_EQ(shape(opener.on_slot(42, Clock::now())), V{});  // the held slot itself is never closed
  EXPECT_EQ(shape(opener.on_slot(43, Clock::now())), (V{"send? PairClose"}));
  EXPECT_EQ(opener.slot(), 42u);
  // A receipt before any registration was sent: progress only, the machine does not move.
  EXPECT_EQ(shape(opener.on_registered("01HQ00000000000000000000N1")), (V{"report registering"}));
  EXPECT_EQ(opener.phase(), PairOpener::Phase::SlotHeld);
}

TEST(PairOpenerErr, PairingCodesEndThePairingAndAllButBadSlotCloseIt) {
  EXPECT_TRUE(err_ends_pairing("bad_slot"));
  EXPECT_FALSE(err_closes_slot("bad_slot"));
  EXPECT_TRUE(err_closes_slot("busy"));
  EXPECT_TRUE(err_closes_slot("device_id_taken"));
  EXPECT_FALSE(err_ends_pairing("unknown_device"));  // a device-administration code
  // The trailing space makes this a different string: codes are matched exactly, without trimming.
  EXPECT_FALSE(err_ends_pairing("busy "));
}

TEST_F(PairOpenerTest, StepsWithoutASlotAreAProgramFault) {
  // This opener was never started, so even a lone Finished throws instead of returning actions.
  EXPECT_THROW(opener.carry_out(steps({{PairStep::Finished{}}})), Panic);
}

}  // namespace
}  // namespace qv::sync::transport
