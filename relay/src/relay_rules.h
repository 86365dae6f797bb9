// The relay's rules: accounts, sessions, mailboxes and pairing slots, with no I/O of their own
// beyond one log line per account change and login.
//
// The relay is one thread: every call here runs on it, so nothing is locked. A connection is a Link
// the server owns; the rules answer by pushing outgoing items onto links and never wait. Items are
// written in push order, so everything one link receives keeps the order the rules produced it in.
//
// Rules that a device relies on:
//   - Challenge (random nonce) first; Auth checked with the registered key of (account, device) ->
//     Authed, else Err auth_failed and a close. A new login of a device closes its older connection.
//   - after Authed: Peer{d, true} for each other online device (ascending id), Peer{new, true} to
//     them, Roster{null, ...} when caps has "device_roster_v1", the account status
//     (account_status.h), then the mailbox as Deliver.
//   - one receipt per Send, in order; Deliver.from is always the authenticated device.
//   - pairing blobs are relayed unchanged, in order, only between the two parties of a slot.
//   - RegisterDevice only from the opener of a live slot whose joiner has joined, once per slot.
//   - no Err that answers nothing: a frame the relay cannot place is dropped; an undecodable frame
//     closes its connection.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "relay/src/codec.h"

namespace qv::relay {

// One thing to write on a connection.
struct Out {
  enum class Kind { Binary, Text, Ping, Pong, Close, Drop, Pause };
  Kind kind = Kind::Binary;
  Bytes bytes;                      // Binary, Text (the text's bytes), Ping and Pong payloads
  std::chrono::milliseconds pause{};  // Pause: hold everything after it this long
};

// What one account may hold on the relay. A Send that would pass a mailbox bound is refused with
// Nack "busy" (the device sends it again later); a PairOpen past the slot bound with Err "busy".
struct Limits {
  std::chrono::milliseconds slot_lifetime = std::chrono::seconds(600);
  size_t seats = 16;                        // devices per account
  size_t mailbox = 4096;                    // envelopes kept per offline device
  size_t mailbox_bytes = 64 * 1024 * 1024;  // blob bytes kept for all offline devices of an account
  size_t slots = 4;                         // live pairing slots per account
};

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
};

class Link {
 public:
  virtual ~Link() = default;
  virtual void push(Out out) = 0;

  uint64_t id = 0;
  Bytes nonce;
  // Set once the connection has logged in.
  std::optional<std::string> account, device;
  bool roster_cap = false;
  bool done_first = false;  // a RegisterFirst was accepted: nothing more is placed
  bool logged_in() const { return account.has_value() || done_first; }
  uint32_t pair_frames = 0;  // pairing frames this connection sent
};

class RelayRules {
 public:
  // With `test_control` the rules also keep the logs the control channel reads (every client
  // frame's kind, the pairing log); without it nothing grows with the traffic.
  RelayRules(Limits limits, bool test_control) : limits_(limits), test_control_(test_control) {}

  Faults& faults() { return faults_; }

  // A new connection: its Challenge (unless withheld), after any injected items.
  void on_open(Link& link);
  // One binary message from a connection; undecodable bytes close it.
  void on_frame(Link& link, std::span<const uint8_t> bytes);
  // The connection is gone; after this call the rules hold no reference to it.
  void on_gone(Link& link);
  // Whether a connection that has not logged in waits in a live pairing slot (a new device
  // pairing in), and so may stay past the login deadline.
  bool waits_in_slot(const Link& link);

  // Control commands (one JSON object each); the answer is a JSON object with "ok".
  nlohmann::json control(const nlohmann::json& command);

  // The accounts as they are kept across a restart: per account its revision, its devices (key,
  // admin flag, whether it ever logged in) and the devices removed from it. Sessions, mailboxes,
  // pairing slots and fault switches are not part of it.
  nlohmann::json stored_accounts() const;
  // Replaces the accounts with a stored_accounts() object. Throws qv::Error on a malformed one.
  // REQUIRES: no connection has logged in yet.
  void restore_accounts(const nlohmann::json& stored);
  // Called with stored_accounts() after every change of them, before the change is answered.
  void on_accounts_changed(std::function<void(const nlohmann::json&)> save) { save_ = std::move(save); }

 private:
  struct Device {
    Bytes pubkey;
    bool admin = false;
    bool logged_in = false;  // a device that never logged in may be registered again
  };
  struct Account {
    std::map<std::string, Device> devices;
    uint64_t revision = 1;
    std::set<std::string> removed;  // devices an admin removed
  };
  struct Slot {
    Link* opener = nullptr;
    Link* joiner = nullptr;
    bool joined = false;
    bool registered = false;
    std::chrono::steady_clock::time_point expires;
    uint32_t relayed = 0;  // PairMsg relayed through this slot
  };
  using DeviceKey = std::pair<std::string, std::string>;  // (account, device)

