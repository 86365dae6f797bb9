/*
 * Converts pairing messages and the two records sealed inside them to and from CBOR, and checks
 * the records' contents. Decoding tests only that the bytes form the expected record, so a
 * receiver must run the matching check function before it uses a decoded grant or enrolment.
 * Failures come back as values: a decoder returns nothing on failure, whereas a check returns
 * nothing on success and a reason text otherwise.
 */
#include "sync/codec/pair_wire.h"

#include <sodium.h>

#include "base/util/ulid.h"

namespace qv::sync::pair {

namespace {

template <class T, class Read>
std::optional<T> decoded(std::span<const uint8_t> bytes, Read&& read) {
  // Catches decoder errors only; anything else, such as a failed allocation, still reaches the
  // caller.
  try {
    cbor::Decoder d(bytes);
    return read(d);
  } catch (const cbor::DecodeError&) {
    return std::nullopt;  // every pairing decode failure is the same one; the reason is dropped
  }
}

template <class T>
Bytes encoded_record(const T& record) {
  Bytes out;
  cbor::Encoder e(out);
  codec::write_value(e, record);
  return out;
}

}  // namespace

Bytes encode_pair_wire(const PairWire& msg) { return codec::encode_enum(msg.kind); }

std::optional<PairWire> decode_pair_wire(std::span<const uint8_t> blob) {
  return decoded<PairWire>(blob, [](cbor::Decoder& d) { return PairWire{codec::read_enum<PairWire::Kind>(d, "PairWire")}; });
}

Bytes encode_account_grant(std::string_view account_id, std::span<const uint8_t> k_acc, std::string_view server_url) {
  return encoded_record(AccountGrant{std::string(account_id), Bytes(k_acc.begin(), k_acc.end()), std::string(server_url)});
}

std::optional<AccountGrant> decode_account_grant(std::span<const uint8_t> plaintext) {
  return decoded<AccountGrant>(plaintext, [](cbor::Decoder& d) { return codec::read_record<AccountGrant>(d); });
}

Bytes encode_device_enroll(std::string_view device_id, std::span<const uint8_t> pubkey) {
  return encoded_record(DeviceEnroll{std::string(device_id), Bytes(pubkey.begin(), pubkey.end())});
}

std::optional<DeviceEnroll> decode_device_enroll(std::span<const uint8_t> plaintext) {
  return decoded<DeviceEnroll>(plaintext, [](cbor::Decoder& d) { return codec::read_record<DeviceEnroll>(d); });
}

std::optional<std::string_view> check_account_grant(const AccountGrant& grant) {
  // Returns at the first failure, so a grant with a bad id and a short key reports only the id.
  if (!ulid::is_strict(grant.account_id)) return "account_id 不是合法 ULID";
  if (grant.k_acc.size() != 32) return "K_acc 长度不是 32B";
  if (grant.server_url.empty()) return "server_url 为空";
  return std::nullopt;
}

std::optional<std::string_view> check_device_enroll(const DeviceEnroll& enroll) {
  if (!ulid::is_strict(enroll.device_id)) return "device_id 不是合法 ULID";
  // The length must be settled first: the point check below takes a bare pointer and reads 32
  // bytes whatever the vector's size.
  if (enroll.pubkey.size() != crypto_sign_PUBLICKEYBYTES) return "公钥长度不是 32B";
  // A key that merely decompresses may still be of small order: no signature verifies against it,
  // so such a device could never log in.
  if (crypto_core_ed25519_is_valid_point(enroll.pubkey.data()) != 1) return "公钥不是合法 Ed25519 曲线点";
  return std::nullopt;
}

}  // namespace qv::sync::pair
