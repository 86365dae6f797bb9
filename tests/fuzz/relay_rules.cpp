// Fuzzes the relay's rules as a whole, stateful: the input is a run of steps by up to six clients
// (logins, account creations, pairing, registrations, removals, envelopes, raw frames, connections
// closed or stalled), with the clock moved and the disk answering when the input says. The rules
// store into a real state file in a temporary folder; its writer runs inline when the input lets
// the disk answer. Ids, keys, slots and sizes come from small pools, so that the steps meet.
//
// After every step:
//   - no connection holds more envelopes than its queue's bound, and no mailbox more than its bounds;
//   - no envelope is lost or doubled: each one a Send had acknowledged is in exactly one place (a
//     mailbox, a connection's queue, or written), a connection that goes giving back what it never
//     wrote as a real one does; it leaves only with its device (removed, or a change undone), or
//     dropped by a full mailbox when its connection went;
//   - with no change on its way, the accounts the rules hold are the ones on disk, and after every
//     change stored the owner's `accounts` command reads the state whole;
//   - a connection whose device was removed is sent nothing but refusals until it logs in again.
// The sanitized build adds: nothing reads freed memory or crashes.
//
// Input: steps of three bytes (a missing byte is zero): head, x, y. The head's low four bits are
// the step, its high four bits the client (modulo six):
//   0 log in as device x        1 RegisterFirst of account x, device y (y's top bit: a bad signature)
//   2 PairOpen                   3 PairJoin of known slot x
//   4 RegisterDevice of device x, signed by the client's device (y's top bit: a bad signature)
//   5 DeviceAdmin on device x, action y % 3     6 Send to device x (or "*"), lane and size from y
//   7 PairMsg (y even) or PairClose on known slot x                 8 RosterReq (x even) or Ping
//   9 the connection is gone and a new one takes its place
//  10 the connection stalls (x even: stops writing) or writes all it holds
//  11 the clock moves forward by pool x        12 a raw frame of x bytes that follow
//  13 the disk answers every change queued (the changes fail when x is odd)
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <string>

#include "base/error.h"
#include "fuzz_support.h"
#include "relay/src/owner_commands.h"
#include "relay/src/relay_rules.h"
#include "relay/src/state_file.h"
#include "sync/transport/signing.h"

