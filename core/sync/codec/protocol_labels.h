// The purposes under which peer payloads are sealed. Each has its own key, derived from the
// account key with the purpose's label; a message is accepted only under its own purpose.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qv::sync {

enum class KeyKind : uint8_t { Op = 0, Ctl = 1, Boot = 2, Blob = 3, Lan = 4 };

inline constexpr std::array<std::string_view, 5> kKeyKindLabels = {"op", "ctl", "boot", "blob", "lan"};

constexpr std::string_view key_kind_label(KeyKind kind) { return kKeyKindLabels[static_cast<size_t>(kind)]; }

// Sealed peer payloads: the HKDF info of a purpose key is this prefix followed at once by the
// purpose's label. Frozen: every device of an account derives the same keys from it.
inline constexpr std::string_view kSealKeyInfoPrefix = "quorvel/seal/v1/";
static_assert(kSealKeyInfoPrefix.size() == 16);

// Pairing. Every device and the relay use these bytes; they are frozen, since changing one breaks
// pairing between versions. The lengths are part of the protocol.
namespace pair {

inline constexpr std::string_view kOpenerIdLabel = "quorvel/pair/v1/opener";          // SPAKE2 identity A
inline constexpr std::string_view kJoinerIdLabel = "quorvel/pair/v1/joiner";          // SPAKE2 identity B
inline constexpr std::string_view kConfirmOpenerLabel = "quorvel/pair/v1/confirm-opener";  // HKDF info
inline constexpr std::string_view kConfirmJoinerLabel = "quorvel/pair/v1/confirm-joiner";  // HKDF info
inline constexpr std::string_view kSessionLabel = "quorvel/pair/v1/session";          // HKDF info
inline constexpr std::string_view kConfirmContext = "quorvel/pair/v1/key-confirm";    // the MAC's only input
inline constexpr std::string_view kPairAadLabel = "quorvel/pair/v1";                  // first item of pair_aad
// Hashed to the SPAKE2 points M and N and, with the password, to the password scalar w.
inline constexpr std::string_view kSpake2MLabel = "quorvel/pair/v1/spake2-M";
inline constexpr std::string_view kSpake2NLabel = "quorvel/pair/v1/spake2-N";
inline constexpr std::string_view kSpake2WLabel = "quorvel/pair/v1/spake2-w";

static_assert(kOpenerIdLabel.size() == 22 && kJoinerIdLabel.size() == 22);
static_assert(kConfirmOpenerLabel.size() == 30 && kConfirmJoinerLabel.size() == 30);
static_assert(kSessionLabel.size() == 23);
static_assert(kConfirmContext.size() == 27);
static_assert(kPairAadLabel.size() == 15);

}  // namespace pair

}  // namespace qv::sync

// Relay signatures. Each signed request starts with its own label; the relay verifies over the same
// bytes. Any two labels differ within their first 20 bytes (the shortest label's length), so no
// nonce a server chooses can make the input of one kind equal the input of another. Frozen: the
// lengths are part of the layouts and a change breaks login against every relay.
namespace qv::sync::transport {

inline constexpr std::string_view kAuthSigLabel = "quorvel.auth.v1.sign";                       // 20
inline constexpr std::string_view kDeviceAdminSigLabel = "quorvel.admin.v1.device-sign";        // 28
inline constexpr std::string_view kRegisterFirstSigLabel = "quorvel.first.v1.register-sign";    // 30
inline constexpr std::string_view kRegisterDeviceSigLabel = "quorvel.enrol.v1.device-signing";  // 31

static_assert(kAuthSigLabel.size() == 20 && kDeviceAdminSigLabel.size() == 28);
static_assert(kRegisterFirstSigLabel.size() == 30 && kRegisterDeviceSigLabel.size() == 31);

constexpr bool heads_differ(std::string_view a, std::string_view b) { return a.substr(0, 20) != b.substr(0, 20); }
static_assert(heads_differ(kAuthSigLabel, kDeviceAdminSigLabel) && heads_differ(kAuthSigLabel, kRegisterFirstSigLabel) &&
              heads_differ(kAuthSigLabel, kRegisterDeviceSigLabel) &&
              heads_differ(kDeviceAdminSigLabel, kRegisterFirstSigLabel) &&
              heads_differ(kDeviceAdminSigLabel, kRegisterDeviceSigLabel) &&
              heads_differ(kRegisterFirstSigLabel, kRegisterDeviceSigLabel));

}  // namespace qv::sync::transport

// The LAN handshake. Every device of an account uses these bytes; they are frozen, and their lengths
// are part of the protocol. The MAC-key label is an HKDF label under kSealKeyInfoPrefix, like the
// purpose labels above, and differs from each of them, so the Intro MAC key is never a seal key.
namespace qv::sync::lan {

inline constexpr std::string_view kTranscriptLabel = "quorvel/lan/v1/ts";    // first item of the transcript
inline constexpr std::string_view kIntroMacLabel = "quorvel/lan/v1/intro";  // first item of the Intro MAC input
inline constexpr std::string_view kIntroMacKeyLabel = "lan-mac";            // derive_key label of the MAC key
inline constexpr char kAcceptorRoleTag = 'A';                               // last item of the acceptor's signing input
inline constexpr char kInitiatorRoleTag = 'I';                              // last item of the initiator's

static_assert(kTranscriptLabel.size() == 17 && kIntroMacLabel.size() == 20 && kIntroMacKeyLabel.size() == 7);
static_assert(kAcceptorRoleTag != kInitiatorRoleTag);
static_assert(kTranscriptLabel != kIntroMacLabel && kIntroMacKeyLabel != kTranscriptLabel &&
              kIntroMacKeyLabel != kIntroMacLabel);
constexpr bool lan_mac_key_label_is_no_purpose() {
  for (std::string_view purpose : kKeyKindLabels)
    if (purpose == kIntroMacKeyLabel) return false;
  return true;
}
static_assert(lan_mac_key_label_is_no_purpose());

}  // namespace qv::sync::lan
