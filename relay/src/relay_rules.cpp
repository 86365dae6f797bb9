#include "relay/src/relay_rules.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/error.h"
#include "base/log.h"
#include "base/util/text.h"
#include "base/util/ulid.h"
#include "sync/transport/frame_hooks.h"
#include "sync/transport/signing.h"
#include "relay/src/account_status.h"
#include "relay/src/frame_limits.h"

namespace qv::relay {

using nlohmann::json;
using sync::transport::signature_valid;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kSlotSpan = 1'000'000'000;  // slots 0 ..= 999,999,999

// An id as a log line shows it: a well-formed one as it is, anything else (an id kept from an older
// state, say) by its length only, so that no id can write a line of its own.
std::string loggable(const std::string& id) {
  if (ulid::has_shape(id)) return id;
  return fmt::format("(malformed id of {} bytes)", id.size());
}

}  // namespace

void RelayRules::send(Link& link, const ServerMsg& msg) {
  if (faults_.silent()) return;
  link.push({Out::Kind::Binary, encode_server_msg(msg)});
}

void RelayRules::send(const LinkHandle& handle, const ServerMsg& msg) {
  if (Link* link = handle.get()) send(*link, msg);
}

bool RelayRules::hand_over(Link& link, ServerMsg::Deliver& envelope) {
  if (faults_.silent()) return true;
  Out out{Out::Kind::Deliver};
  out.envelope = std::move(envelope);
  if (!link.fits(out)) {  // a refused push would lose it: it goes back to the caller instead
    envelope = std::move(*out.envelope);
    return false;
  }
  return link.push(std::move(out));
}

void RelayRules::send_err(Link& link, std::string code, std::string msg) {
  send(link, {ServerMsg::Err{std::move(code), std::move(msg)}});
}

void RelayRules::on_open(Link& link) {
  link.nonce = faults_.challenge_nonce();
  if (faults_.before_challenge(link)) send(link, {ServerMsg::Challenge{link.nonce}});
}

void RelayRules::on_frame(Link& link, std::span<const uint8_t> bytes) {
  auto msg = decode_client_msg(bytes);
  if (!msg) {
    log_info(fmt::format("conn {}: undecodable frame, closing", link.id));
    link.push({Out::Kind::Close});
    return;
  }
  const bool fresh = !link.account && !link.done_first;
  const std::string kind = std::visit([](const auto& m) { return std::string(m.kName); }, msg->kind);
  if (!faults_.take_frame(link, kind)) {
    faults_.after_frame(link, kind);
    return;
  }
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ClientMsg::Auth>) {
          if (fresh) on_auth(link, m);
        } else if constexpr (std::is_same_v<M, ClientMsg::RegisterFirst>) {
          if (fresh) on_register_first(link, m);
        } else if constexpr (std::is_same_v<M, ClientMsg::PairJoin>) {
          on_pair_join(link, m.slot);
          faults_.after_pair_frame(link);
        } else if constexpr (std::is_same_v<M, ClientMsg::PairMsg>) {
          on_pair_msg(link, m);
          faults_.after_pair_frame(link);
        } else if constexpr (std::is_same_v<M, ClientMsg::PairClose>) {
          on_pair_close(link, m.slot);
          faults_.after_pair_frame(link);
        } else if constexpr (std::is_same_v<M, ClientMsg::Ping>) {
          send(link, {ServerMsg::Pong{}});
        } else if (!link.account) {
          // every other request needs a session
        } else if constexpr (std::is_same_v<M, ClientMsg::Send>) {
          on_send(link, m);
        } else if constexpr (std::is_same_v<M, ClientMsg::PairOpen>) {
          on_pair_open(link);
          faults_.after_pair_frame(link);
        } else if constexpr (std::is_same_v<M, ClientMsg::RegisterDevice>) {
          on_register_device(link, m);
          faults_.after_pair_frame(link);
        } else if constexpr (std::is_same_v<M, ClientMsg::DeviceAdmin>) {
          on_device_admin(link, m);
        } else if constexpr (std::is_same_v<M, ClientMsg::RosterReq>) {
          on_roster_req(link, m.n);
        }
        // SeatLease: no device sends it; dropped.
      },
      msg->kind);
  faults_.after_frame(link, kind);
}

