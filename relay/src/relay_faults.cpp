/*
 * Lets a test harness make the relay misbehave on purpose. Control commands in JSON fill the
 * switches in faults_, and the methods for the decision points consult them: they push extra items
 * onto a link, or return a value that tells the caller to withhold, refuse or alter something.
 * Some switches clear themselves when they fire, while others stay until a command changes them.
 * Counters and logs are kept beside the switches, so resetting the switches leaves them alone; the
 * "frames" and "sealed" commands read the logs back.
 */
#include "relay/src/relay_faults.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/error.h"
#include "base/util/text.h"
#include "sync/transport/frame_hooks.h"

namespace qv::relay {

using nlohmann::json;

namespace {

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An empty string in a switch means that it is off, so the refusals below come out as nullopt.
std::optional<std::string> unless_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Takes a bare name, "Pong", or an object whose first member is the name with its fields: {"Peer":
// {"device": "d1"}} becomes Peer with device "d1" and online true, the default for a field left
// out.
ServerMsg server_msg_from_json(const json& j) {
  const std::string name = j.is_string() ? j.get<std::string>() : j.begin().key();
  const json body = j.is_string() ? json::object() : j.begin().value();
  if (name == "Authed") return {ServerMsg::Authed{}};
  if (name == "Pong") return {ServerMsg::Pong{}};
  if (name == "Challenge") return {ServerMsg::Challenge{hex_member(body, "nonce")}};
  if (name == "Err") return {ServerMsg::Err{body.value("code", ""), body.value("msg", "")}};
  if (name == "Peer") return {ServerMsg::Peer{body.value("device", ""), body.value("online", true)}};
  if (name == "Deliver")
    return {ServerMsg::Deliver{body.value("from", ""), body.value("to", ""), hex_member(body, "blob")}};
  // Takes no fields from the JSON: a body given with this name is ignored.
  if (name == "AccountStatusV1") return {sync::transport::AccountStatusV1{}};
  if (name == "Roster") {
    ServerMsg::Roster r;
    // A request that is absent or null leaves r.request untouched, so a roster can be made that
    // answers no request.
    if (body.contains("request") && !body["request"].is_null()) r.request = body["request"].get<uint64_t>();
    r.revision = body.value("revision", uint64_t{0});
    for (const auto& d : body.value("devices", json::array()))
      r.devices.push_back({d.value("device", ""), d.value("admin", false)});
    return {r};
  }
  // During a control command this ends as the error text of the answer, through the catch in
  // RelayRules::control.
  throw Error("unknown server message: " + name);
}

// {"drop_every": k, "drop_kind": "Ops", "drop_to": device, "frame_key_hex": 64 hex digits}; k 0 is off.
void set_drop_switch(Faults& f, const json& c) {
  // Members left out keep their earlier value, so a later command can change the target device
  // alone.
  if (c.contains("drop_every")) f.drop_every = c["drop_every"];
  if (c.contains("drop_kind")) f.drop_kind = c["drop_kind"];
  if (c.contains("drop_to")) f.drop_to = c["drop_to"];
  if (c.contains("frame_key_hex")) {
    const Bytes key = hex_member(c, "frame_key_hex");
    // Must come before the copy, which writes as many bytes as the key has into an array of fixed
    // size.
    if (key.size() != 32) throw Error("frame_key_hex: not 32 bytes");
    f.frame_key.emplace();
    std::copy(key.begin(), key.end(), f.frame_key->begin());
  }
}

}  // namespace

// Reads a member as hex and throws with the member's name when it can't be parsed, so the harness
// sees which one was wrong.
Bytes hex_member(const json& j, const char* key) {
  auto bytes = util::parse_hex(j.value(key, std::string()));
  if (!bytes) throw Error(std::string("not hex: ") + key);
  return *bytes;
}

// Converts a list of items in order; the first known member decides the kind. {"text": "hi"}
// becomes a Text of 2 bytes and {"pause_ms": 50} a Pause of 50 ms without bytes. For "close" and
// "drop" the value is ignored, as their presence is enough. One unknown item throws and the whole
// list is lost.
std::vector<Out> outs_from_json(const json& list) {
  std::vector<Out> outs;
  for (const auto& item : list) {
    Out out;
    if (item.contains("text")) out = {Out::Kind::Text, text_bytes(item["text"].get<std::string>())};
    else if (item.contains("ping")) out = {Out::Kind::Ping, text_bytes(item["ping"].get<std::string>())};
    else if (item.contains("pong")) out = {Out::Kind::Pong, text_bytes(item["pong"].get<std::string>())};
    else if (item.contains("raw_hex")) out = {Out::Kind::Binary, hex_member(item, "raw_hex")};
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

// ---- the decision points ----

Bytes RelayFaults::challenge_nonce() const {
  // A nonce set by the harness is used as it is, whatever its length, and again for each challenge
  // until it is changed; otherwise 32 random bytes are drawn.
  if (faults_.nonce) return *faults_.nonce;
  Bytes b(32);
  randombytes_buf(b.data(), b.size());
  return b;
}

// Pushes copies, so the list serves later connections too. False means that no challenge is to be
// sent.
bool RelayFaults::before_challenge(Link& link) const {
  for (const auto& out : faults_.before_challenge) link.push(out);
  return !faults_.withhold_challenge;
}

void RelayFaults::after_await(const char* point) {
  if (!faults_.panic_at.empty() && faults_.panic_at == point) {
    // Cleared before the panic, so that the switch fires once and not each time this point is
    // passed.
    faults_.panic_at.clear();
    panic(std::string("injected at ") + point);
  }
  if (faults_.throw_at.empty() || faults_.throw_at != point) return;
  // The same order matters here: nothing after the throw would run, and the switch would stay set.
  faults_.throw_at.clear();
  throw std::bad_alloc();
}

// Logs the frame before deciding, so a withheld frame still shows up in "frames". False tells the
// caller to leave this one frame unhandled; the next of the same kind passes.
bool RelayFaults::take_frame(Link& link, const std::string& kind) {
  if (test_control_) {
    FrameLog& log = frame_log_[link.id];
    // The log belongs to the link's id and gets its device name once the link has one, which then
    // covers the kinds logged before it.
    if (link.device) log.device = *link.device;
    log.kinds.push_back(kind);
  }
  if (!faults_.withhold_kind.empty() && faults_.withhold_kind == kind) {
    faults_.withhold_kind.clear();
    return false;
  }
  return true;
}

void RelayFaults::after_frame(Link& link, const std::string& kind) {
  // Repeated after the frame, because handling it may have given the link its device; a connection
  // that sends nothing more would otherwise stay nameless in the log.
  if (test_control_ && link.device) frame_log_[link.id].device = *link.device;
  if (faults_.cut_after == 0 || (faults_.cut_kind != "*" && faults_.cut_kind != kind)) return;
  // Counts matching frames per link. With cut_after 3, a link's first two return here and its
  // third goes on to the cut.
  if (++cut_counts_[link.id] < faults_.cut_after) return;
  // Switches the cut off, so just the first link to reach the count loses its connection.
  faults_.cut_after = 0;
  link.push({faults_.cut_how == "close" ? Out::Kind::Close : Out::Kind::Drop});
}

// True lets the login answer go ahead, which is also the result for an auth_answer that none of
// the cases below names.
bool RelayFaults::answer_auth(Link& link) const {
  for (const auto& out : faults_.before_authed) link.push(out);
  const std::string& answer = faults_.auth_answer;
  if (answer == "withhold") return false;
  if (answer == "err") {
    // With `silent` set the error isn't sent either, and the login ends as under "withhold".
    if (!faults_.silent) link.push({Out::Kind::Binary, encode_server_msg({faults_.auth_err})});
    return false;
  }
  if (answer == "close") {
    link.push({Out::Kind::Close});
    return false;
  }
  if (answer == "drop") {
    link.push({Out::Kind::Drop});
    return false;
  }
  return true;
}

bool RelayFaults::withhold_first_answer(Link& link) const {
  for (const auto& out : faults_.before_first_answer) link.push(out);
  return faults_.withhold_first_answer;
}

std::optional<std::string> RelayFaults::nack_every_send() const {
  // `receipts` holds one mode at a time: "nack" takes effect here, "drop" and "delay" in
  // before_receipt.
  if (faults_.receipts != "nack") return std::nullopt;
  return faults_.receipt_code;
}

bool RelayFaults::before_receipt(Link& link) const {
  if (faults_.receipts == "drop") return false;
  // The pause goes into the link's queue ahead of the receipt, which the caller may send since the
  // result is still true.
  if (faults_.receipts == "delay") link.push({Out::Kind::Pause, {}, faults_.receipt_delay});
  return true;
}

// Opens an envelope with the harness's frame key to learn its kind, and logs it as sent. Without a
// key it returns nullopt and logs nothing.
std::optional<std::string> RelayFaults::sealed_kind(const std::string& account, const ServerMsg::Deliver& envelope) {
  if (!faults_.frame_key) return std::nullopt;
  const sync::transport::OpenedFrame opened =
      sync::transport::open_frame(account, *faults_.frame_key, envelope.from, envelope.to, envelope.blob);
  // Stays "?" when the opened frame is neither a Message nor a Boot.
  std::string kind = "?";
  if (const auto* m = std::get_if<sync::transport::OpenedFrame::Message>(&opened.kind))
    kind = std::visit([](const auto& v) { return std::string(v.kName); }, m->msg.kind);
  else if (std::holds_alternative<sync::transport::OpenedFrame::Boot>(opened.kind))
    kind = "Boot";
  sealed_log_.push_back({envelope.from, envelope.to, kind});
  return kind;
}

bool RelayFaults::drop_delivery(const std::string& to, const std::optional<std::string>& kind) {
  const Faults& f = faults_;
  // A kind of nullopt doesn't match a named drop_kind, so without a frame key nothing is dropped.
  if (f.drop_every == 0 || to != f.drop_to || kind != f.drop_kind) return false;
  // Counts just the deliveries that matched above. With drop_every 3 the first and second pass,
  // the third is dropped, then the sixth.
  if (++drop_count_ % f.drop_every != 0) return false;
  // The sender is left empty: sealed_log finds a dropped entry by its receiver.
  sealed_log_.push_back({"", to, *kind, true});
  return true;
}

std::optional<std::string> RelayFaults::pair_open_refusal() const { return unless_empty(faults_.pair_open_refusal); }
std::optional<std::string> RelayFaults::register_refusal() const { return unless_empty(faults_.register_refusal); }
std::optional<std::string> RelayFaults::roster_nack() const { return unless_empty(faults_.roster_nack); }

void RelayFaults::before_pair_slot(Link& link) const {
  if (faults_.pair.slot_delay.count() > 0) link.push({Out::Kind::Pause, {}, faults_.pair.slot_delay});
}

// Flips the lowest bit of one byte in the relayed blob whose number is flip_k; other blobs come
// back unchanged.
Bytes RelayFaults::tampered(uint32_t relayed, Bytes blob) const {
  const PairFaults& f = faults_.pair;
  if (relayed != f.flip_k || blob.empty()) return blob;
  const int64_t size = static_cast<int64_t>(blob.size());
  // A negative flip_at counts from the end: in 100 bytes, -1 is byte 99. With -101 the sum is -1,
  // which the range check below leaves alone; the signed type keeps it from wrapping around.
  const int64_t at = f.flip_at < 0 ? size + f.flip_at : f.flip_at;
  if (at >= 0 && at < size) blob[static_cast<size_t>(at)] ^= 0x01;
  return blob;
}

// The party named by the drop switch loses its connection (no close message) right after the
// frame that reaches the count.
void RelayFaults::after_pair_frame(Link& link) const {
  // Counted even while the switch is off, so a drop_after set during a pairing still refers to the
  // link's total.
  ++link.pair_frames;
  const PairFaults& f = faults_.pair;
  if (f.drop_after == 0 || link.pair_frames != f.drop_after) return;
  // The opener is logged in and so has an account; the joiner has none yet.
  const std::string party = link.account ? "opener" : "joiner";
  if (party == f.drop_party) link.push({Out::Kind::Drop});
}

// Returns a reference to the argument or to the switch itself, so the result must not be kept
// beyond new_device or past the next change of the pair faults.
const std::string& RelayFaults::registered_name(const std::string& new_device) const {
  return faults_.pair.registered_as.empty() ? new_device : faults_.pair.registered_as;
}

void RelayFaults::log_pairing(std::string entry) {
  if (test_control_) pair_log_.push_back(std::move(entry));
}

// ---- the control commands ----

std::optional<json> RelayFaults::control(const std::string& cmd, const json& c) {
  if (cmd == "fault") return set_faults(c);
  if (cmd == "session_fault") return set_session_faults(c);
  if (cmd == "frames") return frame_log(c);
  if (cmd == "sealed") return sealed_log(c);
  return std::nullopt;
}

json RelayFaults::set_faults(const json& c) {
  Faults& f = faults_;
  // Clearing comes first and the other members apply on top: {"clear": true, "silent": true}
  // leaves `silent` as the one switch set by command. It also resets the session switches, which
  // live in the same record.
  if (c.value("clear", false)) f = Faults{};
  if (c.contains("withhold_upgrade")) f.withhold_upgrade = c["withhold_upgrade"];
  if (c.contains("withhold_challenge")) f.withhold_challenge = c["withhold_challenge"];
  // null removes the fixed nonce, and challenges are random again.
  if (c.contains("nonce_hex")) f.nonce = c["nonce_hex"].is_null() ? std::nullopt : std::optional(hex_member(c, "nonce_hex"));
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
  if (c.contains("before_first_answer")) f.before_first_answer = outs_from_json(c["before_first_answer"]);
  if (c.contains("withhold_first_answer")) f.withhold_first_answer = c["withhold_first_answer"];
  if (c.contains("pair")) set_pair_faults(c["pair"]);
  if (c.contains("throw_at")) f.throw_at = c["throw_at"];
  if (c.contains("panic_at")) f.panic_at = c["panic_at"];
  return {{"ok", true}};
}

void RelayFaults::set_pair_faults(const json& c) {
  PairFaults& f = faults_.pair;
  // Unlike the other switches these are replaced as a group: a member left out goes back to its
  // default, and {"pair": {}} resets them all.
  f = PairFaults{};
  if (c.contains("flip_k")) f.flip_k = c["flip_k"];
  if (c.contains("flip_at")) f.flip_at = c["flip_at"];
  if (c.contains("drop_party")) f.drop_party = c["drop_party"];
  if (c.contains("drop_after")) f.drop_after = c["drop_after"];
  if (c.contains("registered_as")) f.registered_as = c["registered_as"];
  if (c.contains("slot")) f.slot = c["slot"].get<uint64_t>();
  if (c.contains("slot_delay_ms")) f.slot_delay = std::chrono::milliseconds(c["slot_delay_ms"].get<int64_t>());
}

json RelayFaults::set_session_faults(const json& c) {
  if (c.contains("cut_kind")) faults_.cut_kind = c["cut_kind"];
  if (c.contains("cut_after")) {
    faults_.cut_after = c["cut_after"];
    // Starts the count afresh for links already open. Otherwise a link with 2 frames counted under
    // an earlier switch would be cut at its first frame under a new cut_after of 3.
    cut_counts_.clear();
  }
  if (c.contains("cut_how")) faults_.cut_how = c["cut_how"];
  if (c.contains("withhold_kind")) faults_.withhold_kind = c["withhold_kind"];
  set_drop_switch(faults_, c);
  // Restarts the count with a new interval; a command that changes just drop_to or drop_kind goes
  // on counting from where it was.
  if (c.contains("drop_every")) drop_count_ = 0;
  return {{"ok", true}};
}

// {"cmd": "sealed", "device": d}: the kinds d sent ("sent") and the drops on the way to d ("dropped").
json RelayFaults::sealed_log(const json& c) const {
  const std::string device = c.value("device", "");
  json sent = json::array(), dropped = json::array();
  for (const SealedEntry& e : sealed_log_) {
    // An envelope that sealed_kind opened and drop_delivery then dropped has two entries: it is
    // listed as sent for its sender and as dropped for its receiver.
    if (e.dropped && e.to == device) dropped.push_back(e.kind);
    else if (!e.dropped && e.from == device) sent.push_back({{"kind", e.kind}, {"to", e.to}});
  }
  return {{"ok", true}, {"sent", sent}, {"dropped", dropped}};
}

// {"cmd": "frames", "device": d}: the kinds of every connection of that device, oldest first.
json RelayFaults::frame_log(const json& c) const {
  const std::string device = c.value("device", "");
  // Gives one list of kinds per connection, so a device that reconnected has several. A connection
  // that never got a device isn't found under any device's name.
  json connections = json::array();
  for (const auto& [id, log] : frame_log_)
    if (log.device == device) connections.push_back(log.kinds);
  return {{"ok", true}, {"connections", connections}};
}

}  // namespace qv::relay
