#include "relay/src/relay_rules.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/error.h"
#include "base/log.h"
#include "base/util/text.h"
#include "sync/transport/frame_hooks.h"
#include "sync/transport/signing.h"
#include "relay/src/account_status.h"

namespace qv::relay {

using nlohmann::json;
using sync::transport::signature_valid;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kSlotSpan = 1'000'000'000;  // slots 0 ..= 999,999,999

Bytes random_bytes(size_t n) {
  Bytes b(n);
  randombytes_buf(b.data(), b.size());
  return b;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes hex_field(const json& j, const char* key) {
  auto bytes = util::parse_hex(j.value(key, std::string()));
  if (!bytes) throw Error(std::string("not hex: ") + key);
  return *bytes;
}

ServerMsg server_msg_from_json(const json& j) {
  const std::string name = j.is_string() ? j.get<std::string>() : j.begin().key();
  const json body = j.is_string() ? json::object() : j.begin().value();
  if (name == "Authed") return {ServerMsg::Authed{}};
  if (name == "Pong") return {ServerMsg::Pong{}};
  if (name == "Challenge") return {ServerMsg::Challenge{hex_field(body, "nonce")}};
  if (name == "Err") return {ServerMsg::Err{body.value("code", ""), body.value("msg", "")}};
  if (name == "Peer") return {ServerMsg::Peer{body.value("device", ""), body.value("online", true)}};
  if (name == "Deliver")
    return {ServerMsg::Deliver{body.value("from", ""), body.value("to", ""), hex_field(body, "blob")}};
  if (name == "AccountStatusV1") return {sync::transport::AccountStatusV1{}};
  if (name == "Roster") {
    ServerMsg::Roster r;
    if (body.contains("request") && !body["request"].is_null()) r.request = body["request"].get<uint64_t>();
    r.revision = body.value("revision", uint64_t{0});
    for (const auto& d : body.value("devices", json::array()))
      r.devices.push_back({d.value("device", ""), d.value("admin", false)});
    return {r};
  }
  throw Error("unknown server message: " + name);
}

// {"drop_every": k, "drop_kind": "Ops", "drop_to": device, "frame_key_hex": 64 hex digits}; k 0 is off.
void set_drop_switch(Faults& f, const json& c) {
  if (c.contains("drop_every")) f.drop_every = c["drop_every"];
  if (c.contains("drop_kind")) f.drop_kind = c["drop_kind"];
  if (c.contains("drop_to")) f.drop_to = c["drop_to"];
  if (c.contains("frame_key_hex")) {
    const Bytes key = hex_field(c, "frame_key_hex");
    if (key.size() != 32) throw Error("frame_key_hex: not 32 bytes");
    f.frame_key.emplace();
    std::copy(key.begin(), key.end(), f.frame_key->begin());
  }
}

}  // namespace

std::vector<Out> outs_from_json(const json& list) {
  std::vector<Out> outs;
  for (const auto& item : list) {
    Out out;
    if (item.contains("text")) out = {Out::Kind::Text, text_bytes(item["text"].get<std::string>())};
    else if (item.contains("ping")) out = {Out::Kind::Ping, text_bytes(item["ping"].get<std::string>())};
    else if (item.contains("pong")) out = {Out::Kind::Pong, text_bytes(item["pong"].get<std::string>())};
    else if (item.contains("raw_hex")) out = {Out::Kind::Binary, hex_field(item, "raw_hex")};
    else if (item.contains("close")) out = {Out::Kind::Close};
    else if (item.contains("drop")) out = {Out::Kind::Drop};
    else if (item.contains("pause_ms"))
      out = {Out::Kind::Pause, {}, std::chrono::milliseconds(item["pause_ms"].get<int64_t>())};
    else if (item.contains("server")) out = {Out::Kind::Binary, encode_server_msg(server_msg_from_json(item["server"]))};
    else throw Error("unknown item: " + item.dump());
    outs.push_back(std::move(out));
  }
  return outs;
}

void RelayRules::send(Link& link, const ServerMsg& msg) {
  if (faults_.silent) return;
  link.push({Out::Kind::Binary, encode_server_msg(msg)});
}

void RelayRules::send_err(Link& link, std::string code, std::string msg) {
  send(link, {ServerMsg::Err{std::move(code), std::move(msg)}});
}

void RelayRules::on_open(Link& link) {
  link.nonce = faults_.nonce ? *faults_.nonce : random_bytes(32);
  for (const auto& out : faults_.before_challenge) link.push(out);
  if (!faults_.withhold_challenge) send(link, {ServerMsg::Challenge{link.nonce}});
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
  if (!session_switches(link, kind)) {
    session_cut(link, kind);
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
          after_pair_frame(link);
        } else if constexpr (std::is_same_v<M, ClientMsg::PairMsg>) {
          on_pair_msg(link, m);
          after_pair_frame(link);
        } else if constexpr (std::is_same_v<M, ClientMsg::PairClose>) {
          on_pair_close(link, m.slot);
          after_pair_frame(link);
        } else if constexpr (std::is_same_v<M, ClientMsg::Ping>) {
          send(link, {ServerMsg::Pong{}});
        } else if (!link.account) {
          // every other request needs a session
        } else if constexpr (std::is_same_v<M, ClientMsg::Send>) {
          on_send(link, m);
        } else if constexpr (std::is_same_v<M, ClientMsg::PairOpen>) {
          on_pair_open(link);
          after_pair_frame(link);
        } else if constexpr (std::is_same_v<M, ClientMsg::RegisterDevice>) {
          on_register_device(link, m);
          after_pair_frame(link);
        } else if constexpr (std::is_same_v<M, ClientMsg::DeviceAdmin>) {
          on_device_admin(link, m);
        } else if constexpr (std::is_same_v<M, ClientMsg::RosterReq>) {
          on_roster_req(link, m.n);
        }
        // SeatLease: no device sends it; dropped.
      },
      msg->kind);
  session_cut(link, kind);
}

