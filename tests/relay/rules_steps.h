// Steps of the tests that drive the relay's rules directly: a connection that keeps what it is sent,
// and the signed frames a device sends (creation, login, administration, pairing).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "relay/src/relay_rules.h"
#include "sync/transport/signing.h"
#include "relay_steps.h"
#include "util/relay_fixture.h"

namespace qv::relay::rules_steps {

using test_steps::bytes_of;

// A connection that keeps what the rules write to it.
struct RecordingLink : Link {
  bool push(Out out) override {
    if (out.kind == Out::Kind::Binary) got.push_back(*sync::transport::decode_server_msg(out.bytes));
    if (out.kind == Out::Kind::Close) ++closes;
    return true;
  }
  // The kinds received since the last call, by index of ServerMsg's variant.
  std::vector<size_t> take() {
    std::vector<size_t> kinds;
    for (const auto& m : got) kinds.push_back(m.kind.index());
    got.clear();
    return kinds;
  }
  template <class M>
  const M* last() const {
    for (auto it = got.rbegin(); it != got.rend(); ++it)
      if (const M* m = std::get_if<M>(&it->kind)) return m;
    return nullptr;
  }
  std::vector<ServerMsg> got;
  size_t closes = 0;
};

template <class M>
size_t kind_of() {
  return ServerMsg{M{}}.kind.index();
}

inline void send(RelayRules& rules, Link& link, const ClientMsg& msg) {
  rules.on_frame(link, sync::transport::encode_client_msg(msg));
}

inline void register_first(RelayRules& rules, Link& link, const test::TestDevice& d) {
  using namespace sync::transport;
  const auto sig = sign_with_device_key(d.seed, signing_input_register_first(link.nonce, d.account, d.device, d.pubkey));
  send(rules, link, {ClientMsg::RegisterFirst{d.account, d.device, bytes_of(d.pubkey), bytes_of(sig), {}}});
}

inline void login(RelayRules& rules, Link& link, const test::TestDevice& d, std::vector<std::string> caps = {}) {
  using namespace sync::transport;
  const auto sig = sign_with_device_key(d.seed, signing_input_auth(link.nonce, d.account, d.device));
  send(rules, link, {ClientMsg::Auth{d.account, d.device, bytes_of(sig), std::move(caps)}});
}

inline void admin(RelayRules& rules, Link& link, const test::TestDevice& by, const std::string& target,
                  sync::DeviceAction action) {
  using namespace sync::transport;
  const auto sig =
      sign_with_device_key(by.seed, signing_input_device_admin(link.nonce, by.account, by.device, target, action));
  send(rules, link, {ClientMsg::DeviceAdmin{by.account, target, action, bytes_of(sig)}});
}

// The opener (logged in as `by`) opens a slot and `joiner` joins it; the slot's number.
inline uint64_t open_and_join(RelayRules& rules, RecordingLink& opener, Link& joiner) {
  send(rules, opener, {ClientMsg::PairOpen{}});
  const auto* slot = opener.last<ServerMsg::PairSlot>();
  if (!slot) return 0;
  const uint64_t id = slot->slot;
  send(rules, joiner, {ClientMsg::PairJoin{id}});
  return id;
}

inline void register_device(RelayRules& rules, Link& opener, const test::TestDevice& by, const test::TestDevice& added) {
  using namespace sync::transport;
  const auto sig = sign_with_device_key(by.seed, signing_input_register_device(by.account, added.device, added.pubkey));
  send(rules, opener, {ClientMsg::RegisterDevice{by.account, added.device, bytes_of(added.pubkey), bytes_of(sig)}});
}

}  // namespace qv::relay::rules_steps
