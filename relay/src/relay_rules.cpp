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

// Who may send a message; one that comes from anyone else is dropped. Fresh: a connection that has
// neither logged in nor created an account. Session: a logged-in device, the default.
enum class Sender { Fresh, Anyone, Session };
template <class M>
constexpr Sender kSender = Sender::Session;
template <>
constexpr Sender kSender<ClientMsg::Auth> = Sender::Fresh;
template <>
constexpr Sender kSender<ClientMsg::RegisterFirst> = Sender::Fresh;
template <>
constexpr Sender kSender<ClientMsg::Ping> = Sender::Anyone;
// A new device pairs in before it has a session: it joins, talks through and closes its slot.
template <>
constexpr Sender kSender<ClientMsg::PairJoin> = Sender::Anyone;
template <>
constexpr Sender kSender<ClientMsg::PairMsg> = Sender::Anyone;
template <>
constexpr Sender kSender<ClientMsg::PairClose> = Sender::Anyone;

// The pairing frames, which the fault switches count.
template <class M>
constexpr bool kPairing = std::is_same_v<M, ClientMsg::PairOpen> || std::is_same_v<M, ClientMsg::PairJoin> ||
                          std::is_same_v<M, ClientMsg::PairMsg> || std::is_same_v<M, ClientMsg::PairClose> ||
                          std::is_same_v<M, ClientMsg::RegisterDevice>;

// The device of the account, if it has it: a lookup by an outside id makes nothing.
const StoredDevice* device_of(const StoredAccount& account, const std::string& device) {
  const auto it = account.devices.find(device);
  return it == account.devices.end() ? nullptr : &it->second;
}

}  // namespace

const StoredAccount* RelayRules::account_of(const std::string& id) const {
  const auto it = accounts_.find(id);
  return it == accounts_.end() ? nullptr : &it->second;
}

bool RelayRules::has_device(const std::string& account, const std::string& device) const {
  const Account* acc = account_of(account);
  return acc && acc->devices.contains(device);
}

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
  close_expired_slots();
  const bool fresh = !link.account && !link.done_first;
  const std::string kind = std::visit([](const auto& m) { return std::string(m.kName); }, msg->kind);
  if (!faults_.take_frame(link, kind)) {
    faults_.after_frame(link, kind);
    return;
  }
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if (kSender<M> == Sender::Fresh && !fresh) return;
        if (kSender<M> == Sender::Session && !link.account) return;
        if constexpr (std::is_same_v<M, ClientMsg::Auth>) on_auth(link, m);
        else if constexpr (std::is_same_v<M, ClientMsg::RegisterFirst>) on_register_first(link, m);
        else if constexpr (std::is_same_v<M, ClientMsg::Ping>) send(link, {ServerMsg::Pong{}});
        else if constexpr (std::is_same_v<M, ClientMsg::Send>) on_send(link, m);
        else if constexpr (std::is_same_v<M, ClientMsg::DeviceAdmin>) on_device_admin(link, m);
        else if constexpr (std::is_same_v<M, ClientMsg::RosterReq>) on_roster_req(link, m.n);
        else if constexpr (kPairing<M>) {
          if constexpr (std::is_same_v<M, ClientMsg::PairOpen>) on_pair_open(link);
          else if constexpr (std::is_same_v<M, ClientMsg::PairJoin>) on_pair_join(link, m.slot);
          else if constexpr (std::is_same_v<M, ClientMsg::PairMsg>) on_pair_msg(link, m);
          else if constexpr (std::is_same_v<M, ClientMsg::PairClose>) on_pair_close(link, m.slot);
          else on_register_device(link, m);
          faults_.after_pair_frame(link);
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
    log_info(fmt::format("conn {}: login refused for device {} of account {}", link.id, loggable_id(auth.device),
                         loggable_id(auth.account)));
    send_err(link, "auth_failed", "unknown device or bad signature");
    link.push({Out::Kind::Close});
    return;
  }
  if (!faults_.answer_auth(link)) return;
  link.account = auth.account;
  link.device = auth.device;
  link.roster_cap = std::find(auth.caps.begin(), auth.caps.end(), "device_roster_v1") != auth.caps.end();
  const bool first_login = !dev->logged_in;
  log_info(fmt::format("conn {}: logged in as device {} of account {}", link.id, loggable_id(auth.device),
                       loggable_id(auth.account)));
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
  const Account* acc = account_of(key.first);
  send(link, {account_status(acc ? acc->devices.size() : 0, limits_.seats)});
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
  // Closed first: a closed relay tells nobody whether a signature, an account or a device id holds,
  // and keeps no connection that came to create an account.
  if (registration_closed()) {
    send_err(link, "auth_failed", "registration closed");
    link.push({Out::Kind::Close});
    return;
  }
  // The shape next, before anything is looked up, stored or logged; then the signature, so that a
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
  if (!count_creation(link)) return send_err(link, "busy", "too many new accounts from this address");
  if (faults_.withhold_first_answer(link)) return;
  link.done_first = true;
  Account created;
  created.devices.emplace(reg.device, Device{reg.pubkey, true, false});
  change_account(&link, reg.account, std::move(created),
                 [id = link.id, account = reg.account, device = reg.device, this](Link* asker) {
                   log_info(fmt::format("conn {}: account {} created with device {}", id, account, device));
                   if (asker) send(*asker, {ServerMsg::Authed{}});
                 });
}