namespace {

using namespace qv;
using namespace qv::relay;
using qv::fuzz::check;
using Clock = std::chrono::steady_clock;

constexpr size_t kClients = 6;
constexpr size_t kQueueBound = 8;  // envelopes a connection holds unwritten
const std::array<std::string, 3> kAccounts = {"01HZX3J4K5M6N7P8Q9R0STVWXY", "01HZX3J4K5M6N7P8Q9R0STVWX2",
                                              "01HZX3J4K5M6N7P8Q9R0STVWX3"};
const std::array<std::string, 6> kDevices = {"01HZX3J4K5M6N7P8Q9R0STVWXA", "01HZX3J4K5M6N7P8Q9R0STVWXB",
                                             "01HZX3J4K5M6N7P8Q9R0STVWXC", "01HZX3J4K5M6N7P8Q9R0STVWXD",
                                             "01HZX3J4K5M6N7P8Q9R0STVWXE", "01HZX3J4K5M6N7P8Q9R0STVWXF"};
constexpr std::array<std::chrono::milliseconds, 4> kClockSteps = {std::chrono::milliseconds(1), std::chrono::milliseconds(700),
                                                                  std::chrono::milliseconds(2000), std::chrono::minutes(61)};
// Each at least 8: a blob begins with its Send's number, which tells the envelopes apart.
constexpr std::array<size_t, 4> kBlobSizes = {8, 9, 700, 3000};

uint64_t send_number(const ServerMsg::Deliver& envelope) {
  uint64_t n = 0;
  std::memcpy(&n, envelope.blob.data(), sizeof n);
  return n;
}

struct Keys {
  std::array<std::array<uint8_t, 32>, kDevices.size()> seed;
  std::array<Bytes, kDevices.size()> pubkey;
};

const Keys& keys() {
  static const Keys k = [] {
    check(sodium_init() >= 0);
    Keys out;
    for (size_t i = 0; i < kDevices.size(); ++i) {
      out.seed[i].fill(static_cast<uint8_t>(i + 1));
      const auto pub = sync::transport::device_signing_key(out.seed[i]);
      out.pubkey[i] = Bytes(pub.begin(), pub.end());
    }
    return out;
  }();
  return k;
}

size_t device_index(const std::string& device) {
  for (size_t i = 0; i < kDevices.size(); ++i)
    if (kDevices[i] == device) return i;
  return 0;
}

// A connection with a bounded queue: it writes what it holds only when the input says so.
struct FuzzLink : Link {
  // Like a real connection's queue, it refuses an envelope past its bound; the rules must then keep
  // the envelope or answer busy.
  bool push(Out out) override {
    if (!fits(out)) return false;
    if (out.kind == Out::Kind::Close && !closed) {
      closed = true;
      before_close = queue.size();  // what follows the close is never written
    }
    if (out.kind == Out::Kind::Deliver) {
      check(out.envelope.has_value() && out.envelope->blob.size() >= 8);
      check(!cut_off);  // a removed device is handed no envelope
      check(account.has_value());
      queue.push_back({std::move(*out.envelope), {*account, *device}});
      check(queue.size() <= kQueueBound);
    }
    if (out.kind != Out::Kind::Binary) return true;
    auto msg = sync::transport::decode_server_msg(out.bytes);
    check(msg.has_value());
    if (const auto* slot = std::get_if<ServerMsg::PairSlot>(&msg->kind)) slots->push_back(slot->slot);
    if (const auto* ack = std::get_if<ServerMsg::Ack>(&msg->kind)) (*receipts)[ack->n] = true;
    if (const auto* nack = std::get_if<ServerMsg::Nack>(&msg->kind)) (*receipts)[nack->n] = false;
    if (std::holds_alternative<ServerMsg::Authed>(msg->kind)) {  // logged in anew
      cut_off = false;
      last_login.reset();
    }
    if (cut_off) {
      // Refusals only; a leaver's own answer and the end of its pairing are no service either.
      const bool refusal = std::holds_alternative<ServerMsg::Err>(msg->kind) ||
                           std::holds_alternative<ServerMsg::Nack>(msg->kind) ||
                           std::holds_alternative<ServerMsg::Pong>(msg->kind) ||
                           std::holds_alternative<ServerMsg::PairPeer>(msg->kind) ||
                           std::holds_alternative<ServerMsg::PairMsg>(msg->kind) ||
                           std::holds_alternative<ServerMsg::DeviceAdminOk>(msg->kind) ||
                           std::holds_alternative<ServerMsg::RosterNack>(msg->kind);
      check(refusal);
    }
    return true;
  }
  bool fits(const Out& out) const override { return out.kind != Out::Kind::Deliver || queue.size() < kQueueBound; }
  bool has_room() const override { return queue.size() < kQueueBound; }
  // What a real connection hands back when it goes: the envelopes it never wrote.
  std::vector<ServerMsg::Deliver> unsent() {
    std::vector<ServerMsg::Deliver> out;
    for (auto& queued : queue) out.push_back(std::move(queued.envelope));
    queue.clear();
    return out;
  }

  struct Queued {
    ServerMsg::Deliver envelope;
    std::pair<std::string, std::string> to;  // the session's device it was handed to
  };
  std::deque<Queued> queue;  // envelopes not written yet
  size_t before_close = 0;   // once closed: how many of them may still be written
  bool stalled = false;
  bool closed = false;
  bool cut_off = false;  // its device was removed while it was logged in
  std::optional<std::pair<std::string, std::string>> last_login;  // the harness's record
  std::deque<uint64_t>* slots = nullptr;
  std::map<uint64_t, bool>* receipts = nullptr;  // per Send number: acknowledged
};

// Stores the rules' changes into the state file when the input lets the disk answer.
struct InlineSaver : AccountSaver {
  explicit InlineSaver(StateFile& file) : file(file) {}
  void save(const std::string& account, const std::optional<StoredAccount>& value, Done done) override {
    queue.push_back({account, value, std::move(done), std::nullopt});
  }
  void mark_logged_in(const std::string& account, const std::string& device) override {
    queue.push_back({account, std::nullopt, nullptr, device});
  }
  // Runs every queued job; true when a change was stored.
  bool answer(bool fail) {
    bool stored = false;
    while (!queue.empty()) {
      Job job = std::move(queue.front());
      queue.pop_front();
      if (job.mark) {
        file.mark_logged_in(job.account, *job.mark);
        continue;
      }
      std::optional<std::string> failure;
      if (fail) failure = "disk full";
      else {
        try {
          file.put(job.account, job.value);
          stored = true;
        } catch (const Error& e) {
          failure = e.what();
        }
      }
      job.done(failure);
    }
    return stored;
  }
  struct Job {
    std::string account;
    std::optional<StoredAccount> value;
    Done done;
    std::optional<std::string> mark;
  };
  StateFile& file;
  std::deque<Job> queue;
};

const qv::fuzz::InputFile& state_path() {
  static const qv::fuzz::InputFile file("relay-state");
  return file;
}

class Run {
 public:
  Run() : file_(fresh_state()), saver_(file_) {
    rules_.use_clock([this] { return now_; });
    rules_.restore_accounts(file_.load());
    rules_.store_accounts_with(&saver_);
    for (size_t i = 0; i < kClients; ++i) open(i);
  }
  ~Run() { rules_.store_accounts_with(nullptr); }