// ---- login ----

void RelayRules::on_auth(Link& link, const ClientMsg::Auth& auth) {
  const auto acc = accounts_.find(auth.account);
  const Device* dev = nullptr;
  if (acc != accounts_.end())
    if (auto d = acc->second.devices.find(auth.device); d != acc->second.devices.end()) dev = &d->second;
  const auto input = sync::transport::signing_input_auth(link.nonce, auth.account, auth.device);
  if (!dev || !signature_valid(dev->pubkey, input, auth.sig)) {
    log_info(fmt::format("conn {}: login refused for device {} of account {}", link.id, loggable(auth.device),
                         loggable(auth.account)));
    send_err(link, "auth_failed", "unknown device or bad signature");
    link.push({Out::Kind::Close});
    return;
  }
  if (!faults_.answer_auth(link)) return;
  link.account = auth.account;
  link.device = auth.device;
  link.roster_cap = std::find(auth.caps.begin(), auth.caps.end(), "device_roster_v1") != auth.caps.end();
  const bool first_login = !dev->logged_in;
  log_info(fmt::format("conn {}: logged in as device {} of account {}", link.id, loggable(auth.device),
                       loggable(auth.account)));
  send(link, {ServerMsg::Authed{}});
  welcome(link);
  if (first_login) mark_logged_in(auth.account, auth.device);
}

void RelayRules::welcome(Link& link) {
  const DeviceKey key{*link.account, *link.device};
  const bool replacing = online_.contains(key);
  if (replacing) drop_session(key, false);  // the newer login wins; the others saw no gap
  online_[key] = link.handle();
  link.carries = key;
  for (const auto& [other, other_link] : online_) {  // ascending (account, device)
    if (other.first != key.first || other == key) continue;
    send(link, {ServerMsg::Peer{other.second, true}});
    if (!replacing) send(other_link, {ServerMsg::Peer{key.second, true}});
  }
  if (link.roster_cap) send(link, {roster_of(key.first, std::nullopt)});
  send(link, {account_status(accounts_[key.first].devices.size(), limits_.seats)});
  on_room(link);
}

// The mailbox goes out as far as the connection has room; the rest follows as it drains.
void RelayRules::on_room(Link& link) {
  if (!link.account) return;
  const DeviceKey key{*link.account, *link.device};
  auto box = mailboxes_.find(key);
  if (box == mailboxes_.end()) return;
  while (!box->second.empty() && link.has_room()) {
    // Out of the mailbox's count first: the queue counts it in the budget from here on.
    const size_t size = box->second.front().blob.size();
    if (budget_) budget_->give(size);
    if (!hand_over(link, box->second.front())) {
      if (budget_) budget_->take(size);
      break;
    }
    mailbox_bytes_[key.first] -= size;
    box->second.pop_front();
  }
  if (box->second.empty()) mailboxes_.erase(box);
}

void RelayRules::on_register_first(Link& link, const ClientMsg::RegisterFirst& reg) {
  // The shape first, before anything is looked up, stored or logged; then the signature, so that a
  // forged request learns nothing about accounts or devices.
  if (!ulid::is_strict(reg.account)) return send_err(link, "bad_request", "account id is not a ULID");
  if (!ulid::has_shape(reg.device)) return send_err(link, "bad_request", "device id is not a canonical device id");
  if (reg.pubkey.size() != 32) return send_err(link, "bad_request", "public key is not 32 bytes");
  std::span<const uint8_t, 32> pk(reg.pubkey.data(), 32);
  if (!signature_valid(reg.pubkey,
                       sync::transport::signing_input_register_first(link.nonce, reg.account, reg.device, pk), reg.sig))
    return send_err(link, "auth_failed", "bad signature");
  if (accounts_.contains(reg.account)) return send_err(link, "not_first", "account exists");
  if (device_id_taken(reg.device)) return send_err(link, "device_id_taken", "device id in use");
  if (auto refusal = registration_refusal(link)) return send_err(link, refusal->first, refusal->second);
  if (faults_.withhold_first_answer(link)) return;
  link.done_first = true;
  Account created;
  created.devices[reg.device] = Device{reg.pubkey, true, false};
  change_account(&link, reg.account, std::move(created),
                 [id = link.id, account = reg.account, device = reg.device, this](Link* asker) {
                   log_info(fmt::format("conn {}: account {} created with device {}", id, account, device));
                   if (asker) send(*asker, {ServerMsg::Authed{}});
                 });
}

