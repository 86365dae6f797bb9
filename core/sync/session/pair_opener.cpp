/*
 * Runs the opener side of a pairing as a state machine that returns actions and sends nothing
 * itself. start must come first, then on_slot, which creates the inner pair::Opener; peer, message
 * and registration events then feed that machine, and carry_out turns its steps into actions.
 * Failures pass through fail and success through the Finished step, and both end in forget, which
 * wipes the secret and sets the phase to None.
 */
#include "sync/session/pair_opener.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "base/error.h"
#include "sync/pair/pair_code.h"
#include "sync/pair/pair_seal.h"
#include "sync/transport/signing.h"

namespace qv::sync::transport {

namespace {

PairAction report(std::string phase, std::string detail) {
  return {PairAction::Report{SyncEvent::Pair{std::move(phase), std::move(detail)}}};
}

void append(PairActions& to, PairActions more) {
  for (auto& a : more) to.push_back(std::move(a));
}

}  // namespace

// on_err in ctx_impl.cpp spells out the same eight codes, so a change to one list needs the same
// change in the other.
bool err_ends_pairing(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"bad_slot",        "busy",        "seat_limit",  "account_full",
                                                "device_id_taken", "bad_request", "auth_failed", "internal"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

PairOpener::PairOpener(SyncIdentity identity, PairOpenerTimings timings)
    : identity_(std::move(identity)), timings_(timings) {}

// Wipes the secret however the pairing is dropped, also when the session discards it without
// calling fail.
PairOpener::~PairOpener() { forget(); }

std::optional<uint64_t> PairOpener::slot() const {
  // forget leaves slot_ at its old value, so the number counts only while the phase is SlotHeld.
  if (phase_ != Phase::SlotHeld) return std::nullopt;
  return slot_;
}

void PairOpener::forget() {
  // The wipe must precede clear, which only sets the length to zero and leaves the characters in
  // the buffer.
  sodium_memzero(secret_.data(), secret_.size());
  secret_.clear();
  opener_.reset();
  registering_.reset();
  deadline_.reset();
  reply_waiting_ = false;
  phase_ = Phase::None;
}

void PairOpener::start(std::string secret, Clock::time_point now) {
  if (phase_ != Phase::None) panic("一次会话只有一个配对");
  secret_ = secret;  // copied and wiped: a short string's move leaves its characters behind
  sodium_memzero(secret.data(), secret.size());
  phase_ = Phase::AwaitingSlot;
  reply_waiting_ = true;
  deadline_ = now + timings_.slot_wait;
}

PairActions PairOpener::on_slot(uint64_t slot, Clock::time_point now) {
  if (phase_ != Phase::AwaitingSlot) {
    // Nobody asked for this slot: close it, unless it is the one already held.
    if (phase_ == Phase::SlotHeld && slot == slot_) return {};
    return {{PairAction::Send{{ClientMsg::PairClose{slot}}, true}}};
  }
  // Phase and slot are set before the range check, because fail sends a PairClose only in SlotHeld
  // and takes the number from slot_. Slot 1,000,000,000 thus yields AnswerFailure, PairClose for
  // that slot and the "failed" event.
  phase_ = Phase::SlotHeld;
  slot_ = slot;
  if (slot > pair::kMaxCodeSlot) return fail(std::string(kSlotOutOfRangeText), true);
  pair::AccountGrant grant{identity_.account_id, Bytes(identity_.k_acc.begin(), identity_.k_acc.end()),
                           identity_.server_url};
  opener_.emplace(slot, secret_, std::move(grant));
  // Replaces the slot deadline and does not add to it: with the default timings, a slot that
  // arrives 12 s after the start gives a deadline 612 s after the start.
  deadline_ = now + timings_.pairing;
  // From here the requester counts as answered, so a later fail produces no AnswerFailure.
  reply_waiting_ = false;
  return {{PairAction::AnswerCode{pair::format_code(slot, secret_)}}};
}

PairActions PairOpener::on_pair_msg(const ServerMsg::PairMsg& msg) {
  // Messages for another slot, or from before the slot is held, are dropped without an action.
  if (phase_ != Phase::SlotHeld || !opener_ || msg.slot != slot_) return {};
  return carry_out(opener_->on_wire(msg.blob));
}

PairActions PairOpener::on_pair_peer(PairEvent event) {
  if (event == PairEvent::Joined) {
    PairActions out{report("joined", std::string(kJoinedDetail))};
    if (opener_) append(out, carry_out(opener_->on_peer_joined()));
    return out;
  }
  return fail(std::string(kPeerLeftText), false);
}

PairActions PairOpener::on_registered(const std::string& device) {
  PairActions out{report("registering", fmt::format("设备 {} 已注册", device))};
  // An empty registering_ equals no device, so a receipt that arrives before any RegisterDevice
  // was built only yields the progress event.
  if (opener_ && registering_ == device) append(out, carry_out(opener_->on_registered()));
  return out;
}

// Does not look at the clock: the caller decides that the deadline has passed.
PairActions PairOpener::on_deadline() {
  if (phase_ == Phase::None) return {};
  const bool held = phase_ == Phase::SlotHeld;
  return fail(std::string(held ? kPairTimeoutText : kSlotTimeoutText), held);
}

// The order matters: the requester's answer and the PairClose depend on reply_waiting_ and phase_,
// which forget resets, so forget comes last.
PairActions PairOpener::fail(std::string text, bool send_close) {
  if (phase_ == Phase::None) return {};
  PairActions out;
  if (reply_waiting_) out.push_back({PairAction::AnswerFailure{text}});
  if (send_close && phase_ == Phase::SlotHeld) out.push_back({PairAction::Send{{ClientMsg::PairClose{slot_}}, true}});
  out.push_back(report("failed", std::move(text)));
  forget();
  return out;
}

PairActions PairOpener::carry_out(pair::PairResult result) {
  if (result.error) return fail(pair::pair_error_text(*result.error), true);
  if (result.steps.empty()) return {};
  // opener_ is created only in SlotHeld and goes together with the phase in forget, so a result
  // without a held slot means broken state.
  if (phase_ != Phase::SlotHeld) panic("有 opener 必有 slot");
  PairActions out;
  const uint64_t slot = slot_;
  for (auto& step : result.steps) {
    if (auto* send = std::get_if<pair::PairStep::Send>(&step.kind)) {
      out.push_back({PairAction::Send{{ClientMsg::PairMsg{slot, std::move(send->blob)}}}});
    } else if (auto* reg = std::get_if<pair::PairStep::Register>(&step.kind)) {
      const auto input = signing_input_register_device(identity_.account_id, reg->device_id, reg->pubkey);
      // The existing device signs the account id, the new device's id and its public key with its
      // own key.
      const Signature sig = sign_with_device_key(identity_.device_key, input);
      out.push_back({PairAction::Send{{ClientMsg::RegisterDevice{identity_.account_id, reg->device_id,
                                                                 Bytes(reg->pubkey.begin(), reg->pubkey.end()),
                                                                 Bytes(sig.begin(), sig.end())}}}});
      // Remembered so that on_registered moves the machine only on the receipt for this device.
      registering_ = reg->device_id;
    } else if (std::holds_alternative<pair::PairStep::Finished>(step.kind)) {
      // The pairing is complete: the phase becomes None, which tells on_pair_output to drop it
      // after the "done" event.
      forget();
      out.push_back(report("done", std::string(kDoneDetail)));
    } else {
      out.push_back({PairAction::EndSession{std::string(kJoinerStepText)}});
      break;
    }
  }
  return out;
}

}  // namespace qv::sync::transport