  void step(uint8_t head, uint8_t x, uint8_t y, std::span<const uint8_t>& rest) {
    const size_t c = (head >> 4) % kClients;
    FuzzLink& link = *links_[c];
    const auto& k = keys();
    switch (head & 15) {
      case 0: {
        const size_t d = x % kDevices.size();
        const std::string& account = account_of_device(kDevices[d]);
        const auto sig = sync::transport::sign_with_device_key(
            k.seed[d], sync::transport::signing_input_auth(link.nonce, account, kDevices[d]));
        send(link, {ClientMsg::Auth{account, kDevices[d], Bytes(sig.begin(), sig.end()), {"device_roster_v1"}}});
        break;
      }
      case 1: {
        const std::string& account = kAccounts[x % kAccounts.size()];
        const size_t d = y % kDevices.size();
        std::span<const uint8_t, 32> pk(k.pubkey[d].data(), 32);
        auto sig = sync::transport::sign_with_device_key(
            k.seed[d], sync::transport::signing_input_register_first(link.nonce, account, kDevices[d], pk));
        if (y & 0x80) sig[0] ^= 1;
        send(link, {ClientMsg::RegisterFirst{account, kDevices[d], k.pubkey[d], Bytes(sig.begin(), sig.end()), {}}});
        break;
      }
      case 2: send(link, {ClientMsg::PairOpen{}}); break;
      case 3: send(link, {ClientMsg::PairJoin{known_slot(x)}}); break;
      case 4: {
        if (!link.device) {
          send(link, {ClientMsg::RegisterDevice{kAccounts[0], kDevices[x % kDevices.size()], k.pubkey[0], Bytes(64)}});
          break;
        }
        const size_t by = device_index(*link.device), d = x % kDevices.size();
        std::span<const uint8_t, 32> pk(k.pubkey[d].data(), 32);
        auto sig = sync::transport::sign_with_device_key(
            k.seed[by], sync::transport::signing_input_register_device(*link.account, kDevices[d], pk));
        if (y & 0x80) sig[0] ^= 1;
        send(link, {ClientMsg::RegisterDevice{*link.account, kDevices[d], k.pubkey[d], Bytes(sig.begin(), sig.end())}});
        break;
      }
      case 5: {
        const std::string account = link.account.value_or(kAccounts[0]);
        const size_t by = link.device ? device_index(*link.device) : 0;
        const std::string& target = kDevices[x % kDevices.size()];
        const auto action = static_cast<sync::DeviceAction>(y % 3);
        const auto sig = sync::transport::sign_with_device_key(
            k.seed[by], sync::transport::signing_input_device_admin(link.nonce, account, kDevices[by], target, action));
        send(link, {ClientMsg::DeviceAdmin{account, target, action, Bytes(sig.begin(), sig.end())}});
        break;
      }
      case 6: {
        const std::string to = x % 7 == 6 ? "*" : kDevices[x % 7];
        const auto lane = (y & 1) ? sync::transport::Lane::Direct : sync::transport::Lane::Mail;
        Bytes blob(kBlobSizes[(y >> 1) % kBlobSizes.size()], 0x5a);
        ++sends_;
        std::memcpy(blob.data(), &sends_, sizeof sends_);
        new_send_ = NewSend{sends_, link.account, link.device, to};
        send(link, {ClientMsg::Send{sends_, to, lane, std::move(blob)}});
        break;
      }
      case 7:
        if (y % 2 == 0) send(link, {ClientMsg::PairMsg{known_slot(x), Bytes(x % 40, 1)}});
        else send(link, {ClientMsg::PairClose{known_slot(x)}});
        break;
      case 8:
        if (x % 2 == 0) send(link, {ClientMsg::RosterReq{x}});
        else send(link, {ClientMsg::Ping{}});
        break;
      case 9:
        go(link);
        open(c);
        break;
      case 10:
        link.stalled = x % 2 == 0;
        if (!link.stalled) write_all(link);
        break;
      case 11: now_ += kClockSteps[x % kClockSteps.size()]; break;
      case 12: {
        const size_t len = std::min<size_t>(x, rest.size());
        rules_.on_frame(link, rest.first(len));
        rest = rest.subspan(len);
        break;
      }
      case 13:
        if (saver_.answer(x % 2 == 1)) owner_reads_the_state();
        break;
      default: break;
    }
    after_step();
  }

