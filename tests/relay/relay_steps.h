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

// RegisterFirst on a connection of its own, answered by Authed.
inline void create_account(test::RelayProcess& relay, const test::TestDevice& first) {
  using namespace sync::transport;
  test::RelayPeer peer(first);
  peer.dial(relay);
  const auto sig = sign_with_device_key(
      first.seed, signing_input_register_first(peer.nonce(), first.account, first.device, first.pubkey));
  peer.send({ClientMsg::RegisterFirst{first.account, first.device, bytes_of(first.pubkey), bytes_of(sig), {}}});
  peer.expect<ServerMsg::Authed>();
}

// Logs in and takes the greeting, up to the account status.
inline void log_in(test::RelayPeer& peer, test::RelayProcess& relay) {
  peer.login(relay);
  while (!std::holds_alternative<sync::transport::AccountStatusV1>(peer.next().kind)) {
  }
}

// The logged-in opener opens a slot and the joiner, on a bare connection, joins it; the slot.
inline uint64_t open_and_join(test::RelayProcess& relay, test::RelayPeer& opener, test::RelayPeer& joiner) {
  using namespace sync::transport;
  opener.send({ClientMsg::PairOpen{}});
  const uint64_t slot = opener.expect<ServerMsg::PairSlot>().slot;
  joiner.dial(relay);
  joiner.send({ClientMsg::PairJoin{slot}});
  opener.expect<ServerMsg::PairPeer>();
  return slot;
}

// The opener pairs the joiner's device in: a slot, the join and the RegisterDevice, whose answer is
// the caller's to read.
inline void register_by_pairing(test::RelayProcess& relay, test::RelayPeer& opener, test::RelayPeer& joiner) {
  using namespace sync::transport;
  open_and_join(relay, opener, joiner);
  const test::TestDevice &by = opener.device(), &added = joiner.device();
  const auto sig = sign_with_device_key(by.seed, signing_input_register_device(by.account, added.device, added.pubkey));
  opener.send({ClientMsg::RegisterDevice{by.account, added.device, bytes_of(added.pubkey), bytes_of(sig)}});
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