// Registration is the owner's: closed outright, or once the accounts reach --max-accounts; while
// open, one address (an IPv6 one by its /64) creates a few accounts an hour at most.
std::optional<std::pair<std::string, std::string>> RelayRules::registration_refusal(const Link& link) {
  const Registration& r = limits_.registration;
  if (r.closed || (r.max_accounts && accounts_.size() >= *r.max_accounts))
    return std::pair{"auth_failed", "registration closed"};
  auto& made = creations_[address_key(link.address)];
  const auto now = Clock::now();
  while (!made.empty() && now - made.front() >= r.window) made.pop_front();
  if (made.size() >= r.per_address) return std::pair{"busy", "too many new accounts from this address"};
  made.push_back(now);
  if (creations_.size() > kCreationAddresses) forget_idle_creators(now);
  return std::nullopt;
}

// Keeps the per-address record small: addresses with no creation inside the window are dropped.
void RelayRules::forget_idle_creators(Clock::time_point now) {
  std::erase_if(creations_, [&](const auto& entry) {
    return entry.second.empty() || now - entry.second.back() >= limits_.registration.window;
  });
}

// ---- envelopes ----

void RelayRules::receipt(Link& link, uint64_t n, const std::string& nack_code) {
  if (!faults_.before_receipt(link)) return;
  if (nack_code.empty()) send(link, {ServerMsg::Ack{n}});
  else send(link, {ServerMsg::Nack{n, nack_code}});
}

void RelayRules::on_send(Link& link, const ClientMsg::Send& s) {
  const std::string& account = *link.account;
  if (!accounts_[account].devices.contains(*link.device)) return receipt(link, s.n, "unknown_device");
  if (auto code = faults_.nack_every_send()) return receipt(link, s.n, *code);
  ServerMsg::Deliver envelope{*link.device, s.to, s.blob};
  const std::optional<std::string> kind = faults_.sealed_kind(account, envelope);
  if (s.to == "*") {
    // All or none: a recipient whose queue is full makes it "busy", and the device sends it again.
    struct Recipient {
      std::string device;
      Link* link;
      Out out;
    };
    std::vector<Recipient> recipients;
    for (const auto& [key, handle] : online_) {
      Link* other = handle.get();
      if (key.first != account || !other || other == &link) continue;
      Out out{Out::Kind::Deliver};
      out.envelope = envelope;
      if (!other->has_room() || !other->fits(out)) return receipt(link, s.n, "busy");
      recipients.push_back({key.second, other, std::move(out)});
    }
    for (auto& [device, other, out] : recipients)
      if (!faults_.drop_delivery(device, kind) && !faults_.silent()) other->push(std::move(out));
    return receipt(link, s.n, "");
  }
  const DeviceKey to{account, s.to};
  if (auto peer = online_.find(to); peer != online_.end() && peer->second.get()) {
    Link& other = *peer->second.get();
    if (!other.has_room()) return receipt(link, s.n, "busy");
    if (faults_.drop_delivery(s.to, kind)) return receipt(link, s.n, "");
    return receipt(link, s.n, hand_over(other, envelope) ? "" : "busy");
  }
  if (s.lane == sync::transport::Lane::Direct) return receipt(link, s.n, "not_online");
  // Mail waits only for a device of the account: a mailbox per made-up id would grow without bound.
  if (!accounts_[account].devices.contains(s.to)) return receipt(link, s.n, "not_online");
  if (faults_.drop_delivery(s.to, kind)) return receipt(link, s.n, "");
  receipt(link, s.n, into_mailbox(to, envelope, false) ? "" : "busy");
}

