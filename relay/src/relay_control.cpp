// The control channel of --test-control: the relay's state, injected frames and seeded accounts
// are answered here; the fault switches and their logs are RelayFaults'.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <iostream>

#include "relay/src/control_loop.h"
#include "relay/src/relay_rules.h"

namespace qv::relay {

namespace asio = boost::asio;
using asio::use_awaitable;
using nlohmann::json;

// A snapshot for the harness. Devices online and mailboxes are named by the device id, the second
// half of their key, without the account; a mailbox is given as its size, not its contents.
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
          {"pair_log", faults_.pair_log()}};
}

// Pushes the given frames onto the link of a device that is online. A missing member makes at()
// throw, which control() turns into an error answer.
json RelayRules::inject(const json& c) {
  const DeviceKey key{c.at("account").get<std::string>(), c.at("device").get<std::string>()};
  auto it = online_.find(key);
  if (it == online_.end()) return {{"ok", false}, {"error", "not online"}};
  Link* link = it->second.get();
  if (!link) return {{"ok", false}, {"error", "not online"}};
  // The whole list is converted before the first push, so an unknown item throws with nothing
  // sent.
  for (auto& out : outs_from_json(c.at("frames"))) link->push(std::move(out));
  return {{"ok", true}};
}

// {"cmd": "seed", "account": a, "devices": [{"device": d, "pubkey": hex, "admin": b}, ...]}: the
// devices join the account (made when new), stored as every account change is.
json RelayRules::seed(const json& c) {
  const std::string id = c.at("account");
  Account next;
  // Works on a copy: a bad key halfway through the list returns with the stored account unchanged.
  if (auto it = accounts_.find(id); it != accounts_.end()) next = it->second;
  for (const auto& d : c.at("devices")) {
    Bytes key = hex_member(d, "pubkey");
    if (key.size() != 32) return {{"ok", false}, {"error", "a public key is not 32 bytes"}};
    // A device already in the account is replaced, its key and admin flag included.
    next.devices[d.at("device").get<std::string>()] = Device{std::move(key), d.value("admin", false), false};
  }
  // One step for the whole command: seeding three devices raises the revision by one.
  ++next.revision;
  if (!change_account(nullptr, id, std::move(next), nullptr)) return {{"ok", false}, {"error", "busy"}};
  return {{"ok", true}};
}

// Tries the commands that need the relay's state, then those of RelayFaults. Exceptions from
// either become the answer's error text, so a malformed command doesn't end the control loop.
json RelayRules::control(const json& c) {
  try {
    const std::string cmd = c.at("cmd");
    if (cmd == "state") return state();
    if (cmd == "inject") return inject(c);
    if (cmd == "seed") return seed(c);
    if (auto answer = faults_.control(cmd, c)) return *answer;
    return {{"ok", false}, {"error", "unknown command"}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
}

// Handles one command at a time: the next line is read after the answer to the last one is
// printed, so answers come in the order of the commands.
asio::awaitable<void> control_loop(asio::io_context& io, RelayRules& rules, asio::steady_timer& stored) {
  // The descriptor closes what it owns, so it gets a duplicate and the process's own stdin stays
  // open.
  asio::posix::stream_descriptor in(io, ::dup(STDIN_FILENO));
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, buf, '\n', asio::as_tuple(use_awaitable));
    if (ec) break;
    // n counts up to and including the newline, but the buffer may already hold part of the next
    // command; that remainder stays for the next round.
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    nlohmann::json answer;
    // With `false` a parse error gives a discarded value instead of an exception.
    const auto command = nlohmann::json::parse(line, nullptr, false);
    if (command.is_discarded() || !command.is_object()) answer = {{"ok", false}, {"error", "not a JSON object"}};
    else if (command.value("cmd", "") == "stop") break;
    else answer = rules.control(command);
    // A seed is answered once it is stored, as a device's change is.
    while (rules.changes_in_flight() > 0) co_await stored.async_wait(asio::as_tuple(use_awaitable));
    // endl flushes, without which a harness reading a pipe could wait for an answer still in the
    // buffer.
    std::cout << answer.dump() << std::endl;
  }
  // Reached when stdin ends or fails and on "stop", which gets no answer.
  io.stop();
}


}  // namespace qv::relay
