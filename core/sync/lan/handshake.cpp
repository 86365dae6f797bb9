/*
 * Builds and checks the three handshake messages and keeps each side's state between them. The
 * dialler goes from intro to on_accept; the acceptor finds the seat with check_intro_mac, then
 * goes from on_intro to on_confirm. Each side rebuilds the transcript from its own ids and nonce
 * plus the peer's nonce, dialler first, so a signature made over any other values fails. A state
 * object serves one answer only, and a refusal spends it too.
 */
#include "sync/lan/handshake.h"

#include <sodium.h>

#include <limits>

#include "oplog/cbor.h"
#include "sync/codec/protocol_labels.h"
#include "sync/transport/signing.h"
#include "base/util/sha256.h"

namespace qv::sync::lan {

namespace {

// Wipes a derived key when it goes out of scope, on every path.
struct WipeOnExit {
  // A reference, so the guard must be declared after the key it wipes: locals are destroyed in
  // reverse order, and the key still exists when the destructor runs.
  Key32& key;
  ~WipeOnExit() { sodium_memzero(key.data(), key.size()); }
};

Nonce32 random_nonce() {
  Nonce32 n;
  randombytes_buf(n.data(), n.size());
  return n;
}

// Sealing and opening both take their header from here. The arguments follow the direction of the
// message, not the role of the caller: the dialler opens an Accept with the peer as from and
// itself as to.
crypto::SealHeader lan_header(std::string_view account_id, std::string_view from, std::string_view to) {
  return crypto::SealHeader{account_id, from, to, KeyKind::Lan};
}

// Nonces arrive as byte strings of any length, and sodium_memcmp reads 32 bytes from both sides,
// so the size is tested first.
bool same_32(std::span<const uint8_t> bytes, std::span<const uint8_t, 32> expected) {
  return bytes.size() == 32 && sodium_memcmp(bytes.data(), expected.data(), 32) == 0;
}

template <class T>
const T* as(const LanWire& msg) {
  return std::get_if<T>(&msg.kind);
}

}  // namespace

// --- replay cache ---------------------------------------------------------------------------

void IntroReplayCache::prune(uint64_t now_ms) {
  std::erase_if(entries_, [now_ms](const auto& entry) { return entry.second <= now_ms; });
}

bool IntroReplayCache::contains(const std::string& from, const Nonce32& nonce) const {
  return entries_.contains({from, nonce});
}

void IntroReplayCache::insert(const std::string& from, const Nonce32& nonce, uint64_t now_ms) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The limit is compared before adding, so the sum cannot wrap to an expiry in the past. At
  // now_ms 1,000 the entry expires at 601,000; within 600,000 of the maximum it is set to the
  // maximum.
  entries_[{from, nonce}] = now_ms > max - kReplayEntryLifeMs ? max : now_ms + kReplayEntryLifeMs;
}

// --- building blocks ------------------------------------------------------------------------

Key32 intro_mac_key(const Key32& account_key) { return crypto::derive_key(account_key, kIntroMacKeyLabel); }

// Both sides must produce identical input bytes, so item order and count are part of the protocol.
// CBOR puts a length before each text, so ids cannot shift into one another: "ab","c" and "a","bc"
// encode differently.
std::array<uint8_t, 32> intro_mac(const Key32& mac_key, std::string_view account_id, std::string_view initiator,
                                  std::string_view acceptor, std::span<const uint8_t> nonce_d) {
  std::vector<uint8_t> input;
  cbor::Encoder e(input);
  e.array(6);
  e.text(kIntroMacLabel);
  e.uint(kLanProtocolVersion);
  e.text(account_id);
  e.text(initiator);
  e.text(acceptor);
  e.bytes(nonce_d);
  std::array<uint8_t, 32> mac;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, mac_key.data(), mac_key.size());
  crypto_auth_hmacsha256_update(&st, input.data(), input.size());
  crypto_auth_hmacsha256_final(&st, mac.data());
  // The HMAC state is derived from the key, so it is wiped like the key itself.
  sodium_memzero(&st, sizeof st);
  return mac;
}

