// The pairing messages between an opener (a device of the account) and a joiner (the new device),
// each one CBOR item carried as the blob of a relay PairMsg.
//
// Written form: Done as the bare text "Done"; the others as {name: {field: bytes}}. The grant and
// the enrolment travel only sealed, inside Grant and Enroll; their plain records are maps of their
// fields in declaration order. Every decode failure is one pairing failure with kPairUndecodable
// (the decoder's reason is dropped). After decoding, the receiving step checks the records with
// check_account_grant / check_device_enroll; the key exchange, the MAC and the sealing are the
// pairing core's (it turns these results into PairError).
//
// No record shows key bytes: AccountGrant's text form writes the key's length only.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/codec/wire_record.h"

namespace qv::sync::pair {

using codec::Bytes;

inline constexpr std::string_view kPairUndecodable = "配对消息无法解码(两端版本不一致?)";

struct PairWire {
  template <const char* Name, const char* Field>
  struct BytesVariant {
    static constexpr std::string_view kName = Name;
    Bytes value;
    template <class S, class V>
    static void each(S& s, V&& v) { v(std::string_view(Field), s.value); }
    friend bool operator==(const BytesVariant&, const BytesVariant&) = default;
  };
  static constexpr char kPake[] = "Pake", kConfirm[] = "Confirm", kGrant[] = "Grant", kEnroll[] = "Enroll";
  static constexpr char kMsg[] = "msg", kMac[] = "mac", kSealed[] = "sealed";
  using Pake = BytesVariant<kPake, kMsg>;           // the sender's 33-byte key-exchange message
  using Confirm = BytesVariant<kConfirm, kMac>;     // the sender's 32-byte key-confirmation code
  using Grant = BytesVariant<kGrant, kSealed>;      // a sealed AccountGrant
  using Enroll = BytesVariant<kEnroll, kSealed>;    // a sealed DeviceEnroll
  struct Done {  // the opener's notice that the server registered the joiner
    static constexpr std::string_view kName = "Done";
    static constexpr bool kUnit = true;
    friend bool operator==(const Done&, const Done&) = default;
  };
  using Kind = std::variant<Pake, Confirm, Grant, Enroll, Done>;
  Kind kind;
  friend bool operator==(const PairWire&, const PairWire&) = default;
};

struct AccountGrant {  // what the opener grants the joiner
  static constexpr std::string_view kName = "AccountGrant";
  std::string account_id;
  Bytes k_acc;  // the account key: never shown
  std::string server_url;
  template <class S, class V>
  static void each(S& s, V&& v) {
    v("account_id", s.account_id);
    v("k_acc", s.k_acc);
    v("server_url", s.server_url);
  }
  friend bool operator==(const AccountGrant&, const AccountGrant&) = default;
};

struct DeviceEnroll {  // what the joiner enrols
  static constexpr std::string_view kName = "DeviceEnroll";
  std::string device_id;
  Bytes pubkey;  // Ed25519 public key
  template <class S, class V>
  static void each(S& s, V&& v) {
    v("device_id", s.device_id);
    v("pubkey", s.pubkey);
  }
  friend bool operator==(const DeviceEnroll&, const DeviceEnroll&) = default;
};

Bytes encode_pair_wire(const PairWire& msg);
// Nothing when the blob is not a decodable PairWire.
std::optional<PairWire> decode_pair_wire(std::span<const uint8_t> blob);

Bytes encode_account_grant(std::string_view account_id, std::span<const uint8_t> k_acc, std::string_view server_url);
std::optional<AccountGrant> decode_account_grant(std::span<const uint8_t> plaintext);
Bytes encode_device_enroll(std::string_view device_id, std::span<const uint8_t> pubkey);
std::optional<DeviceEnroll> decode_device_enroll(std::span<const uint8_t> plaintext);

// The first failing check of an opened record, as the reason of "配对材料不合法:{}"; nothing when
// the record passes. Grant: account_id a canonical ULID (its first character "0" to "7", so the
// value fits 128 bits), k_acc 32 bytes, server_url not empty. Enroll: device_id a canonical ULID
// likewise, pubkey 32 bytes, pubkey a valid Ed25519 public key (a point on the curve outside the
// small-order subgroup, so one that signatures can be checked against).
std::optional<std::string_view> check_account_grant(const AccountGrant& grant);
std::optional<std::string_view> check_device_enroll(const DeviceEnroll& enroll);

}  // namespace qv::sync::pair

// AccountGrant { account_id: "...", k_acc: <32 bytes>, server_url: "..." }
template <>
struct fmt::formatter<qv::sync::pair::AccountGrant> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qv::sync::pair::AccountGrant& g, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "AccountGrant {{ account_id: {:?}, k_acc: <{} bytes>, server_url: {:?} }}",
                          g.account_id, g.k_acc.size(), g.server_url);
  }
};
