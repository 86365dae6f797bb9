// The bytes a device signs for the relay, and the device's Ed25519 key operations.
//
// Four requests carry a signature the relay verifies. Each input is its label (protocol_labels.h)
// followed by the request's fields, joined with no lengths, separators or terminators:
//   Auth            label(20) nonce account device                      72 + nonce with ULID ids
//   DeviceAdmin     label(28) nonce account device target action        107 + nonce
//   RegisterFirst   label(30) nonce account device pubkey(32)           114 + nonce
//   RegisterDevice  label(31) account new_device new_pubkey(32)         always 115
// The nonce is the session's Challenge nonce exactly as received, of any length; the admin input
// is therefore bound to the session that sent it. RegisterDevice has no nonce: the relay accepts it
// only inside a live pairing slot (relay/ keeps that rule), so a captured one is of no later use.
// The builders check nothing: empty fields contribute no bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "spaces/sync_status.h"

namespace qv::sync::transport {

using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

std::vector<uint8_t> signing_input_auth(std::span<const uint8_t> nonce, std::string_view account_id,
                                        std::string_view device_id);
std::vector<uint8_t> signing_input_device_admin(std::span<const uint8_t> nonce, std::string_view account_id,
                                                std::string_view device_id, std::string_view target,
                                                DeviceAction action);
std::vector<uint8_t> signing_input_register_first(std::span<const uint8_t> nonce, std::string_view account_id,
                                                  std::string_view device_id, std::span<const uint8_t, 32> pubkey);
std::vector<uint8_t> signing_input_register_device(std::string_view account_id, std::string_view new_device,
                                                   std::span<const uint8_t, 32> new_pubkey);

// The action's byte in the admin input: its declaration position plus one (Remove 1 … RevokeAdmin 3).
uint8_t device_action_byte(DeviceAction action);

// The RFC 8032 public key of a 32-byte Ed25519 secret seed. The expanded key is wiped before returning.
PublicKey device_signing_key(std::span<const uint8_t, 32> seed);

// An Ed25519 signature of `input` with the key of `seed`. Cannot fail; the expanded key is wiped.
Signature sign_with_device_key(std::span<const uint8_t, 32> seed, std::span<const uint8_t> input);

// True when `sig` is a valid signature of `input` under `pubkey` (the relay's check).
bool signature_valid(std::span<const uint8_t> pubkey, std::span<const uint8_t> input, std::span<const uint8_t> sig);

}  // namespace qv::sync::transport