// Registration is the owner's: closed outright, or once the accounts reach --max-accounts.
bool RelayRules::registration_closed() const {
  const Registration& r = limits_.registration;
  return r.closed || (r.max_accounts && accounts_.size() >= *r.max_accounts);
}

std::string RelayRules::registration_summary() const {
  const Registration& r = limits_.registration;
  const size_t n = accounts_.size();
  const std::string held = fmt::format("{} account{}", n, n == 1 ? "" : "s");
  if (r.closed) return held + ", registration closed (--close-registration)";
  if (!r.max_accounts) return held + ", registration open to anyone who reaches the relay";
  if (n >= *r.max_accounts) return fmt::format("{}, registration closed: --max-accounts {} reached", held, *r.max_accounts);
  return fmt::format("{}, registration open for {} more (--max-accounts {})", held, *r.max_accounts - n, *r.max_accounts);
}

// While open, one address (an IPv6 one by its /64) creates a few accounts an hour at most.
bool RelayRules::count_creation(const Link& link) {
  const Registration& r = limits_.registration;
  auto& made = creations_.put(address_key(link.address));
  const auto now = now_();
  while (!made.empty() && now - made.front() >= r.window) made.pop_front();
  if (made.size() >= r.per_address) return false;
  made.push_back(now);
  return true;
}

// ---- envelopes ----

void RelayRules::receipt(Link& link, uint64_t n, const std::string& nack_code) {
  if (!faults_.before_receipt(link)) return;
  if (nack_code.empty()) send(link, {ServerMsg::Ack{n}});
  else send(link, {ServerMsg::Nack{n, nack_code}});
}

void RelayRules::on_send(Link& link, const ClientMsg::Send& s) {
  const std::string& account = *link.account;
  if (!has_device(account, *link.device)) return receipt(link, s.n, "unknown_device");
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
  if (!has_device(account, s.to)) return receipt(link, s.n, "not_online");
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
  if (it == slots_.end() || now_() >= it->second.expires) return nullptr;
  return &it->second;
}

size_t RelayRules::live_slots_of(const std::string& account) const {
  const auto now = now_();
  return std::count_if(slots_.begin(), slots_.end(),
                       [&](const auto& entry) { return entry.second.account == account && now < entry.second.expires; });
}