std::vector<uint8_t> transcript(std::string_view account_id, std::string_view initiator, std::string_view acceptor,
                                std::span<const uint8_t> nonce_d, std::span<const uint8_t> nonce_l) {
  std::vector<uint8_t> out;
  cbor::Encoder e(out);
  e.array(7);
  e.text(kTranscriptLabel);
  e.uint(kLanProtocolVersion);
  e.text(account_id);
  e.text(initiator);
  e.text(acceptor);
  e.bytes(nonce_d);
  e.bytes(nonce_l);
  return out;
}

std::vector<uint8_t> signing_input(std::span<const uint8_t> transcript, char role_tag) {
  std::vector<uint8_t> out;
  out.reserve(transcript.size() + 3);
  // 0x82 opens a CBOR array of two items. The transcript is already encoded and is spliced in as
  // the first; 0x61 then announces a text of one byte, so role_tag must be ASCII. A 200-byte
  // transcript gives 203 bytes. The tag keeps one side's signature from passing as the other's.
  out.push_back(0x82);
  out.insert(out.end(), transcript.begin(), transcript.end());
  out.push_back(0x61);
  out.push_back(static_cast<uint8_t>(role_tag));
  return out;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) { return util::sha256(bytes); }

std::vector<uint8_t> seal_lan_msg(const Key32& account_key, std::string_view account_id, std::string_view from,
                                  std::string_view to, const LanMsg& msg) {
  const codec::Bytes plain = encode_lan_msg(msg);
  return crypto::seal_plaintext(account_key, lan_header(account_id, from, to), plain);
}

LanMsg open_lan_msg(const Key32& account_key, std::string_view account_id, std::string_view from,
                    std::string_view to, std::span<const uint8_t> sealed) {
  auto opened = crypto::open_plaintext(account_key, lan_header(account_id, from, to), sealed);
  if (std::holds_alternative<crypto::OpenError>(opened)) throw LanError::of(LanError::Kind::Unreadable);
  auto& plain = std::get<std::vector<uint8_t>>(opened);
  try {
    LanMsg msg = decode_lan_msg(plain);
    sodium_memzero(plain.data(), plain.size());
    return msg;
  } catch (const cbor::DecodeError&) {
    throw LanError::out_of_order("lan 域密文里不是合法 LanMsg");
  }
}

// The size test must stay first: crypto_core_ed25519_is_valid_point reads 32 bytes whatever the
// span holds.
void verify_sig(std::span<const uint8_t> pubkey, std::span<const uint8_t> message, std::span<const uint8_t> sig) {
  // libsodium accepts some encodings that are no point of the group's prime-order subgroup; a
  // peer's advertised key must be one, so it is checked before the signature.
  if (pubkey.size() != crypto_core_ed25519_BYTES || crypto_core_ed25519_is_valid_point(pubkey.data()) != 1 ||
      !transport::signature_valid(pubkey, message, sig))
    throw LanError::of(LanError::Kind::BadSignature);
}

// An Intro does not name its acceptor, so each candidate's own device id is tried in that place.
// The loop does not stop at a match, because a second one must be noticed. If only index 1 of
// three verifies, matches is 1 and the result 1; found means something only when matches is 1.
size_t check_intro_mac(std::span<const MacCandidate> candidates, const IntroView& intro) {
  size_t matches = 0, found = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const MacCandidate& c = candidates[i];
    Key32 key = intro_mac_key(c.account_key);
    WipeOnExit wipe{key};
    const auto mac = intro_mac(key, c.account_id, intro.from, c.device_id, intro.nonce_d);
    if (sodium_memcmp(mac.data(), intro.mac.data(), mac.size()) == 0) {
      ++matches;
      found = i;
    }
  }
  if (matches == 0) throw LanError::of(LanError::Kind::NoMatchingSpace);
  if (matches > 1) throw LanError::of(LanError::Kind::AmbiguousSpace);
  return found;
}

// --- dialler --------------------------------------------------------------------------------