bool RelayRules::into_mailbox(const DeviceKey& key, ServerMsg::Deliver& envelope, bool front) {
  auto box = mailboxes_.find(key);
  const size_t held = box == mailboxes_.end() ? 0 : box->second.size();
  size_t& bytes = mailbox_bytes_[key.first];
  const size_t size = envelope.blob.size();
  if (held >= limits_.mailbox || size > limits_.mailbox_bytes - bytes || (budget_ && !budget_->fits_envelope(size)))
    return false;
  if (box == mailboxes_.end()) box = mailboxes_.emplace(key, std::deque<ServerMsg::Deliver>{}).first;
  bytes += size;
  if (budget_) budget_->take(size);
  if (front) box->second.push_front(std::move(envelope));
  else box->second.push_back(std::move(envelope));
  return true;
}

// ---- pairing ----

RelayRules::Slot* RelayRules::live_slot(uint64_t slot_id) {
  auto it = slots_.find(slot_id);
  if (it == slots_.end()) return nullptr;
  if (Clock::now() >= it->second.expires) {
    send(it->second.joiner, {ServerMsg::PairPeer{sync::transport::PairEvent::Closed}});
    slots_.erase(it);
    return nullptr;
  }
  return &it->second;
}

size_t RelayRules::live_slots_of(const std::string& account) {
  std::vector<uint64_t> ids;
  for (const auto& [id, slot] : slots_)
    if (slot.account == account) ids.push_back(id);
  return std::count_if(ids.begin(), ids.end(), [&](uint64_t id) { return live_slot(id) != nullptr; });
}

bool RelayRules::waits_in_slot(const Link& link) {
  for (const auto& [id, slot] : slots_)
    if (slot.joiner.is(link)) return live_slot(id) != nullptr;
  return false;
}

void RelayRules::on_pair_open(Link& link) {
  if (auto code = faults_.pair_open_refusal()) return send_err(link, *code, "refused");
  if (accounts_[*link.account].devices.size() >= limits_.seats) return send_err(link, "seat_limit", "no free seat");
  if (live_slots_of(*link.account) >= limits_.slots) return send_err(link, "busy", "too many pairings at once");
  uint64_t slot_id;
  if (auto fixed = faults_.fixed_slot()) slot_id = *fixed;
  else do slot_id = randombytes_uniform(kSlotSpan);
  while (slots_.contains(slot_id));
  slots_[slot_id] = Slot{*link.account, link.handle(), {}, false, false, Clock::now() + limits_.slot_lifetime};
  faults_.before_pair_slot(link);
  send(link, {ServerMsg::PairSlot{slot_id}});
}

void RelayRules::on_pair_join(Link& link, uint64_t slot_id) {
  Slot* slot = live_slot(slot_id);
  if (!slot || slot->joined || slot->opener.is(link)) return send_err(link, "bad_slot", "no such slot");
  slot->joiner = link.handle();
  slot->joined = true;
  send(slot->opener, {ServerMsg::PairPeer{sync::transport::PairEvent::Joined}});
}

void RelayRules::on_pair_msg(Link& link, const ClientMsg::PairMsg& msg) {
  if (msg.blob.size() > kMaxPairBlob) return;  // no pairing message is this large
  Slot* slot = live_slot(msg.slot);
  if (!slot) return;
  const bool from_opener = slot->opener.is(link);
  if (!from_opener && !slot->joiner.is(link)) return;
  Link* other = (from_opener ? slot->joiner : slot->opener).get();
  if (!other) return;
  const uint32_t relayed = slot->relayed + 1;
  Out out{Out::Kind::Binary, encode_server_msg({ServerMsg::PairMsg{msg.slot, faults_.tampered(relayed, msg.blob)}})};
  out.relayed = true;
  if (!faults_.silent() && !other->push(std::move(out)))
    return send_err(link, "busy", "the other device is not reading");
  slot->relayed = relayed;
  faults_.log_pairing(from_opener ? "opener" : "joiner");
}