// ---- login ----

void RelayRules::on_auth(Link& link, const ClientMsg::Auth& auth) {
  const auto acc = accounts_.find(auth.account);
  const Device* dev = nullptr;
  if (acc != accounts_.end())
    if (auto d = acc->second.devices.find(auth.device); d != acc->second.devices.end()) dev = &d->second;
  const auto input = sync::transport::signing_input_auth(link.nonce, auth.account, auth.device);
  if (!dev || !signature_valid(dev->pubkey, input, auth.sig)) {
    log_info(fmt::format("conn {}: login refused for device {} of account {}", link.id, auth.device, auth.account));
    send_err(link, "auth_failed", "unknown device or bad signature");
    link.push({Out::Kind::Close});
    return;
  }
  for (const auto& out : faults_.before_authed) link.push(out);
  const std::string& answer = faults_.auth_answer;
  if (answer == "withhold") return;
  if (answer == "err") return send(link, {faults_.auth_err});
  if (answer == "close") return link.push({Out::Kind::Close});
  if (answer == "drop") return link.push({Out::Kind::Drop});
  link.account = auth.account;
  link.device = auth.device;
  link.roster_cap = std::find(auth.caps.begin(), auth.caps.end(), "device_roster_v1") != auth.caps.end();
  if (!std::exchange(acc->second.devices[auth.device].logged_in, true)) accounts_changed();
  log_info(fmt::format("conn {}: logged in as device {} of account {}", link.id, auth.device, auth.account));
  send(link, {ServerMsg::Authed{}});
  welcome(link);
}

