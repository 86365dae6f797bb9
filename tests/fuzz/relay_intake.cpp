// Fuzzes the relay's intake of client frames: a run of frames from three connections through the
// relay's rules, as the network side hands them over, with small limits so that the mailbox and
// slot bounds are reached. A fuzzer cannot sign, so logins are steps the harness makes valid: what
// only a logged-in device may send is reached too. Pairing slots get a fixed number, so a PairJoin
// the fuzzer writes can find one.
//
// Input: a run of steps, each a head byte (step = head % 4, connection = head / 4 % 3):
//   0  a frame: two bytes of length (little endian), then that many bytes (cut at the end)
//   1  the connection logs in as device `connection` of the account
//   2  the connection is gone and a new one takes its place
//   3  the connection opens a pairing slot (PairOpen, once logged in)
// Account changes are stored by a saver whose outcomes come back before the next step; those of a
// step whose head byte has its top bit set fail. At the end the accounts the rules hold must be the
// ones the saver stored: a change not stored is undone whole.
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "relay/src/legacy_state.h"
#include "relay/src/relay_rules.h"
#include "sync/transport/signing.h"

namespace {

using namespace qv;
using namespace qv::relay;

const std::string kAccount = "01HZX3J4K5M6N7P8Q9R0STVWXY";
const std::array<std::string, 3> kDevices = {"01HZX3J4K5M6N7P8Q9R0STVWXA", "01HZX3J4K5M6N7P8Q9R0STVWXB",
                                             "01HZX3J4K5M6N7P8Q9R0STVWXC"};

void check(bool ok) {
  if (!ok) std::abort();
}

struct FuzzLink : Link {
  bool push(Out) override { return true; }
};

// Stores into a map; the outcomes wait for deliver().
struct MapSaver : AccountSaver {
  void save(const std::string& account, const std::optional<StoredAccount>& value, Done done) override {
    queued.push_back({account, value, std::move(done), std::nullopt});
  }
  void mark_logged_in(const std::string& account, const std::string& device) override {
    queued.push_back({account, std::nullopt, nullptr, device});
  }
  void deliver(bool fail) {
    while (!queued.empty()) {
      Queued next = std::move(queued.front());
      queued.erase(queued.begin());
      if (next.logged_in) {  // a mark that fails is lost, which the rules' memory may hold still
        if (fail) lost_marks = true;
        else if (auto acc = stored.find(next.account); acc != stored.end())
          if (auto dev = acc->second.devices.find(*next.logged_in); dev != acc->second.devices.end())
            dev->second.logged_in = true;
        continue;
      }
      if (fail) {
        next.done("disk full");
        continue;
      }
      if (next.value) stored[next.account] = *next.value;
      else stored.erase(next.account);
      next.done(std::nullopt);
    }
  }
  struct Queued {
    std::string account;
    std::optional<StoredAccount> value;
    AccountSaver::Done done;
    std::optional<std::string> logged_in;  // a login mark of this device
  };
  std::vector<Queued> queued;
  AccountMap stored;
  bool lost_marks = false;
};

struct Keys {
  std::array<uint8_t, 32> seed[3];
  nlohmann::json stored;  // the account with the three devices, device 0 its admin
};

const Keys& keys() {
  static const Keys k = [] {
    check(sodium_init() >= 0);
    Keys out;
    nlohmann::json devices = nlohmann::json::object();
    for (size_t i = 0; i < 3; ++i) {
      out.seed[i].fill(static_cast<uint8_t>(i + 1));
      const auto pub = sync::transport::device_signing_key(out.seed[i]);
      std::string hex;
      for (uint8_t b : pub) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
      devices[kDevices[i]] = {{"pubkey", hex}, {"admin", i == 0}, {"logged_in", false}};
    }
    out.stored = {{"accounts", {{kAccount, {{"revision", 1}, {"devices", devices}, {"removed", nlohmann::json::array()}}}}}};
    return out;
  }();
  return k;
}

Bytes frame(const ClientMsg& msg) { return sync::transport::encode_client_msg(msg); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Keys& k = keys();
  Limits limits;
  limits.mailbox = 4;
  limits.mailbox_bytes = 4096;
  limits.slots = 2;
  limits.seats = 4;
  RelayRules rules(limits, false);
  MapSaver saver;
  saver.stored = accounts_from_json(k.stored);
  rules.restore_accounts(saver.stored);
  rules.store_accounts_with(&saver);
  rules.control({{"cmd", "fault"}, {"pair", {{"slot", 7}}}});
  std::array<std::unique_ptr<FuzzLink>, 3> links;
  uint64_t next_id = 1;
  auto open = [&](size_t i) {
    links[i] = std::make_unique<FuzzLink>();
    links[i]->id = next_id++;
    rules.on_open(*links[i]);
  };
  for (size_t i = 0; i < 3; ++i) open(i);

  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    const uint8_t head = in[0];
    in = in.subspan(1);
    saver.deliver(head & 0x80);
    const size_t c = head / 4 % 3;
    FuzzLink& link = *links[c];
    switch (head % 4) {
      case 0: {
        size_t len = 0;
        if (in.size() >= 2) len = in[0] | size_t{in[1]} << 8;
        in = in.subspan(std::min<size_t>(2, in.size()));
        len = std::min(len, in.size());
        rules.on_frame(link, in.first(len));
        in = in.subspan(len);
        break;
      }
      case 1: {
        const auto input = sync::transport::signing_input_auth(link.nonce, kAccount, kDevices[c]);
        const auto sig = sync::transport::sign_with_device_key(k.seed[c], input);
        rules.on_frame(link, frame({ClientMsg::Auth{kAccount, kDevices[c], Bytes(sig.begin(), sig.end()),
                                                   {"device_roster_v1"}}}));
        break;
      }
      case 2:
        rules.on_gone(link);
        open(c);
        break;
      case 3:
        rules.on_frame(link, frame({ClientMsg::PairOpen{}}));
        break;
    }
  }
  for (auto& link : links) rules.on_gone(*link);
  saver.deliver(false);
  check(rules.changes_in_flight() == 0);
  // Accounts the rules made empty in passing are no change of the stored state.
  AccountMap held;
  for (const auto& [id, account] : rules.accounts())
    if (!(account == StoredAccount{})) held[id] = account;
  // What a lost mark leaves: the rules hold a login the store does not (made again after a restart).
  if (saver.lost_marks)
    for (auto& [id, account] : held)
      for (auto& [dev, d] : account.devices)
        if (auto s = saver.stored.find(id); s != saver.stored.end() && s->second.devices.contains(dev))
          d.logged_in = d.logged_in && s->second.devices.at(dev).logged_in;
  check(held == saver.stored);
  return 0;
}