  void finish() {
    if (saver_.answer(false)) owner_reads_the_state();
    for (auto& link : links_) go(*link);
    audit();
    saver_.answer(false);
    check(rules_.changes_in_flight() == 0);
    check(rules_.accounts() == file_.load());
  }

 private:
  static StateFile fresh_state() {
    const auto& path = state_path().path();
    for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"}) std::filesystem::remove(path.string() + suffix);
    StateFile file = StateFile::open(path);
    StoredAccount first;  // device A its admin, device B a member
    first.devices.emplace(kDevices[0], StoredDevice{keys().pubkey[0], true, true});
    first.devices.emplace(kDevices[1], StoredDevice{keys().pubkey[1], false, false});
    file.put(kAccounts[0], first);
    return file;
  }
  static Limits limits() {
    Limits l;
    l.slot_lifetime = std::chrono::milliseconds(1500);
    l.seats = 4;
    l.mailbox = 4;
    l.mailbox_bytes = 4096;
    l.slots = 2;
    l.registration.max_accounts = 2;
    l.registration.per_address = 3;
    return l;
  }

  void open(size_t c) {
    links_[c] = std::make_unique<FuzzLink>();
    links_[c]->id = next_id_++;
    links_[c]->address = c % 2 ? "127.0.0.1" : "::1";
    links_[c]->slots = &slots_;
    links_[c]->receipts = &receipts_;
    rules_.on_open(*links_[c]);
  }
  void send(FuzzLink& link, const ClientMsg& msg) { rules_.on_frame(link, sync::transport::encode_client_msg(msg)); }
  // Writes what the connection holds, up to a close.
  void write_all(FuzzLink& link) {
    size_t n = link.closed ? link.before_close : link.queue.size();
    if (link.closed) link.before_close = 0;
    for (; n > 0; --n) {
      const auto& front = link.queue.front();
      tracked_.erase({send_number(front.envelope), front.to});
      link.queue.pop_front();
    }
    rules_.on_room(link);
  }
  // The connection is gone, with what it never wrote.
  void go(FuzzLink& link) {
    for (const auto& queued : link.queue) gone_with_[{send_number(queued.envelope), queued.to}] = queued.envelope.blob.size();
    rules_.on_gone(link, link.unsent());
  }