void RelayRules::welcome(Link& link) {
  const DeviceKey key{*link.account, *link.device};
  const bool replacing = online_.contains(key);
  if (replacing) drop_session(key, false);  // the newer login wins; the others saw no gap
  online_[key] = &link;
  for (const auto& [other, other_link] : online_) {  // ascending (account, device)
    if (other.first != key.first || other == key) continue;
    send(link, {ServerMsg::Peer{other.second, true}});
    if (!replacing) send(*other_link, {ServerMsg::Peer{key.second, true}});
  }
  if (link.roster_cap) send(link, {roster_of(key.first, std::nullopt)});
  send(link, {account_status(accounts_[key.first].devices.size(), limits_.seats)});
  if (auto box = mailboxes_.find(key); box != mailboxes_.end()) {
    for (auto& envelope : box->second) {
      mailbox_bytes_[key.first] -= envelope.blob.size();
      send(link, {std::move(envelope)});
    }
    mailboxes_.erase(box);
  }
}

bool RelayRules::device_id_taken(const std::string& device) const {
  for (const auto& [id, acc] : accounts_)
    if (acc.devices.contains(device)) return true;
  return false;
}

void RelayRules::on_register_first(Link& link, const ClientMsg::RegisterFirst& reg) {
  // The signature comes first: a forged request learns nothing about accounts or devices.
  bool valid = reg.pubkey.size() == 32;
  if (valid) {
    std::span<const uint8_t, 32> pk(reg.pubkey.data(), 32);
    valid = signature_valid(reg.pubkey,
                            sync::transport::signing_input_register_first(link.nonce, reg.account, reg.device, pk),
                            reg.sig);
  }
  if (!valid) return send_err(link, "auth_failed", "bad signature");
  if (accounts_.contains(reg.account)) return send_err(link, "not_first", "account exists");
  if (device_id_taken(reg.device)) return send_err(link, "device_id_taken", "device id in use");
  if (hold_first_answer(link)) return;
  accounts_[reg.account].devices[reg.device] = Device{reg.pubkey, true, false};
  accounts_changed();
  log_info(fmt::format("conn {}: account {} created with device {}", link.id, reg.account, reg.device));
  link.done_first = true;
  send(link, {ServerMsg::Authed{}});
}

bool RelayRules::hold_first_answer(Link& link) const {
  for (const auto& out : faults_.before_first_answer) link.push(out);
  return faults_.withhold_first_answer;
}

void RelayRules::set_register_first_faults(const json& c) {
  if (c.contains("before_first_answer")) faults_.before_first_answer = outs_from_json(c["before_first_answer"]);
  if (c.contains("withhold_first_answer")) faults_.withhold_first_answer = c["withhold_first_answer"];
}

// ---- envelopes ----

void RelayRules::receipt(Link& link, uint64_t n, const std::string& nack_code) {
  if (faults_.receipts == "drop") return;
  if (faults_.receipts == "delay") link.push({Out::Kind::Pause, {}, faults_.receipt_delay});
  if (nack_code.empty()) send(link, {ServerMsg::Ack{n}});
  else send(link, {ServerMsg::Nack{n, nack_code}});
}

void RelayRules::on_send(Link& link, const ClientMsg::Send& s) {
  const std::string& account = *link.account;
  if (!accounts_[account].devices.contains(*link.device)) return receipt(link, s.n, "unknown_device");
  if (faults_.receipts == "nack") return receipt(link, s.n, faults_.receipt_code);
  ServerMsg::Deliver envelope{*link.device, s.to, s.blob};
  const std::optional<std::string> kind = sealed_kind(account, envelope);
  if (s.to == "*") {
    for (const auto& [key, other] : online_)
      if (key.first == account && other != &link && !drop_delivery(key.second, kind)) send(*other, {envelope});
    return receipt(link, s.n, "");
  }
  const DeviceKey to{account, s.to};
  if (auto peer = online_.find(to); peer != online_.end()) {
    if (!drop_delivery(s.to, kind)) send(*peer->second, {std::move(envelope)});
    return receipt(link, s.n, "");
  }
  if (s.lane == sync::transport::Lane::Direct) return receipt(link, s.n, "not_online");
  // Mail waits only for a device of the account: a mailbox per made-up id would grow without bound.
  if (!accounts_[account].devices.contains(s.to)) return receipt(link, s.n, "not_online");
  if (drop_delivery(s.to, kind)) return receipt(link, s.n, "");
  auto& box = mailboxes_[to];
  size_t& bytes = mailbox_bytes_[account];
  if (box.size() >= limits_.mailbox || envelope.blob.size() > limits_.mailbox_bytes - bytes)
    return receipt(link, s.n, "busy");
  bytes += envelope.blob.size();
  box.push_back(std::move(envelope));
  receipt(link, s.n, "");
}

