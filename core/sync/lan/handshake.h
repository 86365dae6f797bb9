// The LAN handshake: three messages over a fresh TCP connection before any sealed peer frame.
//
//   dialler  -> Intro   { ver 1, from, nonce_d, mac }  in clear; the MAC, keyed from the account key
//                                                       and naming the acceptor, picks the space
//   acceptor -> Accept  sealed { nonce_d echo, nonce_l, sig_l }
//   dialler  -> Confirm sealed { nonce_l echo, sig_d }
//
// Each side signs the transcript (a CBOR array of the label, 1, account, initiator, acceptor and both
// nonces) with its Ed25519 device key, tagged with its role; both derive the link id as the
// SHA-256 of the transcript. The operations are synchronous, do no I/O and hold no locks; a refusal
// throws LanError and nothing is sent back (the caller closes the connection). Derived keys and the
// expanded signing key are wiped after each use.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/codec/crypto.h"
#include "sync/codec/lan_msg.h"
#include "sync/codec/lan_wire.h"

namespace qv::sync::lan {

using Key32 = crypto::Key32;
using Nonce32 = std::array<uint8_t, 32>;
using LinkId = std::array<uint8_t, 32>;

inline constexpr uint64_t kLanProtocolVersion = 1;
inline constexpr size_t kReplayCacheEntries = 1024;
inline constexpr uint64_t kReplayEntryLifeMs = 600'000;

struct InitiatorSetup {
  std::string account_id;
  Key32 account_key{};
  Key32 device_key{};  // own Ed25519 seed
  std::string device_id;
  std::string peer_device_id;
  Key32 peer_pubkey{};  // from the peer's stored advert
};

// The parts of an Intro the acceptor checks; built only from an Intro with ver 1, a canonical ULID
// `from` and 32-byte nonce and MAC.
struct IntroView {
  std::string from;
  Nonce32 nonce_d{};
  std::array<uint8_t, 32> mac{};
};

// What the acceptor knows of the Intro's sender.
struct IntroPeer {
  std::optional<Key32> key;  // the stored advert's key, when learned and not in conflict
  bool linked = false;       // the peer already holds a LAN link in this space
};

// The key material of the accepting seat the handshake uses.
struct SeatKeys {
  std::string account_id;
  std::string device_id;
  Key32 account_key{};
  Key32 device_key{};
};

// One candidate seat for an Intro: the space it belongs to and its keys.
struct MacCandidate {
  std::string space_key;
  std::string account_id;
  std::string device_id;
  Key32 account_key{};
};

struct HandshakeOutcome {
  std::string peer;
  LinkId link_id{};
};

// Intros seen by one seat, by (from, nonce_d), each with its expiry on the seat's monotonic clock.
// Not locked: the seat's owner calls on_intro under its admission lock.
class IntroReplayCache {
 public:
  size_t size() const { return entries_.size(); }
  // Drops the entries whose expiry is at most now_ms.
  void prune(uint64_t now_ms);
  bool contains(const std::string& from, const Nonce32& nonce) const;
  // Expiry now_ms + 10 min, saturating at the largest value.
  void insert(const std::string& from, const Nonce32& nonce, uint64_t now_ms);

 private:
  std::map<std::pair<std::string, Nonce32>, uint64_t> entries_;
};

class Initiator {
 public:
  // A new dialler state and the Intro to send; draws nonce_d.
  static std::pair<Initiator, LanWire> intro(const InitiatorSetup& setup);
  // The same with a chosen nonce (known-answer tests).
  static std::pair<Initiator, LanWire> intro_with_nonce(const InitiatorSetup& setup, const Nonce32& nonce_d);
  ~Initiator();
  Initiator(Initiator&&) = default;
  Initiator& operator=(Initiator&&) = default;

  // The Confirm to send and the outcome. Answers once: a later call throws OutOfOrder "握手已终局".
  std::pair<LanWire, HandshakeOutcome> on_accept(const LanWire& msg);

  const Nonce32& nonce_d() const { return nonce_d_; }

 private:
  Initiator(const InitiatorSetup& setup, const Nonce32& nonce_d) : setup_(setup), nonce_d_(nonce_d) {}
  InitiatorSetup setup_;
  Nonce32 nonce_d_;
  bool finished_ = false;
};

class Acceptor {
 public:
  // Checks the Intro for this seat (self-Intro, MAC, replay, learned key, existing link, in that
  // order) and returns the acceptor state and the Accept to send. The replay entry stays also when
  // the key is not learned or the peer is linked.
  static std::pair<Acceptor, LanWire> on_intro(const SeatKeys& seat, const IntroView& intro, const IntroPeer& peer,
                                               IntroReplayCache& cache, uint64_t now_ms);
  // The same with a chosen nonce_l (known-answer tests).
  static std::pair<Acceptor, LanWire> on_intro_with_nonce(const SeatKeys& seat, const IntroView& intro,
                                                          const IntroPeer& peer, IntroReplayCache& cache,
                                                          uint64_t now_ms, const Nonce32& nonce_l);
  ~Acceptor();
  Acceptor(Acceptor&&) = default;
  Acceptor& operator=(Acceptor&&) = default;

  // Answers once: the state is spent by the first call whatever its result.
  HandshakeOutcome on_confirm(const LanWire& msg);

  const std::string& peer() const { return peer_; }

 private:
  Acceptor() = default;
  std::string account_id_;
  std::string device_id_;
  std::string peer_;
  std::optional<std::vector<uint8_t>> transcript_;
  Nonce32 nonce_l_{};
  Key32 account_key_{};
  Key32 peer_key_{};
};

// The index of the one candidate whose keys verify the Intro's MAC. Every candidate is computed.
// Throws NoMatchingSpace (none, also for an empty list) or AmbiguousSpace (two or more).
size_t check_intro_mac(std::span<const MacCandidate> candidates, const IntroView& intro);

Key32 intro_mac_key(const Key32& account_key);
std::array<uint8_t, 32> intro_mac(const Key32& mac_key, std::string_view account_id, std::string_view initiator,
                                  std::string_view acceptor, std::span<const uint8_t> nonce_d);
std::vector<uint8_t> transcript(std::string_view account_id, std::string_view initiator, std::string_view acceptor,
                                std::span<const uint8_t> nonce_d, std::span<const uint8_t> nonce_l);
// 0x82, the transcript, then the role tag as a one-character text.
std::vector<uint8_t> signing_input(std::span<const uint8_t> transcript, char role_tag);

std::vector<uint8_t> seal_lan_msg(const Key32& account_key, std::string_view account_id, std::string_view from,
                                  std::string_view to, const LanMsg& msg);
// Throws Unreadable (short, or not authentic) or OutOfOrder "lan 域密文里不是合法 LanMsg".
LanMsg open_lan_msg(const Key32& account_key, std::string_view account_id, std::string_view from,
                    std::string_view to, std::span<const uint8_t> sealed);
// Throws BadSignature for a key that is no Ed25519 point, a signature not of 64 bytes, or a failed check.
void verify_sig(std::span<const uint8_t> pubkey, std::span<const uint8_t> message, std::span<const uint8_t> sig);

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes);
inline const std::string& lan_error_text(const LanError& e) { return e.text(); }

}  // namespace qv::sync::lan