void RelayRules::on_pair_close(Link& link, uint64_t slot_id) {
  auto it = slots_.find(slot_id);
  if (it == slots_.end()) return;
  Slot& slot = it->second;
  if (!slot.opener.is(link) && !slot.joiner.is(link)) return;  // only a party may close it
  send(slot.opener.is(link) ? slot.joiner : slot.opener, {ServerMsg::PairPeer{sync::transport::PairEvent::Closed}});
  slots_.erase(it);
}

void RelayRules::on_register_device(Link& link, const ClientMsg::RegisterDevice& reg) {
  const std::string& account = *link.account;
  Slot* slot = nullptr;
  for (auto& [id, s] : slots_)
    if (s.opener.is(link) && s.joined && !s.registered && (slot = live_slot(id))) break;
  if (!slot) return send_err(link, "bad_request", "no pairing in progress");
  if (reg.account != account || reg.new_pubkey.size() != 32 || !ulid::has_shape(reg.new_device))
    return send_err(link, "bad_request", "malformed");
  Account& acc = accounts_[account];
  const Device& opener = acc.devices[*link.device];
  std::span<const uint8_t, 32> pk(reg.new_pubkey.data(), 32);
  if (!signature_valid(opener.pubkey, sync::transport::signing_input_register_device(account, reg.new_device, pk),
                       reg.sig_by_old))
    return send_err(link, "auth_failed", "bad signature");
  if (auto code = faults_.register_refusal()) return send_err(link, *code, "refused");
  // A device registered by a pairing that was cut before it ever logged in may be registered again.
  auto existing = acc.devices.find(reg.new_device);
  const bool again = existing != acc.devices.end() && !existing->second.logged_in && !existing->second.admin;
  if (!again && device_id_taken(reg.new_device)) return send_err(link, "device_id_taken", "device id in use");
  if (!again && acc.devices.size() >= limits_.seats) return send_err(link, "seat_limit", "no free seat");
  Account next = acc;
  next.devices[reg.new_device] = Device{reg.new_pubkey, false, false};
  ++next.revision;
  const std::string named = faults_.registered_name(reg.new_device);
  const bool taken = change_account(&link, account, std::move(next),
                                    [id = link.id, account, device = reg.new_device, named, this](Link* asker) {
                                      faults_.log_pairing("register");
                                      log_info(fmt::format("conn {}: device {} registered to account {}", id,
                                                           device, loggable(account)));
                                      if (asker) send(*asker, {ServerMsg::Registered{named}});
                                      push_roster(account);
                                    });
  if (taken) slot->registered = true;
}

// ---- roster ----

ServerMsg::Roster RelayRules::roster_of(const std::string& account, std::optional<uint64_t> request) const {
  ServerMsg::Roster r{request, 0, {}};
  if (auto acc = accounts_.find(account); acc != accounts_.end()) {
    r.revision = acc->second.revision;
    for (const auto& [id, dev] : acc->second.devices) r.devices.push_back({id, dev.admin});
  }
  return r;
}

void RelayRules::push_roster(const std::string& account) {
  const ServerMsg roster{roster_of(account, std::nullopt)};
  for (const auto& [key, handle] : online_)
    if (Link* link = handle.get(); key.first == account && link && link->roster_cap) send(*link, roster);
}

void RelayRules::on_roster_req(Link& link, uint64_t n) {
  if (auto code = faults_.roster_nack()) return send(link, {ServerMsg::RosterNack{n, *code}});
  send(link, {roster_of(*link.account, n)});
}