// ---- pairing ----

RelayRules::Slot* RelayRules::live_slot(uint64_t slot_id) {
  auto it = slots_.find(slot_id);
  if (it == slots_.end()) return nullptr;
  if (Clock::now() >= it->second.expires) {
    if (it->second.joiner) send(*it->second.joiner, {ServerMsg::PairPeer{sync::transport::PairEvent::Closed}});
    slots_.erase(it);
    return nullptr;
  }
  return &it->second;
}

size_t RelayRules::live_slots_of(const std::string& account) {
  std::vector<uint64_t> ids;
  for (const auto& [id, slot] : slots_)
    if (slot.opener->account == account) ids.push_back(id);
  return std::count_if(ids.begin(), ids.end(), [&](uint64_t id) { return live_slot(id) != nullptr; });
}

bool RelayRules::waits_in_slot(const Link& link) {
  for (const auto& [id, slot] : slots_)
    if (slot.joiner == &link) return live_slot(id) != nullptr;
  return false;
}

void RelayRules::on_pair_open(Link& link) {
  if (!faults_.pair_open_refusal.empty()) return send_err(link, faults_.pair_open_refusal, "refused");
  if (accounts_[*link.account].devices.size() >= limits_.seats) return send_err(link, "seat_limit", "no free seat");
  if (live_slots_of(*link.account) >= limits_.slots) return send_err(link, "busy", "too many pairings at once");
  uint64_t slot_id;
  if (faults_.pair.slot) slot_id = *faults_.pair.slot;
  else do slot_id = randombytes_uniform(kSlotSpan);
  while (slots_.contains(slot_id));
  slots_[slot_id] = Slot{&link, nullptr, false, false, Clock::now() + limits_.slot_lifetime};
  if (faults_.pair.slot_delay.count() > 0) link.push({Out::Kind::Pause, {}, faults_.pair.slot_delay});
  send(link, {ServerMsg::PairSlot{slot_id}});
}

void RelayRules::on_pair_join(Link& link, uint64_t slot_id) {
  Slot* slot = live_slot(slot_id);
  if (!slot || slot->joined || slot->opener == &link) return send_err(link, "bad_slot", "no such slot");
  slot->joiner = &link;
  slot->joined = true;
  send(*slot->opener, {ServerMsg::PairPeer{sync::transport::PairEvent::Joined}});
}

void RelayRules::on_pair_msg(Link& link, const ClientMsg::PairMsg& msg) {
  Slot* slot = live_slot(msg.slot);
  if (!slot) return;
  Link* other = &link == slot->opener ? slot->joiner : &link == slot->joiner ? slot->opener : nullptr;
  if (!other) return;
  if (test_control_) pair_log_.push_back(&link == slot->opener ? "opener" : "joiner");
  send(*other, {ServerMsg::PairMsg{msg.slot, tampered(*slot, msg.blob)}});
}

void RelayRules::on_pair_close(Link& link, uint64_t slot_id) {
  auto it = slots_.find(slot_id);
  if (it == slots_.end()) return;
  Slot& slot = it->second;
  if (&link != slot.opener && &link != slot.joiner) return;  // only a party may close it
  Link* other = &link == slot.opener ? slot.joiner : slot.opener;
  if (other) send(*other, {ServerMsg::PairPeer{sync::transport::PairEvent::Closed}});
  slots_.erase(it);
}

