// Stores the relay's account changes off the serving thread: a writer thread of its own takes the
// changes in the order given and puts each into the StateFile (one transaction, fsynced), then hands
// the outcome back through `post`, which runs it on the relay's thread. The serving thread so pays
// for a change only its queueing, however many accounts the state holds. The admission's newly
// known addresses wait apart, at most kRememberedAddresses of them (the least recent go first), and
// are stored together, in one transaction, whenever no account change waits: nobody waits for them.
//
// Thread safety: save() and the destructor are called from the relay's thread; everything else
// runs on the writer thread. The queue is guarded by mutex_.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "relay/src/account_saver.h"
#include "relay/src/known_addresses.h"
#include "relay/src/lru_map.h"
#include "relay/src/state_file.h"

namespace qv::relay {

class StateKeeper final : public AccountSaver, public KnownAddressSaver {
 public:
  using Post = std::function<void(std::function<void()>)>;
  StateKeeper(StateFile file, Post post);
  // Stores every change still queued, then ends the writer thread; their outcomes are posted still.
  ~StateKeeper() override;
  StateKeeper(const StateKeeper&) = delete;
  StateKeeper& operator=(const StateKeeper&) = delete;

  void save(const std::string& account, const std::optional<StoredAccount>& value, Done done) override;
  void mark_logged_in(const std::string& account, const std::string& device) override;
  void remember_address(KnownAddress address) override;

 private:
  struct Job {
    std::string account;
    std::optional<StoredAccount> value;
    Done done;                           // none: a login mark
    std::optional<std::string> logged_in;  // the device of a login mark
  };
  void queue(Job job);
  // Carries out one job; the failure's text, or nothing.
  std::optional<std::string> store(const Job& job);
  void store_addresses(const std::vector<KnownAddress>& addresses);
  void write_loop();

  StateFile file_;  // used by the writer thread only
  Post post_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;  // guarded by mutex_
  using Addresses = LruMap<std::string, std::chrono::system_clock::time_point>;
  Addresses addresses_{kRememberedAddresses};  // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread writer_;     // last: starts once everything above exists
};

}  // namespace qv::relay
