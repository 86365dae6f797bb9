/*
 * Builds the byte strings that device signatures cover, and makes and checks those signatures with
 * libsodium. Each builder starts with the label of its purpose and appends its fields in a fixed
 * order. The result goes to sign_with_device_key, and a verifier must rebuild the same bytes for
 * signature_valid to accept the signature. Nothing is kept between calls.
 */
#include "sync/transport/signing.h"

#include <sodium.h>

#include <initializer_list>

#include "base/error.h"
#include "sync/codec/protocol_labels.h"
#include "sync/codec/secret_bytes.h"

namespace qv::sync::transport {
namespace {

using Piece = std::span<const uint8_t>;

Piece text_piece(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// One allocation of the exact length, then the pieces in order.
std::vector<uint8_t> join(std::initializer_list<Piece> pieces) {
  size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// The byte is the enumerator's value plus one, so value 0 is signed as 1. Reordering the
// enumerators would change what is signed.
uint8_t device_action_byte(DeviceAction action) { return static_cast<uint8_t>(static_cast<int>(action) + 1); }

std::vector<uint8_t> signing_input_auth(std::span<const uint8_t> nonce, std::string_view account_id,
                                        std::string_view device_id) {
  return join({text_piece(kAuthSigLabel), nonce, text_piece(account_id), text_piece(device_id)});
}

std::vector<uint8_t> signing_input_device_admin(std::span<const uint8_t> nonce, std::string_view account_id,
                                                std::string_view device_id, std::string_view target,
                                                DeviceAction action) {
  // Needs a name: the Piece below only borrows its address, which must stay valid until join has
  // copied the byte.
  const uint8_t act = device_action_byte(action);
  return join({text_piece(kDeviceAdminSigLabel), nonce, text_piece(account_id), text_piece(device_id),
               text_piece(target), Piece(&act, 1)});
}

std::vector<uint8_t> signing_input_register_first(std::span<const uint8_t> nonce, std::string_view account_id,
                                                  std::string_view device_id, std::span<const uint8_t, 32> pubkey) {
  return join({text_piece(kRegisterFirstSigLabel), nonce, text_piece(account_id), text_piece(device_id), pubkey});
}

std::vector<uint8_t> signing_input_register_device(std::string_view account_id, std::string_view new_device,
                                                   std::span<const uint8_t, 32> new_pubkey) {
  // No nonce goes in, so the same account, device and key give the same input each time.
  return join({text_piece(kRegisterDeviceSigLabel), text_piece(account_id), text_piece(new_device), new_pubkey});
}

PublicKey device_signing_key(std::span<const uint8_t, 32> seed) {
  PublicKey pk{};
  SecretBytes<crypto_sign_SECRETKEYBYTES> expanded;
  if (crypto_sign_seed_keypair(pk.data(), expanded.data(), seed.data()) != 0) panic("crypto_sign_seed_keypair 无失败路径");
  return pk;
}

Signature sign_with_device_key(std::span<const uint8_t, 32> seed, std::span<const uint8_t> input) {
  PublicKey pk{};
  SecretBytes<crypto_sign_SECRETKEYBYTES> expanded;
  if (crypto_sign_seed_keypair(pk.data(), expanded.data(), seed.data()) != 0) panic("crypto_sign_seed_keypair 无失败路径");
  Signature sig{};
  // libsodium signs with the expanded secret key, not the bare seed, hence the derivation on each
  // call. The length output may be null because a detached signature has a fixed size.
  crypto_sign_detached(sig.data(), nullptr, input.data(), input.size(), expanded.data());
  return sig;
}

bool signature_valid(std::span<const uint8_t> pubkey, std::span<const uint8_t> input, std::span<const uint8_t> sig) {
  // libsodium reads fixed lengths from both pointers, so a shorter span would be read past its
  // end.
  if (pubkey.size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(sig.data(), input.data(), input.size(), pubkey.data()) == 0;
}

}  // namespace qv::sync::transport