void RelayRules::on_register_device(Link& link, const ClientMsg::RegisterDevice& reg) {
  const std::string& account = *link.account;
  Slot* slot = nullptr;
  for (auto& [id, s] : slots_)
    if (s.opener == &link && s.joined && !s.registered && (slot = live_slot(id))) break;
  if (!slot) return send_err(link, "bad_request", "no pairing in progress");
  if (reg.account != account || reg.new_pubkey.size() != 32) return send_err(link, "bad_request", "malformed");
  Account& acc = accounts_[account];
  const Device& opener = acc.devices[*link.device];
  std::span<const uint8_t, 32> pk(reg.new_pubkey.data(), 32);
  if (!signature_valid(opener.pubkey, sync::transport::signing_input_register_device(account, reg.new_device, pk),
                       reg.sig_by_old))
    return send_err(link, "auth_failed", "bad signature");
  if (!faults_.register_refusal.empty()) return send_err(link, faults_.register_refusal, "refused");
  // A device registered by a pairing that was cut before it ever logged in may be registered again.
  auto existing = acc.devices.find(reg.new_device);
  const bool again = existing != acc.devices.end() && !existing->second.logged_in && !existing->second.admin;
  if (!again && device_id_taken(reg.new_device)) return send_err(link, "device_id_taken", "device id in use");
  if (!again && acc.devices.size() >= limits_.seats) return send_err(link, "seat_limit", "no free seat");
  acc.devices[reg.new_device] = Device{reg.new_pubkey, false, false};
  ++acc.revision;
  accounts_changed();
  slot->registered = true;
  if (test_control_) pair_log_.push_back("register");
  log_info(fmt::format("conn {}: device {} registered to account {}", link.id, reg.new_device, account));
  const std::string& named = faults_.pair.registered_as.empty() ? reg.new_device : faults_.pair.registered_as;
  send(link, {ServerMsg::Registered{named}});
  push_roster(account);
}

// ---- pairing switches ----

Bytes RelayRules::tampered(Slot& slot, Bytes blob) {
  const PairFaults& f = faults_.pair;
  if (++slot.relayed != f.flip_k || blob.empty()) return blob;
  const int64_t size = static_cast<int64_t>(blob.size());
  const int64_t at = f.flip_at < 0 ? size + f.flip_at : f.flip_at;
  if (at >= 0 && at < size) blob[static_cast<size_t>(at)] ^= 0x01;
  return blob;
}

// Counts the pairing frames of a connection; the party named by the drop switch loses its
// connection (no close message) right after the frame that reaches the count.
void RelayRules::after_pair_frame(Link& link) {
  ++link.pair_frames;
  const PairFaults& f = faults_.pair;
  if (f.drop_after == 0 || link.pair_frames != f.drop_after) return;
  const std::string party = link.account ? "opener" : "joiner";
  if (party == f.drop_party) link.push({Out::Kind::Drop});
}

void RelayRules::set_pair_faults(const json& c) {
  PairFaults& f = faults_.pair;
  f = PairFaults{};
  if (c.contains("flip_k")) f.flip_k = c["flip_k"];
  if (c.contains("flip_at")) f.flip_at = c["flip_at"];
  if (c.contains("drop_party")) f.drop_party = c["drop_party"];
  if (c.contains("drop_after")) f.drop_after = c["drop_after"];
  if (c.contains("registered_as")) f.registered_as = c["registered_as"];
  if (c.contains("slot")) f.slot = c["slot"].get<uint64_t>();
  if (c.contains("slot_delay_ms")) f.slot_delay = std::chrono::milliseconds(c["slot_delay_ms"].get<int64_t>());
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
  for (const auto& [key, link] : online_)
    if (key.first == account && link->roster_cap) send(*link, roster);
}