void RelayRules::on_device_admin(Link& link, const ClientMsg::DeviceAdmin& req) {
  // A copy: a device that removes itself has its session (and the link's account) dropped below.
  const std::string account = *link.account;
  Account& acc = accounts_[account];
  const auto self = acc.devices.find(*link.device);
  if (req.account != account) return send_err(link, "bad_request", "wrong account");
  const auto input =
      sync::transport::signing_input_device_admin(link.nonce, account, *link.device, req.target, req.action);
  if (self == acc.devices.end() || !signature_valid(self->second.pubkey, input, req.sig))
    return send_err(link, "auth_failed", "bad signature");
  // Any device may leave the account (remove itself); everything else needs an admin.
  const bool leaving = req.action == sync::DeviceAction::Remove && req.target == *link.device;
  // The device shows the message ("服务器拒绝:" before it): the code is not the login's refusal.
  if (!self->second.admin && !leaving) return send_err(link, "bad_request", "本设备没有管理权限");
  if (!acc.devices.contains(req.target)) return send_err(link, "unknown_device", "no such device");
  Account next = acc;
  switch (req.action) {
    case sync::DeviceAction::Remove:
      next.devices.erase(req.target);
      next.removed.insert(req.target);
      break;
    case sync::DeviceAction::GrantAdmin: next.devices[req.target].admin = true; break;
    case sync::DeviceAction::RevokeAdmin: next.devices[req.target].admin = false; break;
  }
  ++next.revision;
  change_account(&link, account, std::move(next),
                 [id = link.id, account, by = *link.device, target = req.target, action = req.action,
                  this](Link* asker) {
                   log_info(fmt::format("conn {}: device {} of account {}: {} by device {}", id, loggable(target),
                                        loggable(account), sync::kDeviceActionNames[static_cast<size_t>(action)],
                                        loggable(by)));
                   if (asker) send(*asker, {ServerMsg::DeviceAdminOk{target, action}});
                   if (action == sync::DeviceAction::Remove) {
                     drop_mailbox({account, target});
                     drop_session({account, target}, true);
                   }
                   push_roster(account);
                 });
}

// ---- sessions ----

// Ends the session of `key` on the relay's side: its connection is closed and forgotten, so its own
// end announces nothing; with `announce`, the others hear Peer{d, false} now.
void RelayRules::drop_session(const DeviceKey& key, bool announce) {
  auto it = online_.find(key);
  if (it == online_.end()) return;
  if (Link* link = it->second.get()) {
    link->account.reset();
    link->device.reset();
    link->push({Out::Kind::Close});
  }
  online_.erase(it);
  if (!announce) return;
  for (const auto& [other, other_link] : online_)
    if (other.first == key.first) send(other_link, {ServerMsg::Peer{key.second, false}});
}

void RelayRules::drop_mailbox(const DeviceKey& key) {
  auto box = mailboxes_.find(key);
  if (box == mailboxes_.end()) return;
  for (const auto& envelope : box->second) {
    mailbox_bytes_[key.first] -= envelope.blob.size();
    if (budget_) budget_->give(envelope.blob.size());
  }
  mailboxes_.erase(box);
}

void RelayRules::on_gone(Link& link, std::vector<ServerMsg::Deliver> unsent) {
  for (auto& [id, change] : in_flight_)
    if (change.link.is(link)) change.link = {};
  for (auto it = slots_.begin(); it != slots_.end();) {
    Slot& slot = it->second;
    if (slot.opener.is(link) || slot.joiner.is(link)) {
      send(slot.opener.is(link) ? slot.joiner : slot.opener, {ServerMsg::PairPeer{sync::transport::PairEvent::Left}});
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
  if (link.account) {
    const DeviceKey key{*link.account, *link.device};
    if (auto it = online_.find(key); it != online_.end() && it->second.is(link)) drop_session(key, true);
  }
  if (link.carries) mail_back(*link.carries, std::move(unsent));
}

// Envelopes a connection took but never wrote wait for the device again, ahead of newer mail. The
// mailbox bounds hold here too: what does not fit is dropped, and the device's sync asks for it
// again.
void RelayRules::mail_back(const DeviceKey& key, std::vector<ServerMsg::Deliver> unsent) {
  if (unsent.empty()) return;
  size_t taken = 0;  // by a newer session, as far as its queue takes them
  if (auto it = online_.find(key); it != online_.end() && it->second.get())
    while (taken < unsent.size() && hand_over(*it->second.get(), unsent[taken])) ++taken;
  size_t dropped = 0;
  for (size_t i = unsent.size(); i > taken; --i)
    if (!into_mailbox(key, unsent[i - 1], true)) ++dropped;
  if (dropped > 0) log_info(fmt::format("device {}: {} unwritten envelopes past its mailbox bounds dropped", key.second, dropped));
}

}  // namespace qv::relay
