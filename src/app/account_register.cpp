/*
 * Runs one registration exchange on a fresh connection: the challenge's nonce is signed with both
 * ids and the public key, the frame is sent, and replies are read until one settles the outcome.
 * Success is a plain return and failure an exception, so callers get no result value to inspect.
 */
#include "app/account_register.h"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "sync/codec/relay_msg.h"
#include "sync/transport/nack_text.h"
#include "sync/transport/relay_conn.h"
#include "sync/transport/signing.h"

namespace qv::app {

namespace transport = sync::transport;
using transport::ClientMsg;
using transport::ServerMsg;

namespace {

// The user's text for a refusal of RegisterFirst.
std::string register_refusal_text(const ServerMsg::Err& err, std::string_view device_id) {
  if (err.code == "not_first") return std::string(kAccountIdTakenText);
  if (err.code == "auth_failed") return std::string(kRegisterAuthFailedText);
  // The text is a plain pointer constant, so its placeholder is parsed at run time; a malformed
  // edit would throw here instead of failing to compile.
  if (err.code == "device_id_taken") return fmt::format(fmt::runtime(kDeviceIdTakenText), device_id);
  return transport::nack_text(err.code, err.msg);
}

ClientMsg register_first_frame(std::span<const uint8_t> nonce, const std::string& account_id,
                               const std::string& device_id, std::span<const uint8_t, 32> seed) {
  // Key and signature come from the same seed, and the key sent is the key signed.
  const transport::PublicKey pubkey = transport::device_signing_key(seed);
  const auto input = transport::signing_input_register_first(nonce, account_id, device_id, pubkey);
  const transport::Signature sig = transport::sign_with_device_key(seed, input);
  return ClientMsg{ClientMsg::RegisterFirst{account_id, device_id, transport::Bytes(pubkey.begin(), pubkey.end()),
                                            transport::Bytes(sig.begin(), sig.end()), {}}};
}

}  // namespace

// The strings are copied into the coroutine, but the seed is only a view read after two
// suspensions: the caller must keep its bytes alive until completion.
rt::Awaitable<void> register_first_device(std::string url, std::string account_id, std::string device_id,
                                          std::span<const uint8_t, 32> device_seed, AccountDialogueLimits limits) {
  transport::RelayConn conn = co_await transport::connect_server(url, limits.dial);
  const transport::Bytes nonce = co_await transport::await_challenge(conn, limits.reply);
  co_await transport::send_frame(conn, register_first_frame(nonce, account_id, device_id, device_seed));
  for (;;) {
    ServerMsg msg = co_await transport::recv_server_msg(conn, limits.reply);
    if (std::holds_alternative<ServerMsg::Authed>(msg.kind)) co_return;  // dropping conn closes it
    if (const auto* err = std::get_if<ServerMsg::Err>(&msg.kind)) throw Error(register_refusal_text(*err, device_id));
  }
}

}  // namespace qv::app
