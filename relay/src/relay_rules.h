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

#include "relay/src/account_saver.h"
#include "relay/src/accounts.h"
#include "relay/src/admission.h"
#include "relay/src/codec.h"
#include "relay/src/link.h"
#include "relay/src/lru_map.h"
#include "relay/src/memory_budget.h"
#include "relay/src/relay_faults.h"

namespace qv::relay {

// Who may create an account (RegisterFirst). Closed, or with max_accounts reached, every creation
// is refused Err{"auth_failed", "registration closed"}; pairing a device into an account stays open.
// While open, one address (IPv6: its /64) creates at most per_address accounts within `window`; more
// is Err "busy".
struct Registration {
  bool closed = false;
  std::optional<size_t> max_accounts;
  size_t per_address = 10;
  std::chrono::milliseconds window = std::chrono::hours(1);
};

// What one account may hold on the relay. A Send that would pass a mailbox bound is refused with
// Nack "busy" (the device sends it again later); a PairOpen past the slot bound with Err "busy".
struct Limits {
  std::chrono::milliseconds slot_lifetime = std::chrono::seconds(600);
  size_t seats = 16;                        // devices per account
  size_t mailbox = 4096;                    // envelopes kept per offline device
  size_t mailbox_bytes = 64 * 1024 * 1024;  // blob bytes kept for all offline devices of an account
  size_t slots = 4;                         // live pairing slots per account
  Registration registration;
};

class RelayRules {
 public:
  // With `test_control` the rules also keep the logs the control channel reads (every client
  // frame's kind, the pairing log); without it nothing grows with the traffic.
  RelayRules(Limits limits, bool test_control) : limits_(limits), faults_(test_control) {}

  RelayFaults& faults() { return faults_; }
  // The clock that slots and registration windows are measured by (tests move it).
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  void use_clock(Now now) { now_ = std::move(now); }
  // The relay's memory budget, which the mailboxes count in too; none: the mailboxes' own bounds only.
  void share_budget(MemoryBudget* budget) { budget_ = budget; }

  // A new connection: its Challenge (unless withheld), after any injected items.
  void on_open(Link& link);
  // One binary message from a connection; undecodable bytes close it.
  void on_frame(Link& link, std::span<const uint8_t> bytes);
  // The connection's queue has room again: mail waiting for its device goes out.
  void on_room(Link& link);
  // The connection is gone, with the envelopes it took but never wrote; after this call the rules
  // hold no reference to it.
  void on_gone(Link& link, std::vector<ServerMsg::Deliver> unsent = {});
  // Whether a connection that has not logged in waits in a live pairing slot (a new device
  // pairing in), and so may stay past the login deadline.
  bool waits_in_slot(const Link& link);

  // Control commands (one JSON object each); the answer is a JSON object with "ok".
  nlohmann::json control(const nlohmann::json& command);

  // Replaces the accounts with stored ones (state_file.h). REQUIRES: no connection has logged in yet.
  void restore_accounts(AccountMap accounts);
  // Where account changes are stored; without a saver (no state file) a change holds at once.
  // With one, a change holds in memory at once and is answered once the saver reports it on disk;
  // one it cannot store is undone and answered Err "busy". A further change of an account whose
  // change is still on its way is refused with Err "busy" too; a first login's mark is no change:
  // it holds at once and is stored in turn, waited for by nobody.
  void store_accounts_with(AccountSaver* saver) { saver_ = saver; }
  // The accounts as they hold now: the stored ones and the changes on their way to the disk.
  const AccountMap& accounts() const { return accounts_; }
  // The line the relay logs at start: how many accounts it holds and whether it takes more.
  std::string registration_summary() const;
  // Account changes handed to the saver whose outcome has not come back yet.
  size_t changes_in_flight() const { return in_flight_.size(); }
  using DeviceKey = std::pair<std::string, std::string>;  // (account, device)
  // The envelopes waiting per offline device, oldest first (for the fuzz target's checks).
  const std::map<DeviceKey, std::deque<ServerMsg::Deliver>>& mailboxes() const { return mailboxes_; }

 private:
  using Device = StoredDevice;
  using Account = StoredAccount;
  // What runs once a change is on disk: the answer to the link that asked (null when it has gone)
  // and what the others are told.
  using Answer = std::function<void(Link* link)>;
  struct Change {
    LinkHandle link;                // the connection that asked; null once it is gone
    std::optional<Account> before;  // what the account was, to undo a change that is not stored
    Answer answer;
    std::set<std::string> marks;    // devices whose first login came meanwhile: kept by an undo
  };
  struct Slot {
    std::string account;  // the opener's
    LinkHandle opener, joiner;
    bool joined = false;
    bool registered = false;
    std::chrono::steady_clock::time_point expires;
    uint32_t relayed = 0;  // PairMsg relayed through this slot
  };