std::pair<Initiator, LanWire> Initiator::intro(const InitiatorSetup& setup) {
  return intro_with_nonce(setup, random_nonce());
}

std::pair<Initiator, LanWire> Initiator::intro_with_nonce(const InitiatorSetup& setup, const Nonce32& nonce_d) {
  Key32 key = intro_mac_key(setup.account_key);
  WipeOnExit wipe{key};
  const auto mac = intro_mac(key, setup.account_id, setup.device_id, setup.peer_device_id, nonce_d);
  LanWire::Intro intro{kLanProtocolVersion, setup.device_id, Bytes(nonce_d.begin(), nonce_d.end()),
                       Bytes(mac.begin(), mac.end())};
  // The state keeps nonce_d so that on_accept can check its echo and rebuild the transcript.
  return {Initiator(setup, nonce_d), LanWire{std::move(intro)}};
}

// A moved-from Initiator runs this as well, so the temporaries of intro wipe the key storage they
// hold.
Initiator::~Initiator() {
  sodium_memzero(setup_.account_key.data(), setup_.account_key.size());
  sodium_memzero(setup_.device_key.data(), setup_.device_key.size());
}

std::pair<LanWire, HandshakeOutcome> Initiator::on_accept(const LanWire& msg) {
  if (finished_) throw LanError::out_of_order("握手已终局");
  // Set before any check, so a bad Accept ends the attempt too; another try needs a new Intro with
  // a new nonce.
  finished_ = true;
  const auto* accept_frame = as<LanWire::Accept>(msg);
  if (!accept_frame) throw LanError::out_of_order("此刻只该收 Accept");
  const LanMsg opened = open_lan_msg(setup_.account_key, setup_.account_id, setup_.peer_device_id, setup_.device_id,
                                     accept_frame->blob);
  const auto* accept = std::get_if<LanMsg::Accept>(&opened.kind);
  if (!accept) throw LanError::out_of_order("lan 密文里不是 Accept");
  // The echo ties the Accept to this Intro: one recorded from an earlier handshake carries a
  // different nonce_d.
  if (!same_32(accept->nonce_d, nonce_d_)) throw LanError::of(LanError::Kind::NonceEcho);
  if (accept->nonce_l.size() != 32) throw LanError::bad_material("Accept.nonce_l 长度不是 32B");

  const auto ts = transcript(setup_.account_id, setup_.device_id, setup_.peer_device_id, nonce_d_, accept->nonce_l);
  // The acceptor's signature is checked before this device makes its own, so nothing is signed for
  // a peer that has not proved its device key.
  verify_sig(setup_.peer_pubkey, signing_input(ts, kAcceptorRoleTag), accept->sig_l);
  const auto sig_d = transport::sign_with_device_key(setup_.device_key, signing_input(ts, kInitiatorRoleTag));
  LanMsg confirm{LanMsg::Confirm{accept->nonce_l, Bytes(sig_d.begin(), sig_d.end())}};
  LanWire::Confirm out{seal_lan_msg(setup_.account_key, setup_.account_id, setup_.device_id, setup_.peer_device_id,
                                    confirm)};
  // The outcome is returned before the acceptor has seen the Confirm, which the caller still has
  // to send. Hashing the same transcript gives both sides the same link id.
  return {LanWire{std::move(out)}, HandshakeOutcome{setup_.peer_device_id, sha256(ts)}};
}

// --- acceptor -------------------------------------------------------------------------------

std::pair<Acceptor, LanWire> Acceptor::on_intro(const SeatKeys& seat, const IntroView& intro, const IntroPeer& peer,
                                                IntroReplayCache& cache, uint64_t now_ms) {
  return on_intro_with_nonce(seat, intro, peer, cache, now_ms, random_nonce());
}

