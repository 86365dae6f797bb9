// How an account changes: at once in memory, then stored by the saver off the relay's thread, and
// answered only once it is on disk; a change that cannot be stored is undone and answered busy.
//
// At most one change per account is on its way at a time, so undoing one restores exactly what was
// there before it, with the first logins' marks made meanwhile (which are no change: nobody waits
// for them, and a change stored after a mark carries it too).
#include <fmt/format.h>

#include "base/log.h"
#include "relay/src/failure_text.h"
#include "relay/src/relay_rules.h"

namespace qv::relay {

void RelayRules::restore_accounts(AccountMap accounts) {
  accounts_.clear();
  device_accounts_.clear();
  for (auto& [id, account] : accounts) put_account(id, std::move(account));
}

void RelayRules::put_account(const std::string& id, std::optional<Account> value) {
  if (auto old = accounts_.find(id); old != accounts_.end())
    for (const auto& [dev, d] : old->second.devices)
      if (auto count = device_accounts_.find(dev); count != device_accounts_.end() && --count->second == 0)
        device_accounts_.erase(count);
  if (!value) {
    accounts_.erase(id);
    return;
  }
  for (const auto& [dev, d] : value->devices) ++device_accounts_[dev];
  accounts_[id] = std::move(*value);
}

bool RelayRules::change_account(Link* link, const std::string& id, std::optional<Account> value, Answer answer) {
  if (in_flight_.contains(id)) {
    if (link) send_err(*link, "busy", "another change of this account is being stored");
    return false;
  }
  std::optional<Account> before;
  if (auto it = accounts_.find(id); it != accounts_.end()) before = it->second;
  put_account(id, value);
  if (!saver_) {
    if (answer) answer(link);
    return true;
  }
  in_flight_[id] = Change{link ? link->handle() : LinkHandle{}, std::move(before), std::move(answer), {}};
  saver_->save(id, value, [this, id](const std::optional<std::string>& failure) { change_stored(id, failure); });
  return true;
}

void RelayRules::change_stored(const std::string& id, const std::optional<std::string>& failure) {
  auto node = in_flight_.extract(id);
  if (node.empty()) return;
  Change& change = node.mapped();
  try {
    faults_.after_await("stored");
    if (failure) {
      log_warn(fmt::format("account {}: a change is refused with busy, it could not be stored: {}", id, *failure));
      undo_change(id, std::move(change.before));
      if (auto account = accounts_.find(id); account != accounts_.end())
        for (const auto& device : change.marks)
          if (auto dev = account->second.devices.find(device); dev != account->second.devices.end())
            dev->second.logged_in = true;
      if (Link* asker = change.link.get()) {
        send_err(*asker, "busy", "the relay cannot store account changes now");
        // One without a session (a creation, a device that removed itself) can place nothing more.
        if (!asker->account) asker->push({Out::Kind::Close});
      }
    } else if (change.answer) {
      change.answer(change.link.get());
    }
  } catch (...) {  // the asker would wait for an answer that never comes: its connection ends
    log_warn(fmt::format("account {}: answering a change failed: {}", id, caught_failure_text()));
    if (Link* asker = change.link.get()) asker->push({Out::Kind::Close});
  }
}

void RelayRules::undo_change(const std::string& id, std::optional<Account> before) {
  put_account(id, std::move(before));
  const auto it = accounts_.find(id);
  const auto gone = [&](const DeviceKey& key) {
    return key.first == id && (it == accounts_.end() || !it->second.devices.contains(key.second));
  };
  std::vector<DeviceKey> keys;
  for (const auto& [key, link] : online_)
    if (gone(key)) keys.push_back(key);
  for (const auto& [key, box] : mailboxes_)
    if (gone(key)) keys.push_back(key);
  for (const DeviceKey& key : keys) {
    drop_session(key, true);
    drop_mailbox(key);
  }
}

void RelayRules::mark_logged_in(const std::string& account, const std::string& device) {
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return;
  auto dev = it->second.devices.find(device);
  if (dev == it->second.devices.end() || dev->second.logged_in) return;
  dev->second.logged_in = true;
  if (auto pending = in_flight_.find(account); pending != in_flight_.end()) pending->second.marks.insert(device);
  if (saver_) saver_->mark_logged_in(account, device);
}

}  // namespace qv::relay