  void send(Link& link, const ServerMsg& msg);
  void send(const LinkHandle& link, const ServerMsg& msg);  // nothing when it is gone
  // Queues the envelope on the link; when it does not fit, it stays in `envelope` and false is returned.
  bool hand_over(Link& link, ServerMsg::Deliver& envelope);
  // Puts the envelope into the device's mailbox, at its front or its back; false, with nothing
  // changed, past the mailbox's bounds or the relay's memory budget.
  bool into_mailbox(const DeviceKey& key, ServerMsg::Deliver& envelope, bool front);
  void mail_back(const DeviceKey& key, std::vector<ServerMsg::Deliver> unsent);
  void send_err(Link& link, std::string code, std::string msg);
  void on_auth(Link& link, const ClientMsg::Auth& auth);
  void welcome(Link& link);
  void on_register_first(Link& link, const ClientMsg::RegisterFirst& reg);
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
  // With `close` false the connection stays open, without a session, for what it is still owed.
  void drop_session(const DeviceKey& key, bool announce, bool close = true);
  // A removed device can do nothing from the moment its removal is decided: its session, its slots
  // and its mail end at once. `leaving`, the connection that removed its own device, is closed once
  // answered. Whether it had a session, which the others are told of once the removal is answered.
  bool cut_off(const DeviceKey& key, const Link* leaving);
  // Peer{d, false} to the account's other online devices.
  void announce_offline(const DeviceKey& key);
  // The slot while it lives; nothing once it is closed or its life has run out.
  Slot* live_slot(uint64_t slot_id);
  size_t live_slots_of(const std::string& account) const;
  // Closes the slots whose life has run out, telling their joiners. Slots end by time only here,
  // never inside a walk over them.
  void close_expired_slots();
  // Closes the slot, telling the other party `event`; `by` is the party that ends it, if any.
  void close_slot(std::map<uint64_t, Slot>::iterator it, const Link* by, sync::transport::PairEvent event);
  void close_slots_of(const Link& link);
  void drop_mailbox(const DeviceKey& key);
  const Account* account_of(const std::string& id) const;
  bool has_device(const std::string& account, const std::string& device) const;
  bool device_id_taken(const std::string& device) const { return device_accounts_.contains(device); }

  // Account changes (account_changes.cpp). The one way an account changes: `value` (nothing: the
  // account is dropped) holds in memory at once and goes to the saver; `answer` runs once it is
  // stored. False, with Err "busy" to the link, when a change of the account is still on its way.
  bool change_account(Link* link, const std::string& id, std::optional<Account> value, Answer answer);
  void change_stored(const std::string& id, const std::optional<std::string>& failure);
  // Puts the account in memory, keeping device_accounts_ in step.
  void put_account(const std::string& id, std::optional<Account> value);
  // The account as it was before a change that could not be stored; sessions and mailboxes of
  // devices it no longer has end.
  void undo_change(const std::string& id, std::optional<Account> before);
  void mark_logged_in(const std::string& account, const std::string& device);
  // Closed outright, or the accounts at the owner's limit.
  bool registration_closed() const;
  // Counts a creation from the connection's address; false when that address made its share of
  // accounts within the window already.
  bool count_creation(const Link& link);
  static constexpr size_t kCreationAddresses = 4096;  // past this many, the least recent are forgotten

  // The control channel (relay_control.cpp).
  nlohmann::json state() const;
  nlohmann::json inject(const nlohmann::json& command);
  nlohmann::json seed(const nlohmann::json& command);

  Limits limits_;
  RelayFaults faults_;
  Now now_ = std::chrono::steady_clock::now;
  AccountMap accounts_;
  std::map<std::string, size_t> device_accounts_;  // per device id: how many accounts hold it
  AccountSaver* saver_ = nullptr;
  MemoryBudget* budget_ = nullptr;
  std::map<std::string, Change> in_flight_;  // per account: its change on its way to the disk
  std::map<DeviceKey, LinkHandle> online_;
  std::map<DeviceKey, std::deque<ServerMsg::Deliver>> mailboxes_;
  std::map<std::string, size_t> mailbox_bytes_;  // per account: blob bytes in its mailboxes
  std::map<uint64_t, Slot> slots_;
  std::set<std::pair<std::chrono::steady_clock::time_point, uint64_t>> slot_expiries_;  // of slots_, soonest first
  // Per address key: the times of its account creations within the window, oldest first.
  LruMap<std::string, std::deque<std::chrono::steady_clock::time_point>> creations_{kCreationAddresses};
};

}  // namespace qv::relay