void RelayRules::close_expired_slots() {
  const auto now = now_();
  while (!slot_expiries_.empty() && slot_expiries_.begin()->first <= now) {
    const uint64_t id = slot_expiries_.begin()->second;
    if (auto it = slots_.find(id); it != slots_.end()) close_slot(it, nullptr, sync::transport::PairEvent::Closed);
    else slot_expiries_.erase(slot_expiries_.begin());
  }
}

void RelayRules::close_slot(std::map<uint64_t, Slot>::iterator it, const Link* by, sync::transport::PairEvent event) {
  Slot& slot = it->second;
  if (!by) send(slot.joiner, {ServerMsg::PairPeer{event}});
  else send(slot.opener.is(*by) ? slot.joiner : slot.opener, {ServerMsg::PairPeer{event}});
  slot_expiries_.erase({slot.expires, it->first});
  slots_.erase(it);
}

void RelayRules::close_slots_of(const Link& link) {
  std::vector<uint64_t> ids;
  for (const auto& [id, slot] : slots_)
    if (slot.opener.is(link) || slot.joiner.is(link)) ids.push_back(id);
  for (uint64_t id : ids) close_slot(slots_.find(id), &link, sync::transport::PairEvent::Left);
}

bool RelayRules::waits_in_slot(const Link& link) {
  close_expired_slots();
  for (const auto& [id, slot] : slots_)
    if (slot.joiner.is(link)) return true;
  return false;
}

void RelayRules::on_pair_open(Link& link) {
  if (auto code = faults_.pair_open_refusal()) return send_err(link, *code, "refused");
  const Account* acc = account_of(*link.account);
  if (!acc || acc->devices.size() >= limits_.seats) return send_err(link, "seat_limit", "no free seat");
  if (live_slots_of(*link.account) >= limits_.slots) return send_err(link, "busy", "too many pairings at once");
  uint64_t slot_id;
  if (auto fixed = faults_.fixed_slot()) {
    slot_id = *fixed;
    if (auto old = slots_.find(slot_id); old != slots_.end()) close_slot(old, nullptr, sync::transport::PairEvent::Closed);
  } else {
    do slot_id = randombytes_uniform(kSlotSpan);
    while (slots_.contains(slot_id));
  }
  const auto expires = now_() + limits_.slot_lifetime;
  slots_.emplace(slot_id, Slot{*link.account, link.handle(), {}, false, false, expires});
  slot_expiries_.emplace(expires, slot_id);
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
  if (!it->second.opener.is(link) && !it->second.joiner.is(link)) return;  // only a party may close it
  close_slot(it, &link, sync::transport::PairEvent::Closed);
}