std::pair<Acceptor, LanWire> Acceptor::on_intro_with_nonce(const SeatKeys& seat, const IntroView& intro,
                                                           const IntroPeer& peer, IntroReplayCache& cache,
                                                           uint64_t now_ms, const Nonce32& nonce_l) {
  if (intro.from == seat.device_id) throw LanError::out_of_order("Intro.from 是本机 device_id");
  {
    Key32 key = intro_mac_key(seat.account_key);
    WipeOnExit wipe{key};
    const auto mac = intro_mac(key, seat.account_id, intro.from, seat.device_id, intro.nonce_d);
    // The MAC is checked before the cache is touched, so a sender without the account key cannot
    // fill it with entries.
    if (sodium_memcmp(mac.data(), intro.mac.data(), mac.size()) != 0)
      throw LanError::of(LanError::Kind::NoMatchingSpace);
  }
  // Pruning comes first so that expired entries neither count towards the limit nor make a nonce
  // look repeated.
  cache.prune(now_ms);
  if (cache.contains(intro.from, intro.nonce_d)) throw LanError::of(LanError::Kind::DuplicateIntro);
  // A full cache refuses new Intros instead of evicting live entries, since an evicted Intro could
  // be replayed. With 1,024 live entries, the next is accepted only after one expires.
  if (cache.size() >= kReplayCacheEntries) throw LanError::of(LanError::Kind::ReplayCacheFull);
  // Recorded before the two checks below, so a dialler refused by them must come back with a fresh
  // nonce.
  cache.insert(intro.from, intro.nonce_d, now_ms);
  if (!peer.key) throw LanError::of(LanError::Kind::KeyNotLearned);
  if (peer.linked) throw LanError::of(LanError::Kind::AlreadyLinked);

  // The sender of the Intro takes the initiator's place here, matching the order the dialler uses
  // in on_accept.
  auto ts = transcript(seat.account_id, intro.from, seat.device_id, intro.nonce_d, nonce_l);
  const auto sig_l = transport::sign_with_device_key(seat.device_key, signing_input(ts, kAcceptorRoleTag));
  LanMsg accept{LanMsg::Accept{Bytes(intro.nonce_d.begin(), intro.nonce_d.end()), Bytes(nonce_l.begin(), nonce_l.end()),
                               Bytes(sig_l.begin(), sig_l.end())}};
  LanWire::Accept out{seal_lan_msg(seat.account_key, seat.account_id, seat.device_id, intro.from, accept)};

  Acceptor a;
  a.account_id_ = seat.account_id;
  a.device_id_ = seat.device_id;
  a.peer_ = intro.from;
  a.transcript_ = std::move(ts);
  a.nonce_l_ = nonce_l;
  a.account_key_ = seat.account_key;
  // The test of peer.key above makes this dereference valid. The Confirm is checked against this
  // copy, even if the stored advert changes in between.
  a.peer_key_ = *peer.key;
  return {std::move(a), LanWire{std::move(out)}};
}

Acceptor::~Acceptor() { sodium_memzero(account_key_.data(), account_key_.size()); }

HandshakeOutcome Acceptor::on_confirm(const LanWire& msg) {
  if (!transcript_) throw LanError::out_of_order("握手已终局");
  const std::vector<uint8_t> ts = std::move(*transcript_);
  // Moving the value out leaves the optional engaged, so only this reset makes a second call
  // throw. It precedes the checks so that a failed Confirm spends the state as well.
  transcript_.reset();
  const auto* confirm_frame = as<LanWire::Confirm>(msg);
  if (!confirm_frame) throw LanError::out_of_order("此刻只该收 Confirm");
  const LanMsg opened = open_lan_msg(account_key_, account_id_, peer_, device_id_, confirm_frame->blob);
  const auto* confirm = std::get_if<LanMsg::Confirm>(&opened.kind);
  if (!confirm) throw LanError::out_of_order("lan 密文里不是 Confirm");
  if (!same_32(confirm->nonce_l, nonce_l_)) throw LanError::of(LanError::Kind::NonceEcho);
  // The initiator's tag is required, so the acceptor's own signature sent back to it would fail.
  verify_sig(peer_key_, signing_input(ts, kInitiatorRoleTag), confirm->sig_d);
  return HandshakeOutcome{peer_, sha256(ts)};
}

}  // namespace qv::sync::lan