void RelayRules::on_roster_req(Link& link, uint64_t n) {
  if (!faults_.roster_nack.empty()) return send(link, {ServerMsg::RosterNack{n, faults_.roster_nack}});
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
  if (!self->second.admin && !leaving) return send_err(link, "auth_failed", "not an admin");
  auto target = acc.devices.find(req.target);
  if (target == acc.devices.end()) return send_err(link, "unknown_device", "no such device");
  switch (req.action) {
    case sync::DeviceAction::Remove:
      acc.devices.erase(target);
      acc.removed.insert(req.target);
      drop_mailbox({account, req.target});
      break;
    case sync::DeviceAction::GrantAdmin: target->second.admin = true; break;
    case sync::DeviceAction::RevokeAdmin: target->second.admin = false; break;
  }
  ++acc.revision;
  accounts_changed();
  log_info(fmt::format("conn {}: device {} of account {}: {} by device {}", link.id, req.target, account,
                       sync::kDeviceActionNames[static_cast<size_t>(req.action)], *link.device));
  send(link, {ServerMsg::DeviceAdminOk{req.target, req.action}});
  if (req.action == sync::DeviceAction::Remove) drop_session({account, req.target}, true);
  push_roster(account);
}

// ---- sessions ----

// Ends the session of `key` on the relay's side: its connection is closed and forgotten, so its own
// end announces nothing; with `announce`, the others hear Peer{d, false} now.
void RelayRules::drop_session(const DeviceKey& key, bool announce) {
  auto it = online_.find(key);
  if (it == online_.end()) return;
  Link* link = it->second;
  online_.erase(it);
  link->account.reset();
  link->device.reset();
  link->push({Out::Kind::Close});
  if (!announce) return;
  for (const auto& [other, other_link] : online_)
    if (other.first == key.first) send(*other_link, {ServerMsg::Peer{key.second, false}});
}

void RelayRules::drop_mailbox(const DeviceKey& key) {
  auto box = mailboxes_.find(key);
  if (box == mailboxes_.end()) return;
  for (const auto& envelope : box->second) mailbox_bytes_[key.first] -= envelope.blob.size();
  mailboxes_.erase(box);
}