  void send(Link& link, const ServerMsg& msg);
  void send_err(Link& link, std::string code, std::string msg);
  void on_auth(Link& link, const ClientMsg::Auth& auth);
  void welcome(Link& link);
  void on_register_first(Link& link, const ClientMsg::RegisterFirst& reg);
  // The fault switches of account creation; true when the answer is withheld.
  bool hold_first_answer(Link& link) const;
  void set_register_first_faults(const nlohmann::json& command);
  void on_send(Link& link, const ClientMsg::Send& send);
  void deliver(const std::string& account, const std::string& to, ServerMsg::Deliver envelope);
  void receipt(Link& link, uint64_t n, const std::string& nack_code);
  void on_pair_open(Link& link);
  void on_pair_join(Link& link, uint64_t slot_id);
  void on_pair_msg(Link& link, const ClientMsg::PairMsg& msg);
  void on_pair_close(Link& link, uint64_t slot_id);
  void on_register_device(Link& link, const ClientMsg::RegisterDevice& reg);
  void on_device_admin(Link& link, const ClientMsg::DeviceAdmin& admin);
  void on_roster_req(Link& link, uint64_t n);
  ServerMsg::Roster roster_of(const std::string& account, std::optional<uint64_t> request) const;
  void push_roster(const std::string& account);
  void drop_session(const DeviceKey& key, bool announce);
  Slot* live_slot(uint64_t slot_id);
  // The account's slots that still live; expired ones are closed on the way.
  size_t live_slots_of(const std::string& account);
  void drop_mailbox(const DeviceKey& key);
  bool device_id_taken(const std::string& device) const;

  Bytes tampered(Slot& slot, Bytes blob);
  void after_pair_frame(Link& link);
  void set_pair_faults(const nlohmann::json& c);

  nlohmann::json state() const;
  void accounts_changed() const;
  nlohmann::json set_faults(const nlohmann::json& command);
  nlohmann::json inject(const nlohmann::json& command);
  // The session switches: cut, withhold and the frame log.
  bool session_switches(Link& link, const std::string& kind);
  void session_cut(Link& link, const std::string& kind);
  nlohmann::json set_session_faults(const nlohmann::json& command);
  nlohmann::json frame_log(const nlohmann::json& command) const;
  std::map<uint64_t, uint64_t> cut_counts_;  // per connection: frames of cut_kind seen
  // Every client frame's kind per connection, with the device once logged in.
  struct FrameLog {
    std::string device;
    std::vector<std::string> kinds;
  };
  std::map<uint64_t, FrameLog> frame_log_;
  // The kind of a sealed frame ("Ops", "Hello", "Want", "BlobChunk", ..., "Boot"), or "?" when the
  // frame key does not open it; none without a frame key. Logged with its sender and recipient.
  std::optional<std::string> sealed_kind(const std::string& account, const ServerMsg::Deliver& envelope);
  // The drop switch: whether this delivery of a frame of `kind` to device `to` is the one to lose.
  bool drop_delivery(const std::string& to, const std::optional<std::string>& kind);
  nlohmann::json sealed_log(const nlohmann::json& command) const;
  struct SealedEntry {
    std::string from, to, kind;
    bool dropped = false;  // a delivery the drop switch took
  };
  std::vector<SealedEntry> sealed_log_;  // with a frame key: every Send's kind, and each drop
  uint64_t drop_count_ = 0;              // frames of drop_kind seen on their way to drop_to

  Limits limits_;
  bool test_control_;
  Faults faults_;
  std::map<std::string, Account> accounts_;
  std::function<void(const nlohmann::json&)> save_;
  std::map<DeviceKey, Link*> online_;
  std::map<DeviceKey, std::deque<ServerMsg::Deliver>> mailboxes_;
  std::map<std::string, size_t> mailbox_bytes_;  // per account: blob bytes in its mailboxes
  std::map<uint64_t, Slot> slots_;
  // What the slots relayed: "opener" or "joiner" per PairMsg, "register" per RegisterDevice taken.
  std::vector<std::string> pair_log_;
};

// Outgoing items from their JSON form, for the control channel: {"text": "..."}, {"ping": "..."},
// {"pong": "..."}, {"raw_hex": "..."}, {"close": true}, {"drop": true}, {"pause_ms": n}, or
// {"server": <a server message as {"Name": {fields}} or "Name">}. Throws qv::Error on anything else.
std::vector<Out> outs_from_json(const nlohmann::json& list);

}  // namespace qv::relay
