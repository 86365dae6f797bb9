// The fault switches the test harness sets through --test-control, and the logs it reads back:
// the rules ask this seam at each of their decision points ("is this answer withheld?", "which
// slot number?") and do what it says. Without --test-control every switch stays off, every answer
// is the rules' own and no log grows with the traffic.
//
// Everything runs on the relay's one thread, as the rules do.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "relay/src/link.h"

namespace qv::relay {

// Pairing switches: {"pair": {...}} in a fault command.
struct PairFaults {
  // Flip one byte of the k-th PairMsg relayed in a slot (1-based, both directions counted):
  // the byte at `flip_at` (negative: from the end).
  uint32_t flip_k = 0;
  int64_t flip_at = -1;
  // Drop the connection of one party ("opener" or "joiner") right after its k-th pairing frame
  // (PairOpen, PairJoin, PairMsg, PairClose, RegisterDevice).
  std::string drop_party;
  uint32_t drop_after = 0;
  std::string registered_as;            // Registered names this device instead of the new one
  std::optional<uint64_t> slot;         // PairSlot carries this slot number
  std::chrono::milliseconds slot_delay{};  // PairSlot is held back this long
};

// Fault switches, set through the control channel. Each holds until changed.
struct Faults {
  bool withhold_upgrade = false;
  bool withhold_challenge = false;
  std::optional<Bytes> nonce;           // fixed Challenge nonce (any length)
  std::vector<Out> before_challenge;    // written before Challenge on each new connection
  std::vector<Out> before_authed;       // written between a valid Auth and its answer
  // The answer to a valid Auth: "authed" (default), "withhold", "err" (auth_err), "close", "drop".
  std::string auth_answer = "authed";
  ServerMsg::Err auth_err;
  // Receipts: "normal", "drop", "delay" (receipt_delay before each), "nack" (receipt_code, no delivery).
  std::string receipts = "normal";
  std::string receipt_code;
  std::chrono::milliseconds receipt_delay{};
  bool silent = false;                  // write nothing at all, answer no Ping
  std::string pair_open_refusal;        // Err code for PairOpen
  std::string register_refusal;         // Err code for RegisterDevice
  std::string roster_nack;              // RosterNack code for RosterReq
  // An acceptable RegisterFirst: these items are written first; withheld, the account is not made
  // and nothing answers.
  std::vector<Out> before_first_answer;
  bool withhold_first_answer = false;
  PairFaults pair;
  // Cut a device's connection right after its k-th client frame of a kind ("*": any kind), by a
  // Close ("close") or a TCP drop ("drop"); the frame itself is handled first. Once per switch.
  std::string cut_kind;
  uint64_t cut_after = 0;               // 0: off
  std::string cut_how = "drop";
  // The next client frame of this kind gets no answer (and no effect); then the switch is off.
  std::string withhold_kind;
  // Every drop_every-th sealed frame of drop_kind ("Ops", "Want", "Boot", ...) on its way to the
  // device drop_to is not delivered (the sender still gets its Ack), counted over both direct and
  // "*" deliveries. The relay tells kinds apart only with the account key (frame_key) set.
  std::string drop_kind;
  uint64_t drop_every = 0;  // 0: off
  std::string drop_to;
  std::optional<std::array<uint8_t, 32>> frame_key;
  // The next handler of the relay's thread to pass this point throws std::bad_alloc there, as an
  // exhausted address space would; then the switch is off. The points: a connection's return from
  // an await ("tls", "upgrade", "read", "write"), the accept of a connection ("accept"), the end of
  // a drain period ("drain"), the answer to a stored account change ("stored").
  std::string throw_at;
  // The same, with a Panic (a broken invariant) in place of the std::bad_alloc.
  std::string panic_at;
};

class RelayFaults {
 public:
  explicit RelayFaults(bool test_control) : test_control_(test_control) {}

  // ---- a new connection ----
  bool withhold_upgrade() const { return faults_.withhold_upgrade; }
  // The Challenge nonce: the fixed one, else 32 random bytes.
  Bytes challenge_nonce() const;
  // Writes the items due before the Challenge; false when the Challenge is withheld.
  bool before_challenge(Link& link) const;
  // Nothing at all is written while set.
  bool silent() const { return faults_.silent; }
  // Called by the relay's handlers at `point`: throws when a switch names it.
  void after_await(const char* point);