  // Every envelope is in one place: each one held before this step is held still (or left with
  // its device, or with a gone connection into a full mailbox), and each new one is this step's
  // acknowledged Send, one per recipient.
  void audit() {
    using Copy = std::pair<uint64_t, std::pair<std::string, std::string>>;
    std::set<Copy> now, queued;
    std::map<std::string, size_t> account_bytes;
    const auto device_left = [&](const std::pair<std::string, std::string>& key) {
      const auto acc = rules_.accounts().find(key.first);
      return acc == rules_.accounts().end() || !acc->second.devices.contains(key.second);
    };
    for (const auto& [key, box] : rules_.mailboxes()) {
      check(!box.empty() && box.size() <= limits().mailbox);
      check(!device_left(key));  // mail waits only for a device of its account
      for (const auto& envelope : box) {
        check(now.insert({send_number(envelope), key}).second);
        account_bytes[key.first] += envelope.blob.size();
      }
    }
    for (const auto& [account, bytes] : account_bytes) check(bytes <= limits().mailbox_bytes);
    for (const auto& link : links_)
      for (const auto& held : link->queue) {
        check(now.insert({send_number(held.envelope), held.to}).second);
        queued.insert({send_number(held.envelope), held.to});
      }
    // Whether the mailbox has no room for an envelope given back by a gone connection.
    const auto no_room_for = [&](const Copy& copy) {
      const auto given_back = gone_with_.find(copy);
      if (given_back == gone_with_.end()) return false;
      const auto box = rules_.mailboxes().find(copy.second);
      return (box != rules_.mailboxes().end() && box->second.size() >= limits().mailbox) ||
             account_bytes[copy.second.first] + given_back->second > limits().mailbox_bytes;
    };
    for (const Copy& held : tracked_)
      if (!now.contains(held)) check(device_left(held.second) || no_room_for(held));
    size_t fresh = 0;
    for (const Copy& copy : now) {
      // One whose device left may wait in the queue of the connection it was handed to.
      if (tracked_.contains(copy) || (left_.contains(copy) && queued.contains(copy))) continue;
      check(new_send_ && copy.first == new_send_->n && receipts_[copy.first] && new_send_->account);
      check(copy.second.first == *new_send_->account);
      if (new_send_->to == "*") check(copy.second.second != *new_send_->device);
      else check(copy.second.second == new_send_->to);
      ++fresh;
    }
    if (new_send_ && new_send_->to != "*" && receipts_.contains(new_send_->n) && receipts_[new_send_->n])
      check(fresh == 1);  // an acknowledged envelope to one device is somewhere
    // An envelope of a device that has left is gone for good: it may not come back into a mailbox.
    tracked_.clear();
    for (const Copy& copy : now) {
      if (device_left(copy.second)) left_.insert(copy);
      else if (!left_.contains(copy)) tracked_.insert(copy);
    }
    new_send_.reset();
    gone_with_.clear();
  }
  uint64_t known_slot(uint8_t x) const { return slots_.empty() ? x : slots_[x % slots_.size()]; }
  // The account a device id is in now, else the first one.
  const std::string& account_of_device(const std::string& device) const {
    for (const auto& [id, acc] : rules_.accounts())
      if (acc.devices.contains(device))
        for (const auto& known : kAccounts)
          if (known == id) return known;
    return kAccounts[0];
  }
  void owner_reads_the_state() {
    std::ostringstream out, err;
    check(run_owner_command({"accounts", state_path().path().string(), ""}, out, err) == 0);
    check(out.str().find("set aside") == std::string::npos);
  }

  void after_step() {
    if (slots_.size() > 8) slots_.pop_front();
    audit();
    for (auto& link : links_) {
      check(link->queue.size() <= kQueueBound);
      if (!link->stalled && !link->queue.empty()) write_all(*link);
      // A logged-in connection whose device is no longer in its account is cut off.
      if (link->device && link->account) {
        const auto acc = rules_.accounts().find(*link->account);
        check(acc != rules_.accounts().end() && acc->second.devices.contains(*link->device));
      }
      if (link->account) link->last_login = {*link->account, *link->device};
      else if (link->last_login) {
        const auto acc = rules_.accounts().find(link->last_login->first);
        if (acc == rules_.accounts().end() || !acc->second.devices.contains(link->last_login->second)) link->cut_off = true;
      }
    }
    if (rules_.changes_in_flight() == 0 && saver_.queue.empty()) check(rules_.accounts() == file_.load());
    audit();  // the writes, and the mail they made room for
  }

  Clock::time_point now_ = Clock::now();
  StateFile file_;
  InlineSaver saver_;
  RelayRules rules_{limits(), false};
  std::array<std::unique_ptr<FuzzLink>, kClients> links_;
  std::deque<uint64_t> slots_;  // slot numbers the clients were given, the newest last
  uint64_t next_id_ = 1;
  uint64_t sends_ = 0;
  struct NewSend {
    uint64_t n;
    std::optional<std::string> account, device;  // the sender's session
    std::string to;
  };
  std::optional<NewSend> new_send_;  // this step's Send
  std::map<uint64_t, bool> receipts_;
  // The envelopes held, each with the device it is for; those a connection that went this step held.
  std::set<std::pair<uint64_t, std::pair<std::string, std::string>>> tracked_, left_;  // left: with their device
  std::map<std::pair<uint64_t, std::pair<std::string, std::string>>, size_t> gone_with_;  // its blob's size
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 3 * 256) return 0;  // long runs add little but time
  Run run;
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    const uint8_t head = in[0];
    const uint8_t x = in.size() > 1 ? in[1] : 0, y = in.size() > 2 ? in[2] : 0;
    in = in.subspan(std::min<size_t>(3, in.size()));
    run.step(head, x, y, in);
  }
  run.finish();
  return 0;
}