void RelayRules::on_register_device(Link& link, const ClientMsg::RegisterDevice& reg) {
  const std::string& account = *link.account;
  Slot* slot = nullptr;
  for (auto& [id, s] : slots_)  // expired slots were closed before this frame was placed
    if (s.opener.is(link) && s.joined && !s.registered) {
      slot = &s;
      break;
    }
  if (!slot) return send_err(link, "bad_request", "no pairing in progress");
  if (reg.account != account || reg.new_pubkey.size() != 32 || !ulid::has_shape(reg.new_device))
    return send_err(link, "bad_request", "malformed");
  const auto found = accounts_.find(account);
  const auto opener = found == accounts_.end() ? nullptr : device_of(found->second, *link.device);
  std::span<const uint8_t, 32> pk(reg.new_pubkey.data(), 32);
  if (!opener ||
      !signature_valid(opener->pubkey, sync::transport::signing_input_register_device(account, reg.new_device, pk),
                       reg.sig_by_old))
    return send_err(link, "auth_failed", "bad signature");
  Account& acc = found->second;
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
                                                           device, loggable_id(account)));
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
  // Copies: a device that removes itself has its session (and the link's ids) dropped below.
  const std::string account = *link.account, by = *link.device;
  const Account* acc = account_of(account);
  const Device* self = acc ? device_of(*acc, *link.device) : nullptr;
  if (req.account != account) return send_err(link, "bad_request", "wrong account");
  const auto input =
      sync::transport::signing_input_device_admin(link.nonce, account, *link.device, req.target, req.action);
  if (!self || !signature_valid(self->pubkey, input, req.sig)) return send_err(link, "auth_failed", "bad signature");
  // Any device may leave the account (remove itself); everything else needs an admin.
  const bool leaving = req.action == sync::DeviceAction::Remove && req.target == *link.device;
  // The device shows the message ("服务器拒绝:" before it): the code is not the login's refusal.
  if (!self->admin && !leaving) return send_err(link, "bad_request", "本设备没有管理权限");
  if (!acc->devices.contains(req.target)) return send_err(link, "unknown_device", "no such device");
  std::optional<Account> next = *acc;
  switch (req.action) {
    case sync::DeviceAction::Remove:
      next->devices.erase(req.target);
      next->removed.insert(req.target);
      break;
    case sync::DeviceAction::GrantAdmin: next->devices.at(req.target).admin = true; break;
    case sync::DeviceAction::RevokeAdmin: next->devices.at(req.target).admin = false; break;
  }
  ++next->revision;
  // An account whose last device leaves is dropped, as the owner's revocation drops it: kept empty
  // it would count against the account limit for good.
  if (next->devices.empty()) next.reset();
  // Cut off before anything is answered, so that the removed device hears nothing more (without a
  // saver, the answer runs at once). A change refused busy removes nothing.
  // The others hear it gone after the asker has its answer, as the order of a removal has it.
  bool ended = false;
  if (req.action == sync::DeviceAction::Remove && !in_flight_.contains(account))
    ended = cut_off({account, req.target}, leaving ? &link : nullptr);
  change_account(&link, account, std::move(next),
                 [id = link.id, account, by, target = req.target, action = req.action, leaving, ended,
                  this](Link* asker) {
                   log_info(fmt::format("conn {}: device {} of account {}: {} by device {}", id, loggable_id(target),
                                        loggable_id(account), sync::kDeviceActionNames[static_cast<size_t>(action)],
                                        loggable_id(by)));
                   if (asker) send(*asker, {ServerMsg::DeviceAdminOk{target, action}});
                   if (asker && leaving) asker->push({Out::Kind::Close});  // nothing more is placed
                   if (ended) announce_offline({account, target});
                   push_roster(account);
                 });
}

// ---- sessions ----

// Ends the session of `key` on the relay's side: its connection is closed and forgotten, so its own
// end announces nothing; with `announce`, the others hear Peer{d, false} now.
void RelayRules::drop_session(const DeviceKey& key, bool announce, bool close) {
  auto it = online_.find(key);
  if (it == online_.end()) return;
  if (Link* link = it->second.get()) {
    link->account.reset();
    link->device.reset();
    // No new login on it: what it still holds goes back to this device, not to a later one's.
    link->done_first = true;
    if (close) link->push({Out::Kind::Close});
  }
  online_.erase(it);
  if (announce) announce_offline(key);
}

void RelayRules::announce_offline(const DeviceKey& key) {
  for (const auto& [other, other_link] : online_)
    if (other.first == key.first) send(other_link, {ServerMsg::Peer{key.second, false}});
}

bool RelayRules::cut_off(const DeviceKey& key, const Link* leaving) {
  drop_mailbox(key);
  const auto it = online_.find(key);
  if (it == online_.end()) return false;
  if (Link* link = it->second.get()) {
    close_slots_of(*link);
    link->carries.reset();  // what it still holds is not mail for anyone now
  }
  Link* leaver = leaving && it->second.is(*leaving) ? it->second.get() : nullptr;
  drop_session(key, false, !leaver);
  // The leaver waits, without a session, for its answer and its close: nothing more is placed, not
  // a new login either, which the close would end.
  if (leaver) leaver->done_first = true;
  return true;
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
  close_slots_of(link);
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
