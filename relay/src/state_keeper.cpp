/*
 * Passes two kinds of waiting work to one writer thread: a queue of account jobs, and a map of
 * addresses that holds one login time per key. write_loop() takes from either under the mutex and
 * does the file work after releasing it. A failed job is logged and reported through its callback;
 * a failed address write is only logged and not tried again.
 */
#include "relay/src/state_keeper.h"

#include <fmt/format.h>

#include "base/log.h"
#include "relay/src/failure_text.h"

namespace qv::relay {

StateKeeper::StateKeeper(StateFile file, Post post)
    : file_(std::move(file)), post_(std::move(post)), writer_([this] { write_loop(); }) {}

StateKeeper::~StateKeeper() {
  {
    // Set under the lock, so the writer cannot check its condition, miss the change and sleep
    // through the wake.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void StateKeeper::save(const std::string& account, const std::optional<StoredAccount>& value, Done done) {
  queue({account, value, std::move(done), std::nullopt});
}

void StateKeeper::mark_logged_in(const std::string& account, const std::string& device) {
  queue({account, std::nullopt, nullptr, device});
}

void StateKeeper::remember_address(KnownAddress address) {
  {
    std::lock_guard lock(mutex_);
    addresses_.put(address.key) = address.last_login;
  }
  wake_.notify_one();
}

void StateKeeper::store_addresses(const std::vector<KnownAddress>& addresses) {
  try {
    file_.remember_addresses(addresses, kRememberedAddresses);
  } catch (...) {
    log_warn(fmt::format("{} known addresses not stored: {}", addresses.size(), caught_failure_text()));
  }
}

void StateKeeper::queue(Job job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

std::optional<std::string> StateKeeper::store(const Job& job) {
  try {
    if (job.logged_in) file_.mark_logged_in(job.account, *job.logged_in);
    else file_.put(job.account, job.value);
  } catch (...) {  // a Panic too: its mark is cleared, and the writer stores the next change
    return caught_failure_text();
  }
  return std::nullopt;
}

void StateKeeper::write_loop() {
  for (;;) {
    Job job;
    std::vector<KnownAddress> addresses;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty() || addresses_.size() > 0; });
      // Account changes go first, and stopping ends the loop only when both are empty.
      if (queue_.empty()) {
        if (addresses_.size() == 0) return;  // stopping, and nothing left
        for (const auto& [key, at] : addresses_) addresses.push_back({key, at});
        // Replaced under the lock, so logins during the write gather in a fresh map.
        addresses_ = Addresses(kRememberedAddresses);
      } else {
        job = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (!addresses.empty()) {
      store_addresses(addresses);
      continue;
    }
    // No lock is held here, so save() does not wait for the disk.
    std::optional<std::string> failure = store(job);
    if (failure) log_warn(fmt::format("account {} not stored: {}", job.account, *failure));
    // A login mark has no done, so its failure is only logged.
    if (job.done) post_([done = std::move(job.done), failure = std::move(failure)] { done(failure); });
  }
}

}  // namespace qv::relay
