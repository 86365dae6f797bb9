// The two roles of pairing as state machines without I/O: the opener (a device of the account,
// inside its session) and the joiner (the new device, on its own connection). Callers feed events
// and carry out the returned steps in order.
//
// Every operation takes the state out and leaves Ended; only a successful transition installs the
// next one, so any failure ends the machine. The one exception: a blob that is not a PairWire is
// refused with Decode before the state is touched. Each machine is a plain value owned by one task.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/codec/pair_wire.h"
#include "sync/pair/pair_keys.h"
#include "sync/pair/pair_seal.h"
#include "sync/pair/spake2.h"

namespace qv::sync::pair {

struct PairStep {
  struct Send { Bytes blob; };                  // an encoded PairWire for the peer
  struct GrantPending { std::string account_id; std::string server_url; };  // the grant's, as received
  struct Register { std::string device_id; std::array<uint8_t, 32> pubkey; };
  struct Granted { AccountGrant grant; };       // the caller stores it (it holds the account key)
  struct Finished {};
  std::variant<Send, GrantPending, Register, Granted, Finished> kind;
};

// The steps of one call, or why it failed.
struct PairResult {
  std::vector<PairStep> steps;
  std::optional<PairError> error;
  bool ok() const { return !error; }
};

// An AccountGrant whose key is wiped when it goes.
struct HeldGrant {
  AccountGrant grant;
  HeldGrant(AccountGrant g) : grant(std::move(g)) {}
  HeldGrant(HeldGrant&&) noexcept = default;
  HeldGrant& operator=(HeldGrant&&) noexcept = default;
  ~HeldGrant();
};

class Opener {
 public:
  // Starts SPAKE2 as side A. REQUIRES: grant.k_acc is 32 bytes (else a panic).
  Opener(uint64_t slot, std::string_view secret, AccountGrant grant);
  // For known-answer tests: the SPAKE2 scalar given.
  Opener(uint64_t slot, std::string_view secret, AccountGrant grant, std::span<const uint8_t, 32> scalar);

  PairResult on_peer_joined();
  PairResult on_wire(std::span<const uint8_t> blob);
  PairResult on_registered();

  std::string_view state_name() const;  // "Fresh", "AwaitPake", ... for logs and tests
  uint64_t slot() const { return slot_; }

 private:
  struct Fresh { Spake2 spake; };
  struct AwaitPake { Spake2 spake; };
  struct AwaitConfirm { PairKeys keys; };
  struct AwaitEnroll { PairKeys keys; };
  struct AwaitRegistered {};
  struct Ended {};
  using State = std::variant<Fresh, AwaitPake, AwaitConfirm, AwaitEnroll, AwaitRegistered, Ended>;

  Opener(uint64_t slot, AccountGrant grant, Spake2 spake);
  PairResult step(State state, const PairWire& msg);

  State state_;
  HeldGrant grant_;
  uint64_t slot_;
};

class Joiner {
 public:
  // Starts SPAKE2 as side B. REQUIRES: public_key is 32 bytes (else a panic).
  Joiner(uint64_t slot, std::string_view secret, std::string device_id, std::span<const uint8_t> public_key);
  Joiner(uint64_t slot, std::string_view secret, std::string device_id, std::span<const uint8_t> public_key,
         std::span<const uint8_t, 32> scalar);

  PairResult on_wire(std::span<const uint8_t> blob);
  PairResult approve();

  std::string_view state_name() const;
  uint64_t slot() const { return slot_; }

 private:
  struct Fresh { Spake2 spake; };
  struct AwaitConfirm { PairKeys keys; };
  struct AwaitGrant { PairKeys keys; };
  struct GrantPending { HeldGrant grant; PairKeys keys; };
  struct AwaitDone { HeldGrant grant; };
  struct Ended {};
  using State = std::variant<Fresh, AwaitConfirm, AwaitGrant, GrantPending, AwaitDone, Ended>;

  Joiner(uint64_t slot, std::string device_id, std::span<const uint8_t> public_key, Spake2 spake);
  PairResult step(State state, const PairWire& msg);

  State state_;
  std::string device_id_;
  std::array<uint8_t, 32> public_key_{};
  uint64_t slot_;
};

// The debug text of a step, for internal-error texts: the variant and its fields, except that a
// grant shows its key's length only, and a Send only its length (it may carry sealed material).
std::string debug_text(const PairStep& step);

}  // namespace qv::sync::pair

template <>
struct fmt::formatter<qv::sync::pair::PairStep> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qv::sync::pair::PairStep& s, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", qv::sync::pair::debug_text(s));
  }
};
