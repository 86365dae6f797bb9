// The relay's accounts on disk, so that a relay killed and started again still knows every account,
// device key, admin flag and removal: an SQLite database at the --state-file path, written one
// small transaction per account change, so that a change costs the same at 20,000 accounts as at
// none. Queued envelopes are not kept: the devices' sync protocol asks again for what it misses.
//
//   accounts(id, revision)
//   devices(account, id, pubkey, admin, logged_in)   pubkey: 32 bytes
//   removed(account, device)                         the devices an admin removed
//   meta(key, value)                                 "opened_at": the last start, written as the write check
//   known_addresses(key, last_login)                 the admission's known addresses (known_addresses.h),
//                                                    last_login in Unix milliseconds; a state without
//                                                    it (an older relay's) gets it empty
//
// The log is a WAL with synchronous=FULL: a commit returns once its frames are fsynced, so a change
// the relay has answered survives a crash and a power loss. (NORMAL fsyncs the WAL only at a
// checkpoint: after a power loss the last commits may be gone, although they were answered.)
//
// A JSON state file of an earlier relay (legacy_state.h) found at the path is carried over when it is
// opened: its accounts go into a new database beside it in one transaction, which then takes the
// path by a rename. A relay killed on the way finds the JSON file again; its text is kept as
// PATH.json-carried-over.
//
// REQUIRES: one user at a time (the relay's writer thread, or one owner's command), which the
// state's lock (state_lock.h) ensures across processes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/sql.h"
#include "relay/src/accounts.h"
#include "relay/src/known_addresses.h"

namespace qv::relay {

class StateFile {
 public:
  // Opens the state at `path`, creating an empty one when none exists, and proves that it can be
  // written by one committed transaction. Throws qv::Error naming the file and the failing step:
  // a missing or unwritable folder, a full disk, a file that is neither a state nor a JSON state,
  // a JSON state that is malformed (which is left as it was).
  static StateFile open(const std::filesystem::path& path);

  // The stored accounts. An account that cannot be read whole (a public key not 32 bytes, rows of no
  // account) is set aside rather than refusing the rest: it is not served, stays as it is on disk,
  // is logged with its id and why, and is listed by set_aside() until it is dropped.
  AccountMap load();
  // Per account set aside by the last load(): why.
  const std::map<std::string, std::string>& set_aside() const { return set_aside_; }
  // Replaces the stored account `id` by `account` (nothing: drops it) in one transaction; returns
  // once it is on disk. Throws qv::Error with the reason; the stored state is then as before. A
  // device whose key is not 32 bytes or whose id is not canonical is refused, and so is an account
  // set aside (it may only be dropped).
  void put(const std::string& id, const std::optional<StoredAccount>& account);
  // Marks the device of the account as having logged in, if it is stored. Throws qv::Error.
  void mark_logged_in(const std::string& account, const std::string& device);

  // The known addresses whose last login is not before `since`, oldest first, at most the `keep`
  // most recent. Throws qv::Error.
  std::vector<KnownAddress> known_addresses(std::chrono::system_clock::time_point since, size_t keep);
  // Stores the addresses' logins (a later one wins) in one transaction, then forgets the least
  // recently seen past `keep`. Throws qv::Error; the stored state is then as before.
  void remember_addresses(const std::vector<KnownAddress>& addresses, size_t keep);

  const std::filesystem::path& path() const { return path_; }

 private:
  StateFile(std::filesystem::path path, Conn conn) : path_(std::move(path)), conn_(std::move(conn)) {}

  std::filesystem::path path_;
  Conn conn_;
  std::map<std::string, std::string> set_aside_;
};

// The name under which a carried-over JSON state is kept.
std::filesystem::path carried_over_json(const std::filesystem::path& state);

}  // namespace qv::relay
