// Steps the relay's process tests share: an account made as the account-creation command makes it,
// a login and its greeting, a pairing in, a login's refusal text, and a process's memory figures.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/types.h>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sync/transport/signing.h"
#include "util/relay_fixture.h"
#include "util/relay_peer.h"

namespace qv::relay::test_steps {

inline sync::transport::Bytes bytes_of(const auto& array) { return sync::transport::Bytes(array.begin(), array.end()); }
inline sync::transport::Bytes blob(std::string_view s) { return sync::transport::Bytes(s.begin(), s.end()); }

// RegisterFirst of `account` with `device_id` and the key bytes, signed with the device's key over
// them (a key not of 32 bytes: signed by nothing), on the dialed connection.
inline void send_register_first(test::RelayPeer& peer, const test::TestDevice& device, const std::string& account,
                                const std::string& device_id, const sync::transport::Bytes& pubkey) {
  using namespace sync::transport;
  Signature sig{};
  if (pubkey.size() == 32) {
    std::span<const uint8_t, 32> pk(pubkey.data(), 32);
    sig = sign_with_device_key(device.seed, signing_input_register_first(peer.nonce(), account, device_id, pk));
  }
  peer.send({ClientMsg::RegisterFirst{account, device_id, pubkey, bytes_of(sig), {}}});
}
inline void send_register_first(test::RelayPeer& peer, const test::TestDevice& device) {
  send_register_first(peer, device, device.account, device.device, bytes_of(device.pubkey));
}

// RegisterDevice of `added` by the logged-in opener of a joined slot.
inline void send_register_device(test::RelayPeer& opener, const test::TestDevice& added) {
  using namespace sync::transport;
  const test::TestDevice& by = opener.device();
  const auto sig = sign_with_device_key(by.seed, signing_input_register_device(by.account, added.device, added.pubkey));
  opener.send({ClientMsg::RegisterDevice{by.account, added.device, bytes_of(added.pubkey), bytes_of(sig)}});
}

// The logged-in opener opens a slot and the joiner, on a bare connection, joins it; the slot.
inline uint64_t open_and_join(test::RelayProcess& relay, test::RelayPeer& opener, test::RelayPeer& joiner) {
  using namespace sync::transport;
  opener.send({ClientMsg::PairOpen{}});
  const uint64_t slot = opener.expect<ServerMsg::PairSlot>().slot;
  joiner.dial(relay);
  joiner.send({ClientMsg::PairJoin{slot}});
  if (opener.expect<ServerMsg::PairPeer>().event != PairEvent::Joined) throw Error("the joiner did not join");
  return slot;
}

// The logged-in opener pairs the joiner's device in: a slot, the join (the joiner dials) and the
// RegisterDevice, whose answer is the caller's to read.
inline void register_by_pairing(test::RelayProcess& relay, test::RelayPeer& opener, test::RelayPeer& joiner) {
  open_and_join(relay, opener, joiner);
  send_register_device(opener, joiner.device());
}

// RegisterFirst on a connection of its own, answered by Authed.
inline void create_account(test::RelayProcess& relay, const test::TestDevice& first) {
  test::RelayPeer peer(first);
  peer.dial(relay);
  send_register_first(peer, first);
  peer.expect<sync::transport::ServerMsg::Authed>();
}

// Logs in and takes the greeting, up to the account status.
inline void log_in(test::RelayPeer& peer, test::RelayProcess& relay) {
  peer.login(relay);
  while (!std::holds_alternative<sync::transport::AccountStatusV1>(peer.next().kind)) {
  }
}

// The login's refusal text, or "" when it was let in.
inline std::string login_refusal(test::RelayProcess& relay, const test::TestDevice& device) {
  test::RelayPeer peer(device);
  try {
    peer.login(relay);
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A "kB" field of a process's status (VmHWM, VmRSS), or 0 when it cannot be read.
inline size_t proc_status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  return 0;
}

inline constexpr const char* kRefusedText = "服务器拒绝(账户被封禁,或本设备未注册/已吊销)";

}  // namespace qv::relay::test_steps
