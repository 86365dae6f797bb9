/*
 * Runs both ends of the pairing exchange as state machines that turn events into steps for the
 * caller. The opener sends its Pake when the peer joins; the joiner answers with Pake and Confirm;
 * the opener checks that and sends Confirm and Grant. The joiner then stops until approve sends
 * Enroll, the opener asks for the device to be registered, and on_registered sends Done, which
 * releases the grant to the joiner's caller. Payloads in Grant and Enroll are sealed under the
 * session key and bound to the slot.
 */
#include "sync/pair/pair_machine.h"

#include <fmt/format.h>
#include <sodium.h>

#include "base/error.h"
#include "base/util/text.h"

namespace qv::sync::pair {

namespace {

constexpr std::string_view kOpenerWrongMessage = "opener 收到与当前步骤不符的消息";
constexpr std::string_view kNoJoinNow = "此刻不该有人入槽";
constexpr std::string_view kNoRegisteredNow = "此刻不该有注册回执";
constexpr std::string_view kJoinerWrongMessage = "joiner 收到与当前步骤不符的消息";
constexpr std::string_view kApproveOnlyPending = "approve 只在 GrantPending 停点合法";

// A failure carries no steps, so the caller has nothing to send or store from the failed call.
PairResult fail(PairError::Kind kind, std::string_view reason = {}) { return {{}, PairError{kind, reason}}; }
PairResult out_of_order(std::string_view reason) { return fail(PairError::Kind::OutOfOrder, reason); }

PairStep send(PairWire::Kind msg) { return {PairStep::Send{encode_pair_wire(PairWire{std::move(msg)})}}; }
PairStep send_mac(const PairMac& mac) { return send(PairWire::Confirm{Bytes(mac.begin(), mac.end())}); }

template <class T>
const T* as(const PairWire& msg) { return std::get_if<T>(&msg.kind); }


}  // namespace

HeldGrant::~HeldGrant() {
  // The key may already have been moved out, as when Joiner::step hands the grant to Granted; then
  // there is nothing to wipe here.
  if (!grant.k_acc.empty()) sodium_memzero(grant.k_acc.data(), grant.k_acc.size());
}

// ---------------------------------------------------------------------------------------------
// Opener

Opener::Opener(uint64_t slot, AccountGrant grant, Spake2 spake)
    : state_(Fresh{std::move(spake)}), grant_(std::move(grant)), slot_(slot) {}

static AccountGrant checked_grant(AccountGrant grant) {
  // Both public constructors pass the grant through here, so a key of the wrong length stops the
  // opener before any message is exchanged.
  if (grant.k_acc.size() != 32) panic("K_acc 恒 32B(sync_meta 损坏?)");
  return grant;
}

Opener::Opener(uint64_t slot, std::string_view secret, AccountGrant grant)
    : Opener(slot, checked_grant(std::move(grant)), start_spake2(slot, secret, Side::Opener)) {}

Opener::Opener(uint64_t slot, std::string_view secret, AccountGrant grant, std::span<const uint8_t, 32> scalar)
    : Opener(slot, checked_grant(std::move(grant)), start_spake2_with_scalar(slot, secret, Side::Opener, scalar)) {}

PairResult Opener::on_peer_joined() {
  // Taking the state first means that a second join in the middle of a pairing does not just get
  // refused: it ends the pairing.
  State state = std::exchange(state_, Ended{});
  auto* fresh = std::get_if<Fresh>(&state);
  if (!fresh) return out_of_order(kNoJoinNow);
  // The message is copied into the blob before the next line moves the Spake2 value into the new
  // state; keep this order.
  PairResult result{{send(PairWire::Pake{Bytes(fresh->spake.message().begin(), fresh->spake.message().end())})}, {}};
  state_ = AwaitPake{std::move(fresh->spake)};
  return result;
}

PairResult Opener::on_registered() {
  State state = std::exchange(state_, Ended{});
  if (!std::holds_alternative<AwaitRegistered>(state)) return out_of_order(kNoRegisteredNow);
  // Done tells the joiner that it may keep the grant, so it waits for the registration receipt.
  // Finished comes after it because callers carry out steps in order.
  return {{send(PairWire::Done{}), {PairStep::Finished{}}}, {}};
}

PairResult Opener::on_wire(std::span<const uint8_t> blob) {
  const auto msg = decode_pair_wire(blob);
  if (!msg) return fail(PairError::Kind::Decode);  // the state is left as it was
  return step(std::exchange(state_, Ended{}), *msg);
}

// state_ is already Ended when this runs, and `state` is the old value. Each branch needs both the
// right state and the right message; a Confirm during AwaitPake, for instance, falls through to
// the OutOfOrder at the end. A branch that returns without setting state_ ends the machine.
PairResult Opener::step(State state, const PairWire& msg) {
  if (auto* s = std::get_if<AwaitPake>(&state); s && as<PairWire::Pake>(msg)) {
    const auto shared = s->spake.finish(as<PairWire::Pake>(msg)->value);
    if (!shared) return fail(PairError::Kind::KeyExchange);
    state_ = AwaitConfirm{derive_pair_keys(shared->span())};
    return {};
  }
  if (auto* s = std::get_if<AwaitConfirm>(&state); s && as<PairWire::Confirm>(msg)) {
    // The joiner has to prove the code first. With a mistyped one the two sides' keys differ, the
    // MAC fails here, and neither the opener's own MAC nor the grant has been sent.
    if (!mac_matches(as<PairWire::Confirm>(msg)->value, s->keys.confirm_joiner.span()))
      return fail(PairError::Kind::CodeMismatch);
    Bytes plain = encode_account_grant(grant_.grant.account_id, grant_.grant.k_acc, grant_.grant.server_url);
    Bytes sealed = seal_payload(s->keys.session_key.span(), slot_, kPurposeGrant, plain);
    // The encoded grant holds a second copy of the account key, which HeldGrant does not cover.
    sodium_memzero(plain.data(), plain.size());
    // Confirm must precede Grant: the joiner enters AwaitGrant only after checking the MAC, and
    // would refuse a Grant before that as OutOfOrder.
    PairResult result{{send_mac(confirm_mac(s->keys.confirm_opener.span())), send(PairWire::Grant{std::move(sealed)})}, {}};
    state_ = AwaitEnroll{std::move(s->keys)};
    return result;
  }
  if (auto* s = std::get_if<AwaitEnroll>(&state); s && as<PairWire::Enroll>(msg)) {
    const auto plain = open_payload(s->keys.session_key.span(), slot_, kPurposeEnroll, as<PairWire::Enroll>(msg)->value);
    if (!plain) return fail(PairError::Kind::Decrypt);
    const auto enroll = decode_device_enroll(*plain);
    if (!enroll) return fail(PairError::Kind::Decode);
    if (const auto reason = check_device_enroll(*enroll)) return fail(PairError::Kind::Invalid, *reason);
    PairStep::Register reg{enroll->device_id, {}};
    // std::copy writes as many bytes as the enrolment's key has, so this must stay behind the
    // check above.
    std::copy(enroll->pubkey.begin(), enroll->pubkey.end(), reg.pubkey.begin());
    // The session keys are not carried on: nothing after this point is sealed, and they go with
    // the old state.
    state_ = AwaitRegistered{};
    return {{{std::move(reg)}}, {}};
  }
  return out_of_order(kOpenerWrongMessage);
}

std::string_view Opener::state_name() const {
  // Indexed by the variant's position, so the names must follow the order of the alternatives in
  // State.
  static constexpr std::array<std::string_view, 6> kNames = {"Fresh", "AwaitPake", "AwaitConfirm",
                                                              "AwaitEnroll", "AwaitRegistered", "Ended"};
  return kNames[state_.index()];
}

// ---------------------------------------------------------------------------------------------
// Joiner

static std::span<const uint8_t> checked_public_key(std::span<const uint8_t> key) {
  if (key.size() != 32) panic("Ed25519 公钥恒 32B(gen_device_key 产物)");
  return key;
}

Joiner::Joiner(uint64_t slot, std::string device_id, std::span<const uint8_t> public_key, Spake2 spake)
    : state_(Fresh{std::move(spake)}), device_id_(std::move(device_id)), slot_(slot) {
  // The delegating constructors have passed the key through checked_public_key, so exactly 32
  // bytes land in the array.
  std::copy(public_key.begin(), public_key.end(), public_key_.begin());
}

Joiner::Joiner(uint64_t slot, std::string_view secret, std::string device_id, std::span<const uint8_t> public_key)
    : Joiner(slot, std::move(device_id), checked_public_key(public_key), start_spake2(slot, secret, Side::Joiner)) {}

Joiner::Joiner(uint64_t slot, std::string_view secret, std::string device_id, std::span<const uint8_t> public_key,
               std::span<const uint8_t, 32> scalar)
    : Joiner(slot, std::move(device_id), checked_public_key(public_key),
             start_spake2_with_scalar(slot, secret, Side::Joiner, scalar)) {}

PairResult Joiner::on_wire(std::span<const uint8_t> blob) {
  const auto msg = decode_pair_wire(blob);
  if (!msg) return fail(PairError::Kind::Decode);  // the state is left as it was
  return step(std::exchange(state_, Ended{}), *msg);
}

// The joiner's consent point: the device id and public key are sealed and sent here, not earlier.
// Called in another state it ends the machine. The keys are dropped afterwards, while the grant is
// held until Done.
PairResult Joiner::approve() {
  State state = std::exchange(state_, Ended{});
  auto* s = std::get_if<GrantPending>(&state);
  if (!s) return out_of_order(kApproveOnlyPending);
  const Bytes plain = encode_device_enroll(device_id_, public_key_);
  PairResult result{{send(PairWire::Enroll{seal_payload(s->keys.session_key.span(), slot_, kPurposeEnroll, plain)})}, {}};
  state_ = AwaitDone{std::move(s->grant)};
  return result;
}

PairResult Joiner::step(State state, const PairWire& msg) {
  if (auto* s = std::get_if<Fresh>(&state); s && as<PairWire::Pake>(msg)) {
    const auto shared = s->spake.finish(as<PairWire::Pake>(msg)->value);
    if (!shared) return fail(PairError::Kind::KeyExchange);
    PairKeys keys = derive_pair_keys(shared->span());
    const Spake2Message& own = s->spake.message();
    // Pake goes first because the opener needs it to derive the key that checks the Confirm behind
    // it.
    PairResult result{{send(PairWire::Pake{Bytes(own.begin(), own.end())}), send_mac(confirm_mac(keys.confirm_joiner.span()))}, {}};
    state_ = AwaitConfirm{std::move(keys)};
    return result;
  }
  if (auto* s = std::get_if<AwaitConfirm>(&state); s && as<PairWire::Confirm>(msg)) {
    if (!mac_matches(as<PairWire::Confirm>(msg)->value, s->keys.confirm_opener.span()))
      return fail(PairError::Kind::CodeMismatch);
    state_ = AwaitGrant{std::move(s->keys)};
    return {};
  }
  if (auto* s = std::get_if<AwaitGrant>(&state); s && as<PairWire::Grant>(msg)) {
    auto plain = open_payload(s->keys.session_key.span(), slot_, kPurposeGrant, as<PairWire::Grant>(msg)->value);
    if (!plain) return fail(PairError::Kind::Decrypt);
    auto grant = decode_account_grant(*plain);
    // Wiped before the decode result is looked at, so the plaintext key is cleared whether or not
    // decoding worked.
    sodium_memzero(plain->data(), plain->size());
    if (!grant) return fail(PairError::Kind::Decode);
    // Held from here on, so a grant refused by the next check has its key wiped on return.
    HeldGrant held(std::move(*grant));
    if (const auto reason = check_account_grant(held.grant)) return fail(PairError::Kind::Invalid, *reason);
    // The caller gets copies of the id and address to decide on, without the key. They are taken
    // before `held` is moved into the state.
    PairResult result{{{PairStep::GrantPending{held.grant.account_id, held.grant.server_url}}}, {}};
    state_ = GrantPending{std::move(held), std::move(s->keys)};
    return result;
  }
  if (auto* s = std::get_if<AwaitDone>(&state); s && as<PairWire::Done>(msg)) {
    // Nothing replaces Ended here, so a second Done is OutOfOrder and the grant is handed out
    // once.
    return {{{PairStep::Granted{std::move(s->grant.grant)}}}, {}};
  }
  return out_of_order(kJoinerWrongMessage);
}

std::string_view Joiner::state_name() const {
  static constexpr std::array<std::string_view, 6> kNames = {"Fresh", "AwaitConfirm", "AwaitGrant",
                                                              "GrantPending", "AwaitDone", "Ended"};
  return kNames[state_.index()];
}

// ---------------------------------------------------------------------------------------------

std::string debug_text(const PairStep& step) {
  // std::visit needs an overload for each alternative, so a new kind of step does not compile
  // until it has a text here.
  struct Visit {
    std::string operator()(const PairStep::Send& s) const { return fmt::format("Send(<{} bytes>)", s.blob.size()); }
    std::string operator()(const PairStep::GrantPending& s) const {
      return fmt::format("GrantPending {{ account_id: {} }}", util::debug_quoted(s.account_id));
    }
    std::string operator()(const PairStep::Register& s) const {
      return fmt::format("Register {{ device_id: {}, pubkey: {} }}", util::debug_quoted(s.device_id),
                         util::hex_lower(s.pubkey));
    }
    std::string operator()(const PairStep::Granted& s) const { return fmt::format("Granted({})", s.grant); }
    std::string operator()(const PairStep::Finished&) const { return "Finished"; }
  };
  return std::visit(Visit{}, step.kind);
}

}  // namespace qv::sync::pair