  // ---- every client frame ----
  // Logs the frame's kind; false when the frame is to get no answer and no effect.
  bool take_frame(Link& link, const std::string& kind);
  // After the frame was handled: the cut switch.
  void after_frame(Link& link, const std::string& kind);

  // ---- logins ----
  // After a valid Auth: writes the items due before its answer; true when the rules answer as
  // usual, false when the answer was replaced (withheld, an Err, a close or a drop).
  bool answer_auth(Link& link) const;
  // An acceptable RegisterFirst: writes the items due first; true when the answer is withheld
  // (and the account not made).
  bool withhold_first_answer(Link& link) const;

  // ---- envelopes ----
  // The Nack code every Send gets instead of delivery, if set.
  std::optional<std::string> nack_every_send() const;
  // Before a receipt: false when it is not sent; a pause may go first.
  bool before_receipt(Link& link) const;
  // The kind of a sealed frame ("Ops", "Hello", "Want", "BlobChunk", ..., "Boot"), or "?" when the
  // frame key does not open it; none without a frame key. Logged with its sender and recipient.
  std::optional<std::string> sealed_kind(const std::string& account, const ServerMsg::Deliver& envelope);
  // The drop switch: whether this delivery of a frame of `kind` to device `to` is the one to lose.
  bool drop_delivery(const std::string& to, const std::optional<std::string>& kind);

  // ---- pairing and the roster ----
  std::optional<std::string> pair_open_refusal() const;
  std::optional<std::string> register_refusal() const;
  std::optional<std::string> roster_nack() const;
  std::optional<uint64_t> fixed_slot() const { return faults_.pair.slot; }
  // Before the PairSlot answer: the pause it is held back, if any.
  void before_pair_slot(Link& link) const;
  // A PairMsg blob on its way through a slot that has relayed `relayed` of them (this one counted).
  Bytes tampered(uint32_t relayed, Bytes blob) const;
  // Counts a pairing frame of the connection; the drop switch may end it.
  void after_pair_frame(Link& link) const;
  // The id a Registered answer names for `new_device`.
  const std::string& registered_name(const std::string& new_device) const;
  // What the slots relayed: "opener" or "joiner" per PairMsg, "register" per RegisterDevice taken.
  void log_pairing(std::string entry);
  const std::vector<std::string>& pair_log() const { return pair_log_; }

  // The control commands of the switches and their logs ("fault", "session_fault", "frames",
  // "sealed"); none for any other command. Throws on a malformed one.
  std::optional<nlohmann::json> control(const std::string& cmd, const nlohmann::json& command);

 private:
  nlohmann::json set_faults(const nlohmann::json& command);
  void set_pair_faults(const nlohmann::json& command);
  nlohmann::json set_session_faults(const nlohmann::json& command);
  nlohmann::json frame_log(const nlohmann::json& command) const;
  nlohmann::json sealed_log(const nlohmann::json& command) const;

  bool test_control_;
  Faults faults_;
  std::map<uint64_t, uint64_t> cut_counts_;  // per connection: frames of cut_kind seen
  // Every client frame's kind per connection, with the device once logged in.
  struct FrameLog {
    std::string device;
    std::vector<std::string> kinds;
  };
  std::map<uint64_t, FrameLog> frame_log_;
  struct SealedEntry {
    std::string from, to, kind;
    bool dropped = false;  // a delivery the drop switch took
  };
  std::vector<SealedEntry> sealed_log_;  // with a frame key: every Send's kind, and each drop
  uint64_t drop_count_ = 0;              // frames of drop_kind seen on their way to drop_to
  std::vector<std::string> pair_log_;
};

// Outgoing items from their JSON form, for the control channel: {"text": "..."}, {"ping": "..."},
// {"pong": "..."}, {"raw_hex": "..."}, {"close": true}, {"drop": true}, {"pause_ms": n}, or
// {"server": <a server message as {"Name": {fields}} or "Name">}. Throws qv::Error on anything else.
std::vector<Out> outs_from_json(const nlohmann::json& list);

// The bytes of a hexadecimal text member (absent: none). Throws qv::Error when it is not hex.
Bytes hex_member(const nlohmann::json& j, const char* key);

}  // namespace qv::relay