void RelayRules::on_gone(Link& link) {
  for (auto it = slots_.begin(); it != slots_.end();) {
    Slot& slot = it->second;
    if (slot.opener == &link || slot.joiner == &link) {
      Link* other = slot.opener == &link ? slot.joiner : slot.opener;
      if (other) send(*other, {ServerMsg::PairPeer{sync::transport::PairEvent::Left}});
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
  if (link.account) {
    const DeviceKey key{*link.account, *link.device};
    if (auto it = online_.find(key); it != online_.end() && it->second == &link) drop_session(key, true);
  }
}

// ---- kept across a restart ----

json RelayRules::stored_accounts() const {
  json accounts = json::object();
  for (const auto& [id, acc] : accounts_) {
    json devices = json::object();
    for (const auto& [dev, d] : acc.devices)
      devices[dev] = {{"pubkey", util::hex_lower(d.pubkey)}, {"admin", d.admin}, {"logged_in", d.logged_in}};
    accounts[id] = {{"revision", acc.revision}, {"devices", devices}, {"removed", acc.removed}};
  }
  return {{"accounts", accounts}};
}

void RelayRules::restore_accounts(const json& stored) {
  std::map<std::string, Account> accounts;
  try {
    for (const auto& [id, a] : stored.at("accounts").items()) {
      Account& acc = accounts[id];
      // A whole number only: nlohmann converts a float (1e300) to an integer unchecked. A parsed file
      // holds a non-negative number as unsigned, one built in memory as signed: both are taken.
      const json& revision = a.at("revision");
      const bool whole = revision.is_number_unsigned() || (revision.is_number_integer() && revision.get<int64_t>() >= 0);
      if (!whole) throw Error("stored accounts: revision is not a whole number");
      acc.revision = revision.get<uint64_t>();
      for (const auto& [dev, d] : a.at("devices").items())
        acc.devices[dev] = Device{hex_field(d, "pubkey"), d.at("admin").get<bool>(), d.at("logged_in").get<bool>()};
      acc.removed = a.at("removed").get<std::set<std::string>>();
    }
  } catch (const json::exception& e) {
    throw Error(std::string("stored accounts: ") + e.what());
  }
  accounts_ = std::move(accounts);
}

void RelayRules::accounts_changed() const {
  if (save_) save_(stored_accounts());
}

// ---- control ----

json RelayRules::state() const {
  json accounts = json::object();
  for (const auto& [id, acc] : accounts_) {
    json devices = json::array();
    for (const auto& [dev, d] : acc.devices) devices.push_back({{"device", dev}, {"admin", d.admin}});
    accounts[id] = {{"revision", acc.revision}, {"devices", devices}, {"removed", acc.removed}};
  }
  json online = json::array();
  for (const auto& [key, link] : online_) online.push_back(key.second);
  json mail = json::object();
  for (const auto& [key, box] : mailboxes_) mail[key.second] = box.size();
  return {{"ok", true}, {"accounts", accounts}, {"online", online}, {"mailbox", mail}, {"slots", slots_.size()},
          {"pair_log", pair_log_}};
}

json RelayRules::set_faults(const json& c) {
  Faults& f = faults_;
  if (c.value("clear", false)) f = Faults{};
  if (c.contains("withhold_upgrade")) f.withhold_upgrade = c["withhold_upgrade"];
  if (c.contains("withhold_challenge")) f.withhold_challenge = c["withhold_challenge"];
  if (c.contains("nonce_hex")) f.nonce = c["nonce_hex"].is_null() ? std::nullopt : std::optional(hex_field(c, "nonce_hex"));
  if (c.contains("before_challenge")) f.before_challenge = outs_from_json(c["before_challenge"]);
  if (c.contains("before_authed")) f.before_authed = outs_from_json(c["before_authed"]);
  if (c.contains("auth_answer")) f.auth_answer = c["auth_answer"];
  if (c.contains("auth_err"))
    f.auth_err = {c["auth_err"].value("code", ""), c["auth_err"].value("msg", "")};
  if (c.contains("receipts")) f.receipts = c["receipts"];
  if (c.contains("receipt_code")) f.receipt_code = c["receipt_code"];
  if (c.contains("receipt_delay_ms")) f.receipt_delay = std::chrono::milliseconds(c["receipt_delay_ms"].get<int64_t>());
  if (c.contains("silent")) f.silent = c["silent"];
  if (c.contains("pair_open_refusal")) f.pair_open_refusal = c["pair_open_refusal"];
  if (c.contains("register_refusal")) f.register_refusal = c["register_refusal"];
  if (c.contains("roster_nack")) f.roster_nack = c["roster_nack"];
  set_register_first_faults(c);
  if (c.contains("pair")) set_pair_faults(c["pair"]);
  return {{"ok", true}};
}

json RelayRules::inject(const json& c) {
  const DeviceKey key{c.at("account").get<std::string>(), c.at("device").get<std::string>()};
  auto it = online_.find(key);
  if (it == online_.end()) return {{"ok", false}, {"error", "not online"}};
  for (auto& out : outs_from_json(c.at("frames"))) it->second->push(std::move(out));
  return {{"ok", true}};
}

// ---- session switches ----

bool RelayRules::session_switches(Link& link, const std::string& kind) {
  if (test_control_) {
    FrameLog& log = frame_log_[link.id];
    if (link.device) log.device = *link.device;
    log.kinds.push_back(kind);
  }
  if (!faults_.withhold_kind.empty() && faults_.withhold_kind == kind) {
    faults_.withhold_kind.clear();
    return false;
  }
  return true;
}

void RelayRules::session_cut(Link& link, const std::string& kind) {
  if (test_control_ && link.device) frame_log_[link.id].device = *link.device;
  if (faults_.cut_after == 0 || (faults_.cut_kind != "*" && faults_.cut_kind != kind)) return;
  if (++cut_counts_[link.id] < faults_.cut_after) return;
  faults_.cut_after = 0;
  link.push({faults_.cut_how == "close" ? Out::Kind::Close : Out::Kind::Drop});
}

json RelayRules::set_session_faults(const json& c) {
  if (c.contains("cut_kind")) faults_.cut_kind = c["cut_kind"];
  if (c.contains("cut_after")) {
    faults_.cut_after = c["cut_after"];
    cut_counts_.clear();
  }
  if (c.contains("cut_how")) faults_.cut_how = c["cut_how"];
  if (c.contains("withhold_kind")) faults_.withhold_kind = c["withhold_kind"];
  set_drop_switch(faults_, c);
  if (c.contains("drop_every")) drop_count_ = 0;
  return {{"ok", true}};
}

std::optional<std::string> RelayRules::sealed_kind(const std::string& account, const ServerMsg::Deliver& envelope) {
  if (!faults_.frame_key) return std::nullopt;
  const sync::transport::OpenedFrame opened =
      sync::transport::open_frame(account, *faults_.frame_key, envelope.from, envelope.to, envelope.blob);
  std::string kind = "?";
  if (const auto* m = std::get_if<sync::transport::OpenedFrame::Message>(&opened.kind))
    kind = std::visit([](const auto& v) { return std::string(v.kName); }, m->msg.kind);
  else if (std::holds_alternative<sync::transport::OpenedFrame::Boot>(opened.kind))
    kind = "Boot";
  sealed_log_.push_back({envelope.from, envelope.to, kind});
  return kind;
}

bool RelayRules::drop_delivery(const std::string& to, const std::optional<std::string>& kind) {
  const Faults& f = faults_;
  if (f.drop_every == 0 || to != f.drop_to || kind != f.drop_kind) return false;
  if (++drop_count_ % f.drop_every != 0) return false;
  sealed_log_.push_back({"", to, *kind, true});
  return true;
}

// {"cmd": "sealed", "device": d}: the kinds d sent ("sent") and the drops on the way to d ("dropped").
json RelayRules::sealed_log(const json& c) const {
  const std::string device = c.value("device", "");
  json sent = json::array(), dropped = json::array();
  for (const SealedEntry& e : sealed_log_) {
    if (e.dropped && e.to == device) dropped.push_back(e.kind);
    else if (!e.dropped && e.from == device) sent.push_back({{"kind", e.kind}, {"to", e.to}});
  }
  return {{"ok", true}, {"sent", sent}, {"dropped", dropped}};
}

// {"cmd": "frames", "device": d}: the kinds of every connection of that device, oldest first.
json RelayRules::frame_log(const json& c) const {
  const std::string device = c.value("device", "");
  json connections = json::array();
  for (const auto& [id, log] : frame_log_)
    if (log.device == device) connections.push_back(log.kinds);
  return {{"ok", true}, {"connections", connections}};
}

json RelayRules::control(const json& c) {
  try {
    const std::string cmd = c.at("cmd");
    if (cmd == "state") return state();
    if (cmd == "fault") return set_faults(c);
    if (cmd == "inject") return inject(c);
    if (cmd == "session_fault") return set_session_faults(c);
    if (cmd == "frames") return frame_log(c);
    if (cmd == "sealed") return sealed_log(c);
    if (cmd == "seed") {
      Account& acc = accounts_[c.at("account").get<std::string>()];
      for (const auto& d : c.at("devices"))
        acc.devices[d.at("device").get<std::string>()] = Device{hex_field(d, "pubkey"), d.value("admin", false), false};
      ++acc.revision;
      accounts_changed();
      return {{"ok", true}};
    }
    return {{"ok", false}, {"error", "unknown command"}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace qv::relay
