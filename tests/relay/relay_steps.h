// Steps the relay's process tests share: an account made as the account-creation command makes it,
// a login's refusal text, and a process's memory figures.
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
